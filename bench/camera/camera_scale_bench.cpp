// The 32-bit scaler the camera extension scales sink frames with, beside a plain copy of
// a frame of the source size (the least any scaling has to do).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "imaging.h"

namespace {

namespace imaging = platform::imaging;

std::vector<uint8_t> Noise(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t seed = 1;
  for (auto& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return bytes;
}

// Arguments: source width, height, destination width, height, vector unit.
void BM_ScaleARGB8888(benchmark::State& state) {
  const size_t sw = state.range(0), sh = state.range(1), dw = state.range(2), dh = state.range(3);
  const auto unit = static_cast<imaging::VectorUnit>(state.range(4));
  const char* names[] = {"best", "avx2", "sse2", "plain"};
  state.SetLabel(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" +
                 std::to_string(dh) + ", " + names[state.range(4)]);
  auto src = Noise(sw * sh * 4);
  std::vector<uint8_t> dst(dw * dh * 4);
  for (auto _ : state) {
    imaging::ScaleARGB8888({src.data(), sh, sw, sw * 4}, {dst.data(), dh, dw, dw * 4}, unit);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ScaleARGB8888)
    ->Args({1920, 1080, 1280, 720, 0})
    ->Args({1920, 1080, 1280, 720, 2})
    ->Args({1920, 1080, 1280, 720, 3})
    ->Args({640, 360, 1280, 720, 0})
    ->Args({3840, 2160, 1280, 720, 0})
    ->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * state.range(1) * 4;
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)) + " BGRA");
  auto src = Noise(size);
  std::vector<uint8_t> dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
