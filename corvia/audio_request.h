// Audio in and out of the audio pipeline classes: request objects carrying an
// audio object, frames that own nothing, mono checks and the timed text ranges of
// the speech-to-text pipelines.
#pragma once

#include <napi.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>
#include <string>
#include <vector>

#include "SoundHelpers.h"
#include "neuvex_interface.h"

namespace corvia {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A new frame; throws a JavaScript error when FFmpeg has no memory for it.
FramePtr NewFrame(Napi::Env env);

// The audio object of a request: "Params object is missing 'audio' field",
// "Params object 'audio' field is not an object", "Parsing audio data - " + the
// reader's text. The frame's planes point into the audio object's ArrayBuffer.
// False with error set.
bool ReadAudioParam(const Napi::Object& request, AVFrame& frame, std::string& error);

// The steps shared by the methods taking {"audio": audio object}, in this order:
// "Invalid number of arguments", "Wrong argument (object expected)", then
// ReadAudioParam.
bool ReadAudioRequest(const Napi::CallbackInfo& info, AVFrame& frame, std::string& error);

// One channel, whatever its position.
bool IsMono(const AVFrame& frame);

// The layout of mono audio.
uint64_t MonoLayout();

// [{"time0", "time1", "char0", "char1"}, ...]
Napi::Array TextRangesToJs(Napi::Env env, const std::vector<neuvex::TextRange>& ranges);

}  // namespace corvia
