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

// The variables of a tree, for reading them from several trees.
struct VariableItems {
  using Items = RecoveredVariables;
  using Walk = VariableWalk;
  static uint64_t root(const file_format::CommitRoot& r) { return r.variable_root; }
  static Result<Walk> walk(const file_format::PageScanner& s, uint64_t root) {
    return walk_variable_tree(s, root);
  }
  static Items& items(Walk& w) { return w.variables; }
  // Calls f with the tree key of every item and what it is as a lost item.
  template <class F>
  static void each(const Items& items, F&& f) {
    for (const auto& [name, value] : items)
      f(variable_tree_key(name, value), LostItem{LostKind::Variable, name.text()});
  }
  // Moves in the items of from under the keys keep accepts that into lacks; whether any came.
  template <class P>
  static bool take(Items& into, Items& from, P&& keep) {
    bool any = false;
    for (auto& [name, value] : from) {
      if (into.contains(name) || !keep(variable_tree_key(name, value))) continue;
      into.emplace(name, std::move(value));
      any = true;
    }
    return any;
  }
  // The item a tree key names, when it names one.
  static std::optional<LostItem> named(std::string_view key) {
    for (std::string_view prefix : {toc::kPlainPrefix, toc::kSecretPrefix}) {
      if (key.starts_with(prefix))
        return LostItem{LostKind::Variable, std::string(key.substr(prefix.size()))};
    }
    return std::nullopt;
  }
};

// The form definitions and records of a tree; only records are lost items.
struct FormItems {
  using Items = RecoveredForms;
  using Walk = FormWalk;
  static uint64_t root(const file_format::CommitRoot& r) { return r.form_root; }
  static Result<Walk> walk(const file_format::PageScanner& s, uint64_t root) {
    return walk_form_tree(s, root);
  }
  static Items& items(Walk& w) { return w.forms; }
  template <class F>
  static void each(const Items& items, F&& f) {
    for (const auto& [key, definition] : items.definitions)
      f(key, std::optional<LostItem>());
    for (const auto& [path, record] : items.records)
      f(form_record_tree_key(path), std::optional<LostItem>(LostItem{LostKind::FormRecord, path}));
  }
  template <class P>
  static bool take(Items& into, Items& from, P&& keep) {
    bool any = false;
    for (auto& [key, definition] : from.definitions) {
      if (into.definitions.contains(key) || !keep(key)) continue;
      into.definitions.emplace(key, std::move(definition));
      any = true;
    }
    for (auto& [path, record] : from.records) {
      if (into.records.contains(path) || !keep(form_record_tree_key(path))) continue;
      into.records.emplace(path, std::move(record));
      any = true;
    }
    return any;
  }
  static std::optional<LostItem> named(std::string_view key) {
    if (!key.starts_with("r/")) return std::nullopt;
    return LostItem{LostKind::FormRecord, std::string(key.substr(1))};
  }
};

// One metadata tree as recovery makes it out: the newest commit's tree as far as it reads, and
// where it does not, the newest older commit's tree that reads whole, else the tree leaves the
// scan found. What the newest commit's tree reaches elsewhere is never taken from an older
// source: a name it lacks there was deleted. The items the newest commit names (by its own
// nodes) or that older sources name where it does not read, and that did not come back, are
// lost; older sources cannot tell whether the newest commit still held them, so each says
// where its name comes from.
template <class Kind>
class TreeRecovery {
 public:
  TreeRecovery(const file_format::PageScanner& scanner, CommitHistory& history,
               const FoundCommit* newest)
      : scanner_(scanner), history_(history), newest_(newest) {}

  // Reads the newest commit's tree and, where it does not read, the older ones; whether the
  // scanned leaves are wanted.
  Status read_commits() {
    if (newest_ == nullptr) return {};
    auto walked = Kind::walk(scanner_, Kind::root(newest_->root));
    if (!walked) return std::unexpected(std::move(walked.error()));
    newest_walk_ = std::move(*walked);
    for (size_t i = 1; !newest_walk_->complete(); ++i) {
      auto commit = history_.at(i);
      if (!commit) return std::unexpected(std::move(commit.error()));
      if (*commit == nullptr) break;
      const TreeSource source{TreeOrigin::OlderCommit, (*commit)->root.page_sequence};
      auto older = Kind::walk(scanner_, Kind::root((*commit)->root));
      if (!older) return std::unexpected(std::move(older.error()));
      if (older->complete()) {
        fallback_ = std::move(Kind::items(*older));
        fallback_source_ = source;
        break;
      }
      namers_.emplace_back(source, std::move(Kind::items(*older)));
    }
    return {};
  }

  bool wants_scanned_leaves() const { return !newest_walk_ || !newest_walk_->complete(); }

  // Gives the items, where they came from and what is lost; scanned is what the scanned
  // leaves hold of this tree, if they were read.
  void finish(std::optional<typename Kind::Items> scanned, std::optional<typename Kind::Items>& out,
              TreeSource& source, std::vector<LostItem>& lost) {
    if (newest_walk_ && newest_walk_->complete()) {
      out = std::move(Kind::items(*newest_walk_));
      source = TreeSource{TreeOrigin::NewestCommit, newest_->root.page_sequence};
      return;
    }
    if (!fallback_ && scanned) {
      fallback_ = std::move(scanned);
      fallback_source_ = TreeSource{TreeOrigin::Scan, 0};
    } else if (scanned) {
      namers_.emplace_back(TreeSource{TreeOrigin::Scan, 0}, std::move(*scanned));
    }
    const bool partial = newest_walk_ && !newest_walk_->root_unread();
    if (!partial) {
      out = std::move(fallback_);
      source = out ? fallback_source_ : TreeSource{};
    } else {
      out = std::move(Kind::items(*newest_walk_));
      source = TreeSource{TreeOrigin::NewestCommit, newest_->root.page_sequence, true};
      if (fallback_ && Kind::take(*out, *fallback_, [&](const std::string& key) {
            return newest_walk_->unread(key);
          })) {
        source.rest_origin = fallback_source_.origin;
        source.rest_sequence = fallback_source_.sequence;
      }
    }
    if (newest_walk_) name_lost(out, lost);
  }

 private:
  void name_lost(const std::optional<typename Kind::Items>& out, std::vector<LostItem>& lost) {
    std::set<std::string> known;
    if (out) Kind::each(*out, [&](const std::string& key, const auto&) { known.insert(key); });
    const auto add = [&](const std::string& key, std::optional<LostItem> item,
                         const TreeSource& by) {
      if (!item || !newest_walk_->unread(key) || !known.insert(key).second) return;
      item->named_by = by;
      lost.push_back(std::move(*item));
    };
    // A node above a subtree that does not read names the first item in it.
    for (const PathRange& range : newest_walk_->unreadable) {
      if (range.from) add(*range.from, Kind::named(*range.from), LostItem{}.named_by);
    }
    for (const auto& [by, items] : namers_) {
      Kind::each(items, [&](const std::string& key, const auto& item) { add(key, item, by); });
    }
  }

  const file_format::PageScanner& scanner_;
  CommitHistory& history_;
  const FoundCommit* newest_;
  std::optional<typename Kind::Walk> newest_walk_;
  std::optional<typename Kind::Items> fallback_;
  TreeSource fallback_source_;
  std::vector<std::pair<TreeSource, typename Kind::Items>> namers_;
};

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
  TreeRecovery<VariableItems> variables(scanner, *history, newest);
  TreeRecovery<FormItems> forms(scanner, *history, newest);
  if (auto r = variables.read_commits(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = forms.read_commits(); !r) return std::unexpected(std::move(r.error()));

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
      if (walk.unread(path.view()) && out.entries.try_emplace(path, std::move(entry)).second)
        out.named_elsewhere.insert_or_assign(path, source_of(i, **commit));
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
  uint64_t last_written = 0;
  std::optional<uint64_t> newest_auth_end;
  auto corrupt = scanner.for_each_record(
      [&](const file_format::RecordView& record) {
        last_written = std::max(last_written, record.place.sequence);
        if (newest != nullptr && newest->auth_offset != 0 &&
            record.place.kind == file_format::RecordKind::CommitAuth &&
            record.place.page_offset == newest->auth_offset) {
          newest_auth_end = record.place.page_offset + record.place.page_size;
        }
        records.visit(record);
      },
      [&](const file_format::SecureNodePlace& node) {
        last_written = std::max(last_written, node.sequence);
        if (node.kind == file_format::ObjectKind::VariableLeaf ||
            node.kind == file_format::ObjectKind::FormLeaf) {
          leaves.push_back(node);
        }
      });
  if (!corrupt) return std::unexpected(std::move(corrupt.error()));
  // A commit's authentication record is the last page it appends: whatever lies behind the
  // newest one found (a page cut by the end of the file included) a later commit wrote.
  const int64_t end = static_cast<int64_t>(scanner.image().size()) - scanner.start();
  out.later_writes =
      newest != nullptr && (last_written > newest->sequence ||
                            (newest_auth_end && static_cast<int64_t>(*newest_auth_end) < end));
  out.corrupt = *corrupt + records.failed_records();

  auto mark_unknown = [&](toc::TocEntry& entry) {
    out.named_elsewhere.insert_or_assign(entry.path, TreeSource{TreeOrigin::Scan, 0});
    out.unknown_length.erase(entry.path);
    if (entry.kind != TocEntryKind::File || entry.tombstone || records.sized(entry.path)) return;
    // A contents leaf of the same content tells where it ends: every byte up to there must
    // read, so missing frames make it partial.
    if (auto size = records.listed_size(entry)) {
      entry.size = *size;
    } else if (ends_unknown(entry)) {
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

  RecoveredMetadata scanned;
  if (variables.wants_scanned_leaves() || forms.wants_scanned_leaves()) {
    auto read = recover_metadata_from_scanned_leaves(scanner, std::move(leaves));
    if (!read) return std::unexpected(std::move(read.error()));
    scanned = std::move(*read);
  }
  variables.finish(std::move(scanned.variables), out.metadata.variables, out.variables_source,
                   out.lost_metadata);
  forms.finish(std::move(scanned.forms), out.metadata.forms, out.forms_source, out.lost_metadata);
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
      LostItem item{entry.kind == TocEntryKind::Symlink ? LostKind::Symlink : LostKind::File,
                    path.text()};
      if (auto by = found->named_elsewhere.find(path); by != found->named_elsewhere.end())
        item.named_by = by->second;
      report.lost.push_back(std::move(item));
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
  report.later_writes = found->later_writes;
  report.contents_source = found->contents_source;
  report.variables_source = found->variables_source;
  report.forms_source = found->forms_source;
  report.lost.insert(report.lost.end(), found->lost_metadata.begin(), found->lost_metadata.end());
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
