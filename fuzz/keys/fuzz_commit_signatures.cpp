// Signature verification over arbitrary entries: the input is split into a message and one or
// two entries; no input may crash or over-read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarnel_api/keys/owner_signing_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnel::keys::CommitSignature;
  if (size < 4) return 0;
  // Byte 0: algorithm of entry one; byte 1: of entry two; bytes 2-3: the message length.
  size_t msg_len =
      (static_cast<size_t>(data[2]) | (static_cast<size_t>(data[3]) << 8)) % (size - 3);
  const uint8_t* rest = data + 4 + msg_len;
  size_t rest_len = size - 4 - msg_len;
  std::vector<uint8_t> message(data + 4, data + 4 + msg_len);
  std::vector<CommitSignature> list;
  size_t half = rest_len / 2;
  for (size_t i = 0; i < 2; ++i) {
    const uint8_t* part = rest + i * half;
    size_t key_len = half / 2;
    list.push_back({std::vector<uint8_t>(part, part + key_len),
                    std::vector<uint8_t>(part + key_len, part + half), data[i]});
  }
  (void)tarnel::keys::verify_commit_signatures(message, list);
  return 0;
}
