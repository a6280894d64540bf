#pragma once

// Reading file content out in pieces: the pieces of a file, what a stream visitor receives,
// the readers behind them, and the host-file helpers of single-file extraction.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/host_files.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// One piece of one file: a chunk piece (chunk set), a zero gap (a range no chunk covers) or
// the whole content of a pending small file (neither).
struct TarnelCore::ContentStreamItem {
  // The smallest page offset of the chunk's segments; absent for gaps and pending files.
  std::optional<uint64_t> storage_position;
  TarnelPath path;
  std::optional<toc::FileChunk> chunk;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t file_size = 0;
  bool zero_gap = false;
};
using ContentStreamItem = TarnelCore::ContentStreamItem;

// What a visitor receives for one piece; the reader yields exactly length bytes, then ends.
// The reader's bytes live only while the visitor call runs.
struct TarnelCore::ContentStreamView {
  std::optional<uint64_t> storage_position;
  TarnelPath path;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool zero_gap = false;
  ByteSource& reader;
};
using ContentStreamView = TarnelCore::ContentStreamView;

// A borrowed callable taking a ContentStreamView& and returning a Status. It does not own the
// callable, which must outlive it (a lambda passed straight to stream_content does).
class TarnelCore::ContentStreamVisitor {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ContentStreamVisitor>)
      ContentStreamVisitor(F&& f)
  noexcept  // NOLINT: implicit, so that a lambda can be passed
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, ContentStreamView& view) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(object))(view);
        }) {}

  [[nodiscard]] Status operator()(ContentStreamView& view) const { return call_(object_, view); }

 private:
  void* object_;
  Status (*call_)(void*, ContentStreamView&);
};
using ContentStreamVisitor = TarnelCore::ContentStreamVisitor;

// Yields a fixed number of zero bytes without touching storage or allocating.
class ZeroReader final : public TarnelCore::ByteSource {
 public:
  explicit ZeroReader(uint64_t remaining) noexcept : remaining_(remaining) {}
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> out) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
    if (n != 0) std::memset(out.data(), 0, n);
    remaining_ -= n;
    return n;
  }
  uint64_t remaining() const noexcept { return remaining_; }

 private:
  uint64_t remaining_;
};

// Yields borrowed bytes once.
class SpanReader final : public TarnelCore::ByteSource {
 public:
  explicit SpanReader(std::span<const uint8_t> data) noexcept : data_(data) {}
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), data_.size());
    if (n != 0) std::memcpy(out.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }
  std::optional<std::span<const uint8_t>> borrow(size_t max) override {
    auto lent = data_.first(std::min(max, data_.size()));
    data_ = data_.subspan(lent.size());
    return lent;
  }

 private:
  std::span<const uint8_t> data_;
};

namespace files {

// The single-file extraction temporary ".tarnel-extract-file-{pid}-{attempt}.tmp".
inline constexpr std::string_view kSingleFileTempPrefix = ".tarnel-extract-file-";

// The host-file variant: zeros written in pieces from one static block.
using engine::write_zeroes;

// Fills buffer from reader until it is full or the reader ends; the bytes placed.
[[nodiscard]] inline Result<size_t> read_next_chunk(TarnelCore::ByteSource& reader,
                                                    std::span<uint8_t> buffer) {
  u128 unused_nanos = 0;
  return read_piece(reader, buffer, unused_nanos);
}

// Whether the entry's chunks leave a gap, overlap, or fall short of or pass its size.
bool entry_has_sparse_ranges(const TocEntry& entry);

// Appends the pieces of the file entry to out: they tile [0, size) in file order.
[[nodiscard]] Status collect_content_stream_items(const TocEntry& entry,
                                                  std::vector<ContentStreamItem>& out);

// A new 0600 file under the first free temporary name in dir_fd (whose path is directory,
// for messages), opened for writing.
[[nodiscard]] Result<TempFile> create_single_file_extract_temp(int dir_fd,
                                                               std::string_view directory);

// Moves the temporary file over destination_name in dir_fd, replacing what is there.
[[nodiscard]] Status replace_single_file_extract_temp(int dir_fd, std::string_view temp_name,
                                                      std::string_view destination_name,
                                                      std::string_view destination);

// The directory part of a host path: "." when it has none, "/" for a name below the root.
std::string parent_dir_of(std::string_view destination);

}  // namespace files

}  // namespace tarnel::engine
