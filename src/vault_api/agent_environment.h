#pragma once

// The agent's reading of the environment: the variables it honours and the per-user base
// directories its files live under.

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace tarnel::vault {

// The variable's value when it is set to valid UTF-8; any other value counts as unset.
std::optional<std::string> text_variable(const platform::Environment& env, const char* name);
// The same for a variable that names a file or directory, where an empty value counts as unset
// too (no path is empty).
std::optional<std::string> path_variable(const platform::Environment& env, const char* name);
// HOME, or the user database's home of the effective user when HOME is unset.
std::optional<std::string> home_directory(const platform::Environment& env);
// A base directory of the XDG layout: the variable when it holds an absolute path (others are
// ignored, as the layout says), else below_home under HOME. None without either.
std::optional<std::string> xdg_base_directory(const platform::Environment& env,
                                              const char* variable, std::string_view below_home,
                                              std::optional<std::string> home);

}  // namespace tarnel::vault
