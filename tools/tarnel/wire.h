#pragma once

// A reader of the library's message buffers: the 12-byte envelope, then the protobuf wire
// format of the few messages the commands read (proto/bindings.proto). Total over its
// input: a buffer that does not parse is a failure, never an over-read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"

namespace tarnel::tool {

// One field of a message: varint fields carry value, length-delimited ones bytes.
struct WireField {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t value = 0;
  std::span<const uint8_t> bytes;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> message) : in_(message) {}
  // The next field; false at the end of the message and on malformed input (then ok() is
  // false).
  bool next(WireField& field);
  bool ok() const { return ok_; }

 private:
  bool varint(uint64_t& value);
  std::span<const uint8_t> in_;
  bool ok_ = true;
};

// The payload inside a message buffer's envelope.
Result<std::span<const uint8_t>> message_payload(const Buffer& buffer);

// TarnelEntry; kind as sent on the wire: 1 file, 2 symbolic link, 3 directory.
struct EntryInfo {
  std::string path;
  int32_t kind = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
};
enum : int32_t { kWireFile = 1, kWireSymlink = 2, kWireDirectory = 3 };

struct KeySlotInfo {
  uint64_t id = 0;
  std::string kind;
  std::string algorithm;
};

struct FileInspectionInfo {
  std::vector<uint8_t> tarnel_id;
  bool header_valid = false;
  uint64_t key_directory_generation = 0;
  uint64_t key_directory_count = 0;
  bool has_commit_auth = false;
  std::vector<KeySlotInfo> key_slots;
};

struct OwnerInspectionInfo {
  bool signed_commit = false;
  std::string fingerprint;
  bool fingerprint_present = false;
};

struct BackupManifestInfo {
  uint32_t format_version = 0;
  uint64_t created_at_ms = 0;
  std::string vault_file_name;
  uint64_t vault_size = 0;
  std::string sha256;
};

struct PlatformStatusInfo {
  bool available = false;
  bool disabled = false;
  std::string scope;
  std::string backend;
  std::string item_name;
};

struct AgentEntryInfo {
  std::string name;
  std::string path;
};

// Each decodes one message buffer of its type (and checks the envelope).
Result<std::vector<EntryInfo>> decode_entry_list(const Buffer& buffer);
// StatResult: nothing when the entry field is absent.
Result<std::vector<EntryInfo>> decode_stat(const Buffer& buffer);
Result<std::vector<KeySlotInfo>> decode_key_slot_list(const Buffer& buffer);
Result<FileInspectionInfo> decode_file_inspection(const Buffer& buffer);
Result<OwnerInspectionInfo> decode_owner_inspection(const Buffer& buffer);
Result<BackupManifestInfo> decode_backup_manifest(const Buffer& buffer);
Result<std::vector<AgentEntryInfo>> decode_agent_entry_list(const Buffer& buffer);
Result<PlatformStatusInfo> decode_platform_status(const Buffer& buffer);
Result<std::vector<std::string>> decode_string_list(const Buffer& buffer);

}  // namespace tarnel::tool
