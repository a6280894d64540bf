/*
 * Answers variable lookups from the running process and home directory lookups from the user
 * database, through one shared object without state.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnel::platform {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) const override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> user_home() const override {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The system's figure is only a hint, and -1 when it has none; the loop below doubles the
    // buffer on ERANGE until it reaches 1 MiB.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
      const int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
      if (err != ERANGE || buffer.size() >= (size_t{1} << 20)) break;
      buffer.resize(buffer.size() * 2);
    }
    // A user without an entry leaves found null.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
};

}  // namespace

const Environment& process_environment() noexcept {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace tarnel::platform
