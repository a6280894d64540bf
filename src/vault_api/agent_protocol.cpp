/*
 * Encodes and decodes the binary frames that the session agent and its clients exchange, and reads
 * such frames from a byte source. A frame is a header (magic, kind byte, little-endian u32 payload
 * length) and a payload laid out according to the kind. Encoders work out the payload length
 * first, because the header is written before the rest. Readers take the header, check its length
 * against the limit, and only then make room for the body; the parsers check the whole frame again
 * before they look at its kind. Keys pass from secure memory to secure memory, while control
 * messages use ordinary vectors.
 */
#include "vault_api/agent_protocol.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "crypto/little_endian.h"
#include "page_api/secure_string.h"
#include "page_api/wipe.h"
#include "platform/files.h"

namespace tarnel::vault {

using page_api::SecureVec;

namespace {

// The decoders' texts.
constexpr std::string_view kAgentMessageTooLarge = "agent message too large";
constexpr std::string_view kInvalidFrame = "invalid binary agent frame";
constexpr std::string_view kInvalidFrameHeader = "invalid binary agent frame header";
constexpr std::string_view kLengthMismatch = "binary agent frame length mismatch";
constexpr std::string_view kInvalidRequest = "invalid binary agent request";
constexpr std::string_view kInvalidResponse = "invalid binary agent response";
constexpr std::string_view kInvalidControlRequest = "invalid binary agent control request";
constexpr std::string_view kInvalidControlResponse = "invalid binary agent control response";
constexpr std::string_view kNotUtf8 = "payload is not UTF-8";
constexpr std::string_view kPayloadTooShort = "payload too short";
constexpr std::string_view kPayloadLengthOverflow = "payload length overflow";
constexpr std::string_view kMessageTooLarge = "message too large";
constexpr std::string_view kStringTooLong = "string too long";

// Decides how a secure body is read: a payload of up to 4096 bytes is read whole and framed in one
// step, and a longer one goes through in pieces of this size.
constexpr size_t kReadChunk = 4096;
// The least a List entry takes: a name's count and a path's length.
constexpr size_t kMinListEntry = 6;
// The least a TimedList entry takes: its byte count, a name's count, a path's length and the
// time left.
constexpr size_t kMinTimedListEntry = 18;

IoError invalid(std::string_view text) {
  return IoError::invalid_data(text);
}

using crypto::load_u32;
using crypto::load_u64;
using crypto::store_u16;
using crypto::store_u32;
using crypto::store_u64;

std::span<const uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Magic at offset 0, the kind at 4, the payload length at 5 to 8. The length is narrowed to 32
// bits here, so callers compare it with kMaxAgentPayload first or pass 0.
AgentFrameHeader header_for(uint8_t kind, size_t payload_len) noexcept {
  AgentFrameHeader header{};
  std::copy(kAgentFrameMagic.begin(), kAgentFrameMagic.end(), header.begin());
  header[4] = kind;
  store_u32(header.data() + 5, static_cast<uint32_t>(payload_len));
  return header;
}

IoOutcome<void> check_payload_size(uint64_t payload_len) {
  if (payload_len > kMaxAgentPayload) return std::unexpected(invalid(kMessageTooLarge));
  return {};
}

// Builds a frame of a known payload length in secure memory. The plain parts (header, counts,
// names, paths) are gathered in ordinary memory, where they come from, and reach the frame in
// as few openings of its pages as the secure parts allow: every opening and closing is a
// protection change, and each makes the kernel flush the TLBs. The gathered bytes are wiped
// all the same when the writer goes.
class SecureFrameWriter {
 public:
  // Refuses an oversized payload before it allocates anything. payload_len is a promise: the
  // header is written now and not corrected later, so the appends that follow must add up to
  // exactly this many bytes, or checked_payload refuses the finished frame with a length mismatch.
  static IoOutcome<SecureFrameWriter> start(uint8_t kind, uint64_t payload_len) {
    if (auto sized = check_payload_size(payload_len); !sized) return std::unexpected(sized.error());
    SecureFrameWriter writer;
    writer.frame_len_ = kAgentFrameHeaderLen + payload_len;
    // Sized once: growing would leave a copy behind that is never wiped.
    writer.plain_.reserve(static_cast<size_t>(writer.frame_len_));
    const auto header = header_for(kind, static_cast<size_t>(payload_len));
    writer.plain_.insert(writer.plain_.end(), header.begin(), header.end());
    return writer;
  }

  // Needed to hand the writer out of start(). A moved-from vector is empty, so the destructor of
  // the old writer has nothing to wipe.
  SecureFrameWriter(SecureFrameWriter&&) noexcept = default;
  SecureFrameWriter& operator=(SecureFrameWriter&&) = delete;
  ~SecureFrameWriter() { wipe_plain(); }

  // Only gathers the bytes in plain_; they reach secure memory with the next append_secure or with
  // finish, in the order they were appended.
  IoOutcome<void> append(std::span<const uint8_t> bytes) {
    plain_.insert(plain_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoOutcome<void> append_secure(const SecureVec& bytes) {
    // An empty part leaves the frame unmade, so that a frame with an empty key is still built in
    // one opening by finish.
    if (bytes.empty()) return {};
    if (frame_.capacity() == 0) {
      // The frame is made sized for its whole length, with what came before, in one opening.
      auto made = SecureVec::try_filled_with_capacity(
          plain_.size(), frame_len_,
          [&](std::span<uint8_t> out) { std::copy(plain_.begin(), plain_.end(), out.begin()); });
      // Wiped before the result is looked at, so that a failed allocation leaves no gathered bytes
      // either. Emptying plain_ matters as well: the next flush would otherwise write the header
      // and the first fields a second time.
      wipe_plain();
      if (!made) return std::unexpected(IoError::secure_memory(made.error()));
      frame_ = std::move(*made);
    } else if (auto flushed = flush(); !flushed) {
      return flushed;
    }
    // plain_ has been written out by now, so the secure bytes land behind everything appended
    // before them.
    if (auto ok = frame_.try_extend_from_secure(bytes); !ok) {
      return std::unexpected(IoError::secure_memory(ok.error()));
    }
    return {};
  }
  IoOutcome<void> append_u16(uint16_t v) {
    uint8_t b[2];
    store_u16(b, v);
    return append(b);
  }
  IoOutcome<void> append_u32(uint32_t v) {
    uint8_t b[4];
    store_u32(b, v);
    return append(b);
  }
  IoOutcome<void> append_u64(uint64_t v) {
    uint8_t b[8];
    store_u64(b, v);
    return append(b);
  }
  IoOutcome<void> append_string(std::string_view text) {
    // The size is narrowed to 16 bits without a test, so callers run check_string on the text
    // first.
    if (auto ok = append_u16(static_cast<uint16_t>(text.size())); !ok) return ok;
    return append(bytes_of(text));
  }

  // Uses the writer up. Zero capacity means that append_secure never had bytes to add, and the
  // whole frame is still in plain_; otherwise only what was gathered after the last secure part is
  // missing.
  IoOutcome<SecureVec> finish() && {
    if (frame_.capacity() == 0) {
      // No secure part: the whole frame is made and filled under one opening.
      auto made = SecureVec::try_filled(plain_.size(), [&](std::span<uint8_t> out) {
        std::copy(plain_.begin(), plain_.end(), out.begin());
      });
      if (!made) return std::unexpected(IoError::secure_memory(made.error()));
      return std::move(*made);
    }
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    return std::move(frame_);
  }

 private:
  SecureFrameWriter() = default;

  IoOutcome<void> flush() {
    // The frame was made with room for its full length, so this append does not outgrow it as long
    // as the promised payload length holds.
    const auto ok = frame_.try_extend_from_slice(plain_);
    wipe_plain();
    if (!ok) return std::unexpected(IoError::secure_memory(ok.error()));
    return {};
  }
  void wipe_plain() noexcept {
    // The wipe must come before clear(), which sets the size to 0 and would leave nothing to wipe.
    // The storage is kept, so later appends go into the same reserved block.
    page_api::wipe_bytes(plain_.data(), plain_.size());
    plain_.clear();
  }

  uint64_t frame_len_ = 0;
  std::vector<uint8_t> plain_;
  SecureVec frame_;
};

IoOutcome<void> check_string(std::string_view text) {
  if (text.size() > kMaxProtocolString) return std::unexpected(invalid(kStringTooLong));
  return {};
}

// The bytes a protocol string takes, with its count.
uint64_t string_size(std::string_view text) noexcept {
  // Two bytes for the u16 count: a name of 5 bytes takes 7.
  return 2 + static_cast<uint64_t>(text.size());
}

// Runs every step in turn and stops at the first error.
template <class... Steps>
IoOutcome<void> all_of(Steps&&... steps) {
  // Starts as success. The comma fold below runs from left to right, so fields are written in the
  // order the caller lists them, which is their order in the frame. Once a step fails, the later
  // ones are not called and its error is carried to the end.
  IoOutcome<void> outcome;
  ((outcome = outcome ? steps() : outcome), ...);
  return outcome;
}

IoOutcome<SecureVec> frame_over(uint8_t kind, std::string_view text) {
  return encode_frame(kind, bytes_of(text));
}

// The three checks every frame passes: its size, its magic, and its length field. The payload.
IoOutcome<std::span<const uint8_t>> checked_payload(std::span<const uint8_t> frame) {
  if (frame.size() > kMaxAgentFrame) return std::unexpected(invalid(kAgentMessageTooLarge));
  // The size is tested before the magic is compared, and both before the length field is loaded: a
  // shorter frame would be read past its end.
  if (frame.size() < kAgentFrameHeaderLen ||
      !std::equal(kAgentFrameMagic.begin(), kAgentFrameMagic.end(), frame.begin())) {
    return std::unexpected(invalid(kInvalidFrame));
  }
  // Added in 64 bits, so that a length field of 0xffffffff cannot wrap round to a small total. The
  // comparison is exact: a frame with bytes missing and one with bytes left over are both refused.
  if (uint64_t{load_u32(frame.data() + 5)} + kAgentFrameHeaderLen != frame.size()) {
    return std::unexpected(invalid(kLengthMismatch));
  }
  return frame.subspan(kAgentFrameHeaderLen);
}

bool is_utf8(std::span<const uint8_t> bytes) noexcept {
  return page_api::is_utf8(bytes);
}

// A decoded message whose key bytes stay where they are in the frame, to be copied from secure
// memory to secure memory once the read access has ended.
template <class Message>
struct Located {
  // key_offset counts from the start of the frame, header included, because the copy is taken from
  // the whole frame. A key_len of 0 means there is nothing to copy, and the message keeps the key
  // it was made with.
  Message message;
  size_t key_offset = 0;
  size_t key_len = 0;
};

// The payload is a counted name, u32 key length, u32 path length, u64 time to live, then the key
// and the path without counts of their own. With the name "ab", a 32-byte key and a 4-byte path,
// the key starts at payload offset 4 + 16 = 20, the path at 52, and the payload must be 56 bytes
// long.
IoOutcome<Located<AgentRequest>> parse_put(std::span<const uint8_t> payload) {
  Cursor cursor(payload);
  auto name = cursor.read_string();
  if (!name) return std::unexpected(name.error());
  // One test covers the three fields, 4 + 4 + 8 bytes, which is why the reads below are
  // dereferenced without a check.
  if (cursor.remaining() < 16) return std::unexpected(invalid(kPayloadTooShort));
  const uint32_t key_len = *cursor.read_u32();
  const uint32_t path_len = *cursor.read_u32();
  const uint64_t ttl = *cursor.read_u64();
  if (ttl == 0) return std::unexpected(invalid("ttl must be positive"));
  size_t key_end = 0;
  // The sums can overflow where size_t has 32 bits; a wrapped end could otherwise pass the length
  // test below.
  if (__builtin_add_overflow(cursor.position(), size_t{key_len}, &key_end)) {
    return std::unexpected(invalid("key length overflow"));
  }
  size_t path_end = 0;
  if (__builtin_add_overflow(key_end, size_t{path_len}, &path_end)) {
    return std::unexpected(invalid("path length overflow"));
  }
  // Equality bounds both the key and the path within the payload and allows nothing after them, so
  // the subspan below is in range.
  if (path_end != payload.size()) return std::unexpected(invalid("put payload length mismatch"));
  PutRequest put;
  put.name = std::move(*name);
  put.ttl_seconds = ttl;
  // A length of 0 leaves the path unset. An absent path and an empty one look the same in the
  // frame, and both arrive as absent.
  if (path_len > 0) {
    auto path = read_utf8(payload.subspan(key_end, path_len));
    if (!path) return std::unexpected(path.error());
    put.path = std::move(*path);
  }
  // The cursor has read the fixed fields but not the key, so its position is the key's first byte
  // within the payload; adding the header's length makes it an offset into the frame.
  return Located<AgentRequest>{AgentRequest(std::move(put)),
                               kAgentFrameHeaderLen + cursor.position(), key_len};
}

IoOutcome<Located<AgentRequest>> parse_request_bytes(std::span<const uint8_t> frame) {
  auto payload = checked_payload(frame);
  if (!payload) return std::unexpected(payload.error());
  // Read only after checked_payload has shown that the frame holds at least a whole header.
  const uint8_t kind = frame[4];
  using Out = Located<AgentRequest>;
  switch (kind) {
    case frame_kind::kGet:
    case frame_kind::kForget: {
      // The name is the entire payload and has no count in front, unlike the name in a put.
      auto name = read_utf8(*payload);
      if (!name) return std::unexpected(name.error());
      if (kind == frame_kind::kGet) return Out{GetRequest{std::move(*name)}};
      return Out{ForgetRequest{std::move(*name)}};
    }
    case frame_kind::kPut:
      return parse_put(*payload);
    case frame_kind::kForgetAll:
    case frame_kind::kStop:
    case frame_kind::kList:
    case frame_kind::kInfo:
    case frame_kind::kListTimes:
      // These requests are complete with their kind, so a payload of even one byte makes them
      // invalid.
      if (!payload->empty()) return std::unexpected(invalid(kInvalidRequest));
      if (kind == frame_kind::kForgetAll) return Out{ForgetAllRequest{}};
      if (kind == frame_kind::kStop) return Out{StopRequest{}};
      if (kind == frame_kind::kList) return Out{ListRequest{}};
      if (kind == frame_kind::kListTimes) return Out{ListTimesRequest{}};
      return Out{InfoRequest{}};
    default:
      return std::unexpected(invalid(kInvalidRequest));
  }
}

// A length-prefixed run of bytes at the cursor: its u32 count, then the run; the position moves
// past it.
IoOutcome<std::span<const uint8_t>> read_counted(Cursor& cursor, std::span<const uint8_t> bytes) {
  // bytes must be the span the cursor was made over, since the cursor's position is used as an
  // index into it.
  auto len = cursor.read_u32();
  if (!len) return std::unexpected(invalid(kPayloadTooShort));
  const size_t start = cursor.position();
  size_t end = 0;
  if (__builtin_add_overflow(start, size_t{*len}, &end)) {
    return std::unexpected(invalid(kPayloadLengthOverflow));
  }
  if (end > bytes.size()) return std::unexpected(invalid(kPayloadTooShort));
  cursor.skip(*len);
  return bytes.subspan(start, *len);
}

// An entry's name and path, as both listings write them.
IoOutcome<CachedTarnel> read_named_path(Cursor& cursor, std::span<const uint8_t> bytes) {
  auto name = cursor.read_string();
  if (!name) return std::unexpected(name.error());
  auto path = read_counted(cursor, bytes);
  if (!path) return std::unexpected(path.error());
  // ms_left stays empty here and is filled in only by read_timed_entry, so entries of a plain
  // listing carry no time.
  CachedTarnel entry{std::move(*name), std::nullopt, std::nullopt};
  if (!path->empty()) {
    auto text = read_utf8(*path);
    if (!text) return std::unexpected(text.error());
    entry.path = std::move(*text);
  }
  return entry;
}

// A TimedList entry: its name, path and time left; whatever follows them in the entry is a
// later agent's and skipped.
IoOutcome<CachedTarnel> read_timed_entry(Cursor& cursor, std::span<const uint8_t> payload) {
  auto bytes = read_counted(cursor, payload);
  if (!bytes) return std::unexpected(bytes.error());
  // A cursor over this entry alone: a name or path count that runs past the entry's end is an
  // error and does not reach into the next entry. The outer cursor already stands behind the
  // entry, so unread bytes at its end are passed over.
  Cursor fields(*bytes);
  auto entry = read_named_path(fields, *bytes);
  if (!entry) return entry;
  entry->ms_left = fields.read_u64();
  if (!entry->ms_left) return std::unexpected(invalid(kPayloadTooShort));
  return entry;
}

// Both listings: a u32 count, then the entries, nothing after the last.
template <class Listing, class ReadEntry>
IoOutcome<AgentResponse> parse_listing(std::span<const uint8_t> payload, size_t min_entry,
                                       ReadEntry read_entry) {
  Cursor cursor(payload);
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(invalid(kPayloadTooShort));
  Listing list;
  // The count is the sender's word: reserve only what the payload could hold.
  list.entries.reserve(std::min<size_t>(*count, cursor.remaining() / min_entry));
  // A count higher than the entries present fails at the first missing one. For a plain listing in
  // a 64-byte payload that claims 0xffffffff entries, room is reserved for at most (64 - 4) / 6 =
  // 10, and the loop stops with an error when the bytes run out.
  for (uint32_t i = 0; i < *count; ++i) {
    auto entry = read_entry(cursor, payload);
    if (!entry) return std::unexpected(entry.error());
    list.entries.push_back(std::move(*entry));
  }
  if (cursor.remaining() != 0) {
    return std::unexpected(invalid("list response has trailing bytes"));
  }
  return AgentResponse(std::move(list));
}

}  // namespace

namespace {

IoOutcome<Located<AgentResponse>> parse_response_bytes(std::span<const uint8_t> frame) {
  auto payload = checked_payload(frame);
  if (!payload) return std::unexpected(payload.error());
  using Out = Located<AgentResponse>;
  switch (frame[4]) {
    case frame_kind::kOk:
    case frame_kind::kMiss:
      if (!payload->empty()) return std::unexpected(invalid(kInvalidResponse));
      if (frame[4] == frame_kind::kOk) return Out{OkResponse{}};
      return Out{MissResponse{}};
    case frame_kind::kKey:
      // The whole payload is the key. It is only located here, as this code runs inside the read
      // access; an empty payload gives a KeyResponse whose key is not set.
      return Out{KeyResponse{}, kAgentFrameHeaderLen, payload->size()};
    case frame_kind::kListReply:
    case frame_kind::kTimedListReply: {
      auto list =
          frame[4] == frame_kind::kListReply
              ? parse_listing<ListResponse>(*payload, kMinListEntry, read_named_path)
              : parse_listing<TimedListResponse>(*payload, kMinTimedListEntry, read_timed_entry);
      if (!list) return std::unexpected(list.error());
      return Out{std::move(*list)};
    }
    case frame_kind::kInfoReply: {
      Cursor cursor(*payload);
      // The protocol number comes first, then the counted version text. Unlike an entry of a timed
      // listing, this reply may not have further fields after those it knows.
      auto protocol = cursor.read_u32();
      if (!protocol) return std::unexpected(invalid(kPayloadTooShort));
      auto version = cursor.read_string();
      if (!version) return std::unexpected(version.error());
      if (cursor.remaining() != 0) {
        return std::unexpected(invalid("agent info response has trailing bytes"));
      }
      return Out{InfoResponse{*protocol, std::move(*version)}};
    }
    case frame_kind::kError: {
      auto message = read_utf8(*payload);
      if (!message) return std::unexpected(message.error());
      return Out{ErrorResponse{std::move(*message)}};
    }
    default:
      return std::unexpected(invalid(kInvalidResponse));
  }
}

// Runs parse over the frame's bytes inside one read access, then copies the located key (if
// any) from the frame into a SecureVec of its own: secure memory cannot be allocated while a
// read access is open, and this way the key never touches ordinary memory.
template <class Message, class Parse, class SetKey>
IoOutcome<Message> parse_secure(const SecureVec& frame, Parse parse, SetKey set_key) {
  auto located = frame.with_bytes([&](std::span<const uint8_t> bytes) { return parse(bytes); });
  // Two layers of failure: the outer one is the opening of the secure pages, the inner one the
  // parser's verdict on the bytes. The inner result exists only when the outer one succeeded.
  if (!located) return std::unexpected(IoError::secure_memory(located.error()));
  if (!*located) return std::unexpected(located->error());
  Located<Message>& found = **located;
  // set_key picks one alternative of the message with std::get. That holds because the parsers set
  // key_len only for a put request or a key response.
  if (found.key_len != 0) {
    auto key = frame.try_clone_range(found.key_offset, found.key_len);
    if (!key) return std::unexpected(IoError::secure_memory(key.error()));
    set_key(found.message, std::move(*key));
  }
  return std::move(found.message);
}

}  // namespace

// ---- Labels ----

std::string_view response_label(const AgentResponse& response) noexcept {
  // Indexed by the variant's index, so the labels must stand in the order of its alternatives. The
  // assertion below compares only the counts: a new alternative without a label does not compile,
  // but swapped ones do.
  static constexpr std::string_view kLabels[] = {"OK",   "MISS", "KEY",       "LIST",
                                                 "INFO", "ERR",  "TIMED-LIST"};
  static_assert(std::size(kLabels) == std::variant_size_v<AgentResponse>);
  return kLabels[response.index()];
}

// The order rule of response_label holds here too, for the alternatives of the control response.
std::string_view control_response_label(const AgentControlResponse& response) noexcept {
  static constexpr std::string_view kLabels[] = {"REGISTERED", "OK", "ERR"};
  static_assert(std::size(kLabels) == std::variant_size_v<AgentControlResponse>);
  return kLabels[response.index()];
}

// ---- Encoders ----

IoOutcome<void> push_string(SecureVec& buffer, std::string_view text) {
  // A text that is too long is refused before the buffer is touched. If the second append fails,
  // the two count bytes are already in the buffer, so it then ends in half a field.
  if (auto ok = check_string(text); !ok) return ok;
  uint8_t count[2];
  store_u16(count, static_cast<uint16_t>(text.size()));
  if (auto ok = buffer.try_extend_from_slice(count); !ok) {
    return std::unexpected(IoError::secure_memory(ok.error()));
  }
  if (auto ok = buffer.try_extend_from_slice(bytes_of(text)); !ok) {
    return std::unexpected(IoError::secure_memory(ok.error()));
  }
  return {};
}

// The payload is gathered in ordinary memory until finish copies it into the secure frame, and is
// wiped afterwards. A payload already in secure memory goes through encode_frame_secure, which
// does not take it through that buffer.
IoOutcome<SecureVec> encode_frame(uint8_t kind, std::span<const uint8_t> payload) {
  auto writer = SecureFrameWriter::start(kind, payload.size());
  if (!writer) return std::unexpected(writer.error());
  if (auto ok = writer->append(payload); !ok) return std::unexpected(ok.error());
  return std::move(*writer).finish();
}

IoOutcome<SecureVec> encode_frame_secure(uint8_t kind, const SecureVec& payload) {
  auto writer = SecureFrameWriter::start(kind, payload.len());
  if (!writer) return std::unexpected(writer.error());
  if (auto ok = writer->append_secure(payload); !ok) return std::unexpected(ok.error());
  return std::move(*writer).finish();
}

// The frame stays in an ordinary vector that is not wiped. It serves the control messages, which
// carry process ids, tokens and error texts but no key.
IoOutcome<std::vector<uint8_t>> encode_plain_frame(uint8_t kind, std::span<const uint8_t> payload) {
  if (auto sized = check_payload_size(payload.size()); !sized) {
    return std::unexpected(sized.error());
  }
  const auto header = header_for(kind, payload.size());
  std::vector<uint8_t> frame;
  frame.reserve(kAgentFrameHeaderLen + payload.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The counterpart of parse_put. Without a time to live, kDefaultTtlSeconds is sent; an explicit 0
// is encoded as it stands, and parse_put refuses it.
IoOutcome<SecureVec> encode_put_identifier(std::string_view name, const SecureVec& key,
                                           std::optional<std::string_view> path,
                                           std::optional<uint64_t> ttl_seconds) {
  if (auto ok = check_string(name); !ok) return std::unexpected(ok.error());
  const std::string_view path_text = path.value_or(std::string_view());
  // The 16 is the two u32 lengths and the u64 time to live. The sum must match the appends below
  // byte for byte, since it becomes the header's length field.
  const uint64_t payload_len = string_size(name) + 16 + key.len() + path_text.size();
  auto writer = SecureFrameWriter::start(frame_kind::kPut, payload_len);
  if (!writer) return std::unexpected(writer.error());
  // Within the payload limit, both lengths fit their u32 fields.
  auto written =
      all_of([&] { return writer->append_string(name); },
             [&] { return writer->append_u32(static_cast<uint32_t>(key.len())); },
             [&] { return writer->append_u32(static_cast<uint32_t>(path_text.size())); },
             [&] { return writer->append_u64(ttl_seconds.value_or(kDefaultTtlSeconds)); },
             [&] { return writer->append_secure(key); },
             [&] { return writer->append(bytes_of(path_text)); });
  if (!written) return std::unexpected(written.error());
  return std::move(*writer).finish();
}

IoOutcome<SecureVec> encode_info_response() {
  // Encodes a default-made InfoResponse, so the defaults of its members are what the client
  // receives.
  return encode_response(InfoResponse{});
}

namespace {

std::string_view path_of(const CachedTarnel& entry) noexcept {
  return entry.path ? std::string_view(*entry.path) : std::string_view();
}

// Both listings: the count, then each entry as write_entry writes it in entry_size bytes.
// Every name is checked before the total, as a payload built entry by entry would be.
template <class EntrySize, class WriteEntry>
IoOutcome<SecureVec> encode_listing(uint8_t kind, std::span<const CachedTarnel> entries,
                                    EntrySize entry_size, WriteEntry write_entry) {
  // A first pass over the entries only adds up sizes, because the writer needs the total before
  // the first byte. The sum has 64 bits, and start() compares it with the payload limit.
  uint64_t payload_len = kListCountSize;
  for (const CachedTarnel& entry : entries) {
    if (auto ok = check_string(entry.name); !ok) return std::unexpected(ok.error());
    payload_len += entry_size(entry);
  }
  if (entries.size() > UINT32_MAX) return std::unexpected(invalid(kMessageTooLarge));
  auto writer = SecureFrameWriter::start(kind, payload_len);
  if (!writer) return std::unexpected(writer.error());
  if (auto ok = writer->append_u32(static_cast<uint32_t>(entries.size())); !ok) {
    return std::unexpected(ok.error());
  }
  for (const CachedTarnel& entry : entries) {
    // write_entry must write exactly as many bytes as entry_size gave for the entry; a difference
    // would make the header's length field wrong for the whole listing.
    if (auto written = write_entry(*writer, entry); !written) {
      return std::unexpected(written.error());
    }
  }
  return std::move(*writer).finish();
}

// A name and a path, as both listings write them; within the payload limit every count fits
// its field.
IoOutcome<void> write_named_path(SecureFrameWriter& writer, const CachedTarnel& entry) {
  const std::string_view path = path_of(entry);
  return all_of([&] { return writer.append_string(entry.name); },
                [&] { return writer.append_u32(static_cast<uint32_t>(path.size())); },
                [&] { return writer.append(bytes_of(path)); });
}

}  // namespace

IoOutcome<SecureVec> encode_list_response(std::span<const CachedTarnel> entries) {
  return encode_listing(
      frame_kind::kListReply, entries,
      [](const CachedTarnel& entry) { return string_size(entry.name) + 4 + path_of(entry).size(); },
      write_named_path);
}

IoOutcome<SecureVec> encode_timed_list_response(std::span<const CachedTarnel> entries) {
  // One function gives both the entry's share of the total and the byte count in front of it, so
  // the two cannot drift apart.
  const auto size = [](const CachedTarnel& entry) {
    return timed_list_entry_size(entry.name, path_of(entry));
  };
  return encode_listing(
      frame_kind::kTimedListReply, entries, size,
      [&](SecureFrameWriter& writer, const CachedTarnel& entry) {
        // The entry's byte count leaves out its own 4 bytes. With the name "ab" and the path "/v",
        // the entry takes 4 + 4 + 6 + 8 = 22 bytes and the field says 18. A missing ms_left is
        // sent as 0.
        return all_of([&] { return writer.append_u32(static_cast<uint32_t>(size(entry) - 4)); },
                      [&] { return write_named_path(writer, entry); },
                      [&] { return writer.append_u64(entry.ms_left.value_or(0)); });
      });
}

IoOutcome<std::vector<uint8_t>> encode_register_secret_activity(uint32_t pid,
                                                                SecretActivityKind kind) {
  // Four bytes of process id and one of kind; parse_control_request accepts exactly this length.
  uint8_t payload[5];
  store_u32(payload, pid);
  payload[4] = static_cast<uint8_t>(kind);
  return encode_plain_frame(frame_kind::kRegister, payload);
}

IoOutcome<std::vector<uint8_t>> encode_unregister_secret_activity(uint32_t pid, uint64_t token) {
  // The process id in bytes 0 to 3, the token in bytes 4 to 11.
  uint8_t payload[12];
  store_u32(payload, pid);
  store_u64(payload + 4, token);
  return encode_plain_frame(frame_kind::kUnregister, payload);
}

IoOutcome<SecureVec> encode_request(const AgentRequest& request) {
  const std::span<const uint8_t> none;
  return std::visit(
      [&](const auto& r) -> IoOutcome<SecureVec> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, GetRequest>) {
          return frame_over(frame_kind::kGet, r.name);
        } else if constexpr (std::is_same_v<T, PutRequest>) {
          std::optional<std::string_view> path;
          // A view into the request's own string, valid because the request outlives the encoding
          // call.
          if (r.path) path = *r.path;
          return encode_put_identifier(r.name, r.key, path, r.ttl_seconds);
        } else if constexpr (std::is_same_v<T, ForgetRequest>) {
          return frame_over(frame_kind::kForget, r.name);
        } else if constexpr (std::is_same_v<T, ForgetAllRequest>) {
          return encode_frame(frame_kind::kForgetAll, none);
        } else if constexpr (std::is_same_v<T, StopRequest>) {
          return encode_frame(frame_kind::kStop, none);
        } else if constexpr (std::is_same_v<T, ListRequest>) {
          return encode_frame(frame_kind::kList, none);
        } else if constexpr (std::is_same_v<T, ListTimesRequest>) {
          return encode_frame(frame_kind::kListTimes, none);
        } else {
          // The last branch names its type, so that a new alternative of AgentRequest fails to
          // compile here instead of being sent as an info request.
          static_assert(std::is_same_v<T, InfoRequest>);
          return encode_frame(frame_kind::kInfo, none);
        }
      },
      request);
}

IoOutcome<SecureVec> encode_response(const AgentResponse& response) {
  const std::span<const uint8_t> none;
  return std::visit(
      [&](const auto& r) -> IoOutcome<SecureVec> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, OkResponse>) {
          return encode_frame(frame_kind::kOk, none);
        } else if constexpr (std::is_same_v<T, MissResponse>) {
          return encode_frame(frame_kind::kMiss, none);
        } else if constexpr (std::is_same_v<T, KeyResponse>) {
          // The one response that is encoded straight from secure memory, as its payload is the
          // key itself.
          return encode_frame_secure(frame_kind::kKey, r.key);
        } else if constexpr (std::is_same_v<T, ListResponse>) {
          return encode_list_response(r.entries);
        } else if constexpr (std::is_same_v<T, TimedListResponse>) {
          return encode_timed_list_response(r.entries);
        } else if constexpr (std::is_same_v<T, InfoResponse>) {
          if (auto ok = check_string(r.version); !ok) return std::unexpected(ok.error());
          // 4 bytes for the protocol number, then the version with its count. The version was
          // checked above because append_string narrows its size to 16 bits.
          auto writer =
              SecureFrameWriter::start(frame_kind::kInfoReply, 4 + string_size(r.version));
          if (!writer) return std::unexpected(writer.error());
          auto written = all_of([&] { return writer->append_u32(r.protocol); },
                                [&] { return writer->append_string(r.version); });
          if (!written) return std::unexpected(written.error());
          return std::move(*writer).finish();
        } else {
          // As in encode_request, a new alternative stops the build here instead of being taken
          // for an error.
          static_assert(std::is_same_v<T, ErrorResponse>);
          return frame_over(frame_kind::kError, r.message);
        }
      },
      response);
}

IoOutcome<std::vector<uint8_t>> encode_control_request(const AgentControlRequest& request) {
  if (const auto* r = std::get_if<RegisterRequest>(&request)) {
    return encode_register_secret_activity(r->pid, r->kind);
  }
  // Whatever is not a registration is taken as an unregistration. std::get would throw for a third
  // alternative, so one added to the variant needs its own branch above.
  const auto& u = std::get<UnregisterRequest>(request);
  return encode_unregister_secret_activity(u.pid, u.token);
}

IoOutcome<std::vector<uint8_t>> encode_control_response(const AgentControlResponse& response) {
  if (const auto* r = std::get_if<RegisteredResponse>(&response)) {
    uint8_t token[8];
    store_u64(token, r->token);
    return encode_plain_frame(frame_kind::kRegistered, token);
  }
  if (std::holds_alternative<OkResponse>(response)) {
    return encode_plain_frame(frame_kind::kOk, {});
  }
  return encode_plain_frame(frame_kind::kError,
                            bytes_of(std::get<ErrorResponse>(response).message));
}

// ---- Decoders ----

IoOutcome<uint32_t> frame_payload_len(std::span<const uint8_t> header) {
  // Takes the header alone, not a frame. The body readers call it before they allocate or read
  // anything, so a header with a false magic or a length over the limit costs no memory.
  if (header.size() != kAgentFrameHeaderLen ||
      !std::equal(kAgentFrameMagic.begin(), kAgentFrameMagic.end(), header.begin())) {
    return std::unexpected(invalid(kInvalidFrameHeader));
  }
  const uint32_t len = load_u32(header.data() + 5);
  if (len > kMaxAgentPayload) return std::unexpected(invalid(kMessageTooLarge));
  return len;
}

IoOutcome<AgentRequest> parse_request(const SecureVec& frame) {
  return parse_secure<AgentRequest>(frame, parse_request_bytes,
                                    [](AgentRequest& request, SecureVec key) {
                                      std::get<PutRequest>(request).key = std::move(key);
                                    });
}

// Takes the frame by value, so the received bytes go away with the parameter once the key has been
// copied into its own SecureVec.
IoOutcome<AgentResponse> parse_response(SecureVec frame) {
  return parse_secure<AgentResponse>(frame, parse_response_bytes,
                                     [](AgentResponse& response, SecureVec key) {
                                       std::get<KeyResponse>(response).key = std::move(key);
                                     });
}

namespace {

// A frame that is its header alone carries no key, so nothing needs copying out of it.
template <class Message, class Parse>
IoOutcome<Message> parse_header_frame(const AgentFrameHeader& header, Parse parse) {
  // The span is the header and nothing else, so checked_payload refuses any header whose length
  // field is not 0. A kind that needs a payload fails in the parser, for example a put at its
  // missing name.
  auto located = parse(std::span<const uint8_t>(header));
  if (!located) return std::unexpected(located.error());
  return std::move(located->message);
}

}  // namespace

IoOutcome<AgentRequest> parse_bodiless_request(const AgentFrameHeader& header) {
  return parse_header_frame<AgentRequest>(header, parse_request_bytes);
}

IoOutcome<AgentResponse> parse_bodiless_response(const AgentFrameHeader& header) {
  return parse_header_frame<AgentResponse>(header, parse_response_bytes);
}

// The header is the whole frame, and needs neither an allocation nor secure memory. The kind is
// not checked: it must be one whose payload is empty, or the receiver refuses the request.
AgentFrameHeader encode_bodiless_request(uint8_t kind) noexcept {
  return header_for(kind, 0);
}

IoOutcome<AgentControlRequest> parse_control_request(std::span<const uint8_t> frame) {
  auto payload = checked_payload(frame);
  if (!payload) return std::unexpected(payload.error());
  // Loads 4 bytes without a size test, so each case below checks the exact payload length before
  // it calls this. Accepted ids run from 1 to kMaxAgentPid.
  const auto pid_of = [&]() -> IoOutcome<uint32_t> {
    const uint32_t pid = load_u32(payload->data());
    if (pid == 0 || pid > kMaxAgentPid) return std::unexpected(invalid("pid must be positive"));
    return pid;
  };
  switch (frame[4]) {
    case frame_kind::kRegister: {
      if (payload->size() != 5) {
        return std::unexpected(invalid("invalid secret activity registration length"));
      }
      auto pid = pid_of();
      if (!pid) return std::unexpected(pid.error());
      // The byte comes from the sender, so it is mapped to a known kind or refused, not cast.
      auto kind = secret_activity_from_wire((*payload)[4]);
      if (!kind) return std::unexpected(invalid("invalid secret activity kind"));
      return RegisterRequest{*pid, *kind};
    }
    case frame_kind::kUnregister: {
      if (payload->size() != 12) {
        return std::unexpected(invalid("invalid secret activity unregister length"));
      }
      auto pid = pid_of();
      if (!pid) return std::unexpected(pid.error());
      return UnregisterRequest{*pid, load_u64(payload->data() + 4)};
    }
    default:
      return std::unexpected(invalid(kInvalidControlRequest));
  }
}

IoOutcome<AgentControlResponse> parse_control_response(std::span<const uint8_t> frame) {
  auto payload = checked_payload(frame);
  if (!payload) return std::unexpected(payload.error());
  switch (frame[4]) {
    case frame_kind::kRegistered:
      // A wrong length leaves the switch for the shared error below, the same one an unknown kind
      // gets.
      if (payload->size() != 8) break;
      return RegisteredResponse{load_u64(payload->data())};
    case frame_kind::kOk:
      if (!payload->empty()) break;
      return OkResponse{};
    case frame_kind::kError: {
      auto message = read_utf8(*payload);
      if (!message) return std::unexpected(message.error());
      return ErrorResponse{std::move(*message)};
    }
    default:
      break;
  }
  return std::unexpected(invalid(kInvalidControlResponse));
}

IoOutcome<std::string> Cursor::read_string() {
  if (remaining() < 2) return std::unexpected(invalid(kPayloadTooShort));
  // Low byte first: the bytes 05 01 give 0x0105 = 261.
  const size_t count = size_t{bytes_[pos_]} | size_t{bytes_[pos_ + 1]} << 8;
  // The position moves past the count before the text is checked, so after an error the cursor no
  // longer stands at the start of a field. The parsers here give up on the whole message at the
  // first error.
  pos_ += 2;
  size_t end = 0;
  if (__builtin_add_overflow(pos_, count, &end)) {
    return std::unexpected(invalid(kPayloadLengthOverflow));
  }
  if (end > bytes_.size()) return std::unexpected(invalid(kPayloadTooShort));
  auto text = read_utf8(bytes_.subspan(pos_, count));
  if (!text) return std::unexpected(text.error());
  pos_ = end;
  return text;
}

// Moves the position only when all four bytes are there; otherwise it returns nothing and the
// cursor stays put, leaving the error text to the caller. read_u64 works the same way with eight.
std::optional<uint32_t> Cursor::read_u32() noexcept {
  if (remaining() < 4) return std::nullopt;
  const uint32_t v = load_u32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

std::optional<uint64_t> Cursor::read_u64() noexcept {
  if (remaining() < 8) return std::nullopt;
  const uint64_t v = load_u64(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

// Copies the text into an ordinary string. That suits names, paths and messages; key bytes are
// located instead and do not come through here.
IoOutcome<std::string> read_utf8(std::span<const uint8_t> bytes) {
  if (!is_utf8(bytes)) return std::unexpected(invalid(kNotUtf8));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- Reading a frame from a stream ----

IoOutcome<size_t> FdByteSource::read_some(std::span<uint8_t> buffer) {
  auto n = platform::read_some(fd_, buffer);
  if (!n) return std::unexpected(IoError::from_errno(n.error()));
  return *n;
}

IoOutcome<AgentFrameHeader> read_frame_header(ByteSource& source) {
  AgentFrameHeader header{};
  size_t filled = 0;
  // A source may return fewer bytes than asked for, so each read continues behind what has
  // arrived. An interrupted read is repeated for the same range, and 0 bytes means that the stream
  // ended, even when it ends before the first byte.
  while (filled < header.size()) {
    auto n = source.read_some(std::span(header).subspan(filled));
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    }
    filled += *n;
  }
  return header;
}

namespace {

// The one place secret bytes pass through ordinary memory on their way into secure memory:
// wiped on every way out.
struct WipedChunk {
  std::array<uint8_t, kReadChunk> bytes{};
  ~WipedChunk() { page_api::wipe_bytes(bytes.data(), bytes.size()); }
};

// Reads until out is full.
IoOutcome<void> read_fully(ByteSource& source, std::span<uint8_t> out) {
  // Works like the loop in read_frame_header, but its text for an early end tells the caller that
  // the header had arrived and the body was cut short.
  size_t filled = 0;
  while (filled < out.size()) {
    auto got = source.read_some(out.subspan(filled));
    if (!got) {
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return std::unexpected(
          IoError{IoErrorKind::UnexpectedEof, "message ended before frame body"});
    }
    filled += *got;
  }
  return {};
}

}  // namespace

IoOutcome<void> read_secure_payload(ByteSource& source, uint64_t n, SecureVec& target) {
  // Room for the payload is asked for before the first read, so when it cannot be had, nothing has
  // been taken from the source.
  if (auto ok = target.ensure_capacity(n); !ok) {
    return std::unexpected(IoError::secure_memory(ok.error()));
  }
  // Wiped after every chunk, too.
  WipedChunk chunk;
  uint64_t left = n;
  while (left > 0) {
    // Full chunks, then the rest: 10000 bytes go through as 4096, 4096 and 1808.
    const auto piece =
        std::span(chunk.bytes).first(static_cast<size_t>(std::min<uint64_t>(left, kReadChunk)));
    if (auto read = read_fully(source, piece); !read) return std::unexpected(read.error());
    // The result is kept and tested only after the wipe, so that the piece is gone on the failing
    // path as well. Bytes appended by earlier rounds stay in target when a later one fails.
    const auto appended = target.try_extend_from_slice(piece);
    page_api::wipe_bytes(piece.data(), piece.size());
    if (!appended) return std::unexpected(IoError::secure_memory(appended.error()));
    left -= piece.size();
  }
  return {};
}

namespace {

// A frame whose payload fits the one read buffer (every request and reply but a long listing):
// read whole into it, then made in secure memory under one opening of its pages, where
// appending chunk by chunk would open and close them for the header and for each chunk. The
// buffer is wiped on every way out.
IoOutcome<SecureVec> read_small_secure_frame(ByteSource& source, const AgentFrameHeader& header,
                                             uint64_t len) {
  WipedChunk chunk;
  // len must not exceed kReadChunk, as first() needs that many bytes in the buffer;
  // read_secure_frame_body tests it. With a len of 0 nothing is read, and the frame is the header
  // alone.
  const auto payload = std::span(chunk.bytes).first(static_cast<size_t>(len));
  if (auto read = read_fully(source, payload); !read) return std::unexpected(read.error());
  // Made only after the whole payload has arrived, so the secure pages are not open while the read
  // waits for the other end.
  auto frame =
      SecureVec::try_filled(kAgentFrameHeaderLen + payload.size(), [&](std::span<uint8_t> out) {
        std::copy(header.begin(), header.end(), out.begin());
        std::copy(payload.begin(), payload.end(), out.begin() + kAgentFrameHeaderLen);
      });
  if (!frame) return std::unexpected(IoError::secure_memory(frame.error()));
  return std::move(*frame);
}

}  // namespace

// Expects the source to stand right behind the given header. The returned frame begins with that
// header again, because the parsers check and use it.
IoOutcome<SecureVec> read_secure_frame_body(ByteSource& source, const AgentFrameHeader& header) {
  auto len = frame_payload_len(header);
  if (!len) return std::unexpected(len.error());
  if (*len <= kReadChunk) return read_small_secure_frame(source, header, *len);
  SecureVec frame;
  // Sized for header and payload together before anything is written, so that the appends below
  // need not grow the frame.
  if (auto ok = frame.ensure_capacity(kAgentFrameHeaderLen + *len); !ok) {
    return std::unexpected(IoError::secure_memory(ok.error()));
  }
  if (auto ok = frame.try_extend_from_slice(header); !ok) {
    return std::unexpected(IoError::secure_memory(ok.error()));
  }
  if (auto ok = read_secure_payload(source, *len, frame); !ok) return std::unexpected(ok.error());
  return frame;
}

IoOutcome<std::vector<uint8_t>> read_plain_frame_body(ByteSource& source,
                                                      const AgentFrameHeader& header) {
  auto len = frame_payload_len(header);
  if (!len) return std::unexpected(len.error());
  std::vector<uint8_t> frame(header.begin(), header.end());
  // The header is already in place, and the new bytes behind it are zero until the loop overwrites
  // them. The frame is returned only when all of them have been read.
  frame.resize(kAgentFrameHeaderLen + *len);
  size_t filled = kAgentFrameHeaderLen;
  while (filled < frame.size()) {
    auto n = source.read_some(std::span(frame).subspan(filled));
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    }
    filled += *n;
  }
  return frame;
}

// Reads exactly one frame and nothing beyond it, since each read is limited to the bytes still
// missing. The next frame can therefore be read from the same source.
IoOutcome<SecureVec> read_secure_frame(ByteSource& source) {
  auto header = read_frame_header(source);
  if (!header) return std::unexpected(header.error());
  return read_secure_frame_body(source, *header);
}

IoOutcome<std::vector<uint8_t>> read_plain_frame(ByteSource& source) {
  auto header = read_frame_header(source);
  if (!header) return std::unexpected(header.error());
  return read_plain_frame_body(source, *header);
}

}  // namespace tarnel::vault
