// Extraction of a whole tarnel to a host directory. Entry paths are untrusted against the
// host: every name is made below a directory descriptor, one plain component at a time and
// never through a link (host_files.h). A new destination is built in a staging directory
// beside it and appears by one rename, so a failed extraction leaves nothing there.
#include "tarnel_api/tarnel/extraction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/model/limits.h"
#include "tarnel_api/tarnel/entry_content.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/file_reader.h"
#include "tarnel_api/tarnel/host_files.h"
#include "tarnel_api/tarnel/parallel_for.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/work_progress.h"

namespace tarnel::engine {

namespace {

using toc::FileChunk;
using toc::TocEntryKind;

// Descriptors a pass holds besides those on their way to the disk: the directories on each
// worker's way, the files being written, the tarnel's own.
constexpr uint64_t kDescriptorsBesideSyncs = 64;

// Files from this size on start their writeback when written; for small files the kernel's own
// batching does better than a request per file.
constexpr uint64_t kWritebackFileSize = uint64_t{256} << 10;

std::unexpected<Error> corrupt() {
  return std::unexpected(Error::corrupt_record());
}

// The directories of the entry being written, each opened below the one before it. Entries
// come in path order and share most of their parents, so a directory is opened about once per
// pass instead of once per file, and always from a descriptor already known to be below the
// root.
class DirectoryCursor {
 public:
  // building: the pass makes the directories it meets (a fresh root, where they are missing),
  // so each is made before it is looked for.
  explicit DirectoryCursor(int root_fd, bool building = false) noexcept
      : root_fd_(root_fd), building_(building) {}

  // The directory at relative (plain names joined by "/"; empty is the root), made 0700 where
  // it is missing, or the last one with mode when given. made, when given, tells whether the
  // last one was made here. A host link on the way is refused, never followed.
  Result<int> open(std::string_view relative, std::optional<uint32_t> mode = std::nullopt,
                   bool* made = nullptr) {
    if (made != nullptr) *made = false;
    size_t depth = 0;
    if (!relative.empty()) {
      size_t start = 0;
      while (true) {
        const size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Leaving the previous entry's branch closes the directories below the fork.
        if (depth < open_.size() && open_[depth].first != part) close_from(depth);
        if (depth == open_.size()) {
          const int at = open_.empty() ? root_fd_ : open_.back().second.get();
          const bool last = slash == std::string_view::npos;
          bool fresh = false;
          auto fd = building_ ? make_directory_beneath(
                                    at, part, last && mode ? *mode : kCreatedDirectoryMode, &fresh)
                              : open_directory_beneath(at, part, true);
          if (!fd) return std::unexpected(std::move(fd.error()));
          if (last && made != nullptr) *made = fresh;
          open_.emplace_back(std::string(part), std::move(*fd));
        }
        ++depth;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    }
    close_from(depth);
    return open_.empty() ? root_fd_ : open_.back().second.get();
  }

 private:
  void close_from(size_t depth) {
    if (depth < open_.size())
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(depth), open_.end());
  }

  int root_fd_;
  bool building_;
  std::vector<std::pair<std::string, UniqueFd>> open_;
};

// In a fresh root, which nobody else reaches, a directory with restore_permissions may be made
// with its own mode at once, where the creation mask keeps all of it and it lets its owner
// fill it; any other mode goes on at the end.
std::optional<uint32_t> mode_at_creation(const TocEntry& entry, const ExtractOptions& options,
                                         const FreshRootDirectories* fresh) {
  const uint32_t mode = entry.mode & model::kMaxPermissions;
  if (fresh == nullptr || !options.restore_permissions || (mode & fresh->mask) != 0 ||
      (mode & kCreatedDirectoryMode) != kCreatedDirectoryMode) {
    return std::nullopt;
  }
  return mode;
}

Status extract_directory(DirectoryCursor& dirs, const std::string& root, const TocEntry& entry,
                         const ExtractOptions& options, bool refuse_existing,
                         FreshRootDirectories* fresh) {
  auto dest = checked_destination(root, entry.path.view());
  if (!dest) return std::unexpected(std::move(dest.error()));
  if (refuse_existing && !options.overwrite) {
    auto parent = dirs.open(dest->parent());
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto kind = entry_kind_at(*parent, dest->name());
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != HostEntryKind::Missing && *kind != HostEntryKind::Directory) {
      return std::unexpected(destination_exists(dest->host_path));
    }
  }
  // Opened, not only made: the entries below it follow at once and reuse the descriptor.
  const std::optional<uint32_t> mode = mode_at_creation(entry, options, fresh);
  bool made_here = false;
  auto made = dirs.open(dest->relative, mode, &made_here);
  if (!made) return std::unexpected(std::move(made.error()));
  if (mode && made_here) fresh->made_with_mode.insert(dest->relative);
  return {};
}

Status extract_symlink(const TarnelCore& tarnel, DirectoryCursor& dirs, const std::string& root,
                       const TocEntry& entry, const ExtractOptions& options) {
  auto target = tarnel.get_symlink_target(entry.path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto ok = model::validate_symlink_paths(entry.path.view(), target->view()); !ok) return ok;
  auto dest = checked_destination(root, entry.path.view());
  if (!dest) return std::unexpected(std::move(dest.error()));
  auto dir = dirs.open(dest->parent());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return create_symlink(*dir, dest->name(), dest->host_path, entry.path.view(), target->view(),
                        options.overwrite);
}

Status extract_symlinks(const TarnelCore& tarnel, int root_fd, const std::string& root,
                        std::span<const TocEntry* const> entries, const ExtractOptions& options) {
  if (!options.include_symlinks) return {};
  DirectoryCursor dirs(root_fd);
  for (const TocEntry* entry : entries) {
    if (entry->kind != TocEntryKind::Symlink) continue;
    if (auto r = extract_symlink(tarnel, dirs, root, *entry, options); !r) return r;
  }
  return {};
}

// fresh: set in a fresh root (see FreshRootFiles).
Status extract_file(const TarnelCore& tarnel, DirectoryCursor& dirs, const std::string& root,
                    const TocEntry& entry, const ExtractOptions& options, uint64_t job,
                    const FreshRootFiles* fresh) {
  auto dest = checked_destination(root, entry.path.view());
  if (!dest) return std::unexpected(std::move(dest.error()));
  auto dir = dirs.open(dest->parent());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Extraction(tarnel).extract_file_entry_to_path(entry, *dir, dest->name(), dest->host_path,
                                                       options, job, fresh);
}

// Directory modes go on last and deepest first: a directory restored without write permission
// must not stop its own children from being written, nor its descendants from being reached.
// In a fresh root every directory the pass made is synced as well (its files already are),
// through the descriptor its mode was set on, since a restored mode may not let it be opened
// again: the root and each directory on the way to an entry, listed in the tarnel or not.
Status finish_directories(int root_fd, const std::string& root,
                          std::span<const TocEntry* const> entries, const ExtractOptions& options,
                          const FreshRootDirectories* fresh) {
  const bool fresh_root = fresh != nullptr;
  if (!options.restore_permissions && !fresh_root) return {};
  // Below the root, by relative path: the mode to restore, for a directory entry.
  std::map<std::string, std::optional<uint32_t>, std::less<>> dirs;
  if (fresh_root) dirs.emplace(std::string(), std::nullopt);
  std::optional<std::string_view> last_parent;
  for (const TocEntry* entry : entries) {
    const bool directory = entry->kind == TocEntryKind::Directory;
    if (!directory && !fresh_root) continue;
    if (entry->kind == TocEntryKind::Symlink && !options.include_symlinks) continue;
    // Path order: the entries of one directory come together, so its chain is walked once.
    const std::string_view text = entry->path.view();
    const std::string_view parent = text.substr(0, text.rfind('/'));
    const bool new_parent = fresh_root && last_parent != parent;
    if (!directory && !new_parent) continue;
    auto dest = checked_destination(root, text);
    if (!dest) return std::unexpected(std::move(dest.error()));
    if (directory) dirs.insert_or_assign(dest->relative, entry->mode);
    if (!new_parent) continue;
    last_parent = parent;
    for (std::string_view up = dest->parent(); !up.empty();) {
      // Every directory held already holds its own parents.
      if (!dirs.try_emplace(std::string(up)).second) break;
      const size_t slash = up.rfind('/');
      up = slash == std::string_view::npos ? std::string_view() : up.substr(0, slash);
    }
  }
  DurableBatch synced(DurableBatch::Kind::Directory);
  // A path sorts before its extensions, so reverse order puts children first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto fd = open_directory_beneath(root_fd, it->first, false);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (it->second && !(fresh_root && fresh->made_with_mode.contains(it->first))) {
      if (auto r = restore_permissions(fd->get(), *it->second, options); !r) return r;
    }
    if (fresh_root) {
      if (auto r = synced.add(std::move(*fd)); !r) return r;
    }
  }
  return synced.flush();
}

// Read once a pass: the mask may change between extractions, never during one. A default ACL
// on the root (which its directories inherit) decides modes in place of the mask.
uint32_t fresh_root_mask(int root_fd) {
  if (platform::has_default_acl(root_fd)) return model::kMaxPermissions;
  return platform::creation_mask().value_or(model::kMaxPermissions);
}

Status extract_sequential(const TarnelCore& tarnel, int root_fd, const std::string& root,
                          std::span<const TocEntry* const> entries, const ExtractOptions& options,
                          FreshRootDirectories* fresh_dirs) {
  const bool fresh_root = fresh_dirs != nullptr;
  DirectoryCursor dirs(root_fd, fresh_root);
  DurableBatch durable(DurableBatch::Kind::FileData, fresh_root ? fresh_dirs->hold : 0);
  const FreshRootFiles fresh{&durable, fresh_root ? fresh_dirs->mask : model::kMaxPermissions};
  for (size_t i = 0; i < entries.size(); ++i) {
    const TocEntry& entry = *entries[i];
    Status r;
    switch (entry.kind) {
      case TocEntryKind::Directory:
        r = extract_directory(dirs, root, entry, options, true, fresh_dirs);
        break;
      case TocEntryKind::File:
        r = extract_file(tarnel, dirs, root, entry, options, i, fresh_root ? &fresh : nullptr);
        break;
      case TocEntryKind::Symlink:
        if (options.include_symlinks) r = extract_symlink(tarnel, dirs, root, entry, options);
        break;
    }
    if (!r) return r;
  }
  return durable.flush();
}

// The destination split into its parent directory and its final name.
struct DestinationParts {
  std::string parent;
  std::string name;
};

Result<DestinationParts> split_destination(std::string_view destination) {
  while (destination.size() > 1 && destination.back() == '/')
    destination.remove_suffix(1);
  const size_t slash = destination.rfind('/');
  DestinationParts parts;
  if (slash == std::string_view::npos) {
    parts.parent = ".";
    parts.name = std::string(destination);
  } else {
    parts.parent = slash == 0 ? std::string("/") : std::string(destination.substr(0, slash));
    parts.name = std::string(destination.substr(slash + 1));
  }
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    return std::unexpected(Error::io("destination must name a directory"));
  }
  return parts;
}

std::string join_host_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Decoded pages the workers of one extraction share: each works through its files page by
// page, so two pages a worker are enough to open each page once; more would only keep pages
// nobody reads again from going back for reuse.
std::shared_ptr<storage::SharedPageSet> shared_page_set(uint64_t cache_capacity, size_t workers) {
  return std::make_shared<storage::SharedPageSet>(
      std::min<uint64_t>(cache_capacity, 2 * files::kFilePageLimit * workers), 2 * workers);
}

}  // namespace

std::vector<std::vector<ExtractionJob>> group_parallel_extraction_jobs(
    std::span<const ExtractionJob> jobs, size_t worker_count) {
  // Keyed by the page the entry's content starts in (the frame when no segment names one):
  // the small frames of one page then go to one worker, which opens that page once, instead
  // of every worker opening it at the same moment for its share of the page's frames.
  enum class Where : uint8_t { Page, Frame, Nothing };
  std::map<std::pair<Where, uint64_t>, std::vector<ExtractionJob>> groups;
  for (const ExtractionJob& job : jobs) {
    std::pair<Where, uint64_t> key{Where::Nothing, 0};
    if (job.entry != nullptr && !job.entry->chunks.empty()) {
      const toc::FileChunk& first = job.entry->chunks.front();
      key = first.segments.empty() ? std::pair{Where::Frame, first.frame_id}
                                   : std::pair{Where::Page, first.segments.front().page_offset};
    }
    groups[key].push_back(job);
  }
  std::vector<std::vector<ExtractionJob>> lists(std::max<size_t>(worker_count, 1));
  for (auto& [key, group] : groups) {
    auto fewest = std::min_element(lists.begin(), lists.end(), [](const auto& a, const auto& b) {
      return a.size() < b.size();
    });
    fewest->insert(fewest->end(), group.begin(), group.end());
  }
  std::erase_if(lists, [](const auto& list) { return list.empty(); });
  return lists;
}

Status Extraction::validate_extract_plan(std::span<const TocEntry* const> entries,
                                         const ExtractOptions& options) const {
  if (entries.size() > options.max_nodes) {
    return std::unexpected(Error::security_limit("node count " + std::to_string(entries.size()) +
                                                 " exceeds limit " +
                                                 std::to_string(options.max_nodes)));
  }
  uint64_t total = 0;
  for (const TocEntry* entry : entries) {
    if (entry->kind == TocEntryKind::File) {
      if (entry->size > options.max_file_bytes) {
        return std::unexpected(
            Error::security_limit(entry->path.text() + " is " + std::to_string(entry->size) +
                                  " bytes, limit is " + std::to_string(options.max_file_bytes)));
      }
      if (entry->size > std::numeric_limits<uint64_t>::max() - total) {
        return std::unexpected(Error::security_limit("total extracted size overflow"));
      }
      total += entry->size;
      if (total > options.max_total_bytes) {
        return std::unexpected(Error::security_limit("total extracted bytes " +
                                                     std::to_string(total) + " exceeds limit " +
                                                     std::to_string(options.max_total_bytes)));
      }
    } else if (entry->kind == TocEntryKind::Symlink && options.include_symlinks) {
      auto target = tarnel_.get_symlink_target(entry->path);
      if (!target) return std::unexpected(std::move(target.error()));
      if (auto ok = model::validate_symlink_paths(entry->path.view(), target->view()); !ok) {
        return ok;
      }
    }
  }
  return {};
}

Status TarnelCore::extract_to_directory(const std::string& destination,
                                        const ExtractOptions& options) const {
  if (platform::entry_info(platform::kCurrentDirectory, destination.c_str(), true)) {
    // The caller's own path: a link to a directory there is the caller's choice.
    if (auto r = create_directory_path(destination); !r) return r;
    auto root = canonical_path(destination);
    if (!root) return std::unexpected(std::move(root.error()));
    return Extraction(*this).extract_entries_to_directory(*root, options);
  }

  auto parts = split_destination(destination);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (auto r = create_directory_path(parts->parent); !r) return r;
  auto parent = canonical_path(parts->parent);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto parent_fd = open_root_directory(*parent);
  if (!parent_fd) return std::unexpected(std::move(parent_fd.error()));
  const std::string final_path = join_host_path(*parent, parts->name);

  auto staging = create_temp_directory(parent_fd->get(), *parent);
  if (!staging) return std::unexpected(std::move(staging.error()));
  // Every failure from here on removes the staging directory; a failure of that is ignored.
  auto fail = [&](Error e) -> Status {
    staging->fd.reset();
    (void)remove_tree(parent_fd->get(), staging->name);
    return std::unexpected(std::move(e));
  };
  // Memory running out fails the extraction as any other failure does, the staging directory
  // removed with it, up to the rename that publishes the tree.
  Status pass;
  try {
    pass =
        Extraction(*this).extract_entries_beneath(staging->fd.get(), staging->path, options, true);
    if (pass) {
      auto existing = entry_kind_at(parent_fd->get(), parts->name);
      if (!existing) {
        pass = std::unexpected(std::move(existing.error()));
      } else if (*existing != HostEntryKind::Missing && !options.overwrite) {
        pass = std::unexpected(destination_exists(final_path));
      }
    }
    if (pass) {
      // The rename publishes the tree, whose files and directories the pass has synced: its
      // content is durable before the name is. What another process put there since the
      // check stays, unless the caller asked to overwrite.
      staging->fd.reset();
      if (auto moved = move_directory(parent_fd->get(), staging->name, parent_fd->get(),
                                      parts->name, options.overwrite);
          !moved) {
        pass = std::unexpected(moved.error() == EEXIST
                                   ? destination_exists(final_path)
                                   : host_error(moved.error(), "rename", final_path));
      }
    }
  } catch (const std::bad_alloc&) {
    pass = std::unexpected(Error::out_of_memory());
  }
  if (!pass) return fail(std::move(pass.error()));
  if (auto synced = sync_directory(parent_fd->get()); !synced) {
    // Not durably in place: taken out again, so that a failed extraction leaves nothing there.
    (void)remove_tree(parent_fd->get(), parts->name);
    (void)sync_directory(parent_fd->get());
    return synced;
  }
  return {};
}

Status Extraction::extract_entries_to_directory(const std::string& root,
                                                const ExtractOptions& options) const {
  auto root_fd = open_root_directory(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  return extract_entries_beneath(root_fd->get(), root, options);
}

Status Extraction::extract_entries_beneath(int root_fd, const std::string& root,
                                           const ExtractOptions& options, bool fresh_root) const {
  std::vector<const TocEntry*> entries;
  entries.reserve(tarnel_.ns_.entries.size());
  size_t files = 0;
  uint64_t file_bytes = 0;
  for (const auto& [path, entry] : tarnel_.ns_.entries) {
    if (entry.tombstone) continue;
    entries.push_back(&entry);
    if (entry.kind == TocEntryKind::File) {
      ++files;
      file_bytes = files::saturating_add(file_bytes, entry.size);
    }
  }
  if (auto ok = validate_extract_plan(entries, options); !ok) return ok;
  count_planned_work(files, file_bytes);

  const size_t workers = static_cast<size_t>(
      std::min<uint64_t>(tarnel_.worker_policy_.effective_jobs(), kMaxExtractionWorkers));
  const bool parallel = std::holds_alternative<storage::FileStore>(tarnel_.storage_.variant()) &&
                        tarnel_.pending_.small_files.empty() && workers >= 2 &&
                        (files >= kMinParallelExtractionFiles ||
                         (files >= 2 && file_bytes >= kMinParallelExtractionBytes));
  // Only a fresh root's files are synced by batches, which hold them back from their syncs
  // where those write in place.
  const size_t hold = fresh_root ? durable_hold(root_fd) : 0;
  // Most of what the pass holds open at once are files and directories on their way to the
  // disk; room for them in the descriptor table is made before any worker starts. Fewer than
  // a batch never fill a batch, and may fit the table as it is.
  const size_t batches = parallel ? workers : 1;
  const uint64_t held =
      std::min<uint64_t>(entries.size(), batches * DurableBatch::descriptors_held(hold));
  if (held >= kDurableBatchSize)
    platform::reserve_descriptors(root_fd, held + kDescriptorsBesideSyncs);
  std::optional<FreshRootDirectories> fresh;
  if (fresh_root) fresh.emplace(FreshRootDirectories{fresh_root_mask(root_fd), {}, hold});
  FreshRootDirectories* const fresh_dirs = fresh ? &*fresh : nullptr;
  Status pass = parallel ? extract_entries_to_directory_parallel(root_fd, root, entries, options,
                                                                 workers, fresh_dirs)
                         : extract_sequential(tarnel_, root_fd, root, entries, options, fresh_dirs);
  if (!pass) return pass;
  return finish_directories(root_fd, root, entries, options, fresh_dirs);
}

Status Extraction::extract_entries_to_directory_parallel(int root_fd, const std::string& root,
                                                         std::span<const TocEntry* const> entries,
                                                         const ExtractOptions& options,
                                                         size_t workers,
                                                         FreshRootDirectories* fresh_root) const {
  {
    DirectoryCursor dirs(root_fd, fresh_root != nullptr);
    for (const TocEntry* entry : entries) {
      if (entry->kind != TocEntryKind::Directory) continue;
      if (auto r = extract_directory(dirs, root, *entry, options, false, fresh_root); !r) {
        return r;
      }
    }
  }

  std::vector<ExtractionJob> jobs;
  for (const TocEntry* entry : entries) {
    if (entry->kind == TocEntryKind::File) jobs.push_back(ExtractionJob{jobs.size(), entry});
  }
  if (!jobs.empty()) {
    const auto lists = group_parallel_extraction_jobs(jobs, std::min(workers, jobs.size()));
    // Each worker reads through its own copy of the handle, made here before any starts.
    std::vector<TarnelCore> copies;
    copies.reserve(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      // Without a cache of their own when every page is in storage: the pages they share
      // then go back for reuse as soon as nobody reads them.
      auto copy = tarnel_.page_cache_.holds_unwritten_pages() ? tarnel_.try_clone_reader()
                                                              : tarnel_.try_clone_page_reader();
      if (!copy) return std::unexpected(std::move(copy.error()));
      copies.push_back(std::move(*copy));
    }
    // The workers' files come from the same pages; each page is opened by one of them. A
    // worker takes its files frame by frame, so the last frame is all its frame cache needs
    // to keep: a cache of every frame it met only held memory, four times over.
    auto shared = shared_page_set(tarnel_.page_cache_.capacity(), lists.size());
    // Every worker is one of the pass's threads; a large file's extra writers come out of
    // what the workers leave, and a worker leaves its own when its list is done.
    auto threads_left = std::make_shared<ExtractionThreads>(workers - lists.size());
    for (TarnelCore& copy : copies) {
      copy.shared_pages_ = shared;
      copy.extraction_threads_ = threads_left;
      copy.workload_profile_ = storage::WorkloadProfile::Interactive;
    }
    // One worker per list. A failure stops every worker at its next file (the pass fails
    // whole, so the rest is wasted work, on a full disk much of it); the pass reports the
    // first list that failed.
    std::atomic<bool> stop{false};
    std::vector<Status> results(lists.size());
    const uint32_t mask = fresh_root ? fresh_root->mask : model::kMaxPermissions;
    const size_t hold = fresh_root ? fresh_root->hold : 0;
    auto ran = parallel_for(
        lists.size(), lists.size(), CallerRole::Waits,
        [&](size_t w, size_t) -> Status {
          struct GiveBack {
            ExtractionThreads& threads;
            ~GiveBack() { threads.give(1); }
          } give_back{*threads_left};
          DirectoryCursor dirs(root_fd);
          DurableBatch durable(DurableBatch::Kind::FileData, hold);
          const FreshRootFiles fresh{&durable, mask};
          Status r;
          for (const ExtractionJob& job : lists[w]) {
            if (stop.load(std::memory_order_relaxed)) break;
            r = extract_file(copies[w], dirs, root, *job.entry, options, job.number,
                             fresh_root ? &fresh : nullptr);
            if (!r) {
              stop.store(true, std::memory_order_relaxed);
              break;
            }
          }
          if (r) r = durable.flush();
          results[w] = std::move(r);
          return {};
        },
        [] { return Error::io("parallel extraction worker panicked"); });
    if (!ran) return ran;
    for (auto& r : results) {
      if (!r) return std::move(r);
    }
  }

  return extract_symlinks(tarnel_, root_fd, root, entries, options);
}

Status Extraction::extract_file_entry_to_path(const TocEntry& entry, int dir_fd,
                                              std::string_view name, std::string_view host_path,
                                              const ExtractOptions& options, uint64_t job,
                                              const FreshRootFiles* fresh) const {
  // Nobody else reaches a fresh root, so a file there may carry its final mode from the
  // start; elsewhere a file stays private until it is complete.
  const uint32_t mode = entry.mode & model::kMaxPermissions;
  const bool made_with_mode =
      fresh != nullptr && options.restore_permissions && (mode & fresh->mask) == 0;
  auto staged =
      fresh != nullptr
          ? StagedFile::create_in_place(dir_fd, name, std::string(host_path),
                                        made_with_mode ? std::optional(mode) : std::nullopt)
          : StagedFile::create(dir_fd, name, std::string(host_path), job, options.overwrite);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A failed write drops the staged file, which removes the temporary file.
  if (auto r = write_file_entry_cached(entry, staged->fd()); !r) return r;
  if (entry.size >= kWritebackFileSize) start_writeback(staged->fd(), 0, 0);
  if (auto r = staged->commit(entry.mode, options, fresh != nullptr ? fresh->durable : nullptr);
      !r) {
    return r;
  }
  count_finished_file(entry.size);
  return {};
}

namespace {

// A large file's frames are read, decoded and written at their offsets by workers, so that one
// file is not bound to one core.
constexpr size_t kMinChunksForParallelWrite = 4;
constexpr size_t kMaxChunkWriters = 4;

// A chunk of a large file written at its offset starts on its way to the disk at once.
Status write_chunk_at(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  if (auto r = write_all_at(fd, bytes, offset); !r) return r;
  start_writeback(fd, offset, bytes.size());
  return {};
}

// Decodes the stored bytes of a chunk that is its whole frame and writes them at its offset.
Status write_whole_frame_at(int fd, const FileChunk& chunk, std::span<const uint8_t> stored) {
  auto plain = page_api::ZeroizingBuffer::uninitialized(static_cast<size_t>(chunk.length));
  if (auto ok = file_format::decode_compression_frame_into(chunk.codec, stored, plain.span());
      !ok) {
    return ok;
  }
  return write_chunk_at(fd, plain.span(), chunk.file_offset);
}

// Direct writes fit a file whose chunks are whole frames laid end to end from its start to its
// end: each decoded frame is written in one piece from the buffer it was decoded into. They
// are used only where every chunk but the last is a multiple of the alignment long, so that
// no two writes share a block; the last is written padded with zeros and cut back by the size
// set at the end.
bool chunks_suit_direct_writes(uint64_t size, std::span<const FileChunk* const> order) {
  uint64_t end = 0;
  for (const FileChunk* chunk : order) {
    if (chunk->offset_in_frame != 0 || chunk->length != chunk->plain_length ||
        chunk->file_offset != end || chunk->length == 0 || chunk->length > size - end) {
      return false;
    }
    end += chunk->length;
  }
  return end == size;
}

bool lengths_keep_alignment(std::span<const FileChunk* const> order, size_t alignment) {
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (order[i]->length % alignment != 0) return false;
  }
  return true;
}

// Below this a buffer may come from the heap at any 64-byte boundary; from it on, buffers are
// mapped at huge-page boundaries.
constexpr size_t kAlignedBufferMinimum = size_t{1} << 20;

// Decodes a whole-frame chunk into an aligned buffer and writes it, padded with zeros to the
// alignment, directly while direct is set. A write the file system refuses turns direct
// writes off for the whole file and is made again the ordinary way; so are the later ones,
// and writes of either kind cover disjoint blocks.
Status write_whole_frame_direct(int fd, const FileChunk& chunk, std::span<const uint8_t> stored,
                                size_t alignment, std::atomic<bool>& direct) {
  const auto length = static_cast<size_t>(chunk.length);
  const size_t padded = (length + alignment - 1) / alignment * alignment;
  auto plain = page_api::ZeroizingBuffer::uninitialized(std::max(padded, kAlignedBufferMinimum));
  if (auto ok = file_format::decode_compression_frame_into(chunk.codec, stored,
                                                           plain.span().first(length));
      !ok) {
    return ok;
  }
  std::memset(plain.data() + length, 0, padded - length);
  const auto bytes = plain.span().first(padded);
  if (direct.load() && reinterpret_cast<uintptr_t>(plain.data()) % alignment == 0) {
    auto written = write_all_at_direct(fd, bytes, chunk.file_offset);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) return {};
  }
  if (direct.exchange(false)) disable_direct_writes(fd);
  return write_chunk_at(fd, bytes, chunk.file_offset);
}

// The chunk list in file order must neither overlap nor pass the size (the checks the
// sequential writer makes as it goes), so that a parallel write can check it before it starts.
bool chunks_fit(std::span<const FileChunk* const> order, uint64_t size) {
  return walk_entry_content(
             size, order, [](uint64_t, uint64_t) { return Status{}; },
             [](const FileChunk&) { return Status{}; })
      .has_value();
}

class ChunkWriters {
 public:
  struct Job {
    size_t index = 0;
    const FileChunk* chunk = nullptr;
    page_api::ZeroizingBuffer stored;
  };

  ChunkWriters(int fd, size_t workers) : fd_(fd), limit_(2 * workers) {}

  // Waits for room, then queues the job; false once a worker has failed.
  bool push(Job job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < limit_ || failure_; });
    if (failure_) return false;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void run() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_ || failure_; });
        if (failure_ || queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (auto r = write(job); !r) fail(job.index, std::move(r.error()));
    }
  }
  void fail(size_t index, Error e) {
    std::lock_guard lock(mutex_);
    if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(e));
    room_.notify_all();
    ready_.notify_all();
  }
  // The failure of the earliest chunk that failed, if any did.
  std::optional<std::pair<size_t, Error>> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  Status write(const Job& job) const {
    return write_whole_frame_at(fd_, *job.chunk, job.stored.span());
  }

  int fd_;
  size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::optional<std::pair<size_t, Error>> failure_;
};

}  // namespace

Status Extraction::write_chunks_in_parallel(const TocEntry& entry,
                                            std::span<const FileChunk* const> order, int fd,
                                            size_t workers) const {
  if (!chunks_fit(order, entry.size)) return corrupt();
  // Pages still staged in this handle's cache can only be read through it.
  if (!tarnel_.page_cache_.holds_unwritten_pages()) {
    return read_and_write_chunks_in_parallel(entry, order, fd, workers);
  }
  ChunkWriters writers(fd, workers);
  std::optional<std::pair<size_t, Error>> failed;
  {
    std::vector<std::jthread> threads;
    // This thread reads and queues; the others decode and write.
    Status started = start_threads(workers - 1, threads, [&](size_t) {
      try {
        writers.run();
      } catch (...) {
        writers.fail(0, Error::io("parallel extraction worker panicked"));
      }
    });
    for (size_t i = 0; started && i < order.size(); ++i) {
      const FileChunk& chunk = *order[i];
      Status queued;
      if (chunk.offset_in_frame == 0 && chunk.length == chunk.plain_length &&
          !tarnel_.frame_cache_.contains(chunk.frame_id)) {
        auto stored = read_whole_frame_stored(tarnel_, entry.size, chunk);
        if (stored && !writers.push({i, &chunk, std::move(*stored)})) break;
        if (!stored) queued = std::unexpected(std::move(stored.error()));
      } else if (auto bytes = tarnel_.read_file_chunk_compression_frame(entry.size, chunk);
                 !bytes) {
        queued = std::unexpected(std::move(bytes.error()));
      } else {
        queued = write_chunk_at(fd, bytes->span(), chunk.file_offset);
      }
      if (!queued) {
        writers.fail(i, std::move(queued.error()));
        break;
      }
    }
    writers.close();
    if (!started) writers.fail(0, std::move(started.error()));
  }  // joins the workers
  if (auto failure = writers.failure()) return std::unexpected(std::move(failure->second));
  // Gaps and the tail past the last chunk read as zeros without being written.
  return set_file_size(fd, entry.size);
}

Status Extraction::read_and_write_chunks_in_parallel(const TocEntry& entry,
                                                     std::span<const FileChunk* const> order,
                                                     int fd, size_t workers) const {
  // Runs of chunks that start in one page: a worker takes a run at a time and opens its page
  // once (a page holds several frames), while the others open the next pages.
  std::vector<size_t> runs;  // where each run starts in order
  for (size_t i = 0; i < order.size(); ++i) {
    const auto page = [&](size_t k) {
      return order[k]->segments.empty() ? std::numeric_limits<uint64_t>::max()
                                        : order[k]->segments.front().page_offset;
    };
    if (i == 0 || page(i) != page(i - 1)) runs.push_back(i);
  }
  workers = std::min(workers, runs.size());
  std::vector<TarnelCore> readers;
  readers.reserve(workers);
  // Inside a worker of a parallel pass, the pass's pages are shared as well.
  auto shared = tarnel_.shared_pages_ ? tarnel_.shared_pages_
                                      : shared_page_set(tarnel_.page_cache_.capacity(), workers);
  for (size_t i = 0; i < workers; ++i) {
    auto reader = tarnel_.try_clone_page_reader();
    if (!reader) return std::unexpected(std::move(reader.error()));
    reader->shared_pages_ = shared;
    reader->workload_profile_ = storage::WorkloadProfile::Interactive;
    readers.push_back(std::move(*reader));
  }
  // A large file goes to the disk as it is decoded, instead of being copied into the page
  // cache (whose pages must first be had, and are then written back at the sync). Writes
  // into blocks reserved beforehand are overwrites, which the file system runs side by side.
  size_t alignment = 0;
  if (chunks_suit_direct_writes(entry.size, order)) {
    alignment = enable_direct_writes(fd);
    if (alignment != 0 && !lengths_keep_alignment(order, alignment)) {
      disable_direct_writes(fd);
      alignment = 0;
    }
    if (alignment != 0) reserve_file_blocks(fd, entry.size);
  }
  std::atomic<bool> direct{alignment != 0};
  auto write_chunk = [&](const TarnelCore& reader, const FileChunk& chunk) -> Status {
    if (chunk.offset_in_frame == 0 && chunk.length == chunk.plain_length) {
      auto stored = read_whole_frame_stored(reader, entry.size, chunk);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (alignment == 0) return write_whole_frame_at(fd, chunk, stored->span());
      return write_whole_frame_direct(fd, chunk, stored->span(), alignment, direct);
    }
    auto bytes = reader.read_file_chunk_compression_frame(entry.size, chunk);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return write_chunk_at(fd, bytes->span(), chunk.file_offset);
  };
  // This thread is the first of the workers; the error is that of the earliest run (and so
  // the earliest chunk) that failed.
  auto written = parallel_for(
      runs.size(), workers, CallerRole::Works,
      [&](size_t r, size_t w) -> Status {
        const size_t end = r + 1 < runs.size() ? runs[r + 1] : order.size();
        for (size_t i = runs[r]; i < end; ++i) {
          if (auto ok = write_chunk(readers[w], *order[i]); !ok) return ok;
        }
        return {};
      },
      [] { return Error::io("parallel extraction worker panicked"); });
  if (direct.load()) disable_direct_writes(fd);
  if (!written) return written;
  // Gaps and the tail past the last chunk read as zeros without being written.
  return set_file_size(fd, entry.size);
}

Status Extraction::write_file_entry_cached(const TocEntry& entry, int fd) const {
  if (const auto it = tarnel_.pending_.small_files.find(entry.path);
      it != tarnel_.pending_.small_files.end()) {
    const auto& data = it->second.data;
    const uint64_t length = data ? data->size() : 0;
    if (length != entry.size) return corrupt();
    return data ? write_all(fd, data->span()) : Status{};
  }
  if (entry.chunks.empty()) return write_zeroes(fd, entry.size);

  const std::vector<const FileChunk*> order = chunks_by_offset(entry);
  // Also inside the workers of a parallel pass: a large file must not hold up its worker's
  // list on one core while the other workers run out of files. Only a file of several chunks
  // asks for the job count, which costs a system call: most files are a chunk.
  const size_t writers = order.size() < kMinChunksForParallelWrite
                             ? 1
                             : static_cast<size_t>(std::min<uint64_t>(
                                   tarnel_.worker_policy_.effective_jobs(), kMaxChunkWriters));
  if (order.size() >= kMinChunksForParallelWrite && writers >= 2) {
    // This thread is one of the writers; inside a parallel pass the others must be free in
    // the pass's share of threads.
    const size_t wanted = std::min(writers, order.size()) - 1;
    const size_t extra =
        tarnel_.extraction_threads_ ? tarnel_.extraction_threads_->take(wanted) : wanted;
    if (extra > 0) {
      struct GiveBack {
        ExtractionThreads* threads;
        size_t n;
        ~GiveBack() {
          if (threads != nullptr) threads->give(n);
        }
      } give_back{tarnel_.extraction_threads_.get(), extra};
      return write_chunks_in_parallel(entry, order, fd, extra + 1);
    }
  }
  return walk_entry_content(
      entry.size, order, [&](uint64_t, uint64_t length) { return write_zeroes(fd, length); },
      [&](const FileChunk& chunk) -> Status {
        // The other files of a shared frame are written straight from the decoded frame.
        auto cached = tarnel_.cached_file_chunk(entry.size, chunk);
        if (!cached) return std::unexpected(std::move(cached.error()));
        if (*cached) return write_all(fd, **cached);
        auto bytes = tarnel_.read_file_chunk_compression_frame(entry.size, chunk);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return write_all(fd, bytes->span());
      });
}

}  // namespace tarnel::engine
