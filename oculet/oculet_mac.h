// OculetMac: the camera client behind OculetJs. Finds the virtual camera by its
// localized name and remembers its device and two streams, reads and writes the
// camera's custom text properties, reads its streaming client count, exchanges its
// output configuration, feeds frames into its sink stream, and has the camera service
// manager poll the client count into events. Its camera calls run on the camera's own
// thread, shared with the process's other clients of the camera, and a camera that
// does not answer is answered for at once ("Camera is not responding"; see
// CameraLiveness).
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_call_queue.h"
#include "camera_client.h"
#include "camera_link.h"
#include "camera_liveness.h"
#include "media.h"
#include "oculet_types.h"
#include "pixel_buffer.h"
#include "watched_property.h"

class CameraServiceManager;

class OculetMac {
 public:
  // The camera system and service manager default to the process's own, the liveness
  // settings to the bridge's. The camera's jobs may run on after this client (until the
  // camera lets them go): they hold the system's view they use (CameraSystem::Share),
  // and their threads are joined by this client's destruction when idle, else by
  // oculet::CameraThreads once they end.
  OculetMac();
  OculetMac(platform::camera::CameraSystem& system, CameraServiceManager& manager,
            oculet::LivenessSettings liveness = oculet::LivenessSettings());
  virtual ~OculetMac();
  OculetMac(const OculetMac&) = delete;
  OculetMac& operator=(const OculetMac&) = delete;

  virtual void SetEvents(OculetEvents* events);
  virtual std::string StartCameraService();
  virtual std::string StopCameraService();
  virtual bool CameraServiceNeedsUpdate();
  // False while the connected camera does not answer: its methods answer at once.
  bool CameraResponding();
  virtual bool SetOfflineImage(std::string text, std::string& error);
  virtual bool ConnectToCamera(const std::string& name, std::string& error);
  virtual std::vector<Oculet::Size> GetCameraSinkResolutions();
  virtual AVPixelFormat GetCameraPixelFormat(std::string& formatText);
  virtual bool GetCameraRunning(std::string& error);
  // The sizes are signed 32-bit numbers carried as uint32; one the camera cannot take
  // (outside 1..kMaxInputDimension) is refused with the reason.
  virtual bool InitCameraInput(uint32_t width, uint32_t height, std::string& error);
  virtual bool GetCameraConnectedClients(int32_t& count, std::vector<std::string>& paths, std::string& error);
  virtual bool GetCameraOutputConfiguration(Oculet::COutputConfiguration& configuration, std::string& error);
  virtual bool SetCameraOutputConfiguration(const Oculet::COutputConfiguration& configuration, std::string& error);
  virtual void GetCameraSupportedInput(uint32_t width, uint32_t height, AVPixelFormat& format, std::string& error);
  virtual bool EnqueueFrame(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride, size_t size,
                            AVPixelFormat format, std::string formatText, std::string& error);

  // EnqueueFrame in two halves, for frames written straight into the pixel buffer: a
  // buffer of the input pool for the format (NV12, else BGRA), when the input is started
  // and its queue has room (else null, with EnqueueFrame's text); then that buffer,
  // written, wrapped in a sample buffer stamped with the host clock and queued.
  std::shared_ptr<platform::video::PixelBuffer> TakeInputBuffer(AVPixelFormat format, std::string& error);
  bool EnqueueInputBuffer(std::shared_ptr<platform::video::PixelBuffer> pixels, AVPixelFormat format,
                          std::string& error);

  // The Lensward exit status as a status word: "success", "failed", "needs_restart", "error".
  static std::string StatusWord(int status);
  // A text given by the caller as it is echoed in a description: at most kEchoLimit
  // bytes of it (cut at a character boundary), "..." after a cut.
  static constexpr size_t kEchoLimit = 256;
  static std::string Echo(const std::string& text);
  // "a,,b" -> ["a", "", "b"]; a separator at the very end gives no empty last piece.
  static std::vector<std::string> SplitString(const std::string& text, char separator);
  // One entry of a resolution list ("1280x720"); 1280 by 720 when it is not one.
  static Oculet::Size ParseResolution(const std::string& text);

 private:
  // A call of the camera: on the camera's own thread when connected (none when the
  // camera does not answer in time, or its thread could not start: outcome and why tell,
  // for oculet::NotRespondingAnswer), else here.
  template <typename T>
  std::optional<T> OnCamera(std::function<T(platform::camera::CameraSystem&)> job,
                            oculet::CameraLiveness::Outcome* outcome = nullptr, std::string* why = nullptr);
  std::string GetStringProperty(platform::camera::ObjectID object, platform::camera::Selector selector,
                                std::string& error);
  // The text of 'frmt' (known, or read); false when it cannot be read.
  bool PixelFormatText(std::string& text);
  void StopInput();      // gives back this client's start of the sink stream
  void ReleaseInput();   // pools, descriptions and queue

  const std::shared_ptr<platform::camera::CameraSystem> system_;
  CameraServiceManager& manager_;
  const oculet::LivenessSettings livenessSettings_;

  // Where the client count's events go, and what they last said.
  std::shared_ptr<oculet::CameraWatcher> watcher_;
  std::vector<Oculet::Size> sinkResolutions_;
  platform::camera::ObjectID sourceStream_ = platform::camera::kObjectUnknown;
  platform::camera::ObjectID sinkStream_ = platform::camera::kObjectUnknown;
  platform::camera::ObjectID device_ = platform::camera::kObjectUnknown;
  // The camera connected to, shared with the process's other clients of it.
  std::shared_ptr<oculet::CameraLink> link_;
  // The queue of the camera lookup and whether the cameras it asks answer: made with the
  // first lookup, kept for the life of the client (a lookup left hanging on a camera that
  // does not answer makes the next ones answer at once, with no thread of their own).
  // Their threads end while no lookup runs.
  std::unique_ptr<oculet::CameraCallQueue> lookup_;
  std::shared_ptr<std::atomic<platform::camera::ObjectID>> lookupAsks_;  // the device the lookup asks now
  std::shared_ptr<std::atomic<bool>> lookupBusy_;  // a lookup runs (one given up on may run on)
  std::unique_ptr<oculet::CameraLiveness> lookupLiveness_;
  platform::media::FormatDescriptionRef bgraDescription_;
  std::shared_ptr<platform::video::PixelBufferPool> bgraPool_;
  platform::media::FormatDescriptionRef yuvDescription_;
  std::shared_ptr<platform::video::PixelBufferPool> yuvPool_;
  bool started_ = false;
  // This client's share of the sink stream's starts (on link_).
  std::shared_ptr<oculet::SinkStart> sinkStart_;
  // 'frmt' of the source stream, read again only when the camera announces a change.
  oculet::WatchedTextProperty pixelFormat_;
};
