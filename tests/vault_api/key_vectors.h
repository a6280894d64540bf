#pragma once

// The key-text vectors written by tests/vectors/key_texts.py, and helpers to read them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.h"
#include "crypto/hex.h"
#include "page_api/secure_vec.h"
#include "tarnel_api/keys/contact_key.h"

namespace tarnel::vault::key_test {

inline const nlohmann::json& vectors() {
  static const nlohmann::json loaded = [] {
    std::ifstream in(std::string(TARNEL_VECTORS_DIR) + "/key_texts.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  }();
  return loaded;
}

inline const std::string& text(const nlohmann::json& j) {
  return j.get_ref<const std::string&>();
}

inline std::vector<uint8_t> hex_field(const nlohmann::json& j) {
  return crypto::hex::decode_hex(j.get_ref<const std::string&>()).value();
}

inline std::vector<uint8_t> b64_field(const nlohmann::json& j) {
  return crypto::base64_decode(j.get_ref<const std::string&>(), crypto::Base64Variant::Standard)
      .value();
}

inline std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The contact key pair of a vector case, rebuilt from its private record.
inline keys::ContactKeyPair key_pair(const nlohmann::json& key_case) {
  auto record = page_api::SecureVec::try_from_vec(hex_field(key_case["private_record"])).value();
  return keys::ContactKeyPair::from_private_key_record(std::move(record)).value();
}

}  // namespace tarnel::vault::key_test
