/*
 * Derives a 16-byte fingerprint from a public key's bytes and converts fingerprints to and from
 * texts for people. Hex pairs carry whatever bytes they are given, while the Crockford code keeps
 * just the first 12, so decoding a code yields CrockfordBits and cannot restore a full
 * Fingerprint. Formatting, decoding and the spoken reading of a code all rest on one alphabet, in
 * which a symbol's position is its 5-bit value.
 */
#include "vault_api/key_fingerprint.h"

#include <algorithm>

#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace tarnel::vault {
namespace {

constexpr std::string_view kCrockfordAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Runs parallel to the alphabet, so the order of the two must change together: g is symbol 16 and
// reads "golf", z is symbol 31 and reads "zulu".
constexpr std::string_view kWords[32] = {
    "zero",  "one",    "two",    "three",  "four",    "five",     "six",    "seven",
    "eight", "nine",   "alpha",  "bravo",  "charlie", "delta",    "echo",   "foxtrot",
    "golf",  "hotel",  "juliet", "kilo",   "mike",    "november", "papa",   "quebec",
    "romeo", "sierra", "tango",  "victor", "whiskey", "xray",     "yankee", "zulu"};

// The value a character of a code stands for: the symbols in either case, O for 0, I and L
// for 1; -1 for a separator, -2 for anything else.
constexpr std::array<int8_t, 256> kCodeValues = [] {
  std::array<int8_t, 256> t{};
  // Zero is a real symbol value, so every entry is first marked invalid; otherwise unknown
  // characters would decode as 0.
  t.fill(-2);
  for (int8_t v = 0; v < 32; ++v) {
    const char c = kCrockfordAlphabet[static_cast<size_t>(v)];
    t[static_cast<uint8_t>(c)] = v;
    // Digits sort below 'a', so only letters get an upper-case twin.
    if (c >= 'a') t[static_cast<uint8_t>(c - 'a' + 'A')] = v;
  }
  for (char c : {'o', 'O'})
    t[static_cast<uint8_t>(c)] = 0;
  for (char c : {'i', 'I', 'l', 'L'})
    t[static_cast<uint8_t>(c)] = 1;
  for (char c : {' ', '\t', '\n', '\f', '\r', '-', '_'})
    t[static_cast<uint8_t>(c)] = -1;
  return t;
}();

// The word of a digit or lower-case symbol; empty for every other character.
std::string_view word_of(char c) noexcept {
  size_t at = kCrockfordAlphabet.find(c);
  return at == std::string_view::npos ? std::string_view() : kWords[at];
}

// The whole UTF-8 character that starts at `at`, so that a refusal names it rather than a
// byte of it.
std::string_view character_at(std::string_view text, size_t at) noexcept {
  const auto lead = static_cast<uint8_t>(text[at]);
  // The lead byte gives the length: 0xc3 means two bytes, 0xe2 three. A stray continuation byte
  // counts as one, and substr clips a character cut off by the end of the text.
  size_t len = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  return text.substr(at, len);
}

}  // namespace

Fingerprint fingerprint_bytes(std::span<const uint8_t> data) noexcept {
  crypto::Sha256 hash;
  hash.update(
      {reinterpret_cast<const uint8_t*>(kKeyFingerprintLabel.data()), kKeyFingerprintLabel.size()});
  hash.update(data);
  crypto::Sha256Digest digest = hash.finish();
  Fingerprint out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Fingerprint public_key_fingerprint(const keys::ContactPublicKey& key) {
  return fingerprint_bytes(key.to_bytes());
}

std::string format_fingerprint_hex_pairs(std::span<const uint8_t> bytes) {
  // Without this return, 3n - 1 would wrap around to a huge size for n = 0.
  if (bytes.empty()) return {};
  const std::string digits = crypto::hex::encode_hex(bytes);
  // The string starts as all spaces and the loop fills in digits alone: byte i goes to 3i and 3i +
  // 1, leaving 3i + 2 as the gap. Bytes ab 01 give "ab 01".
  std::string out(bytes.size() * 3 - 1, ' ');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[3 * i] = digits[2 * i];
    out[3 * i + 1] = digits[2 * i + 1];
  }
  return out;
}

Result<Fingerprint> decode_fingerprint_hex(std::string_view text) {
  std::string digits;
  // The cap keeps an overlong input from reserving memory in proportion to its size.
  digits.reserve(std::min<size_t>(text.size(), 2 * kFingerprintSize + 2));
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == ':') {
      continue;
    }
    digits.push_back(c);
  }
  auto bytes = crypto::hex::decode_hex(digits);
  if (!bytes) return std::unexpected(Error::invalid_input("fingerprint contains invalid hex"));
  // Judged after decoding, so a non-hex character is reported ahead of a wrong length.
  if (bytes->size() != kFingerprintSize) {
    return std::unexpected(Error::invalid_input(
        "fingerprint must contain " + std::to_string(kFingerprintSize) +
        " two-digit hex groups; short PINs are too small to authenticate a public key"));
  }
  Fingerprint out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::string> format_fingerprint_crockford_96(std::span<const uint8_t> bytes) {
  // Longer input is accepted and cut: the last 4 bytes of a 16-byte fingerprint do not show in the
  // code.
  if (bytes.size() < kCrockfordBytes) {
    return std::unexpected(Error::invalid_input("fingerprint must contain at least 96 bits"));
  }
  std::string out;
  out.reserve(kCrockfordSymbols + 4);
  // 96 bits read most significant first in 5-bit groups; the twentieth group is the last bit
  // followed by four zero bits.
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t next = 0;
  for (size_t symbol = 0; symbol < kCrockfordSymbols; ++symbol) {
    // `bits` counts the low bits of `acc` not yet used; a byte is loaded when fewer than five are
    // left. For bytes ff 00, the first symbol is 0xff >> 3 = 31, z, with three bits left; the next
    // load makes eleven, and the following five are 28, w.
    if (bits < 5) {
      // Nineteen symbols use 95 of the 96 bits, so the twentieth needs a thirteenth byte, supplied
      // as zero instead of read past the input.
      acc = (acc << 8) | (next < kCrockfordBytes ? bytes[next] : 0u);
      ++next;
      bits += 8;
    }
    bits -= 5;
    if (symbol != 0 && symbol % 4 == 0) out.push_back('-');
    out.push_back(kCrockfordAlphabet[(acc >> bits) & 31u]);
  }
  return out;
}

Result<CrockfordBits> decode_fingerprint_crockford_96(std::string_view text) {
  std::array<uint8_t, kCrockfordSymbols> values{};
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int8_t v = kCodeValues[static_cast<uint8_t>(text[i])];
    if (v == -1) continue;
    if (v == -2) {
      return std::unexpected(
          Error::invalid_input("fingerprint code contains invalid Crockford character: " +
                               std::string(character_at(text, i))));
    }
    // Counting on past 20 only to tell "too many" apart; the extra values are not kept.
    if (count < values.size()) values[count] = static_cast<uint8_t>(v);
    ++count;
  }
  if (count != kCrockfordSymbols) {
    return std::unexpected(
        Error::invalid_input("fingerprint code must contain 20 Crockford characters for 96 bits"));
  }
  // 100 bits: the first 96 are the bytes, the last 4 must be zero.
  if ((values.back() & 0x0f) != 0) {
    return std::unexpected(
        Error::invalid_input("fingerprint code contains non-canonical trailing bits"));
  }
  CrockfordBits out{};
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t written = 0;
  for (uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    // Twenty symbols hold 100 bits, so twelve bytes come out and the four bits left, checked above
    // to be zero, never fill another.
    if (bits >= 8 && written < out.size()) {
      bits -= 8;
      out[written++] = static_cast<uint8_t>(acc >> bits);
      // Keeps just the bits not yet written.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string format_fingerprint_crockford_96_reading(std::string_view code) {
  std::string out;
  bool first_word_of_group = true;
  for (char c : code) {
    if (c == '-') {
      out += " - ";
      // The separator already ends in a space, so the next word must not add one: "zw-0" reads
      // "zulu whiskey - zero".
      first_word_of_group = true;
      continue;
    }
    std::string_view word = word_of(c);
    if (word.empty()) continue;
    if (!first_word_of_group) out.push_back(' ');
    out += word;
    first_word_of_group = false;
  }
  return out;
}

}  // namespace tarnel::vault
