/*
 * Builds the entries, chunks and raw bodies that TOC tests start from. Fields a test does not
 * choose get fixed or derived values, so two calls with the same arguments compare equal. Bytes
 * writes bodies by hand, including ones that break the format's rules.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::toc::testing {

inline model::TarnelPath path(std::string_view text) {
  return model::TarnelPath::from_api(text, false).value();
}

inline TocEntry directory(std::string_view p, uint32_t mode = kDefaultDirectoryMode) {
  return TocEntry{path(p), {}, 0, 0, 0, 0, mode, false, TocEntryKind::Directory};
}

inline TocEntry file(std::string_view p, uint64_t size = 0, std::vector<FileChunk> chunks = {}) {
  return TocEntry{path(p), std::move(chunks), size, 0, 0, 0, kDefaultFileMode,
                  false,   TocEntryKind::File};
}

// The frame's fields depend on frame_id alone, so chunks with different owners or offsets still
// share one descriptor. Frame 5 has its segment at 4096 * 6 = 24576, covering all 300 stored
// bytes.
inline FileChunk chunk(std::string_view owner, uint64_t frame_id, uint64_t offset = 0) {
  FileChunk c{path(owner), offset, 100, 0, frame_id, 1, 4096, 300, {}, {}};
  c.checksum[0] = static_cast<uint8_t>(frame_id);
  c.segments.push_back(SegmentLocation{4096 * (frame_id + 1), 1024, 7, 0, 300});
  return c;
}

// A valid path of exactly len bytes below /prefix, in components of at most 200 bytes.
inline std::string long_path(std::string_view prefix, size_t len) {
  std::string p = "/" + std::string(prefix);
  while (p.size() < len) {
    size_t room = len - p.size();
    // One byte left would hold only a closing slash, which is not canonical, so the last component
    // grows instead.
    if (room == 1) {
      p.back() = 'y';
      p += 'z';
      break;
    }
    p += '/';
    p.append(std::min<size_t>(room - 1, 200), 'a');
  }
  // Shortens only a prefix that was already longer than len.
  return p.substr(0, len);
}

// Builds raw bodies byte by byte.
struct Bytes {
  std::vector<uint8_t> b;
  // v(200) appends C8 01, while raw() takes its bytes as they are and so can write a broken
  // varint.
  Bytes& v(uint64_t x) {
    file_format::put_varint(b, x);
    return *this;
  }
  Bytes& raw(std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return *this;
  }
  Bytes& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

}  // namespace tarnel::toc::testing
