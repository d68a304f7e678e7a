// Image work the vision pipelines share: the packed 24-bit frames they take
// (BGR24, code 1, and RGB24, code 3), luma, and the built-in properties a
// pipeline offers unless its model file defines them.
//
// Luma is BT.601 full range, as in the effects engine:
//   Y = (77 R + 150 G + 29 B + 128) >> 8
// whatever the byte order of the frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "neuvex_interface.h"

namespace neuvex::standin::vision {

// Largest width and height a vision pipeline takes.
inline constexpr int kMaxSide = 16384;

// A rectangle in pixels.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Rect&) const = default;
};

// True when r is not empty and lies wholly inside a width x height frame
// (computed without overflow).
bool Inside(const Rect& r, int width, int height);
// "x,y,w,h"
std::string RectText(const Rect& r);

// A packed 24-bit frame handed to a pipeline, checked.
struct PackedFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  bool rgb = false;  // byte order R, G, B (code 3); else B, G, R (code 1)
  uint8_t* pixels = nullptr;

  uint8_t* Row(int y) const { return pixels + static_cast<size_t>(y) * static_cast<size_t>(stride); }
  // Red, green and blue of pixel (x, y).
  void Get(int x, int y, uint8_t rgbOut[3]) const;
  void Set(int x, int y, const uint8_t rgbIn[3]) const;
  int Luma(int x, int y) const;
};

// Checks format and pixels: code 1 or 3, a size of 1 to kMaxSide, a stride of
// at least 3 bytes per pixel, pixels given. False with error otherwise.
bool CheckPacked(const ImageFormat* format, const uint8_t* pixels, PackedFrame& frame, std::string& error);

inline int Luma(int r, int g, int b) { return (77 * r + 150 * g + 29 * b + 128) >> 8; }

// Luma of the pixels of r (inside the frame), row by row.
void LumaOf(const PackedFrame& frame, const Rect& r, std::vector<uint8_t>& out);

// A number property offered unless the model file defines one of that name.
void DefaultNumberProperty(const Settings& model, std::vector<PropertyDefinition>& out, const char* name,
                           const char* label, int32_t type, double value, double maximum);
void DefaultTextProperty(const Settings& model, std::vector<PropertyDefinition>& out, const char* name,
                         const char* label, const char* value);

// FNV-1a, 32 bits.
uint32_t Checksum(const uint8_t* bytes, size_t count);

}  // namespace neuvex::standin::vision
