/*
 * Builds the paths and variable names under which the vault stores its records, and reads a
 * profile name back out of a private key variable. Functions that take a record name check it
 * first and return an error for a bad one; those that take a tarnel id or a path text build from
 * hex, digits and fixed parts and return the value directly. The functions here keep no state, so
 * equal input gives an equal name, which is how a record is found again.
 */
#include "vault_api/vault_layout.h"

#include <algorithm>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "page_api/secure_string.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::vault {

namespace {

// These prefixes are part of the stored names. Changing one would leave variables already written
// under the old prefix unfound.
constexpr std::string_view kPrivateKeyPrefix = "TARNEL_VAULT_PRIVATE_KEY_";
constexpr std::string_view kOwnerKeyPrefix = "TARNEL_VAULT_SIGNING_KEY_";
constexpr std::string_view kTarnelPasswordPrefix = "TARNEL_VAULT_TARNEL_PASSWORD_";
// private_key_name_from_variable looks for this marker to tell a copy from the current key, so
// writing and reading must share it.
constexpr std::string_view kGenerationMarker = "_GEN_";

bool is_record_name_byte(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The generation in decimal, zero-padded to at least four digits.
std::string generation_text(uint16_t generation) {
  // 7 gives "0007" and 12345 stays "12345". The size test also keeps the unsigned subtraction
  // below from wrapping for five-digit generations.
  std::string digits = std::to_string(generation);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

Result<model::TarnelPath> file_path(std::string text) {
  return model::TarnelPath::from_api(text, false);
}

// "{dir}/{name}{extension}" of a checked record name.
Result<model::TarnelPath> named_record_path(std::string_view dir, std::string_view name,
                                            std::string_view extension) {
  if (auto ok = validate_record_name(name); !ok) return std::unexpected(ok.error());
  std::string text(dir);
  text += '/';
  text += name;
  text += extension;
  return file_path(std::move(text));
}

// The prefix, the name's hex and, for a copy, "_GEN_" and its generation.
Result<model::VariableName> key_variable_name(std::string_view prefix, std::string_view name,
                                              std::optional<uint16_t> generation) {
  // Checked before encoding, because the hex form would hide a bad name: any bytes at all turn
  // into valid hex digits.
  if (auto ok = validate_record_name(name); !ok) return std::unexpected(ok.error());
  std::string text(prefix);
  text += encode_name_hex(name);
  if (generation) {
    text += kGenerationMarker;
    text += generation_text(*generation);
  }
  return model::VariableName::create(text);
}

std::string id_hex(const model::TarnelId& id) {
  return crypto::hex::encode_hex(id.bytes());
}

}  // namespace

Status validate_record_name(std::string_view name) {
  // The empty test is needed on its own, since all_of is true for an empty range.
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_record_name_byte(static_cast<unsigned char>(c));
  });
  if (!ok) {
    return std::unexpected(Error::invalid_input(
        "vault record name must contain only ASCII letters, digits, '-' or '_': " +
        std::string(name)));
  }
  return {};
}

std::string encode_name_hex(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() * 2);
  // Two digits per byte, high half first: '-' is 0x2D and gives "2D". The unsigned cast keeps the
  // shift from producing a negative index.
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

Result<model::TarnelPath> contact_record_path(std::string_view name) {
  return named_record_path(kContactsDir, name, kContactExtension);
}

// Shares the directory and the final ".pub" with the contact's public key: for "a" the files are
// a.pub and a.signing.pub. A listing by ".pub" therefore meets both and has to tell them apart by
// the ".signing" left at the end.
Result<model::TarnelPath> contact_signing_record_path(std::string_view name) {
  return named_record_path(kContactsDir, name, ".signing.pub");
}

Result<model::TarnelPath> profile_email_record_path(std::string_view name) {
  return named_record_path("/profile_emails", name, ".tnie");
}

Result<model::TarnelPath> profile_history_record_path(std::string_view name) {
  return named_record_path("/profile_histories", name, ".tnih");
}

// Hashing turns a path text of any length, with any characters, into a file name of 64 hex digits.
// The digest covers the exact bytes, so two spellings of one path give two different records.
model::TarnelPath known_tarnel_record_path(std::string_view path_text) {
  const auto digest =
      crypto::sha256({reinterpret_cast<const uint8_t*>(path_text.data()), path_text.size()});
  std::string text(kKnownTarnelsDir);
  text += '/';
  text += crypto::hex::encode_hex(digest);
  text += kKnownTarnelExtension;
  // Hex digits and fixed components: always a valid path.
  return file_path(std::move(text)).value();
}

std::string access_slot_label_dir(const model::TarnelId& id) {
  std::string text(kAccessSlotsDir);
  text += '/';
  text += id_hex(id);
  return text;
}

model::TarnelPath access_slot_label_record_path(const model::TarnelId& id, uint64_t slot_id) {
  std::string text = access_slot_label_dir(id);
  text += '/';
  // Plain decimal without padding, so slot 10 sorts before slot 2 when file names are compared as
  // text.
  text += std::to_string(slot_id);
  text += kAccessSlotLabelExtension;
  return file_path(std::move(text)).value();
}

model::TarnelPath key_directory_backup_record_path(const model::TarnelId& id) {
  std::string text(kKeyDirectoriesDir);
  text += '/';
  // The id's text form, not the hex that id_hex gives for the label directories; the two are not
  // interchangeable when looking for a record.
  text += id.to_string();
  text += ".keydir";
  return file_path(std::move(text)).value();
}

Result<model::VariableName> private_key_variable_name(std::string_view name) {
  return key_variable_name(kPrivateKeyPrefix, name, std::nullopt);
}

Result<model::VariableName> private_key_generation_variable_name(std::string_view name,
                                                                 uint16_t generation) {
  return key_variable_name(kPrivateKeyPrefix, name, generation);
}

Result<model::VariableName> owner_signing_key_variable_name(std::string_view name) {
  return key_variable_name(kOwnerKeyPrefix, name, std::nullopt);
}

Result<model::VariableName> owner_signing_key_generation_variable_name(std::string_view name,
                                                                       uint16_t generation) {
  return key_variable_name(kOwnerKeyPrefix, name, generation);
}

model::VariableName tarnel_password_variable_name(const model::TarnelId& id) {
  std::string text(kTarnelPasswordPrefix);
  // Lower-case hex, unlike the upper-case hex of record names in the key variables.
  text += id_hex(id);
  return model::VariableName::create(text).value();
}

// The reverse of private_key_variable_name: "/TARNEL_VAULT_PRIVATE_KEY_61" gives "a", and the same
// text without the slash does too. With "_GEN_0001" added the result is an empty optional, not an
// error.
Result<std::optional<std::string>> private_key_name_from_variable(std::string_view variable_name) {
  std::string_view name = variable_name;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (!name.starts_with(kPrivateKeyPrefix)) return std::optional<std::string>();
  const std::string_view hex = name.substr(kPrivateKeyPrefix.size());
  // Must come before decoding. The marker's underscores are not hex digits, so a copy would
  // otherwise be reported as a corrupt record.
  if (hex.find(kGenerationMarker) != std::string_view::npos) return std::optional<std::string>();
  auto bytes = crypto::hex::decode_hex(hex);
  // The order matters: the bytes may be looked at only once decoding has succeeded.
  if (!bytes || !page_api::is_utf8(*bytes)) {
    return std::unexpected(Error::corrupt_vault_record(
        "private key record name is not valid hex: " + std::string(name)));
  }
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

ContactFingerprint contact_fingerprint(const keys::ContactPublicKey& key) {
  const auto digest = crypto::sha256(key.to_bytes());
  ContactFingerprint out{};
  // The count comes from the fingerprint's size, so 16 of the digest's 32 bytes are copied and the
  // rest dropped.
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// The replacement cannot be undone, so the original bytes of an ill-formed path cannot be
// recovered from the result.
std::string host_path_text(std::string_view host_path) {
  return model::utf8_lossy(host_path);
}

}  // namespace tarnel::vault
