// Helpers shared by the camera test suites: private temporary platform folders, log
// capture, waiting with generous timeouts, images and data URLs.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "foundation.h"
#include "imaging.h"
#include "../lib/test_files.h"

namespace camera_test {

using pellix_test::ScopedPlatformDirs;
using pellix_test::TempDir;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::foundation::SetLogCaptureHook([this](platform::foundation::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { platform::foundation::SetLogCaptureHook(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls until the condition holds; false after the timeout.
inline bool WaitUntil(const std::function<bool()>& condition, double seconds = 10.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An opaque image whose pixel (x, y) (y counted from the top) encodes its position.
inline platform::imaging::BitmapImage PatternImage(int32_t width, int32_t height) {
  platform::imaging::BitmapImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
      p[3] = 255;
    }
  return image;
}

// The opaque BGRA pixel PatternImage has at (x, y).
inline std::array<uint8_t, 4> PatternBGRA(int32_t x, int32_t y) {
  return {static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4)), static_cast<uint8_t>(y), static_cast<uint8_t>(x), 255};
}

inline platform::imaging::BitmapImage SolidImage(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b,
                                                 uint8_t a) {
  platform::imaging::BitmapImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = a;
  }
  return image;
}

inline std::vector<uint8_t> Png(const platform::imaging::BitmapImage& image) {
  std::vector<uint8_t> png;
  platform::imaging::EncodePNG(image, &png);
  return png;
}

inline std::string Base64(const std::vector<uint8_t>& bytes) {
  return platform::imaging::Base64Encode(bytes.data(), bytes.size());
}

inline std::string DataURL(const platform::imaging::BitmapImage& image) {
  return "data:image/png;base64," + Base64(Png(image));
}

// The first bytes of an image file of the given format ("png", "gif", "bmp", "jpg", "tiff")
// that declare a picture of width x height, without the pixels: enough to be read as that
// format, too little to decode.
inline std::vector<uint8_t> DeclaringHeader(const std::string& format, uint32_t width, uint32_t height) {
  std::vector<uint8_t> b;
  auto raw = [&](const char* s, size_t n) { b.insert(b.end(), s, s + n); };
  auto be = [&](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (format == "png") {
    raw("\x89PNG\r\n\x1a\n", 8);
    be(13, 4), raw("IHDR", 4), be(width, 4), be(height, 4), raw("\x08\x06\x00\x00\x00", 5), be(0, 4);
  } else if (format == "gif") {
    raw("GIF89a", 6), le(width, 2), le(height, 2), raw("\x00\x00\x00;", 4);
  } else if (format == "bmp") {
    raw("BM", 2), le(54, 4), le(0, 4), le(54, 4), le(40, 4), le(width, 4), le(height, 4), le(1, 2), le(24, 2);
    b.resize(54, 0);
  } else if (format == "jpg") {
    raw("\xff\xd8", 2);
    raw("\xff\xe0", 2), be(16, 2), raw("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
    raw("\xff\xc0", 2), be(17, 2), b.push_back(8), be(height, 2), be(width, 2), b.push_back(3);
    raw("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
    raw("\xff\xd9", 2);
  } else if (format == "tiff") {  // big-endian, width as LONG, height as SHORT
    raw("MM\0*", 4), be(8, 4), be(2, 2);
    be(256, 2), be(4, 2), be(1, 4), be(width, 4);
    be(257, 2), be(3, 2), be(1, 4), be(height, 2), be(0, 2);
    be(0, 4);
  }
  return b;
}

}  // namespace camera_test
