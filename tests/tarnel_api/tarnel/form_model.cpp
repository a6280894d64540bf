/*
 * Drives a Tarnel with random form calls and foretells, from plain maps in memory, how each one
 * should end. step draws an operation; the method for it draws arguments, works out the expected
 * refusal text (empty for success), makes the real call and returns both results in a Call. The
 * shared state is forms_, which changes only when the prediction and the Tarnel both say success,
 * so it describes the Tarnel only as long as the two agree. The helpers near the end draw
 * arguments mostly from short lists and from forms_, so that calls often meet the same aliases,
 * fields and paths.
 */
#include "form_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "page_api/secure_string.h"

namespace tarnel::engine::test_model {
namespace {

using model::FormFieldKind;
using test_support::seen_field;
using test_support::seen_record;
using test_support::SeenDefinition;
using test_support::SeenField;
using test_support::SeenForms;
using test_support::SeenRecord;

constexpr size_t kMaxText = 1048576;

// The result is unwrapped without a test, so the text must be a path from_api accepts; the
// generators below build them with a leading slash.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Drops the value and copies the error, so results of different types fit one Status and the
// result itself can still be read afterwards.
Status status_of(const auto& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// One to 128 bytes: a letter or underscore, then letters, digits, underscores or dashes. "n-1"
// passes, "1st" fails on its first character.
bool identifier(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  auto first = static_cast<unsigned char>(text[0]);
  if (!std::isalpha(first) && first != '_') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    // The cast comes first because isalnum is undefined for a negative char, which is what a UTF-8
    // byte is where char is signed.
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '_' || c == '-');
  });
}

// Looks at length and characters only, not at where the dashes stand, so 36 hex digits in a row
// have the shape too.
bool type_id_shape(const std::string& text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
         });
}

// An alias is an identifier that does not read as a type id: as an alias it could never be
// found.
bool alias_ok(const std::string& text) {
  // "abcdef01-2345-4678-9abc-def012345678" shows why both tests are needed: it starts with a
  // letter and passes as an identifier, and only the second test refuses it.
  return identifier(text) && !type_id_shape(text);
}

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text rules every form text keeps: its size, then no control character but tab, line
// feed and carriage return. The model's texts mark their one control character as U+0001.
std::string text_refusal(const std::string& text, const std::string& label) {
  // Size is counted in bytes, and a text of exactly kMaxText passes. It is tested first, so a text
  // that breaks both rules is refused for its size. An empty return means accepted, here and in
  // the other refusal helpers.
  if (text.size() > kMaxText)
    return "security limit exceeded: " + label + " exceeds " + std::to_string(kMaxText) + " bytes";
  if (text.find('\x01') != std::string::npos)
    return "invalid input: " + label + " contains unsupported control characters";
  return "";
}

// "/a/b/r" gives "/a/b" and "/r" gives "/". The path must hold a slash; without one the whole text
// would come back.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// --- what the rules give ---

const SeenDefinition* FormModel::latest(const std::string& type_id) const {
  // Null when the type has no revision. The pointer leads into forms_.definitions, so callers copy
  // what they need before they store a new revision.
  const SeenDefinition* best = nullptr;
  for (const auto& [key, d] : forms_.definitions) {
    if (d.type_id == type_id && (best == nullptr || d.revision >= best->revision)) best = &d;
  }
  return best;
}

std::vector<const SeenDefinition*> FormModel::latest_of_every_type() const {
  std::map<std::string, const SeenDefinition*> by_type;
  for (const auto& [key, d] : forms_.definitions) {
    // emplace leaves an entry that is already there alone, so a later revision has to replace it
    // by hand. The map also sorts the result by type id, with one entry for each type.
    auto [it, fresh] = by_type.emplace(d.type_id, &d);
    if (!fresh && d.revision > it->second->revision) it->second = &d;
  }
  std::vector<const SeenDefinition*> out;
  for (const auto& [type, d] : by_type)
    out.push_back(d);
  return out;
}

FormModel::Resolved FormModel::resolve(const std::string& text) const {
  // The shape decides before any lookup: a text that looks like a type id is never tried as an
  // alias.
  if (type_id_shape(text)) {
    // Ids are held in lower case, so a reference in upper case finds its type, and the refusal
    // names the lowered id.
    const std::string id = lower(text);
    if (const auto* d = latest(id)) return {d, ""};
    return {nullptr, "tarnel entry not found: form type " + id};
  }
  if (!identifier(text)) return {nullptr, "invalid input: invalid form alias: " + text};
  std::vector<const SeenDefinition*> found;
  // Only the alias of a type's latest revision counts; one that just an older revision had no
  // longer resolves. Two types can share an alias, since define_with_type_id and insert_definition
  // do not look for other users of it.
  for (const auto* d : latest_of_every_type())
    if (d->alias == text) found.push_back(d);
  if (found.empty()) return {nullptr, "tarnel entry not found: form alias " + text};
  if (found.size() > 1) {
    return {nullptr, "invalid operation: form alias " + text + " is ambiguous; use a form type id"};
  }
  return {found.front(), ""};
}

std::string FormModel::definition_refusal(const Fields& fields, const std::string& name,
                                          const std::string& description) const {
  // The first refusal wins, so the order of the tests is part of the prediction: field by field
  // its id, a repeat, its label, then the name, then the description. A bad label in the first
  // field hides a repeated id in the second.
  if (fields.empty()) return "invalid input: form definition requires at least one field";
  std::set<std::string> seen;
  for (const auto& f : fields) {
    if (!identifier(f.id)) return "invalid input: invalid form field id: " + f.id;
    if (!seen.insert(f.id).second) return "invalid input: duplicate form field id: " + f.id;
    if (auto r = text_refusal(f.label, "form field label"); !r.empty()) return r;
  }
  if (auto r = text_refusal(name, "form name"); !r.empty()) return r;
  return text_refusal(description, "form description");
}

std::string FormModel::parent_refusal(const std::string& path, const KindAt& kind_at) const {
  const std::string parent = parent_of(path);
  // The root is taken to exist, without asking kind_at. Below it only the direct parent is looked
  // at, and a missing one is a refusal, whereas move_records expects missing parents to be made.
  if (parent == "/") return "";
  auto kind = kind_at(parent);
  if (!kind) return "tarnel entry not found: " + parent;
  if (*kind != toc::TocEntryKind::Directory)
    return "invalid operation: " + parent + " is not a directory";
  return "";
}

// Predicts a further revision of a type: the alias stays, name, description and fields are
// replaced, and revision 1 is followed by 2. An unknown type is refused before the fields are
// looked at, and out is written only on success.
std::string FormModel::revise(const std::string& type_id, const std::string& name,
                              const std::string& description, const Fields& fields,
                              SeenDefinition& out) const {
  const SeenDefinition* last = latest(type_id);
  if (last == nullptr) return "tarnel entry not found: form type " + type_id;
  if (auto r = definition_refusal(fields, name, description); !r.empty()) return r;
  out = {type_id, last->alias, name, description, {}, last->revision + 1};
  for (const auto& f : fields)
    out.fields.push_back({f.id, f.label, f.kind, f.required});
  return "";
}

std::vector<std::string> FormModel::record_parents(const KindAt& kind_at) const {
  std::set<std::string> out;
  for (const auto& [path, record] : forms_.records) {
    std::vector<std::string> dirs;
    bool blocked = false;
    // Starts after the leading slash and stops at each later one, so "/a/b/r" gives "/a" and
    // "/a/b" but not the record's own path.
    for (size_t slash = path.find('/', 1); slash != std::string::npos && !blocked;
         slash = path.find('/', slash + 1)) {
      dirs.push_back(path.substr(0, slash));
      auto kind = kind_at(dirs.back());
      // A name with nothing at it does not block; only something other than a directory does, and
      // then none of this record's parents are added on its account.
      blocked = kind && *kind != toc::TocEntryKind::Directory;
    }
    // A record whose parent's name a file or a link has taken keeps its path without one.
    if (!blocked) out.insert(dirs.begin(), dirs.end());
  }
  return {out.begin(), out.end()};
}

// --- the calls ---

FormModel::Call FormModel::step(Tarnel& t, const KindAt& kind_at,
                                std::span<const std::string> directories) {
  // Definitions first: until there is one, every record call is refused.
  const uint32_t op = forms_.definitions.empty() && pick(2) == 0 ? 0 : pick(50);
  // The bounds are running totals out of 50: define has 0 to 3, create_record 9 to 20, set_field
  // 21 to 38, move_records 40 to 45. Moving one bound changes the share of the operations on both
  // sides of it.
  if (op < 4) return define(t);
  if (op < 6) return define_with_type_id(t);
  if (op < 8) return revise_call(t);
  if (op < 9) return insert_definition(t);
  if (op < 21) return create_record(t, kind_at, directories);
  if (op < 39) return set_field(t);
  if (op < 40) return delete_record(t, directories);
  if (op < 46) return move_records(t, kind_at, directories);
  if (op < 47) return insert_record(t, kind_at, directories);
  if (op < 48) return resolve_call(t);
  return get_field(t, directories);
}

// Defines by alias alone, so the alias decides what happens: no type under it makes a new type,
// one type gets a further revision, and several are refused as ambiguous.
FormModel::Call FormModel::define(Tarnel& t) {
  const std::string alias = any_alias();
  const std::string name = any_text(40), description = any_text(pick(4) == 0 ? 3000 : 60);
  Fields fields = any_fields();
  Call call{"define form " + alias, {}, {}, {}};
  SeenDefinition want;
  bool fresh = false;
  if (!alias_ok(alias)) {
    call.outcome = "invalid input: invalid form alias: " + alias;
  } else if (Resolved found = resolve(alias); found.definition != nullptr) {
    call.outcome = revise(found.definition->type_id, name, description, fields, want);
  } else if (found.refusal.starts_with("tarnel entry not found: ")) {
    // resolve also fails for an ambiguous alias, so the refusal's text is what tells a new type
    // from that case. An invalid alias cannot get here, as alias_ok has already turned it away.
    call.outcome = definition_refusal(fields, name, description);
    fresh = true;
    // The type id stays empty for now because the Tarnel picks it; it is filled in from the result
    // below.
    want = {"", alias, name, description, {}, 1};
    for (const auto& f : fields)
      want.fields.push_back({f.id, f.label, f.kind, f.required});
  } else {
    call.outcome = found.refusal;
  }
  // The fields are moved away here, so want had to take its copies before the call.
  auto r = t.define_form_with_description(alias, name, description, std::move(fields));
  call.status = status_of(r);
  // Applied only where the model agrees: a disagreement ends the run.
  if (r && call.outcome.empty()) {
    if (fresh) {
      // A new type under an id of its own: no type had it before.
      want.type_id = r->type_id.text();
      EXPECT_TRUE(latest(want.type_id) == nullptr) << call.what << ": reused " << want.type_id;
    }
    EXPECT_TRUE(test_support::seen_definition(*r) == want) << call.what << ": returned another";
    forms_.definitions[test_support::definition_key(want.type_id, want.revision)] = want;
  }
  return call;
}

// Here the type id decides, not the alias. A type that exists is revised, and a new one takes the
// alias even if another type has it, which is one way for an alias to become ambiguous.
FormModel::Call FormModel::define_with_type_id(Tarnel& t) {
  const std::string type_id = any_type_id();
  const std::string alias = any_alias();
  const std::string name = any_text(40), description = any_text(60);
  Fields fields = any_fields();
  Call call{"define form " + alias + " as " + type_id, {}, {}, {}};
  SeenDefinition want;
  // The alias is tested even when the type exists and the alias would be dropped, so a bad one is
  // refused in both cases.
  if (!alias_ok(alias)) {
    call.outcome = "invalid input: invalid form alias: " + alias;
  } else if (latest(type_id) != nullptr) {
    // The type goes on under its first alias; the one given is dropped.
    call.outcome = revise(type_id, name, description, fields, want);
  } else {
    call.outcome = definition_refusal(fields, name, description);
    want = {type_id, alias, name, description, {}, 1};
    for (const auto& f : fields)
      want.fields.push_back({f.id, f.label, f.kind, f.required});
  }
  auto r = t.define_form_with_type_id_and_description(model::FormTypeId::create(type_id).value(),
                                                      alias, name, description, std::move(fields));
  call.status = status_of(r);
  if (r && call.outcome.empty()) {
    EXPECT_TRUE(test_support::seen_definition(*r) == want) << call.what << ": returned another";
    forms_.definitions[test_support::definition_key(want.type_id, want.revision)] = want;
  }
  return call;
}

FormModel::Call FormModel::revise_call(Tarnel& t) {
  // This may be one of the fixed ids that no type has yet; revise then predicts that the type is
  // not found, where define_with_type_id would make it.
  const std::string type_id = any_type_id();
  const std::string name = any_text(40), description = any_text(60);
  Fields fields = any_fields();
  Call call{"revise form " + type_id, {}, {}, {}};
  SeenDefinition want;
  call.outcome = revise(type_id, name, description, fields, want);
  auto r = t.revise_form_definition(model::FormTypeId::create(type_id).value(), name, description,
                                    std::move(fields));
  call.status = status_of(r);
  if (r && call.outcome.empty()) {
    EXPECT_TRUE(test_support::seen_definition(*r) == want) << call.what << ": returned another";
    forms_.definitions[test_support::definition_key(want.type_id, want.revision)] = want;
  }
  return call;
}

// A further revision stored as it is, under another alias now and then: the alias a type
// resolves by follows its latest revision.
FormModel::Call FormModel::insert_definition(Tarnel& t) {
  auto types = latest_of_every_type();
  // With nothing to revise, another call is made instead, so the step still tests something.
  if (types.empty()) return resolve_call(t);
  const SeenDefinition& last = *types[pick(static_cast<uint32_t>(types.size()))];
  Fields fields = any_fields();
  // Random fields can be empty, repeated or badly named. Since this call is expected to succeed,
  // such a list is swapped for a single valid field.
  if (definition_refusal(fields, "", "") != "") fields = {{"only", "Only", FormFieldKind::Text}};
  model::FormDefinition d{model::FormTypeId::create(last.type_id).value(),
                          pick(3) == 0 ? valid_alias() : last.alias,
                          "inserted",
                          "",
                          fields,
                          last.revision + 1};
  const std::string key = test_support::definition_key(last.type_id, d.revision);
  Call call{"insert definition " + key + " as " + d.alias, {}, "", {}};
  // Taken before d is moved into the call, since d must not be read after that.
  SeenDefinition want = test_support::seen_definition(d);
  call.status = t.set_form_definition_value(key, std::move(d));
  if (call.status && call.outcome.empty()) forms_.definitions[key] = std::move(want);
  return call;
}

FormModel::Call FormModel::create_record(Tarnel& t, const KindAt& kind_at,
                                         std::span<const std::string> dirs) {
  const std::string path = any_record_path(dirs);
  const std::string form = any_form_reference();
  // Now and then a name that is only white space, or none, to be refused.
  static const char* names[] = {"Bank", "  spaced out  ", "Mail \xc3\xa9t\xc3\xa9", " \t ", ""};
  // One time in twelve the index is 3 or 4, the two blank names; otherwise it is 0 to 2. The name
  // with outer spaces is valid and is expected back untrimmed.
  std::string name = names[pick(12) == 0 ? 3 + pick(2) : pick(3)];
  if (pick(30) == 0) name += '\x01';
  Call call{"create record " + path + " of " + form, {}, {}, {}};
  Resolved resolved;
  // Refusals are tried in a fixed order, each only if none came before: parent, name text, blank
  // name, taken path, form. A blank name for an unknown form is thus refused for the name.
  call.outcome = parent_refusal(path, kind_at);
  if (call.outcome.empty()) call.outcome = text_refusal(name, "form record name");
  if (call.outcome.empty() && name.find_first_not_of(" \t\n\r") == std::string::npos)
    call.outcome = "invalid input: form record name cannot be empty";
  if (call.outcome.empty() && forms_.records.contains(path))
    call.outcome = "tarnel entry already exists: " + path;
  if (call.outcome.empty()) {
    resolved = resolve(form);
    call.outcome = resolved.refusal;
  }
  auto r = t.create_form_record(P(path), form, name);
  call.status = status_of(r);
  if (r && call.outcome.empty()) {
    EXPECT_EQ(r->path.text(), path) << call.what;
    // A new record has no values and takes the type id, alias and revision its form resolves to at
    // this moment.
    SeenRecord want{name, "", "", 0, {}};
    if (resolved.definition != nullptr) {
      want.type_id = resolved.definition->type_id;
      want.alias = resolved.definition->alias;
      want.revision = resolved.definition->revision;
    }
    EXPECT_TRUE(seen_record(*r) == std::optional(want)) << call.what << ": returned another";
    forms_.records[path] = std::move(want);
  }
  return call;
}

FormModel::Call FormModel::set_field(Tarnel& t) {
  std::string path =
      forms_.records.empty() || pick(10) == 0 ? existing_record_or_any({}) : any_record();
  std::string id = any_field_id();
  // Mostly a field the record's type has, with a value of its sensitivity.
  auto held = forms_.records.find(path);
  // The type's latest revision decides which fields can be set, not the one the record was made or
  // last written under. A field added since can be set, and one dropped since is unknown.
  const SeenDefinition* def = held == forms_.records.end() ? nullptr : latest(held->second.type_id);
  // Five times in six the id is swapped for one the definition has. The pick needs at least one
  // field, which definition_refusal guarantees for a stored definition.
  if (def != nullptr && pick(6) != 0)
    id = def->fields[pick(static_cast<uint32_t>(def->fields.size()))].id;
  const test_support::SeenFieldDefinition* field = nullptr;
  if (def != nullptr) {
    for (const auto& f : def->fields)
      if (f.id == id) field = &f;
  }
  // The comparison works as an exclusive or: one time in eight the sensitivity is turned round, so
  // a Secret field gets a plain value or another field a secret one.
  const bool secret = (field != nullptr && field->kind == FormFieldKind::Secret) != (pick(8) == 0);
  // What the record's other values take, so that it stays well inside one leaf.
  size_t held_bytes = 0;
  if (held != forms_.records.end()) {
    held_bytes = held->second.name.size();
    // The value about to be replaced is left out, as its bytes are freed by the write.
    for (const auto& f : held->second.values)
      if (f.id != id) held_bytes += f.id.size() + f.label.size() + f.text.size();
  }
  constexpr size_t kRecordRoom = 90000;
  // With 70000 bytes held the new value has room for 20000. At 90000 or more the room is 0, tested
  // first because the unsigned subtraction would wrap to a huge number.
  Value value = any_value(field ? field->kind : FormFieldKind::Text,
                          held_bytes < kRecordRoom ? kRecordRoom - held_bytes : 0);
  Call call{std::string(secret ? "set secret field " : "set field ") + path + " " + id + " (" +
                std::to_string(value.text.size()) + " bytes)",
            {},
            {},
            {}};
  // The value's own refusal comes last: an oversized value for a missing record is predicted as a
  // missing record, and a wrong sensitivity hides a badly formed value.
  if (!identifier(id)) {
    call.outcome = "invalid input: invalid form field id: " + id;
  } else if (held == forms_.records.end()) {
    call.outcome = "tarnel entry not found: form record " + path;
  } else if (field == nullptr) {
    call.outcome = "invalid input: unknown form field: " + id;
  } else if ((field->kind == FormFieldKind::Secret) != secret) {
    call.outcome =
        "invalid operation: form field value sensitivity does not match the field definition";
  } else {
    call.outcome = value.refusal;
  }
  if (secret) {
    // If the copy fails there is nothing to send, so the failure is reported and the method
    // returns before it reaches the Tarnel or the model.
    auto text = page_api::SecureString::try_from_slice(value.text);
    if (!text) {
      ADD_FAILURE() << "no secure copy of " << value.text.size() << " bytes";
      call.status = std::unexpected(model::Error(text.error()));
      return call;
    }
    // Both ways in: a copy of the caller's secret, and a shared value handed over.
    call.status = pick(2) == 0
                      ? t.set_form_field_secret(P(path), id, *text)
                      : t.set_form_field(
                            P(path), id,
                            model::FormValue::secret(
                                std::make_shared<const page_api::SecureString>(std::move(*text))));
  } else {
    call.status = t.set_form_field(P(path), id, model::FormValue::plain(value.text));
  }
  if (call.status && call.outcome.empty()) {
    // An empty outcome means that the record, its definition and the field were found above, so
    // they are used here without another test.
    SeenRecord& record = held->second;
    SeenField set{id, field->label, field->kind, secret, std::move(value.text)};
    auto same = std::find_if(record.values.begin(), record.values.end(),
                             [&](const SeenField& f) { return f.id == id; });
    // A value set again keeps its place in the list; a first one goes to the end.
    if (same != record.values.end()) {
      *same = std::move(set);
    } else {
      record.values.push_back(std::move(set));
    }
    // Writing one field brings the whole record to the latest alias and revision. Its other values
    // keep the label and kind they were set with.
    record.alias = def->alias;
    record.revision = def->revision;
  }
  return call;
}

// An unknown path is a refusal, not a silent success, and a deleted record takes none of its
// parent directories out of the prediction.
FormModel::Call FormModel::delete_record(Tarnel& t, std::span<const std::string> dirs) {
  const std::string path = existing_record_or_any(dirs);
  Call call{"delete record " + path, {}, {}, {}};
  if (!forms_.records.contains(path)) call.outcome = "tarnel entry not found: form record " + path;
  call.status = t.delete_form_record(P(path));
  if (call.status && call.outcome.empty()) forms_.records.erase(path);
  return call;
}

FormModel::Call FormModel::move_records(Tarnel& t, const KindAt& kind_at,
                                        std::span<const std::string> dirs) {
  std::vector<std::string> held;
  for (const auto& [path, record] : forms_.records)
    held.push_back(path);
  std::shuffle(held.begin(), held.end(), rng_);
  Pairs moves;
  const uint32_t shape = pick(6);
  // A swap, where both targets are taken but are being vacated by the same call. With fewer than
  // two records, shapes 0 and 1 fall through to the random pairs.
  if (shape == 0 && held.size() >= 2) {
    moves = {{held[0], held[1]}, {held[1], held[0]}};
  } else if (shape == 1 && held.size() >= 2) {
    // A chain: the first moves into the second's place, the second somewhere new.
    moves = {{held[0], held[1]}, {held[1], any_record_path(dirs)}};
  } else {
    for (uint32_t k = 1 + pick(3); k > 0; --k) {
      // Indexing by the number of pairs so far takes a different held record each time. A repeated
      // source can still come from existing_record_or_any.
      const bool held_source = moves.size() < held.size() && pick(4) != 0;
      moves.emplace_back(held_source ? held[moves.size()] : existing_record_or_any(dirs),
                         any_record_path(dirs));
    }
  }
  Call call{"move records", {}, {}, {}};
  for (const auto& [from, to] : moves)
    call.what += " " + from + "->" + to;

  // The targets' missing parents come first, pair by pair; a refusal later takes them away.
  std::vector<std::string> made;
  // A directory that an earlier pair would make counts as there. For targets "/a/b/r" and "/a/c/s"
  // with nothing at "/a", made becomes "/a", "/a/b", "/a/c": parents before children and none
  // twice.
  auto kind_now = [&](const std::string& dir) -> std::optional<toc::TocEntryKind> {
    if (std::find(made.begin(), made.end(), dir) != made.end()) return toc::TocEntryKind::Directory;
    return kind_at(dir);
  };
  for (const auto& [from, to] : moves) {
    for (size_t slash = to.find('/', 1); slash != std::string::npos && call.outcome.empty();
         slash = to.find('/', slash + 1)) {
      const std::string dir = to.substr(0, slash);
      auto kind = kind_now(dir);
      if (!kind) {
        made.push_back(dir);
      } else if (*kind != toc::TocEntryKind::Directory) {
        call.outcome = "invalid operation: " + dir + " is not a directory";
      }
    }
  }
  // The sources are gathered from the whole list before any target is judged, because a target may
  // be vacated by a later pair.
  std::set<std::string> sources, targets;
  for (const auto& [from, to] : moves)
    sources.insert(from);
  if (call.outcome.empty() && sources.size() < moves.size())
    call.outcome = "invalid input: a form record cannot be moved more than once";
  // For each pair a missing source is reported before a taken target. A target is taken if an
  // earlier pair has it, or if a record lies there that is not itself a source. For the swap "/r"
  // to "/s" and "/s" to "/r", both targets are sources, so neither is refused.
  for (const auto& [from, to] : moves) {
    if (!call.outcome.empty()) break;
    if (!forms_.records.contains(from)) {
      call.outcome = "tarnel entry not found: form record " + from;
    } else if (!targets.insert(to).second ||
               (from != to && forms_.records.contains(to) && !sources.contains(to))) {
      call.outcome = "tarnel entry already exists: " + to;
    }
  }

  std::vector<Forms::Move> pairs;
  for (const auto& [from, to] : moves)
    pairs.emplace_back(P(from), P(to));
  call.status = t.move_form_records(pairs);
  if (call.status && call.outcome.empty()) {
    // The records are first taken out and only then put back. Done pair by pair, the swap of "/r"
    // and "/s" would overwrite the record at "/s" before it was moved.
    std::vector<std::pair<std::string, SeenRecord>> moving;
    for (const auto& [from, to] : moves) {
      if (from == to) continue;
      moving.emplace_back(to, std::move(forms_.records.at(from)));
      forms_.records.erase(from);
    }
    for (auto& [to, record] : moving)
      forms_.records[to] = std::move(record);
    // Handed over only on success; after a refusal the list stays empty.
    call.made_directories = std::move(made);
  }
  return call;
}

// A copy of a record stored as it is at another path.
FormModel::Call FormModel::insert_record(Tarnel& t, const KindAt& /*kind_at*/,
                                         std::span<const std::string> dirs) {
  // With no record to copy, a read is made instead; the pick below needs at least one.
  if (forms_.records.empty()) return get_field(t, dirs);
  auto it = forms_.records.begin();
  std::advance(it, pick(static_cast<uint32_t>(forms_.records.size())));
  const std::string path = any_record_path(dirs);
  // The raw insert takes a record over whatever lies at its parent, as salvage needs.
  Call call{"insert record " + path + " as a copy of " + it->first, {}, {}, {}};
  // The copy is read from the Tarnel while the expectation comes from the model. An error and an
  // absent record both count as a failure here, as the model holds the source.
  auto source = t.get_form_record(P(it->first));
  if (!source || !*source) {
    ADD_FAILURE() << call.what << ": the source does not read";
    call.status = std::unexpected(model::Error::corrupt_record());
    return call;
  }
  model::FormRecord copy = std::move(**source);
  // The record carries its own path, which has to follow the key it is stored under.
  copy.path = P(path);
  SeenRecord want = it->second;
  call.status = t.set_form_record_value(P(path), std::move(copy));
  // Success is expected even when a record already lies at the path: its entry is replaced.
  if (call.status && call.outcome.empty()) forms_.records[path] = std::move(want);
  return call;
}

FormModel::Call FormModel::resolve_call(const Tarnel& t) {
  const std::string form = any_form_reference();
  Call call{"resolve form " + form, {}, {}, {}};
  Resolved want = resolve(form);
  call.outcome = want.refusal;
  auto r = t.resolve_form_definition(form);
  call.status = status_of(r);
  // When only one side finds a definition there is nothing to compare; the status and the outcome
  // already show the difference.
  if (r && want.definition != nullptr) {
    EXPECT_TRUE(test_support::seen_definition(*r) == *want.definition)
        << call.what << ": resolved to revision " << r->revision << " of " << r->type_id.text();
  }
  return call;
}

// Reading is more lenient than set_field: only a malformed id is refused. A missing record, an
// unknown field and a field with no value are expected to succeed with nothing in the result.
FormModel::Call FormModel::get_field(const Tarnel& t, std::span<const std::string> dirs) {
  const std::string path = existing_record_or_any(dirs);
  const std::string id = any_field_id();
  Call call{"get field " + path + " " + id, {}, {}, {}};
  const SeenField* want = nullptr;
  if (!identifier(id)) {
    call.outcome = "invalid input: invalid form field id: " + id;
  } else if (auto held = forms_.records.find(path); held != forms_.records.end()) {
    for (const auto& f : held->second.values)
      if (f.id == id) want = &f;
  }
  auto r = t.get_form_field(P(path), id);
  call.status = status_of(r);
  if (r) {
    EXPECT_EQ(r->has_value(), want != nullptr) << call.what;
    // Both sides are tested because the check above reports a mismatch but does not stop the
    // method.
    if (*r && want != nullptr) {
      EXPECT_TRUE(seen_field(**r) == *want) << call.what;
    }
  }
  return call;
}

// --- random arguments ---

const char* const kAliases[] = {"login", "card", "note_1",
                                "w-2",   "_x",   "9lives",
                                "a b",   "",     "abcdef01-2345-4678-9abc-def012345678"};

// Mostly a valid alias, now and then one that is refused.
std::string FormModel::any_alias() {
  // The table's order matters: entries 0 to 4 are valid and 5 to 8 are refused, for a leading
  // digit, a space, being empty and having the shape of a type id. A new alias means changing
  // these numbers and the one in valid_alias.
  return kAliases[pick(20) < 17 ? pick(5) : 5 + pick(4)];
}

// The raw insert stores what it is given; what it is given was read from a tree, so valid.
std::string FormModel::valid_alias() {
  return kAliases[pick(5)];
}

std::string FormModel::any_type_id() {
  static const char* fixed[] = {"0a1b2c3d-0000-4000-8000-00000000000a",
                                "0a1b2c3d-0000-4000-8000-00000000000b",
                                "0a1b2c3d-0000-4000-8000-00000000000c"};
  // Half the time a type that exists, otherwise one of three fixed ids, so revisions pile up on a
  // few types.
  auto types = latest_of_every_type();
  if (!types.empty() && pick(2) == 0)
    return types[pick(static_cast<uint32_t>(types.size()))]->type_id;
  return fixed[pick(3)];
}

// An alias, a type id (now and then in upper case, or one that no type has) or a text that
// is neither.
std::string FormModel::any_form_reference() {
  // Out of ten: 0 to 5 give the alias of a known type, 6 a random alias, 7 and 8 a type id, 9 a
  // text meant to be refused. With no type yet, 0 to 5 give a random alias too.
  const uint32_t kind = pick(10);
  auto types = latest_of_every_type();
  if (kind < 6 && !types.empty()) return types[pick(static_cast<uint32_t>(types.size()))]->alias;
  if (kind < 7) return any_alias();
  if (kind < 9) {
    std::string id = any_type_id();
    if (pick(4) == 0)
      std::transform(id.begin(), id.end(), id.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      });
    return id;
  }
  return pick(2) ? "ffffffff-ffff-4fff-bfff-ffffffffffff" : "not an alias!";
}

std::string FormModel::any_field_id() {
  static const char* ids[] = {"user", "pass", "site", "mail", "born", "since", "pin", "n-1", "1st"};
  // Only the last id, "1st", is malformed, and it comes up one time in twenty. An id added to the
  // list shifts that index.
  return ids[pick(20) == 0 ? 8 : pick(8)];
}

std::string FormModel::any_record_path(std::span<const std::string> dirs) {
  static const char* names[] = {"r", "s", "a"};
  const uint32_t where = pick(10);
  // Three in ten paths lie at the root and five in ten in a given directory. The rest go zero to
  // two levels down, where the parents may not exist. "a" is both a record name and a directory
  // name, so the two can meet at "/a".
  if (where < 3) return std::string("/") + names[pick(3)];
  if (!dirs.empty() && where < 8)
    return dirs[pick(static_cast<uint32_t>(dirs.size()))] + "/" + names[pick(3)];
  static const char* parts[] = {"a", "b", "c"};
  std::string path;
  for (uint32_t depth = pick(3); depth > 0; --depth)
    path += std::string("/") + parts[pick(3)];
  return path + "/" + names[pick(3)];
}

std::string FormModel::any_record() {
  // There must be at least one record: on an empty map this would read past the end. Callers test
  // for that first.
  auto it = forms_.records.begin();
  std::advance(it, pick(static_cast<uint32_t>(forms_.records.size())));
  return it->first;
}

std::string FormModel::existing_record_or_any(std::span<const std::string> dirs) {
  if (forms_.records.empty() || pick(6) == 0) return any_record_path(dirs);
  return any_record();
}

// Text of up to most bytes, in whole characters; now and then with one control character
// (U+0001, which every text rule refuses).
std::string FormModel::any_text(size_t most) {
  static const char* pieces[] = {"a", "Z", "0", " ", "\t", "\n", "\xc3\xa9", "\xe2\x82\xac", "-"};
  std::string out;
  const size_t n = pick(static_cast<uint32_t>(most) + 1);
  const bool control = pick(60) == 0;
  // Whole pieces are added, so the text can pass n by a few bytes: with n at 1, a first piece of
  // three bytes gives 3.
  while (out.size() < n) {
    out += pieces[pick(9)];
    if (control && pick(8) == 0) out += '\x01';
  }
  // Makes sure that a text chosen to be refused holds the character, even if n was 0 or the loop
  // never added it.
  if (control && out.find('\x01') == std::string::npos) out += '\x01';
  return out;
}

FormModel::Fields FormModel::any_fields() {
  static const FormFieldKind kinds[] = {
      FormFieldKind::Text, FormFieldKind::Secret, FormFieldKind::Url,   FormFieldKind::Email,
      FormFieldKind::Date, FormFieldKind::Month,  FormFieldKind::Notes, FormFieldKind::Number};
  Fields out;
  const uint32_t shape = pick(30);
  if (shape == 0) return out;  // refused: no field
  // One to four rounds, but a repeated id is skipped, so there may be fewer fields. The first
  // round cannot repeat, so only shape 0 gives an empty list.
  for (uint32_t n = 1 + pick(4); n > 0; --n) {
    std::string id = any_field_id();
    bool taken = false;
    for (const auto& f : out)
      taken = taken || f.id == id;
    if (taken && shape != 1) continue;  // shape 1 keeps a repeated id, to be refused
    // Secret comes up in 5 of 12 fields: one third directly, and one eighth of the other two
    // thirds through the table.
    out.push_back({id, "Label of " + id + (pick(40) == 0 ? "\x01" : ""),
                   pick(3) == 0 ? FormFieldKind::Secret : kinds[pick(8)], pick(2) == 0});
  }
  return out;
}

// Mostly values that the kind's rule takes, now and then one it refuses, one with a control
// character, or one too large to store.
FormModel::Value FormModel::any_value(FormFieldKind kind, size_t room) {
  struct Samples {
    std::vector<const char*> good, bad;
  };
  // Holds only the kinds with a format. A kind that is not found here is treated below as free
  // text.
  static const std::map<FormFieldKind, Samples> samples{
      {FormFieldKind::Url, {{"https://example.org/a?b=c", "http://x"}, {"ftp://x", "example.org"}}},
      {FormFieldKind::Email, {{"a@b.c", "first.last@example.org"}, {"@x.org", "x@", "a b@c"}}},
      {FormFieldKind::Date, {{"2024-02-29", "1999-12-31"}, {"2024/02/29", "yesterday"}}},
      {FormFieldKind::Month, {{"2024-02", "1970-01"}, {"Feb", "2024/02"}}},
      {FormFieldKind::Number, {{"42", "-3.25", "1e5", "0.5"}, {"12abc", "one"}}},
  };
  Value out;
  // Out of 40: 0 is over the text limit, 1 too large for a leaf, 2 empty, 3 to 5 badly formed, and
  // the rest well formed. Free text has no bad samples, so from 3 up it gets random text.
  const uint32_t shape = pick(40);
  if (shape == 0) {
    // 1048577 to 1048586 bytes, so the smallest is a single byte over the limit.
    out.text.assign(kMaxText + 1 + pick(10), 'x');
    out.refusal = text_refusal(out.text, "form field value");
    return out;
  }
  auto it = samples.find(kind);
  if (shape == 1) {
    // Within the text rule, but too large for a leaf of the tree; a kind with a format
    // refuses it for that first.
    out.text.assign(200000 + pick(100000), 'y');
    out.refusal = it == samples.end() ? "security limit exceeded: *" : "invalid input: *";
    return out;
  }
  if (shape == 2) return out;  // the empty text passes every kind
  if (it == samples.end()) {
    // Text, Secret and Notes take any text the text rule takes. Most are long, so that a few
    // records fill a leaf, but never past the room the record has (a few bytes over at most):
    // only the oversized texts above are refused for their size.
    out.text = any_text(std::min<size_t>(pick(3) != 0 ? 60000 : 80, room));
    out.refusal = text_refusal(out.text, "form field value");
    return out;
  }
  if (shape < 6) {
    out.text = it->second.bad[pick(static_cast<uint32_t>(it->second.bad.size()))];
    // Gives only the class of the error, with a star in place of the details.
    out.refusal = "invalid input: *";
  } else {
    out.text = it->second.good[pick(static_cast<uint32_t>(it->second.good.size()))];
  }
  return out;
}

}  // namespace tarnel::engine::test_model
