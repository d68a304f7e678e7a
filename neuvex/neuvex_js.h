// NeuvexJs: the JavaScript class of the video effects addon. Each object owns
// one effects context and the pixel conversion state its frame and picture
// methods reuse from call to call. Every method runs synchronously on the
// JavaScript thread and answers a result object instead of throwing; only
// failures of Node-API itself throw.
#pragma once

#include <napi.h>

#include <string>

#include "FrameHelpers.h"
#include "context.h"

class NeuvexJs : public Napi::ObjectWrap<NeuvexJs> {
 public:
  // Caller-owned conversion state {scaler context, conversion frame, buffer size}.
  using SwsConversion = ::SwsConversion;

  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit NeuvexJs(const Napi::CallbackInfo& info);
  ~NeuvexJs() override;

  // The addon's frame reader: names from the input format table (with "ALPHA"
  // and "BMP"), "timestamp" required, "fullRange" ignored (every frame is full
  // range). row receives the table row of the frame's name.
  // Safe use as for CFrameHelpers::ReadFrame: the planes point into "data", and a
  // caller that runs JavaScript after the reader checks data.Unchanged() after it.
  static bool ReadFrame(AVFrame& frame, Napi::Object object, const neuvex::Context::FormatMap*& row, size_t& size,
                        std::string& error);
  static bool ReadFrame(AVFrame& frame, Napi::Object object, const neuvex::Context::FormatMap*& row, size_t& size,
                        HeldArrayBuffer& data, std::string& error);
  // Conversion and cached scaler context with both colour ranges used as given.
  static bool ConvFrame(AVFrame*& frame, size_t& size, AVPixelFormat format, AVColorRange range,
                        SwsConversion& conversion, std::string& error);
  static SwsContext* sws_getCachedContext2(SwsContext* context, int srcW, int srcH, AVPixelFormat srcFormat,
                                           bool srcFullRange, int dstW, int dstH, AVPixelFormat dstFormat,
                                           bool dstFullRange, int flags, SwsFilter* srcFilter,
                                           SwsFilter* dstFilter, const double* param);

 private:
  Napi::Value GetVersion(const Napi::CallbackInfo& info);
  Napi::Value Initialize(const Napi::CallbackInfo& info);
  Napi::Value Uninitialize(const Napi::CallbackInfo& info);
  Napi::Value IsUsable(const Napi::CallbackInfo& info);
  Napi::Value GetAvailableDevices(const Napi::CallbackInfo& info);
  Napi::Value GetDefaultDevice(const Napi::CallbackInfo& info);
  Napi::Value LoadModel(const Napi::CallbackInfo& info);
  Napi::Value OpenDevice(const Napi::CallbackInfo& info);
  Napi::Value OpenedDeviceName(const Napi::CallbackInfo& info);
  Napi::Value SetOutputMode(const Napi::CallbackInfo& info);
  Napi::Value ProcessFrame(const Napi::CallbackInfo& info);
  Napi::Value SetOutputSize(const Napi::CallbackInfo& info);
  Napi::Value SetProperty(const Napi::CallbackInfo& info);
  Napi::Value GetAllProperties(const Napi::CallbackInfo& info);
  Napi::Value SetChequerColour(const Napi::CallbackInfo& info);
  Napi::Value SetBackgroundImage(const Napi::CallbackInfo& info);
  Napi::Value SetOverlayImage(const Napi::CallbackInfo& info);
  Napi::Value DebugNextFrame(const Napi::CallbackInfo& info);
  Napi::Value ProbeDevices(const Napi::CallbackInfo& info);
  Napi::Value GetProbeDevicesResult(const Napi::CallbackInfo& info);
  Napi::Value TerminateDeviceProbes(const Napi::CallbackInfo& info);

  // The layout array of an answer whose planes lie in the buffer at base.
  Napi::Value Layout(Napi::Env env, int planes, uint8_t* const* data, const int* linesize, const uint8_t* base);

  // Frees the output and picture conversions and resets the context; the input
  // conversions live until the object is destroyed.
  void Uninitialize();

  neuvex::Context context;
  SwsConversion mainInputConversion;
  SwsConversion alphaInputConversion;
  SwsConversion outputConversion;
  SwsConversion backgroundConversion;
  SwsConversion overlayConversion;

  // What processFrame keeps between calls.
  struct EnvData;  // per environment: the constructor and the shapes of the answers
  struct Shapes;
  const Shapes* shapes_ = nullptr;
  // The last answer's layout array, frozen, answered again while the planes
  // (count, offsets, strides) stay the same.
  Napi::ObjectReference lastLayout_;
  int lastPlanes_ = -1;
  uint32_t lastOffsets_[AV_NUM_DATA_POINTERS] = {};
  int lastStrides_[AV_NUM_DATA_POINTERS] = {};

  // Frames the readers fill; they own nothing and are reset before every use.
  AVFrame* mainFrame_ = nullptr;
  AVFrame* alphaFrame_ = nullptr;
  AVFrame* pictureFrame_ = nullptr;
};
