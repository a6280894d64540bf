// The listing export writes its TarnelEntryList without building the message: its bytes must be
// exactly those libprotobuf writes for the same entries, for every kind of entry and for the
// field values protobuf leaves out (a size or permission bits of 0).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/envelope.h"
#include "bindings/messages.h"
#include "bindings/tarnel_handle.h"
#include "proto/bindings.pb.h"
#include "tarnel/tarnel.h"

namespace {

using tarnel::model::TarnelPath;
using tarnel::toc::TocEntry;
using tarnel::toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                       5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 1};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> listed(const TarnelHandle& handle, const char* path, bool recursive) {
  TarnelBuffer b =
      tarnel_list(&handle, reinterpret_cast<const uint8_t*>(path), std::strlen(path), recursive);
  EXPECT_NE(b.ptr, nullptr) << buffer_last_error();
  std::vector<uint8_t> out;
  if (b.ptr != nullptr) out.assign(b.ptr, b.ptr + b.len);
  buffer_free(b.ptr, b.len);
  return out;
}

// The envelope libprotobuf's encoding of the engine's own listing gives.
std::vector<uint8_t> expected(const TarnelHandle& handle, const char* path, bool recursive) {
  tarnel::model::ListOptions options(TarnelPath::from_api(path, true).value());
  options.recursive = recursive;
  tarnel::bindings_proto::TarnelEntryList list;
  auto listing = handle.value.list(options).value();
  while (auto entry = listing.next())
    *list.add_entries() = tarnel::bindings::entry_proto(*entry);
  return tarnel::bindings::encode_envelope(tarnel::bindings::encode_message(list)).value();
}

TEST(ListExport, WritesTheBytesLibprotobufWouldWrite) {
  TarnelHandle handle{tarnel::engine::Tarnel::create_with_options(kKey, {})};
  ASSERT_TRUE(handle.value.create_dir(P("/docs"), false));
  const std::vector<uint8_t> hello{'h', 'i'};
  ASSERT_TRUE(handle.value.add_file_with_permissions(P("/docs/a"), hello, 0644, false));
  // Empty, with no permission bits: both fields are left out of the message.
  ASSERT_TRUE(handle.value.add_file_with_permissions(P("/docs/empty"), {}, 0, false));
  ASSERT_TRUE(handle.value.add_symlink(P("/docs/link"), P("/docs/a"), false));
  // A path longer than 127 bytes and a size past 2^32: lengths and values of several bytes.
  const std::string long_name = "/docs/" + std::string(200, 'n');
  handle.value.put_entry(
      TocEntry{P(long_name), {}, uint64_t{1} << 40, 0, 0, 0, 0600, false, TocEntryKind::File});
  ASSERT_TRUE(handle.value.add_file_with_permissions(P("/top"), hello, 0777, false));

  for (const bool recursive : {false, true}) {
    for (const char* path : {"/", "/docs", "/nothing"}) {
      SCOPED_TRACE(std::string(path) + (recursive ? " recursive" : ""));
      EXPECT_EQ(listed(handle, path, recursive), expected(handle, path, recursive));
    }
  }
  tarnel::bindings_proto::TarnelEntryList parsed;
  const auto all = listed(handle, "/", true);
  ASSERT_TRUE(parsed.ParseFromArray(all.data() + TARNEL_ENVELOPE_HEADER_LEN,
                                    static_cast<int>(all.size() - TARNEL_ENVELOPE_HEADER_LEN)));
  ASSERT_EQ(parsed.entries_size(), 6);
  EXPECT_EQ(parsed.entries(2).path(), "/docs/empty");
  EXPECT_EQ(parsed.entries(2).size(), 0u);
  EXPECT_EQ(parsed.entries(2).permissions(), 0u);
  EXPECT_EQ(parsed.entries(4).size(), uint64_t{1} << 40);
}

}  // namespace
