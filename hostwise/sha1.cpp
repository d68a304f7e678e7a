/*
 * Implements SHA-1. update gathers input into 64-byte blocks and compresses each full block into
 * the five-word state with transform. final pads the tail with the bit length, compresses it,
 * formats the state as 40 hexadecimal digits and then calls reset.
 */
#include "sha1.h"

#include <cstdio>
#include <sstream>

namespace {

constexpr size_t kBlockBytes = 64;

// Only called with 1, 5 and 30 bits, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  digest_[0] = 0x67452301;
  digest_[1] = 0xefcdab89;
  digest_[2] = 0x98badcfe;
  digest_[3] = 0x10325476;
  digest_[4] = 0xc3d2e1f0;
  buffer_.clear();
  transforms_ = 0;
}

void SHA1::update(const std::string& text) {
  std::istringstream in(text);
  update(in);
}

void SHA1::update(std::istream& in) {
  char chunk[kBlockBytes];
  for (;;) {
    // Asks only for what completes the current block, e.g. 40 bytes when 24 are buffered; a short
    // read means the input ended.
    in.read(chunk, static_cast<std::streamsize>(kBlockBytes - buffer_.size()));
    buffer_.append(chunk, static_cast<size_t>(in.gcount()));
    if (buffer_.size() != kBlockBytes) return;
    transform(reinterpret_cast<const unsigned char*>(buffer_.data()));
    ++transforms_;
    buffer_.clear();
  }
}

std::string SHA1::final() {
  // Bits fed in total, e.g. one full block plus 3 bytes gives (64 + 3) * 8 = 536.
  const uint64_t total_bits = (transforms_ * kBlockBytes + buffer_.size()) * 8;

  unsigned char block[kBlockBytes] = {};
  size_t used = buffer_.size();
  buffer_.copy(reinterpret_cast<char*>(block), used);
  // There is always room for the 0x80 byte because buffer_ holds at most 63 bytes.
  block[used++] = 0x80;
  // The length takes the last 8 bytes; when they are not free, pad this block
  // out and put the length into one more.
  if (used > kBlockBytes - 8) {
    transform(block);
    for (unsigned char& byte : block) byte = 0;
  }
  // Big-endian: the lowest byte of the count goes into the last position.
  for (int i = 0; i < 8; ++i) block[kBlockBytes - 1 - i] = static_cast<unsigned char>(total_bits >> (8 * i));
  transform(block);

  char hex[41];
  for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", digest_[i]);
  std::string digest(hex, 40);
  reset();
  return digest;
}

void SHA1::transform(const unsigned char* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  // Expands the 16 big-endian words to 80, each new word taken from four earlier ones.
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = digest_[0], b = digest_[1], c = digest_[2], d = digest_[3], e = digest_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t temp = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  digest_[0] += a;
  digest_[1] += b;
  digest_[2] += c;
  digest_[3] += d;
  digest_[4] += e;
}
