// Running the tarnel command from a benchmark as bench/compare's tarnel-cmd row does: a vault
// and a session agent of its own in a private directory, the password on descriptor 3.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tarnel_bench {

inline constexpr const char* kCommandPassword = "bench command password\n";

struct CommandSetup {
  std::string command;
  std::filesystem::path dir;
  std::vector<std::string> env;
};

// The command's environment: the caller's, without TARNEL_ variables and the session bus, with
// a vault and an agent directory in dir (as bench/compare's tarnel-cmd row).
inline std::vector<std::string> command_env(const std::filesystem::path& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("TARNEL_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.push_back(entry);
  }
  env.push_back("TARNEL_VAULT_DIR=" + (dir / "vault").string());
  env.push_back("TARNEL_SESSION_AGENT_DIR=" + (dir / "agent").string());
  env.push_back("TARNEL_SESSION_AGENT_LOG=" + (dir / "agent.log").string());
  return env;
}

// Runs the command with args to its end, the password readable on descriptor 3; its exit code.
inline int run_command(const CommandSetup& s, std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  (void)!::write(pipe_fds[1], kCommandPassword, std::strlen(kCommandPassword));
  ::close(pipe_fds[1]);
  args.insert(args.begin(), s.command);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = s.env;
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, s.command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private directory with a vault whose agent reopens tarnels, for the command
// $TARNEL_BENCH_COMMAND, else default_command. prefix names the directory in /tmp.
inline CommandSetup make_command_setup(const char* default_command, const char* prefix) {
  CommandSetup made;
  const char* chosen = std::getenv("TARNEL_BENCH_COMMAND");
  made.command = chosen != nullptr ? chosen : default_command;
  std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  made.dir = templ;
  made.env = command_env(made.dir);
  if (run_command(made, {"vault", "init", "--quiet", "--password-fd", "3"}) != 0 ||
      run_command(made, {"vault", "scope", "tarnels", "--quiet"}) != 0) {
    std::fprintf(stderr, "could not set up a vault with %s\n", made.command.c_str());
    std::exit(1);
  }
  return made;
}

// Stops the setup's agent and removes its directory.
inline void remove_command_setup(const CommandSetup& s) {
  (void)run_command(s, {"agent", "stop", "--quiet"});
  std::error_code ignored;
  std::filesystem::remove_all(s.dir, ignored);
}

}  // namespace tarnel_bench
