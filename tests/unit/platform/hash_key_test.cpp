/*
 * Tests hashing with a key per hasher: distinct default keys, repeatable results for a fixed key,
 * SipHash-2-4 for bytes, and feeds for composite keys. The later tests look at the effect on
 * containers, where names that collide under std::hash spread out and equal contents are ordered
 * differently from map to map.
 */
#include "platform/hash_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tests/support/colliding_names.h"

namespace orvix::platform {
namespace {

// Lists the keys in iteration order, which for an unordered map depends on its hashes.
template <class Map>
std::vector<typename Map::key_type> order_of(const Map& map) {
  std::vector<typename Map::key_type> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(KeyedHashTest, EveryHasherHasItsOwnKeyAndMixesItIn) {
  std::unordered_set<uint64_t> keys;
  // Each default-constructed hasher must draw its own key; a repeated key would leave the set
  // smaller than 1000.
  for (int i = 0; i < 1000; ++i) keys.insert(KeyedHash<std::hash<int>>().key());
  EXPECT_EQ(keys.size(), 1000u);

  const KeyedHash<std::hash<int>> a(1);
  const KeyedHash<std::hash<int>> b(2);
  const KeyedHash<std::hash<int>> a_again(1);
  int same = 0;
  for (int v = 0; v < 1000; ++v) {
    EXPECT_EQ(a(v), a_again(v));
    // Adds one for each value on which the two keys agree.
    same += a(v) == b(v);
  }
  EXPECT_EQ(same, 0);
}

TEST(KeyedHashTest, TransparentLookupHashesLikeTheKey) {
  // std::equal_to<> lets find take a string_view without building a string, which works only if
  // both types hash alike.
  std::unordered_map<std::string, int, KeyedHash<BytesHash>, std::equal_to<>> map;
  map.emplace("alpha", 1);
  const KeyedHash<BytesHash> hash = map.hash_function();
  EXPECT_EQ(hash(std::string_view("alpha")), hash(std::string("alpha")));
  const auto it = map.find(std::string_view("alpha"));
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, 1);
}

// The reference vectors of SipHash-2-4 (key 00..0f; messages 00.. of length 0 and 15).
TEST(KeyedHashTest, BytesGoThroughSipHash24) {
  SipKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  unsigned char message[15];
  for (size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(siphash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, message, sizeof message), 0xa129ca6149be45e5ULL);
  EXPECT_NE(fresh_sip_key(), fresh_sip_key());
}

// Feeds both strings of a pair into one hash. The first goes through text, which must mark where
// it ends: fed as bare bytes, ("ab", "c") and ("a", "bc") would both be abc.
struct PairHash {
  using feeds_bytes = void;
  void operator()(HashFeed& feed, const std::pair<std::string, std::string>& key) const noexcept {
    feed.text(key.first);
    feed.bytes(key.second);
  }
};

TEST(KeyedHashTest, FeedsTellPartsAndLongKeysApart) {
  SipKey key{};
  key[0] = 7;
  const KeyedHash<PairHash> pairs(key);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_NE(pairs(Pair{"ab", "c"}), pairs(Pair{"a", "bc"}));
  EXPECT_EQ(pairs(Pair{"ab", "c"}), pairs(Pair{"ab", "c"}));

  // Keys longer than the feed's buffer: every byte counts, wherever it stands.
  const KeyedHash<BytesHash> bytes(key);
  const std::string long_key(5000, 'x');
  std::string first = long_key, middle = long_key, last = long_key;
  first.front() = 'y';
  middle[2500] = 'y';
  last.back() = 'y';
  // A set drops equal hashes, so a size of 5 means that a change at the front, middle or end, or a
  // length shorter by one, alters the result.
  const std::unordered_set<size_t> hashes{bytes(long_key), bytes(first), bytes(middle), bytes(last), bytes(long_key.substr(1))};
  EXPECT_EQ(hashes.size(), 5u);
  EXPECT_EQ(bytes(long_key), bytes(std::string(5000, 'x')));
  SipKey other = key;
  // Changes only the last key byte, to show that the far end of the key counts too.
  other[15] = 1;
  EXPECT_NE(KeyedHash<BytesHash>(other)(long_key), bytes(long_key));
}

// Names of one std::hash value land in one bucket of a map that hashes with it; the keyed
// byte hash spreads them like any names.
TEST(KeyedHashTest, NamesThatCollideUnderStdHashSpreadOverTheBuckets) {
  const std::vector<std::string> names = orvix::test::std_hash_colliding_names(10);
  ASSERT_EQ(names.size(), 1024u);
  ASSERT_EQ(names.front().size(), 160u);
  std::unordered_set<size_t> std_hashes;
  for (const auto& n : names) std_hashes.insert(std::hash<std::string>{}(n));
  // Confirms the premise first: unless the names collide here, the spread measured below would
  // show nothing.
  ASSERT_EQ(std_hashes.size(), 1u);
  const std::unordered_set<std::string> plain(names.begin(), names.end());
  ASSERT_EQ(plain.size(), names.size());
  ASSERT_EQ(plain.bucket_size(plain.bucket(names.front())), names.size());

  const std::unordered_set<std::string, KeyedHash<BytesHash>> keyed(names.begin(), names.end());
  std::unordered_set<size_t> keyed_hashes;
  size_t largest = 0;
  for (const auto& n : names) {
    keyed_hashes.insert(keyed.hash_function()(n));
    // Looks up the bucket of each name, so every occupied bucket is measured.
    largest = std::max(largest, keyed.bucket_size(keyed.bucket(n)));
  }
  EXPECT_EQ(keyed_hashes.size(), names.size());
  EXPECT_LE(largest, 12u);  // about one name per bucket; more than 12 happens once in 10^7 runs
}

// Two maps filled alike place the keys alike only when they hash alike.
TEST(KeyedHashTest, TwoMapsPlaceTheSameKeysDifferently) {
  // Each map default-constructs its hasher and so gets its own key.
  std::unordered_map<uint64_t, int, KeyedHash<std::hash<uint64_t>>> first, second;
  for (uint64_t k = 0; k < 1000; ++k) {
    first.emplace(k * 7919, 0);
    second.emplace(k * 7919, 0);
  }
  // Equal bucket counts rule out table size as the cause of a different order.
  ASSERT_EQ(first.bucket_count(), second.bucket_count());
  EXPECT_NE(order_of(first), order_of(second));
}

}  // namespace
}  // namespace orvix::platform
