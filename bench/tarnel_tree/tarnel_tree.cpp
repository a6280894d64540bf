// The engine's side of bench/compare: imports a host directory into a new password-protected
// file tarnel, reopens it and extracts it to a new directory, and replaces one small file with
// its current host content and commits. It prints its timings as one line of CSV. With
// --contact-key the tarnel has a contact slot instead (the key pair is made at the import and
// kept in that file, 0600), as `age -r` encrypts for a recipient.
//
//   tarnel_tree (--password-fd N | --password-file PATH | --contact-key PATH) --tarnel FILE
//               [--source DIR] [--import] [--extract DEST] [--change RELPATH] [--csv-header]
//
// The steps run in the order import, extract, change; each opens the tarnel afresh, so that
// one process per step measures the same thing as one process for all of them.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files up to this size are read into one reused buffer; larger ones are mapped, so that the
// driver holds no second copy of a large file while the engine frames it.
constexpr uint64_t kMappedFileThreshold = uint64_t{1} << 20;
// A password longer than this is refused rather than truncated.
constexpr size_t kMaxPasswordBytes = 4096;
constexpr uint64_t kUnlimited = ~uint64_t{0};
// Mode bits a tarnel entry keeps: the permission bits without set-id and sticky bits.
constexpr uint32_t kPermissionBits = 0777;

struct Args {
  int password_fd = -1;
  std::string password_file;
  // With a contact key instead of a password: the tarnel has one contact slot, as `age -r`
  // encrypts for a recipient, so no password derivation is timed.
  std::string contact_key;
  std::string tarnel;
  std::string source;
  bool import = false;
  std::string extract_to;
  std::string change;
  bool header = false;
};

// What one run measured; a step that did not run leaves its fields unset.
struct Timings {
  uint64_t entries = 0;
  uint64_t source_bytes = 0;
  uint64_t skipped = 0;
  std::optional<double> create_s, add_s, commit_s, import_s;
  std::optional<uint64_t> tarnel_bytes;
  std::optional<double> open_s, extract_s, extract_total_s;
  std::optional<double> change_open_s, change_add_s, change_commit_s, change_s;
  std::optional<uint64_t> change_bytes_written;
  std::optional<int64_t> change_growth_bytes;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tarnel_tree: %s\n", what.c_str());
  // Not exit(): the tree reader's threads may still be reading, and nothing of the process has
  // to be torn down for it to end.
  std::_Exit(1);
}

[[noreturn]] void fail(const std::string& step, const Error& e) {
  fail(step + ": " + e.message());
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tarnel_tree (--password-fd N | --password-file PATH | --contact-key PATH)\n"
               "                   --tarnel FILE\n"
               "                   [--source DIR] [--import] [--extract DEST] [--change RELPATH]\n"
               "                   [--csv-header]\n");
  std::exit(2);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Args parse_args(int argc, char** argv) {
  Args a;
  std::vector<std::string_view> v(argv + 1, argv + argc);
  for (size_t i = 0; i < v.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= v.size()) usage();
      return std::string(v[++i]);
    };
    if (v[i] == "--password-fd") {
      const std::string text = value();
      char* end = nullptr;
      errno = 0;
      const long fd = std::strtol(text.c_str(), &end, 10);
      if (errno != 0 || end == text.c_str() || *end != '\0' || fd < 0 || fd > 65535) usage();
      a.password_fd = static_cast<int>(fd);
    } else if (v[i] == "--password-file") {
      a.password_file = value();
    } else if (v[i] == "--contact-key") {
      a.contact_key = value();
    } else if (v[i] == "--tarnel") {
      a.tarnel = value();
    } else if (v[i] == "--source") {
      a.source = value();
    } else if (v[i] == "--import") {
      a.import = true;
    } else if (v[i] == "--extract") {
      a.extract_to = value();
    } else if (v[i] == "--change") {
      a.change = value();
    } else if (v[i] == "--csv-header") {
      a.header = true;
    } else {
      usage();
    }
  }
  const int key_sources = (a.password_fd >= 0 ? 1 : 0) + (a.password_file.empty() ? 0 : 1) +
                          (a.contact_key.empty() ? 0 : 1);
  const bool any_step = a.import || !a.extract_to.empty() || !a.change.empty();
  if (key_sources != 1 || a.tarnel.empty() || !any_step) usage();
  if ((a.import || !a.change.empty()) && a.source.empty()) usage();
  // A tarnel opened by a contact key is read-only: there is no change to time.
  if (!a.contact_key.empty() && !a.change.empty()) usage();
  return a;
}

// Closes the descriptor it owns.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads until size bytes are in or the input ends: how many came, or nothing on an error
// (errno tells which).
std::optional<size_t> read_up_to(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t n = 0;
  while (n < size) {
    const ssize_t got = ::read(fd, bytes + n, size - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return n;
}

// The password as the file or descriptor holds it, without one trailing line end. The bytes
// pass through one stack buffer that is wiped before return.
page_api::SecureString read_password(const Args& a) {
  std::optional<Fd> opened;
  int fd = a.password_fd;
  if (fd < 0) {
    opened.emplace(::open(a.password_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (opened->get() < 0) fail("cannot open the password file: " + std::string(strerror(errno)));
    fd = opened->get();
  }
  std::array<char, kMaxPasswordBytes + 1> buf{};
  const std::optional<size_t> got = read_up_to(fd, buf.data(), buf.size());
  if (!got) {
    explicit_bzero(buf.data(), buf.size());
    fail("cannot read the password: " + std::string(strerror(errno)));
  }
  size_t n = *got;
  if (n > kMaxPasswordBytes) {
    explicit_bzero(buf.data(), buf.size());
    fail("the password is longer than 4096 bytes");
  }
  if (n > 0 && buf[n - 1] == '\n') --n;
  if (n > 0 && buf[n - 1] == '\r') --n;
  auto pw = page_api::SecureString::try_from_slice(std::string_view(buf.data(), n));
  explicit_bzero(buf.data(), buf.size());
  if (!pw) fail("the password is not valid UTF-8 or secure memory refused it");
  if (pw->empty()) fail("the password is empty");
  return std::move(*pw);
}

// The longest contact key file read; a private key record is far shorter.
constexpr size_t kMaxContactKeyBytes = 16384;

// The key pair of --contact-key, from its file. An import makes the pair and writes its private
// key record there first (a new file, 0600) when there is none, before any clock starts: a
// recipient's key exists before anything is encrypted for it.
keys::ContactKeyPair contact_key_pair(const std::string& path, bool may_make) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0 && errno == ENOENT && may_make) {
    auto made = keys::ContactKeyPair::generate();
    if (!made) fail("contact key", made.error());
    auto record = made->private_key_record();
    if (!record) fail("contact key", record.error());
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) fail("cannot create " + path + ": " + strerror(errno));
    auto written = record->with_bytes([&](std::span<const uint8_t> bytes) {
      size_t n = 0;
      while (n < bytes.size()) {
        const ssize_t put = ::write(out.get(), bytes.data() + n, bytes.size() - n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        n += static_cast<size_t>(put);
      }
      return true;
    });
    if (!written || !*written) fail("cannot write " + path);
    return std::move(*made);
  }
  if (fd.get() < 0) fail("cannot open " + path + ": " + strerror(errno));
  std::array<uint8_t, kMaxContactKeyBytes + 1> buf{};
  const size_t n = read_up_to(fd.get(), buf.data(), buf.size()).value_or(buf.size());
  auto record = n <= kMaxContactKeyBytes
                    ? page_api::SecureVec::try_from_slice(std::span(buf.data(), n))
                    : page_api::PageResult<page_api::SecureVec>();
  explicit_bzero(buf.data(), buf.size());
  if (n > kMaxContactKeyBytes || !record) fail("cannot read the contact key " + path);
  auto pair = keys::ContactKeyPair::from_private_key_record(std::move(*record));
  if (!pair) fail("contact key " + path, pair.error());
  return std::move(*pair);
}

// How the steps lock and unlock the tarnel: its password, or a contact key pair.
struct Access {
  std::optional<page_api::SecureString> password;
  std::optional<keys::ContactKeyPair> contact;

  TarnelProtection protection() const {
    if (contact) return TarnelProtection::contact(std::nullopt, contact->public_key());
    return TarnelProtection::password(*password);
  }
  // A pair is taken whole by an open; a step that did not make it reads its file.
  TarnelOpen opening(const Args& a) {
    if (password) return TarnelOpen::password(*password);
    if (!contact) return TarnelOpen::contact(contact_key_pair(a.contact_key, false));
    keys::ContactKeyPair pair = std::move(*contact);
    contact.reset();
    return TarnelOpen::contact(std::move(pair));
  }
};

// A read-only private mapping of a whole host file, unmapped on destruction.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    addr_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr_ == MAP_FAILED) {
      addr_ = nullptr;
      return;
    }
    ::madvise(addr_, size, MADV_SEQUENTIAL);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  bool ok() const noexcept { return addr_ != nullptr; }
  std::span<const uint8_t> bytes() const noexcept {
    return {static_cast<const uint8_t*>(addr_), size_};
  }

 private:
  void* addr_ = nullptr;
  size_t size_;
};

// Writes one byte of every page. On some virtual machines memory that the kernel faulted in
// (a read() into fresh memory) costs a second, slower fault at its first use from user space,
// on whichever thread that is (here: a compression worker); faulting it in here, on the
// reading thread, avoids that.
void touch_pages(std::span<uint8_t> bytes) {
  constexpr size_t kPage = 4096;
  for (size_t i = 0; i < bytes.size(); i += kPage)
    static_cast<volatile uint8_t*>(bytes.data())[i] = 0;
}

// Reads exactly out.size() bytes; a file that is shorter now than it was is an error.
bool read_exact(int fd, std::span<uint8_t> out) {
  return read_up_to(fd, out.data(), out.size()) == out.size();
}

// The tarnel path of a path relative to the tree's root. Built by appending, which also keeps
// g++ 12 from a false -Wrestrict on "/" + string.
std::string absolute_text(const fs::path& relative) {
  std::string text = "/";
  text += relative.generic_string();
  return text;
}

TarnelPath tarnel_path_of(const fs::path& relative) {
  auto p = TarnelPath::from_api(absolute_text(relative), false);
  if (!p) fail("path " + relative.string(), p.error());
  return std::move(*p);
}

// Adds the host file at host as path, replacing what is there when replace is set; buffer is
// reused across calls for small files. Returns the file's size.
uint64_t add_host_file(TarnelCore& t, const std::string& host, const TarnelPath& path, bool replace,
                       page_api::ZeroizingBuffer& buffer) {
  Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0) fail("cannot open " + host + ": " + strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot stat " + host + ": " + strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint32_t mode = static_cast<uint32_t>(st.st_mode) & kPermissionBits;
  Status added;
  if (size > kMappedFileThreshold) {
    Mapping map(fd.get(), static_cast<size_t>(size));
    if (!map.ok()) fail("cannot map " + host + ": " + strerror(errno));
    added = t.add_file_with_permissions(path, map.bytes(), mode, replace);
  } else {
    if (buffer.capacity() < size) buffer.reserve(static_cast<size_t>(kMappedFileThreshold));
    std::span<uint8_t> out(buffer.data(), static_cast<size_t>(size));
    if (!read_exact(fd.get(), out)) fail("cannot read " + host + " (did it change?)");
    added = t.add_file_with_permissions(path, out, mode, replace);
  }
  if (!added) fail("add " + path.text(), added.error());
  return size;
}

uint64_t file_size_or_fail(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("cannot stat " + path + ": " + strerror(errno));
  return static_cast<uint64_t>(st.st_size);
}

// The bytes this process (and its reaped children) handed to write calls so far.
uint64_t bytes_written_so_far() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  uint64_t wchar = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    if (std::sscanf(line, "wchar: %llu", &v) == 1) wchar = v;
  }
  std::fclose(f);
  return wchar;
}

// Adds a host symlink whose relative target stays inside the tree; anything else is skipped.
bool add_host_symlink(Tarnel& t, const fs::path& host, const fs::path& relative) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(host, ec);
  if (ec || target.empty() || target.is_absolute()) return false;
  const fs::path resolved = (relative.parent_path() / target).lexically_normal();
  if (resolved.empty() || *resolved.begin() == "..") return false;
  auto to = TarnelPath::from_api(absolute_text(resolved), false);
  if (!to) return false;
  auto added = t.add_symlink(tarnel_path_of(relative), *to, false);
  if (!added) fail("symlink " + relative.string(), added.error());
  return true;
}

// One entry of the source tree as the reader thread found it: a small file comes with its
// bytes, a large one is mapped by the importing thread when its turn comes.
struct TreeItem {
  enum class Kind : uint8_t { Directory, SmallFile, LargeFile, Symlink, Other, Failed };
  Kind kind = Kind::Other;
  fs::path host;
  fs::path relative;
  // A file's tarnel path, made by the thread that read it, so that the importing thread only
  // adds.
  std::optional<TarnelPath> path;
  uint32_t mode = 0;
  page_api::ZeroizingBuffer data;
  std::string error;  // for Failed
};

// Walks the tree in preorder and reads the small files ahead of the importing thread, on a few
// threads (opening and reading many small files is bound by system calls), so that host I/O
// overlaps the engine's work (and the key derivation of the create), as a careful host would
// arrange it. Entries come out in walk order; at most kReadAheadBytes of file content and
// kReadAheadItems entries wait.
class TreeReader {
 public:
  static constexpr uint64_t kReadAheadBytes = uint64_t{32} << 20;
  static constexpr size_t kReadAheadItems = 8192;
  static constexpr size_t kReaders = 3;

  explicit TreeReader(fs::path root) : root_(std::move(root)) {
    prefix_ = root_.native();
    if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
    walker_ = std::jthread([this] { walk(); });
    for (size_t i = 0; i < kReaders; ++i)
      readers_.emplace_back([this] { read_files(); });
  }
  ~TreeReader() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    readers_.clear();  // joins
  }

  // The next entry, or nullopt after the last.
  std::optional<TreeItem> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return slots_.empty() ? walked_ : slots_.front().state == Slot::State::Ready;
    });
    if (slots_.empty()) return std::nullopt;
    TreeItem item = std::move(slots_.front().item);
    slots_.pop_front();
    ++popped_;
    queued_bytes_ -= item.data.size();
    changed_.notify_all();
    return item;
  }

 private:
  struct Slot {
    enum class State : uint8_t { Unread, Reading, Ready };
    TreeItem item;
    State state = State::Ready;
  };

  void push(TreeItem item, Slot::State state) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_.size() < kReadAheadItems || stopped_; });
    slots_.push_back(Slot{std::move(item), state});
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    walked_ = true;
    changed_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Hands the error to the importing thread in place of the rest of the tree.
  void stop_with(std::string what) {
    TreeItem item;
    item.kind = TreeItem::Kind::Failed;
    item.error = std::move(what);
    push(std::move(item), Slot::State::Ready);
    finish();
  }

  void walk() {
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::none, ec);
    if (ec) return stop_with("cannot list " + root_.string() + ": " + ec.message());
    for (; !stopped() && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return stop_with("cannot list " + root_.string() + ": " + ec.message());
      TreeItem item;
      item.host = it->path();
      // The walk names every entry as the root joined with the names below it.
      const std::string& native = it->path().native();
      item.relative = native.starts_with(prefix_) ? fs::path(native.substr(prefix_.size()))
                                                  : it->path().lexically_relative(root_);
      const auto status = it->symlink_status(ec);
      if (ec) return stop_with("cannot stat " + it->path().string() + ": " + ec.message());
      item.mode = static_cast<uint32_t>(status.permissions()) & kPermissionBits;
      auto state = Slot::State::Ready;
      if (fs::is_directory(status)) {
        item.kind = TreeItem::Kind::Directory;
      } else if (fs::is_symlink(status)) {
        item.kind = TreeItem::Kind::Symlink;
      } else if (fs::is_regular_file(status)) {
        state = Slot::State::Unread;
      }
      push(std::move(item), state);
    }
    finish();
  }

  // Takes the first file nobody reads yet, reads it without the lock and hands it back; the
  // slot stays where it is meanwhile (a deque keeps its elements in place when it grows or
  // shrinks at its ends, and the importing thread takes only ready slots).
  void read_files() {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          if (stopped_) return true;
          if (queued_bytes_ >= kReadAheadBytes) return false;
          slot = first_unread();
          return slot != nullptr || walked_;
        });
        if (stopped_ || slot == nullptr) return;
        slot->state = Slot::State::Reading;
      }
      std::string error = read_small(slot->item);
      if (error.empty()) {
        auto path = TarnelPath::from_api(absolute_text(slot->item.relative), false);
        if (path) {
          slot->item.path.emplace(std::move(*path));
        } else {
          error = "path " + slot->item.relative.string() + ": " + path.error().message();
        }
      }
      if (!error.empty()) {
        slot->item.kind = TreeItem::Kind::Failed;
        slot->item.error = std::move(error);
      }
      std::lock_guard lock(mutex_);
      slot->state = Slot::State::Ready;
      queued_bytes_ += slot->item.data.size();
      changed_.notify_all();
    }
  }
  Slot* first_unread() {
    // Everything before scan_ is taken already.
    for (uint64_t i = std::max(scan_, popped_); i < popped_ + slots_.size(); ++i) {
      Slot& slot = slots_[static_cast<size_t>(i - popped_)];
      if (slot.state == Slot::State::Unread) {
        scan_ = i + 1;
        return &slot;
      }
    }
    scan_ = popped_ + slots_.size();
    return nullptr;
  }

  // Reads a file of at most kMappedFileThreshold bytes into the item; a larger one is left to
  // the importing thread. Returns an error text, empty on success.
  static std::string read_small(TreeItem& item) {
    const std::string host = item.host.string();
    Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0) return "cannot open " + host + ": " + strerror(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return "cannot stat " + host + ": " + strerror(errno);
    item.mode = static_cast<uint32_t>(st.st_mode) & kPermissionBits;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kMappedFileThreshold) {
      item.kind = TreeItem::Kind::LargeFile;
      return {};
    }
    item.kind = TreeItem::Kind::SmallFile;
    item.data = page_api::ZeroizingBuffer::uninitialized(static_cast<size_t>(size));
    touch_pages(item.data.span());
    if (!read_exact(fd.get(), item.data.span())) return "cannot read " + host + " (did it change?)";
    return {};
  }

  fs::path root_;
  std::string prefix_;  // the root's text, ending in "/"
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
  uint64_t popped_ = 0;  // slots taken by the importing thread so far
  uint64_t scan_ = 0;    // no slot before this (counted from the first ever) is unread
  uint64_t queued_bytes_ = 0;
  bool walked_ = false;
  bool stopped_ = false;
  // Last: they start once everything they use exists, and stop before it goes.
  std::jthread walker_;
  std::vector<std::jthread> readers_;
};

void run_import(const Args& a, const Access& access, const keys::OwnerSigningKeyPair& signing,
                Timings& out) {
  const fs::path root(a.source);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) fail(a.source + " is not a directory");
  page_api::ZeroizingBuffer buffer;

  const auto start = Clock::now();
  TreeReader reader(root);
  // Staged, as a creation with content is made: the file appears with its content in one
  // commit, and the slot's key derivation runs beside the adds.
  auto created = Tarnel::create_file_staged(a.tarnel, access.protection(), signing);
  if (!created) fail("create " + a.tarnel, created.error());
  std::optional<Tarnel> t(std::move(*created));
  out.create_s = seconds_since(start);

  const auto add_start = Clock::now();
  t->set_workload_profile(storage::WorkloadProfile::BulkImport);
  t->set_worker_policy(storage::WorkerPolicy::automatic());
  // Preorder: every directory is added before anything inside it.
  while (auto item = reader.next()) {
    using Kind = TreeItem::Kind;
    if (item->kind == Kind::Failed) fail(item->error);
    if (item->kind == Kind::Directory) {
      const TarnelPath path = tarnel_path_of(item->relative);
      if (auto r = t->create_dir(path, false); !r) fail("mkdir " + path.text(), r.error());
      if (auto r = t->set_permissions(path, item->mode); !r)
        fail("chmod " + path.text(), r.error());
    } else if (item->kind == Kind::SmallFile) {
      const TarnelPath& path = *item->path;
      out.source_bytes += item->data.size();
      if (auto r =
              t->add_owned_file_with_permissions(path, std::move(item->data), item->mode, false);
          !r) {
        fail("add " + path.text(), r.error());
      }
    } else if (item->kind == Kind::LargeFile) {
      out.source_bytes += add_host_file(*t, item->host.string(), *item->path, false, buffer);
    } else if (item->kind == Kind::Symlink) {
      if (!add_host_symlink(*t, item->host, item->relative)) {
        ++out.skipped;
        continue;
      }
    } else {
      ++out.skipped;  // devices, sockets and pipes have no tarnel entry
      continue;
    }
    ++out.entries;
  }
  out.add_s = seconds_since(add_start);

  const auto commit_start = Clock::now();
  if (auto r = t->commit(); !r) fail("commit", r.error());
  if (auto r = t->publish_created_file(); !r) fail("publish " + a.tarnel, r.error());
  t.reset();  // releases the lock and the handle's memory inside the measured time
  out.commit_s = seconds_since(commit_start);
  out.import_s = seconds_since(start);
  out.tarnel_bytes = file_size_or_fail(a.tarnel);
}

void run_extract(const Args& a, Access& access, Timings& out) {
  const auto start = Clock::now();
  auto opened = Tarnel::open(a.tarnel, access.opening(a));
  if (!opened) fail("open " + a.tarnel, opened.error());
  out.open_s = seconds_since(start);

  const auto extract_start = Clock::now();
  opened->set_workload_profile(storage::WorkloadProfile::ExtractMany);
  opened->set_worker_policy(storage::WorkerPolicy::automatic());
  const ExtractOptions options{kUnlimited, kUnlimited, kUnlimited, true, true, false};
  if (auto r = opened->extract_to_directory(a.extract_to, options); !r) {
    fail("extract to " + a.extract_to, r.error());
  }
  out.extract_s = seconds_since(extract_start);
  out.extract_total_s = seconds_since(start);
}

void run_change(const Args& a, Access& access, const keys::OwnerSigningKeyPair& signing,
                Timings& out) {
  const fs::path relative = fs::path(a.change).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    fail("--change needs a path relative to the source directory");
  }
  const TarnelPath path = tarnel_path_of(relative);
  const std::string host = (fs::path(a.source) / relative).string();
  page_api::ZeroizingBuffer buffer;
  const uint64_t size_before = file_size_or_fail(a.tarnel);
  const uint64_t written_before = bytes_written_so_far();

  const auto start = Clock::now();
  auto opened = Tarnel::open_for_write(a.tarnel, access.opening(a), signing);
  if (!opened) fail("open for write " + a.tarnel, opened.error());
  std::optional<Tarnel> t(std::move(*opened));
  out.change_open_s = seconds_since(start);

  const auto add_start = Clock::now();
  add_host_file(*t, host, path, true, buffer);
  out.change_add_s = seconds_since(add_start);

  const auto commit_start = Clock::now();
  if (auto r = t->commit(); !r) fail("commit", r.error());
  t.reset();
  out.change_commit_s = seconds_since(commit_start);
  out.change_s = seconds_since(start);
  out.change_bytes_written = bytes_written_so_far() - written_before;
  out.change_growth_bytes =
      static_cast<int64_t>(file_size_or_fail(a.tarnel)) - static_cast<int64_t>(size_before);
}

std::string field(const std::optional<double>& v) {
  if (!v) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", *v);
  return text;
}

template <class T>
std::string field(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string();
}

void print_csv(const Args& a, const Timings& t) {
  if (a.header) {
    std::printf(
        "entries,source_bytes,skipped,create_s,add_s,commit_s,import_s,tarnel_bytes,open_s,"
        "extract_s,extract_total_s,change_open_s,change_add_s,change_commit_s,change_s,"
        "change_bytes_written,change_growth_bytes,peak_rss_kib\n");
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const std::string fields[] = {
      std::to_string(t.entries),
      std::to_string(t.source_bytes),
      std::to_string(t.skipped),
      field(t.create_s),
      field(t.add_s),
      field(t.commit_s),
      field(t.import_s),
      field(t.tarnel_bytes),
      field(t.open_s),
      field(t.extract_s),
      field(t.extract_total_s),
      field(t.change_open_s),
      field(t.change_add_s),
      field(t.change_commit_s),
      field(t.change_s),
      field(t.change_bytes_written),
      field(t.change_growth_bytes),
      std::to_string(ru.ru_maxrss),
  };
  std::string line = fields[0];
  for (size_t i = 1; i < std::size(fields); ++i)
    line += "," + fields[i];
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  Access access;
  if (args.contact_key.empty()) {
    access.password.emplace(read_password(args));
  } else if (args.import) {
    access.contact.emplace(contact_key_pair(args.contact_key, true));
  }
  Timings timings;
  // Made before any clock starts: a user's owner key would already exist.
  std::optional<keys::OwnerSigningKeyPair> signing;
  if (args.import || !args.change.empty()) {
    auto generated = keys::OwnerSigningKeyPair::generate();
    if (!generated) fail("owner signing key", generated.error());
    signing.emplace(std::move(*generated));
  }
  if (args.import) run_import(args, access, *signing, timings);
  if (!args.extract_to.empty()) run_extract(args, access, timings);
  if (!args.change.empty()) run_change(args, access, *signing, timings);
  print_csv(args, timings);
  return 0;
}
