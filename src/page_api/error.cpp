/*
 * Turns an error into fixed text through two parallel switches, one for display and one for
 * diagnostics; both return views of string literals, which stay valid for the whole program and
 * need no freeing.
 */
#include "page_api/error.h"

namespace tarnel::page_api {

std::string_view message(Error e) noexcept {
  // There is no default label, so compilers that check enum switches can point out an enumerator
  // added without a text.
  switch (e) {
    case Error::AllocationFailed:
      return "secure allocation failed";
    case Error::CapacityOverflow:
      return "secure allocation capacity overflowed";
    case Error::CorruptAllocation:
      return "secure allocation metadata is corrupt";
    case Error::InvalidUtf8:
      return "secure string is not valid utf-8";
    case Error::LockFailed:
      return "secure memory lock failed";
    case Error::ProtectionFailed:
      return "secure memory protection failed";
    case Error::RandomFailed:
      return "secure random source failed";
    case Error::ReadAccessActive:
      return "secure memory cannot be mutated while read access is active";
    case Error::WeakAllocationDisabled:
      return "weakened secure memory allocation is disabled";
  }
  // An Error can hold a value with no enumerator, such as 9 (kSuccessCode) cast to it; such values
  // read as corruption.
  return "secure allocation metadata is corrupt";
}

std::string_view name(Error e) noexcept {
  switch (e) {
    case Error::AllocationFailed:
      return "AllocationFailed";
    case Error::CapacityOverflow:
      return "CapacityOverflow";
    case Error::CorruptAllocation:
      return "CorruptAllocation";
    case Error::InvalidUtf8:
      return "InvalidUtf8";
    case Error::LockFailed:
      return "LockFailed";
    case Error::ProtectionFailed:
      return "ProtectionFailed";
    case Error::RandomFailed:
      return "RandomFailed";
    case Error::ReadAccessActive:
      return "ReadAccessActive";
    case Error::WeakAllocationDisabled:
      return "WeakAllocationDisabled";
  }
  // The same fallback as in message, so both functions agree on an unknown value.
  return "CorruptAllocation";
}

}  // namespace tarnel::page_api
