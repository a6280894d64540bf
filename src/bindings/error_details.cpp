/*
 * Turns a last-error text into structured fields for the host. The text is first made valid UTF-8,
 * then split into words, and fixed word positions decide whether it is a format-version error and
 * where its numbers stand. Rewording that error therefore breaks the recognition.
 */
#include "bindings/error_details.h"

#include <vector>

#include "tarnel_api/model/utf8.h"

namespace tarnel::bindings {
namespace {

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
    const model::Utf8Char c = model::decode_utf8(text, i);
    const size_t n = c.length;
    if (c.scalar != model::kInvalidScalar && is_white_space(c.scalar)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

uint32_t version_token_number(std::string_view token) noexcept {
  // Strips punctuation such as the ";" in "2;". A token without digits becomes empty and yields 0.
  while (!token.empty() && (token.back() < '0' || token.back() > '9'))
    token.remove_suffix(1);
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps the 64-bit value from overflowing, however long the token
    // is.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

bindings_proto::ErrorDetails error_details(std::string_view last_error) {
  std::string message = model::utf8_lossy(last_error);
  bindings_proto::ErrorDetails details;

  // Only the first ". " splits, so later sentences stay in the detail.
  const size_t dot = message.find(". ");
  if (dot != std::string::npos) details.set_detail(message.substr(dot + 2));

  const std::vector<std::string_view> t = tokens(message);
  if (t.size() >= 3 && t[0] == "unsupported" && t[2] == "format") {
    details.set_code("unsupported_format_version");
    details.set_artifact(std::string(t[1]));
    // In the known wording, word 4 is "2;" and word 10 is "1.", giving found 2 and supported 1.
    if (t.size() >= 5) details.set_found(version_token_number(t[4]));
    if (t.size() >= 11) details.set_supported(version_token_number(t[10]));
  } else {
    details.set_code("native");
  }
  details.set_message(std::move(message));
  return details;
}

}  // namespace tarnel::bindings
