/*
 * Exposes the library's object tracker to JavaScript as two methods: startTracking gives it a
 * frame and a rectangle to follow, and track asks where that object is in a later frame. Both read
 * every JavaScript value of the request first, then check that tracker_ is still set, then convert
 * the frame with the shared inputConversion_, call the library and build the answer. After
 * Release, tracker_ is null, so a later call is refused with "Closed".
 */
#include "tracker_pipeline_js.h"

#include <cstddef>
#include <cstring>

using corvia::Refusal;

void TrackerPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports, {{"startTracking", &TrackerPipelineJs::StartTracking}, {"track", &TrackerPipelineJs::Track}});
}

// pipeline_ is the base class's view of the same pipeline; Release clears both together.
TrackerPipelineJs::TrackerPipelineJs(const Napi::CallbackInfo& info) : PipelineClass(info), tracker_(TakeOver(info)) {
  pipeline_ = tracker_.get();
}

void TrackerPipelineJs::Release() {
  pipeline_ = nullptr;
  tracker_.reset();
  // Also frees the scaler context and frame kept between calls, so a closed object holds no
  // conversion state.
  corvia::ResetConversion(inputConversion_);
}

Napi::Value TrackerPipelineJs::StartTracking(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  // The open state is passed in so that a closed object is refused before any of the request is
  // read.
  if (!corvia::OpenVideoRequest(info, tracker_ != nullptr, params, video, error)) return Refusal(env, error);

  // "rect", refused only after the frame was converted.
  std::string rectError;
  // Starts at zero; the values are used only when rectError stays empty, so a partly read
  // rectangle never reaches the library.
  int32_t values[4] = {};
  Napi::Value rect;
  // A missing or non-object "rect" leaves ReadKey's text in rectError; ReadRectFields stops at the
  // first bad field.
  if (corvia::ReadKey(params, "Params object", "rect", corvia::KeyType::kObject, rect, rectError)) {
    static const char* const keys[4] = {"x0", "y0", "w", "h"};
    corvia::ReadRectFields(rect.As<Napi::Object>(), "Rect object", keys,
                           {&values[0], &values[1], &values[2], &values[3]}, rectError);
  }

  // Every JavaScript value has been read.
  if (!tracker_) return Refusal(env, "Closed");
  // The copy keeps the pipeline alive until the call returns.
  const std::shared_ptr<neuvex::ITrackerPipeline> pipeline = tracker_;
  if (!corvia::ConvertVideo(video, inputConversion_, error)) return Refusal(env, error);
  // Because of this order, a frame that fails to convert is reported ahead of a bad rectangle.
  if (!rectError.empty()) return Refusal(env, rectError);
  // The rectangle goes as it is: the library judges it.
  if (pipeline->startTracking(&video.format, video.pixels(), values[0], values[1], values[2], values[3]) != 0)
    return Refusal(env, corvia::LibraryFailure("startTracking - ", *pipeline));
  return corvia::ResultObject(env, true, "");
}

Napi::Value TrackerPipelineJs::Track(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  if (!corvia::OpenVideoRequest(info, tracker_ != nullptr, params, video, error)) return Refusal(env, error);

  // Every JavaScript value has been read.
  if (!tracker_) return Refusal(env, "Closed");
  const std::shared_ptr<neuvex::ITrackerPipeline> pipeline = tracker_;
  if (!corvia::ConvertVideo(video, inputConversion_, error)) return Refusal(env, error);
  neuvex::TrackResult result;
  // Zeroed so that any field the library leaves unwritten reads as 0.
  std::memset(&result, 0, sizeof result);
  if (pipeline->track(&video.format, video.pixels(), &result) != 0)
    return Refusal(env, corvia::LibraryFailure("track - ", *pipeline));
  // "ok" is one byte the library writes: any value but 0 is true.
  const bool ok = corvia::ByteAt(result, offsetof(neuvex::TrackResult, ok)) != 0;

  Napi::Object trackResult = Napi::Object::New(env);
  trackResult.Set("x0", result.x0);
  trackResult.Set("y0", result.y0);
  trackResult.Set("w", result.w);
  trackResult.Set("h", result.h);
  trackResult.Set("ok", ok);
  trackResult.Set("score", result.score);
  // Answer shape: {"trackResult": {x0, y0, w, h, ok, score}, "result": true, "description": ""}.
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("trackResult", trackResult);
  answer.Set("result", true);
  answer.Set("description", "");
  return answer;
}
