// Agent requests on arbitrary bytes: what decodes encodes back to exactly the same frame, and
// reading the bytes as a stream gives the frame its header announces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vault_api/agent_protocol.h"

using namespace tarnel::vault;
using tarnel::page_api::SecureVec;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_bytes(const SecureVec& v, std::span<const uint8_t> expected) {
  auto same = v.with_bytes([&](std::span<const uint8_t> b) {
    return std::equal(b.begin(), b.end(), expected.begin(), expected.end());
  });
  return same && *same;
}

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  IoOutcome<size_t> read_some(std::span<uint8_t> buffer) override {
    // Odd pieces, so that reads end in the middle of fields.
    const size_t n = std::min({buffer.size(), bytes_.size() - pos_, size_t{1000}});
    if (n != 0) std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto frame = SecureVec::try_from_slice(input);
  if (!frame) return 0;
  auto request = parse_request(*frame);
  if (request) {
    auto encoded = encode_request(*request);
    check(encoded.has_value() && same_bytes(*encoded, input));
  } else {
    check(request.error().kind == IoErrorKind::InvalidData);
  }

  MemorySource source(input);
  auto read = read_secure_frame(source);
  if (read) {
    check(read->len() >= kAgentFrameHeaderLen && read->len() <= kMaxAgentFrame);
    check(same_bytes(*read, input.first(read->len())));
  }
  return 0;
}
