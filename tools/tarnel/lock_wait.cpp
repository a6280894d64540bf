/*
 * Finds which other process holds the flock on a path's lock file and tells the waiting user.
 * lock_holder() matches the lock file's device and inode against the kernel's lock table, then
 * names the program from /proc or from the file's own record. LockWaitNotice looks once in its
 * constructor; on a live terminal with a holder found, it starts a thread that redraws the line
 * until the holder is gone or the destructor stops it.
 */
#include "lock_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <fstream>
#include <sstream>

namespace tarnel::tool {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// One "key=value" line of the lock file's record.
std::string record_value(const std::string& record, std::string_view key) {
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    // The '=' must follow the key directly, so "exe" matches "exe=/bin/x" but not "exec=/bin/x";
    // the size test keeps that index inside the line.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::string lock_file_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path + ".lock";
  // For "dir/a" this gives "dir/.a.lock"; the slash stays with the directory part, so "/a" becomes
  // "/.a.lock".
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}

std::string staged_file_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".create-" + std::to_string(getpid());
}

std::optional<std::string> lock_holder(const std::string& path) {
  const std::string lock = lock_file_path(path);
  struct stat st;
  if (lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The kernel's table names the process that holds the flock, without touching the lock:
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:123456 0 EOF".
  std::ifstream table("/proc/locks");
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:%" PRIu64, major(st.st_dev), minor(st.st_dev),
                static_cast<uint64_t>(st.st_ino));
  std::string line;
  std::optional<long> pid;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, mode, where;
    long holder = 0;
    if (!(fields >> number >> type)) continue;
    if (type == "->") fields >> type;  // a waiter's line
    if (!(fields >> advisory >> mode >> holder >> where)) continue;
    if (type == "FLOCK" && where == device && holder != getpid()) pid = holder;
  }
  if (!pid) return std::nullopt;
  std::string program = "unknown program";
  char exe[4096];
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  // readlink() adds no terminating NUL, so the name is taken by the returned length.
  if (const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1); n > 0) {
    program.assign(exe, static_cast<size_t>(n));
  } else {
    // Another user's process: the lock file's record says what it was.
    std::ifstream file(lock);
    std::stringstream record;
    record << file.rdbuf();
    if (const std::string named = record_value(record.str(), "exe"); !named.empty()) {
      program = named;
    }
  }
  return "pid " + std::to_string(*pid) + " (" + program + ")";
}

LockWaitNotice::LockWaitNotice(const std::string& path, std::FILE* err, bool live, bool quiet)
    : path_(path), err_(err) {
  if (quiet) return;
  const auto holder = lock_holder(path_);
  if (!holder) return;
  if (!live) {
    std::fprintf(err_, "tarnel: %s is locked by %s; waiting for it\n", path_.c_str(),
                 holder->c_str());
    return;
  }
  // The mutex is held except inside wait_for(), so stop_ cannot change between the loop's test and
  // the wait, and the destructor's wake-up is not missed.
  ticker_ = std::thread([this, shown = *holder] {
    const auto start = std::chrono::steady_clock::now();
    std::string current = shown;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto waited =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(err_, "\r\033[Kwaiting for %s: locked by %s; %.0f s so far", path_.c_str(),
                   current.c_str(), waited);
      std::fflush(err_);
      drawn_ = true;
      if (wake_.wait_for(lock, kRedrawInterval, [this] { return stop_; })) break;
      auto holder_now = lock_holder(path_);
      // The holder is gone: the thread ends here, and the last line drawn stays until the
      // destructor clears it.
      if (!holder_now) break;
      current = *holder_now;
    }
  });
}

LockWaitNotice::~LockWaitNotice() {
  // No thread was started when quiet, when no holder was found or when not live.
  if (!ticker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  // Read without the mutex, because join() has ended the only other user of drawn_.
  if (drawn_) {
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
  }
}

}  // namespace tarnel::tool
