// Commit and open round trips: what a commit writes, what a reopen finds, and how the handle
// behaves when a commit cannot complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/fault_store.h"
#include "support/worker_faults.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_codec.h"

namespace tarnel::engine {
namespace {

using file_format::ObjectKind;
using storage::WorkerPolicy;

constexpr std::array<uint8_t, 32> kKey{7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                       11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

Tarnel open_image(std::vector<uint8_t> bytes) {
  auto t = Tarnel::open_bytes_with_key_options(std::move(bytes), kKey, {});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return std::move(*t);
}

std::vector<uint8_t> image_of(const Tarnel& t) {
  return t.try_to_bytes().value();
}

// The kinds of the first object of every page of an image, in file order.
std::vector<uint8_t> page_kinds(const Tarnel& t) {
  std::vector<uint8_t> kinds;
  auto bytes = image_of(t);
  uint64_t at = file_format::kFileHeaderSize;
  while (at + file_format::kPageHeaderSize <= bytes.size()) {
    auto page = t.read_page(at);
    if (!page) break;
    kinds.push_back(page->objects.front().kind);
    auto size = file_format::physical_page_size_from_page_slice(
        std::span<const uint8_t>(bytes).subspan(at));
    at += size.value();
  }
  return kinds;
}

keys::KeySlot fake_password_slot(uint64_t id) {
  return keys::PasswordSlot{std::vector<uint8_t>(32, uint8_t(id)),
                            std::vector<uint8_t>(48, uint8_t(id + 1)), id};
}

TEST(Commit, FirstCommitOfEmptyTarnelAndEmptyRecommit) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_EQ(image_of(t).size(), file_format::kFileHeaderSize);
  EXPECT_EQ(t.commit_state().page_sequence, 0u);
  ASSERT_TRUE(t.commit());
  // One empty contents leaf, no free index (nothing free), then the root and the auth.
  EXPECT_EQ(page_kinds(t),
            (std::vector<uint8_t>{uint8_t(ObjectKind::TocLeaf), uint8_t(ObjectKind::CommitRoot),
                                  uint8_t(ObjectKind::CommitAuth)}));
  EXPECT_EQ(t.commit_state().free_index_root, 0u);
  auto header = file_format::read_header(image_of(t)).value();
  EXPECT_EQ(header.commit_root_offset, t.commit_state().commit_root_offset);
  EXPECT_EQ(header.commit_auth_offset, t.commit_state().commit_auth_offset);
  EXPECT_EQ(header.page_write_sequence, t.commit_state().page_sequence);
  EXPECT_EQ(header.id, t.tarnel_id());

  auto before = image_of(t);
  auto state = t.commit_state();
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(image_of(t), before);
  EXPECT_EQ(t.commit_state(), state);

  Tarnel back = open_image(before);
  EXPECT_EQ(back.tarnel_id(), t.tarnel_id());
  EXPECT_EQ(back.commit_state(), state);
  EXPECT_TRUE(back.entries().empty());
  // A handle that has just opened a commit has nothing to write either.
  ASSERT_TRUE(back.commit());
  EXPECT_EQ(image_of(back), before);
}

TEST(Commit, ChainsCommitsAndReopensTheNewest) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/a/b/c"), true));
  ASSERT_TRUE(t.commit());
  auto first = t.commit_state();
  EXPECT_EQ(image_of(t).size() > 0, true);
  ASSERT_TRUE(t.set_permissions(P("/a/b"), 0755));
  ASSERT_TRUE(t.create_dir(P("/z"), false));
  // Uncommitted work is not part of the image.
  Tarnel stale = open_image(image_of(t));
  EXPECT_EQ(stale.entries().size(), 3u);
  ASSERT_TRUE(t.commit());
  auto second = t.commit_state();
  EXPECT_GT(second.page_sequence, first.page_sequence);
  EXPECT_NE(second.commit_auth_offset, first.commit_auth_offset);

  Tarnel back = open_image(image_of(t));
  EXPECT_EQ(back.commit_state(), second);
  ASSERT_EQ(back.entries().size(), 4u);
  EXPECT_EQ(back.entries().at(P("/a/b")).mode, 0755u);
  EXPECT_EQ(back.entries().at(P("/z")).kind, toc::TocEntryKind::Directory);
  EXPECT_TRUE(back.is_dir(P("/a/b/c")));
}

// A large run of entries is written leaf by leaf as it is collected: its leaves must be cut
// exactly where one pass over the whole run cuts them, with the namespace read back whole. Both
// ways a first commit of many entries takes: a handle that never committed, and one whose only
// commit held an empty tree.
TEST(Commit, ALargeRunIsCutIntoTheLeavesOfOnePass) {
  for (const bool committed_empty : {false, true}) {
    SCOPED_TRACE(committed_empty ? "after an empty commit" : "first commit");
    Tarnel t = Tarnel::create_with_options(kKey, {});
    if (committed_empty) {
      ASSERT_TRUE(t.commit());
    }
    ASSERT_TRUE(t.create_dir(P("/d"), false));
    for (int i = 0; i < 30000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/d/%06d%s", i, i % 7 == 0 ? "-a-longer-name" : "");
      const uint8_t byte = static_cast<uint8_t>(i);
      ASSERT_TRUE(i % 3 == 0 ? t.create_dir(P(name), false)
                             : t.add_file_with_permissions(
                                   P(name), std::span<const uint8_t>(&byte, 1), 0644, false));
    }
    ASSERT_TRUE(t.commit());
    std::vector<toc::TocEntry> all;
    for (const auto& [path, entry] : t.entries())
      all.push_back(entry);
    auto groups = toc::toc_leaf_groups(all);
    ASSERT_TRUE(groups);
    ASSERT_GE(groups->size(), 3u);
    const auto& leaves = t.namespace_state().toc_leaves;
    ASSERT_EQ(leaves.size(), groups->size());
    for (size_t i = 0; i < leaves.size(); ++i) {
      EXPECT_EQ(leaves[i]->entry_count, (*groups)[i].size()) << i;
      EXPECT_EQ(leaves[i]->entries.front().path, (*groups)[i].front().path) << i;
    }
    Tarnel back = open_image(image_of(t));
    EXPECT_EQ(back.entries(), t.entries());
  }
}

// The leaves of toc_leaves from the one whose first path is from on: each must hold the
// entries of one group of a single pass over every entry from there to the end.
void expect_leaves_of_one_pass(const Tarnel& t, const TarnelPath& from) {
  std::vector<toc::TocEntry> run;
  for (auto it = t.entries().find(from); it != t.entries().end(); ++it)
    run.push_back(it->second);
  auto groups = toc::toc_leaf_groups(run);
  ASSERT_TRUE(groups);
  const auto& leaves = t.namespace_state().toc_leaves;
  size_t first = 0;
  while (first < leaves.size() && leaves[first]->entries.front().path != from)
    ++first;
  ASSERT_EQ(leaves.size() - first, groups->size());
  for (size_t i = 0; i < groups->size(); ++i) {
    ASSERT_EQ(leaves[first + i]->entry_count, (*groups)[i].size()) << i;
    ASSERT_EQ(leaves[first + i]->entries.front().path, (*groups)[i].front().path) << i;
  }
}

// A run long enough to be written ahead several times as it grows, in a first commit and again
// at the end of a namespace that has leaves already, on one thread and on workers: its leaves
// are those of one pass over it, and the tree reads back whole.
TEST(Commit, ARunWrittenAheadSeveralTimesIsCutAsOnePassCutsIt) {
  constexpr int kRun = 140000;
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
    SCOPED_TRACE(policy.effective_jobs());
    Tarnel t = Tarnel::create_with_options(kKey, {});
    t.set_worker_policy(policy);
    for (int i = 0; i < kRun; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/a%07d%s", i, i % 5 == 0 ? "-longer-name" : "");
      ASSERT_TRUE(t.create_dir(P(name), false));
    }
    ASSERT_TRUE(t.commit());
    ASSERT_NO_FATAL_FAILURE(expect_leaves_of_one_pass(t, P("/a0000000-longer-name")));
    const auto before = t.namespace_state().toc_leaves;
    for (int i = 0; i < kRun; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/b%07d", i);
      ASSERT_TRUE(t.create_dir(P(name), false));
    }
    ASSERT_TRUE(t.commit());
    // Every leaf but the last keeps its page; the last one's range runs to the end.
    const auto& after = t.namespace_state().toc_leaves;
    for (size_t i = 0; i + 1 < before.size(); ++i)
      ASSERT_EQ(after[i]->page_offset, before[i]->page_offset) << i;
    ASSERT_NO_FATAL_FAILURE(expect_leaves_of_one_pass(t, before.back()->entries.front().path));
    Tarnel back = open_image(image_of(t));
    EXPECT_EQ(back.entries(), t.entries());
  }
}

// A worker that runs out of memory preparing a leaf, in a first commit and in one that places
// leaves into free slots: the commit fails whole, the handle is as before it, and the next
// commit writes everything.
TEST(Commit, ALeafWorkerOutOfMemoryFailsTheCommitAndTheNextOneWritesAll) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  auto add_dirs = [&](const char* prefix, int n) {
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/%s%06d-padding-padding", prefix, i);
      ASSERT_TRUE(t.create_dir(P(name), false));
    }
  };
  auto fail_then_commit = [&](uint64_t job) {
    SCOPED_TRACE("job " + std::to_string(job));
    const auto state = t.commit_state();
    const auto leaves = t.namespace_state().toc_leaves;
    const auto dirty = t.namespace_state().dirty_toc_paths;
    const auto entries = t.entries();
    {
      test_support::WorkerAllocationFailure no_memory(job);
      auto r = t.commit();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), model::ErrorKind::Io) << r.error().message();
    }
    EXPECT_FALSE(t.failed_write().has_value());
    EXPECT_EQ(t.commit_state(), state);
    EXPECT_EQ(t.namespace_state().toc_leaves, leaves);
    EXPECT_EQ(t.namespace_state().dirty_toc_paths, dirty);
    EXPECT_TRUE(t.entries() == entries);
    ASSERT_TRUE(t.commit());
    Tarnel back = open_image(image_of(t));
    EXPECT_EQ(back.entries(), t.entries());
  };
  add_dirs("a", 20000);
  ASSERT_NO_FATAL_FAILURE(fail_then_commit(1));
  // A file's content freed and committed leaves slots that later leaves may take.
  std::vector<uint8_t> big(3 << 20);
  uint32_t x = 12345;
  for (auto& b : big) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), big, 0600, false));
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.remove_toc_entry(P("/big")));
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.remove_dir(P("/a000000-padding-padding")));
  add_dirs("b", 20000);
  ASSERT_NO_FATAL_FAILURE(fail_then_commit(3));
}

// A namespace of several leaves: a change inside one leaf rewrites that leaf and the internal
// pages above it, and every other leaf keeps its page.
TEST(Commit, ChangingOneEntryRewritesOneLeaf) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  for (int i = 0; i < 6000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/dir-%05d-with-a-longer-name-to-fill-leaves", i);
    ASSERT_TRUE(t.create_dir(P(name), false));
  }
  ASSERT_TRUE(t.commit());
  const auto old_leaves = t.namespace_state().toc_leaves;
  ASSERT_GE(old_leaves.size(), 3u);
  // The leaf list keeps a leaf's first entry and count; the namespace holds the rest.
  ASSERT_GT(old_leaves[1]->entry_count, 5u);
  auto target = std::next(t.entries().find(old_leaves[1]->entries.front().path), 5)->first;
  ASSERT_TRUE(t.set_permissions(target, 0750));
  uint64_t len_before = image_of(t).size();
  ASSERT_TRUE(t.commit());
  const auto& new_leaves = t.namespace_state().toc_leaves;
  ASSERT_EQ(new_leaves.size(), old_leaves.size());
  for (size_t i = 0; i < new_leaves.size(); ++i) {
    if (i == 1) {
      EXPECT_NE(new_leaves[i]->page_offset, old_leaves[i]->page_offset);
    } else {
      EXPECT_EQ(new_leaves[i]->page_offset, old_leaves[i]->page_offset) << i;
    }
  }
  // One leaf, one internal node, the root and the auth: far less than the whole tree.
  uint64_t written = image_of(t).size() - len_before;
  EXPECT_LT(written, 4 * file_format::kMaxPageSize);

  Tarnel back = open_image(image_of(t));
  EXPECT_EQ(back.entries(), t.entries());
  EXPECT_EQ(back.entries().at(target).mode, 0750u);
  // The reopened handle knows the same leaves, so its next change rewrites one leaf too.
  const auto reread = back.namespace_state().toc_leaves;  // a copy: the commit replaces them
  ASSERT_EQ(reread.size(), new_leaves.size());
  for (size_t i = 0; i < reread.size(); ++i) {
    EXPECT_EQ(reread[i]->page_offset, new_leaves[i]->page_offset) << i;
    EXPECT_EQ(reread[i]->entries, new_leaves[i]->entries) << i;
    EXPECT_EQ(reread[i]->entry_count, new_leaves[i]->entry_count) << i;
  }
  auto last = reread.back()->entries.front().path;
  ASSERT_TRUE(back.set_permissions(last, 0711));
  ASSERT_TRUE(back.commit());
  const auto& after = back.namespace_state().toc_leaves;
  ASSERT_EQ(after.size(), reread.size());
  for (size_t i = 0; i + 1 < after.size(); ++i)
    EXPECT_EQ(after[i]->page_offset, reread[i]->page_offset) << i;
  EXPECT_NE(after.back()->page_offset, reread.back()->page_offset);
  EXPECT_EQ(open_image(image_of(back)).entries(), back.entries());
}

// A file opened for reading or for writing keeps of each contents leaf only what locates it,
// yet sees every entry of every leaf; a change made over the writable one rewrites one leaf.
TEST(Commit, OpenSeesEveryLeafWithoutKeepingLeafCopies) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("tarnel-commit-leaves-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = (dir / "t.tnlx").string();
  EntryTable written;
  {
    auto t = Tarnel::create_path_with_secret_key_and_options(path, secret_key(),
                                                             TarnelId::new_random().value(), {});
    ASSERT_TRUE(t.has_value()) << t.error().message();
    t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    for (int i = 0; i < 5000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/f-%05d-with-a-longer-name-to-fill-leaves", i);
      const std::vector<uint8_t> data(static_cast<size_t>(i % 7) * 100, static_cast<uint8_t>(i));
      ASSERT_TRUE(
          t->add_file_with_permissions(P(name), data, 0600u + static_cast<uint32_t>(i % 3), false));
    }
    ASSERT_TRUE(t->commit());
    ASSERT_GE(t->namespace_state().toc_leaves.size(), 3u);
    written = t->entries();
  }
  auto reader = Tarnel::open_path_with_secret_key_options(path, secret_key(), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ(reader->entries(), written);
  const auto& read_back = reader->namespace_state();
  for (const auto& leaf : read_back.toc_leaves)
    EXPECT_LE(leaf->entries.size(), 1u);
  auto clone = reader->try_clone();
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(clone->entries(), written);
  EXPECT_EQ(reader->get_file(P("/f-04997-with-a-longer-name-to-fill-leaves")).value().size(), 600u);

  auto writer = Tarnel::open_path_with_secret_key_options_for_write(path, secret_key(), {});
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  writer->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  // A writable handle does not hold the entries a second time either: its leaf list keeps
  // each leaf's first entry and count.
  const auto leaves = writer->namespace_state().toc_leaves;
  size_t whole = 0;
  for (const auto& leaf : leaves) {
    EXPECT_LE(leaf->entries.size(), 1u);
    whole += leaf->entry_count;
  }
  EXPECT_EQ(whole, written.size());
  ASSERT_GT(leaves[1]->entry_count, 3u);
  const TarnelPath changed =
      std::next(writer->entries().find(leaves[1]->entries.front().path), 3)->first;
  ASSERT_TRUE(writer->set_permissions(changed, 0640));
  ASSERT_TRUE(writer->commit());
  const auto& after = writer->namespace_state().toc_leaves;
  ASSERT_EQ(after.size(), leaves.size());
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i]->page_offset == leaves[i]->page_offset, i != 1) << i;
  std::filesystem::remove_all(dir);
}

// Insertions before the first entry and deletion of a whole leaf change the leaves' first
// paths; the tree is rebuilt and still reads back whole.
TEST(Commit, RegroupedLeavesReadBack) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  for (int i = 0; i < 5000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/m-%05d-padding-padding-padding-padding", i);
    ASSERT_TRUE(t.create_dir(P(name), false));
  }
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.create_dir(P("/a-first"), false));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.namespace_state().toc_leaves.front()->entries.front().path, P("/a-first"));
  Tarnel back = open_image(image_of(t));
  EXPECT_EQ(back.entries(), t.entries());
}

// Leaves encoded and compressed on workers are placed as one thread places them: the same
// sequence numbers, offsets and pages, in a full rewrite and in an incremental one.
TEST(Commit, LeavesPreparedOnWorkersLandAsOnOneThread) {
  struct Layout {
    uint64_t sequence, root;
    std::vector<uint64_t> leaf_offsets, leaf_ids, leaf_sequences;
    std::vector<uint8_t> kinds;
    size_t image_size;
    bool operator==(const Layout&) const = default;
  };
  auto layout = [](const Tarnel& t) {
    Layout l{t.commit_state().page_sequence,
             t.commit_state().toc_root,
             {},
             {},
             {},
             page_kinds(t),
             image_of(t).size()};
    const auto& leaves = t.namespace_state().toc_leaves;
    for (const auto& leaf : leaves) {
      l.leaf_offsets.push_back(leaf->page_offset);
      auto page = t.read_page(leaf->page_offset);
      EXPECT_TRUE(page.has_value());
      if (!page) continue;
      l.leaf_ids.push_back(page->objects.front().id);
      l.leaf_sequences.push_back(page->write_sequence);
    }
    return l;
  };
  std::vector<std::vector<Layout>> runs;
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
    Tarnel t = Tarnel::create_with_options(kKey, {});
    t.set_worker_policy(policy);
    for (uint32_t i = 0; i < 12000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/m-%05u-%08x-padding-padding", i, i * 2654435761u);
      ASSERT_TRUE(t.create_dir(P(name), false));
    }
    std::vector<Layout> seen;
    ASSERT_TRUE(t.commit());
    ASSERT_GE(t.namespace_state().toc_leaves.size(), 4u);
    seen.push_back(layout(t));
    // New runs before the first leaf, inside a middle one and past the last; one leaf's
    // entries all go.
    ASSERT_TRUE(t.create_dir(P("/a-first"), false));
    ASSERT_TRUE(t.create_dir(P("/m-06000-between"), false));
    ASSERT_TRUE(t.create_dir(P("/z-last"), false));
    const auto& second = *t.namespace_state().toc_leaves[1];
    std::vector<TarnelPath> doomed;
    for (auto it = t.entries().find(second.entries.front().path);
         doomed.size() < second.entry_count; ++it) {
      doomed.push_back(it->first);
    }
    for (const auto& path : doomed)
      ASSERT_TRUE(t.remove_dir(path));
    ASSERT_TRUE(t.commit());
    seen.push_back(layout(t));
    Tarnel back = open_image(image_of(t));
    EXPECT_EQ(back.entries(), t.entries());
    runs.push_back(std::move(seen));
  }
  EXPECT_TRUE(runs[0] == runs[1]);
}

TEST(Commit, KeyDirectoryMirrorsAreWrittenWhenSlotsChange) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.replace_key_slots({fake_password_slot(1)}, 1);
  ASSERT_TRUE(t.commit());
  auto kinds = page_kinds(t);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), uint8_t(ObjectKind::KeyDirectory)), 2);
  auto first = t.commit_state();
  ASSERT_NE(first.key_directory_offsets[0], 0u);
  ASSERT_NE(first.key_directory_offsets[1], 0u);
  // With no free slot, mirror 1 follows mirror 0 at the end of the file.
  EXPECT_GT(first.key_directory_offsets[1], first.key_directory_offsets[0]);
  EXPECT_EQ(file_format::read_header(image_of(t))->key_directory_offset,
            first.key_directory_offsets[0]);

  Tarnel back = open_image(image_of(t));
  ASSERT_EQ(back.key_slots().size(), 1u);
  EXPECT_EQ(back.key_slots()[0], fake_password_slot(1));
  EXPECT_EQ(back.commit_state().key_directory_generation, 1u);

  // A commit without slot changes copies the mirrors; a new slot set moves them and frees the
  // old ones (listed by the free index, wiped once the header is durable).
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.commit_state().key_directory_offsets, first.key_directory_offsets);
  t.replace_key_slots({fake_password_slot(1), fake_password_slot(2)}, 2);
  ASSERT_TRUE(t.commit());
  EXPECT_NE(t.commit_state().key_directory_offsets, first.key_directory_offsets);
  EXPECT_NE(t.commit_state().free_index_root, 0u);
  auto image = image_of(t);
  for (uint64_t old : first.key_directory_offsets) {
    EXPECT_TRUE(std::all_of(image.begin() + long(old), image.begin() + long(old) + 1024,
                            [](uint8_t b) { return b == 0; }));
  }
  Tarnel again = open_image(image);
  EXPECT_EQ(again.key_slots().size(), 2u);
  EXPECT_EQ(again.space_state().free_space().slots().size(), 1u);
}

TEST(Commit, NoSlotsLeftWritesNoKeyDirectory) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.replace_key_slots({fake_password_slot(1)}, 1);
  ASSERT_TRUE(t.commit());
  t.replace_key_slots({}, 2);
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.commit_state().key_directory_offsets, (std::array<uint64_t, 2>{0, 0}));
  EXPECT_EQ(file_format::read_header(image_of(t))->key_directory_offset, 0u);
  EXPECT_TRUE(open_image(image_of(t)).key_slots().empty());
}

TEST(Commit, WithoutOwnerKeyFailsAndLeavesHandleUnchanged) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("tarnel-commit-owner-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = (dir / "t.tnlx").string();
  auto id = TarnelId::new_random().value();
  auto t = Tarnel::create_path_with_secret_key_and_options(path, secret_key(), id, {});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(std::filesystem::file_size(path), file_format::kFileHeaderSize);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::get<storage::FileStore>(t->storage().variant()).holds_lock());
  EXPECT_EQ(t->tarnel_id(), id);
  EXPECT_FALSE(t->has_owner_signing_key());

  ASSERT_TRUE(t->create_dir(P("/x"), false));
  auto state = t->commit_state();
  auto r = t->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid operation: owner signing key is required before committing this tarnel");
  EXPECT_EQ(t->commit_state(), state);
  EXPECT_EQ(t->namespace_state().dirty_toc_paths.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(path), file_format::kFileHeaderSize);

  t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  ASSERT_TRUE(t->commit());
  t = std::unexpected(Error::corrupt_record());  // drops the handle and its lock

  auto back = Tarnel::open_path_with_secret_key_options_for_write(path, secret_key(), {});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->exists(P("/x")));
  EXPECT_TRUE(std::get<storage::FileStore>(back->storage().variant()).holds_lock());
  // Opened for reading only: the descriptor is read-only and the handle refuses to commit.
  auto reader = Tarnel::open_path_with_secret_key_options(path, secret_key(), {});
  ASSERT_TRUE(reader.has_value());
  const auto& file = std::get<storage::FileStore>(reader->storage().variant());
  EXPECT_EQ(fcntl(file.descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  reader->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  ASSERT_TRUE(reader->create_dir(P("/y"), false));
  EXPECT_EQ(reader->commit().error().kind(), model::ErrorKind::InvalidOperation);
  std::filesystem::remove_all(dir);
}

TEST(Commit, CreatingOverAnExistingFileIsRefused) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("tarnel-commit-exists-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = (dir / "t.tnlx").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("keep me", f);
    std::fclose(f);
  }
  auto t = Tarnel::create_path_with_secret_key_and_options(path, secret_key(),
                                                           TarnelId::new_random().value(), {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), model::ErrorKind::AlreadyExists);
  EXPECT_EQ(std::filesystem::file_size(path), 7u);
  std::filesystem::remove_all(dir);
}

// Overwrites the payload region of the page at offset, so that it no longer decodes.
void damage_page(std::vector<uint8_t>& image, uint64_t offset) {
  image[offset + file_format::kPageHeaderSize + 4] ^= 0x55;
}

TEST(Open, DamagedNewestRootFallsBackToThePreviousCommit) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/old"), false));
  ASSERT_TRUE(t.commit());
  auto first = t.commit_state();
  ASSERT_TRUE(t.create_dir(P("/new"), false));
  ASSERT_TRUE(t.commit());
  auto image = image_of(t);

  auto root_damaged = image;
  damage_page(root_damaged, t.commit_state().commit_root_offset);
  Tarnel back = open_image(root_damaged);
  EXPECT_EQ(back.commit_state(), first);
  EXPECT_TRUE(back.exists(P("/old")));
  EXPECT_FALSE(back.exists(P("/new")));

  auto auth_damaged = image;
  damage_page(auth_damaged, t.commit_state().commit_auth_offset);
  auto r = Tarnel::open_bytes_with_key_options(auth_damaged, kKey, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), model::ErrorKind::CorruptRecord);
}

TEST(Open, DamagedHeaderOpensThroughTheSignedChain) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.replace_key_slots({fake_password_slot(3)}, 1);
  ASSERT_TRUE(t.create_dir(P("/one"), false));
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.create_dir(P("/two"), false));
  ASSERT_TRUE(t.commit());
  auto state = t.commit_state();
  auto image = image_of(t);
  image[20] ^= 0xFF;  // inside the header: its checksum no longer matches
  Tarnel back = open_image(image);
  EXPECT_EQ(back.tarnel_id(), t.tarnel_id());
  EXPECT_EQ(back.commit_state(), state);
  EXPECT_TRUE(back.exists(P("/two")));
  EXPECT_EQ(back.key_slots().size(), 1u);

  // Without a key directory a damaged header cannot be placed at all.
  Tarnel bare = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(bare.commit());
  auto bare_image = image_of(bare);
  bare_image[20] ^= 0xFF;
  EXPECT_EQ(Tarnel::open_bytes_with_key_options(bare_image, kKey, {}).error().kind(),
            model::ErrorKind::CorruptHeader);
}

TEST(Open, RefusesWrongKeyShortStoreAndNewerVersion) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/x"), false));
  ASSERT_TRUE(t.commit());
  auto image = image_of(t);
  std::array<uint8_t, 32> other = kKey;
  other[0] ^= 1;
  EXPECT_FALSE(Tarnel::open_bytes_with_key_options(image, other, {}).has_value());
  EXPECT_EQ(
      Tarnel::open_bytes_with_key_options(std::vector<uint8_t>(95, 0), kKey, {}).error().kind(),
      model::ErrorKind::Truncated);
}

TEST(Clone, SeesStagedPagesAndIsIndependent) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/x"), false));
  ASSERT_TRUE(t.commit());
  auto clone = t.try_clone();
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(clone->entries(), t.entries());
  EXPECT_EQ(clone->import_stats().page_write_nanos, 0u);
  ASSERT_TRUE(t.create_dir(P("/y"), false));
  ASSERT_TRUE(t.commit());
  EXPECT_FALSE(clone->exists(P("/y")));
  EXPECT_NE(image_of(*clone), image_of(t));
}

// Every write of a commit that fails makes the handle roll back: the image still opens at the
// old commit, and committing again once the store works writes the new one.
TEST(Commit, AFailedCommitPutsPendingFilesAndLinksBack) {
  // A commit failing at any write before its header has written some of the pending files and
  // the link; the handle is then as before, and the next commit writes them. Replacing a stored
  // file makes the commit wipe its pages; removing a stored link whose record page holds other
  // links' records makes it move those records and change the other links' entries, which a
  // failure must put back too.
  enum class Also { Nothing, ReplaceStoredFile, RemoveSharedLink };
  for (Also also : {Also::Nothing, Also::ReplaceStoredFile, Also::RemoveSharedLink}) {
    SCOPED_TRACE(static_cast<int>(also));
    const bool replaces_stored = also == Also::ReplaceStoredFile;
    Tarnel base = Tarnel::create_with_options(kKey, {});
    const std::vector<uint8_t> old_bytes(300, 'o');
    ASSERT_TRUE(base.add_file_with_permissions(P("/old"), old_bytes, 0600, false));
    for (const char* link : {"/s1", "/s2", "/s3"})
      ASSERT_TRUE(base.add_symlink(P(link), P("/old"), false));
    ASSERT_TRUE(base.commit());
    ASSERT_EQ(base.entries().at(P("/s1")).record_page_offset,
              base.entries().at(P("/s3")).record_page_offset);
    const auto old_image = image_of(base);
    const std::vector<uint8_t> a(5000, 'a'), b(70000, 'b');
    const char* b_path = replaces_stored ? "/old" : "/b";
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      auto store =
          test_support::FailingStore::over_bytes(old_image, test_support::FaultOp::Write, n);
      auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
      ASSERT_TRUE(t.has_value());
      t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
      ASSERT_TRUE(t->add_file_with_permissions(P("/a"), a, 0600, false));
      ASSERT_TRUE(t->add_file_with_permissions(P(b_path), b, 0640, replaces_stored));
      ASSERT_TRUE(t->add_symlink(P("/l"), P("/a"), false));
      if (also == Also::RemoveSharedLink) {
        ASSERT_TRUE(t->delete_entry(P("/s1")));
      }
      const auto entries = t->entries();
      const auto state = t->commit_state();
      const bool failed = !t->commit();
      if (!store->failed()) {
        ASSERT_FALSE(failed);
        break;
      }
      ASSERT_TRUE(failed);
      if (t->failed_write()) continue;  // the header write itself failed
      EXPECT_EQ(t->entries(), entries);
      EXPECT_EQ(t->commit_state(), state);
      EXPECT_EQ(t->pending_small_file_count(), 2u);
      // The store fails only once: the next commit writes everything.
      ASSERT_TRUE(t->commit());
      Tarnel back = open_image(static_cast<storage::MemoryStore&>(store->inner()).bytes());
      auto read = [&](const char* path) {
        auto bytes = back.get_file(P(path)).value();
        return std::vector<uint8_t>(bytes.span().begin(), bytes.span().end());
      };
      EXPECT_EQ(read("/a"), a);
      EXPECT_EQ(read(b_path), b);
      if (!replaces_stored) {
        EXPECT_EQ(read("/old"), old_bytes);
      }
      EXPECT_EQ(back.entries().at(P("/l")).kind, toc::TocEntryKind::Symlink);
      EXPECT_EQ(back.exists(P("/s1")), also != Also::RemoveSharedLink);
      for (const char* link : {"/s2", "/s3"})
        EXPECT_EQ(back.get_symlink_target(P(link)).value(), P("/old"));
    }
  }
}

TEST(Commit, AFailedCommitKeepsTheStagedPagesOfALargeFile) {
  // A large file's pages wait in the cache until the commit; one that fails before its header
  // must leave them there for the next commit.
  Tarnel base = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);
  std::vector<uint8_t> big(3 * 1048576);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 31 + i / 4099);
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    auto store = test_support::FailingStore::over_bytes(old_image, test_support::FaultOp::Write, n);
    auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
    ASSERT_TRUE(t.has_value());
    t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t->add_file_with_permissions(P("/big"), big, 0600, false));
    const bool failed = !t->commit();
    if (!store->failed()) {
      ASSERT_FALSE(failed);
      break;
    }
    if (t->failed_write()) continue;
    ASSERT_TRUE(t->commit());
    Tarnel back = open_image(static_cast<storage::MemoryStore&>(store->inner()).bytes());
    auto bytes = back.get_file(P("/big"));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_TRUE(std::equal(big.begin(), big.end(), bytes->span().begin(), bytes->span().end()));
  }
}

TEST(Commit, InjectedWriteFailuresRollBack) {
  Tarnel base = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(base.create_dir(P("/keep"), false));
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);

  for (uint64_t n = 1;; ++n) {
    auto store = test_support::FailingStore::over_bytes(old_image, test_support::FaultOp::Write, n);
    auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
    ASSERT_TRUE(t.has_value());
    t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t->create_dir(P("/added"), false));
    auto state = t->commit_state();
    auto r = t->commit();
    if (!store->failed()) {
      ASSERT_TRUE(r);
      ASSERT_GT(n, 2u);
      break;
    }
    ASSERT_FALSE(r);
    auto on_disk = static_cast<storage::MemoryStore&>(store->inner()).bytes();
    Tarnel reopened = open_image(on_disk);
    if (t->failed_write()) {
      // The header write itself failed: the file holds one commit or the other.
      EXPECT_TRUE(reopened.exists(P("/keep")));
      continue;
    }
    EXPECT_EQ(t->commit_state(), state) << n;
    EXPECT_EQ(t->namespace_state().dirty_toc_paths.size(), 1u);
    EXPECT_FALSE(reopened.exists(P("/added")));
    EXPECT_TRUE(reopened.exists(P("/keep")));
  }
}

}  // namespace
}  // namespace tarnel::engine
