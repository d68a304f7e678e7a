// Imaging stand-in: still-image decoding and PNG encoding (through FFmpeg's codecs),
// Base64, ARGB8888 scaling and drawing onto 32-bit BGRA pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::imaging {

// A bitmap image: RGBA, 8 bits per channel, alpha not premultiplied, rows top to bottom.
struct BitmapImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  bool IsEmpty() const { return width <= 0 || height <= 0; }
  size_t BytesPerRow() const { return static_cast<size_t>(width) * 4; }
};

enum class DecodeResult { kOk, kNotAnImage, kTooLarge };

// Decodes PNG, JPEG, TIFF, GIF (first frame) or BMP bytes. An image wider or taller than
// maxDimension pixels (when above 0) is refused with kTooLarge, whatever its area; the
// size its header declares is checked before anything is decoded.
DecodeResult DecodeImage(const uint8_t* data, size_t size, int32_t maxDimension, BitmapImage* out);
// The picture size the header of PNG, JPEG, TIFF, GIF or BMP bytes declares; false when
// the bytes are none of these or the header does not say.
bool DeclaredImageSize(const uint8_t* data, size_t size, uint64_t* width, uint64_t* height);
// PNG bytes of the image; false when it cannot be encoded.
bool EncodePNG(const BitmapImage& image, std::vector<uint8_t>* out);

// Base64 decoding that skips every character outside the alphabet (and padding).
// False for input that does not decode (a lone trailing character, padding in the middle).
bool Base64DecodeIgnoringUnknownCharacters(std::string_view text, std::vector<uint8_t>* out);
std::string Base64Encode(const uint8_t* data, size_t size);

// An 8-bit, four-channel image in memory (the channel order does not matter to scaling).
struct ImageBuffer {
  void* data = nullptr;
  size_t height = 0;
  size_t width = 0;
  size_t rowBytes = 0;
};

using Error = long;
enum : Error { kNoError = 0, kInvalidParameter = -21773, kNullPointer = -21772 };

// The vector instructions the scaler may use; kBest takes the widest this processor has.
// Every choice gives the same bytes.
enum class VectorUnit { kBest, kAVX2, kSSE2, kNone };

// Scales every channel of src to the size of dest (tent filter: bilinear when enlarging,
// averaging over the covered pixels when reducing). One pass over the destination, row
// by row; the filter taps and a row of work space are kept per thread while the sizes
// stay the same.
Error ScaleARGB8888(const ImageBuffer& src, const ImageBuffer& dest, VectorUnit unit = VectorUnit::kBest);
// Copies src into dest (same size).
Error CopyARGB8888(const ImageBuffer& src, const ImageBuffer& dest);

// Pixel passes made in this process (scales, copies, image draws), for measurements.
struct PassCounters {
  uint64_t scales = 0;
  uint64_t copies = 0;
  uint64_t draws = 0;
};
PassCounters GetPassCounters();

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

enum class CompositingOperation { kCopy, kSourceOver };

// A drawing context over 32-bit BGRA memory with premultiplied alpha (alpha first,
// 32-bit little-endian). The origin is the lower-left corner; one point is one pixel.
class BitmapContext {
 public:
  BitmapContext(void* data, int32_t width, int32_t height, size_t bytesPerRow);
  bool IsValid() const { return data_ != nullptr; }

  // Fully transparent.
  void Clear(const Rect& rect);
  // Opaque or translucent colour, components 0..1, blended over what is there.
  void FillRect(const Rect& rect, double red, double green, double blue, double alpha);
  // Draws the image into rect (scaled to it when the sizes differ, nearest pixel),
  // cut at the context's edges. Copy replaces the pixels; source-over blends.
  void DrawImage(const BitmapImage& image, const Rect& rect, CompositingOperation op, double opacity);

 private:
  uint8_t* data_;
  int32_t width_;
  int32_t height_;
  size_t bytesPerRow_;
};

}  // namespace platform::imaging
