// Forms: definitions and their revisions, resolution, records and their fields and moves, and
// what commits, reopens, compactions and failed commits make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "support/fault_store.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;
using model::FormDefinition;
using model::FormFieldDefinition;
using model::FormFieldKind;
using model::FormTypeId;
using model::FormValue;
using test_support::FailingStore;
using test_support::FaultOp;

// Every container in these tests is created and opened with this one key; the images pass between
// handles as plain bytes, so a second key would make the reopened ones unreadable.
constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
// Unit for the file growth bounds and for the wiped ranges in the tree tests: a form tree node,
// leaf or internal, is taken to fill one page of this size.
constexpr uint64_t kPage = file_format::kSecurePageSize;
// Fixed ids let the tests spell out whole refusal texts. They are written in lower case because a
// refusal prints the id that way even when the caller gave it in upper case.
constexpr const char* kTypeA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kTypeB = "0b0b0b0b-0000-4000-8000-00000000000b";

// Takes the value without a check, so it is only for paths that parse. The root, which the record
// calls refuse, comes from TarnelPath::root() instead.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

FormTypeId T(const std::string& text) {
  return FormTypeId::create(text).value();
}

page_api::SecureString S(const std::string& text) {
  return page_api::SecureString::try_from_slice(text).value();
}

FormValue plain(std::string text) {
  return FormValue::plain(std::move(text));
}

FormValue secret(const std::string& text) {
  return FormValue::secret(std::make_shared<const page_api::SecureString>(S(text)));
}

// One field each of the Text, Secret and Notes kinds. The user field must stay first: tests take
// element 0 for one-field revisions, and the duplicate case expects its id in the refusal.
std::vector<FormFieldDefinition> login_fields() {
  return {{"user", "User", FormFieldKind::Text, true},
          {"password", "Password", FormFieldKind::Secret, false},
          {"notes", "Notes", FormFieldKind::Notes, false}};
}

// Holds no forms yet. No signing key is installed here and the tests still commit on such a
// handle; only handles opened from existing bytes or storage get one installed.
Tarnel fresh() {
  return Tarnel::create_with_options(kKey, {});
}

std::vector<uint8_t> image_of(const Tarnel& t) {
  return t.try_to_bytes().value();
}

// The opened handle gets a newly generated owner signing key, since several tests go on to commit
// through it. The forms are not read here; that happens at the first form read.
Tarnel reopen_bytes(std::vector<uint8_t> bytes) {
  auto back = Tarnel::open_bytes_with_key_options(std::move(bytes), kKey, {});
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
  back->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  return std::move(*back);
}

// Goes through the serialized image, so nothing in memory is shared with t. Callers commit or
// compact first, which makes the comparison one of stored state.
Tarnel reopen(const Tarnel& t) {
  return reopen_bytes(image_of(t));
}

// Compares the bare text exactly and prints message() only as a diagnostic. ASSERT_FALSE returns
// from this helper, not from the calling test, so a call that wrongly succeeds is reported and the
// remaining cases still run.
template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r.has_value()) << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().message();
  EXPECT_EQ(r.error().text(), text);
}

// The prefix keeps the sensitivity visible: a plain "pw" gives "P=pw" and a secret one "S=pw", so
// a value that changed kind on the way through a file shows up in a comparison. The secret's text
// is copied into a string inside the callback, while the view is valid.
std::string value_text(const model::FormFieldValue& v) {
  if (const std::string* p = v.value.plain_text()) return "P=" + *p;
  return "S=" + (*v.value.secret_value())
                    ->with_text([](std::string_view s) { return std::string(s); })
                    .value();
}

// Every definition as "type/revision alias name [field ids]" and every record as "path name
// type/revision {field=value}", for comparing whole states.
std::vector<std::string> snapshot(const TarnelCore& t) {
  // Labels, descriptions and the last flag of a field are not part of the lines, so a test that
  // cares about them must check them itself. The record of with_login_record, for example, gives
  // "/a Bank", its type id with "/1", and then "{user=P=ann password=S=pw }".
  std::vector<std::string> out;
  auto latest = t.latest_form_definitions();
  EXPECT_TRUE(latest.has_value()) << (latest ? "" : latest.error().message());
  if (!latest) return out;
  for (const FormDefinition& d : *latest) {
    // The latest definitions serve only to find the type ids; each type's full revision list is
    // then written out, so a lost or altered old revision is seen too.
    const auto revisions = t.list_form_definition_revisions(d.type_id).value();
    for (const FormDefinition& r : revisions) {
      std::string line =
          r.type_id.text() + "/" + std::to_string(r.revision) + " " + r.alias + " " + r.name + " [";
      for (const auto& f : r.fields)
        line += f.id + ":" + std::to_string(static_cast<int>(f.kind)) + " ";
      out.push_back(line + "]");
    }
  }
  const auto records = t.list_form_records().value();
  for (const auto& record : records) {
    std::string line = record.path.text() + " " + record.name + " " + record.type_id.text() + "/" +
                       std::to_string(record.revision) + " {";
    for (const auto& v : record.values)
      line += v.id + "=" + value_text(v) + " ";
    out.push_back(line + "}");
  }
  return out;
}

// A tarnel with the login form and one record at /a holding a user and a password.
Tarnel with_login_record() {
  // Left uncommitted, so the caller decides when the first commit happens. The steps use EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Tarnel t = fresh();
  EXPECT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeA), "login", "Login", "", login_fields()));
  EXPECT_TRUE(t.create_form_record(P("/a"), "login", "Bank"));
  EXPECT_TRUE(t.set_form_field(P("/a"), "user", plain("ann")));
  EXPECT_TRUE(t.set_form_field_secret(P("/a"), "password", S("pw")));
  return t;
}

TEST(FormDefinitions, RevisionsNumberUpAndKeepTheFirstAlias) {
  Tarnel t = fresh();
  EXPECT_TRUE(t.latest_form_definitions().value().empty());
  auto first = t.define_form_with_description("login", "", "", login_fields());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_TRUE(t.forms().dirty());
  // Defining under an alias that is already there is not refused: it revises that alias's type,
  // here from revision 1 to 2, with a shorter field list.
  auto second = t.define_form_with_description("login", "Login", "two", {login_fields()[0]});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->type_id, first->type_id);
  EXPECT_EQ(second->revision, 2u);
  // Under a given id, an existing type takes its next revision and keeps its alias.
  auto third =
      t.define_form_with_type_id_and_description(first->type_id, "other", "n", "d", login_fields());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->revision, 3u);
  EXPECT_EQ(third->alias, "login");
  auto fourth = t.revise_form_definition(first->type_id, "n4", "", login_fields());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->revision, 4u);

  auto revisions = t.list_form_definition_revisions(first->type_id).value();
  ASSERT_EQ(revisions.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(revisions[i].revision, i + 1);
  EXPECT_EQ(revisions[1].fields.size(), 1u);
  // An unknown type is no error for these two readers: the list comes back empty and the single
  // lookup gives nullopt. Resolution, further down, refuses with NotFound instead.
  EXPECT_TRUE(t.list_form_definition_revisions(T(kTypeB)).value().empty());
  EXPECT_EQ(t.latest_form_definition_by_type(first->type_id).value()->revision, 4u);
  EXPECT_EQ(t.latest_form_definition_by_type(T(kTypeB)).value(), std::nullopt);

  // Resolution by alias and by type id in any case gives the latest revision.
  std::string upper = first->type_id.text();
  // Only the hex letters change; digits and hyphens stay as they are, so the result is still
  // shaped like a type id.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& text : {std::string("login"), upper, first->type_id.text()}) {
    auto resolved = t.resolve_form_definition(text);
    ASSERT_TRUE(resolved) << text;
    EXPECT_EQ(resolved->revision, 4u);
    EXPECT_EQ(resolved->name, "n4");
  }
  // Aliases are case-sensitive; a type id text never looks at aliases.
  expect_error(t.resolve_form_definition("Login"), ErrorKind::NotFound, "form alias Login");
  // The text has the shape of a type id, so the refusal speaks of a form type and not of an alias,
  // with the id in lower case.
  expect_error(t.resolve_form_definition("0B0B0B0B-0000-4000-8000-00000000000B"),
               ErrorKind::NotFound, "form type 0b0b0b0b-0000-4000-8000-00000000000b");
  EXPECT_EQ(t.latest_form_definitions().value().size(), 1u);
}

TEST(FormDefinitions, RefusalsChangeNothing) {
  Tarnel t = fresh();
  ASSERT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeA), "login", "", "", login_fields()));
  // Clears the dirty flag that the definition above set. Without this commit the check at the end
  // could not tell whether a refused call had marked the forms as changed.
  ASSERT_TRUE(t.commit());
  const auto before = snapshot(t);
  auto dup = login_fields();
  dup.push_back(dup[0]);
  const std::string control = std::string("a") + '\x01';
  struct Case {
    std::string alias;
    std::string name;
    std::vector<FormFieldDefinition> fields;
    ErrorKind kind;
    std::string text;
  };
  // The two long names sit one byte past separate limits: 1048577 is over the 1048576 bytes a name
  // may have, while 65536 passes that limit and fails the 65535 of a stored text. The refusal
  // texts differ, so each case shows which check answered.
  const std::vector<Case> cases = {
      {"card", "", {}, ErrorKind::InvalidInput, "form definition requires at least one field"},
      {"card", "", dup, ErrorKind::InvalidInput, "duplicate form field id: user"},
      {"card",
       "",
       {{"9x", "", FormFieldKind::Text, false}},
       ErrorKind::InvalidInput,
       "invalid form field id: 9x"},
      {"card",
       "",
       {{"x", control, FormFieldKind::Text, false}},
       ErrorKind::InvalidInput,
       "form field label contains unsupported control characters"},
      {"card", control, login_fields(), ErrorKind::InvalidInput,
       "form name contains unsupported control characters"},
      {"card", std::string(1048577, 'n'), login_fields(), ErrorKind::SecurityLimitExceeded,
       "form name exceeds 1048576 bytes"},
      // Storable in memory but not in the tree, whose texts have 16-bit lengths.
      {"card", std::string(65536, 'n'), login_fields(), ErrorKind::SecurityLimitExceeded,
       "form text exceeds 65535 bytes"},
      {"1card", "", login_fields(), ErrorKind::InvalidInput, "invalid form alias: 1card"},
      // Shaped like a type id: it could never be resolved as an alias.
      {"abcdefab-cdef-abcd-efab-cdefabcdefab", "", login_fields(), ErrorKind::InvalidInput,
       "invalid form alias: abcdefab-cdef-abcd-efab-cdefabcdefab"},
      // A revision of an existing type is checked as strictly as a new one.
      {"login", "", {}, ErrorKind::InvalidInput, "form definition requires at least one field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(t.define_form_with_description(c.alias, c.name, "", c.fields), c.kind, c.text);
  }
  // Giving the type id explicitly does not get round the alias rule for a new type.
  expect_error(t.define_form_with_type_id_and_description(
                   T(kTypeB), "abcdefab-cdef-abcd-efab-cdefabcdefab", "", "", login_fields()),
               ErrorKind::InvalidInput, "invalid form alias: abcdefab-cdef-abcd-efab-cdefabcdefab");
  // Revising needs an existing type, whereas defining under an unused type id creates it at
  // revision 1.
  expect_error(t.revise_form_definition(T(kTypeB), "", "", login_fields()), ErrorKind::NotFound,
               "form type " + std::string(kTypeB));
  EXPECT_FALSE(t.forms().dirty());
  EXPECT_EQ(snapshot(t), before);
}

// Two types can share an alias only because each is defined under its own id; defining by alias
// would have revised the first. From then on each call that must pick one type by that alias is
// refused, the defining one included, and only the type id still works.
TEST(FormDefinitions, AnAliasOfTwoTypesIsAmbiguous) {
  Tarnel t = fresh();
  ASSERT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeA), "login", "", "", login_fields()));
  ASSERT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeB), "login", "", "", login_fields()));
  ASSERT_TRUE(t.commit());
  const auto before = snapshot(t);
  const std::string text = "form alias login is ambiguous; use a form type id";
  expect_error(t.resolve_form_definition("login"), ErrorKind::InvalidOperation, text);
  expect_error(t.define_form_with_description("login", "", "", login_fields()),
               ErrorKind::InvalidOperation, text);
  expect_error(t.create_form_record(P("/r"), "login", "r"), ErrorKind::InvalidOperation, text);
  EXPECT_FALSE(t.forms().dirty());
  EXPECT_EQ(snapshot(t), before);
  EXPECT_EQ(t.resolve_form_definition(kTypeB).value().type_id, T(kTypeB));
}

TEST(FormDefinitions, NoRevisionFollowsTheLargestOne) {
  Tarnel t = fresh();
  // Puts the largest revision in directly, as reaching it by revising would take 4294967295 calls.
  // The raw insert accepts it with no lower revisions present. One more would wrap a 32-bit number
  // to 0, so the next revision must be refused.
  auto last = validated_definition(T(kTypeA), "login", UINT32_MAX, "", "", login_fields());
  ASSERT_TRUE(last);
  ASSERT_TRUE(
      t.set_form_definition_value(toc::definition_key(T(kTypeA), UINT32_MAX), std::move(*last)));
  expect_error(t.revise_form_definition(T(kTypeA), "", "", login_fields()),
               ErrorKind::SecurityLimitExceeded, "form revision exceeds 4294967295");
  EXPECT_EQ(t.list_form_definition_revisions(T(kTypeA)).value().size(), 1u);
  // Raw inserts take only keys the tree can be read back with.
  expect_error(
      t.set_form_definition_value(
          "r/x", validated_definition(T(kTypeA), "login", 1, "", "", login_fields()).value()),
      ErrorKind::InvalidInput, "invalid form definition key: r/x");
}

TEST(FormRecords, CreateSetAndRead) {
  Tarnel t = fresh();
  ASSERT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeA), "login", "", "", login_fields()));
  // The parent must exist in the entry namespace.
  expect_error(t.create_form_record(P("/dir/r"), "login", "r"), ErrorKind::NotFound, "/dir");
  // Creating a record does not make missing parents, unlike moving one, so the directory has to be
  // made first.
  ASSERT_TRUE(t.create_dir(P("/dir"), false));
  // The surrounding spaces are kept in the stored name. Only a name made of nothing but whitespace
  // counts as empty, as the " \t " case below shows.
  auto made = t.create_form_record(P("/dir/r"), "login", "  Bank  ");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "  Bank  ");
  EXPECT_EQ(made->revision, 1u);
  EXPECT_TRUE(made->values.empty());
  expect_error(t.create_form_record(P("/dir/r"), "login", "again"), ErrorKind::AlreadyExists,
               "/dir/r");
  expect_error(t.create_form_record(P("/s"), "login", " \t "), ErrorKind::InvalidInput,
               "form record name cannot be empty");
  expect_error(t.create_form_record(P("/s"), "card", "s"), ErrorKind::NotFound, "form alias card");
  // A record and a file share a path without seeing each other.
  ASSERT_TRUE(t.add_file_with_permissions(P("/dir/r"), std::vector<uint8_t>{1, 2}, 0644, false));
  EXPECT_TRUE(t.get_form_record(P("/dir/r")).value().has_value());

  // The notes are set before the user on purpose: values stay in the order in which they were
  // first set, not in the order of the definition. That is why notes is still at index 0 after its
  // second set and password is at index 2.
  ASSERT_TRUE(t.set_form_field(P("/dir/r"), "notes", plain("first")));
  ASSERT_TRUE(t.set_form_field(P("/dir/r"), "user", plain("ann")));
  ASSERT_TRUE(t.set_form_field_secret(P("/dir/r"), "password", S("pw")));
  // Setting again replaces the value where it was.
  ASSERT_TRUE(t.set_form_field(P("/dir/r"), "notes", plain("second")));
  auto record = t.get_form_record(P("/dir/r")).value().value();
  ASSERT_EQ(record.values.size(), 3u);
  EXPECT_EQ(record.values[0].id, "notes");
  EXPECT_EQ(value_text(record.values[0]), "P=second");
  EXPECT_EQ(record.values[0].label, "Notes");
  EXPECT_EQ(value_text(record.values[2]), "S=pw");
  EXPECT_EQ(value_text(t.get_form_field(P("/dir/r"), "password").value().value()), "S=pw");
  // Reading an unknown field or a missing record gives an empty result, while setting either is
  // refused.
  EXPECT_EQ(t.get_form_field(P("/dir/r"), "other").value(), std::nullopt);
  EXPECT_EQ(t.get_form_field(P("/nothing"), "user").value(), std::nullopt);

  const auto before = snapshot(t);
  struct Case {
    std::string path;
    std::string field;
    FormValue value;
    ErrorKind kind;
    std::string text;
  };
  const std::string sensitivity =
      "form field value sensitivity does not match the field definition";
  // The secret of 0x1F000, that is 126976 bytes, is far above 65535 and yet gets the page size
  // refusal: the limit on plain texts is not the one that stops it, the size of the whole entry
  // is.
  const std::vector<Case> cases = {
      {"/dir/r", "password", plain("pw"), ErrorKind::InvalidOperation, sensitivity},
      {"/dir/r", "user", secret("ann"), ErrorKind::InvalidOperation, sensitivity},
      {"/dir/r", "nope", plain("x"), ErrorKind::InvalidInput, "unknown form field: nope"},
      {"/dir/r", "-bad", plain("x"), ErrorKind::InvalidInput, "invalid form field id: -bad"},
      {"/none", "user", plain("x"), ErrorKind::NotFound, "form record /none"},
      // Each text within the tree's 16-bit lengths, the record as a whole within one leaf.
      {"/dir/r", "notes", plain(std::string(65536, 'n')), ErrorKind::SecurityLimitExceeded,
       "form text exceeds 65535 bytes"},
      {"/dir/r", "password", secret(std::string(0x1F000, 's')), ErrorKind::SecurityLimitExceeded,
       "form entry exceeds maximum page size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(t.set_form_field(P(c.path), c.field, c.value), c.kind, c.text);
  }
  EXPECT_EQ(snapshot(t), before);

  // A record takes the latest revision when a field is set; dropped fields still read back but
  // cannot be set.
  ASSERT_TRUE(t.revise_form_definition(T(kTypeA), "", "", {login_fields()[0]}));
  EXPECT_EQ(t.get_form_record(P("/dir/r")).value()->revision, 1u);
  ASSERT_TRUE(t.set_form_field(P("/dir/r"), "user", plain("bob")));
  EXPECT_EQ(t.get_form_record(P("/dir/r")).value()->revision, 2u);
  EXPECT_EQ(value_text(t.get_form_field(P("/dir/r"), "password").value().value()), "S=pw");
  expect_error(t.set_form_field(P("/dir/r"), "notes", plain("x")), ErrorKind::InvalidInput,
               "unknown form field: notes");
}

TEST(FormRecords, ARecordGrowsOnlyAsFarAsOneLeafHolds) {
  Tarnel t = fresh();
  std::vector<FormFieldDefinition> fields;
  // Four fields are needed because one value alone cannot fill a leaf: each is held to 65535
  // bytes.
  for (int i = 0; i < 4; ++i)
    fields.push_back({"f" + std::to_string(i), "", FormFieldKind::Notes, false});
  ASSERT_TRUE(t.define_form_with_type_id_and_description(T(kTypeA), "big", "", "", fields));
  ASSERT_TRUE(t.create_form_record(P("/r"), "big", "r"));
  // Each value fits its text length; the fourth would take the record past one leaf.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(t.set_form_field(P("/r"), "f" + std::to_string(i), plain(std::string(40000, 'x'))));
  // Three values make 120000 bytes and fit; a fourth of the same size would make 160000. The
  // refusal comes when the field is set, not at the commit, so the handle never holds a record
  // that the tree cannot store.
  expect_error(t.set_form_field(P("/r"), "f3", plain(std::string(40000, 'x'))),
               ErrorKind::SecurityLimitExceeded, "form entry exceeds maximum page size");
  // The refused value left f3 unset and the record usable: 120000 and 2000 bytes still fit in one
  // leaf.
  ASSERT_TRUE(t.set_form_field(P("/r"), "f3", plain(std::string(2000, 'x'))));
  // What was accepted commits.
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(snapshot(reopen(t)), snapshot(t));
}

TEST(FormRecords, MovesAreAllOrNothing) {
  Tarnel t = with_login_record();
  ASSERT_TRUE(t.create_form_record(P("/b"), "login", "B"));
  ASSERT_TRUE(t.create_form_record(P("/c"), "login", "C"));
  ASSERT_TRUE(t.commit());
  // Maps path to name, which is enough to follow who went where. Along the way it checks that each
  // listed record is found under its own path, so a move that changed the key but not the path
  // inside the record, or the reverse, would fail.
  auto names = [&] {
    std::map<std::string, std::string> out;
    const auto records = t.list_form_records().value();
    for (const auto& r : records) {
      EXPECT_EQ(r.path, t.get_form_record(r.path).value()->path);
      out[r.path.text()] = r.name;
    }
    return out;
  };
  using Moves = std::vector<Forms::Move>;
  // A swap, and a chain into a new directory.
  ASSERT_TRUE(t.move_form_records(Moves{{P("/a"), P("/b")}, {P("/b"), P("/a")}}));
  EXPECT_EQ(names(),
            (std::map<std::string, std::string>{{"/a", "B"}, {"/b", "Bank"}, {"/c", "C"}}));
  ASSERT_TRUE(t.move_form_records(Moves{{P("/b"), P("/n/c")}, {P("/c"), P("/d")}}));
  EXPECT_TRUE(t.is_dir(P("/n")));
  EXPECT_EQ(names(),
            (std::map<std::string, std::string>{{"/a", "B"}, {"/d", "C"}, {"/n/c", "Bank"}}));
  EXPECT_EQ(value_text(t.get_form_field(P("/n/c"), "password").value().value()), "S=pw");
  // Brings the forms back to not dirty, which the checks for moves without effect and for refused
  // moves rely on.
  ASSERT_TRUE(t.commit());

  // Onto itself, or nothing at all: no change.
  ASSERT_TRUE(t.move_form_records(Moves{{P("/a"), P("/a")}}));
  ASSERT_TRUE(t.move_form_records(Moves{}));
  EXPECT_FALSE(t.forms().dirty());

  const auto before = names();
  // Moves create missing parent directories in the entry namespace, so comparing the forms alone
  // would not show a directory left behind by a refused move.
  const auto entries = t.entries();
  struct Case {
    Moves moves;
    ErrorKind kind;
    std::string text;
  };
  // In three of the cases the first pair could be carried out on its own and only the second is at
  // fault, so a move that applied pairs as it went would leave a trace.
  const std::vector<Case> cases = {
      {{{P("/a"), P("/x")}, {P("/a"), P("/y")}},
       ErrorKind::InvalidInput,
       "a form record cannot be moved more than once"},
      {{{P("/a"), P("/x")}, {P("/d"), P("/x")}}, ErrorKind::AlreadyExists, "/x"},
      {{{P("/a"), P("/d")}}, ErrorKind::AlreadyExists, "/d"},
      // The first pair would make /new/deep; the refusal of the second takes it back.
      {{{P("/a"), P("/new/deep/a")}, {P("/missing"), P("/z")}},
       ErrorKind::NotFound,
       "form record /missing"},
      {{{P("/a"), P("/x")}, {P("/d"), TarnelPath::root()}}, ErrorKind::InvalidPath, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(t.move_form_records(c.moves), c.kind, c.text);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(t.entries(), entries);
    EXPECT_FALSE(t.forms().dirty());
  }
  // Added after the loop because it changes the entries compared there. A record may share its
  // path with a file, but a file cannot be its parent.
  ASSERT_TRUE(t.add_file_with_permissions(P("/f"), std::vector<uint8_t>{1}, 0644, false));
  expect_error(t.move_form_records(Moves{{P("/a"), P("/f/a")}}), ErrorKind::InvalidOperation,
               "/f is not a directory");
}

TEST(FormRecords, DeletedRecordsLeaveTheTree) {
  Tarnel t = with_login_record();
  ASSERT_TRUE(t.create_form_record(P("/b"), "login", "B"));
  ASSERT_TRUE(t.commit());
  expect_error(t.delete_form_record(P("/none")), ErrorKind::NotFound, "form record /none");
  expect_error(t.delete_form_record(TarnelPath::root()), ErrorKind::InvalidPath, "/");
  ASSERT_TRUE(t.delete_form_record(P("/a")));
  EXPECT_EQ(t.get_form_record(P("/a")).value(), std::nullopt);
  ASSERT_TRUE(t.commit());
  Tarnel back = reopen(t);
  ASSERT_EQ(back.list_form_records().value().size(), 1u);
  EXPECT_EQ(back.list_form_records().value()[0].path, P("/b"));

  // Goes on from the reopened handle, so this deletion works on a tree read from the file and not
  // on maps that were built in memory.
  ASSERT_TRUE(back.delete_form_record(P("/b")));
  ASSERT_TRUE(back.commit());
  // Definitions stay: the tree keeps the one there is.
  Tarnel last = reopen(back);
  EXPECT_TRUE(last.list_form_records().value().empty());
  EXPECT_EQ(last.latest_form_definitions().value().size(), 1u);
}

TEST(Forms, SurviveCommitReopenAndCompaction) {
  Tarnel t = with_login_record();
  ASSERT_TRUE(t.commit());
  const auto first = snapshot(t);
  // One line for the only definition revision and one for the only record.
  ASSERT_EQ(first.size(), 2u);
  // Read through a const handle: the first read loads the tree.
  const Tarnel back = reopen(t);
  // Opening does not read the form tree. The snapshot on the next line loads it, even through a
  // const handle.
  EXPECT_FALSE(back.forms().loaded());
  EXPECT_EQ(snapshot(back), first);
  EXPECT_TRUE(back.forms().loaded());

  // A commit that touches no form leaves their tree where it was.
  const uint64_t root = t.commit_state().form_root;
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.commit_state().form_root, root);

  // Compaction carries uncommitted forms too.
  ASSERT_TRUE(t.set_form_field_secret(P("/a"), "password", S("pw2")));
  ASSERT_TRUE(t.create_form_record(P("/d/b"), "login", "B"));
  const auto second = snapshot(t);
  ASSERT_TRUE(t.compact());
  EXPECT_FALSE(t.forms().dirty());
  EXPECT_EQ(snapshot(t), second);
  EXPECT_EQ(snapshot(reopen(t)), second);
}

// The leaf offsets and the internal node offsets of the handle's form tree.
struct TreePages {
  std::vector<uint64_t> leaves;
  std::vector<uint64_t> internal;
};

// Goes through the handle's loaded tree, so it is called after a commit on a handle that has
// already worked with its forms. The leaves are compared by index later, which relies on their
// being collected in the same order each time.
TreePages pages_of(const Tarnel& t) {
  TreePages out;
  std::vector<const toc::FormLeaf*> leaves;
  t.forms().tree()->collect_leaves(leaves);
  for (const auto* leaf : leaves)
    out.leaves.push_back(leaf->page_offset);
  t.forms().tree()->collect_internal_offsets(out.internal);
  return out;
}

// Checks one whole page from offset. A page that a commit has replaced must be all zero bytes in
// the image, not just unreferenced.
bool zeroed(const std::vector<uint8_t>& image, uint64_t offset) {
  return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + kPage),
                     [](uint8_t b) { return b == 0; });
}

TEST(FormTree, ACommitRewritesOnlyTheChangedLeafAndThePathAboveIt) {
  Tarnel t = fresh();
  ASSERT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeA), "login", "", "", login_fields()));
  // Records of 30 KiB: about four to a leaf, a tree of two levels.
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 gives every name three digits, so the order of the paths as text is the
    // order of the numbers: /r100 first, /r139 last, and /r120 in the middle of the tree.
    const TarnelPath path = P("/r" + std::to_string(100 + i));
    ASSERT_TRUE(t.create_form_record(path, "login", "r"));
    ASSERT_TRUE(t.set_form_field(path, "notes", plain(std::string(30000, 'a'))));
  }
  ASSERT_TRUE(t.commit());
  const TreePages old_pages = pages_of(t);
  ASSERT_GE(old_pages.leaves.size(), 8u);
  // A single internal node means that it is the root, so the path above any changed leaf is
  // exactly one page. The growth bounds below depend on this.
  ASSERT_EQ(old_pages.internal.size(), 1u);

  // The same in this handle and in one that read the tree from the file.
  Tarnel other = reopen(t);
  // Both handles start from the same committed image and so from the same old offsets. The second
  // one has to take those offsets from the file, and would write the whole tree anew if it did not
  // keep them on reading.
  for (Tarnel* h : {&t, &other}) {
    const uint64_t before = image_of(*h).size();
    ASSERT_TRUE(h->set_form_field(P("/r120"), "user", plain("changed")));
    ASSERT_TRUE(h->commit());
    const auto image = image_of(*h);
    // One leaf and the root, plus the small pages of the commit itself.
    EXPECT_GE(image.size() - before, 2 * kPage);
    EXPECT_LT(image.size() - before, 3 * kPage);

    const TreePages now = pages_of(*h);
    // The short new user value must not split a leaf, or the comparison by index below would pair
    // up the wrong leaves.
    ASSERT_EQ(now.leaves.size(), old_pages.leaves.size());
    size_t replaced = 0;
    for (size_t i = 0; i < now.leaves.size(); ++i) {
      // An unchanged leaf keeps both its offset and its bytes. A leaf with a new offset has been
      // written elsewhere, and its old page must be wiped.
      if (now.leaves[i] == old_pages.leaves[i]) {
        EXPECT_FALSE(zeroed(image, old_pages.leaves[i])) << i;
        continue;
      }
      ++replaced;
      EXPECT_TRUE(zeroed(image, old_pages.leaves[i])) << i;
    }
    EXPECT_EQ(replaced, 1u);
    // The root is rewritten even though only a leaf changed, since one of the leaves it leads to
    // now lies at another offset.
    EXPECT_NE(now.internal[0], old_pages.internal[0]);
    EXPECT_TRUE(zeroed(image, old_pages.internal[0]));
    EXPECT_EQ(value_text(reopen(*h).get_form_field(P("/r120"), "user").value().value()),
              "P=changed");
  }

  // A large record in the first leaf splits it: the leaves shift and the level above is built
  // anew.
  ASSERT_TRUE(t.create_form_record(P("/a"), "login", "first"));
  ASSERT_TRUE(t.set_form_field(P("/a"), "notes", plain(std::string(60000, 'b'))));
  ASSERT_TRUE(t.delete_form_record(P("/r139")));
  ASSERT_TRUE(t.commit());
  Tarnel again = reopen(t);
  EXPECT_EQ(again.list_form_records().value().size(), 40u);
  EXPECT_EQ(again.get_form_record(P("/r139")).value(), std::nullopt);
  EXPECT_EQ(snapshot(again), snapshot(t));

  // Every record deleted: the definition is left in one leaf, and every old page is wiped.
  const TreePages last = pages_of(t);
  const auto records = t.list_form_records().value();
  for (const auto& record : records)
    ASSERT_TRUE(t.delete_form_record(record.path));
  ASSERT_TRUE(t.commit());
  const auto image = image_of(t);
  EXPECT_EQ(pages_of(t).leaves.size(), 1u);
  for (uint64_t offset : last.leaves)
    EXPECT_TRUE(zeroed(image, offset));
  for (uint64_t offset : last.internal)
    EXPECT_TRUE(zeroed(image, offset));
}

// Form commits in steady state reuse what the commit before freed: the file stops growing by
// the tree's pages.
TEST(FormTree, LaterCommitsWriteTheirNodesIntoSlotsEarlierCommitsFreed) {
  Tarnel t = fresh();
  ASSERT_TRUE(
      t.define_form_with_type_id_and_description(T(kTypeA), "login", "", "", login_fields()));
  for (int i = 0; i < 40; ++i) {
    const TarnelPath path = P("/r" + std::to_string(100 + i));
    ASSERT_TRUE(t.create_form_record(path, "login", "r"));
    ASSERT_TRUE(t.set_form_field(path, "notes", plain(std::string(30000, 'a'))));
  }
  ASSERT_TRUE(t.commit());
  uint64_t first_len = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(t.set_form_field(P("/r120"), "user", plain("round " + std::to_string(round))));
    ASSERT_TRUE(t.commit());
    const uint64_t len = image_of(t).size();
    // The first round is the baseline: no form page has been replaced before it, so there are no
    // slots to reuse and the file may still grow by a leaf and a root.
    if (round == 0) first_len = len;
    // Only the small pages of the commit itself are added.
    if (round > 0) {
      // The bound is on the total growth since round 0. By round 5 it must be under 5 pages, while
      // appending a leaf and a root each time would add 10. The difference is unsigned, so a file
      // that became shorter than the baseline would fail here too.
      EXPECT_LT(len - first_len, static_cast<uint64_t>(round) * kPage);
    }
  }
  EXPECT_EQ(value_text(reopen(t).get_form_field(P("/r120"), "user").value().value()), "P=round 5");
}

TEST(FormTree, ADamagedTreeFailsTheReadAndLeavesTheMapsUnloaded) {
  Tarnel t = with_login_record();
  ASSERT_TRUE(t.commit());
  auto bytes = image_of(t);
  // Flips one bit past the header of the form tree's root page, leaving the rest of the file as it
  // was.
  bytes[t.commit_state().form_root + file_format::kPageHeaderSize + 8] ^= 0x40;
  auto back = Tarnel::open_bytes_with_key_options(bytes, kKey, {});
  // Opening still succeeds because the forms are read only on demand; the damage shows at the
  // first read.
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->list_form_records());
  // If the failed read marked the maps as loaded, the next call would find them empty and report
  // that there is no such record instead of an error.
  EXPECT_FALSE(back->forms().loaded());
  EXPECT_FALSE(back->get_form_record(P("/a")));
}

TEST(FormTree, AFailedCommitRestoresTheHandle) {
  Tarnel base = with_login_record();
  ASSERT_TRUE(base.create_form_record(P("/drop"), "login", "D"));
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);

  for (FaultOp op : {FaultOp::Write, FaultOp::ShortWrite, FaultOp::Sync}) {
    // The n-th operation of the kind fails, with n rising from 1. The loop has no upper bound: it
    // ends at the first n that the commit never reaches, so each point of failure is tried without
    // the test knowing how many there are.
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(static_cast<int>(op));
      auto store = FailingStore::over_bytes(old_image, op, n);
      auto t = Tarnel::open_storage_with_secret_key(
          StorageBackend(store), page_api::SecureVec::try_from_slice(kKey).value(), {});
      ASSERT_TRUE(t.has_value());
      t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
      // The four changes cover a replaced secret, a deletion, a new record and a new revision, so
      // a restore that forgot one kind of change would show in the snapshot.
      ASSERT_TRUE(t->set_form_field_secret(P("/a"), "password", S("new")));
      ASSERT_TRUE(t->delete_form_record(P("/drop")));
      ASSERT_TRUE(t->create_form_record(P("/added"), "login", "A"));
      ASSERT_TRUE(t->revise_form_definition(T(kTypeA), "Login 2", "", login_fields()));
      // Taken before the commit, so it describes the uncommitted changes, which must survive a
      // failure in memory and then reach the file.
      const auto wanted = snapshot(*t);
      const auto state = t->commit_state();
      auto r = t->commit();
      if (!store->failed()) {
        ASSERT_TRUE(r) << r.error().message();
        break;
      }
      ASSERT_FALSE(r);
      if (t->failed_write()) continue;  // past the point where the handle may retry
      // The handle must still describe the last good commit while its forms stay dirty. If the
      // flag were cleared, the retry would leave the form tree as it was and lose the changes.
      EXPECT_EQ(t->commit_state(), state);
      EXPECT_TRUE(t->forms().dirty());
      EXPECT_EQ(snapshot(*t), wanted);
      // The store fails only once: the next commit writes everything.
      ASSERT_TRUE(t->commit());
      // Reads the bytes under the failing store instead of asking the handle, so it is the stored
      // file that must hold the wanted state. The cast relies on over_bytes wrapping a
      // MemoryStore.
      EXPECT_EQ(snapshot(reopen_bytes(static_cast<storage::MemoryStore&>(store->inner()).bytes())),
                wanted);
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
