#include "vault_api/owner_key_cache.h"

#include <utility>

#include "vault_api/agent_client_services.h"

namespace tarnel::vault {

namespace {

// The session agent, reached anew by each call; a put or forget never starts one, and the
// auto-open scope decides whether keys are fetched or stored at all.
class AgentOwnerKeyCache final : public OwnerKeyCache {
 public:
  Result<std::optional<keys::OwnerSigningKeyPair>> get(std::string_view container_path,
                                                       std::string_view owner) const override {
    auto key = AgentClient().get_owner_signing_key(container_path, owner);
    if (!key) return std::unexpected(io_to_core(key.error()));
    return std::move(*key);
  }
  Status put(std::string_view container_path, std::string_view owner,
             keys::OwnerSigningKeyPair key) const override {
    auto put =
        AgentClient().put_owner_signing_key(container_path, owner, std::move(key), std::nullopt);
    if (!put) return std::unexpected(io_to_core(put.error()));
    return {};
  }
  Status forget(std::string_view container_path, std::string_view owner) const override {
    auto forgotten = AgentClient().forget_owner_signing_key(container_path, owner);
    if (!forgotten) return std::unexpected(io_to_core(forgotten.error()));
    return {};
  }
};

}  // namespace

const OwnerKeyCache& agent_owner_key_cache() noexcept {
  static const AgentOwnerKeyCache cache;
  return cache;
}

}  // namespace tarnel::vault
