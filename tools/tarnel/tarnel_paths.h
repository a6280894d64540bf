#pragma once

// Path texts on both sides: lexical normalisation of absolute paths, joining tarnel paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::tool {

// The non-empty "/"-separated components of a path.
std::vector<std::string> path_components(std::string_view path);

// An absolute path with every ".", ".." and repeated "/" removed ("/" for the root).
std::string normalize_absolute(std::string_view path);

// parent joined with name as a tarnel path ("/" + name at the root).
std::string join_tarnel(std::string_view parent, std::string_view name);

// The tarnel path a command line names: a leading "/" is added when missing, then it is
// normalised.
std::string tarnel_path_argument(std::string_view text);

// path with root's prefix removed ("" for root itself), or nothing when path is not root or
// below it.
std::optional<std::string> below(std::string_view path, std::string_view root);

// The last component of a host path ("src" for "a/src/").
std::string host_basename(std::string_view path);

// The absolute host path of a command-line path, its last component not followed.
std::optional<std::string> absolute_host_path(std::string_view path);

}  // namespace tarnel::tool
