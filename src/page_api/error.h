#pragma once

// The errors of secure memory and the result type its operations return.

#include <cstdint>
#include <expected>
#include <string_view>

namespace tarnel::page_api {

// The errors of secure memory. The numeric values are stable: 9 stands for success where an
// operation reports its outcome in one byte.
enum class Error : uint8_t {
  AllocationFailed = 0,
  CapacityOverflow = 1,
  CorruptAllocation = 2,
  InvalidUtf8 = 3,
  LockFailed = 4,
  ProtectionFailed = 5,
  RandomFailed = 6,
  ReadAccessActive = 7,
  WeakAllocationDisabled = 8,
};

inline constexpr uint8_t kSuccessCode = 9;

// The display text of an error.
std::string_view message(Error e) noexcept;
// The variant name, for diagnostics.
std::string_view name(Error e) noexcept;

// The outcome of every fallible secure-memory operation.
template <class T>
using PageResult = std::expected<T, Error>;

}  // namespace tarnel::page_api
