#include "kest/skip_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// Keys of one box share long prefixes; the order must not depend on where in a long key the
// first difference lies, nor on which texts are proper prefixes of others.
TEST(KeyOrder, LongKeysWithASharedPrefixOrderByTheirFirstDifference) {
  const std::string prefix = "messenger/user-0001/messages/chat-0042/";  // 39 bytes
  const std::vector<std::string> suffixes = {
      "", "B", "a", "ab", "abcdefghijklmnop", "abcdefghijklmnoq", "abcdefghijklmnoq0",
      "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBD\x9E"};
  for (size_t cut = 0; cut <= 17; ++cut) {  // every alignment of the first difference
    const std::string shared = prefix.substr(0, 22 + cut);
    SCOPED_TRACE(shared.size());
    for (size_t i = 0; i < suffixes.size(); ++i) {
      const Key a(shared + suffixes[i]);
      EXPECT_EQ(defaultKeyComparator(a, Key(shared + suffixes[i])), 0);
      for (size_t j = i + 1; j < suffixes.size(); ++j) {
        const Key b(shared + suffixes[j]);
        EXPECT_LT(defaultKeyComparator(a, b), 0) << i << " " << j;
        EXPECT_GT(defaultKeyComparator(b, a), 0) << i << " " << j;
      }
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

// The index as the box uses it: keys read out of the frames.
using FrameIndex = IndexableSkipList<Key, FramePtr, KeyComparator, FrameKey>;

FramePtr frameFor(const Key& key, int step) {
  return std::make_shared<Frame>(Frame::live(key, Value(step)));
}

// Random inserts and removals against std::map, with the two things the walk-free append has
// to keep right: keys past the last one (a file read back in key order) and removal of the
// last key, which moves the end of every level it was on.
template <class L, class Insert, class ValueOf>
void runAgainstMap(L& list, int steps, int keySpace, uint32_t seed, Insert insert, ValueOf valueOf,
                   bool loadFirstHalf = false) {
  std::map<Key, int, KeyLess> model;
  // The first half as while a file is read in: no look-up table until endLoad() builds it.
  if (loadFirstHalf) list.beginLoad();
  std::mt19937 rng(seed);
  int next = 0;  // texts sort after every integer: "z" and a counter is past every key so far
  for (int step = 0; step < steps; ++step) {
    if (loadFirstHalf && step == steps / 2) list.endLoad();
    const unsigned op = rng() % 10;
    Key key;
    if (op < 3) {
      const std::string digits = std::to_string(next++);
      key = Key("z" + std::string(10 - digits.size(), '0') + digits);
    } else if (op == 3 && !model.empty()) {
      key = std::prev(model.end())->first;  // the last key
    } else {
      const auto r = static_cast<int64_t>(rng() % static_cast<unsigned>(keySpace));
      key = r % 3 ? Key(r) : Key("k" + std::to_string(r));
    }
    if (op == 3 || op >= 8) {
      auto removed = list.remove(key);
      auto it = model.find(key);
      ASSERT_EQ(removed.has_value(), it != model.end()) << step;
      if (removed) {
        ASSERT_EQ(valueOf(*removed), it->second) << step;
        model.erase(it);
      }
    } else {
      auto old = insert(list, key, step);
      auto it = model.find(key);
      ASSERT_EQ(old.has_value(), it != model.end()) << step;
      if (old) ASSERT_EQ(valueOf(*old), it->second) << step;
      model[key] = step;
    }
    ASSERT_EQ(list.length(), model.size());
    if (step % 997 == 0) {
      for (int probe = 0; probe < 20; ++probe) {
        const auto r = static_cast<int64_t>(rng() % static_cast<unsigned>(keySpace));
        const auto* found = list.get(Key(r));
        auto it = model.find(Key(r));
        ASSERT_EQ(found != nullptr, it != model.end());
        if (found) ASSERT_EQ(valueOf(*found), it->second);
      }
    }
  }
  auto it = model.begin();
  for (const Key& k : list.keys()) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(k, it->first);
    ASSERT_EQ(valueOf(*list.get(k)), it->second);
    ++it;
  }
  EXPECT_EQ(it, model.end());
  for (const auto& [k, v] : model) ASSERT_EQ(valueOf(*list.get(k)), v);
}

TEST(SkipList, LargeRandomWorkloadsMatchAnOrderedMap) {
  struct Case {
    int steps;
    int keySpace;
    uint32_t seed;
  };
  for (const Case& c :
       {Case{20'000, 300, 1}, Case{200'000, 50'000, 2}, Case{200'000, 1'000'000, 3}}) {
    SCOPED_TRACE(c.steps);
    SCOPED_TRACE(c.keySpace);
    {
      List list(KeyComparator{}, c.seed);
      runAgainstMap(
          list, c.steps, c.keySpace, c.seed,
          [](List& l, const Key& k, int v) { return l.insert(k, v); }, [](int v) { return v; });
    }
    for (const bool loadFirstHalf : {false, true}) {
      FrameIndex index(KeyComparator{}, c.seed);
      runAgainstMap(
          index, c.steps, c.keySpace, c.seed,
          [](FrameIndex& l, const Key& k, int v) { return l.insert(frameFor(k, v)); },
          [](const FramePtr& f) { return static_cast<int>(f->value.as<int64_t>()); },
          loadFirstHalf);
    }
  }
}

TEST(SkipList, AppendsAfterTheLastKeyStayInOrderAfterItsRemoval) {
  List list(KeyComparator{}, 5);
  for (int64_t k = 0; k < 3000; ++k) list.insert(Key(k), static_cast<int>(k));
  // Take the tail off one key at a time and append past the new end each time.
  for (int64_t k = 2999; k >= 2000; --k) ASSERT_TRUE(list.remove(Key(k)));
  for (int64_t k = 0; k < 500; ++k) list.insert(Key(std::string("t") + std::to_string(k)), 0);
  for (int64_t k = 2000; k < 2500; ++k) list.insert(Key(k), static_cast<int>(k));
  std::vector<Key> keys(list.keys().begin(), list.keys().end());
  ASSERT_EQ(keys.size(), 3000u);
  for (size_t i = 1; i < keys.size(); ++i) ASSERT_LT(defaultKeyComparator(keys[i - 1], keys[i]), 0);
  for (int64_t k = 0; k < 2500; ++k) ASSERT_EQ(*list.get(Key(k)), k);
}

TEST(SkipList, HeightGrowsWithTheLengthBeyondTwelveLevels) {
  // Up to 2,048 keys the cap stays at 12 levels; a list of 2^18 keys needs about 18 to keep
  // its top level short.
  EXPECT_EQ(List::maxLevelsFor(0), 12);
  EXPECT_EQ(List::maxLevelsFor(2047), 12);
  EXPECT_EQ(List::maxLevelsFor(262'144), 20);
  List list(KeyComparator{}, 11);
  int previous = list.height();
  for (int64_t k = 0; k < 262'144; ++k) {
    list.insert(Key(k), 0);
    ASSERT_LE(list.height(), previous + 1);
    ASSERT_LE(list.height(), List::maxLevelsFor(list.length()));
    previous = list.height();
  }
  EXPECT_GE(list.height(), 15);
  // Keys inserted out of order build the same kind of list.
  List shuffled(KeyComparator{}, 12);
  std::mt19937 rng(4);
  for (int k = 0; k < 262'144; ++k) shuffled.insert(Key(static_cast<int64_t>(rng())), 0);
  EXPECT_GE(shuffled.height(), 15);
}

// Keys whose hashes collide, all of them or in two classes, share probe runs of the look-up
// table: each is still found by its key wherever in a run it sits, and a removal in the middle
// of a run leaves the entries behind it found.
TEST(SkipListTable, FindsEveryKeyAmongCollidingHashes) {
  struct OneHash {
    uint32_t operator()(const Key&) const { return 7; }
  };
  struct ParityHash {
    uint32_t operator()(const Key& k) const { return std::get<std::string>(k).size() % 2 ? 3 : 4; }
  };
  auto run = [](auto& list) {
    std::map<Key, int, KeyLess> model;
    for (int i = 0; i < 300; ++i) {
      const Key key(std::string(static_cast<size_t>(1 + i % 7), 'k') +
                    std::to_string(i * 37 % 300));
      list.insert(key, i);
      model[key] = i;
    }
    for (int i = 0; i < 300; i += 3) {
      const Key key(std::string(static_cast<size_t>(1 + i % 7), 'k') +
                    std::to_string(i * 37 % 300));
      EXPECT_EQ(list.remove(key), std::optional<int>(model[key]));
      model.erase(key);
    }
    EXPECT_EQ(list.length(), model.size());
    for (const auto& [key, value] : model) {
      ASSERT_TRUE(list.get(key)) << keyToString(key);
      EXPECT_EQ(*list.get(key), value);
    }
    EXPECT_FALSE(list.get(Key(std::string("absent"))));
  };
  IndexableSkipList<Key, int, KeyComparator, SkipListOwnKey, OneHash> one;
  run(one);
  IndexableSkipList<Key, int, KeyComparator, SkipListOwnKey, ParityHash> parity;
  run(parity);
}

// The look-up table takes a slot from a key hash's low bits (a larger table from more of them)
// and compares the whole hash before a key: keys of one box, which differ in a few bytes of a
// shared prefix or suffix, must spread over both ends of the hash as random ones would. 32,768 keys
// of each family in the 65,536 slots of a half-full table: random hashes fill about 25,800 slots,
// at most 8 or so in one, take about as many of the 65,536 tags, and rarely share a 32-bit hash.
TEST(KeyIndexHash, KeysOfOneBoxSpreadLikeRandomOnes) {
  auto padded = [](int i, size_t width) {
    std::string digits = std::to_string(i);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
  };
  struct Family {
    const char* name;
    std::function<Key(int)> key;
  };
  const std::vector<Family> families = {
      {"short sequential", [&](int i) { return Key("key" + padded(i, 6)); }},
      {"long shared prefix",
       [&](int i) { return Key("conversation/7f3a9c2e-0b1d/messages/" + padded(i, 8)); }},
      {"counter in the middle",
       [&](int i) { return Key("user:" + padded(i, 5) + ":settings/notifications/sound"); }},
      {"exactly 16 bytes", [&](int i) { return Key("message-" + padded(i, 8)); }},
      {"binary counter",
       [](int i) {
         std::string s(4, '\0');
         for (int b = 0; b < 4; ++b) s[static_cast<size_t>(b)] = static_cast<char>(i >> (8 * b));
         return Key(s);
       }},
      {"integers", [](int i) { return Key(int64_t{i}); }},
      {"strided integers", [](int i) { return Key(int64_t{i} * 4096); }},
  };
  constexpr int kKeys = 32768;
  constexpr uint32_t kSlots = 2 * kKeys;
  const KeyIndexHash hash;
  auto distinct = [](std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<size_t>(std::unique(v.begin(), v.end()) - v.begin());
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    std::vector<int> load(kSlots, 0);
    std::vector<uint32_t> hashes, tags;
    for (int i = 0; i < kKeys; ++i) {
      const Key key = f.key(i);
      const uint32_t h = hash(key);
      if (i % 1024 == 0) EXPECT_EQ(h, hash(Key(key))) << "a copy hashes alike";
      ++load[h & (kSlots - 1)];
      hashes.push_back(h);
      tags.push_back(h >> 16);
    }
    EXPECT_GT(std::count_if(load.begin(), load.end(), [](int n) { return n > 0; }), 25'000);
    EXPECT_LE(*std::max_element(load.begin(), load.end()), 12);
    EXPECT_GE(distinct(hashes), static_cast<size_t>(kKeys - 3));
    EXPECT_GT(distinct(tags), 25'000u);
  }
  // Texts of every length up to 40 around the 4-, 8- and 16-byte steps, and ones that differ
  // only in a trailing zero byte, all hash apart.
  std::set<uint32_t> byLength;
  for (size_t n = 0; n <= 40; ++n) byLength.insert(hash(Key(std::string(n, 'a'))));
  for (size_t n = 0; n <= 40; ++n) byLength.insert(hash(Key(std::string(n, '\0'))));
  EXPECT_EQ(byLength.size(), 81u);  // the empty text is in both lists
}

}  // namespace
}  // namespace varnel::kest
