/*
 * Moves bytes over a connected socket for both ends of an agent connection and turns the
 * platform's error numbers into IoError. The deadline is handed to the platform call each time, so
 * several reads through one SocketByteSource share a single time limit instead of starting a new
 * one.
 */
#include "vault_api/agent_connection.h"

#include <cerrno>

#include "platform/unix_socket.h"

namespace tarnel::vault {

namespace {

IoError transport_error(int err) {
  if (err == platform::kWroteNothing) {
    return {IoErrorKind::WriteZero, "failed to write whole buffer"};
  }
  if (err == ETIMEDOUT) return {IoErrorKind::TimedOut, "session agent connection timed out"};
  return IoError::from_errno(err);
}

}  // namespace

IoOutcome<size_t> SocketByteSource::read_some(std::span<uint8_t> buffer) {
  auto n = platform::receive_some(socket_, buffer, deadline_);
  if (!n) return std::unexpected(transport_error(n.error()));
  return *n;
}

IoOutcome<void> write_frame(int socket, std::span<const uint8_t> bytes, uint64_t deadline) {
  if (const int err = platform::send_all(socket, bytes, deadline); err != 0) {
    return std::unexpected(transport_error(err));
  }
  return {};
}

IoOutcome<void> write_secure_frame(int socket, const page_api::SecureVec& frame,
                                   uint64_t deadline) {
  // There are two results: the outer one says whether the secure pages could be opened, the inner
  // one is the error number of the send, 0 for success.
  auto written = frame.with_bytes(
      [&](std::span<const uint8_t> bytes) { return platform::send_all(socket, bytes, deadline); });
  if (!written) return std::unexpected(IoError::secure_memory(written.error()));
  if (*written != 0) return std::unexpected(transport_error(*written));
  return {};
}

}  // namespace tarnel::vault
