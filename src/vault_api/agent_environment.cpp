/*
 * Reads environment variables as checked text and derives base directories from them. Each
 * function narrows the one before: text must be UTF-8, and a path must also not be empty.
 */
#include "vault_api/agent_environment.h"

#include <span>

#include "page_api/secure_string.h"

namespace tarnel::vault {

std::optional<std::string> text_variable(const platform::Environment& env, const char* name) {
  auto value = env.get(name);
  if (!value) return std::nullopt;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value->data()),
                                       value->size());
  if (!page_api::is_utf8(bytes)) return std::nullopt;
  return value;
}

std::optional<std::string> path_variable(const platform::Environment& env, const char* name) {
  auto value = text_variable(env, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> home_directory(const platform::Environment& env) {
  if (auto home = path_variable(env, "HOME")) return home;
  return env.user_home();
}

std::optional<std::string> xdg_base_directory(const platform::Environment& env,
                                              const char* variable, std::string_view below_home,
                                              std::optional<std::string> home) {
  auto value = path_variable(env, variable);
  // A relative value falls through to the home directory, as an unset one does.
  if (value && value->front() == '/') return value;
  if (!home) return std::nullopt;
  std::string base = std::move(*home);
  // A home that is given must not be empty, since back() needs a character. The test keeps "/"
  // from becoming "//.config".
  if (base.back() != '/') base += '/';
  base += below_home;
  return base;
}

}  // namespace tarnel::vault
