/*
 * Encodes the key directory, a fixed header followed by a table of password and contact key slots,
 * and finds it again in a file. Decoding is layered: read_key_directory starts from a known page
 * offset and scan_key_directories tries the candidates of a whole image, and both decode the page,
 * pick out its directory object and parse the payload. The payload parser checks the header and
 * the slot count before TableReader walks the slots. A scan can return several directories, and
 * best_key_directory chooses one by generation, mirror and offset.
 */
#include "tarnel_api/file_format/key_directory.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/object_kind.h"

namespace tarnel::file_format {
namespace {

constexpr size_t kSlotCountSize = 4;
// Kind and id: the least any slot entry takes.
constexpr uint64_t kMinSlotEntry = 9;

Error too_large() {
  return Error::security_limit("key directory exceeds 1 MiB");
}

void put_field(std::vector<uint8_t>& out, std::span<const uint8_t> field) {
  crypto::put_u32(out, static_cast<uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// The size of what put_field writes: a 16-byte salt takes 4 + 16 = 20 bytes.
uint64_t field_size(size_t len) {
  return 4 + uint64_t{len};
}

// Must agree with what encode_key_directory writes for a slot, because the total length in the
// header is computed from it before the table exists. A slot that is not a password slot is taken
// to be a hybrid contact slot.
uint64_t slot_entry_size(const keys::KeySlot& slot) {
  if (const keys::PasswordSlot* p = slot.as_password()) {
    return kMinSlotEntry + field_size(p->salt.size()) + field_size(p->wrapped_key.size());
  }
  const keys::ContactWrappedKey& w = slot.as_hybrid_contact()->wrapped_key;
  return kMinSlotEntry + field_size(keys::kX25519PublicKeySize) +
         field_size(keys::kMlKemCiphertextSize) + field_size(w.encrypted().size());
}

// Length-prefixed fields inside the slot table; every overrun is CorruptHeader.
class TableReader {
 public:
  // pos must not lie beyond the table: has subtracts it from the table size, and the unsigned
  // result would wrap.
  TableReader(std::span<const uint8_t> table, size_t pos) : table_(table), pos_(pos) {}

  bool has(size_t n) const noexcept { return table_.size() - pos_ >= n; }
  // This and u64 do not check the bounds themselves; the caller must have asked has first.
  // read_slot does so once for both, as 1 + 8 is kMinSlotEntry.
  uint8_t u8() noexcept { return table_[pos_++]; }
  uint64_t u64() noexcept {
    uint64_t v = crypto::load_u64(table_.data() + pos_);
    pos_ += 8;
    return v;
  }
  Result<std::vector<uint8_t>> field() {
    if (!has(4)) return std::unexpected(Error::corrupt_header());
    uint32_t len = crypto::load_u32(table_.data() + pos_);
    pos_ += 4;
    // The length comes from the input, so it is compared with what remains before the vector is
    // made. An empty field is allowed here.
    if (!has(len)) return std::unexpected(Error::corrupt_header());
    std::vector<uint8_t> out(table_.begin() + static_cast<std::ptrdiff_t>(pos_),
                             table_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
    pos_ += len;
    return out;
  }

 private:
  std::span<const uint8_t> table_;
  size_t pos_;
};

// The kind byte decides how many fields follow: two for a password slot, three for a contact slot.
// An unknown kind cannot be skipped, since its length is not recorded, so it fails the whole
// directory.
Result<keys::KeySlot> read_slot(TableReader& r) {
  if (!r.has(kMinSlotEntry)) return std::unexpected(Error::corrupt_header());
  uint8_t kind = r.u8();
  uint64_t id = r.u64();
  if (kind == kPasswordSlotKind) {
    auto salt = r.field();
    if (!salt) return std::unexpected(salt.error());
    auto wrapped = r.field();
    if (!wrapped) return std::unexpected(wrapped.error());
    return keys::KeySlot(keys::PasswordSlot{std::move(*salt), std::move(*wrapped), id});
  }
  if (kind == kContactSlotKind) {
    auto ephemeral = r.field();
    if (!ephemeral) return std::unexpected(ephemeral.error());
    auto ciphertext = r.field();
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto encrypted = r.field();
    if (!encrypted) return std::unexpected(encrypted.error());
    auto wrapped = keys::ContactWrappedKey::from_parts(
        std::move(*ephemeral), std::move(*ciphertext), std::move(*encrypted));
    if (!wrapped) return std::unexpected(wrapped.error());
    return keys::KeySlot(keys::HybridContactSlot{std::move(*wrapped), id});
  }
  return std::unexpected(Error::corrupt_header());
}

}  // namespace

Result<std::vector<uint8_t>> encode_key_directory(std::span<const keys::KeySlot> slots,
                                                  const model::TarnelId& tarnel_id,
                                                  uint64_t generation, uint32_t mirror) {
  // Size the table first so that an oversized directory is refused before anything is built.
  uint64_t table_len = kSlotCountSize;
  for (const keys::KeySlot& slot : slots) {
    table_len += slot_entry_size(slot);
    // Tested after each slot, so the sum stops growing as soon as it passes the limit.
    if (table_len > kMaxKeyDirectoryTable) return std::unexpected(too_large());
  }
  std::vector<uint8_t> out;
  out.reserve(kKeyDirectoryHeaderSize + table_len);
  out.insert(out.end(), kKeyDirectoryMagic.begin(), kKeyDirectoryMagic.end());
  // The low byte goes first, to match the little-endian load at offset 8 in the decoder.
  out.push_back(static_cast<uint8_t>(kKeyDirectoryVersion));
  out.push_back(static_cast<uint8_t>(kKeyDirectoryVersion >> 8));
  out.insert(out.end(), 2, 0);
  crypto::put_u32(out, kKeyDirectoryHeaderSize);
  // The total counts header and table together. It lands at offset 16, followed by the generation
  // at 24, the id at 32 and the mirror at 48.
  crypto::put_u64(out, kKeyDirectoryHeaderSize + table_len);
  crypto::put_u64(out, generation);
  out.insert(out.end(), tarnel_id.bytes().begin(), tarnel_id.bytes().end());
  crypto::put_u32(out, mirror);
  // Fills bytes 52 to 63 with zeros, which the decoder insists on.
  out.insert(out.end(), 12, 0);
  crypto::put_u32(out, static_cast<uint32_t>(slots.size()));
  for (const keys::KeySlot& slot : slots) {
    if (const keys::PasswordSlot* p = slot.as_password()) {
      out.push_back(kPasswordSlotKind);
      crypto::put_u64(out, p->id);
      put_field(out, p->salt);
      put_field(out, p->wrapped_key);
    } else {
      const keys::HybridContactSlot& c = *slot.as_hybrid_contact();
      out.push_back(kContactSlotKind);
      crypto::put_u64(out, c.id);
      put_field(out, c.wrapped_key.ephemeral_public_key());
      put_field(out, c.wrapped_key.ciphertext());
      put_field(out, c.wrapped_key.encrypted());
    }
  }
  return out;
}

Result<DecodedKeyDirectory> decode_key_directory_payload(
    std::span<const uint8_t> bytes, uint64_t page_offset,
    const std::optional<model::TarnelId>& expected_id) {
  const uint8_t* p = bytes.data();
  // The length test also covers the fixed-offset header reads below, so it has to stay in front of
  // them.
  if (bytes.size() < kKeyDirectoryHeaderSize ||
      !std::equal(kKeyDirectoryMagic.begin(), kKeyDirectoryMagic.end(), p)) {
    return std::unexpected(Error::corrupt_header());
  }
  if (crypto::load_u16(p + 8) != kKeyDirectoryVersion || p[10] != 0 || p[11] != 0 ||
      crypto::load_u32(p + 12) != kKeyDirectoryHeaderSize) {
    return std::unexpected(Error::corrupt_header());
  }
  uint64_t total = crypto::load_u64(p + 16);
  // Comes before the comparison with bytes.size(), so a total above the limit is reported as a
  // limit error even when the payload is also too short.
  if (total > kMaxKeyDirectorySize) return std::unexpected(too_large());
  model::TarnelId::Bytes id{};
  std::memcpy(id.data(), p + 32, id.size());
  model::TarnelId tarnel_id(id);
  // Without an expected id a directory of any container is accepted, and its id is handed back in
  // the result.
  if (expected_id && *expected_id != tarnel_id) return std::unexpected(Error::corrupt_header());
  for (size_t i = 52; i < kKeyDirectoryHeaderSize; ++i) {
    if (p[i] != 0) return std::unexpected(Error::corrupt_header());
  }
  // The payload may be longer than the total; the bytes after it are ignored.
  if (total < kKeyDirectoryHeaderSize || total > bytes.size()) {
    return std::unexpected(Error::truncated());
  }
  if (total < kKeyDirectoryHeaderSize + kSlotCountSize) {
    return std::unexpected(Error::corrupt_header());
  }
  uint32_t n = crypto::load_u32(p + kKeyDirectoryHeaderSize);
  // Bounds the count by the space there is before reserve uses it. With 18 bytes after the count
  // field, at most 18 / 9 = 2 slots are possible. The test above keeps the subtraction from
  // wrapping.
  if (n > (total - kKeyDirectoryHeaderSize - kSlotCountSize) / kMinSlotEntry) {
    return std::unexpected(Error::corrupt_header());
  }
  DecodedKeyDirectory out;
  out.slots.reserve(n);
  // The reader sees only the declared total, so a slot field cannot run on into bytes behind the
  // directory.
  TableReader r(bytes.first(static_cast<size_t>(total)), kKeyDirectoryHeaderSize + kSlotCountSize);
  for (uint32_t i = 0; i < n; ++i) {
    auto slot = read_slot(r);
    if (!slot) return std::unexpected(slot.error());
    out.slots.push_back(std::move(*slot));
  }
  out.page_offset = page_offset;
  out.tarnel_id = tarnel_id;
  out.generation = crypto::load_u64(p + 24);
  out.mirror = crypto::load_u32(p + 48);
  return out;
}

Result<DecodedKeyDirectory> decode_key_directory_decoded_page(
    const DecodedPage& page, uint64_t page_offset,
    const std::optional<model::TarnelId>& expected_id) {
  for (const PageObject& object : page.objects) {
    // The first object of this kind settles the result; if it does not decode, later objects in
    // the page are not tried.
    if (object.kind != static_cast<uint8_t>(ObjectKind::KeyDirectory)) continue;
    // A secure payload is read inside the read access; its failure becomes a limit error.
    auto decoded = object.with_payload([&](std::span<const uint8_t> bytes) {
      return decode_key_directory_payload(bytes, page_offset, expected_id);
    });
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(*decoded);
  }
  return std::unexpected(Error::corrupt_header());
}

Result<DecodedKeyDirectory> read_key_directory(std::span<const uint8_t> file, uint64_t page_offset,
                                               const std::optional<model::TarnelId>& expected_id) {
  // Guards subspan and the subtraction below: the offset has to lie within the file before
  // anything is measured from it.
  if (page_offset > file.size()) return std::unexpected(Error::corrupt_header());
  auto extent = page_extent(file.subspan(static_cast<size_t>(page_offset)));
  // The page must fit in the rest of the file. With 100 bytes in the file and an offset of 60, an
  // extent of 40 passes and 41 is corrupt.
  if (!extent || *extent > file.size() - page_offset) {
    return std::unexpected(Error::corrupt_header());
  }
  auto page =
      decode_page(file.subspan(static_cast<size_t>(page_offset), static_cast<size_t>(*extent)),
                  expected_id.value_or(model::TarnelId()), {});
  if (!page) return std::unexpected(page.error());
  return decode_key_directory_decoded_page(*page, page_offset, expected_id);
}

// A candidate that fails at any stage is dropped without an error, and the search goes on at the
// next byte, because a real directory may start inside bytes that only looked like a page. Only a
// failure of the scan itself is returned. An empty result means that no directory was found.
Result<std::vector<DecodedKeyDirectory>> scan_key_directories(
    ImageReader& image, const std::optional<model::TarnelId>& expected_id) {
  std::vector<DecodedKeyDirectory> found;
  auto scanned = scan_pages(image, kPageHeaderSize, [&](const PageCandidate& candidate) {
    if (candidate.fit != PageCandidate::Fit::Whole) return PageScanStep::NextByte;
    // Directories are public pages: a sealed one is passed over without opening it.
    auto header = read_page_header(candidate.bytes);
    if (!header || header->mode != ProtectionMode::Public) return PageScanStep::NextByte;
    auto page = decode_page(candidate.bytes, expected_id.value_or(model::TarnelId()), {});
    if (!page) return PageScanStep::NextByte;
    auto dir = decode_key_directory_decoded_page(*page, candidate.offset, expected_id);
    if (!dir) return PageScanStep::NextByte;
    found.push_back(std::move(*dir));
    // Only a fully decoded directory lets the scan move on past the whole page.
    return PageScanStep::PastPage;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return found;
}

std::vector<DecodedKeyDirectory> scan_key_directories(
    std::span<const uint8_t> file, const std::optional<model::TarnelId>& expected_id) {
  MemoryImage image(file);
  // The result is used without a check. This rests on MemoryImage, whose reads fail only for
  // ranges outside the image, so a new way for the scan to fail would have to be handled here.
  return *scan_key_directories(image, expected_id);
}

// The highest generation wins, then the lowest mirror number, then the highest page offset. For
// generation and mirror pairs (5, 1), (5, 0) and (4, 0) the second is chosen: it beats the first
// on mirror, and the third has an older generation.
std::optional<DecodedKeyDirectory> best_key_directory(std::vector<DecodedKeyDirectory> list) {
  if (list.empty()) return std::nullopt;
  // The last entry of a stable ascending sort: the maximum, later entries winning ties.
  auto before = [](const DecodedKeyDirectory& a, const DecodedKeyDirectory& b) {
    if (a.generation != b.generation) return a.generation < b.generation;
    // The comparison is reversed on purpose: a higher mirror sorts earlier, so the lower one ends
    // up as the maximum.
    if (a.mirror != b.mirror) return a.mirror > b.mirror;
    return a.page_offset < b.page_offset;
  };
  size_t best = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    // Negating before, instead of swapping its arguments, is what lets a later equal entry replace
    // the current best.
    if (!before(list[i], list[best])) best = i;
  }
  return std::move(list[best]);
}

}  // namespace tarnel::file_format
