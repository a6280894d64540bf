#pragma once

// The armour of key texts, public and private alike:
//
//   -----BEGIN {label}-----\n
//   the payload in standard base64 with "=" padding, in lines of 64 characters, each ended
//   by "\n" (the last holds the remaining 1 to 64)
//   -----END {label}-----\n
//
// No header fields, no blank lines, no carriage returns. Reading is lenient about boundary
// lines: white space at both ends is trimmed, any number of hyphens (none included) at either
// end is stripped, white space is trimmed again, and what is left must be the word, one
// space and the label, byte for byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnel::vault {

inline constexpr std::string_view kPublicKeyLabel = "TARNEL PUBLIC KEY";
inline constexpr std::string_view kPrivateKeyLabel = "TARNEL PRIVATE KEY";
inline constexpr std::string_view kArmourBeginWord = "BEGIN";
inline constexpr std::string_view kArmourEndWord = "END";
// The pieces of a written boundary line: dashes, word, space, label, dashes, line feed.
inline constexpr std::string_view kArmourDashes = "-----";
inline constexpr size_t kArmourLineLength = 64;

// The armour of `payload` under `label`.
std::string armour_text(std::string_view label, std::span<const uint8_t> payload);
// "-----BEGIN {label}-----\n" and "-----END {label}-----\n".
std::string armour_begin_line(std::string_view label);
std::string armour_end_line(std::string_view label);

// For a boundary line of `word` (trimming Unicode White_Space; the line must be UTF-8): the
// label found, which must equal `label` when one is given; nothing when the line is no such
// boundary line.
std::optional<std::string_view> parse_pem_text_boundary(std::string_view line,
                                                        std::string_view word,
                                                        std::optional<std::string_view> label);

// The same rule over bytes, trimming the five ASCII white-space characters: whether the line
// is a boundary line of `word` with `label`.
bool is_pem_boundary_line(std::span<const uint8_t> line, std::string_view word,
                          std::string_view label) noexcept;
// Whether the first line of `text` (up to its first carriage return or line feed) is a
// BEGIN boundary line with `label`.
bool starts_with_pem_begin(std::span<const uint8_t> text, std::string_view label) noexcept;

}  // namespace tarnel::vault
