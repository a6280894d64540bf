// Large files with several compression workers: this thread reads (or borrows) pieces, the
// workers compress them, and frames are written in piece order by whichever worker holds the
// next one, one at a time. The result equals the sequential writer's.
#include "tarnel_api/tarnel/add_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/parallel_for.h"
#include "tarnel_api/tarnel/staged_pages.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

using files::PreparedCompressionFrame;

// One piece to compress: bytes lent by the source, or those of a copy (owned) that is wiped
// when the job is dropped.
struct ParallelCompressionJob {
  page_api::ZeroizingBuffer owned;
  std::span<const uint8_t> bytes;
  uint64_t sequence = 0;
  uint64_t file_offset = 0;
};

// The jobs between this thread and the workers. Back-pressure comes from the frame writer:
// this thread sends a piece only while fewer than the capacity are sent and not yet written.
class JobQueue {
 public:
  void send(ParallelCompressionJob job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    work_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work_.notify_all();
  }
  // Waits for a job; none once the queue is closed and empty.
  std::optional<ParallelCompressionJob> take() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<ParallelCompressionJob> jobs_;
  bool closed_ = false;
};

}  // namespace

Result<WrittenFileData> FileAdder::write_parallel(const TarnelPath& path, ByteSource& source,
                                                  uint32_t permissions, size_t jobs) {
  const uint32_t level = files::compression_level_for(t_.workload_profile_);
  // Enough pieces in flight to keep every worker busy while one of them writes.
  const size_t capacity =
      jobs > std::numeric_limits<size_t>::max() / 3 ? std::numeric_limits<size_t>::max() : 3 * jobs;
  files::FilePageWriter writer(t_);
  WrittenFileData out;
  files::OrderedFrameWriter frames(writer, out.chunks);
  JobQueue queue;

  Status status;
  {
    std::vector<std::jthread> workers;
    // Closes the job queue on every way out of this block, before the workers are joined.
    struct CloseJobs {
      JobQueue& q;
      ~CloseJobs() { q.close(); }
    };
    const CloseJobs close_jobs{queue};
    status = start_threads(jobs, workers, [&](size_t) {
      while (auto job = queue.take()) {
        // After a failed write the rest is only drained (and wiped).
        if (frames.failed()) continue;
        try {
          files::worker_allocation_point();
          const files::CompressionFrameWrite write{&path, job->bytes, 0, job->file_offset,
                                                   permissions};
          auto frame = files::prepare_compression_frame(std::span(&write, 1), level);
          const uint64_t sequence = job->sequence;
          job.reset();  // a copied piece is wiped as soon as its frame exists
          frames.deliver(sequence, std::move(frame));
        } catch (const std::exception&) {
          // Memory ran out: the call fails rather than the process.
          frames.fail(files::worker_stopped());
        }
      }
    });

    auto run = [&]() -> Status {
      if (!status) return status;
      uint64_t sent = 0;
      while (true) {
        if (sent >= capacity) frames.wait_written(sent - capacity + 1);
        if (frames.failed()) break;
        ParallelCompressionJob job;
        job.sequence = sent;
        job.file_offset = out.size;
        const auto borrow_start = std::chrono::steady_clock::now();
        if (auto lent = source.borrow(files::kPieceSize)) {
          // Lending is this road's read of the source, timed as a copying read is.
          const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - borrow_start)
                                .count();
          t_.import_stats_.source_read_nanos += took < 0 ? 0 : static_cast<u128>(took);
          job.bytes = *lent;
        } else {
          job.owned = page_api::ZeroizingBuffer::uninitialized(files::kPieceSize);
          auto got =
              files::read_piece(source, job.owned.span(), t_.import_stats_.source_read_nanos);
          if (!got) return std::unexpected(std::move(got.error()));
          job.owned.resize(*got);
          job.bytes = job.owned.span();  // the block stays where it is when the job moves
        }
        const size_t n = job.bytes.size();
        if (n == 0 && out.size != 0) break;
        queue.send(std::move(job));
        ++sent;
        out.size += n;
        // An empty source still gets its one empty piece.
        if (n == 0) break;
      }
      queue.close();
      frames.wait_written(sent);
      if (auto r = frames.status(); !r) return r;
      return writer.flush(out.chunks);
    };
    status = run();
  }
  if (!status) {
    StagedPages(t_).discard(writer.pages());
    return std::unexpected(std::move(status.error()));
  }
  return out;
}

}  // namespace tarnel::engine
