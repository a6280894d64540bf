#include "tarnel_api/recovery/recovery_analysis.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "page_api/secure_vec.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/recovery/recovered_content.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/inspection.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::recovery {
namespace {

using toc::TocEntryKind;

RecoveryReport unreadable_report() {
  RecoveryReport report;
  report.corrupt_record_count = 1;
  return report;
}

// The frames the entries' chunks read from.
std::set<uint64_t> frames_of(const EntriesMap& entries) {
  std::set<uint64_t> frames;
  for (const auto& [path, entry] : entries) {
    for (const auto& chunk : entry.chunks)
      frames.insert(chunk.frame_id);
  }
  return frames;
}

}  // namespace

namespace {

TreeSource source_of(size_t index, const FoundCommit& commit) {
  return TreeSource{index == 0 ? TreeOrigin::NewestCommit : TreeOrigin::OlderCommit,
                    commit.root.page_sequence};
}

// The variables and forms from the newest commit whose tree of each reads.
Status read_metadata(const file_format::PageScanner& scanner, CommitHistory& history,
                     RecoveredImage& out) {
  for (size_t i = 0; !out.metadata.variables || !out.metadata.forms; ++i) {
    auto commit = history.at(i);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (*commit == nullptr) return {};
    auto metadata = recover_metadata_from_commit_root(scanner, (*commit)->root);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    if (!out.metadata.variables && metadata->variables) {
      out.metadata.variables = std::move(metadata->variables);
      out.variables_source = source_of(i, **commit);
    }
    if (!out.metadata.forms && metadata->forms) {
      out.metadata.forms = std::move(metadata->forms);
      out.forms_source = source_of(i, **commit);
    }
  }
  return {};
}

// A file rebuilt from its frames whose size no manifest gave ends where its last chunk does
// only when that chunk is shorter than a whole piece: frames of one file are written full.
bool ends_unknown(const toc::TocEntry& entry) {
  const toc::FileChunk* last = nullptr;
  for (const toc::FileChunk& c : entry.chunks) {
    if (last == nullptr || c.file_offset > last->file_offset) last = &c;
  }
  return last != nullptr && last->length == engine::files::kPieceSize;
}

}  // namespace

Result<RecoveredImage> read_recovered_image(const file_format::PageScanner& scanner) {
  RecoveredImage out;
  auto history = CommitHistory::find(scanner);
  if (!history) return std::unexpected(std::move(history.error()));
  auto newest_found = history->at(0);
  if (!newest_found) return std::unexpected(std::move(newest_found.error()));
  // A copy: asking the history for older commits moves the ones it holds.
  const std::optional<FoundCommit> newest_copy =
      *newest_found != nullptr ? std::optional<FoundCommit>(**newest_found) : std::nullopt;
  const FoundCommit* newest = newest_copy ? &*newest_copy : nullptr;
  if (newest != nullptr) {
    out.chain = ChainRoot{newest->root, history->newest_is_latest()};
    out.newest_sequence = newest->root.page_sequence;
  }
  if (auto r = read_metadata(scanner, *history, out); !r) {
    return std::unexpected(std::move(r.error()));
  }

  ContentsWalk walk;
  if (newest != nullptr) {
    auto walked = walk_contents_tree(scanner, newest->root.toc_root);
    if (!walked) return std::unexpected(std::move(walked.error()));
    walk = std::move(*walked);
    out.contents_source = source_of(0, *newest);
  } else {
    walk.unreadable.push_back(PathRange{});
  }
  out.latest_contents_tree_intact = out.chain && out.chain->latest && walk.complete();
  out.entries = std::move(walk.entries);
  // Where the newest tree does not read, the newest older tree that reads whole tells.
  bool covered = walk.complete();
  std::optional<uint64_t> older_sequence;
  for (size_t i = 1; newest != nullptr && !covered; ++i) {
    auto commit = history->at(i);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (*commit == nullptr) break;
    auto older = walk_contents_tree(scanner, (*commit)->root.toc_root);
    if (!older) return std::unexpected(std::move(older.error()));
    if (!older->complete()) continue;
    for (auto& [path, entry] : older->entries) {
      if (walk.unread(path.view())) out.entries.try_emplace(path, std::move(entry));
    }
    out.contents_source = source_of(i, **commit);
    older_sequence = (*commit)->sequence;
    covered = true;
  }

  // Entries come from the scan only where no tree tells, or where they were written after the
  // commit whose tree tells (by a commit that is lost or whose tree did not read): a tree that
  // reads knows which files were deleted and where the others live now, which the frames do
  // not.
  const std::optional<uint64_t> after =
      newest != nullptr ? std::optional<uint64_t>(newest->sequence) : std::nullopt;
  const auto newer = [&](uint64_t sequence) { return after && sequence > *after; };
  const auto newer_than_older = [&](std::string_view path, uint64_t sequence) {
    return older_sequence && sequence > *older_sequence && walk.unread(path);
  };
  ScannedRecords::Wanted wanted;
  std::set<uint64_t> frames;
  wanted.path = [&](std::string_view path, uint64_t sequence) {
    return newer(sequence) || newer_than_older(path, sequence) || (!covered && walk.unread(path));
  };
  if (covered) {
    frames = frames_of(out.entries);
    wanted.frame = [&](uint64_t id, uint64_t sequence) {
      return newer(sequence) || (older_sequence && sequence > *older_sequence) ||
             frames.contains(id);
    };
  }
  ScannedRecords records(std::move(wanted));
  std::vector<file_format::SecureNodePlace> leaves;
  auto corrupt =
      scanner.for_each_record([&](const file_format::RecordView& record) { records.visit(record); },
                              [&](const file_format::SecureNodePlace& node) {
                                if (node.kind == file_format::ObjectKind::VariableLeaf ||
                                    node.kind == file_format::ObjectKind::FormLeaf) {
                                  leaves.push_back(node);
                                }
                              });
  if (!corrupt) return std::unexpected(std::move(corrupt.error()));
  out.corrupt = *corrupt + records.failed_records();

  auto mark_unknown = [&](const toc::TocEntry& entry) {
    out.unknown_length.erase(entry.path);
    if (entry.kind == TocEntryKind::File && !entry.tombstone && !records.sized(entry.path) &&
        ends_unknown(entry)) {
      out.unknown_length.insert(entry.path);
    }
  };
  bool scanned_any = false;
  for (auto& [path, entry] : records.rebuilt_entries()) {
    if (out.entries.contains(path)) continue;
    mark_unknown(entry);
    out.entries.emplace(path, std::move(entry));
    scanned_any = true;
  }
  // Written after the commit whose tree tells: newer than what that tree says.
  if (older_sequence) {
    for (auto& [path, entry] : records.rebuilt_entries(older_sequence)) {
      if (!walk.unread(path.view())) continue;
      mark_unknown(entry);
      out.entries.insert_or_assign(path, std::move(entry));
    }
  }
  if (after) {
    for (auto& [path, entry] : records.rebuilt_entries(after)) {
      mark_unknown(entry);
      out.entries.insert_or_assign(path, std::move(entry));
    }
  }
  if (!covered)
    out.contents_source = TreeSource{scanned_any ? TreeOrigin::Scan : TreeOrigin::None, 0};
  attach_scanned_file_segments(out.entries, records.segments());

  if (!out.metadata.variables || !out.metadata.forms) {
    auto scanned = recover_metadata_from_scanned_leaves(scanner, std::move(leaves));
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (!out.metadata.variables && scanned->variables) {
      out.metadata.variables = std::move(scanned->variables);
      out.variables_source = TreeSource{TreeOrigin::Scan, 0};
    }
    if (!out.metadata.forms && scanned->forms) {
      out.metadata.forms = std::move(scanned->forms);
      out.forms_source = TreeSource{TreeOrigin::Scan, 0};
    }
  }
  return out;
}

std::vector<const toc::TocEntry*> in_storage_order(const EntriesMap& entries) {
  std::vector<const toc::TocEntry*> out;
  out.reserve(entries.size());
  for (const auto& [path, entry] : entries) {
    if (!entry.tombstone) out.push_back(&entry);
  }
  auto position = [](const toc::TocEntry* e) -> uint64_t {
    if (e->kind == TocEntryKind::Directory) return 0;
    if (e->kind == TocEntryKind::Symlink) return e->record_page_offset;
    uint64_t at = std::numeric_limits<uint64_t>::max();
    if (!e->chunks.empty()) {
      const auto& first = e->chunks.front();
      for (const auto& segment : first.segments)
        at = std::min(at, segment.page_offset);
    }
    return at;
  };
  model::stable_sort_by(out, [&](const toc::TocEntry* a, const toc::TocEntry* b) {
    return position(a) < position(b);
  });
  return out;
}

Result<RecoveryReport> recover(file_format::ImageReader& image,
                               std::span<const uint8_t> content_key) {
  auto scanner = file_format::PageScanner::create(image, content_key);
  if (!scanner) return std::unexpected(std::move(scanner.error()));
  auto found = read_recovered_image(*scanner);
  if (!found) return std::unexpected(std::move(found.error()));

  RecoveryReport report;
  ContentCache cache;
  file_format::PageKey key;
  if (auto loaded = scanner->load_page_key(key); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  std::unordered_set<const toc::TocEntry*> partial;
  for (const toc::TocEntry* listed : in_storage_order(found->entries)) {
    const toc::TocEntry& entry = *listed;
    Status read;
    switch (entry.kind) {
      case TocEntryKind::Directory:
        break;
      case TocEntryKind::File:
        read = verify_file(*scanner, key, entry, cache);
        break;
      case TocEntryKind::Symlink:
        if (auto target = recover_symlink_target(*scanner, entry); !target) {
          read = std::unexpected(std::move(target.error()));
        }
        break;
    }
    if (!read) {
      if (read_failed(read.error())) return std::unexpected(std::move(read.error()));
      partial.insert(listed);
    } else if (found->unknown_length.contains(entry.path)) {
      partial.insert(listed);
    }
  }
  for (const auto& [path, entry] : found->entries) {
    if (entry.tombstone) continue;
    if (partial.contains(&entry)) {
      ++report.partial_count;
      report.lost.push_back(LostItem{
          entry.kind == TocEntryKind::Symlink ? LostKind::Symlink : LostKind::File, path.text()});
      continue;
    }
    ++report.intact_count;
    report.entries.push_back(entry.to_public_entry());
  }
  report.corrupt_record_count = found->corrupt;
  const auto& metadata = found->metadata;
  report.variables_recovered = metadata.variables.has_value();
  report.variable_count = metadata.variables ? metadata.variables->size() : 0;
  report.forms_recovered = metadata.forms.has_value();
  report.form_definition_count = metadata.forms ? latest_form_definition_count(*metadata.forms) : 0;
  report.form_item_count = metadata.forms ? metadata.forms->records.size() : 0;
  report.latest_contents_tree_intact = found->latest_contents_tree_intact;
  report.newest_commit_sequence = found->newest_sequence;
  report.contents_source = found->contents_source;
  report.variables_source = found->variables_source;
  report.forms_source = found->forms_source;
  model::stable_sort_by(report.lost,
                        [](const LostItem& a, const LostItem& b) { return a.kind < b.kind; });
  return report;
}

RecoveryReport recover_bytes(std::span<const uint8_t> image, std::span<const uint8_t> content_key) {
  if (!keys::check_content_key_length(content_key.size())) return {};
  file_format::MemoryImage memory(image);
  auto report = recover(memory, content_key);
  // An image in memory always reads; only secure memory can fail here.
  if (!report) return unreadable_report();
  return std::move(*report);
}

RecoveryReport recovery_report(const engine::Tarnel& tarnel) {
  engine::TarnelInspector inspector(tarnel);
  auto image = inspector.stored_image();
  auto key = inspector.content_key();
  if (!image || !key) return unreadable_report();
  // The scanner keeps only the page key it derives; this copy is wiped when it returns.
  page_api::ZeroizingBuffer bytes;
  if (!key->with_bytes([&](std::span<const uint8_t> k) { bytes.append(k); })) {
    return unreadable_report();
  }
  auto report = recover(*image, bytes.span());
  if (!report) return unreadable_report();
  return std::move(*report);
}

}  // namespace tarnel::recovery
