#pragma once
// Names that libstdc++'s std::hash<std::string> maps to one value.
//
// The hash starts from h = seed ^ (length * M) and takes 8-byte words w as h = (h ^ f(w)) * M,
// with f(w) = mix(w * M) * M and mix(v) = v ^ (v >> 47), both invertible; the seed is fixed.
// A name is built of 16-byte slots, each one of two word pairs (a, b) or (a', b') that leave
// the state alike: f(b') = f(b) ^ (h ^ f(a)) * M ^ (h ^ f(a')) * M for the state h before the
// slot, which is the same for every name because the slots before it end alike. So `slots`
// slots give 2^slots names of one length and one hash. Words are drawn until both pairs are
// alphanumeric, so the names are ordinary file names.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvix::test {

namespace detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;

constexpr std::uint64_t inverse(std::uint64_t m) {
  std::uint64_t x = m;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - m * x;
  return x;
}
constexpr std::uint64_t kMulInv = inverse(kMul);
static_assert(kMul * kMulInv == 1);

constexpr std::uint64_t mix(std::uint64_t v) { return v ^ (v >> 47); }
constexpr std::uint64_t f(std::uint64_t w) { return mix(w * kMul) * kMul; }
constexpr std::uint64_t f_inverse(std::uint64_t y) { return mix(y * kMulInv) * kMulInv; }

inline bool is_alnum_word(std::uint64_t w) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(w >> (8 * i));
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

constexpr std::uint64_t kSeed = 0xc70f6907ULL;

inline std::uint64_t alnum_word(std::mt19937_64& rng) {
  static constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= std::uint64_t(static_cast<unsigned char>(kAlnum[rng() % 62])) << (8 * i);
  return w;
}

inline void append_word(std::string& out, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
}

}  // namespace detail

// 2^slots alphanumeric names of 16 × slots bytes with one std::hash<std::string> value.
inline std::vector<std::string> std_hash_colliding_names(int slots, std::uint64_t seed = 52) {
  using namespace detail;
  std::mt19937_64 rng(seed);
  std::uint64_t h = kSeed ^ (std::uint64_t(16 * slots) * kMul);
  std::vector<std::pair<std::string, std::string>> choices;  // per slot: its two 16-byte sides
  for (int s = 0; s < slots; ++s) {
    const std::uint64_t a = alnum_word(rng);
    std::uint64_t a2 = alnum_word(rng);
    while (a2 == a) a2 = alnum_word(rng);
    const std::uint64_t x = ((h ^ f(a)) * kMul) ^ ((h ^ f(a2)) * kMul);
    std::uint64_t b = 0;
    std::uint64_t b2 = 0;
    do {
      b = alnum_word(rng);
      b2 = f_inverse(f(b) ^ x);
    } while (!is_alnum_word(b2));
    h = (((h ^ f(a)) * kMul) ^ f(b)) * kMul;
    std::string one, other;
    append_word(one, a);
    append_word(one, b);
    append_word(other, a2);
    append_word(other, b2);
    choices.emplace_back(std::move(one), std::move(other));
  }
  std::vector<std::string> names;
  for (std::uint64_t pick = 0; pick < (std::uint64_t{1} << slots); ++pick) {
    std::string name;
    for (int s = 0; s < slots; ++s) name += (pick >> s) & 1 ? choices[s].second : choices[s].first;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace orvix::test
