#pragma once

// Says so when a tarnel's lock is held by another process while a command waits for it: who
// holds it (the holder's pid and program, from the kernel's lock table and the lock file's
// record) and how long the command has waited, redrawn on a terminal until the lock is free.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnel::tool {

// Where the library keeps the lock of the file at path: ".NAME.lock" beside it.
std::string lock_file_path(const std::string& path);
// Where this process's library writes a tarnel it creates at path until the creation is put in
// place: ".NAME.create-PID" beside it.
std::string staged_file_path(const std::string& path);

// The holder of the lock that guards path, when another process holds it: "pid 4242
// (/usr/bin/tarnel)"; nothing when it is free.
std::optional<std::string> lock_holder(const std::string& path);

class LockWaitNotice {
 public:
  // live: redraw one line in place (stderr is a terminal); else one note when the wait begins.
  LockWaitNotice(const std::string& path, std::FILE* err, bool live, bool quiet);
  LockWaitNotice(const LockWaitNotice&) = delete;
  LockWaitNotice& operator=(const LockWaitNotice&) = delete;
  ~LockWaitNotice();

 private:
  std::string path_;
  std::FILE* err_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread ticker_;
};

}  // namespace tarnel::tool
