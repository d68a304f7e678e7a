// The pixel work of newFrame: the plane checks, the alpha premultiplication of 4:2:0
// frames and the placement of frames into the camera's padded pool buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame_input.h"
#include "pixel_buffer.h"

namespace video = platform::video;

namespace {

// Fills the layout entries in the order given, with `entries` counting them; an empty list gives a
// layout with 0 entries.
oculet::FrameLayout Layout(std::initializer_list<std::pair<uint32_t, int32_t>> planes) {
  oculet::FrameLayout layout;
  for (const auto& [offset, stride] : planes) {
    layout.offsets[layout.entries] = offset;
    layout.strides[layout.entries] = stride;
    ++layout.entries;
  }
  return layout;
}

struct PlaneCase {
  const char* what;
  AVPixelFormat format;
  int32_t width, height;
  oculet::FrameLayout layout;
  uint64_t byteLength;
  // When `error` is non-null, the exact error text is expected.
  const char* error;  // null: accepted
};

}  // namespace

// Each case breaks one rule, so the message shows which check fires first. `bgra` is 5120 × 720 =
// 3686400 and `nv12` is 1280 × 720 × 3 / 2 = 1382400. Size is checked before stride, and a 1280 ×
// 720 NV12 luma plane ends at offset 921600, so a chroma offset of 921664 is refused even though
// 64 extra bytes are supplied.
TEST(FramePlanes, ChecksInOrder) {
  const uint64_t bgra = 5120ull * 720;
  const uint64_t nv12 = 1280ull * 720 * 3 / 2;
  const PlaneCase cases[] = {
      {"BGRA exactly filling data", AV_PIX_FMT_BGRA, 1280, 720, Layout({{0, 5120}}), bgra, nullptr},
      {"one byte short", AV_PIX_FMT_BGRA, 1280, 720, Layout({{0, 5120}}), bgra - 1, "data is too small"},
      {"height 0", AV_PIX_FMT_BGRA, 1280, 0, Layout({{0, 5120}}), bgra, "Invalid frame size 1280x0"},
      {"width 0", AV_PIX_FMT_NV12, 0, 720, Layout({{0, 1280}, {921600, 1280}}), nv12, "Invalid frame size 0x720"},
      {"negative height", AV_PIX_FMT_YUV420P, 64, -2, Layout({{0, 64}, {0, 32}, {0, 32}}), 1 << 20,
       "Invalid frame size 64x-2"},
      {"huge width", AV_PIX_FMT_BGRA, 1 << 20, 1, Layout({{0, 1 << 22}}), 1ull << 40, "Invalid frame size 1048576x1"},
      {"negative stride first", AV_PIX_FMT_BGRA, 1280, 720, Layout({{0, -5120}}), bgra,
       "Negatove stride is not supported, plane 0"},
      {"negative chroma stride", AV_PIX_FMT_NV12, 1280, 720, Layout({{0, 1280}, {921600, -1280}}), nv12,
       "Negatove stride is not supported, plane 1"},
      {"stride 0", AV_PIX_FMT_BGRA, 1280, 720, Layout({{0, 0}}), bgra, "Layout plane 0 stride is shorter than a row"},
      {"stride shorter than a row", AV_PIX_FMT_BGRA, 1280, 720, Layout({{0, 5116}}), bgra,
       "Layout plane 0 stride is shorter than a row"},
      {"NV12 without its chroma plane", AV_PIX_FMT_NV12, 1280, 720, Layout({{0, 1280}}), nv12,
       "Layout array has 1 planes, the pixel format has 2"},
      {"no layout entry at all", AV_PIX_FMT_BGRA, 16, 16, Layout({}), 1024, "Layout array has 0 planes, the pixel format has 1"},
      {"chroma not right after luma", AV_PIX_FMT_NV12, 1280, 720, Layout({{0, 1280}, {921664, 1280}}), nv12 + 64,
       "Layout plane 1 offset is incorrect"},
      {"NV12 with a narrower chroma stride", AV_PIX_FMT_NV12, 5, 3, Layout({{0, 5}, {15, 6}}), 27, nullptr},
      {"I420 odd size", AV_PIX_FMT_YUV420P, 5, 3, Layout({{4, 5}, {19, 3}, {25, 3}}), 31, nullptr},
      {"offset beyond 4 GiB arithmetic", AV_PIX_FMT_BGRA, 2, 2, Layout({{4294967295u, 8}}), 64, "data is too small"},
  };
  for (const auto& c : cases) {
    std::string error;
    oculet::FramePlanes planes;
    // `planes` is filled only for accepted frames, and `error` is left as it was on success.
    bool ok = oculet::CheckFramePlanes(c.format, c.width, c.height, c.layout, c.byteLength, &planes, error);
    if (c.error) {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(error, c.error) << c.what;
    } else {
      EXPECT_TRUE(ok) << c.what << ": " << error;
    }
  }
}

// For 5 × 3 YUVA420P, luma is 15 bytes at 8..23, U is 3 × 2 = 6 bytes at 23..29, V is 6 bytes at
// 29..35 and alpha is 15 bytes at 35..50, which is the byte length. `total` is the sum of the
// plane sizes, 42, not the end offset.
TEST(FramePlanes, ReportsWhereThePlanesLie) {
  std::string error;
  oculet::FramePlanes planes;
  ASSERT_TRUE(oculet::CheckFramePlanes(AV_PIX_FMT_YUVA420P, 5, 3, Layout({{8, 5}, {23, 3}, {29, 3}, {35, 5}}), 50,
                                       &planes, error))
      << error;
  EXPECT_EQ(planes.count, 4);
  EXPECT_EQ(planes.offsets[3], 35u);
  EXPECT_EQ(planes.sizes[1], 6u);
  EXPECT_EQ(planes.total, 42u);
}

// Alpha 0 everywhere: luma 0 and chroma 128; the chroma of each 2x2 block takes the
// alpha of its top-left sample, also at odd edges; results stay within 0..254.
TEST(Premultiply, I420AIntoI420) {
  // The chroma size is rounded up: 5 × 3 luma gives 3 × 2 chroma.
  const int w = 5, h = 3, cw = 3, ch = 2;
  std::vector<uint8_t> Y(w * h), U(cw * ch), V(cw * ch), A(w * h);
  for (int i = 0; i < w * h; ++i) {
    Y[i] = static_cast<uint8_t>(50 + i * 10);
    A[i] = static_cast<uint8_t>(i % 2 == 0 ? 255 : 128);
  }
  for (int i = 0; i < cw * ch; ++i) {
    U[i] = static_cast<uint8_t>(i * 50);
    V[i] = 255;
  }
  // `A[14]` is row 2, column 4, the top-left sample of chroma block (1,2), so that block gets
  // alpha 0 and neutral chroma 128.
  A[2 * w + 4] = 0;  // top-left of the last chroma row's last block
  // The 0xAA fill makes any byte that is left unwritten show up.
  std::vector<uint8_t> y2(w * h, 0xAA), u2(cw * ch, 0xAA), v2(cw * ch, 0xAA);
  const uint8_t* src[4] = {Y.data(), U.data(), V.data(), A.data()};
  const int srcStride[4] = {w, cw, cw, w};
  uint8_t* dst[3] = {y2.data(), u2.data(), v2.data()};
  const int dstStride[3] = {w, cw, cw};
  oculet::PremultiplyI420A(src, srcStride, dst, dstStride, w, h);
  // Multiplying by alpha and shifting right by 8 means even alpha 255 lowers a value. For example,
  // Y 50 with alpha 255 gives 12750 >> 8 = 49.
  for (int i = 0; i < w * h; ++i) EXPECT_EQ(y2[i], (Y[i] * A[i]) >> 8) << "luma " << i;
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      int a = A[(2 * r) * w + 2 * c];
      int u = U[r * cw + c];
      // V is always 255, so with alpha 255 it becomes (127 × 255 >> 8) + 128 = 126 + 128 = 254,
      // which is the upper bound checked below.
      int expectU = ((u - 128) * a >> 8) + 128;
      EXPECT_EQ(u2[r * cw + c], expectU) << r << "," << c;
      EXPECT_EQ(v2[r * cw + c], ((255 - 128) * a >> 8) + 128) << r << "," << c;
      EXPECT_LE(u2[r * cw + c], 254);
    }
  EXPECT_EQ(u2[1 * cw + 2], 128) << "alpha 0 gives neutral chroma";
  // U 0 with alpha 255 gives -32640 >> 8 = -128, and adding 128 gives 0.
  EXPECT_EQ(u2[0], ((0 - 128) * 255 >> 8) + 128) << "rounded towards minus infinity";
  EXPECT_EQ(u2[0], 0);
}

namespace {

// Takes a buffer from a new pool of the given size and format, locks it for reading and writing,
// and fills all its memory with 0x5A. Any byte that `PlaceFrame` leaves untouched can then be
// recognised. The lock is still held when the buffer is returned.
std::shared_ptr<video::PixelBuffer> PoolBuffer(int32_t w, int32_t h, video::FourCharCode format) {
  std::shared_ptr<video::PixelBufferPool> pool;
  EXPECT_EQ(video::PixelBufferPool::Create({w, h, format}, &pool), video::kSuccess);
  std::shared_ptr<video::PixelBuffer> buffer;
  EXPECT_EQ(pool->CreatePixelBuffer(&buffer), video::kSuccess);
  // Recycled memory holds old pixels: start from garbage, not from zeros.
  buffer->LockBaseAddress(video::kLockReadWrite);
  std::memset(buffer->Memory()->Data(), 0x5A, buffer->Memory()->Size());
  return buffer;
}

}  // namespace

// Shows that the pool's rows are wider than the pixels and that a gap separates the luma rows from
// plane 1; the padding checks in the later tests depend on both.
TEST(PlaceFrame, ThePoolPadsRowsAndLeavesAGapBeforeChroma) {
  auto buffer = PoolBuffer(1280, 720, video::kPixelFormat420YpCbCr8BiPlanarVideoRange);
  EXPECT_GT(buffer->BytesPerRowOfPlane(0), 1280u);
  EXPECT_GT(static_cast<size_t>(buffer->BaseAddressOfPlane(1) - buffer->BaseAddressOfPlane(0)),
            buffer->BytesPerRowOfPlane(0) * 720);
}

// An NV12 frame of odd width whose chroma stride differs from its luma stride lands
// plane by plane, row by row; padding and gap stay untouched.
TEST(PlaceFrame, OddNV12IntoPaddedPlanes) {
  const uint32_t w = 5, h = 3;
  // 15 luma bytes plus 2 chroma rows of 2 × 3 = 6 bytes gives 27. The values 1..27 make every byte
  // identifiable.
  std::vector<uint8_t> frame(w * h + 6 * 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 1);
  auto buffer = PoolBuffer(5, 3, video::kPixelFormat420YpCbCr8BiPlanarVideoRange);
  // The stride passed is 5, yet the checks read chroma row r at offset 15 + 6r, right after the
  // luma plane.
  ASSERT_TRUE(oculet::PlaceFrame(frame.data(), frame.size(), w, h, w, AV_PIX_FMT_NV12, *buffer));
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c)
      EXPECT_EQ(buffer->BaseAddressOfPlane(0)[r * buffer->BytesPerRowOfPlane(0) + c], frame[r * w + c]);
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t c = 0; c < 6; ++c)
      EXPECT_EQ(buffer->BaseAddressOfPlane(1)[r * buffer->BytesPerRowOfPlane(1) + c], frame[w * h + r * 6 + c]);
  // Index 5 is the first byte after the 5-pixel luma row.
  EXPECT_EQ(buffer->BaseAddressOfPlane(0)[5], 0x5A) << "row padding untouched";
  // The byte just before plane 1 lies in the gap shown by the previous test.
  EXPECT_EQ(buffer->BaseAddressOfPlane(1)[-1], 0x5A) << "the gap before chroma untouched";
}

// A frame larger than the pool is cut to the pool; one smaller is placed at the top
// left on black. Nothing lands outside the planes' rows.
// Rows long enough to be copied in blocks and a remainder (none a multiple of 64 bytes),
// read from a block whose rows are longer than the pixels, in planes small and large
// (those of half a megabyte and more are streamed past the caches): every byte lands where
// it belongs, and the row padding stays untouched.
TEST(PlaceFrame, LongRowsOfEveryLength) {
  struct Case {
    AVPixelFormat format;
    video::FourCharCode pool;
    uint32_t width, height, stride;
  };
  const Case cases[] = {
      {AV_PIX_FMT_BGRA, video::kPixelFormat32BGRA, 37, 5, 37 * 4 + 12},    // 148-byte rows
      {AV_PIX_FMT_BGRA, video::kPixelFormat32BGRA, 16, 3, 64},             // exactly one block
      {AV_PIX_FMT_NV12, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 101, 7, 131},  // 101 and 102 bytes
      {AV_PIX_FMT_NV12, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 200, 4, 200},  // 200 bytes, 4 chroma rows
      {AV_PIX_FMT_BGRA, video::kPixelFormat32BGRA, 1283, 120, 1283 * 4 + 20},           // a streamed plane
      {AV_PIX_FMT_NV12, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 1001, 600, 1010},  // streamed luma
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const bool yuv = c.format == AV_PIX_FMT_NV12;
    // For example, 101 × 7 NV12 has (7 + 1) / 2 = 4 chroma rows of 2 × 51 = 102 bytes.
    const uint32_t chromaRows = (c.height + 1) / 2, chromaRowBytes = 2 * ((c.width + 1) / 2);
    // NV12's chroma rows follow the luma plane at the same stride.
    std::vector<uint8_t> block(static_cast<size_t>(c.stride) * (c.height + (yuv ? chromaRows : 0)));
    // `i * 7` alone repeats every 256 bytes. Adding `i >> 8` changes the value in each 256-byte
    // span, so a copy displaced by a multiple of 256 would not match.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    auto buffer = PoolBuffer(static_cast<int32_t>(c.width), static_cast<int32_t>(c.height), c.pool);
    ASSERT_TRUE(oculet::PlaceFrame(block.data(), block.size(), c.width, c.height, c.stride, c.format, *buffer));
    const uint32_t rowBytes = yuv ? c.width : c.width * 4;
    const uint8_t* plane0 = buffer->BaseAddressOfPlane(0);
    for (uint32_t r = 0; r < c.height; ++r) {
      const uint8_t* row = plane0 + r * buffer->BytesPerRowOfPlane(0);
      // Only `rowBytes` are compared; the source bytes between the row end and the stride must not
      // be copied into the buffer.
      ASSERT_EQ(std::memcmp(row, &block[r * c.stride], rowBytes), 0) << "row " << r;
      EXPECT_EQ(row[rowBytes], 0x5A) << "padding of row " << r;
    }
    if (!yuv) continue;
    const uint8_t* plane1 = buffer->BaseAddressOfPlane(1);
    for (uint32_t r = 0; r < chromaRows; ++r) {
      const uint8_t* row = plane1 + r * buffer->BytesPerRowOfPlane(1);
      // Chroma row r is read from the source at (height + r) × stride.
      ASSERT_EQ(std::memcmp(row, &block[(c.height + r) * c.stride], chromaRowBytes), 0) << "chroma row " << r;
      EXPECT_EQ(row[chromaRowBytes], 0x5A) << "padding of chroma row " << r;
    }
  }
}

// The pool is 4 × 2 BGRA and the frame is 6 × 3 with a 32-byte stride. Only the first 16 bytes of
// the first two rows land, and the unchanged last byte of memory shows that no third row was
// written.
TEST(PlaceFrame, FramesOfAnotherSize) {
  auto buffer = PoolBuffer(4, 2, video::kPixelFormat32BGRA);
  const size_t total = buffer->Memory()->Size();
  const uint32_t w = 6, h = 3, stride = 6 * 4 + 8;
  std::vector<uint8_t> big(stride * h, 0x11);
  ASSERT_TRUE(oculet::PlaceFrame(big.data(), big.size(), w, h, stride, AV_PIX_FMT_BGRA, *buffer));
  for (int r = 0; r < 2; ++r) {
    const uint8_t* row = buffer->BaseAddress() + r * buffer->BytesPerRow();
    for (int x = 0; x < 16; ++x) EXPECT_EQ(row[x], 0x11);
    EXPECT_EQ(row[16], 0x5A) << "padding after 4 pixels untouched";
  }
  EXPECT_EQ(buffer->Memory()->Data()[total - 1], 0x5A);

  // A 2 × 1 frame fills the first 8 bytes of row 0. The rest of the buffer becomes black with
  // alpha 255 (bytes 8 and 11 of row 0, bytes 0 and 3 of row 1), overwriting what the larger frame
  // left.
  std::vector<uint8_t> small(2 * 4, 0x22);
  ASSERT_TRUE(oculet::PlaceFrame(small.data(), small.size(), 2, 1, 8, AV_PIX_FMT_BGRA, *buffer));
  const uint8_t* row0 = buffer->BaseAddress();
  const uint8_t* row1 = row0 + buffer->BytesPerRow();
  EXPECT_EQ(row0[7], 0x22);
  EXPECT_EQ(row0[8], 0) << "black beyond the frame";
  EXPECT_EQ(row0[11], 255) << "opaque";
  EXPECT_EQ(row1[0], 0);
  EXPECT_EQ(row1[3], 255);
}

TEST(PlaceFrame, RefusesBlocksThatDescribeNoFrame) {
  auto yuv = PoolBuffer(4, 4, video::kPixelFormat420YpCbCr8BiPlanarVideoRange);
  std::vector<uint8_t> luma(16, 1);
  // A 4 × 4 NV12 frame needs 16 luma bytes plus 2 chroma rows of 4, so 16 bytes have no chroma. A
  // stride of 2 is shorter than a 4-byte luma row.
  EXPECT_FALSE(oculet::PlaceFrame(luma.data(), luma.size(), 4, 4, 4, AV_PIX_FMT_NV12, *yuv)) << "no chroma";
  EXPECT_FALSE(oculet::PlaceFrame(luma.data(), luma.size(), 4, 4, 2, AV_PIX_FMT_NV12, *yuv)) << "short stride";
  auto bgra = PoolBuffer(4, 4, video::kPixelFormat32BGRA);
  // 8 bytes is less than one 16-byte BGRA row; the last call gives an NV12 frame to a BGRA pool.
  EXPECT_FALSE(oculet::PlaceFrame(luma.data(), 8, 4, 4, 16, AV_PIX_FMT_BGRA, *bgra)) << "not one row";
  EXPECT_FALSE(oculet::PlaceFrame(luma.data(), luma.size(), 4, 4, 16, AV_PIX_FMT_NV12, *bgra)) << "wrong pool";
}
