#pragma once

// The session agent's wire protocol. A client connects, writes one request frame, half-closes,
// reads one reply frame and closes. Every frame has the same layout (little-endian, no
// padding):
//
//   offset  size  field
//   0       4     magic "TNX1"
//   4       1     kind
//   5       4     payload length n (at most kMaxAgentPayload)
//   9       n     payload
//
// Cache messages (kinds 1 to 8 and their replies) carry key bytes and are built and parsed in
// secure memory; control messages (secret-activity registration, 0x10 and 0x11, and their
// replies) carry none and live in ordinary memory. This file and agent_protocol.cpp are the
// only code that reads or writes these bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "page_api/secure_vec.h"
#include "vault_api/io_error.h"
#include "vault_api/secret_activity_kind.h"

namespace tarnel::vault {

inline constexpr std::array<uint8_t, 4> kAgentFrameMagic = {'T', 'N', 'X', '1'};
inline constexpr size_t kAgentFrameHeaderLen = 9;
inline constexpr size_t kMaxAgentPayload = 0x1FFF7;                                // 131,063
inline constexpr size_t kMaxAgentFrame = kAgentFrameHeaderLen + kMaxAgentPayload;  // 131,072
// A protocol string: a u16 byte count, then that many bytes of UTF-8.
inline constexpr size_t kMaxProtocolString = 0xFFFF;
// The protocol and version this agent speaks, and a client expects.
inline constexpr uint32_t kAgentProtocolNumber = 1;
inline constexpr std::string_view kAgentVersion = "0.0.4";
// The lifetime a Put is given when its caller names none.
inline constexpr uint64_t kDefaultTtlSeconds = 900;

// The kind byte of every frame. Ok is 0x81 in both families: a reader always knows which one it
// waits for.
namespace frame_kind {
inline constexpr uint8_t kGet = 1;
inline constexpr uint8_t kPut = 2;
inline constexpr uint8_t kForget = 3;
inline constexpr uint8_t kForgetAll = 4;
inline constexpr uint8_t kStop = 5;
inline constexpr uint8_t kList = 6;
inline constexpr uint8_t kInfo = 7;
// Added after the first agents: one of those answers it with Error "invalid request", and the
// client then asks with List, which tells no time left.
inline constexpr uint8_t kListTimes = 8;
inline constexpr uint8_t kRegister = 0x10;
inline constexpr uint8_t kUnregister = 0x11;
inline constexpr uint8_t kRegistered = 0x80;
inline constexpr uint8_t kOk = 0x81;
inline constexpr uint8_t kMiss = 0x82;
inline constexpr uint8_t kKey = 0x83;
inline constexpr uint8_t kListReply = 0x84;
inline constexpr uint8_t kInfoReply = 0x85;
inline constexpr uint8_t kTimedListReply = 0x86;
inline constexpr uint8_t kError = 0xFF;
}  // namespace frame_kind

// ---- Cache messages ----

struct GetRequest {
  std::string name;
};
struct PutRequest {
  std::string name;
  page_api::SecureVec key;
  std::optional<std::string> path;  // an empty path travels as none
  uint64_t ttl_seconds = kDefaultTtlSeconds;
};
struct ForgetRequest {
  std::string name;
};
struct ForgetAllRequest {};
struct StopRequest {};
struct ListRequest {};
struct InfoRequest {};
// List with each entry's time left.
struct ListTimesRequest {};
using AgentRequest = std::variant<GetRequest, PutRequest, ForgetRequest, ForgetAllRequest,
                                  StopRequest, ListRequest, InfoRequest, ListTimesRequest>;

// One entry of a List or TimedList reply.
struct CachedTarnel {
  std::string name;
  std::optional<std::string> path;
  // Until the entry expires unless a hit renews it, on the agent's monotonic clock (a wall
  // time would be wrong after a sleep); none from a List reply, which does not tell.
  std::optional<uint64_t> ms_left;
  friend bool operator==(const CachedTarnel&, const CachedTarnel&) = default;
};

struct OkResponse {};
struct MissResponse {};
struct KeyResponse {
  page_api::SecureVec key;
};
struct ListResponse {
  std::vector<CachedTarnel> entries;
};
struct InfoResponse {
  uint32_t protocol = kAgentProtocolNumber;
  std::string version{kAgentVersion};
};
struct ErrorResponse {
  std::string message;
};
// The reply to ListTimes: every entry with its time left.
struct TimedListResponse {
  std::vector<CachedTarnel> entries;
};
using AgentResponse = std::variant<OkResponse, MissResponse, KeyResponse, ListResponse,
                                   InfoResponse, ErrorResponse, TimedListResponse>;

// The reply's short name in client messages: "OK", "MISS", "KEY", "LIST", "INFO", "ERR" or
// "TIMED-LIST".
std::string_view response_label(const AgentResponse& response) noexcept;

// ---- Control messages ----

struct RegisterRequest {
  uint32_t pid = 0;  // 1 to kMaxAgentPid
  SecretActivityKind kind = SecretActivityKind::Open;
};
struct UnregisterRequest {
  uint32_t pid = 0;
  uint64_t token = 0;
};
using AgentControlRequest = std::variant<RegisterRequest, UnregisterRequest>;

struct RegisteredResponse {
  uint64_t token = 0;
};
using AgentControlResponse = std::variant<RegisteredResponse, OkResponse, ErrorResponse>;

inline constexpr uint32_t kMaxAgentPid = 2147483647;

// "REGISTERED", "OK" or "ERR".
std::string_view control_response_label(const AgentControlResponse& response) noexcept;

// ---- Encoders ----
// Each fails only on a size limit ("string too long", "message too large", kind InvalidData)
// or when secure memory runs out (kind Other).

// Appends a protocol string: 65,536 bytes or more are "string too long".
[[nodiscard]] IoOutcome<void> push_string(page_api::SecureVec& buffer, std::string_view text);
// A frame over payload, built in secure memory.
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_frame(uint8_t kind,
                                                          std::span<const uint8_t> payload);
// A frame over a payload already in secure memory, which never leaves it.
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_frame_secure(
    uint8_t kind, const page_api::SecureVec& payload);
// A frame in ordinary memory, for the control family.
[[nodiscard]] IoOutcome<std::vector<uint8_t>> encode_plain_frame(uint8_t kind,
                                                                 std::span<const uint8_t> payload);

// A Put. Payload: u16 L, name, u32 K, u32 P (0: no path), u64 TTL, K key bytes, P path bytes.
// An absent TTL is written as kDefaultTtlSeconds.
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_put_identifier(
    std::string_view name, const page_api::SecureVec& key, std::optional<std::string_view> path,
    std::optional<uint64_t> ttl_seconds);
// The agent's Info reply: protocol 1, version "0.0.4".
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_info_response();
// A List reply: u32 count, then per entry a protocol string name, u32 path length, path bytes.
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_list_response(
    std::span<const CachedTarnel> entries);
// A TimedList reply: u32 count, then per entry a u32 byte count E and E bytes holding a protocol
// string name, u32 path length, path bytes and u64 milliseconds left. A reader skips what an
// entry holds past the fields it knows, so that later agents can add fields an older client
// passes over.
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_timed_list_response(
    std::span<const CachedTarnel> entries);
// The bytes an entry adds to the TimedList reply, the larger of the two listings.
constexpr uint64_t timed_list_entry_size(std::string_view name, std::string_view path) noexcept {
  return 4 + 2 + uint64_t{name.size()} + 4 + uint64_t{path.size()} + 8;
}
// The bytes of a listing's entry count.
inline constexpr uint64_t kListCountSize = 4;
// Register: u32 pid, u8 activity kind.
[[nodiscard]] IoOutcome<std::vector<uint8_t>> encode_register_secret_activity(
    uint32_t pid, SecretActivityKind kind);
// Unregister: u32 pid, u64 token.
[[nodiscard]] IoOutcome<std::vector<uint8_t>> encode_unregister_secret_activity(uint32_t pid,
                                                                                uint64_t token);

// Any message, framed as its family frames it: the Key reply over its key in secure memory,
// Put, List and Info as above, the rest with encode_frame or encode_plain_frame.
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_request(const AgentRequest& request);
[[nodiscard]] IoOutcome<page_api::SecureVec> encode_response(const AgentResponse& response);
[[nodiscard]] IoOutcome<std::vector<uint8_t>> encode_control_request(
    const AgentControlRequest& request);
[[nodiscard]] IoOutcome<std::vector<uint8_t>> encode_control_response(
    const AgentControlResponse& response);

// ---- Decoders ----
// Every refusal is kind InvalidData with the protocol's own text; nothing is partly decoded.

// The payload length of a frame header (its first 9 bytes): "invalid binary agent frame
// header" without the magic, "message too large" past kMaxAgentPayload. The kind is not looked at.
[[nodiscard]] IoOutcome<uint32_t> frame_payload_len(std::span<const uint8_t> header);
// Control frames are kinds 0x10 and 0x11; the agent reads any other kind as a cache request.
constexpr bool is_control_frame_kind(uint8_t kind) noexcept {
  return (kind & 0xFE) == frame_kind::kRegister;
}

// A whole request frame, read inside one secure read access; a Put's key is copied into a
// fresh SecureVec without passing through ordinary memory.
[[nodiscard]] IoOutcome<AgentRequest> parse_request(const page_api::SecureVec& frame);
// A whole reply frame; a Key reply's key is copied into a fresh SecureVec and the frame dropped.
[[nodiscard]] IoOutcome<AgentResponse> parse_response(page_api::SecureVec frame);
[[nodiscard]] IoOutcome<AgentControlRequest> parse_control_request(std::span<const uint8_t> frame);
[[nodiscard]] IoOutcome<AgentControlResponse> parse_control_response(
    std::span<const uint8_t> frame);

// A reader over a payload.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}
  // A protocol string; the position moves past it.
  [[nodiscard]] IoOutcome<std::string> read_string();
  // The next little-endian integer; none (and the position unchanged) when too few bytes remain.
  [[nodiscard]] std::optional<uint32_t> read_u32() noexcept;
  [[nodiscard]] std::optional<uint64_t> read_u64() noexcept;
  // Moves past n bytes, which the caller has checked remain.
  void skip(size_t n) noexcept { pos_ += n; }
  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The bytes as text: "payload is not UTF-8" unless they are valid UTF-8.
[[nodiscard]] IoOutcome<std::string> read_utf8(std::span<const uint8_t> bytes);

// ---- Reading a frame from a stream ----

// Where frames are read from: a connected socket, or a fake in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buffer.size() bytes; 0 at the end of the stream.
  [[nodiscard]] virtual IoOutcome<size_t> read_some(std::span<uint8_t> buffer) = 0;
};

// A descriptor the caller keeps open.
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd) noexcept : fd_(fd) {}
  IoOutcome<size_t> read_some(std::span<uint8_t> buffer) override;

 private:
  int fd_;
};

using AgentFrameHeader = std::array<uint8_t, kAgentFrameHeaderLen>;

// The 9 header bytes: "failed to fill whole buffer" (UnexpectedEof) when the stream ends first.
[[nodiscard]] IoOutcome<AgentFrameHeader> read_frame_header(ByteSource& source);
// Appends exactly n bytes to target through one 4,096-byte buffer that is wiped after every
// chunk: "message ended before frame body" (UnexpectedEof) when the stream ends first.
[[nodiscard]] IoOutcome<void> read_secure_payload(ByteSource& source, uint64_t n,
                                                  page_api::SecureVec& target);
// The rest of the frame whose header was read: the whole frame, in secure memory.
[[nodiscard]] IoOutcome<page_api::SecureVec> read_secure_frame_body(ByteSource& source,
                                                                    const AgentFrameHeader& header);
// The same in ordinary memory, for control frames.
[[nodiscard]] IoOutcome<std::vector<uint8_t>> read_plain_frame_body(ByteSource& source,
                                                                    const AgentFrameHeader& header);
// One whole frame: the header, then its body.
[[nodiscard]] IoOutcome<page_api::SecureVec> read_secure_frame(ByteSource& source);
[[nodiscard]] IoOutcome<std::vector<uint8_t>> read_plain_frame(ByteSource& source);

// A frame that is its header alone (payload length 0: Info, List, Ok, Miss and the like), which
// holds nothing secret and so is parsed where it was read, with the same checks and refusals.
[[nodiscard]] IoOutcome<AgentRequest> parse_bodiless_request(const AgentFrameHeader& header);
[[nodiscard]] IoOutcome<AgentResponse> parse_bodiless_response(const AgentFrameHeader& header);
// The frame of a request without payload (Info, List, ListTimes, ForgetAll, Stop).
[[nodiscard]] AgentFrameHeader encode_bodiless_request(uint8_t kind) noexcept;

}  // namespace tarnel::vault
