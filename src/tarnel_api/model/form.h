#pragma once

// Forms: type ids, field kinds, definitions and values.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "page_api/secure_string.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::model {

// The identifier of a form type: 36 bytes of lower-case hexadecimal digits and "-". Made by
// the system as a random UUID text; given by callers with the "-" anywhere.
class FormTypeId {
 public:
  // Exactly 36 bytes, each a hexadecimal digit (either case) or "-"; letters are lowered.
  [[nodiscard]] static Result<FormTypeId> create(std::string_view text);
  // A fresh random tarnel id in its text form; an entropy failure is Io.
  [[nodiscard]] static Result<FormTypeId> new_random();

  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const FormTypeId&, const FormTypeId&) = default;
  friend std::strong_ordering operator<=>(const FormTypeId& a, const FormTypeId& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  explicit FormTypeId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The kind of a form field; on disk a kind is stored as its number plus one.
enum class FormFieldKind : uint8_t {
  Text = 0,
  Secret = 1,
  Url = 2,
  Email = 3,
  Date = 4,
  Month = 5,
  Notes = 6,
  Number = 7,
};

inline constexpr uint8_t kFormFieldKindCount = 8;

// "Text", "Secret", ... "Number".
std::string_view form_field_kind_name(FormFieldKind kind) noexcept;
// The kind of a number 0 to 7; none for any other number.
std::optional<FormFieldKind> form_field_kind_from_number(uint8_t number) noexcept;

struct FormFieldDefinition {
  std::string id;
  std::string label;
  FormFieldKind kind = FormFieldKind::Text;
  bool required = false;  // kept and returned; no check enforces it
};

// One revision of a form type.
struct FormDefinition {
  FormTypeId type_id;
  std::string alias;
  std::string name;
  std::string description;
  std::vector<FormFieldDefinition> fields;
  uint32_t revision = 1;
};

// A field's value: plain text, or a secret in secure memory. Copies of a secret value share
// one secure buffer; its text is only ever read inside a read access.
class FormValue {
 public:
  using SharedSecret = std::shared_ptr<const page_api::SecureString>;

  static FormValue plain(std::string text) { return FormValue(std::move(text)); }
  static FormValue secret(SharedSecret value) { return FormValue(std::move(value)); }

  bool is_secret() const noexcept { return std::holds_alternative<SharedSecret>(value_); }
  // The text of a plain value; null for a secret.
  const std::string* plain_text() const noexcept { return std::get_if<std::string>(&value_); }
  // The secret of a secret value; null for a plain one.
  const SharedSecret* secret_value() const noexcept { return std::get_if<SharedSecret>(&value_); }

 private:
  explicit FormValue(std::string text) : value_(std::move(text)) {}
  explicit FormValue(SharedSecret value) : value_(std::move(value)) {}
  std::variant<std::string, SharedSecret> value_;
};

struct FormFieldValue {
  std::string id;
  std::string label;
  FormFieldKind kind = FormFieldKind::Text;
  FormValue value;
};

// A form record at a tarnel path, following one revision of its type.
struct FormRecord {
  TarnelPath path;
  std::string name;
  FormTypeId type_id;
  std::string alias;
  uint32_t revision = 1;
  std::vector<FormFieldValue> values;
};

// Every form text: at most 1 MiB and no unsupported control character; label names the text
// in messages ("form name", "form description", "form field label", ...).
[[nodiscard]] Status validate_text(std::string_view text, std::string_view label);

// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits, "_" or "-".
[[nodiscard]] Result<std::string> validate_identifier(std::string_view text,
                                                      std::string_view label);
[[nodiscard]] Result<std::string> validate_form_alias(std::string_view alias);
[[nodiscard]] Result<std::string> validate_form_field_id(std::string_view id);

// A form text that is not only white space; kept exactly as given.
[[nodiscard]] Result<std::string> validate_form_record_name(std::string_view name);

// The value rules of a kind; an empty text passes for every kind.
[[nodiscard]] Status validate_kind_text(FormFieldKind kind, std::string_view text);

// YYYY-MM-DD with a real Gregorian day, or YYYY-MM when month_only is set.
[[nodiscard]] Status validate_fixed_date(std::string_view text, bool month_only);

// A secret value only for the Secret kind and a plain one only for the others, then the
// kind's text rules (a secret is read in place inside a read access).
[[nodiscard]] Status validate_form_value(FormFieldKind kind, const FormValue& value);

}  // namespace tarnel::model
