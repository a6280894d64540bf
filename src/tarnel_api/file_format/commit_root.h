#pragma once

// The commit root record that a header points to, and its codec.

#include <array>
#include <cstdint>
#include <span>

#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kCommitRootSize = 88;
inline constexpr uint8_t kCommitRootVersion = 1;

// The record that names everything one commit consists of.
struct CommitRoot {
  uint64_t page_sequence = 0;
  uint64_t toc_root = 0;  // never 0 in a decodable record
  uint64_t variable_root = 0;
  uint64_t form_root = 0;
  uint64_t free_index_root = 0;
  uint64_t key_directory_mirror_0 = 0;
  uint64_t key_directory_mirror_1 = 0;
  uint64_t key_directory_generation = 0;
  uint64_t previous_commit_root = 0;
  uint64_t reserved = 0;

  friend bool operator==(const CommitRoot&, const CommitRoot&) = default;
};

std::array<uint8_t, kCommitRootSize> encode_commit_root(const CommitRoot& root) noexcept;
// Every defect, a wrong length included, is CorruptRecord.
[[nodiscard]] Result<CommitRoot> decode_commit_root(std::span<const uint8_t> bytes);

}  // namespace tarnel::file_format
