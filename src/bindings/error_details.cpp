#include "bindings/error_details.h"

#include <vector>

#include "crypto/unicode.h"

namespace tarnel::bindings {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point at `i`; returns its length, or 0 for an ill-formed sequence, with
// `bad` set to the length of its maximal valid prefix (at least 1).
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& bad) noexcept {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
    bad = k + 1;
  }
  return need + 1;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Splits valid UTF-8 at Unicode white space, dropping empty tokens.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    size_t n = decode_one(text, i, cp, bad);
    const bool decoded = n != 0;
    if (!decoded) n = bad;  // cannot happen on valid input; keeps the loop total
    if (decoded && is_white_space(cp)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (crypto::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

uint32_t version_token_number(std::string_view token) noexcept {
  while (!token.empty() && (token.back() < '0' || token.back() > '9'))
    token.remove_suffix(1);
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

bindings_proto::ErrorDetails error_details(std::string_view last_error) {
  std::string message = utf8_lossy(last_error);
  bindings_proto::ErrorDetails details;

  const size_t dot = message.find(". ");
  if (dot != std::string::npos) details.set_detail(message.substr(dot + 2));

  const std::vector<std::string_view> t = tokens(message);
  if (t.size() >= 3 && t[0] == "unsupported" && t[2] == "format") {
    details.set_code("unsupported_format_version");
    details.set_artifact(std::string(t[1]));
    if (t.size() >= 5) details.set_found(version_token_number(t[4]));
    if (t.size() >= 11) details.set_supported(version_token_number(t[10]));
  } else {
    details.set_code("native");
  }
  details.set_message(std::move(message));
  return details;
}

}  // namespace tarnel::bindings
