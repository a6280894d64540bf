/*
 * Splits, joins and compares path texts for the tarnel side and the host side. All of it works on
 * the text alone except absolute_host_path, which asks the file system through realpath.
 * normalize_absolute gives the form the rest relies on: one leading slash, single separators, none
 * at the end. below needs both its paths in that form, since a root ending in "/" would match
 * nothing beneath it.
 */
#include "tarnel_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace tarnel::tool {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/')
      ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/')
      ++i;
    if (i > start) out.emplace_back(path.substr(start, i - start));
  }
  return out;
}

std::string normalize_absolute(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& part : path_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the root stays at the root: "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::string join_tarnel(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string tarnel_path_argument(std::string_view text) {
  return normalize_absolute(text.starts_with('/') ? std::string(text) : "/" + std::string(text));
}

std::optional<std::string> below(std::string_view path, std::string_view root) {
  // The root already ends in the slash that the test below looks for after the prefix, so it needs
  // its own case.
  if (root == "/") return path == "/" ? std::string() : std::string(path);
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  // "/ab" starts with "/a" but is not below it; "/a/b" is, and gives "/b" with its slash kept.
  if (path[root.size()] != '/') return std::nullopt;
  return std::string(path.substr(root.size()));
}

std::string host_basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> absolute_host_path(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  const size_t slash = text.rfind('/');
  std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  char resolved[PATH_MAX];
  // Only the parent is resolved, so it must exist while the last component may be missing or a
  // symbolic link.
  if (realpath(parent.c_str(), resolved) == nullptr) return std::nullopt;
  if (name == "." || name == ".." || name.empty() || name == "/") {
    // Nothing to keep unfollowed: the directory itself.
    const std::string whole = normalize_absolute(std::string(resolved) + "/" + name);
    // Taking ".." away as text is right here because resolved holds no symbolic links.
    if (realpath(whole.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
  }
  return normalize_absolute(std::string(resolved) + "/" + name);
}

}  // namespace tarnel::tool
