/*
 * Frames result messages for the host by putting a 12-byte header in front of a serialized
 * protobuf payload. A message is measured first, checked against the size limit, and then written
 * straight behind its header in a block the caller will own. Failures leave as a stored error and
 * a NULL buffer. Messages that carry secrets take the same route and then have their strings
 * overwritten, whether or not the encoding succeeded.
 */
#include "bindings/envelope.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <cstring>

#include "bindings/buffers.h"
#include "bindings/last_error.h"
#include "page_api/wipe.h"

namespace tarnel::bindings {
namespace {

constexpr std::string_view kPayloadTooLong = "result envelope payload exceeds 4 GiB";

// Writes the magic into bytes 0 to 3, the version into byte 5 and the length, most significant
// byte first, into bytes 8 to 11; the rest are zero. A payload of 300 bytes ends the header with
// 00 00 01 2C. out must have room for 12 bytes.
void write_header(uint8_t* out, uint32_t payload_len) noexcept {
  std::memcpy(out, kEnvelopeMagic.data(), kEnvelopeMagic.size());
  out[4] = 0;
  out[5] = kEnvelopeVersion;
  out[6] = 0;
  out[7] = 0;
  out[8] = static_cast<uint8_t>(payload_len >> 24);
  out[9] = static_cast<uint8_t>(payload_len >> 16);
  out[10] = static_cast<uint8_t>(payload_len >> 8);
  out[11] = static_cast<uint8_t>(payload_len);
}

// Serializes with the sizes ByteSizeLong just cached into exactly `size` bytes at `out`.
void serialize_into(const google::protobuf::MessageLite& message, uint8_t* out, size_t size) {
  google::protobuf::io::ArrayOutputStream array(out, static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&array);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
  // A count that differs from size means the message no longer matches its cached sizes. Aborting
  // keeps a block with an unwritten tail from reaching the host.
  if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) abort();
}

void wipe_string(std::string& s) noexcept {
  // The whole capacity: an earlier, longer value may linger past the current end.
  if (s.capacity() > 0) page_api::wipe_bytes(s.data(), s.capacity());
  // clear only resets the length, so it cannot replace the wipe before it.
  s.clear();
}

}  // namespace

Result<std::array<uint8_t, kEnvelopeHeaderLen>> envelope_header(uint64_t payload_len) {
  // Checked before the narrowing cast below, which would turn a length of 2^32 into 0.
  if (payload_len > kMaxEnvelopePayload)
    return std::unexpected(Error::security_limit(std::string(kPayloadTooLong)));
  std::array<uint8_t, kEnvelopeHeaderLen> header{};
  write_header(header.data(), static_cast<uint32_t>(payload_len));
  return header;
}

Result<std::vector<uint8_t>> encode_envelope(std::span<const uint8_t> payload) {
  auto header = envelope_header(payload.size());
  if (!header) return std::unexpected(std::move(header.error()));
  std::vector<uint8_t> out;
  out.reserve(kEnvelopeHeaderLen + payload.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encode_message(const google::protobuf::MessageLite& message) {
  std::vector<uint8_t> out(message.ByteSizeLong());
  if (!out.empty()) serialize_into(message, out.data(), out.size());
  return out;
}

TarnelBuffer protobuf_buffer(const google::protobuf::MessageLite& message) {
  // This call also caches the nested sizes that serialize_into depends on, so the message must not
  // change in between.
  const size_t payload = message.ByteSizeLong();
  if (payload > kMaxMessageSize) {
    return failed_buffer(Error::security_limit(std::string(kMessageTooLong)));
  }
  TarnelBuffer out = allocate_buffer(kEnvelopeHeaderLen + payload);
  write_header(out.ptr, static_cast<uint32_t>(payload));
  if (payload > 0) serialize_into(message, out.ptr + kEnvelopeHeaderLen, payload);
  clear_error();
  return out;
}

TarnelBuffer secret_protobuf_buffer(google::protobuf::Message& message) {
  TarnelBuffer out = protobuf_buffer(message);
  // Runs after a failed encoding too. The message is left with empty strings and cannot be encoded
  // again.
  wipe_message_strings(message);
  return out;
}

TarnelBuffer string_list_buffer(Result<std::vector<std::string>> texts) {
  if (!texts) return failed_buffer(texts.error());
  bindings_proto::StringList list;
  list.mutable_items()->Reserve(static_cast<int>(texts->size()));
  for (std::string& text : *texts)
    list.add_items(std::move(text));
  return protobuf_buffer(list);
}

void wipe_message_strings(google::protobuf::Message& message) noexcept {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so unset submessages are not created by the MutableMessage
  // call below.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    // This C++ type covers both string and bytes fields.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      // The references are to the stored values themselves (not the scratch copy), and the
      // message is not const, so they may be written through.
      std::string scratch;
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          wipe_string(const_cast<std::string&>(
              reflection->GetRepeatedStringReference(message, field, i, &scratch)));
        }
      } else {
        wipe_string(
            const_cast<std::string&>(reflection->GetStringReference(message, field, &scratch)));
      }
      // The getter may have placed a copy in scratch, so that is wiped as well.
      wipe_string(scratch);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          wipe_message_strings(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        wipe_message_strings(*reflection->MutableMessage(&message, field));
      }
    }
  }
}

}  // namespace tarnel::bindings
