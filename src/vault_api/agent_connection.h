#pragma once

// One connection between the session agent and a client, as both ends read and write it: every
// read and write waits no longer than the connection's deadline, and no write raises SIGPIPE.

#include <cstdint>
#include <span>

#include "page_api/secure_vec.h"
#include "vault_api/agent_protocol.h"
#include "vault_api/io_error.h"

namespace tarnel::vault {

// Reads a connected socket until a deadline of the monotonic clock; past it, TimedOut.
class SocketByteSource final : public ByteSource {
 public:
  SocketByteSource(int socket, uint64_t deadline) noexcept : socket_(socket), deadline_(deadline) {}
  IoOutcome<size_t> read_some(std::span<uint8_t> buffer) override;

 private:
  int socket_;
  uint64_t deadline_;
};

// Writes all of bytes before deadline: WriteZero "failed to write whole buffer" when the socket
// takes nothing, TimedOut past the deadline, the kernel's error otherwise.
[[nodiscard]] IoOutcome<void> write_frame(int socket, std::span<const uint8_t> bytes,
                                          uint64_t deadline);
// The same for a frame in secure memory, written from inside a read access.
[[nodiscard]] IoOutcome<void> write_secure_frame(int socket, const page_api::SecureVec& frame,
                                                 uint64_t deadline);

}  // namespace tarnel::vault
