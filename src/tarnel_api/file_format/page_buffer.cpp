/*
 * Forwards range copies, truncation and front moves to SecureVec, turning its failures into the
 * engine's Error.
 */
#include "tarnel_api/file_format/page_buffer.h"

namespace tarnel::file_format::page_buffer {

Result<page_api::SecureVec> try_clone_range(const page_api::SecureVec& buffer, uint64_t start,
                                            uint64_t len) {
  auto r = buffer.try_clone_range(start, len);
  if (!r) return std::unexpected(Error(r.error()));
  return std::move(*r);
}

Status truncate(page_api::SecureVec& buffer, uint64_t len) {
  auto r = buffer.truncate(len);
  if (!r) return std::unexpected(Error(r.error()));
  return {};
}

// The range is checked by subtraction, so a huge len cannot wrap past the test.
Status move_to_front(page_api::SecureVec& buffer, uint64_t start, uint64_t len) {
  if (start > buffer.len() || len > buffer.len() - start) {
    return std::unexpected(Error::corrupt_record());
  }
  // Source and target may overlap, as with start 4 and len 10, hence memmove. Truncation comes
  // last because it would cut off bytes not yet moved.
  if (start != 0 && len != 0) {
    auto moved = with_mut_bytes(buffer, [&](std::span<uint8_t> bytes) {
      std::memmove(bytes.data(), bytes.data() + start, static_cast<size_t>(len));
    });
    if (!moved) return moved;
  }
  return truncate(buffer, len);
}

}  // namespace tarnel::file_format::page_buffer
