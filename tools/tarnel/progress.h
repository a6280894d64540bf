#pragma once

// Progress of long work on stderr, only when stderr is a terminal and --quiet is not given:
// one line redrawn in place (files and bytes done, rate, time left), at most ten times a
// second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnel::tool {

// The library's counters of its long calls' work.
struct LibraryWork {
  uint64_t files_planned = 0;
  uint64_t bytes_planned = 0;
  uint64_t files_done = 0;
  uint64_t bytes_done = 0;
};

class Progress {
 public:
  // verb: "adding", "extracting", ...; total_bytes: 0 when unknown.
  Progress(bool enabled, std::string_view verb, std::FILE* err = stderr, uint64_t total_bytes = 0);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  void add(uint64_t files, uint64_t bytes);
  // Clears the line and, when enabled, prints a summary ("added ..." from the verb done).
  void finish(std::string_view done);
  double seconds() const;

  // Redraws the line every tenth of a second from a thread of its own, for a single long
  // library call that reports nothing while it runs.
  void tick_while_running();
  // For a single library call that counts its work (a directory extraction, a salvage): the
  // files and bytes it set out to write and those it finished are read from the library's
  // counters on each redraw; until it knows what it will write the line says waiting, and
  // with reading (a file's size) how much the process has read of it meanwhile. With
  // bytes_from_writes the bytes done are also what the process has written (/proc/self/io),
  // which moves within a large file too. Call before tick_while_running.
  void follow_library_work(std::string_view waiting, bool bytes_from_writes, uint64_t reading = 0);
  // For library calls that write the work's bytes without counting them (one file's
  // extraction): the bytes done are at least what the process has written since, within the
  // total. Call before tick_while_running.
  void count_bytes_written();

 private:
  void draw(bool force);
  // The library call's counts so far; false until it knows what it will write.
  bool read_library_work();
  void stop_ticker();

  bool enabled_;
  std::string verb_;
  std::FILE* err_;
  uint64_t total_bytes_;
  std::atomic<uint64_t> files_{0};
  std::atomic<uint64_t> bytes_{0};
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
  // Following a library call: its counters and the process's write count when it began.
  bool from_library_ = false;
  bool from_writes_ = false;
  std::string waiting_;
  LibraryWork work_at_start_;
  uint64_t written_at_start_ = 0;
  uint64_t reading_ = 0;
  uint64_t read_at_start_ = 0;
  uint64_t total_files_ = 0;
  bool finished_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread ticker_;
};

// "12.3 MiB"
std::string format_bytes(uint64_t bytes);
// "42 s", "3 min 05 s", "2 h 10 min", "3 days 4 h"
std::string format_duration(double seconds);

}  // namespace tarnel::tool
