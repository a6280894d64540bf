/*
 * Holds a password in a memory mapping of its own and fills it from a string, a descriptor or the
 * terminal. Each way of filling gets its storage from the same allocator and appends byte by byte,
 * and a password over the capacity is an error, never cut short. The terminal prompt hides the
 * typing, hands its descriptor to the line reader and then puts the old mode back. It shares
 * file-level state with a signal handler, so only one prompt may run at a time.
 */
#include "secret_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

namespace tarnel::tool {
namespace {

// 4095 + 1 = 4096 bytes. push() writes up to index 4094, so the last byte keeps the zero that an
// anonymous mapping starts with.
constexpr size_t kPage = SecretText::kCapacity + 1;

std::string errno_text(int err) {
  return std::strerror(err);
}

// The terminal whose echo is off, so that a signal can turn it back on before the process
// dies; -1 when none.
volatile std::sig_atomic_t g_tty_fd = -1;
struct termios g_saved_mode;

// Going back to the default action and raising again makes the process die by the same signal,
// which its parent can then see. The signal stays blocked while the handler runs and takes effect
// on return.
extern "C" void restore_echo_and_die(int signal_number) {
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_mode);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

Result<SecretText> SecretText::allocate() {
  void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return failed("password buffer: " + errno_text(errno));
  // A tight memory-lock limit may refuse the lock; the page is wiped after use either way.
  (void)mlock(page, kPage);
  (void)madvise(page, kPage, MADV_DONTDUMP);
  SecretText secret;
  secret.page_ = static_cast<uint8_t*>(page);
  return secret;
}

SecretText::SecretText(SecretText&& other) noexcept
    : page_(std::exchange(other.page_, nullptr)), len_(std::exchange(other.len_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    page_ = std::exchange(other.page_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

SecretText::~SecretText() {
  release();
}

void SecretText::release() noexcept {
  if (page_ == nullptr) return;
  // The wipe has to come before munmap, and a plain memset here could be optimized away.
  explicit_bzero(page_, kPage);
  munlock(page_, kPage);
  munmap(page_, kPage);
  page_ = nullptr;
  len_ = 0;
}

// Collects the differences over the whole length, so the time taken does not show where two
// passwords part. Different lengths return at once.
bool SecretText::equals(const SecretText& other) const {
  if (len_ != other.len_) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < len_; ++i)
    diff |= static_cast<uint8_t>(page_[i] ^ other.page_[i]);
  return diff == 0;
}

bool SecretText::push(uint8_t byte) {
  if (len_ >= kCapacity) return false;
  page_[len_++] = byte;
  return true;
}

Result<SecretText> SecretText::copy_of(std::string_view text) {
  auto secret = allocate();
  if (!secret) return secret;
  if (text.size() > kCapacity) {
    return failed("password is longer than " + std::to_string(kCapacity) + " bytes");
  }
  for (char c : text)
    secret->push(static_cast<uint8_t>(c));
  return secret;
}

Result<SecretText> read_secret_line(int fd) {
  auto secret = SecretText::allocate();
  if (!secret) return secret;
  // One byte at a time, so that nothing after the line is taken from a shared descriptor.
  for (;;) {
    uint8_t byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return failed("read password from descriptor " + std::to_string(fd) + ": " +
                    errno_text(errno));
    }
    if (n == 0 || byte == '\n') break;
    if (!secret->push(byte)) {
      explicit_bzero(&byte, 1);
      return failed("password is longer than " + std::to_string(SecretText::kCapacity) + " bytes");
    }
  }
  return secret;
}

Result<SecretText> ask_terminal(std::string_view prompt) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return failed("no terminal to ask for the password; pass it with --password-fd N");
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) return failed("terminal: " + errno_text(errno));
  // The mode is saved before the descriptor is set, because the handler takes a descriptor of 0 or
  // more to mean that the mode is there. Echo goes off only once the handlers are installed.
  g_saved_mode = mode;
  g_tty_fd = fd;
  struct sigaction action {};
  action.sa_handler = restore_echo_and_die;
  struct sigaction old_int {
  }, old_term{}, old_hup{};
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  sigaction(SIGHUP, &action, &old_hup);
  struct termios quiet = mode;
  // In line mode ECHONL would still echo the newline with ECHO off, so both are cleared. ICANON
  // keeps backspace working while the user types.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  quiet.c_lflag |= ICANON;
  const bool echo_off = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;

  (void)!write(fd, prompt.data(), prompt.size());
  auto secret = read_secret_line(fd);
  (void)!write(fd, "\n", 1);

  if (echo_off) tcsetattr(fd, TCSAFLUSH, &mode);
  g_tty_fd = -1;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  explicit_bzero(&g_saved_mode, sizeof g_saved_mode);
  return secret;
}

}  // namespace tarnel::tool
