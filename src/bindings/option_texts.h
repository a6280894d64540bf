#pragma once

// The texts of the C interface's options and key formats, parsed and rendered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/bindings.pb.h"
#include "tarnel_api/storage/cache_options.h"
#include "vault_api/key_format.h"

namespace tarnel::bindings {

// The five option parameters of the create and open exports, in their C order. All three
// texts are checked (NULL pointer, UTF-8) before any is matched; the failure is the text to
// store as the last error. The numbers are kept whatever the texts.
std::expected<storage::TarnelOptions, std::string_view> tarnel_options(
    const uint8_t* cache_mode, size_t cache_mode_len, uint64_t cache_bytes, const uint8_t* workload,
    size_t workload_len, const uint8_t* worker_policy, size_t worker_policy_len,
    uint64_t worker_threads) noexcept;

// Exact, case-sensitive matches of the accepted texts.
std::optional<storage::CacheMode::Kind> cache_mode_kind(std::string_view text) noexcept;
std::optional<storage::WorkloadProfile> workload_profile_kind(std::string_view text) noexcept;
std::optional<storage::WorkerPolicy::Kind> worker_policy_kind(std::string_view text) noexcept;

// The texts of the setters on an open tarnel, with the setters' own failure texts.
std::expected<storage::WorkerPolicy, std::string_view> worker_policy_setting(
    const uint8_t* text, size_t len, uint64_t threads) noexcept;
std::expected<storage::WorkloadProfile, std::string_view> workload_profile_setting(
    const uint8_t* text, size_t len) noexcept;

// The lower-case renderings a host reads back: "auto", "single", "threads(4)";
// "interactive", "bulkimport", "readmostly", "extractmany".
std::string render_worker_policy(storage::WorkerPolicy policy);
std::string render_workload(storage::WorkloadProfile profile);
bindings_proto::RuntimeOptions runtime_options_proto(storage::WorkerPolicy policy,
                                                     storage::WorkloadProfile profile);

// A key format name; the failure is the text to store as the last error.
std::expected<vault::KeyFormat, std::string> key_format(const uint8_t* text, size_t len);

}  // namespace tarnel::bindings
