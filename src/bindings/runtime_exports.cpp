// The runtime setting and statistics exports of an open tarnel: page cache counters, import
// timings, and the workload profile and worker policy; and the progress of the process's long
// calls.

#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/option_texts.h"
#include "bindings/tarnel_handle.h"
#include "tarnel_api/tarnel/work_progress.h"

namespace {

using tarnel::bindings::failed_buffer;
using tarnel::bindings::kTarnelHandleNull;
using tarnel::bindings::set_error;

}  // namespace

extern "C" {

TARNEL_API TarnelBuffer tarnel_cache_stats(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  // The counters are taken in one call and then copied, so the message is built from a single
  // snapshot. Two names change on the way: bytes_in_use is sent as used, and pages as entries.
  const tarnel::engine::PageCacheStats stats = tarnel->value.page_cache_stats();
  tarnel::bindings_proto::CacheStats out;
  out.set_capacity(stats.capacity);
  out.set_used(stats.bytes_in_use);
  out.set_entries(stats.pages);
  out.set_hits(stats.hits);
  out.set_misses(stats.misses);
  return tarnel::bindings::protobuf_buffer(out);
}

// Reading does not reset the counters. A host that wants the figures of a single import calls
// tarnel_reset_import_stats before it and this export after it.
TARNEL_API TarnelBuffer tarnel_import_stats(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  return tarnel::bindings::protobuf_buffer(
      tarnel::bindings::import_stats_proto(tarnel->value.import_stats()));
}

TARNEL_API bool tarnel_reset_import_stats(TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  // The reset reports no outcome, so with a valid handle this export always returns true.
  tarnel->value.reset_import_stats();
  tarnel::bindings::clear_error();
  return true;
}

// Both settings go out as text. A thread count has no field of its own but is part of the policy's
// text, as in "threads(4)".
TARNEL_API TarnelBuffer tarnel_runtime_options(const TarnelHandle* tarnel) noexcept {
  if (tarnel == nullptr) return failed_buffer(kTarnelHandleNull);
  return tarnel::bindings::protobuf_buffer(tarnel::bindings::runtime_options_proto(
      tarnel->value.worker_policy(), tarnel->value.workload_profile()));
}

TARNEL_API bool tarnel_set_worker_policy(TarnelHandle* tarnel, const uint8_t* policy_ptr,
                                         size_t policy_len, uint64_t threads) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  // The text is parsed completely before the tarnel is touched, so a refused word leaves the
  // current policy in force. The thread count is passed along with every word, not only with
  // "threads".
  auto policy = tarnel::bindings::worker_policy_setting(policy_ptr, policy_len, threads);
  if (!policy) {
    set_error(policy.error());
    return false;
  }
  tarnel->value.set_worker_policy(*policy);
  tarnel::bindings::clear_error();
  return true;
}

TARNEL_API bool tarnel_set_workload_profile(TarnelHandle* tarnel, const uint8_t* profile_ptr,
                                            size_t profile_len) noexcept {
  if (tarnel == nullptr) {
    set_error(kTarnelHandleNull);
    return false;
  }
  // Follows the same order as the policy setter: parse, then apply, then clear the error. A
  // profile set as "bulk-import" or "bulk_import" is read back from tarnel_runtime_options as
  // "bulkimport".
  auto profile = tarnel::bindings::workload_profile_setting(profile_ptr, profile_len);
  if (!profile) {
    set_error(profile.error());
    return false;
  }
  tarnel->value.set_workload_profile(*profile);
  tarnel::bindings::clear_error();
  return true;
}

// Takes no handle because the counts belong to the process: long calls on two tarnels add to the
// same figures, and there is no null case to refuse. A host can compare done with planned, so 25
// of 100 bytes is a quarter, but must allow for a planned count of 0 before dividing.
TARNEL_API TarnelBuffer tarnel_work_progress(void) noexcept {
  const tarnel::engine::WorkCounts counts = tarnel::engine::work_counts();
  tarnel::bindings_proto::WorkProgress out;
  out.set_files_planned(counts.files_planned);
  out.set_bytes_planned(counts.bytes_planned);
  out.set_files_done(counts.files_done);
  out.set_bytes_done(counts.bytes_done);
  return tarnel::bindings::protobuf_buffer(out);
}

}  // extern "C"
