// The streaming export holds every piece of content in one result message: a piece longer than
// a message can carry (a length the container's writer recorded) is refused before anything is
// allocated for it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/tarnel_handle.h"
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

}  // namespace
