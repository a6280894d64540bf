// Large files with several compression workers: this thread reads (or borrows) pieces, the
// workers compress them, and frames are written in piece order by whichever worker holds the
// next one, one at a time. The result equals the sequential writer's.
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "tarnel_api/tarnel/file_page_writer.h"

namespace tarnel::engine {

namespace {

using files::PreparedCompressionFrame;

Error worker_stopped() {
  return Error::io("compression worker stopped unexpectedly");
}

// One piece to compress: bytes lent by the source, or a copy that is wiped when the job is
// dropped.
struct ParallelCompressionJob {
  keys::ZeroizingBuffer data;
  std::span<const uint8_t> borrowed;
  bool is_borrowed = false;
  uint64_t sequence = 0;
  uint64_t file_offset = 0;
};

// The state shared by this thread and the workers. One mutex guards it; the work done under
// it is moving a few pointers. The frames themselves are written outside it, by one thread at
// a time (the writer flag), in sequence order.
class ParallelFrameWriter {
 public:
  ParallelFrameWriter(files::FilePageWriter& writer, std::vector<toc::FileChunk>& chunks,
                      size_t capacity)
      : writer_(writer), chunks_(chunks), capacity_(capacity) {}

  // Waits until fewer than capacity pieces are sent and not yet written; false once no worker
  // is left to take the job or a write failed.
  bool send_job(ParallelCompressionJob job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return sent_ - written_ < capacity_ || workers_ == 0 || !status_; });
    if (workers_ == 0 || !status_) return false;
    jobs_.push_back(std::move(job));
    ++sent_;
    work_.notify_one();
    return true;
  }
  void close_jobs() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work_.notify_all();
  }
  // Waits for a job; none once the queue is closed and empty or a write failed.
  std::optional<ParallelCompressionJob> take_job() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !jobs_.empty() || closed_ || !status_; });
    if (jobs_.empty() || !status_) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  // Hands a compressed piece over; when it is the next one to write and nobody is writing,
  // this thread writes it and every following one that is ready.
  void deliver(uint64_t sequence, PreparedCompressionFrame frame) {
    std::unique_lock lock(mutex_);
    if (!status_) return;  // the frame is wiped as it goes
    ready_.emplace(sequence, std::move(frame));
    if (writing_) return;
    writing_ = true;
    for (auto it = ready_.find(next_); it != ready_.end() && status_; it = ready_.find(next_)) {
      auto next = std::move(it->second);
      ready_.erase(it);
      lock.unlock();
      auto written = writer_.write_prepared_compression_frame(std::move(next), chunks_);
      lock.lock();
      if (!written) {
        status_ = std::unexpected(std::move(written.error()));
        ready_.clear();
        jobs_.clear();
        work_.notify_all();
      }
      ++next_;
      ++written_;
      room_.notify_all();
    }
    writing_ = false;
    room_.notify_all();
  }
  void worker_started() {
    std::lock_guard lock(mutex_);
    ++workers_;
  }
  void worker_ended() {
    std::lock_guard lock(mutex_);
    --workers_;
    room_.notify_all();
  }
  // Waits until every piece sent is written, a write failed or no worker is left.
  Status wait_written() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return (written_ == sent_ && !writing_) || workers_ == 0 || !status_; });
    if (!status_) return status_;
    if (written_ != sent_ || writing_) return std::unexpected(worker_stopped());
    return {};
  }

 private:
  files::FilePageWriter& writer_;
  std::vector<toc::FileChunk>& chunks_;
  std::mutex mutex_;
  std::condition_variable room_;  // a piece was written, a worker ended or a write failed
  std::condition_variable work_;  // a job came, the queue closed or a write failed
  std::deque<ParallelCompressionJob> jobs_;
  std::map<uint64_t, PreparedCompressionFrame> ready_;
  size_t capacity_;
  size_t workers_ = 0;
  uint64_t sent_ = 0;
  uint64_t written_ = 0;
  uint64_t next_ = 0;
  Status status_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

Result<TarnelCore::WrittenFileData> TarnelCore::write_file_data_parallel(const TarnelPath& path,
                                                                         ByteSource& source,
                                                                         uint32_t permissions,
                                                                         size_t jobs) {
  const uint32_t level = files::compression_level_for(workload_profile_);
  // Enough pieces in flight to keep every worker busy while one of them writes.
  const size_t capacity =
      jobs > std::numeric_limits<size_t>::max() / 3 ? std::numeric_limits<size_t>::max() : 3 * jobs;
  files::FilePageWriter writer(*this);
  WrittenFileData out;
  ParallelFrameWriter shared(writer, out.chunks, capacity);

  Status status;
  {
    std::vector<std::jthread> workers;
    // Closes the job queue on every way out of this block, before the workers are joined.
    struct CloseJobs {
      ParallelFrameWriter& w;
      ~CloseJobs() { w.close_jobs(); }
    };
    // Counted before any thread runs, so that a worker ending at once is never mistaken for
    // "none started yet".
    for (size_t i = 0; i < jobs; ++i)
      shared.worker_started();
    status = files::start_threads(jobs, workers, [&shared, &path, permissions, level](size_t) {
      while (auto job = shared.take_job()) {
        const files::CompressionFrameWrite write{
            &path, job->is_borrowed ? job->borrowed : job->data.span(), 0, job->file_offset,
            permissions};
        auto frame = files::prepare_compression_frame(std::span(&write, 1), level);
        const uint64_t sequence = job->sequence;
        job.reset();  // a copied piece is wiped as soon as its frame exists
        shared.deliver(sequence, std::move(frame));
      }
      shared.worker_ended();
    });
    for (size_t i = workers.size(); i < jobs; ++i)
      shared.worker_ended();
    const CloseJobs close_jobs{shared};

    auto run = [&]() -> Status {
      if (!status) return status;
      uint64_t sent = 0;
      while (true) {
        ParallelCompressionJob job;
        job.sequence = sent;
        job.file_offset = out.size;
        size_t n = 0;
        const auto read_start = std::chrono::steady_clock::now();
        if (auto lent = source.borrow(files::kPieceSize)) {
          job.borrowed = *lent;
          job.is_borrowed = true;
          n = lent->size();
          const auto d = std::chrono::steady_clock::now() - read_start;
          import_stats_.source_read_nanos += static_cast<u128>(std::max<int64_t>(
              0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
        } else {
          job.data = keys::ZeroizingBuffer::uninitialized(files::kPieceSize);
          auto got = files::read_piece(source, job.data.span(), import_stats_.source_read_nanos);
          if (!got) return std::unexpected(std::move(got.error()));
          n = *got;
          job.data.resize(n);
        }
        if (n == 0 && out.size != 0) break;
        if (!shared.send_job(std::move(job))) break;  // the reason comes from wait_written
        ++sent;
        out.size += n;
        // An empty source still gets its one empty piece.
        if (n == 0) break;
      }
      shared.close_jobs();
      if (auto r = shared.wait_written(); !r) return r;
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
