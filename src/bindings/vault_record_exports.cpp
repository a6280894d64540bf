// The vault record exports: profiles and their keys, contacts, known tarnels, access-slot
// labels and remembered passwords of an open vault handle. Each checks the handle, then its
// arguments left to right, makes one vault call and converts the result; every change is
// committed inside that call.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/results.h"
#include "bindings/vault_handle.h"

namespace {

using tarnel::Result;
using tarnel::bindings::bool_result;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::handle_result;
using tarnel::bindings::kVaultHandleNull;
using tarnel::bindings::set_error;
using tarnel::bindings::text_or;

// Used for key names and also for contact names in the load, exists and delete exports, while
// storing a contact reports kInvalidContactInput. A caller that compares message texts depends on
// which export uses which literal.
constexpr const char* kInvalidVaultName = "invalid vault name";
// For the exports whose only argument besides the vault is the profile.
constexpr const char* kInvalidProfileName = "invalid profile name";
// For the exports that take more than the profile. Their other arguments report it too, so it does
// not say which one was refused.
constexpr const char* kInvalidProfileInput = "invalid profile input";
constexpr const char* kInvalidContactInput = "invalid contact input";
constexpr const char* kInvalidTarnelPath = "invalid tarnel path";
constexpr const char* kInvalidSlotLabel = "invalid slot label";

// Stores the literal of an argument failure; false, as the flag exports return.
bool refuse(const char* literal) {
  set_error(literal);
  return false;
}

// The same for the exports that return a handle.
std::nullptr_t refuse_null(const char* literal) {
  set_error(literal);
  // A std::nullptr_t converts to every handle pointer type, so one helper serves the private,
  // public and signing key exports alike.
  return nullptr;
}

// The exists exports: false both for a missing record and for a failure, which the last
// error tells apart.
bool exists_result(const Result<bool>& exists) {
  // This tests whether the vault call succeeded, not its answer. The answer is *exists, and mixing
  // the two up would report every missing record as present.
  if (!exists) {
    set_error(exists.error());
    return false;
  }
  // Clearing matters most when the answer is false: an old message left in place would turn a
  // plain "not there" into an apparent failure.
  tarnel::bindings::clear_error();
  return *exists;
}

// Shared by the rotate and list-generations exports, so a caller can decode both answers with the
// same message type.
TarnelBuffer history_buffer(const Result<tarnel::vault::ProfileHistory>& history) {
  if (!history) return failed_buffer(history.error());
  return tarnel::bindings::protobuf_buffer(tarnel::bindings::profile_history_proto(*history));
}

// Shared by the list and find exports. An empty vector becomes a list message without entries and
// is not treated as a failure.
TarnelBuffer labels_buffer(const Result<std::vector<tarnel::vault::AccessSlotLabel>>& labels) {
  if (!labels) return failed_buffer(labels.error());
  tarnel::bindings_proto::AccessSlotLabelList list;
  for (const auto& label : *labels)
    *list.add_labels() = tarnel::bindings::access_slot_label_proto(label);
  return tarnel::bindings::protobuf_buffer(list);
}

// Reduces the contact list to its names. It returns a Result and not a buffer, so a vault error
// travels on to string_list_buffer, which handles both outcomes in one place.
Result<std::vector<std::string>> contact_names(VaultDirectoryHandle* vault) {
  auto contacts = vault->value.list_contacts();
  // The error is wrapped again because the two Results hold different value types and one cannot
  // simply be returned as the other.
  if (!contacts) return std::unexpected(contacts.error());
  std::vector<std::string> names;
  names.reserve(contacts->size());
  // The loop variable must stay a non-const reference. With a const one, std::move would still
  // compile but would copy every name.
  for (auto& contact : *contacts)
    names.push_back(std::move(contact.name));
  return names;
}

}  // namespace

extern "C" {

// ---- Profiles and their keys ----

TARNEL_API bool vault_directory_store_private_key(VaultDirectoryHandle* vault,
                                                  const uint8_t* name_ptr, size_t name_len,
                                                  const ContactKeyHandle* key) noexcept {
  // The handle is tested before anything else because each later step that reaches the vault goes
  // through vault->value.
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return false;
  // The key is tested after the name, following the parameter order, so when both are bad the
  // message is about the name. A null key has its own message here, unlike in the restore and
  // contact exports.
  if (key == nullptr) return refuse("contact key handle is null");
  // The key handle is const and only read. This function does not free it, so it remains with the
  // caller.
  return bool_result(vault->value.store_private_key(*name, key->value));
}

TARNEL_API ContactKeyHandle* vault_directory_load_private_key(VaultDirectoryHandle* vault,
                                                              const uint8_t* name_ptr,
                                                              size_t name_len) noexcept {
  if (vault == nullptr) return refuse_null(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return nullptr;
  // The vault's result holds the key itself, and the template argument names the handle type this
  // export returns to the caller.
  return handle_result<ContactKeyHandle>(vault->value.load_private_key(*name));
}

// The generation is not checked here. Any value from 0 to 65535 is passed on, and the vault
// decides whether the named key has such a generation; its error is what the caller sees.
TARNEL_API ContactKeyHandle* vault_directory_load_private_key_generation(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len,
    uint16_t generation) noexcept {
  if (vault == nullptr) return refuse_null(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return nullptr;
  return handle_result<ContactKeyHandle>(
      vault->value.load_private_key_generation(*name, generation));
}

TARNEL_API bool vault_directory_private_key_exists(VaultDirectoryHandle* vault,
                                                   const uint8_t* name_ptr,
                                                   size_t name_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return false;
  // A false return needs a look at the last error: empty means the key is not there, anything else
  // means the question could not be answered.
  return exists_result(vault->value.private_key_exists(*name));
}

TARNEL_API bool vault_directory_delete_private_key(VaultDirectoryHandle* vault,
                                                   const uint8_t* name_ptr,
                                                   size_t name_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return false;
  // No check is made first that the key exists. What happens for an unknown name is decided by the
  // vault call, and its result is passed on as it is.
  return bool_result(vault->value.delete_private_key(*name));
}

TARNEL_API TarnelBuffer vault_directory_list_private_keys(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  // The Result goes in unopened, so the vault's error and its list of names are both dealt with by
  // string_list_buffer.
  return tarnel::bindings::string_list_buffer(vault->value.list_private_keys());
}

TARNEL_API TarnelBuffer
vault_directory_list_private_key_names(VaultDirectoryHandle* vault) noexcept {
  // A second exported name for the same list. It forwards everything, including the null check, so
  // the two exports cannot come to differ as long as the work stays in the other one.
  return vault_directory_list_private_keys(vault);
}

TARNEL_API TarnelBuffer vault_directory_rotate_private_key(VaultDirectoryHandle* vault,
                                                           const uint8_t* profile_ptr,
                                                           size_t profile_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto profile = text_or(profile_ptr, profile_len, kInvalidProfileName);
  if (!profile) return tarnel::bindings::kFailedBuffer;
  // By the time the history is encoded the rotation is already committed. The buffer reports a
  // change that has been made, and dropping it does not undo anything.
  return history_buffer(vault->value.rotate_private_key(*profile));
}

// Puts a given key under a profile, with a signing key if there is one. The overwrite flag is not
// interpreted here; it goes to the vault together with the keys, so what happens to an existing
// profile is settled inside that one call.
TARNEL_API bool vault_directory_restore_private_key(VaultDirectoryHandle* vault,
                                                    const uint8_t* profile_ptr, size_t profile_len,
                                                    const ContactKeyHandle* key,
                                                    const SigningKeyHandle* signing_key,
                                                    bool overwrite) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto profile = text_or(profile_ptr, profile_len, kInvalidProfileInput);
  if (!profile) return false;
  // Only the encryption key is required. A null one is reported with the same literal as a bad
  // profile name.
  if (key == nullptr) return refuse(kInvalidProfileInput);
  // A null signing key handle is valid and reaches the vault as a null pointer, with no error.
  // When the handle is present, the address points into the caller's object, so that handle has to
  // stay alive until the call returns.
  return bool_result(vault->value.restore_private_key(
      *profile, key->value, signing_key != nullptr ? &signing_key->value : nullptr, overwrite));
}

TARNEL_API TarnelBuffer vault_directory_list_profile_generations(VaultDirectoryHandle* vault,
                                                                 const uint8_t* profile_ptr,
                                                                 size_t profile_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto profile = text_or(profile_ptr, profile_len, kInvalidProfileName);
  if (!profile) return tarnel::bindings::kFailedBuffer;
  // Unlike rotating, this asks only for the history that is already there, but it answers in the
  // same encoding.
  return history_buffer(vault->value.list_profile_generations(*profile));
}

TARNEL_API TarnelBuffer vault_directory_profile_email(VaultDirectoryHandle* vault,
                                                      const uint8_t* profile_ptr,
                                                      size_t profile_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto profile = text_or(profile_ptr, profile_len, kInvalidProfileName);
  if (!profile) return tarnel::bindings::kFailedBuffer;
  // The result has two layers: a Result around an optional. That gives three outcomes: a failed
  // lookup, a profile without an email, and an email.
  auto email = vault->value.profile_email(*profile);
  if (!email) return failed_buffer(email.error());
  tarnel::bindings_proto::OptionalString out;
  // The flag is sent separately because an absent email and an empty string would otherwise look
  // the same to the reader. No email gives present = false with the value left unset, which is
  // still a successful buffer.
  out.set_present(email->has_value());
  // The first star opens the Result and the second the optional, so the second is reached only
  // when an email is there.
  if (*email) out.set_value(std::move(**email));
  return tarnel::bindings::protobuf_buffer(out);
}

TARNEL_API bool vault_directory_store_profile_email(VaultDirectoryHandle* vault,
                                                    const uint8_t* profile_ptr, size_t profile_len,
                                                    const uint8_t* email_ptr,
                                                    size_t email_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto profile = text_or(profile_ptr, profile_len, kInvalidProfileInput);
  if (!profile) return false;
  // The email is checked as a text argument only. Nothing in this function looks at whether it has
  // the form of an address.
  auto email = text_or(email_ptr, email_len, kInvalidProfileInput);
  if (!email) return false;
  return bool_result(vault->value.store_profile_email(*profile, *email));
}

TARNEL_API SigningKeyHandle* vault_directory_load_owner_signing_key(VaultDirectoryHandle* vault,
                                                                    const uint8_t* profile_ptr,
                                                                    size_t profile_len) noexcept {
  if (vault == nullptr) return refuse_null(kVaultHandleNull);
  auto profile = text_or(profile_ptr, profile_len, kInvalidProfileName);
  if (!profile) return nullptr;
  // The profile's signing key is fetched by its own vault call and comes back as a
  // SigningKeyHandle, which is a different type from the handle of the profile's private key.
  return handle_result<SigningKeyHandle>(vault->value.load_owner_signing_key(*profile));
}

TARNEL_API SigningKeyHandle* vault_directory_load_owner_signing_key_generation(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len,
    uint16_t generation) noexcept {
  if (vault == nullptr) return refuse_null(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return nullptr;
  // As with the private key of a generation, the number is passed on unchecked and the vault
  // answers for one it does not have.
  return handle_result<SigningKeyHandle>(
      vault->value.load_owner_signing_key_generation(*name, generation));
}

// ---- Contacts ----

TARNEL_API bool vault_directory_store_contact(VaultDirectoryHandle* vault, const uint8_t* name_ptr,
                                              size_t name_len,
                                              const ContactPublicKeyHandle* key) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidContactInput);
  if (!name) return false;
  // The name and the key share one literal, so the last error says that the input was refused but
  // not which part of it.
  if (key == nullptr) return refuse(kInvalidContactInput);
  return bool_result(vault->value.store_contact(*name, key->value));
}

TARNEL_API ContactPublicKeyHandle* vault_directory_load_contact(VaultDirectoryHandle* vault,
                                                                const uint8_t* name_ptr,
                                                                size_t name_len) noexcept {
  if (vault == nullptr) return refuse_null(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return nullptr;
  // What is stored for a contact is a public key, so the handle type differs from that of the
  // private key exports although the name check is the same.
  return handle_result<ContactPublicKeyHandle>(vault->value.load_contact(*name));
}

TARNEL_API bool vault_directory_contact_exists(VaultDirectoryHandle* vault, const uint8_t* name_ptr,
                                               size_t name_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return false;
  // Goes through exists_result like the private key check, so false is read together with the last
  // error here too.
  return exists_result(vault->value.contact_exists(*name));
}

TARNEL_API bool vault_directory_delete_contact(VaultDirectoryHandle* vault, const uint8_t* name_ptr,
                                               size_t name_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalidVaultName);
  if (!name) return false;
  // The contact is not looked up beforehand; an unknown name is left to the vault call to judge.
  return bool_result(vault->value.delete_contact(*name));
}

// Returns each contact with its public key, in the order the vault lists them.
TARNEL_API TarnelBuffer vault_directory_list_contacts(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto contacts = vault->value.list_contacts();
  if (!contacts) return failed_buffer(contacts.error());
  tarnel::bindings_proto::ContactList list;
  for (const auto& contact : *contacts) {
    // The new entry belongs to the list message. The pointer is only for filling it in and must
    // not be freed.
    tarnel::bindings_proto::Contact* c = list.add_contacts();
    c->set_name(contact.name);
    // The bytes are kept in a named local so that the pointer and the size passed to
    // set_public_key come from the same object, alive until protobuf has copied them.
    const auto bytes = contact.public_key.to_bytes();
    c->set_public_key(bytes.data(), bytes.size());
  }
  return tarnel::bindings::protobuf_buffer(list);
}

TARNEL_API TarnelBuffer vault_directory_list_contact_names(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  // Uses the same vault list as the export with keys, so the names come in that order, neither
  // sorted nor made unique here.
  return tarnel::bindings::string_list_buffer(contact_names(vault));
}

TARNEL_API bool vault_directory_store_contact_signing_key(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len,
    const SigningPublicKeyHandle* key) noexcept {
  // One literal for the name and the key. It is local because no other export reports it.
  constexpr const char* kInvalid = "invalid signing contact input";
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, kInvalid);
  if (!name) return false;
  if (key == nullptr) return refuse(kInvalid);
  // The signing key has its own store and load calls in the vault, apart from those of the
  // contact's public key, so one export does not stand in for the other.
  return bool_result(vault->value.store_contact_signing_key(*name, key->value));
}

TARNEL_API SigningPublicKeyHandle* vault_directory_load_contact_signing_key(
    VaultDirectoryHandle* vault, const uint8_t* name_ptr, size_t name_len) noexcept {
  if (vault == nullptr) return refuse_null(kVaultHandleNull);
  auto name = text_or(name_ptr, name_len, "invalid contact name");
  if (!name) return nullptr;
  // The handle wraps a public signing key, matching the type the store export above accepts.
  return handle_result<SigningPublicKeyHandle>(vault->value.load_contact_signing_key(*name));
}

// ---- Known tarnels, access-slot labels and remembered passwords ----

TARNEL_API bool vault_directory_remember_tarnel(VaultDirectoryHandle* vault, const uint8_t* id_ptr,
                                                size_t id_len, const uint8_t* path_ptr,
                                                size_t path_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  // tarnel_id_argument takes no message, unlike text_or. The exports here return right after it
  // fails and rely on it having recorded the error.
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  auto path = text_or(path_ptr, path_len, kInvalidTarnelPath);
  if (!path) return false;
  return bool_result(vault->value.remember_known_tarnel(*id, *path));
}

// Forgetting goes by the path alone, although remembering takes an id as well. The caller
// therefore needs no id to drop an entry.
TARNEL_API bool vault_directory_forget_tarnel(VaultDirectoryHandle* vault, const uint8_t* path_ptr,
                                              size_t path_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto path = text_or(path_ptr, path_len, kInvalidTarnelPath);
  if (!path) return false;
  return bool_result(vault->value.forget_known_tarnel(*path));
}

TARNEL_API TarnelBuffer vault_directory_list_known_tarnels(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto known = vault->value.list_known_tarnels();
  if (!known) return failed_buffer(known.error());
  // The conversion of the entries is left to known_tarnel_list_proto; this export only separates
  // the failure from the list.
  return tarnel::bindings::protobuf_buffer(tarnel::bindings::known_tarnel_list_proto(*known));
}

// Files a label under the pair of tarnel id and slot number. No digest is given here, so the vault
// learns nothing about the slot beyond its number; the next export is the one that passes a digest
// along.
TARNEL_API bool vault_directory_remember_access_slot_label(VaultDirectoryHandle* vault,
                                                           const uint8_t* id_ptr, size_t id_len,
                                                           uint64_t slot_id,
                                                           const uint8_t* label_ptr,
                                                           size_t label_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  auto label = text_or(label_ptr, label_len, kInvalidSlotLabel);
  if (!label) return false;
  return bool_result(vault->value.remember_access_slot_label(*id, slot_id, *label));
}

TARNEL_API bool vault_directory_remember_access_slot_label_for_slot(
    VaultDirectoryHandle* vault, const uint8_t* id_ptr, size_t id_len, uint64_t slot_id,
    const uint8_t* digest_ptr, size_t digest_len, const uint8_t* label_ptr,
    size_t label_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  // The length has to be exactly 32: 31 or 33 bytes are refused and never padded or cut. The test
  // must come before the copy, which reads 32 bytes whatever digest_len says.
  if (digest_ptr == nullptr || digest_len != 32) {
    return refuse("slot digest must be 32 bytes");
  }
  std::array<uint8_t, 32> digest{};
  // The vault call takes the digest as a fixed-size array, so the caller's bytes are copied into
  // one.
  std::copy_n(digest_ptr, digest.size(), digest.begin());
  // Checked after the digest to keep the parameter order, so a bad digest is reported ahead of a
  // bad label.
  auto label = text_or(label_ptr, label_len, kInvalidSlotLabel);
  if (!label) return false;
  // The same vault method as without a digest, told apart only by the extra argument.
  return bool_result(vault->value.remember_access_slot_label(*id, slot_id, *label, digest));
}

TARNEL_API bool vault_directory_forget_access_slot_label(VaultDirectoryHandle* vault,
                                                         const uint8_t* id_ptr, size_t id_len,
                                                         uint64_t slot_id) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  // The id and the slot number are enough to name the entry, so the caller does not have to know
  // the label.
  return bool_result(vault->value.forget_access_slot_label(*id, slot_id));
}

TARNEL_API TarnelBuffer vault_directory_list_access_slot_labels(VaultDirectoryHandle* vault,
                                                                const uint8_t* id_ptr,
                                                                size_t id_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return tarnel::bindings::kFailedBuffer;
  // A tarnel without labels gives an empty list through labels_buffer, so an empty answer and a
  // failure remain different for the caller.
  return labels_buffer(vault->value.list_access_slot_labels(*id));
}

TARNEL_API TarnelBuffer vault_directory_find_access_slot_labels(VaultDirectoryHandle* vault,
                                                                const uint8_t* id_ptr,
                                                                size_t id_len,
                                                                const uint8_t* label_ptr,
                                                                size_t label_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return tarnel::bindings::kFailedBuffer;
  auto label = text_or(label_ptr, label_len, kInvalidSlotLabel);
  if (!label) return tarnel::bindings::kFailedBuffer;
  // The search stays within one tarnel. Its answer is a list because nothing here limits a label
  // to a single slot.
  return labels_buffer(vault->value.find_access_slot_labels(*id, *label));
}

TARNEL_API bool vault_directory_remember_password(VaultDirectoryHandle* vault,
                                                  const uint8_t* id_ptr, size_t id_len,
                                                  const uint8_t* password_ptr,
                                                  size_t password_len) noexcept {
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  // byte_argument returns only whether the bytes can be used, so the message is set here, unlike
  // with the helpers that follow.
  auto bytes = tarnel::bindings::byte_argument(password_ptr, password_len);
  if (!bytes) return refuse("password pointer is null");
  // The text check runs on the caller's bytes before any copy is made, so a refused password is
  // never duplicated.
  if (!tarnel::bindings::password_is_text(*bytes)) return false;
  // Making the copy can fail as well, hence its own check before the vault is called.
  auto password = tarnel::bindings::password_copy(*bytes);
  if (!password) return false;
  return bool_result(vault->value.remember_tarnel_password(*id, *password));
}

TARNEL_API TarnelBuffer vault_directory_remembered_password(VaultDirectoryHandle* vault,
                                                            const uint8_t* id_ptr,
                                                            size_t id_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return tarnel::bindings::kFailedBuffer;
  // A Result around an optional again: the outer test catches a failed lookup, the inner one the
  // case that nothing is remembered.
  auto password = vault->value.remembered_tarnel_password(*id);
  if (!password) return failed_buffer(password.error());
  // None remembered is no failure: {NULL, 0} with the last error empty.
  if (!*password) {
    tarnel::bindings::clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  // The local password is destroyed on return, so the buffer must hold the bytes itself by then.
  // They go through secure_bytes_buffer and not through the protobuf path of the other lists.
  return tarnel::bindings::secure_bytes_buffer((*password)->bytes());
}

}  // extern "C"
