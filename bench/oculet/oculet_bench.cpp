// newFrame's submission step alone (conversion, pixel buffer, sink queue) for 1280x720
// frames, each measured beside its baseline in the same loop (so the ratio holds on a
// loaded machine): pass-through BGRA and NV12 beside a bare memcpy of the frame, I420 ->
// NV12 and RGBA -> BGRA beside a direct sws_scale of the same conversion plus the copy of
// its output. The camera is one of this process's own (the platform's client side, a
// sink queue that the benchmark empties itself); new_frame.js times all of newFrame from
// JavaScript against the extension's process.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstring>
#include <vector>

#include "camera_service_manager.h"
#include "frame_submitter.h"
#include "oculet_mac.h"
#include "oculet_test_support.h"
#include "packed_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ot = oculet_test;
constexpr int W = 1280;
constexpr int H = 720;

struct Camera {
  ot::ScopedPlatformDirs dirs;
  std::unique_ptr<ot::FakeExtension> extension =
      std::make_unique<ot::FakeExtension>(std::vector<std::pair<std::string, int>>{{"Pellix Camera", 2}});
  std::unique_ptr<platform::camera::CameraSystem> system = std::make_unique<platform::camera::CameraSystem>();
  std::unique_ptr<OculetMac> client = std::make_unique<OculetMac>(*system, CameraServiceManager::sharedInstance());
  std::shared_ptr<platform::media::SimpleQueue> queue;
  bool ok = false;

  Camera() {
    std::string error;
    if (!client->ConnectToCamera("Pellix Camera", error) || !client->InitCameraInput(W, H, error)) return;
    platform::camera::PropertyValue ids, streams;
    system->GetPropertyData(platform::camera::kSystemObject, {platform::camera::kPropertyDevices}, &ids);
    system->GetPropertyData(ids.AsObjectList()->front(), {platform::camera::kPropertyStreams}, &streams);
    ok = system->CopyStreamBufferQueue((*streams.AsObjectList())[1], nullptr, &queue) == platform::camera::kNoError;
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Submits the frame (and takes it out of the sink queue again) beside baseline().
template <class Baseline>
void Run(benchmark::State& state, AVPixelFormat format, AVPixelFormat target, Baseline baseline) {
  Camera camera;
  if (!camera.ok) {
    state.SkipWithError("camera not ready");
    return;
  }
  ot::PackedFrame frame(format, W, H);
  oculet::FrameSubmitter submitter;
  // One untimed round first: both sides are measured in their steady state, without the
  // first touch of their buffers (the pool buffer, the target frame, the baseline's output).
  {
    std::string error;
    bool refused = false;
    baseline(frame);
    if (!submitter.Submit(frame.source, target, *camera.client, "", error, refused)) {
      state.SkipWithError(error.c_str());
      return;
    }
    camera.queue->Dequeue();
  }
  double submitTime = 0, baseTime = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    // Alternate which of the two goes first, so that neither profits from the caches the
    // other warmed.
    const bool baselineFirst = (++round & 1) != 0;
    std::string error;
    bool refused = false;
    bool ok = true;
    auto t0 = Clock::now();
    if (baselineFirst) baseline(frame);
    else ok = submitter.Submit(frame.source, target, *camera.client, "", error, refused);
    auto t1 = Clock::now();
    if (baselineFirst) ok = submitter.Submit(frame.source, target, *camera.client, "", error, refused);
    else baseline(frame);
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    camera.queue->Dequeue();
    baseTime += Seconds(baselineFirst ? t1 - t0 : t2 - t1);
    submitTime += Seconds(baselineFirst ? t2 - t1 : t1 - t0);
  }
  state.counters["newFrame_ms"] = benchmark::Counter(submitTime * 1e3 / static_cast<double>(state.iterations()));
  state.counters["baseline_ms"] = benchmark::Counter(baseTime * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(submitTime / baseTime);
}

void BM_PassThrough(benchmark::State& state, AVPixelFormat format) {
  std::vector<uint8_t> destination;
  Run(state, format, format, [&](ot::PackedFrame& frame) {
    destination.resize(frame.bytes.size());
    std::memcpy(destination.data(), frame.bytes.data(), frame.bytes.size());
    benchmark::DoNotOptimize(destination.data());
  });
}

void BM_Conversion(benchmark::State& state, AVPixelFormat format, AVPixelFormat target) {
  SwsContext* context = sws_getContext(W, H, format, W, H, target, SWS_POINT, nullptr, nullptr, nullptr);
  uint8_t* out[4] = {};
  int outStride[4] = {};
  int size = av_image_alloc(out, outStride, W, H, target, 1);
  std::vector<uint8_t> copy(static_cast<size_t>(size));
  Run(state, format, target, [&](ot::PackedFrame& frame) {
    const uint8_t* in[4] = {};
    int inStride[4] = {};
    for (int i = 0; i < frame.source.planes.count; ++i) {
      in[i] = frame.source.base + frame.source.planes.offsets[i];
      inStride[i] = frame.source.planes.strides[i];
    }
    sws_scale(context, in, inStride, 0, H, out, outStride);
    std::memcpy(copy.data(), out[0], copy.size());
    benchmark::DoNotOptimize(copy.data());
  });
  av_freep(&out[0]);
  sws_freeContext(context);
}

BENCHMARK_CAPTURE(BM_PassThrough, BGRA, AV_PIX_FMT_BGRA)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PassThrough, NV12, AV_PIX_FMT_NV12)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Conversion, I420_to_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12)
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Conversion, RGBA_to_BGRA, AV_PIX_FMT_RGBA, AV_PIX_FMT_BGRA)
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
