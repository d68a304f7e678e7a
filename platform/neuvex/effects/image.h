// The image work of the effects engine: pictures in a working form of three
// full-resolution channels, read from and written to the library's pixel
// formats and bitmap files, and the operations the output modes are made of.
//
// Colour: Y'CbCr is BT.601 full range, with these integer formulas:
//   Y  = (77 R + 150 G + 29 B + 128) >> 8
//   Cb = ((-43 R - 85 G + 128 B + 128) >> 8) + 128
//   Cr = ((128 R - 107 G - 21 B + 128) >> 8) + 128
//   R  = Y + ((359 (Cr - 128) + 128) >> 8)
//   G  = Y - ((88 (Cb - 128) + 183 (Cr - 128) + 128) >> 8)
//   B  = Y + ((454 (Cb - 128) + 128) >> 8)           (each clamped to 0..255)
// Subsampled chroma is read by repeating each sample over its block and written
// as the rounded mean of the block, so a picture read and written again in the
// same format comes back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neuvex_interface.h"

namespace neuvex::standin::image {

enum class Space { YCbCr, Rgb };

// Largest width and height the engine takes.
inline constexpr int kMaxSide = 16384;
inline constexpr int kBitmapHeaderBytes = 54;

// Three channels of width x height bytes: Y, Cb, Cr or R, G, B.
struct Picture {
  Space space = Space::Rgb;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> channel[3];

  void Resize(Space newSpace, int newWidth, int newHeight);
  bool empty() const { return width == 0 || height == 0; }
};

// One byte per pixel, 255 for the foreground.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> value;
};

// A 24-bit colour 0xRRGGBB in the given space.
void ColourIn(Space space, uint32_t rgb, uint8_t out[3]);
void RgbToYCbCr(int r, int g, int b, uint8_t out[3]);
void YCbCrToRgb(int y, int cb, int cr, uint8_t out[3]);
void ConvertSpace(const Picture& in, Space space, Picture& out);

// Reads a picture of the given format. Bitmaps (code 102) are bitmap files whose
// byte length is the format's stride; 24- and 32-bit uncompressed bitmaps are
// read. I420 finds its V plane right after the U plane, with the U plane's stride.
bool Decode(const ImageFormat& format, const uint8_t* plane0, const uint8_t* plane1, Picture& out,
            std::string& error);
// The alpha channel of a 32-bit bitmap, else its luma.
bool DecodeBitmapAlpha(const uint8_t* data, size_t length, Mask& out, std::string& error);

// Bytes per row of a format at a width, and whether the format is handed over
// as one tall plane (Y rows, then chroma rows).
int RowBytes(int32_t code, int width);
bool IsKnownOutput(int32_t code);

// Writes picture in format code: rows padded to a multiple of alignment, planes
// one after another. alpha (or, when null, full opacity) gives the alpha of
// code 101 and of 32-bit bitmaps; code 100 writes alpha, or the luma without it.
// Codes the library does not know are written as BGRA with that code.
bool Encode(const Picture& picture, const Mask* alpha, int32_t code, int alignment, ImageFormat& format,
            std::vector<uint8_t>& bytes, std::string& error);
// Copies a frame's rows unchanged into the same format (the pass-through path).
bool CopyFrame(const ImageFormat& in, const uint8_t* plane0, const uint8_t* plane1, int alignment,
               ImageFormat& format, std::vector<uint8_t>& bytes, std::string& error);
void WriteBitmap(const Picture& picture, const Mask* alpha, std::vector<uint8_t>& bytes, ImageFormat& format);

// Segmentation rules.
void LumaMask(const Picture& picture, int threshold, bool brightIsForeground, Mask& out);
void ChromaKeyMask(const Picture& picture, uint32_t keyRgb, int tolerance, Mask& out);

// Nearest-neighbour scaling: target (x, y) takes source (x * sw / tw, y * sh / th).
void ScalePicture(const Picture& in, int width, int height, Picture& out);
void ScaleMask(const Mask& in, int width, int height, Mask& out);

// Separable box blur of radius r, rows first, then columns; the window is
// clamped at the edges and each pass rounds (sum + r) / (2r + 1).
void BoxBlur(const Picture& in, int radius, Picture& out);

// base = (base * m + other * (255 - m) + 127) / 255 per channel; same size and space.
void Blend(Picture& base, const Picture& other, const Mask& mask);

// A chequerboard of square-pixel squares, first colour at the top left.
void Chequerboard(Space space, int width, int height, uint32_t first, uint32_t second, int square, Picture& out);

// Premultiplied BGRA pixels, packed.
struct Overlay {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

// The overlay, scaled to the picture, over it. RGB pictures:
// c = min(255, overlay c + (c * (255 - A) + 127) / 255); Y'CbCr pictures blend
// the overlay's straight colour by A the same way.
void ApplyOverlay(Picture& picture, const Overlay& overlay);

// A gray picture of the mask's values.
void MaskPicture(const Mask& mask, Picture& out);

}  // namespace neuvex::standin::image
