/*
 * Guards a path across processes with an advisory lock on a lock file beside it, and lets a thread
 * that holds the lock take it again without touching the file. A process-wide table counts guards
 * by thread and canonical key: the first guard opens, locks and fills the file, while nested ones
 * carry no descriptor. A waiter polls until its timeout and quotes the holder's record in the
 * error. acquire_for_writer sets a writer's mark before it calls acquire, and release takes back
 * the mark, the count and the descriptor.
 */
#include "tarnel_api/storage/file_lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/unicode.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "tarnel_api/storage/storage.h"

namespace tarnel::storage {

std::string_view scope_text(LockScope scope) noexcept {
  return scope == LockScope::Vault ? "vault" : "tarnel";
}

namespace {

// __extension__ keeps pedantic builds from warning about this non-standard type.
__extension__ typedef unsigned __int128 U128;

// Each thread's id for the re-entrancy counts; never reused, unlike std::thread::id, so a
// guard outliving its thread cannot make a later thread look re-entrant.
uint64_t this_thread_uid() {
  // Relaxed order is enough: only the uniqueness of each number matters, and no other data is
  // published through it.
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t uid = next.fetch_add(1, std::memory_order_relaxed);
  return uid;
}

// The live guards per (thread, lock key). One process-wide table, so that a guard released
// on another thread (a store copy handed to a worker) still decrements its own thread's count.
// Orders (thread, key) pairs whether the key is held or only viewed: a guard's release looks
// its key up without building a string, since it runs where nothing may fail.
struct ThreadKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
using ThreadKey = std::pair<uint64_t, std::string_view>;

struct ThreadLocks {
  std::mutex mutex;
  std::map<std::pair<uint64_t, std::string>, uint64_t, ThreadKeyLess> counts;
  // The (thread, key) pairs whose guards include a writer's.
  std::set<std::pair<uint64_t, std::string>, ThreadKeyLess> writers;
};
ThreadLocks& thread_locks() {
  static ThreadLocks locks;
  return locks;
}

// Adds one guard; returns the count before.
uint64_t count_up(uint64_t thread, const std::string& key) {
  ThreadLocks& t = thread_locks();
  std::lock_guard<std::mutex> g(t.mutex);
  // A new pair starts at 0, so a result of 0 tells the caller that it is the first guard and must
  // take the file lock itself or count down again.
  uint64_t& c = t.counts[{thread, key}];
  uint64_t before = c;
  // Stops at the maximum, since wrapping to 0 would make a held key look free.
  if (c != UINT64_MAX) ++c;
  return before;
}

// Marks the thread's hold on key as a writer's; false when a writer holds it already.
bool mark_writer(uint64_t thread, const std::string& key) {
  ThreadLocks& t = thread_locks();
  std::lock_guard<std::mutex> g(t.mutex);
  // The set refuses a second equal pair, so testing and marking are one step under the mutex.
  return t.writers.emplace(thread, key).second;
}

void unmark_writer(uint64_t thread, const std::string& key) noexcept {
  ThreadLocks& t = thread_locks();
  std::lock_guard<std::mutex> g(t.mutex);
  if (auto it = t.writers.find(ThreadKey{thread, key}); it != t.writers.end()) t.writers.erase(it);
}

// Takes one guard away; true when it was the last.
bool count_down(uint64_t thread, const std::string& key) noexcept {
  ThreadLocks& t = thread_locks();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.counts.find(ThreadKey{thread, key});
  // A pair that is not in the table counts as the last guard, so the caller goes on to unlock.
  if (it == t.counts.end()) return true;
  if (it->second > 1) {
    --it->second;
    return false;
  }
  t.counts.erase(it);
  return true;
}

// Creates dir and its missing ancestors (0700); the system's text on failure.
Status create_directories(const std::string& dir) {
  // parent_of returns an empty string for a bare file name, which lies in the current directory;
  // there is nothing to make.
  if (dir.empty()) return {};
  if (auto st = platform::entry_info(platform::kCurrentDirectory, dir.c_str(), true)) {
    if (st->kind == platform::FileKind::Directory) return {};
    return std::unexpected(Error::io(os_error_text(ENOTDIR)));
  }
  // Ancestors come first: for "/a/b" the call for "/a" runs before "/a/b" is made. The recursion
  // ends at the first existing entry, at the root, or at a relative path's first component.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = create_directories(dir.substr(0, slash));
    if (!parent) return parent;
  }
  // EEXIST is accepted because another process may make the same directory between the check above
  // and this call.
  if (const int err = platform::make_directory(platform::kCurrentDirectory, dir.c_str(), 0700);
      err != 0 && err != EEXIST) {
    return std::unexpected(Error::io(os_error_text(err)));
  }
  return {};
}

// "box" gives an empty string, "/box" gives "/" and "/data/box" gives "/data".
std::string parent_of(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The name of the final component, or empty when the path ends in "..", ".", "/" or nothing.
std::string_view final_name(std::string_view path) {
  // One character is kept, so "///" shrinks to "/", whose part after the slash is empty.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == "." || name == "/") return {};
  return name;
}

// Joins and normalises components lexically: repeated separators, "." and a trailing
// separator vanish; ".." drops the previous component.
std::string lexical_normal(std::string_view absolute) {
  // "/a/./b//../c/" keeps a, skips ".", adds b, skips the empty part, drops b again at ".." and
  // adds c, giving "/a/c". A ".." with nothing before it is ignored, so the result never climbs
  // above the root.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string_view::npos) j = absolute.size();
    std::string_view part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string absolute_of(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  auto cwd = platform::current_directory();
  // Without a current directory the path is returned as it came, still relative.
  if (!cwd) return std::string(path);
  std::string out = std::move(*cwd);
  out += '/';
  out += path;
  return out;
}

// The real path of dir. Where dir does not exist yet, its longest existing ancestor is resolved
// and the rest appended: the missing part holds no link, so the key stays the same once the
// directories are made.
std::string resolved_directory(const std::string& dir) {
  // With only "/data" existing, "/data/new/sub" moves "sub" and then "new" from head to tail, and
  // the result is the real path of "/data" followed by "/new/sub".
  std::string head = dir;
  std::string tail;
  for (;;) {
    if (auto real = platform::real_path(head.c_str())) {
      // If head resolved to "/", the join starts with two slashes; lexical_normal folds them into
      // one.
      return tail.empty() ? std::move(*real) : lexical_normal(*real + "/" + tail);
    }
    size_t slash = head.find_last_of('/');
    // No ancestor of a relative path could be resolved, so the key rests on the spelling alone.
    if (slash == std::string::npos) return lexical_normal(dir);
    std::string name = head.substr(slash + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

// The first variable that is set to valid UTF-8 wins. Other bytes are passed over because
// read_record rejects a record that is not valid UTF-8.
std::string user_name() {
  for (const char* var : {"USER", "USERNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && crypto::is_valid_utf8(v)) return v;
  }
  return "unknown";
}

std::string executable_path() {
  return platform::executable_path().value_or("unknown");
}

// std::to_string has no overload for this type. The largest value has 39 digits, so the buffer
// holds any of them; they are produced last digit first and then copied in reverse.
std::string u128_text(U128 v) {
  if (v == 0) return "0";
  char digits[40];
  size_t n = 0;
  while (v != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  while (n > 0)
    out += digits[--n];
  return out;
}

// One key=value pair per line, the form metadata_value reads back. holder_text depends on the
// names pid and created_unix_ms, so they must change together.
std::string record_text(LockScope scope, std::string_view target) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  U128 ms = 0;
  // A clock set before 1970 is recorded as 0, since a negative count would become a huge unsigned
  // one. Otherwise 1700000000 s and 250000000 ns give 1700000000250.
  if (ts.tv_sec >= 0) {
    ms = static_cast<U128>(ts.tv_sec) * 1000 + static_cast<U128>(ts.tv_nsec) / 1'000'000;
  }
  std::string r;
  r += "scope=";
  r += scope_text(scope);
  r += "\ntarget=";
  r += target;
  r += "\npid=" + std::to_string(platform::process_id());
  r += "\nuser=" + user_name();
  r += "\nexe=" + executable_path();
  r += "\ncreated_unix_ms=" + u128_text(ms) + "\n";
  return r;
}

// An unsigned decimal with one optional leading '+', fitting the type's bits.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const T max = static_cast<T>(~static_cast<T>(0));
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    // Tests for overflow before multiplying. For 64 bits, 1844674407370955161 followed by 5 just
    // fits, while a following 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (max - d) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

// Fills up to the width but never cuts, so a five-digit year stays whole.
std::string pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width)
    s.insert(s.begin(), '0');
  return s;
}

std::optional<std::string> read_record(const std::string& lock_path) {
  // A record is a few hundred bytes.
  auto text = platform::read_file_up_to(lock_path.c_str(), size_t{1} << 20);
  if (!text || !crypto::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

namespace file_lock {

// "/data/box" and "/data/box/" both give "/data/.box.lock", and a bare "box" gives ".box.lock". A
// path without a usable final name just gets ".lock" appended, so "/" becomes "/.lock".
std::string lock_path_for(std::string_view path) {
  std::string_view name = final_name(path);
  if (name.empty()) return std::string(path) + ".lock";
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  size_t slash = trimmed.find_last_of('/');
  std::string dir =
      slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash + 1));
  return dir + "." + std::string(name) + ".lock";
}

// Only the directory is resolved; the final name is kept as written, so the file need not exist
// and a link in its place is not followed. Two spellings of one directory thus share a key. The
// guards pass the lock file's path here, not the target's, and a new caller must do the same to
// meet their counts.
std::string canonical_lock_key(std::string_view path) {
  std::string absolute = absolute_of(path);
  std::string_view name = final_name(absolute);
  if (name.empty()) return resolved_directory(absolute);
  std::string_view trimmed = absolute;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  std::string dir = resolved_directory(parent_of(trimmed));
  // The root already ends in a slash.
  if (dir != "/") dir += '/';
  return dir + std::string(name);
}

std::optional<std::string> metadata_value(std::string_view record, std::string_view key) {
  size_t i = 0;
  while (i <= record.size()) {
    size_t j = record.find('\n', i);
    if (j == std::string_view::npos) j = record.size();
    std::string_view line = record.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The '=' must follow the key at once, so "pid" does not match "pid2=7". The first matching
    // line wins, and its value may be empty or contain further '=' signs.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (j == record.size()) break;
    i = j + 1;
  }
  return std::nullopt;
}

// Absent, malformed and overflowing text all give the default. "0" is a valid value and means a
// single try without waiting.
uint64_t parse_timeout_ms(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultTimeoutMs;
  auto v = parse_unsigned<uint64_t>(*text);
  return v ? *v : kDefaultTimeoutMs;
}

uint64_t timeout_from_environment() {
  const char* v = std::getenv("TARNEL_LOCK_TIMEOUT_MS");
  if (v == nullptr || !crypto::is_valid_utf8(v)) return kDefaultTimeoutMs;
  return parse_timeout_ms(std::string_view(v));
}

std::string render_unix_ms(std::string_view value) {
  auto ms = parse_unsigned<U128>(value);
  if (!ms) return std::string(value);
  // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
  U128 secs128 = *ms / 1000 + (*ms % 1000 >= 500 ? 1 : 0);
  constexpr U128 kMax = 9'223'372'036'854'775'807;
  // Capped before the cast so that the signed value cannot turn negative; text that is not a
  // number was already returned unchanged above.
  int64_t secs = static_cast<int64_t>(secs128 > kMax ? kMax : secs128);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Days to a proleptic Gregorian date (the era-based civil-from-days conversion).
  int64_t z = days + 719468;
  // Years are counted from March here, which puts the leap day last; month and year are shifted
  // back at the end. For 951782400000 ms, days is 11016 and z 730484, giving era 4, doe 146096,
  // yoe 399, doy 365 and mp 11: the date 2000-02-29.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // No time zone is applied, so the text is in UTC.
  return pad(year, 4) + "-" + pad(month, 2) + "-" + pad(day, 2) + " " + pad(rem / 3600, 2) + ":" +
         pad(rem % 3600 / 60, 2) + ":" + pad(rem % 60, 2);
}

// Begins with a space because it is appended to "is locked". Without a record it is empty, and a
// field the record lacks reads "unknown".
std::string holder_text(std::optional<std::string_view> record) {
  if (!record) return {};
  std::string pid = metadata_value(*record, "pid").value_or("unknown");
  auto created = metadata_value(*record, "created_unix_ms");
  std::string since = created ? render_unix_ms(*created) : "unknown";
  return " by pid " + pid + " since " + since;
}

}  // namespace file_lock

Result<ScopedFileLock> ScopedFileLock::acquire(std::string_view path, LockScope scope) {
  std::string lock_path = file_lock::lock_path_for(path);
  std::string key = file_lock::canonical_lock_key(lock_path);
  uint64_t thread = this_thread_uid();
  // A nested guard costs nothing: no file, no clock, no environment.
  if (count_up(thread, key) > 0)
    return ScopedFileLock(std::move(lock_path), key, thread, platform::UniqueFd());
  // The count is given back because acquire_with_timeout counts for itself. Left in place, it
  // would make that call look nested and return a guard without any file lock.
  count_down(thread, key);
  return acquire_with_timeout(path, scope, file_lock::timeout_from_environment());
}

Result<ScopedFileLock> ScopedFileLock::acquire_with_timeout(std::string_view path, LockScope scope,
                                                            uint64_t timeout_ms) {
  std::string lock_path = file_lock::lock_path_for(path);
  std::string key = file_lock::canonical_lock_key(lock_path);
  uint64_t thread = this_thread_uid();
  if (count_up(thread, key) > 0)
    return ScopedFileLock(std::move(lock_path), key, thread, platform::UniqueFd());
  // Errors after the count was raised must leave through here. A count left behind would make this
  // thread's next attempt pass as nested although nothing is locked.
  auto fail = [&](Error e) -> Result<ScopedFileLock> {
    count_down(thread, key);
    return std::unexpected(std::move(e));
  };

  // The steady clock keeps the timeout independent of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  std::string holder;
  for (;;) {
    // Directories and descriptor are set up anew in each round, so a directory removed during the
    // wait is made again and the lock is tried on the file now at that path.
    if (auto made = create_directories(parent_of(lock_path)); !made) return fail(made.error());
    auto fd = platform::open_lock_file(lock_path.c_str(), true);
    if (!fd) {
      const std::string text = fd.error() == platform::kUnsafeLockFile
                                   ? std::string(platform::kUnsafeLockFileText)
                                   : os_error_text(fd.error());
      return fail(Error::io("open " + lock_path + ": " + text));
    }
    const int err = platform::try_lock_exclusive(fd->get());
    if (err == 0) {
      // Written only once the lock is held, so a waiter does not overwrite the record of the
      // current holder.
      if (const int w = platform::rewrite_file(fd->get(), record_text(scope, path)); w != 0) {
        const std::string text =
            w == platform::kWroteNothing ? "failed to write whole buffer" : os_error_text(w);
        return fail(Error::io("write " + lock_path + ": " + text));
      }
      return ScopedFileLock(std::move(lock_path), std::move(key), thread, std::move(*fd));
    }
    // Contention and an interrupted call are retried; other errors end the wait at once.
    if (err != EWOULDBLOCK && err != EINTR) return fail(Error::io(os_error_text(err)));
    // Read again after each failed try, so that the timeout message describes the holder seen
    // last.
    auto record = read_record(lock_path);
    holder =
        file_lock::holder_text(record ? std::optional<std::string_view>(*record) : std::nullopt);
    fd->reset();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Checked after a try, so even a timeout of 0 makes one attempt. The message counts whole
    // seconds: 1500 ms reads "1s".
    if (static_cast<uint64_t>(elapsed.count()) >= timeout_ms) {
      return fail(Error::lock_unavailable(std::string(scope_text(scope)) + " " + std::string(path) +
                                          " is locked" + holder + "; timed out after " +
                                          std::to_string(timeout_ms / 1000) + "s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(file_lock::kRetryIntervalMs));
  }
}

Result<ScopedFileLock> ScopedFileLock::acquire_for_writer(std::string_view path, LockScope scope) {
  std::string key = file_lock::canonical_lock_key(file_lock::lock_path_for(path));
  uint64_t thread = this_thread_uid();
  // acquire alone would let a second writer in the same thread through as a nested guard, so
  // writers need this mark of their own. Plain guards do not set it and may be nested with one
  // writer.
  if (!mark_writer(thread, key)) {
    return std::unexpected(Error::lock_unavailable(std::string(scope_text(scope)) + " " +
                                                   std::string(path) +
                                                   " is already open for writing in this thread"));
  }
  auto guard = acquire(path, scope);
  if (!guard) {
    // Without this, the failed attempt would block later writers in this thread.
    unmark_writer(thread, key);
    return guard;
  }
  // From here the guard owns the mark, and its release removes it.
  guard->writer_ = true;
  return guard;
}

// The source is left as moved, so its destructor does nothing and the count, mark and descriptor
// are given back once. Moving from a guard already released yields another released one.
ScopedFileLock::ScopedFileLock(ScopedFileLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      key_(std::move(other.key_)),
      thread_(other.thread_),
      fd_(std::move(other.fd_)),
      writer_(std::exchange(other.writer_, false)),
      moved_(std::exchange(other.moved_, true)) {}

ScopedFileLock::~ScopedFileLock() {
  release();
}

void ScopedFileLock::release() noexcept {
  // Makes a second call harmless, such as the destructor's after an explicit release.
  if (moved_) return;
  moved_ = true;
  if (writer_) unmark_writer(thread_, key_);
  // Uses the thread stored at acquisition, not the current one, so the right count falls wherever
  // the guard is released.
  bool last = count_down(thread_, key_);
  // Nested guards have no descriptor and are done once the count is lowered.
  if (fd_) {
    if (last) platform::unlock(fd_.get());
    fd_.reset();  // closing drops the advisory lock in any case
  }
}

}  // namespace tarnel::storage
