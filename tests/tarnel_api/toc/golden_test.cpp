// Our tree-node encoders against bytes written from the format's layout by
// golden/make_golden.py: a field that moves, changes width or trades places with another
// fails here, even when the encoder and the decoder move it together.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tarnel_api/storage/free_index.h"
#include "tarnel_api/toc/toc_btree.h"
#include "toc_support.h"

namespace tarnel::toc {
namespace {

using namespace testing;

// A file that can't be opened gives an empty vector, not an error, because the stream iterators
// then start at the end. Binary mode keeps line-end bytes untranslated.
std::vector<uint8_t> golden(std::string_view name) {
  auto path = std::filesystem::path(TARNEL_GOLDEN_DIR) / std::string(name);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> vec(const page_api::ZeroizingBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

// Two entries share one frame through this: one takes 100 bytes from offset 0, the other 50 from
// offset 100, and both name the segment at 0x3000.
FileChunk shared_frame_chunk(std::string_view owner, uint64_t length, uint64_t offset_in_frame) {
  FileChunk c{path(owner), 0, length, offset_in_frame, 300, 1, 150, 120, {}, {}};
  // The bytes run 0x55, 0x5C, 0x63 and on, wrapping at 256, so neighbours differ and a shifted
  // checksum can't match.
  for (size_t i = 0; i < c.checksum.size(); ++i)
    c.checksum[i] = static_cast<uint8_t>(0x55 + 7 * i);
  c.segments.push_back(SegmentLocation{0x3000, 1024, 7, 0, 120});
  return c;
}

TEST(Golden, ContentsLeafOfEveryKind) {
  auto want = golden("toc_leaf.bin");
  // Tells a missing golden file apart from an encoder mismatch.
  ASSERT_FALSE(want.empty());
  TocEntry a = file("/docs/a.txt", 100, {shared_frame_chunk("/docs/a.txt", 100, 0)});
  a.set_record_from_first_segment();
  // Moved after its content was written: its chunk keeps the old owner path.
  TocEntry b = file("/docs/b.txt", 50, {shared_frame_chunk("/old/b.txt", 50, 100)});
  b.mode = 0640;
  b.set_record_from_first_segment();
  TocEntry link{path("/link"),        {}, 9, 0x4000, 1024, 3, kDefaultSymlinkMode, false,
                TocEntryKind::Symlink};
  TocEntry gone = file("/zz");
  gone.tombstone = true;
  // Order is by unsigned bytes: after "/d", the 'o' of "/docs" (0x6F) comes before 0xC3, which
  // begins both accented letters in UTF-8. Those two paths differ only in their last byte, so the
  // prefix they share ends inside a character.
  const std::vector<TocEntry> entries = {
      directory("/docs", 0755), a, b, directory("/d\u00e8"), file("/d\u00e9"), link, gone,
  };
  EXPECT_EQ(vec(encode_toc_leaf(entries).value()), want);
  // Decodes the golden bytes, not the encoder's output, so the decoder is checked on its own.
  auto node = decode_toc_node(want).value();
  ASSERT_TRUE(std::holds_alternative<std::vector<TocEntry>>(node.value));
  EXPECT_EQ(std::get<std::vector<TocEntry>>(node.value), entries);
}

TEST(Golden, ContentsInternalNode) {
  auto want = golden("toc_internal.bin");
  const std::vector<TocChild> children = {{path("/a"), 0x3000}, {path("/m"), 0x21000}};
  EXPECT_EQ(vec(encode_toc_internal(children).value()), want);
  auto node = decode_toc_node(want).value();
  ASSERT_TRUE(std::holds_alternative<std::vector<TocChild>>(node.value));
  EXPECT_EQ(std::get<std::vector<TocChild>>(node.value), children);
}

TEST(Golden, FreeIndexLeafAndInternalNode) {
  namespace fi = storage::free_index;
  auto leaf = golden("free_index_leaf.bin");
  // The first slot ends where the second begins (0x1000 + 0x400 = 0x1400), yet the two must stay
  // separate entries.
  const std::vector<storage::FreeSlot> slots = {
      {0x1000, 0x400}, {0x1400, 0x800}, {0x20000, 0x20000}};
  EXPECT_EQ(fi::encode_free_index_leaf(slots), leaf);
  EXPECT_EQ(fi::decode_free_index_leaf(leaf).value(), slots);

  auto internal = golden("free_index_internal.bin");
  const std::vector<fi::InternalEntry> children = {{0x1000, 0x40000}, {0x100000, 0x60000}};
  EXPECT_EQ(fi::encode_free_index_internal(children), internal);
  EXPECT_EQ(fi::decode_free_index_internal(internal).value(), children);
}

}  // namespace
}  // namespace tarnel::toc
