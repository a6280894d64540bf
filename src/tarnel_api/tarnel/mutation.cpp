// Directory creation, parent checks and permission changes. Everything here works on the
// namespace in memory; the next commit writes the contents leaves of the paths marked dirty.
#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/toc/toc_codec.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

using toc::TocEntryKind;

// Only the nine permission bits may be set; set-user-id, set-group-id and sticky are refused.
constexpr uint32_t kFirstUnsupportedModeBit = 01000;

// The live entry at path, or null when it is absent or tombstoned.
const TocEntry* live_entry(const EntryTable& entries, const TarnelPath& path) {
  const auto it = entries.find(path);
  if (it == entries.end() || it->second.tombstone) return nullptr;
  return &it->second;
}

Error not_a_directory(const TarnelPath& path) {
  return Error::invalid_operation(path.text() + " is not a directory");
}

// Every step of the chain that exists is a directory.
Status check_directory_chain(const EntryTable& entries, const std::vector<TarnelPath>& chain) {
  for (const TarnelPath& step : chain) {
    const TocEntry* entry = live_entry(entries, step);
    if (entry != nullptr && entry->kind != TocEntryKind::Directory) {
      return std::unexpected(not_a_directory(step));
    }
  }
  return {};
}

// The parent directory of path when it does not exist yet; none when it does (the root always
// does), an error when something else is there.
Result<std::optional<TarnelPath>> missing_parent(const EntryTable& entries,
                                                 const TarnelPath& path) {
  auto parent = path.parent();
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!parent->has_value()) return std::nullopt;
  if (const TocEntry* entry = live_entry(entries, **parent); entry != nullptr) {
    if (entry->kind == TocEntryKind::Directory) return std::nullopt;
    return std::unexpected(not_a_directory(**parent));
  }
  return std::move(*parent);
}

std::string octal_text(uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace

Result<std::vector<TarnelPath>> missing_directory_chain(const TarnelPath& path) {
  std::vector<TarnelPath> chain;
  chain.push_back(path);
  while (true) {
    auto parent = chain.back().parent();
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!parent->has_value()) break;
    chain.push_back(std::move(**parent));
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void TarnelCore::insert_directory_entry(TarnelPath path) {
  mark_toc_dirty(path);
  TocEntry entry{path, {}, 0, 0, 0, 0, toc::kDefaultDirectoryMode, false, TocEntryKind::Directory};
  ns_.entries.insert_or_assign(std::move(path), std::move(entry));
}

void TarnelCore::put_entry(TocEntry entry) {
  mark_toc_dirty(entry.path);
  TarnelPath key = entry.path;
  ns_.entries.insert_or_assign(std::move(key), std::move(entry));
}

Status TarnelCore::ensure_parent_directory(const TarnelPath& path) const {
  auto parent = path.parent();
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!parent->has_value()) return {};
  const TarnelPath& dir = **parent;
  const TocEntry* entry = live_entry(ns_.entries, dir);
  if (entry == nullptr) return std::unexpected(Error::not_found(dir.text()));
  if (entry->kind != TocEntryKind::Directory) return std::unexpected(not_a_directory(dir));
  return {};
}

Status TarnelCore::create_dir(const TarnelPath& path, bool parents) {
  if (auto checked = path.as_file_path(); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (live_entry(ns_.entries, path) != nullptr) {
    return std::unexpected(Error::already_exists(path.text()));
  }
  if (!parents) {
    if (auto ok = ensure_parent_directory(path); !ok) return ok;
    insert_directory_entry(path);
    return {};
  }
  auto chain = missing_directory_chain(path);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // Every ancestor is checked before the first insertion, so that a refusal leaves the
  // namespace exactly as it was.
  if (auto ok = check_directory_chain(ns_.entries, *chain); !ok) return ok;
  make_directory_chain(*chain);
  return {};
}

void TarnelCore::make_directory_chain(std::vector<TarnelPath>& chain) {
  // Each missing directory gets its place first, so that running out of memory part-way
  // makes none of them. A directory named twice is made at its first mention.
  std::vector<TarnelPath> placed;
  placed.reserve(chain.size());
  try {
    for (const TarnelPath& step : chain) {
      if (live_entry(ns_.entries, step) == nullptr && reserve_entry(step)) placed.push_back(step);
    }
  } catch (const std::bad_alloc&) {
    for (const TarnelPath& p : placed)
      ns_.entries.erase(p);
    throw;
  }
  for (TarnelPath& step : chain) {
    auto place = ns_.entries.find(step);
    if (!place->second.tombstone) continue;
    place->second =
        TocEntry{std::move(step),        {}, 0, 0, 0, 0, toc::kDefaultDirectoryMode, false,
                 TocEntryKind::Directory};
  }
}

bool TarnelCore::reserve_entry(const TarnelPath& path) {
  mark_toc_dirty(path);
  if (ns_.entries.find(path) != ns_.entries.end()) return false;
  ns_.entries.emplace(path, toc::placeholder_entry(path));
  return true;
}

Status TarnelCore::create_parent_dirs_for(const TarnelPath& path) {
  auto dir = missing_parent(ns_.entries, path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  return create_dir(**dir, true);
}

Status TarnelCore::create_parent_dirs_for_all(std::span<const TarnelPath> paths) {
  std::vector<TarnelPath> chain;
  for (const TarnelPath& path : paths) {
    auto dir = missing_parent(ns_.entries, path);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (!*dir) continue;
    auto part = missing_directory_chain(**dir);
    if (!part) return std::unexpected(std::move(part.error()));
    if (auto ok = check_directory_chain(ns_.entries, *part); !ok) return ok;
    chain.insert(chain.end(), std::make_move_iterator(part->begin()),
                 std::make_move_iterator(part->end()));
  }
  make_directory_chain(chain);
  return {};
}

Status TarnelCore::check_parent_dirs_for(const TarnelPath& path) const {
  auto dir = missing_parent(ns_.entries, path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  auto chain = missing_directory_chain(**dir);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return check_directory_chain(ns_.entries, *chain);
}

Status TarnelCore::set_permissions(const TarnelPath& path, uint32_t mode) {
  if (auto checked = path.as_file_path(); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (mode >= kFirstUnsupportedModeBit) {
    return std::unexpected(
        Error::invalid_input("permissions " + octal_text(mode) + " include unsupported bits"));
  }
  const auto it = ns_.entries.find(path);
  if (it == ns_.entries.end() || it->second.tombstone) {
    return std::unexpected(Error::not_found(path.text()));
  }
  it->second.mode = mode;
  // A pending file takes its mode from its pending record when it is written.
  if (auto pending = pending_.small_files.find(path); pending != pending_.small_files.end()) {
    pending->second.permissions = mode;
  }
  mark_toc_dirty(path);
  return {};
}

}  // namespace tarnel::engine
