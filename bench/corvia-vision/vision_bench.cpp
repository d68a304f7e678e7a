// The stand-in library's vision work on 1280 x 720 frames, called directly, and
// the scaler conversions the corvia addon adds around it (NV12 to packed BGR and
// back, point sampling).
// Run: build-bench/bin/corvia_vision_bench (built with -DPELLIX_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "baselines.h"

namespace {

namespace fs = std::filesystem;
using namespace vision_bench;

// Lazily built, process-wide holder of the loaded library's pipelines and the temporary directory
// they were given; every benchmark in this file shares the one instance.
class Fixture {
 public:
  static Fixture& Get() {
    // A function-local static, so the library loads on the first benchmark that asks for it and
    // the fixture is destroyed at program exit.
    static Fixture fixture;
    return fixture;
  }
  Pipelines& pipelines() { return *pipelines_; }

 private:
  Fixture() {
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than
    // mid-benchmark; with no handle or no factory symbol the run aborts.
    void* handle = dlopen(NEUVEX_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    auto create =
        handle ? reinterpret_cast<neuvex::CreateNeuvexCorviaFunction>(dlsym(handle, neuvex::kCreateNeuvexCorviaSymbol))
               : nullptr;
    if (create == nullptr) abort();
    std::string pattern = (fs::temp_directory_path() / "corvia-vision-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer is
    // passed.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    dir_ = pattern;
    pipelines_ = std::make_unique<Pipelines>(create(), dir_);
  }
  ~Fixture() {
    // The body of the destructor runs before members are destroyed, so without this reset
    // remove_all would delete the directory while the pipelines given it are still alive.
    pipelines_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::unique_ptr<Pipelines> pipelines_;
};

void BM_ProcessVideoBatch16(benchmark::State& state) {
  Pipelines& p = Fixture::Get().pipelines();
  std::array<Bgr, 16> frames;
  std::array<neuvex::ImageFormat, 16> formats;
  std::array<uint8_t*, 16> pixels;
  for (int i = 0; i < 16; ++i) {
    std::fill(frames[i].bytes.begin(), frames[i].bytes.end(), static_cast<uint8_t>(100 + i));
    formats[i] = frames[i].format;
    pixels[i] = frames[i].bytes.data();
  }
  int batches = 0;
  for (auto _ : state) {
    // ResetAudio runs outside the timed part on batches 0, 800, 1600 and so on.
    if (batches++ % 800 == 0) {
      state.PauseTiming();
      p.ResetAudio();
      state.ResumeTiming();
    }
    if (p.lipSync->processVideoBatch16(formats.data(), pixels.data(), nullptr) != 0) state.SkipWithError("batch");
  }
}
BENCHMARK(BM_ProcessVideoBatch16)->Unit(benchmark::kMicrosecond);

void BM_Track(benchmark::State& state) {
  Pipelines& p = Fixture::Get().pipelines();
  Conversions conversions;
  Nv12 first, next;
  Scene(first, 600, 300);
  Scene(next, 620, 290);
  Bgr a, b;
  conversions.ToBgr(first.planes, first.strides, a);
  conversions.ToBgr(next.planes, next.strides, b);
  neuvex::TrackResult result{};
  for (auto _ : state) {
    state.PauseTiming();
    // Tracking restarts from the first scene on every iteration, untimed, so each timed track call
    // sees the same pair of frames.
    p.tracker->startTracking(&a.format, a.bytes.data(), 600, 300, 64, 48);
    state.ResumeTiming();
    if (p.tracker->track(&b.format, b.bytes.data(), &result) != 0 || !result.ok) state.SkipWithError("track");
  }
}
BENCHMARK(BM_Track)->Unit(benchmark::kMicrosecond);

// One frame each way, as the addon converts every frame of a batch.
void BM_ScalerNv12ToBgrAndBack(benchmark::State& state) {
  Conversions conversions;
  Nv12 frame, back;
  Scene(frame, 600, 300);
  Bgr bgr;
  for (auto _ : state) {
    conversions.ToBgr(frame.planes, frame.strides, bgr);
    conversions.ToNv12(bgr, back);
  }
}
BENCHMARK(BM_ScalerNv12ToBgrAndBack)->Unit(benchmark::kMicrosecond);

void BM_ScalerNv12ToBgr(benchmark::State& state) {
  Conversions conversions;
  Nv12 frame;
  Scene(frame, 600, 300);
  Bgr bgr;
  // Only the forward half of the round trip above, so the difference between the two gives the
  // cost of ToNv12.
  for (auto _ : state) conversions.ToBgr(frame.planes, frame.strides, bgr);
}
BENCHMARK(BM_ScalerNv12ToBgr)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
