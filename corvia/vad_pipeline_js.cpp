/*
 * Wraps the voice activity pipeline. getVad16ms and getVadProb16ms both go through Detect, which
 * reads an audio request, converts it to 16-bit mono at its own sample rate when needed, and asks
 * the library for one flag, and optionally one float probability, per 16 ms block. The results
 * come back as ArrayBuffers in a result object, and every failure is answered with result false
 * and a description. CloseInternal empties vad_, whether the pipeline was handed over through
 * Detach or is still owned.
 */
#include "vad_pipeline_js.h"

#include <cmath>

#include "audio_request.h"

using corvia::ResultObject;

void VadPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports,
           {{"getVad16ms", &VadPipelineJs::GetVad16ms}, {"getVadProb16ms", &VadPipelineJs::GetVadProb16ms}});
}

VadPipelineJs::VadPipelineJs(const Napi::CallbackInfo& info) : PipelineClass(info), vad_(TakeOver(info)) {
  pipeline_ = vad_.get();
}

void VadPipelineJs::CloseInternal() {
  pipeline_ = nullptr;
  vad_.reset();
}

Napi::Value VadPipelineJs::GetVad16ms(const Napi::CallbackInfo& info) { return Detect(info, false); }

Napi::Value VadPipelineJs::GetVadProb16ms(const Napi::CallbackInfo& info) { return Detect(info, true); }

Napi::Value VadPipelineJs::Detect(const Napi::CallbackInfo& info, bool withProbabilities) {
  Napi::Env env = info.Env();
  // The first closed check runs before the request is read; the second one after it catches a
  // close made by a getter.
  if (!vad_) return ResultObject(env, false, "Closed");
  corvia::FramePtr input = corvia::NewFrame(env);
  std::string error;
  if (!corvia::ReadAudioRequest(info, *input, error)) return ResultObject(env, false, error);
  // The request has been read (and with it any getter that could close this object).
  if (!vad_) return ResultObject(env, false, "Closed");

  AVFrame* frame = input.get();
  size_t size = 0;
  // A fresh conversion on each call, so no resampler state is kept between calls.
  CSoundHelpers::SwrConversion conversion;
  // For one channel, planar and packed 16-bit hold the same samples in data[0], so either one is
  // taken without conversion.
  const bool s16 = frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P;
  // Only the format and layout change; the frame keeps its own sample rate.
  if (!(corvia::IsMono(*frame) && s16) &&
      !CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, corvia::MonoLayout(), frame->sample_rate, conversion,
                                error))
    return ResultObject(env, false, "Convert audio frame - " + error);
  neuvex::AudioFormat format{};
  if (!CSoundHelpers::FillNeuvexAudioFormat(format, frame, error))
    return ResultObject(env, false, "Unable to prepare audio format - " + error);

  // One flag (and probability) per 16 ms of sound, a last partial block included.
  const double blocks = std::ceil(static_cast<double>(frame->nb_samples) / frame->sample_rate / 0.016);
  const size_t count = static_cast<size_t>(blocks);
  // One byte per block for the flags; the probabilities take sizeof(float) bytes per block.
  Napi::ArrayBuffer flags = Napi::ArrayBuffer::New(env, count);
  Napi::ArrayBuffer probabilities;
  int32_t status = 0;
  const auto* samples = reinterpret_cast<const int16_t*>(frame->data[0]);
  if (withProbabilities) {
    probabilities = Napi::ArrayBuffer::New(env, count * sizeof(float));
    status = vad_->getVadProb16ms(&format, samples, static_cast<uint8_t*>(flags.Data()),
                                  static_cast<float*>(probabilities.Data()), static_cast<uint32_t>(count));
  } else {
    // ByteLength equals count here, since flags holds one byte per block.
    status = vad_->getVad16ms(&format, samples, static_cast<uint8_t*>(flags.Data()),
                              static_cast<uint32_t>(flags.ByteLength()));
  }
  if (status != 0) return ResultObject(env, false, corvia::LibraryText(vad_->getLastError()));
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("isVoice", flags);
  if (withProbabilities) answer.Set("probability", probabilities);
  answer.Set("result", true);
  answer.Set("description", "");
  return answer;
}
