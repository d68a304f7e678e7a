#include "frame_input.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oculet {

namespace {

// Whether width by height lies in 1..limit either way; what names the size in the
// refusal ("Invalid <what> size <width>x<height>").
bool CheckSize(int32_t width, int32_t height, int32_t limit, const char* what, std::string& error) {
  if (width >= 1 && height >= 1 && width <= limit && height <= limit) return true;
  error = std::string("Invalid ") + what + " size " + std::to_string(width) + "x" + std::to_string(height);
  return false;
}

}  // namespace

bool CheckFrameSize(int32_t width, int32_t height, std::string& error) {
  return CheckSize(width, height, kMaxFrameDimension, "frame", error);
}

bool CheckInputSize(int32_t width, int32_t height, std::string& error) {
  if (CheckSize(width, height, kMaxInputDimension, "input", error)) return true;
  error += ": the camera takes 1 to " + std::to_string(kMaxInputDimension) + " pixels a side";
  return false;
}

bool CheckFramePlanes(AVPixelFormat format, int32_t width, int32_t height, const FrameLayout& layout,
                      uint64_t byteLength, FramePlanes* planes, std::string& error) {
  if (!CheckFrameSize(width, height, error)) return false;
  ptrdiff_t strides[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && i < layout.entries; ++i) strides[i] = layout.strides[i];
  for (int k = 0; k < 4; ++k)
    if (strides[k] < 0) {
      error = "Negatove stride is not supported, plane " + std::to_string(k);
      return false;
    }
  const int count = av_pix_fmt_count_planes(format);
  if (count < 1 || count > 4) {
    error = "Unknown pixel format";
    return false;
  }
  // Each plane needs its layout entry and rows at least as long as its pixels.
  if (layout.entries < count) {
    error = "Layout array has " + std::to_string(layout.entries) + " planes, the pixel format has " +
            std::to_string(count);
    return false;
  }
  int rowBytes[4] = {0, 0, 0, 0};
  if (av_image_fill_linesizes(rowBytes, format, width) < 0) {
    error = "Unable to get plane sizes for input frame";
    return false;
  }
  for (int i = 0; i < count; ++i)
    if (strides[i] < rowBytes[i]) {
      error = "Layout plane " + std::to_string(i) + " stride is shorter than a row";
      return false;
    }
  size_t sizes[4] = {0, 0, 0, 0};
  int c = av_image_fill_plane_sizes(sizes, format, height, strides);
  if (c < 0) {
    error = "Unable to get plane sizes for input frame " + std::to_string(c);
    return false;
  }
  uint64_t expected = layout.offsets[0];
  uint64_t total = 0;
  for (int i = 0; i < layout.entries && i < 4; ++i) {
    if (layout.offsets[i] != expected) {
      error = "Layout plane " + std::to_string(i) + " offset is incorrect";
      return false;
    }
    expected += sizes[i];
    total += sizes[i];
  }
  if (expected > byteLength) {
    error = "data is too small";
    return false;
  }
  planes->count = count;
  for (int i = 0; i < 4; ++i) {
    planes->offsets[i] = i < layout.entries ? layout.offsets[i] : 0;
    planes->strides[i] = static_cast<int32_t>(strides[i]);
    planes->sizes[i] = sizes[i];
  }
  planes->total = total;
  return true;
}

void PremultiplyI420A(const uint8_t* const src[4], const int src_stride[4], uint8_t* const dst[3],
                      const int dst_stride[3], int width, int height) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* y = src[0] + static_cast<ptrdiff_t>(r) * src_stride[0];
    const uint8_t* a = src[3] + static_cast<ptrdiff_t>(r) * src_stride[3];
    uint8_t* out = dst[0] + static_cast<ptrdiff_t>(r) * dst_stride[0];
    for (int c = 0; c < width; ++c) out[c] = static_cast<uint8_t>((y[c] * a[c]) >> 8);
  }
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  for (int r = 0; r < chromaHeight; ++r) {
    const uint8_t* a = src[3] + static_cast<ptrdiff_t>(2 * r) * src_stride[3];
    for (int p = 1; p <= 2; ++p) {
      const uint8_t* in = src[p] + static_cast<ptrdiff_t>(r) * src_stride[p];
      uint8_t* out = dst[p] + static_cast<ptrdiff_t>(r) * dst_stride[p];
      // An arithmetic shift rounds towards minus infinity: results stay within 0..254.
      for (int c = 0; c < chromaWidth; ++c) out[c] = static_cast<uint8_t>((((in[c] - 128) * a[2 * c]) >> 8) + 128);
    }
  }
}

namespace {

// One row, in 64-byte blocks the compiler writes out inline, the last partial block by
// memcpy. A frame has 720 to 1620 rows of a few kilobytes each; calling the library's
// memcpy for every one of them costs a call, its size dispatch and alignment prologue,
// and for rows above 2 KiB a string-move start-up, which together made placing a frame
// 10-15 % slower than one memcpy of the same bytes.
inline void CopyRow(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t x = 0;
  for (; x + 64 <= bytes; x += 64) std::memcpy(dst + x, src + x, 64);
  if (x < bytes) std::memcpy(dst + x, src + x, bytes - x);
}

#if defined(__SSE2__)
// The same, with stores that go past the caches to memory: the row is for another process,
// and a plane larger than this one's caches would only push out what it holds, after a
// read of every line written for ownership. dst must be 16-byte aligned.
inline void StreamRow(uint8_t* dst, const uint8_t* src, size_t bytes) {
  size_t x = 0;
  for (; x + 64 <= bytes; x += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x + 48), d);
  }
  if (x < bytes) std::memcpy(dst + x, src + x, bytes - x);
}
#endif

// Planes from this size on are streamed past the caches (about a core's second-level cache).
constexpr size_t kStreamedPlaneBytes = 512u << 10;

// Copies rows of a plane, cut to both sides; rows of the buffer beyond the frame get fill.
void CopyPlane(const uint8_t* src, size_t srcStride, size_t srcRowBytes, size_t srcRows, uint8_t* dst,
               size_t dstStride, size_t dstRowBytes, size_t dstRows, const uint8_t* fill, size_t fillSize) {
  const size_t rowBytes = std::min(srcRowBytes, dstRowBytes);
  const size_t rows = std::min(srcRows, dstRows);
#if defined(__SSE2__)
  if (rowBytes * rows >= kStreamedPlaneBytes && reinterpret_cast<uintptr_t>(dst) % 16 == 0 && dstStride % 16 == 0) {
    for (size_t r = 0; r < rows; ++r) StreamRow(dst + r * dstStride, src + r * srcStride, rowBytes);
    _mm_sfence();  // the streamed stores are done before the buffer is handed on
    src = nullptr;  // copied
  }
#endif
  auto paint = [&](uint8_t* at, size_t bytes) {
    if (fillSize == 1) {
      std::memset(at, fill[0], bytes);
    } else {
      for (size_t x = 0; x + fillSize <= bytes; x += fillSize) std::memcpy(at + x, fill, fillSize);
    }
  };
  for (size_t r = 0; r < rows; ++r) {
    if (src) CopyRow(dst + r * dstStride, src + r * srcStride, rowBytes);
    if (rowBytes < dstRowBytes) paint(dst + r * dstStride + rowBytes, dstRowBytes - rowBytes);
  }
  for (size_t r = rows; r < dstRows; ++r) paint(dst + r * dstStride, dstRowBytes);
}

}  // namespace

bool PlaceFrame(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint32_t stride,
                AVPixelFormat format, platform::video::PixelBuffer& buffer) {
  namespace video = platform::video;
  if (!data || width == 0 || height == 0) return false;
  const uint64_t w = width, h = height;
  if (format == AV_PIX_FMT_NV12) {
    if (buffer.PixelFormatType() != video::kPixelFormat420YpCbCr8BiPlanarVideoRange || buffer.PlaneCount() != 2)
      return false;
    const uint64_t chromaRows = (h + 1) / 2, chromaRowBytes = 2 * ((w + 1) / 2);
    const uint64_t lumaSize = static_cast<uint64_t>(stride) * h;
    if (stride < w || lumaSize > size) return false;
    // The chroma plane's stride: what the rest of the block holds per chroma row.
    const uint64_t chromaStride = (size - lumaSize) / chromaRows;
    if (chromaStride < chromaRowBytes) return false;
    uint8_t* luma = buffer.BaseAddressOfPlane(0);
    uint8_t* chroma = buffer.BaseAddressOfPlane(1);
    if (!luma || !chroma) return false;
    const uint8_t black = 16, neutral[2] = {128, 128};
    CopyPlane(data, stride, w, h, luma, buffer.BytesPerRowOfPlane(0), static_cast<size_t>(buffer.WidthOfPlane(0)),
              static_cast<size_t>(buffer.HeightOfPlane(0)), &black, 1);
    CopyPlane(data + lumaSize, chromaStride, chromaRowBytes, chromaRows, chroma, buffer.BytesPerRowOfPlane(1),
              static_cast<size_t>(buffer.WidthOfPlane(1)) * 2, static_cast<size_t>(buffer.HeightOfPlane(1)), neutral, 2);
    return true;
  }
  if (buffer.PixelFormatType() != video::kPixelFormat32BGRA || buffer.IsPlanar()) return false;
  const uint64_t rowBytes = w * 4;
  if (stride < rowBytes) return false;
  // The last row need not carry its padding.
  const uint64_t rows = std::min<uint64_t>(h, (size + stride - rowBytes) / stride);
  if (rows == 0) return false;
  uint8_t* pixels = buffer.BaseAddress();
  if (!pixels) return false;
  const uint8_t opaqueBlack[4] = {0, 0, 0, 255};
  CopyPlane(data, stride, rowBytes, rows, pixels, buffer.BytesPerRow(), static_cast<size_t>(buffer.Width()) * 4,
            static_cast<size_t>(buffer.Height()), opaqueBlack, 4);
  return true;
}

}  // namespace oculet
