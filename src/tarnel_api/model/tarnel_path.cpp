#include "tarnel_api/model/tarnel_path.h"

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/unicode.h"
#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::model {

namespace {

Error refuse(std::string_view text) {
  return Error::invalid_path(utf8_lossy(text));
}

constexpr bool is_rejected_ascii(unsigned char b) noexcept {
  return b < 0x20 || b == ':' || b == '\\' || b == 0x7F;
}

// False when the text holds a rejected character or is not valid UTF-8.
bool has_only_accepted_chars(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (is_rejected_ascii(b)) return false;
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8(text, pos);
    if (c.scalar == kInvalidScalar || is_rejected_path_char(c.scalar)) return false;
    pos += c.length;
  }
  return true;
}

bool components_valid(std::string_view rest) noexcept {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.size() > kMaxPathComponentBytes || part == "." || part == "..") {
      return false;
    }
    if (++count > kMaxPathComponents) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// What the file-form check makes of each byte.
enum class ByteClass : uint8_t { Plain, Rejected, Slash, NonAscii };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (size_t b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    classes[b] = c >= 0x80              ? ByteClass::NonAscii
                 : c == '/'             ? ByteClass::Slash
                 : is_rejected_ascii(c) ? ByteClass::Rejected
                                        : ByteClass::Plain;
  }
  return classes;
}();

// The file-form checks below in one pass, for ASCII text (nearly every path, and every one a
// contents leaf holds by the million). Every failure it finds fails the full check too; text
// that is not all ASCII is left to the full check (none).
std::optional<bool> ascii_file_path_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  if (text.empty() || text.size() > kMaxPathBytes || *p != '/') return false;
  size_t count = 0;
  for (const auto* q = p + 1;;) {
    const auto* component = q;
    while (q != end && kByteClasses[*q] == ByteClass::Plain)
      ++q;
    if (q != end) {
      const ByteClass c = kByteClasses[*q];
      if (c == ByteClass::NonAscii) return std::nullopt;
      if (c == ByteClass::Rejected) return false;
    }
    const auto len = static_cast<size_t>(q - component);
    if (len == 0 || len > kMaxPathComponentBytes || ++count > kMaxPathComponents) return false;
    if (component[0] == '.' && (len == 1 || (len == 2 && component[1] == '.'))) return false;
    if (q == end) return true;
    ++q;  // past the slash
  }
}

bool path_valid(std::string_view text, bool directory_form) noexcept {
  if (!directory_form) {
    if (auto fast = ascii_file_path_valid(text)) return *fast;
  }
  std::string_view body = text;
  if (directory_form && body.size() > 1) {
    while (!body.empty() && body.back() == '/')
      body.remove_suffix(1);
  }
  if (directory_form) {
    if (body.empty()) return false;
    if (body == "/") return true;
  } else if (body.empty()) {
    return false;
  }
  if (body.size() > kMaxPathBytes) return false;
  if (body[0] != '/' || (body.size() > 1 && body[1] == '/')) return false;
  if (!has_only_accepted_chars(body)) return false;
  if (!directory_form && (body == "/" || body.back() == '/')) return false;
  return components_valid(body.substr(1));
}

}  // namespace

bool is_rejected_path_char(char32_t c) noexcept {
  if (c < 0x80) return is_rejected_ascii(static_cast<unsigned char>(c));
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF);
}

Status validate_tarnel_path(std::string_view text, bool directory_form) {
  if (!path_valid(text, directory_form)) return std::unexpected(refuse(text));
  return {};
}

Result<TarnelPath> TarnelPath::from_api(std::string_view text, bool directory_form) {
  if (is_ascii(text)) {
    if (!path_valid(text, directory_form)) return std::unexpected(refuse(text));
    return TarnelPath(std::string(text));
  }
  std::optional<std::string> nfc = crypto::to_nfc(text);
  if (!nfc) return std::unexpected(refuse(text));
  if (!path_valid(*nfc, directory_form)) return std::unexpected(refuse(*nfc));
  return TarnelPath(std::move(*nfc));
}

Result<TarnelPath> TarnelPath::from_stored(std::string_view text, bool directory_form) {
  if (!path_valid(text, directory_form)) return std::unexpected(refuse(text));
  // Stored text is never rewritten: a decomposed name would be a second spelling of an entry.
  if (!is_ascii(text) && !crypto::is_nfc(text)) return std::unexpected(refuse(text));
  return TarnelPath(std::string(text));
}

const std::string& TarnelPath::empty_text() noexcept {
  static const std::string empty;
  return empty;
}

Result<std::string_view> TarnelPath::as_file_path() const {
  if (!path_valid(text(), false)) return std::unexpected(refuse(text()));
  return std::string_view(text());
}

Result<TarnelPath> TarnelPath::file_path() const {
  if (!path_valid(text(), false)) return std::unexpected(refuse(text()));
  return *this;
}

std::string TarnelPath::descendant_prefix() const {
  std::string_view body = text();
  while (!body.empty() && body.back() == '/')
    body.remove_suffix(1);
  std::string prefix(body);
  prefix += '/';
  return prefix;
}

namespace {

// The length of other's descendant prefix without its final "/"; the prefix is then
// other[0, n) followed by "/".
size_t prefix_body_length(std::string_view other) noexcept {
  while (!other.empty() && other.back() == '/')
    other.remove_suffix(1);
  return other.size();
}

// The rest of path after other's descendant prefix, or none when path is not below other.
std::optional<std::string_view> rest_below(std::string_view path, std::string_view other) noexcept {
  if (path == other) return std::nullopt;
  const size_t n = prefix_body_length(other);
  if (path.size() < n + 1 || path.substr(0, n) != other.substr(0, n) || path[n] != '/') {
    return std::nullopt;
  }
  return path.substr(n + 1);
}

}  // namespace

bool TarnelPath::is_descendant_of(const TarnelPath& other) const noexcept {
  return rest_below(text(), other.text()).has_value();
}

bool TarnelPath::is_direct_child_of(const TarnelPath& other) const noexcept {
  const auto rest = rest_below(text(), other.text());
  return rest && !rest->empty() && rest->find('/') == std::string_view::npos;
}

Result<std::optional<TarnelPath>> TarnelPath::parent() const {
  const size_t slash = text().rfind('/');
  if (slash == std::string::npos) return std::unexpected(refuse(text()));
  if (slash == 0) return std::optional<TarnelPath>();
  // The text before the last "/" of a canonical path is canonical in the file form unless it
  // ends in "/" itself: it is not checked again, as every add and mkdir asks for a parent.
  if (text()[slash - 1] != '/') {
    return std::optional<TarnelPath>(TarnelPath(text().substr(0, slash)));
  }
  auto built = from_api(std::string_view(text()).substr(0, slash), false);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::optional<TarnelPath>(std::move(*built));
}

Status validate_stored_path(std::string_view text) {
  if (!path_valid(text, false) || (!is_ascii(text) && !crypto::is_nfc(text))) {
    return std::unexpected(refuse(text));
  }
  return {};
}

Result<TarnelPath> canonicalize_stored_path(std::string_view text, bool directory_form) {
  return TarnelPath::from_stored(text, directory_form);
}

Status validate_symlink_paths(std::string_view link, std::string_view target) {
  if (auto l = TarnelPath::from_api(link, false); !l) return std::unexpected(std::move(l.error()));
  if (auto t = TarnelPath::from_api(target, false); !t) {
    return std::unexpected(std::move(t.error()));
  }
  return {};
}

}  // namespace tarnel::model
