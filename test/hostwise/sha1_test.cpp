// SHA-1 against the FIPS 180-1 test messages and against libcrypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "sha1.h"

namespace {

// The libcrypto digest as lowercase hex; a SHA-1 digest has 20 bytes and so gives 40 characters.
std::string Reference(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr), 1);
  std::string hex;
  // Two hex digits plus the terminating NUL.
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::string Digest(const std::string& data) {
  SHA1 sha1;
  sha1.update(data);
  return sha1.final();
}

// uniform_int_distribution does not accept char types, so int values from 0 to 255 are drawn and
// then cast; a fixed seed repeats the same bytes on each run.
std::string RandomBytes(std::mt19937& random, size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(byte(random));
  return data;
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

TEST(Sha1, FipsTestMessagesAndEmptyInput) {
  const Vector vectors[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(Digest(v.message), v.digest) << v.name;
}

TEST(Sha1, MatchesLibcryptoForEveryLengthUpTo200AndALongInput) {
  std::mt19937 random(20240611);
  // Every length up to 200 passes through the padding edges at 55, 56 and 64 bytes, where the
  // length field spills into another block; 2^20 + 37 ends partway through a block.
  for (size_t length = 0; length <= 200; ++length) {
    std::string data = RandomBytes(random, length);
    EXPECT_EQ(Digest(data), Reference(data)) << "length " << length;
  }
  std::string data = RandomBytes(random, (1 << 20) + 37);
  EXPECT_EQ(Digest(data), Reference(data));
}

TEST(Sha1, PiecesFedSeparatelyGiveTheDigestOfTheWhole) {
  std::mt19937 random(7);
  std::string data = RandomBytes(random, 1000);
  for (int round = 0; round < 50; ++round) {
    SHA1 sha1;
    size_t offset = 0;
    while (offset < data.size()) {
      // Pieces may be empty, so empty updates are covered; even rounds feed strings and odd rounds
      // feed streams.
      size_t piece = std::uniform_int_distribution<size_t>(0, 150)(random);
      piece = std::min(piece, data.size() - offset);
      if (round % 2 == 0) {
        sha1.update(data.substr(offset, piece));
      } else {
        std::istringstream in(data.substr(offset, piece));
        sha1.update(in);
      }
      offset += piece;
    }
    ASSERT_EQ(sha1.final(), Reference(data)) << "round " << round;
  }
}

TEST(Sha1, FinalStartsTheObjectOver) {
  SHA1 sha1;
  // 100 bytes are one 64-byte block plus 36 bytes; a second final with nothing fed must give the
  // empty input's digest, so the buffered bytes were dropped.
  sha1.update(std::string(100, 'x'));  // leaves a partial block buffered
  sha1.final();
  EXPECT_EQ(sha1.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  sha1.update("abc");
  EXPECT_EQ(sha1.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
