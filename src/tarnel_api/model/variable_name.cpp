/*
 * Checks variable names component by component and gives accepted ones a single spelling with a
 * leading "/". VariableName::create stores just the text that validate_variable_name returns, so a
 * name it makes is canonical. A refusal carries the whole name, passed through utf8_lossy, even
 * when one component is at fault.
 */
#include "tarnel_api/model/variable_name.h"

#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::model {

namespace {

Error refuse(std::string_view name) {
  return Error::invalid_path(utf8_lossy(name));
}

bool is_name_start(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) noexcept {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

}  // namespace

Status validate_variable_component(std::string_view component, std::string_view whole_name) {
  // Any byte of a non-ASCII character fails is_name_char, so no decoding is needed.
  if (component.empty() || !is_name_start(component[0])) {
    return std::unexpected(refuse(whole_name));
  }
  for (char c : component) {
    if (!is_name_char(c)) return std::unexpected(refuse(whole_name));
  }
  return {};
}

Result<std::string> validate_variable_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxVariableNameBytes) return std::unexpected(refuse(name));
  // A bare name is a single component: "a" becomes "/a", but "a/b" is refused here although "/a/b"
  // passes below.
  if (name[0] != '/') {
    if (auto ok = validate_variable_component(name, name); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // The added "/" counts towards the limit, so a bare name of exactly kMaxVariableNameBytes is
    // refused.
    if (name.size() + 1 > kMaxVariableNameBytes) return std::unexpected(refuse(name));
    std::string canonical;
    canonical.reserve(name.size() + 1);
    canonical += '/';
    canonical += name;
    return canonical;
  }
  if (name.size() == 1 || name.back() == '/' || name[1] == '/') {
    return std::unexpected(refuse(name));
  }
  // The length 3 is explicit because the set contains a NUL, which would otherwise end the literal
  // early.
  if (name.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) {
    return std::unexpected(refuse(name));
  }
  size_t start = 1;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Two slashes in a row inside the name give an empty part, which is refused here.
    if (auto ok = validate_variable_component(part, name); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

Result<VariableName> VariableName::create(std::string_view name) {
  auto canonical = validate_variable_name(name);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return VariableName(std::move(*canonical));
}

}  // namespace tarnel::model
