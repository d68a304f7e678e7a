// The baseline for synthesize.js, called from JavaScript so that it runs in the
// same process as TtsPipelineJs, in alternation with it: the engine library
// called directly, with a voice cloned from the same reference, on a thread of
// the same worker pool (a thread's memory behaves differently from the main
// thread's, and the comparison is meant to show the addon's work alone).
#include <napi.h>

#include <chrono>
#include <memory>
#include <string>

#include "direct_engine.h"

namespace {

struct Engines {
  std::unique_ptr<tts_bench::DirectQwen> qwen;
  std::unique_ptr<tts_bench::DirectOmniVoice> omnivoice;
};

// openEngine(engine, library, model, codec, referencePitch) -> External
Napi::Value OpenEngine(const Napi::CallbackInfo& info) {
  const std::string engine = info[0].As<Napi::String>();
  const std::string library = info[1].As<Napi::String>();
  const std::string model = info[2].As<Napi::String>();
  const std::string codec = info[3].As<Napi::String>();
  const auto reference = tts_bench::Speaker(info[4].As<Napi::Number>().DoubleValue());
  auto engines = std::make_unique<Engines>();
  try {
    if (engine == "qwen") engines->qwen = std::make_unique<tts_bench::DirectQwen>(library, "qt_", model, codec, reference);
    else engines->omnivoice = std::make_unique<tts_bench::DirectOmniVoice>(library, "ov_", model, codec, reference);
  } catch (const std::exception& error) {
    throw Napi::Error::New(info.Env(), error.what());
  }
  return Napi::External<Engines>::New(info.Env(), engines.release(), [](Napi::Env, Engines* e) { delete e; });
}

// speak(engine, text, seed) -> promise of the microseconds the synthesis took on
// a worker-pool thread.
class SpeakJob : public Napi::AsyncWorker {
 public:
  SpeakJob(Napi::Env env, Engines* engines, std::string text, int64_t seed)
      : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), engines_(engines),
        text_(std::move(text)), seed_(seed) {}
  Napi::Promise Promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override {
    const auto start = std::chrono::steady_clock::now();
    if (engines_->qwen) engines_->qwen->Speak(text_, seed_);
    else engines_->omnivoice->Speak(text_, seed_);
    microseconds_ = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  void OnOK() override { deferred_.Resolve(Napi::Number::New(Env(), microseconds_)); }
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  Napi::Promise::Deferred deferred_;
  Engines* engines_;
  std::string text_;
  int64_t seed_;
  double microseconds_ = 0;
};

Napi::Value Speak(const Napi::CallbackInfo& info) {
  auto* job = new SpeakJob(info.Env(), info[0].As<Napi::External<Engines>>().Data(), info[1].As<Napi::String>(),
                           info[2].As<Napi::Number>().Int64Value());
  Napi::Promise promise = job->Promise();
  job->Queue();
  return promise;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("openEngine", Napi::Function::New(env, OpenEngine));
  exports.Set("speak", Napi::Function::New(env, Speak));
  return exports;
}

}  // namespace

NODE_API_MODULE(tts_bench, Init)
