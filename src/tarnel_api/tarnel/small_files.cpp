// Pending small files: packed at a flush into shared compression frames, one slice per file,
// the frames prepared on worker threads where the worker policy allows.
#include <atomic>
#include <limits>
#include <optional>
#include <tuple>

#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/tarnel/file_page_writer.h"

namespace tarnel::engine {

namespace files {

namespace {

// Batch targets: bulk import packs bigger frames, interactive use small ones that read fast.
constexpr uint64_t kBulkImportBatchTarget = 2097152;
constexpr uint64_t kInteractiveBatchTarget = 4096;
}  // namespace

Result<std::vector<PreparedCompressionFrame>> prepare_compression_frame_batches(
    std::span<const std::vector<CompressionFrameWrite>> batches, uint32_t level, size_t jobs) {
  std::vector<std::optional<PreparedCompressionFrame>> slots(batches.size());
  if (batches.size() >= 2 && jobs >= 2) {
    std::atomic<size_t> next{0};
    Status started;
    {
      std::vector<std::jthread> workers;
      // Each worker fills only the slots whose index it took, so no two touch one slot.
      started = start_threads(std::min(batches.size(), jobs), workers, [&](size_t) {
        for (size_t i = next.fetch_add(1); i < batches.size(); i = next.fetch_add(1)) {
          slots[i] = prepare_compression_frame(batches[i], level);
        }
      });
      // A refused start stops the others at their next batch; the scope joins them.
      if (!started) next.store(batches.size());
    }
    if (!started) return std::unexpected(std::move(started.error()));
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
    std::atomic<size_t> next{0};
    Status started;
    {
      std::vector<std::jthread> workers;
      started = start_threads(std::min<uint64_t>(batches.size(), jobs), workers, [&](size_t) {
        for (size_t i = next.fetch_add(1); i < batches.size(); i = next.fetch_add(1)) {
          if (frames.failed()) return;
          frames.deliver(i, prepare_compression_frame(batches[i], level));
        }
      });
      // A refused start stops the others at their next batch; the scope joins them.
      if (!started) next.store(batches.size());
    }
    if (!started) return std::unexpected(std::move(started.error()));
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

Status TarnelCore::flush_pending_small_files() {
  if (pending_.small_files.empty()) return {};
  auto taken = std::exchange(pending_.small_files, {});
  const uint64_t taken_bytes = std::exchange(pending_.small_file_bytes, 0);
  const bool bulk = workload_profile_ == storage::WorkloadProfile::BulkImport;
  const uint64_t target = bulk ? files::kBulkImportBatchTarget : files::kInteractiveBatchTarget;

  std::vector<std::vector<files::CompressionFrameWrite>> batches;
  std::vector<files::CompressionFrameWrite> batch;
  uint64_t sum = 0;
  uint64_t manifest = files::kManifestHeadBound;
  for (const auto& [path, item] : taken) {
    uint64_t slice = files::manifest_slice_bound(item.path, item.permissions, item.size, sum);
    if (!batch.empty()) {
      // A batch also closes before its manifest could pass its size or slice limit.
      if (files::saturating_add(sum, item.size) > target ||
          batch.size() >= file_format::kMaxManifestSlices ||
          manifest + slice > file_format::kMaxManifestBytes) {
        batches.push_back(std::move(batch));
        batch = {};
        sum = 0;
        manifest = files::kManifestHeadBound;
        slice = files::manifest_slice_bound(item.path, item.permissions, item.size, 0);
      }
    }
    batch.push_back(files::CompressionFrameWrite{&item.path, item.data->span(), item.size, 0,
                                                 item.permissions});
    sum = files::saturating_add(sum, item.size);
    manifest += slice;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));

  files::FilePageWriter writer(*this);
  std::vector<toc::FileChunk> chunks;
  auto fail = [&](Error e) -> Status {
    // Nothing of the flush stays behind: the files are pending again, their pages gone.
    discard_file_pages(writer.pages());
    pending_.small_files = std::move(taken);
    pending_.small_file_bytes = taken_bytes;
    return std::unexpected(std::move(e));
  };
  auto positions = writer.write_compression_frame_batches(batches, chunks);
  if (!positions) return fail(std::move(positions.error()));
  if (auto r = writer.flush(chunks); !r) return fail(std::move(r.error()));

  for (size_t b = 0; b < batches.size(); ++b) {
    for (size_t w = 0; w < batches[b].size(); ++w) {
      const files::CompressionFrameWrite& write = batches[b][w];
      auto it = ns_.entries.find(*write.path);
      // A path that left the namespace meanwhile loses its chunk; the frame stays written.
      if (it == ns_.entries.end()) continue;
      TocEntry& entry = it->second;
      toc::FileChunk chunk = chunks[(*positions)[b][w]];
      entry.size = write.size;
      entry.mode = write.permissions;
      entry.chunks.clear();
      entry.chunks.push_back(std::move(chunk));
      entry.set_record_from_first_segment();
      add_entry_record_refs(entry);
      mark_toc_dirty(*write.path);
    }
  }
  return {};
}

}  // namespace tarnel::engine
