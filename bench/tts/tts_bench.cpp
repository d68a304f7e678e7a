// Real-time factor of the two stand-in engine libraries (seconds of audio made
// per second), called directly, for a sentence of about 10 seconds.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_BENCH=ON
//   cmake --build build-bench -j && build-bench/bin/tts_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "direct_engine.h"

namespace {

// Model and codec files of engine in the system's temporary folder.
std::pair<std::string, std::string> ModelFiles(const std::string& engine) {
  const auto dir = std::filesystem::temp_directory_path() / ("tts-bench-" + engine);
  std::filesystem::create_directories(dir);
  const std::string model = (dir / "model.json").string();
  const std::string codec = (dir / "codec.json").string();
  std::ofstream(model) << R"({"kind":"speech-model","engine":")" << engine << "\"}";
  std::ofstream(codec) << R"({"kind":"speech-codec","engine":")" << engine << "\"}";
  return {model, codec};
}

template <class Engine>
void Synthesis(benchmark::State& state, const char* library, const char* prefix, const char* engine) {
  const auto [model, codec] = ModelFiles(engine);
  Engine direct(library, prefix, model, codec, tts_bench::Speaker(140));
  const std::string text = tts_bench::Sentence(10);
  double audioSeconds = 0;
  for (auto _ : state) audioSeconds += direct.Speak(text, 42);
  state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
  state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
}

void Qwen(benchmark::State& state) { Synthesis<tts_bench::DirectQwen>(state, QWEN_LIBRARY, "qt_", "qwen"); }
void OmniVoice(benchmark::State& state) {
  Synthesis<tts_bench::DirectOmniVoice>(state, OMNIVOICE_LIBRARY, "ov_", "omnivoice");
}

}  // namespace

BENCHMARK(Qwen)->Unit(benchmark::kMillisecond);
BENCHMARK(OmniVoice)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
