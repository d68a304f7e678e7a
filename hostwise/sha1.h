// SHA-1 message digest (FIPS 180-1), fed in pieces and finished into 40
// lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

class SHA1 {
 public:
  SHA1();

  // Feeds the bytes of text (no terminator).
  void update(const std::string& text);
  // Feeds everything the stream yields until it ends.
  void update(std::istream& in);

  // Pads and processes the input fed so far and answers its digest; the object
  // starts over afterwards.
  std::string final();

 private:
  void reset();
  void transform(const unsigned char* block);

  uint32_t digest_[5];
  std::string buffer_;   // input of the current block, always < 64 bytes between calls
  uint64_t transforms_;  // 64-byte blocks processed
};
