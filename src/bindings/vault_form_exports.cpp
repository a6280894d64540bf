// The vault's form exports: defining, resolving and listing the form definitions of an open
// vault handle, and seeding it with the built-in ones. Every define is committed inside the
// call that makes it.

#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/form_messages.h"
#include "bindings/last_error.h"
#include "bindings/vault_handle.h"

namespace {

using tarnel::bindings::definition_buffer;
using tarnel::bindings::definition_list_buffer;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::kFailedBuffer;
using tarnel::bindings::kVaultHandleNull;
using tarnel::bindings::text_or;

// Shared by the alias, the name, the description and the raw field bytes of a define, so the last
// error alone does not tell which of them was refused.
constexpr const char* kInvalidFormInput = "invalid form input";

}  // namespace

extern "C" {

TARNEL_API TarnelBuffer vault_directory_define_form(
    VaultDirectoryHandle* vault, const uint8_t* alias_ptr, size_t alias_len,
    const uint8_t* name_ptr, size_t name_len, const uint8_t* description_ptr,
    size_t description_len, const uint8_t* fields_ptr, size_t fields_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  // text_or is handed the message itself, so a plain kFailedBuffer is returned after it. The
  // checks made directly in this function still have a message to pass on and use failed_buffer.
  // The first refusal ends the call: with a bad alias and a bad field list, only the alias is
  // reported.
  auto alias = text_or(alias_ptr, alias_len, kInvalidFormInput);
  if (!alias) return kFailedBuffer;
  auto name = text_or(name_ptr, name_len, kInvalidFormInput);
  if (!name) return kFailedBuffer;
  auto description = text_or(description_ptr, description_len, kInvalidFormInput);
  if (!description) return kFailedBuffer;
  auto field_bytes = tarnel::bindings::byte_argument(fields_ptr, fields_len);
  if (!field_bytes) return failed_buffer(kInvalidFormInput);
  // Decoded before the vault is touched: a refused list takes no lock and commits nothing.
  auto fields = tarnel::bindings::form_fields_from_proto(*field_bytes);
  if (!fields) return failed_buffer(fields.error());
  // Decoding can succeed and still yield no fields, since zero bytes are a valid protobuf message,
  // so the empty list needs a check of its own.
  if (fields->empty()) return failed_buffer("form fields must not be empty");
  // The fields are moved into the vault call and must not be read after it.
  return definition_buffer(
      vault->value.define_form_with_description(*alias, *name, *description, std::move(*fields)));
}

TARNEL_API TarnelBuffer vault_directory_resolve_form(VaultDirectoryHandle* vault,
                                                     const uint8_t* reference_ptr,
                                                     size_t reference_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto reference = text_or(reference_ptr, reference_len, "invalid form reference");
  if (!reference) return kFailedBuffer;
  return definition_buffer(vault->value.resolve_form_definition(*reference));
}

TARNEL_API TarnelBuffer vault_directory_list_forms(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  return definition_list_buffer(vault->value.list_form_definitions());
}

TARNEL_API TarnelBuffer vault_directory_list_form_aliases(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  // There is no vault call for aliases alone here: the full definitions are listed and cut down to
  // one string each.
  auto definitions = vault->value.list_form_definitions();
  if (!definitions) return failed_buffer(definitions.error());
  // In the definitions' order, neither sorted nor made unique.
  std::vector<std::string> aliases;
  aliases.reserve(definitions->size());
  // The reference is not const, so each alias is moved out of the local list, which is dropped
  // afterwards.
  for (auto& definition : *definitions)
    aliases.push_back(std::move(definition.alias));
  return tarnel::bindings::string_list_buffer(std::move(aliases));
}

TARNEL_API TarnelBuffer vault_directory_list_form_revisions(VaultDirectoryHandle* vault,
                                                            const uint8_t* type_id_ptr,
                                                            size_t type_id_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto text = text_or(type_id_ptr, type_id_len, "invalid form type id");
  if (!text) return kFailedBuffer;
  // The text passes two checks: text_or on the raw argument, then create, whose own error is
  // reported when the text is no valid form type id.
  auto type_id = tarnel::model::FormTypeId::create(*text);
  if (!type_id) return failed_buffer(type_id.error());
  return definition_list_buffer(vault->value.list_form_definition_revisions(*type_id));
}

// The count is returned directly, so 0 can stand for a failure or for a success that seeded
// nothing. The caller has to read the last error to tell them apart.
TARNEL_API uint64_t vault_directory_seed_forms(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) {
    tarnel::bindings::set_error(kVaultHandleNull);
    return 0;
  }
  auto seeded = vault->value.seed_default_form_definitions();
  if (!seeded) {
    tarnel::bindings::set_error(seeded.error());
    return 0;
  }
  // Without this, an error left by an earlier call would make a successful return of 0 look like a
  // failure.
  tarnel::bindings::clear_error();
  return *seeded;
}

}  // extern "C"
