#include "frame_submitter.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "FrameHelpers.h"
#include "oculet_mac.h"
#include "pixel_buffer.h"

namespace oculet {

FrameSubmitter::~FrameSubmitter() {
  sws_freeContext(scaler_);
  av_frame_free(&premultiplied_);
  av_frame_free(&target_);
}

bool FrameSubmitter::Submit(const SourceFrame& frame, AVPixelFormat target, OculetMac& camera,
                            const std::string& formatText, std::string& error, bool& enqueueFailed) {
  enqueueFailed = false;
  const int width = frame.width, height = frame.height;
  AVPixelFormat sourceFormat = frame.format;
  const uint8_t* sourceData[4] = {nullptr, nullptr, nullptr, nullptr};
  int sourceStride[4] = {0, 0, 0, 0};
  for (int i = 0; i < frame.planes.count; ++i) {
    sourceData[i] = frame.base + frame.planes.offsets[i];
    sourceStride[i] = frame.planes.strides[i];
  }
  uint64_t total = frame.planes.total;

  // Alpha that the camera's input format cannot carry is multiplied into the colours.
  const AVPixFmtDescriptor* inputDescriptor = av_pix_fmt_desc_get(frame.format);
  const AVPixFmtDescriptor* targetDescriptor = av_pix_fmt_desc_get(target);
  if (frame.format != target && inputDescriptor && targetDescriptor && (inputDescriptor->flags & AV_PIX_FMT_FLAG_ALPHA) &&
      !(targetDescriptor->flags & AV_PIX_FMT_FLAG_ALPHA)) {
    sourceFormat = AV_PIX_FMT_YUV420P;  // the alpha-less twin of I420A, the only format that comes here
    if (!frame.premultiplied) {
      if (!CFrameHelpers::PrepareFrame(premultiplied_, premultipliedSize_, AV_PIX_FMT_YUV420P, width, height,
                                       "premultiplied alpha frame", error))
        return false;
      PremultiplyI420A(sourceData, sourceStride, premultiplied_->data, premultiplied_->linesize, width, height);
      for (int i = 0; i < 4; ++i) {
        sourceData[i] = i < 3 ? premultiplied_->data[i] : nullptr;
        sourceStride[i] = i < 3 ? premultiplied_->linesize[i] : 0;
      }
      total = premultipliedSize_;
    }
  }
  if (sourceFormat == target) {
    // Already in the camera's format: one copy, from the frame's own memory.
    if (!camera.EnqueueFrame(sourceData[0], static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                             static_cast<uint32_t>(sourceStride[0]), static_cast<size_t>(total), target, formatText,
                             error)) {
      enqueueFailed = true;
      return false;
    }
    return true;
  }

  // FFmpeg's own cache compares the formats the context ended up with, which for some
  // pairs (RGBA to BGRA) are not the ones asked for: it would build a new context for
  // every frame. The parameters asked for decide here.
  const ScalerKey key{sourceFormat, target, width, height};
  if (!scaler_ || !(key == scalerKey_))
    scaler_ = sws_getCachedContext(scaler_, width, height, sourceFormat, width, height, target, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  scalerKey_ = scaler_ ? key : ScalerKey{};
  if (!scaler_) {
    error = "Unable to get convert context";
    return false;
  }
  // A dropped frame is not converted.
  std::shared_ptr<platform::video::PixelBuffer> pixels = camera.TakeInputBuffer(target, error);
  if (!pixels) {
    enqueueFailed = true;
    return false;
  }
  pixels->LockBaseAddress(platform::video::kLockReadWrite);
  bool written = false;
  if (pixels->Width() == width && pixels->Height() == height) {
    // The picture has the camera input's size: converted straight into the pixel buffer,
    // whatever its row lengths and plane positions.
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    const int count = pixels->IsPlanar() ? static_cast<int>(pixels->PlaneCount()) : 1;
    for (int i = 0; i < count && i < 4; ++i) {
      planes[i] = pixels->IsPlanar() ? pixels->BaseAddressOfPlane(static_cast<size_t>(i)) : pixels->BaseAddress();
      strides[i] = static_cast<int>(pixels->IsPlanar() ? pixels->BytesPerRowOfPlane(static_cast<size_t>(i))
                                                       : pixels->BytesPerRow());
    }
    int c = sws_scale(scaler_, sourceData, sourceStride, 0, height, planes, strides);
    if (c < 0) error = "Unable to convert frame format " + std::to_string(c);
    written = c >= 0;
  } else if (CFrameHelpers::PrepareFrame(target_, targetSize_, target, width, height, "target frame", error)) {
    // Another size: converted into the target frame, then placed (cut or filled) into it.
    int c = sws_scale(scaler_, sourceData, sourceStride, 0, height, target_->data, target_->linesize);
    if (c < 0) {
      error = "Unable to convert frame format " + std::to_string(c);
    } else if (!PlaceFrame(target_->data[0], targetSize_, static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height), static_cast<uint32_t>(target_->linesize[0]), target,
                           *pixels)) {
      error = "Can't copy frame into pixel buffer";
      enqueueFailed = true;
    } else {
      written = true;
    }
  }
  pixels->UnlockBaseAddress(platform::video::kLockReadWrite);
  if (!written) return false;
  if (!camera.EnqueueInputBuffer(std::move(pixels), target, error)) {
    enqueueFailed = true;
    return false;
  }
  return true;
}

}  // namespace oculet
