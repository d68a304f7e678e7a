// The stand-in library's speech pipelines on 16 kHz mono speech in the tone
// alphabet. Counter "rtf": seconds of audio handled per second of processing.
// Run: build-bench/bin/corvia_bench (built with -DPELLIX_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "neuvex_interface.h"
#include "tone_alphabet.h"

namespace {

namespace fs = std::filesystem;
using namespace neuvex;

// The rate of the encoded speech and of every format built from it, and the divisor that turns
// sample counts into seconds for rtf.
constexpr int kRate = 16000;

// The library, a factory on this machine's processor and model files.
class Library {
 public:
  static Library& Get() {
    // Built on the first Make call and kept until exit, so all benchmarks share one loaded
    // library, one factory and one directory.
    static Library library;
    return library;
  }
  // Writes a one-line JSON model naming the kind into the directory, calls create with the
  // factory, the chosen device and that path, and aborts on null; the caller owns the pipeline.
  template <class T, class Create>
  std::unique_ptr<T> Make(const char* kind, Create create) {
    const fs::path model = dir_ / (std::string(kind) + ".json");
    // The temporary stream is flushed and closed at the end of this statement, before create reads
    // the file; a second Make of the same kind rewrites it.
    std::ofstream(model) << "{\"pipeline\": \"" << kind << "\"}";
    T* pipeline = create(*factory_, device_, model.c_str());
    if (pipeline == nullptr) abort();
    return std::unique_ptr<T>(pipeline);
  }

 private:
  Library() {
    // Any failure while loading, creating the directory, setting the cache or finding a device
    // aborts, since no benchmark can run without them.
    void* handle = dlopen(NEUVEX_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    auto create = handle ? reinterpret_cast<CreateNeuvexCorviaFunction>(dlsym(handle, kCreateNeuvexCorviaSymbol)) : nullptr;
    if (create == nullptr) abort();
    std::string pattern = (fs::temp_directory_path() / "corvia-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    dir_ = pattern;
    factory_.reset(create());
    int32_t count = 0;
    // The temporary directory doubles as the factory's cache directory.
    if (factory_->setCacheDirectory(dir_.c_str(), 0) != 0) abort();
    const MLDevice* const* list = factory_->getDeviceList(&count);
    if (list == nullptr || count < 1) abort();
    device_ = list[0];
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::unique_ptr<IPipelineFactory> factory_;
  // Borrowed from the factory's device list; it is never freed here.
  const MLDevice* device_ = nullptr;
};

// About ten seconds of speech, 16-bit.
const std::vector<int16_t>& Speech() {
  // Encoded once, on first use, from a fixed text and seed, so every benchmark shares one buffer.
  static const std::vector<int16_t> speech = [] {
    tonecodec::EncodeOptions options;
    options.seed = 5;
    std::vector<float> samples;
    std::string error;
    if (!tonecodec::Encode("the quick brown fox jumps over the lazy dog, 1234567890 times, said the clerk", kRate,
                           options, samples, error))
      abort();
    std::vector<int16_t> out;
    // Each float is scaled by 32767 and rounded to the nearest integer: 0.5 becomes 16384.
    for (float x : samples) out.push_back(static_cast<int16_t>(std::lround(x * 32767.0f)));
    return out;
  }();
  return speech;
}

// kIsRate divides the counter by elapsed time, so the value is seconds of audio per second: 10 s
// of speech run 100 times in 20 s gives 1000 / 20 = 50.
void SetRtf(benchmark::State& state, size_t samples) {
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(samples) / kRate * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_SpeechToTextRun(benchmark::State& state) {
  auto stt = Library::Get().Make<ISpeechToTextPipeline>("speechToText", [](auto& f, auto d, auto m) {
    return f.createSpeechToTextPipeline(d, m);
  });
  // The vad argument 1 attaches a VAD pipeline; release hands the raw pointer to setVad, and the
  // unique_ptr no longer deletes it.
  if (state.range(0) != 0)
    stt->setVad(Library::Get().Make<IVadPipeline>("vad", [](auto& f, auto d, auto m) { return f.createVadPipeline(d, m); })
                    .release());
  const std::vector<int16_t>& speech = Speech();
  const AudioFormat format{SampleType_S16, kRate, static_cast<int32_t>(speech.size())};
  for (auto _ : state) {
    int32_t characters = 0, ranges = 0;
    if (stt->run(&format, speech.data(), &characters, &ranges) != 0) abort();
    // Buffers sized from the counts run reports, the text with one byte more; getText fills them.
    std::vector<char> text(static_cast<size_t>(characters) + 1);
    std::vector<TextRange> words(static_cast<size_t>(ranges));
    if (stt->getText(text.data(), words.data()) != 0) abort();
    benchmark::DoNotOptimize(text.data());
  }
  SetRtf(state, speech.size());
}
BENCHMARK(BM_SpeechToTextRun)->ArgName("vad")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StreamingPieces(benchmark::State& state) {
  auto stream = Library::Get().Make<IStreamingSpeechToTextPipeline>("streamingSpeechToText", [](auto& f, auto d, auto m) {
    return f.createStreamingSpeechToTextPipeline(d, m);
  });
  const std::vector<int16_t>& speech = Speech();
  for (auto _ : state) {
    // The stream restarts on each iteration, and the piece size is asked for after start, each
    // time.
    if (stream->start(SampleType_S16, kRate) != 0) abort();
    const size_t piece = static_cast<size_t>(stream->getBestSampleCount());
    for (size_t at = 0; at < speech.size(); at += piece) {
      // Pieces of the best count, the last one shorter and holding the remainder.
      benchmark::DoNotOptimize(stream->addSamples(speech.data() + at, static_cast<uint32_t>(std::min(piece, speech.size() - at))));
      const TextRange* ranges = nullptr;
      benchmark::DoNotOptimize(stream->getTextRanges(&ranges));
    }
    benchmark::DoNotOptimize(stream->finish());
  }
  SetRtf(state, speech.size());
}
BENCHMARK(BM_StreamingPieces)->Unit(benchmark::kMillisecond);

void BM_Vad16ms(benchmark::State& state) {
  auto vad = Library::Get().Make<IVadPipeline>("vad", [](auto& f, auto d, auto m) { return f.createVadPipeline(d, m); });
  const std::vector<int16_t>& speech = Speech();
  const AudioFormat format{SampleType_S16, kRate, static_cast<int32_t>(speech.size())};
  // One flag per 16 ms window, rounded up, allocated once outside the loop.
  std::vector<uint8_t> flags(static_cast<size_t>(std::ceil(speech.size() / double(kRate) / 0.016)));
  std::vector<float> probabilities(flags.size());
  for (auto _ : state) {
    if (vad->getVadProb16ms(&format, speech.data(), flags.data(), probabilities.data(),
                            static_cast<uint32_t>(flags.size())) != 0)
      abort();
  }
  SetRtf(state, speech.size());
}
BENCHMARK(BM_Vad16ms)->Unit(benchmark::kMicrosecond);

void BM_GenerateVoice(benchmark::State& state) {
  auto voiceGen = Library::Get().Make<IVoiceGenPipeline>("voiceGen", [](auto& f, auto d, auto m) {
    return f.createVoiceGenPipeline(d, m);
  });
  size_t samples = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (voiceGen->generateVoice("the quick brown fox jumps over the lazy dog", &seconds) != 0) abort();
    // Room for the reported duration at 24000 Hz plus one sample: 2.5 s gives 60001.
    std::vector<int16_t> out(static_cast<size_t>(seconds * 24000 + 1));
    AudioFormat format{SampleType_S16, 24000, static_cast<int32_t>(out.size())};
    if (voiceGen->getOutput(&format, out.data()) != 0) abort();
    // The count read back from the format after getOutput, from the last iteration, feeds the rtf
    // counter below at 24000 Hz.
    samples = static_cast<size_t>(format.sampleCount);
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(samples) / 24000 * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateVoice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
