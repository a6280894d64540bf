// Variables: the value rules, sensitivity, moves, and what commits, reopens, compactions and
// failed commits make of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
#include "support/fault_store.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;
using model::VariableName;
using model::VariableSensitivity;
using test_support::FailingStore;
using test_support::FaultOp;

// Drives variables through set, move, delete, commit, reopen and compaction, and compares the
// outcome with plain maps of expected text. Changes gather in a map in memory that is marked
// dirty; a commit writes them as a tree of pages, and a handle opened later loads that tree on its
// first read. Most checks therefore look twice, at the live handle and at one reopened from its
// bytes. Others measure the image itself to see which pages were appended, reused or wiped. The
// fault tests repeat one commit with a later write failing each time, until no write fails or the
// failure reaches the header.
constexpr std::array<uint8_t, 32> kKey{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                       7, 8, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4};
// A node of the variable tree takes one page of this size, so the size checks below count nodes by
// it.
constexpr uint64_t kPage = file_format::kSecurePageSize;

// A name given without a leading slash gets one: N("n") and N("/n") are the same variable, and its
// text is "/n". Expected maps and error texts therefore carry the slash.
VariableName N(const std::string& text) {
  return VariableName::create(text).value();
}

page_api::SecureString S(const std::string& text) {
  return page_api::SecureString::try_from_slice(text).value();
}

Tarnel fresh() {
  return Tarnel::create_with_options(kKey, {});
}

std::vector<uint8_t> image_of(const Tarnel& t) {
  return t.try_to_bytes().value();
}

// Takes only the serialized image from t, so the new handle has its own variable map, not yet
// loaded, and cannot see changes that t has not committed.
Tarnel reopen(const Tarnel& t) {
  auto back = Tarnel::open_bytes_with_key_options(image_of(t), kKey, {});
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
  return std::move(*back);
}

Tarnel reopen_bytes(const std::vector<uint8_t>& bytes) {
  auto back = Tarnel::open_bytes_with_key_options(bytes, kKey, {});
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
  return std::move(*back);
}

// The secret is lent to the callbacks as a view, so it is copied into a string before they return.
// A failed read and a missing variable both yield "<absent>", but the failed read is also recorded
// as a test failure.
std::string secret_text(const TarnelCore& t, const VariableName& name) {
  auto got = t.with_secret_variable(name, [](const page_api::SecureString& s) {
    return s.with_text([](std::string_view v) { return std::string(v); }).value();
  });
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return got && *got ? **got : std::string("<absent>");
}

// Every variable as "N=text" or "S=text", for comparing whole states.
std::map<std::string, std::string> snapshot(const TarnelCore& t) {
  std::map<std::string, std::string> out;
  auto list = t.list_variables();
  EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().message());
  if (!list) return out;
  for (const auto& [name, sensitivity] : *list) {
    // The stored sensitivity has to pick the accessor, because the plain getter refuses a secret
    // and the secret one refuses a plain value.
    if (sensitivity == VariableSensitivity::Secret) {
      out[name.text()] = "S=" + secret_text(t, name);
    } else {
      out[name.text()] = "N=" + t.get_variable(name).value().value();
    }
  }
  return out;
}

// Compares the exact text as well as the kind, since several refusals share a kind. The ASSERT
// leaves only this helper, so the calling test goes on after a mismatch.
template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().text(), text);
}

TEST(Variables, ValueRulesAcceptTheLargestStorableValueAndRefuseTheRest) {
  // What one leaf holds besides the value: the node header and the entry's key and lengths.
  const uint64_t largest_plain = toc::kMaxStorableVariableBytes - (7 + 2);
  // A secret entry takes one byte more than a plain one, so its largest value is one byte shorter.
  const uint64_t largest_secret = toc::kMaxStorableVariableBytes - (8 + 2);
  // An empty kind means that the value must be accepted, committed and read back.
  struct Case {
    std::string value;
    bool secret;
    std::optional<ErrorKind> kind;
    std::string text;
  };
  const std::string control = "variable value contains unsupported control characters";
  const std::string too_big = "variable entry exceeds maximum page size";
  // Sizes are tried on both sides of the leaf limit, and one byte past 1048576 to show that this
  // cap reports its own text. Control characters are judged by code point, not by byte: C2 85 is
  // U+0085 and is refused, while C2 A0 is U+00A0 and passes. Tab, CR and LF are the accepted
  // exceptions. The strings with a NUL give their length, because a bare literal would end at it.
  const std::vector<Case> cases = {
      {std::string(largest_plain, 'p'), false, std::nullopt, ""},
      {std::string(largest_plain + 1, 'p'), false, ErrorKind::SecurityLimitExceeded, too_big},
      {std::string(largest_secret, 's'), true, std::nullopt, ""},
      {std::string(largest_secret + 1, 's'), true, ErrorKind::SecurityLimitExceeded, too_big},
      {std::string(1048577, 'x'), false, ErrorKind::SecurityLimitExceeded,
       "variable value exceeds 1048576 bytes"},
      {std::string(1048577, 'x'), true, ErrorKind::SecurityLimitExceeded,
       "variable value exceeds 1048576 bytes"},
      {"", false, std::nullopt, ""},
      {"tab\tcr\rlf\n", false, std::nullopt, ""},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", true, std::nullopt, ""},
      {std::string("a\0b", 3), false, ErrorKind::InvalidInput, control},
      {std::string("a\0b", 3), true, ErrorKind::InvalidInput, control},
      {"bell\x07", false, ErrorKind::InvalidInput, control},
      {"vt\x0b", true, ErrorKind::InvalidInput, control},
      {"esc\x1b", false, ErrorKind::InvalidInput, control},
      {"del\x7f", false, ErrorKind::InvalidInput, control},
      {"nel\xc2\x85", true, ErrorKind::InvalidInput, control},
      {"\xff", true, ErrorKind::SecurityLimitExceeded, "secure string is not valid utf-8"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    Tarnel t = fresh();
    // A committed variable gives each case a clean starting point, so a dirty map after a refusal
    // could only come from the refused call.
    ASSERT_TRUE(t.set_variable(N("keep"), "kept"));
    ASSERT_TRUE(t.commit());
    Status r;
    if (c.secret) {
      // The bytes go in through a SecureVec, so that the invalid UTF-8 case reaches the setter and
      // is refused there.
      auto bytes = page_api::SecureVec::try_from_slice(
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.value.data()),
                                                c.value.size()))
                       .value();
      r = t.set_secret_variable(N("v"), page_api::SecureString(std::move(bytes)));
    } else {
      r = t.set_variable(N("v"), c.value);
    }
    if (c.kind) {
      expect_error(r, *c.kind, c.text);
      EXPECT_FALSE(t.variables().dirty());
      EXPECT_EQ(t.variable_sensitivity(N("v")).value(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // An accepted value always commits, and reads back as it was.
    ASSERT_TRUE(t.commit());
    Tarnel back = reopen(t);
    if (c.secret) {
      EXPECT_EQ(secret_text(back, N("v")), c.value);
    } else {
      EXPECT_EQ(back.get_variable(N("v")).value(), c.value);
    }
  }
}

TEST(Variables, SensitivityIsFixedUntilTheVariableIsDeleted) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.set_secret_variable(N("s"), S("hidden")));
  // Set with a slash and addressed below without one, so the refusals also prove that both
  // spellings reach the same variable.
  ASSERT_TRUE(t.set_variable(N("/n"), "shown"));
  expect_error(t.get_variable(N("s")), ErrorKind::InvalidOperation,
               "variable is secret; use secret access");
  expect_error(t.set_variable(N("s"), "plain"), ErrorKind::InvalidOperation,
               "variable is secret; delete and recreate to change sensitivity");
  expect_error(t.set_secret_variable(N("n"), S("x")), ErrorKind::InvalidOperation,
               "variable is not secret; delete and recreate to change sensitivity");
  expect_error(t.with_secret_variable(N("n"), [](const page_api::SecureString&) { return 0; }),
               ErrorKind::InvalidOperation, "variable is not secret");
  // A missing name is a success holding an empty optional, and the callback must not run, since
  // there is no secret to lend it.
  bool called = false;
  auto absent = t.with_secret_variable(N("none"), [&](const page_api::SecureString&) {
    called = true;
    return 0;
  });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(t.get_variable(N("none")).value(), std::nullopt);
  EXPECT_EQ(t.variable_sensitivity(N("s")).value(), VariableSensitivity::Secret);
  EXPECT_EQ(t.variable_sensitivity(N("n")).value(), VariableSensitivity::Normal);
  EXPECT_EQ(secret_text(t, N("s")), "hidden");

  // Sensitivity survives the commit; deleting and setting again changes it.
  ASSERT_TRUE(t.commit());
  Tarnel back = reopen(t);
  // A handle reopened from bytes is given an owner signing key before it commits, here and
  // wherever else in these tests such a handle commits. A newly generated key will do.
  back.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  EXPECT_EQ(back.variable_sensitivity(N("s")).value(), VariableSensitivity::Secret);
  EXPECT_FALSE(back.set_variable(N("s"), "plain"));
  // No commit is needed between the delete and the set: removing the name from the map in memory
  // is enough to lift the restriction.
  ASSERT_TRUE(back.delete_variable(N("s")));
  ASSERT_TRUE(back.set_variable(N("s"), "plain now"));
  // The raw insert replaces whatever was there.
  ASSERT_TRUE(back.set_variable_value(
      N("n"), toc::VariableValue::secret(std::make_shared<const page_api::SecureString>(S("x")))));
  ASSERT_TRUE(back.commit());
  EXPECT_EQ(snapshot(reopen(back)),
            (std::map<std::string, std::string>{{"/n", "S=x"}, {"/s", "N=plain now"}}));
}

// Deleting is idempotent: an absent name is a success, but it must not mark the map dirty, or the
// next commit would have a tree to write for no change.
TEST(Variables, DeletingAnAbsentNameChangesNothing) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.set_variable(N("a"), "1"));
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.delete_variable(N("b")));
  EXPECT_FALSE(t.variables().dirty());
  ASSERT_TRUE(t.delete_variable(N("a")));
  EXPECT_TRUE(t.variables().dirty());
  EXPECT_TRUE(t.list_variables().value().empty());
}

TEST(Variables, MovesAreAllOrNothing) {
  using Moves = std::vector<std::pair<std::string, std::string>>;
  using State = std::map<std::string, std::string>;
  const State before{{"/a", "N=1"}, {"/b", "N=2"}, {"/c", "N=3"}, {"/s", "S=secret"}};
  // For a refused case, after equals before, so a single comparison covers both the result and the
  // absence of partial moves.
  struct Case {
    const char* what;
    Moves moves;
    std::optional<ErrorKind> kind;
    std::string text;
    State after;
  };
  // Targets are checked against the names left once all sources are taken out, which is what lets
  // a swap or a rotation work. In the rotation a=1, b=2, c=3 becomes a=3, b=1, c=2. A source moved
  // onto itself still occupies its name, so moving b to a is refused beside a to a. The last case
  // has a valid first pair, and a must still be in place after the second is refused. A moved
  // secret stays secret.
  const std::vector<Case> cases = {
      {"swap",
       {{"a", "b"}, {"b", "a"}},
       {},
       "",
       {{"/a", "N=2"}, {"/b", "N=1"}, {"/c", "N=3"}, {"/s", "S=secret"}}},
      {"rotation",
       {{"a", "b"}, {"b", "c"}, {"c", "a"}},
       {},
       "",
       {{"/a", "N=3"}, {"/b", "N=1"}, {"/c", "N=2"}, {"/s", "S=secret"}}},
      {"to a new name",
       {{"a", "/x/y"}, {"s", "t"}},
       {},
       "",
       {{"/b", "N=2"}, {"/c", "N=3"}, {"/t", "S=secret"}, {"/x/y", "N=1"}}},
      {"onto itself", {{"a", "a"}}, {}, "", before},
      {"nothing", {}, {}, "", before},
      {"repeated source",
       {{"a", "x"}, {"a", "y"}},
       ErrorKind::InvalidInput,
       "a variable cannot be moved more than once",
       before},
      {"repeated target", {{"a", "x"}, {"b", "x"}}, ErrorKind::AlreadyExists, "/x", before},
      {"missing source", {{"q", "r"}}, ErrorKind::NotFound, "variable /q", before},
      {"existing target", {{"a", "b"}}, ErrorKind::AlreadyExists, "/b", before},
      {"onto one that stays", {{"a", "a"}, {"b", "a"}}, ErrorKind::AlreadyExists, "/a", before},
      {"a later pair refused", {{"a", "x"}, {"c", "s"}}, ErrorKind::AlreadyExists, "/s", before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnel t = fresh();
    ASSERT_TRUE(t.set_variable(N("a"), "1"));
    ASSERT_TRUE(t.set_variable(N("b"), "2"));
    ASSERT_TRUE(t.set_variable(N("c"), "3"));
    ASSERT_TRUE(t.set_secret_variable(N("s"), S("secret")));
    ASSERT_TRUE(t.commit());
    std::vector<Variables::Move> moves;
    for (const auto& [from, to] : c.moves)
      moves.emplace_back(N(from), N(to));
    auto r = t.move_variables(moves);
    if (c.kind) {
      expect_error(r, *c.kind, c.text);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(snapshot(t), c.after);
    // Only a move that moved something has anything to commit.
    EXPECT_EQ(t.variables().dirty(), c.after != before);
    // Committing after a refusal too shows that no half-done move was waiting in the map to be
    // stored.
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(snapshot(reopen(t)), c.after);
  }
}

TEST(Variables, SurviveCommitReopenAndCompaction) {
  Tarnel t = fresh();
  EXPECT_TRUE(t.list_variables().value().empty());
  ASSERT_TRUE(t.set_variable(N("/app/user"), "ann"));
  ASSERT_TRUE(t.set_secret_variable(N("/app/password"), S("pw")));
  ASSERT_TRUE(t.set_variable(N("z"), "last"));
  ASSERT_TRUE(t.commit());
  const std::map<std::string, std::string> first{
      {"/app/password", "S=pw"}, {"/app/user", "N=ann"}, {"/z", "N=last"}};
  EXPECT_EQ(snapshot(t), first);
  // Read through a const handle: the first read loads the tree.
  const Tarnel back = reopen(t);
  // Opening reads no variables; the tree stays untouched until something asks for one.
  EXPECT_FALSE(back.variables().loaded());
  EXPECT_EQ(snapshot(back), first);
  EXPECT_TRUE(back.variables().loaded());

  // A commit that touches no variable leaves their tree where it was.
  const uint64_t root = t.commit_state().variable_root;
  ASSERT_TRUE(t.create_dir(TarnelPath::from_api("/d", false).value(), false));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.commit_state().variable_root, root);

  // One deletion, one replacement and one addition are left uncommitted, so the compaction has to
  // take its content from the map in memory and not from the last committed tree.
  ASSERT_TRUE(t.delete_variable(N("z")));
  ASSERT_TRUE(t.set_secret_variable(N("/app/password"), S("pw2")));
  ASSERT_TRUE(t.set_variable(N("uncommitted"), "too"));
  const std::map<std::string, std::string> second{
      {"/app/password", "S=pw2"}, {"/app/user", "N=ann"}, {"/uncommitted", "N=too"}};
  // Compaction carries uncommitted variables too.
  ASSERT_TRUE(t.compact());
  EXPECT_FALSE(t.variables().dirty());
  EXPECT_EQ(snapshot(reopen(t)), second);
  EXPECT_EQ(snapshot(t), second);
}

TEST(Variables, PlainAndSecretVariablesNeverShareALeaf) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.set_variable(N("a"), "plain"));
  ASSERT_TRUE(t.set_secret_variable(N("b"), S("secret")));
  ASSERT_TRUE(t.commit());
  // Two leaves and the node above them, though both would fit one leaf.
  const uint64_t size = image_of(t).size();
  // Three nodes take three pages, and the rest of the image has to fit in less than one more. A
  // shared leaf would need one node only and fall below the lower bound.
  EXPECT_GE(size, 3 * kPage);
  EXPECT_LT(size, 4 * kPage);
}

TEST(Variables, AFileCompactionCarriesThemIntoTheNewFile) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory; the
  // removal below clears what an earlier process with the same id may have left.
  const fs::path dir =
      fs::temp_directory_path() / ("tarnel-variables-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.tnlx").string();
  {
    auto t = Tarnel::create_file(
        path, TarnelProtection::key(page_api::SecureVec::try_from_slice(kKey).value()),
        keys::OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->set_variable(N("plain"), "p"));
    ASSERT_TRUE(t->set_secret_variable(N("secret"), S("s")));
    ASSERT_TRUE(t->commit());
    // Left uncommitted, so that "p2" can reach the new file only through the compaction.
    ASSERT_TRUE(t->set_variable(N("plain"), "p2"));
    auto compacted = t->compact();
    ASSERT_TRUE(compacted) << compacted.error().message();
    EXPECT_EQ(snapshot(*t),
              (std::map<std::string, std::string>{{"/plain", "N=p2"}, {"/secret", "S=s"}}));
  }
  // The first handle went out of scope with the block above, so this open sees just what is stored
  // under the path.
  auto back = Tarnel::open_path_with_secret_key_options(
      path, page_api::SecureVec::try_from_slice(kKey).value(), {});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(snapshot(*back),
            (std::map<std::string, std::string>{{"/plain", "N=p2"}, {"/secret", "S=s"}}));
  fs::remove_all(dir);
}

TEST(Variables, DeletingTheLastVariableWipesTheTreeAndStoresNoRoot) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.set_secret_variable(N("only"), S("gone soon")));
  ASSERT_TRUE(t.commit());
  // Taken before the delete, because afterwards the commit state holds 0 and nothing else here
  // tells where the old page was. With a single variable this one page is the whole tree.
  const uint64_t root = t.commit_state().variable_root;
  ASSERT_NE(root, 0u);
  ASSERT_TRUE(t.delete_variable(N("only")));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(t.commit_state().variable_root, 0u);
  const auto bytes = image_of(t);
  // The range below is built by iterator arithmetic, so the page must lie inside the image first.
  ASSERT_GE(bytes.size(), root + kPage);
  EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(root),
                          bytes.begin() + static_cast<std::ptrdiff_t>(root + kPage),
                          [](uint8_t b) { return b == 0; }));
  const auto slots = t.space_state().free_space().slots();
  // The free slot has to contain the page, not equal it, because it may also cover free space on
  // either side.
  EXPECT_TRUE(std::any_of(slots.begin(), slots.end(), [&](const storage::FreeSlot& s) {
    return s.start <= root && s.start + s.length >= root + kPage;
  }));
  EXPECT_TRUE(reopen(t).list_variables().value().empty());
}

TEST(Variables, ACommitRewritesOnlyTheChangedLeafAndThePathAboveIt) {
  Tarnel t = fresh();
  // About thirty values of 4 KiB fill a leaf: these make a tree of two levels.
  const std::string filler(4096, 'f');
  for (int i = 0; i < 100; ++i) {
    // Counting from 1000 keeps all names the same length, so their byte order is their numeric
    // order and v1050 falls in the middle of the tree.
    ASSERT_TRUE(t.set_variable(N("v" + std::to_string(1000 + i)), filler + std::to_string(i)));
  }
  ASSERT_TRUE(t.commit());
  const uint64_t before = image_of(t).size();
  ASSERT_TRUE(t.set_variable(N("v1050"), "changed"));
  ASSERT_TRUE(t.commit());
  // The replaced leaf and root are not reused by the commit that frees them, so both new nodes
  // show up as growth: two pages, and under one page for everything else. Rewriting a further leaf
  // would reach three.
  const uint64_t grown = image_of(t).size() - before;
  // One leaf and the root, plus the small pages of the commit itself.
  EXPECT_GE(grown, 2 * kPage);
  EXPECT_LT(grown, 3 * kPage);

  Tarnel back = reopen(t);
  auto list = back.list_variables().value();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(back.get_variable(N("v1050")).value(), "changed");
  EXPECT_EQ(back.get_variable(N("v1099")).value(), filler + "99");
  // A new variable splits its leaf; the tree above is built again and still reads back.
  back.install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  // "v1000a" sorts between v1000 and v1001, so the insert lands near the start of the tree while
  // the delete takes its last entry. One added and one removed leave the count at 100.
  ASSERT_TRUE(back.set_variable(N("v1000a"), filler));
  ASSERT_TRUE(back.delete_variable(N("v1099")));
  ASSERT_TRUE(back.commit());
  Tarnel again = reopen(back);
  EXPECT_EQ(again.list_variables().value().size(), 100u);
  EXPECT_EQ(again.get_variable(N("v1000a")).value(), filler);
  EXPECT_EQ(again.get_variable(N("v1099")).value(), std::nullopt);
}

// A range reaching past the end counts as not zero; the size is tested first, so the iterators
// never leave the vector.
bool all_zero(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t length) {
  return bytes.size() >= offset + length &&
         std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + length),
                     [](uint8_t b) { return b == 0; });
}

// A tree of a plain leaf, a secret leaf and the node above them.
Tarnel two_leaf_tree() {
  // Twenty names of each kind, where every "plain" name sorts before every "secret" one, so there
  // is a single boundary between the leaves. The checks are EXPECTs because an ASSERT cannot be
  // used in a function that returns a value.
  Tarnel t = fresh();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(t.set_variable(N("plain" + std::to_string(i)), "value " + std::to_string(i)));
    EXPECT_TRUE(t.set_secret_variable(N("secret" + std::to_string(i)), S("s" + std::to_string(i))));
  }
  EXPECT_TRUE(t.commit());
  return t;
}

TEST(Variables, LaterCommitsWriteTheirNodesIntoSlotsEarlierCommitsFreed) {
  Tarnel t = two_leaf_tree();
  uint64_t first_len = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Each round replaces the secret leaf and the root, so the pages freed in one round are the
    // ones the next can write into.
    const uint64_t old_root = t.commit_state().variable_root;
    ASSERT_TRUE(t.set_secret_variable(N("secret7"), S("round " + std::to_string(round))));
    ASSERT_TRUE(t.commit());
    const auto bytes = image_of(t);
    // The slot this commit freed is wiped, not taken by its own new node.
    EXPECT_NE(t.commit_state().variable_root, old_root);
    EXPECT_TRUE(all_zero(bytes, old_root, kPage));
    if (round == 0) first_len = bytes.size();
    // The first commit appends (nothing was free yet); every later one reuses what the one
    // before it freed, and only the small pages of the commit itself are added.
    if (round > 0) {
      // Appending both nodes every time would add two pages a round. At round 3 that would be six
      // pages over the first length, while the bound allows less than three.
      EXPECT_LT(bytes.size() - first_len, static_cast<uint64_t>(round) * kPage);
    }
    EXPECT_EQ(secret_text(reopen(t), N("secret7")), "round " + std::to_string(round));
  }
  EXPECT_EQ(snapshot(reopen(t)).size(), 40u);
}

TEST(Variables, AFailedCommitWipesTheFreeSlotsItWroteInto) {
  Tarnel base = two_leaf_tree();
  // This second commit replaces the first tree's secret leaf and root. Their wiped pages are the
  // free slots that the failing commits below will write into.
  ASSERT_TRUE(base.set_secret_variable(N("secret3"), S("freeing the first tree")));
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);
  std::vector<storage::FreeSlot> free_pages;
  const auto slots = base.space_state().free_space().slots();
  for (const auto& slot : slots) {
    // Only slots that can hold a whole node matter here; smaller ones cannot take a tree page.
    if (slot.length >= kPage) free_pages.push_back(slot);
  }
  ASSERT_FALSE(free_pages.empty());
  for (const auto& slot : free_pages)
    ASSERT_TRUE(all_zero(old_image, slot.start, slot.length));

  size_t failures_after_the_tree = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Every attempt starts from the same old image with a new store, and only the number of the
    // failing write moves on.
    auto store = FailingStore::over_bytes(old_image, FaultOp::Write, n);
    auto t = Tarnel::open_storage_with_secret_key(
        StorageBackend(store), page_api::SecureVec::try_from_slice(kKey).value(), {});
    ASSERT_TRUE(t.has_value());
    t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    ASSERT_TRUE(t->set_secret_variable(N("secret3"), S("the value of the failed commit")));
    auto r = t->commit();
    // The commit finished before its nth write, so every write it makes has had its turn to fail.
    if (!store->failed()) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    ASSERT_FALSE(r);
    if (t->failed_write()) break;  // the header write: what follows is the new commit's
    // This refers to the store's live bytes: here they show the state after the failed commit, and
    // after the retry below they show the new one.
    const auto& bytes = static_cast<storage::MemoryStore&>(store->inner()).bytes();
    // Whatever the failed commit appended has been cut off again.
    EXPECT_EQ(bytes.size(), old_image.size());
    for (const auto& slot : free_pages)
      EXPECT_TRUE(all_zero(bytes, slot.start, slot.length)) << slot.start;
    // Failures of the first two writes are not counted. The check after the loop needs at least
    // one later failure, so the test cannot pass by breaking off before the new nodes were in the
    // free slots.
    failures_after_the_tree += n > 2 ? 1 : 0;
    // The value is still pending in the handle, so the retry stores it without being set again.
    ASSERT_TRUE(t->commit());
    EXPECT_EQ(secret_text(reopen_bytes(bytes), N("secret3")), "the value of the failed commit");
  }
  EXPECT_GT(failures_after_the_tree, 0u);
}

TEST(Variables, RandomChangesReadBackAfterEveryCommit) {
  // Values of a few KiB make leaves of a few dozen entries, so that changes land before the
  // first leaf, between leaves, at the boundary of plain and secret ones and after the last.
  Tarnel t = fresh();
  std::map<std::string, std::string> model;
  // A fixed seed makes a failing round repeat on the next run of the same binary. It must not be
  // zero, because a xorshift state of zero stays zero.
  uint64_t x = 0x2545F4914F6CDD1Dull;
  auto next = [&](uint64_t bound) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % bound;
  };
  auto name_of = [](uint64_t i) { return "/k" + std::to_string(100 + i); };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const uint64_t changes = 1 + next(round == 0 ? 1 : 12);
    // The first round makes 80 changes to fill the tree, and later ones make 1 to 12, so that most
    // of the leaves can stay as they are.
    for (uint64_t c = 0; c < (round == 0 ? 80 : changes); ++c) {
      const std::string name = name_of(next(120));
      const auto it = model.find(name);
      const std::string value(1024 + next(4096), static_cast<char>('a' + next(26)));
      // A change the container would refuse is skipped, so every call made must succeed. The first
      // character of a modelled value, N or S, tells its sensitivity. Deleting needs no such
      // guard, because an absent name is accepted on both sides.
      switch (next(4)) {
        case 0:
          ASSERT_TRUE(t.delete_variable(N(name)));
          model.erase(name);
          break;
        case 1:
          if (it != model.end() && it->second[0] == 'N') break;
          ASSERT_TRUE(t.set_secret_variable(N(name), S(value)));
          model[name] = "S=" + value;
          break;
        case 2: {
          const std::string to = name_of(next(120));
          // Skipped when there is nothing to move or when another variable holds the target; a
          // move onto itself goes through.
          if (it == model.end() || (to != name && model.contains(to))) break;
          std::vector<Variables::Move> moves{{N(name), N(to)}};
          ASSERT_TRUE(t.move_variables(moves));
          // The right side runs first. When to equals name, it blanks the entry and the assignment
          // then puts the value back, so the erase below must be left out.
          model[to] = std::exchange(model[name], "");
          if (to != name) model.erase(name);
          break;
        }
        default:
          if (it != model.end() && it->second[0] == 'S') break;
          ASSERT_TRUE(t.set_variable(N(name), value));
          model[name] = "N=" + value;
      }
    }
    ASSERT_TRUE(t.commit());
    // The whole state is compared every round, which also catches a commit that loses or revives
    // an entry it was not asked to touch.
    EXPECT_EQ(snapshot(reopen(t)), model);
  }
}

TEST(Variables, ADamagedTreeFailsTheReadAndLeavesTheMapUnloaded) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.set_variable(N("a"), "1"));
  ASSERT_TRUE(t.commit());
  auto bytes = image_of(t);
  // A byte of the sealed node itself, past the page header.
  bytes[t.commit_state().variable_root + file_format::kPageHeaderSize + 8] ^= 0x40;
  // The open still succeeds, because the damaged node is not read until a variable is asked for.
  auto back = Tarnel::open_bytes_with_key_options(bytes, kKey, {});
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->get_variable(N("a")));
  // If the failed load counted as done, later reads would find an empty map and report the
  // variables as absent instead of failing.
  EXPECT_FALSE(back->variables().loaded());
}

TEST(Variables, AFailedCommitRestoresTheHandle) {
  Tarnel base = fresh();
  ASSERT_TRUE(base.set_variable(N("keep"), "k"));
  ASSERT_TRUE(base.set_secret_variable(N("replace"), S("old")));
  ASSERT_TRUE(base.set_variable(N("drop"), "d"));
  ASSERT_TRUE(base.commit());
  const auto old_image = image_of(base);
  // The pending changes replace one variable, drop one and add one, while "keep" must come through
  // unchanged.
  const std::map<std::string, std::string> wanted{
      {"/added", "S=new secret"}, {"/keep", "N=k"}, {"/replace", "S=new"}};

  for (FaultOp op : {FaultOp::Write, FaultOp::ShortWrite}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(static_cast<int>(op));
      auto store = FailingStore::over_bytes(old_image, op, n);
      auto t = Tarnel::open_storage_with_secret_key(
          StorageBackend(store), page_api::SecureVec::try_from_slice(kKey).value(), {});
      ASSERT_TRUE(t.has_value());
      t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
      ASSERT_TRUE(t->set_secret_variable(N("replace"), S("new")));
      ASSERT_TRUE(t->delete_variable(N("drop")));
      ASSERT_TRUE(t->set_secret_variable(N("added"), S("new secret")));
      // A copy, taken so that it can be compared once the commit has failed.
      const auto state = t->commit_state();
      auto r = t->commit();
      if (!store->failed()) {
        ASSERT_TRUE(r) << r.error().message();
        // Getting past 2 proves that the first two writes each had their turn to fail; otherwise
        // the loop could end without having tested a failure.
        ASSERT_GT(n, 2u);
        break;
      }
      ASSERT_FALSE(r);
      // Once the header write has failed, the checks for a restored handle do not apply, so the
      // loop goes on to the next write.
      if (t->failed_write()) continue;  // the header write itself failed
      // The handle must look as it did before the commit: the old commit state, with the changes
      // still pending. If the dirty mark were lost, the retry would leave them out.
      EXPECT_EQ(t->commit_state(), state);
      EXPECT_TRUE(t->variables().dirty());
      EXPECT_EQ(snapshot(*t), wanted);
      // The store fails only once: the next commit writes everything.
      ASSERT_TRUE(t->commit());
      auto back = Tarnel::open_bytes_with_key_options(
          static_cast<storage::MemoryStore&>(store->inner()).bytes(), kKey, {});
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(snapshot(*back), wanted);
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
