// CityHash64, CityHash 1.0 family. Note the 33-to-64-byte case: its second half
// starts from the word at offset 24 plus the last word.
#include "city_hash.h"

#include <cstring>
#include <utility>

namespace neuvex {

namespace {

constexpr uint64_t k0 = 0xC3A5C85C97CB3127ULL;
constexpr uint64_t k1 = 0xB492B66FBE98F273ULL;
constexpr uint64_t k2 = 0x9AE16A3B2F90404FULL;
constexpr uint64_t k3 = 0xC949D7C7509E6557ULL;
constexpr uint64_t kMul = 0x9DDFEA08EB382D69ULL;

// Little-endian reads (the machine is little-endian).
uint64_t Fetch64(const char* p) {
  uint64_t value;
  // memcpy reads unaligned bytes without undefined behaviour.
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint32_t Fetch32(const char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The zero case avoids a shift by 64, which C++ leaves undefined.
uint64_t Rotate(uint64_t value, int shift) { return shift == 0 ? value : (value >> shift) | (value << (64 - shift)); }

uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

uint64_t Hash16(uint64_t u, uint64_t v) {
  uint64_t a = (u ^ v) * kMul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

// The short texts below 17 bytes, for completeness: device texts are longer.
uint64_t HashLen0to16(const char* s, size_t n) {
  // For 9 to 16 bytes the two 8-byte reads overlap, e.g. n = 12 reads bytes 0 to 7 and 4 to 11.
  if (n > 8) {
    const uint64_t a = Fetch64(s);
    const uint64_t b = Fetch64(s + n - 8);
    return Hash16(a, Rotate(b + n, static_cast<int>(n))) ^ b;
  }
  // For 4 to 8 bytes there are two 32-bit reads, which overlap when n is below 8.
  if (n >= 4) {
    const uint64_t a = Fetch32(s);
    return Hash16(n + (a << 3), Fetch32(s + n - 4));
  }
  // For 1 to 3 bytes it uses the first, middle and last byte, e.g. n = 3 takes bytes 0, 1 and 2.
  if (n > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    const uint8_t b = static_cast<uint8_t>(s[n >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[n - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(n) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  // No byte is read when n is 0.
  return k2;
}

uint64_t HashLen17to32(const char* s, size_t n) {
  // Reads the first 16 and the last 16 bytes, which overlap below 32, e.g. n = 20 covers bytes 0
  // to 15 and 4 to 19.
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + n - 8) * k2;
  const uint64_t d = Fetch64(s + n - 16) * k0;
  return Hash16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + n);
}

uint64_t HashLen33to64(const char* s, size_t n) {
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (n + Fetch64(s + n - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Fetch64(s + 8);
  c += Rotate(a, 7);
  a += Fetch64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotate(a, 31) + c;
  a = Fetch64(s + 16) + Fetch64(s + n - 32);
  z += Fetch64(s + n - 8);
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Fetch64(s + n - 24);
  c += Rotate(a, 7);
  a += Fetch64(s + n - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rotate(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

// Two running words over the 32 bytes at s.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
  // Reads 32 bytes from s, so callers must keep s + 32 inside the input.
  const uint64_t w = Fetch64(s);
  const uint64_t x = Fetch64(s + 8);
  const uint64_t y = Fetch64(s + 16);
  const uint64_t z = Fetch64(s + 24);
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x + y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}

}  // namespace

uint64_t CityHash64(const char* s, size_t n) {
  // Lengths up to 64 take the short forms; the code below needs n above 64 for its reads from the
  // end.
  if (n <= 16) return HashLen0to16(s, n);
  if (n <= 32) return HashLen17to32(s, n);
  if (n <= 64) return HashLen33to64(s, n);

  // Seeds the state from the last 64 bytes before the block loop.
  uint64_t x = Fetch64(s + n - 40);
  uint64_t y = Fetch64(s + n - 16) + Fetch64(s + n - 56);
  uint64_t z = Hash16(Fetch64(s + n - 48) + n, Fetch64(s + n - 24));
  std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + n - 64, n, z);
  std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + n - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // Whole 64-byte blocks, leaving the last 1 to 64 bytes (already folded in above).
  size_t left = (n - 1) & ~static_cast<size_t>(63);
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    // The swap is part of the mixing; dropping it changes every hash of more than 64 bytes, and so
    // every stored name derived from one.
    std::swap(z, x);
    s += 64;
    left -= 64;
  } while (left != 0);
  // Folds the two running pairs and the three other words into the result.
  return Hash16(Hash16(v.first, w.first) + ShiftMix(y) * k1 + z, Hash16(v.second, w.second) + x);
}

}  // namespace neuvex
