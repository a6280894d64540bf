// The input decoders are checked against libprotobuf: what its encoder writes decodes to the
// same fields, and what its parser refuses is refused too.
#include "bindings/input_messages.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::bindings {
namespace {

// Borrows the string's bytes, so the string must outlive the decode call that reads them.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes ints so that one list can mix characters with values above 0x7F without narrowing errors.
std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes)
    out.push_back(static_cast<char>(b));
  return out;
}

// A length-delimited field of `number` holding `content`.
std::string delimited(int number, const std::string& content) {
  // The tag is written as one byte, so field numbers up to 15 work: 15 gives 0x7A, while 16 would
  // give 0x82 and need a second byte.
  std::string out = bytes_of({number << 3 | 2});
  // Writes the length as a varint, seven bits at a time, lowest first: 300 becomes AC 02. The test
  // for the end comes after the write, so length 0 still produces its one byte.
  for (size_t n = content.size();; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  return out + content;
}

// What libprotobuf makes of the bytes, its unknown fields dropped; empty when it refuses.
template <class Message>
std::optional<std::string> protobuf_reading(const std::string& bytes) {
  // Keeps the parser's complaints about refused input out of the test output while this function
  // runs.
  google::protobuf::LogSilencer quiet;
  Message message;
  if (!message.ParseFromString(bytes)) return std::nullopt;
  // libprotobuf keeps unknown fields and would write them back, whereas the decoders skip them;
  // without this step the two readings could not be compared.
  message.DiscardUnknownFields();
  return message.SerializeAsString();
}

// Both readings are serialized again by the same library and compared as bytes, which covers every
// field without naming any. The decoder must accept the input; refusals are tested separately.
template <class Message, class Decode>
void expect_same_reading(const std::string& bytes, Decode decode) {
  auto ours = decode(span_of(bytes));
  auto theirs = protobuf_reading<Message>(bytes);
  // A failed ASSERT leaves only this helper, not the calling test, so callers that go on to use a
  // decoded value check it themselves.
  ASSERT_TRUE(ours.has_value()) << ours.error();
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(ours->SerializeAsString(), *theirs);
}

TEST(InputMessages, WhatLibprotobufWritesDecodesToTheSameMoves) {
  bindings_proto::PathMoveList list;
  // The pairs cover an element with no content, one empty side, non-ASCII text, and 300
  // characters, whose length takes two varint bytes.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/a", "/b"}, {"", ""}, {"/d\xC3\xA9j\xC3\xA0", std::string(300, 'x')}, {"/x", ""}}) {
    auto* move = list.add_moves();
    move->set_from(from);
    move->set_to(to);
  }
  const auto decoded = decode_path_move_list(span_of(list.SerializeAsString()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->moves_size(), 4);
  EXPECT_EQ(decoded->moves(2).from(), "/d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(decoded->moves(2).to(), std::string(300, 'x'));
  EXPECT_EQ(decoded->SerializeAsString(), list.SerializeAsString());

  EXPECT_EQ(decode_path_move_list({})->moves_size(), 0);
  EXPECT_EQ(decode_form_field_list({})->fields_size(), 0);
}

TEST(InputMessages, WhatLibprotobufWritesDecodesToTheSameFields) {
  bindings_proto::FormFieldList list;
  auto* user = list.add_fields();
  user->set_id("user");
  user->set_label("User name");
  user->set_kind("Text");
  user->set_required(true);
  // Id, label and required stay unset, so they are absent from the bytes and must come back as
  // defaults.
  auto* empty = list.add_fields();
  empty->set_kind("secret");
  const auto decoded = decode_form_field_list(span_of(list.SerializeAsString()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->fields_size(), 2);
  EXPECT_TRUE(decoded->fields(0).required());
  EXPECT_FALSE(decoded->fields(1).required());
  EXPECT_EQ(decoded->SerializeAsString(), list.SerializeAsString());
}

TEST(InputMessages, UnknownFieldsOfEveryWireTypeAreSkippedAndTheLastScalarWins) {
  // These numbers lie above the fields that the input messages know, so the same block can be
  // placed in a list or in an element. Group 8 opens with 43 and closes with 44 around group 9, so
  // skipping has to follow nested groups to the matching end tag.
  const std::string unknown =
      bytes_of({0x28, 0x96, 0x01,                             // 5: varint 150
                0x31, 1,    2,    3, 4, 5, 6, 7, 8,           // 6: fixed64
                0x3D, 1,    2,    3, 4,                       // 7: fixed32
                0x43, 0x50, 0x01,                             // 8: a group holding a varint
                0x4B, 0x51, 0,    0, 0, 0, 0, 0, 0, 0, 0x4C,  // and a group 9 with a fixed64
                0x44}) +
      delimited(15, "anything");
  // Field 2 occurs twice within one move, so the later value replaces the earlier one.
  const std::string move =
      delimited(1, "/old") + unknown + delimited(2, "/first") + delimited(2, "/second");
  // Field 1 of the list is repeated, so here both occurrences are kept, as two elements.
  const std::string moves = unknown + delimited(1, move) + unknown + delimited(1, move);
  expect_same_reading<bindings_proto::PathMoveList>(moves, decode_path_move_list);
  const auto decoded = decode_path_move_list(span_of(moves));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->moves_size(), 2);
  EXPECT_EQ(decoded->moves(1).to(), "/second");

  // A bool is true for any varint but 0, as libprotobuf reads it.
  const std::string field = delimited(1, "id") + bytes_of({0x20, 0x80, 0x02}) + unknown;
  expect_same_reading<bindings_proto::FormFieldList>(delimited(1, field) + unknown,
                                                     decode_form_field_list);
  // The bytes 80 02 encode 256, whose low eight bits are all zero: narrowing to a byte before
  // comparing with 0 would turn true into false.
  EXPECT_TRUE(decode_form_field_list(span_of(delimited(1, field)))->fields(0).required());
}

TEST(InputMessages, MalformedBytesAreRefusedWithWhatIsWrong) {
  // The description is the exact error text expected and also labels a failing case. The flag
  // records whether libprotobuf refuses the same bytes, so deliberate differences are pinned as
  // well.
  struct Case {
    std::string bytes;
    const char* description;
    bool libprotobuf_refuses;
  };
  // C3 announces a two-byte character, but 28 is not a continuation byte.
  const std::string bad_utf8 = "/\xC3\x28";
  // The low three bits of a tag are the wire type and the rest is the field number: 0F is field 1
  // with type 7, 13 starts group 2, and 1C ends group 3. Each error names the innermost message
  // being read, so a fault inside an element says PathMove and one around it says PathMoveList.
  const Case cases[] = {
      {bytes_of({0xFF, 0xFF, 0xFF}), "truncated or overlong tag in PathMoveList", true},
      {bytes_of({0x00}), "field number 0 in PathMoveList", true},
      {bytes_of({0x0F}), "invalid wire type 7 of field 1 in PathMoveList", true},
      {bytes_of({0x0A, 0x05, 'a'}), "truncated length-delimited field 1 in PathMoveList", true},
      // Tags and lengths in more than five bytes, however small their value.
      {bytes_of({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "overlong length of field 1 in PathMoveList", true},
      {delimited(1, bytes_of({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})),
       "overlong length of field 2 in PathMove", true},
      {bytes_of({0x8A, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}),
       "truncated or overlong tag in PathMoveList", true},
      {bytes_of({0x11, 1, 2, 3}), "truncated field 2 in PathMoveList", true},
      {bytes_of({0x10, 0x80}), "truncated or overlong varint field 2 in PathMoveList", true},
      {bytes_of({0x1C}), "end-group tag of field 3 without its start in PathMoveList", true},
      {bytes_of({0x13}), "unterminated group 2 in PathMoveList", true},
      {bytes_of({0x13, 0x1C}), "group 2 ended by field 3 in PathMoveList", true},
      {delimited(1, delimited(1, bad_utf8)), "PathMove.from is not UTF-8", true},
      {delimited(1, delimited(2, "\xED\xA0\x80")), "PathMove.to is not UTF-8", true},
      {delimited(1, bytes_of({0x0A, 0x03, '/', 'a'})),
       "truncated length-delimited field 1 in PathMove", true},
      // A known field of another wire type would lose the caller's data: refused, where
      // libprotobuf keeps it as an unknown field.
      {bytes_of({0x08, 0x01}), "PathMoveList.moves has wire type varint, expected length-delimited",
       false},
      {delimited(1, bytes_of({0x10, 0x01})),
       "PathMove.to has wire type varint, expected length-delimited", false},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_path_move_list(span_of(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.description;
    EXPECT_EQ(decoded.error(), c.description);
    // Compares in both directions: it fails if libprotobuf accepts what it should refuse, and also
    // if it refuses one of the cases marked false.
    EXPECT_EQ(!protobuf_reading<bindings_proto::PathMoveList>(c.bytes).has_value(),
              c.libprotobuf_refuses)
        << c.description;
  }

  // The outer field 1 is the list element; inside it field 4, a bool, is sent as a string.
  const auto required = decode_form_field_list(span_of(delimited(1, delimited(4, "x"))));
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error(), "FormField.required has wire type length-delimited, expected varint");
  const auto label = decode_form_field_list(span_of(delimited(1, delimited(2, bad_utf8))));
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error(), "FormField.label is not UTF-8");
}

// Five groups of seven bits are enough for any 32-bit value, so a sixth byte is refused, as the
// cases above show, while padding up to five is accepted. The input holds two empty moves, the
// first with a padded length and the second with a padded tag.
TEST(InputMessages, TagsAndLengthsInFiveBytesAreReadAsLibprotobufReadsThem) {
  // The longest forms both accept: a length of 0 and the tag of field 1 in five bytes.
  expect_same_reading<bindings_proto::PathMoveList>(
      bytes_of({0x0A, 0x80, 0x80, 0x80, 0x80, 0x00}) +
          bytes_of({0x8A, 0x80, 0x80, 0x80, 0x00, 0x00}),
      decode_path_move_list);
}

TEST(InputMessages, GroupsNestAtMostAHundredLevelsCountingTheList) {
  // n groups of field 3 inside each other, each closed in turn.
  auto nested_groups = [](int n) {
    // 1B opens a group of field 3 and 1C closes it. All the openings come before the closings, so
    // n is the depth reached.
    std::string out(static_cast<size_t>(n), '\x1B');
    out.append(static_cast<size_t>(n), '\x1C');
    return out;
  };
  // The list itself is level 1, so 99 groups reach level 100 and pass, while 100 groups would need
  // level 101.
  EXPECT_TRUE(decode_path_move_list(span_of(nested_groups(kMaxInputNesting - 1))).has_value());
  const auto deep = decode_path_move_list(span_of(nested_groups(kMaxInputNesting)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 100 in PathMoveList");
  // Inside an element, the element is one level more.
  const auto in_element =
      decode_path_move_list(span_of(delimited(1, nested_groups(kMaxInputNesting - 1))));
  ASSERT_FALSE(in_element.has_value());
  EXPECT_EQ(in_element.error(), "nesting deeper than 100 in PathMove");
}

}  // namespace
}  // namespace tarnel::bindings
