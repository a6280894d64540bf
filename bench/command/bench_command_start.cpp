// The tarnel command's fixed cost per process, as bench/compare's tarnel-cmd import pays it:
// a start that does nothing (--version), and tarnel create and tarnel add of one small file,
// with a vault and a session agent of their own and the password on a descriptor. What the
// content costs is left out on purpose: this is the part every command pays. The command is
// $TARNEL_BENCH_COMMAND, else the one built beside this program; two builds are compared by
// alternating runs of this program with each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kPassword = "bench command password\n";

struct Setup {
  std::string command;
  std::filesystem::path dir;
  std::vector<std::string> env;
};

// The command's environment: the caller's, without TARNEL_ variables and the session bus, with
// a vault and an agent directory in dir (as bench/compare's tarnel-cmd row).
std::vector<std::string> command_env(const std::filesystem::path& dir) {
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
int run(const Setup& s, std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  (void)!::write(pipe_fds[1], kPassword, std::strlen(kPassword));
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

const Setup& setup() {
  // Never destroyed: the clean-up at exit still needs it after static objects are gone.
  static const Setup& s = *new Setup([] {
    Setup made;
    const char* chosen = std::getenv("TARNEL_BENCH_COMMAND");
    made.command = chosen != nullptr ? chosen : TARNEL_BENCH_DEFAULT_COMMAND;
    char templ[] = "/tmp/tarnel-bench-command-XXXXXX";
    made.dir = ::mkdtemp(templ);
    made.env = command_env(made.dir);
    std::filesystem::create_directories(made.dir / "tree");
    if (FILE* f = std::fopen((made.dir / "tree" / "notes.txt").c_str(), "wb")) {
      std::fputs("a small file of the tree\n", f);
      std::fclose(f);
    }
    if (run(made, {"vault", "init", "--quiet", "--password-fd", "3"}) != 0 ||
        run(made, {"vault", "scope", "tarnels", "--quiet"}) != 0) {
      std::fprintf(stderr, "could not set up a vault with %s\n", made.command.c_str());
      std::exit(1);
    }
    std::atexit([] {
      const Setup& done = setup();
      (void)run(done, {"agent", "stop", "--quiet"});
      std::error_code ignored;
      std::filesystem::remove_all(done.dir, ignored);
    });
    return made;
  }());
  return s;
}

void BM_CommandStart(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    if (run(s, {"--version"}) != 0) state.SkipWithError("tarnel --version failed");
  }
}
BENCHMARK(BM_CommandStart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandCreate(benchmark::State& state) {
  const Setup& s = setup();
  const std::string file = (s.dir / "created.tnlx").string();
  for (auto _ : state) {
    if (run(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0) {
      state.SkipWithError("tarnel create failed");
    }
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CommandCreate)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandAddSmallTree(benchmark::State& state) {
  const Setup& s = setup();
  const std::string file = (s.dir / "added.tnlx").string();
  const std::string tree = (s.dir / "tree" / ".").string();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    if (run(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0) {
      state.SkipWithError("tarnel create failed");
    }
    state.ResumeTiming();
    if (run(s, {"add", file, tree, "--quiet"}) != 0) state.SkipWithError("tarnel add failed");
  }
}
BENCHMARK(BM_CommandAddSmallTree)->UseRealTime()->Unit(benchmark::kMillisecond);

// tarnel extract of a tarnel holding one small file into a new directory, as bench/compare's
// tarnel-cmd extraction runs it.
void BM_CommandExtractSmallTree(benchmark::State& state) {
  const Setup& s = setup();
  const std::string file = (s.dir / "extracted.tnlx").string();
  const std::filesystem::path dest = s.dir / "out";
  std::filesystem::remove(file);
  if (run(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0 ||
      run(s, {"add", file, (s.dir / "tree" / ".").string(), "--quiet"}) != 0) {
    state.SkipWithError("could not make the tarnel to extract");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    state.ResumeTiming();
    if (run(s, {"extract", file, dest.string(), "--permissions", "--quiet"}) != 0) {
      state.SkipWithError("tarnel extract failed");
    }
  }
}
BENCHMARK(BM_CommandExtractSmallTree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
