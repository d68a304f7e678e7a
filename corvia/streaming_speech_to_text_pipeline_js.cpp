/*
 * Exposes the streaming speech-to-text pipeline as a class with start, addSamples and finish
 * besides the common methods. start fixes the stream's sample format and rate and sets started_.
 * addSamples is refused until then; it converts each frame to those values as mono and feeds it to
 * the library. finish ends the stream and clears started_, so start may be called again.
 * addSamples and finish both answer through TextAnswer, which copies the text and ranges before
 * building the object.
 */
#include "streaming_speech_to_text_pipeline_js.h"

#include <string>
#include <vector>

#include "audio_request.h"
#include "request.h"

using corvia::ResultObject;

namespace {

// The stream formats start accepts: the interleaved sample format and the
// library's sample type.
bool StreamFormat(AVSampleFormat format, AVSampleFormat& interleaved, uint32_t& sampleType) {
  // Planar and interleaved variants map to the same stream; S16P, for instance, gives the
  // interleaved S16 format and the library's S16 sample type.
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      interleaved = AV_SAMPLE_FMT_U8;
      sampleType = neuvex::SampleType_U8;
      return true;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      interleaved = AV_SAMPLE_FMT_S16;
      sampleType = neuvex::SampleType_S16;
      return true;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      interleaved = AV_SAMPLE_FMT_FLT;
      sampleType = neuvex::SampleType_F32;
      return true;
    default:
      return false;
  }
}

}  // namespace

void StreamingSpeechToTextPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports,
           {{"start", &StreamingSpeechToTextPipelineJs::Start},
            {"addSamples", &StreamingSpeechToTextPipelineJs::AddSamples},
            {"finish", &StreamingSpeechToTextPipelineJs::Finish}});
}

StreamingSpeechToTextPipelineJs::StreamingSpeechToTextPipelineJs(const Napi::CallbackInfo& info)
    : PipelineClass(info),
      conversion_(std::make_unique<CSoundHelpers::SwrConversion>()),
      streaming_(TakeOver(info)) {
  // The common methods reach the pipeline through pipeline_; Release clears it together with
  // streaming_.
  pipeline_ = streaming_.get();
}

StreamingSpeechToTextPipelineJs::~StreamingSpeechToTextPipelineJs() = default;

void StreamingSpeechToTextPipelineJs::Release() {
  pipeline_ = nullptr;
  streaming_.reset();
  conversion_ = std::make_unique<CSoundHelpers::SwrConversion>();  // the old state is freed
}

Napi::Value StreamingSpeechToTextPipelineJs::Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!streaming_) return ResultObject(env, false, "Closed");
  if (started_) return ResultObject(env, false, "Already started");
  Napi::Object request;
  Napi::Value formatValue, rateValue;
  std::string error;
  if (!corvia::Opening(info, true, request, error) ||
      !corvia::ReadKey(request, "Params object", "format", corvia::KeyType::kString, formatValue, error))
    return ResultObject(env, false, error);
  std::string name = formatValue.As<Napi::String>().Utf8Value();
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  uint32_t sampleType = 0;
  // A name that SampleFormatFromJs maps to none of the six accepted formats is refused with the
  // same text as an unknown one.
  if (!StreamFormat(CSoundHelpers::SampleFormatFromJs(name), format, sampleType))
    return ResultObject(env, false, "Format object is missing valid 'format' field");
  if (!corvia::ReadKey(request, "Params object", "sampleRate", corvia::KeyType::kNumber, rateValue, error))
    return ResultObject(env, false, error);
  // Int32Value cuts fractions, so 16000.9 gives 16000; NaN and infinities give 0 and are refused
  // below.
  const int32_t rate = rateValue.As<Napi::Number>().Int32Value();
  if (rate < 1) return ResultObject(env, false, "Format object is missing valid 'sampleRate' field");
  // Every JavaScript value has been read; a getter may have closed or started this object.
  if (!streaming_) return ResultObject(env, false, "Closed");
  if (started_) return ResultObject(env, false, "Already started");
  const std::shared_ptr<neuvex::IStreamingSpeechToTextPipeline> pipeline = streaming_;  // alive for the whole call

  // Stored before the library call. If start fails, started_ stays false and addSamples is
  // refused, so these values go unused until a later start succeeds.
  streamFormat_ = format;
  streamRate_ = rate;
  if (pipeline->start(sampleType, static_cast<uint32_t>(rate)) != 0)
    return ResultObject(env, false, std::string("start - ") + corvia::LibraryText(pipeline->getLastError()));
  started_ = true;
  // Asked only after a successful start.
  const int32_t best = pipeline->getBestSampleCount();
  Napi::Object answer = ResultObject(env, true, "");
  answer.Set("bestSampleCount", best);
  return answer;
}

Napi::Value StreamingSpeechToTextPipelineJs::AddSamples(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!streaming_) return ResultObject(env, false, "Closed");
  if (!started_) return ResultObject(env, false, "Not started yet");
  corvia::FramePtr input = corvia::NewFrame(env);
  std::string error;
  if (!corvia::ReadAudioRequest(info, *input, error)) return ResultObject(env, false, error);
  // The request has been read; a getter may have closed, finished or restarted the stream.
  if (!streaming_) return ResultObject(env, false, "Closed");
  if (!started_) return ResultObject(env, false, "Not started yet");
  const std::shared_ptr<neuvex::IStreamingSpeechToTextPipeline> pipeline = streaming_;  // alive for the whole call

  AVFrame* frame = input.get();
  size_t size = 0;
  // Every frame is handed to ConvAudio with the stream's format, a one-channel layout and the
  // stream's rate; its data and sample count are read only afterwards.
  if (!CSoundHelpers::ConvAudio(frame, size, streamFormat_, corvia::MonoLayout(), streamRate_, *conversion_, error))
    return ResultObject(env, false, "Convert audio frame - " + error);
  const char* text = pipeline->addSamples(frame->data[0], static_cast<uint32_t>(frame->nb_samples));
  return TextAnswer(env, *pipeline, text);
}

Napi::Value StreamingSpeechToTextPipelineJs::Finish(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!streaming_) return ResultObject(env, false, "Closed");
  if (!started_) return ResultObject(env, false, "Not started yet");
  const std::shared_ptr<neuvex::IStreamingSpeechToTextPipeline> pipeline = streaming_;
  const char* text = pipeline->finish();
  // Cleared after finish whatever it answered, so the next step must be a new start.
  started_ = false;
  return TextAnswer(env, *pipeline, text);
}

Napi::Value StreamingSpeechToTextPipelineJs::TextAnswer(Napi::Env env,
                                                        neuvex::IStreamingSpeechToTextPipeline& pipeline,
                                                        const char* text) {
  // Both are copied before the next call to the library and before any JavaScript runs.
  const std::string copy = corvia::LibraryText(text);
  const neuvex::TextRange* array = nullptr;
  const int32_t count = pipeline.getTextRanges(&array);
  std::vector<neuvex::TextRange> ranges;
  // A null array, or a count of zero or less, gives an empty range list.
  if (array != nullptr && count > 0) ranges.assign(array, array + count);
  Napi::Object answer = ResultObject(env, true, "");
  answer.Set("text", copy);
  answer.Set("textRange", corvia::TextRangesToJs(env, ranges));
  return answer;
}
