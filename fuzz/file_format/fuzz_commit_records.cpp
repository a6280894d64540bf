#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/commit_root.h"

// Both commit records; a decodable auth record must encode back to its own bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)tarnel::file_format::decode_commit_root(bytes);
  if (auto auth = tarnel::file_format::decode_commit_auth(bytes)) {
    auto again = tarnel::file_format::encode_commit_auth(*auth);
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
