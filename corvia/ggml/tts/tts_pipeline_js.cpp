/*
 * Exposes a speech engine to JavaScript as the TtsPipelineJs class. NewInstance hands the engine
 * to the constructor through a tagged External. Voices cross between TtsVoice and plain objects in
 * voiceToJs and voiceFromJs, and reference audio is first converted to float mono at 24000 Hz.
 * Synthesize reads and checks the whole request on the main thread and copies it into a
 * SynthWorker. The worker runs the engine on a worker thread, then converts the samples to the
 * requested format when it answers. busy_ is set while a job is queued; encodeReference,
 * synthesize and close refuse while it is set, and the worker calls SynthesisEnded on every answer
 * path.
 */
#include "ggml/tts/tts_pipeline_js.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SoundHelpers.h"
#include "addon_data.h"
#include "napi_tags.h"
#include "pipeline_js.h"
#include "request.h"

using corvia::ResultObject;
using ggmlns::ITtsEngine;
using ggmlns::TtsAudio;
using ggmlns::TtsSynthParams;
using ggmlns::TtsVoice;

namespace {

// What createTtsPipeline hands to the constructor inside a tagged External: the
// constructor takes the engine; whatever is left is destroyed with the record.
struct EngineHandOver {
  std::unique_ptr<ITtsEngine> engine;
};
// The constructor accepts only an External carrying this tag. An object of any other kind or tag
// leaves the engine null.
constexpr napi_type_tag kEngineHandOverTag{0x6f0d3c41a2b85e97ULL, 0xd3a1947c5b0e62f8ULL};

// av_frame_free takes the frame's address, so a plain deleter cannot be used. This lets unique_ptr
// release a frame on every return and on the throw.
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// A promise already resolved with {result: false, description: text}.
Napi::Promise errorPromise(Napi::Env env, const std::string& text) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(ResultObject(env, false, text));
  return deferred.Promise();
}

// The audio object as float mono samples at 24000 Hz.
bool readF32Mono24k(Napi::Object audio, std::vector<float>& samples, std::string& error) {
  // The frame is freed on every exit, including the throw below and the failing reads.
  std::unique_ptr<AVFrame, FrameFree> input(av_frame_alloc());
  if (!input) throw Napi::Error::New(audio.Env(), "Unable to allocate an audio frame");
  AudioDataFormat format;
  size_t size = 0;
  if (!CSoundHelpers::ReadAudio(*input, audio, format, size, error)) return false;
  // No JavaScript runs from here on: the frame's planes stay valid.
  SwrConversion conversion;
  AVFrame* frame = input.get();
  // frame is passed as its own variable rather than input.get(), and frame is what is read
  // afterwards. This is done while conversion is still in scope.
  if (!CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_MONO, 24000, conversion, error)) {
    return false;
  }
  const float* data = reinterpret_cast<const float*>(frame->data[0]);
  // A negative nb_samples is clamped to 0, giving no samples instead of an inverted range.
  samples.assign(data, data + std::max(frame->nb_samples, 0));
  return true;
}

// ---------------------------------------------------------------------------
// Voice objects

const char* EngineText(int engine) { return ggmlns::EngineName(engine); }

// Works for any container with size() and operator[] whose elements convert to a number. Here
// those are the int32_t codes and the float embedding.
Napi::Array NumbersToJs(Napi::Env env, const auto& values) {
  Napi::Array array = Napi::Array::New(env, values.size());
  for (size_t i = 0; i < values.size(); ++i) array.Set(static_cast<uint32_t>(i), Napi::Number::New(env, values[i]));
  return array;
}

// Writes the same keys that voiceFromJs reads back, so a voice returned by encodeReference can be
// passed to synthesize unchanged.
void voiceToJs(Napi::Env env, const TtsVoice& voice, Napi::Object target) {
  target.Set("engine", Napi::String::New(env, EngineText(voice.engine)));
  target.Set("model", Napi::String::New(env, voice.model));
  target.Set("refText", Napi::String::New(env, voice.refText));
  // Any engine code other than qwen is written in the omnivoice form, with codes, K, T and refRms.
  if (voice.engine != ggmlns::kEngineQwen) {
    target.Set("codes", NumbersToJs(env, voice.codes));
    target.Set("K", Napi::Number::New(env, voice.codesK));
    target.Set("T", Napi::Number::New(env, voice.codesT));
    target.Set("refRms", Napi::Number::New(env, voice.refRms));
  } else {
    target.Set("embedding", NumbersToJs(env, voice.embedding));
    // A qwen voice without reference codes gets no K or T keys, and voiceFromJs then reads no
    // refCodes for it.
    if (!voice.refCodes.empty()) {
      target.Set("refCodes", NumbersToJs(env, voice.refCodes));
      target.Set("K", Napi::Number::New(env, voice.refCodesK));
      target.Set("T", Napi::Number::New(env, voice.refCodesT));
    }
  }
}

// The first count elements of an array, each converted to a number and then by
// convert (an element a getter took away reads as undefined, which converts to 0).
template <class T, class Convert>
std::vector<T> NumbersFromJs(Napi::Array array, uint32_t count, Convert convert) {
  // count has already passed a length limit by the time this runs, so the reservation stays
  // bounded.
  std::vector<T> values;
  values.reserve(count);
  for (uint32_t i = 0; i < count; ++i) values.push_back(convert(array.Get(i).ToNumber()));
  return values;
}

// Int32Value truncates fractions. NaN and infinities give 0.
int32_t ToInt32(Napi::Number number) { return number.Int32Value(); }
float ToFloat(Napi::Number number) { return number.FloatValue(); }

// The value of key when the object has it (own or inherited), else empty.
Napi::Value Field(Napi::Object object, const char* key) { return corvia::Lookup(object, key).value_or(Napi::Value()); }

// A missing key or a non-number reads as 0. CheckCodes accepts 0 as an empty dimension, so a voice
// with no K, T or codes passes.
int32_t Int32Key(Napi::Object object, const char* key) {
  Napi::Value value = Field(object, key);
  return value.IsNumber() ? value.As<Napi::Number>().Int32Value() : 0;
}

// The most values a voice's codes and its embedding may hold: far more than any
// reference gives, far less than an array can claim to hold. Lengths are checked
// before any element is read, so a sparse array of any length costs nothing.
constexpr uint64_t kMaxVoiceCodes = uint64_t{1} << 20;
constexpr uint32_t kMaxVoiceEmbedding = uint32_t{1} << 16;

// Codes must be exactly T rows of K values (the engines' rule, CodesFit), and a
// voice holds at most kMaxVoiceCodes of them. Only the array's length is looked
// at here; each way of failing the rule is named.
bool CheckCodes(const char* name, uint32_t length, int32_t K, int32_t T, std::string& error) {
  if (T < 0 || K < 0) {
    error = std::string("voice '") + name + "' dimensions must not be negative (K " + std::to_string(K) + ", T " +
            std::to_string(T) + ")";
    return false;
  }
  // An array that claims T rows but has no values gets its own message before the size test.
  if (T > 0 && length == 0) {
    error = std::string("voice has T ") + std::to_string(T) + " but no '" + name + "'";
    return false;
  }
  // Widened to 64 bits so that two large int32 dimensions cannot overflow. For example, K 16 and T
  // 100 expect 1600 values, far under the limit of 1048576.
  const uint64_t expected = static_cast<uint64_t>(K) * static_cast<uint64_t>(T);
  if (expected > kMaxVoiceCodes) {
    error = std::string("voice '") + name + "' K x T is " + std::to_string(expected) + ", more than the " +
            std::to_string(kMaxVoiceCodes) + " values a voice may hold";
    return false;
  }
  if (!ggmlns::CodesFit(length, K, T)) {
    error = std::string("voice '") + name + "' holds " + std::to_string(length) + " values, K x T is " +
            std::to_string(expected);
    return false;
  }
  return true;
}

// Reads the codes array name of a voice object with its dimensions "K" and "T":
// the dimensions first, then the array's length against them, then the elements.
bool ReadCodes(Napi::Object object, const char* name, Napi::Array array, std::vector<int32_t>& codes, int32_t& K,
               int32_t& T, std::string& error) {
  // Both codes and refCodes use the object's own K and T keys. A voice carries only one of the two
  // arrays, depending on its engine.
  K = Int32Key(object, "K");
  T = Int32Key(object, "T");
  const uint32_t length = array.Length();
  if (!CheckCodes(name, length, K, T, error)) return false;
  // Elements are converted only after the length has passed CheckCodes.
  codes = NumbersFromJs<int32_t>(array, length, ToInt32);
  return true;
}

// Requires engine to name one of the two engines; model and refText are optional. An omnivoice
// voice needs codes and takes refRms, or -1 when refRms is absent. A qwen voice needs an embedding
// within kMaxVoiceEmbedding values and may carry refCodes.
bool voiceFromJs(Napi::Object object, TtsVoice& voice, std::string& error) {
  // Reset first, so a failure or a missing optional key leaves default values rather than those of
  // a previous voice.
  voice = TtsVoice{};
  Napi::Value engine = Field(object, "engine");
  if (engine.IsEmpty() || !engine.IsString()) {
    error = "voice missing 'engine'";
    return false;
  }
  const std::string engineText = engine.As<Napi::String>().Utf8Value();
  if (engineText == "qwen") {
    voice.engine = ggmlns::kEngineQwen;
  } else if (engineText == "omnivoice") {
    voice.engine = ggmlns::kEngineOmniVoice;
  } else {
    error = "voice has unknown engine '" + engineText + "'";
    return false;
  }
  // A model or refText that is not a string is ignored and stays empty. An empty model later skips
  // the model check in Synthesize.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"model", &voice.model}, {"refText", &voice.refText}}) {
    Napi::Value value = Field(object, key);
    if (value.IsString()) *field = value.As<Napi::String>().Utf8Value();
  }
  if (voice.engine == ggmlns::kEngineOmniVoice) {
    Napi::Value codes = Field(object, "codes");
    if (codes.IsEmpty() || !codes.IsArray()) {
      error = "omnivoice voice missing 'codes'";
      return false;
    }
    if (!ReadCodes(object, "codes", codes.As<Napi::Array>(), voice.codes, voice.codesK, voice.codesT, error))
      return false;
    Napi::Value rms = Field(object, "refRms");
    voice.refRms = !rms.IsEmpty() && rms.IsNumber() ? rms.As<Napi::Number>().FloatValue() : -1.0f;
    return true;
  }
  Napi::Value embedding = Field(object, "embedding");
  if (embedding.IsEmpty() || !embedding.IsArray()) {
    error = "qwen voice missing 'embedding'";
    return false;
  }
  const uint32_t embeddingLength = embedding.As<Napi::Array>().Length();
  // The length is checked before any element is read, so an array that claims a huge length fails
  // at once.
  if (embeddingLength > kMaxVoiceEmbedding) {
    error = "voice 'embedding' holds " + std::to_string(embeddingLength) + " values, more than the " +
            std::to_string(kMaxVoiceEmbedding) + " a voice may hold";
    return false;
  }
  voice.embedding = NumbersFromJs<float>(embedding.As<Napi::Array>(), embeddingLength, ToFloat);
  Napi::Value refCodes = Field(object, "refCodes");
  // refCodes is optional: a missing or non-array value leaves the qwen voice with only its
  // embedding, which still succeeds.
  if (refCodes.IsEmpty() || !refCodes.IsArray()) return true;
  return ReadCodes(object, "refCodes", refCodes.As<Napi::Array>(), voice.refCodes, voice.refCodesK, voice.refCodesT,
                   error);
}

// ---------------------------------------------------------------------------
// The synthesis job

class SynthWorker : public Napi::AsyncWorker {
 public:
  // The voice, reference samples and format are taken by value, and the request is copied. Execute
  // runs on a worker thread after Synthesize has returned, so none of the caller's locals can be
  // used then.
  SynthWorker(Napi::Env env, TtsPipelineJs* pipeline, Napi::Object pipelineObject, ITtsEngine* engine,
              const TtsSynthParams& request, TtsVoice voice, std::vector<float> refSamples,
              std::optional<AudioDataFormat> outputFormat)
      : Napi::AsyncWorker(env, "generic", Napi::Object::New(env)),
        deferred_(Napi::Promise::Deferred::New(env)),
        pipeline_(pipeline),
        pipelineObject_(Napi::Persistent(pipelineObject)),
        engine_(engine),
        request_(request),
        voice_(std::move(voice)),
        refSamples_(std::move(refSamples)),
        outputFormat_(std::move(outputFormat)) {
    // Nothing of the caller's stack is used later.
    if (request_.voice != nullptr) request_.voice = &voice_;
    // The pointer and count are taken from the worker's own vector, so they live as long as the
    // job.
    if (request_.refAudio != nullptr) {
      request_.refAudio = refSamples_.data();
      request_.refAudioCount = static_cast<int32_t>(refSamples_.size());
    }
  }

  Napi::Promise Promise() const { return deferred_.Promise(); }

 protected:
  // Runs on a worker thread and touches no JavaScript values. Meanwhile, cancel and getProgress
  // still reach the engine through its atomic flag and progress value.
  void Execute() override { ok_ = engine_->synthesize(request_, audio_, error_); }

  // Building the result can throw from the JavaScript calls of the conversion. Both paths call
  // SynthesisEnded before the promise settles, so the pipeline takes new requests even after a
  // rejection.
  void OnOK() override {
    Napi::Env env = Env();
    Napi::Object result;
    try {
      result = ok_ ? AudioResult(env) : FailureResult(env);
    } catch (const Napi::Error& error) {
      pipeline_->SynthesisEnded();
      deferred_.Reject(error.Value());
      return;
    }
    pipeline_->SynthesisEnded();
    deferred_.Resolve(result);
  }

  // Also ends the synthesis, so a failed job cannot leave the pipeline refusing everything as
  // busy.
  void OnError(const Napi::Error& error) override {
    pipeline_->SynthesisEnded();
    deferred_.Reject(error.Value());
  }

 private:
  // The engine reports a cancel as the text "cancelled", so the flag is derived by comparing the
  // message.
  Napi::Object FailureResult(Napi::Env env) {
    Napi::Object result = ResultObject(env, false, error_);
    result.Set("cancelled", Napi::Boolean::New(env, error_ == "cancelled"));
    return result;
  }

  // The engine's samples as an audio object in the requested format.
  Napi::Object AudioResult(Napi::Env env) {
    // A failed conversion resolves with result false rather than rejecting. durationSec is
    // numberOfFrames over the converted rate: 48000 frames at 24000 Hz give 2.0, and a zero rate
    // gives 0 instead of a division by zero.
    Napi::Object audio = Napi::Object::New(env);
    std::string error;
    int convertedRate = 0;
    if (!Convert(audio, convertedRate, error)) return ResultObject(env, false, "Store audio - " + error);
    const int64_t frames = audio.Get("numberOfFrames").As<Napi::Number>().Int64Value();
    const double durationSec = convertedRate > 0 ? static_cast<double>(frames) / convertedRate : 0.0;
    Napi::Object result = ResultObject(env, true, "");
    result.Set("audio", audio);
    result.Set("durationSec", Napi::Number::New(env, durationSec));
    return result;
  }

  // Puts the engine's samples into a float mono frame at the engine's rate. It then converts that
  // frame to the requested format, or to float mono at the engine's rate when none was asked for,
  // and stores it into audio.
  bool Convert(Napi::Object& audio, int& convertedRate, std::string& error) {
    const int n = static_cast<int>(audio_.samples.size());
    SwrConversion source;
    source.outFormat = AV_SAMPLE_FMT_FLT;
    source.outLayout = AV_CH_LAYOUT_MONO;
    source.outRate = audio_.sampleRate;
    source.frame = av_frame_alloc();
    if (source.frame == nullptr) {
      error = "Unable to allocate output frame";
      return false;
    }
    // Room for at least one sample is asked for even when the engine gave none. nb_samples is then
    // set to the real count, which may be 0.
    if (!CSoundHelpers::ExtendAudio(source, std::max(n, 1), error)) return false;
    source.frame->nb_samples = n;
    if (n > 0) std::memcpy(source.frame->data[0], audio_.samples.data(), static_cast<size_t>(n) * sizeof(float));

    AudioDataFormat target;
    if (outputFormat_) {
      target = *outputFormat_;
    } else {
      target.sampleFormat = AV_SAMPLE_FMT_FLT;
      // The same 24000 Hz fallback the engine uses when the library reports no rate.
      target.sampleRate = audio_.sampleRate < 1 ? 24000 : audio_.sampleRate;
      target.channelLayout = AV_CH_LAYOUT_MONO;
    }
    SwrConversion conversion;
    // As in readF32Mono24k, frame is its own variable, and frame, not source.frame, is what
    // StoreAudio reads.
    AVFrame* frame = source.frame;
    size_t size = source.size;
    if (!CSoundHelpers::ConvAudio(frame, size, static_cast<AVSampleFormat>(target.sampleFormat),
                                  target.channelLayout, target.sampleRate, conversion, error)) {
      return false;
    }
    if (!CSoundHelpers::StoreAudio(*frame, audio, error)) return false;
    convertedRate = frame->sample_rate;  // read while the conversions still hold the frame
    return true;
  }

  Napi::Promise::Deferred deferred_;
  TtsPipelineJs* pipeline_;
  Napi::ObjectReference pipelineObject_;  // keeps the pipeline and its engine alive
  // Borrowed from the pipeline's engine_. Close refuses while busy_ is set, so this pointer stays
  // valid through Execute.
  ITtsEngine* engine_;
  TtsSynthParams request_;
  TtsVoice voice_;
  std::vector<float> refSamples_;
  std::optional<AudioDataFormat> outputFormat_;
  // Written by Execute on the worker thread and read only in OnOK, on the main thread, after
  // Execute has finished.
  TtsAudio audio_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace

// The constructor is kept in the addon's per-environment data so that NewInstance can build
// instances without going through exports.
void TtsPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, "TtsPipelineJs",
                                           {
                                               InstanceMethod("encodeReference", &TtsPipelineJs::EncodeReference),
                                               InstanceMethod("synthesize", &TtsPipelineJs::Synthesize),
                                               InstanceMethod("cancel", &TtsPipelineJs::Cancel),
                                               InstanceMethod("getProgress", &TtsPipelineJs::GetProgress),
                                               InstanceMethod("getVersion", &TtsPipelineJs::GetVersion),
                                               InstanceMethod("close", &TtsPipelineJs::Close),
                                           });
  AddonData::Store(AddonData::Of(env).TtsPipelineJs, constructor);
  exports.Set("TtsPipelineJs", constructor);
}

// The record lives in this stack frame and the External only points at it. The constructor must
// take the engine during New, and an engine it does not take is destroyed when this function
// returns.
Napi::Object TtsPipelineJs::NewInstance(Napi::Env env, std::unique_ptr<ITtsEngine> engine) {
  EngineHandOver handOver{std::move(engine)};
  Napi::External<EngineHandOver> external = neuvex::MakeTaggedExternal(env, &handOver, kEngineHandOverTag);
  return AddonData::Of(env).TtsPipelineJs.New({external});
}

// Without the tagged External, as with new TtsPipelineJs() from JavaScript, engine_ stays null.
// Every method then answers Closed, 0, -1 or true.
TtsPipelineJs::TtsPipelineJs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<TtsPipelineJs>(info) {
  if (info.Length() < 1) return;
  if (auto* handOver = neuvex::TaggedExternalData<EngineHandOver>(info[0], kEngineHandOverTag)) {
    engine_ = std::move(handOver->engine);
  }
}

// Runs the engine's voice extraction on the main thread and answers with a plain object rather
// than a promise. It is refused while a synthesis uses the engine.
Napi::Value TtsPipelineJs::EncodeReference(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!engine_) return ResultObject(env, false, "Closed");
  if (busy_) return ResultObject(env, false, "busy");
  if (info.Length() < 1 || !info[0].IsObject()) return ResultObject(env, false, "Wrong argument (object expected)");
  Napi::Object params = info[0].As<Napi::Object>();
  Napi::Value audio = Field(params, "audio");
  if (audio.IsEmpty() || !audio.IsObject()) return ResultObject(env, false, "Params missing 'audio' object");
  Napi::Value refText = Field(params, "refText");
  if (refText.IsEmpty() || !refText.IsString()) return ResultObject(env, false, "Params missing 'refText' string");
  const std::string transcript = refText.As<Napi::String>().Utf8Value();
  std::vector<float> samples;
  std::string error;
  // Reference audio is converted to float mono at 24000 Hz before the engine sees it.
  if (!readF32Mono24k(audio.As<Napi::Object>(), samples, error)) {
    return ResultObject(env, false, "Reading audio - " + error);
  }
  // The request has been read; a getter may have closed the pipeline or started a synthesis.
  if (!engine_) return ResultObject(env, false, "Closed");
  if (busy_) return ResultObject(env, false, "busy");
  TtsVoice voice;
  if (!engine_->encodeReference(samples.data(), static_cast<int32_t>(samples.size()), transcript, voice, error)) {
    return ResultObject(env, false, error);
  }
  Napi::Object result = ResultObject(env, true, "");
  Napi::Object voiceObject = Napi::Object::New(env);
  voiceToJs(env, voice, voiceObject);
  result.Set("voice", voiceObject);
  return result;
}

// Each check below resolves the promise with result false rather than rejecting it. Only a job
// that has been queued can end in a rejection.
Napi::Value TtsPipelineJs::Synthesize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!engine_) return errorPromise(env, "Closed");
  if (busy_) return errorPromise(env, "busy");
  if (info.Length() < 1 || !info[0].IsObject()) return errorPromise(env, "Wrong argument (object expected)");
  // The engine's kind and model never change while it lives.
  const int engineCode = engine_->engine();
  const std::string modelId = engine_->modelId();

  Napi::Object params = info[0].As<Napi::Object>();
  Napi::Value text = Field(params, "text");
  if (text.IsEmpty() || !text.IsString()) return errorPromise(env, "Params missing 'text' string");
  TtsSynthParams request;
  request.text = text.As<Napi::String>().Utf8Value();
  Napi::Value value = Field(params, "lang");
  if (!value.IsEmpty() && value.IsString()) request.lang = value.As<Napi::String>().Utf8Value();
  value = Field(params, "seed");
  // Int64Value truncates a fractional seed. An absent or non-number seed leaves the request's
  // default.
  if (!value.IsEmpty() && value.IsNumber()) request.seed = value.As<Napi::Number>().Int64Value();
  value = Field(params, "speed");
  if (!value.IsEmpty() && value.IsNumber()) request.speed = value.As<Napi::Number>().FloatValue();
  value = Field(params, "refText");
  if (!value.IsEmpty() && value.IsString()) request.refText = value.As<Napi::String>().Utf8Value();

  Napi::Value voiceValue = Field(params, "voice");
  Napi::Value refAudioValue = Field(params, "refAudio");
  // A voice takes precedence: when both are given, refAudio is never read and refText only travels
  // in the request.
  const bool hasVoice = !voiceValue.IsEmpty() && voiceValue.IsObject();
  const bool hasRefAudio = !refAudioValue.IsEmpty() && refAudioValue.IsObject();
  if (!hasVoice && !hasRefAudio) return errorPromise(env, "Params must include 'voice' or 'refAudio' + 'refText'");

  std::string error;
  TtsVoice voice;
  std::vector<float> refSamples;
  if (hasVoice) {
    if (!voiceFromJs(voiceValue.As<Napi::Object>(), voice, error)) return errorPromise(env, "Reading voice - " + error);
    // A voice is refused for a pipeline of the other engine, because its codes or embedding only
    // fit the engine that made them.
    if (voice.engine != engineCode) {
      return errorPromise(env, std::string("Voice engine mismatch: voice is for '") + EngineText(voice.engine) +
                                   "', pipeline is '" + EngineText(engineCode) + "'");
    }
    // A voice without a model name is accepted by any model of the same engine.
    if (!voice.model.empty() && voice.model != modelId) {
      return errorPromise(env, "Voice model mismatch: voice was cloned for '" + voice.model +
                                   "', pipeline model is '" + modelId + "' (re-clone required)");
    }
    // Points at the local voice. SynthWorker moves the voice in and repoints the request at its
    // own copy.
    request.voice = &voice;
  } else {
    if (!readF32Mono24k(refAudioValue.As<Napi::Object>(), refSamples, error)) {
      return errorPromise(env, "Reading refAudio - " + error);
    }
    request.refAudio = refSamples.data();
    request.refAudioCount = static_cast<int32_t>(refSamples.size());
  }

  std::optional<AudioDataFormat> outputFormat;
  std::optional<Napi::Value> formatValue;
  // When audioFormat is absent, outputFormat stays empty and the result is float mono at the
  // engine's rate.
  if (!corvia::ReadOptionalKey(params, "Params", "audioFormat", corvia::KeyType::kObject, formatValue, error))
    return errorPromise(env, error);
  if (formatValue) {
    Napi::Object formatObject = formatValue->As<Napi::Object>();
    AudioDataFormat format;
    if (!CSoundHelpers::FormatFromJs(format, formatObject, error)) {
      return errorPromise(env, "Reading audioFormat - " + error);
    }
    outputFormat = format;
  }

  // The request has been read; a getter may have closed the pipeline or started a synthesis.
  if (!engine_) return errorPromise(env, "Closed");
  if (busy_) return errorPromise(env, "busy");

  // Cleared before queuing, so a cancel left over from an earlier job does not stop this one.
  // Progress also restarts at 0.
  engine_->clearCancel();
  auto worker = std::make_unique<SynthWorker>(env, this, info.This().As<Napi::Object>(), engine_.get(), request,
                                              std::move(voice), std::move(refSamples), std::move(outputFormat));
  Napi::Promise promise = worker->Promise();
  worker->Queue();
  worker.release();  // Node-API deletes the job once it has answered
  // Stays set until the worker answers and calls SynthesisEnded.
  busy_ = true;
  return promise;
}

// Only raises the engine's flag. A running synthesis sees it through its cancel callback and
// resolves with cancelled true. Answers true even when the pipeline is closed or idle.
Napi::Value TtsPipelineJs::Cancel(const Napi::CallbackInfo& info) {
  if (engine_) engine_->requestCancel();
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("result", Napi::Boolean::New(info.Env(), true));
  return result;
}

Napi::Value TtsPipelineJs::GetProgress(const Napi::CallbackInfo& info) {
  // Filled by the library's progress callback, reset to 0 by clearCancel and set to 1 when a
  // synthesis succeeds.
  return Napi::Number::New(info.Env(), engine_ ? engine_->progress() : 0.0);
}

Napi::Value TtsPipelineJs::GetVersion(const Napi::CallbackInfo& info) {
  // -1 marks a closed pipeline.
  return Napi::Number::New(info.Env(), engine_ ? engine_->abiVersion() : -1);
}

// Refused while busy because the worker holds a raw pointer to the engine. Otherwise it frees the
// engine and its library context at once; a second call also answers true.
Napi::Value TtsPipelineJs::Close(const Napi::CallbackInfo& info) {
  if (busy_) return ResultObject(info.Env(), false, "busy");
  engine_.reset();
  return ResultObject(info.Env(), true, "");
}
