// Binary contract with the inference library libneuvex: the records both of its
// root interfaces share. x86_64, little-endian, natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace neuvex {

// Pixel format codes of the library.
enum PixelFormat : int32_t {
  PixelFormat_BGR24 = 1,
  PixelFormat_NV12 = 2,
  PixelFormat_RGB24 = 3,
  PixelFormat_YUYV422 = 4,
  PixelFormat_I420 = 5,
  PixelFormat_NV21 = 6,
  PixelFormat_BGRA = 7,  // fourth byte unused
  PixelFormat_UYVY422 = 8,
  PixelFormat_Alpha = 100,      // one byte per pixel
  PixelFormat_BGRAAlpha = 101,  // BGRA with alpha
  PixelFormat_Bitmap = 102,
};

struct ImageFormat {
  int32_t pixelFormat;
  int32_t width;
  int32_t height;
  int32_t stride;        // bytes per row of the first plane
  int32_t chromaStride;  // bytes per row of the chroma plane
};

// sampleType: 0 unsigned 8-bit, 1 signed 16-bit, 2 32-bit float.
struct AudioFormat {
  int32_t sampleType;
  int32_t sampleRate;
  int32_t sampleCount;
};

struct PropertyEnumEntry {
  const char* name;  // a list ends at an entry whose name is null
  int32_t value;
};

// type: 0 string, 1 or 2 number, 3 enumeration, 4 boolean.
struct PropertyDescriptor {
  const char* name;
  const char* label;
  int32_t type;
  double maximum;
  PropertyEnumEntry* enumList;
};

static_assert(sizeof(ImageFormat) == 20);
static_assert(sizeof(AudioFormat) == 12);
static_assert(sizeof(PropertyEnumEntry) == 16 && offsetof(PropertyEnumEntry, value) == 8);
static_assert(sizeof(PropertyDescriptor) == 40 && offsetof(PropertyDescriptor, type) == 16 &&
              offsetof(PropertyDescriptor, maximum) == 24 && offsetof(PropertyDescriptor, enumList) == 32);

}  // namespace neuvex
