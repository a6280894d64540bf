#include "tarnel_api/toc/toc_codec.h"

#include <algorithm>
#include <limits>

#include "page_api/secure_string.h"
#include "tarnel_api/model/security.h"

namespace tarnel::toc {
namespace {

using file_format::put_varint;
using file_format::varint_len;

constexpr uint8_t kFlagTombstone = 1;
constexpr uint8_t kFlagSymlink = 2;
constexpr uint8_t kFlagMode = 4;
constexpr uint8_t kFlagDirectory = 8;
constexpr uint8_t kFlagLimit = 16;
constexpr uint64_t kMaxCodec = 255;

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
  while (n > 0 && n < path.size() && is_continuation(static_cast<uint8_t>(path[n])))
    --n;
  return n;
}

uint8_t entry_flags(const TocEntry& e) noexcept {
  uint8_t flags = e.tombstone ? kFlagTombstone : 0;
  if (e.kind == TocEntryKind::Symlink) flags |= kFlagSymlink;
  if (e.kind == TocEntryKind::Directory) flags |= kFlagDirectory;
  if (e.mode != default_mode(e.kind)) flags |= kFlagMode;
  return flags;
}

uint64_t path_part_len(std::string_view path, std::optional<std::string_view> previous,
                       uint32_t position) noexcept {
  if (position % kFullPathInterval == 0) return varint_len(path.size()) + path.size();
  size_t shared = previous ? shared_prefix_len(*previous, path) : 0;
  size_t suffix = path.size() - shared;
  return varint_len(shared) + varint_len(suffix) + suffix;
}

// Chunk lengths apart from the descriptor index.
uint64_t chunk_len_without_index(const FileChunk& c, std::string_view entry_path) noexcept {
  uint64_t n = c.owner_path.view() == entry_path
                   ? 1
                   : varint_len(c.owner_path.text().size()) + c.owner_path.text().size();
  return n + varint_len(c.file_offset) + varint_len(c.length) + varint_len(c.offset_in_frame);
}

uint64_t entry_len_with(const TocEntry& e, std::optional<std::string_view> previous,
                        uint32_t position, auto&& index_of) noexcept {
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

// Descriptors in first-seen order with a lookup by frame id.
class DescriptorTable {
 public:
  // The index of the chunk's descriptor, adding it when new; second is true when added.
  std::pair<size_t, bool> insert(const FileChunk& c) {
    if (auto found = find(c)) return {*found, false};
    by_frame_id_.emplace(c.frame_id, list_.size());
    list_.push_back(c.descriptor());
    return {list_.size() - 1, true};
  }
  std::optional<size_t> find(const FileChunk& c) const noexcept {
    auto [lo, hi] = by_frame_id_.equal_range(c.frame_id);
    std::optional<size_t> best;
    for (auto it = lo; it != hi; ++it) {
      if (c.has_descriptor(list_[it->second]) && (!best || it->second < *best)) best = it->second;
    }
    return best;
  }
  const std::vector<FrameDescriptor>& list() const noexcept { return list_; }
  std::vector<FrameDescriptor> take() { return std::move(list_); }

 private:
  std::vector<FrameDescriptor> list_;
  std::unordered_multimap<uint64_t, size_t> by_frame_id_;
};

DescriptorTable build_table(std::span<const TocEntry> entries) {
  DescriptorTable table;
  for (const TocEntry& e : entries) {
    for (const FileChunk& c : e.chunks)
      table.insert(c);
  }
  return table;
}

void put_bytes(keys::ZeroizingBuffer& out, std::string_view s) {
  out.append(as_bytes(s));
}

void put_descriptor(keys::ZeroizingBuffer& out, const FrameDescriptor& d) {
  put_varint(out, d.frame_id);
  put_varint(out, d.codec);
  put_varint(out, d.plain_length);
  put_varint(out, d.stored_length);
  out.append(d.checksum);
  put_varint(out, d.segments.size());
  for (const SegmentLocation& s : d.segments) {
    put_varint(out, s.page_offset);
    put_varint(out, s.page_length);
    put_varint(out, s.object_id);
    put_varint(out, s.offset_in_frame);
    put_varint(out, s.length);
  }
}

// Reads over a body; every malformed field is CorruptRecord.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

  Result<uint64_t> varint() { return take_varint(body_, pos_); }
  // A count that cannot exceed the bytes left after it.
  Result<uint64_t> count() {
    auto n = varint();
    if (n && *n > left()) return std::unexpected(Error::corrupt_record());
    return n;
  }
  Result<std::span<const uint8_t>> bytes(uint64_t n) {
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

#define TOC_TRY(var, expr)                                         \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

Result<FrameDescriptor> read_descriptor(BodyReader& r) {
  FrameDescriptor d;
  TOC_TRY(frame_id, r.varint());
  TOC_TRY(codec, r.varint());
  if (codec > kMaxCodec) return std::unexpected(Error::corrupt_record());
  TOC_TRY(plain, r.varint());
  TOC_TRY(stored, r.varint());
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
    if (offset > std::numeric_limits<uint64_t>::max() - length || offset + length > stored) {
      return std::unexpected(Error::corrupt_record());
    }
    s = SegmentLocation{page_offset, page_length, object_id, offset, length};
    d.segments.push_back(s);
  }
  return d;
}

Result<model::TarnelPath> stored_path(std::span<const uint8_t> text) {
  if (!page_api::is_utf8(text)) return std::unexpected(Error::corrupt_record());
  return model::TarnelPath::from_stored(as_text(text), false);
}

Result<TocEntry> read_entry(BodyReader& r, uint64_t position, const std::string* previous,
                            std::span<const FrameDescriptor> descriptors, std::string& scratch) {
  TOC_TRY(flags, r.byte());
  if (flags >= kFlagLimit) return std::unexpected(Error::corrupt_record());
  if ((flags & kFlagDirectory) && (flags & kFlagSymlink)) {
    return std::unexpected(Error::corrupt_record());
  }
  TocEntryKind kind = (flags & kFlagDirectory) ? TocEntryKind::Directory
                      : (flags & kFlagSymlink) ? TocEntryKind::Symlink
                                               : TocEntryKind::File;

  std::optional<model::TarnelPath> path;
  if (position % kFullPathInterval == 0) {
    TOC_TRY(len, r.varint());
    TOC_TRY(text, r.bytes(len));
    TOC_TRY(p, stored_path(text));
    path.emplace(std::move(p));
  } else {
    TOC_TRY(shared, r.varint());
    size_t previous_len = previous ? previous->size() : 0;
    if (shared > previous_len) return std::unexpected(Error::corrupt_record());
    if (shared > 0 && shared < previous_len &&
        is_continuation(static_cast<uint8_t>((*previous)[static_cast<size_t>(shared)]))) {
      return std::unexpected(Error::corrupt_record());
    }
    TOC_TRY(suffix_len, r.varint());
    TOC_TRY(suffix, r.bytes(suffix_len));
    scratch.assign(previous ? previous->data() : "", static_cast<size_t>(shared));
    scratch.append(as_text(suffix));
    TOC_TRY(p, stored_path(as_bytes(scratch)));
    path.emplace(std::move(p));
  }

  TocEntry e{
      std::move(*path), {}, 0, 0, 0, 0, default_mode(kind), (flags & kFlagTombstone) != 0, kind};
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
    if (index >= descriptors.size()) return std::unexpected(Error::corrupt_record());
    const FrameDescriptor& d = descriptors[static_cast<size_t>(index)];
    e.chunks.push_back(FileChunk{std::move(*owner), file_offset, length, offset_in_frame,
                                 d.frame_id, d.codec, d.plain_length, d.stored_length, d.checksum,
                                 d.segments});
  }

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
  return e;
}

}  // namespace

std::vector<FrameDescriptor> frame_descriptors(std::span<const TocEntry> entries) {
  return build_table(entries).take();
}

std::optional<size_t> frame_descriptor_index(std::span<const FrameDescriptor> descriptors,
                                             const FileChunk& chunk) noexcept {
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (chunk.has_descriptor(descriptors[i])) return i;
  }
  return std::nullopt;
}

uint64_t encoded_descriptor_len(const FrameDescriptor& d) noexcept {
  uint64_t n = varint_len(d.frame_id) + varint_len(d.codec) + varint_len(d.plain_length) +
               varint_len(d.stored_length) + kFrameChecksumSize + varint_len(d.segments.size());
  for (const SegmentLocation& s : d.segments) {
    n += varint_len(s.page_offset) + varint_len(s.page_length) + varint_len(s.object_id) +
         varint_len(s.offset_in_frame) + varint_len(s.length);
  }
  return n;
}

uint64_t encoded_toc_entry_len(const TocEntry& entry, std::optional<std::string_view> previous_path,
                               uint32_t position,
                               std::span<const FrameDescriptor> descriptors) noexcept {
  return entry_len_with(entry, previous_path, position, [&](const FileChunk& c) {
    return frame_descriptor_index(descriptors, c).value_or(0);
  });
}

uint64_t encoded_toc_entries_len(std::span<const TocEntry> entries) {
  TocEntriesLenEstimator estimator;
  for (const TocEntry& e : entries)
    estimator.push(e);
  return estimator.estimate();
}

void TocEntriesLenEstimator::push(const TocEntry& entry) {
  for (const FileChunk& c : entry.chunks) {
    bool known = false;
    auto [lo, hi] = by_frame_id_.equal_range(c.frame_id);
    for (auto it = lo; it != hi && !known; ++it)
      known = c.has_descriptor(descriptors_[it->second]);
    if (known) continue;
    by_frame_id_.emplace(c.frame_id, descriptors_.size());
    descriptors_.push_back(c.descriptor());
    descriptor_bytes_ += encoded_descriptor_len(descriptors_.back());
  }
  std::optional<std::string_view> previous;
  if (entry_count_ > 0) previous = previous_path_;
  entry_bytes_ += entry_len_with(
      entry, previous, static_cast<uint32_t>(entry_count_ % kFullPathInterval),
      [&](const FileChunk& c) {
        size_t best = 0;
        bool found = false;
        auto [lo, hi] = by_frame_id_.equal_range(c.frame_id);
        for (auto it = lo; it != hi; ++it) {
          if (c.has_descriptor(descriptors_[it->second]) && (!found || it->second < best)) {
            best = it->second;
            found = true;
          }
        }
        return best;
      });
  previous_path_.assign(entry.path.view());
  ++entry_count_;
}

uint64_t TocEntriesLenEstimator::estimate() const noexcept {
  return varint_len(entry_count_) + varint_len(descriptors_.size()) + descriptor_bytes_ +
         entry_bytes_;
}

void append_toc_entries(std::span<const TocEntry> entries, keys::ZeroizingBuffer& out) {
  DescriptorTable table = build_table(entries);
  put_varint(out, entries.size());
  put_varint(out, table.list().size());
  for (const FrameDescriptor& d : table.list())
    put_descriptor(out, d);
  std::string_view previous;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TocEntry& e = entries[i];
    std::string_view path = e.path.view();
    out.push_back(entry_flags(e));
    if (i % kFullPathInterval == 0) {
      put_varint(out, path.size());
      put_bytes(out, path);
    } else {
      size_t shared = shared_prefix_len(previous, path);
      put_varint(out, shared);
      put_varint(out, path.size() - shared);
      put_bytes(out, path.substr(shared));
    }
    put_varint(out, e.size);
    put_varint(out, e.record_page_offset);
    put_varint(out, e.record_page_length);
    put_varint(out, e.record_object_id);
    if (e.mode != default_mode(e.kind)) put_varint(out, e.mode);
    put_varint(out, e.chunks.size());
    for (const FileChunk& c : e.chunks) {
      if (c.owner_path.view() == path) {
        put_varint(out, 0);
      } else {
        put_varint(out, c.owner_path.text().size());
        put_bytes(out, c.owner_path.view());
      }
      put_varint(out, c.file_offset);
      put_varint(out, c.length);
      put_varint(out, c.offset_in_frame);
      put_varint(out, table.find(c).value_or(0));
    }
    previous = path;
  }
}

keys::ZeroizingBuffer encode_toc_entries(std::span<const TocEntry> entries) {
  keys::ZeroizingBuffer out;
  out.reserve(64 + 48 * entries.size());
  append_toc_entries(entries, out);
  return out;
}

Result<std::vector<TocEntry>> decode_toc_entries(std::span<const uint8_t> body) {
  BodyReader r(body);
  TOC_TRY(entry_count, r.count());
  TOC_TRY(descriptor_count, r.count());
  std::vector<FrameDescriptor> descriptors;
  descriptors.reserve(static_cast<size_t>(descriptor_count));
  for (uint64_t i = 0; i < descriptor_count; ++i) {
    TOC_TRY(d, read_descriptor(r));
    descriptors.push_back(std::move(d));
  }
  std::vector<TocEntry> entries;
  entries.reserve(static_cast<size_t>(entry_count));
  std::string scratch;
  for (uint64_t i = 0; i < entry_count; ++i) {
    const std::string* previous = entries.empty() ? nullptr : &entries.back().path.text();
    TOC_TRY(e, read_entry(r, i, previous, descriptors, scratch));
    entries.push_back(std::move(e));
  }
  if (r.left() != 0) return std::unexpected(Error::corrupt_record());
  return entries;
}

Result<std::vector<std::span<const TocEntry>>> toc_leaf_groups(std::span<const TocEntry> entries) {
  std::vector<std::span<const TocEntry>> runs;
  TocEntriesLenEstimator estimator;
  size_t start = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (encoded_toc_entries_len(entries.subspan(i, 1)) + kNodeHeaderSize > kMaxNodeSize) {
      return std::unexpected(Error::security_limit("TOC entry exceeds maximum page size"));
    }
    estimator.push(entries[i]);
    if (estimator.entry_count() >= 2 && estimator.estimate() + kNodeHeaderSize > kMaxNodeSize) {
      runs.push_back(entries.subspan(start, i - start));
      start = i;
      estimator = TocEntriesLenEstimator();
      estimator.push(entries[i]);
    }
  }
  if (start < entries.size()) runs.push_back(entries.subspan(start));
  return runs;
}

}  // namespace tarnel::toc
