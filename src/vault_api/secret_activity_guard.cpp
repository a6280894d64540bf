#include "vault_api/secret_activity_guard.h"

#include <utility>

namespace tarnel::vault {

SecretActivityGuard::SecretActivityGuard(SecretActivityGuard&& other) noexcept
    : transport_(other.transport_),
      registered_(std::exchange(other.registered_, false)),
      token_(other.token_),
      pid_(other.pid_) {}

SecretActivityGuard& SecretActivityGuard::operator=(SecretActivityGuard&& other) noexcept {
  if (this != &other) {
    end();
    transport_ = other.transport_;
    registered_ = std::exchange(other.registered_, false);
    token_ = other.token_;
    pid_ = other.pid_;
  }
  return *this;
}

void SecretActivityGuard::end() noexcept {
  // Cleared first, so that no path (a second end, the destructor after end) sends twice.
  if (!std::exchange(registered_, false)) return;
  try {
    (void)transport_.unregister_secret_activity(pid_, token_);
  } catch (...) {
    // Memory ran out while building the request: the agent drops the entry when this process
    // exits or the machine sleeps.
  }
}

}  // namespace tarnel::vault
