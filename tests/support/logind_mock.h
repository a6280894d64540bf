#pragma once

// A private system bus with python3-dbusmock's logind on it, for the tests of the sleep service
// against a real D-Bus peer. The bus is a dbus-daemon of the test's own; the mock runs under
// Debian's python3. Tests that find neither installed skip with what is missing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::testing {

// One row of logind's ListInhibitors.
struct InhibitorRow {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
  friend bool operator==(const InhibitorRow&, const InhibitorRow&) = default;
  friend void PrintTo(const InhibitorRow& row, std::ostream* os) {
    *os << "(" << row.what << ", " << row.who << ", " << row.why << ", " << row.mode << ")";
  }
};

// Polls condition every 10 ms until it holds or timeout has passed; its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class LogindMock {
 public:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  static constexpr const char* kPython = "/usr/bin/python3";

  // What keeps these tests from running here; none when the tools are installed.
  static std::optional<std::string> missing_tools() {
    if (::access(kDaemon, X_OK) != 0)
      return std::string(kDaemon) + " is not installed (dbus-daemon)";
    if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
    const pid_t pid = spawn({kPython, "-c", "import dbusmock"}, {}, -1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return std::string("python3-dbusmock is not installed for ") + kPython;
    }
    return std::nullopt;
  }

  LogindMock() = default;
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;
  ~LogindMock() {
    stop(mock_);
    stop(daemon_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the bus alone; with_logind also starts the mock and waits until it owns its name.
  // An empty text when all went well, else what failed.
  std::string start(bool with_logind = true) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    dir_ = pattern;
    address_ = "unix:path=" + dir_ + "/system_bus_socket";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
    daemon_ = spawn({kDaemon, "--session", "--nofork", "--nopidfile", "--address=" + address_,
                     "--print-address=1"},
                    {}, ready[1]);
    ::close(ready[1]);
    // The daemon prints its address once it listens.
    pollfd p{ready[0], POLLIN, 0};
    const bool listening = ::poll(&p, 1, 10'000) == 1;
    ::close(ready[0]);
    if (daemon_ < 0 || !listening) return "dbus-daemon did not start";
    if (!with_logind) return {};
    return start_logind();
  }

  // logind goes away and a new one (with no inhibitors) takes its name, as after a restart of
  // systemd-logind. An empty text when all went well, else what failed.
  std::string restart_logind() {
    stop(mock_);
    return start_logind();
  }

  const std::string& address() const { return address_; }

 private:
  std::string start_logind() {
    mock_ = spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, -1);
    if (mock_ < 0) return "python3 -m dbusmock did not start";
    const bool owned = eventually(
        [&] {
          sd_bus* bus = connect();
          if (bus == nullptr) return false;
          sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
          sd_bus_message* reply = nullptr;
          int has = 0;
          int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                     "org.freedesktop.login1");
          if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
          sd_bus_message_unref(reply);
          sd_bus_error_free(&error);
          sd_bus_flush_close_unref(bus);
          return r >= 0 && has != 0;
        },
        std::chrono::milliseconds(15'000));
    return owned ? std::string() : "the logind mock did not take its bus name";
  }

 public:
  // logind's inhibitors as the mock lists them; each call has a connection of its own, so any
  // thread may ask.
  std::vector<InhibitorRow> inhibitors() const {
    std::vector<InhibitorRow> rows;
    sd_bus* bus = connect();
    if (bus == nullptr) return rows;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    while (r > 0) {
      const char *what, *who, *why, *mode;
      uint32_t uid, pid;
      r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
      if (r > 0) rows.push_back({what, who, why, mode});
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return rows;
  }

  // How many inhibitors of what in mode are held.
  size_t count(const std::string& what, const std::string& mode) const {
    size_t n = 0;
    for (const auto& row : inhibitors())
      n += row.what == what && row.mode == mode;
    return n;
  }

  // logind announces that the machine goes to sleep (true) or has woken up (false).
  bool prepare_for_sleep(bool sleeping) const {
    sd_bus* bus = connect();
    if (bus == nullptr) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
    const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr,
                                     "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "b", 1, "b", sleeping ? 1 : 0);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = env;
    environment.emplace_back("PATH=/usr/bin:/bin");
    environment.emplace_back("LANG=C.UTF-8");
    std::vector<char*> envp;
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  sd_bus* connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_flush_close_unref(bus);
      return nullptr;
    }
    return bus;
  }

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
};

}  // namespace tarnel::testing
