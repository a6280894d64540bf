// A small vector behaves as a std::vector whether its elements are inline or on the heap, and
// across the move from one to the other.
#include "tarnel_api/model/small_vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tarnel::model::SmallVector;
using Texts = SmallVector<std::string, 1>;

// Long enough that every copy is an allocation of its own, so that the sanitizers see a
// double free or a leak.
std::string text(int i) {
  return "a text long enough to live on the heap, number " + std::to_string(i);
}

std::vector<std::string> texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(text(i));
  return out;
}

TEST(SmallVector, CopiesAndMovesKeepTheElementsInlineOrOnTheHeap) {
  for (const int n : {0, 1, 2, 5}) {
    SCOPED_TRACE(n);
    Texts a(texts(n));
    EXPECT_EQ(a, texts(n));
    Texts copy = a;
    EXPECT_EQ(copy, texts(n));
    Texts moved = std::move(copy);
    EXPECT_EQ(moved, texts(n));
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
    Texts assigned{text(99), text(98), text(97)};
    assigned = moved;
    EXPECT_EQ(assigned, texts(n));
    assigned = std::move(moved);
    EXPECT_EQ(assigned, texts(n));
    const std::vector<std::string> back = assigned;
    EXPECT_EQ(back, texts(n));
  }
}

TEST(SmallVector, GrowsPastItsInlineElementWithoutLosingOne) {
  Texts v;
  v.push_back(text(0));
  EXPECT_EQ(v.capacity(), 1u);
  // The argument is the list's own element, which the growth moves away.
  v.push_back(v.front());
  v.emplace_back(text(2));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], text(0));
  EXPECT_EQ(v[1], text(0));
  EXPECT_EQ(v.back(), text(2));
  EXPECT_THROW((void)v.at(3), std::out_of_range);
}

TEST(SmallVector, ErasesAndInsertsInPlace) {
  Texts v(texts(5));
  EXPECT_EQ(erase_if(v, [](const std::string& s) { return s == text(1) || s == text(3); }), 2u);
  EXPECT_EQ(v, (std::vector<std::string>{text(0), text(2), text(4)}));
  const std::vector<std::string> more{text(7), text(8)};
  v.insert(v.begin() + 1, more.begin(), more.end());
  EXPECT_EQ(v, (std::vector<std::string>{text(0), text(7), text(8), text(2), text(4)}));
  v.erase(v.begin());
  v.pop_back();
  EXPECT_EQ(v, (std::vector<std::string>{text(7), text(8), text(2)}));
  v.clear();
  EXPECT_TRUE(v.empty());
  v.push_back(text(5));
  EXPECT_EQ(v, (std::vector<std::string>{text(5)}));
}

TEST(SmallVector, HoldsTypesThatOnlyMove) {
  SmallVector<std::unique_ptr<int>, 1> v;
  for (int i = 0; i < 4; ++i)
    v.push_back(std::make_unique<int>(i));
  SmallVector<std::unique_ptr<int>, 1> w = std::move(v);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(*w[3], 3);
}

}  // namespace
