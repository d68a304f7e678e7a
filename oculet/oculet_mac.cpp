#include "oculet_mac.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "camera_service_manager.h"
#include "foundation.h"
#include "frame_input.h"

namespace camera = platform::camera;
namespace media = platform::media;
namespace video = platform::video;
namespace foundation = platform::foundation;

namespace {

constexpr camera::Selector kSelectorOfflineImage = camera::FourCC("ofim");
constexpr camera::Selector kSelectorPixelFormat = camera::FourCC("frmt");
constexpr camera::Selector kSelectorResolutions = camera::FourCC("resl");
constexpr camera::Selector kSelectorSupportedFormats = camera::FourCC("sfmt");
constexpr camera::Selector kSelectorSupportedResolutions = camera::FourCC("sres");
constexpr camera::Selector kSelectorClients = camera::FourCC("clnt");

std::string PropertyText(camera::Selector selector) { return "Property '" + std::to_string(selector) + "'"; }

// A decimal int32 at the start of text: leading white space and a sign allowed, reading
// stops at the first non-digit. False when no digit comes or the value is out of range.
bool ReadInt32(const std::string& text, size_t& at, int32_t& value) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  size_t digits = 0;
  int64_t magnitude = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    magnitude = magnitude * 10 + (text[at++] - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return false;
    ++digits;
  }
  if (digits == 0) return false;
  int64_t v = negative ? -magnitude : magnitude;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

OculetMac::OculetMac() : OculetMac(camera::CameraSystem::Shared(), CameraServiceManager::sharedInstance()) {}

OculetMac::OculetMac(camera::CameraSystem& system, CameraServiceManager& manager)
    : system_(system), manager_(manager), pixelFormat_(system, kSelectorPixelFormat) {}

OculetMac::~OculetMac() {
  // No polling block may run on a half-destroyed client.
  manager_.stopEventsPollingTimer();
  StopInput();
  ReleaseInput();
}

void OculetMac::SetEvents(OculetEvents* events) { events_ = events; }

std::string OculetMac::StatusWord(int status) {
  switch (status) {
    case 0: return "success";
    case 1: return "failed";
    case 2: return "needs_restart";
    default: return "error";
  }
}

std::string OculetMac::StartCameraService() { return StatusWord(manager_.startCameraService()); }
std::string OculetMac::StopCameraService() { return StatusWord(manager_.stopCameraService()); }
bool OculetMac::CameraServiceNeedsUpdate() { return manager_.extensionNeedsUpdate() != 0; }

bool OculetMac::SetOfflineImage(std::string text, std::string& error) {
  return SetStringProperty(sourceStream_, kSelectorOfflineImage, text, error);
}

// ---- properties -------------------------------------------------------------------------------------

std::string OculetMac::GetStringProperty(camera::ObjectID object, camera::Selector selector, std::string& error) {
  const camera::PropertyAddress address{selector};
  if (!system_.HasProperty(object, address)) {
    error = PropertyText(selector) + " not found";
    return std::string();
  }
  uint32_t size = 0;
  system_.GetPropertyDataSize(object, address, &size);
  camera::PropertyValue value;
  system_.GetPropertyData(object, address, &value);
  if (const std::string* text = value.AsString()) return *text;
  error = PropertyText(selector) + " has a different type.";
  return std::string();
}

bool OculetMac::SetStringProperty(camera::ObjectID object, camera::Selector selector, const std::string& text,
                                  std::string& error) {
  const camera::PropertyAddress address{selector};
  if (!system_.HasProperty(object, address)) {
    error = PropertyText(selector) + " not found";
    return false;
  }
  bool settable = false;
  if (system_.IsPropertySettable(object, address, &settable) != camera::kNoError || !settable) {
    error = PropertyText(selector) + " is not settable";
    return false;
  }
  uint32_t size = 0;
  system_.GetPropertyDataSize(object, address, &size);
  // The text goes as it is: UTF-8 end to end.
  camera::Status status = system_.SetPropertyData(object, address, camera::PropertyValue(text));
  if (status != camera::kNoError) {
    error = "Can't set " + PropertyText(selector) + ". Error: " + std::to_string(status);
    return false;
  }
  return true;
}

std::vector<std::string> OculetMac::SplitString(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

Oculet::Size OculetMac::ParseResolution(const std::string& text) {
  size_t at = 0;
  int32_t width = 0, height = 0;
  if (!ReadInt32(text, at, width)) return {1280, 720};
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at >= text.size() || text[at] != 'x') return {1280, 720};
  ++at;
  if (!ReadInt32(text, at, height)) return {1280, 720};
  return {width, height};
}

// ---- the camera -------------------------------------------------------------------------------------

bool OculetMac::ConnectToCamera(const std::string& name, std::string& error) {
  std::string uniqueID;
  bool found = false;
  for (const auto& device : system_.DiscoverCaptureDevices({camera::CaptureDeviceType::kExternalUnknown}))
    if (device.localizedName == name) {
      uniqueID = device.uniqueID;
      found = true;
      break;
    }
  if (!found) {
    error = "Can't find camera with name '" + name + "'";
    return false;
  }

  camera::ObjectID device = camera::kObjectUnknown;
  uint32_t size = 0;
  camera::PropertyValue value;
  system_.GetPropertyDataSize(camera::kSystemObject, {camera::kPropertyDevices}, &size);
  system_.GetPropertyData(camera::kSystemObject, {camera::kPropertyDevices}, &value);
  if (const auto* ids = value.AsObjectList()) {
    for (camera::ObjectID id : *ids) {
      camera::PropertyValue uid;
      system_.GetPropertyData(id, {camera::kPropertyDeviceUID}, &uid);
      if (uid.AsString() && *uid.AsString() == uniqueID) {
        device = id;
        break;
      }
    }
  }
  if (device == camera::kObjectUnknown) {
    error = "Can't locate proper device ID for camera";
    return false;
  }

  camera::PropertyValue streams;
  system_.GetPropertyDataSize(device, {camera::kPropertyStreams}, &size);
  system_.GetPropertyData(device, {camera::kPropertyStreams}, &streams);
  const size_t count = streams.AsObjectList() ? streams.AsObjectList()->size() : 0;
  if (count != 2) {
    error = "Invalid number of streams detected on camera. Number of streams is " + std::to_string(count);
    return false;
  }
  const camera::ObjectID source = (*streams.AsObjectList())[0];
  const camera::ObjectID sink = (*streams.AsObjectList())[1];

  // No polling block may read the fields while they change.
  manager_.stopEventsPollingTimer();
  if (device != device_ || sink != sinkStream_ || source != sourceStream_) {
    // Another camera (or the same one after its extension restarted): the old input is
    // over, and whoever was told that the camera runs learns that it no longer does.
    StopInput();
    ReleaseInput();
    if (lastRunning_ && events_) events_->OnStateChanged(false);
  }
  sourceStream_ = source;
  sinkStream_ = sink;
  device_ = device;
  lastRunning_ = false;
  pixelFormat_.Watch(device, source);

  std::vector<Oculet::Size> resolutions;
  if (system_.HasProperty(sink, {camera::kPropertyFormatDescriptions})) {
    camera::PropertyValue formats;
    system_.GetPropertyData(sink, {camera::kPropertyFormatDescriptions}, &formats);
    if (const auto* list = formats.AsFormatList())
      for (const auto& format : *list)
        if (format) resolutions.push_back({format->GetDimensions().width, format->GetDimensions().height});
  } else {
    camera::PropertyValue format;
    system_.GetPropertyData(sink, {camera::kPropertyFormatDescription}, &format);
    if (const auto* description = format.AsFormat(); description && *description)
      resolutions.push_back({(*description)->GetDimensions().width, (*description)->GetDimensions().height});
  }
  sinkResolutions_ = resolutions;

  error = "SINK: " + std::to_string(sinkStream_) + ", SOURCE: " + std::to_string(sourceStream_);
  manager_.startEventsPollingTimerWithBlock([this] { pollCameraClients(); });
  return true;
}

void OculetMac::pollCameraClients() {
  int32_t count = 0;
  std::vector<std::string> paths;
  std::string error;
  bool ok = GetCameraConnectedClients(count, paths, error);
  if (ok) {
    bool running = count != 0;
    if (running != lastRunning_) {
      lastRunning_ = running;
      if (events_) events_->OnStateChanged(running);
    }
  } else if (!error.empty()) {
    foundation::NSLog("%s", error.c_str());
  }
  if (count != lastClientCount_) {
    if (events_) events_->OnConnectedClientsChanged();
    lastClientCount_ = count;
  }
}

std::vector<Oculet::Size> OculetMac::GetCameraSinkResolutions() { return sinkResolutions_; }

// The answer a read of 'frmt' gives, without a read while the camera has announced no
// change since the last one.
AVPixelFormat OculetMac::GetCameraPixelFormat(std::string& formatText) {
  std::string text;
  if (!PixelFormatText(text)) text.clear();
  return text == "NV12" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
}

bool OculetMac::PixelFormatText(std::string& text) {
  return pixelFormat_.Get(text, [this](std::string& value) {
    std::string error;
    value = GetStringProperty(sourceStream_, kSelectorPixelFormat, error);
    return error.empty();
  });
}

bool OculetMac::GetCameraConnectedClients(int32_t& count, std::vector<std::string>& paths, std::string& error) {
  std::string text = GetStringProperty(sourceStream_, kSelectorClients, error);
  if (!text.empty()) {
    size_t at = 0;
    int32_t value = 0;
    if (!ReadInt32(text, at, value)) {
      count = 0;
      error = PropertyText(kSelectorClients) + " is not a number: '" + text + "'";
      return false;
    }
    count = value;
    return true;
  }
  error.clear();
  const camera::PropertyAddress address{kSelectorClients};
  if (!system_.HasProperty(sourceStream_, address)) {
    count = 0;
    error = PropertyText(kSelectorClients) + " not found";
    return false;
  }
  camera::PropertyValue value;
  system_.GetPropertyData(sourceStream_, address, &value);
  const int64_t* number = value.AsInteger();
  const double* real = value.AsReal();
  if (!number && !real) {
    count = 0;
    error = PropertyText(kSelectorClients) + " has a different type.";
    return false;
  }
  int64_t n = number ? *number : static_cast<int64_t>(*real);
  if (n < 0 || n > INT32_MAX) {
    count = 0;
    error = PropertyText(kSelectorClients) + " is out of range";
    return false;
  }
  count = static_cast<int32_t>(n);
  return true;
}

bool OculetMac::GetCameraOutputConfiguration(Oculet::COutputConfiguration& configuration, std::string& error) {
  std::string text = GetStringProperty(sourceStream_, kSelectorSupportedFormats, error);
  if (text.empty()) {
    error = "Oculet version does not support this api.";
    return false;
  }
  configuration.Formats = SplitString(text, ',');
  text = GetStringProperty(sourceStream_, kSelectorSupportedResolutions, error);
  if (text.empty()) {
    error = "Oculet version does not support this api.";
    return false;
  }
  configuration.Resolutions.clear();
  for (const auto& piece : SplitString(text, ',')) configuration.Resolutions.push_back(ParseResolution(piece));
  return true;
}

bool OculetMac::SetCameraOutputConfiguration(const Oculet::COutputConfiguration& configuration, std::string& error) {
  if (configuration.Formats.empty() || configuration.Resolutions.empty()) {
    error = "Invalid configuration.";
    return false;
  }
  // The format as it was: a resolution the camera refuses takes it back.
  std::string previousFormat;
  const bool formatKnown = PixelFormatText(previousFormat);
  // Whatever the answer, the next use reads what the camera holds now.
  const bool formatWritten = SetStringProperty(sourceStream_, kSelectorPixelFormat, configuration.Formats[0], error);
  pixelFormat_.Forget();
  if (!formatWritten) return false;
  const Oculet::Size& size = configuration.Resolutions[0];
  if (SetStringProperty(sourceStream_, kSelectorResolutions,
                        std::to_string(size.width) + "x" + std::to_string(size.height), error))
    return true;
  if (formatKnown && previousFormat != configuration.Formats[0]) {
    std::string ignored;
    SetStringProperty(sourceStream_, kSelectorPixelFormat, previousFormat, ignored);
  }
  return false;
}

// ---- input ------------------------------------------------------------------------------------------

bool OculetMac::GetCameraRunning(std::string& error) {
  if (started_) return true;
  error = "Camera is not running.";
  return false;
}

void OculetMac::GetCameraSupportedInput(uint32_t, uint32_t, AVPixelFormat& format, std::string&) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  format = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

bool OculetMac::InitCameraInput(uint32_t width, uint32_t height, std::string& error) {
  if (sinkStream_ == camera::kObjectUnknown || device_ == camera::kObjectUnknown) {
    error = "You need to connect to camera first";
    return false;
  }
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  media::Status status = media::VideoFormatDescription::Create(video::kPixelFormat32BGRA, w, h, &bgraDescription_);
  if (status != media::kNoErr) {
    error = "Can't create video format description. Error: " + std::to_string(status);
    return false;
  }
  video::PixelBufferPool::Create({w, h, video::kPixelFormat32BGRA}, &bgraPool_);
  status = media::VideoFormatDescription::Create(video::kPixelFormat420YpCbCr8BiPlanarVideoRange, w, h,
                                                 &yuvDescription_);
  if (status != media::kNoErr) {
    error = "Can't create video format description. Error: " + std::to_string(status);
    return false;
  }
  video::PixelBufferPool::Create({w, h, video::kPixelFormat420YpCbCr8BiPlanarVideoRange}, &yuvPool_);
  // The queue-altered callback touches nothing of this client.
  camera::Status s = system_.CopyStreamBufferQueue(sinkStream_, [](camera::ObjectID) {}, &queue_);
  if (s != camera::kNoError) {
    error = "Can't copy buffer queue. Error: " + std::to_string(s);
    return false;
  }
  s = system_.StartStream(device_, sinkStream_);
  if (s != camera::kNoError) {
    error = "Can't start stream. Error: " + std::to_string(s);
    return false;
  }
  started_ = true;
  startedDevice_ = device_;
  startedSink_ = sinkStream_;
  return true;
}

bool OculetMac::EnqueueFrame(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride, size_t size,
                             AVPixelFormat format, std::string, std::string& error) {
  std::shared_ptr<video::PixelBuffer> pixels = TakeInputBuffer(format, error);
  if (!pixels) return false;
  pixels->LockBaseAddress(video::kLockReadWrite);
  const bool placed = oculet::PlaceFrame(data, size, width, height, stride,
                                         format == AV_PIX_FMT_NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA, *pixels);
  pixels->UnlockBaseAddress(video::kLockReadWrite);
  if (!placed) {
    error = "Can't copy frame into pixel buffer";
    return false;
  }
  return EnqueueInputBuffer(std::move(pixels), format, error);
}

std::shared_ptr<video::PixelBuffer> OculetMac::TakeInputBuffer(AVPixelFormat format, std::string& error) {
  if (!started_ || !queue_) {
    error = "Stream has not been started yet. Dropping frame";
    return nullptr;
  }
  if (queue_->Count() >= queue_->Capacity()) {
    error = "Max queue capacity reached. Dropping frame";
    return nullptr;
  }
  const std::shared_ptr<video::PixelBufferPool>& pool = format == AV_PIX_FMT_NV12 ? yuvPool_ : bgraPool_;
  std::shared_ptr<video::PixelBuffer> pixels;
  video::Status status = pool ? pool->CreatePixelBuffer(&pixels) : video::kErrorInvalidArgument;
  if (status != video::kSuccess || !pixels) {
    error = "Can't create pixel buffer for frame. Error: " + std::to_string(status);
    return nullptr;
  }
  return pixels;
}

bool OculetMac::EnqueueInputBuffer(std::shared_ptr<video::PixelBuffer> pixels, AVPixelFormat format,
                                   std::string& error) {
  const bool yuv = format == AV_PIX_FMT_NV12;
  if (!queue_) {
    error = "Stream has not been started yet. Dropping frame";
    return false;
  }
  media::SampleTimingInfo timing{media::Time::Invalid(), media::HostClockNow(), media::Time::Invalid()};
  media::SampleBufferRef sample;
  media::Status s = media::SampleBuffer::CreateForImageBuffer(std::move(pixels), true,
                                                             yuv ? yuvDescription_ : bgraDescription_, timing, &sample);
  if (s != media::kNoErr) {
    error = "Can't create sample buffer from image buffer. Error: " + std::to_string(s);
    return false;
  }
  s = queue_->Enqueue(sample);
  if (s != media::kNoErr) {
    error = "Can't queue frame. Error: " + std::to_string(s);
    return false;
  }
  return true;
}

void OculetMac::StopInput() {
  if (started_) {
    system_.StopStream(startedDevice_, startedSink_);
    started_ = false;
  }
  startedDevice_ = startedSink_ = camera::kObjectUnknown;
}

void OculetMac::ReleaseInput() {
  bgraPool_.reset();
  yuvPool_.reset();
  bgraDescription_.reset();
  yuvDescription_.reset();
  queue_.reset();
}
