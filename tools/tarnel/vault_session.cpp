/*
 * Gives commands access to what the default vault stores: contacts, profile keys and access slot
 * labels. Callers obtain a vault handle, either from open_default_vault, which may prompt, or from
 * open_vault_quietly, which does not, and pass it to the functions that load, list or store
 * records. The listing functions share one path: the library returns a serialized message, which
 * is parsed and copied into standard containers. For fingerprints, pair_code derives the public
 * half of a key, fingerprint_code_of takes its fingerprint, and fingerprint_code turns those bytes
 * into Crockford text.
 */
#include "vault_session.h"

#include <cstdlib>

#include "key_texts.h"
#include "messages.h"
#include "secret_text.h"

namespace tarnel::tool {
namespace {

Result<VaultDirectoryPtr> open_with(std::span<const uint8_t> password) {
  // This call also creates a vault when none exists, so callers must check vault_exists first, as
  // open_vault_quietly does.
  VaultDirectoryPtr vault(vault_directory_open_or_create_default(password.data(), password.size()));
  if (!vault) return library_failure();
  return vault;
}

}  // namespace

// Tries the agent's cached secret, then TARNEL_VAULT_PASSWORD, and turns every failure into
// nullopt. A caller cannot tell a missing vault from a wrong password, so this suits uses where
// the vault is optional. Unlike open_default_vault, it puts nothing into the agent.
std::optional<VaultDirectoryPtr> open_vault_quietly() {
  auto container = default_vault_path();
  if (!container || !vault_exists(*container)) return std::nullopt;
  if (vault_is_running()) {
    Buffer cached(vault_agent_get_vault_unlock_key(bytes_of(*container), container->size()));
    if (cached && !cached.bytes().empty()) {
      // A cached secret that fails to open the vault is passed over, and the environment variable
      // still gets its turn.
      if (auto vault = open_with(cached.bytes())) return std::move(*vault);
    }
  }
  const char* env = std::getenv("TARNEL_VAULT_PASSWORD");
  if (env == nullptr) return std::nullopt;
  auto password = SecretText::copy_of(env);
  if (!password) return std::nullopt;
  auto vault = open_with(std::span<const uint8_t>(password->data(), password->size()));
  if (!vault) return std::nullopt;
  return std::move(*vault);
}

Result<ContactPublicKeyPtr> public_half(const ContactKeyHandle* key) {
  // The public key is made by a round trip: the private handle is exported as a public record, and
  // that record is parsed into a handle of its own.
  auto record = required(key_contact_public(key));
  if (!record) return std::unexpected(record.error());
  ContactPublicKeyPtr out(
      key_contact_public_from_bytes(record->bytes().data(), record->bytes().size()));
  if (!out) return library_failure();
  return out;
}

Result<ContactPublicKeyPtr> load_contact(VaultDirectoryHandle* vault, const std::string& name) {
  if (!vault_directory_contact_exists(vault, bytes_of(name), name.size())) {
    // The lookup returns false both for an absent name and for a failed query; only the last error
    // text tells them apart. Without this check, a read failure would tell the user to add a
    // contact that may already exist.
    if (buffer_last_error()[0] != '\0') return library_failure();
    return failed("no contact " + name + "; add it with tarnel contact add");
  }
  ContactPublicKeyPtr key(vault_directory_load_contact(vault, bytes_of(name), name.size()));
  if (!key) return library_failure();
  return key;
}

Result<ContactKeyPtr> load_profile_key(VaultDirectoryHandle* vault, const std::string& name) {
  if (!vault_directory_private_key_exists(vault, bytes_of(name), name.size())) {
    // As in load_contact, a non-empty error text means that the lookup itself failed, not that the
    // profile is absent.
    if (buffer_last_error()[0] != '\0') return library_failure();
    return failed("no profile " + name + "; make one with tarnel key generate " + name);
  }
  ContactKeyPtr key(vault_directory_load_private_key(vault, bytes_of(name), name.size()));
  if (!key) return library_failure();
  return key;
}

Result<std::vector<std::pair<uint64_t, std::string>>> slot_labels(VaultDirectoryHandle* vault,
                                                                  std::span<const uint8_t> id) {
  auto list = required(vault_directory_list_access_slot_labels(vault, id.data(), id.size()));
  if (!list) return std::unexpected(list.error());
  auto labels = parse_message<proto::AccessSlotLabelList>(*list);
  if (!labels) return std::unexpected(labels.error());
  // A vector of pairs keeps the library's order and would also keep a slot id that occurs twice,
  // which a map would merge.
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const proto::AccessSlotLabel& label : labels->labels())
    out.emplace_back(label.slot_id(), label.label());
  return out;
}

Status remember_label(VaultDirectoryHandle* vault, std::span<const uint8_t> id, uint64_t slot,
                      const std::string& label) {
  if (!vault_directory_remember_access_slot_label(vault, id.data(), id.size(), slot,
                                                  bytes_of(label), label.size())) {
    return library_failure();
  }
  return {};
}

Result<std::vector<std::string>> profile_names(VaultDirectoryHandle* vault) {
  auto names = required(vault_directory_list_private_key_names(vault));
  if (!names) return std::unexpected(names.error());
  auto list = parse_message<proto::StringList>(*names);
  if (!list) return std::unexpected(list.error());
  // The names are copied out because the parsed message is destroyed on return.
  return std::vector<std::string>(list->items().begin(), list->items().end());
}

Result<std::vector<std::string>> contact_names(VaultDirectoryHandle* vault) {
  auto names = required(vault_directory_list_contact_names(vault));
  if (!names) return std::unexpected(names.error());
  auto list = parse_message<proto::StringList>(*names);
  if (!list) return std::unexpected(list.error());
  return std::vector<std::string>(list->items().begin(), list->items().end());
}

Result<std::string> fingerprint_code(std::span<const uint8_t> fingerprint) {
  auto code = required(vault_key_format_crockford(fingerprint.data(), fingerprint.size()));
  if (!code) return std::unexpected(code.error());
  return std::string(code->text());
}

Result<std::string> fingerprint_code_of(const ContactPublicKeyHandle* key) {
  auto fingerprint = required(vault_key_fingerprint(key));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return fingerprint_code(fingerprint->bytes());
}

Result<std::string> import_contact(Context& context, const std::string& name,
                                   const std::optional<std::string>& path) {
  // The key text is read and parsed before the vault is opened, so a bad file fails without a
  // password prompt.
  auto text = read_public_text(path);
  if (!text) return std::unexpected(text.error());
  ContactPublicKeyPtr key(vault_key_import_public(bytes_of(*text), text->size()));
  if (!key) return library_failure();
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // An existing contact is refused and not overwritten, so a name cannot silently come to stand
  // for a different key.
  if (vault_directory_contact_exists(vault->get(), bytes_of(name), name.size())) {
    return failed("contact " + name + " exists; remove it first with tarnel contact rm " + name);
  }
  // The lookup said no, but that may also be a failed query. Going on to store would then skip the
  // protection against replacing a contact.
  if (buffer_last_error()[0] != '\0') return library_failure();
  if (!vault_directory_store_contact(vault->get(), bytes_of(name), name.size(), key.get())) {
    return library_failure();
  }
  // The contact is already stored at this point, so an error from here means only that its code
  // could not be produced; a second import would then report that the name exists.
  return fingerprint_code_of(key.get());
}

Result<std::string> pair_code(const ContactKeyHandle* key) {
  auto public_key = public_half(key);
  if (!public_key) return std::unexpected(public_key.error());
  return fingerprint_code_of(public_key->get());
}

}  // namespace tarnel::tool
