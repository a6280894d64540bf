// The commit's repack of small files: once a large file was written, committed small files are
// read back and packed anew into shared frames of about 4 KiB, so that small files written at
// different times lie together. Only those that gain from moving are taken (frames far from
// full, or mostly dead), fewest live bytes first, and no more of them than the commit wrote of
// large files (at least 4 MiB): the rest waits for later commits, so that a change costs what
// it changes. Their old records are queued for the commit's redaction. The files that this
// commit's own flush has just packed lie together already and stay.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/model/stable_order.h"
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
// What one repack may move at least, whatever the commit wrote itself.
constexpr uint64_t kRepackFloor = uint64_t{4} << 20;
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

// How much of a frame is still read by live files, and whether all of them may move.
struct FrameUse {
  uint64_t frame_id = 0;
  uint64_t live = 0;
  uint64_t plain = 0;
  bool movable = true;
};

// A frame gains from a repack when its live files would share a frame with others: it holds
// less than one repacked frame does, or most of it is dead.
bool gains_from_repack(const FrameUse& use) {
  return use.movable && (use.live < kRepackBatchTarget || use.live < use.plain / 2);
}

}  // namespace

std::set<uint64_t> CommitWriter::frames_to_repack(const std::set<TarnelPath>& just_packed,
                                                  uint64_t budget) const {
  std::map<uint64_t, FrameUse> frames;
  for (const auto& [path, entry] : ns_.entries) {
    if (entry.tombstone || entry.kind != toc::TocEntryKind::File) continue;
    const bool movable = is_candidate(entry) && !just_packed.contains(path);
    for (const auto& chunk : entry.chunks) {
      FrameUse& use = frames[chunk.frame_id];
      use.frame_id = chunk.frame_id;
      use.live = files::saturating_add(use.live, chunk.length);
      use.plain = chunk.plain_length;
      use.movable = use.movable && movable;
    }
  }
  std::vector<FrameUse> gaining;
  for (const auto& [id, use] : frames) {
    if (gains_from_repack(use)) gaining.push_back(use);
  }
  // Fewest live bytes first: the most scattered files move first, for the least rewriting.
  model::stable_sort_by(gaining,
                        [](const FrameUse& a, const FrameUse& b) { return a.live < b.live; });
  std::set<uint64_t> taken;
  uint64_t moved = 0;
  for (const auto& use : gaining) {
    if (files::saturating_add(moved, use.live) > budget) break;
    moved += use.live;
    taken.insert(use.frame_id);
  }
  return taken;
}

Status CommitWriter::repack_small_files(const std::set<TarnelPath>& just_packed) {
  const std::set<uint64_t> frames =
      frames_to_repack(just_packed, std::max(kRepackFloor, t_.pending_.large_file_bytes));
  // Everything is read before anything is released, so that a damaged file changes nothing.
  std::vector<GatheredFile> gathered;
  for (const auto& [path, entry] : ns_.entries) {
    if (!is_candidate(entry) || just_packed.contains(path)) continue;
    // Files without content (empty ones) lie in no frame; they go with the others.
    bool in_taken = entry.chunks.empty() && !frames.empty();
    for (const auto& chunk : entry.chunks)
      in_taken = in_taken || frames.contains(chunk.frame_id);
    if (!in_taken) continue;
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

  // The gathered files are written anew below: their entries lose their chunks first, so that
  // the shared-frame rewrite of this commit, which moves the files still live in the frames
  // released here, leaves them out. Their old records wait for the redaction, which weighs
  // each page's count (nothing here recounts it) against the objects queued for it.
  for (const auto& file : gathered) {
    ns_.entries.find(file.path)->second.chunks.clear();
    if (auto r = t_.free_entry_slots(file.entry); !r) return r;
  }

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
