#pragma once

// The conversions between forms and the form messages of the C interface, shared by the
// tarnel and the vault exports: field definitions in, definitions, records and values out.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bindings.pb.h"
#include "tarnel/tarnel.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/form.h"

namespace tarnel::bindings {

// A kind text in any mix of case ("Email", "NUMBER"); none for the empty text or any other
// name.
std::optional<model::FormFieldKind> form_kind(std::string_view text);

// "text", "secret", "url", "email", "date", "month", "notes" or "number".
std::string form_kind_text(model::FormFieldKind kind);

// The field definitions of a serialized FormFieldList, in order, or the refusal's text:
// "invalid form fields protobuf: " and the decoder's description, or "invalid form field kind".
// The list may be empty; the exports refuse that themselves.
std::expected<std::vector<model::FormFieldDefinition>, std::string> form_fields_from_proto(
    std::span<const uint8_t> bytes);

bindings_proto::FormField form_field_proto(const model::FormFieldDefinition& field);
bindings_proto::FormDefinition form_definition_proto(const model::FormDefinition& definition);

// A FormDefinition message buffer, or the error stored and {NULL, 0}.
TarnelBuffer definition_buffer(const Result<model::FormDefinition>& definition);
// A FormDefinitionList message buffer of the definitions in order, or the error stored.
TarnelBuffer definition_list_buffer(const Result<std::vector<model::FormDefinition>>& definitions);

// A record's field value; a secret is read out of secure memory into the message in clear.
// A secret that cannot be read is an error, never an empty value. The message holds a secret:
// send it with secret_protobuf_buffer.
[[nodiscard]] Result<bindings_proto::FormValue> form_value_proto(
    const model::FormFieldValue& value);

// A record with its values in order; on failure nothing read of its secrets is left behind.
[[nodiscard]] Result<bindings_proto::FormRecord> form_record_proto(const model::FormRecord& record);

}  // namespace tarnel::bindings
