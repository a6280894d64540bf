#include "tarnel_api/model/tarnel_path.h"

#include <gtest/gtest.h>

#include <string>

#include "tarnel_api/model/utf8.h"

namespace tarnel::model {
namespace {

// A path of n components of one letter each ("/a/a/...").
std::string components(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += "/a";
  return s;
}

TEST(TarnelPath, AcceptedAndRefusedTexts) {
  const std::string c255(255, 'c');
  // A 4096-byte path: "/" + 16 components of 255 bytes joined by "/" is 4096 bytes.
  std::string long_path;
  for (int i = 0; i < 16; ++i)
    long_path += "/" + c255;
  ASSERT_EQ(long_path.size(), 4096u);
  struct Case {
    std::string text;
    bool directory_form;
    bool accepted;
  } cases[] = {
      {"/a", false, true},
      {"/a/b.txt", false, true},
      {"/a b/c", false, true},
      {"/caf\xC3\xA9", false, true},
      {"/", false, false},
      {"/a/", false, false},
      {"//a", false, false},
      {"/a//b", false, false},
      {"a", false, false},
      {"", false, false},
      {"/./a", false, false},
      {"/a/..", false, false},
      {"/a:b", false, false},
      {"/a\\b", false, false},
      {"/a\tb", false, false},
      {std::string("/a\0b", 4), false, false},
      {"/a\x7F", false, false},
      {"/a\xC2\x85", false, false},          // U+0085
      {"/a\xC2\xAD", false, false},          // soft hyphen
      {"/a\xE2\x80\x8B", false, false},      // U+200B zero-width space
      {"/a\xE2\x80\xAE", false, false},      // U+202E right-to-left override
      {"/a\xEF\xB8\x8F", false, false},      // U+FE0F variation selector
      {"/a\xF3\xA0\x84\x80", false, false},  // U+E0100
      {"/a\xFF", false, false},              // not UTF-8
      {"/a\xED\xA0\x80", false, false},      // a surrogate
      {"/", true, true},
      {"/a/", true, true},
      {"/a///", true, true},
      {"//", true, false},
      {"///", true, false},
      {"", true, false},
      {"a/", true, false},
      {long_path, false, true},
      {long_path + "x", false, false},
      {long_path + "/", true, true},  // trailing "/" do not count
      {"/" + c255, false, true},
      {"/" + c255 + "c", false, false},
      {components(64), false, true},
      {components(65), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto built = TarnelPath::from_api(c.text, c.directory_form);
    EXPECT_EQ(built.has_value(), c.accepted);
    EXPECT_EQ(validate_tarnel_path(c.text, c.directory_form).has_value(), c.accepted);
    if (built) {
      EXPECT_EQ(built->text(), c.text);  // kept byte for byte, trailing "/" included
    } else {
      EXPECT_EQ(built.error().kind(), ErrorKind::InvalidPath);
      // The message names the text; bytes that are not UTF-8 show as U+FFFD.
      EXPECT_EQ(built.error().message(), "invalid tarnel path: " + utf8_lossy(c.text));
    }
  }
}

TEST(TarnelPath, InvalidUtf8IsNamedReadably) {
  EXPECT_EQ(utf8_lossy("/a\xFF\xC3\xA9"), "/a\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(TarnelPath::from_stored("/a\xFF", false).error().text(), "/a\xEF\xBF\xBD");
}

TEST(TarnelPath, NormalisationByApiAndStoredForms) {
  const std::string decomposed = "/cafe\xCC\x81";  // e + U+0301
  const std::string composed = "/caf\xC3\xA9";     // U+00E9
  auto api = TarnelPath::from_api(decomposed, false);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->text(), composed);

  auto stored = TarnelPath::from_stored(decomposed, false);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "invalid tarnel path: " + decomposed);
  EXPECT_FALSE(validate_stored_path(decomposed).has_value());
  EXPECT_TRUE(validate_stored_path(composed).has_value());
  EXPECT_EQ(canonicalize_stored_path(composed, false)->text(), composed);
  EXPECT_FALSE(canonicalize_stored_path("/a/", false).has_value());
  EXPECT_EQ(canonicalize_stored_path("/a/", true)->text(), "/a/");

  // A refusal of converted text names the converted form.
  auto refused = TarnelPath::from_api("/cafe\xCC\x81:", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "/caf\xC3\xA9:");
}

TEST(TarnelPath, FileFormRecheck) {
  auto dir = TarnelPath::from_api("/a/", true);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->as_file_path().error().message(), "invalid tarnel path: /a/");
  EXPECT_EQ(dir->file_path().error().message(), "invalid tarnel path: /a/");
  EXPECT_FALSE(TarnelPath::root().as_file_path().has_value());
  auto file = TarnelPath::from_api("/a", true);
  EXPECT_EQ(*file->as_file_path(), "/a");
  EXPECT_EQ(file->file_path()->text(), "/a");
}

TarnelPath dir_path(std::string_view text) {
  return *TarnelPath::from_api(text, true);
}

TEST(TarnelPath, Relations) {
  EXPECT_EQ(dir_path("/").descendant_prefix(), "/");
  EXPECT_EQ(dir_path("/a").descendant_prefix(), "/a/");
  EXPECT_EQ(dir_path("/a/").descendant_prefix(), "/a/");
  EXPECT_EQ(dir_path("/a///").descendant_prefix(), "/a/");

  struct Case {
    const char* path;
    const char* base;
    bool descendant;
    bool direct_child;
  } cases[] = {
      {"/a/b", "/a", true, true},  {"/a/b", "/a/", true, true},  {"/a/b/c", "/a", true, false},
      {"/a", "/a", false, false},  {"/a", "/", true, true},      {"/a/b", "/", true, false},
      {"/ab", "/a", false, false}, {"/a", "/a/b", false, false}, {"/", "/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.base);
    EXPECT_EQ(dir_path(c.path).is_descendant_of(dir_path(c.base)), c.descendant);
    EXPECT_EQ(dir_path(c.path).is_direct_child_of(dir_path(c.base)), c.direct_child);
  }
}

TEST(TarnelPath, ParentAndOrder) {
  auto top = dir_path("/a").parent();
  ASSERT_TRUE(top.has_value());
  EXPECT_FALSE(top->has_value());
  EXPECT_FALSE(TarnelPath::root().parent()->has_value());
  EXPECT_EQ(dir_path("/a/b").parent()->value().text(), "/a");
  EXPECT_EQ(dir_path("/a/b/c").parent()->value().text(), "/a/b");
  // The parent is what the text before the last "/" gives as a file path, or its refusal.
  for (std::string_view text :
       {"/a/b/", "/a/b//", "/\xC3\xA9t\xC3\xA9/x", "/a/\xC3\xA9/", "/a//", "/a/b/c//"}) {
    SCOPED_TRACE(text);
    auto path = TarnelPath::from_api(text, true);
    if (!path) continue;  // not a path at all
    auto parent = path->parent();
    auto expected = TarnelPath::from_api(text.substr(0, text.rfind('/')), false);
    ASSERT_EQ(parent.has_value(), expected.has_value());
    if (expected) {
      ASSERT_TRUE(parent->has_value());
      EXPECT_EQ(parent->value(), *expected);
    }
  }

  // Plain byte order: a space (0x20) sorts before "/" (0x2F), and non-ASCII after ASCII.
  EXPECT_LT(dir_path("/a b"), dir_path("/a/b"));
  EXPECT_LT(dir_path("/z"), dir_path("/\xC3\xA9"));
}

// Copies share their text, so they must behave as independent values: equal to each other and
// to a path made apart from the same text, and a moved-from path is an empty one, not a fault.
TEST(TarnelPath, CopiesAndMovesAreValues) {
  const TarnelPath a = dir_path("/docs/a");
  TarnelPath copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(dir_path("/docs/a"), a);
  EXPECT_EQ(copy <=> a, std::strong_ordering::equal);
  copy = dir_path("/docs/b");
  EXPECT_EQ(a.text(), "/docs/a");
  EXPECT_LT(a, copy);

  TarnelPath taken = std::move(copy);
  EXPECT_EQ(taken.text(), "/docs/b");
  EXPECT_EQ(copy.text(), "");  // NOLINT(bugprone-use-after-move): the state is defined
  EXPECT_EQ(copy.view().size(), 0u);
  EXPECT_LT(copy, a);
  EXPECT_NE(copy, a);
}

TEST(TarnelPath, SymlinkPaths) {
  EXPECT_TRUE(validate_symlink_paths("/l", "/docs/a").has_value());
  EXPECT_EQ(validate_symlink_paths("/l", "docs/a").error().text(), "docs/a");
  EXPECT_EQ(validate_symlink_paths("/l/", "x").error().text(), "/l/");
}

}  // namespace
}  // namespace tarnel::model
