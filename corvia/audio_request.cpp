/*
 * Helpers the audio pipeline methods share. NewFrame allocates an FFmpeg frame that frees itself.
 * ReadAudioRequest checks the call's request object and hands its 'audio' field to
 * CSoundHelpers::ReadAudio to fill that frame. TextRangesToJs turns timed text ranges into plain
 * JavaScript objects.
 */
#include "audio_request.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "request.h"

namespace corvia {

FramePtr NewFrame(Napi::Env env) {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw Napi::Error::New(env, "Unable to allocate an audio frame");
  return frame;
}

bool ReadAudioParam(const Napi::Object& request, AVFrame& frame, std::string& error) {
  Napi::Value audio;
  if (!ReadKey(request, "Params object", "audio", KeyType::kObject, audio, error)) return false;
  CSoundHelpers::AudioDataFormat format;
  size_t size = 0;
  std::string reason;
  // The format and size the reader reports are not used here; only success and the reason text
  // matter.
  if (!CSoundHelpers::ReadAudio(frame, audio.As<Napi::Object>(), format, size, reason)) {
    error = "Parsing audio data - " + reason;
    return false;
  }
  return true;
}

bool ReadAudioRequest(const Napi::CallbackInfo& info, AVFrame& frame, std::string& error) {
  Napi::Object request;
  // The && short-circuits, so the frame is touched only after Opening has accepted the arguments,
  // and error holds the first failure's text.
  return Opening(info, true, request, error) && ReadAudioParam(request, frame, error);
}

bool IsMono(const AVFrame& frame) { return frame.ch_layout.nb_channels == 1; }

uint64_t MonoLayout() { return AV_CH_LAYOUT_MONO; }

Napi::Array TextRangesToJs(Napi::Env env, const std::vector<neuvex::TextRange>& ranges) {
  Napi::Array array = Napi::Array::New(env, ranges.size());
  // An empty list returns the empty array without creating the four key strings.
  if (ranges.empty()) return array;
  // The keys are made once for all the ranges.
  const Napi::String time0 = Napi::String::New(env, "time0"), time1 = Napi::String::New(env, "time1"),
                     char0 = Napi::String::New(env, "char0"), char1 = Napi::String::New(env, "char1");
  for (size_t i = 0; i < ranges.size(); ++i) {
    Napi::Object range = Napi::Object::New(env);
    range.Set(time0, Napi::Number::New(env, ranges[i].time0));
    range.Set(time1, Napi::Number::New(env, ranges[i].time1));
    range.Set(char0, Napi::Number::New(env, ranges[i].char0));
    range.Set(char1, Napi::Number::New(env, ranges[i].char1));
    array.Set(static_cast<uint32_t>(i), range);
  }
  return array;
}

}  // namespace corvia
