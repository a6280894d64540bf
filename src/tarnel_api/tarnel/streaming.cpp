// Streaming file content piece by piece, reading byte ranges, and writing one file to the host.
// Nothing here changes the tarnel; chunk reads may fill the page and decoded-frame caches.
#include "tarnel_api/tarnel/streaming.h"

#include <cerrno>
#include <limits>

#include "platform/files.h"
#include "platform/process.h"
#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/entry_content.h"

namespace tarnel::engine {

namespace {

using page_api::ZeroizingBuffer;
using toc::FileChunk;

std::unexpected<Error> corrupt() {
  return std::unexpected(Error::corrupt_record());
}

// The live file at path, or NotFound carrying the path's text.
Result<const TocEntry*> live_file(const EntryTable& entries, const TarnelPath& path) {
  // The path is checked before the lookup, so an unusable path returns its own error and not
  // NotFound. The pointer returned on success leads into the table and holds only while that entry
  // stays there.
  if (auto checked = path.as_file_path(); !checked) return std::unexpected(checked.error());
  const auto it = entries.find(path);
  if (it == entries.end() || it->second.tombstone || it->second.kind != toc::TocEntryKind::File) {
    return std::unexpected(Error::not_found(path.text()));
  }
  return &it->second;
}

// A chunk may spread over several pages; its lowest offset stands for it, so segments at 8192 and
// 4096 give 4096. A chunk without segments has no position.
std::optional<uint64_t> storage_position_of(const FileChunk& chunk) {
  std::optional<uint64_t> lowest;
  for (const auto& segment : chunk.segments) {
    if (!lowest || segment.page_offset < *lowest) lowest = segment.page_offset;
  }
  return lowest;
}

// Storage order: chunk pieces by their first page, then everything without a page; ties by
// path bytes, then by offset.
bool storage_order_less(const ContentStreamItem& a, const ContentStreamItem& b) {
  // Items at 8192, none and 4096 come out as 4096, 8192, none. Two items without a position
  // compare equal here and fall through to path and offset, which keeps the order consistent for
  // sorting.
  if (a.storage_position != b.storage_position) {
    if (!a.storage_position) return false;
    if (!b.storage_position) return true;
    return *a.storage_position < *b.storage_position;
  }
  if (const int c = a.path.text().compare(b.path.text()); c != 0) return c < 0;
  return a.offset < b.offset;
}

Error host_op_error(const char* op, std::string_view subject, int err) {
  std::string text = op;
  text += ' ';
  text += subject;
  text += ": ";
  text += storage::os_error_text(err);
  return Error::io(std::move(text));
}

// "out" and "a" give "out/a", "/" and "a" give "/a", and an empty directory gives just "a". The
// results here go into error texts; the file operations themselves use the directory descriptor
// and the bare name.
std::string join_host_path(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// The last component of a host path; empty for a path that ends in "/".
std::string_view final_name(std::string_view destination) {
  const size_t slash = destination.rfind('/');
  return slash == std::string_view::npos ? destination : destination.substr(slash + 1);
}

// Removes the temporary file when dropped unless it was moved into place.
class TempFileGuard {
 public:
  // The descriptor is borrowed, so the directory must stay open until the guard is gone. Copying
  // is ruled out because two guards would both remove the same name.
  TempFileGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!name_.empty()) (void)platform::remove_file(dir_fd_, name_.c_str());
  }
  // An empty name is the disarmed state that the destructor tests.
  void release() noexcept { name_.clear(); }

 private:
  int dir_fd_;
  std::string name_;
};

Status sync_fd(int fd, std::string_view subject) {
  if (const int err = platform::sync_file(fd); err != 0) {
    return std::unexpected(host_op_error("sync", subject, err));
  }
  return {};
}

Status sync_directory_fd(int fd, std::string_view subject) {
  if (const int err = platform::sync_directory(fd); err != 0) {
    return std::unexpected(host_op_error("sync", subject, err));
  }
  return {};
}

}  // namespace

namespace files {

// Walks the chunks by offset and expects each to start where the last one ended. With size 100 and
// chunks 0 to 40 and 60 to 100, the second starts at 60 instead of 40, so the answer is true.
// Overlapping chunks also break the expectation and answer true.
bool entry_has_sparse_ranges(const TocEntry& entry) {
  if (entry.size == 0) return false;
  if (entry.chunks.empty()) return true;
  uint64_t position = 0;
  for (const FileChunk* chunk : chunks_by_offset(entry)) {
    if (chunk->file_offset != position) return true;
    position = files::saturating_add(position, chunk->length);
  }
  // Catches a gap after the last chunk: chunks ending at 80 in a file of 100 bytes leave 20 bytes
  // uncovered.
  return position != entry.size;
}

// Appends to out without clearing it, so stream_content can gather many entries in one list. No
// content is read here; the items only describe what visit_content_stream_item reads later.
Status collect_content_stream_items(const TocEntry& entry, std::vector<ContentStreamItem>& out) {
  if (entry.size == 0) return {};
  return walk_entry_content(
      entry.size, chunks_by_offset(entry),
      [&](uint64_t offset, uint64_t length) {
        // A gap has no page, so it carries no storage position and sorts behind all stored chunks
        // in storage order.
        out.push_back(ContentStreamItem{std::nullopt, entry.path, std::nullopt, offset, length,
                                        entry.size, true});
        return Status{};
      },
      [&](const FileChunk& chunk) {
        // Zero-length chunks are left out, so the visitor is not called for a piece without bytes.
        if (chunk.length != 0) {
          out.push_back(ContentStreamItem{storage_position_of(chunk), entry.path, chunk,
                                          chunk.file_offset, chunk.length, entry.size, false});
        }
        return Status{};
      });
}

// Names are built from the process id and the attempt number: process 4242 on its second try uses
// the prefix followed by "4242-1.tmp". A name already taken, perhaps left by an earlier process
// with the same id, is passed over and not reused. Other errors end the loop at once, since
// another name would not help.
Result<TempFile> create_single_file_extract_temp(int dir_fd, std::string_view directory) {
  const std::string pid = std::to_string(platform::process_id());
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name(kSingleFileTempPrefix);
    name += pid;
    name += '-';
    name += std::to_string(attempt);
    name += ".tmp";
    auto fd = platform::create_file(dir_fd, name.c_str(), kCreatedFileMode);
    if (fd) return TempFile{std::move(name), std::move(*fd)};
    const int err = fd.error();
    if (err == EEXIST) continue;
    return std::unexpected(
        host_op_error("create", join_host_path(std::string(directory), name), err));
  }
  return std::unexpected(Error::io("unable to create unique extraction temporary file"));
}

// Both names are resolved against the same directory descriptor, so the file stays in its
// directory and the swap does not depend on the directory's path still leading there. An error
// names the destination the caller gave, not the temporary file.
Status replace_single_file_extract_temp(int dir_fd, std::string_view temp_name,
                                        std::string_view destination_name,
                                        std::string_view destination) {
  const std::string from(temp_name);
  const std::string to(destination_name);
  if (const int err = platform::replace_file(dir_fd, from.c_str(), dir_fd, to.c_str()); err != 0) {
    return std::unexpected(host_op_error("replace", destination, err));
  }
  return {};
}

// "a" gives ".", "/a" gives "/" and "/x/y" gives "/x". The root case is separate because cutting
// at slash 0 would leave an empty path.
std::string parent_dir_of(std::string_view destination) {
  const size_t slash = destination.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(destination.substr(0, slash));
}

}  // namespace files

namespace {

// Hands one piece to the visitor: a gap as zeros, a chunk or a pending file's bytes as read.
Status visit_content_stream_item(const TarnelCore& tarnel, ContentStreamItem item,
                                 const ContentStreamVisitor& visitor) {
  // A gap is served without any read from the tarnel. The reader lives on this stack frame, so a
  // visitor may use the view only during its call.
  if (item.zero_gap) {
    ZeroReader reader(item.length);
    ContentStreamView view{
        item.storage_position, std::move(item.path), item.offset, item.length, true, reader};
    return visitor(view);
  }
  // A stored chunk is read whole. An item with neither gap nor chunk comes from a pending small
  // file, and read_file_range takes its bytes from memory.
  Result<ZeroizingBuffer> bytes =
      item.chunk ? tarnel.read_file_chunk_compression_frame(item.file_size, *item.chunk)
                 : tarnel.read_file_range(item.path, item.offset, item.length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The reader must yield exactly the piece's length.
  if (bytes->size() != item.length) return corrupt();
  SpanReader reader(bytes->span());
  ContentStreamView view{
      item.storage_position, std::move(item.path), item.offset, item.length, false, reader};
  return visitor(view);
}

}  // namespace

// Unlike live_file, this does not test the entry's kind, so any live entry at the path answers
// with its mode, not only a regular file.
std::optional<uint32_t> TarnelCore::permissions(const TarnelPath& path) const {
  if (!path.as_file_path()) return std::nullopt;
  const auto it = ns_.entries.find(path);
  if (it == ns_.entries.end() || it->second.tombstone) return std::nullopt;
  return it->second.mode;
}

// In table order each file's pieces are visited before the next file is looked at, so the list
// stays as short as one file needs. Storage order must know all pieces before it can sort, so it
// gathers descriptions for the whole tarnel first. In both, the first error from a read or from
// the visitor ends the stream and is returned.
Status TarnelCore::stream_content(bool storage_order, const ContentStreamVisitor& visitor) const {
  // A pending small file is one piece read from memory; a stored one tiles its size.
  auto pieces_of = [&](const TocEntry& entry, std::vector<ContentStreamItem>& out) -> Status {
    // Asked first because a pending file's bytes are in memory; walking its entry as a stored one
    // would not find them in pages. An empty file yields no piece on either path.
    if (pending_.small_files.contains(entry.path)) {
      if (entry.size != 0) {
        out.push_back(ContentStreamItem{std::nullopt, entry.path, std::nullopt, 0, entry.size,
                                        entry.size, false});
      }
      return {};
    }
    return files::collect_content_stream_items(entry, out);
  };

  std::vector<ContentStreamItem> items;
  for (const auto& [path, entry] : ns_.entries) {
    if (entry.tombstone || entry.kind != toc::TocEntryKind::File) continue;
    if (auto r = pieces_of(entry, items); !r) return r;
    if (storage_order) continue;
    for (auto& item : items) {
      if (auto r = visit_content_stream_item(*this, std::move(item), visitor); !r) return r;
    }
    // The items were moved from and must go, or the next file would visit them again.
    items.clear();
  }
  if (!storage_order) return {};

  model::stable_sort_by(items, storage_order_less);
  for (auto& item : items) {
    if (auto r = visit_content_stream_item(*this, std::move(item), visitor); !r) return r;
  }
  return {};
}

// The range is clipped to the file and not refused: with size 100, offset 90 and length 50 the
// result is 10 bytes, and an offset of 100 or more gives an empty buffer.
Result<ZeroizingBuffer> TarnelCore::read_file_range(const TarnelPath& path, uint64_t offset,
                                                    uint64_t length) const {
  auto found = live_file(ns_.entries, path);
  if (!found) return std::unexpected(std::move(found.error()));
  const TocEntry& entry = **found;
  if (length == 0 || offset >= entry.size) return ZeroizingBuffer();
  // The saturating sum lets a caller pass a huge length to mean "to the end" without wrapping to a
  // small end.
  const uint64_t end = std::min(entry.size, files::saturating_add(offset, length));

  if (const auto pending = pending_.small_files.find(path); pending != pending_.small_files.end()) {
    const auto data =
        pending->second.data ? pending->second.data->span() : std::span<const uint8_t>();
    // Missing data counts as zero bytes, so a pending file whose entry claims more than memory
    // holds is reported as corrupt and not cut short.
    if (end > data.size()) return corrupt();
    return ZeroizingBuffer(
        data.subspan(static_cast<size_t>(offset), static_cast<size_t>(end - offset)));
  }

  ZeroizingBuffer out;
  if (!out.try_reserve(static_cast<size_t>(end - offset))) return files::too_large_for_memory(path);
  // The next file byte to fill; out always holds position - offset bytes. Reading 10 to 70 from
  // chunks 0 to 30 and 50 to 80 appends 20 bytes of the first, 20 zeros for 30 to 50, then 20
  // bytes of the second, 60 in all.
  uint64_t position = offset;
  for (const FileChunk* chunk : chunks_by_offset(entry)) {
    const uint64_t chunk_end = files::saturating_add(chunk->file_offset, chunk->length);
    // Tested before the range check, so a chunk reaching past the file's size fails the read even
    // when it lies ahead of the wanted range.
    if (chunk_end > entry.size) return corrupt();
    if (chunk->length == 0 || chunk->file_offset >= end || chunk_end <= offset) continue;
    // Only chunks that overlap one another can leave a chunk wholly behind what is filled.
    if (chunk_end <= position) return corrupt();
    if (chunk->file_offset > position) {
      // A gap before this chunk becomes zeros through the resize, so the bytes appended next land
      // at their right place.
      out.resize(out.size() + static_cast<size_t>(chunk->file_offset - position));
      position = chunk->file_offset;
    }
    auto bytes = read_file_chunk_compression_frame(entry.size, *chunk);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Both bounds are relative to the chunk. from is above zero when the range starts inside the
    // chunk or an earlier chunk already covered its beginning.
    const uint64_t from = position - chunk->file_offset;
    const uint64_t to = std::min(chunk_end, end) - chunk->file_offset;
    // The chunk may decode to fewer bytes than its entry states; without this test the subspan
    // would reach past the buffer.
    if (to > bytes->size()) return corrupt();
    out.append(bytes->span().subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    position = std::min(chunk_end, end);
    if (chunk_end >= end) break;
  }
  // Fills with zeros whatever follows the last chunk; a file with a size but no chunks comes out
  // as zeros entirely.
  out.resize(static_cast<size_t>(end - offset));
  return out;
}

// Writes front to back without seeking and leaves the descriptor open for the caller. An error
// midway leaves the earlier bytes written, which is why extract_file_to points it at a temporary
// file.
Status TarnelCore::extract_file_to_writer(const TarnelPath& path, int fd) const {
  auto found = live_file(ns_.entries, path);
  if (!found) return std::unexpected(std::move(found.error()));
  const TocEntry& entry = **found;
  if (const auto pending = pending_.small_files.find(path); pending != pending_.small_files.end()) {
    // A pending file without data is empty: success, with nothing written.
    if (!pending->second.data) return {};
    return write_all(fd, pending->second.data->span());
  }
  return walk_entry_content(
      entry.size, chunks_by_offset(entry),
      [&](uint64_t, uint64_t length) { return files::write_zeroes(fd, length); },
      [&](const FileChunk& chunk) -> Status {
        auto bytes = read_file_chunk_compression_frame(entry.size, chunk);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return write_all(fd, bytes->span());
      });
}

// The content goes to a temporary file in the destination's own directory and takes its final name
// only when complete. Until then a failure leaves the destination as it was. With overwrite the
// destination must already exist; without it the name must be free.
Status TarnelCore::extract_file_to(const TarnelPath& path, const std::string& destination,
                                   bool overwrite) const {
  // The system reads a path only up to a NUL: another file than the one named would be
  // written.
  if (destination.find('\0') != std::string::npos) {
    return std::unexpected(Error::unsupported_host_path(destination));
  }
  const std::string name(final_name(destination));
  const std::string directory = files::parent_dir_of(destination);

  platform::FileInfo existing;
  if (overwrite) {
    auto st = platform::entry_info(platform::kCurrentDirectory, destination.c_str(), true);
    // Whatever the reason the lookup failed, the caller sees NotFound.
    if (!st) return std::unexpected(Error::not_found(destination));
    existing = *st;
  }
  // A destination such as "out/" has no last component and names a directory. With overwrite the
  // lookup above runs first, so a missing "out/" is reported as NotFound instead.
  if (name.empty()) {
    return std::unexpected(host_op_error(overwrite ? "replace" : "create", destination, EISDIR));
  }
  auto dir = platform::open_directory(platform::kCurrentDirectory, directory.c_str(), true);
  if (!dir) {
    // Without overwrite this is where creating the destination itself fails.
    return std::unexpected(overwrite ? host_op_error("open", directory, dir.error())
                                     : host_op_error("create", destination, dir.error()));
  }
  const int dir_fd = dir->get();
  if (!overwrite) {
    // Refuses early, before any content is read and written. Another process can still take the
    // name afterwards, so the link step below decides for good. ENOENT is the one failure that
    // lets the extraction go on.
    auto at_name = platform::entry_info(dir_fd, name.c_str(), false);
    if (at_name) return std::unexpected(Error::already_exists(destination));
    if (at_name.error() != ENOENT) {
      return std::unexpected(host_op_error("create", destination, at_name.error()));
    }
  }

  auto temp = files::create_single_file_extract_temp(dir_fd, directory);
  if (!temp) return std::unexpected(std::move(temp.error()));
  // Whatever fails from here on, no temporary file holding plaintext stays behind.
  TempFileGuard guard(dir_fd, temp->name);
  const std::string temp_path = join_host_path(directory, temp->name);
  if (auto r = extract_file_to_writer(path, temp->fd.get()); !r) return r;
  // The old file's permission bits only: a set-id or sticky bit vetted for the old content
  // must not pass to new bytes.
  if (overwrite) {
    // An old mode of 04755 becomes 0755. It is set before the rename, so the new file never stands
    // under the final name with other permissions. A newly created file keeps kCreatedFileMode.
    if (const int err = platform::set_mode(temp->fd.get(), existing.mode & model::kMaxPermissions);
        err != 0) {
      return std::unexpected(host_op_error("chmod", temp_path, err));
    }
  }
  // The content is durable before its name appears, so a crash never shows a torn file.
  if (auto r = sync_fd(temp->fd.get(), temp_path); !r) return r;
  temp->fd.reset();

  if (overwrite) {
    if (auto r = files::replace_single_file_extract_temp(dir_fd, temp->name, name, destination);
        !r) {
      return r;
    }
  } else if (const int err = platform::link_no_replace(dir_fd, temp->name.c_str(), name.c_str());
             err != 0) {
    // The name was taken after the check above; the file now there is left alone, and the guard
    // removes the temporary one.
    if (err == EEXIST) return std::unexpected(Error::already_exists(destination));
    return std::unexpected(host_op_error("create", destination, err));
  }
  // Disarmed only after the rename or link succeeded; on the returns above, the guard still
  // removes the temporary file.
  guard.release();
  if (auto r = sync_directory_fd(dir_fd, directory); !r) {
    // Not durably in place: a new file is taken out again, so that a failed extraction leaves
    // nothing at the destination. A replaced file is gone already; the new one stays whole.
    if (!overwrite) {
      (void)platform::remove_file(dir_fd, name.c_str());
      (void)platform::sync_directory(dir_fd);
    }
    // The caller gets the first sync error; results of the cleanup are dropped so that they cannot
    // hide it.
    return r;
  }
  return {};
}

}  // namespace tarnel::engine
