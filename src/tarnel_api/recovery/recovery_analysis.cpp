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

Result<RecoveredImage> read_recovered_image(const file_format::PageScanner& scanner) {
  RecoveredImage out;
  auto chain = header_commit_root_for_recovery(scanner);
  if (!chain) return std::unexpected(std::move(chain.error()));
  out.chain = std::move(*chain);

  ContentsWalk walk;
  if (out.chain) {
    auto metadata = recover_metadata_from_commit_root(scanner, out.chain->root);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    out.metadata = std::move(*metadata);
    auto walked = walk_contents_tree(scanner, out.chain->root.toc_root);
    if (!walked) return std::unexpected(std::move(walked.error()));
    walk = std::move(*walked);
  } else {
    walk.unreadable.push_back(PathRange{});
  }
  out.latest_contents_tree_intact = out.chain && out.chain->latest && walk.complete();
  out.entries = std::move(walk.entries);

  // Entries come from the scan only where the tree does not tell: a tree that reads knows
  // which files were deleted and where the others live now, which the frames do not. With the
  // whole tree read, only the segments of its frames are worth keeping.
  ScannedRecords::Wanted wanted;
  std::set<uint64_t> frames;
  if (walk.complete()) {
    frames = frames_of(out.entries);
    wanted.frame = [&](uint64_t id) { return frames.contains(id); };
  } else {
    wanted.path = [&](std::string_view path) { return walk.unread(path); };
  }
  ScannedRecords records(std::move(wanted));
  auto corrupt = scanner.for_each_record(
      [&](const file_format::RecordView& record) { records.visit(record); });
  if (!corrupt) return std::unexpected(std::move(corrupt.error()));
  out.corrupt = *corrupt + records.failed_records();
  for (auto& [path, entry] : records.rebuilt_entries())
    out.entries.try_emplace(path, std::move(entry));
  attach_scanned_file_segments(out.entries, records.segments());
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
    }
  }
  for (const auto& [path, entry] : found->entries) {
    if (entry.tombstone) continue;
    if (partial.contains(&entry)) {
      ++report.partial_count;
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
