/*
 * Runs PageScanner over images put together in memory, to show which records it recovers and how
 * it counts pages that cannot be read. ImageBuilder writes a header and appends pages at their
 * offsets, the scan helpers turn the scanner's result into comparable values, and TrickleImage
 * serves the same bytes through separate reads. Several tests damage the built image by offset, so
 * they depend on pages lying back to back after the 96-byte header. The last test leaves the full
 * scan aside and reads single objects by page offset.
 */
#include "tarnel_api/file_format/page_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/secure_page.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

using namespace testing;

// A container image built page by page: a header naming the id, then each page at the end.
class ImageBuilder {
 public:
  // Just the id is filled in; the zero fields do not keep the scanner from finding the pages that
  // follow.
  explicit ImageBuilder(std::vector<uint8_t> key, TarnelId id = test_id()) : key_(key), id_(id) {
    write_header(image_, Header{id_, 0, 0, 0, 0});
  }

  // A sealed page of the objects; returns its offset.
  uint64_t page(uint64_t sequence, std::vector<PageObject> objects) {
    // The offset is taken before anything is appended, because encode_page is told where the page
    // will lie and the bytes must then go exactly there.
    const uint64_t at = image_.size();
    auto size = page_size_for_encoded_objects(objects);
    EXPECT_TRUE(size);
    auto bytes = encode_page(*size, id_, at, sequence, key_, objects);
    EXPECT_TRUE(bytes) << bytes.error().message();
    image_.insert(image_.end(), bytes->begin(), bytes->end());
    return at;
  }
  uint64_t record(uint64_t sequence, uint8_t kind, uint64_t id, std::string_view payload) {
    std::vector<PageObject> objects;
    objects.push_back(object(kind, id, bytes_of(payload)));
    return page(sequence, std::move(objects));
  }
  // A public key-directory page naming id.
  uint64_t key_directory(const TarnelId& id) {
    // The directory has no slots and sits in a page as object 1 with sequence 1. The id given here
    // goes into the payload, while the page around it is encoded with the image's own id_.
    std::vector<PageObject> objects;
    objects.push_back(object(static_cast<uint8_t>(ObjectKind::KeyDirectory), 1,
                             *encode_key_directory(std::vector<keys::KeySlot>{}, id, 1, 0)));
    return page(1, std::move(objects));
  }
  // A variable tree page, which fills a whole 131072-byte slot.
  uint64_t secure_node(uint64_t sequence) {
    const uint64_t at = image_.size();
    // The secure encoder wants the derived page key, while encode_page is handed key_ as it is.
    auto page_key = derive_page_key_secure(secure(key_));
    auto bytes = encode_single_object_page_secure(
        id_, at, sequence, *page_key, static_cast<uint8_t>(ObjectKind::VariableLeaf), sequence,
        secure(std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(bytes);
    image_.insert(image_.end(), bytes->begin(), bytes->end());
    return at;
  }
  // Filler that a scan is expected to pass over without counting it as corrupt.
  void garbage(size_t n) { image_.resize(image_.size() + n, 0x5a); }

  std::vector<uint8_t>& image() { return image_; }

 private:
  std::vector<uint8_t> key_;
  TarnelId id_;
  std::vector<uint8_t> image_;
};

// What a scan found: each record's kind, object id, sequence, page offset and payload text.
struct Found {
  RecordKind kind;
  uint64_t object_id;
  uint64_t sequence;
  uint64_t page_offset;
  std::string payload;
  friend bool operator==(const Found&, const Found&) = default;
};

// The corrupt count is compared together with the records, so a page that is lost without being
// counted is noticed too.
struct Seen {
  std::vector<Found> records;
  uint64_t corrupt = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Payloads are copied into strings, so the result outlives the scanner and can be compared with
// ==.
Seen scan(ImageReader& image, std::span<const uint8_t> key) {
  auto scanner = PageScanner::create(image, key);
  EXPECT_TRUE(scanner);
  auto scanned = scanner->scan_records();
  EXPECT_TRUE(scanned);
  Seen seen{{}, scanned->corrupt};
  for (const auto& r : scanned->records) {
    seen.records.push_back({r.place.kind, r.place.object_id, r.place.sequence, r.place.page_offset,
                            std::string(r.payload.span().begin(), r.payload.span().end())});
  }
  return seen;
}

Seen scan(std::span<const uint8_t> image, std::span<const uint8_t> key) {
  MemoryImage memory(image);
  return scan(memory, key);
}

// Serves a little more than each read asks for, from a copy of its own, as a file's window
// would: a scan must give the same answer however the image arrives.
class TrickleImage final : public ImageReader {
 public:
  TrickleImage(std::span<const uint8_t> bytes, uint64_t extra) : bytes_(bytes), extra_(extra) {}
  uint64_t size() const noexcept override { return bytes_.size(); }
  using ImageReader::read;
  // Returns up to extra_ bytes more than asked, cut at the end of the image: with 100 extra, a
  // read of 96 bytes gives 196, or fewer if the image ends first. The span points into held_,
  // which the next read overwrites, so a caller has to finish with one span before asking for
  // another. The offset must not exceed the size, since the subtraction is unsigned.
  Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t len, Pattern) override {
    ++reads;
    const uint64_t n = std::min<uint64_t>(len + extra_, bytes_.size() - offset);
    held_.assign(bytes_.begin() + static_cast<ptrdiff_t>(offset),
                 bytes_.begin() + static_cast<ptrdiff_t>(offset + n));
    return std::span<const uint8_t>(held_);
  }
  // Public so that a test can tell that the image really arrived in pieces.
  uint64_t reads = 0;

 private:
  std::span<const uint8_t> bytes_;
  uint64_t extra_;
  std::vector<uint8_t> held_;
};

class PageScannerTest : public ::testing::Test {
 protected:
  // Images are built with this key and scanned with it too, except in the wrong-key test, which
  // scans with another.
  std::vector<uint8_t> key = pattern(32, 3);
  static constexpr uint8_t kSymlink = static_cast<uint8_t>(ObjectKind::Symlink);
  static constexpr uint8_t kRoot = static_cast<uint8_t>(ObjectKind::CommitRoot);
};

TEST_F(PageScannerTest, FindsEveryRecordInSequenceOrderAndSkipsTreePagesAndDirectories) {
  // By sequence the pages are laid down as 9, 1, 5, 2, 9, so file order and sequence order differ.
  ImageBuilder b(key);
  const uint64_t late = b.record(9, kSymlink, 1, "late");
  b.key_directory(test_id());
  b.secure_node(5);
  const uint64_t early = b.record(2, kRoot, 2, "early");
  // Two objects of one page keep their order; a kind that is no record is dropped.
  std::vector<PageObject> objects;
  objects.push_back(object(static_cast<uint8_t>(ObjectKind::Delete), 7, bytes_of("d")));
  objects.push_back(object(static_cast<uint8_t>(ObjectKind::VariableLeaf), 8, bytes_of("v")));
  objects.push_back(object(static_cast<uint8_t>(ObjectKind::CommitAuth), 9, bytes_of("a")));
  const uint64_t same = b.page(9, std::move(objects));
  b.garbage(3000);

  // The page with sequence 2 comes first although it lies further back. The three records with
  // sequence 9 follow by page offset and then by their place in the page. The directory, the tree
  // page and the VariableLeaf object are left out, and none of them raises the corrupt count.
  const Seen want{{{RecordKind::CommitRoot, 2, 2, early, "early"},
                   {RecordKind::Symlink, 1, 9, late, "late"},
                   {RecordKind::Delete, 7, 9, same, "d"},
                   {RecordKind::CommitAuth, 9, 9, same, "a"}},
                  0};
  EXPECT_EQ(scan(b.image(), key), want);
  // Read in small pieces, the image gives the same records.
  TrickleImage trickle(b.image(), 100);
  EXPECT_EQ(scan(trickle, key), want);
  EXPECT_GT(trickle.reads, 10u);
}

TEST_F(PageScannerTest, CountsWhatDoesNotReadAndGoesOnBehindIt) {
  struct Case {
    std::string name;
    // The second argument is the offset of the middle page, so a case can damage that page and
    // check that its neighbours on both sides survive.
    std::function<void(std::vector<uint8_t>&, uint64_t second)> damage;
    size_t records;
    uint64_t corrupt;
  };
  // A page body starts 96 bytes in, so at + 100 lies in the body and at + 20 in the header. A body
  // length of 0x7fffffff runs past the end. One of 9 MiB does not once the image has grown by 10
  // MiB, so there the size itself rules the page out. The cut keeps 120 of the last page's 1024
  // bytes: its header and 24 bytes of body.
  const Case cases[] = {
      {"an intact image", [](std::vector<uint8_t>&, uint64_t) {}, 3, 0},
      {"a flipped body byte fails the seal of that page alone",
       [](std::vector<uint8_t>& image, uint64_t at) { image[at + 100] ^= 1; }, 2, 1},
      {"a flipped header byte fails its checksum",
       [](std::vector<uint8_t>& image, uint64_t at) { image[at + 20] ^= 1; }, 2, 1},
      {"a body length reaching past the end hides nothing behind it",
       [](std::vector<uint8_t>& image, uint64_t at) {
         crypto::store_u32(image.data() + at + kPageBodyLengthField, 0x7fffffff);
       },
       2, 1},
      {"a body length beyond any page is no page",
       [](std::vector<uint8_t>& image, uint64_t at) {
         crypto::store_u32(image.data() + at + kPageBodyLengthField, 9 << 20);
         image.resize(image.size() + (10 << 20), 0);
       },
       2, 1},
      {"a cut through the last page counts that page",
       [](std::vector<uint8_t>& image, uint64_t) { image.resize(image.size() - 1024 + 120); }, 2,
       1},
  };
  for (const Case& c : cases) {
    // The damage is done in place, so the image is built anew for each case.
    ImageBuilder b(key);
    b.record(1, kSymlink, 1, "first");
    const uint64_t second = b.record(2, kSymlink, 2, std::string(600, 's'));
    b.record(3, kSymlink, 3, "third");
    c.damage(b.image(), second);
    const Seen seen = scan(b.image(), key);
    EXPECT_EQ(seen.records.size(), c.records) << c.name;
    EXPECT_EQ(seen.corrupt, c.corrupt) << c.name;
  }
}

TEST_F(PageScannerTest, TheIdOfADamagedHeaderComesFromTheKeyDirectory) {
  ImageBuilder b(key);
  b.key_directory(test_id());
  b.record(1, kSymlink, 1, "one");
  b.record(2, kSymlink, 2, "two");
  const std::vector<uint8_t> intact = b.image();

  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t records;
    uint64_t corrupt;
  };
  // The directory is the first page built, so it starts right behind the file header.
  auto find_directory = [](std::vector<uint8_t>& image) {
    return image.begin() + static_cast<ptrdiff_t>(kFileHeaderSize);
  };
  // Byte 70 is inside the checksum at 64 to 95, so the id can still be read although the header
  // fails. With header and directory both zeroed no id is left to open the two records with, and
  // both count as corrupt. The wiped directory has lost its magic and is not counted itself.
  const Case cases[] = {
      {"a checksum fault leaves the id bytes standing",
       [](std::vector<uint8_t>& image) { image[70] ^= 1; }, 2, 0},
      {"a zeroed header: the directory names the id",
       [](std::vector<uint8_t>& image) { std::fill_n(image.begin(), kFileHeaderSize, 0); }, 2, 0},
      {"a zeroed header and directory: nothing sealed opens",
       [&](std::vector<uint8_t>& image) {
         std::fill_n(image.begin(), kFileHeaderSize, 0);
         std::fill_n(find_directory(image), 600, 0);
       },
       0, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = intact;
    c.damage(image);
    MemoryImage memory(image);
    auto scanner = PageScanner::create(memory, key);
    ASSERT_TRUE(scanner);
    // The right id must be found in exactly those cases that also give records.
    EXPECT_EQ(scanner->tarnel_id() == test_id(), c.records != 0) << c.name;
    const Seen seen = scan(image, key);
    EXPECT_EQ(seen.records.size(), c.records) << c.name;
    EXPECT_EQ(seen.corrupt, c.corrupt) << c.name;
  }
}

TEST_F(PageScannerTest, AWrongKeyOpensNothingSealed) {
  ImageBuilder b(key);
  b.key_directory(test_id());
  b.record(1, kSymlink, 1, "one");
  b.secure_node(2);
  const Seen seen = scan(b.image(), pattern(32, 4));
  EXPECT_TRUE(seen.records.empty());
  // The directory decodes without a key and is no record; both sealed pages fail.
  EXPECT_EQ(seen.corrupt, 2u);
}

TEST_F(PageScannerTest, ShortImagesHoldNoPages) {
  ImageBuilder b(key);
  // Neither an empty image nor a bare header holds a page, and neither counts as corrupt.
  EXPECT_EQ(scan(std::span(b.image()).first(0), key), Seen{});
  EXPECT_EQ(scan(b.image(), key), Seen{});
  // 192 bytes: one position, 96, is looked at; a page magic there with a short body counts.
  std::vector<uint8_t> image = b.image();
  image.resize(192, 0);
  std::memcpy(image.data() + 96, kPageMagic.data(), kPageMagic.size());
  // The body length stays zero from the resize, so the extent is 96 and the page just fits into
  // the image. It is offered, cannot be read, and so counts.
  crypto::store_u32(image.data() + 96 + kPageHeaderLengthField, 96);
  EXPECT_EQ(scan(image, key).corrupt, 1u);
  // One byte less and no whole page header fits at 96, so the same magic is no longer counted.
  image.resize(191);
  EXPECT_EQ(scan(image, key), Seen{});
}

TEST_F(PageScannerTest, PointReadersTakeThePageAtTheOffsetAsGiven) {
  ImageBuilder b(key);
  std::vector<PageObject> objects;
  objects.push_back(object(kSymlink, 4, bytes_of("link")));
  objects.push_back(object(kRoot, 5, bytes_of("root")));
  const uint64_t at = b.page(3, std::move(objects));
  const uint64_t node = b.secure_node(4);
  MemoryImage memory(b.image());
  auto scanner = PageScanner::create(memory, key).value();

  // record_at takes the first object of the page. The second is reached by its id or, being a
  // commit root, by its kind.
  auto first = scanner.record_at(at);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->place, (RecordPlace{3, 1024, at, 4, RecordKind::Symlink}));
  EXPECT_EQ(std::string(first->payload.span().begin(), first->payload.span().end()), "link");
  auto second = scanner.record_object_at(at, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->place.kind, RecordKind::CommitRoot);
  EXPECT_EQ(scanner.commit_root_payload_at(at)->size(), 4u);

  // A page that reads well but lacks the id or kind asked for gives CorruptRecord. An offset where
  // no page can be read, one byte off or 50 bytes before the end, gives Truncated: the reader does
  // not search onwards for the next page.
  EXPECT_EQ(scanner.record_object_at(at, 6).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(scanner.commit_auth_payload_at(at).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(scanner.record_object_at(at + 1, 4).error().kind(), ErrorKind::Truncated);
  EXPECT_EQ(scanner.record_at(b.image().size() - 50).error().kind(), ErrorKind::Truncated);

  // The caller lists the kinds it will take. The node is a VariableLeaf with six payload bytes, so
  // asking for FormLeaf refuses the same page that has just opened.
  auto secret = scanner.secure_object_payload_at(node, {ObjectKind::VariableLeaf});
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->len(), 6u);
  EXPECT_EQ(scanner.secure_object_payload_at(node, {ObjectKind::FormLeaf}).error().kind(),
            ErrorKind::CorruptRecord);
  // A tree page is no record.
  EXPECT_EQ(scanner.record_at(node).error().kind(), ErrorKind::CorruptRecord);
}

}  // namespace
}  // namespace tarnel::file_format
