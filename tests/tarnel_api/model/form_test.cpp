/*
 * Tests the rules for forms: type ids, field kinds, identifiers, names and field values, and how
 * records share secrets. validate_form_value first asks whether a value is plain or secret as its
 * field kind demands and then looks at the text, whose rules are tested directly through
 * validate_kind_text. Refusals are compared through message(), which carries the prefix of the
 * error kind, or through text(), which leaves it out. Size limits are tested at the last accepted
 * length and one byte beyond.
 */
#include "tarnel_api/model/form.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::model {
namespace {

TEST(FormTypeId, CreateAndRandom) {
  // Uppercase digits are accepted and stored in lowercase, so ids that differ only in case become
  // equal.
  EXPECT_EQ(FormTypeId::create("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")->text(),
            "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  // Length and characters are what counts: 36 digits without a hyphen pass, and so do 36 hyphens,
  // so the places of the hyphens are not checked.
  EXPECT_TRUE(FormTypeId::create(std::string(36, 'f')).has_value());
  EXPECT_TRUE(FormTypeId::create(std::string(36, '-')).has_value());
  // One character short, one too many, then two of the right length with a character that is
  // neither a hex digit nor a hyphen.
  for (const std::string& bad : {std::string(35, 'a'), std::string(37, 'a'),
                                 std::string(35, 'a').append("g"), std::string(36, ' ')}) {
    auto id = FormTypeId::create(bad);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), "invalid input: invalid form type id: " + bad);
  }
  auto random = FormTypeId::new_random();
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(random->text().size(), 36u);
  // In a UUID, index 14 is the version digit, and 4 marks a random one.
  EXPECT_EQ(random->text()[14], '4');
  // create accepts the generated text and leaves it unchanged, so a new id is already in its
  // stored lowercase form.
  EXPECT_EQ(FormTypeId::create(random->text())->text(), random->text());
  EXPECT_NE(random->text(), FormTypeId::new_random()->text());
}

TEST(FormFieldKind, NamesAndNumbers) {
  // The position in this list is the number of the kind. It must grow together with
  // kFormFieldKindCount, or the loop would read past its end.
  const char* names[] = {"Text", "Secret", "Url", "Email", "Date", "Month", "Notes", "Number"};
  for (uint8_t n = 0; n < kFormFieldKindCount; ++n) {
    auto kind = form_field_kind_from_number(n);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(form_field_kind_name(*kind), names[n]);
  }
  EXPECT_FALSE(form_field_kind_from_number(8).has_value());
}

TEST(FormTexts, IdentifiersAndRecordNames) {
  // 128 characters is the longest accepted identifier; 129 is refused below.
  for (const std::string& ok : {std::string("_x"), std::string("a-b"), std::string(128, 'i')}) {
    EXPECT_EQ(*validate_identifier(ok, "form alias"), ok);
  }
  // A digit or hyphen may follow but not lead, hence "1a" and "-a" fail while "a-b" passes. Dots
  // and spaces are refused anywhere.
  for (const std::string& bad : {std::string(""), std::string(129, 'i'), std::string("1a"),
                                 std::string("-a"), std::string("a.b"), std::string("a b"),
                                 // a valid identifier, but read as a type id wherever it is used
                                 std::string("abcdef00-1111-2222-3333-444444444444")}) {
    EXPECT_EQ(validate_form_alias(bad).error().message(),
              "invalid input: invalid form alias: " + bad);
  }
  EXPECT_EQ(validate_form_field_id("a.b").error().text(), "invalid form field id: a.b");

  EXPECT_EQ(validate_form_record_name("   ").error().message(),
            "invalid input: form record name cannot be empty");
  EXPECT_EQ(validate_form_record_name("").error().text(), "form record name cannot be empty");
  // Blankness is judged by Unicode white space, not just ASCII, so the three-byte ideographic
  // space counts as empty too.
  EXPECT_EQ(validate_form_record_name("\t\xE3\x80\x80").error().text(),  // tab, U+3000
            "form record name cannot be empty");
  // A leading space beside other text is kept: the name is checked, not trimmed.
  EXPECT_EQ(*validate_form_record_name(" Bank"), " Bank");
  EXPECT_EQ(validate_form_record_name("a\x01").error().text(),
            "form record name contains unsupported control characters");

  EXPECT_TRUE(validate_text(std::string(1048576, 't'), "form name").has_value());
  // Being too long is a security limit error and not invalid input, so callers that look at the
  // kind must expect both from this check.
  EXPECT_EQ(validate_text(std::string(1048577, 't'), "form name").error().message(),
            "security limit exceeded: form name exceeds 1048576 bytes");
  // The bytes C2 80 are U+0080, a control character outside ASCII, so the check has to work on
  // decoded characters and not on single bytes.
  EXPECT_EQ(validate_text("\xC2\x80", "form description").error().message(),
            "invalid input: form description contains unsupported control characters");
}

TEST(FormValues, KindRules) {
  const std::string url_prefix = "url form field values must start with http:// or https://";
  // The rule is loose: some text on both sides of an @ and no white space, including the no-break
  // space. A second @ is accepted.
  const std::string email = "email form field value is not a valid email address";
  // The shape is judged before the numbers: two digits each for month and day, hyphens between,
  // and nothing after. "2024-1-01" therefore gets this text and not the one about the month.
  const std::string date_shape = "date form field value must use YYYY-MM-DD";
  const std::string date_month = "date form field value month is invalid";
  // Follows the Gregorian leap rule: 2024 divides by 4 and has a 29 February, 1900 divides by 100
  // but not by 400 and has none, and 2000 and 0000 divide by 400 and have one. Day 0 is refused as
  // well.
  const std::string date_day = "date form field value day is invalid";
  const std::string month_shape = "month form field value must use YYYY-MM";
  const std::string month_month = "month form field value month is invalid";
  // A number has an optional sign, digits on at least one side of an optional point, and an
  // optional exponent that needs a digit of its own. Infinity and NaN count as numbers. The range
  // is not checked: 1e999 passes though it exceeds what a double can hold.
  const std::string number = "number form field value is not numeric";
  struct Case {
    FormFieldKind kind;
    std::string text;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {FormFieldKind::Text, "anything \xE2\x80\x8B", ""},
      {FormFieldKind::Notes, "line\nline", ""},
      {FormFieldKind::Secret, "s3cret", ""},
      {FormFieldKind::Url, "http://", ""},
      {FormFieldKind::Url, "https://example.org/x", ""},
      {FormFieldKind::Url, "HTTP://example.org", url_prefix},
      {FormFieldKind::Url, "ftp://example.org", url_prefix},
      {FormFieldKind::Url, "http:/", url_prefix},
      {FormFieldKind::Email, "a@b", ""},
      {FormFieldKind::Email, "a@b@c", ""},
      {FormFieldKind::Email, "@b", email},
      {FormFieldKind::Email, "a@", email},
      {FormFieldKind::Email, "ab", email},
      {FormFieldKind::Email, "a @b", email},
      {FormFieldKind::Email, "a\xC2\xA0@b", email},  // no-break space
      {FormFieldKind::Date, "2024-02-29", ""},
      {FormFieldKind::Date, "2000-02-29", ""},
      {FormFieldKind::Date, "0000-02-29", ""},
      {FormFieldKind::Date, "2024-12-31", ""},
      {FormFieldKind::Date, "2023-02-29", date_day},
      {FormFieldKind::Date, "1900-02-29", date_day},
      {FormFieldKind::Date, "2024-04-31", date_day},
      {FormFieldKind::Date, "2024-01-00", date_day},
      {FormFieldKind::Date, "2024-13-01", date_month},
      {FormFieldKind::Date, "2024-00-10", date_month},
      {FormFieldKind::Date, "2024-1-01", date_shape},
      {FormFieldKind::Date, "2024/01/01", date_shape},
      {FormFieldKind::Date, "2024-01-01 ", date_shape},
      {FormFieldKind::Month, "2024-12", ""},
      {FormFieldKind::Month, "2024-13", month_month},
      {FormFieldKind::Month, "2024-12-01", month_shape},
      {FormFieldKind::Month, "2024-1x", month_shape},
      {FormFieldKind::Number, "1", ""},
      {FormFieldKind::Number, "-1.5", ""},
      {FormFieldKind::Number, ".5", ""},
      {FormFieldKind::Number, "5.", ""},
      {FormFieldKind::Number, "1e10", ""},
      {FormFieldKind::Number, "1E-3", ""},
      {FormFieldKind::Number, "+inf", ""},
      {FormFieldKind::Number, "-Infinity", ""},
      {FormFieldKind::Number, "NaN", ""},
      {FormFieldKind::Number, "1e999", ""},
      {FormFieldKind::Number, ".", number},
      {FormFieldKind::Number, "e5", number},
      {FormFieldKind::Number, "1e", number},
      {FormFieldKind::Number, "1e+", number},
      {FormFieldKind::Number, "0x10", number},
      {FormFieldKind::Number, "1,5", number},
      {FormFieldKind::Number, " 1", number},
      {FormFieldKind::Number, "1.2.3", number},
      {FormFieldKind::Number, "+", number},
      {FormFieldKind::Number, "infx", number},
  };
  for (const auto& c : cases) {
    // Names the kind and text in a failure message, since all cases run through the same lines.
    SCOPED_TRACE(std::string(form_field_kind_name(c.kind)) + " " + c.text);
    auto v = validate_kind_text(c.kind, c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().message();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(v.error().text(), c.refusal);
    }
  }
  // Empty text passes for each kind, even Date and Url, so a blank field is not refused by these
  // rules.
  for (uint8_t n = 0; n < kFormFieldKindCount; ++n) {
    EXPECT_TRUE(validate_kind_text(*form_field_kind_from_number(n), "").has_value());
  }
  EXPECT_TRUE(validate_kind_text(FormFieldKind::Text, std::string(1048576, 'x')).has_value());
  // This text is no date either, so the limit error shows that the length is checked before the
  // shape.
  EXPECT_EQ(validate_kind_text(FormFieldKind::Date, std::string(1048577, 'x')).error().message(),
            "security limit exceeded: form field value exceeds 1048576 bytes");
}

FormValue secret_value(std::string_view text) {
  auto s = page_api::SecureString::try_from_slice(text);
  // EXPECT_TRUE is used because the ASSERT macros of gtest return without a value and so need a
  // void function.
  EXPECT_TRUE(s.has_value());
  return FormValue::secret(std::make_shared<const page_api::SecureString>(std::move(*s)));
}

TEST(FormValues, SensitivityAndSecrets) {
  const char* mismatch =
      "invalid operation: form field value sensitivity does not match the field definition";
  // The sensitivity check comes before any text rule.
  EXPECT_EQ(validate_form_value(FormFieldKind::Text, secret_value("x\x01")).error().message(),
            mismatch);
  // The mismatch works both ways: a plain value in a secret field is refused as well as a secret
  // in a plain one.
  EXPECT_EQ(validate_form_value(FormFieldKind::Secret, FormValue::plain("x")).error().message(),
            mismatch);
  EXPECT_TRUE(validate_form_value(FormFieldKind::Secret, secret_value("pa55")).has_value());
  EXPECT_TRUE(validate_form_value(FormFieldKind::Url, FormValue::plain("http://a")).has_value());
  EXPECT_EQ(validate_form_value(FormFieldKind::Url, FormValue::plain("a")).error().text(),
            "url form field values must start with http:// or https://");
  // The ban on control characters holds for secrets too; 7F is the delete character.
  EXPECT_EQ(validate_form_value(FormFieldKind::Secret, secret_value("a\x7F")).error().text(),
            "form field value contains unsupported control characters");

  // C3 opens a two-byte UTF-8 sequence whose second byte is absent. Building the string from a
  // SecureVec does not refuse it, so the error appears when the value is validated.
  auto raw = page_api::SecureString(*page_api::SecureVec::try_from_slice(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\xC3"), 1)));
  auto invalid = FormValue::secret(std::make_shared<const page_api::SecureString>(std::move(raw)));
  EXPECT_EQ(validate_form_value(FormFieldKind::Secret, invalid).error().message(),
            "security limit exceeded: secure string is not valid utf-8");
}

TEST(FormRecord, CopiesShareSecrets) {
  FormValue secret = secret_value("pin");
  FormRecord record{*TarnelPath::from_api("/r", true),
                    "Card",
                    *FormTypeId::create(std::string(36, 'a')),
                    "card",
                    1,
                    {{"pin", "PIN", FormFieldKind::Secret, secret},
                     {"note", "Note", FormFieldKind::Notes, FormValue::plain("n")}}};
  // Copies the list of values, so replacing the note in the copy leaves the original's "n" alone.
  // The secret sits behind a shared pointer, and both records refer to the same one.
  FormRecord copy = record;
  copy.values[1] = {"note", "Note", FormFieldKind::Notes, FormValue::plain("changed")};
  EXPECT_EQ(*record.values[1].value.plain_text(), "n");
  // get() compares addresses and not contents: copying a record must not put a second copy of the
  // secret in memory.
  EXPECT_EQ(copy.values[0].value.secret_value()->get(),
            record.values[0].value.secret_value()->get());
}

}  // namespace
}  // namespace tarnel::model
