// The streaming export holds every piece of content in one result message: a piece longer than
// a message can carry (a length the container's writer recorded) is refused before anything is
// allocated for it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/tarnel_handle.h"
#include "proto/bindings.pb.h"
#include "tarnel/tarnel.h"

namespace {

using tarnel::model::TarnelPath;
using tarnel::toc::TocEntry;
using tarnel::toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                       4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 9};

TarnelPath P(const char* text) {
  return TarnelPath::from_api(text, false).value();
}

TEST(StreamExport, APieceLongerThanAMessageIsRefused) {
  TarnelHandle handle{tarnel::engine::Tarnel::create_with_options(kKey, {})};
  const std::vector<uint8_t> small{'h', 'i', '\n'};
  ASSERT_TRUE(handle.value.add_file_with_permissions(P("/a"), small, 0600, false));
  TarnelBuffer fine = tarnel_stream_content(&handle, false);
  ASSERT_NE(fine.ptr, nullptr) << buffer_last_error();
  buffer_free(fine.ptr, fine.len);

  // A hole of 1 TiB: a zero gap that the message would have to hold.
  handle.value.put_entry(
      TocEntry{P("/huge"), {}, uint64_t{1} << 40, 0, 0, 0, 0600, false, TocEntryKind::File});
  TarnelBuffer refused = tarnel_stream_content(&handle, false);
  EXPECT_EQ(refused.ptr, nullptr);
  EXPECT_EQ(std::string(buffer_last_error()),
            "security limit exceeded: result message exceeds 2 GiB");
}

TEST(StreamExport, AHoleIsAZeroGapPieceOfZeroBytes) {
  TarnelHandle handle{tarnel::engine::Tarnel::create_with_options(kKey, {})};
  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(handle.value.add_file_with_permissions(P("/a"), hello, 0600, false));
  ASSERT_TRUE(handle.value.commit());
  // /holey has a size of 20 and no stored byte: one hole.
  handle.value.put_entry(TocEntry{P("/holey"), {}, 20, 0, 0, 0, 0600, false, TocEntryKind::File});

  TarnelBuffer b = tarnel_stream_content(&handle, false);
  ASSERT_NE(b.ptr, nullptr) << buffer_last_error();
  ASSERT_GE(b.len, TARNEL_ENVELOPE_HEADER_LEN);
  tarnel::bindings_proto::StreamChunkList list;
  ASSERT_TRUE(list.ParseFromArray(b.ptr + TARNEL_ENVELOPE_HEADER_LEN,
                                  static_cast<int>(b.len - TARNEL_ENVELOPE_HEADER_LEN)));
  buffer_free(b.ptr, b.len);
  ASSERT_EQ(list.chunks_size(), 2);
  const auto& stored = list.chunks(0);
  EXPECT_EQ(stored.path(), "/a");
  EXPECT_EQ(stored.length(), 5u);
  EXPECT_NE(stored.frame_id(), 0u);
  EXPECT_FALSE(stored.zero_gap());
  EXPECT_EQ(stored.data(), "hello");
  const auto& gap = list.chunks(1);
  EXPECT_EQ(gap.path(), "/holey");
  EXPECT_EQ(gap.offset(), 0u);
  EXPECT_EQ(gap.length(), 20u);
  EXPECT_EQ(gap.frame_id(), 0u);
  EXPECT_TRUE(gap.zero_gap());
  EXPECT_EQ(gap.data(), std::string(20, '\0'));
}

}  // namespace
