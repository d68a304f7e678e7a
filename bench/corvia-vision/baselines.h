// The work a vision method of the corvia addon cannot avoid, done directly:
// the library's processVideoBatch16 and track on frames already in the packed
// BGR the library takes, and the point-sampling scaler conversions from NV12
// to that format and back. Shared by the Google Benchmark and the baseline addon.
#pragma once

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "neuvex_interface.h"

namespace vision_bench {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// An NV12 frame: Y rows then interleaved chroma rows, strides of the width.
struct Nv12 {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kWidth * kHeight * 3 / 2);
  const uint8_t* planes[2] = {bytes.data(), bytes.data() + kWidth* kHeight};
  int strides[2] = {kWidth, kWidth};
};

struct Bgr {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kWidth * kHeight * 3);
  neuvex::ImageFormat format{neuvex::PixelFormat_BGR24, kWidth, kHeight, kWidth * 3, 0};
};

// Point-sampling conversions NV12 -> BGR24 and back.
class Conversions {
 public:
  Conversions()
      : toBgr_(sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight, AV_PIX_FMT_BGR24, SWS_POINT, nullptr,
                              nullptr, nullptr)),
        toNv12_(sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR24, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_POINT, nullptr,
                               nullptr, nullptr)) {
    if (!toBgr_ || !toNv12_) throw std::runtime_error("no scaler context");
  }
  ~Conversions() {
    sws_freeContext(toBgr_);
    sws_freeContext(toNv12_);
  }
  Conversions(const Conversions&) = delete;
  Conversions& operator=(const Conversions&) = delete;

  void ToBgr(const uint8_t* const planes[2], const int strides[2], Bgr& out) {
    uint8_t* dst[1] = {out.bytes.data()};
    const int dstStride[1] = {kWidth * 3};
    sws_scale(toBgr_, planes, strides, 0, kHeight, dst, dstStride);
  }
  void ToNv12(const Bgr& in, Nv12& out) {
    const uint8_t* src[1] = {in.bytes.data()};
    const int srcStride[1] = {kWidth * 3};
    uint8_t* dst[2] = {out.bytes.data(), out.bytes.data() + kWidth * kHeight};
    sws_scale(toNv12_, src, srcStride, 0, kHeight, dst, out.strides);
  }

 private:
  SwsContext* toBgr_;
  SwsContext* toNv12_;
};

// A textured 64 x 48 square at (x, y) on a dark gray NV12 scene.
inline void Scene(Nv12& frame, int x0, int y0) {
  std::fill(frame.bytes.begin(), frame.bytes.begin() + kWidth * kHeight, 40);
  std::fill(frame.bytes.begin() + kWidth * kHeight, frame.bytes.end(), 128);
  for (int y = y0; y < y0 + 48; ++y)
    for (int x = x0; x < x0 + 64; ++x)
      frame.bytes[y * kWidth + x] = static_cast<uint8_t>(((x - x0) * 37) ^ ((y - y0) * 11));
}

// Audio at 8000 Hz whose every video frame (at 240 a second) is loud: one
// sixteen-frame batch after another darkens its mouths.
inline std::vector<float> LoudAudio(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 8000));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 == 0) ? 0.2f : -0.2f;
  return samples;
}

// A factory's lip-sync pipeline (240 video frames a second) and tracker, from
// model files written into dir.
struct Pipelines {
  std::unique_ptr<neuvex::IPipelineFactory> factory;
  std::unique_ptr<neuvex::ILipSyncPipeline> lipSync;
  std::unique_ptr<neuvex::ITrackerPipeline> tracker;

  Pipelines(neuvex::IPipelineFactory* made, const std::string& dir) : factory(made) {
    if (!factory || factory->setCacheDirectory(dir.c_str(), 0) != 0) throw std::runtime_error("no factory");
    int32_t count = 0;
    const neuvex::MLDevice* const* list = factory->getDeviceList(&count);
    if (list == nullptr || count < 1) throw std::runtime_error("no device");
    const std::string lipModel = dir + "/lipSync.json", trackerModel = dir + "/tracker.json";
    std::ofstream(lipModel) << R"({"pipeline": "lipSync"})";
    std::ofstream(trackerModel) << R"({"pipeline": "tracker"})";
    lipSync.reset(factory->createLipSyncPipeline(list[0], lipModel.c_str()));
    tracker.reset(factory->createTrackerPipeline(list[0], trackerModel.c_str()));
    if (!lipSync || !tracker || !lipSync->SetPropertyNumber("videoFps", 240))
      throw std::runtime_error(factory->getLastError());
  }

  // Loud audio for 900 batches.
  void ResetAudio() {
    static const std::vector<float> audio = LoudAudio(60);
    const neuvex::AudioFormat format{neuvex::SampleType_F32, 8000, static_cast<int32_t>(audio.size())};
    int32_t valid = 0;
    if (lipSync->setNewAudio(&format, audio.data(), &valid) != 0) throw std::runtime_error(lipSync->getLastError());
  }
};

}  // namespace vision_bench
