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
  // For a single library call that writes the work's bytes (an extraction of total_files
  // files): the bytes done are read from the process's own write count (/proc/self/io) on
  // each redraw. Call before tick_while_running.
  void count_bytes_written(uint64_t total_files);

 private:
  void draw(bool force);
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
  bool from_writes_ = false;
  uint64_t written_at_start_ = 0;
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
