// Before an entry's frames are queued for wiping, the other live files that keep slices in
// those frames are read back and written into new frames (one new frame per old frame), and
// their chunk lists switched over. Afterwards only the removed entries reference the old frames.
#include "tarnel_api/tarnel/free_slots.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/staged_pages.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

// One slice of another live file read back from an old shared frame; its bytes are wiped when
// it goes.
struct SharedCompressionFrameSurvivor {
  TarnelPath path;
  page_api::ZeroizingBuffer data;
  uint64_t file_size = 0;
  uint64_t file_offset = 0;
  uint32_t permissions = 0;
};

// Where one survivor's new chunk lies in the writer's chunk list.
struct RewrittenChunk {
  uint64_t old_frame_id = 0;
  size_t chunk_index = 0;
};

bool is_live_file(const TocEntry& entry) {
  return !entry.tombstone && entry.kind == toc::TocEntryKind::File && !entry.chunks.empty();
}

}  // namespace

Status EntryRelease::rewrite_shared_frames(std::span<const TocEntry> removed_entries) {
  // One pass over the namespace for the whole batch, so that removing many files that share
  // frames costs linear time and moves each survivor once.
  std::set<uint64_t> removed_frames;
  std::set<std::string_view> removed_paths;
  for (const auto& removed : removed_entries) {
    if (!is_live_file(removed)) continue;
    removed_paths.insert(removed.path.view());
    for (const auto& chunk : removed.chunks)
      removed_frames.insert(chunk.frame_id);
  }
  if (removed_frames.empty()) return {};
  auto is_other_live_file = [&](const TocEntry& entry) {
    return is_live_file(entry) && !removed_paths.contains(entry.path.view());
  };

  std::set<uint64_t> shared_frames;
  for (const auto& [path, entry] : t_.ns_.entries) {
    if (!is_other_live_file(entry)) continue;
    for (const auto& chunk : entry.chunks) {
      if (removed_frames.contains(chunk.frame_id)) shared_frames.insert(chunk.frame_id);
    }
  }
  if (shared_frames.empty()) return {};

  // Everything is read before anything is written, so that a damaged frame changes nothing.
  std::map<uint64_t, std::vector<SharedCompressionFrameSurvivor>> survivors;
  for (const auto& [path, entry] : t_.ns_.entries) {
    if (!is_other_live_file(entry)) continue;
    for (const auto& chunk : entry.chunks) {
      if (!shared_frames.contains(chunk.frame_id)) continue;
      auto data = t_.read_file_chunk_compression_frame(entry.size, chunk);
      if (!data) return std::unexpected(std::move(data.error()));
      survivors[chunk.frame_id].push_back(SharedCompressionFrameSurvivor{
          path, std::move(*data), entry.size, chunk.file_offset, entry.mode});
    }
  }

  files::FilePageWriter writer(t_, files::kSharedFramePageTarget);
  // A failure takes back the pages already written for earlier frames: nothing refers to them.
  auto fail = [&](Error e) -> Status {
    StagedPages(t_).discard(writer.pages());
    return std::unexpected(std::move(e));
  };
  std::vector<toc::FileChunk> new_chunks;
  std::map<TarnelPath, std::vector<RewrittenChunk>> rewritten;
  const uint32_t level = files::compression_level_for(t_.workload_profile_);
  for (const auto& [old_frame_id, list] : survivors) {
    std::vector<files::CompressionFrameWrite> writes;
    writes.reserve(list.size());
    for (const auto& survivor : list) {
      writes.push_back(files::CompressionFrameWrite{&survivor.path, survivor.data.span(),
                                                    survivor.file_size, survivor.file_offset,
                                                    survivor.permissions});
    }
    auto indices = writer.write_prepared_compression_frame(
        files::prepare_compression_frame(writes, level), new_chunks);
    if (!indices) return fail(std::move(indices.error()));
    if (indices->size() != list.size()) return fail(Error::corrupt_record());
    for (size_t i = 0; i < list.size(); ++i) {
      rewritten[list[i].path].push_back(RewrittenChunk{old_frame_id, (*indices)[i]});
    }
  }
  if (auto flushed = writer.flush(new_chunks); !flushed) return fail(std::move(flushed.error()));

  std::vector<TarnelPath> changed;
  for (const auto& [path, records] : rewritten) {
    const auto it = t_.ns_.entries.find(path);
    if (it == t_.ns_.entries.end()) continue;
    TocEntry& entry = it->second;
    std::set<uint64_t> old_frames;
    for (const auto& record : records)
      old_frames.insert(record.old_frame_id);
    erase_if(entry.chunks, [&](const toc::FileChunk& c) {
      if (!old_frames.contains(c.frame_id)) return false;
      t_.space_.drop_chunk_refs(c);
      return true;
    });
    for (const auto& record : records) {
      entry.chunks.push_back(new_chunks[record.chunk_index]);
      t_.space_.add_chunk_refs(entry.chunks.back());
    }
    model::stable_sort_by(entry.chunks, [](const toc::FileChunk& a, const toc::FileChunk& b) {
      return a.file_offset < b.file_offset;
    });
    if (!entry.chunks.empty() && !entry.chunks.front().segments.empty()) {
      const auto& segment = entry.chunks.front().segments.front();
      entry.record_page_offset = segment.page_offset;
      entry.record_page_length = segment.page_length;
      entry.record_object_id = segment.object_id;
    }
    changed.push_back(path);
  }
  // The counts are moved from the survivors' old chunks to their new ones rather than rebuilt
  // from the namespace: entries removed since the last commit (this one included) keep their
  // references until the commit's redaction, which weighs a page's count against the objects
  // queued for it. A rebuild would drop them and let a page that still holds another file's
  // frame pass for empty.
  t_.mark_toc_dirty_paths(changed);
  return {};
}

}  // namespace tarnel::engine
