/*
 * Provides the steps the vision wrappers share. A frame object is read in place over the caller's
 * ArrayBuffer and its pixel format is looked up in the map. It is then converted to the row's
 * packed 24-bit format for the library and, where a method needs it, converted back into the
 * caller's frame. The order of calls is ReadVideo (directly or through OpenVideoRequest), then
 * ConvertVideo once all JavaScript values are read, then WriteBack; both later steps refuse when
 * the ArrayBuffer changed since it was read. Smaller helpers read rectangle keys, build refusals
 * and free conversion state.
 */
#include "vision_input.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "pipeline_js.h"

namespace corvia {

// YUV, NV12 and the BGR inputs go to BGR24, and the RGB inputs go to RGB24; any alpha or padding
// byte is dropped.
const FormatMapInput g_LipSyncPipelineJs_formatmap_input[9] = {
    {"I420", AV_PIX_FMT_YUV420P, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"I420A", AV_PIX_FMT_YUVA420P, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"I422", AV_PIX_FMT_YUV422P, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"I444", AV_PIX_FMT_YUV444P, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"NV12", AV_PIX_FMT_NV12, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"RGBA", AV_PIX_FMT_RGBA, neuvex::PixelFormat_RGB24, AV_PIX_FMT_RGB24},
    {"RGBX", AV_PIX_FMT_RGB0, neuvex::PixelFormat_RGB24, AV_PIX_FMT_RGB24},
    {"BGRA", AV_PIX_FMT_BGRA, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
    {"BGRX", AV_PIX_FMT_BGR0, neuvex::PixelFormat_BGR24, AV_PIX_FMT_BGR24},
};

// Linear scan, so the first matching row wins; a format not listed, such as AV_PIX_FMT_NV21, gives
// null.
const FormatMapInput* GetFormatMapInput(AVPixelFormat format) {
  for (const FormatMapInput& row : g_LipSyncPipelineJs_formatmap_input)
    if (row.input == format) return &row;
  return nullptr;
}

// All five fields must match, so a difference in stride alone makes two formats differ.
bool IsImageFormatMatching(const neuvex::ImageFormat& a, const neuvex::ImageFormat& b) {
  return a.pixelFormat == b.pixelFormat && a.width == b.width && a.height == b.height && a.stride == b.stride &&
         a.chromaStride == b.chromaStride;
}

bool ReadHeldFrame(AVFrame& frame, Napi::Object object, HeldArrayBuffer& data, std::string& error) {
  FrameReadRules rules;
  size_t size = 0, row = 0;
  // size and row are outputs of ReadFrame that this step does not use; the rules keep their
  // defaults.
  return CFrameHelpers::ReadFrame(frame, object, size, rules, row, data, error);
}

bool ReadVideo(Napi::Env env, const Napi::Value& value, VideoInput& in, const char* parsingPrefix, std::string& error) {
  // Each call replaces any earlier frame held in in.frame.
  in.frame = NewFrame(env);
  std::string reason;
  if (!ReadHeldFrame(*in.frame, value.As<Napi::Object>(), in.data, reason)) {
    error = parsingPrefix + reason;
    return false;
  }
  in.row = GetFormatMapInput(static_cast<AVPixelFormat>(in.frame->format));
  if (in.row == nullptr) {
    // av_get_pix_fmt_name gives null for an unknown code, which is shown as "none".
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(in.frame->format));
    error = std::string("No matching format for input pixel format ") + (name ? name : "none");
    return false;
  }
  return true;
}

bool ReadVideoParam(Napi::Object params, VideoInput& in, std::string& error) {
  Napi::Value video;
  return ReadKey(params, "Params object", "video", KeyType::kObject, video, error) &&
         ReadVideo(params.Env(), video, in, "Parsing video frame - ", error);
}

bool ConvertVideo(VideoInput& in, SwsConversion& conversion, std::string& error, const std::string& prefix) {
  // Runs before any conversion, so pixels from a detached or replaced buffer are never read.
  if (!in.data.Unchanged()) {
    error = std::string("Parsing video frame - ") + CFrameHelpers::kDataChanged;
    return false;
  }
  AVFrame* converted = in.frame.get();
  size_t size = 0;
  std::string reason;
  // converted starts as the caller's frame; ConvFrame may point it at the conversion's frame
  // instead, and WriteBack later compares the two. AVCOL_RANGE_JPEG asks for full-range output.
  if (!CFrameHelpers::ConvFrame(converted, size, in.row->converted, AVCOL_RANGE_JPEG, conversion, reason)) {
    error = prefix + reason;
    return false;
  }
  in.converted = converted;
  in.format = neuvex::ImageFormat{in.row->libraryCode, converted->width, converted->height, converted->linesize[0],
                                  converted->linesize[1]};
  return true;
}

bool WriteBack(VideoInput& in, SwsConversion& conversion, const std::string& prefix, std::string& error) {
  // No conversion took place, so the library already wrote into the caller's frame.
  if (in.converted == in.frame.get()) return true;
  if (!in.data.Unchanged()) {
    error = prefix + CFrameHelpers::kDataChanged;
    return false;
  }
  std::string reason;
  // The reverse direction: from the converted frame into the caller's frame, using the same
  // conversion.
  if (!conversion.Convert(in.converted, in.frame.get(), reason)) {
    error = prefix + reason;
    return false;
  }
  return true;
}

bool OpenVideoRequest(const Napi::CallbackInfo& info, bool open, Napi::Object& params, VideoInput& video,
                      std::string& error) {
  // Short-circuits, so the video is not read when Opening refuses.
  return Opening(info, open, params, error) && ReadVideoParam(params, video, error);
}

std::string LibraryFailure(const std::string& prefix, neuvex::IPipeline& pipeline) {
  return prefix + LibraryText(pipeline.getLastError());
}

bool ReadRectFields(const Napi::Object& object, const char* owner, const char* const (&keys)[4],
                    int32_t* const (&values)[4], std::string& error) {
  for (int i = 0; i < 4; ++i) {
    Napi::Value value;
    // Keys are read in order, and values read before a failure stay written; Int32Value drops
    // fractions, so 10.7 gives 10.
    if (!ReadKey(object, owner, keys[i], KeyType::kNumber, value, error)) return false;
    *values[i] = value.As<Napi::Number>().Int32Value();
  }
  return true;
}

Napi::Value Refusal(Napi::Env env, const std::string& text) { return ResultObject(env, false, text); }

void ResetConversion(SwsConversion& conversion) {
  // Fields are set to null once freed, so a second call only zeroes size.
  if (conversion.context) {
    sws_freeContext(conversion.context);
    conversion.context = nullptr;
  }
  if (conversion.frame) av_frame_free(&conversion.frame);
  conversion.size = 0;
}

}  // namespace corvia
