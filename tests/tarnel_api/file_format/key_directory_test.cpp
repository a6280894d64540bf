/*
 * Exercises the key directory, a list of key slots that is stored as an object in a page and
 * mirrored within a file. Slots are encoded to a payload, the payload is wrapped in a page, and
 * the tests read it back from the payload, by page offset or by scanning a whole image. Malformed
 * payloads are made by patching a valid one, so the total length at byte 16 and the slot count at
 * byte 64 must follow an edit unless the mismatch is the point.
 */
#include "tarnel_api/file_format/key_directory.h"

#include <gtest/gtest.h>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/object_kind.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

// wrapped_len is free so that SizeLimit can grow a single slot until the directory is exactly 1
// MiB.
keys::KeySlot password_slot(uint64_t id, size_t wrapped_len = 48) {
  return keys::PasswordSlot{testing::pattern(16, 3), testing::pattern(wrapped_len, 9), id};
}

keys::KeySlot contact_slot(uint64_t id) {
  return keys::HybridContactSlot{
      keys::ContactWrappedKey::from_parts(testing::pattern(32), testing::pattern(1088),
                                          testing::pattern(48))
          .value(),
      id};
}

TEST(KeyDirectory, RoundTripAndChecks) {
  std::vector<keys::KeySlot> slots = {password_slot(1), contact_slot(2)};
  auto id = testing::test_id();
  auto payload = encode_key_directory(slots, id, 4, 1).value();
  auto d = decode_key_directory_payload(payload, 8192, id).value();
  EXPECT_EQ(d, (DecodedKeyDirectory{slots, 8192, id, 4, 1}));
  // With no expected id the payload decodes as it is; with one that differs it is refused.
  EXPECT_TRUE(decode_key_directory_payload(payload, 0, std::nullopt));
  EXPECT_EQ(decode_key_directory_payload(payload, 0, testing::test_id(0x55)).error().kind(),
            ErrorKind::CorruptHeader);
  // Bytes after the last slot are ignored.
  auto extended = payload;
  extended.insert(extended.end(), 5, 0xEE);
  // The stored total is raised by the same five bytes, so they lie inside the directory but after
  // its last slot.
  crypto::store_u64(extended.data() + 16, extended.size());
  EXPECT_EQ(decode_key_directory_payload(extended, 8192, id).value().slots, slots);

  // Starts from an empty directory of 68 bytes, cuts or zero-extends it to given bytes, then
  // claims total bytes and n slots. With given at 67 the count field is cut short and is not
  // patched.
  auto header_only = [](uint64_t total, uint32_t n, size_t given) {
    std::vector<uint8_t> b = encode_key_directory({}, testing::test_id(), 1, 0).value();
    b.resize(given);
    crypto::store_u64(b.data() + 16, total);
    if (given >= 68) crypto::store_u32(b.data() + 64, n);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
  };
  // 77 bytes are the 68 in front of the slots plus one slot's kind and id, so decoding can reach
  // the kind byte at 68.
  std::vector<uint8_t> kind3 = header_only(77, 1, 77);
  kind3[68] = 3;
  // A contact slot whose ephemeral key field holds 31 bytes.
  auto short_key =
      encode_key_directory(std::vector{contact_slot(1)}, testing::test_id(), 1, 0).value();
  // Byte 81 is the first of the key: 64 before the count, 4 of count, 9 of kind and id, 4 of field
  // length. Dropping it means patching the field length at 77 and the total as well, so that the
  // layout still adds up and the key size alone is wrong.
  short_key.erase(short_key.begin() + 64 + 4 + 9 + 4);
  crypto::store_u32(short_key.data() + 64 + 4 + 9, 31);
  crypto::store_u64(short_key.data() + 16, short_key.size());
  // Four slots cannot fit in the 32 bytes behind the count, since kind and id alone take 9 bytes a
  // slot. The total above 1 MiB comes with just 68 real bytes, which shows that the limit is
  // judged before truncation.
  const Case cases[] = {
      {"67 bytes", header_only(67, 0, 67), ErrorKind::CorruptHeader},
      {"total past the bytes", header_only(100, 0, 90), ErrorKind::Truncated},
      {"four slots in 100 bytes", header_only(100, 4, 100), ErrorKind::CorruptHeader},
      {"above 1 MiB", header_only(1048577, 0, 68), ErrorKind::SecurityLimitExceeded},
      {"slot kind 3", kind3, ErrorKind::CorruptHeader},
      {"31-byte ephemeral key", short_key, ErrorKind::InvalidKeyMaterial},
  };
  for (const Case& c : cases) {
    auto r = decode_key_directory_payload(c.bytes, 0, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  EXPECT_TRUE(
      decode_key_directory_payload(header_only(68, 0, 68), 0, std::nullopt).value().slots.empty());
  // The size limit is checked before the id.
  EXPECT_EQ(
      decode_key_directory_payload(header_only(1048577, 0, 68), 0, testing::test_id(0x55)).error(),
      Error::security_limit("key directory exceeds 1 MiB"));
}

TEST(KeyDirectory, SizeLimit) {
  // Table: count (4) + kind, id (9) + salt field (4 + 16) + wrapped field (4 + w).
  size_t w = 1048512 - 4 - 9 - 20 - 4;
  // w is 1048475; with the 37 bytes around it and the 64 in front of the table the payload is
  // exactly 1048576 bytes, the largest allowed. One byte more is refused already when encoding.
  auto at_limit = encode_key_directory(std::vector{password_slot(1, w)}, testing::test_id(), 1, 0);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 1048576u);
  EXPECT_TRUE(decode_key_directory_payload(*at_limit, 0, std::nullopt));
  EXPECT_EQ(
      encode_key_directory(std::vector{password_slot(1, w + 1)}, testing::test_id(), 1, 0).error(),
      Error::security_limit("key directory exceeds 1 MiB"));
}

TEST(KeyDirectory, BestChoice) {
  auto dir = [](uint64_t generation, uint32_t mirror, uint64_t offset) {
    return DecodedKeyDirectory{{}, offset, testing::test_id(), generation, mirror};
  };
  EXPECT_FALSE(best_key_directory({}));
  // The highest generation wins, then the lowest mirror, then the highest page offset. Generation
  // 4 at offset 100 therefore beats generation 3 at offset 900.
  EXPECT_EQ(best_key_directory({dir(4, 0, 100), dir(3, 0, 900)})->generation, 4u);
  EXPECT_EQ(best_key_directory({dir(4, 0, 100), dir(4, 1, 900)})->mirror, 0u);
  EXPECT_EQ(best_key_directory({dir(4, 0, 900), dir(4, 0, 100)})->page_offset, 900u);
}

// A file image: a 96-byte header area, then pages at the given offsets.
std::vector<uint8_t> image_with_mirrors(const model::TarnelId& id) {
  std::vector<uint8_t> file(96, 0);
  for (uint32_t mirror : {0u, 1u}) {
    uint64_t offset = file.size();
    auto payload = encode_key_directory(std::vector{password_slot(mirror)}, id, 7, mirror).value();
    std::vector<PageObject> objects;
    objects.push_back(testing::object(static_cast<uint8_t>(ObjectKind::KeyDirectory), 1, payload));
    // The page is encoded for the offset it will occupy, so it has to be appended right there.
    auto page = encode_page(page_size_for_objects(objects), id, offset, 3, {}, objects).value();
    file.insert(file.end(), page.begin(), page.end());
  }
  return file;
}

TEST(KeyDirectory, ReadAndScan) {
  auto id = testing::test_id();
  auto file = image_with_mirrors(id);
  EXPECT_EQ(read_key_directory(file, 96, id).value().mirror, 0u);
  EXPECT_EQ(read_key_directory(file, 97, id).error().kind(), ErrorKind::CorruptHeader);
  auto found = scan_key_directories(file, id);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].mirror, 1u);
  EXPECT_TRUE(scan_key_directories(file, testing::test_id(0x55)).empty());
  // A page header at 96 needs an image of 192 bytes, so with 191 there is nothing to look at.
  EXPECT_TRUE(scan_key_directories(std::span(file).first(191), id).empty());

  // One damaged byte in mirror 0's payload: the scan skips it and still finds mirror 1.
  file[96 + 96 + 40] ^= 0xFF;
  found = scan_key_directories(file, id);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mirror, 1u);
}

}  // namespace
}  // namespace tarnel::file_format
