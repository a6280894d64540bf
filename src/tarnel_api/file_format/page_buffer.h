#pragma once

// Page buffers in secure memory, with failures given as the engine's errors.

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "page_api/secure_vec.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

// The secure-buffer operations page code works with; secure-memory failures become
// SecurityLimitExceeded with the failure's text.
namespace page_buffer {

template <class F>
[[nodiscard]] auto with_bytes(const page_api::SecureVec& buffer, F&& op)
    -> Result<std::invoke_result_t<F, std::span<const uint8_t>>> {
  auto r = buffer.with_bytes(std::forward<F>(op));
  if (!r) return std::unexpected(Error(r.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F, std::span<const uint8_t>>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <class F>
[[nodiscard]] auto with_mut_bytes(page_api::SecureVec& buffer, F&& op)
    -> Result<std::invoke_result_t<F, std::span<uint8_t>>> {
  auto r = buffer.with_mut_bytes(std::forward<F>(op));
  if (!r) return std::unexpected(Error(r.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F, std::span<uint8_t>>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

[[nodiscard]] Result<page_api::SecureVec> try_clone_range(const page_api::SecureVec& buffer,
                                                          uint64_t start, uint64_t len);
[[nodiscard]] Status truncate(page_api::SecureVec& buffer, uint64_t len);
// Moves [start, start + len) to the front and truncates to len.
[[nodiscard]] Status move_to_front(page_api::SecureVec& buffer, uint64_t start, uint64_t len);

}  // namespace page_buffer
}  // namespace tarnel::file_format
