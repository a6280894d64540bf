// Making a handle's staged changes durable: the steps in order, and the rollback of a commit
// that fails before its header is durable.
#include "tarnel_api/tarnel/commit.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/tarnel/commit_writer.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

CommitRollback CommitRollback::capture(const Tarnel& t) {
  CommitRollback rb;
  rb.commit_ = t.commit_;
  rb.key_slots_ = t.key_slots_;
  rb.key_directory_dirty_ = t.key_directory_dirty_;
  rb.forms_ = t.forms_.save_for_commit();
  rb.variables_ = t.variables_.save_for_commit();
  rb.pending_ = t.pending_;
  rb.staged_ = t.page_cache_.staged_pages();
  const bool may_change_entries = commit_may_change_entries(t.pending_, t.space_);
  rb.space_ = t.space_.save(may_change_entries);
  if (may_change_entries) {
    const bool repacks = t.pending_.small_files_need_repack &&
                         t.workload_profile_ != storage::WorkloadProfile::BulkImport;
    if (repacks) {
      rb.entries_ = t.ns_.entries;
    } else {
      // Writing pending files and links changes their own entries only: those are kept,
      // not the whole map.
      std::vector<std::pair<TarnelPath, std::optional<TocEntry>>> own;
      own.reserve(t.pending_.small_files.size() + t.pending_.symlinks.size());
      auto keep = [&](const TarnelPath& path) {
        auto it = t.ns_.entries.find(path);
        own.emplace_back(
            path, it == t.ns_.entries.end() ? std::nullopt : std::optional<TocEntry>(it->second));
      };
      for (const auto& [path, file] : t.pending_.small_files)
        keep(path);
      for (const auto& [path, target] : t.pending_.symlinks)
        keep(path);
      rb.own_entries_ = std::move(own);
    }
  }
  return rb;
}

std::shared_ptr<void> CommitRollback::take_copies() {
  struct Copies {
    std::optional<EntryTable> entries;
    std::vector<std::pair<TarnelPath, std::optional<TocEntry>>> own_entries;
    EntryJournal journal;
    std::optional<Contents> contents;
    std::vector<TarnelPath> dirty_marked;
  };
  return std::make_shared<Copies>(
      Copies{std::exchange(entries_, std::nullopt), std::exchange(own_entries_, {}),
             std::exchange(journal_, {}), std::exchange(contents_, std::nullopt),
             std::exchange(dirty_marked_, {})});
}

void CommitRollback::restore(Tarnel& t) && {
  t.commit_.roll_back_to(commit_);
  t.key_slots_ = std::move(key_slots_);
  t.key_directory_dirty_ = key_directory_dirty_;
  t.forms_.restore(std::move(forms_));
  t.variables_.restore(std::move(variables_));
  t.pending_ = std::move(pending_);
  if (entries_) t.ns_.entries = std::move(*entries_);
  // The journal holds entries as they were after the pending files were written; those
  // files' own entries, as they were before the commit, go back last.
  for (auto& [path, entry] : journal_.before)
    t.ns_.entries.insert_or_assign(path, std::move(entry));
  for (auto& [path, entry] : own_entries_) {
    if (entry) {
      t.ns_.entries.insert_or_assign(path, std::move(*entry));
    } else {
      t.ns_.entries.erase(path);
    }
  }
  t.space_.restore(std::move(space_));
  // The paths this commit marked dirty are unmarked: those marked before the contents tree was
  // written are in the set it kept, later ones only in the set that goes now.
  size_t marked = dirty_marked_.size();
  if (contents_) {
    t.ns_.toc_tree = std::move(contents_->tree);
    t.ns_.toc_leaves = std::move(contents_->leaves);
    t.ns_.dirty_toc_paths = std::move(contents_->dirty);
    marked = contents_->dirty_marked;
  }
  for (size_t i = 0; i < marked; ++i)
    t.ns_.dirty_toc_paths.erase(dirty_marked_[i]);
  // Nothing refers to the frames this commit made any more, and their ids are never handed
  // out again; cached under those ids they would only take memory.
  t.drop_decoded_frames_after(commit_.page_sequence);
  // The pages this commit staged go; those staged before it stay, for the entries that
  // reference them.
  t.page_cache_.clear_to(std::move(staged_));
}

bool commit_may_change_entries(const PendingContent& pending,
                               const SpaceAccounting& space) noexcept {
  return !pending.small_files.empty() || !pending.symlinks.empty() ||
         pending.small_files_need_repack || space.has_pending_redactions() ||
         space.has_released_frames();
}

Status Tarnel::check_may_write_container() const {
  if (contact_opened_) {
    return std::unexpected(Error::invalid_operation(
        "contact-opened tarnels are read-only; copy the tarnel before editing"));
  }
  if (failed_write_) {
    return std::unexpected(
        Error::invalid_operation("tarnel has an unresolved failed write: " + *failed_write_));
  }
  if (storage_read_only_) {
    return std::unexpected(Error::invalid_operation(
        "tarnel was opened read-only; open it for writing before committing"));
  }
  return {};
}

Status Tarnel::commit() {
  if (auto may = check_may_write_container(); !may) return may;
  if (auto settled = settle_first_slot(); !settled) return settled;
  // Checked before the first write too: the pages of a commit built on a stale header would
  // land on those of the commit that replaced it.
  if (auto same = durable_header_.check_unchanged(storage_); !same) return same;
  // Where the file ends now: a failed commit cuts off what it appended, so that a write cut
  // short by a full disk leaves no partial page for the retry to trip over.
  auto stored_len = storage_.len();
  if (!stored_len) return std::unexpected(stored_len.error());
  // Nothing has changed yet: a commit that cannot keep what it would undo does not start.
  std::optional<CommitRollback> captured;
  try {
    captured.emplace(CommitRollback::capture(*this));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
  CommitRollback& rollback = *captured;
  struct Journal {
    Tarnel& t;
    ~Journal() { t.dirty_toc_journal_ = nullptr; }
  } journal{*this};
  dirty_toc_journal_ = rollback.dirty_journal();
  CommitPhase phase = CommitPhase::BeforeHeader;
  // Slots taken before the commit hold pages the handle still stages or has written (bulk
  // import): only those this commit takes are its own to give back.
  const std::vector<storage::FreeSlot> taken_before = space_.take_reused_slots();
  Status done;
  try {
    done = commit_inner(rollback, phase);
  } catch (const std::bad_alloc&) {
    // Undone as any failure at the phase it reached.
    done = std::unexpected(Error::out_of_memory());
  }
  std::vector<storage::FreeSlot> reused = space_.take_reused_slots();
  if (done) {
    creation_uncommitted_ = false;
    release_in_background(rollback.take_pending());
    try {
      release_in_background(rollback.take_copies());
    } catch (const std::bad_alloc&) {
      // Released here, with the rest of the snapshot.
    }
    return done;
  }
  if (phase == CommitPhase::BeforeHeader || phase == CommitPhase::SyncFailed) {
    // Pages staged since the last commit in slots taken from free space, and written by this
    // one, stay staged: the retry writes them again, so what this commit wrote there goes too.
    rollback.append_staged_slots_within(taken_before, reused);
  }
  if (phase != CommitPhase::HeaderDurable) std::move(rollback).restore(*this);
  bool known = phase == CommitPhase::BeforeHeader || phase == CommitPhase::Superseded;
  if (phase == CommitPhase::BeforeHeader || phase == CommitPhase::SyncFailed) {
    auto now = storage_.len();
    if (!now || (*now > *stored_len && !storage_.set_len(*stored_len))) known = false;
    if (!wipe_abandoned_slots(reused, *stored_len)) known = false;
  }
  // Once the header write has begun, or a sync failed (the kernel may have dropped pages it
  // could not write, earlier writes of the handle's own among them), what the file holds is no
  // longer known for sure: the handle refuses to commit again until the file is reopened.
  if (!known) note_failed_write(done.error().message());
  return done;
}

void Tarnel::note_committed_end() {
  auto* file = std::get_if<storage::FileStore>(&storage_.variant());
  if (file == nullptr || !file->holds_lock() || storage_read_only_) return;
  auto len = file->len();
  if (len && !failed_write_) {
    file->cut_on_close(*len, durable_header_.bytes());
  } else {
    file->keep_on_close();
  }
}

void Tarnel::note_failed_write(std::string message) {
  failed_write_ = std::move(message);
  if (auto* file = std::get_if<storage::FileStore>(&storage_.variant())) file->keep_on_close();
}

bool Tarnel::wipe_abandoned_slots(std::span<const storage::FreeSlot> slots, uint64_t stored_len) {
  // Free again, as they were before the commit, and reached by no durable commit; what the
  // commit wrote there goes, as its appended pages do, and the zeros are made durable before
  // the failure is reported: a key directory left there would otherwise unlock the file with
  // a slot the commit never made current. The failure that ended the commit may fail these
  // writes too; then the handle's file is no longer known for sure.
  if (slots.empty()) return true;
  std::vector<uint8_t> zeros;
  bool wiped = true;
  for (const auto& slot : slots) {
    if (slot.start >= stored_len) continue;
    const uint64_t length = std::min(slot.length, stored_len - slot.start);
    zeros.assign(static_cast<size_t>(length), 0);
    wiped = storage_.write_at(slot.start, zeros).has_value() && wiped;
  }
  return storage_.sync().has_value() && wiped;
}

Status Tarnel::commit_inner(CommitRollback& rollback, CommitPhase& phase) {
  commit_.skip_used_page_sequences();
  const bool repacks =
      pending_.small_files_need_repack && workload_profile_ != storage::WorkloadProfile::BulkImport;
  // The flush packs these files together; a repack that wrote them again would leave their
  // first copy free in the file.
  std::set<TarnelPath> just_packed;
  if (repacks) {
    for (const auto& [path, file] : pending_.small_files)
      just_packed.insert(just_packed.end(), path);
  }
  if (auto r = flush_pending_small_files(); !r) return r;
  CommitWriter writer(*this);
  if (auto r = writer.write_pending_symlinks(); !r) return r;
  if (pending_.small_files_need_repack) {
    if (repacks) {
      if (auto r = writer.repack_small_files(just_packed); !r) return r;
    }
    pending_.small_files_need_repack = false;
  }
  pending_.large_file_bytes = 0;
  if (auto r = writer.rewrite_released_shared_frames(rollback.entry_journal()); !r) return r;
  if (variables_.dirty() && commit_.variable_root != 0) {
    if (auto r = writer.redact_superseded_variable_pages(); !r) return r;
  }
  if (forms_.dirty() && commit_.form_root != 0) {
    if (auto r = writer.redact_superseded_form_pages(); !r) return r;
  }
  if (auto r = writer.process_pending_redactions(rollback.entry_journal()); !r) return r;

  bool nothing_to_write = ns_.toc_tree.has_value() && ns_.dirty_toc_paths.empty() &&
                          !variables_.dirty() && !forms_.dirty() && !key_directory_dirty_ &&
                          page_cache_.dirty_offsets().empty() && !page_cache_.has_zero_fills() &&
                          space_.redacted_slots().empty();
  if (nothing_to_write) return {};

  if (auto owner = require_owner_signing_key(); !owner) return std::unexpected(owner.error());
  if (variables_.dirty()) {
    if (auto r = writer.write_variable_tree(); !r) return r;
  }
  if (forms_.dirty()) {
    if (auto r = writer.write_form_tree(); !r) return r;
  }
  if (!ns_.toc_tree || !ns_.dirty_toc_paths.empty()) {
    auto tree = writer.write_contents_tree();
    if (!tree) return std::unexpected(tree.error());
    commit_.toc_root = toc_node_offset(tree->root);
    rollback.keep_contents(std::exchange(ns_.toc_tree, std::move(tree->root)),
                           std::exchange(ns_.toc_leaves, std::move(tree->leaves)),
                           std::exchange(ns_.dirty_toc_paths, {}));
  }
  if (auto r = writer.write_key_directory_mirrors_if_dirty(); !r) return r;
  auto free_root = writer.write_free_index();
  if (!free_root) return std::unexpected(free_root.error());
  commit_.free_index_root = *free_root;

  ++commit_.page_sequence;
  if (auto r = flush_dirty_pages(); !r) return r;
  auto root_checksum = writer.write_commit_root();
  if (!root_checksum) return std::unexpected(root_checksum.error());
  if (auto r = writer.write_commit_auth(*root_checksum); !r) return r;
  if (auto r = flush_dirty_pages(); !r) return r;
  // A file still under its temporary name is synced whole by its publish, before anything
  // can reach it: ordering its pages before its header on disk protects nobody.
  const auto* file = std::get_if<storage::FileStore>(&storage_.variant());
  const bool staged = file != nullptr && file->unpublished();
  if (auto r = staged ? Status() : storage_.sync(); !r) {
    phase = CommitPhase::SyncFailed;
    return r;
  }

  std::vector<uint8_t> header(file_format::kFileHeaderSize, 0);
  file_format::write_header(header, {tarnel_id_, commit_.commit_root_offset, commit_.page_sequence,
                                     commit_.key_directory_offsets[0], commit_.commit_auth_offset});
  // Another handle's commit since ours began would be dropped by our header.
  if (auto r = durable_header_.check_unchanged(storage_); !r) {
    phase = CommitPhase::Superseded;
    return r;
  }
  phase = CommitPhase::HeaderWrite;
  if (auto r = storage_.write_at(0, header); !r) return r;
  if (auto r = staged ? Status() : storage_.sync(); !r) return r;
  phase = CommitPhase::HeaderDurable;
  durable_header_.note(header);
  note_committed_end();

  // Only now may what the previous commit still reached be wiped.
  if (auto r = writer.wipe_redacted_slots(); !r) return r;
  publish_redacted_free_slots();
  return {};
}

}  // namespace tarnel::engine
