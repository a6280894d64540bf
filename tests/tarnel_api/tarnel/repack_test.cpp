// The commit's repack of small files after a large file was written.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using storage::WorkloadProfile;

constexpr std::array<uint8_t, 32> kKey{5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint64_t kMiB = 1048576;

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 7919) ^ (i >> 5) ^ seed);
  return v;
}

std::string small_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/s/f%04d", i);
  return name;
}

std::vector<uint8_t> bytes_of(const page_api::ZeroizingBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

// The page slots the entry's chunks occupy.
std::set<std::pair<uint64_t, uint64_t>> pages_of(const TocEntry& e) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (const auto& c : e.chunks) {
    for (const auto& s : c.segments)
      out.insert({s.page_offset, s.page_length});
  }
  return out;
}

bool inside_free_slot(const Tarnel& t, uint64_t start, uint64_t length) {
  const auto slots = t.space_state().free_space().slots();
  for (const auto& s : slots) {
    if (s.start <= start && start + length <= s.start + s.length) return true;
  }
  return false;
}

// n small files of size bytes each, committed in groups of three so that they start scattered.
Tarnel with_small_files(int n, size_t size, std::map<std::string, std::vector<uint8_t>>& content) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  EXPECT_TRUE(t.create_dir(P("/s"), false));
  for (int i = 0; i < n; ++i) {
    auto data = pattern(size, static_cast<uint8_t>(i));
    EXPECT_TRUE(t.add_file_with_permissions(P(small_name(i)), data, 0600, false));
    content[small_name(i)] = std::move(data);
    if (i % 3 == 2) {
      EXPECT_TRUE(t.commit());
    }
  }
  EXPECT_TRUE(t.commit());
  return t;
}

void add_large_file(Tarnel& t, std::map<std::string, std::vector<uint8_t>>& content) {
  auto big = pattern(kMiB + 1, 99);
  ASSERT_TRUE(t.add_file_with_permissions(P("/large"), big, 0600, false));
  content["/large"] = std::move(big);
}

void expect_content(const Tarnel& t, const std::map<std::string, std::vector<uint8_t>>& content) {
  for (const auto& [path, data] : content) {
    auto got = t.get_file(P(path));
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(bytes_of(*got), data) << path;
  }
}

TEST(Repack, TenSmallFilesBecomeFramesOfFourFourAndTwo) {
  std::map<std::string, std::vector<uint8_t>> content;
  Tarnel t = with_small_files(10, 1024, content);
  std::set<std::pair<uint64_t, uint64_t>> old_pages;
  for (int i = 0; i < 10; ++i) {
    auto p = pages_of(t.entries().at(P(small_name(i))));
    old_pages.insert(p.begin(), p.end());
  }
  ASSERT_GE(old_pages.size(), 2u) << "the files should start out on several pages";

  add_large_file(t, content);
  ASSERT_TRUE(t.commit());

  // Frames in path order: four, four and two files, one slice (chunk) each.
  std::vector<uint64_t> frame_of;
  for (int i = 0; i < 10; ++i) {
    const TocEntry& e = t.entries().at(P(small_name(i)));
    ASSERT_EQ(e.chunks.size(), 1u);
    EXPECT_EQ(e.record_page_offset, e.chunks[0].segments.at(0).page_offset);
    for (const auto& page : pages_of(e))
      EXPECT_FALSE(old_pages.contains(page)) << small_name(i) << " still on an old page";
    frame_of.push_back(e.chunks[0].frame_id);
  }
  std::vector<size_t> runs;
  for (size_t i = 0; i < frame_of.size(); ++i) {
    if (i == 0 || frame_of[i] != frame_of[i - 1]) {
      runs.push_back(1);
    } else {
      ++runs.back();
    }
  }
  EXPECT_EQ(runs, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(std::set<uint64_t>(frame_of.begin(), frame_of.end()).size(), 3u);
  expect_content(t, content);

  // The old pages were wiped by the same commit, and the reopened free index lists them.
  auto image = t.try_to_bytes().value();
  for (const auto& [offset, length] : old_pages) {
    ASSERT_LE(offset + length, image.size());
    for (uint64_t i = offset; i < offset + length; ++i)
      ASSERT_EQ(image[i], 0) << "page at " << offset << " not wiped";
  }
  auto back = Tarnel::open_bytes_with_key_options(image, kKey, {}).value();
  for (const auto& [offset, length] : old_pages)
    EXPECT_TRUE(inside_free_slot(back, offset, length)) << "page at " << offset;
  expect_content(back, content);

  // The flag was cleared: another commit without a large file leaves the frames as they are.
  ASSERT_TRUE(t.add_file_with_permissions(P("/z"), pattern(10, 1), 0600, false));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.entries().at(P(small_name(0))).chunks[0].frame_id, frame_of[0]);
}

TEST(Repack, NineFilesOrBulkImportLeaveTheSmallFilesAlone) {
  struct Case {
    const char* what;
    int files;
    WorkloadProfile profile;
  } cases[] = {
      {"nine files", 9, WorkloadProfile::Interactive},
      {"bulk import", 12, WorkloadProfile::BulkImport},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::vector<uint8_t>> content;
    Tarnel t = with_small_files(c.files, 1024, content);
    t.set_workload_profile(c.profile);
    std::map<TarnelPath, TocEntry> before;
    for (const auto& [p, e] : t.entries())
      before.emplace(p, e);
    add_large_file(t, content);
    ASSERT_TRUE(t.commit()) << c.what;
    for (const auto& [p, e] : before)
      EXPECT_EQ(t.entries().at(p), e) << c.what << ": " << p.text() << " changed";
    expect_content(t, content);
  }
}

TEST(Repack, FiveThousandEmptyFilesMakeTwoBatches) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/s"), false));
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(t.add_file_with_permissions(P(small_name(i)), {}, 0600, false));
  ASSERT_TRUE(t.commit());
  std::map<std::string, std::vector<uint8_t>> content;
  add_large_file(t, content);
  ASSERT_TRUE(t.commit());
  std::map<uint64_t, size_t> per_frame;
  for (int i = 0; i < 5000; ++i) {
    const TocEntry& e = t.entries().at(P(small_name(i)));
    ASSERT_EQ(e.chunks.size(), 1u);
    ++per_frame[e.chunks[0].frame_id];
  }
  std::vector<size_t> sizes;
  for (const auto& [id, n] : per_frame)
    sizes.push_back(n);
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 904}));
  auto back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {}).value();
  EXPECT_TRUE(back.get_file(P(small_name(4999))).value().empty());
  expect_content(back, content);
}

// Bytes no compressor shrinks (xorshift output), so that stored sizes are content sizes.
std::vector<uint8_t> noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  seed = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : v) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

uint64_t free_bytes(const Tarnel& t) {
  uint64_t sum = 0;
  const auto slots = t.space_state().free_space().slots();
  for (const auto& s : slots)
    sum += s.length;
  return sum;
}

// The small files that the commit's own flush packs lie together already; reading them back
// and packing them again would leave a whole second copy of them as free space in the file.
TEST(Repack, WritesTheSmallFilesOfItsOwnCommitOnce) {
  struct Case {
    const char* what;
    int committed;  // small files committed before
    int added;      // small files added with the large file
  } cases[] = {
      {"no committed small files", 0, 100},
      {"beside committed files", 12, 100},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::vector<uint8_t>> content;
    Tarnel t = with_small_files(c.committed, 1024, content);
    std::set<std::pair<uint64_t, uint64_t>> old_pages;
    for (int i = 0; i < c.committed; ++i) {
      auto p = pages_of(t.entries().at(P(small_name(i))));
      old_pages.insert(p.begin(), p.end());
    }
    uint64_t old_bytes = 0;
    for (const auto& [offset, length] : old_pages)
      old_bytes += length;
    const uint64_t len_before = t.storage_len().value();
    uint64_t added_bytes = 0;
    for (int i = c.committed; i < c.committed + c.added; ++i) {
      auto data = noise(1024, static_cast<uint64_t>(i));
      added_bytes += data.size();
      ASSERT_TRUE(t.add_file_with_permissions(P(small_name(i)), data, 0600, false));
      content[small_name(i)] = std::move(data);
    }
    auto big = noise(kMiB + 1, 99);
    added_bytes += big.size();
    ASSERT_TRUE(t.add_file_with_permissions(P("/large"), big, 0600, false));
    content["/large"] = std::move(big);
    ASSERT_TRUE(t.commit()) << c.what;

    // What is free is exactly the committed files' old pages, wiped by the repack.
    EXPECT_EQ(free_bytes(t), old_bytes) << c.what;
    // The file grew by the new content, the repacked old files and a few metadata pages.
    EXPECT_LE(t.storage_len().value(), len_before + added_bytes + old_bytes + 64 * 1024) << c.what;
    expect_content(t, content);
  }
}

}  // namespace
}  // namespace tarnel::engine
