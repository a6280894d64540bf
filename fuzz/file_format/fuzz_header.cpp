#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/header.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto h = read_header(in);
  auto v = probe_tarnel_format_version(in);
  // A header that reads must write back to the same first 96 bytes.
  if (h) {
    std::vector<uint8_t> out;
    write_header(out, *h);
    if (!std::equal(out.begin(), out.end(), in.begin()) || !v || *v != 1) __builtin_trap();
  }
  return 0;
}
