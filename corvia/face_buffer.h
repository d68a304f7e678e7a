// The face buffer of the lip-sync pipeline: the face as the inference library
// reads and writes it, 256 x 256 packed 8-bit RGB in rows of 768 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvia {

struct FaceBuffer {
  static constexpr int kSide = 256;
  static constexpr size_t kBytes = size_t{kSide} * kSide * 3;
  // Like every frame buffer, it carries 64 bytes beyond the picture: the scaler
  // reads up to 8 bytes past the last row of a packed RGB picture it converts.
  static constexpr size_t kPadding = 64;

  uint8_t* data() { return bytes.data(); }

  alignas(64) std::array<uint8_t, kBytes + kPadding> bytes{};
};

}  // namespace corvia
