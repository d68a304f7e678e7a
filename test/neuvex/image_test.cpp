// The stand-in effects engine's image work: every pixel format read and written
// back, bitmaps and their header checks, the blur, masks, blending, the
// chequerboard and the overlay against references computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "effects/image.h"

namespace {

using namespace neuvex;
using namespace neuvex::standin::image;

// Checks the image helpers directly: Decode turns a frame of any supported pixel format, bitmaps
// included, into a Picture with separate channels, and Encode, CopyFrame and WriteBitmap write it
// back out. Inputs come from a seeded Mersenne Twister, so every run compares the same bytes. The
// Frame helper pads each row by 5 bytes and can also strip the padding, so the tests can tell
// whether padding was skipped. Each effect is compared with values worked out in the test or with
// a slow reference, which fixes its rounding exactly.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// A frame of a library format with rows padded by 5 bytes, filled with noise.
struct Frame {
  ImageFormat format{};
  std::vector<uint8_t> bytes;
  const uint8_t* plane1 = nullptr;

  Frame(int32_t code, int w, int h, uint32_t seed) {
    // RowBytes gives the unpadded width in bytes of plane 0, and the 5 extra bytes of stride make
    // every read step over padding.
    const int row = RowBytes(code, w);
    const bool tall = code == PixelFormat_NV12 || code == PixelFormat_NV21 || code == PixelFormat_I420;
    const int stride = row + 5;
    // I420 has two separate chroma planes, each (w + 1) / 2 bytes wide plus 3 bytes of padding;
    // for w = 6 that is a stride of 6. NV12 and NV21 interleave their chroma and reuse the luma
    // stride.
    const int chromaStride = code == PixelFormat_I420 ? (w + 1) / 2 + 3 : stride;
    // (h + 1) / 2 chroma rows, times two planes for I420: a 6 x 4 I420 frame adds 6 * 2 * 2 = 24
    // bytes.
    const size_t chromaBytes = tall ? static_cast<size_t>(chromaStride) * ((h + 1) / 2) * (code == PixelFormat_I420 ? 2 : 1) : 0;
    bytes = Noise(static_cast<size_t>(stride) * h + chromaBytes, seed);
    // BGRA's fourth byte is always written back as 255, so it is set here to let Packed match
    // Encode.
    if (code == PixelFormat_BGRA) {
      for (size_t y = 0; y < static_cast<size_t>(h); ++y)
        for (int x = 0; x < w; ++x) bytes[y * stride + 4 * x + 3] = 255;  // the fourth byte comes back as 255
    }
    format = ImageFormat{code, w, h, stride, tall ? chromaStride : 0};
    // The chroma planes sit straight after the h luma rows in the same buffer, and for I420 the
    // second plane follows the first.
    if (tall) plane1 = bytes.data() + static_cast<size_t>(stride) * h;
  }

  // The bytes of plane rows without padding, in the layout Encode writes with alignment 1.
  std::vector<uint8_t> Packed() const {
    std::vector<uint8_t> packed;
    const int w = format.width, h = format.height;
    const int row = RowBytes(format.pixelFormat, w);
    for (int y = 0; y < h; ++y)
      packed.insert(packed.end(), bytes.begin() + static_cast<size_t>(y) * format.stride,
                    bytes.begin() + static_cast<size_t>(y) * format.stride + row);
    // NV12 and NV21 have a single interleaved chroma plane, and the other formats have none.
    const int planes = format.pixelFormat == PixelFormat_I420 ? 2 : plane1 ? 1 : 0;
    // An I420 chroma row holds w / 2 samples of one colour; an interleaved row holds w bytes for
    // both.
    const int chromaRow = format.pixelFormat == PixelFormat_I420 ? w / 2 : w;
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < h / 2; ++y) {
        // For I420 the second plane starts h / 2 rows after the first. The tests only use even
        // sizes, so h / 2 equals the (h + 1) / 2 rows the constructor allocated.
        const uint8_t* start = plane1 + static_cast<size_t>(format.chromaStride) * (p * (h / 2) + y);
        packed.insert(packed.end(), start, start + chromaRow);
      }
    return packed;
  }
};

TEST(StandinImage, EveryFormatReadsAndWritesBackUnchanged) {
  // Subsampled chroma is repeated when read and averaged when written, so a
  // frame comes back byte for byte, through Encode as through the plain copy.
  const int32_t codes[] = {PixelFormat_BGR24, PixelFormat_NV12,    PixelFormat_RGB24,   PixelFormat_YUYV422,
                           PixelFormat_I420,  PixelFormat_NV21,    PixelFormat_BGRA,    PixelFormat_UYVY422,
                           PixelFormat_Alpha};
  for (int32_t code : codes) {
    // The format code doubles as the seed, so each format gets different noise.
    const Frame frame(code, 6, 4, static_cast<uint32_t>(code));
    Picture picture;
    std::string error;
    ASSERT_TRUE(Decode(frame.format, frame.bytes.data(), frame.plane1, picture, error)) << code << ": " << error;
    ImageFormat written{};
    std::vector<uint8_t> bytes;
    // Alignment 1 leaves rows unpadded, which is the layout Packed rebuilds.
    ASSERT_TRUE(Encode(picture, nullptr, code, 1, written, bytes, error)) << error;
    EXPECT_EQ(bytes, frame.Packed()) << "code " << code;
    ImageFormat copied{};
    std::vector<uint8_t> copy;
    ASSERT_TRUE(CopyFrame(frame.format, frame.bytes.data(), frame.plane1, 1, copied, copy, error)) << error;
    // CopyFrame strips padding without decoding and must give the same bytes and layout as the
    // decode-and-encode path.
    EXPECT_EQ(copy, bytes) << "code " << code;
    EXPECT_EQ(copied.stride, written.stride);
    EXPECT_EQ(copied.height, written.height);
    EXPECT_EQ(copied.chromaStride, written.chromaStride);
  }
}

TEST(StandinImage, OutputLayoutsFollowTheFormat) {
  struct Case {
    int32_t code;
    int alignment;
    int32_t stride, height, chromaStride;
    size_t bytes;
  };
  // 10 x 4 pictures.
  const Case cases[] = {
      {PixelFormat_BGR24, 1, 30, 4, 0, 120},  {PixelFormat_BGR24, 16, 32, 4, 0, 128},
      {PixelFormat_NV12, 1, 10, 6, 10, 60},   {PixelFormat_NV12, 64, 64, 6, 64, 384},
      {PixelFormat_I420, 1, 10, 6, 5, 60},    {PixelFormat_I420, 64, 64, 6, 32, 384},
      {PixelFormat_YUYV422, 1, 20, 4, 0, 80}, {PixelFormat_UYVY422, 8, 24, 4, 0, 96},
      {PixelFormat_Alpha, 4, 12, 4, 0, 48},   {PixelFormat_BGRAAlpha, 1, 40, 4, 0, 160},
      {9, 1, 40, 4, 0, 160},  // unknown to the library's callers: BGRA with that code
  };
  // A zero-filled 10 x 4 picture is enough, because only the layout is checked.
  Picture picture;
  picture.Resize(Space::Rgb, 10, 4);
  for (const Case& c : cases) {
    ImageFormat format{};
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(Encode(picture, nullptr, c.code, c.alignment, format, bytes, error)) << error;
    EXPECT_EQ(format.pixelFormat, c.code);
    EXPECT_EQ(format.width, 10);
    EXPECT_EQ(format.stride, c.stride) << c.code << " aligned " << c.alignment;
    EXPECT_EQ(format.height, c.height) << c.code;
    EXPECT_EQ(format.chromaStride, c.chromaStride) << c.code;
    EXPECT_EQ(bytes.size(), c.bytes) << c.code;
  }
  std::string error;
  ImageFormat format{};
  std::vector<uint8_t> bytes;
  picture.Resize(Space::Rgb, 5, 4);
  // 4:2:0 output needs both sizes even, and a width of 5 fails.
  EXPECT_FALSE(Encode(picture, nullptr, PixelFormat_I420, 1, format, bytes, error));
  EXPECT_EQ(error, "Output size 5x4 does not suit pixel format 5 (4:2:0 needs even sizes)");
}

TEST(StandinImage, ReadingRefusesFramesItCannotWalk) {
  const uint8_t bytes[64] = {};
  struct Case {
    ImageFormat format;
    const uint8_t* plane1;
    const char* message;
  };
  // Each case breaks one rule: a zero width, a stride 7 below the 8 bytes of two BGRA pixels, an
  // unknown code, no chroma plane at all, and an I420 chroma stride 1 below the 2 bytes of its
  // row.
  const Case cases[] = {
      {{PixelFormat_BGRA, 0, 2, 8, 0}, nullptr, "Unsupported picture size 0x2"},
      {{PixelFormat_BGRA, 2, 2, 7, 0}, nullptr, "Plane 0 missing or its stride 7 below a row"},
      {{42, 2, 2, 8, 0}, nullptr, "Unsupported pixel format 42"},
      {{PixelFormat_NV12, 4, 2, 4, 4}, nullptr, "Chroma plane missing or its stride 4 below a row"},
      {{PixelFormat_I420, 4, 2, 4, 1}, bytes + 8, "Chroma plane missing or its stride 1 below a row"},
  };
  for (const Case& c : cases) {
    Picture picture;
    std::string error;
    EXPECT_FALSE(Decode(c.format, bytes, c.plane1, picture, error));
    EXPECT_EQ(error, c.message);
  }
}

TEST(StandinImage, ColoursConvertByTheDocumentedFormulas) {
  uint8_t out[3];
  RgbToYCbCr(255, 255, 255, out);
  // White has full luma and neutral chroma at 128, in both Cb and Cr.
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{255, 128, 128}));
  RgbToYCbCr(255, 0, 0, out);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{77, 85, 255}));
  YCbCrToRgb(128, 128, 128, out);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{128, 128, 128}));
  // Round trips stay within two steps.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) {
        uint8_t ycbcr[3], rgb[3];
        RgbToYCbCr(r, g, b, ycbcr);
        YCbCrToRgb(ycbcr[0], ycbcr[1], ycbcr[2], rgb);
        EXPECT_NEAR(rgb[0], r, 2);
        EXPECT_NEAR(rgb[1], g, 2);
        EXPECT_NEAR(rgb[2], b, 2);
      }
}

// ---------------------------------------------------------------------------
// Bitmaps

std::vector<uint8_t> BitmapOf(const Picture& picture, const Mask* alpha) {
  std::vector<uint8_t> bytes;
  ImageFormat format{};
  WriteBitmap(picture, alpha, bytes, format);
  EXPECT_EQ(format.pixelFormat, PixelFormat_Bitmap);
  // For a bitmap the stride holds the full file size, headers included.
  EXPECT_EQ(static_cast<size_t>(format.stride), bytes.size());
  return bytes;
}

Picture NoisyPicture(int w, int h, uint32_t seed) {
  Picture picture;
  picture.Resize(Space::Rgb, w, h);
  // Each channel gets its own seed, seed + 0 to seed + 2, so the three channels differ.
  for (int c = 0; c < 3; ++c) picture.channel[c] = Noise(static_cast<size_t>(w) * h, seed + c);
  return picture;
}

TEST(StandinImage, BitmapsRoundTripWithTheirAlpha) {
  const Picture picture = NoisyPicture(5, 3, 7);  // rows of 15 bytes padded to 16
  Mask alpha{5, 3, Noise(15, 99)};
  for (const Mask* a : {static_cast<const Mask*>(nullptr), static_cast<const Mask*>(&alpha)}) {
    const std::vector<uint8_t> bmp = BitmapOf(picture, a);
    // Without alpha, 5 pixels at 24 bits make 15 bytes, padded to 16 per row; with alpha, 32-bit
    // rows of 20 bytes need no padding. The 54-byte header comes first in both cases.
    EXPECT_EQ(bmp.size(), a ? 54u + 5 * 4 * 3 : 54u + 16 * 3);
    Picture read;
    std::string error;
    ASSERT_TRUE(Decode(ImageFormat{PixelFormat_Bitmap, 5, 3, static_cast<int32_t>(bmp.size()), 0}, bmp.data(),
                       nullptr, read, error))
        << error;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(read.channel[c], picture.channel[c]);
    Mask readAlpha;
    // Alpha is read back in both cases, but its values are compared only when a mask was written.
    ASSERT_TRUE(DecodeBitmapAlpha(bmp.data(), bmp.size(), readAlpha, error)) << error;
    if (a != nullptr) {
      EXPECT_EQ(readAlpha.value, alpha.value);
    }
  }
  // Width and height 0 in the format leave the size to the header; others must agree with it.
  const std::vector<uint8_t> bmp = BitmapOf(picture, nullptr);
  Picture read;
  std::string error;
  EXPECT_TRUE(Decode(ImageFormat{PixelFormat_Bitmap, 0, 0, static_cast<int32_t>(bmp.size()), 0}, bmp.data(), nullptr,
                     read, error));
  EXPECT_FALSE(Decode(ImageFormat{PixelFormat_Bitmap, 6, 3, static_cast<int32_t>(bmp.size()), 0}, bmp.data(),
                      nullptr, read, error));
  EXPECT_EQ(error, "Bitmap header says 5x3, the format says 6x3");
}

TEST(StandinImage, TopDownBitmapsAreReadTopRowFirst) {
  Picture picture = NoisyPicture(2, 2, 3);
  std::vector<uint8_t> bmp = BitmapOf(picture, nullptr);
  // Flip to top-down: negative height, rows swapped.
  const int32_t negative = -2;
  // Bytes 22 to 25 hold the height, and a negative height marks a bitmap stored top row first.
  std::memcpy(bmp.data() + 22, &negative, 4);
  // 2 pixels at 24 bits give 6 bytes, padded to 8 per row, so the two rows start at 54 and 62 and
  // are swapped here.
  std::vector<uint8_t> rows(bmp.begin() + 54, bmp.end());
  std::copy(rows.begin() + 8, rows.end(), bmp.begin() + 54);
  std::copy(rows.begin(), rows.begin() + 8, bmp.begin() + 62);
  Picture read;
  std::string error;
  ASSERT_TRUE(Decode(ImageFormat{PixelFormat_Bitmap, 2, 2, static_cast<int32_t>(bmp.size()), 0}, bmp.data(), nullptr,
                     read, error))
      << error;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(read.channel[c], picture.channel[c]);
}

TEST(StandinImage, BitmapHeadersAreChecked) {
  // 4 pixels at 24 bits fill 12 bytes exactly, so the file is 54 + 24 = 78 bytes.
  const std::vector<uint8_t> good = BitmapOf(NoisyPicture(4, 2, 1), nullptr);  // 54 + 2 * 12 bytes
  auto with = [&good](size_t at, std::vector<uint8_t> value) {
    std::vector<uint8_t> bytes = good;
    std::copy(value.begin(), value.end(), bytes.begin() + at);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t length;
    const char* message;
  };
  // Each case changes one header field: the magic at byte 0, the file size at 2, the pixel offset
  // at 10, the info header size at 14, the width at 18, the height at 22, the bits at 28 and the
  // compression at 30. A pixel offset of 60 needs 84 bytes, more than 78, and an offset of 40
  // would start inside the header.
  const Case cases[] = {
      {"shorter than a header", good, 53, "Bitmap of 53 bytes is shorter than its 54-byte header"},
      {"no magic", with(0, {'P', 'M'}), good.size(), "Bitmap does not start with BM"},
      {"file size past the end", with(2, {79, 0, 0, 0}), good.size(), "Bitmap says it has 79 bytes, 78 given"},
      {"short info header", with(14, {12, 0, 0, 0}), good.size(), "Bitmap info header of 12 bytes is too short"},
      {"16 bits", with(28, {16, 0}), good.size(),
       "Only uncompressed 24- and 32-bit bitmaps are supported (16 bits, compression 0)"},
      {"compressed", with(30, {1, 0, 0, 0}), good.size(),
       "Only uncompressed 24- and 32-bit bitmaps are supported (24 bits, compression 1)"},
      {"width 0", with(18, {0, 0, 0, 0}), good.size(), "Bitmap size 0x2 is not supported"},
      {"height 0", with(22, {0, 0, 0, 0}), good.size(), "Bitmap size 4x0 is not supported"},
      {"huge height", with(22, {0, 0, 0, 0x40}), good.size(), "Bitmap size 4x1073741824 is not supported"},
      {"rows past the end", good, good.size() - 1, "Bitmap says it has 78 bytes, 77 given"},
      {"pixels past the end", with(10, {60, 0, 0, 0}), good.size(), "Bitmap pixels do not fit inside its 78 bytes"},
      {"offset inside the header", with(10, {40, 0, 0, 0}), good.size(),
       "Bitmap pixels do not fit inside its 78 bytes"},
  };
  for (const Case& c : cases) {
    Picture picture;
    std::string error;
    EXPECT_FALSE(Decode(ImageFormat{PixelFormat_Bitmap, 0, 0, static_cast<int32_t>(c.length), 0}, c.bytes.data(),
                        nullptr, picture, error))
        << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Effects

// The blur as documented, computed the slow way.
std::vector<uint8_t> ReferenceBlur(const std::vector<uint8_t>& in, int w, int h, int r) {
  // Each output is the rounded mean of 2r + 1 samples along one axis, with out-of-range positions
  // clamped to the edge. For r = 1 a sum of 7 gives (7 + 1) / 3 = 2, and for r = 0 it returns the
  // input unchanged.
  auto pass = [r](const std::vector<uint8_t>& src, int w, int h, bool rows) {
    std::vector<uint8_t> out(src.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int k = -r; k <= r; ++k) {
          const int sx = rows ? std::clamp(x + k, 0, w - 1) : x;
          const int sy = rows ? y : std::clamp(y + k, 0, h - 1);
          sum += src[static_cast<size_t>(sy) * w + sx];
        }
        out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((sum + r) / (2 * r + 1));
      }
    return out;
  };
  // Rows are blurred first, then columns of that result.
  return pass(pass(in, w, h, true), w, h, false);
}

TEST(StandinImage, BoxBlurMatchesTheReference) {
  // Radius 9 is wider than the 7 x 5 picture, so most samples come from clamped edges.
  for (int radius : {0, 1, 3, 9}) {
    const Picture picture = NoisyPicture(7, 5, static_cast<uint32_t>(radius));
    Picture blurred;
    BoxBlur(picture, radius, blurred);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(blurred.channel[c], ReferenceBlur(picture.channel[c], 7, 5, radius)) << "radius " << radius;
  }
}

TEST(StandinImage, MasksFollowTheModelRules) {
  Picture picture;
  picture.Resize(Space::Rgb, 4, 1);
  // Luma 127, 128, and pure key green, and green one step beyond the tolerance.
  const uint8_t rgb[4][3] = {{127, 127, 127}, {128, 128, 128}, {0, 255, 0}, {10, 245, 1}};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) picture.channel[c][x] = rgb[x][c];
  Mask mask;
  LumaMask(picture, 128, true, mask);  // the greens have luma 149 and 147
  // Luma 127 falls below the threshold and 128 reaches it, so the threshold counts as foreground;
  // false inverts the result.
  EXPECT_EQ(mask.value, (std::vector<uint8_t>{0, 255, 255, 255}));
  LumaMask(picture, 128, false, mask);
  EXPECT_EQ(mask.value, (std::vector<uint8_t>{255, 0, 0, 0}));
  ChromaKeyMask(picture, 0x00FF00, 20, mask);
  // Only the pure key colour is background at tolerance 20; the near green is inside tolerance 21
  // and becomes background too.
  EXPECT_EQ(mask.value, (std::vector<uint8_t>{255, 255, 0, 255}));
  ChromaKeyMask(picture, 0x00FF00, 21, mask);
  EXPECT_EQ(mask.value, (std::vector<uint8_t>{255, 255, 0, 0}));
  // In Y'CbCr the rules read the same pixels.
  Picture ycbcr;
  ConvertSpace(picture, Space::YCbCr, ycbcr);
  LumaMask(ycbcr, 128, true, mask);
  // After conversion to Y'CbCr the luma rule gives the same mask as it did for RGB.
  EXPECT_EQ(mask.value, (std::vector<uint8_t>{0, 255, 255, 255}));
}

TEST(StandinImage, BlendRoundsAndKeepsEitherSideExactly) {
  Picture base, other;
  base.Resize(Space::Rgb, 3, 1);
  other.Resize(Space::Rgb, 3, 1);
  for (int c = 0; c < 3; ++c) {
    base.channel[c] = {200, 200, 200};
    other.channel[c] = {10, 10, 10};
  }
  Blend(base, other, Mask{3, 1, {255, 0, 128}});
  // Mask 255 keeps base, 0 takes other, and 128 gives (200 * 128 + 10 * 127 + 127) / 255 = 105.
  EXPECT_EQ(base.channel[0], (std::vector<uint8_t>{200, 10, (200 * 128 + 10 * 127 + 127) / 255}));
}

TEST(StandinImage, ChequerboardSquaresAlternateFromTheFirstColour) {
  Picture board;
  Chequerboard(Space::Rgb, 6, 4, 0x102030, 0xA0B0C0, 2, board);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // Squares of size 2 alternate by the parity of x / 2 + y / 2, and square (0, 0) takes the
      // first colour.
      const bool first = ((x / 2 + y / 2) % 2) == 0;
      // Channel 0 takes the top byte of the 0xRRGGBB value, so it is red.
      EXPECT_EQ(board.channel[0][y * 6 + x], first ? 0x10 : 0xA0);
      EXPECT_EQ(board.channel[2][y * 6 + x], first ? 0x30 : 0xC0);
    }
  Chequerboard(Space::YCbCr, 1, 1, 0xFFFFFF, 0, 2, board);
  EXPECT_EQ(board.channel[0][0], 255);
  // White in Y'CbCr gives full luma and neutral chroma.
  EXPECT_EQ(board.channel[1][0], 128);
}

TEST(StandinImage, TheOverlayIsScaledAndDrawnPremultiplied) {
  Picture picture;
  picture.Resize(Space::Rgb, 4, 2);
  for (int c = 0; c < 3; ++c) std::fill(picture.channel[c].begin(), picture.channel[c].end(), 100);
  // 2 x 1 overlay: left half transparent, right half half-covered red.
  Overlay overlay{2, 1, {0, 0, 0, 0, /*B*/ 0, /*G*/ 0, /*R*/ 128, /*A*/ 128}};
  ApplyOverlay(picture, overlay);
  // Alpha 128 leaves 255 - 128 = 127 parts of the picture: (100 * 127 + 127) / 255 = 50.
  const int under = (100 * 127 + 127) / 255;
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(picture.channel[0][y * 4 + 0], 100);
    EXPECT_EQ(picture.channel[0][y * 4 + 1], 100);
    // The 2 x 1 overlay covers 2 x 2 pixels per overlay pixel, so columns 2 and 3 get red 128 + 50
    // = 178, while columns 0 and 1 stay at 100 under zero alpha.
    EXPECT_EQ(picture.channel[0][y * 4 + 2], 128 + under);
    EXPECT_EQ(picture.channel[1][y * 4 + 3], under);
  }
}

TEST(StandinImage, NearestNeighbourScaling) {
  Mask mask{3, 1, {1, 2, 3}};
  Mask scaled;
  ScaleMask(mask, 6, 2, scaled);
  // Doubling both sizes repeats each value twice across and copies the row downwards.
  EXPECT_EQ(scaled.value, (std::vector<uint8_t>{1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}));
  ScaleMask(mask, 2, 1, scaled);
  // Shrinking from 3 to 2 keeps the values at positions 0 and 1.
  EXPECT_EQ(scaled.value, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
