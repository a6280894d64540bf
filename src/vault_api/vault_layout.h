#pragma once

// Where each record lives in the vault's tarnel: the record-name rule, the path of every
// record file and the name of every secret variable record.
//
//   contact public key      /contacts/{name}.pub                  TNX1HPUB record
//   contact signing key     /contacts/{name}.signing.pub          TNX1SPUB record
//   known tarnel            /known_tarnels/{sha256 of path}.tnk   TNKL (known_tarnel_record.h)
//   access-slot label       /access_slots/{id hex}/{slot}.tnas    TNAS (access_slot_label_record.h)
//   profile e-mail          /profile_emails/{name}.tnie           TNPE (profile_email_record.h)
//   profile history         /profile_histories/{name}.tnih        TNPH (profile_history_record.h)
//   key-directory backup    /key_directories/{id text}.keydir     the key directory, opaque
//
//   current private key     TARNEL_VAULT_PRIVATE_KEY_{NAME HEX}            hex of TNX1HPRV
//   private key copy        TARNEL_VAULT_PRIVATE_KEY_{NAME HEX}_GEN_{0001}
//   current signing key     TARNEL_VAULT_SIGNING_KEY_{NAME HEX}            hex of TNX1SPRV
//   signing key copy        TARNEL_VAULT_SIGNING_KEY_{NAME HEX}_GEN_{0001}
//   remembered password     TARNEL_VAULT_TARNEL_PASSWORD_{id hex}          the password
//
// {NAME HEX} is the name's bytes as upper-case hex, {id hex} the tarnel id's 16 bytes as
// lower-case hex, {id text} its 8-4-4-4-12 form, {slot} the slot id in decimal and the
// generation at least four decimal digits. Record names hold no '.', so no contact name ends
// in ".signing"; hex digits hold no '_', so no name's hex holds "_GEN_".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/variable_name.h"

namespace tarnel::vault {

inline constexpr std::string_view kContactsDir = "/contacts";
inline constexpr std::string_view kContactExtension = ".pub";
// What a signing key's record name ends in when the contacts are listed by ".pub".
inline constexpr std::string_view kContactSigningSuffix = ".signing";
inline constexpr std::string_view kKnownTarnelsDir = "/known_tarnels";
inline constexpr std::string_view kKnownTarnelExtension = ".tnk";
inline constexpr std::string_view kAccessSlotsDir = "/access_slots";
inline constexpr std::string_view kAccessSlotLabelExtension = ".tnas";
inline constexpr std::string_view kKeyDirectoriesDir = "/key_directories";

inline constexpr size_t kContactFingerprintSize = 16;
using ContactFingerprint = std::array<uint8_t, kContactFingerprintSize>;

// Record names: non-empty, ASCII letters, digits, '-' and '_' only; InvalidInput otherwise.
[[nodiscard]] Status validate_record_name(std::string_view name);
// The upper-case hex text of the name's bytes ("work" gives "776F726B").
std::string encode_name_hex(std::string_view name);

// Record files of a record name; the name rule first, then the path rules.
[[nodiscard]] Result<model::TarnelPath> contact_record_path(std::string_view name);
[[nodiscard]] Result<model::TarnelPath> contact_signing_record_path(std::string_view name);
[[nodiscard]] Result<model::TarnelPath> profile_email_record_path(std::string_view name);
[[nodiscard]] Result<model::TarnelPath> profile_history_record_path(std::string_view name);

// Record files of a tarnel.
model::TarnelPath known_tarnel_record_path(std::string_view path_text);
// The directory of a tarnel's labels, "/access_slots/{id hex}".
std::string access_slot_label_dir(const model::TarnelId& id);
model::TarnelPath access_slot_label_record_path(const model::TarnelId& id, uint64_t slot_id);
model::TarnelPath key_directory_backup_record_path(const model::TarnelId& id);

// Secret variables of a record name (canonical, with the leading '/'); the name rule first,
// then the variable-name rules.
[[nodiscard]] Result<model::VariableName> private_key_variable_name(std::string_view name);
[[nodiscard]] Result<model::VariableName> private_key_generation_variable_name(
    std::string_view name, uint16_t generation);
[[nodiscard]] Result<model::VariableName> owner_signing_key_variable_name(std::string_view name);
[[nodiscard]] Result<model::VariableName> owner_signing_key_generation_variable_name(
    std::string_view name, uint16_t generation);
model::VariableName tarnel_password_variable_name(const model::TarnelId& id);

// The profile named by a current private key variable; none for any other variable (a
// generation copy included); CorruptVaultRecord "private key record name is not valid hex:
// {name}" when the hex after the prefix is not hex (either case) of UTF-8.
[[nodiscard]] Result<std::optional<std::string>> private_key_name_from_variable(
    std::string_view variable_name);

// The first 16 bytes of the SHA-256 of the public key record, with nothing around it.
ContactFingerprint contact_fingerprint(const keys::ContactPublicKey& key);

// A host path as the vault keeps it: UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string host_path_text(std::string_view host_path);

}  // namespace tarnel::vault
