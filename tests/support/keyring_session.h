#pragma once

// A private desktop session for the tests of the Secret Service store: a session bus of its
// own (dbus-run-session with a configuration that activates nothing), and on it, when asked
// for, gnome-keyring-daemon with a fresh login keyring unlocked by a password written to its
// standard input. HOME and the XDG directories point into a scratch directory, so the user's
// own keyrings are never seen. Every wait is bounded; tests that find a tool missing skip.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::testing {

class KeyringSession {
 public:
  static constexpr const char* kRunSession = "/usr/bin/dbus-run-session";
  static constexpr const char* kKeyring = "/usr/bin/gnome-keyring-daemon";
  static constexpr const char* kPassword = "keyring test password";

  // What keeps these tests from running here; none when the tools are installed.
  static std::optional<std::string> missing_tools() {
    if (::access(kRunSession, X_OK) != 0) {
      return std::string(kRunSession) + " is not installed (dbus-daemon)";
    }
    if (::access(kKeyring, X_OK) != 0) {
      return std::string(kKeyring) + " is not installed (gnome-keyring)";
    }
    return std::nullopt;
  }

  KeyringSession() = default;
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;
  ~KeyringSession() { stop(); }

  // Starts the bus, and the keyring on it unless told not to; an empty text when all went
  // well, else what failed.
  std::string start(bool with_keyring = true) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnel-keyring-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    dir_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "runtime", "bus"}) {
      std::filesystem::create_directory(dir_ + "/" + sub);
      std::filesystem::permissions(dir_ + "/" + sub, std::filesystem::perms::owner_all);
    }
    const std::string config = dir_ + "/session.conf";
    std::ofstream(config) << "<busconfig>\n  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_
                          << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                             "  </policy>\n</busconfig>\n";
    // The shell reports its process id (which the keyring or a plain wait then takes over by
    // exec) and the bus address on descriptor 3, and closes it.
    const std::string program = with_keyring ? std::string("exec ") + kKeyring +
                                                   " --foreground --unlock --components=secrets"
                                             : std::string("exec sleep 600");
    const std::string script =
        "printf '%s\\n%s\\n' \"$$\" \"$DBUS_SESSION_BUS_ADDRESS\" >&3; exec 3>&-; " + program;
    int report[2];
    int input[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    std::vector<std::string> argv = {kRunSession, "--config-file=" + config, "--", "/bin/sh", "-c",
                                     script};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8",
                                    "HOME=" + dir_ + "/home",
                                    "XDG_DATA_HOME=" + dir_ + "/data",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "XDG_CACHE_HOME=" + dir_ + "/cache",
                                    "XDG_RUNTIME_DIR=" + dir_ + "/runtime"};
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&session_, kRunSession, &actions, nullptr, args.data(), envp.data()) != 0) {
      session_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(input[0]);
    // The keyring reads its unlock password to the end of its input.
    if (session_ > 0 && with_keyring) {
      const std::string password = kPassword;
      (void)!::write(input[1], password.data(), password.size());
    }
    ::close(input[1]);
    const std::string lines = read_report(report[0]);
    ::close(report[0]);
    if (session_ < 0) return "dbus-run-session did not start";
    const size_t newline = lines.find('\n');
    if (newline == std::string::npos || lines.back() != '\n') return "the session did not report";
    program_ = static_cast<pid_t>(std::atoi(lines.substr(0, newline).c_str()));
    address_ = lines.substr(newline + 1, lines.size() - newline - 2);
    if (program_ <= 0 || address_.empty()) return "the session reported nonsense: " + lines;
    if (!with_keyring) return {};
    return wait_for_name("org.freedesktop.secrets") ? std::string()
                                                    : "gnome-keyring did not take its bus name";
  }

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }

  // Ends the program in the session; dbus-run-session then ends its bus and itself.
  void stop() {
    if (program_ > 0) ::kill(program_, SIGTERM);
    program_ = -1;
    if (session_ > 0 && !reap(session_, std::chrono::seconds(10))) {
      ::kill(session_, SIGKILL);
      (void)reap(session_, std::chrono::seconds(10));
    }
    session_ = -1;
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }

 private:
  static std::string read_report(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buffer[512];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  static bool reap(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool wait_for_name(const char* name) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (name_has_owner(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool name_has_owner(const char* name) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    int has = 0;
    if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
      sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
      sd_bus_message* reply = nullptr;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                             name) >= 0) {
        (void)sd_bus_message_read(reply, "b", &has);
      }
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return has != 0;
  }

  std::string dir_;
  std::string address_;
  pid_t session_ = -1;
  pid_t program_ = -1;
};

}  // namespace tarnel::testing
