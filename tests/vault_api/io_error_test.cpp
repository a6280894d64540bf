#include "vault_api/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnel::vault {
namespace {

TEST(IoError, AKernelErrorKeepsItsKindItsDescriptionAndItsNumber) {
  struct Case {
    int err;
    IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, "Connection refused (os error 111)"},
      {EAGAIN, IoErrorKind::WouldBlock, "Resource temporarily unavailable (os error 11)"},
      {ENOSPC, IoErrorKind::Other, "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IoError::from_errno(c.err), (IoError{c.kind, c.text})) << c.err;
  }
  EXPECT_EQ(IoError::secure_memory(page_api::Error::LockFailed).kind, IoErrorKind::Other);
  EXPECT_EQ(IoError::secure_memory(page_api::Error::LockFailed).text,
            page_api::message(page_api::Error::LockFailed));
}

}  // namespace
}  // namespace tarnel::vault
