#include "tarnel_api/tarnel/entry_table.h"

#include <type_traits>
#include <utility>

#include "tarnel_api/toc/toc_codec.h"

namespace tarnel::engine {

using model::TarnelPath;
using toc::TocEntry;

TocEntry& EntryTable::append_loaded(TarnelPath&& path) {
  if (count_ != 0 && !(slot(count_ - 1).kv.first < path)) unordered_ = true;
  if (blocks_.empty() || blocks_.back().size() == block_capacity(blocks_.size() - 1)) {
    blocks_.emplace_back();
    blocks_.back().reserve(block_capacity(blocks_.size() - 1));
  }
  // The key and the entry share the path's text.
  TarnelPath key = path;
  Slot& s = blocks_.back().emplace_back(std::move(key), std::move(path));
  ++count_;
  ++live_;
  return s.kv.second;
}

EntryTable::LoadOrder EntryTable::finish_load() {
  if (!unordered_) {
    // Nothing is appended after the load, and nothing points into the table yet: the last
    // block gives back the slots it reserved and did not fill.
    if (!blocks_.empty()) blocks_.back().shrink_to_fit();
    return {};
  }
  // Only a damaged tree gets here: the entries are ordered by a map, each later one taking
  // the place of an earlier one with its path.
  unordered_ = false;
  const size_t appended = count_;
  Overlay ordered = std::move(overlay_);
  for (auto& block : blocks_) {
    for (Slot& s : block) {
      if (!s.erased) ordered.insert_or_assign(s.kv.first, std::move(s.kv.second));
    }
  }
  blocks_.clear();
  count_ = live_ = 0;
  overlay_ = std::move(ordered);
  ++overlay_version_;
  return {true, overlay_.size() != appended};
}

size_t EntryTable::table_lower(const TarnelPath& k) const noexcept {
  size_t lo = 0;
  size_t hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (slot(mid).kv.first < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t EntryTable::table_upper(const TarnelPath& k) const noexcept {
  size_t lo = 0;
  size_t hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (k < slot(mid).kv.first) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::optional<size_t> EntryTable::table_find(const TarnelPath& k) const noexcept {
  const size_t i = table_lower(k);
  if (i == count_ || slot(i).erased || !(slot(i).kv.first == k)) return std::nullopt;
  return i;
}

std::pair<EntryTable::iterator, bool> EntryTable::try_emplace(const TarnelPath& k, TocEntry&& v) {
  const size_t i = table_lower(k);
  if (i < count_ && slot(i).kv.first == k) {
    Slot& s = slot(i);
    if (!s.erased) return {iterator(this, i, overlay_.lower_bound(k)), false};
    // The path comes back where it was removed, so that it is never in both places.
    s.kv.second = std::move(v);
    s.erased = false;
    ++live_;
    ++overlay_version_;
    return {iterator(this, i, overlay_.lower_bound(k)), true};
  }
  auto [o, inserted] = overlay_.try_emplace(k, std::move(v));
  if (inserted) ++overlay_version_;
  return {iterator(this, i, o), inserted};
}

void EntryTable::vacate(Slot& s) noexcept {
  // The slot keeps its key for the searches; the entry's own memory goes now.
  s.kv.second = toc::blank_entry(s.kv.first);
  s.erased = true;
  --live_;
}

size_t EntryTable::erase(const TarnelPath& k) {
  if (auto i = table_find(k)) {
    vacate(slot(*i));
    return 1;
  }
  const size_t erased = overlay_.erase(k);
  overlay_version_ += erased;
  return erased;
}

EntryTable::iterator EntryTable::erase(iterator it) {
  iterator next = it;
  ++next;
  if (it.on_table_) {
    vacate(slot(it.i_));
  } else {
    overlay_.erase(it.o_);
    ++overlay_version_;
  }
  return next;
}

EntryTable::iterator EntryTable::erase(const_iterator it) {
  return erase(find(it->first));
}

std::optional<TocEntry> EntryTable::take(const TarnelPath& k) {
  if (auto i = table_find(k)) {
    Slot& s = slot(*i);
    std::optional<TocEntry> out(std::move(s.kv.second));
    vacate(s);
    return out;
  }
  auto node = overlay_.extract(k);
  if (node.empty()) return std::nullopt;
  ++overlay_version_;
  return std::optional<TocEntry>(std::move(node.mapped()));
}

// Taking an entry out and putting it back must not be able to fail.
static_assert(std::is_nothrow_move_constructible_v<toc::TocEntry> &&
              std::is_nothrow_move_assignable_v<toc::TocEntry>);

EntryTable::Held EntryTable::take_held(const TarnelPath& k) noexcept {
  Held held;
  if (auto i = table_find(k)) {
    Slot& s = slot(*i);
    held.slot_ = *i;
    held.entry_.emplace(std::move(s.kv.second));
    vacate(s);
    return held;
  }
  held.node_ = overlay_.extract(k);
  if (!held.node_.empty()) ++overlay_version_;
  return held;
}

void EntryTable::put_back(Held&& held) noexcept {
  if (held.slot_) {
    Slot& s = slot(*held.slot_);
    s.kv.second = std::move(*held.entry_);
    s.erased = false;
    ++live_;
    ++overlay_version_;
    held.slot_.reset();
    held.entry_.reset();
  } else if (!held.node_.empty()) {
    overlay_.insert(std::move(held.node_));
    ++overlay_version_;
  }
}

}  // namespace tarnel::engine
