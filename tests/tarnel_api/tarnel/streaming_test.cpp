// Streaming content piece by piece, byte ranges, single-file extraction to the host, and the
// small helpers behind them.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/tarnel/streaming.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;
using toc::FileChunk;
using toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{7, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint64_t kMiB = 1048576;

// The value() call throws on text that from_api rejects, so a mistyped path ends the test right
// there instead of passing a bad path on.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Deterministic test bytes. The low byte of i * 131 repeats every 256 positions, so i >> 9 is
// mixed in to tell one 512-byte block from the next, and the seed tells files apart. With seed 1,
// index 0 gives 1 and index 512 gives 0 ^ 1 ^ 1 = 0.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9) ^ seed);
  return v;
}

// Copies the buffer into a plain vector so that EXPECT_EQ can compare it with the expected bytes.
std::vector<uint8_t> bytes_of(const page_api::ZeroizingBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

// A chunk for the layout tests, with no stored data behind it. Each number in pages becomes the
// first field of one segment, and the tests look for that number again as the storage position; no
// pages means no segments.
FileChunk fake_chunk(uint64_t offset, uint64_t length, std::vector<uint64_t> pages = {}) {
  FileChunk c{P("/f"), offset, length, 0, 0, 0, 0, 0, {}, {}};
  for (uint64_t p : pages)
    c.segments.push_back({p, 4096, 1, 0, length});
  return c;
}

// Chunks are kept in the order given. Callers pass them out of file order on purpose, so the code
// under test has to sort them by offset itself.
TocEntry file_entry(const std::string& path, uint64_t size, std::vector<FileChunk> chunks) {
  return TocEntry{P(path), std::move(chunks), size, 0, 0, 0, 0600, false, TocEntryKind::File};
}

// An owned copy of what one ContentStreamView showed, so that tests can inspect it after the
// visitor has returned. The position is empty for zero gaps and for pending files.
struct Piece {
  std::optional<uint64_t> position;
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool zero_gap = false;
  std::vector<uint8_t> bytes;
};

// Reads each piece to its end through a small buffer, as a host would.
Result<std::vector<Piece>> stream(const Tarnel& t, bool storage_order) {
  std::vector<Piece> pieces;
  // The visitor drains view.reader completely before it returns, and a read error is handed back
  // as its Status, which ends the stream.
  auto r = t.stream_content(storage_order, [&](ContentStreamView& view) -> Status {
    Piece p{view.storage_position, view.path.text(), view.offset, view.length, view.zero_gap, {}};
    // Deliberately smaller than most of the fixture's files: the 3000 bytes of /a need at least
    // three reads, so the reader has to keep its place between calls.
    std::array<uint8_t, 1000> buffer{};
    for (;;) {
      auto n = files::read_next_chunk(view.reader, buffer);
      if (!n) return std::unexpected(n.error());
      // A read of 0 bytes marks the end of the piece, not an error.
      if (*n == 0) break;
      p.bytes.insert(p.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
    // Reached once the piece has been read to its end, so a piece whose read failed is not
    // recorded.
    pieces.push_back(std::move(p));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return pieces;
}

// Committed small files /a and /b (one shared frame), a 4 MiB + 100 file /big in three
// chunks, /sparse that keeps the first and last chunk of /big with gaps, an empty file, a
// pending file /p, a directory and a symlink.
struct Fixture {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  // The expected plain bytes by path. It has to stay in step with the archive: add() updates both,
  // while /sparse, which is put in by hand, gets its bytes by hand too.
  std::map<std::string, std::vector<uint8_t>> content;

  // The order matters. What is added before commit() gets stored chunks with positions, /sparse
  // can only borrow chunks of /big that exist by then, and /p has to come after the commit to
  // remain pending.
  Fixture() {
    add("/a", pattern(3000, 1));
    add("/b", pattern(700, 2));
    add("/big", pattern(4 * kMiB + 100, 3));
    add("/e", {});
    EXPECT_TRUE(t.create_dir(P("/dir"), false));
    EXPECT_TRUE(t.add_symlink(P("/link"), P("/a"), false));
    EXPECT_TRUE(t.commit());
    // Taken by value, because put_entry below changes the table this entry comes from.
    TocEntry big = t.entries().at(P("/big"));
    // The pieces are 2 MiB, 2 MiB and 100 bytes. /sparse uses the first and the last and leaves
    // the middle one out.
    EXPECT_EQ(big.chunks.size(), 3u);
    // Chunks at 0 and 4 MiB of /big; [2 MiB, 4 MiB) and the last 50 bytes are holes.
    TocEntry sparse = file_entry("/sparse", 4 * kMiB + 150, {big.chunks[2], big.chunks[0]});
    // The entry goes straight into the table without any data being written: /sparse points at the
    // same stored chunks as /big. Its list is last chunk first, so the readers must order it.
    t.put_entry(sparse);
    // Starting from zeros gives both holes their expected content; the two copies then fill in the
    // ranges the chunks cover.
    std::vector<uint8_t> s(4 * kMiB + 150, 0);
    std::copy_n(content["/big"].begin(), 2 * kMiB, s.begin());
    std::copy_n(content["/big"].begin() + 4 * kMiB, 100, s.begin() + 4 * kMiB);
    content["/sparse"] = s;
    add("/p", pattern(500, 4));  // stays pending
  }
  void add(const std::string& path, std::vector<uint8_t> data) {
    // The archive gets the data first, since the next line moves it away. The mode 0640 is what
    // the Permissions test expects to read back for /a.
    EXPECT_TRUE(t.add_file_with_permissions(P(path), data, 0640, false));
    content[path] = std::move(data);
  }
};

// The items must cover [0, size) in offset order without overlap. In the 40-byte case the chunks
// at 20 and 0 are sorted, the holes 10..20 and 30..40 become gaps, and each chunk takes the lowest
// page of its segments, 4096 out of {9000, 4096}. A chunk of length 0 yields no item but still
// splits the gap around it, giving 0..5 and 5..10.
TEST(StreamPieces, FileTilesIntoChunksAndGaps) {
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<FileChunk> chunks;
    // (offset, length, zero gap, storage position or 0 for none)
    std::vector<std::array<uint64_t, 4>> want;
  } cases[] = {
      {"two chunks of a 40-byte file",
       40,
       {fake_chunk(20, 10, {9000, 4096}), fake_chunk(0, 10, {512})},
       {{0, 10, 0, 512}, {10, 10, 1, 0}, {20, 10, 0, 4096}, {30, 10, 1, 0}}},
      {"size 0", 0, {}, {}},
      {"no chunks", 50, {}, {{0, 50, 1, 0}}},
      {"a chunk of length 0 after a gap",
       20,
       {fake_chunk(5, 0), fake_chunk(10, 10, {77})},
       {{0, 5, 1, 0}, {5, 5, 1, 0}, {10, 10, 0, 77}}},
      {"a chunk without segments", 10, {fake_chunk(0, 10)}, {{0, 10, 0, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<ContentStreamItem> out;
    ASSERT_TRUE(files::collect_content_stream_items(file_entry("/f", c.size, c.chunks), out))
        << c.what;
    // Fatal on purpose, because the loop below indexes want by the position in out.
    ASSERT_EQ(out.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].offset, c.want[i][0]) << c.what << " piece " << i;
      EXPECT_EQ(out[i].length, c.want[i][1]) << c.what << " piece " << i;
      EXPECT_EQ(out[i].zero_gap, c.want[i][2] == 1) << c.what << " piece " << i;
      // An item carries a chunk exactly when it is not a gap, even if that chunk has no segments
      // and so no position.
      EXPECT_EQ(out[i].chunk.has_value(), c.want[i][2] == 0) << c.what << " piece " << i;
      EXPECT_EQ(out[i].storage_position.value_or(0), c.want[i][3]) << c.what << " piece " << i;
      EXPECT_EQ(out[i].file_size, c.size);
    }
  }
  // Overlap, a chunk ending past the size, a chunk starting past it.
  for (auto chunks :
       {std::vector<FileChunk>{fake_chunk(0, 10), fake_chunk(5, 10)},
        std::vector<FileChunk>{fake_chunk(0, 30)}, std::vector<FileChunk>{fake_chunk(30, 0)}}) {
    std::vector<ContentStreamItem> out;
    // With size 25, [0, 10) and [5, 15) overlap, 0 + 30 runs past the end, and offset 30 lies past
    // it even though that chunk holds no bytes. All three are refused as corrupt instead of being
    // trimmed.
    auto r = files::collect_content_stream_items(file_entry("/f", 25, chunks), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  }
}

// False only when the sorted chunks meet end to end and finish exactly at the size. Chunks ending
// at 25 of 30 leave a tail, and 0..10 followed by 12..25 leaves a hole although it ends at the
// size. An overlap such as 0..10 with 8..25 also counts as sparse here, where the item collector
// reports an error.
TEST(StreamPieces, SparseRanges) {
  struct Case {
    uint64_t size;
    std::vector<FileChunk> chunks;
    bool sparse;
  } cases[] = {
      {25, {fake_chunk(10, 15), fake_chunk(0, 10)}, false},
      {30, {fake_chunk(0, 10), fake_chunk(10, 15)}, true},
      {25, {fake_chunk(0, 10), fake_chunk(12, 13)}, true},
      {25, {fake_chunk(0, 10), fake_chunk(8, 17)}, true},
      {0, {}, false},
      {5, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::entry_has_sparse_ranges(file_entry("/f", c.size, c.chunks)), c.sparse)
        << "size " << c.size << ", " << c.chunks.size() << " chunks";
  }
}

TEST(Streaming, PathOrderVisitsEachFileInFileOrder) {
  Fixture f;
  auto pieces = stream(f.t, false).value();
  std::map<std::string, std::vector<uint8_t>> rebuilt;
  std::vector<std::string> order;
  for (const auto& p : pieces) {
    ASSERT_EQ(p.bytes.size(), p.length) << p.path;
    auto& file = rebuilt[p.path];
    // Each piece must start where the previous one of the same file ended; comparing with the
    // bytes gathered so far catches holes, repeats and swapped pieces alike.
    EXPECT_EQ(p.offset, file.size()) << p.path << ": pieces out of file order";
    if (p.zero_gap) {
      EXPECT_EQ(p.bytes, std::vector<uint8_t>(p.length, 0));
      EXPECT_FALSE(p.position);
    }
    file.insert(file.end(), p.bytes.begin(), p.bytes.end());
    // A path is noted when it differs from the one before, so a file whose pieces were interleaved
    // with another's would show up twice and fail the comparison below.
    if (order.empty() || order.back() != p.path) order.push_back(p.path);
  }
  // Every file once, contiguous, in path order; the empty file, directory and link not at all.
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/big", "/p", "/sparse"}));
  for (const auto& path : order)
    EXPECT_EQ(rebuilt[path], f.content[path]) << path;

  // /sparse: chunk, gap [2 MiB, 4 MiB), chunk, gap of 50; /p is one pending piece.
  std::vector<std::array<uint64_t, 3>> sparse;
  for (const auto& p : pieces) {
    if (p.path == "/sparse") sparse.push_back({p.offset, p.length, p.zero_gap ? 1u : 0u});
    if (p.path == "/p") {
      EXPECT_FALSE(p.position);
      EXPECT_FALSE(p.zero_gap);
      EXPECT_EQ(p.length, 500u);
    }
  }
  // The 2 MiB gap is the middle chunk of /big that /sparse leaves out. The last gap is the size 4
  // MiB + 150 less the data ending at 4 MiB + 100.
  EXPECT_EQ(
      sparse,
      (std::vector<std::array<uint64_t, 3>>{
          {0, 2 * kMiB, 0}, {2 * kMiB, 2 * kMiB, 1}, {4 * kMiB, 100, 0}, {4 * kMiB + 100, 50, 1}}));
}

TEST(Streaming, StorageOrderPutsChunksByPageThenGapsAndPendingFiles) {
  Fixture f;
  auto pieces = stream(f.t, true).value();
  // The inner map sorts by offset, so a file can be put together again even though its pieces
  // arrive in storage order.
  std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>> by_file;
  bool seen_unplaced = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    ASSERT_EQ(p.bytes.size(), p.length);
    by_file[p.path][p.offset] = p.bytes;
    // Once a piece without a position has been seen, no piece with one may follow.
    if (!p.position) {
      seen_unplaced = true;
    } else {
      EXPECT_FALSE(seen_unplaced) << "chunk piece after a gap or pending piece";
    }
    if (i == 0) continue;
    const Piece& q = pieces[i - 1];
    // Ties are ordered by path, then by offset. Two empty optionals compare equal, so gaps and
    // pending pieces are held to the same rule. The chunks that /big and /sparse share tie as
    // well, with /big first.
    if (p.position == q.position) {
      EXPECT_TRUE(q.path < p.path || (q.path == p.path && q.offset < p.offset));
    } else if (p.position && q.position) {
      EXPECT_LT(*q.position, *p.position);
    }
  }
  // /a and /b share their frame and so come together, /a first.
  size_t a = 0;
  for (; a < pieces.size() && pieces[a].path != "/a"; ++a) {
  }
  // Guards the access to a + 1 and also fails if /a was not found.
  ASSERT_LT(a + 1, pieces.size());
  EXPECT_EQ(pieces[a + 1].path, "/b");
  EXPECT_EQ(pieces[a].position, pieces[a + 1].position);
  for (const auto& [path, parts] : by_file) {
    std::vector<uint8_t> whole;
    for (const auto& [offset, bytes] : parts) {
      // With the parts sorted by offset, this shows that they leave no hole and do not overlap.
      EXPECT_EQ(offset, whole.size()) << path;
      whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(whole, f.content[path]) << path;
  }
}

TEST(Streaming, DamagedFileAndVisitorErrorsEndTheStream) {
  Fixture f;
  // A copy, since the table is changed by the next call while this entry's chunk is still needed
  // afterwards.
  const TocEntry a = f.t.entries().at(P("/a"));
  // /m sorts after /big and before /p: two overlapping copies of /a's chunk.
  f.t.put_entry(file_entry("/m", a.size, {a.chunks[0], a.chunks[0]}));

  std::vector<std::string> visited;
  auto record = [&](ContentStreamView& view) -> Status {
    visited.push_back(view.path.text());
    return {};
  };
  auto path_order = f.t.stream_content(false, record);
  ASSERT_FALSE(path_order);
  EXPECT_EQ(path_order.error().kind(), ErrorKind::CorruptRecord);
  ASSERT_FALSE(visited.empty());
  // In path order the files are laid out as the stream reaches them, so /a, /b and /big are
  // visited before /m fails, and nothing after it is.
  EXPECT_EQ(visited.back(), "/big");

  visited.clear();
  auto storage_order = f.t.stream_content(true, record);
  ASSERT_FALSE(storage_order);
  EXPECT_EQ(storage_order.error().kind(), ErrorKind::CorruptRecord);
  // Sorting by position needs the layout of every file first, so the same damage shows up before
  // the first visit.
  EXPECT_TRUE(visited.empty());

  // The visitor's own error ends the stream at once.
  f.t.put_entry(file_entry("/m", a.size, {a.chunks[0]}));
  int calls = 0;
  auto stopped = f.t.stream_content(false, [&](ContentStreamView&) -> Status {
    ++calls;
    return std::unexpected(Error::invalid_input("stop"));
  });
  ASSERT_FALSE(stopped);
  // The visitor's error comes back unchanged, not wrapped, and the count below shows that no
  // second piece was offered.
  EXPECT_EQ(stopped.error(), Error::invalid_input("stop"));
  EXPECT_EQ(calls, 1);
}

// The expected bytes are cut from the fixture's content with the clamping the method must do. For
// /sparse at 4 MiB - 5 with length 200, 155 bytes remain: 5 from the hole, 100 from the last chunk
// and 50 from the tail.
TEST(ReadRange, CutsAtTheSizeAndFillsGaps) {
  Fixture f;
  struct Case {
    const char* path;
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {"/sparse", 0, 0},
      {"/sparse", 4 * kMiB + 150, 10},
      {"/sparse", 5 * kMiB, 10},
      {"/sparse", 2 * kMiB - 5, 10},          // chunk end, then the hole
      {"/sparse", 4 * kMiB - 5, 200},         // hole, the last chunk, the tail, cut at the size
      {"/sparse", 1000, UINT64_MAX},          // saturating end
      {"/big", 2 * kMiB - 512 * 1024, kMiB},  // across two chunks
      {"/a", 100, 200},
      {"/p", 490, 100},  // pending
      {"/e", 0, 10},
  };
  for (const auto& c : cases) {
    const auto& whole = f.content[c.path];
    // An offset past the end becomes the size, which makes the expected range empty, not an error.
    const uint64_t from = std::min<uint64_t>(c.offset, whole.size());
    // Compares the length with what remains instead of adding first, because 1000 + UINT64_MAX
    // would wrap round.
    const uint64_t to = c.length > whole.size() - from ? whole.size() : from + c.length;
    std::vector<uint8_t> want(whole.begin() + static_cast<long>(from),
                              whole.begin() + static_cast<long>(to));
    auto got = f.t.read_file_range(P(c.path), c.offset, c.length);
    ASSERT_TRUE(got) << c.path << " " << c.offset << ": " << got.error().message();
    EXPECT_EQ(bytes_of(*got), want) << c.path << " " << c.offset << "+" << c.length;
  }
  for (const char* bad : {"/nope", "/dir", "/link"}) {
    // Even a range of length 0 needs a regular file, so the lookup cannot be skipped for empty
    // reads. /link is not followed to /a.
    auto r = f.t.read_file_range(P(bad), 0, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::not_found(bad));
  }
  // The root is refused as an invalid path, unlike a directory such as /dir, which is simply not
  // found as a file.
  EXPECT_EQ(f.t.read_file_range(TarnelPath::root(), 0, 1).error().kind(), ErrorKind::InvalidPath);
}

TEST(Permissions, AnyLiveEntryKind) {
  Fixture f;
  ASSERT_TRUE(f.t.set_permissions(P("/dir"), 0750));
  // The true here is the flag that file_entry leaves false. An entry carrying it must look absent,
  // even though it is in the table and has the mode 0600.
  f.t.put_entry(TocEntry{P("/gone"), {}, 5, 0, 0, 0, 0600, true, TocEntryKind::File});
  EXPECT_EQ(f.t.permissions(P("/a")), 0640u);
  EXPECT_EQ(f.t.permissions(P("/dir")), 0750u);
  EXPECT_EQ(f.t.permissions(P("/link")), 0777u);
  EXPECT_EQ(f.t.permissions(TarnelPath::root()), std::nullopt);
  EXPECT_EQ(f.t.permissions(P("/absent")), std::nullopt);
  EXPECT_EQ(f.t.permissions(P("/gone")), std::nullopt);
}

// A fresh host directory, removed with everything in it at the end.
struct HostDir {
  std::filesystem::path path;
  HostDir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string of its
    // own.
    std::string templ = (std::filesystem::temp_directory_path() / "tarnel-stream-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~HostDir() { std::filesystem::remove_all(path); }
  std::string at(const std::string& name) const { return (path / name).string(); }
  // Sorted because directory iteration has no fixed order. Names starting with a dot are listed
  // too, so a leftover temporary file would be noticed.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A file that cannot be opened yields an empty vector, the same as an empty file, so where that
// matters a separate check such as host_mode must show that the file exists.
std::vector<uint8_t> read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mode is set by chmod because the umask would trim a creation mode. It comes after the write,
// with the stream already closed, since writing to a file can clear its set-id bits.
void write_host(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// The mask keeps the set-id and sticky bits along with the permission bits, which the overwrite
// tests rely on.
mode_t host_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Covers a file with holes, a pending one, an empty one and a plain one. A new destination gets
// 0600 whatever the entry says: /a is stored with 0640.
TEST(ExtractFile, NewDestination) {
  Fixture f;
  HostDir dir;
  for (const char* path : {"/sparse", "/p", "/e", "/a"}) {
    // Adding 1 skips the leading slash, so /a is extracted to "outa".
    const std::string out = dir.at(std::string("out") + (path + 1));
    ASSERT_TRUE(f.t.extract_file_to(P(path), out, false)) << path;
    EXPECT_EQ(read_host(out), f.content[path]) << path;
    EXPECT_EQ(host_mode(out), 0600u) << path;
  }
  const std::string existing = dir.at("existing");
  write_host(existing, "keep", 0644);
  auto r = f.t.extract_file_to(P("/a"), existing, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::already_exists(existing));
  EXPECT_EQ(read_host(existing), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  // A dangling host symlink counts as something there; it is neither followed nor replaced.
  ASSERT_EQ(::symlink("nowhere", dir.at("dangling").c_str()), 0);
  EXPECT_EQ(f.t.extract_file_to(P("/a"), dir.at("dangling"), false).error().kind(),
            ErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(dir.at("nowhere")));

  // A failure leaves nothing behind: no destination, no temporary file.
  auto before = dir.names();
  EXPECT_EQ(f.t.extract_file_to(P("/nope"), dir.at("missing"), false).error(),
            Error::not_found("/nope"));
  auto no_parent = f.t.extract_file_to(P("/a"), dir.at("no/such/dir"), false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), ErrorKind::Io);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // message names the destination the caller gave, and the rest of it is the host's own text.
  EXPECT_EQ(no_parent.error().text().rfind("create " + dir.at("no/such/dir") + ": ", 0), 0u)
      << no_parent.error().text();
  EXPECT_EQ(dir.names(), before);
}

// Each host failure names the path it concerns, whichever step meets it.
TEST(ExtractFile, HostFailuresNameThePathTheyConcern) {
  Fixture f;
  HostDir dir;
  // The write failure is reported with the resolved path and the create failures with the path as
  // given; the two differ when the temporary directory is reached through a symlink.
  const std::string base = std::filesystem::canonical(dir.path).string();
  write_host(dir.at("plain"), "a file", 0600);
  // A tmpfs mounted for the length of the test. Mounting needs privileges, so a failure is only
  // recorded in ok, and the destructor then leaves the directory alone.
  struct Mount {
    std::string at;
    bool ok;
    Mount(std::string path, bool read_only) : at(std::move(path)) {
      std::filesystem::create_directory(at);
      // 64 KiB is far less than the 4 MiB + 100 of /big, so extracting it must run out of space
      // partway.
      ok = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0),
                   "size=64k") == 0;
    }
    ~Mount() {
      if (ok) ::umount2(at.c_str(), MNT_DETACH);
    }
  };
  // Both mounts are declared after dir and so are destroyed before it, which unmounts them before
  // HostDir removes the tree.
  const Mount read_only(dir.at("ro"), true);
  const Mount full(dir.at("full"), false);
  struct Case {
    const char* name;
    std::string destination;
    bool overwrite;
    bool needs_mount;
    std::string path;  // what the message names
    // The host text the message must end with. Left empty, the kind and the ending go unchecked
    // and only the path has to appear.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file in place of the parent", dir.at("plain/x"), false, false,
       "create " + dir.at("plain/x") + ": ", "Not a directory (os error 20)"},
      {"a file in place of the parent, overwriting", dir.at("plain/x"), true, false,
       dir.at("plain/x"), ""},
      {"a read-only file system", dir.at("ro/x"), false, true,
       "create " + dir.at("ro") + "/.tarnel-extract-file-", "Read-only file system (os error 30)"},
      {"a full file system", dir.at("full/x"), false, true,
       "write " + base + "/full/.tarnel-extract-file-", "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_mount && !(read_only.ok && full.ok)) continue;  // not privileged to mount
    auto r = f.t.extract_file_to(P("/big"), c.destination, c.overwrite);
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    // A substring search, since the temporary file's name goes on after the fixed part shown in
    // the table.
    EXPECT_NE(text.find(c.path), std::string::npos) << r.error().message();
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().diagnostic();
      EXPECT_TRUE(text.ends_with(": " + c.reason)) << text;
    }
  }
  // Nothing of the failed extractions stays behind.
  if (full.ok) {
    // The failed write had already created its temporary file on this mount, so an empty directory
    // shows that it was removed.
    EXPECT_TRUE(std::filesystem::is_empty(full.at));
  }
}

TEST(ExtractFile, OverwriteReplacesByRenameAndKeepsTheMode) {
  Fixture f;
  HostDir dir;
  const std::string dest = dir.at("dest");
  write_host(dest, "old content", 0640);
  // Opened before the extraction, this descriptor stays tied to the old file even after the name
  // has moved to a new one.
  const int held = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(f.t.extract_file_to(P("/sparse"), dest, true));
  EXPECT_EQ(read_host(dest), f.content["/sparse"]);
  EXPECT_EQ(host_mode(dest), 0640u);
  // The old file was replaced, not written over: the reader still sees the old bytes.
  char buf[32] = {};
  // 11 is the length of "old content". The zeroed buffer ends the string for the comparison below.
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf), "old content");
  ::close(held);

  // Onto a missing path: NotFound and nothing created.
  auto missing = f.t.extract_file_to(P("/a"), dir.at("absent"), true);
  EXPECT_EQ(missing.error(), Error::not_found(dir.at("absent")));
  // A failed read removes the temporary file and leaves the destination as it was.
  EXPECT_EQ(f.t.extract_file_to(P("/nope"), dest, true).error(), Error::not_found("/nope"));
  // The single name shows that neither the successful overwrite nor the two failed ones left a
  // temporary file behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"dest"});
  EXPECT_EQ(read_host(dest), f.content["/sparse"]);
}

// The old file's permission bits carry over to the new content; its set-id and sticky bits
// never do, or an extraction could hand a setuid bit to bytes nobody vetted.
TEST(ExtractFile, OverwriteKeepsPermissionBitsButNeverSetIdBits) {
  // The expected mode is the old one masked with 0777: 06711 becomes 0711, and 0604, which has no
  // special bits, stays as it is.
  struct Case {
    mode_t old_mode;
    mode_t expected;
  };
  for (const Case& c : {Case{04755, 0755}, Case{02750, 0750}, Case{01777, 0777}, Case{06711, 0711},
                        Case{0604, 0604}}) {
    SCOPED_TRACE(c.old_mode);
    Fixture f;
    HostDir dir;
    const std::string dest = dir.at("dest");
    write_host(dest, "old", c.old_mode);
    // Makes sure the host really kept the special bits; without them the check at the end would
    // prove nothing.
    ASSERT_EQ(host_mode(dest), c.old_mode);
    ASSERT_TRUE(f.t.extract_file_to(P("/a"), dest, true));
    EXPECT_EQ(read_host(dest), f.content["/a"]);
    EXPECT_EQ(host_mode(dest), c.expected);
  }
}
// A destination without a slash has no parent in its text, so the temporary file and the result
// must both land in the current directory, when overwriting and when creating.
TEST(ExtractFile, BareNameUsesTheCurrentDirectory) {
  Fixture f;
  HostDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  write_host("bare", "x", 0600);
  auto r = f.t.extract_file_to(P("/b"), "bare", true);
  auto fresh = f.t.extract_file_to(P("/a"), "fresh", false);
  // The current directory belongs to the whole process, so it is restored before the assertions. A
  // failed ASSERT returns at once and would leave later tests in a directory that HostDir has
  // removed.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(read_host(dir.at("bare")), f.content["/b"]);
  EXPECT_EQ(read_host(dir.at("fresh")), f.content["/a"]);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"bare", "fresh"}));
}

// The caller opens and closes the descriptor; the extraction only writes to it, with no temporary
// file or rename involved.
TEST(ExtractFile, WriterGetsTheWholeFile) {
  Fixture f;
  HostDir dir;
  const std::string out = dir.at("w");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(f.t.extract_file_to_writer(P("/big"), fd));
  ::close(fd);
  EXPECT_EQ(read_host(out), f.content["/big"]);
  // A descriptor that refuses writes is Io with the host's text and the file it reaches.
  const int ro = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor is open for reading only, so the first write fails. The error must still name a
  // file, although the call was given just a number.
  auto r = f.t.extract_file_to_writer(P("/a"), ro);
  ::close(ro);
  ASSERT_FALSE(r);
  // Compared with the canonical path, because the message names the resolved file and the
  // temporary directory may itself be reached through a symlink.
  EXPECT_EQ(r.error(), Error::io("write " + std::filesystem::canonical(out).string() +
                                 ": Bad file descriptor (os error 9)"));
}

}  // namespace
}  // namespace tarnel::engine
