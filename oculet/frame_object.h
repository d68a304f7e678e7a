// newFrame's side of JavaScript: its frame object read and its answer made by two small
// functions compiled once per OculetJs object. Read key by key from native code, a frame
// object costs some thirty-five Node-API calls, each entering the engine; made key by key,
// the answer five more. Done in script they cost one call each, which for small frames
// is most of newFrame's time.
//
// The reader reads the keys in a fixed order (layout, pixelFormat, width, height, data,
// the layout's planes, premultiplied), a key present when own or inherited, whatever its
// value, so that getters and proxies run in that order. A getter may call newFrame with
// another frame: each read keeps what it reads to itself until its frame is read whole,
// so that the numbers taken are those of one frame. Where scripts cannot be compiled,
// IsReady() is false and no frame object can be read.
#pragma once

#include <napi.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <map>
#include <string>
#include <vector>

#include "frame_input.h"
#include "js_read.h"

namespace oculet {

class FrameObjectScript {
 public:
  // Compiles the functions for the pixel format names (tried once).
  void Prepare(Napi::Env env, const std::map<std::string, AVPixelFormat>& formats);
  bool IsReady() const { return !read_.IsEmpty(); }

  // What the reader took from a frame object. data has been taken (not yet refreshed).
  struct Frame {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int32_t width = 0;
    int32_t height = 0;
    FrameLayout layout;
    bool premultiplied = false;
  };
  // False with the refusal's text; throws when 'data' is no ArrayBuffer.
  bool Read(Napi::Object frame, Frame& out, HeldArrayBuffer& data, std::string& error);

  // {nativePixelFormat, nativePixelFormatEx, running, result, description}.
  Napi::Object Answer(Napi::Env env, bool nv12, const std::string& formatText, bool running, bool result,
                      const std::string& description);

 private:
  bool tried_ = false;
  Napi::FunctionReference read_;
  Napi::FunctionReference answer_;
  Napi::Reference<Napi::ArrayBuffer> numbers_;  // where the reader puts the numbers
  const double* values_ = nullptr;              // its memory (off the engine's heap: it stays)
  std::vector<AVPixelFormat> formats_;          // by the reader's index
};

}  // namespace oculet
