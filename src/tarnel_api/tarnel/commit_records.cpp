// The commit's records: the key-directory mirrors, the commit root and its authentication, and
// the wiping of superseded slots once the header is durable.
#include "tarnel_api/tarnel/commit_writer.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"

namespace tarnel::engine {

namespace {

using file_format::ObjectKind;

// 1 MiB, in the same byte units as page offsets.
constexpr uint64_t kMirrorDistance = 1048576;

}  // namespace

// A clean directory keeps its pages and offsets as they are. A dirty one is either dropped, when
// no key slots are left, or written out as two new copies; both ways end with the old pages
// zeroed.
Status CommitWriter::write_key_directory_mirrors_if_dirty() {
  if (!t_.key_directory_dirty_) return {};
  // A copy, not a reference: the offsets in commit_ are overwritten before the loops that zero the
  // old pages run.
  auto old = commit_.key_directory_offsets;
  if (t_.key_slots().empty()) {
    t_.key_directory_dirty_ = false;
    // Offset 0 stands for an absent mirror, and write_commit_root records the pair as it is.
    commit_.key_directory_offsets = {0, 0};
    for (uint64_t at : old) {
      if (auto r = zero_key_directory_page(at); !r) return r;
    }
    return {};
  }
  std::array<uint64_t, 2> placed{};
  // The mirror number is part of the encoded payload, so each copy is encoded and sized on its
  // own.
  for (uint32_t mirror = 0; mirror < 2; ++mirror) {
    auto payload = file_format::encode_key_directory(t_.key_slots(), t_.tarnel_id(),
                                                     commit_.key_directory_generation, mirror);
    if (!payload) return std::unexpected(payload.error());
    std::vector<PageObject> objects;
    objects.push_back(PageObject{file_format::PagePayload::plain(*payload), commit_.page_sequence,
                                 static_cast<uint8_t>(ObjectKind::KeyDirectory)});
    auto sized = t_.size_page(objects);
    if (!sized) return std::unexpected(sized.error());
    // The second copy keeps its distance from the first, so that one damaged region of the
    // file does not take both.
    auto slot = mirror == 0 ? space_.allocate(sized->size)
                            : space_.allocate_away_from(sized->size, placed[0], kMirrorDistance);
    uint64_t offset = 0;
    if (slot) {
      offset = slot->start;
    } else {
      // No free slot was found, so the page goes to the end. The end is asked for again for each
      // mirror, since staging the first may have moved it.
      auto end = t_.virtual_len();
      if (!end) return std::unexpected(end.error());
      offset = *end;
    }
    t_.stage_sized_page(offset, commit_.page_sequence, std::move(objects), std::move(*sized),
                        false);
    placed[mirror] = offset;
  }
  // Taken over only when both copies are staged: an error inside the loop returns with the old
  // offsets still in commit_.
  commit_.key_directory_offsets = placed;
  t_.key_directory_dirty_ = false;
  // The old pages are freed last, so neither allocation above can be given a slot that this call
  // releases.
  for (uint64_t at : old) {
    if (auto r = zero_key_directory_page(at); !r) return r;
  }
  return {};
}

Status CommitWriter::zero_key_directory_page(uint64_t offset) {
  // A commit that writes the first key directory has old offsets {0, 0}, and both calls end here.
  if (offset == 0) return {};
  // The commit state keeps only a mirror's offset, so the page's size is worked out from the
  // stored length in its header. A header that yields no length fails the step.
  auto header = t_.storage_.read_at(offset, file_format::kPageHeaderSize);
  if (!header) return std::unexpected(header.error());
  auto extent = file_format::page_extent(*header);
  if (!extent) return std::unexpected(Error::corrupt_record());
  auto size = file_format::page_size_for_stored_len(*extent, file_format::kMaxLargePageSize);
  if (!size) return std::unexpected(size.error());
  return t_.zero_page_and_free(offset, *size);
}

// Unlike the mirrors, these records never look for a free slot: the page is placed at the virtual
// end, and that offset is returned for the caller to record.
Result<uint64_t> CommitWriter::append_commit_record_page(uint8_t kind,
                                                         std::vector<uint8_t> payload) {
  std::vector<PageObject> objects;
  objects.push_back(
      PageObject{file_format::PagePayload::plain(payload), commit_.page_sequence, kind});
  auto sized = t_.size_page(objects);
  if (!sized) return std::unexpected(sized.error());
  auto offset = t_.virtual_len();
  if (!offset) return std::unexpected(offset.error());
  t_.stage_sized_page(*offset, commit_.page_sequence, std::move(objects), std::move(*sized), false);
  return *offset;
}

// Runs after the trees, the mirrors and the free index, because it copies their offsets from
// commit_ as they stand.
Result<file_format::Checksum> CommitWriter::write_commit_root() {
  file_format::CommitRoot root;
  root.page_sequence = commit_.page_sequence;
  root.toc_root = commit_.toc_root;
  root.variable_root = commit_.variable_root;
  root.form_root = commit_.form_root;
  root.free_index_root = commit_.free_index_root;
  root.key_directory_mirror_0 = commit_.key_directory_offsets[0];
  root.key_directory_mirror_1 = commit_.key_directory_offsets[1];
  root.key_directory_generation = commit_.key_directory_generation;
  // Still the previous root's offset here. With the old root at 8192 and the new page placed at
  // 20480, the record stores 8192 and commit_ then moves on to 20480.
  root.previous_commit_root = commit_.commit_root_offset;
  auto encoded = file_format::encode_commit_root(root);
  file_format::Checksum checksum = file_format::strong_checksum(encoded);
  auto at = append_commit_record_page(static_cast<uint8_t>(ObjectKind::CommitRoot),
                                      std::vector<uint8_t>(encoded.begin(), encoded.end()));
  if (!at) return std::unexpected(at.error());
  commit_.commit_root_offset = *at;
  return checksum;
}

// Needs write_commit_root to have run: commit_root_offset must already name the new root that
// root_checksum was computed from.
Status CommitWriter::write_commit_auth(const file_format::Checksum& root_checksum) {
  auto owner = t_.require_owner_signing_key();
  if (!owner) return std::unexpected(owner.error());
  file_format::CommitAuth auth;
  // The message is built while these are empty, since signatures cannot cover themselves; the real
  // ones replace them after signing.
  auth.signatures = (*owner)->empty_signatures();
  auth.tarnel_id = t_.tarnel_id();
  auth.page_sequence = commit_.page_sequence;
  auth.commit_root_offset = commit_.commit_root_offset;
  auth.commit_root_checksum = root_checksum;
  // The offset and digest of the previous record link the two; both are read before the lines
  // below advance them.
  auth.previous_commit_auth_offset = commit_.commit_auth_offset;
  auth.previous_commit_auth_digest = commit_.previous_auth_digest;
  auto message = file_format::commit_auth_message(auth);
  if (!message) return std::unexpected(message.error());
  auto signatures = (*owner)->sign(*message);
  if (!signatures) return std::unexpected(signatures.error());
  auth.signatures = std::move(*signatures);
  auto payload = file_format::encode_commit_auth(auth);
  if (!payload) return std::unexpected(payload.error());
  // Taken over the payload with its signatures, and before the payload is moved away. If the
  // append then fails, the digest has already advanced and the caller's rollback has to restore
  // it.
  commit_.previous_auth_digest = file_format::commit_auth_digest(*payload);
  auto at =
      append_commit_record_page(static_cast<uint8_t>(ObjectKind::CommitAuth), std::move(*payload));
  if (!at) return std::unexpected(at.error());
  commit_.commit_auth_offset = *at;
  return {};
}

// With nothing to wipe, the flush and the sync are skipped too. Otherwise the zeros are only
// staged in the loop; they reach the file with the flush and are durable once the sync succeeds.
Status CommitWriter::wipe_redacted_slots() {
  if (space_.redacted_slots().empty()) return {};
  for (const auto& slot : space_.redacted_slots()) {
    t_.page_cache_.stage_zeroed_page(slot.start, slot.length);
  }
  if (auto r = t_.flush_dirty_pages(); !r) return r;
  return t_.storage_.sync();
}

}  // namespace tarnel::engine
