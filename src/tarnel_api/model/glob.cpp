#include "tarnel_api/model/glob.h"

#include <vector>

#include "crypto/unicode.h"
#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::model {

namespace {

bool glob_chars_accepted(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8(text, pos);
    if (c.scalar == kInvalidScalar || is_rejected_path_char(c.scalar)) return false;
    pos += c.length;
  }
  return true;
}

bool glob_components_accepted(std::string_view text) noexcept {
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<std::string_view> split_keep_empty(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Length of the character at pos; a byte that starts no valid sequence counts as one
// character, so that any text can be matched.
size_t char_length(std::string_view text, size_t pos) noexcept {
  return decode_utf8(text, pos).length;
}

}  // namespace

Result<std::string> validate_glob(std::string_view glob) {
  auto refuse = [&] { return std::unexpected(Error::invalid_path(utf8_lossy(glob))); };
  if (glob.empty() || glob.size() > kMaxGlobBytes) return refuse();
  if (glob[0] == '/') return refuse();
  if (!glob_chars_accepted(glob)) return refuse();
  if (!glob_components_accepted(glob)) return refuse();
  if (is_ascii(glob)) return std::string(glob);
  std::optional<std::string> nfc = crypto::to_nfc(glob);
  if (!nfc) return refuse();
  return std::move(*nfc);
}

bool glob_match_component(std::string_view pattern, std::string_view text) noexcept {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += char_length(text, t);
      continue;
    }
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
      continue;
    }
    if (p < pattern.size()) {
      const size_t pl = char_length(pattern, p);
      const size_t tl = char_length(text, t);
      if (pl == tl && pattern.substr(p, pl) == text.substr(t, tl)) {
        p += pl;
        t += tl;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    mark += char_length(text, mark);
    t = mark;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool glob_match_parts(std::span<const std::string_view> glob,
                      std::span<const std::string_view> path) {
  // Consecutive "**" components match exactly what one does.
  std::vector<std::string_view> g;
  g.reserve(glob.size());
  for (std::string_view part : glob) {
    if (part == "**" && !g.empty() && g.back() == "**") continue;
    g.push_back(part);
  }
  // The left-to-right search with "**" backtracking, memoised as a table over (glob
  // position, path position) and filled from the end: next[j] holds the answer for glob
  // position i + 1, row[j] for i. Time is bounded by glob length times path length.
  const size_t n = path.size();
  std::vector<char> next(n + 1, 0);
  std::vector<char> row(n + 1, 0);
  next[n] = 1;  // no glob left: match exactly when no path is left
  for (size_t i = g.size(); i-- > 0;) {
    if (g[i] == "**") {
      row[n] = next[n];
      for (size_t j = n; j-- > 0;)
        row[j] = static_cast<char>(next[j] || row[j + 1]);
    } else {
      row[n] = 0;
      for (size_t j = 0; j < n; ++j) {
        row[j] = static_cast<char>(next[j + 1] && glob_match_component(g[i], path[j]));
      }
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

bool glob_matches(std::string_view glob, std::string_view path) {
  const std::vector<std::string_view> g = split_keep_empty(glob);
  const std::vector<std::string_view> p = split_keep_empty(path);
  return glob_match_parts(g, p);
}

}  // namespace tarnel::model
