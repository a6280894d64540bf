/*
 * Checks how PageCache holds, flushes, evicts and reloads pages, and at the end how SharedPageSet
 * drops old ones. The tests stage or insert pages built by page_at, flush them into an in-memory
 * store, then read them back and identify each by its fill byte. A second, empty cache is used
 * where a read has to come from the stored bytes and not from memory. Flushing and plain reading
 * share one content key and one id, while secure pages take a page key derived from that content
 * key. Hit, miss and size counters show which path a read took.
 */
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/storage/shared_page_set.h"

#include <gtest/gtest.h>

#include "support/fault_store.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/secure_page.h"

namespace tarnel::storage {
namespace {

using file_format::PageObject;
using file_format::PagePayload;

const std::vector<uint8_t> kContentKey(32, 7);
const TarnelId kId(TarnelId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

// Builds a page with one object whose payload repeats a single byte, so that fill_of can later
// tell which page came back.
DecodedPage page_at(uint64_t offset, uint8_t fill, size_t payload_len = 100) {
  DecodedPage p;
  p.page_offset = offset;
  p.write_sequence = 3;
  // Starting from uint64_t{9} keeps the sum 64 bits wide; a plain 9 + fill would be an int, which
  // braces refuse to narrow.
  p.objects.push_back(
      {PagePayload::plain(std::vector<uint8_t>(payload_len, fill)), uint64_t{9} + fill, 2});
  return p;
}

// Looks at the first byte only, so the page needs an object with a plain, non-empty payload; at(0)
// throws when there is no object.
uint8_t fill_of(const DecodedPage& p) {
  return (*p.objects.at(0).payload.plain_bytes())[0];
}

// Records every write so that tests can check what reached the store and in which order.
class RecordingStore final : public Storage {
 public:
  // One recorded call. The offset of a write is the one asked for, that of an append the one the
  // store returned, and zeros tells a zero fill from a sealed page.
  struct Op {
    char kind;  // 'w' write_at, 'a' append
    uint64_t offset, len;
    bool zeros;
    friend bool operator==(const Op&, const Op&) = default;
  };
  explicit RecordingStore(uint64_t initial_len) : mem(std::vector<uint8_t>(initial_len, 0xEE)) {}
  Status read_at_into(uint64_t o, std::span<uint8_t> b) override { return mem.read_at_into(o, b); }
  Status write_at(uint64_t o, std::span<const uint8_t> b) override {
    ops.push_back({'w', o, b.size(), all_zero(b)});
    return mem.write_at(o, b);
  }
  Result<uint64_t> append(std::span<const uint8_t> b) override {
    // The append runs before it is recorded because its offset is known only from the result.
    auto at = mem.append(b);
    ops.push_back({'a', *at, b.size(), all_zero(b)});
    return at;
  }
  Result<uint64_t> len() override { return mem.len(); }
  Status set_len(uint64_t len) override { return mem.set_len(len); }
  Status sync() override { return {}; }
  static bool all_zero(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  }
  MemoryStore mem;
  std::vector<Op> ops;
};

PageReadKey plain_key() {
  return PageReadKey::content_key(kContentKey);
}

TEST(PageCache, StagedPagesFlushInOffsetOrderAndReadBack) {
  MemoryStore store;
  PageCache cache(CacheMode::of_bytes(1 << 20));
  // Staged as 2048, 0, 1024 with fills 3, 1, 2. The store is still empty, so the virtual length is
  // the end of the furthest page: 2048 + 1024 = 3072.
  for (uint64_t o : {2048u, 0u, 1024u}) {
    cache.stage_decoded_page_with_policy(o, 1024, page_at(o, static_cast<uint8_t>(o / 1024 + 1)),
                                         false);
  }
  EXPECT_EQ(cache.virtual_len(0), 3072u);
  ASSERT_TRUE(cache.flush_dirty_pages(store, kId, kContentKey));
  EXPECT_EQ(store.bytes().size(), 3072u);
  EXPECT_TRUE(cache.dirty_offsets().empty());
  EXPECT_EQ(cache.entries(), 3u);  // kept as clean pages

  // Nothing is cached here, so the first read of each offset must open the sealed bytes and counts
  // as a miss; the repeat at 1024 is the single hit.
  PageCache fresh(CacheMode::automatic());
  for (uint64_t o : {0u, 1024u, 2048u}) {
    auto p = fresh.read_page(store, o, kId, false, plain_key());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(fill_of(*p), o / 1024 + 1);
    EXPECT_EQ(p->page_offset, o);
  }
  EXPECT_EQ(fresh.misses(), 3u);
  ASSERT_TRUE(fresh.read_page(store, 1024, kId, false, plain_key()));
  EXPECT_EQ(fresh.hits(), 1u);
  EXPECT_EQ(fresh.used(), 3072u);
  // Asking for the other kind of a cached page is refused and counts nothing.
  auto mixed = fresh.read_page(store, 1024, kId, true, plain_key());
  EXPECT_EQ(mixed.error(), Error::corrupt_record());
  EXPECT_EQ(fresh.hits(), 1u);
  EXPECT_EQ(fresh.misses(), 3u);
}

TEST(PageCache, SecondChanceEviction) {
  // The budget holds exactly two pages of 1024 bytes.
  PageCache cache(CacheMode::of_bytes(2048));
  MemoryStore store;
  for (uint64_t o : {0u, 1024u})
    cache.stage_decoded_page_with_policy(o, 1024, page_at(o, 1), false);
  ASSERT_TRUE(cache.flush_dirty_pages(store, kId, kContentKey));  // P1, P2 clean, in order
  // This hit marks the page at 0. Without it the page would be first in line to leave when the
  // next one is inserted.
  ASSERT_TRUE(cache.read_page(store, 0, kId, false, plain_key()));
  cache.insert_page_with_security(2048, page_at(2048, 3), 1024, false, false);
  EXPECT_TRUE(cache.contains(0));  // P1 had its second chance
  EXPECT_FALSE(cache.contains(1024));
  EXPECT_TRUE(cache.contains(2048));
  EXPECT_EQ(cache.used(), 2048u);
  // P1 lost its hit: the next insertion evicts it.
  cache.insert_page_with_security(3072, page_at(3072, 4), 1024, false, false);
  // The page at 2048 is unread as well, so this holds only if the spared page keeps its place
  // ahead of newer insertions.
  EXPECT_FALSE(cache.contains(0));
}

TEST(PageCache, DirtyFrontStopsEviction) {
  PageCache cache(CacheMode::of_bytes(2048));
  cache.stage_decoded_page_with_policy(0, 1024, page_at(0, 1), false);
  // Clean and therefore evictable, but it stands behind the dirty page at 0. Eviction stops at
  // that page instead of searching past it, so three pages stay.
  cache.insert_page_with_security(1024, page_at(1024, 2), 1024, false, false);
  cache.insert_page_with_security(2048, page_at(2048, 3), 1024, false, false);
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.used(), 3072u);  // above the budget: the dirty front ends eviction
  // Larger than the whole budget: returned to nobody, cached nowhere.
  cache.insert_page_with_security(8192, page_at(8192, 4), 4096, false, false);
  EXPECT_FALSE(cache.contains(8192));
}

TEST(PageCache, AStreamHoldsOnePageAndPushesOutNothingElse) {
  MemoryStore store;
  {
    // The writer only fills the store and is gone before the reads, so the cache under test starts
    // cold.
    PageCache writer(CacheMode::of_bytes(1 << 20));
    for (uint64_t o = 0; o < 5 * 1024; o += 1024) {
      writer.stage_decoded_page_with_policy(o, 1024, page_at(o, static_cast<uint8_t>(o / 1024 + 1)),
                                            false);
    }
    ASSERT_TRUE(writer.flush_dirty_pages(store, kId, kContentKey));
  }
  PageCache cache(CacheMode::of_bytes(1 << 20));
  // A page read as usual before the stream, and one staged in the stream's way.
  ASSERT_TRUE(cache.read_page(store, 0, kId, false, plain_key()));
  // The reads of 1024 and the first of 2048 miss; the second of 2048 finds the stream's page and
  // is the one hit counted below.
  for (uint64_t o : {1024u, 2048u, 2048u}) {
    auto p = cache.read_page_streamed(store, o, kId, plain_key());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(fill_of(**p), o / 1024 + 1);
  }
  EXPECT_FALSE(cache.contains(1024));  // the stream moved on from it
  EXPECT_TRUE(cache.contains(2048));   // read twice in a row: still the stream's page
  EXPECT_EQ(cache.hits(), 1u);
  // Staging over the stream's own page makes it dirty. When the stream moves on to 3072 it has to
  // leave this page behind, since the new content is not in the store yet.
  cache.stage_decoded_page_with_policy(2048, 1024, page_at(2048, 9), false);
  ASSERT_TRUE(cache.read_page_streamed(store, 0, kId, plain_key()));  // a hit: moves nothing
  ASSERT_TRUE(cache.read_page_streamed(store, 3072, kId, plain_key()));
  EXPECT_TRUE(cache.contains(0));
  EXPECT_TRUE(cache.is_dirty(2048));  // staged work is never the stream's to drop
  ASSERT_TRUE(cache.read_page_streamed(store, 4096, kId, plain_key()));
  EXPECT_FALSE(cache.contains(3072));
  // Left are the page at 0 from the ordinary read, the staged one at 2048 and the stream's current
  // one at 4096.
  EXPECT_EQ(cache.used(), 3u * 1024);
}

TEST(PageCache, ZeroFills) {
  PageCache cache;
  // A zero fill is kept as an offset and a length, apart from the cached pages, and is cancelled
  // only by a page staged at the same offset.
  cache.stage_zeroed_page(4096, 1024);
  cache.stage_zeroed_page(8192, 1024);
  cache.stage_decoded_page_with_policy(4096, 1024, page_at(4096, 1), false);
  EXPECT_EQ(cache.zero_fill(4096), std::nullopt);  // staging there cancels it
  cache.stage_decoded_page_with_policy(9216, 1024, page_at(9216, 1), false);
  EXPECT_EQ(cache.zero_fill(8192), 1024u);  // staging elsewhere does not
  // Zeroing a staged slot drops the page.
  cache.stage_zeroed_page(9216, 1024);
  EXPECT_FALSE(cache.contains(9216));
  EXPECT_FALSE(cache.is_dirty(9216));

  // One fill fits the store, one ends a byte past it: written and dropped, after the pages.
  RecordingStore store(10240);
  PageCache flush;
  flush.stage_zeroed_page(0, 1024);
  // Ends at 9217 + 1024 = 10241, one past the store's 10240 bytes. The flush skips the write,
  // which is why two operations are recorded and not three, but still forgets the fill.
  flush.stage_zeroed_page(9217, 1024);
  flush.stage_decoded_page_with_policy(2048, 1024, page_at(2048, 1), false);
  ASSERT_TRUE(flush.flush_dirty_pages(store, kId, kContentKey));
  ASSERT_EQ(store.ops.size(), 2u);
  EXPECT_EQ(store.ops[0], (RecordingStore::Op{'w', 2048, 1024, false}));
  EXPECT_EQ(store.ops[1], (RecordingStore::Op{'w', 0, 1024, true}));
  EXPECT_EQ(flush.zero_fill(9217), std::nullopt);
}

TEST(PageCache, GapBeforeAPageIsFilledInPiecesOfItsSize) {
  RecordingStore store(4096);
  PageCache cache;
  // The store ends at 4096, so 10000 - 4096 = 5904 bytes are missing before the page. They are
  // appended as 4096 + 1808 zeros, no piece being larger than the page itself.
  cache.stage_decoded_page_with_policy(10000, 4096, page_at(10000, 1), false);
  EXPECT_EQ(cache.virtual_len(4096), 14096u);
  ASSERT_TRUE(cache.flush_dirty_pages(store, kId, kContentKey));
  const std::vector<RecordingStore::Op> want = {
      {'a', 4096, 4096, true}, {'a', 8192, 1808, true}, {'a', 10000, 4096, false}};
  EXPECT_EQ(store.ops, want);
  // With nothing staged any more, the virtual length is just the store length passed in.
  EXPECT_EQ(cache.virtual_len(14096), 14096u);
}

TEST(PageCache, DisabledCachesOnlyStagedPages) {
  MemoryStore store;
  PageCache cache(CacheMode::disabled());
  // Staged pages are held even with caching disabled, because until the flush they exist nowhere
  // else.
  cache.stage_decoded_page_with_policy(0, 1024, page_at(0, 5), false);
  EXPECT_TRUE(cache.contains(0));
  ASSERT_TRUE(cache.flush_dirty_pages(store, kId, kContentKey));
  EXPECT_FALSE(cache.contains(0));  // every flushed page leaves
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(cache.read_page(store, 0, kId, false, plain_key()));
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.entries(), 0u);
}

TEST(PageCache, DiscardablePagesLeaveAfterTheirFlush) {
  MemoryStore store;
  PageCache cache;
  // The last argument marks the page as discardable. Only such pages are written by
  // flush_discardable_pages, so the store ends at 1024 and the page there stays dirty.
  cache.stage_decoded_page_with_policy(0, 1024, page_at(0, 1), true);
  cache.stage_decoded_page_with_policy(1024, 1024, page_at(1024, 2), false);
  cache.stage_zeroed_page(4096, 10);
  ASSERT_TRUE(cache.flush_discardable_pages(store, kId, kContentKey));
  EXPECT_FALSE(cache.contains(0));
  EXPECT_TRUE(cache.is_dirty(1024));
  EXPECT_EQ(cache.zero_fill(4096), 10u);  // untouched by this flush
  EXPECT_EQ(store.bytes().size(), 1024u);
}

TEST(PageCache, FailedFlushKeepsTheRestDirtyAndClearKeepsCounters) {
  // Fails the second write only. The page at 0 lands, the one at 1024 fails and the flush stops
  // before 2048; a later flush finds the store working again.
  auto store = test_support::FailingStore::over_bytes({}, test_support::FaultOp::Write, 2);
  PageCache cache;
  for (uint64_t o : {0u, 1024u, 2048u})
    cache.stage_decoded_page_with_policy(o, 1024, page_at(o, 1), false);
  auto r = cache.flush_dirty_pages(*store, kId, kContentKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(cache.is_dirty(0));
  EXPECT_TRUE(cache.is_dirty(1024));
  EXPECT_TRUE(cache.is_dirty(2048));
  // The next flush writes the rest where they belong.
  ASSERT_TRUE(cache.flush_dirty_pages(*store, kId, kContentKey));
  EXPECT_EQ(*store->len(), 3072u);

  // The page at 0 stayed cached as clean after its flush, so this is a hit, and the count outlives
  // clear().
  ASSERT_TRUE(cache.read_page(*store, 0, kId, false, plain_key()));
  cache.clear();
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.hits(), 1u);
}

TEST(PageCache, MissErrors) {
  MemoryStore store(std::vector<uint8_t>(2048, 0));
  PageCache cache;
  EXPECT_EQ(cache.read_page(store, 0, kId, false, plain_key()).error(), Error::corrupt_record());
  // Only 48 bytes remain after 2000, fewer than the 96 of a page header.
  EXPECT_EQ(cache.read_page(store, 2000, kId, false, plain_key()).error(), Error::truncated());
  EXPECT_EQ(cache.misses(), 2u);  // failed reads count too
  // A page header whose extent is above the secure maximum (96 + 200,000 bytes).
  std::vector<uint8_t> header(file_format::kPageMagic.begin(), file_format::kPageMagic.end());
  header.resize(96);
  header[12] = 96;
  // Little-endian 0x030D40 is 200,000. The store holds the header alone, so getting the limit
  // error and not a truncation shows that the size is refused before the body is read.
  header[44] = 0x40, header[45] = 0x0D, header[46] = 0x03;
  MemoryStore big(header);
  auto sk = page_api::SecureVec::try_from_slice(std::vector<uint8_t>(32, 1));
  auto secure = cache.read_page(big, 0, kId, true, PageReadKey::page_key(*sk));
  EXPECT_EQ(secure.error(), Error::security_limit("page body exceeds maximum page size"));
  // The wrong key form for the read.
  EXPECT_EQ(cache.read_page(big, 0, kId, false, PageReadKey::page_key(*sk)).error(),
            Error::corrupt_record());
  EXPECT_EQ(cache.entries(), 0u);
}

// Members initialise in declaration order, and page_key is derived from content_key, so
// content_key has to stay first.
struct SecureFixture {
  page_api::SecureVec content_key = *page_api::SecureVec::try_from_slice(kContentKey);
  page_api::SecureVec page_key = *file_format::derive_page_key_secure(content_key);
  page_api::SecureVec payload(size_t n, uint8_t fill) {
    return *page_api::SecureVec::try_from_slice(std::vector<uint8_t>(n, fill));
  }
};

TEST(PageCache, SecurePagesAppendAndReadBackInSecureMemory) {
  SecureFixture f;
  MemoryStore store(std::vector<uint8_t>(96, 0));
  PageCache cache(CacheMode::disabled());
  auto body = f.payload(300, 0x5A);
  auto at = cache.append_secure_single_object_page(store, {f.page_key, body, kId, 4, 77, 13});
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(*at, 96u);
  // A secure page takes 131072 bytes however small its body is, here 300.
  EXPECT_EQ(store.bytes().size(), 96u + 131072);
  auto p = cache.read_page(store, 96, kId, true, PageReadKey::page_key(f.page_key));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->objects.size(), 1u);
  EXPECT_TRUE(p->objects[0].payload.is_secure());
  EXPECT_EQ(p->objects[0].kind, 13);
  EXPECT_EQ(p->objects[0].id, 77u);
  // The bytes are compared inside the callback, so the test makes no copy of them in ordinary
  // memory.
  auto same = p->objects[0].with_payload([](std::span<const uint8_t> b) {
    return b.size() == 300 && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0x5A; });
  });
  EXPECT_TRUE(*same);

  // Kind 9 is refused on a secure page whatever its size. The 131000-byte payload fails because
  // the 96-byte header alone brings it to 131096, above 131072.
  for (auto [kind, len, want] :
       {std::tuple<uint8_t, size_t, Error>{9, 10, Error::corrupt_record()},
        {13, 131000, Error::security_limit("page body exceeds physical page size")}}) {
    auto payload = f.payload(len, 1);
    auto r = cache.append_secure_single_object_page(store, {f.page_key, payload, kId, 4, 1, kind});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(store.bytes().size(), 96u + 131072);  // nothing written
  }
}

TEST(PageCache, CachedSecurePagesStayWithinTheirLimit) {
  SecureFixture f;
  MemoryStore store;
  PageCache cache;  // the 128 MiB budget would take them all
  auto body = f.payload(64, 1);
  for (uint64_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(cache.append_secure_single_object_page(store, {f.page_key, body, kId, 1, i, 13}));
  }
  // The limit is 32 pages of 131072 bytes, 4 MiB, so of the 40 appended the first eight have left.
  EXPECT_EQ(cache.secure_used(), PageCache::kSecureBudget);
  EXPECT_EQ(cache.entries(), 32u);
  EXPECT_FALSE(cache.contains(0));  // the oldest went first
  EXPECT_TRUE(cache.contains(39 * 131072));
  auto copy = cache.try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->used(), cache.used());
  EXPECT_EQ(copy->entries(), 32u);
}

TEST(PageCache, StagedBodyIsSealedAsEncoded) {
  MemoryStore store;
  PageCache cache;
  DecodedPage page = page_at(0, 9, 5000);
  // Encoding and sizing come before the stage call, which moves both the page and its encoded body
  // away.
  auto body = file_format::encode_page_plaintext(page.objects);
  ASSERT_TRUE(body);
  auto size = file_format::page_size_for_encoded_body(*body);
  ASSERT_TRUE(size);
  cache.stage_decoded_page_with_policy(0, *size, std::move(page), false, std::move(*body));
  ASSERT_TRUE(cache.flush_dirty_pages(store, kId, kContentKey));
  PageCache reader;
  auto back = reader.read_page(store, 0, kId, false, plain_key());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(fill_of(*back), 9);
  EXPECT_EQ(back->objects[0].payload.len(), 5000u);
}

// The oldest shared pages leave once either budget is passed: bytes or pages.
TEST(SharedPageSet, OldestPagesLeaveOverEitherBudget) {
  // Each page carries 1000 payload bytes: three exceed the 2500-byte budget while two fit, and the
  // other set is limited by its count of two.
  auto shared = [](uint64_t offset) {
    return std::make_shared<const DecodedPage>(page_at(offset, 1, 1000));
  };
  SharedPageSet by_bytes(2500);
  SharedPageSet by_count(1 << 20, 2);
  for (uint64_t o : {0u, 1024u, 2048u}) {
    by_bytes.publish(o, shared(o));
    by_count.publish(o, shared(o));
  }
  for (SharedPageSet* set : {&by_bytes, &by_count}) {
    EXPECT_EQ(set->find(0), nullptr);
    EXPECT_NE(set->find(1024), nullptr);
    EXPECT_NE(set->find(2048), nullptr);
  }
  SharedPageSet small(999);
  small.publish(0, shared(0));  // larger than the whole budget: not kept
  EXPECT_EQ(small.find(0), nullptr);
}

}  // namespace
}  // namespace tarnel::storage
