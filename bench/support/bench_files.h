#pragma once

// What the benchmarks of files share: content that compresses about as well as source files
// do, and a scratch directory that goes when the program ends.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tarnel::bench {

// Text-like content: words, and one byte in sixteen of noise.
inline std::vector<uint8_t> text_like_content(size_t n, uint64_t seed) {
  static constexpr char kWords[] = "tarnel extract bench file content words of varying length ";
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = (i % 16 == 0) ? static_cast<uint8_t>(x) : static_cast<uint8_t>(kWords[(i + x % 7) % 58]);
  }
  return v;
}

// A fresh directory below the system's temporary one, removed with all it holds when the
// object goes; its name says which benchmark made it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnel::bench
