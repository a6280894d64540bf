#pragma once

// The namespace map: the committed entries as read from the contents tree, in one sorted
// table, under a small ordered map of the entries added since.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/toc_codec.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// An ordered map from path to entry with the interface of std::map that the engine uses.
// Opening appends the contents tree's entries in key order to a table of fixed-size blocks:
// no node, no rebalancing and no per-entry allocation besides the path. A path added later
// goes to an ordered overlay; a removed table entry is only marked, and a path added again
// where a marked one lies takes its slot back. The table and the overlay never share a key,
// so a walk merges two sorted runs. Entries never move: references and iterators stay valid
// as for std::map, except those to an erased element.
class EntryTable {
 public:
  using key_type = model::TarnelPath;
  using mapped_type = toc::TocEntry;
  using value_type = std::pair<const model::TarnelPath, toc::TocEntry>;
  using size_type = size_t;

 private:
  using Overlay = std::map<model::TarnelPath, toc::TocEntry>;
  struct Slot {
    // A blank entry built in place, as toc::blank_entry makes it.
    Slot(model::TarnelPath&& key, model::TarnelPath&& path)
        : kv(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
             std::forward_as_tuple(std::move(path))) {}
    value_type kv;
    bool erased = false;
  };
  // Blocks double from kFirstBlock slots up to kBlockSize, then stay at that size: a small
  // namespace reserves little, and a slot's block is found by arithmetic.
  static constexpr size_t kFirstShift = 7;
  static constexpr size_t kBlockShift = 12;
  static constexpr size_t kFirstBlock = size_t{1} << kFirstShift;
  static constexpr size_t kBlockSize = size_t{1} << kBlockShift;
  // Slots in the doubling blocks: kFirstBlock twice, then each block twice the one before.
  static constexpr size_t kGrowingSlots = kBlockSize * 2;
  static constexpr size_t kGrowingBlocks = kBlockShift - kFirstShift + 2;

  template <bool Const>
  class Iter {
    using Table = std::conditional_t<Const, const EntryTable, EntryTable>;
    using OverlayIt = std::conditional_t<Const, Overlay::const_iterator, Overlay::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EntryTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    // A mutable iterator converts to a const one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iter(const Iter<false>& other)  // NOLINT(google-explicit-constructor)
        : t_(other.t_),
          i_(other.i_),
          o_(other.o_),
          version_(other.version_),
          on_table_(other.on_table_) {}

    reference operator*() const { return on_table_ ? t_->slot(i_).kv : *o_; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      // The other head was taken before the table last changed: seek it again, as a map
      // iterator sees entries added after it and never one erased.
      if (version_ != t_->overlay_version_) {
        version_ = t_->overlay_version_;
        if (on_table_) {
          o_ = t_->overlay_.upper_bound(t_->slot(i_).kv.first);
        } else {
          // A slot skipped as removed may hold its path again.
          i_ = t_->table_upper(o_->first);
        }
      }
      if (on_table_) {
        ++i_;
      } else {
        ++o_;
      }
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) noexcept {
      const bool a_end = a.at_end();
      if (a_end || b.at_end()) return a_end == b.at_end();
      if (a.on_table_ != b.on_table_) return false;
      return a.on_table_ ? a.i_ == b.i_ : a.o_ == b.o_;
    }

   private:
    friend class EntryTable;
    template <bool>
    friend class Iter;
    Iter(Table* t, size_t i, OverlayIt o) : t_(t), i_(i), o_(o), version_(t->overlay_version_) {
      settle();
    }
    bool at_end() const noexcept { return i_ == t_->count_ && o_ == t_->overlay_.end(); }
    // Skips erased slots and picks the smaller of the two heads.
    void settle() {
      while (i_ < t_->count_ && t_->slot(i_).erased)
        ++i_;
      if (i_ == t_->count_) {
        on_table_ = false;
      } else if (o_ == t_->overlay_.end()) {
        on_table_ = true;
      } else {
        on_table_ = t_->slot(i_).kv.first < o_->first;
      }
    }
    Table* t_ = nullptr;
    size_t i_ = 0;
    OverlayIt o_{};
    uint64_t version_ = 0;
    bool on_table_ = false;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  EntryTable() = default;
  EntryTable(const EntryTable&) = default;
  // A moved-from table is empty.
  EntryTable(EntryTable&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        count_(std::exchange(other.count_, 0)),
        live_(std::exchange(other.live_, 0)),
        overlay_(std::move(other.overlay_)),
        overlay_version_(other.overlay_version_),
        unordered_(std::exchange(other.unordered_, false)) {
    other.clear();
  }
  EntryTable& operator=(EntryTable&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      count_ = std::exchange(other.count_, 0);
      live_ = std::exchange(other.live_, 0);
      overlay_ = std::move(other.overlay_);
      ++overlay_version_;
      unordered_ = std::exchange(other.unordered_, false);
      other.clear();
    }
    return *this;
  }
  // By a fresh copy: a slot's key is const, so slots are built, never assigned.
  EntryTable& operator=(const EntryTable& other) {
    if (this != &other) *this = EntryTable(other);
    return *this;
  }

  // Appends a blank committed entry for path as the table's last key; its fields are filled in
  // by the caller. A path not greater than the last one appended (a damaged tree) is noted,
  // and finish_load then orders the entries as a map would, the later of equal paths winning.
  toc::TocEntry& append_loaded(model::TarnelPath&& path);
  struct LoadOrder {
    bool reordered = false;  // the entries were not appended in order
    bool repeated = false;   // some path was appended twice
  };
  // Ends the appends; none may follow. Entries may move here, never after.
  LoadOrder finish_load();

  // The same entries under the same paths, however each table holds them.
  friend bool operator==(const EntryTable& a, const EntryTable& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  size_t size() const noexcept { return live_ + overlay_.size(); }
  bool empty() const noexcept { return size() == 0; }
  void clear() noexcept {
    blocks_.clear();
    overlay_.clear();
    ++overlay_version_;
    count_ = live_ = 0;
    unordered_ = false;
  }

  iterator begin() { return iterator(this, 0, overlay_.begin()); }
  iterator end() { return iterator(this, count_, overlay_.end()); }
  const_iterator begin() const { return const_iterator(this, 0, overlay_.begin()); }
  const_iterator end() const { return const_iterator(this, count_, overlay_.end()); }

  iterator find(const model::TarnelPath& k) {
    if (auto i = table_find(k)) return iterator(this, *i, overlay_.lower_bound(k));
    auto o = overlay_.find(k);
    return o == overlay_.end() ? end() : iterator(this, table_lower(k), o);
  }
  const_iterator find(const model::TarnelPath& k) const {
    if (auto i = table_find(k)) return const_iterator(this, *i, overlay_.lower_bound(k));
    auto o = overlay_.find(k);
    return o == overlay_.end() ? end() : const_iterator(this, table_lower(k), o);
  }
  iterator lower_bound(const model::TarnelPath& k) {
    return iterator(this, table_lower(k), overlay_.lower_bound(k));
  }
  const_iterator lower_bound(const model::TarnelPath& k) const {
    return const_iterator(this, table_lower(k), overlay_.lower_bound(k));
  }
  iterator upper_bound(const model::TarnelPath& k) {
    return iterator(this, table_upper(k), overlay_.upper_bound(k));
  }
  const_iterator upper_bound(const model::TarnelPath& k) const {
    return const_iterator(this, table_upper(k), overlay_.upper_bound(k));
  }
  bool contains(const model::TarnelPath& k) const { return find(k) != end(); }
  size_t count(const model::TarnelPath& k) const { return contains(k) ? 1 : 0; }
  toc::TocEntry& at(const model::TarnelPath& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("EntryTable::at");
    return it->second;
  }
  const toc::TocEntry& at(const model::TarnelPath& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("EntryTable::at");
    return it->second;
  }

  std::pair<iterator, bool> insert_or_assign(const model::TarnelPath& k, toc::TocEntry v) {
    auto [it, inserted] = try_emplace(k, std::move(v));
    if (!inserted) it->second = std::move(v);
    return {it, inserted};
  }
  std::pair<iterator, bool> emplace(const model::TarnelPath& k, toc::TocEntry v) {
    return try_emplace(k, std::move(v));
  }
  iterator emplace_hint(const_iterator /*hint*/, const model::TarnelPath& k, toc::TocEntry v) {
    return try_emplace(k, std::move(v)).first;
  }
  // Inserts v under k unless k is present; v is left alone when nothing is inserted.
  std::pair<iterator, bool> try_emplace(const model::TarnelPath& k, toc::TocEntry&& v);

  size_t erase(const model::TarnelPath& k);
  iterator erase(iterator it);
  iterator erase(const_iterator it);
  // Removes the entry at k and hands it over; none when k is absent.
  std::optional<toc::TocEntry> take(const model::TarnelPath& k);

  // An entry taken out by take_held, which put_back returns to where it was without
  // allocating, so that a change that fails after taking entries out can always undo.
  class Held {
   public:
    Held() = default;
    bool empty() const noexcept { return !slot_ && node_.empty(); }
    toc::TocEntry& entry() noexcept { return slot_ ? *entry_ : node_.mapped(); }

   private:
    friend class EntryTable;
    std::optional<size_t> slot_;          // the table slot, which keeps its key meanwhile
    std::optional<toc::TocEntry> entry_;  // a table entry's content
    std::map<model::TarnelPath, toc::TocEntry>::node_type node_;  // an overlay entry, whole
  };
  // Nothing is held when k is absent. Nothing else may change the table until the entry is
  // put back or let go.
  Held take_held(const model::TarnelPath& k) noexcept;
  void put_back(Held&& held) noexcept;

 private:
  // The block holding slot i and the slot's place in it.
  static std::pair<size_t, size_t> place_of(size_t i) noexcept {
    if (i >= kGrowingSlots) {
      return {kGrowingBlocks + ((i - kGrowingSlots) >> kBlockShift), i & (kBlockSize - 1)};
    }
    const auto b = static_cast<size_t>(std::bit_width(i >> kFirstShift));
    return {b, b == 0 ? i : i - (kFirstBlock << (b - 1))};
  }
  static size_t block_capacity(size_t b) noexcept {
    if (b == 0) return kFirstBlock;
    return b < kGrowingBlocks ? kFirstBlock << (b - 1) : kBlockSize;
  }
  Slot& slot(size_t i) noexcept {
    const auto [b, at] = place_of(i);
    return blocks_[b][at];
  }
  const Slot& slot(size_t i) const noexcept {
    const auto [b, at] = place_of(i);
    return blocks_[b][at];
  }
  void vacate(Slot& s) noexcept;
  // The first slot, erased or not, whose key is not less than k.
  size_t table_lower(const model::TarnelPath& k) const noexcept;
  size_t table_upper(const model::TarnelPath& k) const noexcept;
  // The live slot holding k.
  std::optional<size_t> table_find(const model::TarnelPath& k) const noexcept;

  // A block never grows past its capacity, so a slot never moves.
  std::vector<std::vector<Slot>> blocks_;
  size_t count_ = 0;  // slots in the table, erased ones included
  size_t live_ = 0;   // slots not erased
  Overlay overlay_;
  // Counts the overlay's insertions and erasures and the slots taken back, so that an iterator
  // knows when the head it does not stand on may be stale.
  uint64_t overlay_version_ = 0;
  bool unordered_ = false;
};

}  // namespace tarnel::engine
