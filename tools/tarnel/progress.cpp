/*
 * Keeps a one-line status on a stream up to date while long work runs, then replaces it with a
 * summary. Counts come from add(), from the library's work counters, or from the process's own I/O
 * totals in /proc/self/io; the last two are turned into deltas against baselines taken when
 * following starts. Drawing happens either inside add() or on a ticker thread, so the baselines
 * must be set before the ticker starts. finish() and the destructor both join that thread before
 * they touch the line.
 */
#include "progress.h"

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <string>

#include "messages.h"

namespace tarnel::tool {
namespace {
// Serves twice: as the least gap between draws that add() causes and as the ticker's sleep between
// its own.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Bytes this process has had from read calls ("rchar" of /proc/self/io) or handed to write
// calls ("wchar") so far; 0 when the kernel does not say.
uint64_t process_io_count(std::string_view which) {
  // Each line of that file is a name with its colon, then a number, which is why callers pass
  // "wchar:" and not "wchar". If the file can't be opened the loop never runs and the result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == which) return value;
  return 0;
}

uint64_t process_bytes_written() {
  return process_io_count("wchar:");
}

uint64_t process_bytes_read() {
  return process_io_count("rchar:");
}

// "1 file", "2 files"
std::string files_text(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// A buffer that does not parse gives all zeros, which after subtraction from a zero baseline reads
// as "no work known yet". The braces fill LibraryWork by position, so their order must follow the
// struct's.
LibraryWork library_work() {
  Buffer buffer(tarnel_work_progress());
  auto counts = parse_message<proto::WorkProgress>(buffer);
  if (!counts) return {};
  return {counts->files_planned(), counts->bytes_planned(), counts->files_done(),
          counts->bytes_done()};
}

}  // namespace

// Rounds to whole seconds, then picks the two largest useful units: 185 gives "3 min 05 s". Days
// start at two full days, so 100000 s is still "27 h 46 min".
std::string format_duration(double seconds) {
  constexpr uint64_t kDay = 86400;
  char text[48];
  // Past what a uint64_t holds the count would be undefined; such a time is "forever" anyway.
  const auto whole =
      seconds >= 1e18 ? uint64_t{1'000'000'000'000'000'000} : static_cast<uint64_t>(seconds + 0.5);
  if (whole >= 2 * kDay) {
    std::snprintf(text, sizeof text, "%" PRIu64 " days %" PRIu64 " h", whole / kDay,
                  whole % kDay / 3600);
  } else if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min", whole / 3600,
                  whole % 3600 / 60);
  } else if (whole >= 60) {
    std::snprintf(text, sizeof text, "%" PRIu64 " min %02" PRIu64 " s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 " s", whole);
  }
  return text;
}

std::string format_bytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit instead of running past the table, so very large sizes stay in TiB. For
  // example 1536 is divided once and prints as "1.5 KiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

Progress::Progress(bool enabled, std::string_view verb, std::FILE* err, uint64_t total_bytes)
    : enabled_(enabled),
      verb_(verb),
      err_(err),
      total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  // Must come first: destroying a std::thread that is still joinable terminates the program.
  // Afterwards an unfinished line is erased, so an error message starts on a clean row.
  stop_ticker();
  if (enabled_ && drawn_ && !finished_) {
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
  }
}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::add(uint64_t files, uint64_t bytes) {
  files_ += files;
  bytes_ += bytes;
  // With a ticker running only the counters change here, since the thread owns the drawing state.
  if (enabled_ && !ticker_.joinable()) draw(false);
}

void Progress::count_bytes_written() {
  from_writes_ = true;
  written_at_start_ = process_bytes_written();
}

void Progress::follow_library_work(std::string_view waiting, bool bytes_from_writes,
                                   uint64_t reading) {
  from_library_ = true;
  from_writes_ = bytes_from_writes;
  waiting_ = waiting;
  reading_ = reading;
  // The counters may already hold earlier work, so these readings are subtracted from later ones.
  // draw() reads them on the ticker thread.
  work_at_start_ = library_work();
  if (from_writes_) written_at_start_ = process_bytes_written();
  if (reading_ > 0) read_at_start_ = process_bytes_read();
}

bool Progress::read_library_work() {
  const LibraryWork now = library_work();
  const LibraryWork& start = work_at_start_;
  // If 10 files were planned at the baseline and 14 are now, this call's total is 4.
  total_files_ = now.files_planned - start.files_planned;
  total_bytes_ = now.bytes_planned - start.bytes_planned;
  files_ = now.files_done - start.files_done;
  uint64_t bytes = now.bytes_done - start.bytes_done;
  if (from_writes_) {
    // Within what the call set out to write: the process writes other things too.
    bytes = std::max(bytes, std::min(process_bytes_written() - written_at_start_, total_bytes_));
  }
  bytes_ = bytes;
  return total_files_ > 0 || files_ > 0;
}

void Progress::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // The first draw always passes because drawn_ is still false. The ticker passes force, as its
  // wait already sets the pace.
  if (!force && drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  drawn_ = true;
  const double elapsed = seconds();
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, ", %.1f s", elapsed);
  if (from_library_ && !read_library_work()) {
    std::string read;
    if (reading_ > 0) {
      // The file may be read more than once: this is about how far the first pass is.
      const uint64_t got = std::min(process_bytes_read() - read_at_start_, reading_);
      read = ", " + format_bytes(got) + " of " + format_bytes(reading_);
    }
    std::fprintf(err_, "\r\033[K%s: %s%s%s", verb_.c_str(), waiting_.c_str(), read.c_str(),
                 time_text);
    std::fflush(err_);
    return;
  }
  uint64_t bytes = bytes_;
  // When following the library, read_library_work() has already folded the written bytes into
  // bytes_.
  if (from_writes_ && !from_library_) {
    bytes = std::max(bytes, std::min(process_bytes_written() - written_at_start_, total_bytes_));
  }
  std::string line = verb_ + ": ";
  if (from_library_) {
    line += std::to_string(files_.load()) + " of " + files_text(total_files_) + ", " +
            format_bytes(bytes) + " of " + format_bytes(total_bytes_);
  } else {
    line += files_text(files_) + ", " + format_bytes(bytes);
    if (total_bytes_ > 0) line += " of " + format_bytes(total_bytes_);
  }
  // In the first 50 ms a rate would be mostly noise, so none is shown, and no time left either.
  // Later, 50 MiB of 200 MiB after 10 s gives 5 MiB/s and 150 / 5 = 30 s left.
  const double rate = elapsed > 0.05 ? static_cast<double>(bytes) / elapsed : 0;
  if (rate > 0) line += ", " + format_bytes(static_cast<uint64_t>(rate)) + "/s";
  line += time_text;
  if (rate > 0 && total_bytes_ > bytes) {
    line += ", " + format_duration(static_cast<double>(total_bytes_ - bytes) / rate) + " left";
  }
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
}

void Progress::tick_while_running() {
  if (!enabled_ || ticker_.joinable()) return;
  ticker_ = std::thread([this] {
    // The lock is held while drawing and released only inside wait_for, which returns early once
    // stop_ is set.
    std::unique_lock lock(mutex_);
    while (!stop_) {
      draw(true);
      wake_.wait_for(lock, kRedrawInterval, [this] { return stop_; });
    }
  });
}

void Progress::stop_ticker() {
  if (!ticker_.joinable()) return;
  {
    // Setting stop_ under the mutex keeps the thread from missing the wake-up between its check
    // and its sleep. The scope ends before join() because the thread needs the mutex to leave its
    // wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
}

void Progress::finish(std::string_view done) {
  // Joined even when nothing will be printed, so no redraw can follow the summary. A second call
  // returns at the next line.
  stop_ticker();
  if (!enabled_ || finished_) return;
  finished_ = true;
  if (from_library_) {
    // What the call finished, whatever else the process wrote meanwhile.
    (void)read_library_work();
    // Replaces the value read_library_work() may have raised from the process's write count.
    bytes_ = library_work().bytes_done - work_at_start_.bytes_done;
  }
  const double elapsed = seconds();
  const uint64_t bytes = bytes_;
  std::string line = std::string(done) + " " + files_text(files_) + ", " + format_bytes(bytes);
  char time_text[64];
  std::snprintf(time_text, sizeof time_text, " in %.2f s", elapsed);
  line += time_text;
  if (elapsed > 0 && bytes > 0) {
    line +=
        " (" + format_bytes(static_cast<uint64_t>(static_cast<double>(bytes) / elapsed)) + "/s)";
  }
  std::fprintf(err_, "\r\033[K%s\n", line.c_str());
  std::fflush(err_);
}

}  // namespace tarnel::tool
