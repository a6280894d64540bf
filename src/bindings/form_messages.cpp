/*
 * Converts form definitions, records and field values between the engine's types and the protobuf
 * messages of the C interface. Field definitions come in through form_fields_from_proto, which
 * reads the decoded list and turns each kind name into an enum value; in the other direction a
 * record is built from form_value_proto and a definition from form_field_proto. The buffer helpers
 * then serialize definitions, which hold no field values. Values and records are returned as
 * messages instead, since they may carry secrets in clear and the exports must send them by the
 * wiping path.
 */
#include "bindings/form_messages.h"

#include <utility>

#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/input_messages.h"
#include "bindings/messages.h"

namespace tarnel::bindings {

using model::FormFieldKind;

// Compares against the text of each kind number from 0 up to the count, so a new kind is accepted
// here as soon as the model can name it. Both sides are lowered: "NUMBER" becomes "number" and
// matches the kind with that text.
std::optional<FormFieldKind> form_kind(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string lowered = lowered_name(text);
  for (uint8_t n = 0; n < model::kFormFieldKindCount; ++n) {
    const auto kind = model::form_field_kind_from_number(n);
    if (kind && lowered == form_kind_text(*kind)) return kind;
  }
  return std::nullopt;
}

std::string form_kind_text(FormFieldKind kind) {
  return lowered_name(model::form_field_kind_name(kind));
}

std::expected<std::vector<model::FormFieldDefinition>, std::string> form_fields_from_proto(
    std::span<const uint8_t> bytes) {
  auto list = decode_form_field_list(bytes);
  if (!list) return std::unexpected("invalid form fields protobuf: " + list.error());
  std::vector<model::FormFieldDefinition> fields;
  fields.reserve(static_cast<size_t>(list->fields_size()));
  auto& decoded = *list->mutable_fields();
  for (auto& field : decoded) {
    // One unknown kind refuses the whole list; an absent kind reaches form_kind as empty text and
    // is refused the same way.
    const auto kind = form_kind(field.kind());
    if (!kind) return std::unexpected(std::string("invalid form field kind"));
    fields.push_back({std::move(*field.mutable_id()), std::move(*field.mutable_label()), *kind,
                      field.required()});
  }
  return fields;
}

bindings_proto::FormField form_field_proto(const model::FormFieldDefinition& field) {
  bindings_proto::FormField out;
  out.set_id(field.id);
  out.set_label(field.label);
  out.set_kind(form_kind_text(field.kind));
  out.set_required(field.required);
  return out;
}

bindings_proto::FormDefinition form_definition_proto(const model::FormDefinition& definition) {
  bindings_proto::FormDefinition out;
  out.set_type_id(definition.type_id.text());
  out.set_alias(definition.alias);
  out.set_revision(definition.revision);
  out.set_name(definition.name);
  out.set_description(definition.description);
  out.mutable_fields()->Reserve(static_cast<int>(definition.fields.size()));
  for (const auto& field : definition.fields)
    *out.add_fields() = form_field_proto(field);
  return out;
}

TarnelBuffer definition_buffer(const Result<model::FormDefinition>& definition) {
  if (!definition) return failed_buffer(definition.error());
  return protobuf_buffer(form_definition_proto(*definition));
}

TarnelBuffer definition_list_buffer(const Result<std::vector<model::FormDefinition>>& definitions) {
  if (!definitions) return failed_buffer(definitions.error());
  bindings_proto::FormDefinitionList list;
  list.mutable_definitions()->Reserve(static_cast<int>(definitions->size()));
  for (const model::FormDefinition& definition : *definitions)
    *list.add_definitions() = form_definition_proto(definition);
  return protobuf_buffer(list);
}

Result<bindings_proto::FormValue> form_value_proto(const model::FormFieldValue& value) {
  bindings_proto::FormValue out;
  out.set_field_id(value.id);
  out.set_label(value.label);
  out.set_kind(form_kind_text(value.kind));
  // A null pointer here means the value is secret, and the code below relies on that: a value is
  // either plain or secret. The plain branch leaves the secret flag at its protobuf default,
  // false.
  if (const std::string* text = value.value.plain_text()) {
    out.set_value(*text);
    return out;
  }
  const auto& secret = *value.value.secret_value();
  // Copied once, straight into the message's own string, so that wiping the message wipes
  // the only copy outside secure memory.
  auto read = secret->with_text([&](std::string_view text) { out.mutable_value()->assign(text); });
  if (!read) return std::unexpected(Error(read.error()));
  out.set_secret(true);
  return out;
}

Result<bindings_proto::FormRecord> form_record_proto(const model::FormRecord& record) {
  bindings_proto::FormRecord out;
  out.set_path(record.path.text());
  out.set_name(record.name);
  out.set_type_id(record.type_id.text());
  out.set_alias(record.alias);
  out.set_revision(record.revision);
  out.mutable_values()->Reserve(static_cast<int>(record.values.size()));
  for (const auto& value : record.values) {
    auto converted = form_value_proto(value);
    if (!converted) {
      // Values converted before the failing one may already sit in out in clear: if the third
      // value fails, the first two are wiped here.
      wipe_message_strings(out);
      return std::unexpected(std::move(converted.error()));
    }
    // A move swaps the strings over: no second copy of a secret is made.
    *out.add_values() = std::move(*converted);
  }
  return out;
}

}  // namespace tarnel::bindings
