/*
 * Turns hex text and JSON vector files into the byte vectors and documents that the crypto tests
 * compare against. Bad input is recorded as a test failure and does not stop the caller.
 */
#pragma once

// Helpers shared by the crypto tests: hex and the vector files.

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::crypto::primitives_test {

inline std::vector<uint8_t> hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // Not fatal: an odd last digit is dropped, so "abc" fails the test and still returns the single
  // byte 0xab.
  EXPECT_EQ(text.size() % 2, 0u) << text;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    EXPECT_TRUE(hi >= 0 && lo >= 0) << text;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// A hex string field of a vector file.
template <class Json>
requires std::same_as<Json, nlohmann::json> std::vector<uint8_t> hex(const Json& text) {
  return hex(std::string_view(text.template get_ref<const std::string&>()));
}

inline std::vector<uint8_t> bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline nlohmann::json load_vectors(const std::string& relative) {
  std::ifstream in(std::string(TARNEL_VECTORS_DIR) + "/" + relative);
  EXPECT_TRUE(in.good()) << relative;
  // A missing or malformed file gives a discarded value instead of an exception; is_discarded()
  // tells callers.
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tarnel::crypto::primitives_test
