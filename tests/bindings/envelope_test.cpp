/*
 * Pins the exact bytes of result envelopes: a twelve-byte header that ends in a big-endian payload
 * length, then the protobuf payload. Expected frames come from literal bytes or from a local
 * helper that does its own framing, so a change of layout cannot slip through unnoticed. Buffers
 * arrive as a raw pointer and length and pass through one helper that copies and frees them.
 * Failures show as a null buffer plus the thread's last error text, which a later success clears.
 */
#include "bindings/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/last_error.h"
#include "tarnel/tarnel.h"

namespace tarnel::bindings {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The buffer's bytes, then the buffer freed.
Bytes take(TarnelBuffer b) {
  // EXPECT only records the failure and goes on; a failed buffer has length 0, so the copy below
  // is then empty.
  EXPECT_NE(b.ptr, nullptr);
  Bytes out(b.ptr, b.ptr + b.len);
  // The length goes back with the pointer, and the copy above must be complete before the memory
  // is released.
  buffer_free(b.ptr, b.len);
  return out;
}

// Shifts write the length high byte first whatever the host's byte order: 300 bytes of payload
// give 00 00 01 2C.
Bytes enveloped(const Bytes& payload) {
  Bytes out = {'T', 'N', 'W', 'F', 0x00, 0x01, 0x00, 0x00};
  const auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An empty message encodes to no bytes at all, so the header with length 0 is the whole result,
// and it is still a non-null buffer.
TEST(Envelope, EmptyListIsTwelveBytes) {
  const Bytes expected = {'T', 'N', 'W', 'F', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(take(protobuf_buffer(bindings_proto::StringList())), expected);
  EXPECT_EQ(take(protobuf_buffer(bindings_proto::TarnelEntryList())), expected);
  EXPECT_EQ(take(string_list_buffer(std::vector<std::string>{})), expected);
}

TEST(Envelope, LengthIsBigEndianAndCapped) {
  // Four different bytes, so that a swapped order shows.
  auto header = envelope_header(0x01020304);
  ASSERT_TRUE(header);
  const std::array<uint8_t, 12> expected = {'T', 'N', 'W', 'F', 0, 1, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(*header, expected);

  auto largest = envelope_header(0xFFFF'FFFF);
  ASSERT_TRUE(largest);
  EXPECT_EQ((*largest)[8], 0xFF);
  EXPECT_EQ((*largest)[11], 0xFF);

  // 2^32 is the first length that four bytes cannot hold. The header function takes just the
  // number, so the limit is tested without a payload of that size.
  auto too_long = envelope_header(0x1'0000'0000);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::SecurityLimitExceeded);
  EXPECT_EQ(too_long.error().message(),
            "security limit exceeded: result envelope payload exceeds 4 GiB");

  auto framed = encode_envelope(bytes_of("abc"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(*framed, enveloped(bytes_of("abc")));
}

// Canonical encodings: ascending field numbers, defaults omitted, bool as varint 1.
TEST(Envelope, CanonicalMessageBytes) {
  bindings_proto::AgentSleepSupport sleep;
  sleep.set_idle_sleep_prevention(true);
  sleep.set_sleep_notifications(true);
  sleep.set_clears_on_sleep(true);
  // Each tag is the field number shifted left by three plus the wire type, so 08, 10 and 18 are
  // the varint fields 1, 2 and 3.
  EXPECT_EQ(encode_message(sleep), (Bytes{0x08, 0x01, 0x10, 0x01, 0x18, 0x01}));
  EXPECT_EQ(take(protobuf_buffer(sleep)), enveloped({0x08, 0x01, 0x10, 0x01, 0x18, 0x01}));

  // An empty regular file with permission bits 0: only path and kind are written.
  bindings_proto::TarnelEntry entry;
  entry.set_permissions(0);
  entry.set_size(0);
  entry.set_kind(1);
  entry.set_path("/a");
  EXPECT_EQ(encode_message(entry), (Bytes{0x0A, 0x02, '/', 'a', 0x10, 0x01}));

  // Fields set out of order are still written ascending; a present empty nested message is
  // written.
  bindings_proto::FormValue value;
  value.set_secret(true);
  value.set_value("pw");
  value.set_field_id("f");
  EXPECT_EQ(encode_message(value), (Bytes{0x0A, 0x01, 'f', 0x22, 0x02, 'p', 'w', 0x28, 0x01}));
  bindings_proto::StatResult stat;
  // Calling the mutable accessor is enough to mark the nested message present; it is then written
  // as tag 0A and length 0.
  stat.mutable_entry();
  EXPECT_EQ(encode_message(stat), (Bytes{0x0A, 0x00}));
  EXPECT_EQ(encode_message(bindings_proto::StatResult()), Bytes{});

  bindings_proto::ErrorDetails native;
  native.set_code("native");
  EXPECT_EQ(take(protobuf_buffer(native)), enveloped(bytes_of("\x0A\x06native")));
}

TEST(Envelope, StringListBuffer) {
  // A stale error is planted first to prove that a successful call clears it.
  set_error("earlier failure");
  EXPECT_EQ(take(string_list_buffer(std::vector<std::string>{"b", "a"})),
            enveloped({0x0A, 0x01, 'b', 0x0A, 0x01, 'a'}));
  EXPECT_STREQ(buffer_last_error(), "");

  // Null with length 0 keeps a failure distinct from an empty list, which is twelve bytes long.
  TarnelBuffer failed = string_list_buffer(std::unexpected(Error::not_found("/missing")));
  EXPECT_EQ(failed.ptr, nullptr);
  EXPECT_EQ(failed.len, 0u);
  EXPECT_STREQ(buffer_last_error(), "tarnel entry not found: /missing");
  clear_error();
}

TEST(Envelope, SecretMessagesAreWipedAfterEncoding) {
  bindings_proto::FormRecord record;
  record.set_path("/cards/bank");
  record.set_revision(2);
  bindings_proto::FormValue* value = record.add_values();
  value->set_field_id("pin");
  // Too long for the inline buffer of common std::string implementations, so this text lives on
  // the heap while "pin" stays inline; the wipe meets both.
  value->set_value("4921-secret-pin-value-longer-than-sso");
  value->set_secret(true);
  // Has to be encoded before the call below, which empties the record's strings.
  const Bytes expected = enveloped(encode_message(record));

  EXPECT_EQ(take(secret_protobuf_buffer(record)), expected);
  EXPECT_EQ(record.path(), "");
  EXPECT_EQ(record.values(0).field_id(), "");
  EXPECT_EQ(record.values(0).value(), "");
  // Numbers and flags are not secret and stay.
  EXPECT_EQ(record.revision(), 2u);
  EXPECT_TRUE(record.values(0).secret());

  bindings_proto::StringList list;
  list.add_items("one");
  list.add_items("two");
  // Elements of a repeated string field are emptied in place, not removed, so the count stays 2.
  wipe_message_strings(list);
  ASSERT_EQ(list.items_size(), 2);
  EXPECT_EQ(list.items(0), "");
  EXPECT_EQ(list.items(1), "");
}

}  // namespace
}  // namespace tarnel::bindings
