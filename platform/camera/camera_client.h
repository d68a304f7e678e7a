// The client side of the camera platform: what a process that uses cameras sees.
//
// Devices published by camera extensions in other processes appear as objects of the
// system object (kSystemObject, property kPropertyDevices); their streams as objects of
// the device (kPropertyStreams, source stream first). An object keeps its id for as long
// as its camera's process publishes it: when the camera ends a connection while its
// process still runs, the next look at the device list connects again and the camera's
// objects come back with the ids they had (what was started on the connection that
// ended, as its streams, was stopped with it). Properties are read and written by
// address; a stream's buffer queue carries its frames (source streams: frames arrive in
// it; sink streams: buffers put into it go to the extension). Pixel data is shared with
// the extension, never copied on the way.
//
// Listener and queue callbacks run on a serial queue of the platform, never on the
// caller's thread; they may call back into the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_types.h"
#include "media.h"

namespace platform::camera {

using PropertyListener = std::function<void(ObjectID object, const std::vector<PropertyAddress>& addresses)>;
using ListenerID = uint64_t;
// Called after the platform put a buffer into a source stream's queue or took one out
// of a sink stream's queue.
using QueueAlteredProc = std::function<void(ObjectID stream)>;
using ScheduledOutputProc = std::function<void(ObjectID stream, uint64_t sequenceNumber, uint64_t hostTimeInNanoseconds)>;
struct CaptureDevice;
using CaptureDeviceObserver = std::function<void(const CaptureDevice& device)>;

enum class CaptureDeviceType {
  kExternal,
  kExternalUnknown = kExternal,  // the older name of the same type
  kBuiltInWideAngleCamera,
  kContinuityCamera,
  kDeskViewCamera,
};

struct CaptureDevice {
  std::string localizedName;
  std::string uniqueID;
  CaptureDeviceType deviceType = CaptureDeviceType::kExternal;
};

class CameraSystem {
 public:
  // The process's view of the cameras; it lives for the process (never destroyed).
  static CameraSystem& Shared();
  // A separate view with connections of its own: another client as far as extensions
  // are concerned (tests use it to stand for a second process).
  CameraSystem();
  // The view lives while any object for it does (see Share).
  ~CameraSystem();
  CameraSystem(const CameraSystem&) = delete;
  CameraSystem& operator=(const CameraSystem&) = delete;

  // Another object for this same view (its connections, objects and listeners) that
  // keeps the view alive while it lives: what a thread that may outlive this object uses.
  std::shared_ptr<CameraSystem> Share() const;
  // The same for every object of one view.
  const void* Identity() const { return impl_.get(); }

  bool HasProperty(ObjectID object, const PropertyAddress& address);
  Status IsPropertySettable(ObjectID object, const PropertyAddress& address, bool* settable);
  Status GetPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t* size);
  Status GetPropertyData(ObjectID object, const PropertyAddress& address, PropertyValue* value);
  Status SetPropertyData(ObjectID object, const PropertyAddress& address, const PropertyValue& value);

  Status AddPropertyListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                             ListenerID* id);
  Status RemovePropertyListener(ListenerID id);

  // The stream's buffer queue in this process (the same queue on every call).
  Status CopyStreamBufferQueue(ObjectID stream, QueueAlteredProc altered, std::shared_ptr<media::SimpleQueue>* queue);
  Status StartStream(ObjectID device, ObjectID stream);
  Status StopStream(ObjectID device, ObjectID stream);
  Status SetScheduledOutputProc(ObjectID stream, ScheduledOutputProc proc);

  // Video capture devices of the given types, in a stable order.
  std::vector<CaptureDevice> DiscoverCaptureDevices(const std::vector<CaptureDeviceType>& types);

  // The system's notice that a capture device was connected: the observer is called with
  // each camera that starts publishing after this call, on the platform's serial queue.
  // While an observer or a listener of the system object's device list is registered,
  // the platform watches for new cameras by itself (a change of the device list is
  // otherwise noticed when a client asks for it).
  ListenerID AddCaptureDeviceConnectedObserver(CaptureDeviceObserver observer);
  void RemoveCaptureDeviceConnectedObserver(ListenerID id);

  // Buffers this process answered to consume requests of a sink stream (for measurements).
  uint64_t ConsumeRequestsAnswered(ObjectID stream);
  // Consume requests of a sink stream now waiting in this process for its next buffer.
  size_t ConsumeRequestsWaiting(ObjectID stream);

  class Impl;

 private:
  explicit CameraSystem(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::camera
