/*
 * Checks the parsing of option texts that arrive as a pointer and a length, and the rendering of
 * parsed options back to text. The tables pass their texts through Arg and the options() helper
 * into tarnel_options, then compare either the whole parsed value or the exact error. The
 * single-option setters and the key format parser are called directly, since their error texts
 * differ from those of tarnel_options. Nothing is shared between the tests, so they can run in any
 * order.
 */
#include "bindings/option_texts.h"

#include <gtest/gtest.h>

#include <optional>

#include "bindings/envelope.h"

namespace tarnel::bindings {
namespace {

using storage::CacheMode;
using storage::TarnelOptions;
using storage::WorkerPolicy;
using storage::WorkloadProfile;
using vault::KeyFormat;

// A C text argument: a pointer (possibly NULL) and a length.
struct Arg {
  const char* ptr;
  size_t len;
  // Implicit, so that the tables can hold plain literals. It measures the text without its NUL and
  // so needs a real pointer; NULL arguments go through the constructor with a length.
  Arg(const char* s) : ptr(s), len(std::char_traits<char>::length(s)) {}  // NOLINT
  Arg(const char* p, size_t n) : ptr(p), len(n) {}
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(ptr); }
};

std::expected<TarnelOptions, std::string_view> options(Arg cache, uint64_t bytes, Arg workload,
                                                       Arg policy, uint64_t threads) {
  return tarnel_options(cache.bytes(), cache.len, bytes, workload.bytes(), workload.len,
                        policy.bytes(), policy.len, threads);
}

TEST(OptionTexts, AcceptedTexts) {
  struct Case {
    Arg cache, workload, policy;
    TarnelOptions expected;
  };
  using CK = CacheMode::Kind;
  using PK = WorkerPolicy::Kind;
  // Every row is parsed with 10 bytes and 3 threads, and both numbers are expected back even where
  // the mode does not use them, as with Auto. Workload names are accepted with a hyphen or an
  // underscore.
  const Case cases[] = {
      {"auto", "interactive", "auto", {CK::Auto, 10, PK::Auto, 3, WorkloadProfile::Interactive}},
      {"bytes",
       "bulk-import",
       "single",
       {CK::Bytes, 10, PK::Single, 3, WorkloadProfile::BulkImport}},
      {"disabled",
       "bulk_import",
       "threads",
       {CK::Disabled, 10, PK::Threads, 3, WorkloadProfile::BulkImport}},
      {"auto", "read-mostly", "auto", {CK::Auto, 10, PK::Auto, 3, WorkloadProfile::ReadMostly}},
      {"auto", "read_mostly", "auto", {CK::Auto, 10, PK::Auto, 3, WorkloadProfile::ReadMostly}},
      {"auto", "extract-many", "auto", {CK::Auto, 10, PK::Auto, 3, WorkloadProfile::ExtractMany}},
      {"auto", "extract_many", "auto", {CK::Auto, 10, PK::Auto, 3, WorkloadProfile::ExtractMany}},
  };
  for (const Case& c : cases) {
    auto got = options(c.cache, 10, c.workload, c.policy, 3);
    ASSERT_TRUE(got) << c.cache.ptr << " " << c.workload.ptr << " " << c.policy.ptr;
    EXPECT_EQ(*got, c.expected) << c.cache.ptr << " " << c.workload.ptr << " " << c.policy.ptr;
  }
  // What the numbers mean with each mode.
  EXPECT_EQ(options("bytes", 0, "interactive", "auto", 0)->cache().budget(), 0u);
  // A thread count of 0 is accepted and still yields one job.
  EXPECT_EQ(options("auto", 0, "interactive", "threads", 0)->workers().effective_jobs(), 1u);
  // With "auto" the 5 bytes passed here do not become the budget, though the options still carry
  // the number.
  EXPECT_EQ(options("auto", 5, "interactive", "single", 9)->cache().budget(),
            CacheMode::kAutoBudget);
}

TEST(OptionTexts, RefusedTexts) {
  struct Case {
    Arg cache, workload, policy;
    std::string_view error;
  };
  // The rows with several bad texts fix which error wins. An unreadable policy is reported even
  // though the cache text "nope" is also wrong, because readability is checked for all texts
  // first. Among readable texts, cache is matched before workload, and workload before policy.
  const Case cases[] = {
      // Empty texts are not defaults.
      {"", "interactive", "auto", "cache mode must be auto, disabled, or bytes"},
      {"auto", "", "auto", "invalid workload profile"},
      {"auto", "interactive", "", "invalid worker policy"},
      {{nullptr, 0}, "interactive", "auto", "cache mode must be auto, disabled, or bytes"},
      // Case and blanks matter.
      {"Auto", "interactive", "auto", "cache mode must be auto, disabled, or bytes"},
      {"auto ", "interactive", "auto", "cache mode must be auto, disabled, or bytes"},
      {"auto", "Interactive", "auto", "invalid workload profile"},
      {"auto", "bulkimport", "auto", "invalid workload profile"},
      {"auto", "interactive", "threads(4)", "invalid worker policy"},
      // NULL and UTF-8 checks of all three come before any matching.
      {{nullptr, 1}, "interactive", "auto", "invalid cache mode"},
      {"\xFF", "interactive", "auto", "invalid cache mode"},
      {"nope", "interactive", {nullptr, 3}, "invalid worker policy"},
      {"nope", {"\xC3", 1}, "auto", "invalid workload profile"},
      {"nope", "nope", "nope", "cache mode must be auto, disabled, or bytes"},
      {"auto", "nope", "nope", "invalid workload profile"},
      // Nothing past the length is read: "autox" with length 4 is "auto".
      {{"autox", 4}, "interactive", {"single!", 6}, ""},
  };
  for (const Case& c : cases) {
    auto got = options(c.cache, 1, c.workload, c.policy, 1);
    // An empty error marks a row that must be accepted; it has no error() to compare, so the loop
    // moves on.
    if (c.error.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(OptionTexts, Setters) {
  auto threads = worker_policy_setting(reinterpret_cast<const uint8_t*>("threads"), 7, 4);
  ASSERT_TRUE(threads);
  EXPECT_EQ(*threads, WorkerPolicy::with_threads(4));
  EXPECT_EQ(worker_policy_setting(nullptr, 1, 4).error(), "invalid worker policy");
  EXPECT_EQ(worker_policy_setting(reinterpret_cast<const uint8_t*>("\xFF"), 1, 4).error(),
            "invalid worker policy");
  // NULL with length 0 is readable as the empty text, so it fails at matching. NULL with length 1,
  // above, is unreadable and gets the other message.
  EXPECT_EQ(worker_policy_setting(nullptr, 0, 4).error(),
            "worker policy must be auto, single, or threads");
  EXPECT_EQ(worker_policy_setting(reinterpret_cast<const uint8_t*>("Single"), 6, 4).error(),
            "worker policy must be auto, single, or threads");

  auto bulk = workload_profile_setting(reinterpret_cast<const uint8_t*>("bulk_import"), 11);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(*bulk, WorkloadProfile::BulkImport);
  EXPECT_EQ(workload_profile_setting(nullptr, 2).error(), "invalid workload profile");
  // The same split as for the worker policy: "unknown" for a readable text that matches no
  // profile, "invalid" for one that cannot be read.
  EXPECT_EQ(workload_profile_setting(nullptr, 0).error(), "unknown workload profile");
  EXPECT_EQ(workload_profile_setting(reinterpret_cast<const uint8_t*>("bulk"), 4).error(),
            "unknown workload profile");
}

TEST(OptionTexts, Renderings) {
  EXPECT_EQ(render_worker_policy(WorkerPolicy::automatic()), "auto");
  EXPECT_EQ(render_worker_policy(WorkerPolicy::single()), "single");
  // Renderings are for display and do not all parse again: "threads(4)" and "bulkimport" are both
  // refused by tarnel_options.
  EXPECT_EQ(render_worker_policy(WorkerPolicy::with_threads(4)), "threads(4)");
  EXPECT_EQ(render_workload(WorkloadProfile::Interactive), "interactive");
  EXPECT_EQ(render_workload(WorkloadProfile::BulkImport), "bulkimport");
  EXPECT_EQ(render_workload(WorkloadProfile::ReadMostly), "readmostly");
  EXPECT_EQ(render_workload(WorkloadProfile::ExtractMany), "extractmany");

  auto proto = runtime_options_proto(WorkerPolicy::with_threads(12), WorkloadProfile::BulkImport);
  // Two length-delimited protobuf fields. Tag 0x0A is field 1, with 0x0A = 10 bytes of
  // "bulkimport"; tag 0x12 is field 2, with 0x0B = 11 bytes of "threads(12)". The literals are
  // split because a hex escape would otherwise take the "b" of "bulkimport" as another digit.
  const std::string_view expected =
      "\x0A\x0A"
      "bulkimport"
      "\x12\x0B"
      "threads(12)";
  const std::vector<uint8_t> bytes = encode_message(proto);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
}

TEST(OptionTexts, KeyFormats) {
  // Several names share one format. Unlike the workload names, "raw-hex" has no underscore
  // spelling: "raw_hex" is among the refused names below.
  const std::pair<Arg, std::optional<KeyFormat>> accepted[] = {
      {"pem", KeyFormat::Pem},    {"tarnel", KeyFormat::Pem},     {"tarnel-pem", KeyFormat::Pem},
      {"jwk", KeyFormat::Jwk},    {"jwks", KeyFormat::Jwks},      {"hex", KeyFormat::RawHex},
      {"raw", KeyFormat::RawHex}, {"raw-hex", KeyFormat::RawHex},
  };
  for (const auto& [name, format] : accepted) {
    auto got = key_format(name.bytes(), name.len);
    ASSERT_TRUE(got) << name.ptr;
    EXPECT_EQ(*got, *format);
  }
  // A readable but unsupported name is repeated in the error, which leaves nothing after the colon
  // for an empty one. A name that is NULL with a length, or not UTF-8, gets a fixed message
  // without the bytes.
  const std::pair<Arg, std::string_view> refused[] = {
      {"PEM", "invalid input: unsupported key format: PEM"},
      {"", "invalid input: unsupported key format: "},
      {{nullptr, 0}, "invalid input: unsupported key format: "},
      {"raw_hex", "invalid input: unsupported key format: raw_hex"},
      {{nullptr, 3}, "invalid key format"},
      {"p\xFFm", "invalid key format"},
  };
  for (const auto& [name, error] : refused) {
    auto got = key_format(name.bytes(), name.len);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace tarnel::bindings
