// Adding files: small content waits in the handle for a shared frame, larger content is cut
// into 2 MiB pieces, each compressed as a frame of its own and staged at once.
#include "tarnel_api/tarnel/add_file.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/security.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/tarnel/small_files.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/staged_pages.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_codec.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace files {

namespace {

// Bounds of the values a large file's chunks can carry, so that the size of its contents
// entry is known before anything is written: page offsets and ids stay below 2^56 in any
// container this system can make, and every other field is bounded by the file itself.
constexpr uint64_t kIdBound = (uint64_t{1} << 56) - 1;
// No chunk of a large file encodes to more than this, even with every number at its widest.
constexpr uint64_t kChunkEntryBytesBound = 160;

uint64_t chunk_count_for(uint64_t size) noexcept {
  return size / kPieceSize + (size % kPieceSize != 0 ? 1 : 0);
}

// The widest contents entry a large file of this size can have: every chunk in a frame of its
// own, stored uncompressed, in a page of the largest size, with ids and offsets at their bound.
TocEntry widest_large_file_entry(const TarnelPath& path, uint64_t size, uint32_t mode) {
  const uint64_t count = chunk_count_for(size);
  TocEntry entry{
      path, {}, size, kIdBound, kFilePageLimit, kIdBound, mode, false, toc::TocEntryKind::File};
  entry.chunks.reserve(static_cast<size_t>(count));
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t offset = k * kPieceSize;
    const uint64_t length = std::min(kPieceSize, size - offset);
    toc::FileChunk chunk{path, offset, length, 0, kIdBound - k, 0, length, length, {}, {}};
    chunk.segments.push_back(toc::SegmentLocation{kIdBound, kFilePageLimit, kIdBound, 0, length});
    entry.chunks.push_back(std::move(chunk));
  }
  return entry;
}

}  // namespace

uint64_t widest_large_file_entry_len(const TarnelPath& path, uint64_t size, uint32_t mode) {
  const TocEntry entry = widest_large_file_entry(path, size, mode);
  return toc::encoded_toc_entries_len(std::span<const TocEntry>(&entry, 1)) + toc::kNodeHeaderSize;
}

bool large_file_entry_fits(const TarnelPath& path, uint64_t size, uint32_t mode) {
  const uint64_t count = chunk_count_for(size);
  // Most sizes are far from the limit; the exact estimate runs only near it.
  const uint64_t cheap = count * kChunkEntryBytesBound + 2 * path.text().size() + 128;
  if (cheap <= toc::kMaxNodeSize) return true;
  // Every chunk carries at least its frame's 32-byte checksum.
  if (count > toc::kMaxNodeSize / toc::kFrameChecksumSize) return false;
  return widest_large_file_entry_len(path, size, mode) <= toc::kMaxNodeSize;
}

uint64_t max_storable_file_size(const TarnelPath& path, uint32_t mode) {
  // The estimate grows with the size, so the boundary is found by bisection.
  uint64_t lo = kSmallFileLimit;  // always fits
  uint64_t hi = toc::kMaxNodeSize * kPieceSize;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (large_file_entry_fits(path, mid, mode)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<size_t> read_piece(TarnelCore::ByteSource& source, std::span<uint8_t> piece,
                          u128& read_nanos) {
  const auto start = std::chrono::steady_clock::now();
  size_t filled = 0;
  while (filled < piece.size()) {
    auto n = source.read(piece.subspan(filled));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    filled += std::min(*n, piece.size() - filled);
  }
  auto d = std::chrono::steady_clock::now() - start;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  read_nanos += ns < 0 ? 0 : static_cast<u128>(ns);
  return filled;
}

}  // namespace files

namespace {

// The in-memory cursor over the slice given to add_file_with_permissions.
class SliceSource final : public TarnelCore::ByteSource {
 public:
  explicit SliceSource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), data_.size() - at_);
    if (n != 0) std::copy_n(data_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  std::optional<std::span<const uint8_t>> borrow(size_t max) override {
    const size_t n = std::min(max, data_.size() - at_);
    auto lent = data_.subspan(at_, n);
    at_ += n;
    return lent;
  }

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

// The pages holding the chunks' segments, each once, in order.
std::vector<storage::FreeSlot> pages_of(const std::vector<toc::FileChunk>& chunks) {
  std::vector<storage::FreeSlot> pages;
  for (const auto& chunk : chunks) {
    for (const auto& seg : chunk.segments) {
      const bool seen = std::any_of(pages.rbegin(), pages.rend(), [&](const storage::FreeSlot& p) {
        return p.start == seg.page_offset;
      });
      if (!seen) pages.push_back({seg.page_offset, seg.page_length});
    }
  }
  return pages;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept {
  return a < b ? 0 : a - b;
}

}  // namespace

// What adding a small file changes besides other files' frames (which a release may move,
// but not change): the entry at the path, its pending content or link, and the records of the
// old entry queued for wiping.
class FileAdder::Undo {
 public:
  // entry and pending are what the namespace and the pending files hold at path, if anything.
  Undo(const TarnelCore& t, const TarnelPath& path, const TocEntry* entry,
       const PendingFileChunk* pending) {
    if (entry != nullptr) {
      entry_ = *entry;
      for (const storage::FreeSlot& slot : entry_record_slots(*entry_)) {
        queue_.emplace(slot.start, t.space_.queued_redaction(slot.start));
      }
    }
    if (pending != nullptr) pending_ = *pending;
    if (auto it = t.pending_.symlinks.find(path); it != t.pending_.symlinks.end()) {
      symlink_ = it->second;
    }
  }

  void restore(TarnelCore& t, const TarnelPath& path) && {
    bool flushed = true;  // the new content went into a frame before the failure
    if (auto it = t.pending_.small_files.find(path); it != t.pending_.small_files.end()) {
      t.pending_.small_file_bytes = saturating_sub(t.pending_.small_file_bytes, it->second.size);
      t.pending_.small_files.erase(it);
      flushed = false;
    }
    if (pending_) {
      t.pending_.small_file_bytes =
          files::saturating_add(t.pending_.small_file_bytes, pending_->size);
      t.pending_.small_files.emplace(path, std::move(*pending_));
    }
    if (symlink_) t.pending_.symlinks.insert_or_assign(path, std::move(*symlink_));
    if (entry_) {
      t.ns_.entries.insert_or_assign(path, std::move(*entry_));
    } else {
      t.ns_.entries.erase(path);
    }
    for (auto& [offset, queued] : queue_)
      t.space_.restore_redaction(offset, std::move(queued));
    // A flushed entry counted its pages, which nothing names now.
    if (flushed) t.rebuild_record_ref_counts();
  }

 private:
  std::optional<TocEntry> entry_;
  std::optional<PendingFileChunk> pending_;
  std::optional<TarnelPath> symlink_;
  std::map<uint64_t, std::optional<PendingRedaction>> queue_;
};

Status TarnelCore::validate_replace_intent(const TarnelPath& path, bool replace) const {
  bool live = false;
  if (path.as_file_path()) {
    auto it = ns_.entries.find(path);
    live = it != ns_.entries.end() && !it->second.tombstone;
  }
  if (!replace && live) return std::unexpected(Error::already_exists(path.text()));
  if (replace && !live) return std::unexpected(Error::not_found(path.text()));
  return {};
}

Result<WrittenFileData> FileAdder::write_sequential(const TarnelPath& path, ByteSource& source,
                                                    uint32_t permissions) {
  files::FilePageWriter writer(t_);
  WrittenFileData out;
  const uint32_t level = files::compression_level_for(t_.workload_profile_);
  // Not filled first: only the bytes a read wrote are ever used.
  auto piece = page_api::ZeroizingBuffer::uninitialized(files::kPieceSize);
  auto fail = [&](Error e) -> Result<WrittenFileData> {
    StagedPages(t_).discard(writer.pages());
    return std::unexpected(std::move(e));
  };
  auto write_piece = [&](std::span<const uint8_t> bytes) -> Status {
    const files::CompressionFrameWrite write{&path, bytes, 0, out.size, permissions};
    auto frame = files::prepare_compression_frame(std::span(&write, 1), level);
    auto positions = writer.write_prepared_compression_frame(std::move(frame), out.chunks);
    if (!positions) return std::unexpected(std::move(positions.error()));
    return {};
  };
  while (true) {
    auto n = files::read_piece(source, piece.span(), t_.import_stats_.source_read_nanos);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto r = write_piece(piece.span().first(*n)); !r) return fail(std::move(r.error()));
    out.size += *n;
  }
  // An empty source still gets one chunk, so that every large-road file has a frame.
  if (out.size == 0) {
    if (auto r = write_piece({}); !r) return fail(std::move(r.error()));
  }
  if (auto r = writer.flush(out.chunks); !r) return fail(std::move(r.error()));
  return out;
}

Status TarnelCore::add_file_with_permissions(const TarnelPath& path, std::span<const uint8_t> data,
                                             uint32_t permissions, bool replace) {
  return FileAdder(*this).add(path, data, nullptr, permissions, replace);
}

Status TarnelCore::add_owned_file_with_permissions(const TarnelPath& path,
                                                   page_api::ZeroizingBuffer&& data,
                                                   uint32_t permissions, bool replace) {
  return FileAdder(*this).add(path, data.span(), &data, permissions, replace);
}

Status FileAdder::add(const TarnelPath& in_path, std::span<const uint8_t> data,
                      page_api::ZeroizingBuffer* owned, uint32_t permissions, bool replace) {
  auto file_path = in_path.file_path();
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  const TarnelPath& path = *file_path;
  if (auto r = model::validate_permissions(permissions); !r) return std::unexpected(r.error());
  if (auto r = t_.ensure_parent_directory(path); !r) return r;
  // One search of the namespace serves the replace check, the release of the old entry and,
  // for a small file, the insertion: an import makes this call once per file.
  auto& entries = t_.ns_.entries;
  const auto at = entries.lower_bound(path);
  const bool present = at != entries.end() && at->first == path;
  const bool live = present && !at->second.tombstone;
  if (!replace && live) return std::unexpected(Error::already_exists(path.text()));
  if (replace && !live) return std::unexpected(Error::not_found(path.text()));
  if (live && at->second.kind == toc::TocEntryKind::Directory) {
    // Replacing a directory by a file would leave its descendants without a parent.
    return std::unexpected(Error::invalid_operation(
        path.text() + " is a directory; use remove_dir or remove_dir_recursive"));
  }
  const bool bulk = t_.workload_profile_ == storage::WorkloadProfile::BulkImport;

  if (data.size() <= files::kSmallFileLimit) {
    auto& pending = t_.pending_.small_files;
    const auto waiting = pending.lower_bound(path);
    const bool was_pending = waiting != pending.end() && waiting->first == path;
    // Under bulk import the add may flush; a flush that fails must leave the add undone.
    std::optional<Undo> undo;
    if (bulk) {
      undo.emplace(t_, path, present ? &at->second : nullptr,
                   was_pending ? &waiting->second : nullptr);
    }
    // Bytes handed over wait as they are; borrowed ones are copied, under bulk import into
    // blocks shared with the files added next.
    auto bytes = owned != nullptr ? std::make_shared<const PendingBytes>(std::move(*owned))
                 : bulk           ? t_.pending_blocks_.copy(data)
                        : std::make_shared<const PendingBytes>(page_api::ZeroizingBuffer(data));
    PendingFileChunk item{path, std::move(bytes), data.size(), permissions};
    // What can fail for want of memory comes before the old records are released, and the
    // release is the last step that can fail: the pending file's node, the dirty mark and the
    // entry's place (a placeholder where the namespace has nothing at the path).
    std::map<TarnelPath, PendingFileChunk>::node_type node;
    if (!was_pending)
      node = make_node<std::map<TarnelPath, PendingFileChunk>>(path, std::move(item));
    t_.mark_toc_dirty(path);
    auto place = at;
    if (!present) {
      // A placeholder, put where the search found the path's place: an import adds files in
      // order, and this is its one insertion per file.
      place = entries.emplace_hint(at, path, toc::placeholder_entry(path));
    } else if (auto r = t_.free_entry_slots(at->second); !r) {
      // The release changes neither the namespace nor the pending files.
      return r;
    }
    if (was_pending) {
      t_.pending_.small_file_bytes =
          saturating_sub(t_.pending_.small_file_bytes, waiting->second.size);
      waiting->second = std::move(item);
    } else {
      pending.insert(waiting, std::move(node));
    }
    t_.pending_.small_file_bytes = files::saturating_add(t_.pending_.small_file_bytes, data.size());
    // A symlink replaced before its record was written must not be written after all.
    if (!t_.pending_.symlinks.empty()) t_.pending_.symlinks.erase(path);
    place->second =
        TocEntry{path, {}, data.size(), 0, 0, 0, permissions, false, toc::TocEntryKind::File};
    if (bulk &&
        (t_.pending_.small_file_bytes >= files::saturating_add(files::kBulkImportPendingThreshold,
                                                               t_.background_flush_bytes()) ||
         pending.size() >= files::kBulkImportPendingFiles + t_.background_flush_files())) {
      // A failed flush keeps the files pending, all but this one: an add that fails has
      // added nothing.
      Status r;
      try {
        r = SmallFilePacker(t_).flush_in_background();
      } catch (const std::bad_alloc&) {
        r = std::unexpected(Error::out_of_memory());
      }
      if (!r) {
        std::move(*undo).restore(t_, path);
        return r;
      }
    }
    return {};
  }

  // The entry must fit one contents leaf, or the commit would refuse it after the content
  // was written; so it is refused here, before anything is.
  if (!files::large_file_entry_fits(path, data.size(), permissions)) {
    return std::unexpected(Error::security_limit("TOC entry exceeds maximum page size"));
  }
  if (bulk && t_.pending_.small_files.contains(path)) {
    if (auto r = t_.flush_pending_small_files(); !r) return r;
  }
  SliceSource source(data);
  const uint64_t jobs = t_.worker_policy_.effective_jobs();
  // Under bulk import the pages are written as they fill: a failed write gives back what it
  // wrote, as a failed commit does.
  const StagedPages::Mark mark = StagedPages(t_).mark();
  auto written = jobs > 1 ? write_parallel(path, source, permissions, static_cast<size_t>(jobs))
                          : write_sequential(path, source, permissions);
  if (!written) {
    StagedPages(t_).give_back(mark);
    return std::unexpected(std::move(written.error()));
  }
  TocEntry entry{path,  std::move(written->chunks), written->size, 0, 0, 0, permissions,
                 false, toc::TocEntryKind::File};
  entry.set_record_from_first_segment();
  // The old records are released only now that the new content stands, so that a failed
  // write leaves the old file whole; and what can fail for want of memory comes before
  // that, the release being the last step that can fail: the dirty mark, the entry's place
  // and the new pages' counts, which count only this entry's pages.
  const std::vector<storage::FreeSlot> new_pages = pages_of(entry.chunks);
  auto place = t_.ns_.entries.find(path);
  const bool had_entry = place != t_.ns_.entries.end();
  const auto undo = [&] {
    for (const storage::FreeSlot& page : new_pages)
      t_.space_.forget_ref_count(page.start);
    if (!had_entry) t_.ns_.entries.erase(path);
    StagedPages(t_).discard(new_pages);
  };
  try {
    if (t_.reserve_entry(path)) place = t_.ns_.entries.find(path);
    t_.add_entry_record_refs(entry);
    if (had_entry) {
      if (auto r = t_.free_entry_slots(place->second); !r) {
        undo();
        return r;
      }
    }
  } catch (const std::bad_alloc&) {
    undo();
    throw;
  }
  if (auto it = t_.pending_.small_files.find(path); it != t_.pending_.small_files.end()) {
    t_.pending_.small_file_bytes = saturating_sub(t_.pending_.small_file_bytes, it->second.size);
    t_.pending_.small_files.erase(it);
  }
  t_.pending_.symlinks.erase(path);
  place->second = std::move(entry);
  t_.pending_.small_files_need_repack = true;
  t_.pending_.large_file_bytes = files::saturating_add(t_.pending_.large_file_bytes, data.size());
  return {};
}

Status FileAdder::add_from_source(const TarnelPath& in_path, uint64_t size, uint32_t permissions,
                                  ByteSource& source, std::string_view mismatch) {
  auto file_path = in_path.file_path();
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  const TarnelPath& path = *file_path;
  if (auto r = model::validate_permissions(permissions); !r) return std::unexpected(r.error());
  if (auto r = t_.ensure_parent_directory(path); !r) return r;
  if (auto r = t_.validate_replace_intent(path, false); !r) return r;
  if (!files::large_file_entry_fits(path, size, permissions)) {
    return std::unexpected(Error::security_limit("TOC entry exceeds maximum page size"));
  }
  if (size <= files::kSmallFileLimit) {
    // A small file waits for the commit, which packs it into a shared frame once: framed alone
    // first and packed again by the commit's repack, it would leave its first copy free.
    // Not filled first: a source that gives fewer bytes fails the add.
    auto content = page_api::ZeroizingBuffer::uninitialized(static_cast<size_t>(size));
    auto n = files::read_piece(source, content.span(), t_.import_stats_.source_read_nanos);
    if (!n) return std::unexpected(std::move(n.error()));
    uint8_t more = 0;
    auto rest = source.read(std::span(&more, 1));
    if (!rest) return std::unexpected(std::move(rest.error()));
    if (*n != size || *rest != 0) return std::unexpected(Error::io(std::string(mismatch)));
    return t_.add_owned_file_with_permissions(path, std::move(content), permissions, false);
  }
  // A large file is framed at once, in pieces.
  const uint64_t jobs = t_.worker_policy().effective_jobs();
  auto written = jobs > 1 ? write_parallel(path, source, permissions, static_cast<size_t>(jobs))
                          : write_sequential(path, source, permissions);
  if (!written) return std::unexpected(std::move(written.error()));
  TocEntry added{path,  std::move(written->chunks), written->size, 0, 0, 0, permissions,
                 false, toc::TocEntryKind::File};
  added.set_record_from_first_segment();
  t_.add_entry_record_refs(added);
  t_.put_entry(std::move(added));
  // Its frames hold nothing but this file, so there is nothing for a repack to gather.
  return {};
}

}  // namespace tarnel::engine
