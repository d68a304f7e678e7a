// The pixel work of a frame on its way into the camera: checking where a frame object's
// planes lie, premultiplying the alpha of 4:2:0 frames, and placing a frame into a pixel
// buffer of the camera's input pool, whatever that buffer's row lengths and plane
// positions are.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

#include "pixel_buffer.h"

namespace oculet {

constexpr int kMaxLayoutEntries = 8;
// Frames larger than this in either direction are refused before any plane arithmetic.
constexpr int32_t kMaxFrameDimension = 16384;
// The largest picture the camera takes into its sink stream in either direction (it drops
// larger buffers): the largest input size.
constexpr int32_t kMaxInputDimension = 8192;

// A frame object's planes as read from JavaScript: offsets into "data" and strides.
struct FrameLayout {
  int entries = 0;  // layout entries read (at most kMaxLayoutEntries)
  uint32_t offsets[kMaxLayoutEntries] = {};
  int32_t strides[kMaxLayoutEntries] = {};
};

// Where the checked planes lie: plane i from offset[i], stride strides[i], size sizes[i];
// the planes follow one another from offset[0] for total bytes.
struct FramePlanes {
  int count = 0;
  uint64_t offsets[4] = {};
  int32_t strides[4] = {};
  uint64_t sizes[4] = {};
  uint64_t total = 0;
};

// Checks the frame's size, strides and plane positions against a buffer of byteLength
// bytes, all in 64-bit offsets. False with the message of the first failed check.
bool CheckFramePlanes(AVPixelFormat format, int32_t width, int32_t height, const FrameLayout& layout,
                      uint64_t byteLength, FramePlanes* planes, std::string& error);

// The size check alone (done before anything else is read of the planes).
bool CheckFrameSize(int32_t width, int32_t height, std::string& error);

// The input size check: a size the camera can take, else false with "Invalid input size
// <width>x<height>: the camera takes 1 to 8192 pixels a side".
bool CheckInputSize(int32_t width, int32_t height, std::string& error);

// Premultiplies an I420A picture into an I420 one of the same size: luma by the alpha of
// its own sample, chroma (around 128) by the alpha of the top-left luma sample of its
// 2x2 block; the alpha plane is not copied.
void PremultiplyI420A(const uint8_t* const src[4], const int src_stride[4], uint8_t* const dst[3],
                      const int dst_stride[3], int width, int height);

// Copies a frame given as one block (planes one after another, plane 0 rows stride bytes
// long; for NV12 the chroma plane's stride is what the rest of the block holds per chroma
// row) into a locked pixel buffer of 'BGRA' or '420v', plane by plane and row by row.
// Rows and columns beyond either side are cut; what the frame does not cover is black.
// Nothing is written outside the buffer's planes, nothing read outside the block.
// False when the block cannot describe a frame of that format (nothing is written then).
bool PlaceFrame(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint32_t stride,
                AVPixelFormat format, platform::video::PixelBuffer& buffer);

}  // namespace oculet
