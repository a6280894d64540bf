/*
 * Pins the number, message and name of the Error values, so that reordering, renumbering or
 * rewording one of them fails here.
 */
#include "page_api/error.h"

#include <gtest/gtest.h>

namespace tarnel::page_api {
namespace {

TEST(PageApiError, DisplayTextsAndNames) {
  struct Case {
    Error e;
    uint8_t code;
    const char* text;
    const char* name;
  } cases[] = {
      {Error::AllocationFailed, 0, "secure allocation failed", "AllocationFailed"},
      {Error::CapacityOverflow, 1, "secure allocation capacity overflowed", "CapacityOverflow"},
      {Error::CorruptAllocation, 2, "secure allocation metadata is corrupt", "CorruptAllocation"},
      {Error::InvalidUtf8, 3, "secure string is not valid utf-8", "InvalidUtf8"},
      {Error::LockFailed, 4, "secure memory lock failed", "LockFailed"},
      {Error::ProtectionFailed, 5, "secure memory protection failed", "ProtectionFailed"},
      {Error::RandomFailed, 6, "secure random source failed", "RandomFailed"},
      {Error::ReadAccessActive, 7, "secure memory cannot be mutated while read access is active",
       "ReadAccessActive"},
      {Error::WeakAllocationDisabled, 8, "weakened secure memory allocation is disabled",
       "WeakAllocationDisabled"},
  };
  for (const auto& c : cases) {
    // The numbers are compared as literals and not derived from the enum, so inserting an error in
    // the middle shows up for those after it.
    EXPECT_EQ(static_cast<uint8_t>(c.e), c.code);
    EXPECT_EQ(message(c.e), c.text);
    EXPECT_EQ(name(c.e), c.name);
  }
  // The errors take 0 to 8 without a gap, so 9 is the first free number; a tenth error must not
  // take it.
  EXPECT_EQ(kSuccessCode, 9);
}

}  // namespace
}  // namespace tarnel::page_api
