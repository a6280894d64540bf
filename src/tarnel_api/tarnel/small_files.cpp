// Pending small files: packed at a flush into shared compression frames, one slice per file,
// the frames prepared on worker threads where the worker policy allows.
#include "tarnel_api/tarnel/small_files.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/parallel_for.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/tarnel/staged_pages.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace files {

Result<std::vector<PreparedCompressionFrame>> prepare_compression_frame_batches(
    std::span<const std::vector<CompressionFrameWrite>> batches, uint32_t level, size_t jobs) {
  std::vector<std::optional<PreparedCompressionFrame>> slots(batches.size());
  if (batches.size() >= 2 && jobs >= 2) {
    // Each job fills only its own slot, so no two touch one slot. Memory that runs out stops
    // the others at their next batch, and the call fails.
    auto prepared = parallel_for(
        batches.size(), jobs, CallerRole::Waits,
        [&](size_t i, size_t) -> Status {
          worker_allocation_point();
          slots[i] = prepare_compression_frame(batches[i], level);
          return {};
        },
        worker_stopped);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
  }
  std::vector<PreparedCompressionFrame> frames;
  frames.reserve(batches.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    frames.push_back(slots[i] ? std::move(*slots[i])
                              : prepare_compression_frame(batches[i], level));
    slots[i].reset();
  }
  return frames;
}

}  // namespace files

Result<std::vector<std::vector<size_t>>> files::FilePageWriter::write_compression_frame_batches(
    std::span<const std::vector<CompressionFrameWrite>> batches,
    std::vector<toc::FileChunk>& chunks) {
  const uint32_t level = compression_level_for(tarnel_.workload_profile());
  const uint64_t jobs = tarnel_.worker_policy().effective_jobs();
  if (batches.size() >= 2 && jobs >= 2) {
    // Each frame is written as soon as it and those before it are ready, while the workers
    // go on with the later batches; the frames, ids and pages are the sequential ones.
    OrderedFrameWriter frames(*this, chunks);
    // Memory that runs out fails the call rather than the process, and the writer with it, so
    // that frames under way are dropped; a failed write stops the workers at their next batch.
    auto prepared = parallel_for(
        batches.size(), static_cast<size_t>(std::min<uint64_t>(jobs, batches.size())),
        CallerRole::Waits,
        [&](size_t i, size_t) -> Status {
          if (frames.failed()) return frames.status();
          worker_allocation_point();
          frames.deliver(i, prepare_compression_frame(batches[i], level));
          return {};
        },
        [&] {
          frames.fail(worker_stopped());
          return worker_stopped();
        });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (auto r = frames.status(); !r) return std::unexpected(std::move(r.error()));
    return frames.take_positions();
  }
  std::vector<std::vector<size_t>> positions;
  positions.reserve(batches.size());
  for (const auto& batch : batches) {
    auto p = write_prepared_compression_frame(prepare_compression_frame(batch, level), chunks);
    if (!p) return std::unexpected(std::move(p.error()));
    positions.push_back(std::move(*p));
  }
  return positions;
}

namespace {

// Cuts the files, in the order given, into batches of about target bytes; a batch also closes
// before its manifest could pass its size or slice limit.
std::vector<std::vector<files::CompressionFrameWrite>> batch_small_files(
    std::span<const PendingFileChunk* const> items, uint64_t target) {
  std::vector<std::vector<files::CompressionFrameWrite>> batches;
  std::vector<files::CompressionFrameWrite> batch;
  uint64_t sum = 0;
  uint64_t manifest = files::kManifestHeadBound;
  for (const PendingFileChunk* item : items) {
    uint64_t slice = files::manifest_slice_bound(item->path, item->permissions, item->size, sum);
    if (!batch.empty()) {
      if (files::saturating_add(sum, item->size) > target ||
          batch.size() >= file_format::kMaxManifestSlices ||
          manifest + slice > file_format::kMaxManifestBytes) {
        batches.push_back(std::move(batch));
        batch = {};
        sum = 0;
        manifest = files::kManifestHeadBound;
        slice = files::manifest_slice_bound(item->path, item->permissions, item->size, 0);
      }
    }
    batch.push_back(files::CompressionFrameWrite{&item->path, item->data->span(), item->size, 0,
                                                 item->permissions});
    sum = files::saturating_add(sum, item->size);
    manifest += slice;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

uint64_t batch_target(storage::WorkloadProfile profile) noexcept {
  return profile == storage::WorkloadProfile::BulkImport ? files::kBulkImportBatchTarget
                                                         : files::kInteractiveBatchTarget;
}

}  // namespace

// Worker threads that live as long as the handle's background flushes, so that their
// compression contexts and buffers are reused from one flush to the next. Tasks run in the
// order given; every task given runs, also when the pool is being dropped.
class CompressionPool {
 public:
  // n threads, or fewer when a thread cannot start.
  explicit CompressionPool(size_t n) {
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~CompressionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      t.join();
  }
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  size_t size() const noexcept { return threads_.size(); }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once everything they use exists
};

// Owns what it compresses (the paths and references to the files' bytes), so that the handle
// may change, move or drop its pending files meanwhile; its tasks touch nothing else.
struct BackgroundFlush {
  std::vector<PendingFileChunk> items;
  std::vector<std::vector<files::CompressionFrameWrite>> batches;
  std::vector<std::optional<files::PreparedCompressionFrame>> frames;
  uint64_t bytes = 0;

  BackgroundFlush() = default;
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  ~BackgroundFlush() { wait(); }

  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return remaining == 0; });
  }
  // Notified under the lock: once the waiter sees 0 it may drop this, so the task must not
  // touch it after letting go.
  void finish_one() {
    std::lock_guard lock(mutex);
    if (--remaining == 0) done.notify_all();
  }

  std::mutex mutex;
  std::condition_variable done;
  size_t remaining = 0;
};

struct BackgroundFlushes {
  CompressionPool pool;  // first: the flushes' tasks run on it until they are all gone
  std::vector<std::unique_ptr<BackgroundFlush>> in_flight;  // oldest first
  explicit BackgroundFlushes(size_t threads) : pool(threads) {}

  // The bytes of the files being compressed.
  uint64_t bytes() const noexcept {
    uint64_t sum = 0;
    for (const auto& flush : in_flight)
      sum = files::saturating_add(sum, flush->bytes);
    return sum;
  }
  // How many files are being compressed.
  uint64_t files() const noexcept {
    uint64_t sum = 0;
    for (const auto& flush : in_flight)
      sum += flush->items.size();
    return sum;
  }
};

void BackgroundFlushesDeleter::operator()(BackgroundFlushes* flushes) const noexcept {
  delete flushes;
}

namespace {
// Three compressions in flight keep the workers busy while the oldest one's frames are
// written and the next files are added: with two, the workers ran dry each time the importing
// thread waited for the last batch of the older one.
constexpr size_t kMaxBackgroundFlushes = 3;
}  // namespace

uint64_t TarnelCore::background_flush_bytes() const noexcept {
  return background_ ? background_->bytes() : 0;
}

uint64_t TarnelCore::background_flush_files() const noexcept {
  return background_ ? background_->files() : 0;
}

void TarnelCore::release_in_background(PendingContent pending) noexcept {
  if (!background_ || background_->pool.size() == 0) return;  // released here, as it goes
  try {
    // The files' bytes are wiped as they go: in parts, so that every worker takes a share.
    const size_t parts = std::min(background_->pool.size(), pending.small_files.size());
    const size_t per_part = parts == 0 ? 0 : (pending.small_files.size() + parts - 1) / parts;
    for (size_t p = 1; p < parts; ++p) {
      auto part = std::make_shared<std::vector<decltype(pending.small_files)::node_type>>();
      part->reserve(per_part);
      while (part->size() < per_part && !pending.small_files.empty()) {
        part->push_back(pending.small_files.extract(std::prev(pending.small_files.end())));
      }
      release_in_background(std::shared_ptr<void>(std::move(part)));
    }
    release_in_background(std::make_shared<PendingContent>(std::move(pending)));
  } catch (const std::bad_alloc&) {
    // What is left is released here instead.
  }
}

void TarnelCore::release_in_background(std::shared_ptr<void> held) noexcept {
  if (!background_ || background_->pool.size() == 0) return;  // released here, as it goes
  try {
    background_->pool.submit([held = std::move(held)]() mutable { held.reset(); });
  } catch (const std::bad_alloc&) {
    // Released here instead.
  }
}

Status TarnelCore::flush_pending_small_files() {
  return SmallFilePacker(*this).flush();
}

void SmallFilePacker::attach_flushed(
    std::span<const std::vector<files::CompressionFrameWrite>> batches,
    std::span<const std::vector<size_t>> positions, std::span<const toc::FileChunk> chunks) {
  // The files of the batches are in path order.
  auto dirty_hint = t_.ns_.dirty_toc_paths.end();
  for (size_t b = 0; b < batches.size(); ++b) {
    for (size_t w = 0; w < batches[b].size(); ++w) {
      const files::CompressionFrameWrite& write = batches[b][w];
      auto it = t_.ns_.entries.find(*write.path);
      // A path that left the namespace meanwhile loses its chunk; the frame stays written.
      if (it == t_.ns_.entries.end()) continue;
      TocEntry& entry = it->second;
      toc::FileChunk chunk = chunks[positions[b][w]];
      entry.size = write.size;
      entry.mode = write.permissions;
      entry.chunks.clear();
      entry.chunks.push_back(std::move(chunk));
      entry.set_record_from_first_segment();
      t_.add_entry_record_refs(entry);
      t_.mark_toc_dirty(*write.path, dirty_hint);
    }
  }
}

Status SmallFilePacker::flush() {
  // With workers at hand the files not in flight yet are compressed beside those that are,
  // rather than after them.
  if (t_.background_ && !t_.background_->in_flight.empty() &&
      t_.workload_profile_ == storage::WorkloadProfile::BulkImport &&
      t_.worker_policy_.effective_jobs() >= 2) {
    (void)start_background();  // what it does not take is written below
  }
  if (auto r = finish_background(); !r) return r;
  if (t_.pending_.small_files.empty()) return {};
  auto taken = std::exchange(t_.pending_.small_files, {});
  // The files added after this flush start a block of their own; this one goes with its files.
  t_.pending_blocks_.release();
  const uint64_t taken_bytes = std::exchange(t_.pending_.small_file_bytes, 0);

  std::vector<const PendingFileChunk*> items;
  items.reserve(taken.size());
  for (const auto& [path, item] : taken)
    items.push_back(&item);
  const auto batches = batch_small_files(items, batch_target(t_.workload_profile_));

  const StagedPages::Mark mark = StagedPages(t_).mark();
  files::FilePageWriter writer(t_, files::kSharedFramePageTarget);
  writer.hold_pages();
  std::vector<toc::FileChunk> chunks;
  auto fail = [&](Error e) -> Status {
    // Nothing of the flush stays behind: the files are pending again, their pages gone.
    StagedPages(t_).discard(writer.pages());
    StagedPages(t_).give_back(mark);
    t_.pending_.small_files = std::move(taken);
    t_.pending_.small_file_bytes = taken_bytes;
    return std::unexpected(std::move(e));
  };
  auto positions = writer.write_compression_frame_batches(batches, chunks);
  if (!positions) return fail(std::move(positions.error()));
  if (auto r = writer.flush(chunks); !r) return fail(std::move(r.error()));
  if (auto r = writer.write_held_pages(); !r) return fail(std::move(r.error()));
  attach_flushed(batches, *positions, chunks);
  return {};
}

Status SmallFilePacker::flush_in_background() {
  const uint64_t jobs = t_.worker_policy_.effective_jobs();
  if (jobs < 2 || t_.workload_profile_ != storage::WorkloadProfile::BulkImport) {
    return flush();
  }
  if (t_.background_ && t_.background_->in_flight.size() >= kMaxBackgroundFlushes) {
    if (auto r = finish_oldest_background(); !r) return r;
  }
  // A pool of another size (the policy changed) is replaced once nothing runs on it.
  if (t_.background_ && t_.background_->in_flight.empty() && t_.background_->pool.size() != jobs) {
    t_.background_.reset();
  }
  if (!t_.background_) {
    t_.background_.reset(new BackgroundFlushes(static_cast<size_t>(jobs)));
  }
  if (!start_background()) return flush();
  return {};
}

bool SmallFilePacker::start_background() {
  if (!t_.background_ || t_.background_->pool.size() == 0) return false;
  std::unordered_set<const PendingBytes*> in_flight;
  for (const auto& flush : t_.background_->in_flight) {
    for (const PendingFileChunk& item : flush->items)
      in_flight.insert(item.data.get());
  }
  auto job = std::make_unique<BackgroundFlush>();
  for (const auto& [path, item] : t_.pending_.small_files) {
    if (in_flight.contains(item.data.get())) continue;
    job->items.push_back(item);
    job->bytes = files::saturating_add(job->bytes, item.size);
  }
  if (job->items.empty()) return true;
  // The files added next start a block of their own, so that the blocks of the next flush are
  // cut where its batches are, and each batch is compressed from where its files lie.
  t_.pending_blocks_.close_block();
  std::vector<const PendingFileChunk*> items;
  items.reserve(job->items.size());
  for (const PendingFileChunk& item : job->items)
    items.push_back(&item);
  job->batches = batch_small_files(items, files::kBulkImportBatchTarget);
  job->frames.resize(job->batches.size());
  job->remaining = job->batches.size();
  const uint32_t level = files::compression_level_for(t_.workload_profile_);
  BackgroundFlush* raw = job.get();
  for (size_t i = 0; i < job->batches.size(); ++i) {
    try {
      t_.background_->pool.submit([raw, i, level] {
        try {
          files::worker_allocation_point();
          raw->frames[i] = files::prepare_compression_frame(raw->batches[i], level);
        } catch (const std::exception&) {
          // Memory ran out: the frame stays missing, and the flush that takes it in fails.
        }
        raw->finish_one();
      });
    } catch (const std::bad_alloc&) {
      // The batches not handed out count as done; the files stay pending.
      {
        std::lock_guard lock(job->mutex);
        job->remaining -= job->batches.size() - i;
      }
      return false;
    }
  }
  t_.background_->in_flight.push_back(std::move(job));
  return true;
}

Status SmallFilePacker::finish_background() {
  while (t_.background_ && !t_.background_->in_flight.empty()) {
    if (auto r = finish_oldest_background(); !r) return r;
  }
  return {};
}

Status SmallFilePacker::finish_oldest_background() {
  if (!t_.background_ || t_.background_->in_flight.empty()) return {};
  std::unique_ptr<BackgroundFlush> job = std::move(t_.background_->in_flight.front());
  t_.background_->in_flight.erase(t_.background_->in_flight.begin());
  job->wait();
  // Whatever happens here, the files' bytes that only this flush still holds are wiped and
  // released on a worker rather than on the importing thread.
  struct Release {
    std::unique_ptr<BackgroundFlush>& job;
    CompressionPool& pool;
    ~Release() {
      BackgroundFlush* raw = job.release();
      try {
        pool.submit([raw] { delete raw; });
      } catch (const std::bad_alloc&) {
        delete raw;
      }
    }
  } release{job, t_.background_->pool};

  // A batch is written only if each of its files is still pending with the very bytes and mode
  // that were compressed; the others stay pending and go into a later flush. The batches hold
  // the job's items in order, so item k is write k counted over the batches.
  using PendingIt = decltype(t_.pending_.small_files)::iterator;
  std::vector<PendingIt> written;  // the pending records of the batches written
  size_t next_item = 0;
  auto still_pending = [&](const std::vector<files::CompressionFrameWrite>& batch) {
    const size_t mark = written.size();
    bool current = true;
    for (const files::CompressionFrameWrite& write : batch) {
      const PendingFileChunk& compressed = job->items[next_item++];
      auto it = t_.pending_.small_files.find(*write.path);
      if (it == t_.pending_.small_files.end() || it->second.data != compressed.data ||
          it->second.permissions != write.permissions) {
        current = false;
      } else {
        written.push_back(it);
      }
    }
    if (!current) written.resize(mark);
    return current;
  };
  std::vector<std::vector<files::CompressionFrameWrite>> batches;
  std::vector<std::vector<size_t>> positions;
  const StagedPages::Mark mark = StagedPages(t_).mark();
  files::FilePageWriter writer(t_, files::kSharedFramePageTarget);
  writer.hold_pages();
  std::vector<toc::FileChunk> chunks;
  auto fail = [&](Error e) -> Status {
    // Nothing was attached: the files are all still pending, their pages gone.
    StagedPages(t_).discard(writer.pages());
    StagedPages(t_).give_back(mark);
    return std::unexpected(std::move(e));
  };
  for (size_t b = 0; b < job->batches.size(); ++b) {
    if (!still_pending(job->batches[b])) continue;
    if (!job->frames[b]) return fail(files::worker_stopped());
    auto p = writer.write_prepared_compression_frame(std::move(*job->frames[b]), chunks);
    if (!p) return fail(std::move(p.error()));
    positions.push_back(std::move(*p));
    batches.push_back(std::move(job->batches[b]));
  }
  if (batches.empty()) return {};
  if (auto r = writer.flush(chunks); !r) return fail(std::move(r.error()));
  if (auto r = writer.write_held_pages(); !r) return fail(std::move(r.error()));
  attach_flushed(batches, positions, chunks);
  for (PendingIt it : written) {
    t_.pending_.small_file_bytes -= std::min(t_.pending_.small_file_bytes, it->second.size);
    t_.pending_.small_files.erase(it);
  }
  return {};
}

}  // namespace tarnel::engine
