/*
 * Carries test data into the secure containers that the key code takes, copies results out as
 * plain vectors for comparison, decodes hex, and makes gtest print errors in readable form.
 * PrintTo stands in the namespace of Error because gtest finds it by argument-dependent lookup.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "tarnel_api/model/error.h"

namespace tarnel::model {
// Failed expectations show the error as its kind and text.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << e.diagnostic();
}
}  // namespace tarnel::model

namespace tarnel::keys::testing {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  // Takes two digits at a time, so "0d1a" gives 13 and 26; a single digit left at the end is
  // dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::vector<uint8_t> copy_out(const page_api::SecureVec& v) {
  auto out = v.with_bytes(
      [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); });
  // A failed read gives an empty vector, so comparing it with expected bytes fails as an ordinary
  // expectation.
  return out ? *out : std::vector<uint8_t>{};
}

inline page_api::SecureString secure_text(std::string_view text) {
  return std::move(*page_api::SecureString::try_from_slice(text));
}

inline page_api::SecureVec secure_bytes(std::span<const uint8_t> bytes) {
  return std::move(*page_api::SecureVec::try_from_slice(bytes));
}

}  // namespace tarnel::keys::testing
