// The tarnel form exports: defining, resolving and listing form types and their revisions;
// creating, reading, deleting, listing and moving form records; reading and setting a field.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/form_messages.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"

namespace {

using tarnel::Result;
using tarnel::bindings::bool_result;
using tarnel::bindings::definition_buffer;
using tarnel::bindings::definition_list_buffer;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::form_definition_proto;
using tarnel::bindings::form_record_proto;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::bindings::set_error;
using tarnel::bindings::tarnel_path;
using tarnel::bindings::text_argument;
using tarnel::model::FormDefinition;
using tarnel::model::FormRecord;
using tarnel::model::TarnelPath;

// Refusal text that the get and delete exports hand to path_argument for a path they cannot use.
constexpr const char* kInvalidFormPath = "invalid form path";
// One text covers a bad path, field id or value, so the host learns that an argument was unusable
// but not which one.
constexpr const char* kInvalidFieldInput = "invalid form field input";

// Records carry secret values in clear: every such message goes out through the wiping path.
TarnelBuffer record_buffer(const FormRecord& record) {
  auto message = form_record_proto(record);
  if (!message) return failed_buffer(message.error());
  return tarnel::bindings::secret_protobuf_buffer(*message);
}

}  // namespace

extern "C" {

// Every refusal comes before the engine call at the end, so a bad argument leaves the tarnel
// untouched. Being noexcept, like the other exports, it must not let an exception out: one that
// escaped would end the process through std::terminate instead of unwinding into the C caller.
TARNEL_API TarnelBuffer tarnel_define_form(TarnelHandle* tarnel, const uint8_t* alias_ptr,
                                           size_t alias_len, const uint8_t* name_ptr,
                                           size_t name_len, const uint8_t* description_ptr,
                                           size_t description_len, const uint8_t* fields_ptr,
                                           size_t fields_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto alias = text_argument(alias_ptr, alias_len);
  auto name = text_argument(name_ptr, name_len);
  auto description = text_argument(description_ptr, description_len);
  auto field_bytes = tarnel::bindings::byte_argument(fields_ptr, fields_len);
  if (!alias || !name || !description || !field_bytes) return failed_buffer("invalid form input");
  auto fields = tarnel::bindings::form_fields_from_proto(*field_bytes);
  if (!fields) return failed_buffer(fields.error());
  // form_fields_from_proto accepts an empty list, since zero bytes are a valid empty protobuf
  // message, so the rule that a form has at least one field is kept here.
  if (fields->empty()) return failed_buffer("form fields must not be empty");
  return definition_buffer(
      tarnel->value.define_form_with_description(*alias, *name, *description, std::move(*fields)));
}

TARNEL_API TarnelBuffer tarnel_resolve_form(const TarnelHandle* tarnel, const uint8_t* form_ptr,
                                            size_t form_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto form = text_argument(form_ptr, form_len);
  if (!form) return failed_buffer("invalid form reference");
  return definition_buffer(tarnel->value.resolve_form_definition(*form));
}

TARNEL_API TarnelBuffer tarnel_list_form_definitions(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  return definition_list_buffer(tarnel->value.latest_form_definitions());
}

TARNEL_API TarnelBuffer tarnel_list_form_revisions(const TarnelHandle* tarnel,
                                                   const uint8_t* type_id_ptr,
                                                   size_t type_id_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto text = text_argument(type_id_ptr, type_id_len);
  if (!text) return failed_buffer("invalid form type id");
  // Two separate refusals: bytes that are not usable text get the fixed message above, while text
  // that is not a well-formed id gets the reason from FormTypeId::create.
  auto type_id = tarnel::model::FormTypeId::create(*text);
  if (!type_id) return failed_buffer(type_id.error());
  return definition_list_buffer(tarnel->value.list_form_definition_revisions(*type_id));
}

TARNEL_API TarnelBuffer tarnel_create_form_record(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                                  size_t path_len, const uint8_t* name_ptr,
                                                  size_t name_len, const uint8_t* form_ptr,
                                                  size_t form_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path_text = text_argument(path_ptr, path_len);
  auto name = text_argument(name_ptr, name_len);
  auto form = text_argument(form_ptr, form_len);
  if (!path_text || !name || !form) return failed_buffer("invalid form record input");
  auto path = tarnel_path(*path_text);
  // Unlike the refusal above, this branch stores no text of its own and only returns the failed
  // buffer; the reason is left to tarnel_path.
  if (!path) return tarnel::bindings::kFailedBuffer;
  // Mind the order: the C signature takes path, name, form, while the engine call takes path,
  // form, name. Both are text, so swapping them would still compile.
  auto record = tarnel->value.create_form_record(*path, *form, *name);
  if (!record) return failed_buffer(record.error());
  return record_buffer(*record);
}

TARNEL_API TarnelBuffer tarnel_get_form_record(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                               size_t path_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path = tarnel::bindings::path_argument(path_ptr, path_len, kInvalidFormPath);
  if (!path) return tarnel::bindings::kFailedBuffer;
  // The result has two layers: the outer one fails when the lookup itself failed, the inner one is
  // empty when no record is at that path.
  auto record = tarnel->value.get_form_record(*path);
  if (!record) return failed_buffer(record.error());
  // Both outcomes return the same kFailedBuffer, so the last error is what tells them apart: set
  // after a failure, cleared here. Without the clearing, an error left by an earlier call would
  // make a missing record look like a failed read.
  if (!*record) {
    // Absence is an answer, not a failure.
    tarnel::bindings::clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  return record_buffer(**record);
}

TARNEL_API bool tarnel_delete_form_record(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                          size_t path_len) noexcept {
  // The exports that return bool report a null handle through null_tarnel_handle, the counterpart
  // of failed_buffer(kTarnelHandleNull) in those that return a buffer.
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  auto path = tarnel::bindings::path_argument(path_ptr, path_len, kInvalidFormPath);
  if (!path) return false;
  return bool_result(tarnel->value.delete_form_record(*path));
}

TARNEL_API TarnelBuffer tarnel_list_form_records(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto records = tarnel->value.list_form_records();
  if (!records) return failed_buffer(records.error());
  tarnel::bindings_proto::FormRecordList list;
  list.mutable_records()->Reserve(static_cast<int>(records->size()));
  for (const FormRecord& record : *records) {
    // One unreadable record fails the whole export: the host gets the full list or an error, never
    // a shortened list. form_record_proto cleans up its own half-built message, which leaves the
    // finished ones in list to be wiped here.
    auto message = form_record_proto(record);
    if (!message) {
      // The records converted so far hold secrets in clear.
      tarnel::bindings::wipe_message_strings(list);
      return failed_buffer(message.error());
    }
    *list.add_records() = std::move(*message);
  }
  // Sent by the same wiping path as a single record, since the list carries the secrets of all the
  // records in clear.
  return tarnel::bindings::secret_protobuf_buffer(list);
}

TARNEL_API bool tarnel_move_form_records(TarnelHandle* tarnel, const uint8_t* moves_ptr,
                                         size_t moves_len) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  // The whole list is decoded and each path converted before the engine is called, so a malformed
  // entry near the end moves nothing. tarnel_path is passed in as the converter that yields the
  // TarnelPath elements.
  auto moves = tarnel::bindings::moves_argument<TarnelPath>(
      moves_ptr, moves_len, "invalid path moves protobuf: ", tarnel_path);
  if (!moves) return false;
  return bool_result(tarnel->value.move_form_records(*moves));
}

TARNEL_API TarnelBuffer tarnel_get_form_field(const TarnelHandle* tarnel, const uint8_t* path_ptr,
                                              size_t path_len, const uint8_t* field_ptr,
                                              size_t field_len) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  auto path_text = text_argument(path_ptr, path_len);
  auto field_id = text_argument(field_ptr, field_len);
  if (!path_text || !field_id) return failed_buffer(kInvalidFieldInput);
  auto path = tarnel_path(*path_text);
  if (!path) return tarnel::bindings::kFailedBuffer;
  // Two layers again, as in tarnel_get_form_record: an outer failure to read and an inner absence,
  // which the host separates by looking at the last error.
  auto value = tarnel->value.get_form_field(*path, *field_id);
  if (!value) return failed_buffer(value.error());
  if (!*value) {
    // No record there, or no value for the field: an answer, not a failure.
    tarnel::bindings::clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  // Reached only with a value in hand. The conversion can still fail, because a secret is only now
  // read out of secure memory.
  auto message = tarnel::bindings::form_value_proto(**value);
  if (!message) return failed_buffer(message.error());
  return tarnel::bindings::secret_protobuf_buffer(*message);
}

TARNEL_API bool tarnel_set_form_field(TarnelHandle* tarnel, const uint8_t* path_ptr,
                                      size_t path_len, const uint8_t* field_ptr, size_t field_len,
                                      const uint8_t* value_ptr, size_t value_len,
                                      bool secret) noexcept {
  if (tarnel == nullptr) return tarnel::bindings::null_tarnel_handle();
  // The value is checked in the caller's buffer: a secret is never copied to ordinary memory.
  auto path_text = text_argument(path_ptr, path_len);
  auto field_id = text_argument(field_ptr, field_len);
  auto value = text_argument(value_ptr, value_len);
  if (!path_text || !field_id || !value) {
    set_error(kInvalidFieldInput);
    return false;
  }
  auto path = tarnel_path(*path_text);
  if (!path) return false;
  // The caller's flag, not the field's kind, picks the route: a plain value becomes an ordinary
  // std::string inside a FormValue, which is why a secret must not take this branch.
  if (!secret) {
    return bool_result(tarnel->value.set_form_field(
        *path, *field_id, tarnel::model::FormValue::plain(std::string(*value))));
  }
  // The secret goes from the caller's buffer to a secure copy in one step. It is made last, after
  // the path has been accepted, so a bad path never causes one.
  auto secure = tarnel::bindings::secret_value_copy(*value);
  if (!secure) return false;
  return bool_result(tarnel->value.set_form_field_secret(*path, *field_id, *secure));
}

}  // extern "C"
