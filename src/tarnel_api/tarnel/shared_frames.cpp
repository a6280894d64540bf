// At commit, before the pages of released entries are wiped: the other live files that still
// keep slices in the frames those entries used are read back and written into new frames (one
// new frame per old frame, however many of its files went since the last commit), and their
// chunk lists switched over. A frame no live file is left in is not rewritten at all: the
// redaction wipes it. Afterwards only released records reference the old frames.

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
#include "tarnel_api/tarnel/commit_writer.h"
#include "tarnel_api/tarnel/entry_journal.h"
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

Status CommitWriter::rewrite_released_shared_frames(EntryJournal* journal) {
  const std::set<uint64_t> released = space_.take_released_frames();
  if (released.empty()) return {};
  // One pass over the namespace: every live file still reading from a released frame is a
  // survivor of it. Everything is read before anything is written, so that a damaged frame
  // changes nothing.
  std::map<uint64_t, std::vector<SharedCompressionFrameSurvivor>> survivors;
  for (const auto& [path, entry] : ns_.entries) {
    if (!is_live_file(entry)) continue;
    for (const auto& chunk : entry.chunks) {
      if (!released.contains(chunk.frame_id)) continue;
      auto data = t_.read_file_chunk_compression_frame(entry.size, chunk);
      if (!data) return std::unexpected(std::move(data.error()));
      survivors[chunk.frame_id].push_back(SharedCompressionFrameSurvivor{
          path, std::move(*data), entry.size, chunk.file_offset, entry.mode});
    }
  }
  if (survivors.empty()) return {};

  files::FilePageWriter writer(t_, files::kSharedFramePageTarget);
  // A failure takes back the pages already written for earlier frames: nothing refers to them.
  auto fail = [&](Error e) -> Status {
    StagedPages(t_).discard(writer.pages());
    return std::unexpected(std::move(e));
  };
  std::vector<toc::FileChunk> new_chunks;
  std::map<TarnelPath, std::vector<RewrittenChunk>> rewritten;
  const uint32_t level = files::compression_level_for(t_.workload_profile());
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
    const auto it = ns_.entries.find(path);
    if (it == ns_.entries.end()) continue;
    TocEntry& entry = it->second;
    if (journal != nullptr) journal->keep(path, entry);
    std::set<uint64_t> old_frames;
    for (const auto& record : records)
      old_frames.insert(record.old_frame_id);
    erase_if(entry.chunks, [&](const toc::FileChunk& c) {
      if (!old_frames.contains(c.frame_id)) return false;
      space_.drop_chunk_refs(c);
      return true;
    });
    for (const auto& record : records) {
      entry.chunks.push_back(new_chunks[record.chunk_index]);
      space_.add_chunk_refs(entry.chunks.back());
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
  // from the namespace: entries removed since the last commit keep their references until the
  // redaction, which weighs a page's count against the objects queued for it. A rebuild would
  // drop them and let a page that still holds another file's frame pass for empty.
  t_.mark_toc_dirty_paths(changed);
  return {};
}

}  // namespace tarnel::engine
