/*
 * Turns the wire bytes of the two list messages into protobuf objects, or into a text naming the
 * first fault. decode_list walks the outer message and gives each element's bytes to
 * decode_path_move or decode_form_field, which walk them with a WireReader of their own. A reader
 * keeps a single position, so after next_tag the field's value must be read or skipped before the
 * next tag is asked for. Faults travel upward as std::expected and end the decoding at once, so no
 * partly filled list is returned.
 */
#include "bindings/input_messages.h"

#include <limits>
#include <string_view>
#include <utility>

#include "crypto/unicode.h"
#include "tarnel_api/file_format/varint.h"

namespace tarnel::bindings {
namespace {

using Fault = std::unexpected<std::string>;
using Checked = std::expected<void, std::string>;

// The numbers are fixed by the protobuf wire format, where they are the low three bits of a tag. 6
// and 7 also fit in three bits but have no meaning; next_tag refuses them.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

std::string wire_type_name(uint32_t wire) {
  switch (wire) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "fixed64";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start-group";
    case kEndGroup:
      return "end-group";
    case kFixed32:
      return "fixed32";
    default:
      // Prints the number itself, for the unassigned types that next_tag reports, as in "invalid
      // wire type 7 of field 3".
      return std::to_string(wire);
  }
}

struct Tag {
  uint32_t field = 0;
  uint32_t wire = 0;
};

// Reads one message's bytes; every fault names the message it was found in.
class WireReader {
 public:
  // Both arguments are borrowed: the bytes and the message name must outlive the reader, and the
  // spans it hands out point into the same bytes.
  WireReader(std::span<const uint8_t> bytes, std::string_view message)
      : bytes_(bytes), message_(message) {}

  bool at_end() const noexcept { return pos_ == bytes_.size(); }

  std::expected<Tag, std::string> next_tag() {
    auto key = short_varint();
    if (!key) return Fault(fault("truncated or overlong tag"));
    // Five varint bytes carry 35 bits, so a tag can pass the length check and still not fit in 32.
    if (*key > std::numeric_limits<uint32_t>::max()) return Fault(fault("tag out of range"));
    // The low three bits are the wire type and the rest the field number: key 10 gives field 1 and
    // wire type 2, length-delimited.
    const Tag tag{static_cast<uint32_t>(*key >> 3), static_cast<uint32_t>(*key & 7)};
    if (tag.field == 0) return Fault(fault("field number 0"));
    if (tag.wire > kFixed32) {
      return Fault(fault("invalid wire type " + wire_type_name(tag.wire) + " of field " +
                         std::to_string(tag.field)));
    }
    return tag;
  }

  // A length-delimited field's bytes, for a field that must be length-delimited.
  std::expected<std::span<const uint8_t>, std::string> delimited(Tag tag, std::string_view name) {
    if (auto ok = expect_wire(tag, kLengthDelimited, name); !ok) return Fault(ok.error());
    return take_delimited(tag.field);
  }

  // A string field: length-delimited UTF-8.
  std::expected<std::string, std::string> text(Tag tag, std::string_view name) {
    auto bytes = delimited(tag, name);
    if (!bytes) return Fault(std::move(bytes.error()));
    std::string out(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!crypto::is_valid_utf8(out)) {
      return Fault(std::string(message_) + "." + std::string(name) + " is not UTF-8");
    }
    return out;
  }

  // A bool field: a varint, true unless 0.
  std::expected<bool, std::string> flag(Tag tag, std::string_view name) {
    if (auto ok = expect_wire(tag, kVarint, name); !ok) return Fault(ok.error());
    // Read without the five-byte limit, which is kept for tags and lengths; a value of 2 counts as
    // true.
    auto value = varint();
    if (!value) return Fault(fault("truncated or overlong varint field " + field_text(tag)));
    return *value != 0;
  }

  // Skips a field this decoder does not know; depth is the nesting level of the message.
  Checked skip(Tag tag, int depth) {
    switch (tag.wire) {
      case kVarint:
        if (!varint()) return Fault(fault("truncated or overlong varint field " + field_text(tag)));
        return {};
      case kFixed64:
        return skip_fixed(tag, 8);
      case kFixed32:
        return skip_fixed(tag, 4);
      case kLengthDelimited:
        if (auto bytes = take_delimited(tag.field); !bytes) return Fault(bytes.error());
        return {};
      case kStartGroup:
        return skip_group(tag, depth + 1);
      default:
        // Only an end-group tag gets here: next_tag has refused 6 and 7, and skip_group consumes
        // the end tags of open groups itself, so this one closes nothing.
        return Fault(fault("end-group tag of field " + field_text(tag) + " without its start"));
    }
  }

 private:
  std::expected<uint64_t, Error> varint() { return file_format::take_varint(bytes_, pos_); }
  // Tags and lengths are 32-bit values, which libprotobuf reads in at most five bytes however
  // small the value: a longer form is refused there, so it is refused here too.
  std::expected<uint64_t, Error> short_varint() {
    const size_t start = pos_;
    auto value = varint();
    if (value && pos_ - start > kMaxShortVarintLen) {
      pos_ = start;
      return std::unexpected(Error::corrupt_record());
    }
    return value;
  }
  static constexpr size_t kMaxShortVarintLen = 5;

  std::string fault(std::string what) const { return what + " in " + std::string(message_); }
  static std::string field_text(Tag tag) { return std::to_string(tag.field); }

  Checked expect_wire(Tag tag, uint32_t wire, std::string_view name) const {
    if (tag.wire == wire) return {};
    return Fault(std::string(message_) + "." + std::string(name) + " has wire type " +
                 wire_type_name(tag.wire) + ", expected " + wire_type_name(wire));
  }

  std::expected<std::span<const uint8_t>, std::string> take_delimited(uint32_t field) {
    // The length is read twice: the first pass only looks for a form longer than five bytes, to
    // give it a fault of its own, then the position goes back and the second pass takes the value.
    const size_t start = pos_;
    if (auto ok = varint(); ok && pos_ - start > kMaxShortVarintLen) {
      return Fault(fault("overlong length of field " + std::to_string(field)));
    }
    pos_ = start;
    auto len = varint();
    // Comparing with what is left, rather than adding the length to the position, cannot overflow
    // however large the length is. A length of 5 with 3 bytes left is refused.
    if (!len || *len > bytes_.size() - pos_) {
      return Fault(fault("truncated length-delimited field " + std::to_string(field)));
    }
    const auto out = bytes_.subspan(pos_, static_cast<size_t>(*len));
    pos_ += out.size();
    return out;
  }

  Checked skip_fixed(Tag tag, size_t width) {
    if (bytes_.size() - pos_ < width) return Fault(fault("truncated field " + field_text(tag)));
    pos_ += width;
    return {};
  }

  Checked skip_group(Tag start, int depth) {
    // skip and skip_group call each other, so this limit also bounds the stack. The list is level
    // 1 and an element level 2, so an element may hold unknown groups nested 98 deep, levels 3 to
    // 100; the next is refused.
    if (depth > kMaxInputNesting) {
      return Fault(fault("nesting deeper than " + std::to_string(kMaxInputNesting)));
    }
    while (!at_end()) {
      auto tag = next_tag();
      if (!tag) return Fault(std::move(tag.error()));
      if (tag->wire == kEndGroup) {
        if (tag->field != start.field) {
          return Fault(fault("group " + field_text(start) + " ended by field " + field_text(*tag)));
        }
        return {};
      }
      if (auto skipped = skip(*tag, depth); !skipped) return skipped;
    }
    return Fault(fault("unterminated group " + field_text(start)));
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::string_view message_;
};

// Decodes the elements of a list message (field 1, repeated) with decode_element and skips
// every other field.
template <class List, class Element, class Add, class DecodeElement>
Decoded<List> decode_list(std::span<const uint8_t> bytes, std::string_view list_name,
                          std::string_view field_name, Add add, DecodeElement decode_element) {
  constexpr int kDepth = 1;
  WireReader reader(bytes, list_name);
  List list;
  while (!reader.at_end()) {
    auto tag = reader.next_tag();
    if (!tag) return Fault(std::move(tag.error()));
    if (tag->field != 1) {
      if (auto skipped = reader.skip(*tag, kDepth); !skipped) return Fault(skipped.error());
      continue;
    }
    auto element_bytes = reader.delimited(*tag, field_name);
    if (!element_bytes) return Fault(std::move(element_bytes.error()));
    // The element is added first and filled in place. If it then fails to decode, the list holding
    // it is discarded with the fault.
    Element* element = add(list);
    if (auto decoded = decode_element(*element_bytes, kDepth + 1, *element); !decoded) {
      return Fault(decoded.error());
    }
  }
  return list;
}

Checked decode_path_move(std::span<const uint8_t> bytes, int depth, bindings_proto::PathMove& out) {
  WireReader reader(bytes, "PathMove");
  while (!reader.at_end()) {
    auto tag = reader.next_tag();
    if (!tag) return Fault(std::move(tag.error()));
    if (tag->field == 1 || tag->field == 2) {
      auto text = reader.text(*tag, tag->field == 1 ? "from" : "to");
      if (!text) return Fault(std::move(text.error()));
      // Setting replaces the earlier text, so the last occurrence wins. A field that never occurs
      // stays empty and is not refused here.
      tag->field == 1 ? out.set_from(std::move(*text)) : out.set_to(std::move(*text));
    } else if (auto skipped = reader.skip(*tag, depth); !skipped) {
      return skipped;
    }
  }
  return {};
}

Checked decode_form_field(std::span<const uint8_t> bytes, int depth,
                          bindings_proto::FormField& out) {
  static constexpr std::string_view kTextNames[] = {"id", "label", "kind"};
  WireReader reader(bytes, "FormField");
  while (!reader.at_end()) {
    auto tag = reader.next_tag();
    if (!tag) return Fault(std::move(tag.error()));
    if (tag->field >= 1 && tag->field <= 3) {
      // Names are indexed from 0 and field numbers from 1: field 2 is reported as "label".
      auto text = reader.text(*tag, kTextNames[tag->field - 1]);
      if (!text) return Fault(std::move(text.error()));
      if (tag->field == 1) out.set_id(std::move(*text));
      if (tag->field == 2) out.set_label(std::move(*text));
      if (tag->field == 3) out.set_kind(std::move(*text));
    } else if (tag->field == 4) {
      auto required = reader.flag(*tag, "required");
      if (!required) return Fault(std::move(required.error()));
      out.set_required(*required);
    } else if (auto skipped = reader.skip(*tag, depth); !skipped) {
      return skipped;
    }
  }
  return {};
}

}  // namespace

Decoded<bindings_proto::PathMoveList> decode_path_move_list(std::span<const uint8_t> bytes) {
  return decode_list<bindings_proto::PathMoveList, bindings_proto::PathMove>(
      bytes, "PathMoveList", "moves", [](auto& list) { return list.add_moves(); },
      decode_path_move);
}

Decoded<bindings_proto::FormFieldList> decode_form_field_list(std::span<const uint8_t> bytes) {
  return decode_list<bindings_proto::FormFieldList, bindings_proto::FormField>(
      bytes, "FormFieldList", "fields", [](auto& list) { return list.add_fields(); },
      decode_form_field);
}

}  // namespace tarnel::bindings
