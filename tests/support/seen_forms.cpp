#include "support/seen_forms.h"

#include <string_view>

#include "page_api/secure_string.h"
#include "tarnel_api/model/form.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::test_support {

SeenForms seen_forms(const engine::TarnelCore& t) {
  SeenForms out;
  if (auto loaded = t.ensure_forms_loaded(); !loaded) {
    out.error = loaded.error().message();
    return out;
  }
  for (const auto& [key, d] : *t.forms().definitions()) {
    std::string text = d.type_id.text() + " " + d.alias + " r" + std::to_string(d.revision) + " [" +
                       d.name + "] [" + d.description + "]";
    for (const auto& f : d.fields) {
      text += " " + f.id + ":" + f.label + ":" + std::string(model::form_field_kind_name(f.kind)) +
              (f.required ? ":required" : "");
    }
    out.definitions.emplace(key, std::move(text));
  }
  for (const auto& [path, r] : *t.forms().records()) {
    std::string text =
        r.type_id.text() + " " + r.alias + " r" + std::to_string(r.revision) + " [" + r.name + "]";
    for (const auto& v : r.values) {
      std::string value;
      if (const std::string* plain = v.value.plain_text()) {
        value = *plain;
      } else if (auto read = (*v.value.secret_value())->with_text([](std::string_view s) {
                   return std::string(s);
                 });
                 read) {
        value = "secret:" + *read;
      } else {
        out.error = "a secret field of " + path.text() + " does not read";
        return out;
      }
      text += " " + v.id + ":" + v.label + "=" + value;
    }
    out.records.emplace(path.text(), std::move(text));
  }
  return out;
}

}  // namespace tarnel::test_support
