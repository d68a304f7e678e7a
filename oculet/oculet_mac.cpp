#include "oculet_mac.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cctype>
#include <utility>

#include "camera_properties.h"
#include "camera_service_manager.h"
#include "foundation.h"
#include "frame_input.h"

namespace camera = platform::camera;
namespace media = platform::media;
namespace video = platform::video;

using oculet::CameraCallQueue;
using oculet::CameraIds;
using oculet::CameraLink;
using oculet::kCameraNotResponding;

namespace {

constexpr camera::Selector kSelectorOfflineImage = camera::FourCC("ofim");
constexpr camera::Selector kSelectorPixelFormat = camera::FourCC("frmt");
constexpr camera::Selector kSelectorResolutions = camera::FourCC("resl");
constexpr camera::Selector kSelectorSupportedFormats = camera::FourCC("sfmt");
constexpr camera::Selector kSelectorSupportedResolutions = camera::FourCC("sres");

// What the camera lookup found: the camera's ids and its sink stream's sizes, or why
// there is none.
struct Found {
  CameraIds ids;
  std::vector<Oculet::Size> sinkResolutions;
  std::string error;
};

// The camera named name: the capture device of that localized name, the camera device
// of its unique identifier, and that device's two streams (source first). asks is told
// which device is being asked, for the liveness probe.
Found FindCamera(camera::CameraSystem& system, const std::string& name, std::atomic<camera::ObjectID>& asks) {
  Found found;
  std::string uniqueID;
  bool named = false;
  for (const auto& device : system.DiscoverCaptureDevices({camera::CaptureDeviceType::kExternalUnknown}))
    if (device.localizedName == name) {
      uniqueID = device.uniqueID;
      named = true;
      break;
    }
  if (!named) {
    found.error = "Can't find camera with name '" + OculetMac::Echo(name) + "'";
    return found;
  }

  camera::ObjectID device = camera::kObjectUnknown;
  uint32_t size = 0;
  camera::PropertyValue value;
  system.GetPropertyDataSize(camera::kSystemObject, {camera::kPropertyDevices}, &size);
  system.GetPropertyData(camera::kSystemObject, {camera::kPropertyDevices}, &value);
  if (const auto* ids = value.AsObjectList()) {
    for (camera::ObjectID id : *ids) {
      camera::PropertyValue uid;
      asks = id;
      system.GetPropertyData(id, {camera::kPropertyDeviceUID}, &uid);
      if (uid.AsString() && *uid.AsString() == uniqueID) {
        device = id;
        break;
      }
    }
  }
  if (device == camera::kObjectUnknown) {
    found.error = "Can't locate proper device ID for camera";
    return found;
  }
  asks = device;

  camera::PropertyValue streams;
  system.GetPropertyDataSize(device, {camera::kPropertyStreams}, &size);
  system.GetPropertyData(device, {camera::kPropertyStreams}, &streams);
  const size_t count = streams.AsObjectList() ? streams.AsObjectList()->size() : 0;
  if (count != 2) {
    found.error = "Invalid number of streams detected on camera. Number of streams is " + std::to_string(count);
    return found;
  }
  found.ids = {device, (*streams.AsObjectList())[0], (*streams.AsObjectList())[1]};

  const camera::ObjectID sink = found.ids.sink;
  if (system.HasProperty(sink, {camera::kPropertyFormatDescriptions})) {
    camera::PropertyValue formats;
    system.GetPropertyData(sink, {camera::kPropertyFormatDescriptions}, &formats);
    if (const auto* list = formats.AsFormatList())
      for (const auto& format : *list)
        if (format) found.sinkResolutions.push_back({format->GetDimensions().width, format->GetDimensions().height});
  } else {
    camera::PropertyValue format;
    system.GetPropertyData(sink, {camera::kPropertyFormatDescription}, &format);
    if (const auto* description = format.AsFormat(); description && *description)
      found.sinkResolutions.push_back({(*description)->GetDimensions().width, (*description)->GetDimensions().height});
  }
  return found;
}

// The lookup's liveness probe: the device the lookup asks now answers its 'livn'. The
// probe never looks at the device list: a look connects to cameras that are new, and a
// camera's welcome may wait behind its work; the platform bounds that wait itself. While
// the lookup asks no device (it looks at the list), there is nothing to probe.
oculet::CameraLiveness::Probe AskedDeviceProbe(std::shared_ptr<camera::CameraSystem> system,
                                               std::shared_ptr<std::atomic<camera::ObjectID>> asks) {
  return [system = std::move(system), asks = std::move(asks)] {
    const camera::ObjectID device = *asks;
    return device == camera::kObjectUnknown || oculet::DeviceAnswers(*system, device);
  };
}

}  // namespace

OculetMac::OculetMac() : OculetMac(camera::CameraSystem::Shared(), CameraServiceManager::sharedInstance()) {}

OculetMac::OculetMac(camera::CameraSystem& system, CameraServiceManager& manager, oculet::LivenessSettings liveness)
    : system_(system.Share()), manager_(manager), livenessSettings_(std::move(liveness)),
      watcher_(std::make_shared<oculet::CameraWatcher>()), pixelFormat_(*system_, kSelectorPixelFormat) {}

OculetMac::~OculetMac() {
  // No event reaches a half-destroyed client; only this client's shares are given back.
  if (link_) link_->Unwatch(watcher_);
  StopInput();
  ReleaseInput();
}

void OculetMac::SetEvents(OculetEvents* events) {
  std::lock_guard<std::mutex> lock(watcher_->mu);
  watcher_->events = events;
}

std::string OculetMac::StatusWord(int status) {
  switch (status) {
    case 0: return "success";
    case 1: return "failed";
    case 2: return "needs_restart";
    default: return "error";
  }
}

std::string OculetMac::Echo(const std::string& text) {
  if (text.size() <= kEchoLimit) return text;
  size_t cut = kEchoLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return text.substr(0, cut) + "...";
}

std::string OculetMac::StartCameraService() { return StatusWord(manager_.startCameraService()); }
std::string OculetMac::StopCameraService() { return StatusWord(manager_.stopCameraService()); }
bool OculetMac::CameraServiceNeedsUpdate() { return manager_.extensionNeedsUpdate() != 0; }

bool OculetMac::CameraResponding() { return !link_ || link_->Responding(); }

bool OculetMac::SetOfflineImage(std::string text, std::string& error) {
  // The text (megabytes, perhaps) is moved, not copied, into the camera's job.
  struct Written {
    bool ok = false;
    std::string error;
  };
  auto shared = std::make_shared<const std::string>(std::move(text));
  oculet::CameraLiveness::Outcome outcome;
  std::string why;
  std::optional<Written> written = OnCamera<Written>(
      [source = sourceStream_, shared](camera::CameraSystem& system) {
        Written w;
        w.ok = oculet::SetStringProperty(system, source, kSelectorOfflineImage, *shared, w.error);
        return w;
      },
      &outcome, &why);
  if (!written) {
    error = oculet::NotRespondingAnswer(outcome, why, true);
    return false;
  }
  if (!written->ok) error = written->error;
  return written->ok;
}

// ---- properties -------------------------------------------------------------------------------------

template <typename T>
std::optional<T> OculetMac::OnCamera(std::function<T(camera::CameraSystem&)> job,
                                     oculet::CameraLiveness::Outcome* outcome, std::string* why) {
  if (outcome) *outcome = oculet::CameraLiveness::Outcome::kRan;
  if (!link_) return job(*system_);  // no camera: the platform answers at once
  return link_->Call<T>(std::move(job), outcome, why);
}

std::string OculetMac::GetStringProperty(camera::ObjectID object, camera::Selector selector, std::string& error) {
  struct Read {
    std::string text;
    std::string error;
  };
  oculet::CameraLiveness::Outcome outcome;
  std::string why;
  std::optional<Read> read = OnCamera<Read>([object, selector](camera::CameraSystem& system) {
    Read r;
    r.text = oculet::GetStringProperty(system, object, selector, r.error);
    return r;
  }, &outcome, &why);
  if (!read) {
    error = oculet::NotRespondingAnswer(outcome, why);
    return std::string();
  }
  if (!read->error.empty()) error = read->error;
  return read->text;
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
  if (!oculet::ReadInt32(text, at, width)) return {1280, 720};
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at >= text.size() || text[at] != 'x') return {1280, 720};
  ++at;
  if (!oculet::ReadInt32(text, at, height)) return {1280, 720};
  return {width, height};
}

// ---- the camera -------------------------------------------------------------------------------------

bool OculetMac::ConnectToCamera(const std::string& name, std::string& error) {
  // The lookup asks every camera: it runs on a thread of its own, as a camera's calls do,
  // kept only while a lookup hangs (later connects then answer at once).
  // It is waited for while every camera answers its liveness probe. The camera connected
  // to, not answering, would not answer the lookup either.
  if (!lookup_) {
    lookupAsks_ = std::make_shared<std::atomic<camera::ObjectID>>(camera::kObjectUnknown);
    lookupBusy_ = std::make_shared<std::atomic<bool>>(false);
    lookup_ = std::make_unique<CameraCallQueue>("oculet-lookup");
    lookupLiveness_ = std::make_unique<oculet::CameraLiveness>(
        "oculet-alive", AskedDeviceProbe(system_, lookupAsks_), oculet::CameraLiveness::Probing::kWhileCalled,
        livenessSettings_.timing, livenessSettings_.clock);
  }
  if (link_) link_->Resume();  // a liveness monitor that could not start is tried again
  if (*lookupBusy_ || !lookupLiveness_->Responding() || !CameraResponding()) {
    error = kCameraNotResponding;  // an earlier lookup still waits for a camera
    return false;
  }
  // The name (megabytes, perhaps) is shared with the lookup's job, not copied.
  *lookupBusy_ = true;
  oculet::CameraLiveness::Outcome outcome;
  std::string why;
  std::optional<Found> found = lookupLiveness_->Call<Found>(
      *lookup_,
      [system = system_, asks = lookupAsks_, busy = lookupBusy_, name = std::make_shared<const std::string>(name)] {
        Found f = FindCamera(*system, *name, *asks);
        *asks = camera::kObjectUnknown;
        *busy = false;
        return f;
      },
      &outcome, &why);
  if (outcome == oculet::CameraLiveness::Outcome::kNotRun) *lookupBusy_ = false;  // it never runs
  if (!found) {
    error = oculet::NotRespondingAnswer(outcome, why);
    return false;
  }
  if (!found->error.empty()) {
    error = found->error;  // an earlier connection stays as it was
    return false;
  }

  std::shared_ptr<oculet::CameraLink> link = CameraLink::Open(*system_, manager_, found->ids, livenessSettings_);
  // A camera whose liveness cannot be watched (its monitor could not start) counts as
  // not responding.
  if (!link->Resume(&why)) {
    error = oculet::NotRespondingAnswer(oculet::CameraLiveness::Outcome::kNotRun, why);
    return false;
  }
  if (link != link_) {
    if (link_) {
      // Another camera (or the same one after its extension restarted): the old input is
      // over, and whoever was told that the camera runs learns that it no longer does.
      link_->Unwatch(watcher_);
      StopInput();
      ReleaseInput();
      std::lock_guard<std::mutex> lock(watcher_->mu);
      if (watcher_->lastRunning) {
        watcher_->lastRunning = false;
        if (watcher_->events) watcher_->events->OnStateChanged(false);
      }
    }
    if (!link->Watch(watcher_, &why)) {
      // Not polled, the camera cannot be followed: the client is connected to none.
      link_.reset();
      error = oculet::NotRespondingAnswer(oculet::CameraLiveness::Outcome::kNotRun, why);
      return false;
    }
    link_ = link;
  }
  // A reconnect to the same camera keeps what the client was last told, so that the
  // next poll still reports a change that came in between.
  device_ = found->ids.device;
  sourceStream_ = found->ids.source;
  sinkStream_ = found->ids.sink;
  sinkResolutions_ = std::move(found->sinkResolutions);
  pixelFormat_.Watch(device_, sourceStream_);
  error = "SINK: " + std::to_string(sinkStream_) + ", SOURCE: " + std::to_string(sourceStream_);
  return true;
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

bool OculetMac::GetCameraConnectedClients(int32_t& count, std::vector<std::string>&, std::string& error) {
  struct Count {
    bool ok = false;
    int32_t count = 0;
    std::string error;
  };
  oculet::CameraLiveness::Outcome outcome;
  std::string why;
  std::optional<Count> read = OnCamera<Count>([source = sourceStream_](camera::CameraSystem& system) {
    Count c;
    c.ok = oculet::GetClientCount(system, source, c.count, c.error);
    return c;
  }, &outcome, &why);
  if (!read) {
    count = 0;
    error = oculet::NotRespondingAnswer(outcome, why);
    return false;
  }
  count = read->count;
  error = read->error;
  return read->ok;
}

bool OculetMac::GetCameraOutputConfiguration(Oculet::COutputConfiguration& configuration, std::string& error) {
  struct Read {
    std::string formats;
    std::string resolutions;
  };
  oculet::CameraLiveness::Outcome outcome;
  std::string why;
  std::optional<Read> read = OnCamera<Read>([source = sourceStream_](camera::CameraSystem& system) {
    Read r;
    std::string ignored;
    r.formats = oculet::GetStringProperty(system, source, kSelectorSupportedFormats, ignored);
    if (!r.formats.empty())
      r.resolutions = oculet::GetStringProperty(system, source, kSelectorSupportedResolutions, ignored);
    return r;
  }, &outcome, &why);
  if (!read) {
    error = oculet::NotRespondingAnswer(outcome, why);
    return false;
  }
  if (read->formats.empty()) {
    error = "Oculet version does not support this api.";
    return false;
  }
  configuration.Formats = SplitString(read->formats, ',');
  if (read->resolutions.empty()) {
    error = "Oculet version does not support this api.";
    return false;
  }
  configuration.Resolutions.clear();
  for (const auto& piece : SplitString(read->resolutions, ','))
    configuration.Resolutions.push_back(ParseResolution(piece));
  return true;
}

bool OculetMac::SetCameraOutputConfiguration(const Oculet::COutputConfiguration& configuration, std::string& error) {
  if (configuration.Formats.empty() || configuration.Resolutions.empty()) {
    error = "Invalid configuration.";
    return false;
  }
  // The camera's work of the method is one job, waited for as one: the format, then the
  // resolution. Both are taken or neither: a resolution the camera refuses takes the
  // format as it was back; so does a format write the camera left unanswered (it may
  // take it when it runs again, and the resolution was never sent): the camera, serving
  // this connection's requests in order, takes the format back right after it.
  struct Written {
    bool ok = false;
    std::string error;
  };
  std::string known;
  const bool formatKnown = pixelFormat_.Known(known);
  const Oculet::Size& size = configuration.Resolutions[0];
  oculet::CameraLiveness::Outcome outcome;
  std::string why;
  std::optional<Written> written = OnCamera<Written>(
      [source = sourceStream_, format = configuration.Formats[0],
       resolution = std::to_string(size.width) + "x" + std::to_string(size.height), formatKnown,
       known](camera::CameraSystem& system) {
        Written w;
        std::string previous = known;
        bool previousKnown = formatKnown;
        if (!previousKnown) {
          std::string ignored;
          previous = oculet::GetStringProperty(system, source, kSelectorPixelFormat, ignored);
          previousKnown = ignored.empty();
        }
        // One request, sent at once, without asking first whether the property is there
        // (it was just written): behind a write left unanswered, any request waits too.
        auto takeBack = [&] {
          if (previousKnown && previous != format)
            system.SetPropertyData(source, {kSelectorPixelFormat}, camera::PropertyValue(previous));
        };
        switch (oculet::WriteStringProperty(system, source, kSelectorPixelFormat, format, w.error)) {
          case oculet::WriteOutcome::kTaken: break;
          case oculet::WriteOutcome::kRefused: return w;
          case oculet::WriteOutcome::kUnanswered: takeBack(); return w;
        }
        switch (oculet::WriteStringProperty(system, source, kSelectorResolutions, resolution, w.error)) {
          case oculet::WriteOutcome::kTaken: w.ok = true; break;
          case oculet::WriteOutcome::kRefused: takeBack(); break;
          // Sent: the camera takes it after the format, as asked, when it runs again.
          case oculet::WriteOutcome::kUnanswered: break;
        }
        return w;
      },
      &outcome, &why);
  // Whatever the answer, the next use reads what the camera holds now.
  pixelFormat_.Forget();
  if (!written) {
    error = oculet::NotRespondingAnswer(outcome, why, true);
    return false;
  }
  if (!written->ok) error = written->error;
  return written->ok;
}

// ---- input ------------------------------------------------------------------------------------------

bool OculetMac::GetCameraRunning(std::string& error) {
  // A camera whose process ended took the sink stream with it.
  if (started_ && !link_->Gone()) return true;
  error = "Camera is not running.";
  return false;
}

void OculetMac::GetCameraSupportedInput(uint32_t, uint32_t, AVPixelFormat& format, std::string&) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  format = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

bool OculetMac::InitCameraInput(uint32_t width, uint32_t height, std::string& error) {
  if (!link_) {
    error = "You need to connect to camera first";
    return false;
  }
  // The sizes come as JavaScript's whole 32-bit numbers: a size the camera cannot take
  // (whose frames it would drop, or no pixel buffer could hold) is refused here.
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  if (!oculet::CheckInputSize(w, h, error)) return false;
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
  if (!sinkStart_) sinkStart_ = std::make_shared<oculet::SinkStart>();
  if (!link_->StartSink(sinkStart_, error)) return false;
  started_ = true;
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
  std::shared_ptr<media::SimpleQueue> queue = started_ ? link_->SinkQueue() : nullptr;
  if (!queue) {
    error = "Stream has not been started yet. Dropping frame";
    return nullptr;
  }
  if (!link_->Responding()) {
    error = kCameraNotResponding;
    return nullptr;
  }
  if (queue->Count() >= queue->Capacity()) {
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
  std::shared_ptr<media::SimpleQueue> queue = link_ ? link_->SinkQueue() : nullptr;
  if (!queue) {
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
  s = queue->Enqueue(sample);
  if (s != media::kNoErr) {
    error = "Can't queue frame. Error: " + std::to_string(s);
    return false;
  }
  return true;
}

void OculetMac::StopInput() {
  if (link_ && sinkStart_) link_->StopSink(sinkStart_);
  sinkStart_.reset();
  started_ = false;
}

void OculetMac::ReleaseInput() {
  bgraPool_.reset();
  yuvPool_.reset();
  bgraDescription_.reset();
  yuvDescription_.reset();
}
