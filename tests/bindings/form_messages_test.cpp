/*
 * Covers the conversion of form data between protobuf messages and model types. Field lists come
 * in as serialized bytes and are decoded, then each kind name is matched to its enum value;
 * definitions and records go out with the kind as lower-case text. Converting a record reads each
 * secret out of its secure storage, which can fail, so that path returns an error where the
 * definition path cannot. In both directions one bad element fails the whole conversion.
 */
#include "bindings/form_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../page_api/heap_test_support.h"

namespace tarnel::bindings {
namespace {

using model::FormFieldKind;
using model::FormValue;

// The span borrows the string's bytes. Passing a temporary works below because it lives until the
// end of the full expression that decodes it.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Ownership is shared so that a test can keep its own reference to a secret after a form value has
// taken it; the unreadable secret test relies on this to damage the memory behind the value.
FormValue::SharedSecret secret_of(std::string_view text) {
  auto secure = page_api::SecureString::try_from_slice(text);
  EXPECT_TRUE(secure.has_value());
  return std::make_shared<const page_api::SecureString>(std::move(*secure));
}

// Everything but the values is fixed here, and the record test checks these same literals, so
// change both together.
model::FormRecord record_with(std::vector<model::FormFieldValue> values) {
  return {*model::TarnelPath::from_api("/logins/mail", false),
          "Mail",
          *model::FormTypeId::create("0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e27"),
          "login",
          3,
          std::move(values)};
}

TEST(FormMessages, KindTextsMatchTheEightNamesInAnyCase) {
  struct Case {
    const char* text;
    std::optional<FormFieldKind> kind;
  };
  // Case is ignored, but nothing else is: a trailing space, a longer word such as "numbers" or an
  // accented letter gives no kind.
  const Case cases[] = {
      {"text", FormFieldKind::Text},
      {"SECRET", FormFieldKind::Secret},
      {"Url", FormFieldKind::Url},
      {"eMaIl", FormFieldKind::Email},
      {"date", FormFieldKind::Date},
      {"Month", FormFieldKind::Month},
      {"NOTES", FormFieldKind::Notes},
      {"number", FormFieldKind::Number},
      {"", std::nullopt},
      {"text ", std::nullopt},
      {"password", std::nullopt},
      {"T\xC3\xA9xt", std::nullopt},
      {"numbers", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(form_kind(c.text), c.kind) << c.text;
  // Goes through every kind number, so a kind whose text does not parse back to itself fails
  // without needing a row in the table above.
  for (uint8_t n = 0; n < model::kFormFieldKindCount; ++n) {
    const FormFieldKind kind = *model::form_field_kind_from_number(n);
    EXPECT_EQ(form_kind(form_kind_text(kind)), kind);
  }
  EXPECT_EQ(form_kind_text(FormFieldKind::Email), "email");
}

TEST(FormMessages, FieldListsConvertInOrderOrNotAtAll) {
  bindings_proto::FormFieldList list;
  for (const auto& [id, kind, required] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"user", "Text", true}, {"password", "SECRET", false}, {"site", "url", false}}) {
    auto* field = list.add_fields();
    field->set_id(id);
    field->set_label(std::string(id) + " label");
    field->set_kind(kind);
    field->set_required(required);
  }
  // The serialized bytes are gone after this statement, yet the fields are read below, so the
  // result must not point into the input.
  const auto fields = form_fields_from_proto(span_of(list.SerializeAsString()));
  ASSERT_TRUE(fields.has_value()) << fields.error();
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].id, "user");
  EXPECT_EQ((*fields)[0].label, "user label");
  EXPECT_TRUE((*fields)[0].required);
  EXPECT_EQ((*fields)[1].kind, FormFieldKind::Secret);
  EXPECT_FALSE((*fields)[1].required);
  EXPECT_EQ((*fields)[2].kind, FormFieldKind::Url);

  // No bytes are the valid encoding of an empty list, so this is a success with no fields and not
  // an error.
  EXPECT_EQ(form_fields_from_proto({})->size(), 0u);

  // Only the third field is spoiled. The two good ones before it are not returned either, so a
  // caller cannot end up with a shortened form.
  list.mutable_fields(2)->set_kind("");
  EXPECT_EQ(form_fields_from_proto(span_of(list.SerializeAsString())).error(),
            "invalid form field kind");
  // All three bytes have the continuation bit set, so the first tag never ends. The decoder's own
  // description follows the prefix added by the conversion.
  const std::string garbage = "\xFF\xFF\xFF";
  EXPECT_EQ(form_fields_from_proto(span_of(garbage)).error(),
            "invalid form fields protobuf: truncated or overlong tag in FormFieldList");
}

TEST(FormMessages, DefinitionsCopyEveryTextAndNumber) {
  // Alias and name differ only in case, and the two fields differ in kind and in the required
  // flag, so mixing up any of these pairs shows.
  const model::FormDefinition definition{
      *model::FormTypeId::create("0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e27"),
      "login",
      "Login",
      "A web login",
      {{"user", "User", FormFieldKind::Text, true}, {"pin", "PIN", FormFieldKind::Secret, false}},
      7};
  const bindings_proto::FormDefinition out = form_definition_proto(definition);
  EXPECT_EQ(out.type_id(), "0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e27");
  EXPECT_EQ(out.alias(), "login");
  EXPECT_EQ(out.revision(), 7u);
  EXPECT_EQ(out.name(), "Login");
  EXPECT_EQ(out.description(), "A web login");
  ASSERT_EQ(out.fields_size(), 2);
  EXPECT_EQ(out.fields(0).id(), "user");
  EXPECT_EQ(out.fields(0).label(), "User");
  // The kind travels as its lower-case name, the same text that form_kind accepts on the way in.
  EXPECT_EQ(out.fields(0).kind(), "text");
  EXPECT_TRUE(out.fields(0).required());
  EXPECT_EQ(out.fields(1).kind(), "secret");
  EXPECT_FALSE(out.fields(1).required());
}

TEST(FormMessages, RecordsCarryPlainAndSecretValuesInOrder) {
  const model::FormRecord record =
      record_with({{"user", "User", FormFieldKind::Email, FormValue::plain("ada@example.org")},
                   {"password", "Password", FormFieldKind::Secret,
                    FormValue::secret(secret_of("correct horse"))}});
  const auto out = form_record_proto(record);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->path(), "/logins/mail");
  EXPECT_EQ(out->name(), "Mail");
  EXPECT_EQ(out->type_id(), "0f4c6a52-8a4e-4f1e-9d51-3c0a6bdf1e27");
  EXPECT_EQ(out->alias(), "login");
  EXPECT_EQ(out->revision(), 3u);
  ASSERT_EQ(out->values_size(), 2);
  EXPECT_EQ(out->values(0).field_id(), "user");
  EXPECT_EQ(out->values(0).label(), "User");
  EXPECT_EQ(out->values(0).kind(), "email");
  EXPECT_EQ(out->values(0).value(), "ada@example.org");
  EXPECT_FALSE(out->values(0).secret());
  EXPECT_EQ(out->values(1).kind(), "secret");
  // Here the secret has left its secure storage and is ordinary message text, so whoever holds the
  // message has to take care of wiping it.
  EXPECT_EQ(out->values(1).value(), "correct horse");
  EXPECT_TRUE(out->values(1).secret());
}

TEST(FormMessages, ASecretThatCannotBeReadIsAnErrorNotAnEmptyValue) {
  const auto secret = secret_of("correct horse");
  // Damages the memory behind the secret through the reference kept by the test, so that a later
  // read of it fails.
  page_api::testing::flip_global_byte(*secret->bytes().allocation(), 64);
  const model::FormFieldValue value{"password", "Password", FormFieldKind::Secret,
                                    FormValue::secret(secret)};
  const auto converted = form_value_proto(value);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().kind(), ErrorKind::SecurityLimitExceeded);

  // A readable value comes first and the damaged one second: the record fails as a whole, with the
  // same message as the single value, and does not come back with an empty password.
  const auto record = form_record_proto(
      record_with({{"user", "User", FormFieldKind::Text, FormValue::plain("ada")}, value}));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), converted.error().message());
}

}  // namespace
}  // namespace tarnel::bindings
