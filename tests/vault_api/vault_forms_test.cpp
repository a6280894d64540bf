// The vault's form definitions: defining and revising through the vault, resolving, and the
// seven built-in forms, checked against the table in tests/vectors/vault_forms.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vault_api/vault_form_templates.h"
#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using model::FormDefinition;
using model::FormFieldDefinition;
using model::FormFieldKind;
using model::FormTypeId;
using testing::secret;

// Checks form definitions from two sides: the built-in templates against a golden table on disk,
// and a live vault that seeds, defines, revises, lists and resolves forms. Templates, listings and
// resolved forms are all rendered by table_of(), so a single string comparison covers type ids,
// aliases, names and fields. Descriptions and revisions are not in that text and are checked on
// their own. Where a call must not write, the container's digest is compared, and a second opening
// of the vault shows what really reached the disk.
constexpr std::string_view kLoginTypeId = "00000000-0000-4000-8000-000000000001";

// The table as written down from the form list, without its comment lines.
std::string golden_table() {
  // A file that cannot be opened gives an empty string, which callers have to tell apart from a
  // real table.
  std::ifstream in(std::string(TARNEL_VECTORS_DIR) + "/vault_forms/default_forms.tsv");
  std::string line;
  std::string out;
  // getline removes the line end and it is added back, so the text ends in a newline like
  // table_of()'s output whether or not the file does.
  while (std::getline(in, line))
    if (!line.starts_with("#")) out += line + "\n";
  return out;
}

// Definitions in the golden table's form: every form line first, then every field line.
std::string table_of(const std::vector<FormDefinition>& forms) {
  // Two streams let one pass over the forms gather both sections, which are joined at the end.
  std::ostringstream heads;
  std::ostringstream fields;
  for (const FormDefinition& d : forms) {
    heads << "form\t" << d.type_id.text() << '\t' << d.alias << '\t' << d.name << '\n';
    for (const FormFieldDefinition& f : d.fields) {
      // Field lines stand apart from their form's line, so each repeats the alias to say which
      // form it belongs to.
      fields << "field\t" << d.alias << '\t' << f.id << '\t' << f.label << '\t'
             << model::form_field_kind_name(f.kind) << '\t' << (f.required ? "yes" : "no") << '\n';
    }
  }
  return heads.str() + fields.str();
}

std::vector<FormDefinition> templates_as_definitions() {
  std::vector<FormDefinition> out;
  for (const DefaultFormTemplate& t : default_form_templates()) {
    // An empty description and revision 1 are what seeding is expected to store, so these values
    // match a freshly seeded form. Unwrapping the type id also makes a malformed template id stop
    // the test.
    out.push_back(FormDefinition{FormTypeId::create(t.type_id).value(), std::string(t.alias),
                                 std::string(t.name), "", form_fields_of(t), 1});
  }
  return out;
}

// The smallest definition that is accepted: one optional text field. Tests vary only its id, to
// tell revisions apart or to provoke a refusal.
std::vector<FormFieldDefinition> one_field(std::string id) {
  return {FormFieldDefinition{std::move(id), "Label", FormFieldKind::Text, false}};
}

class VaultFormsTest : public testing::VaultOperationsTest {
 protected:
  // The container's bytes as a digest: unchanged bytes mean no commit was made.
  std::string file_digest() {
    // The whole container is read, so a commit anywhere in it shows, not just one that touches
    // form records.
    const std::string bytes = testing::read_text(v().container_path());
    return testing::digest_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
};

TEST(VaultFormTemplates, AreExactlyTheSevenBuiltInFormsOfTheTable) {
  const std::string golden = golden_table();
  // Stops here when the table could not be read, which would otherwise look like a mismatch in
  // every line.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(table_of(templates_as_definitions()), golden);
}

TEST_F(VaultFormsTest, SeedingDefinesTheSevenFormsOnceAtRevisionOne) {
  // The result counts the definitions added by this call, not those present: 7 on an empty vault,
  // 0 when repeated.
  EXPECT_EQ(v().seed_default_form_definitions().value(), 7u);
  auto listed = v().list_form_definitions().value();
  // Listed by type id, which is the table's order.
  EXPECT_EQ(table_of(listed), golden_table());
  for (const FormDefinition& d : listed) {
    EXPECT_EQ(d.revision, 1u) << d.alias;
    EXPECT_EQ(d.description, "") << d.alias;
  }

  // Seeding again must find all seven in place and skip the commit altogether, not write the same
  // definitions as revision 2.
  const std::string file_before = file_digest();
  EXPECT_EQ(v().seed_default_form_definitions().value(), 0u);
  EXPECT_EQ(file_digest(), file_before);

  // What was seeded is durable: another opening of the vault sees the same forms.
  auto again = VaultDirectory::open_or_create(v().dir(), secret("vault pw"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(table_of(again->list_form_definitions().value()), golden_table());
  EXPECT_EQ(again->seed_default_form_definitions().value(), 0u);
}

TEST_F(VaultFormsTest, AUserFormUnderABuiltInAliasKeepsThatTemplateOut) {
  const FormDefinition mine =
      v().define_form_with_description("login", "My login", "mine", one_field("user")).value();
  // A form defined by alias is given a type id of its own, even when its alias is that of a
  // built-in form.
  EXPECT_NE(mine.type_id.text(), kLoginTypeId);
  // Seven templates less the one whose alias is taken. The user's form then brings the listing
  // back to 7.
  EXPECT_EQ(v().seed_default_form_definitions().value(), 6u);
  const FormDefinition login = v().resolve_form_definition("login").value();
  EXPECT_EQ(login.type_id, mine.type_id);
  EXPECT_EQ(login.name, "My login");
  EXPECT_EQ(login.revision, 1u);
  EXPECT_EQ(v().list_form_definitions().value().size(), 7u);
  // The template that was kept out is not stored under its fixed id either, so looking it up by id
  // finds nothing.
  EXPECT_EQ(v().resolve_form_definition(kLoginTypeId).error().kind(), model::ErrorKind::NotFound);
}

TEST_F(VaultFormsTest, SeededFormsResolveByAliasAndByTypeId) {
  ASSERT_EQ(v().seed_default_form_definitions().value(), 7u);
  // One lookup takes both kinds of key: text shaped like a type id is treated as an id, other text
  // as an alias.
  const FormDefinition by_alias = v().resolve_form_definition("login").value();
  const FormDefinition by_id = v().resolve_form_definition(kLoginTypeId).value();
  EXPECT_EQ(by_alias.type_id.text(), kLoginTypeId);
  EXPECT_EQ(table_of({by_id}), table_of({by_alias}));
  // Type ids are taken in either case.
  EXPECT_EQ(v().resolve_form_definition("00000000-0000-4000-8000-00000000000A").error().kind(),
            model::ErrorKind::NotFound);

  const FormDefinition note = v().resolve_form_definition("secure-note").value();
  ASSERT_EQ(note.fields.size(), 2u);
  EXPECT_TRUE(note.fields[0].required && note.fields[1].required);
  // The alias and the display name differ here, which shows that the alias is what resolves.
  EXPECT_EQ(v().resolve_form_definition("profile").value().name, "Profile Document");
}

TEST_F(VaultFormsTest, DefiningAgainMakesTheNextRevisionAndKeepsTheOldOnes) {
  const FormDefinition first =
      v().define_form_with_description("door", "Door", "front", one_field("code")).value();
  const FormDefinition second =
      v().define_form_with_description("door", "Door v2", "", one_field("pin")).value();
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(second.revision, 2u);
  // An alias already in use leads to the same type id with the revision raised by one, not to a
  // second form.
  EXPECT_EQ(second.type_id, first.type_id);

  // A fixed type id that already has a definition keeps its alias for the next revision.
  const FormDefinition third =
      v().define_form_with_type_id(first.type_id, "other", "Door v3", one_field("key")).value();
  // The "other" passed to the call is ignored, because the type id already belongs to "door".
  EXPECT_EQ(third.alias, "door");
  EXPECT_EQ(third.revision, 3u);
  EXPECT_EQ(third.description, "");

  // Revisions come oldest first, so index i holds revision i + 1. Each keeps its own name,
  // description and fields.
  const auto revisions = v().list_form_definition_revisions(first.type_id).value();
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[0].name, "Door");
  EXPECT_EQ(revisions[0].description, "front");
  EXPECT_EQ(revisions[1].fields[0].id, "pin");
  EXPECT_EQ(revisions[2].name, "Door v3");
  const auto latest = v().list_form_definitions().value();
  // The plain listing gives one entry per form, its newest revision, although three are stored.
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].revision, 3u);
  EXPECT_EQ(v().resolve_form_definition("door").value().name, "Door v3");
  // A type id without definitions has an empty history, not an error.
  EXPECT_TRUE(
      v().list_form_definition_revisions(FormTypeId::create(kLoginTypeId).value()).value().empty());
}

TEST_F(VaultFormsTest, ARefusedDefinitionChangesNothing) {
  // One accepted form, so the refusals have existing state that they could damage.
  ASSERT_TRUE(v().define_form_with_description("door", "Door", "", one_field("code")));
  const std::string file_before = file_digest();
  struct Case {
    const char* why;
    std::string alias;
    std::string name;
    std::vector<FormFieldDefinition> fields;
  };
  // The same id text is refused as an alias here but accepted as a type id further down. "9lives"
  // fails for its leading digit. In the last case the two fields differ in label, kind and
  // requirement, so the shared id alone is what makes them clash.
  const std::vector<Case> cases = {
      {"an alias shaped like a type id could never be resolved as an alias",
       std::string(kLoginTypeId), "Login", one_field("a")},
      {"an alias outside the identifier rule", "two words", "Name", one_field("a")},
      {"an empty alias", "", "Name", one_field("a")},
      {"no fields", "empty", "Name", {}},
      {"a field id outside the identifier rule", "bad-field", "Name", one_field("9lives")},
      {"two fields with one id",
       "twice",
       "Name",
       {FormFieldDefinition{"a", "A", FormFieldKind::Text, false},
        FormFieldDefinition{"a", "B", FormFieldKind::Secret, true}}},
  };
  for (const Case& c : cases) {
    auto defined = v().define_form_with_description(c.alias, c.name, "", c.fields);
    EXPECT_FALSE(defined) << c.why << ": " << (defined ? defined->alias : "");
    // The error is read only when there is one; a definition wrongly accepted has already been
    // reported above.
    if (!defined) {
      EXPECT_EQ(defined.error().kind(), model::ErrorKind::InvalidInput) << c.why;
    }
  }
  // Goes through the entry point with a fixed type id. Id, alias and field are all acceptable, so
  // the control character in the name is the sole reason to refuse.
  auto fixed = v().define_form_with_type_id(FormTypeId::create(kLoginTypeId).value(), "login",
                                            "bell\a", one_field("a"));
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().kind(), model::ErrorKind::InvalidInput);
  // A single comparison covers every refusal so far, since any commit among them would have
  // changed the digest.
  EXPECT_EQ(file_digest(), file_before);
  EXPECT_EQ(v().list_form_definitions().value().size(), 1u);
  // Nothing refused was left staged for the next change to commit.
  ASSERT_TRUE(v().define_form_with_description("gate", "Gate", "", one_field("code")));
  auto again = VaultDirectory::open_or_create(v().dir(), secret("vault pw"));
  ASSERT_TRUE(again) << again.error().message();
  const auto listed = again->list_form_definitions().value();
  // "door" and "gate" alone: the commit of "gate" brought none of the refused definitions with it.
  ASSERT_EQ(listed.size(), 2u);
}

}  // namespace
}  // namespace tarnel::vault
