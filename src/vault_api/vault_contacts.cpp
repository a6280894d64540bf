// Contacts: other people's public keys and owner signing public keys, kept by name.

#include <utility>

#include "vault_api/vault_directory.h"
#include "vault_api/vault_listings.h"

namespace tarnel::vault {

namespace {

using keys::ContactPublicKey;
using keys::OwnerSigningPublicKey;

}  // namespace

// The name becomes a path first, so a name without a valid record path fails before anything is
// staged.
Status VaultDirectory::store_contact(std::string_view name, const ContactPublicKey& key) {
  auto path = contact_record_path(name);
  if (!path) return std::unexpected(path.error());
  // Without replace: an existing contact is refused, never overwritten.
  return put_record_with_replace(*path, key.to_bytes(), false);
}

// Unlike store_contact this replaces: storing a second key under the same name leaves only the
// later one. Nothing checks that the contact's public key is stored, so a signing key can stand
// alone.
Status VaultDirectory::store_contact_signing_key(std::string_view name,
                                                 const OwnerSigningPublicKey& key) {
  auto path = contact_signing_record_path(name);
  if (!path) return std::unexpected(path.error());
  return put_record_with_replace(*path, key.to_bytes(), true);
}

// The refresh comes before the read, so that a contact another process has committed is found, and
// one it has deleted is not.
Result<ContactPublicKey> VaultDirectory::load_contact(std::string_view name) {
  auto path = contact_record_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  auto bytes = tarnel_.get_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return ContactPublicKey::from_bytes(bytes->span());
}

Result<OwnerSigningPublicKey> VaultDirectory::load_contact_signing_key(std::string_view name) {
  auto path = contact_signing_record_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  auto bytes = tarnel_.get_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return OwnerSigningPublicKey::from_bytes(bytes->span());
}

// A name that cannot form a path is an error, not false. Only the public key record counts: a
// contact with just a signing key gives false.
Result<bool> VaultDirectory::contact_exists(std::string_view name) {
  auto path = contact_record_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  // Every failed stat reads as false, whatever its reason.
  return tarnel_.stat(*path).has_value();
}

// Succeeds when neither record is there, since each removal passes over an absent one.
Status VaultDirectory::delete_contact(std::string_view name) {
  auto signing = contact_signing_record_path(name);
  if (!signing) return std::unexpected(signing.error());
  // One commit for both records.
  return in_one_commit([&]() -> Status {
    if (auto r = delete_record_if_exists(*signing); !r) return r;
    // value() relies on both path functions accepting the same names, since only the signing path
    // was checked above.
    return delete_record_if_exists(contact_record_path(name).value());
  });
}

// A single contact that fails to load fails the whole listing; no partial list is returned.
Result<std::vector<StoredContact>> VaultDirectory::list_contacts() {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  auto names = list_contact_names_in(tarnel_);
  if (!names) return std::unexpected(names.error());
  std::vector<StoredContact> contacts;
  contacts.reserve(names->size());
  for (std::string& name : *names) {
    auto key = load_contact(name);
    if (!key) return std::unexpected(key.error());
    // The name is moved out only now, after load_contact has used it.
    contacts.push_back(StoredContact{std::move(name), std::move(*key)});
  }
  return contacts;
}

}  // namespace tarnel::vault
