#pragma once

// What the vault's four small binary records share, and the bounded reader their decoders
// use. Each record's own layout is in its codec's file (known_tarnel_record.h,
// access_slot_label_record.h, profile_email_record.h, profile_history_record.h); nothing else
// reads or writes those bytes.
//
// Every record opens with the same 6-byte head:
//
//   offset  size  field
//   0       4     magic ("TNKL", "TNAS", "TNPE" or "TNPH")
//   4       2     version, 1 (TNAS also 2)
//
// All integers are big-endian. A string is a u32 byte length followed by that many bytes of
// UTF-8; a byte field is the same without the UTF-8 rule.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/model/error.h"

namespace tarnel::vault {

inline constexpr size_t kBinaryRecordHeadSize = 6;
inline constexpr uint16_t kBinaryRecordVersion = 1;
inline constexpr uint64_t kMaxBinaryRecordText = 0xFFFF'FFFF;

inline constexpr std::string_view kRecordTruncated = "binary vault record is truncated";
inline constexpr std::string_view kRecordTrailingBytes = "binary vault record has trailing bytes";
inline constexpr std::string_view kRecordNotUtf8 = "binary vault string is not valid UTF-8";

// One kind of record: its magic and the texts that name it in refusals.
struct BinaryRecordKind {
  std::array<uint8_t, 4> magic;
  // The whole refusal of a wrong magic.
  std::string_view invalid_magic;
  // The refusal of another version is this, " version ", the number and " is not supported".
  std::string_view version_subject;
};

// A cursor over a record's bytes. Every read checks the bytes it needs against the end first,
// so nothing is read past it; a short record is CorruptVaultRecord "binary vault record is
// truncated".
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> bytes, size_t offset = 0) noexcept
      : bytes_(bytes), offset_(offset) {}

  [[nodiscard]] Result<uint8_t> u8();
  [[nodiscard]] Result<uint16_t> u16();
  [[nodiscard]] Result<uint32_t> u32();
  [[nodiscard]] Result<uint64_t> u64();
  // A u32 length and that many bytes, which must be UTF-8.
  [[nodiscard]] Result<std::string> string();
  // A u32 length and that many bytes, taken as they are.
  [[nodiscard]] Result<std::vector<uint8_t>> byte_field();
  // Success only when every byte was read.
  [[nodiscard]] Status finish() const;

  size_t offset() const noexcept { return offset_; }
  size_t remaining() const noexcept { return bytes_.size() - offset_; }

 private:
  [[nodiscard]] Result<std::span<const uint8_t>> take(size_t n);

  std::span<const uint8_t> bytes_;
  size_t offset_;
};

// The checks every decoder makes before its own fields, in this order: at least 4 bytes, the
// magic, at least 6 bytes, version 1, and at least fixed_end bytes (where the record's fixed
// fields end).
// Gives the version: 1, or up to newest for a kind that has later ones.
[[nodiscard]] Result<uint16_t> check_binary_record_head(std::span<const uint8_t> bytes,
                                                        const BinaryRecordKind& kind,
                                                        size_t fixed_end,
                                                        uint16_t newest = kBinaryRecordVersion);

// The encoders' side: the head, then the fields. A text or byte field longer than a u32 can
// say is refused (SecurityLimitExceeded) rather than written with a wrapped length, and a
// text that is not UTF-8 (InvalidInput) rather than written where no reader would take it.
void put_binary_record_head(std::vector<uint8_t>& out, const BinaryRecordKind& kind,
                            uint16_t version = kBinaryRecordVersion);
[[nodiscard]] Status put_binary_string(std::vector<uint8_t>& out, std::string_view text);
[[nodiscard]] Status put_binary_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);

}  // namespace tarnel::vault
