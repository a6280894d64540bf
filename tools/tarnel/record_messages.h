#pragma once

// The message buffers of keys, contacts, profiles, slots, variables, forms and recovery, read
// field by field over the shared wire reader, and the two input messages the commands write
// (PathMoveList, FormFieldList). Spans point into the buffer they were read from: keep the
// buffer while they are used (a secret value is then never copied out of the library's
// buffer, which is wiped when it is released).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"
#include "wire.h"

namespace tarnel::tool {

// One message's fields in order; the accessors take the last occurrence of a field, as
// proto3 does, and a default when it is absent.
class MessageView {
 public:
  // The message of a buffer's envelope; what names the message type in the failure.
  static Result<MessageView> of(const Buffer& buffer, std::string_view what);
  static Result<MessageView> parse(std::span<const uint8_t> payload, std::string_view what);

  std::string_view text(uint32_t number) const;
  std::span<const uint8_t> bytes(uint32_t number) const;
  uint64_t value(uint32_t number) const;
  bool flag(uint32_t number) const { return value(number) != 0; }
  // Every nested message of a repeated field.
  Result<std::vector<MessageView>> messages(uint32_t number) const;

 private:
  std::vector<WireField> fields_;
  std::string what_;
};

// An input message written field by field.
class MessageWriter {
 public:
  MessageWriter& text(uint32_t number, std::string_view value);
  MessageWriter& value(uint32_t number, uint64_t value);
  MessageWriter& message(uint32_t number, const MessageWriter& nested);
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  void varint(uint64_t value);
  std::vector<uint8_t> bytes_;
};

// A PathMoveList of one move.
MessageWriter one_move(std::string_view from, std::string_view to);

}  // namespace tarnel::tool
