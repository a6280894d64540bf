#pragma once

#include <string_view>

#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"

namespace tarnel::engine {

class ReadOnlyTarnel;

// The owner's signing key stored in the tarnel's secret variables; NotFound "vault owner
// signing key {name}" when none is stored.
[[nodiscard]] Result<keys::OwnerSigningKeyPair> load_owner_signing_key_existing_from_tarnel(
    const ReadOnlyTarnel& tarnel, std::string_view owner_name);

}  // namespace tarnel::engine
