#pragma once

// Where the vault's profile operations keep copies of owner signing keys between calls: the
// session agent, by the vault container's path and the owner name. The cache is best-effort:
// the vault drops its failures, and works the same (only slower) when it holds nothing.

#include <optional>
#include <string_view>

#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"

namespace tarnel::vault {

class OwnerKeyCache {
 public:
  virtual ~OwnerKeyCache() = default;

  // The cached key of the owner in the vault whose container is at container_path; none on a
  // miss or when no agent runs.
  [[nodiscard]] virtual Result<std::optional<keys::OwnerSigningKeyPair>> get(
      std::string_view container_path, std::string_view owner) const = 0;
  // Caches the key (taken over) for the cache's default lifetime.
  [[nodiscard]] virtual Status put(std::string_view container_path, std::string_view owner,
                                   keys::OwnerSigningKeyPair key) const = 0;
  [[nodiscard]] virtual Status forget(std::string_view container_path,
                                      std::string_view owner) const = 0;
};

// The session agent's cache, which every opened vault uses unless told otherwise.
const OwnerKeyCache& agent_owner_key_cache() noexcept;

}  // namespace tarnel::vault
