#pragma once

// Failing the platform's file operations on purpose, so that tests can show what a failed
// create, write, rename, link or sync leaves behind. Production code installs nothing, and
// then each operation pays one load and one branch.

#include <cstdint>

namespace tarnel::platform {

// The operations a test can fail, each before it reaches the kernel.
enum class IoOp : uint8_t {
  Create,         // a new file, directory or link
  Write,          // a write of file content
  Sync,           // a file's data (and what finds it) made durable
  DirectorySync,  // a directory's names made durable
  Rename,         // a name moved over another
  Link,           // a name put in place without replacing anything
};

// Decides which operations fail. Called from any thread that does file operations while it
// is installed.
class IoFaults {
 public:
  virtual ~IoFaults() = default;
  // The error number op is to fail with, or 0 to let it run.
  virtual int fail(IoOp op) noexcept = 0;
};

// Installs faults for every later operation (null for none); the caller keeps them alive
// until they are replaced.
void set_io_faults(IoFaults* faults) noexcept;

// The error number an installed IoFaults gives op, or 0.
[[nodiscard]] int injected_fault(IoOp op) noexcept;

// Installs faults for as long as it lives.
class ScopedIoFaults {
 public:
  explicit ScopedIoFaults(IoFaults& faults) noexcept { set_io_faults(&faults); }
  ScopedIoFaults(const ScopedIoFaults&) = delete;
  ScopedIoFaults& operator=(const ScopedIoFaults&) = delete;
  ~ScopedIoFaults() { set_io_faults(nullptr); }
};

}  // namespace tarnel::platform
