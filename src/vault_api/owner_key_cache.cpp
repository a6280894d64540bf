#include "vault_api/owner_key_cache.h"

namespace tarnel::vault {

namespace {

// Holds nothing: every get misses and puts and forgets have nothing to do.
class NoOwnerKeyCache final : public OwnerKeyCache {
 public:
  Result<std::optional<keys::OwnerSigningKeyPair>> get(std::string_view,
                                                       std::string_view) const override {
    return std::optional<keys::OwnerSigningKeyPair>();
  }
  Status put(std::string_view, std::string_view, keys::OwnerSigningKeyPair) const override {
    return {};
  }
  Status forget(std::string_view, std::string_view) const override { return {}; }
};

}  // namespace

const OwnerKeyCache& agent_owner_key_cache() noexcept {
  static const NoOwnerKeyCache cache;
  return cache;
}

}  // namespace tarnel::vault
