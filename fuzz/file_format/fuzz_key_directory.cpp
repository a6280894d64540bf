#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnel_api/file_format/key_directory.h"

// The payload decoder and the scan over a whole image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)tarnel::file_format::decode_key_directory_payload(bytes, 0, std::nullopt);
  (void)tarnel::file_format::scan_key_directories(bytes, std::nullopt);
  return 0;
}
