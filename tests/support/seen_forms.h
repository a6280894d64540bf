#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnel_api/model/form.h"

namespace tarnel::engine {
class TarnelCore;
}  // namespace tarnel::engine

namespace tarnel::test_support {

struct SeenFieldDefinition {
  std::string id;
  std::string label;
  model::FormFieldKind kind;
  bool required;
  friend bool operator==(const SeenFieldDefinition&, const SeenFieldDefinition&) = default;
};

// One revision of a form type as a reader sees it.
struct SeenDefinition {
  std::string type_id;
  std::string alias;
  std::string name;
  std::string description;
  std::vector<SeenFieldDefinition> fields;
  uint32_t revision;
  friend bool operator==(const SeenDefinition&, const SeenDefinition&) = default;
};

// A field value; a secret's text is copied out too, so that a test can compare whole states.
struct SeenField {
  std::string id;
  std::string label;
  model::FormFieldKind kind;
  bool secret;
  std::string text;
  friend bool operator==(const SeenField&, const SeenField&) = default;
};

struct SeenRecord {
  std::string name;
  std::string type_id;
  std::string alias;
  uint32_t revision;
  std::vector<SeenField> values;  // in the order they were first set
  friend bool operator==(const SeenRecord&, const SeenRecord&) = default;
};

// Every revision of every form type by its tree key ("d/" + type id + "/" + ten-digit
// revision) and every record by path, or, when they could not be read, what the read said.
struct SeenForms {
  std::map<std::string, SeenDefinition> definitions;
  std::map<std::string, SeenRecord> records;
  std::string error;
  friend bool operator==(const SeenForms&, const SeenForms&) = default;
};

// The tree key of a revision of a type.
std::string definition_key(const std::string& type_id, uint32_t revision);

SeenDefinition seen_definition(const model::FormDefinition& d);
// None when a secret does not read.
std::optional<SeenField> seen_field(const model::FormFieldValue& v);
std::optional<SeenRecord> seen_record(const model::FormRecord& r);

// Through the readers a caller has: the latest revision of each type, each type's revisions,
// and the records.
SeenForms seen_forms(const engine::TarnelCore& t);

// The differences between two states, for a failure message.
std::string describe_forms(const SeenForms& got, const SeenForms& want);

}  // namespace tarnel::test_support
