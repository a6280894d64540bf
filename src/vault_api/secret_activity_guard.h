#pragma once

// One registered secret activity of this process: while the guard lives, the agent knows that
// the process works with secrets (and may keep the machine from idle sleep for it). Dropping
// the guard, or end(), tells the agent the work is over.

#include <cstdint>

#include "vault_api/agent_client.h"

namespace tarnel::vault {

class SecretActivityGuard {
 public:
  // A guard that registered nothing; ending it sends nothing.
  SecretActivityGuard() noexcept = default;
  // The agent reachable through transport accepted the registration of pid with token.
  SecretActivityGuard(AgentTransport transport, uint64_t token, uint32_t pid) noexcept
      : transport_(transport), registered_(true), token_(token), pid_(pid) {}

  SecretActivityGuard(SecretActivityGuard&& other) noexcept;
  SecretActivityGuard& operator=(SecretActivityGuard&& other) noexcept;
  SecretActivityGuard(const SecretActivityGuard&) = delete;
  SecretActivityGuard& operator=(const SecretActivityGuard&) = delete;
  ~SecretActivityGuard() { end(); }

  bool registered() const noexcept { return registered_; }
  uint64_t token() const noexcept { return token_; }
  uint32_t pid() const noexcept { return pid_; }

  // Unregisters with an agent that is reachable (never starting one), at most once over the
  // guard's life; every failure is ignored, since the secret work is over either way.
  void end() noexcept;

 private:
  AgentTransport transport_;
  bool registered_ = false;
  uint64_t token_ = 0;
  uint32_t pid_ = 0;
};

}  // namespace tarnel::vault
