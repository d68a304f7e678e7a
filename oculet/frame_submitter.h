// The conversion state of newFrame and the way of a checked frame into the camera:
// alpha premultiplied where the camera's input format has none, converted with the
// scaler to the camera's input format (BGRA or NV12) unless it already is in it, and
// handed to the camera client's EnqueueFrame. Reused from frame to frame.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_input.h"

class OculetMac;

namespace oculet {

// A frame whose planes CheckFramePlanes accepted, over memory that stays as it is
// during the call.
struct SourceFrame {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* base = nullptr;  // the start of "data"
  FramePlanes planes;
  bool premultiplied = false;  // colour values are already multiplied by alpha
};

class FrameSubmitter {
 public:
  FrameSubmitter() = default;
  ~FrameSubmitter();
  FrameSubmitter(const FrameSubmitter&) = delete;
  FrameSubmitter& operator=(const FrameSubmitter&) = delete;

  // target: the camera's input format for the frame. False with the message of the failed
  // step; enqueueFailed tells that the camera client refused the frame.
  bool Submit(const SourceFrame& frame, AVPixelFormat target, OculetMac& camera, const std::string& formatText,
              std::string& error, bool& enqueueFailed);

 private:
  struct ScalerKey {
    AVPixelFormat source = AV_PIX_FMT_NONE;
    AVPixelFormat target = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    bool operator==(const ScalerKey& o) const {
      return source == o.source && target == o.target && width == o.width && height == o.height;
    }
  };

  SwsContext* scaler_ = nullptr;
  ScalerKey scalerKey_;  // what the scaler was asked to do
  AVFrame* target_ = nullptr;
  size_t targetSize_ = 0;
  AVFrame* premultiplied_ = nullptr;
  size_t premultipliedSize_ = 0;
};

}  // namespace oculet
