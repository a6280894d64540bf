#pragma once

// Where a handle's current commit and its trees lie in the file.

#include <array>
#include <cstdint>

#include "tarnel_api/file_format/page_seal.h"

namespace tarnel::engine {

// Where the current commit and its trees are; all offsets 0 when absent.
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
  friend bool operator==(const CommitState&, const CommitState&) = default;
};

}  // namespace tarnel::engine
