/*
 * Turns the option texts of the C interface into storage and vault values, and turns policies and
 * profiles back into texts. A parser first passes pointer and length through text_argument and
 * only then matches the view against fixed words, so an unreadable text and an unknown word fail
 * at separate steps. The storage option parsers report failures as views of string literals, which
 * need no allocation and outlive the call. Rendering goes the other way, lowering the engine's own
 * text.
 */
#include "bindings/option_texts.h"

#include "bindings/arguments.h"
#include "tarnel_api/model/error.h"

namespace tarnel::bindings {

using storage::CacheMode;
using storage::WorkerPolicy;
using storage::WorkloadProfile;

namespace {

// Works on a copy and changes only the bytes A to Z, independent of the locale: 'B' - 'A' + 'a'
// gives 'b'. Digits, brackets and the bytes of multi-byte characters pass through, so "Threads(4)"
// would become "threads(4)".
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Compares the whole text, so "Auto", "auto " and an empty text all give nullopt; the caller
// chooses the failure text.
std::optional<CacheMode::Kind> cache_mode_kind(std::string_view text) noexcept {
  if (text == "auto") return CacheMode::Kind::Auto;
  if (text == "bytes") return CacheMode::Kind::Bytes;
  if (text == "disabled") return CacheMode::Kind::Disabled;
  return std::nullopt;
}

// The three two-word profiles are accepted with a hyphen or an underscore, but not with a mixture
// of case or with the words run together.
std::optional<WorkloadProfile> workload_profile_kind(std::string_view text) noexcept {
  if (text == "interactive") return WorkloadProfile::Interactive;
  if (text == "bulk-import" || text == "bulk_import") return WorkloadProfile::BulkImport;
  if (text == "read-mostly" || text == "read_mostly") return WorkloadProfile::ReadMostly;
  if (text == "extract-many" || text == "extract_many") return WorkloadProfile::ExtractMany;
  return std::nullopt;
}

std::optional<WorkerPolicy::Kind> worker_policy_kind(std::string_view text) noexcept {
  if (text == "auto") return WorkerPolicy::Kind::Auto;
  if (text == "single") return WorkerPolicy::Kind::Single;
  if (text == "threads") return WorkerPolicy::Kind::Threads;
  return std::nullopt;
}

std::expected<storage::TarnelOptions, std::string_view> tarnel_options(
    const uint8_t* cache_mode, size_t cache_mode_len, uint64_t cache_bytes, const uint8_t* workload,
    size_t workload_len, const uint8_t* worker_policy, size_t worker_policy_len,
    uint64_t worker_threads) noexcept {
  const auto cache_text = text_argument(cache_mode, cache_mode_len);
  if (!cache_text) return std::unexpected("invalid cache mode");
  const auto workload_text = text_argument(workload, workload_len);
  if (!workload_text) return std::unexpected("invalid workload profile");
  const auto policy_text = text_argument(worker_policy, worker_policy_len);
  if (!policy_text) return std::unexpected("invalid worker policy");

  // With the cache text "huge" and a workload text that fails its check, the host has already been
  // told "invalid workload profile"; the unknown cache word is only noticed here.
  const auto cache = cache_mode_kind(*cache_text);
  if (!cache) return std::unexpected("cache mode must be auto, disabled, or bytes");
  const auto profile = workload_profile_kind(*workload_text);
  if (!profile) return std::unexpected("invalid workload profile");
  const auto policy = worker_policy_kind(*policy_text);
  if (!policy) return std::unexpected("invalid worker policy");

  // The values are positional: the byte count follows the cache kind and the thread count follows
  // the policy kind. Both counts are uint64_t, so swapping them would still compile.
  return storage::TarnelOptions{*cache, cache_bytes, *policy, worker_threads, *profile};
}

// The thread count is not checked against the word: "single" with 8 threads yields the Single kind
// still carrying 8.
std::expected<WorkerPolicy, std::string_view> worker_policy_setting(const uint8_t* text, size_t len,
                                                                    uint64_t threads) noexcept {
  const auto policy_text = text_argument(text, len);
  if (!policy_text) return std::unexpected("invalid worker policy");
  const auto kind = worker_policy_kind(*policy_text);
  if (!kind) return std::unexpected("worker policy must be auto, single, or threads");
  return WorkerPolicy{*kind, threads};
}

// An unreadable text is "invalid" and an unmatched one is "unknown", a distinction tarnel_options
// does not make for the workload.
std::expected<WorkloadProfile, std::string_view> workload_profile_setting(const uint8_t* text,
                                                                          size_t len) noexcept {
  const auto profile_text = text_argument(text, len);
  if (!profile_text) return std::unexpected("invalid workload profile");
  const auto profile = workload_profile_kind(*profile_text);
  if (!profile) return std::unexpected("unknown workload profile");
  return *profile;
}

std::string render_worker_policy(WorkerPolicy policy) {
  return lowered(policy.text());
}

// The result is for reading back, not for parsing: BulkImport renders as "bulkimport", which
// workload_profile_kind does not accept.
std::string render_workload(WorkloadProfile profile) {
  return lowered(storage::text(profile));
}

bindings_proto::RuntimeOptions runtime_options_proto(WorkerPolicy policy, WorkloadProfile profile) {
  bindings_proto::RuntimeOptions out;
  out.set_workload(render_workload(profile));
  out.set_worker_policy(render_worker_policy(policy));
  return out;
}

// The failure is an owned string because the message of an unknown name comes from an error object
// that ends with this call.
std::expected<vault::KeyFormat, std::string> key_format(const uint8_t* text, size_t len) {
  const auto name = text_argument(text, len);
  if (!name) return std::unexpected(std::string("invalid key format"));
  auto format = vault::key_format_from_name(*name);
  if (!format) return std::unexpected(format.error().message());
  return *format;
}

}  // namespace tarnel::bindings
