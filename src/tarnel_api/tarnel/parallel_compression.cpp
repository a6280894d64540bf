// Large files with several compression workers: this thread reads pieces and writes frames in
// piece order, the workers only compress. The result equals the sequential writer's.
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "tarnel_api/tarnel/file_page_writer.h"

namespace tarnel::engine {

namespace {

using file_format::CompressionFrameSlice;
using files::PreparedCompressionFrame;

Error worker_stopped() {
  return Error::io("compression worker stopped unexpectedly");
}

// One piece to compress; its data is wiped when the job is dropped.
struct ParallelCompressionJob {
  TarnelPath path;
  keys::ZeroizingBuffer data;
  uint64_t sequence = 0;
  uint64_t file_offset = 0;
  uint32_t permissions = 0;
};

struct ParallelCompressionResult {
  PreparedCompressionFrame frame;
  uint64_t sequence = 0;
};

ParallelCompressionResult prepare_parallel_compression_frame(ParallelCompressionJob job,
                                                             uint32_t level) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<CompressionFrameSlice> slices;
  slices.push_back(CompressionFrameSlice{std::move(job.path), job.permissions, 0, job.file_offset,
                                         0, job.data.size()});
  auto frame = files::prepare_compression_frame_payload(std::move(job.data), std::move(slices),
                                                        level, start);
  return {std::move(frame), job.sequence};
}

// The queues between this thread and the workers: jobs bounded (back-pressure on the reader),
// results unbounded (workers never wait for the writer). One mutex guards both; the work under
// it is a move of a few pointers.
class WorkQueues {
 public:
  explicit WorkQueues(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false when no worker is left to take the job.
  bool send_job(ParallelCompressionJob job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < capacity_ || workers_ == 0; });
    if (workers_ == 0) return false;
    jobs_.push_back(std::move(job));
    work_.notify_one();
    return true;
  }
  void close_jobs() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work_.notify_all();
  }
  // Waits for a job; none once the queue is closed and empty.
  std::optional<ParallelCompressionJob> take_job() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    room_.notify_one();
    return job;
  }
  void send_result(ParallelCompressionResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    done_.notify_one();
  }
  void worker_started() {
    std::lock_guard lock(mutex_);
    ++workers_;
  }
  void worker_ended() {
    std::lock_guard lock(mutex_);
    --workers_;
    room_.notify_all();
    done_.notify_all();
  }
  enum class Take : uint8_t { Got, Empty, Closed };
  // A result if one is ready (or, with wait, once one is); Closed when every worker has ended
  // and none is left.
  Take take_result(std::optional<ParallelCompressionResult>& out, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) done_.wait(lock, [&] { return !results_.empty() || workers_ == 0; });
    if (!results_.empty()) {
      out.emplace(std::move(results_.front()));
      results_.pop_front();
      return Take::Got;
    }
    return workers_ == 0 ? Take::Closed : Take::Empty;
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<ParallelCompressionJob> jobs_;
  std::deque<ParallelCompressionResult> results_;
  size_t capacity_;
  size_t workers_ = 0;
  bool closed_ = false;
};

// Writes frames in sequence order as they become next.
struct FrameReorder {
  std::map<uint64_t, PreparedCompressionFrame> waiting;
  uint64_t next = 0;
  uint64_t received = 0;

  Status accept(ParallelCompressionResult result, files::FilePageWriter& writer,
                std::vector<toc::FileChunk>& chunks) {
    ++received;
    waiting.emplace(result.sequence, std::move(result.frame));
    for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
      auto frame = std::move(it->second);
      waiting.erase(it);
      auto p = writer.write_prepared_compression_frame(std::move(frame), chunks);
      if (!p) return std::unexpected(std::move(p.error()));
      ++next;
    }
    return {};
  }
};

Status drain_ready_parallel_results(WorkQueues& queues, files::FilePageWriter& writer,
                                    std::vector<toc::FileChunk>& chunks, FrameReorder& reorder) {
  while (true) {
    std::optional<ParallelCompressionResult> result;
    switch (queues.take_result(result, false)) {
      case WorkQueues::Take::Empty:
        return {};
      case WorkQueues::Take::Closed:
        return std::unexpected(worker_stopped());
      case WorkQueues::Take::Got:
        break;
    }
    if (auto r = reorder.accept(std::move(*result), writer, chunks); !r) return r;
  }
}

}  // namespace

Result<TarnelCore::WrittenFileData> TarnelCore::write_file_data_parallel(const TarnelPath& path,
                                                                         ByteSource& source,
                                                                         uint32_t permissions,
                                                                         size_t jobs) {
  const uint32_t level = files::compression_level_for(workload_profile_);
  const size_t capacity =
      jobs > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : 2 * jobs;
  WorkQueues queues(capacity);
  files::FilePageWriter writer(*this);
  WrittenFileData out;
  FrameReorder reorder;

  Status status;
  {
    std::vector<std::jthread> workers;
    // Closes the job queue on every way out of this block, before the workers are joined.
    struct CloseJobs {
      WorkQueues& q;
      ~CloseJobs() { q.close_jobs(); }
    };
    // Counted before any thread runs, so that a worker ending at once is never mistaken for
    // "none started yet".
    for (size_t i = 0; i < jobs; ++i)
      queues.worker_started();
    status = files::start_threads(jobs, workers, [&queues, level](size_t) {
      while (auto job = queues.take_job()) {
        queues.send_result(prepare_parallel_compression_frame(std::move(*job), level));
      }
      queues.worker_ended();
    });
    for (size_t i = workers.size(); i < jobs; ++i)
      queues.worker_ended();
    const CloseJobs close_jobs{queues};

    auto run = [&]() -> Status {
      if (!status) return status;
      keys::ZeroizingBuffer piece(files::kPieceSize);
      uint64_t sent = 0;
      while (true) {
        auto n = files::read_piece(source, piece.span(), import_stats_.source_read_nanos);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0 && out.size != 0) break;
        ParallelCompressionJob job{path, keys::ZeroizingBuffer(piece.span().first(*n)), sent,
                                   out.size, permissions};
        if (!queues.send_job(std::move(job))) return std::unexpected(worker_stopped());
        if (auto r = drain_ready_parallel_results(queues, writer, out.chunks, reorder); !r) {
          return r;
        }
        ++sent;
        out.size += *n;
        // An empty source still gets its one empty piece.
        if (*n == 0) break;
      }
      queues.close_jobs();
      while (reorder.received < sent) {
        std::optional<ParallelCompressionResult> result;
        if (queues.take_result(result, true) != WorkQueues::Take::Got) {
          return std::unexpected(worker_stopped());
        }
        if (auto r = reorder.accept(std::move(*result), writer, out.chunks); !r) return r;
      }
      return writer.flush(out.chunks);
    };
    status = run();
  }
  if (!status) {
    discard_file_pages(writer.pages());
    return std::unexpected(std::move(status.error()));
  }
  return out;
}

}  // namespace tarnel::engine
