#include "progress.h"

#include <cinttypes>

namespace tarnel::tool {
namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}

std::string format_bytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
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
  if (enabled_ && !ticker_.joinable()) draw(false);
}

void Progress::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  drawn_ = true;
  const double elapsed = seconds();
  const uint64_t bytes = bytes_;
  std::string line =
      verb_ + ": " + std::to_string(files_.load()) + " files, " + format_bytes(bytes);
  if (total_bytes_ > 0) line += " of " + format_bytes(total_bytes_);
  if (elapsed > 0.05 && bytes > 0) {
    line += ", " + format_bytes(static_cast<uint64_t>(static_cast<double>(bytes) / elapsed)) + "/s";
  }
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, ", %.1f s", elapsed);
  line += time_text;
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
}

void Progress::tick_while_running() {
  if (!enabled_ || ticker_.joinable()) return;
  ticker_ = std::thread([this] {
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
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
}

void Progress::finish(std::string_view done) {
  stop_ticker();
  if (!enabled_ || finished_) return;
  finished_ = true;
  const double elapsed = seconds();
  const uint64_t bytes = bytes_;
  std::string line =
      std::string(done) + " " + std::to_string(files_.load()) + " files, " + format_bytes(bytes);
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
