#include "tarnel_api/tarnel/vault_owner_key.h"

#include <string>
#include <string_view>

#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

// Variables cannot be read yet, so no tarnel holds a stored owner key.
Result<keys::OwnerSigningKeyPair> load_owner_signing_key_existing_from_tarnel(
    const ReadOnlyTarnel& /*tarnel*/, std::string_view owner_name) {
  return std::unexpected(Error::not_found("vault owner signing key " + std::string(owner_name)));
}

}  // namespace tarnel::engine
