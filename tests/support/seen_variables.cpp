/*
 * Copies the variables of a core into a map of plain text by name. The listing tells which of two
 * readers a variable needs, and the first one that does not read ends the whole copy with an error
 * and no values.
 */
#include "support/seen_variables.h"

#include <string_view>

#include "page_api/secure_string.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::test_support {

SeenVariables seen_variables(const engine::TarnelCore& t) {
  SeenVariables out;
  auto listed = t.list_variables();
  if (!listed) {
    out.error = listed.error().message();
    return out;
  }
  for (const auto& [name, sensitivity] : *listed) {
    SeenVariable seen{sensitivity, {}};
    if (sensitivity == model::VariableSensitivity::Secret) {
      auto text = t.with_secret_variable(name, [](const page_api::SecureString& s) {
        return s.with_text([](std::string_view v) { return std::string(v); });
      });
      // Three layers wrap the text, the innermost being what with_text returned. They are tested
      // from the outside in, since each dereference needs the one before it to hold a value.
      if (!text || !*text || !**text) {
        out.error = "secret " + name.text() + " does not read";
        out.values.clear();
        return out;
      }
      seen.text = std::move(***text);
    } else {
      auto text = t.get_variable(name);
      if (!text || !*text) {
        out.error = "variable " + name.text() + " does not read";
        out.values.clear();
        return out;
      }
      seen.text = std::move(**text);
    }
    out.values.emplace(name.text(), std::move(seen));
  }
  return out;
}

}  // namespace tarnel::test_support
