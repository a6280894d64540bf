/*
 * Sets up Unix stream sockets and moves bytes over them against an absolute deadline. receive_some
 * and send_all try the transfer first and turn to wait_for only when the kernel answers EAGAIN,
 * then try again. Their deadline comes from deadline_after_ms, which reads the same monotonic
 * clock as wait_for, so setting the wall clock does not shift it. Descriptors travel as UniqueFd
 * while being set up, so an early error return closes them.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnel::platform {

namespace {

uint64_t monotonic_now_ns() noexcept {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

// The zeroed structure supplies the terminating NUL, so a path must leave one byte free: in
// Linux's 108-byte sun_path, 107 characters fit and 108 give ENAMETOOLONG. An empty path is
// refused because Linux takes a leading NUL for an abstract address.
IoResult<sockaddr_un> socket_address(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len == 0) return std::unexpected(EINVAL);
  if (len >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path, len);
  return address;
}

IoResult<UniqueFd> new_stream_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// Waits for events on socket until deadline: 0 when they came, ETIMEDOUT or the error.
int wait_for(int socket, short events, uint64_t deadline) noexcept {
  while (true) {
    const uint64_t now = monotonic_now_ns();
    if (now >= deadline) return ETIMEDOUT;
    // Rounded up, so that a wait never spins on a zero timeout before its deadline.
    const uint64_t left_ms = (deadline - now + 999'999) / 1'000'000;
    pollfd p{socket, events, 0};
    // With 1'500'000 ns left this waits 2 ms. The cap keeps the value within an int; a longer wait
    // goes round the loop again, as does one cut short by a signal.
    const int n = ::poll(&p, 1, static_cast<int>(left_ms > 60'000 ? 60'000 : left_ms));
    // An error or hang-up also ends the wait with 0; the caller's next recv or send then reports
    // what happened.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

size_t max_socket_path_len() noexcept {
  return sizeof(sockaddr_un::sun_path) - 1;
}

bool is_socket(const char* path) noexcept {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

IoResult<UniqueFd> listen_unix(const char* path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  auto socket = new_stream_socket();
  if (!socket) return socket;
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket->get(), SOMAXCONN) != 0) {
    return std::unexpected(errno);
  }
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(socket->get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return socket;
}

IoResult<UniqueFd> connect_unix(const char* path, int timeout_ms) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  auto socket = new_stream_socket();
  if (!socket) return socket;
  // A connect to a full backlog waits for room, for as long as the send timeout allows.
  const timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Must precede connect to limit it: 2500 ms becomes 2 s and 500'000 us. The setting stays on the
  // socket, but send_all passes MSG_DONTWAIT and so keeps to its own deadline.
  if (::setsockopt(socket->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(errno);
  }
  int r = 0;
  do {
    r = ::connect(socket->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(errno == EINPROGRESS ? ETIMEDOUT : errno);
  return socket;
}

IoResult<UniqueFd> accept_connection(int listener) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    // Linux reports these for a connection that went away before it was accepted; they are
    // not the listener's failure.
    if (errno == ECONNABORTED || errno == EPROTO) return std::unexpected(EAGAIN);
    return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

bool wait_for_connection(int listener, int timeout_ms) noexcept {
  pollfd p{listener, POLLIN, 0};
  // A failed or interrupted poll also gives false, so false does not prove that the full timeout
  // has passed.
  return ::poll(&p, 1, timeout_ms) > 0;
}

IoResult<PeerCredentials> peer_credentials(int socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno);
  }
  // A shorter answer would leave zeroed fields in place, and uid 0 would read as root.
  if (len != sizeof cred) return std::unexpected(EINVAL);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

int shutdown_sending(int socket) noexcept {
  return ::shutdown(socket, SHUT_WR) == 0 ? 0 : errno;
}

uint64_t deadline_after_ms(uint64_t ms) noexcept {
  return monotonic_now_ns() + ms * 1'000'000;
}

IoResult<size_t> receive_some(int socket, std::span<uint8_t> buffer, uint64_t deadline) {
  while (true) {
    // Trying before waiting means that bytes already queued are returned even when the deadline
    // has passed.
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
    if (const int err = wait_for(socket, POLLIN, deadline); err != 0) {
      return std::unexpected(err);
    }
  }
}

// Sends may be partial: if 4 of 10 bytes go out, the loop continues with the other 6. After an
// error part of bytes may already have been sent, and the result does not say how much. Empty
// input returns 0 without touching the socket.
int send_all(int socket, std::span<const uint8_t> bytes, uint64_t deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return kWroteNothing;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int err = wait_for(socket, POLLOUT, deadline); err != 0) return err;
  }
  return 0;
}

}  // namespace tarnel::platform
