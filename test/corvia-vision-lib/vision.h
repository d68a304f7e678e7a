// Helpers of the stand-in vision pipeline tests: a factory over a temporary
// cache folder, model files, and packed 24-bit pictures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "neuvex_interface.h"
#include "test_support.h"

namespace vision_test {

using namespace neuvex;

// The vision pipelines of a factory over a temporary cache folder.
class Pipelines : public neuvex_test::PipelineFactory {
 public:
  std::unique_ptr<ILipSyncPipeline> LipSync(const std::string& extra = "") {
    return Checked(factory().createLipSyncPipeline(device(), Model("lipSync", extra).c_str()));
  }
  std::unique_ptr<ITrackerPipeline> Tracker(const std::string& extra = "") {
    return Checked(factory().createTrackerPipeline(device(), Model("tracker", extra).c_str()));
  }
  std::unique_ptr<IOcrPipeline> Ocr(const std::string& extra = "", uint32_t option = 0) {
    return Checked(factory().createOcrPipeline(device(), Model("ocr", extra).c_str(), option));
  }
};

// A packed 24-bit picture in the library's byte order (BGR24, code 1, or
// RGB24, code 3), rows padded by pad bytes.
struct Picture {
  int width = 0;
  int height = 0;
  bool rgb = false;
  int stride = 0;
  std::vector<uint8_t> bytes;

  Picture(int w, int h, bool rgbOrder = false, int pad = 0)
      : width(w), height(h), rgb(rgbOrder), stride(w * 3 + pad), bytes(static_cast<size_t>(stride) * h, 0) {}

  ImageFormat format() const {
    return ImageFormat{rgb ? PixelFormat_RGB24 : PixelFormat_BGR24, width, height, stride, 0};
  }
  uint8_t* data() { return bytes.data(); }

  void Set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &bytes[static_cast<size_t>(y) * stride + x * 3];
    p[0] = rgb ? r : b;
    p[1] = g;
    p[2] = rgb ? b : r;
  }
  // Red, green or blue (c = 0, 1, 2) of pixel (x, y).
  uint8_t Get(int x, int y, int c) const {
    const uint8_t* p = &bytes[static_cast<size_t>(y) * stride + x * 3];
    return c == 1 ? p[1] : (c == 0) == rgb ? p[0] : p[2];
  }
  void Fill(const std::function<void(int x, int y, uint8_t rgbOut[3])>& colour) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t c[3];
        colour(x, y, c);
        Set(x, y, c[0], c[1], c[2]);
      }
  }
};

// A colourful picture whose every pixel differs from its neighbours.
inline void Pattern(Picture& picture, int seed = 0) {
  picture.Fill([seed](int x, int y, uint8_t c[3]) {
    c[0] = static_cast<uint8_t>(x * 7 + y * 3 + seed);
    c[1] = static_cast<uint8_t>(x * 5 ^ y * 11);
    c[2] = static_cast<uint8_t>(200 - y + seed);
  });
}

}  // namespace vision_test
