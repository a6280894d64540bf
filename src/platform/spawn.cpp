/*
 * Builds a child process setup step by step, launches it with posix_spawn and later collects it
 * without blocking. spawn_background keeps the first error of any setup call and starts nothing if
 * there was one. The pid it returns is what reap_if_exited takes, and environment_entries yields
 * strings in the form its env parameter expects.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace tarnel::platform {

namespace {

// The spawn attributes and file actions, released however the spawn ends.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int init_error = 0;

  SpawnSetup() {
    init_error = ::posix_spawnattr_init(&attributes);
    if (init_error == 0) init_error = ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers borrow the strings' own buffers, so texts must outlive the result unchanged. Two
// texts give three pointers, the last one null, which is where exec stops reading.
std::vector<char*> pointers_to(std::span<const std::string> texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts)
    pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

IoResult<int32_t> spawn_background(const std::string& path, std::span<const std::string> args,
                                   std::span<const std::string> env) {
  SpawnSetup setup;
  if (setup.init_error != 0) return std::unexpected(setup.init_error);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int err = ::posix_spawnattr_setflags(
      &setup.attributes,
      static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  // Blocked and ignored signals survive an exec; without these two calls the child would inherit
  // the caller's.
  if (err == 0) err = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (err == 0) {
    err = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (err == 0) {
    err = ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so descriptor 2 copies the /dev/null just
  // opened on 1.
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  // Descriptors are opened close-on-exec throughout; this also covers any a library left open.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err != 0) return std::unexpected(err);

  auto argv = pointers_to(args);
  auto envp = pointers_to(env);
  pid_t pid = 0;
  err = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                      envp.data());
  if (err != 0) return std::unexpected(err);
  return static_cast<int32_t>(pid);
}

bool reap_if_exited(int32_t pid) noexcept {
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means the child still runs; -1, such as ECHILD for a pid already collected, counts as
  // ended.
  return r != 0;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

}  // namespace tarnel::platform
