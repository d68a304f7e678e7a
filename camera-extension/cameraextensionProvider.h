// The Pellix Camera extension: one camera device, "Pellix Camera", with a source stream
// that video applications read and a sink stream into which the desktop application
// writes frames. While the source stream runs and the sink stream is stopped, a 30 Hz
// timer sends black offline frames carrying the stored offline image; while the sink
// stream runs, every buffer written into it is forwarded to the source stream, scaled
// to the active format when its size differs.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_extension.h"
#include "dispatch.h"
#include "foundation.h"
#include "imaging.h"
#include "media.h"
#include "pixel_buffer.h"

namespace oculet_extension {

namespace camera = platform::camera;
namespace media = platform::media;
namespace video = platform::video;
namespace imaging = platform::imaging;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;

using ImageRef = std::shared_ptr<const imaging::BitmapImage>;

struct Resolution {
  int32_t width;
  int32_t height;
};

// Fixed tables. The sizes are constants without destructors: the offline timer's
// thread may still read them while the process exits.
constexpr std::array<Resolution, 1> kSourceResolutions{{{1280, 720}}};
constexpr std::array<Resolution, 1> kSinkResolutions{{{1280, 720}}};
extern const std::vector<std::string> kSupportedPixelFormats;

// Limits on what clients may hand the extension. What goes beyond is refused and logged.
constexpr int32_t kMaxResolutionDimension = 8192;
// Custom formats: the entries of one 'resl' text (each text replaces those of the one before).
constexpr size_t kMaxCustomFormats = 1024;
// Texts of 'resl' (room for every custom format, written out) and 'frmt'.
constexpr size_t kMaxResolutionsTextSize = 64u << 10;
constexpr size_t kMaxPixelFormatTextSize = 1u << 10;
// Offline images: at most 8192 pixels a side, in at most 36 MiB of image data. An 'ofim'
// text may carry that data in Base64 broken into lines of 76 characters, after a data
// URL prefix; a longer text cannot hold an image that decoding would accept.
constexpr int32_t kMaxOfflineImageDimension = 8192;
constexpr size_t kMaxOfflineImageBytes = 36u << 20;
constexpr size_t kMaxOfflineImageTextSize = (kMaxOfflineImageBytes + 2) / 3 * 4 / 76 * 78 + 78 + 256;

extern const char* const kDeviceName;
extern const char* const kSourceStreamName;
extern const char* const kSinkStreamName;
extern const char* const kManufacturer;
extern const char* const kDeviceModel;

// Custom property names ("4cc_ofim_glob_0000" and so on).
const camera::PropertyName& PropertyOfflineImage();
const camera::PropertyName& PropertyPixelFormat();
const camera::PropertyName& PropertyResolutions();
const camera::PropertyName& PropertySupportedPixelFormats();
const camera::PropertyName& PropertySupportedResolutions();
const camera::PropertyName& PropertyClientCount();
const camera::PropertyName& PropertyVersion();

// The persistent offline image: PNG data in the user defaults under "offline_image".
//
// An image set is held at once (offline frames draw it from then on) and saved afterwards
// on a thread of the store's own, so that neither the writer of the image nor an offline
// frame waits for it to be encoded and written. Saves run one at a time in the order the
// images were set; an image set while another is saved supersedes those still waiting, so
// the newest is always the last one written. The defaults file is replaced whole through
// a fresh temporary (see UserDefaults): a process ended while it saves leaves the earlier
// image or the new one there, never part of one.
class UserDefaultsImageStore {
 public:
  // Saves an image (none: removes it from the defaults).
  using SaveStep = std::function<void(const ImageRef& image)>;

  UserDefaultsImageStore(foundation::UserDefaults& defaults, std::string key);
  // With another step in place of encoding and writing into the defaults (tests hold saves with it).
  UserDefaultsImageStore(foundation::UserDefaults& defaults, std::string key, SaveStep save);
  // Finishes the save still to do, then ends the saving thread.
  ~UserDefaultsImageStore();
  UserDefaultsImageStore(const UserDefaultsImageStore&) = delete;
  UserDefaultsImageStore& operator=(const UserDefaultsImageStore&) = delete;

  // Holds the image and has it saved (none removes it from the defaults); returns at once.
  void setCachedImage(ImageRef image);
  ImageRef cachedImage() const;
  // The cached image, else (when none was set in this process) the stored one, which
  // then becomes the cached one.
  ImageRef offlineImage();
  // Waits until the image set last is saved (at once when nothing waits to be saved).
  void waitUntilSaved();

 private:
  void saveLoop();
  // Encodes the image as PNG and writes it, unless a newer image came meanwhile.
  void persist(const ImageRef& image, uint64_t generation);

  const std::string key_;
  foundation::UserDefaults& defaults_;
  const SaveStep save_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // an image was set, one was saved, or the store ends
  ImageRef cachedImage_;
  uint64_t generation_ = 0;       // images set in this process
  uint64_t savedGeneration_ = 0;  // the image of that number and all before it are saved
  bool ending_ = false;
  std::thread saver_;  // started by the first image set
};

// Decodes a data URL ("data:image/...;base64,") or plain Base64 text to an image; none
// when it does not decode. A decoded image above the size limit is reported through
// tooLarge (and none is answered).
ImageRef decodeImageDataURL(const std::string& text, bool* tooLarge = nullptr);

// Host time in nanoseconds for a presentation time; false when it is not finite or out of range.
bool HostTimeInNanoseconds(const media::Time& time, uint64_t* nanoseconds);

class cameraDeviceSource;

class cameraStreamSource : public camera::StreamSource, public std::enable_shared_from_this<cameraStreamSource> {
 public:
  static std::shared_ptr<cameraStreamSource> Create(const std::string& name, const foundation::Uuid& streamID,
                                                    std::vector<camera::StreamFormat> formats,
                                                    std::shared_ptr<camera::ExtensionDevice> device);
  ~cameraStreamSource() override;

  std::vector<camera::StreamFormat> Formats() override { return currentFormats(); }
  camera::PropertySet AvailableProperties() override;
  bool StreamProperties(const camera::PropertySet& properties, camera::PropertyStates* out, std::string* error) override;
  bool SetStreamProperties(const camera::PropertyStates& properties, std::string* error) override;
  bool AuthorizedToStartStream(const camera::ClientRef& client) override { return true; }
  bool StartStream(std::string* error) override;
  bool StopStream(std::string* error) override;

  std::vector<camera::StreamFormat> currentFormats();
  // The six values a change notice carries ('ofim' shares the stored text).
  camera::PropertyStates customPropertyStates();
  std::string currentResolutionsText();
  std::string supportedResolutionsText();
  std::string supportedPixelFormatsText();
  void notifyCustomPropertiesChanged();

  // The size frames forwarded from the sink are given: the active entry of the current
  // format list (entry 0 when the index lies outside it).
  Resolution activeFormatResolution();
  int64_t activeFormatIndex() const { return activeFormatIndex_.load(); }
  uint32_t streamingClientCount() const;

  const std::shared_ptr<camera::ExtensionStream>& stream() const { return stream_; }
  UserDefaultsImageStore& imageStore() { return imageStore_; }

  cameraStreamSource(std::vector<camera::StreamFormat> formats, std::shared_ptr<camera::ExtensionDevice> device);

 private:
  bool withDeviceSource(const std::function<void(cameraDeviceSource&)>& step);
  // Each false (with the reason in refusal) when it refuses the value.
  bool setResolutionsText(const camera::PropertyState& state, std::string& refusal);
  bool setPixelFormatText(const camera::PropertyState& state, std::string& refusal);
  bool setOfflineImageText(const camera::PropertyState& state, std::string& refusal);
  static Resolution ResolutionOf(const camera::StreamFormat& format);

  std::shared_ptr<camera::ExtensionStream> stream_;
  std::shared_ptr<camera::ExtensionDevice> device_;
  UserDefaultsImageStore imageStore_;
  const std::vector<camera::StreamFormat> defaultFormats_;
  // The custom property state, shared by the platform's queue and the frame paths.
  mutable std::mutex stateMu_;
  std::string customResolutionsProp_;
  std::vector<camera::StreamFormat> customFormats_;
  bool customFormatsQueried_ = false;
  std::string customPixelFormatProp_ = "RGBA";
  camera::PropertyState::SharedText offlineImageBase64_ = std::make_shared<const std::string>();
  std::shared_ptr<camera::Observation> streamingClientsObservation_;
  std::atomic<int64_t> activeFormatIndex_{0};
};

class cameraStreamSink : public camera::StreamSource {
 public:
  cameraStreamSink(const std::string& name, const foundation::Uuid& streamID, std::vector<camera::StreamFormat> formats,
                   std::shared_ptr<camera::ExtensionDevice> device);

  std::vector<camera::StreamFormat> Formats() override { return streamFormats_; }
  camera::PropertySet AvailableProperties() override;
  bool StreamProperties(const camera::PropertySet& properties, camera::PropertyStates* out, std::string* error) override;
  bool SetStreamProperties(const camera::PropertyStates& properties, std::string* error) override;
  bool AuthorizedToStartStream(const camera::ClientRef& client) override;
  bool StartStream(std::string* error) override;
  bool StopStream(std::string* error) override;

  const std::shared_ptr<camera::ExtensionStream>& stream() const { return stream_; }
  int64_t activeFormatIndex() const { return activeFormatIndex_.load(); }

 private:
  bool withDeviceSource(const std::function<void(cameraDeviceSource&)>& step);

  std::shared_ptr<camera::ExtensionStream> stream_;
  std::shared_ptr<camera::ExtensionDevice> device_;
  const std::vector<camera::StreamFormat> streamFormats_;
  std::atomic<int64_t> activeFormatIndex_{0};
  std::mutex clientMu_;
  camera::ClientRef client_;
};

class cameraDeviceSource : public camera::DeviceSource, public std::enable_shared_from_this<cameraDeviceSource> {
 public:
  static std::shared_ptr<cameraDeviceSource> Create(const std::string& localizedName);
  ~cameraDeviceSource() override;

  camera::PropertySet AvailableProperties() override;
  bool DeviceProperties(const camera::PropertySet& properties, camera::PropertyStates* out, std::string* error) override;
  bool SetDeviceProperties(const camera::PropertyStates& properties, std::string* error) override { return true; }

  void beginSourceStreaming();
  void endSourceStreaming();
  void emitOfflineFrame();
  void beginSinkStreaming(const camera::ClientRef& client);
  void endSinkStreaming();

  const std::shared_ptr<camera::ExtensionDevice>& device() const { return device_; }
  const std::shared_ptr<cameraStreamSource>& streamSource() const { return streamSource_; }
  const std::shared_ptr<cameraStreamSink>& streamSink() const { return streamSink_; }
  uint32_t streamingCounter() const { return streamingCounter_.load(); }
  bool sinkStarted() const { return sinkStarted_.load(); }
  ImageRef offlineImage();

  cameraDeviceSource();

 private:
  // Scaling state of one frame path: the size it scales to and the pool of its output.
  struct ScaleState {
    int32_t width = 0;
    int32_t height = 0;
    video::FourCharCode pixelFormat = 0;
    std::shared_ptr<video::PixelBufferPool> pool;
  };
  void init(const std::string& localizedName);
  void requestSinkBuffer(const camera::ClientRef& client);
  void handleSinkBuffer(const media::SampleBufferRef& buffer, uint64_t sequenceNumber, bool hasMoreSampleBuffers);
  media::SampleBufferRef scaleToFormat(const media::SampleBufferRef& buffer, int32_t width, int32_t height,
                                       ScaleState& state);
  void send(const media::SampleBufferRef& buffer, const media::Time& presentationTime);

  std::shared_ptr<camera::ExtensionDevice> device_;
  std::shared_ptr<cameraStreamSource> streamSource_;
  std::shared_ptr<cameraStreamSink> streamSink_;
  std::atomic<uint32_t> streamingCounter_{0};
  std::mutex timerMu_;
  std::shared_ptr<dispatch::TimerSource> timer_;
  std::shared_ptr<dispatch::Queue> timerQueue_;
  std::vector<media::FormatDescriptionRef> sinkVideoDescriptions_;
  std::shared_ptr<video::PixelBufferPool> bufferPool_;
  video::PoolAuxAttributes bufferAuxAttributes_;
  ScaleState timerScale_;  // timer queue only
  ScaleState sinkScale_;   // sink completion queue only
  std::atomic<bool> sinkStarted_{false};
  // One consume chain at a time: a start while a chain runs lets that chain go on.
  std::mutex sinkMu_;
  bool chainRunning_ = false;
  camera::ClientRef sinkClient_;
  std::atomic<bool> loggedSinkFormat_{false};
  std::atomic<bool> loggedSinkSize_{false};  // logged once for a run of oversized sink buffers
};

class cameraProviderSource : public camera::ProviderSource {
 public:
  cameraProviderSource();

  bool ConnectClient(const camera::ClientRef& client, std::string* error) override { return true; }
  void DisconnectClient(const camera::ClientRef& client) override {}
  camera::PropertySet AvailableProperties() override;
  bool ProviderProperties(const camera::PropertySet& properties, camera::PropertyStates* out, std::string* error) override;
  bool SetProviderProperties(const camera::PropertyStates& properties, std::string* error) override { return true; }

  const std::shared_ptr<camera::ExtensionProvider>& provider() const { return provider_; }
  const std::shared_ptr<cameraDeviceSource>& deviceSource() const { return deviceSource_; }

 private:
  std::shared_ptr<camera::ExtensionProvider> provider_;
  std::shared_ptr<cameraDeviceSource> deviceSource_;
};

}  // namespace oculet_extension
