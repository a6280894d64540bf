/*
 * Converts a commit root between its struct and a fixed 88-byte record: a version byte, seven zero
 * bytes, then ten little-endian 64-bit fields. The encoder writes the fields as given; the decoder
 * accepts nothing but that exact layout and also requires a nonzero toc_root.
 */
#include "tarnel_api/file_format/commit_root.h"

#include "crypto/little_endian.h"

namespace tarnel::file_format {
namespace {

constexpr size_t kFieldsOffset = 8;

}  // namespace

std::array<uint8_t, kCommitRootSize> encode_commit_root(const CommitRoot& root) noexcept {
  std::array<uint8_t, kCommitRootSize> out{};
  out[0] = kCommitRootVersion;
  // The order here is the stored order and must match field(0) to field(9) in the decoder, which
  // fill CommitRoot in declaration order. Ten fields from offset 8 end at 8 + 80 = 88.
  const uint64_t fields[] = {root.page_sequence,          root.toc_root,
                             root.variable_root,          root.form_root,
                             root.free_index_root,        root.key_directory_mirror_0,
                             root.key_directory_mirror_1, root.key_directory_generation,
                             root.previous_commit_root,   root.reserved};
  for (size_t i = 0; i < std::size(fields); ++i) {
    crypto::store_u64(out.data() + kFieldsOffset + 8 * i, fields[i]);
  }
  return out;
}

Result<CommitRoot> decode_commit_root(std::span<const uint8_t> bytes) {
  // The length test comes first, so bytes[0] is not read from an empty span.
  if (bytes.size() != kCommitRootSize || bytes[0] != kCommitRootVersion) {
    return std::unexpected(Error::corrupt_record());
  }
  for (size_t i = 1; i < kFieldsOffset; ++i) {
    if (bytes[i] != 0) return std::unexpected(Error::corrupt_record());
  }
  auto field = [&](size_t i) { return crypto::load_u64(bytes.data() + kFieldsOffset + 8 * i); };
  CommitRoot root{field(0), field(1), field(2), field(3), field(4),
                  field(5), field(6), field(7), field(8), field(9)};
  if (root.toc_root == 0) return std::unexpected(Error::corrupt_record());
  return root;
}

}  // namespace tarnel::file_format
