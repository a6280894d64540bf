/*
 * Reads and writes protobuf messages by field number, without generated classes. A MessageView
 * decodes the whole payload into a field list up front, and its accessors search that list; nested
 * messages are decoded by the same parse() on request. MessageWriter appends encoded fields to a
 * byte vector in call order.
 */
#include "record_messages.h"

namespace tarnel::tool {
namespace {

constexpr uint32_t kVarintType = 0;
constexpr uint32_t kBytesType = 2;

}  // namespace

Result<MessageView> MessageView::of(const Buffer& buffer, std::string_view what) {
  auto payload = message_payload(buffer);
  if (!payload) return std::unexpected(payload.error());
  return parse(*payload, what);
}

Result<MessageView> MessageView::parse(std::span<const uint8_t> payload, std::string_view what) {
  MessageView view;
  view.what_ = what;
  WireReader reader(payload);
  WireField field;
  // Fields are collected until the reader stops; ok() then tells a clean end from bad data, which
  // discards the whole view.
  while (reader.next(field))
    view.fields_.push_back(field);
  if (!reader.ok()) {
    return failed("the library returned a malformed " + std::string(what) + " message");
  }
  return view;
}

std::string_view MessageView::text(uint32_t number) const {
  const auto raw = bytes(number);
  return {reinterpret_cast<const char*>(raw.data()), raw.size()};
}

// Searching backwards finds the last occurrence first. A field of another wire type is passed
// over, so it looks absent.
std::span<const uint8_t> MessageView::bytes(uint32_t number) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if (it->number == number && it->wire_type == kBytesType) return it->bytes;
  return {};
}

uint64_t MessageView::value(uint32_t number) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if (it->number == number && it->wire_type == kVarintType) return it->value;
  return 0;
}

Result<std::vector<MessageView>> MessageView::messages(uint32_t number) const {
  std::vector<MessageView> out;
  for (const WireField& field : fields_) {
    if (field.number != number) continue;
    // Stricter than the accessors: a wrong wire type fails the whole list.
    if (field.wire_type != kBytesType) {
      return failed("the library returned a malformed " + what_ + " message");
    }
    auto nested = parse(field.bytes, what_);
    if (!nested) return std::unexpected(nested.error());
    out.push_back(std::move(*nested));
  }
  return out;
}

// Seven bits a byte, lowest first, high bit set on all but the last: 300 becomes AC 02.
void MessageWriter::varint(uint64_t value) {
  while (value >= 0x80) {
    bytes_.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<uint8_t>(value));
}

MessageWriter& MessageWriter::text(uint32_t number, std::string_view value) {
  varint(uint64_t{number} << 3 | kBytesType);
  varint(value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

MessageWriter& MessageWriter::value(uint32_t number, uint64_t value) {
  varint(uint64_t{number} << 3 | kVarintType);
  varint(value);
  return *this;
}

// The length goes in front, so nested must be complete by now; its bytes are copied.
MessageWriter& MessageWriter::message(uint32_t number, const MessageWriter& nested) {
  varint(uint64_t{number} << 3 | kBytesType);
  varint(nested.bytes_.size());
  bytes_.insert(bytes_.end(), nested.bytes_.begin(), nested.bytes_.end());
  return *this;
}

// Moving "a" to "b" gives 0A 06, then 0A 01 61 12 01 62.
MessageWriter one_move(std::string_view from, std::string_view to) {
  MessageWriter move;
  move.text(1, from).text(2, to);
  MessageWriter list;
  list.message(1, move);
  return list;
}

}  // namespace tarnel::tool
