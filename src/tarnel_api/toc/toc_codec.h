#pragma once

// The codec of contents entries and frame descriptors in contents-tree leaves.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::toc {

// Every tree node, header included, fits one page object of this many bytes.
inline constexpr uint64_t kMaxNodeSize = 0x1f000;
inline constexpr uint64_t kNodeHeaderSize = 2;
// Every this many entries a leaf writes a path in full, so a reader can resynchronise.
inline constexpr uint32_t kFullPathInterval = 128;
// The largest plain length a frame may claim.
inline constexpr uint64_t kMaxFramePlainLength = 4194304;

using file_format::take_varint;

// The distinct descriptors of a run of entries, in first-seen order.
std::vector<FrameDescriptor> frame_descriptors(std::span<const TocEntry> entries);
std::optional<size_t> frame_descriptor_index(std::span<const FrameDescriptor> descriptors,
                                             const FileChunk& chunk) noexcept;

uint64_t encoded_descriptor_len(const FrameDescriptor& d) noexcept;
// The entry's size at `position` of a leaf, its path compressed against previous_path.
uint64_t encoded_toc_entry_len(const TocEntry& entry, std::optional<std::string_view> previous_path,
                               uint32_t position,
                               std::span<const FrameDescriptor> descriptors) noexcept;
// Exactly the length encode_toc_entries writes for the run.
uint64_t encoded_toc_entries_len(std::span<const TocEntry> entries);

// The running body size of a leaf under construction.
class TocEntriesLenEstimator {
 public:
  void push(const TocEntry& entry);
  uint64_t estimate() const noexcept;
  uint64_t entry_count() const noexcept { return entry_count_; }
  const std::vector<FrameDescriptor>& descriptors() const noexcept { return descriptors_; }

 private:
  std::vector<FrameDescriptor> descriptors_;
  // Frame id to the positions in descriptors_, so that lookup stays cheap in large leaves.
  std::unordered_multimap<uint64_t, size_t> by_frame_id_;
  std::string previous_path_;
  uint64_t entry_count_ = 0;
  uint64_t descriptor_bytes_ = 0;
  uint64_t entry_bytes_ = 0;
};

// The body of a contents leaf; entries must be sorted by path, strictly increasing.
page_api::ZeroizingBuffer encode_toc_entries(std::span<const TocEntry> entries);
// Appends the body to out.
void append_toc_entries(std::span<const TocEntry> entries, page_api::ZeroizingBuffer& out);
// The same for entries held elsewhere, so that a writer need not copy them into a run.
void append_toc_entry_refs(std::span<const TocEntry* const> entries,
                           page_api::ZeroizingBuffer& out);
[[nodiscard]] Result<std::vector<TocEntry>> decode_toc_entries(std::span<const uint8_t> body);
// An entry at path with every other field at its default, for a decoder to fill in.
inline TocEntry blank_entry(model::TarnelPath path) {
  return TocEntry{std::move(path), {}, 0, 0, 0, 0, kDefaultFileMode, false, TocEntryKind::File};
}
// A tombstone that holds path's place in a namespace until a change that can no longer fail
// fills it in.
inline TocEntry placeholder_entry(model::TarnelPath path) {
  TocEntry e = blank_entry(std::move(path));
  e.tombstone = true;
  return e;
}

// Where a decoded entry is built: given its path, an entry holding that path and otherwise
// default fields, which the decoder then fills in place; an error ends the decoding.
using TocEntryPlace = std::function<Result<TocEntry*>(model::TarnelPath&& path)>;
// Decodes the body building each entry where place puts it, so that a caller that keeps the
// entries elsewhere builds each once and holds no list of them.
[[nodiscard]] Status decode_toc_entries_into(std::span<const uint8_t> body,
                                             const TocEntryPlace& place);

// Cuts sorted entries into consecutive runs that each fit one leaf node.
[[nodiscard]] Result<std::vector<std::span<const TocEntry>>> toc_leaf_groups(
    std::span<const TocEntry> entries);
// The same for entries held elsewhere.
[[nodiscard]] Result<std::vector<std::span<const TocEntry* const>>> toc_leaf_ref_groups(
    std::span<const TocEntry* const> entries);

}  // namespace tarnel::toc
