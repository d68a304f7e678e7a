/*
 * Turns a caller's packed 24-bit frame into a PackedFrame view after CheckPacked validates it,
 * then reads pixels through that view in either byte order, extracts luma of a rectangle, offers
 * built-in properties the model file leaves undefined, and hashes bytes. Get, Set, Luma and LumaOf
 * do no bounds checks of their own, so they rely on CheckPacked having succeeded and on
 * coordinates or rectangles lying inside the frame.
 */
#include "corvia/vision_image.h"

#include <algorithm>

namespace neuvex::standin::vision {

namespace {

// True when any property of the model carries this name; both Default*Property functions return
// early on it, so a definition in the model file wins over the built-in one.
bool Defined(const Settings& model, const char* name) {
  return std::any_of(model.properties.begin(), model.properties.end(),
                     [name](const PropertyDefinition& p) { return p.name == name; });
}

}  // namespace

bool Inside(const Rect& r, int width, int height) {
  // Rejecting negative origins first means only the right and bottom edges remain to check.
  if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0) return false;
  // Widening to 64 bits keeps x + w from wrapping: x = 2147483640 with w = 20 would overflow int32
  // and could wrongly pass as inside.
  return static_cast<int64_t>(r.x) + r.w <= width && static_cast<int64_t>(r.y) + r.h <= height;
}

std::string RectText(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h);
}

void PackedFrame::Get(int x, int y, uint8_t rgbOut[3]) const {
  const uint8_t* p = Row(y) + static_cast<size_t>(x) * 3;
  // BGR24 stores blue first, so bytes 0 and 2 swap while green stays at byte 1.
  rgbOut[0] = rgb ? p[0] : p[2];
  rgbOut[1] = p[1];
  rgbOut[2] = rgb ? p[2] : p[0];
}

void PackedFrame::Set(int x, int y, const uint8_t rgbIn[3]) const {
  uint8_t* p = Row(y) + static_cast<size_t>(x) * 3;
  p[0] = rgb ? rgbIn[0] : rgbIn[2];
  p[1] = rgbIn[1];
  p[2] = rgb ? rgbIn[2] : rgbIn[0];
}

int PackedFrame::Luma(int x, int y) const {
  uint8_t c[3];
  Get(x, y, c);
  return vision::Luma(c[0], c[1], c[2]);
}

bool CheckPacked(const ImageFormat* format, const uint8_t* pixels, PackedFrame& frame, std::string& error) {
  if (format == nullptr) {
    error = "No image format given";
    return false;
  }
  if (format->pixelFormat != PixelFormat_BGR24 && format->pixelFormat != PixelFormat_RGB24) {
    error = "Pixel format code " + std::to_string(format->pixelFormat) + " is not taken (1 BGR24 or 3 RGB24)";
    return false;
  }
  if (format->width < 1 || format->height < 1 || format->width > kMaxSide || format->height > kMaxSide) {
    error = "Frame size " + std::to_string(format->width) + "x" + std::to_string(format->height) +
            " is outside 1x1 to " + std::to_string(kMaxSide) + "x" + std::to_string(kMaxSide);
    return false;
  }
  // Width is already capped at kMaxSide, so width * 3 is at most 49152 and cannot overflow.
  if (format->stride < format->width * 3) {
    error =
        "Stride " + std::to_string(format->stride) + " is less than the row size " + std::to_string(format->width * 3);
    return false;
  }
  if (pixels == nullptr) {
    error = "No frame pixels given";
    return false;
  }
  frame.width = format->width;
  frame.height = format->height;
  frame.stride = format->stride;
  frame.rgb = format->pixelFormat == PixelFormat_RGB24;
  frame.pixels = const_cast<uint8_t*>(pixels);
  return true;
}

void LumaOf(const PackedFrame& frame, const Rect& r, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(r.w) * static_cast<size_t>(r.h));
  // The red and blue offsets are chosen once per call instead of per pixel, giving the same result
  // as PackedFrame::Luma.
  const int ri = frame.rgb ? 0 : 2;
  const int bi = frame.rgb ? 2 : 0;
  uint8_t* o = out.data();
  for (int y = r.y; y < r.y + r.h; ++y) {
    const uint8_t* p = frame.Row(y) + static_cast<size_t>(r.x) * 3;
    // For example, a pure red pixel (255, 0, 0) gives (77 * 255 + 128) >> 8 = 77.
    for (int x = 0; x < r.w; ++x, p += 3) *o++ = static_cast<uint8_t>(Luma(p[ri], p[1], p[bi]));
  }
}

void DefaultNumberProperty(const Settings& model, std::vector<PropertyDefinition>& out, const char* name,
                           const char* label, int32_t type, double value, double maximum) {
  if (Defined(model, name)) return;
  PropertyDefinition p;
  p.name = name;
  p.label = label;
  p.type = type;
  p.number = value;
  p.maximum = maximum;
  out.push_back(std::move(p));
}

void DefaultTextProperty(const Settings& model, std::vector<PropertyDefinition>& out, const char* name,
                         const char* label, const char* value) {
  if (Defined(model, name)) return;
  PropertyDefinition p;
  p.name = name;
  p.label = label;
  p.type = PropertyType_String;
  p.text = value;
  out.push_back(std::move(p));
}

uint32_t Checksum(const uint8_t* bytes, size_t count) {
  // An empty input returns this starting value unchanged.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace neuvex::standin::vision
