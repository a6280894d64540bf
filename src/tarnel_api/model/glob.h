#pragma once

// Glob patterns matched against stored paths.

#include <span>
#include <string>
#include <string_view>

#include "tarnel_api/model/error.h"

namespace tarnel::model {

// A listing glob: relative, 1 to 4096 bytes, the path's character rules, no empty, "." or
// ".." component. Returns the glob unchanged when ASCII, else in NFC; refusals are
// InvalidPath with the glob text.
[[nodiscard]] Result<std::string> validate_glob(std::string_view glob);

// Whether the glob matches the path text. Both are split at every "/" keeping empty pieces;
// "**" as a whole component matches any number of components, "*" any run of characters
// within one component and "?" one character. Runs in time polynomial in both lengths.
bool glob_matches(std::string_view glob, std::string_view path);

// The component matcher behind glob_matches.
bool glob_match_parts(std::span<const std::string_view> glob,
                      std::span<const std::string_view> path);

// One component against one pattern component ("*" and "?" wildcards, no escapes).
bool glob_match_component(std::string_view pattern, std::string_view text) noexcept;

}  // namespace tarnel::model
