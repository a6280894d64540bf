// The namespace table against a plain std::map: committed entries loaded in order (or, from a
// damaged tree, out of order and repeated), then random changes over them, each followed by a
// full comparison of the walk, the size and the searches.
#include "tarnel_api/tarnel/entry_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarnel::engine {
namespace {

using model::TarnelPath;
using toc::TocEntry;

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// The remainder picks one of seven directories, so number order is not path order: 7 gives
// "/d-00/f-0007", which sorts before "/d-01/f-0001" from 1. Lists that must be in path order have
// to be sorted by the path, not by the number.
TarnelPath numbered(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/d-%02u/f-%04u", i % 7, i);
  return P(name);
}

// The size serves as a tag that tells versions of an entry apart. The other fields come from
// blank_entry and must equal those of an entry made by append_loaded, since the comparisons take
// entries whole.
TocEntry entry(const TarnelPath& path, uint64_t size) {
  TocEntry e = toc::blank_entry(path);
  e.size = size;
  return e;
}

using Model = std::map<TarnelPath, TocEntry>;

// Walks both in step, so a missing, extra or misplaced entry shows at the first position that
// differs. A failed ASSERT leaves this helper, but the calling test goes on.
void expect_same(const EntryTable& table, const Model& model, const std::string& step) {
  ASSERT_EQ(table.size(), model.size()) << step;
  ASSERT_EQ(table.empty(), model.empty()) << step;
  auto it = table.begin();
  for (const auto& [path, e] : model) {
    // Checked before the iterator is read, as a table that ends early would otherwise be read past
    // its end.
    ASSERT_TRUE(it != table.end()) << step << ": walk ends before " << path.text();
    ASSERT_EQ(it->first, path) << step;
    ASSERT_EQ(it->second, e) << step << ": " << path.text();
    ++it;
  }
  ASSERT_TRUE(it == table.end()) << step << ": walk goes on past the model";
}

// The bounds and lookups of every key seen, present or not, agree with the map's.
void expect_same_searches(const EntryTable& table, const Model& model,
                          const std::vector<TarnelPath>& keys, const std::string& step) {
  for (const TarnelPath& k : keys) {
    const auto mf = model.find(k);
    const auto tf = table.find(k);
    // Once both sides agree on being at the end or not, the model's answer alone decides whether
    // the table's iterator may be read. The two bounds below work the same way.
    ASSERT_EQ(tf == table.end(), mf == model.end()) << step << ": find " << k.text();
    if (mf != model.end()) {
      ASSERT_EQ(tf->second, mf->second) << step;
    }
    ASSERT_EQ(table.contains(k), model.contains(k)) << step;
    const auto ml = model.lower_bound(k);
    const auto tl = table.lower_bound(k);
    ASSERT_EQ(tl == table.end(), ml == model.end()) << step << ": lower_bound " << k.text();
    if (ml != model.end()) {
      ASSERT_EQ(tl->first, ml->first) << step;
    }
    // Differs from lower_bound only for a key that is present, where it must step past it. Erased
    // and never inserted keys stay in the list, so both situations are met.
    const auto mu = model.upper_bound(k);
    const auto tu = table.upper_bound(k);
    ASSERT_EQ(tu == table.end(), mu == model.end()) << step << ": upper_bound " << k.text();
    if (mu != model.end()) {
      ASSERT_EQ(tu->first, mu->first) << step;
    }
  }
}

struct LoadCase {
  const char* name;
  std::vector<uint32_t> order;  // the numbers appended, in order; sizes tell repeats apart
};

TEST(EntryTable, ChangesOverLoadedEntriesReadAsAnOrderedMap) {
  std::vector<uint32_t> sorted;
  // Loads 10000 multiples of three, which leaves two of three numbers below 30000 absent, so that
  // later changes meet present and absent paths.
  for (uint32_t i = 0; i < 30000; i += 3)
    sorted.push_back(i);
  std::sort(sorted.begin(), sorted.end(),
            [](uint32_t a, uint32_t b) { return numbered(a) < numbered(b); });
  std::vector<uint32_t> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<uint32_t> repeated = sorted;
  // Appends 10050 paths of which 10000 are distinct. The repeats follow the largest path, so this
  // load is out of order as well.
  repeated.insert(repeated.end(), sorted.begin(), sorted.begin() + 50);
  const LoadCase cases[] = {
      {"in order, over blocks of every size", sorted},
      {"out of order", shuffled},
      {"with repeated paths", repeated},
      {"nothing loaded", {}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EntryTable table;
    Model model;
    std::vector<TarnelPath> keys;
    uint64_t n = 0;
    for (uint32_t i : c.order) {
      const TarnelPath p = numbered(i);
      TarnelPath q = p;
      // The returned reference is written before the next append and before finish_load. The path
      // is moved from a copy because the model still needs it.
      table.append_loaded(std::move(q)).size = ++n;
      // Assigning over an earlier entry states the rule for repeats: the one appended last wins,
      // so the first 50 paths end with sizes 10001 to 10050.
      model.insert_or_assign(p, entry(p, n));
      keys.push_back(p);
    }
    // The table is searched and walked only after this call, when the appended entries have been
    // put in order and repeats settled.
    const EntryTable::LoadOrder order = table.finish_load();
    EXPECT_EQ(order.repeated, c.order.size() != model.size());
    expect_same(table, model, "after the load");

    // Seeded anew for each load, and a step draws exactly two numbers whatever it does, so the
    // loads all go through the same sequence of changes.
    std::mt19937 rng(11);
    for (int step = 0; step < 3000; ++step) {
      const TarnelPath k = numbered(static_cast<uint32_t>(rng() % 30100));
      keys.push_back(k);
      // Lies above the sizes given while loading, at most 10050, so an entry that should have been
      // replaced, or should not have been, is recognised.
      const uint64_t size = 100000 + static_cast<uint64_t>(step);
      const std::string what = std::to_string(step) + " on " + k.text();
      switch (rng() % 6) {
        case 0: {
          // On a present path the old entry must stay; the new size would show in the next full
          // comparison.
          const bool inserted = table.try_emplace(k, entry(k, size)).second;
          EXPECT_EQ(inserted, model.try_emplace(k, entry(k, size)).second) << what;
          break;
        }
        case 1: {
          const auto [it, inserted] = table.insert_or_assign(k, entry(k, size));
          EXPECT_EQ(inserted, model.insert_or_assign(k, entry(k, size)).second) << what;
          // The iterator must stand on the path whether it was inserted or assigned.
          EXPECT_EQ(it->first, k) << what;
          break;
        }
        case 2:
          EXPECT_EQ(table.erase(k), model.erase(k)) << what;
          break;
        case 3: {
          auto taken = table.take(k);
          const auto m = model.find(k);
          ASSERT_EQ(taken.has_value(), m != model.end()) << what;
          if (taken) {
            // Compared before the model's entry is erased, because that ends the life of what m
            // refers to.
            EXPECT_EQ(*taken, m->second) << what;
            model.erase(m);
          }
          break;
        }
        case 4: {
          // Erasing by iterator hands back the next entry, as the map's erase does.
          auto it = table.lower_bound(k);
          auto m = model.lower_bound(k);
          // No path at or after the key: both iterators stand at the end, which may not be erased.
          if (m == model.end()) break;
          auto next = table.erase(it);
          auto mnext = model.erase(m);
          ASSERT_EQ(next == table.end(), mnext == model.end()) << what;
          if (mnext != model.end()) {
            EXPECT_EQ(next->first, mnext->first) << what;
          }
          break;
        }
        case 5:
          if (auto it = table.find(k); it != table.end()) {
            // A change through an iterator must reach the stored entry, whether it was loaded or
            // added later.
            it->second.size = size;
            model.at(k).size = size;
          }
          break;
      }
      // A full comparison covers thousands of keys, so it runs at 12 of the 3000 steps and once
      // more at the end.
      if (step % 250 == 0) {
        expect_same(table, model, what);
        expect_same_searches(table, model, keys, what);
      }
    }
    expect_same(table, model, "at the end");
    expect_same_searches(table, model, keys, "at the end");
    // Taken after the changes, so a copy has to carry additions and removals as well as what was
    // loaded.
    const EntryTable copy = table;
    expect_same(copy, model, "a copy");
    EntryTable assigned;
    assigned = table;
    expect_same(assigned, model, "an assigned copy");
  }
}

// References to entries stay where they are while other entries come and go.
TEST(EntryTable, EntriesDoNotMoveWhileOthersChange) {
  EntryTable table;
  for (uint32_t i = 0; i < 5000; ++i) {
    // Starting at 100000 keeps the numbers at six digits, so the append order is the path order
    // and the load has nothing to reorder.
    TarnelPath p = P("/f-" + std::to_string(100000 + i));
    table.append_loaded(std::move(p)).size = i;
  }
  ASSERT_FALSE(table.finish_load().reordered);
  // 2501 is odd, so the even numbers erased below pass it by. The reference and the iterator are
  // both held through 2500 removals and 3000 additions.
  TocEntry& kept = table.at(P("/f-102501"));
  auto kept_it = table.find(P("/f-102501"));
  // Erased below and above it, and added around it (an added "/f-…5" sorts between).
  for (uint32_t i = 0; i < 5000; i += 2)
    table.erase(P("/f-" + std::to_string(100000 + i)));
  for (uint32_t i = 0; i < 3000; ++i) {
    const TarnelPath p = P("/f-" + std::to_string(100000 + i) + "5");
    table.try_emplace(p, entry(p, i));
  }
  EXPECT_EQ(&kept, &table.at(P("/f-102501")));
  EXPECT_EQ(&kept_it->second, &kept);
  EXPECT_EQ(kept.size, 2501u);
  // 102502 was erased, but the added "/f-1025025" remains in its place, so the walk goes from
  // 102501 to 1025015, 1025025 and then 102503. An iterator obtained before the changes has to see
  // them.
  ++kept_it;
  EXPECT_EQ(kept_it->first, P("/f-1025015"));
  ++kept_it;
  EXPECT_EQ(kept_it->first, P("/f-1025025"));
  ++kept_it;
  EXPECT_EQ(kept_it->first, P("/f-102503"));
}

// An iterator standing on an added path sees a removed committed path after it come back, as
// a map iterator sees any key inserted after it.
TEST(EntryTable, AnIteratorOnAnAddedPathSeesARemovedPathAddedAgainAfterIt) {
  EntryTable table;
  for (const char* path : {"/a", "/c", "/e"})
    table.append_loaded(P(path));
  ASSERT_FALSE(table.finish_load().reordered);
  table.erase(P("/c"));
  table.try_emplace(P("/b"), entry(P("/b"), 1));
  // Two iterators reach "/b" by different ways, one by a search and one by stepping from "/a", and
  // both must behave alike afterwards.
  auto it = table.find(P("/b"));
  auto from_start = table.begin();
  ++from_start;
  ASSERT_EQ(from_start->first, P("/b"));
  ASSERT_TRUE(table.try_emplace(P("/c"), entry(P("/c"), 3)).second);
  // When the iterator was obtained the next path was "/e". It must now give "/c", so the successor
  // has to be found at the step and not remembered from before.
  ++it;
  ASSERT_TRUE(it != table.end());
  EXPECT_EQ(it->first, P("/c"));
  ++from_start;
  ASSERT_TRUE(from_start != table.end());
  EXPECT_EQ(from_start->first, P("/c"));
}

}  // namespace
}  // namespace tarnel::engine
