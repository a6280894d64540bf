/*
 * Encodes runs of contents entries compactly, decodes them with full checks, and cuts them into
 * leaves that fit one node. A body holds the entry count, the descriptor count, the distinct frame
 * descriptors and then the entries, whose chunks name a descriptor by index. Most paths are stored
 * as a shared prefix length and a suffix, so entries must be read in order from the start. Length
 * functions mirror the writer field by field, and the leaf grouping relies on that: a change to
 * the format has to be made in the writer, the reader and the length functions together.
 */
#include "tarnel_api/toc/toc_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "page_api/secure_string.h"
#include "tarnel_api/model/security.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::toc {
namespace {

// A run of entries is held either by value or by pointer into the map that owns them.
const TocEntry& entry_of(const TocEntry& entry) noexcept {
  return entry;
}
const TocEntry& entry_of(const TocEntry* entry) noexcept {
  return *entry;
}

using file_format::put_varint;
using file_format::varint_len;

// The flag bits add up to at most 1 + 2 + 4 + 8 = 15, so kFlagLimit is the first value a reader
// refuses. A new flag has to move the limit too.
constexpr uint8_t kFlagTombstone = 1;
constexpr uint8_t kFlagSymlink = 2;
constexpr uint8_t kFlagMode = 4;
constexpr uint8_t kFlagDirectory = 8;
constexpr uint8_t kFlagLimit = 16;
// A codec is written as a varint but kept in one byte, so larger values are refused before the
// cast.
constexpr uint64_t kMaxCodec = 255;

// UTF-8 bytes of the form 10xxxxxx, which continue a character and never start one.
bool is_continuation(uint8_t b) noexcept {
  return b >= 0x80 && b <= 0xBF;
}

std::string_view as_text(std::span<const uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The longest common prefix that ends on a character boundary of `path`.
size_t shared_prefix_len(std::string_view previous, std::string_view path) noexcept {
  size_t limit = std::min(previous.size(), path.size());
  size_t n = 0;
  while (n < limit && previous[n] == path[n])
    ++n;
  // Steps back to the start of a character that only partly matches. For "aé" (61 C3 A9) and "aè"
  // (61 C3 A8) two bytes agree, but byte 2 of the path is a continuation byte, so the result is 1.
  // read_entry refuses a prefix that ends inside a character.
  while (n > 0 && n < path.size() && is_continuation(static_cast<uint8_t>(path[n])))
    --n;
  return n;
}

uint8_t entry_flags(const TocEntry& e) noexcept {
  uint8_t flags = e.tombstone ? kFlagTombstone : 0;
  if (e.kind == TocEntryKind::Symlink) flags |= kFlagSymlink;
  if (e.kind == TocEntryKind::Directory) flags |= kFlagDirectory;
  // A mode equal to the default for its kind is not written at all. The length count and the
  // writer repeat this same comparison, and all three must agree.
  if (e.mode != default_mode(e.kind)) flags |= kFlagMode;
  return flags;
}

uint64_t path_part_len(std::string_view path, std::optional<std::string_view> previous,
                       uint32_t position) noexcept {
  // Every kFullPathInterval-th entry carries its whole path. In between, "a/bd" after "a/bc"
  // shares 3 bytes and costs 1 + 1 + 1 = 3 bytes instead of 5.
  if (position % kFullPathInterval == 0) return varint_len(path.size()) + path.size();
  size_t shared = previous ? shared_prefix_len(*previous, path) : 0;
  size_t suffix = path.size() - shared;
  return varint_len(shared) + varint_len(suffix) + suffix;
}

// Chunk lengths apart from the descriptor index.
uint64_t chunk_len_without_index(const FileChunk& c, std::string_view entry_path) noexcept {
  // An owner equal to the entry's own path is written as length zero, which takes one byte.
  uint64_t n = c.owner_path.view() == entry_path
                   ? 1
                   : varint_len(c.owner_path.text().size()) + c.owner_path.text().size();
  return n + varint_len(c.file_offset) + varint_len(c.length) + varint_len(c.offset_in_frame);
}

// Not noexcept: the estimator's index_of adds a descriptor as it goes, which may run out of
// memory.
uint64_t entry_len_with(const TocEntry& e, std::optional<std::string_view> previous,
                        uint32_t position, auto&& index_of) {
  // The leading 1 is the flags byte. index_of is called exactly once per chunk and in chunk order,
  // which callers that hand out indices as they go depend on.
  uint64_t n = 1 + path_part_len(e.path.view(), previous, position) + varint_len(e.size) +
               varint_len(e.record_page_offset) + varint_len(e.record_page_length) +
               varint_len(e.record_object_id);
  if (e.mode != default_mode(e.kind)) n += varint_len(e.mode);
  n += varint_len(e.chunks.size());
  for (const FileChunk& c : e.chunks) {
    n += chunk_len_without_index(c, e.path.view()) + varint_len(index_of(c));
  }
  return n;
}

// True when two chunks name the same frame descriptor.
bool same_frame(const FileChunk& a, const FileChunk& b) noexcept {
  // The frame id alone does not decide: chunks with the same id but, say, other segments get
  // separate descriptors.
  return a.frame_id == b.frame_id && a.codec == b.codec && a.plain_length == b.plain_length &&
         a.stored_length == b.stored_length && a.checksum == b.checksum && a.segments == b.segments;
}

// Works for a FrameDescriptor and a FileChunk alike: both carry the frame fields.
template <class Frame>
uint64_t descriptor_len(const Frame& d) noexcept {
  // The checksum has a fixed size and is written raw, so it has no length of its own.
  uint64_t n = varint_len(d.frame_id) + varint_len(d.codec) + varint_len(d.plain_length) +
               varint_len(d.stored_length) + kFrameChecksumSize + varint_len(d.segments.size());
  for (const SegmentLocation& s : d.segments) {
    n += varint_len(s.page_offset) + varint_len(s.page_length) + varint_len(s.object_id) +
         varint_len(s.offset_in_frame) + varint_len(s.length);
  }
  return n;
}

// The distinct descriptors of a run in first-seen order, each held as the first chunk that
// carries it (the run outlives the table, so nothing is copied), and the descriptor index of
// every chunk of the run in order.
class DescriptorTable {
 public:
  template <class Entries>
  explicit DescriptorTable(Entries entries) {
    for (const auto& held : entries) {
      const TocEntry& entry = entry_of(held);
      // Indices are collected entry by entry and chunk by chunk, the order in which append_entries
      // uses them up.
      for (const FileChunk& c : entry.chunks)
        chunk_index_.push_back(insert(c));
    }
  }
  std::span<const FileChunk* const> list() const noexcept { return list_; }
  std::span<const size_t> chunk_indices() const noexcept { return chunk_index_; }

 private:
  // Descriptors in the list are pairwise different, so at most one matches.
  size_t insert(const FileChunk& c) {
    // The id narrows the search to a few candidates, and the full comparison then decides. This
    // avoids scanning the whole list for each chunk.
    auto [lo, hi] = by_frame_id_.equal_range(c.frame_id);
    for (auto it = lo; it != hi; ++it) {
      if (same_frame(c, *list_[it->second])) return it->second;
    }
    by_frame_id_.emplace(c.frame_id, list_.size());
    list_.push_back(&c);
    return list_.size() - 1;
  }

  std::vector<const FileChunk*> list_;
  // Maps a frame id to positions in list_. It is a multimap because different descriptors may
  // carry the same id.
  std::unordered_multimap<uint64_t, size_t> by_frame_id_;
  std::vector<size_t> chunk_index_;
};

// Writes a body straight into the buffer: each piece first makes room for the most it can
// take, and finish() cuts the buffer back to what was written.
class BodyWriter {
 public:
  // Writing starts at the current end, so a node header already in the buffer is kept.
  explicit BodyWriter(page_api::ZeroizingBuffer& out) : out_(out), pos_(out.size()) {}
  // Has to come before the writes it covers, since varint, byte and bytes do not check for room
  // themselves. Room left over from an earlier call counts towards the next one.
  void reserve(uint64_t n) {
    // The slack spares a resize per entry when entries are small.
    if (out_.size() - pos_ < n) out_.resize(pos_ + static_cast<size_t>(n) + kSlack);
  }
  void varint(uint64_t v) noexcept { pos_ += file_format::encode_varint(v, out_.data() + pos_); }
  void byte(uint8_t b) noexcept { out_[pos_++] = b; }
  void bytes(std::string_view s) noexcept {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (s.empty()) return;
    std::memcpy(out_.data() + pos_, s.data(), s.size());
    pos_ += s.size();
  }
  void bytes(std::span<const uint8_t> s) noexcept {
    if (s.empty()) return;
    std::memcpy(out_.data() + pos_, s.data(), s.size());
    pos_ += s.size();
  }
  // Without this cut the reserved but unused bytes would stay in the body, and the decoder refuses
  // bytes after the last entry.
  void finish() { out_.resize(pos_); }

 private:
  static constexpr size_t kSlack = 256;
  page_api::ZeroizingBuffer& out_;
  // An index rather than a pointer, so it stays valid when a resize moves the buffer.
  size_t pos_;
};

constexpr uint64_t kMaxVarint = file_format::kMaxVarintLen;

void put_descriptor(BodyWriter& w, const FileChunk& d) {
  // Five numbers and the checksum for the frame, then five numbers per segment: with two segments,
  // room for 15 varints plus the checksum.
  w.reserve(5 * kMaxVarint + kFrameChecksumSize + 5 * kMaxVarint * d.segments.size());
  w.varint(d.frame_id);
  w.varint(d.codec);
  w.varint(d.plain_length);
  w.varint(d.stored_length);
  w.bytes(d.checksum);
  w.varint(d.segments.size());
  for (const SegmentLocation& s : d.segments) {
    w.varint(s.page_offset);
    w.varint(s.page_length);
    w.varint(s.object_id);
    w.varint(s.offset_in_frame);
    w.varint(s.length);
  }
}

// Reads over a body; every malformed field is CorruptRecord.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

  Result<uint64_t> varint() {
    // Most fields fit one byte.
    if (pos_ < body_.size() && body_[pos_] < 0x80) return body_[pos_++];
    // Handles values of several bytes and also the end of the body, where the short path above
    // does not apply.
    return take_varint(body_, pos_);
  }
  // A count that cannot exceed the bytes left after it.
  Result<uint64_t> count() {
    auto n = varint();
    // Each counted item takes at least one byte, so a count above the bytes left cannot be true.
    // This also bounds the reserve calls that callers base on the count.
    if (n && *n > left()) return std::unexpected(Error::corrupt_record());
    return n;
  }
  Result<std::span<const uint8_t>> bytes(uint64_t n) {
    // Compared in 64 bits before the casts below, so a huge length cannot be shortened into a
    // valid one. The result is a view into the body, not a copy.
    if (n > left()) return std::unexpected(Error::corrupt_record());
    auto out = body_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  Result<uint8_t> byte() {
    if (left() == 0) return std::unexpected(Error::corrupt_record());
    return body_[pos_++];
  }
  uint64_t left() const noexcept { return body_.size() - pos_; }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

// Moves the value out: a copy would duplicate every string and vector an entry owns.
#define TOC_TRY(var, expr)                                         \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<FrameDescriptor> read_descriptor(BodyReader& r) {
  FrameDescriptor d;
  TOC_TRY(frame_id, r.varint());
  TOC_TRY(codec, r.varint());
  if (codec > kMaxCodec) return std::unexpected(Error::corrupt_record());
  TOC_TRY(plain, r.varint());
  TOC_TRY(stored, r.varint());
  // Tested before stored, so an oversized frame is reported as a limit error. As stored may not
  // exceed plain, this limit caps both.
  if (plain > kMaxFramePlainLength) {
    return std::unexpected(Error::security_limit("compression-frame exceeds safety limit"));
  }
  if (stored > plain) return std::unexpected(Error::corrupt_record());
  TOC_TRY(checksum, r.bytes(kFrameChecksumSize));
  TOC_TRY(segment_count, r.count());
  d.frame_id = frame_id;
  d.codec = static_cast<uint8_t>(codec);
  d.plain_length = plain;
  d.stored_length = stored;
  std::copy(checksum.begin(), checksum.end(), d.checksum.begin());
  d.segments.reserve(static_cast<size_t>(segment_count));
  for (uint64_t i = 0; i < segment_count; ++i) {
    SegmentLocation s;
    TOC_TRY(page_offset, r.varint());
    TOC_TRY(page_length, r.varint());
    TOC_TRY(object_id, r.varint());
    TOC_TRY(offset, r.varint());
    TOC_TRY(length, r.varint());
    // The first test keeps offset + length from wrapping, the second keeps the segment inside the
    // stored frame. With stored 100, offset 90 and length 10 pass, while length 11 fails.
    if (offset > std::numeric_limits<uint64_t>::max() - length || offset + length > stored) {
      return std::unexpected(Error::corrupt_record());
    }
    s = SegmentLocation{page_offset, page_length, object_id, offset, length};
    d.segments.push_back(s);
  }
  return d;
}

Result<model::TarnelPath> stored_path(std::span<const uint8_t> text) {
  // ASCII text is already valid UTF-8, so the UTF-8 check runs only when other bytes occur.
  if (!model::is_ascii(as_text(text)) && !page_api::is_utf8(text)) {
    return std::unexpected(Error::corrupt_record());
  }
  return model::TarnelPath::from_stored(as_text(text), false);
}

// Reads one entry, built where place puts it; previous is the path before it and becomes its.
Status read_entry(BodyReader& r, uint64_t position, std::optional<model::TarnelPath>& previous,
                  std::span<const FrameDescriptor> descriptors, std::string& scratch,
                  const TocEntryPlace& place) {
  TOC_TRY(flags, r.byte());
  if (flags >= kFlagLimit) return std::unexpected(Error::corrupt_record());
  // Each bit names a kind of its own, so both together would leave the kind undecided.
  if ((flags & kFlagDirectory) && (flags & kFlagSymlink)) {
    return std::unexpected(Error::corrupt_record());
  }
  TocEntryKind kind = (flags & kFlagDirectory) ? TocEntryKind::Directory
                      : (flags & kFlagSymlink) ? TocEntryKind::Symlink
                                               : TocEntryKind::File;

  std::optional<model::TarnelPath> path;
  // Position 0 falls here, so the first entry of a body needs no path before it.
  if (position % kFullPathInterval == 0) {
    TOC_TRY(len, r.varint());
    TOC_TRY(text, r.bytes(len));
    TOC_TRY(p, stored_path(text));
    path.emplace(std::move(p));
  } else {
    TOC_TRY(shared, r.varint());
    const std::string_view before = previous ? previous->view() : std::string_view();
    if (shared > before.size()) return std::unexpected(Error::corrupt_record());
    // Refuses a prefix that would cut a character of the previous path in two. A prefix of zero or
    // of the whole previous path ends on a boundary anyway.
    if (shared > 0 && shared < before.size() &&
        is_continuation(static_cast<uint8_t>(before[static_cast<size_t>(shared)]))) {
      return std::unexpected(Error::corrupt_record());
    }
    TOC_TRY(suffix_len, r.varint());
    TOC_TRY(suffix, r.bytes(suffix_len));
    // The string is reused from entry to entry so that its storage is too. before views the
    // previous path and not this string, so assigning cannot overwrite its source.
    scratch.assign(before.data(), static_cast<size_t>(shared));
    scratch.append(as_text(suffix));
    TOC_TRY(p, stored_path(as_bytes(scratch)));
    path.emplace(std::move(p));
  }

  // Has to happen before the path is moved into place, because the next entry takes its prefix
  // from it.
  previous = *path;
  // From here on the entry lives in the caller's store while its fields are still being read. If a
  // later field fails, it stays there partly filled, and the error tells the caller not to use it.
  TOC_TRY(placed, place(std::move(*path)));
  TocEntry& e = *placed;
  // Stands unless the mode flag is set, in which case the stored mode replaces it below.
  e.mode = default_mode(kind);
  e.tombstone = (flags & kFlagTombstone) != 0;
  e.kind = kind;
  TOC_TRY(size, r.varint());
  TOC_TRY(record_offset, r.varint());
  TOC_TRY(record_length, r.varint());
  TOC_TRY(record_id, r.varint());
  e.size = size;
  e.record_page_offset = record_offset;
  e.record_page_length = record_length;
  e.record_object_id = record_id;
  if (flags & kFlagMode) {
    TOC_TRY(mode, r.varint());
    // The varint can hold 64 bits but the field only 32, so larger values fail instead of being
    // cut.
    if (mode > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(Error::corrupt_record());
    }
    e.mode = static_cast<uint32_t>(mode);
  }
  if (auto valid = model::validate_permissions(e.mode); !valid) {
    return std::unexpected(valid.error());
  }

  TOC_TRY(chunk_count, r.count());
  e.chunks.reserve(static_cast<size_t>(chunk_count));
  for (uint64_t i = 0; i < chunk_count; ++i) {
    TOC_TRY(owner_len, r.count());
    std::optional<model::TarnelPath> owner;
    // Zero length means the chunk is owned by the entry itself, matching what the writer puts
    // there.
    if (owner_len == 0) {
      owner.emplace(e.path);
    } else {
      TOC_TRY(text, r.bytes(owner_len));
      TOC_TRY(p, stored_path(text));
      owner.emplace(std::move(p));
    }
    TOC_TRY(file_offset, r.varint());
    TOC_TRY(length, r.varint());
    TOC_TRY(offset_in_frame, r.varint());
    TOC_TRY(index, r.varint());
    // All descriptors are read before the first entry, so the index can be checked at once. With
    // three descriptors, 0 to 2 are valid.
    if (index >= descriptors.size()) return std::unexpected(Error::corrupt_record());
    const FrameDescriptor& d = descriptors[static_cast<size_t>(index)];
    // The chunk gets its own copy of the frame fields and segments, because the descriptor table
    // is gone once the body is decoded.
    e.chunks.push_back(FileChunk{std::move(*owner), file_offset, length, offset_in_frame,
                                 d.frame_id, d.codec, d.plain_length, d.stored_length, d.checksum,
                                 d.segments});
  }

  // A directory may have no size, record or chunks. A symlink must point to a record and have no
  // chunks. Tombstones get no exception from either rule.
  if (kind == TocEntryKind::Directory) {
    if (e.size != 0 || e.record_page_offset != 0 || e.record_page_length != 0 ||
        e.record_object_id != 0 || !e.chunks.empty()) {
      return std::unexpected(Error::corrupt_record());
    }
  } else if (kind == TocEntryKind::Symlink) {
    if (e.record_page_offset == 0 || e.record_page_length == 0 || e.record_object_id == 0 ||
        !e.chunks.empty()) {
      return std::unexpected(Error::corrupt_record());
    }
  }
  return {};
}

}  // namespace

std::vector<FrameDescriptor> frame_descriptors(std::span<const TocEntry> entries) {
  // Uses the same table as the writer, so a position in the result equals the index written for a
  // run of the same entries.
  DescriptorTable table(entries);
  std::vector<FrameDescriptor> out;
  out.reserve(table.list().size());
  for (const FileChunk* c : table.list())
    out.push_back(c->descriptor());
  return out;
}

std::optional<size_t> frame_descriptor_index(std::span<const FrameDescriptor> descriptors,
                                             const FileChunk& chunk) noexcept {
  // Scans the list from the front, so the first match wins; a chunk without a match gives nullopt.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (chunk.has_descriptor(descriptors[i])) return i;
  }
  return std::nullopt;
}

uint64_t encoded_descriptor_len(const FrameDescriptor& d) noexcept {
  return descriptor_len(d);
}

uint64_t encoded_toc_entry_len(const TocEntry& entry, std::optional<std::string_view> previous_path,
                               uint32_t position,
                               std::span<const FrameDescriptor> descriptors) noexcept {
  return entry_len_with(entry, previous_path, position, [&](const FileChunk& c) {
    // A chunk whose descriptor is not in the list is counted with index 0, so the result is exact
    // only if the list covers the entry's chunks.
    return frame_descriptor_index(descriptors, c).value_or(0);
  });
}

uint64_t encoded_toc_entries_len(std::span<const TocEntry> entries) {
  // Gives the length of the body alone; callers add kNodeHeaderSize for a node.
  TocEntriesLenEstimator estimator;
  for (const TocEntry& e : entries)
    estimator.push(e);
  return estimator.estimate();
}

void TocEntriesLenEstimator::push(const TocEntry& entry) {
  std::optional<std::string_view> previous;
  // Entries have to be pushed in the order they will be written, since the cost of a path depends
  // on the one before it.
  if (entry_count_ > 0) previous = previous_path_;
  // Each chunk's descriptor is looked up once: found, or added at the end of the list. The
  // chunks are visited in order, so indices come out as encoding assigns them.
  entry_bytes_ +=
      entry_len_with(entry, previous, static_cast<uint32_t>(entry_count_ % kFullPathInterval),
                     [&](const FileChunk& c) -> size_t {
                       auto [lo, hi] = by_frame_id_.equal_range(c.frame_id);
                       for (auto it = lo; it != hi; ++it) {
                         if (c.has_descriptor(descriptors_[it->second])) return it->second;
                       }
                       // The size before push_back is the index the new descriptor gets. Its bytes
                       // are added only here, so a frame shared by many chunks is counted once.
                       by_frame_id_.emplace(c.frame_id, descriptors_.size());
                       descriptors_.push_back(c.descriptor());
                       descriptor_bytes_ += descriptor_len(c);
                       return descriptors_.size() - 1;
                     });
  // Copied, so the pushed entry need not outlive the call.
  previous_path_.assign(entry.path.view());
  ++entry_count_;
}

uint64_t TocEntriesLenEstimator::estimate() const noexcept {
  // The two counts are measured here and not summed in push, because their varints grow with them:
  // 127 takes one byte, 128 takes two.
  return varint_len(entry_count_) + varint_len(descriptors_.size()) + descriptor_bytes_ +
         entry_bytes_;
}

namespace {

template <class Entries>
void append_entries(Entries entries, page_api::ZeroizingBuffer& out) {
  // Built before anything is written, because the descriptors and their count come ahead of the
  // entries that refer to them.
  DescriptorTable table(entries);
  BodyWriter w(out);
  w.reserve(2 * kMaxVarint);
  w.varint(entries.size());
  w.varint(table.list().size());
  for (const FileChunk* d : table.list())
    put_descriptor(w, *d);
  std::span<const size_t> indices = table.chunk_indices();
  // Runs on across all entries and is not reset per entry, as the table lists the chunk indices of
  // the whole run in one sequence.
  size_t next_chunk = 0;
  std::string_view previous;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TocEntry& e = entry_of(entries[i]);
    std::string_view path = e.path.view();
    // Flags, the path, four fields, the mode and the chunk count.
    w.reserve(1 + 8 * kMaxVarint + path.size());
    w.byte(entry_flags(e));
    if (i % kFullPathInterval == 0) {
      w.varint(path.size());
      w.bytes(path);
    } else {
      size_t shared = shared_prefix_len(previous, path);
      w.varint(shared);
      w.varint(path.size() - shared);
      w.bytes(path.substr(shared));
    }
    w.varint(e.size);
    w.varint(e.record_page_offset);
    w.varint(e.record_page_length);
    w.varint(e.record_object_id);
    if (e.mode != default_mode(e.kind)) w.varint(e.mode);
    w.varint(e.chunks.size());
    for (const FileChunk& c : e.chunks) {
      std::string_view owner = c.owner_path.view();
      // Room for the owner length, three numbers and the descriptor index, plus the owner path.
      w.reserve(5 * kMaxVarint + owner.size());
      if (owner == path) {
        w.varint(0);
      } else {
        w.varint(owner.size());
        w.bytes(owner);
      }
      w.varint(c.file_offset);
      w.varint(c.length);
      w.varint(c.offset_in_frame);
      w.varint(indices[next_chunk++]);
    }
    // Kept up to date for fully written paths too, since the entry after one takes its prefix from
    // it. It is a view into the run, which outlives the loop.
    previous = path;
  }
  w.finish();
}

}  // namespace

void append_toc_entries(std::span<const TocEntry> entries, page_api::ZeroizingBuffer& out) {
  append_entries(entries, out);
}

void append_toc_entry_refs(std::span<const TocEntry* const> entries,
                           page_api::ZeroizingBuffer& out) {
  append_entries(entries, out);
}

page_api::ZeroizingBuffer encode_toc_entries(std::span<const TocEntry> entries) {
  page_api::ZeroizingBuffer out;
  out.reserve(64 + 48 * entries.size());
  append_toc_entries(entries, out);
  return out;
}

Status decode_toc_entries_into(std::span<const uint8_t> body, const TocEntryPlace& place) {
  // Path order is not checked at this level; decode_toc_node_into adds that check through the
  // place it passes in.
  BodyReader r(body);
  TOC_TRY(entry_count, r.count());
  TOC_TRY(descriptor_count, r.count());
  std::vector<FrameDescriptor> descriptors;
  descriptors.reserve(static_cast<size_t>(descriptor_count));
  for (uint64_t i = 0; i < descriptor_count; ++i) {
    TOC_TRY(d, read_descriptor(r));
    descriptors.push_back(std::move(d));
  }
  std::string scratch;
  // The previous path is shared with the entry placed, not copied.
  std::optional<model::TarnelPath> previous;
  for (uint64_t i = 0; i < entry_count; ++i) {
    if (auto read = read_entry(r, i, previous, descriptors, scratch, place); !read) return read;
  }
  // Bytes after the last entry mean that the counts and the body disagree.
  if (r.left() != 0) return std::unexpected(Error::corrupt_record());
  return {};
}

Result<std::vector<TocEntry>> decode_toc_entries(std::span<const uint8_t> body) {
  std::vector<TocEntry> entries;
  auto decoded = decode_toc_entries_into(body, [&](model::TarnelPath&& path) -> Result<TocEntry*> {
    return &entries.emplace_back(blank_entry(std::move(path)));
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return entries;
}

namespace {

// At least the length of a leaf holding only entry: every chunk counted as a new descriptor
// with the largest index it could get. It needs no table, and only an entry near the limit
// has to be counted exactly.
uint64_t lone_entry_len_bound(const TocEntry& entry) noexcept {
  uint64_t descriptor_bytes = 0;
  size_t position = 0;
  // No previous path and position 0 make the path count in full, as it does at the start of a
  // leaf.
  uint64_t entry_bytes = entry_len_with(entry, std::nullopt, 0, [&](const FileChunk& c) {
    descriptor_bytes += descriptor_len(c);
    // A chunk's real index is never above its place in the chunk list. Three chunks of one frame
    // count here as three descriptors with indices 0, 1 and 2, while encoding writes one
    // descriptor and index 0 three times.
    return position++;
  });
  return varint_len(1) + varint_len(entry.chunks.size()) + descriptor_bytes + entry_bytes;
}

// Above lone_entry_len_bound with every number at its longest varint, so that no varint is
// measured: for nearly every entry this settles it.
uint64_t lone_entry_quick_bound(const TocEntry& entry) noexcept {
  constexpr uint64_t v = file_format::kMaxVarintLen;
  // The nine numbers are the two body counts, the path length, the size, three record fields, the
  // mode and the chunk count; the 1 is the flags byte. Each chunk adds five numbers of its own and
  // five of its descriptor.
  uint64_t n = 1 + 9 * v + entry.path.view().size();
  for (const FileChunk& c : entry.chunks)
    n += 10 * v + kFrameChecksumSize + c.owner_path.view().size() + 5 * v * c.segments.size();
  return n;
}

bool lone_entry_too_large(const TocEntry& entry) {
  // Goes from the cheapest test to the exact one. The two bounds can only come out too high, so
  // passing either proves that the entry fits, and only the exact length can refuse it.
  if (lone_entry_quick_bound(entry) + kNodeHeaderSize <= kMaxNodeSize) return false;
  if (lone_entry_len_bound(entry) + kNodeHeaderSize <= kMaxNodeSize) return false;
  return encoded_toc_entries_len(std::span<const TocEntry>(&entry, 1)) + kNodeHeaderSize >
         kMaxNodeSize;
}

template <class T>
Result<std::vector<std::span<const T>>> leaf_groups(std::span<const T> entries) {
  // Runs are views into the caller's entries, which therefore have to outlive the result.
  std::vector<std::span<const T>> runs;
  TocEntriesLenEstimator estimator;
  size_t start = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (lone_entry_too_large(entry_of(entries[i]))) {
      return std::unexpected(Error::security_limit("TOC entry exceeds maximum page size"));
    }
    estimator.push(entry_of(entries[i]));
    // A single entry was already checked above, so cutting starts with the second one and no run
    // is ever empty.
    if (estimator.entry_count() >= 2 && estimator.estimate() + kNodeHeaderSize > kMaxNodeSize) {
      runs.push_back(entries.subspan(start, i - start));
      // Entry i opens the next leaf and is counted afresh there: its path is written in full and
      // none of the earlier descriptors can be shared.
      start = i;
      estimator = TocEntriesLenEstimator();
      estimator.push(entry_of(entries[i]));
    }
  }
  // Adds the last run, which no later entry closed. Without entries the result has no runs.
  if (start < entries.size()) runs.push_back(entries.subspan(start));
  return runs;
}

}  // namespace

Result<std::vector<std::span<const TocEntry>>> toc_leaf_groups(std::span<const TocEntry> entries) {
  return leaf_groups(entries);
}

Result<std::vector<std::span<const TocEntry* const>>> toc_leaf_ref_groups(
    std::span<const TocEntry* const> entries) {
  return leaf_groups(entries);
}

}  // namespace tarnel::toc
