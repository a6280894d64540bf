#pragma once

// The envelope that frames a result message handed to the host: its header, limits and encoder.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bindings.pb.h"
#include "tarnel/tarnel.h"
#include "tarnel_api/model/error.h"

namespace tarnel::bindings {

inline constexpr std::array<uint8_t, 4> kEnvelopeMagic = {'T', 'N', 'W', 'F'};
inline constexpr uint8_t kEnvelopeVersion = 1;
inline constexpr size_t kEnvelopeHeaderLen = 12;
// The length field has 32 bits; a longer payload is refused, never wrapped.
inline constexpr uint64_t kMaxEnvelopePayload = 0xFFFF'FFFF;
// libprotobuf encodes no message past 2 GiB, below what the envelope could carry.
inline constexpr uint64_t kMaxMessageSize = INT32_MAX;
inline constexpr std::string_view kMessageTooLong = "result message exceeds 2 GiB";

// The 12 bytes in front of a payload of `payload_len` bytes.
Result<std::array<uint8_t, kEnvelopeHeaderLen>> envelope_header(uint64_t payload_len);

// Envelope and payload in one new vector of 12 + n bytes.
Result<std::vector<uint8_t>> encode_envelope(std::span<const uint8_t> payload);

// The canonical encoding of a message (fields ascending, defaults omitted), deterministic;
// the message must be below the 2 GiB libprotobuf can encode.
std::vector<uint8_t> encode_message(const google::protobuf::MessageLite& message);

// A message buffer: clears the last error and returns the enveloped message, encoded once
// straight into the caller-owned block. A payload too long for the envelope fails with
// SecurityLimitExceeded.
TarnelBuffer protobuf_buffer(const google::protobuf::MessageLite& message);

// As protobuf_buffer for a message that holds secrets: its texts and bytes are wiped after
// encoding, so no copy outlives the call except the host's buffer.
TarnelBuffer secret_protobuf_buffer(google::protobuf::Message& message);

// A StringList message buffer of the texts in order, or the error stored and {NULL, 0}.
TarnelBuffer string_list_buffer(Result<std::vector<std::string>> texts);

// Zeroes every string and bytes field of a message and its nested messages.
void wipe_message_strings(google::protobuf::Message& message) noexcept;

}  // namespace tarnel::bindings
