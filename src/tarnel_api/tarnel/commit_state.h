#pragma once

// Where a handle's current commit and its trees lie in the file.

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>

#include "tarnel_api/file_format/page_seal.h"

namespace tarnel::engine {

// Where the current commit and its trees are (all offsets 0 when absent), and the page
// sequences handed out.
struct CommitState {
  uint64_t page_sequence = 0;
  uint64_t commit_root_offset = 0;
  uint64_t commit_auth_offset = 0;
  file_format::Checksum previous_auth_digest{};
  uint64_t toc_root = 0;
  uint64_t variable_root = 0;
  uint64_t form_root = 0;
  uint64_t free_index_root = 0;
  std::array<uint64_t, 2> key_directory_offsets{};
  uint64_t key_directory_generation = 0;
  // The highest page sequence a failed commit reached before its state was put back.
  uint64_t used_page_sequence = 0;

  // Moves page_sequence past the numbers a failed commit used (they may be on pages in the
  // file already), so that none is handed out twice.
  void skip_used_page_sequences() noexcept {
    page_sequence = std::max(page_sequence, used_page_sequence);
  }
  // A fresh frame or object id.
  uint64_t next_page_sequence() noexcept {
    skip_used_page_sequences();
    return ++page_sequence;
  }
  // Puts back the state before a failed commit; the numbers the commit used stay used.
  void roll_back_to(const CommitState& before) noexcept {
    const uint64_t used = std::max(used_page_sequence, page_sequence);
    *this = before;
    used_page_sequence = used;
  }

 private:
  auto placement() const noexcept {
    return std::tie(page_sequence, commit_root_offset, commit_auth_offset, previous_auth_digest,
                    toc_root, variable_root, form_root, free_index_root, key_directory_offsets,
                    key_directory_generation);
  }

 public:
  // Equal where the commit and its trees are; the numbers a failed commit used are not part
  // of the commit.
  friend bool operator==(const CommitState& a, const CommitState& b) noexcept {
    return a.placement() == b.placement();
  }
};

}  // namespace tarnel::engine
