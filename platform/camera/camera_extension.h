// The camera extension side: a provider publishes devices, each with streams; the
// extension's own objects play the provider-source, device-source and stream-source
// roles and are called by the platform when clients in other processes ask.
//
// Once the service is started, clients find the provider's devices (camera_client.h).
// The platform calls the sources on one serial queue of its own (or on the queue given
// to the provider); sink buffers requested with ConsumeSampleBufferFromClient complete on
// another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_types.h"
#include "dispatch.h"
#include "foundation.h"
#include "media.h"

namespace platform::camera {

// A process connected to the provider.
class ExtensionClient {
 public:
  ExtensionClient(foundation::Uuid clientID, int32_t pid, std::string name)
      : clientID_(clientID), pid_(pid), name_(std::move(name)) {}
  const foundation::Uuid& ClientID() const { return clientID_; }
  int32_t Pid() const { return pid_; }
  const std::string& Name() const { return name_; }

 private:
  foundation::Uuid clientID_;
  int32_t pid_;
  std::string name_;
};
using ClientRef = std::shared_ptr<ExtensionClient>;

struct StreamFormat {
  media::FormatDescriptionRef formatDescription;
  media::Time maxFrameDuration;
  media::Time minFrameDuration;
  std::vector<media::Time> validFrameDurations;
};

struct ScheduledOutput {
  uint64_t sequenceNumber = 0;
  uint64_t hostTimeInNanoseconds = 0;
};

enum class StreamDirection { kSource = 0, kSink = 1 };
enum class StreamClockType { kHostTime, kLinked, kCustom };
enum StreamDiscontinuity : uint32_t { kDiscontinuityNone = 0, kDiscontinuityTime = 1, kDiscontinuitySampleDropped = 2 };

// ---- source roles (implemented by the extension) ------------------------------------------------

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  virtual bool ConnectClient(const ClientRef& client, std::string* error) = 0;
  virtual void DisconnectClient(const ClientRef& client) = 0;
  virtual PropertySet AvailableProperties() = 0;
  virtual bool ProviderProperties(const PropertySet& properties, PropertyStates* out, std::string* error) = 0;
  virtual bool SetProviderProperties(const PropertyStates& properties, std::string* error) = 0;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual PropertySet AvailableProperties() = 0;
  virtual bool DeviceProperties(const PropertySet& properties, PropertyStates* out, std::string* error) = 0;
  virtual bool SetDeviceProperties(const PropertyStates& properties, std::string* error) = 0;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual std::vector<StreamFormat> Formats() = 0;
  virtual PropertySet AvailableProperties() = 0;
  virtual bool StreamProperties(const PropertySet& properties, PropertyStates* out, std::string* error) = 0;
  virtual bool SetStreamProperties(const PropertyStates& properties, std::string* error) = 0;
  virtual bool AuthorizedToStartStream(const ClientRef& client) = 0;
  virtual bool StartStream(std::string* error) = 0;
  virtual bool StopStream(std::string* error) = 0;
};

// ---- platform objects ------------------------------------------------------------------------------

class ServiceCore;
class ExtensionDevice;

// Invalidate ends an observation; so does releasing it.
class Observation {
 public:
  virtual ~Observation() = default;
  virtual void Invalidate() = 0;
};

class ExtensionStream : public std::enable_shared_from_this<ExtensionStream> {
 public:
  // The source is not owned; it must outlive the stream's use by the platform.
  static std::shared_ptr<ExtensionStream> Create(const std::string& localizedName, const foundation::Uuid& streamID,
                                                 StreamDirection direction, StreamClockType clockType,
                                                 StreamSource* source);

  const std::string& LocalizedName() const { return name_; }
  const foundation::Uuid& StreamID() const { return streamID_; }
  StreamDirection Direction() const { return direction_; }
  StreamSource* Source() const { return source_; }
  // The device the stream was added to, or null.
  std::shared_ptr<ExtensionDevice> Device() const;

  // Clients that have started the stream, in the order they started it.
  std::vector<ClientRef> StreamingClients() const;
  // Calls observer with the new list on every change, on the thread that changes it.
  // The observer holds nothing: it is dropped when the observation ends.
  std::shared_ptr<Observation> ObserveStreamingClients(std::function<void(const std::vector<ClientRef>&)> observer);

  // Source streams: delivers the buffer to every streaming client (pixels are shared, not copied).
  void SendSampleBuffer(const media::SampleBufferRef& buffer, uint32_t discontinuity, uint64_t hostTimeInNanoseconds);
  // Sink streams: asks the client for its next buffer. The completion runs on the
  // platform's completion queue with the buffer (or null when the client has none),
  // the buffer's sequence number, discontinuity flags, whether more buffers wait, and an
  // error (kErrDeviceUnavailable when the client is gone).
  using ConsumeCompletion = std::function<void(media::SampleBufferRef buffer, uint64_t sequenceNumber,
                                               uint32_t discontinuity, bool hasMoreSampleBuffers, Status error)>;
  void ConsumeSampleBufferFromClient(const ClientRef& client, ConsumeCompletion completion);
  void NotifyScheduledOutputChanged(const ScheduledOutput& output);
  void NotifyPropertiesChanged(const PropertyStates& properties);

  // For the platform.
  uint32_t RemoteID() const { return remoteID_; }
  bool AddStreamingClient(const ClientRef& client);
  bool RemoveStreamingClient(const ClientRef& client);
  void Attach(std::weak_ptr<ServiceCore> core, std::weak_ptr<ExtensionDevice> device);
  std::shared_ptr<ServiceCore> Core() const;

  ExtensionStream(const std::string& name, const foundation::Uuid& id, StreamDirection direction,
                  StreamClockType clockType, StreamSource* source);

 private:
  struct Observer;
  void NotifyObservers(const std::vector<ClientRef>& clients);

  const std::string name_;
  const foundation::Uuid streamID_;
  const StreamDirection direction_;
  const StreamClockType clockType_;
  StreamSource* const source_;
  const uint32_t remoteID_;
  mutable std::mutex mu_;
  std::vector<ClientRef> clients_;
  std::vector<std::shared_ptr<Observer>> observers_;
  std::weak_ptr<ServiceCore> core_;
  std::weak_ptr<ExtensionDevice> device_;
};

class ExtensionDevice : public std::enable_shared_from_this<ExtensionDevice> {
 public:
  static std::shared_ptr<ExtensionDevice> Create(const std::string& localizedName, const foundation::Uuid& deviceID,
                                                 const std::string& legacyDeviceID, DeviceSource* source);

  const std::string& LocalizedName() const { return name_; }
  const foundation::Uuid& DeviceID() const { return deviceID_; }
  const std::string& LegacyDeviceID() const { return legacyID_; }
  DeviceSource* Source() const { return source_; }
  std::vector<std::shared_ptr<ExtensionStream>> Streams() const;

  bool AddStream(const std::shared_ptr<ExtensionStream>& stream, std::string* error);
  void NotifyPropertiesChanged(const PropertyStates& properties);

  uint32_t RemoteID() const { return remoteID_; }
  void Attach(std::weak_ptr<ServiceCore> core);

  ExtensionDevice(const std::string& name, const foundation::Uuid& id, const std::string& legacyID,
                  DeviceSource* source);

 private:
  const std::string name_;
  const foundation::Uuid deviceID_;
  const std::string legacyID_;
  DeviceSource* const source_;
  const uint32_t remoteID_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ExtensionStream>> streams_;
  std::weak_ptr<ServiceCore> core_;
};

class ExtensionProvider : public std::enable_shared_from_this<ExtensionProvider> {
 public:
  // clientQueue: where the sources are called; null lets the platform choose.
  static std::shared_ptr<ExtensionProvider> Create(ProviderSource* source,
                                                   std::shared_ptr<dispatch::Queue> clientQueue);

  ProviderSource* Source() const { return source_; }
  std::vector<std::shared_ptr<ExtensionDevice>> Devices() const;
  bool AddDevice(const std::shared_ptr<ExtensionDevice>& device, std::string* error);
  void NotifyPropertiesChanged(const PropertyStates& properties);

  // Publishes the provider so that clients find its devices. The service is named by
  // the main bundle's "CMIOExtension" / "CMIOExtensionMachServiceName" entry (or by the
  // executable's name and process id); it listens on a socket in the private "camera"
  // folder of the runtime folder. False, with the reason, when it cannot.
  static bool StartService(const std::shared_ptr<ExtensionProvider>& provider, std::string* error);
  // Disconnects every client (their streams stop) and withdraws the service.
  static void StopService(const std::shared_ptr<ExtensionProvider>& provider);

  std::shared_ptr<dispatch::Queue> ClientQueue() const { return queue_; }
  std::shared_ptr<ServiceCore> Core() const;

  ExtensionProvider(ProviderSource* source, std::shared_ptr<dispatch::Queue> queue);

 private:
  ProviderSource* const source_;
  std::shared_ptr<dispatch::Queue> queue_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ExtensionDevice>> devices_;
  std::shared_ptr<ServiceCore> core_;
};

// The folder where providers publish their services (created private, 0700).
std::string CameraServiceDirectory(bool create);

}  // namespace platform::camera
