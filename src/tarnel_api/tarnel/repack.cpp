// The commit's repack of small files: once a large file was written, the committed small files
// are read back and packed anew into shared frames of about 4 KiB, so that small files written
// at different times lie together. Their old records are queued for the commit's redaction.
// The files that this commit's own flush has just packed lie together already and stay.
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/tarnel/commit_writer.h"
#include "tarnel_api/tarnel/entry_content.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/streaming.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

using page_api::ZeroizingBuffer;

// Fewer committed small files than this are left where they are.
constexpr size_t kMinRepackFiles = 10;
// The size a repacked frame's files may add up to.
constexpr uint64_t kRepackBatchTarget = 4096;
// A committed small file read back whole; its bytes are wiped when it goes.
struct GatheredFile {
  TarnelPath path;
  uint32_t permissions = 0;
  ZeroizingBuffer content;
  TocEntry entry;
};

bool is_candidate(const TocEntry& entry) {
  return !entry.tombstone && entry.kind == toc::TocEntryKind::File &&
         entry.size <= files::kSmallFileLimit && !files::entry_has_sparse_ranges(entry);
}

}  // namespace

Status CommitWriter::repack_small_files(const std::set<TarnelPath>& just_packed) {
  // Everything is read before anything is released, so that a damaged file changes nothing.
  std::vector<GatheredFile> gathered;
  for (const auto& [path, entry] : ns_.entries) {
    if (!is_candidate(entry) || just_packed.contains(path)) continue;
    if (auto r = model::validate_tarnel_path(path.text(), false); !r) return r;
    ZeroizingBuffer content;
    content.reserve(static_cast<size_t>(entry.size));
    auto walked = walk_entry_content(
        entry.size, chunks_by_offset(entry),
        [&](uint64_t offset, uint64_t length) {
          content.resize(static_cast<size_t>(offset + length));
          return Status{};
        },
        [&](const toc::FileChunk& chunk) {
          return t_.append_file_chunk(entry.size, chunk, content);
        });
    if (!walked) return walked;
    gathered.push_back(GatheredFile{path, entry.mode, std::move(content), entry});
  }
  if (gathered.size() < kMinRepackFiles) return {};

  // The gathered files are written anew below, so the shared-frame rewrite that releasing one
  // of them starts must not copy the others into frames nothing would keep: their entries lose
  // their chunks first and are left out of it. Only a gathered file whose frames another live
  // file still uses needs that rewrite; the others' records are queued directly, which is what
  // releasing them would do, without a walk of the whole namespace per file.
  std::set<uint64_t> gathered_frames;
  for (const auto& file : gathered) {
    for (const auto& chunk : file.entry.chunks)
      gathered_frames.insert(chunk.frame_id);
  }
  for (const auto& file : gathered)
    ns_.entries.find(file.path)->second.chunks.clear();
  std::set<uint64_t> shared_frames;
  for (const auto& [path, entry] : ns_.entries) {
    if (entry.tombstone || entry.kind != toc::TocEntryKind::File) continue;
    for (const auto& chunk : entry.chunks) {
      if (gathered_frames.contains(chunk.frame_id)) shared_frames.insert(chunk.frame_id);
    }
  }
  for (const auto& file : gathered) {
    bool shares = false;
    for (const auto& chunk : file.entry.chunks)
      shares = shares || shared_frames.contains(chunk.frame_id);
    if (shares) {
      if (auto r = t_.free_entry_slots(file.entry); !r) return r;
      continue;
    }
    for (const auto& chunk : file.entry.chunks) {
      for (const auto& segment : chunk.segments) {
        space_.queue_redaction(segment.page_offset, segment.page_length, segment.object_id);
      }
    }
  }
  // The old pages keep counting the gathered records (nothing here recounts them) until the
  // redaction weighs each page's count against the objects queued for it.

  std::vector<std::vector<files::CompressionFrameWrite>> batches;
  std::vector<files::CompressionFrameWrite> batch;
  std::vector<std::vector<const GatheredFile*>> batch_files;
  std::vector<const GatheredFile*> files_of_batch;
  uint64_t sum = 0;
  uint64_t manifest = files::kManifestHeadBound;
  for (const auto& file : gathered) {
    uint64_t slice = files::manifest_slice_bound(file.path, file.permissions, file.entry.size, sum);
    // A batch also closes before its manifest could pass its size or slice limit.
    if (!batch.empty() && (files::saturating_add(sum, file.entry.size) > kRepackBatchTarget ||
                           batch.size() >= file_format::kMaxManifestSlices ||
                           manifest + slice > file_format::kMaxManifestBytes)) {
      batches.push_back(std::move(batch));
      batch_files.push_back(std::move(files_of_batch));
      batch = {};
      files_of_batch = {};
      sum = 0;
      manifest = files::kManifestHeadBound;
      slice = files::manifest_slice_bound(file.path, file.permissions, file.entry.size, 0);
    }
    batch.push_back(files::CompressionFrameWrite{&file.path, file.content.span(), file.entry.size,
                                                 0, file.permissions});
    files_of_batch.push_back(&file);
    sum = files::saturating_add(sum, file.entry.size);
    manifest += slice;
  }
  if (!batch.empty()) {
    batches.push_back(std::move(batch));
    batch_files.push_back(std::move(files_of_batch));
  }

  files::FilePageWriter writer(t_, files::kSharedFramePageTarget);
  std::vector<toc::FileChunk> chunks;
  auto positions = writer.write_compression_frame_batches(batches, chunks);
  if (!positions) return std::unexpected(std::move(positions.error()));
  if (auto r = writer.flush(chunks); !r) return r;

  for (size_t b = 0; b < batches.size(); ++b) {
    for (size_t w = 0; w < batches[b].size(); ++w) {
      const GatheredFile& file = *batch_files[b][w];
      auto it = ns_.entries.find(file.path);
      if (it == ns_.entries.end()) continue;
      TocEntry& entry = it->second;
      toc::FileChunk chunk = chunks[(*positions)[b][w]];
      entry.size = file.entry.size;
      entry.mode = file.permissions;
      entry.chunks.clear();
      entry.chunks.push_back(std::move(chunk));
      entry.set_record_from_first_segment();
      t_.add_entry_record_refs(entry);
      t_.mark_toc_dirty(file.path);
    }
  }
  return {};
}

}  // namespace tarnel::engine
