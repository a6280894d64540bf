/*
 * Reads and maps host files, escapes paths for display, and gathers input of unknown length in
 * memory that is cleared before it is unmapped. map_host_file opens and checks a file, then
 * MappedFile::map maps it and takes a slot in the shared g_guards table, where the SIGBUS handler
 * looks up faults. A lost page reads as zeros and not as an error, so a reader has to ask
 * damaged() after using the bytes and before the mapping is released. Descriptors, mappings and
 * buffers each have one owner, and moving empties the source.
 */
#include "host_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tarnel::tool {
namespace {

// The SIGBUS guard of the mappings: a fault inside one of them (its file lost the page) puts
// zero pages over the rest of that mapping and marks it damaged; any other SIGBUS ends the
// process as if no handler were there. The slots are read by the handler, so they are
// lock-free atomics only.
struct GuardSlot {
  // Zero marks a free slot.
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  // Stays set until guard() hands the slot out again.
  std::atomic<bool> damaged{false};
};
constexpr int kGuardSlots = 64;
GuardSlot g_guards[kGuardSlots];
// A stand-by value until install_guard() asks the system; the masks below need a power of two.
uintptr_t g_page_size = 4096;

void on_sigbus(int sig, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_guards) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= end) continue;
    // With 4096-byte pages, a fault at 0x3a10 gives page 0x3000. Pages before it keep the file's
    // content.
    const uintptr_t page = addr & ~(g_page_size - 1);
    if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      // Set before returning, so the faulting thread, whose read is then repeated on the zero
      // page, can already see the mark.
      slot.damaged.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // SIGBUS is blocked while its handler runs, so the raised signal waits until the return and then
  // ends the process by the default action.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
}

void install_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must precede sigaction(), since the handler computes with the page size.
    g_page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
  });
}

// A free slot guarding [addr, addr + size) rounded to whole pages; -1 when all are taken
// (the mapping then goes unguarded).
int guard(void* addr, size_t size) {
  install_guard();
  const auto begin = reinterpret_cast<uintptr_t>(addr);
  // With 4096-byte pages, a size of 5000 is rounded up to 8192.
  const uintptr_t end = begin + ((size + g_page_size - 1) & ~(g_page_size - 1));
  for (int i = 0; i < kGuardSlots; ++i) {
    uintptr_t expected = 0;
    // The exchange claims the slot in one step, so two threads mapping at once cannot get the same
    // one.
    if (g_guards[i].begin.compare_exchange_strong(expected, begin, std::memory_order_acq_rel)) {
      // Until end is stored the range is empty and matches no fault, so the old mark is cleared
      // before a new one can be set.
      g_guards[i].damaged.store(false, std::memory_order_release);
      g_guards[i].end.store(end, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void unguard(int slot) {
  if (slot < 0) return;
  // begin goes last because it frees the slot; in the other order, this could wipe the end of a
  // new owner.
  g_guards[slot].end.store(0, std::memory_order_release);
  g_guards[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

// Reads errno, so it must be called right after the failed call.
std::unexpected<Failure> host_failure(std::string_view what, const std::string& path) {
  return failed(std::string(what) + " " + path + ": " + system_error(errno));
}

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when none starts there.
size_t utf8_sequence_at(std::string_view text, size_t at) {
  // Plain char may be signed, which would break the comparisons with 0x80 and above.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence.
    return 0;
  }
  // Has to come before the next bytes are read, as the text may end in mid-sequence.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string shown_host_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(path.size());
  const auto escape = [&](unsigned char byte) {
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0xF];
  };
  for (size_t at = 0; at < path.size();) {
    const auto byte = static_cast<unsigned char>(path[at]);
    const size_t length = utf8_sequence_at(path, at);
    if (length == 0) {
      // Only one byte is skipped, so valid text right after a bad byte is still shown as it is.
      escape(byte);
      ++at;
      continue;
    }
    // U+0080 to U+009F, the C1 controls, which some terminals obey as escapes do.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(path[at + 1]) < 0xA0) {
      escape(byte);
      escape(static_cast<unsigned char>(path[at + 1]));
    } else if (byte == '\\') {
      // Doubled so that a backslash and an "n" in a name differ from an escaped newline.
      shown += "\\\\";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else {
      shown.append(path.substr(at, length));
    }
    at += length;
  }
  return shown;
}

bool valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_at(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string system_error(int err) {
  return std::strerror(err);
}

Result<std::vector<uint8_t>> read_host_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked
  // afterwards on the open descriptor.
  UniqueFd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) return failed("open " + path + ": " + system_error(errno));
  struct stat st;
  if (fstat(f.get(), &st) != 0) return failed("stat " + path + ": " + system_error(errno));
  if (!S_ISREG(st.st_mode)) return failed(path + " is not a regular file");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    // The stated size is only a first guess, and a read of 0 marks the end. A 100-byte file fills
    // the vector, grows it to 65636, reads 0 and is cut back to 100.
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t n = read(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read " + path + ": " + system_error(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// --- MappedFile ---------------------------------------------------------------------------

Result<MappedFile> MappedFile::map(int fd, uint64_t size, const std::string& shown) {
  MappedFile out;
  // mmap refuses a length of 0, so an empty file gets no mapping.
  if (size == 0) return out;
  if (size > SIZE_MAX) return failed(shown + " is too large to map");
  void* addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (addr == MAP_FAILED) return host_failure("map", shown);
  // Read front to back by the library's workers: read ahead, and drop pages behind.
  madvise(addr, static_cast<size_t>(size), MADV_SEQUENTIAL);
  out.addr_ = addr;
  out.size_ = static_cast<size_t>(size);
  out.guard_ = guard(addr, out.size_);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(other.addr_), size_(other.size_), guard_(other.guard_) {
  other.addr_ = nullptr;
  other.size_ = 0;
  other.guard_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

bool MappedFile::damaged() const {
  // An unguarded mapping has no mark; a lost page there ends the process.
  return guard_ >= 0 && g_guards[guard_].damaged.load(std::memory_order_acquire);
}

void MappedFile::release() noexcept {
  if (addr_ == nullptr) return;
  // Comes before munmap, as the addresses may be reused at once and a fault there would match this
  // slot.
  unguard(guard_);
  munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
  guard_ = -1;
}

Result<MappedFile> map_host_file(const std::string& path, struct stat& st) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return host_failure("open", path);
  if (fstat(fd.get(), &st) != 0) return host_failure("stat", path);
  if (!S_ISREG(st.st_mode)) return failed(path + " is not a regular file");
  // The mapping outlives the descriptor, which closes on return.
  return MappedFile::map(fd.get(), static_cast<uint64_t>(st.st_size), path);
}

bool unchanged_since(int fd, const struct stat& before) {
  struct stat now;
  // A file that cannot be examined counts as changed.
  if (fstat(fd, &now) != 0) return false;
  return unchanged_since(now, before);
}

bool unchanged_since(const struct stat& now, const struct stat& before) {
  // The change time also catches a same-size rewrite whose modification time was set back.
  return now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// --- GatheredBytes ------------------------------------------------------------------------

GatheredBytes::GatheredBytes(GatheredBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

GatheredBytes& GatheredBytes::operator=(GatheredBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

GatheredBytes::~GatheredBytes() {
  release();
}

void GatheredBytes::release() noexcept {
  if (data_ == nullptr) return;
  // Unlike a plain memset, this is not optimized away before the unmapping.
  explicit_bzero(data_, size_);
  munmap(data_, reserved_);
  data_ = nullptr;
  size_ = 0;
  reserved_ = 0;
}

Result<GatheredBytes> GatheredBytes::read_all(int fd, uint64_t limit, const std::string& name) {
  GatheredBytes out;
  for (;;) {
    if (out.size_ == out.reserved_) {
      // Doubling by mremap moves the pages, it never copies them.
      const size_t grown = out.reserved_ == 0 ? size_t{1} << 20 : out.reserved_ * 2;
      void* addr = out.data_ == nullptr ? mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                        : mremap(out.data_, out.reserved_, grown, MREMAP_MAYMOVE);
      // A failed mremap leaves the old block in place, and the destructor of out still clears and
      // frees it.
      if (addr == MAP_FAILED) return failed("memory for " + name + ": " + system_error(errno));
      out.data_ = static_cast<uint8_t*>(addr);
      out.reserved_ = grown;
      madvise(out.data_, out.reserved_, MADV_DONTDUMP);
    }
    const ssize_t n = read(fd, out.data_ + out.size_, out.reserved_ - out.size_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return host_failure("read", name);
    if (n == 0) return out;
    out.size_ += static_cast<size_t>(n);
    // Exactly limit bytes are accepted; one more fails.
    if (out.size_ > limit) {
      return failed(name + " holds more than " + std::to_string(limit) + " bytes");
    }
  }
}

}  // namespace tarnel::tool
