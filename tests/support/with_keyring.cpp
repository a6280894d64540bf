// Runs a command inside a private keyring session: a session bus of its own with an unlocked
// gnome-keyring on it, the command's environment pointing at that bus. Exits with the
// command's status, 77 (skipped) when the tools are missing, 124 when the command outlived
// its limit, or 2 when the session did not start.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/keyring_session.h"

extern char** environ;

namespace {

constexpr int kSkipped = 77;
constexpr int kTimedOut = 124;
constexpr auto kCommandLimit = std::chrono::seconds(120);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--") != 0) {
    std::fprintf(stderr, "usage: %s -- command [argument...]\n", argv[0]);
    return 2;
  }
  using tarnel::testing::KeyringSession;
  if (auto missing = KeyringSession::missing_tools()) {
    std::fprintf(stderr, "skipped: %s\n", missing->c_str());
    return kSkipped;
  }
  KeyringSession session;
  if (const std::string failed = session.start(); !failed.empty()) {
    std::fprintf(stderr, "keyring session: %s\n", failed.c_str());
    return 2;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  pid_t child = -1;
  if (::posix_spawn(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror("posix_spawn");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      std::fprintf(stderr, "%s did not end within its limit\n", argv[2]);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  session.stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
