/*
 * Unwraps the library's envelopes, parses the protobuf message inside and overwrites secret
 * strings in parsed messages. Parsing goes through message_payload(), so a null buffer becomes the
 * library's own error, while a bad header, a wrong length or an unparsable payload becomes a
 * "malformed" failure. stat_entry() checks for null itself first, because there null can also mean
 * absence.
 */
#include "messages.h"

#include <climits>
#include <cstring>
#include <string_view>

namespace tarnel::tool {
namespace {

std::unexpected<Failure> malformed(std::string_view what) {
  return failed("the library returned a malformed " + std::string(what) + " message");
}

// "tarnel.bindings_proto.TarnelEntryList" names itself as "TarnelEntryList".
std::string short_name(const google::protobuf::MessageLite& message) {
  std::string name = message.GetTypeName();
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return name;
}

}  // namespace

Result<std::span<const uint8_t>> message_payload(const Buffer& buffer) {
  if (!buffer) return library_failure();
  const auto bytes = buffer.bytes();
  static constexpr uint8_t kPrefix[8] = {'T', 'N', 'W', 'F', 0, 1, 0, 0};
  if (bytes.size() < TARNEL_ENVELOPE_HEADER_LEN || std::memcmp(bytes.data(), kPrefix, 8) != 0) {
    return malformed("envelope");
  }
  // The length is big-endian: 00 00 01 2C is 300, so with the 12-byte header the buffer must hold
  // exactly 312 bytes. Missing and trailing bytes are both refused.
  const size_t len = (size_t{bytes[8]} << 24) | (size_t{bytes[9]} << 16) |
                     (size_t{bytes[10]} << 8) | size_t{bytes[11]};
  if (len != bytes.size() - TARNEL_ENVELOPE_HEADER_LEN) return malformed("envelope");
  // This is a view into buffer, which must outlive it.
  return bytes.subspan(TARNEL_ENVELOPE_HEADER_LEN);
}

Status parse_message(const Buffer& buffer, google::protobuf::MessageLite& message) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  // ParseFromArray() takes an int, so a larger size has to be refused before the cast.
  if (payload->size() > INT_MAX ||
      !message.ParseFromArray(payload->data(), static_cast<int>(payload->size()))) {
    return malformed(short_name(message));
  }
  return {};
}

Result<std::optional<proto::TarnelEntry>> stat_entry(const TarnelHandle* tarnel,
                                                     const std::string& path) {
  Buffer stat(tarnel_stat(tarnel, bytes_of(path), path.size()));
  if (!stat) {
    if (buffer_last_error()[0] != '\0') return library_failure();
    return std::optional<proto::TarnelEntry>();
  }
  auto result = parse_message<proto::StatResult>(stat);
  if (!result) return std::unexpected(result.error());
  if (!result->has_entry()) return std::optional<proto::TarnelEntry>();
  return std::optional<proto::TarnelEntry>(result->entry());
}

std::string serialized(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

void wipe_string(std::string& text) noexcept {
  // Unlike a plain memset of memory about to be freed, explicit_bzero() is not optimized away. The
  // string keeps its length, now all zero bytes.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

void wipe_message(proto::FormValue& message) noexcept {
  wipe_string(*message.mutable_value());
}

void wipe_message(proto::FormRecord& message) noexcept {
  auto& values = *message.mutable_values();
  for (proto::FormValue& value : values)
    wipe_message(value);
}

void wipe_message(proto::FormRecordList& message) noexcept {
  auto& records = *message.mutable_records();
  for (proto::FormRecord& record : records)
    wipe_message(record);
}

}  // namespace tarnel::tool
