#pragma once

// How the vault keeps key pairs in secret variables: as the lower-case hex text of their
// private key record (TNX1HPRV for contact keys, TNX1SPRV for owner signing keys). The text
// is built and read back in secure memory only.

#include <string>

#include "page_api/secure_string.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::vault {

[[nodiscard]] Result<page_api::SecureString> contact_key_value(const keys::ContactKeyPair& key);
[[nodiscard]] Result<page_api::SecureString> owner_key_value(const keys::OwnerSigningKeyPair& key);

// The key pair in the variable; NotFound with not_found when there is none.
[[nodiscard]] Result<keys::ContactKeyPair> load_contact_key_variable(
    const engine::TarnelCore& tarnel, const model::VariableName& variable, std::string not_found);
[[nodiscard]] Result<keys::OwnerSigningKeyPair> load_owner_key_variable(
    const engine::TarnelCore& tarnel, const model::VariableName& variable, std::string not_found);

}  // namespace tarnel::vault
