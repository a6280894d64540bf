/*
 * Makes repeatable inputs for file-format tests: text as bytes, patterned or incompressible
 * buffers, ids, page objects and secure buffers, and reads prepared files from the golden
 * directory. The generators depend on nothing but their arguments, so a failing test meets the
 * same bytes on its next run. The functions are inline so that several test sources can include
 * the header without duplicate definitions.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/payload.h"
#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::file_format::testing {

inline std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Byte i is seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15. As 7 is odd, the sequence repeats
// only after 256 bytes.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Bytes that no compressor shrinks (xorshift output).
inline std::vector<uint8_t> noise(size_t n, uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // The state must not be zero: xorshift maps zero to zero, so a seed of 0 would give n zero
    // bytes.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    v[i] = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

inline model::TarnelId test_id(uint8_t seed = 0x11) {
  model::TarnelId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(seed + i);
  return model::TarnelId(b);
}

inline PageObject object(uint8_t kind, uint64_t id, std::vector<uint8_t> payload) {
  return PageObject{PagePayload::plain(payload), id, kind};
}

inline std::vector<uint8_t> payload_bytes(const PageObject& o) {
  return *o.with_payload(
      [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); });
}

// A file of golden/ beside this header: bytes written from the format's layout by
// golden/make_golden.py, never by our encoders. Empty when it cannot be read.
inline std::vector<uint8_t> golden(std::string_view name) {
  auto path = std::filesystem::path(TARNEL_GOLDEN_DIR) / std::string(name);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline page_api::SecureVec secure(std::span<const uint8_t> bytes) {
  return std::move(*page_api::SecureVec::try_from_slice(bytes));
}

}  // namespace tarnel::file_format::testing
