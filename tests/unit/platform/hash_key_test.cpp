#include "platform/hash_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvix::platform {
namespace {

struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class Map>
std::vector<typename Map::key_type> order_of(const Map& map) {
  std::vector<typename Map::key_type> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(KeyedHashTest, EveryHasherHasItsOwnKeyAndMixesItIn) {
  std::unordered_set<uint64_t> keys;
  for (int i = 0; i < 1000; ++i) keys.insert(KeyedHash<std::hash<int>>().key());
  EXPECT_EQ(keys.size(), 1000u);

  const KeyedHash<std::hash<int>> a(1);
  const KeyedHash<std::hash<int>> b(2);
  const KeyedHash<std::hash<int>> a_again(1);
  int same = 0;
  for (int v = 0; v < 1000; ++v) {
    EXPECT_EQ(a(v), a_again(v));
    same += a(v) == b(v);
  }
  EXPECT_EQ(same, 0);
}

TEST(KeyedHashTest, TransparentLookupHashesLikeTheKey) {
  std::unordered_map<std::string, int, KeyedHash<TransparentStringHash>, std::equal_to<>> map;
  map.emplace("alpha", 1);
  const KeyedHash<TransparentStringHash> hash = map.hash_function();
  EXPECT_EQ(hash(std::string_view("alpha")), hash(std::string("alpha")));
  const auto it = map.find(std::string_view("alpha"));
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, 1);
}

// Two maps filled alike place the keys alike only when they hash alike.
TEST(KeyedHashTest, TwoMapsPlaceTheSameKeysDifferently) {
  std::unordered_map<uint64_t, int, KeyedHash<std::hash<uint64_t>>> first, second;
  for (uint64_t k = 0; k < 1000; ++k) {
    first.emplace(k * 7919, 0);
    second.emplace(k * 7919, 0);
  }
  ASSERT_EQ(first.bucket_count(), second.bucket_count());
  EXPECT_NE(order_of(first), order_of(second));
}

}  // namespace
}  // namespace orvix::platform
