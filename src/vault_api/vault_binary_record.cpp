/*
 * Reads and writes the fields of binary vault records: big-endian integers, and byte strings or
 * texts behind a 32-bit length. Every typed read goes through one bounds-checked step that
 * advances a shared offset, so fields must be read in the order they were written, with finish()
 * last to prove nothing is left over. The free functions handle the common head of magic and
 * version and append fields in the layout the reader expects.
 */
#include "vault_api/vault_binary_record.h"

#include <algorithm>

#include "crypto/big_endian.h"
#include "page_api/secure_string.h"

namespace tarnel::vault {

namespace {

Error corrupt(std::string_view text) {
  return Error::corrupt_vault_record(std::string(text));
}

Error truncated() {
  return corrupt(kRecordTruncated);
}

}  // namespace

Result<std::span<const uint8_t>> BinaryReader::take(size_t n) {
  // Compares with what is left instead of adding n to the offset, which could overflow. On failure
  // the offset stays put; on success the result is a view, not a copy.
  if (n > remaining()) return std::unexpected(truncated());
  auto out = bytes_.subspan(offset_, n);
  offset_ += n;
  return out;
}

Result<uint8_t> BinaryReader::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

Result<uint16_t> BinaryReader::u16() {
  auto b = take(2);
  if (!b) return std::unexpected(b.error());
  return crypto::load_be16(b->data());
}

Result<uint32_t> BinaryReader::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return crypto::load_be32(b->data());
}

Result<uint64_t> BinaryReader::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return crypto::load_be64(b->data());
}

Result<std::vector<uint8_t>> BinaryReader::byte_field() {
  auto len = u32();
  if (!len) return std::unexpected(len.error());
  // The claimed length is checked against the remaining bytes before the vector is built, so a
  // length of 4294967295 in a short record costs no memory.
  auto b = take(*len);
  if (!b) return std::unexpected(b.error());
  return std::vector<uint8_t>(b->begin(), b->end());
}

Result<std::string> BinaryReader::string() {
  auto len = u32();
  if (!len) return std::unexpected(len.error());
  auto b = take(*len);
  if (!b) return std::unexpected(b.error());
  if (!page_api::is_utf8(*b)) return std::unexpected(corrupt(kRecordNotUtf8));
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Status BinaryReader::finish() const {
  if (offset_ != bytes_.size()) return std::unexpected(corrupt(kRecordTrailingBytes));
  return {};
}

Result<uint16_t> check_binary_record_head(std::span<const uint8_t> bytes,
                                          const BinaryRecordKind& kind, size_t fixed_end,
                                          uint16_t newest) {
  // std::equal below reads as many bytes as the magic has, so this test must come first.
  if (bytes.size() < kind.magic.size()) return std::unexpected(truncated());
  if (!std::equal(kind.magic.begin(), kind.magic.end(), bytes.begin())) {
    return std::unexpected(corrupt(kind.invalid_magic));
  }
  if (bytes.size() < kBinaryRecordHeadSize) return std::unexpected(truncated());
  const uint16_t version = crypto::load_be16(bytes.data() + kind.magic.size());
  if (version < kBinaryRecordVersion || version > newest) {
    return std::unexpected(Error::corrupt_vault_record(std::string(kind.version_subject) +
                                                       " version " + std::to_string(version) +
                                                       " is not supported"));
  }
  // Tested after the version, so an unsupported version is reported as such even when the record
  // is short. Once this passes, a caller may load anything before fixed_end without further
  // checks.
  if (bytes.size() < fixed_end) return std::unexpected(truncated());
  return version;
}

void put_binary_record_head(std::vector<uint8_t>& out, const BinaryRecordKind& kind,
                            uint16_t version) {
  out.insert(out.end(), kind.magic.begin(), kind.magic.end());
  crypto::put_be16(out, version);
}

Status put_binary_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  // Refused before anything is appended, so out stays unchanged. An accepted 3-byte field adds 7
  // bytes: 0, 0, 0, 3 and then the content.
  if (bytes.size() > kMaxBinaryRecordText) {
    return std::unexpected(Error::security_limit("vault record field exceeds " +
                                                 std::to_string(kMaxBinaryRecordText) + " bytes"));
  }
  crypto::put_be32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

Status put_binary_string(std::vector<uint8_t>& out, std::string_view text) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Written, it could never be read back: every later listing of its kind would fail.
  if (!page_api::is_utf8(bytes)) {
    return std::unexpected(Error::invalid_input("vault record text must be UTF-8"));
  }
  return put_binary_bytes(out, bytes);
}

}  // namespace tarnel::vault
