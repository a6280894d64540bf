/*
 * Copies the form definitions and records of a core into plain values that compare with ==, and
 * puts the differences between two such copies into words. seen_forms drives the reading and hands
 * each item to seen_definition or seen_record, which in turn uses seen_field. A secret that does
 * not read travels up as nullopt until seen_forms turns it into an error text.
 */
#include "support/seen_forms.h"

#include <cstdio>
#include <string_view>

#include "page_api/secure_string.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::test_support {

// Zero padding makes the map's text order agree with number order: revision 2 becomes "0000000002"
// and sorts before "0000000010". The largest uint32_t has ten digits, so the buffer has room.
std::string definition_key(const std::string& type_id, uint32_t revision) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", revision);
  return "d/" + type_id + "/" + digits;
}

SeenDefinition seen_definition(const model::FormDefinition& d) {
  SeenDefinition out{d.type_id.text(), d.alias, d.name, d.description, {}, d.revision};
  for (const auto& f : d.fields)
    out.fields.push_back({f.id, f.label, f.kind, f.required});
  return out;
}

std::optional<SeenField> seen_field(const model::FormFieldValue& v) {
  SeenField out{v.id, v.label, v.kind, v.value.is_secret(), {}};
  if (const std::string* text = v.value.plain_text()) {
    out.text = *text;
    return out;
  }
  // A null plain_text leaves only the secret. The string is made inside the callback, so no view
  // of the secret's text is kept after it returns.
  auto copied =
      (*v.value.secret_value())->with_text([](std::string_view s) { return std::string(s); });
  if (!copied) return std::nullopt;
  out.text = std::move(*copied);
  return out;
}

std::optional<SeenRecord> seen_record(const model::FormRecord& r) {
  SeenRecord out{r.name, r.type_id.text(), r.alias, r.revision, {}};
  for (const auto& v : r.values) {
    auto field = seen_field(v);
    if (!field) return std::nullopt;
    out.values.push_back(std::move(*field));
  }
  return out;
}

SeenForms seen_forms(const engine::TarnelCore& t) {
  SeenForms out;
  // Resets the result first, so a failure halfway through leaves both maps empty beside the error.
  auto fail = [&](std::string what) {
    out = SeenForms{};
    out.error = std::move(what);
    return out;
  };
  auto latest = t.latest_form_definitions();
  if (!latest) return fail(latest.error().message());
  for (const auto& newest : *latest) {
    auto revisions = t.list_form_definition_revisions(newest.type_id);
    if (!revisions) return fail(revisions.error().message());
    for (const auto& d : *revisions)
      out.definitions.emplace(definition_key(d.type_id.text(), d.revision), seen_definition(d));
  }
  auto records = t.list_form_records();
  if (!records) return fail(records.error().message());
  for (const auto& r : *records) {
    auto seen = seen_record(r);
    if (!seen) return fail("a secret field of " + r.path.text() + " does not read");
    out.records.emplace(r.path.text(), std::move(*seen));
  }
  return out;
}

std::string describe_forms(const SeenForms& got, const SeenForms& want) {
  if (got.error != want.error)
    return " forms read \"" + got.error + "\", want \"" + want.error + "\";";
  std::string out;
  // Two passes are needed: the first, over the wanted keys, finds missing and differing entries,
  // the second finds keys that only g has. Equal maps add nothing, so equal states give an empty
  // string.
  auto compare = [&out](const auto& g, const auto& w, const char* what) {
    for (const auto& [key, value] : w) {
      auto it = g.find(key);
      if (it == g.end()) {
        out += std::string(" missing ") + what + " " + key + ";";
      } else if (!(it->second == value)) {
        out += std::string(" differs ") + what + " " + key + ";";
      }
    }
    for (const auto& [key, value] : g)
      if (!w.contains(key)) out += std::string(" unexpected ") + what + " " + key + ";";
  };
  compare(got.definitions, want.definitions, "definition");
  compare(got.records, want.records, "record");
  return out;
}

}  // namespace tarnel::test_support
