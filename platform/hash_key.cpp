/*
 * Hashes bytes under per-map keys and derives those keys from one process-wide secret. The secret
 * is made on the first fresh_sip_key call; a counter then numbers the subkeys.
 */
#include "platform/hash_key.h"

#include <sodium.h>

namespace orvix::platform {

namespace {

static_assert(sizeof(SipKey) == crypto_shorthash_KEYBYTES);
static_assert(crypto_shorthash_BYTES == sizeof(uint64_t));

constexpr char kContext[crypto_kdf_CONTEXTBYTES + 1] = "orvixmap";

struct Secret {
  unsigned char master[crypto_kdf_KEYBYTES];
  Secret() {
    // A result of 1 means the library was already initialised, so only a negative one is a
    // failure.
    if (sodium_init() >= 0) {
      crypto_kdf_keygen(master);
    } else {
      // No libsodium random source: the operating system's through the standard library.
      std::random_device source;
      for (unsigned char& b : master) b = static_cast<unsigned char>(source());
    }
  }
};

const Secret& secret() {
  static const Secret s;
  return s;
}

}  // namespace

uint64_t siphash24(const SipKey& key, const void* data, size_t size) noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(data), size, key.data());
  uint64_t h = 0;
  for (size_t i = 0; i < sizeof out; ++i) h |= uint64_t{out[i]} << (8 * i);
  return h;
}

SipKey fresh_sip_key() {
  static std::atomic<uint64_t> next{0};
  const Secret& s = secret();
  SipKey key;
  // Relaxed order is enough, as only the uniqueness of the number matters.
  crypto_kdf_derive_from_key(key.data(), key.size(), next.fetch_add(1, std::memory_order_relaxed), kContext, s.master);
  return key;
}

}  // namespace orvix::platform
