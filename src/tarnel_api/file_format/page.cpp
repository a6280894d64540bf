/*
 * Turns a list of page objects into one page of a given size and back. Writing serialises the
 * objects, wraps the stream in an envelope and places it behind a checksummed header; the body is
 * then encrypted, or, when the objects are key directories, left readable with a checksum. Reading
 * checks the header, opens or checksums the body, unwraps the envelope and decodes the objects.
 * The sizing helpers choose a page size before encoding, and the extent helpers work out from a
 * header how much room a page takes.
 */
#include "tarnel_api/file_format/page.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "crypto/little_endian.h"
#include "page_api/wipe.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page_body.h"

namespace tarnel::file_format {
namespace {

// The header checksum covers the bytes in front of its own field, so writer and parser hash the
// same range.
constexpr size_t kChecksummedLen = kPageChecksumField;
// Plaintext must stay below this so that body and tag together still fit the header's 32-bit body
// length.
constexpr uint64_t kMaxSealedPlaintext = (uint64_t{1} << 32) - file_format::kTagSize;
constexpr size_t kCacheLine = 64;
// Payloads from this size on are sealed from where they lie instead of copied in first;
// below it a copy is cheaper than another cipher call.
constexpr size_t kGatherMin = 4096;

Error too_large() {
  return Error::security_limit("page body is too large");
}
Error exceeds_physical() {
  return Error::security_limit("page body exceeds physical page size");
}
Error exceeds_maximum() {
  return Error::security_limit("page body exceeds maximum page size");
}

// Decides between the compressing and the raw encoding path, and which page size cap applies. One
// file-data object is enough to switch the whole page.
bool any_file_data(std::span<const PageObject> objects) {
  return std::any_of(objects.begin(), objects.end(),
                     [](const PageObject& o) { return is_file_data_kind(o.kind); });
}

// Public exactly when the objects are key-directory objects; a mix is CorruptRecord.
Result<bool> page_is_public(std::span<const PageObject> objects) {
  size_t directories =
      static_cast<size_t>(std::count_if(objects.begin(), objects.end(), [](const PageObject& o) {
        return is_key_directory_kind(o.kind);
      }));
  // An empty list has no directories either, so it counts as sealed and not as public.
  if (directories == 0) return false;
  if (directories != objects.size()) return std::unexpected(Error::corrupt_record());
  return true;
}

uint64_t body_len_for(bool is_public, uint64_t plaintext_len) {
  return plaintext_len + (is_public ? file_format::kChecksumSize : file_format::kTagSize);
}

// Seals or checksums the plaintext already placed in page at its body position and writes
// the header; page is exactly the page size and zero elsewhere. A sealed page's plaintext
// may also come in pieces from elsewhere (offsets from the start of the plaintext).
Status finish_page(std::span<uint8_t> page, bool is_public, uint64_t plaintext_len,
                   const TarnelId& id, uint64_t page_offset, uint64_t write_sequence,
                   std::span<const uint8_t> content_key,
                   std::span<const crypto::AeadGatherPiece> pieces = {}) {
  uint8_t* body = page.data() + kPageHeaderSize;
  uint32_t body_len = static_cast<uint32_t>(body_len_for(is_public, plaintext_len));
  size_t plen = static_cast<size_t>(plaintext_len);
  // The nonce starts as zeros and stays so on a public page, which the decoder requires; a sealed
  // page gets its real nonce after encryption.
  PageHeaderFields header{is_public ? ProtectionMode::Public : ProtectionMode::Sealed, page_offset,
                          write_sequence, file_format::Nonce{}, body_len};
  if (is_public) {
    // On a public page the checksum lies in front of the plaintext it covers, so the hash starts
    // one checksum length into the body.
    auto sum = file_format::strong_checksum({body + file_format::kChecksumSize, plen});
    std::memcpy(body, sum.data(), sum.size());
    write_page_header(page.data(), header);
    return {};
  }
  // Page identity, position, sequence and body length are authenticated with the ciphertext. The
  // decoder rebuilds these bytes from the header and the caller's id, so a page under another id,
  // or with one of these fields changed, does not open.
  PageAad aad = page_aad(id, page_offset, write_sequence, 0, body_len);
  file_format::PageKey key;
  file_format::derive_content_key(content_key, key.span());
  // The tag goes directly behind the plaintext's place. Pieces supply the bytes for ranges that
  // were not copied into the page, so those ranges hold no valid plaintext before this call.
  auto sealed = file_format::seal_gather(
      std::as_const(key).span(), aad, {body, plen}, pieces,
      std::span<uint8_t, file_format::kTagSize>(body + plen, file_format::kTagSize));
  if (!sealed) {
    // The page may still hold readable plaintext when sealing fails, so all of it is wiped before
    // the error is returned.
    page_api::wipe_bytes(page.data(), page.size());
    return std::unexpected(sealed.error());
  }
  // Sealing returns the nonce, so the header, whose checksum covers it, can be written only now.
  header.nonce = *sealed;
  write_page_header(page.data(), header);
  return {};
}

// Checks the sizes of a page about to be written from a plaintext of plaintext_len bytes.
Status check_page_fits(uint64_t page_size, bool is_public, uint64_t plaintext_len) {
  // The limits are tested in order: the 32-bit body length first, then the room in this page.
  // Callers run this before resizing or filling the output, and the later narrowing casts and the
  // padding length rely on it.
  if (!is_public && plaintext_len >= kMaxSealedPlaintext) return std::unexpected(too_large());
  uint64_t body = body_len_for(is_public, plaintext_len);
  if (body > std::numeric_limits<uint32_t>::max()) return std::unexpected(too_large());
  if (kPageHeaderSize + body > page_size) return std::unexpected(exceeds_physical());
  return {};
}

// A public body is checksum then plaintext, while a sealed body is plaintext then tag; only the
// first kind shifts the plaintext.
size_t plaintext_offset(bool is_public) {
  return kPageHeaderSize + (is_public ? file_format::kChecksumSize : 0);
}

template <class Bytes>
void reset_page(Bytes& out, uint64_t page_size) {
  // A reused buffer grows to the next power of two, so that it is not moved (and its new
  // memory faulted in again) for every page a little larger than the last.
  if (out.capacity() < page_size) {
    // Emptied before it grows, so that old contents need not be carried over. A 5120-byte page
    // that does not fit the present capacity reserves 8192 bytes.
    out.clear();
    out.reserve(std::bit_ceil(static_cast<size_t>(page_size)));
  }
  out.clear();
  out.resize(static_cast<size_t>(page_size));
}

// Like reset_page for a page whose first filled_len bytes (header, body and tag) are all
// written next: a reused buffer keeps its storage and has only its padding cleared.
template <class Bytes>
void reset_page_padding(Bytes& out, uint64_t page_size, uint64_t filled_len) {
  // Growing takes the full reset, so only a buffer that is already large enough reaches the
  // cheaper path below.
  if (out.capacity() < page_size) return reset_page(out, page_size);
  out.resize(static_cast<size_t>(page_size));
  // Padding must be cleared because the buffer may hold an earlier page. With a 2048-byte page and
  // 1500 bytes filled, the last 548 are zeroed; filled_len must not exceed page_size.
  std::memset(out.data() + filled_len, 0, static_cast<size_t>(page_size - filled_len));
}

// A buffer that ends with len bytes starting at a cache-line boundary (at returns where):
// decrypting into stores that straddle cache lines is several percent slower. The few bytes
// before them belong to the buffer and are wiped with it.
page_api::ZeroizingBuffer aligned_plaintext_buffer(size_t len, size_t& at) {
  // The extra 63 bytes cover the worst distance to the next 64-byte boundary, so the plaintext
  // fits wherever the allocation starts.
  auto buffer = page_api::ZeroizingBuffer::uninitialized(len + kCacheLine - 1);
  // Negating the address and keeping the low six bits gives the distance to the next boundary: an
  // address 16 past one yields 48, and an aligned address yields 0.
  at = static_cast<size_t>(-reinterpret_cast<uintptr_t>(buffer.data()) & (kCacheLine - 1));
  // Cut so that the plaintext ends exactly at the buffer's end, which the in-place object decoding
  // depends on.
  buffer.resize(at + len);
  return buffer;
}

}  // namespace

// Builds the byte string authenticated with a sealed page. Sealing and opening must produce
// identical bytes, so a change to the field order, widths or offsets makes existing pages
// unreadable.
PageAad page_aad(const TarnelId& id, uint64_t page_offset, uint64_t write_sequence, uint16_t mode,
                 uint32_t body_length) noexcept {
  PageAad aad{};
  std::memcpy(aad.data(), kPageAadMagic.data(), kPageAadMagic.size());
  crypto::store_u16(aad.data() + 8, kPageVersion);
  std::memcpy(aad.data() + 10, id.bytes().data(), kTarnelIdSize);
  // The fixed offsets follow on from each other: 26 + 8 = 34, + 8 = 42, + 2 = 44, and the 4-byte
  // length ends at 48.
  crypto::store_u64(aad.data() + 26, page_offset);
  crypto::store_u64(aad.data() + 34, write_sequence);
  crypto::store_u16(aad.data() + 42, mode);
  crypto::store_u32(aad.data() + 44, body_length);
  return aad;
}

void write_page_header(uint8_t* out, const PageHeaderFields& fields) noexcept {
  // Clearing first leaves the reserved bytes zero, which the parser insists on.
  std::memset(out, 0, kPageHeaderSize);
  std::memcpy(out, kPageMagic.data(), kPageMagic.size());
  crypto::store_u16(out + kPageVersionField, kPageVersion);
  crypto::store_u16(out + kPageModeField, static_cast<uint16_t>(fields.mode));
  crypto::store_u32(out + kPageHeaderLengthField, kPageHeaderSize);
  crypto::store_u64(out + kPageOffsetField, fields.page_offset);
  crypto::store_u64(out + kPageWriteSequenceField, fields.write_sequence);
  std::memcpy(out + kPageNonceField, fields.nonce.data(), fields.nonce.size());
  crypto::store_u32(out + kPageBodyLengthField, fields.body_length);
  // Computed last, since it covers the fields written above; a field changed afterwards would make
  // the header unreadable.
  auto sum = file_format::strong_checksum({out, kChecksummedLen});
  std::memcpy(out + kPageChecksumField, sum.data(), sum.size());
}

Result<PageHeaderFields> read_page_header(std::span<const uint8_t> page) {
  return parse_page_header(page, page.size());
}

// The page length is separate from the bytes given, so a caller holding just the header can still
// have the body length checked against the real page size.
Result<PageHeaderFields> parse_page_header(std::span<const uint8_t> page, uint64_t page_len) {
  if (page.size() < kPageHeaderSize || page_len < kPageHeaderSize) {
    return std::unexpected(Error::truncated());
  }
  const uint8_t* p = page.data();
  if (!std::equal(kPageMagic.begin(), kPageMagic.end(), p) ||
      crypto::load_u16(p + kPageVersionField) != kPageVersion) {
    return std::unexpected(Error::corrupt_record());
  }
  uint16_t mode = crypto::load_u16(p + kPageModeField);
  // Modes 0 and 1 are the ones accepted. The reserved bytes must be zero, so a header that uses
  // them is refused, not silently misread.
  if (mode >= 2 || crypto::load_u32(p + kPageHeaderLengthField) != kPageHeaderSize ||
      std::any_of(p + kPageReservedField, p + kPageChecksumField,
                  [](uint8_t b) { return b != 0; })) {
    return std::unexpected(Error::corrupt_record());
  }
  auto sum = file_format::strong_checksum({p, kChecksummedLen});
  if (std::memcmp(sum.data(), p + kPageChecksumField, sum.size()) != 0) {
    return std::unexpected(Error::corrupt_record());
  }
  PageHeaderFields h;
  h.mode = static_cast<ProtectionMode>(mode);
  h.page_offset = crypto::load_u64(p + kPageOffsetField);
  h.write_sequence = crypto::load_u64(p + kPageWriteSequenceField);
  std::memcpy(h.nonce.data(), p + kPageNonceField, h.nonce.size());
  h.body_length = crypto::load_u32(p + kPageBodyLengthField);
  // The sum is done in 64 bits, so a body length near the 32-bit limit cannot wrap and pass as
  // small. Padding behind the body is allowed.
  if (kPageHeaderSize + uint64_t{h.body_length} > page_len) {
    return std::unexpected(Error::truncated());
  }
  return h;
}

Result<EncodedPageBody> encode_page_plaintext(std::span<const PageObject> objects) {
  auto stream = encode_object_stream(objects);
  if (!stream) return std::unexpected(stream.error());
  EncodedPageBody body;
  // The flag is false as soon as one object is file data, which arrives compressed already.
  body.plaintext = encode_page_body_plaintext(stream->span(), !any_file_data(objects));
  // The body now has its own encoding of the stream, so this plaintext copy is dropped early.
  stream->clear();
  auto is_public = page_is_public(objects);
  if (!is_public) return std::unexpected(is_public.error());
  body.is_public = *is_public;
  return body;
}

// Computes the smallest page for a body that is already encoded: header, checksum or tag, and
// plaintext, rounded up to 1024 bytes and never below kPageSizeUnit.
Result<uint64_t> page_size_for_encoded_body(const EncodedPageBody& body) {
  uint64_t extra =
      kPageHeaderSize + (body.is_public ? file_format::kChecksumSize : file_format::kTagSize);
  uint64_t size = crypto::round_up_1024(body.plaintext.size() + extra);
  if (size > kMaxPageSize) return std::unexpected(exceeds_maximum());
  return std::max<uint64_t>(size, kPageSizeUnit);
}

Result<std::vector<uint8_t>> seal_page_body(uint64_t page_size, const TarnelId& id,
                                            uint64_t page_offset, uint64_t write_sequence,
                                            std::span<const uint8_t> content_key,
                                            const EncodedPageBody& body) {
  std::vector<uint8_t> page;
  if (auto done =
          seal_page_body_into(page, page_size, id, page_offset, write_sequence, content_key, body);
      !done) {
    return std::unexpected(done.error());
  }
  return page;
}

namespace {

template <class Bytes>
Status seal_body_into(Bytes& page, uint64_t page_size, const TarnelId& id, uint64_t page_offset,
                      uint64_t write_sequence, std::span<const uint8_t> content_key,
                      const EncodedPageBody& body) {
  if (page_size < kPageHeaderSize) {
    return std::unexpected(Error::security_limit("page is smaller than the header"));
  }
  // Sizes are checked before the buffer is touched, so a body that does not fit leaves the
  // caller's old contents as they were.
  if (auto fits = check_page_fits(page_size, body.is_public, body.plaintext.size()); !fits) {
    return std::unexpected(fits.error());
  }
  // The skipped range is header plus body including checksum or tag; the copy below and
  // finish_page together overwrite all of it.
  reset_page_padding(page, page_size,
                     kPageHeaderSize + body_len_for(body.is_public, body.plaintext.size()));
  // An empty source may have a null pointer, which memcpy does not permit even for zero bytes.
  if (!body.plaintext.empty()) {
    std::memcpy(page.data() + plaintext_offset(body.is_public), body.plaintext.data(),
                body.plaintext.size());
  }
  if (auto done = finish_page(std::span(page.data(), page.size()), body.is_public,
                              body.plaintext.size(), id, page_offset, write_sequence, content_key);
      !done) {
    page_api::wipe_bytes(page.data(), page.size());
    return std::unexpected(done.error());
  }
  return {};
}

// Encodes objects straight into a caller's buffer. Pages without file data go through an
// intermediate encoded body; pages with file data are laid out in place, which avoids a second
// copy of large payloads.
template <class Bytes>
Status encode_into(Bytes& out, uint64_t page_size, const TarnelId& id, uint64_t page_offset,
                   uint64_t write_sequence, std::span<const uint8_t> content_key,
                   std::span<const PageObject> objects) {
  if (page_size < kPageHeaderSize) {
    return std::unexpected(Error::security_limit("page is smaller than the header"));
  }
  if (!any_file_data(objects)) {
    auto body = encode_page_plaintext(objects);
    if (!body) return std::unexpected(body.error());
    return seal_body_into(out, page_size, id, page_offset, write_sequence, content_key, *body);
  }
  // File data is compressed already: the raw stream is written straight into the page, and
  // the large payloads of a sealed page are encrypted from where they lie into it.
  auto stream_len = object_stream_len(objects);
  if (!stream_len) return std::unexpected(stream_len.error());
  auto is_public = page_is_public(objects);
  if (!is_public) return std::unexpected(is_public.error());
  // Guards the addition below, since a wrapped plaintext length would pass the size checks.
  if (*stream_len > std::numeric_limits<uint64_t>::max() - kEnvelopeHeaderSize) {
    return std::unexpected(too_large());
  }
  uint64_t plaintext_len = kEnvelopeHeaderSize + *stream_len;
  if (auto fits = check_page_fits(page_size, *is_public, plaintext_len); !fits) {
    return std::unexpected(fits.error());
  }
  reset_page_padding(out, page_size, kPageHeaderSize + body_len_for(*is_public, plaintext_len));
  uint8_t* plain = out.data() + plaintext_offset(*is_public);
  // The raw stream follows unchanged, so its length can go into the envelope before the stream is
  // written.
  write_envelope_header(plain, false, *stream_len);
  std::vector<crypto::AeadGatherPiece> pieces;
  const size_t gather_min = *is_public ? std::numeric_limits<size_t>::max() : kGatherMin;
  // Places of gathered payloads are skipped here, and in a reused buffer they still hold old bytes
  // until sealing overwrites them.
  auto written = write_object_stream_gathering(
      objects, {plain + kEnvelopeHeaderSize, static_cast<size_t>(*stream_len)}, gather_min, pieces);
  if (!written) {
    // Some payloads may already have been copied in before another one failed, so the partial page
    // is wiped.
    page_api::wipe_bytes(out.data(), out.size());
    return std::unexpected(written.error());
  }
  // The stream writer counts offsets from the stream, sealing from the plaintext, which begins
  // with the envelope header. A first payload at stream offset 4 + 20 = 24 therefore moves to
  // kEnvelopeHeaderSize + 24.
  for (auto& piece : pieces)
    piece.offset += kEnvelopeHeaderSize;
  return finish_page(std::span(out.data(), out.size()), *is_public, plaintext_len, id, page_offset,
                     write_sequence, content_key, pieces);
}

}  // namespace

Status seal_page_body_into(std::vector<uint8_t>& page, uint64_t page_size, const TarnelId& id,
                           uint64_t page_offset, uint64_t write_sequence,
                           std::span<const uint8_t> content_key, const EncodedPageBody& body) {
  return seal_body_into(page, page_size, id, page_offset, write_sequence, content_key, body);
}

// The same sealing into a zeroizing buffer; both overloads share one template, so their checks and
// their wiping on failure stay identical.
Status seal_page_body_into(page_api::ZeroizingBuffer& page, uint64_t page_size, const TarnelId& id,
                           uint64_t page_offset, uint64_t write_sequence,
                           std::span<const uint8_t> content_key, const EncodedPageBody& body) {
  return seal_body_into(page, page_size, id, page_offset, write_sequence, content_key, body);
}

Status encode_page_into(std::vector<uint8_t>& out, uint64_t page_size, const TarnelId& id,
                        uint64_t page_offset, uint64_t write_sequence,
                        std::span<const uint8_t> content_key, std::span<const PageObject> objects) {
  return encode_into(out, page_size, id, page_offset, write_sequence, content_key, objects);
}

Status encode_page_into(page_api::ZeroizingBuffer& out, uint64_t page_size, const TarnelId& id,
                        uint64_t page_offset, uint64_t write_sequence,
                        std::span<const uint8_t> content_key, std::span<const PageObject> objects) {
  return encode_into(out, page_size, id, page_offset, write_sequence, content_key, objects);
}

Result<std::vector<uint8_t>> encode_page(uint64_t page_size, const TarnelId& id,
                                         uint64_t page_offset, uint64_t write_sequence,
                                         std::span<const uint8_t> content_key,
                                         std::span<const PageObject> objects) {
  std::vector<uint8_t> page;
  if (auto done =
          encode_page_into(page, page_size, id, page_offset, write_sequence, content_key, objects);
      !done) {
    return std::unexpected(done.error());
  }
  return page;
}

// Derives the page key and hands over to decode_page_with_page_key, which a caller that already
// holds the derived key can use directly.
Result<DecodedPage> decode_page(std::span<const uint8_t> page, const TarnelId& id,
                                std::span<const uint8_t> content_key) {
  file_format::PageKey key;
  file_format::derive_content_key(content_key, key.span());
  return decode_page_with_page_key(page, id, std::as_const(key).span());
}

Result<DecodedPage> decode_page_with_page_key(
    std::span<const uint8_t> page, const TarnelId& id,
    std::span<const uint8_t, file_format::kPageKeySize> key) {
  auto header = read_page_header(page);
  if (!header) return std::unexpected(header.error());
  // Within bounds because the header parser compared the body length with the page size; padding
  // after the body is not looked at.
  auto body = page.subspan(kPageHeaderSize, header->body_length);
  page_api::ZeroizingBuffer opened;
  size_t opened_at = 0;
  std::span<const uint8_t> plaintext;
  bool is_public = header->mode == ProtectionMode::Public;
  if (!is_public) {
    // A sealed body too short to hold a tag is reported as an invalid key, not as a corrupt
    // record.
    if (body.size() < file_format::kTagSize) return std::unexpected(Error::invalid_key());
    size_t len = body.size() - file_format::kTagSize;
    PageAad aad = page_aad(id, header->page_offset, header->write_sequence, 0, header->body_length);
    // Decrypted from the page straight into the buffer: no copy and no zero fill first.
    opened = aligned_plaintext_buffer(len, opened_at);
    auto ok = file_format::open_into(
        key, header->nonce, aad, body.first(len),
        std::span<const uint8_t, file_format::kTagSize>(body.data() + len, file_format::kTagSize),
        opened.span().subspan(opened_at));
    if (!ok) return std::unexpected(ok.error());
    plaintext = opened.span().subspan(opened_at);
  } else {
    // Public pages are written with a zero nonce, so another value means the header does not match
    // its mode.
    bool nonce_zero =
        std::all_of(header->nonce.begin(), header->nonce.end(), [](uint8_t b) { return b == 0; });
    if (!nonce_zero || body.size() < file_format::kChecksumSize) {
      return std::unexpected(Error::corrupt_record());
    }
    plaintext = body.subspan(file_format::kChecksumSize);
    auto sum = file_format::strong_checksum(plaintext);
    if (std::memcmp(sum.data(), body.data(), sum.size()) != 0) {
      return std::unexpected(Error::corrupt_record());
    }
  }
  // The unwrapped stream may point into the page, the decrypted buffer or this scratch buffer, so
  // all three must outlive the object decoding.
  page_api::ZeroizingBuffer scratch;
  auto stream = unwrap_page_body(plaintext, scratch);
  if (!stream) return std::unexpected(stream.error());
  Result<std::vector<PageObject>> objects;
  // The decrypted buffer can be handed over when the stream lies inside it and runs to its very
  // end, because the owned decoder reads from the offset to the end of the buffer. The offset then
  // skips the alignment bytes and whatever precedes the stream.
  if (!opened.empty() && stream->data() >= opened.data() &&
      stream->data() + stream->size() == opened.data() + opened.size()) {
    size_t offset = static_cast<size_t>(stream->data() - opened.data());
    objects = decode_object_stream_owned(std::move(opened), offset);
  } else if (stream->data() == scratch.data() && !scratch.empty()) {
    objects = decode_object_stream_owned(std::move(scratch), 0);
  } else {
    // The remaining case includes public pages, whose stream can lie in the caller's memory and
    // cannot be taken over.
    objects = decode_object_stream(*stream);
  }
  if (!objects) return std::unexpected(objects.error());
  // The mode in the header must agree with the objects found, so a key directory in a sealed page
  // is refused just as other objects in a public one are.
  auto objects_public = page_is_public(*objects);
  if (!objects_public) return std::unexpected(objects_public.error());
  // An empty public page is refused as well: only key directories are public.
  if (*objects_public != is_public || (is_public && objects->empty())) {
    return std::unexpected(Error::corrupt_record());
  }
  DecodedPage decoded;
  decoded.objects = std::move(*objects);
  // This is the offset the page claims for itself; comparing it with the place it was read from is
  // left to check_page_offset.
  decoded.page_offset = header->page_offset;
  decoded.write_sequence = header->write_sequence;
  return decoded;
}

// An intact page copied to another place in the file still decodes, because its own stored offset
// is used for opening; this comparison is what catches it.
Status check_page_offset(const DecodedPage& page, uint64_t read_at) {
  if (page.page_offset != read_at) return std::unexpected(Error::corrupt_record());
  return {};
}

// Reads the claimed length from the header alone: just the magic is verified, not the checksum,
// version or mode. Both lengths are 32-bit, so their 64-bit sum cannot overflow.
std::optional<uint64_t> page_extent(std::span<const uint8_t> header) noexcept {
  if (header.size() < kPageHeaderSize ||
      !std::equal(kPageMagic.begin(), kPageMagic.end(), header.data())) {
    return std::nullopt;
  }
  return uint64_t{crypto::load_u32(header.data() + kPageHeaderLengthField)} +
         crypto::load_u32(header.data() + kPageBodyLengthField);
}

// Gives a scan its step past a page: an extent of 1500 rounds up to 2048, raised to kPageSizeUnit
// if that is larger. An extent beyond the largest page size steps by kMaxPageSize instead.
uint64_t page_scan_stride(uint64_t extent) noexcept {
  uint64_t slot = crypto::round_up_1024(extent);
  return slot <= kMaxLargePageSize ? std::max(kPageSizeUnit, slot) : kMaxPageSize;
}

// Estimates from uncompressed lengths, so nothing is encoded. One object of 100 bytes makes a
// stream of 4 + 20 + 100 = 124 bytes before the page overhead. A total above the cap gives the
// cap, and the misfit is reported when the page is encoded.
uint64_t page_size_for_objects(std::span<const PageObject> objects) noexcept {
  uint64_t max = any_file_data(objects) ? kMaxLargePageSize : kMaxPageSize;
  uint64_t s = kStreamCountSize;
  for (const PageObject& o : objects) {
    uint64_t len = o.payload.len();
    if (len > std::numeric_limits<uint64_t>::max() - kObjectHeaderSize - s) return max;
    s += kObjectHeaderSize + len;
  }
  if (s > std::numeric_limits<uint64_t>::max() - kPageOverhead - kPageSizeUnit) return max;
  return std::min(crypto::round_up_1024(s + kPageOverhead), max);
}

// File-data pages are stored raw, so lengths alone give the size. Other pages are encoded once
// here just to measure them, and that result is discarded.
Result<uint64_t> page_size_for_encoded_objects(std::span<const PageObject> objects) {
  if (any_file_data(objects)) return page_size_for_objects(objects);
  auto s = object_stream_len(objects);
  if (!s) return std::unexpected(s.error());
  // Tested on the uncompressed length, so objects too large in that form are refused before
  // encoding, even if they would have shrunk enough.
  if (!uncompressed_objects_fit(kMaxPageSize, *s)) return std::unexpected(exceeds_maximum());
  auto body = encode_page_plaintext(objects);
  if (!body) return std::unexpected(body.error());
  return page_size_for_encoded_body(*body);
}

bool uncompressed_objects_fit(uint64_t max_page_size, uint64_t stream_length) noexcept {
  // Leaves room for both the overhead and the rounding, so neither can wrap; a length this close
  // to the limit simply does not fit.
  if (stream_length > std::numeric_limits<uint64_t>::max() - kPageOverhead - kPageSizeUnit) {
    return false;
  }
  return crypto::round_up_1024(stream_length + kPageOverhead) <= max_page_size;
}

// Rounds a length that already includes all overhead: 1500 becomes 2048 unless kPageSizeUnit is
// larger. Exceeding the caller's maximum is an error and is not capped.
Result<uint64_t> page_size_for_stored_len(uint64_t stored_len, uint64_t max_page_size) {
  if (stored_len > std::numeric_limits<uint64_t>::max() - kPageSizeUnit) {
    return std::unexpected(Error::security_limit("page is too large"));
  }
  uint64_t size = std::max(kPageSizeUnit, crypto::round_up_1024(stored_len));
  if (size > max_page_size) return std::unexpected(exceeds_maximum());
  return size;
}

// Uses the same rounding as page_scan_stride, but an extent above the largest page size is an
// error here, since no real page could have it.
Result<uint64_t> physical_page_size_from_page_slice(std::span<const uint8_t> bytes) {
  auto extent = page_extent(bytes);
  if (!extent) return std::unexpected(Error::corrupt_record());
  uint64_t size = crypto::round_up_1024(*extent);
  if (size > kMaxLargePageSize) return std::unexpected(exceeds_maximum());
  return std::max(size, kPageSizeUnit);
}

Result<uint32_t> read_u32_le(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4) return std::unexpected(Error::corrupt_record());
  return crypto::load_u32(bytes.data());
}

}  // namespace tarnel::file_format
