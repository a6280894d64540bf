#include "key_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_io.h"
#include "new_file.h"

namespace tarnel::tool {
namespace {

// Opens path for reading without blocking on a FIFO nobody writes, or standard input.
Result<int> open_input(const std::optional<std::string>& path, bool& owned) {
  owned = false;
  if (!path || *path == "-") return STDIN_FILENO;
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return host_failure("open", *path);
  owned = true;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return failed(*path + " is a directory");
  }
  return fd;
}

// Reads fd to its end, one chunk at a time, into push(byte span); false from push stops it.
template <class Push>
Status read_all(int fd, const std::string& name, Push&& push) {
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      explicit_bzero(chunk, sizeof chunk);
      return host_failure("read", name);
    }
    if (n == 0) break;
    const bool more = push(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
    explicit_bzero(chunk, static_cast<size_t>(n));
    if (!more) return failed(name + " is too long for a key text");
  }
  return {};
}

std::string input_name(const std::optional<std::string>& path) {
  return !path || *path == "-" ? std::string("standard input") : *path;
}

// Public key texts are a few kilobytes, a set of keys a few times that; the library refuses
// anything longer than this, so reading stops there too.
constexpr size_t kMaxPublicText = 64 * 1024;

// A text ends with a newline on a terminal or in a pipe, as text tools expect.
Status write_text_line(Context& context, std::span<const uint8_t> bytes) {
  std::fflush(context.out);
  const int fd = fileno(context.out);
  if (auto written = write_all(fd, bytes, "standard output"); !written) return written;
  if (!bytes.empty() && bytes.back() != '\n') {
    static constexpr uint8_t kNewline[1] = {'\n'};
    return write_all(fd, kNewline, "standard output");
  }
  return {};
}

}  // namespace

PublicText::PublicText() {
  // Reserved once, so that growing leaves no unwiped copy behind.
  text_.reserve(kMaxPublicText + 4096);
}

PublicText::PublicText(PublicText&& other) noexcept : text_(std::move(other.text_)) {}

PublicText::~PublicText() {
  explicit_bzero(text_.data(), text_.size());
}

bool PublicText::append(std::span<const uint8_t> bytes) {
  if (text_.size() + bytes.size() > kMaxPublicText) return false;
  text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

Result<PublicText> read_public_text(const std::optional<std::string>& path) {
  bool owned = false;
  auto fd = open_input(path, owned);
  if (!fd) return std::unexpected(fd.error());
  const UniqueFd closer(owned ? *fd : -1);
  PublicText text;
  auto read = read_all(*fd, input_name(path),
                       [&](std::span<const uint8_t> chunk) { return text.append(chunk); });
  if (!read) return std::unexpected(read.error());
  return text;
}

Result<SecretText> read_private_text(const std::optional<std::string>& path) {
  auto secret = SecretText::allocate();
  if (!secret) return secret;
  bool owned = false;
  auto fd = open_input(path, owned);
  if (!fd) return std::unexpected(fd.error());
  const UniqueFd closer(owned ? *fd : -1);
  auto read = read_all(*fd, input_name(path), [&](std::span<const uint8_t> chunk) {
    for (uint8_t byte : chunk)
      if (!secret->push(byte)) return false;
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return secret;
}

Status write_public_text(Context& context, const Buffer& text,
                         const std::optional<std::string>& path) {
  if (path) return write_new_file(*path, text.bytes());
  return write_text_line(context, text.bytes());
}

Status write_private_text(Context& context, const Buffer& text,
                          const std::optional<std::string>& path) {
  if (path) return write_new_file(*path, text.bytes());
  struct stat st;
  if (fstat(fileno(context.out), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return failed(
        "a private key text is written only to a new file (--out FILE) or to a pipe, not to a "
        "terminal or an existing file");
  }
  return write_text_line(context, text.bytes());
}

std::string key_format(const Args& args) {
  return args.value("format").value_or("pem");
}

}  // namespace tarnel::tool
