// Baselines for addon_cost.js: the speech pipelines of the library beside the
// addon, called directly (no audio objects, no conversion, no answer objects),
// in the same process and on the same samples as the addon's methods.
#include <napi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "neuvex_loader.h"

namespace {

neuvex::LibraryLoadState g_loadState;

// Everything open creates, owned together; members are destroyed in reverse order, so the three
// pipelines go before the factory that made them.
struct Pipelines {
  std::unique_ptr<neuvex::IPipelineFactory> factory;
  std::unique_ptr<neuvex::ISpeechToTextPipeline> stt;
  std::unique_ptr<neuvex::IStreamingSpeechToTextPipeline> stream;
  std::unique_ptr<neuvex::IVadPipeline> vad;
};

using Clock = std::chrono::steady_clock;
double Micros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// open(cacheDir, sttModel, streamModel, vadModel)
Napi::Value Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Held in a unique_ptr until the end so that any throw below frees what has been built so far.
  auto p = std::make_unique<Pipelines>();
  std::string error;
  p->factory.reset(neuvex::LoadAndCreate<neuvex::IPipelineFactory>(g_loadState, neuvex::kCreateNeuvexCorviaSymbol, error));
  if (!p->factory) throw Napi::Error::New(env, error);
  const std::string cache = info[0].As<Napi::String>();
  int32_t count = 0;
  // A failure here or at pipeline creation reports the factory's own last error text.
  if (p->factory->setCacheDirectory(cache.c_str(), 0) != 0) throw Napi::Error::New(env, p->factory->getLastError());
  const neuvex::MLDevice* const* list = p->factory->getDeviceList(&count);
  if (list == nullptr || count < 1) throw Napi::Error::New(env, "no device");
  // All three pipelines run on the first listed device; each Utf8Value temporary lives until the
  // end of its statement, so its c_str stays valid for the create call.
  p->stt.reset(p->factory->createSpeechToTextPipeline(list[0], info[1].As<Napi::String>().Utf8Value().c_str()));
  p->stream.reset(p->factory->createStreamingSpeechToTextPipeline(list[0], info[2].As<Napi::String>().Utf8Value().c_str()));
  p->vad.reset(p->factory->createVadPipeline(list[0], info[3].As<Napi::String>().Utf8Value().c_str()));
  if (!p->stt || !p->stream || !p->vad) throw Napi::Error::New(env, p->factory->getLastError());
  // Ownership passes to the JavaScript handle, whose finalizer deletes the pipelines when the
  // handle is collected.
  return Napi::External<Pipelines>::New(env, p.release(), [](Napi::Env, Pipelines* p) { delete p; });
}

// A borrowed view of the typed array's memory, valid only while the array is alive, that is, for
// the duration of one call.
struct Samples {
  const int16_t* data;
  int32_t count;
};
Samples Read(const Napi::Value& value) {
  Napi::Int16Array array = value.As<Napi::Int16Array>();
  return {array.Data(), static_cast<int32_t>(array.ElementLength())};
}

// runDirect(handle, Int16Array, rate, iterations): microseconds for all.
Napi::Value RunDirect(const Napi::CallbackInfo& info) {
  Pipelines& p = *info[0].As<Napi::External<Pipelines>>().Data();
  const Samples s = Read(info[1]);
  // The format covers all the samples of the array in one run, at the caller's rate.
  const neuvex::AudioFormat format{neuvex::SampleType_S16, info[2].As<Napi::Number>().Int32Value(), s.count};
  const int iterations = info[3].As<Napi::Number>().Int32Value();
  const auto start = Clock::now();
  // Result buffers are allocated inside the timed loop, sized from the counts run reports, with
  // one extra byte of text.
  for (int i = 0; i < iterations; ++i) {
    int32_t characters = 0, ranges = 0;
    if (p.stt->run(&format, s.data, &characters, &ranges) != 0) throw Napi::Error::New(info.Env(), p.stt->getLastError());
    std::vector<char> text(static_cast<size_t>(characters) + 1);
    std::vector<neuvex::TextRange> words(static_cast<size_t>(ranges));
    p.stt->getText(text.data(), words.data());
  }
  return Napi::Number::New(info.Env(), Micros(start));
}

// streamDirect(handle, Int16Array, rate, piece, iterations): microseconds for
// all the streams: start, the addSamples calls (each with its text and ranges
// copied) and finish.
Napi::Value StreamDirect(const Napi::CallbackInfo& info) {
  Pipelines& p = *info[0].As<Napi::External<Pipelines>>().Data();
  const Samples s = Read(info[1]);
  const uint32_t rate = info[2].As<Napi::Number>().Uint32Value();
  const int32_t piece = info[3].As<Napi::Number>().Int32Value();
  const int iterations = info[4].As<Napi::Number>().Int32Value();
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    p.stream->start(neuvex::SampleType_S16, rate);
    // The last piece is whatever is left: 16000 samples in pieces of 5000 go as 5000, 5000, 5000
    // and 1000.
    for (int32_t at = 0; at < s.count; at += piece) {
      std::string text = p.stream->addSamples(s.data + at, static_cast<uint32_t>(std::min(piece, s.count - at)));
      const neuvex::TextRange* ranges = nullptr;
      const int32_t n = p.stream->getTextRanges(&ranges);
      // When getTextRanges leaves the pointer null the copy is empty, whatever count it returned.
      std::vector<neuvex::TextRange> copy(ranges, ranges + (ranges ? n : 0));
    }
    std::string text = p.stream->finish();
  }
  return Napi::Number::New(info.Env(), Micros(start));
}

// vadDirect(handle, Int16Array, rate, iterations): microseconds for all.
Napi::Value VadDirect(const Napi::CallbackInfo& info) {
  Pipelines& p = *info[0].As<Napi::External<Pipelines>>().Data();
  const Samples s = Read(info[1]);
  const int32_t rate = info[2].As<Napi::Number>().Int32Value();
  const neuvex::AudioFormat format{neuvex::SampleType_S16, rate, s.count};
  const int iterations = info[3].As<Napi::Number>().Int32Value();
  // One flag per 16 ms window, rounded up: 170000 samples at 16000 Hz is 10.625 s, 664.06 windows,
  // so 665 flags.
  std::vector<uint8_t> flags(static_cast<size_t>(std::ceil(static_cast<double>(s.count) / rate / 0.016)));
  std::vector<float> probabilities(flags.size());
  // The buffers are allocated before the clock starts, so only the getVadProb16ms calls are timed.
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i)
    p.vad->getVadProb16ms(&format, s.data, flags.data(), probabilities.data(), static_cast<uint32_t>(flags.size()));
  return Napi::Number::New(info.Env(), Micros(start));
}

// Registers the four functions the script calls, under these names.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("open", Napi::Function::New(env, Open));
  exports.Set("runDirect", Napi::Function::New(env, RunDirect));
  exports.Set("streamDirect", Napi::Function::New(env, StreamDirect));
  exports.Set("vadDirect", Napi::Function::New(env, VadDirect));
  return exports;
}

}  // namespace

// Registers Init as the module's initializer under the name corvia_bench.
NODE_API_MODULE(corvia_bench, Init)
