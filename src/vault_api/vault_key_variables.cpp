/*
 * Converts key pairs to the hex text stored in secret variables, and loads them back from there.
 * The two value functions only build the text; storing it is left to the caller. Both loaders
 * start with copy_secret_variable, then parse the copy according to the kind of key.
 */
#include "vault_api/vault_key_variables.h"

#include <utility>

#include "crypto/hex.h"
#include "tarnel_api/keys/owner_key_hex.h"
#include "vault_api/private_key_text.h"

namespace tarnel::vault {

namespace {

using page_api::SecureString;
using page_api::SecureVec;

// A secure copy of the variable's text: it never passes through ordinary memory.
Result<SecureVec> copy_secret_variable(const engine::TarnelCore& tarnel,
                                       const model::VariableName& variable, std::string not_found) {
  // The clone is made inside the callback, while the variable's text is at hand. The result has
  // three layers: the lookup's own error, an optional that is empty when there is no such
  // variable, and the clone's error. The checks below peel them in that order, so the last line
  // reaches the bytes.
  auto copied = tarnel.with_secret_variable(
      variable, [](const SecureString& text) { return text.bytes().try_clone(); });
  if (!copied) return std::unexpected(copied.error());
  if (!*copied) return std::unexpected(Error::not_found(std::move(not_found)));
  if (!**copied) return std::unexpected(Error((**copied).error()));
  return std::move(***copied);
}

}  // namespace

Result<SecureString> contact_key_value(const keys::ContactKeyPair& key) {
  auto text = export_private_key(key, KeyFormat::RawHex);
  if (!text) return std::unexpected(text.error());
  return SecureString(std::move(*text));
}

Result<SecureString> owner_key_value(const keys::OwnerSigningKeyPair& key) {
  auto record = key.private_key_record();
  if (!record) return std::unexpected(record.error());
  // The hex replaces the record in the same buffer, so no second buffer for the key is handled
  // here.
  if (auto hex = crypto::hex::encode_hex_in_place(*record); !hex) {
    return std::unexpected(Error(hex.error()));
  }
  return SecureString(std::move(*record));
}

Result<keys::ContactKeyPair> load_contact_key_variable(const engine::TarnelCore& tarnel,
                                                       const model::VariableName& variable,
                                                       std::string not_found) {
  auto text = copy_secret_variable(tarnel, variable, std::move(not_found));
  if (!text) return std::unexpected(text.error());
  // The importer takes the hex text as it stands, so there is no separate decoding step as there
  // is for owner keys.
  return import_private_key(std::move(*text));
}

Result<keys::OwnerSigningKeyPair> load_owner_key_variable(const engine::TarnelCore& tarnel,
                                                          const model::VariableName& variable,
                                                          std::string not_found) {
  auto record = copy_secret_variable(tarnel, variable, std::move(not_found));
  if (!record) return std::unexpected(record.error());
  // Decodes within the buffer: the result is checked only for an error, and the same record is
  // then handed on as raw bytes.
  if (auto decoded = keys::decode_owner_signing_key_hex(*record); !decoded) {
    return std::unexpected(decoded.error());
  }
  return keys::OwnerSigningKeyPair::from_private_key_record(std::move(*record));
}

}  // namespace tarnel::vault
