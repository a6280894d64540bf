#pragma once

// Unix-domain stream sockets for the session agent: listening, connecting, the credentials of
// the process at the other end, and reads and writes that wait no longer than a deadline.
// Every descriptor is close-on-exec, and no write raises SIGPIPE. Operations report the
// kernel's error number, as files.h does.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace tarnel::platform {

// The longest socket path a socket address holds (its terminating NUL excluded).
size_t max_socket_path_len() noexcept;

// Whether path itself (not followed if a link) is a socket.
bool is_socket(const char* path) noexcept;

// Binds a new stream socket at path (ENAMETOOLONG when the path does not fit) and listens
// with the largest backlog the system allows. The listener does not block on accept.
[[nodiscard]] IoResult<UniqueFd> listen_unix(const char* path);
// Connects to the socket at path, waiting at most timeout_ms for room in its backlog.
[[nodiscard]] IoResult<UniqueFd> connect_unix(const char* path, int timeout_ms);
// The next pending connection, or EAGAIN when there is none.
[[nodiscard]] IoResult<UniqueFd> accept_connection(int listener);
// Waits up to timeout_ms for a connection to be pending on listener: whether one is.
bool wait_for_connection(int listener, int timeout_ms) noexcept;

// Who is at the other end of a connection, as the kernel recorded it when the connection
// (or the listener, seen from a client) was made.
struct PeerCredentials {
  int32_t pid = 0;  // 0 when the kernel cannot tell
  uint32_t uid = 0;
  uint32_t gid = 0;
};
[[nodiscard]] IoResult<PeerCredentials> peer_credentials(int socket);

// Ends the sending side, so that the peer reads the end of the stream.
[[nodiscard]] int shutdown_sending(int socket) noexcept;

// A point of the monotonic clock, in nanoseconds, after which waits give up.
uint64_t deadline_after_ms(uint64_t ms) noexcept;
// Up to buffer.size() bytes, waiting until deadline for the first; 0 at the end of the stream,
// ETIMEDOUT once the deadline has passed.
[[nodiscard]] IoResult<size_t> receive_some(int socket, std::span<uint8_t> buffer,
                                            uint64_t deadline);
// All of bytes, waiting until deadline for room; kWroteNothing when the socket takes nothing,
// EPIPE (never a signal) when the peer has gone, ETIMEDOUT once the deadline has passed.
[[nodiscard]] int send_all(int socket, std::span<const uint8_t> bytes, uint64_t deadline);

}  // namespace tarnel::platform
