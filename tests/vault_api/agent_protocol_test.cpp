// The agent's frames: every encoder against bytes built from the wire layout by a script of its
// own (tests/vectors/agent_protocol/make_frames.py), every decoder refusal with its text, and
// the size limits at their edges.
#include "vault_api/agent_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace tarnel::vault {
namespace {

using page_api::SecureVec;
using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes: "0aff" gives 0x0A, 0xFF. A single digit left at the end is
// dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Written as i + 1 < size because size - 1 would wrap round for an empty text.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Takes the characters as they are, without a terminator. A literal passed here ends at its first
// NUL.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Copies secret bytes into an ordinary vector so that gtest can compare and print them. A failed
// access is recorded and gives an empty vector.
Bytes plain(const SecureVec& v) {
  auto copy = v.with_bytes([](std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); });
  EXPECT_TRUE(copy);
  return copy ? *copy : Bytes();
}

// The decoders of cache requests and replies take a SecureVec, so plain test bytes pass through
// here first. If it can't be made, the failure is recorded and an empty one returned.
SecureVec secure(const Bytes& b) {
  auto v = SecureVec::try_from_slice(b);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : SecureVec();
}

// A frame as the layout has it, for the refusal cases.
Bytes frame(uint8_t kind, const Bytes& payload) {
  // Nine bytes of header: four of magic, the kind, then the payload length with its low byte
  // first. A payload of 3 bytes gives 03 00 00 00 at offsets 5 to 8, which is where the refusal
  // cases below change the length.
  Bytes f = {'T', 'N', 'X', '1', kind};
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i)
    f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The low width bytes of v, lowest first: le(19, 4) is 13 00 00 00 in hex. The width may be at
// most 8, the size of v.
Bytes le(uint64_t v, size_t width) {
  Bytes out;
  for (size_t i = 0; i < width; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Joins the parts in order, so a payload can be written field by field as the layout has it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The vectors are read once, at the first call, and kept for the life of the process. A file that
// can't be opened leaves the map empty, which the count check in the encoder test and the lookup
// in fixed() both report.
const std::map<std::string, Bytes>& fixed_frames() {
  static const std::map<std::string, Bytes> frames = [] {
    std::map<std::string, Bytes> out;
    std::ifstream in(std::string(TARNEL_VECTORS_DIR) + "/agent_protocol/frames.txt");
    std::string name, hex;
    // Each entry is a name and its hex text, parted by white space. A frame has at least its nine
    // header bytes, so the hex is never blank and names can't slip into its place.
    while (in >> name >> hex)
      out[name] = from_hex(hex);
    return out;
  }();
  return frames;
}

// An unknown name fails the test but still returns a reference that stays valid, to a static empty
// vector, so the caller's comparison can go on.
const Bytes& fixed(const std::string& name) {
  auto it = fixed_frames().find(name);
  EXPECT_NE(it, fixed_frames().end()) << name;
  static const Bytes none;
  return it == fixed_frames().end() ? none : it->second;
}

template <class T>
Bytes unwrap(const IoOutcome<T>& encoded) {
  // The error text is read only when there is an error, as error() on a successful outcome is not
  // allowed.
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().text);
  if (!encoded) return {};
  // Encoders for frames that may carry keys return a SecureVec, the others plain bytes. The choice
  // is made at compile time because each branch fits just one of the two types.
  if constexpr (std::is_same_v<T, SecureVec>) {
    return plain(*encoded);
  } else {
    return *encoded;
  }
}

TEST(AgentFrames, EveryEncoderWritesTheLayoutsBytes) {
  const SecureVec key3 = secure({1, 2, 3});
  Bytes sixteen(16);
  for (size_t i = 0; i < sixteen.size(); ++i)
    sixteen[i] = static_cast<uint8_t>(i);
  const SecureVec key16 = secure(sixteen);
  const SecureVec key4 = secure({0xDE, 0xAD, 0xBE, 0xEF});
  // The length is given by hand so that the NUL inside the name stays: 14 characters up to the
  // colon, 2 for "/v", the NUL and "me" make 19. It shows that names are counted on the wire and
  // not ended by a NUL.
  const std::string signing_name("owner-signing:/v\0me", 19);
  // The untimed list has entries with and without a path, and no time left in either; the timed
  // list below gives the same entries their times.
  const CachedTarnel entries[] = {{"a", std::nullopt, std::nullopt},
                                  {"b", "/x/y.tnlx", std::nullopt}};
  const CachedTarnel timed[] = {{"a", std::nullopt, 1}, {"b", "/x/y.tnlx", 900'000}};
  // The keys must be the names used in frames.txt, since the loop at the end looks each one up
  // there. The lambdas that need the keys and lists above hold them by reference and are run
  // before this test returns.
  const std::map<std::string, std::function<Bytes()>> encoders = {
      {"get",
       [] { return unwrap(encode_request(GetRequest{"3f2a7c1e-0000-4000-8000-000000000001"})); }},
      {"get_empty_name", [] { return unwrap(encode_frame(frame_kind::kGet, {})); }},
      {"forget",
       [] { return unwrap(encode_request(ForgetRequest{"vault-unlock:/home/u/v\xC3\xA9"})); }},
      {"forget_all", [] { return unwrap(encode_request(ForgetAllRequest{})); }},
      {"stop", [] { return unwrap(encode_request(StopRequest{})); }},
      {"list", [] { return unwrap(encode_request(ListRequest{})); }},
      {"info", [] { return unwrap(encode_request(InfoRequest{})); }},
      {"list_times", [] { return unwrap(encode_request(ListTimesRequest{})); }},
      {"put", [&] { return unwrap(encode_put_identifier("n", key3, "/p/a.tnlx", 60)); }},
      {"put_default_ttl_no_path",
       [&] {
         // With neither a path nor a TTL given, a positive TTL still goes on the wire: the round
         // trip test below decodes this very frame, and the decoder refuses a TTL of 0.
         return unwrap(encode_put_identifier(signing_name, key16, std::nullopt, std::nullopt));
       }},
      // An empty path travels as no path.
      {"put_empty_key", [] { return unwrap(encode_put_identifier("", SecureVec(), "", 1)); }},
      {"ok", [] { return unwrap(encode_response(OkResponse{})); }},
      {"miss", [] { return unwrap(encode_response(MissResponse{})); }},
      {"key", [&] { return unwrap(encode_frame_secure(frame_kind::kKey, key4)); }},
      {"key_empty", [] { return unwrap(encode_response(KeyResponse{})); }},
      {"error", [] { return unwrap(encode_response(ErrorResponse{"invalid request"})); }},
      {"list_reply", [&] { return unwrap(encode_list_response(entries)); }},
      {"list_reply_empty", [] { return unwrap(encode_list_response({})); }},
      {"timed_list_reply", [&] { return unwrap(encode_timed_list_response(timed)); }},
      {"timed_list_reply_empty", [] { return unwrap(encode_response(TimedListResponse{})); }},
      {"info_reply", [] { return unwrap(encode_info_response()); }},
      {"register",
       [] { return unwrap(encode_register_secret_activity(4242, SecretActivityKind::Vault)); }},
      {"unregister",
       [] { return unwrap(encode_unregister_secret_activity(1, 0x0102030405060708)); }},
      {"registered",
       [] { return unwrap(encode_control_response(RegisteredResponse{0xFFEEDDCCBBAA9988})); }},
      {"control_ok", [] { return unwrap(encode_control_response(OkResponse{})); }},
      {"control_error",
       [] { return unwrap(encode_control_response(ErrorResponse{"invalid control request"})); }},
  };
  // Equal counts here and a successful lookup for each name below make the match one to one, so a
  // frame added to the file without an encoder fails too.
  ASSERT_EQ(encoders.size(), fixed_frames().size());
  for (const auto& [name, encode] : encoders)
    EXPECT_EQ(encode(), fixed(name)) << name;
}

// Encoding the decoded message again and comparing with the fixed bytes catches a field that the
// decoder drops or changes, without spelling out every field here.
TEST(AgentFrames, EveryFixedFrameDecodesAndEncodesBackToItsBytes) {
  // The frames are sorted by the decoder that takes them. A new frame has to be put into one of
  // these four lists by hand, as the count check in the test above doesn't cover them.
  const std::vector<std::string> requests = {
      "get",          "get_empty_name", "forget",     "forget_all", "stop",
      "list",         "info",           "list_times", "put",        "put_default_ttl_no_path",
      "put_empty_key"};
  const std::vector<std::string> responses = {"ok",
                                              "miss",
                                              "key",
                                              "key_empty",
                                              "error",
                                              "list_reply",
                                              "list_reply_empty",
                                              "timed_list_reply",
                                              "timed_list_reply_empty",
                                              "info_reply"};
  const std::vector<std::string> control_requests = {"register", "unregister"};
  // The Ok and Error replies occur in both families, so the control decoder gets frames of its own
  // for them.
  const std::vector<std::string> control_responses = {"registered", "control_ok", "control_error"};
  for (const auto& name : requests) {
    auto decoded = parse_request(secure(fixed(name)));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().text;
    EXPECT_EQ(unwrap(encode_request(*decoded)), fixed(name)) << name;
  }
  for (const auto& name : responses) {
    auto decoded = parse_response(secure(fixed(name)));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().text;
    EXPECT_EQ(unwrap(encode_response(*decoded)), fixed(name)) << name;
  }
  for (const auto& name : control_requests) {
    // Control frames carry no keys, and their decoders take plain bytes where the cache decoders
    // take a SecureVec.
    auto decoded = parse_control_request(fixed(name));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().text;
    EXPECT_EQ(unwrap(encode_control_request(*decoded)), fixed(name)) << name;
  }
  for (const auto& name : control_responses) {
    auto decoded = parse_control_response(fixed(name));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().text;
    EXPECT_EQ(unwrap(encode_control_response(*decoded)), fixed(name)) << name;
  }
}

// A round trip alone would pass if the encoder and decoder swapped two fields in the same way, so
// the values themselves are checked here.
TEST(AgentFrames, DecodedMessagesHoldTheirFields) {
  auto put = parse_request(secure(fixed("put")));
  ASSERT_TRUE(put);
  // The view is into the decoded request, which must outlive it.
  const auto& p = std::get<PutRequest>(*put);
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(plain(p.key), (Bytes{1, 2, 3}));
  EXPECT_EQ(p.path, "/p/a.tnlx");
  EXPECT_EQ(p.ttl_seconds, 60u);

  // A zero path length is no path; a zero key length an empty key.
  auto bare = parse_request(secure(fixed("put_empty_key")));
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<PutRequest>(*bare).path, std::nullopt);
  EXPECT_TRUE(std::get<PutRequest>(*bare).key.empty());

  auto get = parse_request(secure(fixed("get_empty_name")));
  ASSERT_TRUE(get);
  // A Get's whole payload is its name, so an empty payload is an empty name and no error.
  EXPECT_EQ(std::get<GetRequest>(*get).name, "");

  auto key = parse_response(secure(fixed("key")));
  ASSERT_TRUE(key);
  EXPECT_EQ(plain(std::get<KeyResponse>(*key).key), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  auto empty_key = parse_response(secure(fixed("key_empty")));
  ASSERT_TRUE(empty_key);
  EXPECT_TRUE(std::get<KeyResponse>(*empty_key).key.empty());

  auto list = parse_response(secure(fixed("list_reply")));
  ASSERT_TRUE(list);
  // An entry from the plain list has no time left, which is kept apart from a time of 0.
  EXPECT_EQ(std::get<ListResponse>(*list).entries,
            (std::vector<CachedTarnel>{{"a", std::nullopt, std::nullopt},
                                       {"b", "/x/y.tnlx", std::nullopt}}));

  auto timed = parse_response(secure(fixed("timed_list_reply")));
  ASSERT_TRUE(timed);
  EXPECT_EQ(std::get<TimedListResponse>(*timed).entries,
            (std::vector<CachedTarnel>{{"a", std::nullopt, 1}, {"b", "/x/y.tnlx", 900'000}}));
  auto times = parse_request(secure(fixed("list_times")));
  ASSERT_TRUE(times);
  EXPECT_TRUE(std::holds_alternative<ListTimesRequest>(*times));
  // Fields a later agent adds at the end of an entry are passed over.
  auto later = parse_response(secure(cat({bytes("TNX1"),
                                          {0x86},
                                          le(25, 4),
                                          le(1, 4),
                                          le(17, 4),
                                          {1, 0, 'a'},
                                          le(0, 4),
                                          le(5, 8),
                                          {7, 7}})));
  // The 25 payload bytes are the count (4), the entry's size (4) and the entry (17). The entry
  // holds 2 + 1 bytes of name, a path length of 0 in 4, the time 5 in 8, and two unknown bytes.
  // The decoder must use the size to step over those two; otherwise they would count as trailing
  // bytes.
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(std::get<TimedListResponse>(*later).entries,
            (std::vector<CachedTarnel>{{"a", std::nullopt, 5}}));

  auto info = parse_response(secure(fixed("info_reply")));
  ASSERT_TRUE(info);
  EXPECT_EQ(std::get<InfoResponse>(*info).protocol, 1u);
  // The encoder of this reply takes no arguments, so a new version needs a new info_reply frame in
  // the vectors as well as a new text here.
  EXPECT_EQ(std::get<InfoResponse>(*info).version, "0.0.4");

  auto reg = parse_control_request(fixed("register"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(std::get<RegisterRequest>(*reg).pid, 4242u);
  EXPECT_EQ(std::get<RegisterRequest>(*reg).kind, SecretActivityKind::Vault);
  auto token = parse_control_response(fixed("registered"));
  ASSERT_TRUE(token);
  // The top bit is set and all eight bytes differ, so a token cut to 32 bits, read as signed or
  // read in the wrong byte order would show.
  EXPECT_EQ(std::get<RegisteredResponse>(*token).token, 0xFFEEDDCCBBAA9988u);
}

// Default-made replies are enough, as the expected label depends only on which alternative the
// reply holds. Ok and Error read the same in both families.
TEST(AgentFrames, RepliesCarryTheirLabels) {
  EXPECT_EQ(response_label(OkResponse{}), "OK");
  EXPECT_EQ(response_label(MissResponse{}), "MISS");
  EXPECT_EQ(response_label(KeyResponse{}), "KEY");
  EXPECT_EQ(response_label(ListResponse{}), "LIST");
  EXPECT_EQ(response_label(InfoResponse{}), "INFO");
  EXPECT_EQ(response_label(ErrorResponse{}), "ERR");
  EXPECT_EQ(response_label(TimedListResponse{}), "TIMED-LIST");
  EXPECT_EQ(control_response_label(RegisteredResponse{}), "REGISTERED");
  EXPECT_EQ(control_response_label(OkResponse{}), "OK");
  EXPECT_EQ(control_response_label(ErrorResponse{}), "ERR");
}

TEST(SecretActivityKinds, NamesAndWireCodes) {
  // The order of this table matters: the loop counts the wire codes up from 1 alongside it. A new
  // kind goes at the end, and the refused code 7 here and in the control decoder's cases then has
  // to move.
  const std::pair<SecretActivityKind, const char*> kinds[] = {
      {SecretActivityKind::Open, "open"},           {SecretActivityKind::Close, "close"},
      {SecretActivityKind::Variables, "variables"}, {SecretActivityKind::Form, "form"},
      {SecretActivityKind::Recovery, "recovery"},   {SecretActivityKind::Vault, "vault"},
  };
  uint8_t code = 1;
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(static_cast<uint8_t>(kind), code);
    EXPECT_EQ(secret_activity_name(kind), name);
    EXPECT_EQ(secret_activity_from_name(name), kind);
    EXPECT_EQ(secret_activity_from_wire(code), kind);
    ++code;
  }
  // The codes just outside 1 to 6 are refused, and names match only in their exact lower-case
  // form.
  EXPECT_EQ(secret_activity_from_wire(0), std::nullopt);
  EXPECT_EQ(secret_activity_from_wire(7), std::nullopt);
  EXPECT_EQ(secret_activity_from_name("Open"), std::nullopt);
  EXPECT_EQ(secret_activity_from_name(""), std::nullopt);
}

// One malformed frame with the exact text its refusal must give; what is only used to name the
// case in a failure.
struct Refusal {
  const char* what;
  Bytes frame;
  const char* text;
};

// Runs one decoder over all its cases. The decoder is passed as a function that gives just the
// error, because the decoders differ in what they take and return.
void expect_refusals(const std::vector<Refusal>& cases,
                     const std::function<std::optional<IoError>(const Bytes&)>& decode) {
  for (const Refusal& c : cases) {
    const auto error = decode(c.frame);
    // This must stop the test, since the next lines read the error. Cases after the accepted one
    // are then not run.
    ASSERT_TRUE(error.has_value()) << c.what << " was accepted";
    EXPECT_EQ(error->kind, IoErrorKind::InvalidData) << c.what;
    EXPECT_EQ(error->text, c.text) << c.what;
  }
}

// Throws away the decoded value, so outcomes of different message types fit the one signature that
// expect_refusals takes.
template <class T>
std::optional<IoError> error_of(const IoOutcome<T>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The three checks every frame of every family passes first.
std::vector<Refusal> frame_refusals(uint8_t kind) {
  // One payload byte over the limit with a length field that agrees, 9 + 131064 = 131073 bytes in
  // all, so only the size can be the reason for refusal.
  Bytes too_long = frame(kind, Bytes(kMaxAgentPayload + 1));
  // Offset 5 is the low byte of the length. Here the field says 1 and nothing follows; in the next
  // frame it says 0 and one byte follows.
  Bytes longer_field = frame(kind, {});
  longer_field[5] = 1;
  Bytes shorter_field = frame(kind, {0});
  shorter_field[5] = 0;
  // Only the last character of the magic differs, so a check of a shorter prefix would let it
  // through.
  Bytes bad_magic = frame(kind, {});
  bad_magic[3] = '2';
  return {
      {"a frame past 131072 bytes", too_long, "agent message too large"},
      {"a frame of 8 bytes", Bytes{'T', 'N', 'X', '1', kind, 0, 0, 0},
       "invalid binary agent frame"},
      {"an empty frame", Bytes{}, "invalid binary agent frame"},
      {"another magic", bad_magic, "invalid binary agent frame"},
      {"a length field one more than the frame holds", longer_field,
       "binary agent frame length mismatch"},
      {"a length field one less than the frame holds", shorter_field,
       "binary agent frame length mismatch"},
  };
}

// The name's length is always right, but the key and path lengths are written as given and not
// worked out from rest, so a case can make them lie. Apart from the name, key and path, the
// payload takes 2 + 4 + 4 + 8 = 18 bytes.
Bytes put_payload(const Bytes& name, uint32_t key_len, uint32_t path_len, uint64_t ttl,
                  const Bytes& rest) {
  return cat({le(name.size(), 2), name, le(key_len, 4), le(path_len, 4), le(ttl, 8), rest});
}

TEST(AgentRequestDecoder, RefusesEachMalformedFrameWithItsText) {
  // The shared checks need a kind that this decoder takes, so that the frame's fault and not its
  // kind causes the refusal.
  std::vector<Refusal> cases = frame_refusals(frame_kind::kGet);
  // Several cases sit one byte from valid. After the name, 16 bytes of lengths and TTL must
  // follow, and 15 are given. A key of 2 and a path of 1 need 3 bytes, and 2 are there. The two
  // largest lengths add up to more than 32 bits can hold and must still be a plain mismatch. C0 80
  // is a two-byte spelling of NUL, which UTF-8 forbids.
  const std::vector<Refusal> more = {
      {"kind 0", frame(0, {}), "invalid binary agent request"},
      {"kind 9", frame(9, {}), "invalid binary agent request"},
      {"a reply's kind", frame(0x81, {}), "invalid binary agent request"},
      {"a control kind", frame(0x10, {}), "invalid binary agent request"},
      {"a Get of invalid UTF-8", frame(1, {0xFF}), "payload is not UTF-8"},
      {"a Forget of an overlong form", frame(3, {0xC0, 0x80}), "payload is not UTF-8"},
      {"a ForgetAll with a payload", frame(4, {0}), "invalid binary agent request"},
      {"a Stop with a payload", frame(5, {0}), "invalid binary agent request"},
      {"a List with a payload", frame(6, {0}), "invalid binary agent request"},
      {"an Info with a payload", frame(7, {0}), "invalid binary agent request"},
      {"a ListTimes with a payload", frame(8, {0}), "invalid binary agent request"},
      {"a Put without a payload", frame(2, {}), "payload too short"},
      {"a Put of one byte", frame(2, {0}), "payload too short"},
      {"a Put whose name runs past the payload", frame(2, {5, 0, 'a', 'b'}), "payload too short"},
      {"a Put whose name is not UTF-8", frame(2, put_payload({0xFF}, 0, 0, 1, {})),
       "payload is not UTF-8"},
      {"a Put with 15 bytes after the name", frame(2, cat({{1, 0, 'n'}, Bytes(15, 1)})),
       "payload too short"},
      {"a Put with TTL 0", frame(2, put_payload(bytes("n"), 0, 0, 0, {})), "ttl must be positive"},
      {"a Put whose key and path run one byte past",
       frame(2, put_payload(bytes("n"), 2, 1, 1, {7, 'p'})), "put payload length mismatch"},
      {"a Put with a byte after the path", frame(2, put_payload(bytes("n"), 1, 1, 1, {7, 'p', 0})),
       "put payload length mismatch"},
      {"a Put whose key length is the largest",
       frame(2, put_payload(bytes("n"), 0xFFFFFFFF, 0xFFFFFFFF, 1, {})),
       "put payload length mismatch"},
      {"a Put whose path is not UTF-8", frame(2, put_payload(bytes("n"), 1, 1, 1, {7, 0xFE})),
       "payload is not UTF-8"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // The frame is copied into a SecureVec for the call; only the error comes out, so nothing
  // decoded outlives it.
  expect_refusals(cases, [](const Bytes& f) { return error_of(parse_request(secure(f))); });
}

TEST(AgentResponseDecoder, RefusesEachMalformedFrameWithItsText) {
  std::vector<Refusal> cases = frame_refusals(frame_kind::kOk);
  // Kind 0x80 is refused here although the control family uses it for Registered. In the timed
  // lists the sizes do the work: a plain entry named "a" takes 3 + 4 + 8 = 15 bytes, so a size of
  // 19 runs past the payload. A size of 10 leaves 3 bytes for the 8 of the time, and a size of 7
  // ends before the path. A count of 4294967295 with no entries must fail at the first one
  // missing.
  const std::vector<Refusal> more = {
      {"a request's kind", frame(0x10, {}), "invalid binary agent response"},
      {"kind 0x80", frame(0x80, {}), "invalid binary agent response"},
      {"kind 0x87", frame(0x87, {}), "invalid binary agent response"},
      {"kind 1", frame(1, {}), "invalid binary agent response"},
      {"an Ok with a payload", frame(0x81, {0}), "invalid binary agent response"},
      {"a Miss with a payload", frame(0x82, {0}), "invalid binary agent response"},
      {"a List of 3 bytes", frame(0x84, {0, 0, 0}), "payload too short"},
      {"a List of no entries and a byte more", frame(0x84, {0, 0, 0, 0, 0}),
       "list response has trailing bytes"},
      {"a List whose entry is missing", frame(0x84, le(1, 4)), "payload too short"},
      {"a List that announces more entries than it holds", frame(0x84, le(0xFFFFFFFF, 4)),
       "payload too short"},
      {"a List entry without its path length", frame(0x84, cat({le(1, 4), {1, 0, 'a', 0, 0, 0}})),
       "payload too short"},
      {"a List entry whose path runs past the payload",
       frame(0x84, cat({le(1, 4), {1, 0, 'a'}, le(2, 4), {'p'}})), "payload too short"},
      {"a List entry whose name is not UTF-8", frame(0x84, cat({le(1, 4), {1, 0, 0xFF}, le(0, 4)})),
       "payload is not UTF-8"},
      {"a List entry whose path is not UTF-8",
       frame(0x84, cat({le(1, 4), {1, 0, 'a'}, le(1, 4), {0xFF}})), "payload is not UTF-8"},
      {"a List with a byte after its last entry",
       frame(0x84, cat({le(1, 4), {1, 0, 'a'}, le(0, 4), {0}})),
       "list response has trailing bytes"},
      {"a TimedList of 3 bytes", frame(0x86, {0, 0, 0}), "payload too short"},
      {"a TimedList that announces more entries than it holds", frame(0x86, le(0xFFFFFFFF, 4)),
       "payload too short"},
      {"a TimedList entry without its byte count", frame(0x86, cat({le(1, 4), {1, 0}})),
       "payload too short"},
      {"a TimedList entry whose byte count runs past the payload",
       frame(0x86, cat({le(1, 4), le(19, 4), {1, 0, 'a'}, le(0, 4), le(5, 8)})),
       "payload too short"},
      // Each field must lie within the entry's own bytes, even where the payload goes on.
      {"a TimedList entry too short for its time left",
       frame(0x86, cat({le(2, 4), le(10, 4), {1, 0, 'a'}, le(0, 4), le(5, 8), le(0, 4)})),
       "payload too short"},
      {"a TimedList entry whose path runs past the entry",
       frame(0x86, cat({le(1, 4), le(7, 4), {1, 0, 'a'}, le(1, 4), {'p'}, le(5, 8)})),
       "payload too short"},
      {"a TimedList entry whose path is not UTF-8",
       frame(0x86, cat({le(1, 4), le(16, 4), {1, 0, 'a'}, le(1, 4), {0xFF}, le(5, 8)})),
       "payload is not UTF-8"},
      {"a TimedList with a byte after its last entry",
       frame(0x86, cat({le(1, 4), le(15, 4), {1, 0, 'a'}, le(0, 4), le(5, 8), {0}})),
       "list response has trailing bytes"},
      {"an Info of 3 bytes", frame(0x85, {1, 0, 0}), "payload too short"},
      {"an Info without its version", frame(0x85, le(1, 4)), "payload too short"},
      {"an Info with a byte after the version", frame(0x85, cat({le(1, 4), {1, 0, '1', 0}})),
       "agent info response has trailing bytes"},
      {"an Info whose version is not UTF-8", frame(0x85, cat({le(1, 4), {1, 0, 0xFF}})),
       "payload is not UTF-8"},
      {"an Error that is not UTF-8", frame(0xFF, {'e', 0xFF}), "payload is not UTF-8"},
  };
  // The shared frame checks come first, the cases of this family's own kinds after them.
  cases.insert(cases.end(), more.begin(), more.end());
  expect_refusals(cases, [](const Bytes& f) { return error_of(parse_response(secure(f))); });
}

TEST(AgentControlRequestDecoder, RefusesEachMalformedFrameWithItsText) {
  std::vector<Refusal> cases = frame_refusals(frame_kind::kRegister);
  // A pid must lie in 1 to 2147483647, the positive range of a signed 32-bit number, so 2147483648
  // is the first one too high. A Register payload is exactly 4 + 1 bytes and an Unregister exactly
  // 4 + 8, and each is tried one byte short and one byte over.
  const std::vector<Refusal> more = {
      {"a Register with pid 0", frame(0x10, cat({le(0, 4), {1}})), "pid must be positive"},
      {"a Register with pid 2147483648", frame(0x10, cat({le(2147483648, 4), {1}})),
       "pid must be positive"},
      {"a Register with pid 4294967295", frame(0x10, cat({le(0xFFFFFFFF, 4), {1}})),
       "pid must be positive"},
      {"a Register of activity kind 0", frame(0x10, cat({le(1, 4), {0}})),
       "invalid secret activity kind"},
      {"a Register of activity kind 7", frame(0x10, cat({le(1, 4), {7}})),
       "invalid secret activity kind"},
      {"a Register of 4 bytes", frame(0x10, le(1, 4)),
       "invalid secret activity registration length"},
      {"a Register of 6 bytes", frame(0x10, cat({le(1, 4), {1, 0}})),
       "invalid secret activity registration length"},
      {"an Unregister of 11 bytes", frame(0x11, Bytes(11, 1)),
       "invalid secret activity unregister length"},
      {"an Unregister of 13 bytes", frame(0x11, Bytes(13, 1)),
       "invalid secret activity unregister length"},
      {"an Unregister with pid 0", frame(0x11, cat({le(0, 4), le(5, 8)})), "pid must be positive"},
      {"kind 0x12", frame(0x12, {}), "invalid binary agent control request"},
      {"a cache kind", frame(1, {}), "invalid binary agent control request"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_refusals(cases, [](const Bytes& f) { return error_of(parse_control_request(f)); });

  // The edges that are accepted.
  auto highest = parse_control_request(frame(0x10, cat({le(2147483647, 4), {1}})));
  // The highest pid and the lowest activity code pass together, so the refusals above can't come
  // from a range that is too narrow at these ends.
  ASSERT_TRUE(highest);
  EXPECT_EQ(std::get<RegisterRequest>(*highest).pid, 2147483647u);
  EXPECT_EQ(std::get<RegisterRequest>(*highest).kind, SecretActivityKind::Open);
}

TEST(AgentControlResponseDecoder, RefusesEachMalformedFrameWithItsText) {
  std::vector<Refusal> cases = frame_refusals(frame_kind::kRegistered);
  // Registered holds its 8-byte token and nothing else. Kind 0x82, a valid Miss in the cache
  // family, is refused here: the two reply families share only some of their kinds.
  const std::vector<Refusal> more = {
      {"a Registered of 7 bytes", frame(0x80, Bytes(7, 1)),
       "invalid binary agent control response"},
      {"a Registered of 9 bytes", frame(0x80, Bytes(9, 1)),
       "invalid binary agent control response"},
      {"an Ok with a payload", frame(0x81, {0}), "invalid binary agent control response"},
      {"a cache reply's kind", frame(0x82, {}), "invalid binary agent control response"},
      {"a request's kind", frame(0x10, Bytes(5, 1)), "invalid binary agent control response"},
      {"an Error that is not UTF-8", frame(0xFF, {0xFF}), "payload is not UTF-8"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_refusals(cases, [](const Bytes& f) { return error_of(parse_control_response(f)); });
}

TEST(AgentFrameLimits, PayloadsUpTo131063BytesPassAndLargerOnesAreRefused) {
  const Bytes largest(kMaxAgentPayload, 'a');
  const Bytes one_more(kMaxAgentPayload + 1, 'a');
  // The two limits differ by the 9 bytes of header: 131063 + 9 = 131072. They are written out here
  // so that changing the constants can't pass unseen.
  EXPECT_EQ(kMaxAgentPayload, 131063u);
  EXPECT_EQ(kMaxAgentFrame, 131072u);

  // The exact limit must pass in each encoder, and one byte more must fail in each, further down.
  auto framed = encode_frame(frame_kind::kGet, largest);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->len(), 131072u);
  // A frame of exactly 131072 bytes decodes in every family that takes its kind.
  EXPECT_TRUE(parse_request(*framed));
  EXPECT_TRUE(parse_response(secure(frame(frame_kind::kKey, largest))));
  EXPECT_TRUE(parse_control_response(frame(frame_kind::kError, largest)));
  auto plain_framed = encode_plain_frame(frame_kind::kError, largest);
  ASSERT_TRUE(plain_framed);
  EXPECT_EQ(plain_framed->size(), 131072u);
  EXPECT_TRUE(encode_frame_secure(frame_kind::kKey, secure(largest)));

  // A generic lambda, as the outcomes tried below hold different types. Encoders and the header
  // check say "message too large", while the decoders of whole frames say "agent message too
  // large".
  const auto too_large = [](const auto& outcome) {
    return !outcome && outcome.error().kind == IoErrorKind::InvalidData &&
           outcome.error().text == "message too large";
  };
  EXPECT_TRUE(too_large(encode_frame(frame_kind::kGet, one_more)));
  EXPECT_TRUE(too_large(encode_frame_secure(frame_kind::kKey, secure(one_more))));
  EXPECT_TRUE(too_large(encode_plain_frame(frame_kind::kError, one_more)));
  // A Put's payload is its 18 bytes of name count and lengths with the name, key and path.
  const SecureVec key = secure(Bytes(kMaxAgentPayload - 18 - 1, 7));
  // 18 fixed bytes, 1 of name and 131044 of key fill the payload exactly, so a path of a single
  // byte tips it over the limit.
  EXPECT_TRUE(encode_put_identifier("n", key, std::nullopt, 1));
  EXPECT_TRUE(too_large(encode_put_identifier("n", key, "p", 1)));
  // A list with one entry spends 4 bytes on the count, 2 + 4 on the lengths and 1 on the name,
  // which leaves 131052 for the path. This path is one longer, and substr(1) below cuts it to the
  // exact fit.
  const std::string long_path(kMaxAgentPayload - 4 - 6 - 1 + 1, 'p');
  EXPECT_TRUE(
      encode_list_response(std::vector<CachedTarnel>{{"n", long_path.substr(1), std::nullopt}}));
  EXPECT_TRUE(
      too_large(encode_list_response(std::vector<CachedTarnel>{{"n", long_path, std::nullopt}})));

  // The header check: 131063 passes, 131064 does not.
  Bytes header = frame(1, {});
  // Only the announced length changes, no payload exists: the check has to decide from the nine
  // header bytes, before anything is read or set aside for the rest.
  for (auto [len, ok] : {std::pair{131063u, true}, {131064u, false}, {0xFFFFFFFFu, false}}) {
    for (size_t i = 0; i < 4; ++i)
      header[5 + i] = static_cast<uint8_t>(len >> (8 * i));
    auto n = frame_payload_len(header);
    if (ok) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, len);
    } else {
      EXPECT_TRUE(too_large(n)) << len;
    }
  }
  Bytes bad_magic = frame(1, {});
  bad_magic[0] = 'X';
  // Wrong magic, a header one byte short and one a byte too long: the check takes exactly nine
  // bytes.
  for (const Bytes& h : {bad_magic, Bytes(8, 'T'), cat({frame(1, {}), {0}})}) {
    auto n = frame_payload_len(h);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text, "invalid binary agent frame header");
  }
}

TEST(AgentFrameLimits, ProtocolStringsHoldAtMost65535Bytes) {
  const std::string largest(65535, 'n');
  const std::string one_more(65536, 'n');
  SecureVec buffer;
  ASSERT_TRUE(push_string(buffer, largest));
  // Two bytes of length and 65535 of text. The 16-bit length is what sets the limit on a string.
  EXPECT_EQ(buffer.len(), 65537u);
  auto refused = push_string(buffer, one_more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "string too long");
  // The refused string left nothing behind, not even its length, so the buffer is still as it was.
  EXPECT_EQ(buffer.len(), 65537u);

  // A Put cannot carry such a name; a Get, whose name is its whole payload, can.
  auto put = encode_put_identifier(one_more, SecureVec(), std::nullopt, std::nullopt);
  // The name is refused for its length field, although the payload as a whole would be far below
  // the frame limit.
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text, "string too long");
  auto get = encode_request(GetRequest{one_more});
  ASSERT_TRUE(get);
  auto decoded = parse_request(*get);
  ASSERT_TRUE(decoded);
  // No 16-bit length is involved in a Get, so 65536 bytes come back whole.
  EXPECT_EQ(std::get<GetRequest>(*decoded).name, one_more);
  auto list =
      encode_list_response(std::vector<CachedTarnel>{{one_more, std::nullopt, std::nullopt}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text, "string too long");
}

// Hands out its bytes a few at a time, with an interruption before the first.
class PieceSource final : public ByteSource {
 public:
  // The piece size caps what one read hands out, whatever the caller asks for, like a socket that
  // delivers a message in parts.
  PieceSource(Bytes bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  IoOutcome<size_t> read_some(std::span<uint8_t> buffer) override {
    ++reads_;
    // The first read fails as a signal would make it fail, and takes no bytes. A reader that
    // doesn't try again on Interrupted fails every test that uses this source.
    if (!interrupted_) {
      interrupted_ = true;
      return std::unexpected(IoError{IoErrorKind::Interrupted, "interrupted"});
    }
    // Checked before bytes are handed out, so a piece may carry the position past the mark and the
    // failure comes on the read after it.
    if (fail_at_ && pos_ >= *fail_at_) {
      return std::unexpected(IoError{IoErrorKind::ConnectionRefused, "reset"});
    }
    // Records how much the caller asked for, not how much it got, which is what shows the size of
    // the reader's buffer.
    largest_request_ = std::max(largest_request_, buffer.size());
    // At the end of the bytes this is 0, the sign of the end of the stream.
    const size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    // memcpy needs valid pointers even for a length of 0, and an empty vector's data may be null.
    if (n != 0) std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Left unset, the source never fails and simply ends.
  std::optional<size_t> fail_at_;
  size_t largest_request_ = 0;
  size_t reads_ = 0;

 private:
  Bytes bytes_;
  size_t piece_;
  size_t pos_ = 0;
  bool interrupted_ = false;
};

TEST(AgentFrameReading, AFrameArrivingInPiecesIsReadWhole) {
  const Bytes payload(9000, 0x5A);
  // With a buffer of 4096 this payload takes more than two fillings: 4096 + 4096 + 808.
  const Bytes whole = frame(frame_kind::kKey, payload);
  // Pieces far smaller than the buffer, pieces larger than it, and the whole frame on offer at
  // once.
  for (size_t piece : {size_t{5}, size_t{4100}, whole.size()}) {
    PieceSource source(whole, piece);
    auto read = read_secure_frame(source);
    ASSERT_TRUE(read) << piece << ": " << read.error().text;
    EXPECT_EQ(plain(*read), whole) << piece;
    // Secret bytes pass through one buffer of 4096 bytes.
    EXPECT_LE(source.largest_request_, 4096u);

    // A new source is needed, as the first one is used up. The plain reader is held to the same
    // bytes, but to no limit on its buffer.
    PieceSource plain_source(whole, piece);
    auto plain_read = read_plain_frame(plain_source);
    ASSERT_TRUE(plain_read) << piece;
    EXPECT_EQ(*plain_read, whole) << piece;
  }
}

TEST(AgentFrameReading, FramesOnBothSidesOfTheReadBufferSizeArriveWhole) {
  // Up to 4096 payload bytes a frame is read in one go; past that, chunk by chunk.
  for (size_t len : {size_t{0}, size_t{1}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4097},
                     size_t{8193}}) {
    // Neighbouring bytes of the pattern differ, unlike a payload of one repeated value, so bytes
    // put in the wrong place within a chunk are noticed.
    Bytes payload(len);
    for (size_t i = 0; i < len; ++i)
      payload[i] = static_cast<uint8_t>(i * 13 + 1);
    const Bytes whole = frame(frame_kind::kKey, payload);
    // A piece of 1 splits the header and every field; whole.size() offers all that the reader asks
    // for.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, whole.size()}) {
      PieceSource source(whole, piece);
      auto read = read_secure_frame(source);
      ASSERT_TRUE(read) << len << "/" << piece << ": " << read.error().text;
      EXPECT_EQ(plain(*read), whole) << len << "/" << piece;
      EXPECT_LE(source.largest_request_, 4096u) << len << "/" << piece;
      // Nothing of the next frame is taken: the stream is read to the frame's end only.
      Bytes two = whole;
      // Two frames back to back. If the first read took even one byte too many, the second would
      // start past its magic and be refused.
      two.insert(two.end(), whole.begin(), whole.end());
      PieceSource both(two, piece);
      ASSERT_TRUE(read_secure_frame(both)) << len << "/" << piece;
      auto second = read_secure_frame(both);
      ASSERT_TRUE(second) << len << "/" << piece;
      EXPECT_EQ(plain(*second), whole) << len << "/" << piece;
    }
    // Without a payload the cut below would fall in the header, which ends with another error.
    if (len == 0) continue;
    // One byte is missing from the payload while the header is complete, so the reader knows what
    // it is still owed.
    PieceSource cut(Bytes(whole.begin(), whole.end() - 1), 5);
    auto short_read = read_secure_frame(cut);
    ASSERT_FALSE(short_read) << len;
    EXPECT_EQ(short_read.error(),
              (IoError{IoErrorKind::UnexpectedEof, "message ended before frame body"}))
        << len;
  }
}

TEST(AgentFrames, AHeaderAloneDecodesAsTheWholeFrameDoes) {
  // Every kind with payload length 0, and headers that are no frame of that length: the
  // header-only decoders agree with the secure ones, message for message and text for text.
  std::vector<Bytes> headers;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int kind = 0; kind < 256; ++kind)
    headers.push_back(frame(static_cast<uint8_t>(kind), {}));
  Bytes bad_magic = frame(frame_kind::kInfo, {});
  bad_magic[0] = 'X';
  // The header is sound but announces 3 bytes that aren't there, so the header-only decoder must
  // refuse it just as the other does.
  Bytes longer = frame(frame_kind::kGet, {});
  longer[5] = 3;
  headers.push_back(bad_magic);
  headers.push_back(longer);
  for (const Bytes& h : headers) {
    AgentFrameHeader header{};
    // An AgentFrameHeader has a fixed size, so each entry of headers must be exactly one header
    // long; this copy doesn't check.
    std::copy(h.begin(), h.end(), header.begin());
    const auto request = parse_bodiless_request(header);
    const auto whole_request = parse_request(secure(h));
    // Stops the test on a disagreement, since the branches below read the value or the error of
    // both. The kind is printed through int so that it appears as a number and not as a character.
    ASSERT_EQ(request.has_value(), whole_request.has_value()) << int(h[4]);
    if (request) {
      // The index tells which alternative each holds, and encoding again then shows that no stray
      // field was filled in.
      EXPECT_EQ(request->index(), whole_request->index()) << int(h[4]);
      EXPECT_EQ(unwrap(encode_request(*request)), h) << int(h[4]);
    } else {
      EXPECT_EQ(request.error(), whole_request.error()) << int(h[4]);
    }
    // The same header goes to the reply decoder as well. Most kinds are refused by one side or
    // both, and those refusals have to agree too.
    const auto response = parse_bodiless_response(header);
    const auto whole_response = parse_response(secure(h));
    ASSERT_EQ(response.has_value(), whole_response.has_value()) << int(h[4]);
    if (response) {
      EXPECT_EQ(response->index(), whole_response->index()) << int(h[4]);
      EXPECT_EQ(unwrap(encode_response(*response)), h) << int(h[4]);
    } else {
      EXPECT_EQ(response.error(), whole_response.error()) << int(h[4]);
    }
  }
  // The requests sent as a header alone are the ones the layout gives.
  for (const auto& [name, kind] :
       std::vector<std::pair<std::string, uint8_t>>{{"info", frame_kind::kInfo},
                                                    {"list", frame_kind::kList},
                                                    {"list_times", frame_kind::kListTimes},
                                                    {"forget_all", frame_kind::kForgetAll},
                                                    {"stop", frame_kind::kStop}}) {
    // These five kinds never carry a payload, so their frame is the header and nothing more.
    const AgentFrameHeader header = encode_bodiless_request(kind);
    EXPECT_EQ(Bytes(header.begin(), header.end()), fixed(name)) << name;
  }
}

TEST(AgentFrameReading, AStreamThatEndsEarlyOrFailsGivesItsError) {
  // A frame of 109 bytes, 9 of header and 100 of payload, which the cases cut at different places.
  const Bytes whole = frame(frame_kind::kKey, Bytes(100, 1));
  struct Case {
    const char* what;
    Bytes bytes;
    IoErrorKind kind;
    const char* text;
  };
  // A stream that ends within the header and one that ends in the payload give different texts.
  // The header announcing 131064 bytes has no payload behind it, so InvalidData instead of
  // UnexpectedEof shows that it is refused before the reader goes on to the payload.
  const Case cases[] = {
      {"an empty stream", {}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"a stream of 8 bytes", Bytes(whole.begin(), whole.begin() + 8), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"a stream that ends in the payload", Bytes(whole.begin(), whole.end() - 1),
       IoErrorKind::UnexpectedEof, "message ended before frame body"},
      {"a header without the magic",
       cat({{'T', 'N', 'X', '0'}, Bytes(whole.begin() + 4, whole.end())}), IoErrorKind::InvalidData,
       "invalid binary agent frame header"},
      {"a header announcing 131064 bytes", cat({{'T', 'N', 'X', '1', 0x83}, le(131064, 4)}),
       IoErrorKind::InvalidData, "message too large"},
  };
  for (const Case& c : cases) {
    // In pieces of 3 the header needs three reads after the interruption, so the errors also have
    // to come out right halfway through it.
    PieceSource source(c.bytes, 3);
    auto read = read_secure_frame(source);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind, c.kind) << c.what;
    EXPECT_EQ(read.error().text, c.text) << c.what;
  }
  // The plain reader ends the same way in the header; in the payload it cannot fill its buffer.
  PieceSource cut(Bytes(whole.begin(), whole.end() - 1), 3);
  auto plain_read = read_plain_frame(cut);
  ASSERT_FALSE(plain_read);
  EXPECT_EQ(plain_read.error().text, "failed to fill whole buffer");

  PieceSource failing(whole, 3);
  // Pieces of 3 bring the position to 18 and then 21, so the failure comes after the header and 12
  // payload bytes. It must reach the caller as it is, not as an early end.
  failing.fail_at_ = 20;
  auto failed = read_secure_frame(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::ConnectionRefused);
}

TEST(AgentFrameReading, AFrameOfTheLargestSizeIsReadFromASocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The wrappers own the two ends from here on, so each is closed however the test leaves.
  platform::UniqueFd reader(fds[0]);
  platform::UniqueFd writer(fds[1]);
  // A larger send buffer only means fewer waits for the writer. The result is ignored because the
  // frame arrives whole either way.
  int buffer = 1 << 20;
  (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::vector<uint8_t> payload(kMaxAgentPayload);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes whole = frame(frame_kind::kKey, payload);
  // The write needs a thread of its own: if the frame doesn't fit the socket's buffers, write_all
  // waits until the reader below takes bytes, and in a single thread that would hang.
  std::thread send([&] {
    EXPECT_EQ(platform::write_all(writer.get(), whole), 0);
    ::shutdown(writer.get(), SHUT_WR);
  });
  FdByteSource source(reader.get());
  auto read = read_secure_frame(source);
  // The join comes before the ASSERT, as leaving the test with the thread still joinable would end
  // the process.
  send.join();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(plain(*read), whole);
  // The writer is done: what follows is the end of the stream.
  auto after = read_secure_frame(source);
  // The shutdown in the thread gives the reader an end of stream here; without it, with the
  // writer's end still open, this read would wait for ever.
  ASSERT_FALSE(after);
  // An end exactly between two frames gives the same error as an end within a header, so a caller
  // can't tell the two apart by it.
  EXPECT_EQ(after.error(), (IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}));

  // No descriptor is ever -1, so the read fails with EBADF, and the system's error has to come
  // through unchanged.
  FdByteSource closed(-1);
  auto failed = read_plain_frame(closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), IoError::from_errno(EBADF));
}

TEST(AgentFrameReading, TheFamilyFollowsTheKindByte) {
  for (int kind = 0; kind < 256; ++kind) {
    // Just Register and Unregister count as control kinds. The reply kinds do not, not even 0x80,
    // which only the control family uses: the test is there to sort incoming requests.
    EXPECT_EQ(is_control_frame_kind(static_cast<uint8_t>(kind)), kind == 0x10 || kind == 0x11)
        << kind;
  }
}

}  // namespace
}  // namespace tarnel::vault
