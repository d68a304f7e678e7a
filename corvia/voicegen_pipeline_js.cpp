/*
 * Wraps voice generation. setReferenceVoice gives the library a reference recording with its
 * "translation" string, and generateVoice asks for "targetText" spoken in that voice. Both methods
 * read every JavaScript value first, then check voiceGen_ again and hold a shared_ptr copy for the
 * rest of the call. Input audio is converted to 16-bit mono at kRate. Output is fetched in two
 * steps: generateVoice reports a duration, and a buffer sized from it is filled by getOutput. That
 * audio is then converted to the requested audioFormat (16-bit mono at kRate by default) and
 * stored in a JavaScript object.
 */
#include "voicegen_pipeline_js.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "audio_request.h"
#include "request.h"

using corvia::ResultObject;

void VoiceGenPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports,
           {{"setReferenceVoice", &VoiceGenPipelineJs::SetReferenceVoice},
            {"generateVoice", &VoiceGenPipelineJs::GenerateVoice}});
}

VoiceGenPipelineJs::VoiceGenPipelineJs(const Napi::CallbackInfo& info)
    : PipelineClass(info), voiceGen_(TakeOver(info)) {
  pipeline_ = voiceGen_.get();
}

void VoiceGenPipelineJs::Release() {
  pipeline_ = nullptr;
  voiceGen_.reset();
}

Napi::Value VoiceGenPipelineJs::SetReferenceVoice(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request;
  Napi::Value translationValue;
  std::string error;
  // A refused opening or a missing or non-string "translation" is answered with that text, before
  // any audio is read.
  if (!corvia::Opening(info, voiceGen_ != nullptr, request, error) ||
      !corvia::ReadKey(request, "Params object", "translation", corvia::KeyType::kString, translationValue, error))
    return ResultObject(env, false, error);
  const std::string translation = translationValue.As<Napi::String>().Utf8Value();
  corvia::FramePtr input = corvia::NewFrame(env);
  // The audio is read after the string, so a bad "translation" is reported first.
  if (!corvia::ReadAudioParam(request, *input, error)) return ResultObject(env, false, error);
  // Every JavaScript value has been read; a getter may have closed this object.
  if (!voiceGen_) return ResultObject(env, false, "Closed");
  const std::shared_ptr<neuvex::IVoiceGenPipeline> pipeline = voiceGen_;  // alive for the whole call

  AVFrame* frame = input.get();
  size_t size = 0;
  CSoundHelpers::SwrConversion conversion;
  // The conversion is skipped only when rate, layout and sample format all already fit the
  // library.
  const bool ready = corvia::IsMono(*frame) && frame->sample_rate == kRate &&
                     (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P);
  if (!ready &&
      !CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, corvia::MonoLayout(), kRate, conversion, error))
    return ResultObject(env, false, "Convert audio frame - " + error);
  neuvex::AudioFormat format{};
  if (!CSoundHelpers::FillNeuvexAudioFormat(format, frame, error))
    return ResultObject(env, false, "Unable to prepare audio format - " + error);
  if (pipeline->setReferenceVoice(&format, reinterpret_cast<const int16_t*>(frame->data[0]), translation.c_str()) != 0)
    return ResultObject(env, false, corvia::LibraryText(pipeline->getLastError()));
  return ResultObject(env, true, "");
}

Napi::Value VoiceGenPipelineJs::GenerateVoice(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request;
  Napi::Value textValue;
  std::string error;
  if (!corvia::Opening(info, voiceGen_ != nullptr, request, error) ||
      !corvia::ReadKey(request, "Params object", "targetText", corvia::KeyType::kString, textValue, error))
    return ResultObject(env, false, error);
  const std::string targetText = textValue.As<Napi::String>().Utf8Value();
  // The default output, used unless "audioFormat" is given.
  CSoundHelpers::AudioDataFormat output;
  output.format = "s16";
  output.sampleFormat = AV_SAMPLE_FMT_S16;
  output.sampleRate = kRate;
  output.channelLayout = corvia::MonoLayout();
  std::optional<Napi::Value> formatValue;
  if (!corvia::ReadOptionalKey(request, "Params object", "audioFormat", corvia::KeyType::kObject, formatValue, error))
    return ResultObject(env, false, error);
  // A requested format replaces the whole default; no field of the default survives.
  if (formatValue) {
    Napi::Object formatObject = formatValue->As<Napi::Object>();
    CSoundHelpers::AudioDataFormat requested;
    if (!CSoundHelpers::FormatFromJs(requested, formatObject, error))
      return ResultObject(env, false, "Reading audioFormat - " + error);
    output = requested;
  }
  // Every JavaScript value has been read; a getter may have closed this object.
  if (!voiceGen_) return ResultObject(env, false, "Closed");
  const std::shared_ptr<neuvex::IVoiceGenPipeline> pipeline = voiceGen_;  // alive for the whole call

  // Filled in by the library; it is checked below before any buffer is sized from it.
  double seconds = 0.0;
  if (pipeline->generateVoice(targetText.c_str(), &seconds) != 0)
    return ResultObject(env, false, std::string("generateVoice - ") + corvia::LibraryText(pipeline->getLastError()));
  // The duration sizes the buffer the library writes into: only a finite,
  // non-negative duration of at most an hour is taken.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxSeconds) {
    std::ostringstream text;
    text << "generateVoice - the library reported a duration of " << seconds << " s (0 to " << kMaxSeconds
         << " s expected)";
    return ResultObject(env, false, text.str());
  }

  // A conversion object set up by hand, used here only as a growable 16-bit mono buffer at kRate
  // for getOutput to fill.
  CSoundHelpers::SwrConversion source;
  source.frame = av_frame_alloc();
  if (source.frame == nullptr) return ResultObject(env, false, "Unable to allocate input conversion frame");
  source.outFormat = AV_SAMPLE_FMT_S16;
  source.outLayout = corvia::MonoLayout();
  source.outRate = kRate;
  source.frame->format = AV_SAMPLE_FMT_S16;
  source.frame->sample_rate = kRate;
  CSoundHelpers::SetFrameLayout(*source.frame, source.outLayout);
  source.frame->nb_samples = 0;
  // The one added sample leaves room after truncation. For 2.5 s this gives 24000 * 2.5 + 1 =
  // 60001, and 0 s still gives 1; the longest duration, 3600 s, gives 86400001, which fits in an
  // int.
  const int capacity = static_cast<int>(std::trunc(kRate * seconds + 1.0));
  if (!CSoundHelpers::ExtendAudio(source, capacity, error))
    return ResultObject(env, false, "Unable to allocate source frame - " + error);
  AVFrame* frame = source.frame;
  // Set to the full capacity so the audio format filled next describes the whole buffer the
  // library may write.
  frame->nb_samples = capacity;
  neuvex::AudioFormat format{};
  if (!CSoundHelpers::FillNeuvexAudioFormat(format, frame, error))
    return ResultObject(env, false, "Unable to prepare audio format - " + error);
  if (pipeline->getOutput(&format, reinterpret_cast<int16_t*>(frame->data[0])) != 0)
    return ResultObject(env, false, std::string("get output - ") + corvia::LibraryText(pipeline->getLastError()));
  // The library writes at most the capacity; a larger count is not believed.
  frame->nb_samples = std::clamp(format.sampleCount, 0, capacity);

  // Starts from the buffer size reached by ExtendAudio.
  size_t size = source.size;
  CSoundHelpers::SwrConversion conversion;
  // After this call, frame holds the audio in the output format, which StoreAudio copies out.
  if (!CSoundHelpers::ConvAudio(frame, size, static_cast<AVSampleFormat>(output.sampleFormat), output.channelLayout,
                                output.sampleRate, conversion, error))
    return ResultObject(env, false, "Convert audio - " + error);
  Napi::Object voice = Napi::Object::New(env);
  if (!CSoundHelpers::StoreAudio(*frame, voice, error)) return ResultObject(env, false, "Store audio data - " + error);
  Napi::Object answer = ResultObject(env, true, "");
  // The key is "Voice", with a capital V, next to "result" and "description".
  answer.Set("Voice", voice);
  return answer;
}
