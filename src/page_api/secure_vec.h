#pragma once

// Secret bytes in secure memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "page_api/error.h"
#include "page_api/secure_access.h"
#include "page_api/secure_heap.h"

namespace tarnel::page_api {

// A growable byte buffer in secure memory, for every secret of the system. Its bytes are read
// only inside the thread's read access and written only outside one; it is zeroed and freed when
// destroyed. Capacity grows by doubling from 64 bytes and never shrinks; bytes past the length
// are always zero.
class SecureVec {
 public:
  // The empty vector: no allocation.
  SecureVec() noexcept = default;
  SecureVec(SecureVec&& other) noexcept;
  SecureVec& operator=(SecureVec&& other) noexcept;
  SecureVec(const SecureVec&) = delete;
  SecureVec& operator=(const SecureVec&) = delete;
  // Zeroes and frees; inside a read access the free waits for the access to end.
  ~SecureVec();

  [[nodiscard]] static PageResult<SecureVec> try_from_slice(std::span<const uint8_t> bytes);
  // A vector of len bytes written by op(std::span<uint8_t>) before anything else can see them,
  // framed and filled under one opening of its pages; len 0 gives op an empty span and the
  // vector no allocation. op runs under the heap lock and must not touch secure memory; not
  // inside a read access of the calling thread.
  template <class F>
  [[nodiscard]] static PageResult<SecureVec> try_filled(uint64_t len, F&& op) {
    auto body = [&](std::span<uint8_t> bytes) { std::invoke(op, bytes); };
    return filled(len, MutableBytesFn(body));
  }
  // try_filled with room for at least capacity bytes: a vector that is to grow to a known
  // size is made, filled and sized for it under one opening of its pages. The bytes past len
  // are zero.
  template <class F>
  [[nodiscard]] static PageResult<SecureVec> try_filled_with_capacity(uint64_t len,
                                                                      uint64_t capacity, F&& op) {
    auto body = [&](std::span<uint8_t> bytes) { std::invoke(op, bytes); };
    return filled_reserving(len, capacity, MutableBytesFn(body));
  }
  // Copies the bytes, then wipes and releases the source whatever the outcome.
  [[nodiscard]] static PageResult<SecureVec> try_from_vec(std::vector<uint8_t>&& source);
  // A copy sized for the length (its capacity may be smaller than this one's).
  [[nodiscard]] PageResult<SecureVec> try_clone() const;
  [[nodiscard]] PageResult<SecureVec> try_clone_range(uint64_t start, uint64_t len) const;
  // try_clone_range of every range at once, under one opening of the pages involved: cutting
  // a node into its secrets costs a few protection changes, not several per secret. All or
  // nothing.
  [[nodiscard]] PageResult<std::vector<SecureVec>> try_clone_ranges(
      std::span<const ByteRange> ranges) const;

  [[nodiscard]] PageResult<void> ensure_capacity(uint64_t additional);
  [[nodiscard]] PageResult<void> try_extend_from_slice(std::span<const uint8_t> bytes);
  [[nodiscard]] PageResult<void> try_extend_from_secure(const SecureVec& other);
  [[nodiscard]] PageResult<void> try_extend_secure_range(const SecureVec& other, uint64_t start,
                                                         uint64_t len);
  [[nodiscard]] PageResult<void> try_push(uint8_t byte);
  // Shrinks the length, zeroing the bytes cut off; the allocation stays.
  [[nodiscard]] PageResult<void> truncate(uint64_t new_len);
  // Sets the length; new bytes are zero.
  [[nodiscard]] PageResult<void> resize_zeroed(uint64_t new_len);
  // Zeroes the whole capacity and sets the length to 0; the allocation stays.
  [[nodiscard]] PageResult<void> zeroize();

  uint64_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  uint64_t capacity() const noexcept { return allocation_ ? allocation_->size_class : 0; }
  // The heap handle, for code that inspects the heap itself.
  const std::optional<SecureAllocation>& allocation() const noexcept { return allocation_; }

  // Runs op(std::span<const uint8_t>) over [0, len) inside the thread's read access; the result
  // is PageResult<R> for op's return type R (PageResult<void> for void ops).
  template <class F>
  [[nodiscard]] auto with_bytes(F&& op) const {
    return read_access(
        [&](SecureReadAccess& access) { return with_bytes_in(access, std::forward<F>(op)); });
  }

  // The same inside a read access the caller already holds.
  template <class F>
  [[nodiscard]] auto with_bytes_in(SecureReadAccess& access, F&& op) const {
    using R = std::decay_t<std::invoke_result_t<F, std::span<const uint8_t>>>;
    auto view = view_in(access);
    if (!view) return PageResult<R>(std::unexpect, view.error());
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<F>(op), *view);
      return PageResult<void>();
    } else {
      return PageResult<R>(std::invoke(std::forward<F>(op), *view));
    }
  }

  // Runs op(std::span<uint8_t>) over [0, len), writable; ReadAccessActive inside a read access
  // of this thread unless the vector is empty.
  template <class F>
  [[nodiscard]] auto with_mut_bytes(F&& op) {
    using R = std::decay_t<std::invoke_result_t<F, std::span<uint8_t>>>;
    if constexpr (std::is_void_v<R>) {
      auto body = [&](std::span<uint8_t> bytes) { std::invoke(op, bytes); };
      return run_mut(MutableBytesFn(body));
    } else {
      std::optional<R> out;
      auto body = [&](std::span<uint8_t> bytes) { out.emplace(std::invoke(op, bytes)); };
      auto done = run_mut(MutableBytesFn(body));
      if (!done) return PageResult<R>(std::unexpect, done.error());
      return PageResult<R>(std::move(*out));
    }
  }

 private:
  SecureVec(SecureAllocation allocation, uint64_t len) noexcept
      : allocation_(allocation), len_(len) {}

  [[nodiscard]] static PageResult<SecureVec> filled(uint64_t len, MutableBytesFn op);
  [[nodiscard]] static PageResult<SecureVec> filled_reserving(uint64_t len, uint64_t capacity,
                                                              MutableBytesFn op);
  [[nodiscard]] PageResult<std::span<const uint8_t>> view_in(SecureReadAccess& access) const;
  [[nodiscard]] PageResult<void> run_mut(MutableBytesFn op);
  // The capacity a growth to `needed` bytes must reach, or 0 when it already fits.
  [[nodiscard]] PageResult<uint64_t> planned_capacity(uint64_t additional) const noexcept;
  [[nodiscard]] PageResult<void> grow_locked(SecureHeap& heap, uint64_t new_capacity);
  void release() noexcept;

  std::optional<SecureAllocation> allocation_;
  uint64_t len_ = 0;
};

}  // namespace tarnel::page_api
