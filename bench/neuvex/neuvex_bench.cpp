// Pass-through frames through the stand-in effects engine called directly (run
// and getOutput, no addon), and the same frames copied by direct sws_scale calls
// in their own format. process_frame.js measures processFrame beside these.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "effects/effects_engine.h"

namespace {

namespace fs = std::filesystem;

// Pairs an FFmpeg pixel format with the library's code for the same layout, and a frame size.
struct Shape {
  AVPixelFormat format;
  int32_t code;  // the library's
  int width, height;
};

constexpr Shape kNv12_720p{AV_PIX_FMT_NV12, neuvex::PixelFormat_NV12, 1280, 720};
constexpr Shape kI420_1080p{AV_PIX_FMT_YUV420P, neuvex::PixelFormat_I420, 1920, 1080};

// A frame of the shape, planes one after another as JavaScript hands them over.
struct Frame {
  // All planes sit in one buffer, packed with alignment 1; data and linesize point into bytes, so
  // a Frame must not be copied or resized after construction.
  std::vector<uint8_t> bytes;
  uint8_t* data[4] = {};
  int linesize[4] = {};
  explicit Frame(const Shape& shape) {
    // For NV12 1280x720 this is 921600 luma bytes plus 460800 interleaved chroma, 1382400 in all;
    // for I420 1920x1080 it is 2073600 plus two 518400 planes.
    bytes.resize(static_cast<size_t>(av_image_get_buffer_size(shape.format, shape.width, shape.height, 1)));
    // A repeating byte pattern, i*7 truncated to 8 bits, so the planes are not uniform.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    av_image_fill_arrays(data, linesize, bytes.data(), shape.format, shape.width, shape.height, 1);
  }
};

// An engine in pass-through mode, with a model and a device, on a resource folder of its own.
class Engine {
 public:
  Engine() {
    std::string pattern = (fs::temp_directory_path() / "neuvex-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::ofstream(dir_ / "model.json") << R"({"segmentation": {"rule": "luma"}})";
    // Each step runs only if the one before returned 0; ok_ records whether the whole chain
    // succeeded.
    ok_ = engine_.init(dir_.c_str()) == 0 && engine_.loadModel((dir_ / "model.json").c_str()) == 0 &&
          engine_.openDevice(0, -1) == 0 && engine_.setOutputMode(neuvex::standin::EffectsEngine::Passthrough) == 0;
  }
  ~Engine() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  neuvex::standin::EffectsEngine& operator*() { return engine_; }

 private:
  fs::path dir_;
  neuvex::standin::EffectsEngine engine_;
  bool ok_ = false;
};

void EngineDirect(benchmark::State& state, Shape shape) {
  Engine engine;
  if (!engine.ok()) {
    state.SkipWithError((*engine).getLastError());
    return;
  }
  Frame frame(shape);
  // Only the strides and pointers of the first two planes reach run.
  const neuvex::ImageFormat input{shape.code, shape.width, shape.height, frame.linesize[0], frame.linesize[1]};
  std::vector<uint8_t> output(frame.bytes.size() + 64);
  for (auto _ : state) {
    neuvex::ImageFormat out{};
    if ((*engine).run(&input, frame.data[0], frame.data[1], &out) != 0 ||
        (*engine).getOutput(&out, output.data(), 0) != 0) {
      state.SkipWithError((*engine).getLastError());
      // Stops the loop after a failed run or getOutput.
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  // kIsRate divides the iteration count by elapsed time, giving frames per second.
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void SwsScaleDirect(benchmark::State& state, Shape shape) {
  Frame frame(shape);
  Frame target(shape);
  // One context is built outside the loop, with the same format and size on both sides and point
  // sampling, so each iteration is a single sws_scale pass.
  SwsContext* context = sws_getContext(shape.width, shape.height, shape.format, shape.width, shape.height,
                                       shape.format, SWS_POINT, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sws_scale(context, frame.data, frame.linesize, 0, shape.height, target.data, target.linesize);
    benchmark::DoNotOptimize(target.data[0]);
  }
  sws_freeContext(context);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Each shape is measured through the engine and through sws_scale alone, side by side.
BENCHMARK_CAPTURE(EngineDirect, NV12_720p, kNv12_720p)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SwsScaleDirect, NV12_720p, kNv12_720p)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EngineDirect, I420_1080p, kI420_1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SwsScaleDirect, I420_1080p, kI420_1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
