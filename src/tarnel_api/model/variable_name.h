#pragma once

// Variable names and their rules.

#include <compare>
#include <string>
#include <string_view>

#include "tarnel_api/model/error.h"

namespace tarnel::model {

// A name's canonical text: a bare name gains a leading "/"; "/"-separated components of ASCII
// letters, digits and "_" (not starting with a digit); 2 to 256 bytes. Refusals are
// InvalidPath naming the whole input.
[[nodiscard]] Result<std::string> validate_variable_name(std::string_view name);

// One component of a name; whole_name is what a refusal names.
[[nodiscard]] Status validate_variable_component(std::string_view component,
                                                 std::string_view whole_name);

// A canonical variable name, ordered as plain bytes.
class VariableName {
 public:
  [[nodiscard]] static Result<VariableName> create(std::string_view name);

  const std::string& text() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }

  friend bool operator==(const VariableName&, const VariableName&) = default;
  friend std::strong_ordering operator<=>(const VariableName& a, const VariableName& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  explicit VariableName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tarnel::model
