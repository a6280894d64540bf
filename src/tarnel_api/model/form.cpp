/*
 * Checks the parts of a form: type ids, aliases, field ids, record names and field values. Values
 * go through validate_form_value, which matches secrecy against the field kind and then runs the
 * same text rules on plain and secret text. Those rules begin with validate_text for size, UTF-8
 * and control characters, and the later white-space scans depend on that having passed. Refusals
 * come back as errors; nothing is repaired except the letter case of type ids.
 */
#include "tarnel_api/model/form.h"

#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/security.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::model {

namespace {

bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Callers have checked the text is valid UTF-8.
bool any_white_space(std::string_view text) noexcept {
  // The position advances by the decoded length of each character, so multi-byte spaces such as
  // U+3000 are recognised as one scalar.
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (is_white_space(c.scalar)) return true;
    pos += c.length;
  }
  return false;
}

// Like any_white_space, this needs text already checked as UTF-8. Empty text gives true, which is
// how validate_form_record_name also refuses an empty name.
bool only_white_space(std::string_view text) noexcept {
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!is_white_space(c.scalar)) return false;
    pos += c.length;
  }
  return true;
}

Status refuse_input(std::string text) {
  return std::unexpected(Error::invalid_input(std::move(text)));
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// Only the first argument is folded to lower case, so the word to compare with must already be
// lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A decimal floating-point number: sign, then inf/infinity/nan in any case, or digits with at
// most one "." and an optional exponent. No white space, no hexadecimal forms.
bool is_decimal_number(std::string_view text) noexcept {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view body = text.substr(i);
  // The word must make up everything after the sign: "-inf" is accepted, while "info" falls
  // through and is refused for having no digits.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
      equals_ignoring_case(body, "nan")) {
    return true;
  }
  // Digits on both sides of the dot are counted together, so "5." and ".5" are numbers but "." is
  // not.
  size_t digits = 0;
  bool dot = false;
  for (; i < text.size(); ++i) {
    if (is_ascii_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_ascii_digit(text[i]))
      ++i, ++exponent_digits;
    // An exponent mark needs at least one digit after it: "1e5" passes and "1e" does not.
    if (exponent_digits == 0) return false;
  }
  // Leftover text refuses the number. For "1.2.3" the loop stops at the second dot with i at 3 of
  // 5.
  return i == text.size();
}

// The caller must have checked that both characters exist and are digits.
int two_digits(std::string_view text, size_t at) noexcept {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

int days_in_month(int year, int month) noexcept {
  switch (month) {
    case 2: {
      // Gregorian leap years: 1900 divides by 100 but not by 400 and has 28 days in February,
      // while 2000 has 29.
      const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
      return leap ? 29 : 28;
    }
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

}  // namespace

// Accepts text of the exact id length made of hex digits and dashes, and stores it in lower case
// so that spellings differing only in case give the same id.
Result<FormTypeId> FormTypeId::create(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(Error::invalid_input("invalid form type id: " + utf8_lossy(text)));
  };
  if (text.size() != kFormTypeIdBytes) return refuse();
  std::string lowered(text);
  for (char& c : lowered) {
    if (c != '-' && !is_hex_digit(c)) return refuse();
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return FormTypeId(std::move(lowered));
}

Result<FormTypeId> FormTypeId::new_random() {
  auto id = TarnelId::new_random();
  if (!id) return std::unexpected(std::move(id.error()));
  // The generated text is stored directly, without passing through the checks in create.
  return FormTypeId(id->to_string());
}

std::string_view form_field_kind_name(FormFieldKind kind) noexcept {
  switch (kind) {
    case FormFieldKind::Text:
      return "Text";
    case FormFieldKind::Secret:
      return "Secret";
    case FormFieldKind::Url:
      return "Url";
    case FormFieldKind::Email:
      return "Email";
    case FormFieldKind::Date:
      return "Date";
    case FormFieldKind::Month:
      return "Month";
    case FormFieldKind::Notes:
      return "Notes";
    case FormFieldKind::Number:
      return "Number";
  }
  // Reached only for a value outside the enum. With no default in the switch, compilers can warn
  // when a new kind lacks a name.
  return "Text";
}

std::optional<FormFieldKind> form_field_kind_from_number(uint8_t number) noexcept {
  // The range is checked before the cast, so a stored number without a matching kind yields
  // nothing instead of an unnamed enum value.
  if (number >= kFormFieldKindCount) return std::nullopt;
  return static_cast<FormFieldKind>(number);
}

// The size limit is inclusive and is tested before the scan, so oversized text is refused without
// being read through. Error texts name only the label and never quote the text, which lets secret
// values use this check too.
Status validate_text(std::string_view text, std::string_view label) {
  if (text.size() > kMaxValueBytes) {
    return std::unexpected(Error::security_limit(std::string(label) + " exceeds " +
                                                 std::to_string(kMaxValueBytes) + " bytes"));
  }
  switch (scan_text(text)) {
    case TextFault::None:
      return {};
    case TextFault::InvalidUtf8:
      return refuse_input(std::string(label) + " is not valid utf-8");
    case TextFault::ControlCharacter:
      break;
  }
  return refuse_input(std::string(label) + " contains unsupported control characters");
}

Result<std::string> validate_identifier(std::string_view text, std::string_view label) {
  // The empty test comes first so that text[0] is not read from empty text. "_a-1" is a valid
  // identifier, while "1a" and "-a" fail on their first character.
  bool ok = !text.empty() && text.size() <= kMaxIdentifierBytes &&
            (is_ascii_letter(text[0]) || text[0] == '_');
  for (size_t i = 1; ok && i < text.size(); ++i) {
    const char c = text[i];
    ok = is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-';
  }
  if (!ok) {
    return std::unexpected(
        Error::invalid_input("invalid " + std::string(label) + ": " + utf8_lossy(text)));
  }
  return std::string(text);
}

Result<std::string> validate_form_alias(std::string_view alias) {
  // A text that reads as a type id is always resolved as one: as an alias it could never be
  // found.
  if (FormTypeId::create(alias)) {
    return std::unexpected(Error::invalid_input("invalid form alias: " + utf8_lossy(alias)));
  }
  return validate_identifier(alias, "form alias");
}

Result<std::string> validate_form_field_id(std::string_view id) {
  return validate_identifier(id, "form field id");
}

Result<std::string> validate_form_record_name(std::string_view name) {
  if (auto ok = validate_text(name, "form record name"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // This runs after validate_text because the scan decodes UTF-8. Spaces around a name are kept,
  // and only a name with nothing else in it is refused.
  if (only_white_space(name)) {
    return std::unexpected(Error::invalid_input("form record name cannot be empty"));
  }
  return std::string(name);
}

// Checks the shape first, then the month, then the day; each step relies on the one before.
Status validate_fixed_date(std::string_view text, bool month_only) {
  const size_t length = month_only ? 7 : 10;
  bool shape = text.size() == length;
  for (size_t i = 0; shape && i < length; ++i) {
    // Dashes belong at index 4 and, in a full date, at index 7; the other positions must be
    // digits.
    const bool dash = i == 4 || (!month_only && i == 7);
    shape = dash ? text[i] == '-' : is_ascii_digit(text[i]);
  }
  if (!shape) {
    return refuse_input(month_only ? "month form field value must use YYYY-MM"
                                   : "date form field value must use YYYY-MM-DD");
  }
  const int month = two_digits(text, 5);
  // days_in_month answers 31 for a month it does not know, so the month has to be in range before
  // the day is judged.
  if (month < 1 || month > 12) {
    return refuse_input(std::string(month_only ? "month" : "date") +
                        " form field value month is invalid");
  }
  if (month_only) return {};
  const int year = two_digits(text, 0) * 100 + two_digits(text, 2);
  const int day = two_digits(text, 8);
  // For "2023-02-29" the year is 20 * 100 + 23 = 2023, February has 28 days, and day 29 is
  // refused.
  if (day < 1 || day > days_in_month(year, month)) {
    return refuse_input("date form field value day is invalid");
  }
  return {};
}

Status validate_kind_text(FormFieldKind kind, std::string_view text) {
  if (auto ok = validate_text(text, "form field value"); !ok) return ok;
  // An empty value is accepted for every kind, so the checks below may assume at least one
  // character.
  if (text.empty()) return {};
  switch (kind) {
    case FormFieldKind::Text:
    case FormFieldKind::Secret:
    case FormFieldKind::Notes:
      return {};
    case FormFieldKind::Url:
      if (starts_with(text, "https://") || starts_with(text, "http://")) return {};
      return refuse_input("url form field values must start with http:// or https://");
    case FormFieldKind::Email:
      // This is a light test: "a@b" passes, while "@b", "a@" and "a b@c" are refused.
      if (!any_white_space(text) && text.find('@') != std::string_view::npos &&
          text.front() != '@' && text.back() != '@') {
        return {};
      }
      return refuse_input("email form field value is not a valid email address");
    case FormFieldKind::Date:
      return validate_fixed_date(text, false);
    case FormFieldKind::Month:
      return validate_fixed_date(text, true);
    case FormFieldKind::Number:
      if (is_decimal_number(text)) return {};
      return refuse_input("number form field value is not numeric");
  }
  return {};
}

Status validate_form_value(FormFieldKind kind, const FormValue& value) {
  // A mismatch is refused in both directions: a plain value in a secret field and a secret value
  // in any other field.
  if (value.is_secret() != (kind == FormFieldKind::Secret)) {
    return std::unexpected(Error::invalid_operation(
        "form field value sensitivity does not match the field definition"));
  }
  if (const std::string* plain = value.plain_text()) return validate_kind_text(kind, *plain);
  const FormValue::SharedSecret& secret = *value.secret_value();
  // A missing secret is refused like a failed read, never taken for an empty value.
  if (!secret) return std::unexpected(Error(page_api::Error::CorruptAllocation));
  // The check reads the secret in place; no error text it makes holds any of the value.
  auto checked = secret->with_text([&](std::string_view text) -> Status {
    // Broken UTF-8 in a secret is caught before validate_text sees it, so it is reported as a
    // secure-memory error of kind SecurityLimitExceeded and not as invalid input.
    if (scan_text(text) == TextFault::InvalidUtf8) {
      return std::unexpected(Error(page_api::Error::InvalidUtf8));
    }
    return validate_kind_text(kind, text);
  });
  // The outer result tells whether the secret could be read; the inner one, returned below, is the
  // verdict on its text.
  if (!checked) return std::unexpected(Error(checked.error()));
  return *checked;
}

}  // namespace tarnel::model
