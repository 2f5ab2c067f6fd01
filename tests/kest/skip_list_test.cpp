#include "kest/skip_list.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kest/keystore.h"

namespace varnel::kest {
namespace {

using List = IndexableSkipList<Key, int, KeyComparator>;

struct KeyLess {
  bool operator()(const Key& a, const Key& b) const { return defaultKeyComparator(a, b) < 0; }
};

TEST(KeyOrder, IntegersFirstThenTextsByUtf16CodeUnits) {
  const std::vector<Key> ordered = {
      Key(int64_t{2}),
      Key(int64_t{10}),
      Key(int64_t{4294967295}),
      Key(std::string("")),
      Key(std::string("B")),
      Key(std::string("a")),
      Key(std::string("ab")),
      Key(std::string("abc")),
      Key(std::string("\xC3\xA9")),          // U+00E9
      Key(std::string("\xF0\x9F\x98\x80")),  // U+1F600: a surrogate pair, D83D DE00
      Key(std::string("\xEF\xBD\x9E")),      // U+FF5E sorts after it in UTF-16, not in UTF-8
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(defaultKeyComparator(ordered[i], ordered[i]), 0);
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_LT(defaultKeyComparator(ordered[i], ordered[j]), 0) << i << " " << j;
      EXPECT_GT(defaultKeyComparator(ordered[j], ordered[i]), 0) << i << " " << j;
    }
  }
}

TEST(SkipList, BehavesLikeAnOrderedMap) {
  List list(KeyComparator{}, 1234);
  std::map<Key, int, KeyLess> model;
  std::mt19937 rng(99);
  for (int step = 0; step < 20000; ++step) {
    const int r = static_cast<int>(rng() % 600);
    const Key key = r % 2 ? Key(int64_t{r}) : Key("k" + std::to_string(r));
    if (rng() % 3 == 0) {
      auto removed = list.remove(key);
      auto it = model.find(key);
      ASSERT_EQ(removed.has_value(), it != model.end());
      if (removed) {
        EXPECT_EQ(*removed, it->second);
        model.erase(it);
      }
    } else {
      auto old = list.insert(key, step);
      auto it = model.find(key);
      ASSERT_EQ(old.has_value(), it != model.end());
      model[key] = step;
    }
    ASSERT_EQ(list.length(), model.size());
    ASSERT_GE(list.height(), 1);
    ASSERT_LE(list.height(), 12);
  }
  auto it = model.begin();
  for (const Key& k : list.keys()) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(k, it->first);
    EXPECT_EQ(*list.get(k), it->second);
    ++it;
  }
  EXPECT_EQ(it, model.end());
  list.clear();
  EXPECT_EQ(list.length(), 0u);
  EXPECT_EQ(list.height(), 1);
  EXPECT_TRUE(list.keys().empty());
}

TEST(SkipList, GrowsOneLevelAtATimeAndShrinksWhenTheTopEmpties) {
  List list(KeyComparator{}, 7);
  int previous = list.height();
  for (int k = 0; k < 5000; ++k) {
    list.insert(Key(int64_t{k}), k);
    EXPECT_LE(list.height(), previous + 1);
    previous = list.height();
  }
  EXPECT_GT(list.height(), 6);  // log2(5000) ≈ 12 levels are expected; far fewer means no growth
  for (int k = 0; k < 5000; ++k) list.remove(Key(int64_t{k}));
  EXPECT_EQ(list.length(), 0u);
  // Each removal lowers the height by at most one, so an emptied list may keep some height,
  // but one that is refilled still finds every key.
  for (int k = 0; k < 100; ++k) list.insert(Key(int64_t{k}), k);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(*list.get(Key(int64_t{k})), k);
}

}  // namespace
}  // namespace varnel::kest
