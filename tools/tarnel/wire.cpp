/*
 * Turns the library's message buffers into plain structs and vectors for the commands. Each
 * decoder first has message_payload check the envelope and strip it, then walks the remaining
 * protobuf fields with a WireReader, copying what it wants by field number. Nested messages go
 * through the same walk on the field's bytes. Field numbers a decoder does not know are passed
 * over, while broken framing at any level makes the whole decode fail. Fields and payloads are
 * views into the buffer, so it must stay alive until decoding is done; the results hold their own
 * copies.
 */
#include "wire.h"

#include <cstring>

namespace tarnel::tool {
namespace {

// The wire type is the low three bits of a field key and decides how the field's length is found.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

std::unexpected<Failure> malformed(std::string_view what) {
  return failed("the library returned a malformed " + std::string(what) + " message");
}

// Runs on_field over every field of the payload; false when the payload is malformed.
template <class OnField>
bool for_each_field(std::span<const uint8_t> payload, OnField&& on_field) {
  WireReader reader(payload);
  WireField field;
  while (reader.next(field)) {
    // A callback that returns false ends the walk at once, and the caller then treats the payload
    // as malformed.
    if (!on_field(field)) return false;
  }
  // next() returns false both at the end and on bad input, so only ok() tells a complete walk from
  // a broken one.
  return reader.ok();
}

bool is_bytes(const WireField& f) {
  return f.wire_type == kLengthDelimited;
}
bool is_varint(const WireField& f) {
  return f.wire_type == kVarint;
}

// A known number with another wire type is ignored here, not refused. Absent fields keep the
// struct's defaults, and the last of a repeated number wins.
bool read_entry(std::span<const uint8_t> payload, EntryInfo& entry) {
  return for_each_field(payload, [&](const WireField& f) {
    if (f.number == 1 && is_bytes(f)) entry.path = f.text();
    if (f.number == 2 && is_varint(f)) entry.kind = static_cast<int32_t>(f.value);
    if (f.number == 3 && is_varint(f)) entry.size = f.value;
    if (f.number == 4 && is_varint(f)) entry.permissions = static_cast<uint32_t>(f.value);
    return true;
  });
}

bool read_key_slot(std::span<const uint8_t> payload, KeySlotInfo& slot) {
  return for_each_field(payload, [&](const WireField& f) {
    if (f.number == 1 && is_varint(f)) slot.id = f.value;
    if (f.number == 2 && is_bytes(f)) slot.kind = f.text();
    if (f.number == 3 && is_bytes(f)) slot.algorithm = f.text();
    return true;
  });
}

// A repeated message field number 1..n of a list message, each decoded by read.
template <class T, class Read>
Result<std::vector<T>> decode_repeated(const Buffer& buffer, uint32_t number, Read read,
                                       std::string_view what) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  std::vector<T> items;
  const bool ok = for_each_field(*payload, [&](const WireField& f) {
    if (f.number != number) return true;
    // Unlike a stray field inside an item, a list field that is not length-delimited fails the
    // whole list.
    if (!is_bytes(f)) return false;
    // The item is appended before it is read, so an empty payload still yields one default item.
    // If the read fails, the half-filled vector is dropped with the error.
    return read(f.bytes, items.emplace_back());
  });
  if (!ok) return malformed(what);
  return items;
}

}  // namespace

bool WireReader::varint(uint64_t& value) {
  value = 0;
  // Seven bits per byte, lowest group first, with the high bit meaning more follows: AC 02 gives
  // 0x2C + (2 << 7) = 300. The shift ends at 63, so a tenth byte that still asks for more is a
  // failure.
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (in_.empty()) return false;
    const uint8_t byte = in_.front();
    in_ = in_.subspan(1);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool WireReader::next(WireField& field) {
  // A failure is sticky: once ok_ is false, no further field is read.
  if (!ok_ || in_.empty()) return false;
  uint64_t key = 0;
  // The key holds the field number above the three type bits: 0x0A is number 1, type 2. Number 0
  // is invalid, and the upper bound keeps the cast to 32 bits below from losing bits.
  if (!varint(key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) {
    ok_ = false;
    return false;
  }
  // Callers reuse one WireField, so it is cleared to keep the previous field's value or bytes from
  // showing through.
  field = WireField{};
  field.number = static_cast<uint32_t>(key >> 3);
  field.wire_type = static_cast<uint32_t>(key & 7);
  switch (field.wire_type) {
    case kVarint:
      ok_ = varint(field.value);
      break;
    case kLengthDelimited: {
      uint64_t len = 0;
      // The length is compared as 64 bits with what remains after the length itself, before it is
      // narrowed to size_t.
      ok_ = varint(len) && len <= in_.size();
      if (ok_) {
        field.bytes = in_.first(static_cast<size_t>(len));
        in_ = in_.subspan(static_cast<size_t>(len));
      }
      break;
    }
    // Fixed-width fields are stepped over without being decoded; value stays 0 and bytes empty.
    case kFixed64:
    case kFixed32: {
      const size_t len = field.wire_type == kFixed64 ? 8 : 4;
      ok_ = len <= in_.size();
      if (ok_) in_ = in_.subspan(len);
      break;
    }
    default:
      // The other types, groups included, give no length to skip by, so reading cannot go on.
      ok_ = false;
  }
  return ok_;
}

Result<std::span<const uint8_t>> message_payload(const Buffer& buffer) {
  if (!buffer) return library_failure();
  const auto bytes = buffer.bytes();
  static constexpr uint8_t kPrefix[8] = {'T', 'N', 'W', 'F', 0, 1, 0, 0};
  // The size test must come first: it keeps the prefix comparison and the length bytes below
  // within the buffer.
  if (bytes.size() < TARNEL_ENVELOPE_HEADER_LEN || std::memcmp(bytes.data(), kPrefix, 8) != 0) {
    return malformed("envelope");
  }
  // The payload length is big-endian: 00 00 01 02 is 258. It must match the rest exactly, so both
  // a cut-off buffer and trailing bytes are refused.
  const size_t len = (size_t{bytes[8]} << 24) | (size_t{bytes[9]} << 16) |
                     (size_t{bytes[10]} << 8) | size_t{bytes[11]};
  if (len != bytes.size() - TARNEL_ENVELOPE_HEADER_LEN) return malformed("envelope");
  return bytes.subspan(TARNEL_ENVELOPE_HEADER_LEN);
}

Result<std::vector<EntryInfo>> decode_entry_list(const Buffer& buffer) {
  return decode_repeated<EntryInfo>(buffer, 1, read_entry, "entry list");
}

// Uses the list decoder so that an absent entry becomes an empty vector, not an error.
Result<std::vector<EntryInfo>> decode_stat(const Buffer& buffer) {
  return decode_repeated<EntryInfo>(buffer, 1, read_entry, "stat");
}

Result<std::vector<KeySlotInfo>> decode_key_slot_list(const Buffer& buffer) {
  return decode_repeated<KeySlotInfo>(buffer, 1, read_key_slot, "key slot list");
}

Result<FileInspectionInfo> decode_file_inspection(const Buffer& buffer) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  FileInspectionInfo info;
  const bool ok = for_each_field(*payload, [&](const WireField& f) {
    switch (f.number) {
      case 1:
        // Assigning before the type check does no harm, as returning false discards info as a
        // whole.
        info.tarnel_id.assign(f.bytes.begin(), f.bytes.end());
        return is_bytes(f);
      case 2:
        info.header_valid = f.value != 0;
        return is_varint(f);
      case 3:
        info.key_directory_generation = f.value;
        return is_varint(f);
      case 4:
        info.key_directory_count = f.value;
        return is_varint(f);
      case 5:
        info.has_commit_auth = f.value != 0;
        return is_varint(f);
      case 6:
        // Each occurrence of field 6 adds one slot, in wire order.
        return is_bytes(f) && read_key_slot(f.bytes, info.key_slots.emplace_back());
      default:
        return true;
    }
  });
  if (!ok) return malformed("file inspection");
  return info;
}

Result<OwnerInspectionInfo> decode_owner_inspection(const Buffer& buffer) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  OwnerInspectionInfo info;
  const bool ok = for_each_field(*payload, [&](const WireField& f) {
    if (f.number == 1) info.signed_commit = f.value != 0;
    if (f.number == 2) info.fingerprint = f.text();
    if (f.number == 3) info.fingerprint_present = f.value != 0;
    return true;
  });
  if (!ok) return malformed("owner inspection");
  return info;
}

Result<BackupManifestInfo> decode_backup_manifest(const Buffer& buffer) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  BackupManifestInfo info;
  const bool ok = for_each_field(*payload, [&](const WireField& f) {
    if (f.number == 1) info.format_version = static_cast<uint32_t>(f.value);
    if (f.number == 2) info.created_at_ms = f.value;
    if (f.number == 3) info.vault_file_name = f.text();
    if (f.number == 4) info.vault_size = f.value;
    if (f.number == 5) info.sha256 = f.text();
    return true;
  });
  if (!ok) return malformed("backup manifest");
  return info;
}

Result<PlatformStatusInfo> decode_platform_status(const Buffer& buffer) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  PlatformStatusInfo info;
  const bool ok = for_each_field(*payload, [&](const WireField& f) {
    if (f.number == 1) info.available = f.value != 0;
    if (f.number == 2) info.disabled = f.value != 0;
    if (f.number == 3) info.scope = f.text();
    if (f.number == 4) info.backend = f.text();
    if (f.number == 5) info.item_name = f.text();
    return true;
  });
  if (!ok) return malformed("platform status");
  return info;
}

Result<std::vector<AgentEntryInfo>> decode_agent_entry_list(const Buffer& buffer) {
  return decode_repeated<AgentEntryInfo>(
      buffer, 1,
      [](std::span<const uint8_t> payload, AgentEntryInfo& entry) {
        return for_each_field(payload, [&](const WireField& f) {
          if (f.number == 1 && is_bytes(f)) entry.name = f.text();
          if (f.number == 2 && is_bytes(f)) entry.path = f.text();
          return true;
        });
      },
      "agent entry list");
}

Result<std::vector<std::string>> decode_string_list(const Buffer& buffer) {
  return decode_repeated<std::string>(
      buffer, 1,
      [](std::span<const uint8_t> payload, std::string& item) {
        // The item is the field's raw bytes, not a nested message, so an empty field gives an
        // empty string and embedded zero bytes are kept.
        item.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        return true;
      },
      "string list");
}

}  // namespace tarnel::tool
