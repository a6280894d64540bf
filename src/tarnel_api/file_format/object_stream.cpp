/*
 * Serialises page objects into one contiguous byte stream, a count followed by a header and
 * payload for each object, and parses such a stream back. Writers compute the stream length first,
 * provide exactly that much room and then fill it, so both steps must see the same objects.
 * Decoding validates the whole stream and records offsets before it builds objects, either from
 * borrowed bytes or by keeping an owned buffer alive and pointing into it.
 */
#include "tarnel_api/file_format/object_stream.h"

#include <cstring>
#include <limits>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/object_kind.h"

namespace tarnel::file_format {

Result<uint64_t> encoded_object_len(const PageObject& object) {
  uint64_t len = object.payload.len();
  // The limit is compared by subtraction because the sum itself would wrap past 64 bits and look
  // small.
  if (len > std::numeric_limits<uint64_t>::max() - kObjectHeaderSize) {
    return std::unexpected(Error::security_limit("page object is too large"));
  }
  return len + kObjectHeaderSize;
}

Result<uint64_t> object_stream_len(std::span<const PageObject> objects) {
  // Starts with the count field, so an empty list still takes 4 bytes; payloads of 5 and 0 bytes
  // give 4 + 25 + 20 = 49.
  uint64_t total = kStreamCountSize;
  for (const PageObject& o : objects) {
    auto len = encoded_object_len(o);
    if (!len) return len;
    if (*len > std::numeric_limits<uint64_t>::max() - total) {
      return std::unexpected(Error::security_limit("page object is too large"));
    }
    total += *len;
  }
  return total;
}

Status write_object_stream(std::span<const PageObject> objects, std::span<uint8_t> out) {
  // With the threshold at the largest size_t no payload qualifies for gathering, so all are copied
  // and this list stays empty.
  std::vector<crypto::AeadGatherPiece> none;
  return write_object_stream_gathering(objects, out, std::numeric_limits<size_t>::max(), none);
}

Status write_object_stream_gathering(std::span<const PageObject> objects, std::span<uint8_t> out,
                                     size_t gather_min,
                                     std::vector<crypto::AeadGatherPiece>& gathered) {
  if (objects.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::security_limit("page object is too large"));
  }
  crypto::store_u32(out.data(), static_cast<uint32_t>(objects.size()));
  size_t at = kStreamCountSize;
  for (const PageObject& o : objects) {
    uint8_t* h = out.data() + at;
    uint64_t len = o.payload.len();
    h[0] = o.kind;
    h[1] = kObjectVersion;
    h[2] = 0;
    h[3] = 0;
    crypto::store_u64(h + 4, o.id);
    crypto::store_u64(h + 12, len);
    at += kObjectHeaderSize;
    // The offset is taken after the header, so it names the payload's own place in out. The
    // gathered span borrows the object's bytes, which must stay alive until the pieces are used.
    if (const auto* plain = o.payload.plain_bytes(); plain && plain->size() >= gather_min) {
      gathered.push_back({at, plain->span()});
    } else {
      uint8_t* dst = out.data() + at;
      auto copied = o.with_payload([&](std::span<const uint8_t> bytes) {
        if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
      });
      if (!copied) return std::unexpected(copied.error());
    }
    at += static_cast<size_t>(len);
  }
  return {};
}

Result<page_api::ZeroizingBuffer> encode_object_stream(std::span<const PageObject> objects) {
  auto len = object_stream_len(objects);
  if (!len) return std::unexpected(len.error());
  if (*len > std::numeric_limits<size_t>::max() / 2) {
    return std::unexpected(Error::security_limit("page object is too large"));
  }
  page_api::ZeroizingBuffer stream(static_cast<size_t>(*len));
  if (auto written = write_object_stream(objects, stream.span()); !written) {
    return std::unexpected(written.error());
  }
  return stream;
}

namespace {

// The offset is that of the payload, past its header, counted from the start of the stream.
struct StreamEntry {
  uint8_t kind;
  uint64_t id;
  size_t offset;
  size_t len;
};

// Checks the whole stream before anything is copied.
Result<std::vector<StreamEntry>> scan_object_stream(std::span<const uint8_t> stream) {
  if (stream.size() < kStreamCountSize) return std::unexpected(Error::corrupt_record());
  // The count comes from the input: a 44-byte stream has room for at most (44 - 4) / 20 = 2
  // headers, so a count of 3 fails before any memory is reserved.
  uint32_t count = crypto::load_u32(stream.data());
  // Bounds the allocation by what the input could hold.
  if (count > (stream.size() - kStreamCountSize) / kObjectHeaderSize) {
    return std::unexpected(Error::corrupt_record());
  }
  std::vector<StreamEntry> entries;
  entries.reserve(count);
  size_t at = kStreamCountSize;
  for (uint32_t i = 0; i < count; ++i) {
    // The position never passes the end of the stream, so this subtraction cannot wrap.
    if (stream.size() - at < kObjectHeaderSize) return std::unexpected(Error::corrupt_record());
    const uint8_t* h = stream.data() + at;
    if (!is_object_kind(h[0]) || h[1] != kObjectVersion || h[2] != 0 || h[3] != 0) {
      return std::unexpected(Error::corrupt_record());
    }
    uint64_t len = crypto::load_u64(h + 12);
    at += kObjectHeaderSize;
    if (len > stream.size() - at) return std::unexpected(Error::corrupt_record());
    entries.push_back(StreamEntry{h[0], crypto::load_u64(h + 4), at, static_cast<size_t>(len)});
    at += static_cast<size_t>(len);
  }
  // Bytes left over after the last object make the stream corrupt, so payloads and headers account
  // for it completely.
  if (at != stream.size()) return std::unexpected(Error::corrupt_record());
  return entries;
}

}  // namespace

Result<std::vector<PageObject>> decode_object_stream(std::span<const uint8_t> stream) {
  auto entries = scan_object_stream(stream);
  if (!entries) return std::unexpected(entries.error());
  std::vector<PageObject> objects;
  objects.reserve(entries->size());
  for (const StreamEntry& e : *entries) {
    objects.push_back(
        PageObject{PagePayload::plain(stream.subspan(e.offset, e.len)), e.id, e.kind});
  }
  return objects;
}

Result<std::vector<PageObject>> decode_object_stream_owned(page_api::ZeroizingBuffer&& buffer,
                                                           size_t stream_offset) {
  if (stream_offset > buffer.size()) return std::unexpected(Error::corrupt_record());
  auto entries = scan_object_stream(buffer.span().subspan(stream_offset));
  if (!entries) return std::unexpected(entries.error());
  std::vector<PageObject> objects;
  objects.reserve(entries->size());
  if (entries->empty()) return objects;
  if (entries->size() == 1) {
    // One object keeps the buffer to itself: no shared count to allocate.
    const StreamEntry& e = entries->front();
    // No length is passed: the scan proved that a lone object ends where the stream ends, which
    // here is also the end of the buffer.
    objects.push_back(PageObject{
        PagePayload(PlainBytes(std::move(buffer), stream_offset + e.offset)), e.id, e.kind});
    return objects;
  }
  // Every object is a view into the one decrypted buffer: its bytes stay where they are.
  auto shared = std::make_shared<const page_api::ZeroizingBuffer>(std::move(buffer));
  for (const StreamEntry& e : *entries) {
    objects.push_back(
        PageObject{PagePayload(PlainBytes(shared, stream_offset + e.offset, e.len)), e.id, e.kind});
  }
  return objects;
}

}  // namespace tarnel::file_format
