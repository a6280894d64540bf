/*
 * Writes a key payload as labelled base64 text between two dashed boundary lines, and recognises
 * such boundary lines on reading. armour_text assembles the whole text from the two line writers.
 * The readers share boundary_label and differ in the trimming they hand it: Unicode white space
 * for text, ASCII for raw bytes. The body between the boundaries is not decoded here.
 */
#include "vault_api/key_armour.h"

#include <algorithm>

#include "crypto/base64.h"
#include "vault_api/white_space.h"

namespace tarnel::vault {
namespace {

// A line of nothing but hyphens ends up empty, which boundary_label then refuses by its size test.
std::string_view strip_hyphens(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '-')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '-')
    s.remove_suffix(1);
  return s;
}

// What follows "{word} " once the line is trimmed, stripped of hyphens and trimmed again.
template <class Trim>
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word,
                                               Trim trim) noexcept {
  std::string_view core = trim(strip_hyphens(trim(line)));
  // The size test comes first so that core[word.size()] is in range. "BEGINX" fails at the space
  // test.
  if (core.size() <= word.size() || core.substr(0, word.size()) != word ||
      core[word.size()] != ' ') {
    return std::nullopt;
  }
  // The label is a view into the caller's line, so it must not outlive that text.
  return core.substr(word.size() + 1);
}

std::string_view as_text(std::span<const uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string armour_begin_line(std::string_view label) {
  std::string line;
  line.reserve(2 * kArmourDashes.size() + kArmourBeginWord.size() + label.size() + 2);
  line.append(kArmourDashes).append(kArmourBeginWord).append(" ").append(label);
  line.append(kArmourDashes).append("\n");
  return line;
}

std::string armour_end_line(std::string_view label) {
  std::string line;
  line.reserve(2 * kArmourDashes.size() + kArmourEndWord.size() + label.size() + 2);
  line.append(kArmourDashes).append(kArmourEndWord).append(" ").append(label);
  line.append(kArmourDashes).append("\n");
  return line;
}

std::string armour_text(std::string_view label, std::span<const uint8_t> payload) {
  const std::string body = crypto::base64_encode(payload, crypto::Base64Variant::Standard);
  std::string out = armour_begin_line(label);
  // The begin line counted twice leaves room for the shorter end line. A body of 100 characters
  // adds 100 / 64 + 1 = 2 line feeds.
  out.reserve(out.size() * 2 + body.size() + body.size() / kArmourLineLength + 1);
  for (size_t at = 0; at < body.size(); at += kArmourLineLength) {
    out.append(body, at, kArmourLineLength).push_back('\n');
  }
  out += armour_end_line(label);
  return out;
}

std::optional<std::string_view> parse_pem_text_boundary(std::string_view line,
                                                        std::string_view word,
                                                        std::optional<std::string_view> label) {
  auto found = boundary_label(line, word, trim_unicode_white_space);
  if (!found || (label && *found != *label)) return std::nullopt;
  return found;
}

bool is_pem_boundary_line(std::span<const uint8_t> line, std::string_view word,
                          std::string_view label) noexcept {
  auto found = boundary_label(as_text(line), word, trim_ascii_white_space);
  return found && *found == label;
}

bool starts_with_pem_begin(std::span<const uint8_t> text, std::string_view label) noexcept {
  auto end =
      std::find_if(text.begin(), text.end(), [](uint8_t b) { return b == '\r' || b == '\n'; });
  // Without a line break `end` is the end of the text, and the whole text is judged as one line.
  return is_pem_boundary_line(text.first(static_cast<size_t>(end - text.begin())), kArmourBeginWord,
                              label);
}

}  // namespace tarnel::vault
