// Removal and redaction with real file content: the pages of removed entries are wiped once the
// new header is durable and their slots freed, survivors sharing a page are moved, a failed
// removal or rename changes nothing, and a crash at any write of a commit that redacts and
// repacks leaves the old or the new commit with all content intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/tarnel/inspection.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;
using test_support::CrashingStore;
using test_support::FailingStore;
using test_support::FaultOp;
using toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{8, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint64_t kMiB = 1048576;

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// One owner key for the whole file: generating one per sweep point would dominate the run.
const OwnerSigningKeyPair& owner_key() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 2654435761u) >> 11 ^ seed);
  return v;
}

std::string small_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/s/f%02d", i);
  return name;
}

std::set<std::pair<uint64_t, uint64_t>> pages_of(const TocEntry& e) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (const auto& c : e.chunks) {
    for (const auto& s : c.segments)
      out.insert({s.page_offset, s.page_length});
  }
  if (e.chunks.empty() && e.record_page_length != 0)
    out.insert({e.record_page_offset, e.record_page_length});
  return out;
}

bool all_zero(const std::vector<uint8_t>& image, uint64_t offset, uint64_t length) {
  if (offset + length > image.size()) return false;
  for (uint64_t i = offset; i < offset + length; ++i) {
    if (image[i] != 0) return false;
  }
  return true;
}

bool inside_free_slot(const Tarnel& t, uint64_t start, uint64_t length) {
  const auto slots = t.space_state().free_space().slots();
  for (const auto& s : slots) {
    if (s.start <= start && start + length <= s.start + s.length) return true;
  }
  return false;
}

Tarnel reopen(const std::vector<uint8_t>& image) {
  return Tarnel::open_bytes_with_key_options(image, kKey, {}).value();
}

// Everything a user can read back: file bytes, link targets, directories, and modes.
using Content = std::map<std::string, std::string>;

std::optional<Content> content_of(const Tarnel& t, std::string& why) {
  Content out;
  for (const auto& [path, entry] : t.entries()) {
    if (entry.tombstone) continue;
    std::string value = std::to_string(entry.mode) + ":";
    if (entry.kind == TocEntryKind::File) {
      auto bytes = t.get_file(path);
      if (!bytes) {
        why = path.text() + ": " + bytes.error().message();
        return std::nullopt;
      }
      // Size and digest keep failure messages readable; any changed byte changes the digest.
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      value += "file:" + std::to_string(bytes->size()) + ":" +
               std::to_string(std::hash<std::string_view>{}(text));
    } else if (entry.kind == TocEntryKind::Symlink) {
      auto target = t.get_symlink_target(path);
      if (!target) {
        why = path.text() + ": " + target.error().message();
        return std::nullopt;
      }
      value += "link:" + target->text();
    } else {
      value += "dir";
    }
    out.emplace(path.text(), std::move(value));
  }
  return out;
}

Content content_or_fail(const Tarnel& t) {
  std::string why;
  auto c = content_of(t, why);
  EXPECT_TRUE(c) << why;
  return c.value_or(Content{});
}

// Where the pages that the current commit reaches lie, by the stored bytes found at each
// offset: every one must be intact where it is named, no two may share a byte, and no free
// slot may overlap one. Returns the first fault found, or nothing.
std::string page_layout_fault(const Tarnel& t) {
  auto found = TarnelInspector(t).inspect_pages();
  if (!found) return "inspection failed: " + found.error().message();
  std::map<uint64_t, uint64_t> extent_at;
  for (const auto& page : *found) {
    if (page.offset == page.page_offset) extent_at[page.offset] = page.page_size;
  }
  std::map<uint64_t, uint64_t> reached;  // offset -> extent
  std::string fault;
  auto reach = [&](uint64_t offset) {
    if (offset == 0 || reached.contains(offset)) return;
    auto it = extent_at.find(offset);
    if (it == extent_at.end()) {
      if (fault.empty()) fault = "no intact page at " + std::to_string(offset);
      return;
    }
    reached.emplace(offset, it->second);
  };
  const CommitState& s = t.commit_state();
  for (uint64_t offset : {s.commit_root_offset, s.commit_auth_offset, s.free_index_root,
                          s.key_directory_offsets[0], s.key_directory_offsets[1]})
    reach(offset);
  std::function<void(const toc::TocTreeNode&)> walk = [&](const toc::TocTreeNode& node) {
    reach(toc_node_offset(node));
    if (const auto* inner = std::get_if<toc::TocInternal>(&node.value)) {
      for (const auto& child : inner->children)
        walk(child);
    }
  };
  if (t.namespace_state().toc_tree) walk(*t.namespace_state().toc_tree);
  for (const auto& [path, entry] : t.entries()) {
    if (entry.tombstone) continue;
    for (const auto& slot : entry_record_slots(entry))
      reach(slot.start);
  }
  if (!fault.empty()) return fault;
  uint64_t end = 0;
  for (const auto& [offset, extent] : reached) {
    if (offset < end) return "page at " + std::to_string(offset) + " overlaps the one before";
    end = offset + extent;
  }
  const auto slots = t.space_state().free_space().slots();
  for (const auto& slot : slots) {
    auto next = reached.lower_bound(slot.start);
    if (next != reached.end() && next->first < slot.start + slot.length) {
      return "free slot at " + std::to_string(slot.start) + " overlaps the page at " +
             std::to_string(next->first);
    }
    if (next != reached.begin() && std::prev(next)->first + std::prev(next)->second > slot.start) {
      return "free slot at " + std::to_string(slot.start) + " overlaps the page at " +
             std::to_string(std::prev(next)->first);
    }
  }
  return {};
}

TEST(Redaction, DeletedFileIsWipedAndItsSlotsFreed) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), pattern(2 * kMiB + 5, 1), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/small"), pattern(3000, 2), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/keep"), pattern(5000, 3), 0600, false));
  ASSERT_TRUE(t.commit());
  const Content before = content_or_fail(t);
  auto doomed = pages_of(t.entries().at(P("/big")));
  auto small = pages_of(t.entries().at(P("/small")));
  auto keep = pages_of(t.entries().at(P("/keep")));
  ASSERT_TRUE(t.delete_entry(P("/big")));
  ASSERT_TRUE(t.delete_entry(P("/small")));
  ASSERT_TRUE(t.commit());
  doomed.insert(small.begin(), small.end());
  for (const auto& page : keep)
    doomed.erase(page);
  ASSERT_FALSE(doomed.empty());

  const auto image = t.try_to_bytes().value();
  Tarnel back = reopen(image);
  for (const auto& [offset, length] : doomed) {
    EXPECT_TRUE(all_zero(image, offset, length)) << "page at " << offset;
    EXPECT_TRUE(inside_free_slot(back, offset, length)) << "page at " << offset;
  }
  Content want = before;
  want.erase("/big");
  want.erase("/small");
  EXPECT_EQ(content_or_fail(back), want);
}

// Content staged past the stored end and removed before the commit is never written, and its
// range goes back to the end of the file rather than into free space: pages the same commit
// places later at the end must not be handed the same bytes again.
TEST(Redaction, LargeFileRemovedBeforeItsCommitLeavesNoPagesSharingBytes) {
  struct Case {
    const char* what;
    std::vector<const char*> added;
    std::function<Status(Tarnel&)> remove;
  } cases[] = {
      {"deleted", {"/z"}, [](Tarnel& h) { return h.delete_entry(P("/z")); }},
      {"renamed over", {"/z"}, [](Tarnel& h) { return h.rename(P("/y"), P("/z")); }},
      {"removed with its directory",
       {"/d/z"},
       [](Tarnel& h) { return h.remove_dir_recursive(P("/d")); }},
      // The lower one's range is a gap below the other until that one goes too.
      {"two deleted",
       {"/z", "/z2"},
       [](Tarnel& h) {
         auto r = h.delete_entry(P("/z"));
         return r ? h.delete_entry(P("/z2")) : r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnel t = Tarnel::create_with_options(kKey, {});
    ASSERT_TRUE(t.create_dir(P("/d"), false));
    ASSERT_TRUE(t.create_dir(P("/k"), false));
    ASSERT_TRUE(t.add_file_with_permissions(P("/y"), pattern(3000, 1), 0600, false));
    // Names that do not compress, so that the contents leaf outgrows the page of /z.
    std::mt19937_64 gen(7);
    for (int i = 0; i < 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/e%02d-%016llx", i, static_cast<unsigned long long>(gen()));
      ASSERT_TRUE(t.create_dir(P(name), false));
    }
    ASSERT_TRUE(t.commit());
    // Zeros compress to a page smaller than the contents leaf that follows it.
    for (const char* path : c.added) {
      ASSERT_TRUE(
          t.add_file_with_permissions(P(path), std::vector<uint8_t>(kMiB + 1, 0), 0600, false));
    }
    ASSERT_TRUE(c.remove(t));
    ASSERT_TRUE(t.set_permissions(P("/k"), 0700));
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(page_layout_fault(t), "");
    const Content want = content_or_fail(t);
    Tarnel back = reopen(t.try_to_bytes().value());
    EXPECT_EQ(page_layout_fault(back), "");
    EXPECT_EQ(content_or_fail(back), want);

    // The commit after it reuses the free space: nothing it writes may land on live pages.
    back.install_owner_signing_key(owner_key().try_clone().value());
    ASSERT_TRUE(back.add_symlink(P("/w"), P("/y"), false));
    ASSERT_TRUE(back.commit());
    Tarnel again = reopen(back.try_to_bytes().value());
    EXPECT_EQ(page_layout_fault(again), "");
    Content more = content_or_fail(again);
    more.erase("/w");
    EXPECT_EQ(more, want);
  }
}

TEST(Redaction, RemovingOneOfTwoSymlinksOnAPageMovesTheSurvivor) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.add_symlink(P("/l1"), P("/one"), false));
  ASSERT_TRUE(t.add_symlink(P("/l2"), P("/two"), false));
  ASSERT_TRUE(t.commit());
  const TocEntry l1 = t.entries().at(P("/l1"));
  const TocEntry l2 = t.entries().at(P("/l2"));
  ASSERT_EQ(l1.record_page_offset, l2.record_page_offset) << "links should share a page";
  ASSERT_TRUE(t.delete_entry(P("/l1")));
  ASSERT_TRUE(t.commit());

  const TocEntry moved = t.entries().at(P("/l2"));
  EXPECT_NE(moved.record_page_offset, l2.record_page_offset);
  const auto image = t.try_to_bytes().value();
  EXPECT_TRUE(all_zero(image, l2.record_page_offset, l2.record_page_length));
  Tarnel back = reopen(image);
  EXPECT_TRUE(inside_free_slot(back, l2.record_page_offset, l2.record_page_length));
  EXPECT_EQ(back.entries().at(P("/l2")).record_page_offset, moved.record_page_offset);
  EXPECT_EQ(back.get_symlink_target(P("/l2")).value(), P("/two"));
  EXPECT_FALSE(back.exists(P("/l1")));
}

// /a and /b share one frame, /c has a frame of its own on the same page. Removing /a moves /b
// to a new frame; /c must then still be read from the old page, which may not be wiped.
TEST(Redaction, FileInAnotherFrameOfTheSamePageSurvives) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), pattern(2000, 1), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/b"), pattern(2000, 2), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/c"), pattern(3000, 3), 0600, false));
  ASSERT_TRUE(t.commit());
  const TocEntry a = t.entries().at(P("/a"));
  const TocEntry b = t.entries().at(P("/b"));
  const TocEntry c = t.entries().at(P("/c"));
  ASSERT_EQ(a.chunks.at(0).frame_id, b.chunks.at(0).frame_id);
  ASSERT_NE(a.chunks.at(0).frame_id, c.chunks.at(0).frame_id);
  ASSERT_EQ(pages_of(a), pages_of(c)) << "the frames should share a page";
  Content want = content_or_fail(t);
  want.erase("/a");

  ASSERT_TRUE(t.delete_entry(P("/a")));
  ASSERT_TRUE(t.commit());
  // A page's reference count must still include the removed entry when the redaction weighs
  // it against the removed objects; a count rebuilt without it made this page pass for empty.
  EXPECT_EQ(content_or_fail(t), want);
  EXPECT_EQ(content_or_fail(reopen(t.try_to_bytes().value())), want);
}

// The entries whose record fields do not name their first chunk's first segment: where a
// stored file's record lies.
std::vector<std::string> records_off_their_page(const Tarnel& t) {
  std::vector<std::string> off;
  for (const auto& [path, e] : t.entries()) {
    if (e.tombstone || e.chunks.empty() || e.chunks.front().segments.empty()) continue;
    const auto& first = e.chunks.front().segments.front();
    if (e.record_page_offset != first.page_offset || e.record_page_length != first.page_length ||
        e.record_object_id != first.object_id) {
      off.push_back(path.text());
    }
  }
  return off;
}

// /c's frame shares a page with a frame that loses all its files: the commit moves /c's
// objects to a new page, and its record fields must follow them, since the old page is wiped.
TEST(Redaction, MovedSurvivorsRecordFieldsNameTheirNewPage) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), pattern(2000, 1), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/b"), pattern(2000, 2), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/c"), pattern(3000, 3), 0600, false));
  ASSERT_TRUE(t.commit());
  const TocEntry c = t.entries().at(P("/c"));
  ASSERT_EQ(pages_of(t.entries().at(P("/a"))), pages_of(c)) << "the frames should share a page";

  ASSERT_TRUE(t.delete_entry(P("/a")));
  ASSERT_TRUE(t.delete_entry(P("/b")));
  ASSERT_TRUE(t.commit());
  const TocEntry moved = t.entries().at(P("/c"));
  ASSERT_NE(pages_of(moved), pages_of(c)) << "the survivors should have moved";
  EXPECT_EQ(records_off_their_page(t), std::vector<std::string>{});
  const auto image = t.try_to_bytes().value();
  EXPECT_TRUE(all_zero(image, c.record_page_offset, c.record_page_length));
  Tarnel back = reopen(image);
  EXPECT_EQ(records_off_their_page(back), std::vector<std::string>{});
  EXPECT_TRUE(std::ranges::equal(back.get_file(P("/c")).value().span(), pattern(3000, 3)));
}

// Bulk import packs /a and /b into one frame and /c into the next; each frame gets a page of
// its own, so replacing /a rewrites /b and wipes that page but leaves /c where it is.
TEST(Redaction, ReplacingASmallFileLeavesTheOtherFramesPagesInPlace) {
  storage::TarnelOptions bulk;
  bulk.workload = storage::WorkloadProfile::BulkImport;
  bulk.worker_policy = storage::WorkerPolicy::Kind::Single;
  Tarnel t = Tarnel::create_with_options(kKey, bulk);
  std::mt19937 gen(5);
  auto noise = [&gen] {
    std::vector<uint8_t> v(kMiB);
    for (auto& b : v)
      b = static_cast<uint8_t>(gen());
    return v;
  };
  for (const char* name : {"/a", "/b", "/c"})
    ASSERT_TRUE(t.add_file_with_permissions(P(name), noise(), 0600, false));
  ASSERT_TRUE(t.commit());
  Tarnel back = reopen(t.try_to_bytes().value());
  const TocEntry a = back.entries().at(P("/a"));
  const TocEntry b = back.entries().at(P("/b"));
  const TocEntry c = back.entries().at(P("/c"));
  ASSERT_EQ(a.chunks.at(0).frame_id, b.chunks.at(0).frame_id);
  ASSERT_NE(a.chunks.at(0).frame_id, c.chunks.at(0).frame_id);
  ASSERT_EQ(pages_of(a), pages_of(b));
  for (const auto& page : pages_of(c))
    EXPECT_FALSE(pages_of(a).contains(page)) << "frames of a bulk flush share a page";

  Content want = content_or_fail(back);
  ASSERT_TRUE(back.add_file_with_permissions(P("/a"), pattern(700, 4), 0600, true));
  ASSERT_TRUE(back.commit());
  want.erase("/a");
  EXPECT_EQ(pages_of(back.entries().at(P("/c"))), pages_of(c));
  EXPECT_NE(pages_of(back.entries().at(P("/b"))), pages_of(b));
  const auto image = back.try_to_bytes().value();
  for (const auto& [offset, length] : pages_of(a))
    EXPECT_TRUE(all_zero(image, offset, length)) << "page at " << offset;
  Tarnel again = reopen(image);
  Content got = content_or_fail(again);
  got.erase("/a");
  EXPECT_EQ(got, want);
  const auto replaced = again.get_file(P("/a")).value();
  EXPECT_TRUE(std::ranges::equal(replaced.span(), pattern(700, 4)));
}

// A failed removal or rename, at any read it makes, leaves the namespace as it was.
TEST(Redaction, FailedRemovalOrRenameChangesNothing) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/d/a"), pattern(1000, 1), 0600, false));
  ASSERT_TRUE(t.add_symlink(P("/d/l1"), P("/x"), false));
  ASSERT_TRUE(t.commit());
  // /d/m shares a frame with /y outside /d; the second link lies on a page of its own.
  ASSERT_TRUE(t.add_file_with_permissions(P("/d/m"), pattern(1000, 2), 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/y"), pattern(1000, 3), 0600, false));
  ASSERT_TRUE(t.add_symlink(P("/d/l2"), P("/z"), false));
  ASSERT_TRUE(t.commit());
  const auto image = t.try_to_bytes().value();

  // A removal reads nothing: the other files of a shared frame are moved out at the commit.
  {
    auto store = FailingStore::over_bytes(image, FaultOp::Read, 0);
    auto opened = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
    ASSERT_TRUE(opened) << opened.error().message();
    const uint64_t reads = store->reads();
    ASSERT_TRUE(opened->remove_dir_recursive(P("/d")));
    EXPECT_EQ(store->reads(), reads);
  }
  struct Case {
    const char* what;
    std::function<Status(Tarnel&)> op;
  } cases[] = {
      {"rename of a directory", [](Tarnel& h) { return h.rename(P("/d"), P("/e")); }},
  };
  for (const auto& c : cases) {
    int failures = 0;
    for (uint64_t n = 1; n < 200; ++n) {
      auto store = FailingStore::over_bytes(image, FaultOp::Read, n);
      auto opened = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
      if (!opened) continue;  // the failure hit the open itself
      const auto before = opened->entries();
      auto r = c.op(*opened);
      if (!store->failed()) break;  // past the last read of the operation
      if (r) continue;              // the failed read was not one the operation needed
      ++failures;
      EXPECT_TRUE(opened->entries() == before)
          << c.what << ", read " << n << ": " << r.error().message();
    }
    EXPECT_GT(failures, 0) << c.what;
  }

  // A directory cannot move into its own subtree; nothing changes.
  const auto before = t.entries();
  auto r = t.rename(P("/d"), P("/d/sub/d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
  EXPECT_TRUE(t.entries() == before);
}

// A commit that removes a large file, a small file sharing a frame and a symlink, and adds a
// large file so that the small files are repacked.
struct SweepFixture {
  std::vector<uint8_t> start;
  Content old_content;
};

SweepFixture sweep_fixture() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/s"), false));
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(t.add_file_with_permissions(
        P(small_name(i)), pattern(900 + 37 * size_t(i), uint8_t(i)), 0600, false));
    if (i % 4 == 3) {
      EXPECT_TRUE(t.commit());
    }
  }
  EXPECT_TRUE(t.add_file_with_permissions(P("/old-big"), pattern(2 * kMiB + 77, 40), 0640, false));
  EXPECT_TRUE(t.add_symlink(P("/l1"), P("/s/f00"), false));
  EXPECT_TRUE(t.add_symlink(P("/l2"), P("/s/f01"), false));
  EXPECT_TRUE(t.commit());
  return {t.try_to_bytes().value(), content_or_fail(t)};
}

void sweep_change(Tarnel& t) {
  ASSERT_TRUE(t.delete_entry(P("/old-big")));
  ASSERT_TRUE(t.delete_entry(P(small_name(5))));
  ASSERT_TRUE(t.delete_entry(P("/l1")));
  ASSERT_TRUE(t.add_file_with_permissions(P("/new-big"), pattern(kMiB + 3, 41), 0600, false));
}

Tarnel open_over(std::shared_ptr<storage::Storage> store) {
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(std::move(store)), secret_key(), {});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  t->install_owner_signing_key(owner_key().try_clone().value());
  return std::move(*t);
}

TEST(Redaction, CrashAtAnyWriteOfARedactingRepackingCommitKeepsOldOrNew) {
  const SweepFixture f = sweep_fixture();
  uint64_t events = 0;
  Content new_content;
  {
    auto store = std::make_shared<CrashingStore>(f.start, 0);
    Tarnel t = open_over(store);
    sweep_change(t);
    ASSERT_TRUE(t.commit());
    events = store->events();
    new_content = content_or_fail(reopen(store->disk()));
  }
  ASSERT_GT(events, 0u);
  ASSERT_NE(new_content, f.old_content);
  ASSERT_FALSE(new_content.contains("/old-big"));
  ASSERT_TRUE(new_content.contains("/new-big"));

  // Every write and sync is a crash point; what was not synced by then is lost, kept, or
  // kept in part. While the new header is written but not synced, some fates keep it and some
  // do not; once every fate keeps it, every later point must.
  bool seen_new = false;
  for (uint64_t n = 1; n <= events; ++n) {
    bool all_new = true;
    for (const auto& fate : test_support::UnsyncedFate::sweep(n)) {
      const std::string where =
          "call " + std::to_string(n) + " of " + std::to_string(events) + ", " + fate.name();
      auto store = std::make_shared<CrashingStore>(f.start, n, fate);
      Tarnel t = open_over(store);
      sweep_change(t);
      ASSERT_TRUE(t.commit()) << where;
      ASSERT_TRUE(store->crashed()) << where;
      auto back = Tarnel::open_bytes_with_key_options(store->disk(), kKey, {});
      ASSERT_TRUE(back) << where << ": " << back.error().message();
      std::string why;
      auto content = content_of(*back, why);
      ASSERT_TRUE(content) << where << ": " << why;
      const bool is_new = *content == new_content;
      EXPECT_TRUE(is_new || *content == f.old_content) << where << ": neither commit";
      EXPECT_FALSE(seen_new && !is_new) << where << ": fell back after the new commit";
      all_new = all_new && is_new;
    }
    seen_new = seen_new || all_new;
  }
  EXPECT_TRUE(seen_new);
}

}  // namespace
}  // namespace tarnel::engine
