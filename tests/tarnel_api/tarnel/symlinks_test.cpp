// Symlinks: pending targets, their records at commit, and reading them back.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;

// Runs symlinks through an in-memory container under one fixed key. A link starts as a pending
// entry without a record page, commit moves its target into a record, and the target is read back
// from the live handle or from one reopened out of the serialized bytes. Other tests plant entries
// by hand to show that a read checks whose record it has found, and check that a refused add
// leaves the entries as they were.
constexpr std::array<uint8_t, 32> kKey{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                       7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// The returned handle knows only what the image holds, so a read through it proves the target was
// stored. Callers commit first.
Tarnel reopen(const Tarnel& t) {
  return Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {}).value();
}

TEST(Symlinks, PendingTargetThenRecordAfterCommit) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/docs"), false));
  ASSERT_TRUE(t.add_symlink(P("/docs/link"), P("/nowhere/at/all"), false));
  // Targets are not resolved when a link is added: the link above points at nothing and this one
  // at itself.
  ASSERT_TRUE(t.add_symlink(P("/self"), P("/self"), false));
  const auto& link = t.entries().at(P("/docs/link"));
  EXPECT_EQ(link.kind, toc::TocEntryKind::Symlink);
  EXPECT_EQ(link.mode, 0777u);
  // Offset 0 marks an entry whose target has no record page yet; the commit below has to replace
  // it.
  EXPECT_EQ(link.record_page_offset, 0u);
  EXPECT_EQ(t.get_symlink_target(P("/docs/link")).value(), P("/nowhere/at/all"));
  ASSERT_TRUE(t.commit());

  // Both records share one page, each under its own object id.
  const auto& a = t.entries().at(P("/docs/link"));
  const auto& b = t.entries().at(P("/self"));
  EXPECT_NE(a.record_page_offset, 0u);
  EXPECT_EQ(a.record_page_offset, b.record_page_offset);
  EXPECT_EQ(a.record_page_length, b.record_page_length);
  EXPECT_NE(a.record_object_id, b.record_object_id);
  auto page = t.read_page(a.record_page_offset).value();
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].kind, uint8_t(file_format::ObjectKind::Symlink));

  Tarnel back = reopen(t);
  EXPECT_EQ(back.get_symlink_target(P("/docs/link")).value(), P("/nowhere/at/all"));
  EXPECT_EQ(back.get_symlink_target(P("/self")).value(), P("/self"));
  // The count is kept per page, not per record: two entries point at this one page, so it reads 2.
  EXPECT_EQ(back.space_state().record_ref_counts().at(a.record_page_offset), 2u);
}

TEST(Symlinks, Refusals) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  ASSERT_TRUE(t.add_symlink(P("/l"), P("/d"), false));
  auto root = TarnelPath::root();
  // The initializers run top to bottom against the same container before the loop checks any
  // result, so a refusal that changed something would disturb the later cases and the entry count.
  struct Case {
    const char* what;
    Status result;
    ErrorKind kind;
  } cases[] = {
      {"existing without replace", t.add_symlink(P("/l"), P("/x"), false),
       ErrorKind::AlreadyExists},
      {"missing with replace", t.add_symlink(P("/m"), P("/x"), true), ErrorKind::NotFound},
      {"root link", t.add_symlink(root, P("/x"), false), ErrorKind::InvalidPath},
      {"root target", t.add_symlink(P("/n"), root, false), ErrorKind::InvalidPath},
      {"missing parent", t.add_symlink(P("/no/l"), P("/x"), false), ErrorKind::NotFound},
      {"over a directory", t.add_symlink(P("/d"), P("/x"), true), ErrorKind::InvalidOperation},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.what;
  }
  // A directory gives the same error as a path that does not exist.
  EXPECT_EQ(t.get_symlink_target(P("/d")).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(t.get_symlink_target(P("/none")).error().kind(), ErrorKind::NotFound);
  // The refusals changed nothing.
  EXPECT_EQ(t.entries().size(), 2u);
  EXPECT_EQ(t.get_symlink_target(P("/l")).value(), P("/d"));
  // Replacing a pending symlink is a change of its target only.
  ASSERT_TRUE(t.add_symlink(P("/l"), P("/other"), true));
  EXPECT_EQ(t.get_symlink_target(P("/l")).value(), P("/other"));
}

TEST(Symlinks, RecordOfAnotherLinkIsCorrupt) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.add_symlink(P("/a"), P("/x"), false));
  ASSERT_TRUE(t.commit());
  // The copied entry still points at the record written for /a. Only its path differs, so the read
  // must compare the record with the entry that led to it.
  TocEntry forged = t.entries().at(P("/a"));
  forged.path = P("/b");
  t.put_entry(forged);
  EXPECT_EQ(t.get_symlink_target(P("/b")).error().kind(), ErrorKind::CorruptRecord);
  TocEntry bare = forged;
  // The page offset stays set, so this entry claims a record but names no object in the page.
  bare.record_object_id = 0;
  t.put_entry(bare);
  EXPECT_EQ(t.get_symlink_target(P("/b")).error().kind(), ErrorKind::CorruptRecord);
}

TEST(Symlinks, ManyLinksSpanSeveralPages) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  std::string long_target;
  // Fifteen components of 201 bytes each give a target of 3015 bytes; ninety of them come to
  // 271350 bytes of target text.
  for (int i = 0; i < 15; ++i)
    long_target += "/" + std::string(200, char('a' + i));
  for (int i = 0; i < 90; ++i) {
    ASSERT_TRUE(t.add_symlink(P("/l" + std::to_string(i)), P(long_target), false));
  }
  ASSERT_TRUE(t.commit());
  std::set<uint64_t> pages;
  // Every entry here is a symlink, so the set holds nothing but their record pages.
  for (const auto& [path, e] : t.entries())
    pages.insert(e.record_page_offset);
  EXPECT_GE(pages.size(), 2u);
  Tarnel back = reopen(t);
  for (int i = 0; i < 90; ++i) {
    EXPECT_EQ(back.get_symlink_target(P("/l" + std::to_string(i))).value(), P(long_target));
  }
}

}  // namespace
}  // namespace tarnel::engine
