#pragma once

// The library's message buffers read, and its input messages written, with the classes
// protoc generates from the shipped bindings.proto. A buffer is the 12-byte envelope, then
// one serialized message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bindings.pb.h"
#include "library.h"

namespace tarnel::tool {

namespace proto = ::tarnel::bindings_proto;

// TarnelEntry.kind as sent on the wire.
enum : int32_t { kWireFile = 1, kWireSymlink = 2, kWireDirectory = 3 };

// The payload inside a message buffer's envelope.
Result<std::span<const uint8_t>> message_payload(const Buffer& buffer);

// Parses the payload of a buffer into message (which it clears first).
Status parse_message(const Buffer& buffer, google::protobuf::MessageLite& message);

template <class Message>
Result<Message> parse_message(const Buffer& buffer) {
  Message message;
  if (auto parsed = parse_message(buffer, message); !parsed) return std::unexpected(parsed.error());
  return message;
}

// The live entry at path, or none: the library answers absence with an empty buffer and no
// error, which is not a failure.
Result<std::optional<proto::TarnelEntry>> stat_entry(const TarnelHandle* tarnel,
                                                     const std::string& path);

// An input message serialized for an export that takes one.
std::string serialized(const google::protobuf::MessageLite& message);

// Overwrites a string's bytes before it is released.
void wipe_string(std::string& text) noexcept;

// A parsed message that may hold secret values in clear: its strings are overwritten when it
// is released. The library's buffer it came from is wiped by the library itself.
void wipe_message(proto::FormValue& message) noexcept;
void wipe_message(proto::FormRecord& message) noexcept;
void wipe_message(proto::FormRecordList& message) noexcept;

template <class Message>
class SecretMessage {
 public:
  SecretMessage() = default;
  SecretMessage(const SecretMessage&) = delete;
  SecretMessage& operator=(const SecretMessage&) = delete;
  ~SecretMessage() { wipe_message(message_); }

  Status parse(const Buffer& buffer) { return parse_message(buffer, message_); }
  const Message& get() const { return message_; }
  const Message* operator->() const { return &message_; }

 private:
  Message message_;
};

}  // namespace tarnel::tool
