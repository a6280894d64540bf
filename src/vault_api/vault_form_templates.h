#pragma once

// The built-in form definitions a vault can be seeded with. Their type ids are fixed, so that
// records made from them in any vault follow the same form type.

#include <span>
#include <string_view>
#include <vector>

#include "tarnel_api/model/form.h"

namespace tarnel::vault {

struct DefaultFormField {
  std::string_view id;
  std::string_view label;
  model::FormFieldKind kind;
  bool required;
};

// A template: its description is empty.
struct DefaultFormTemplate {
  std::string_view type_id;
  std::string_view alias;
  std::string_view name;
  std::span<const DefaultFormField> fields;
};

// The seven templates, in the order seeding defines them.
std::span<const DefaultFormTemplate> default_form_templates() noexcept;

// The template's fields as definitions, in order.
std::vector<model::FormFieldDefinition> form_fields_of(const DefaultFormTemplate& form);

}  // namespace tarnel::vault
