// The native state behind one NeuvexJs object: the inference library's effects
// engine and what it needs between calls (model, devices, output format of the
// last run, the device probe).
//
// Everything runs on the JavaScript thread of the owning object except the body
// of the device probe, which calls the engine's probeDevices on a thread of its
// own while the JavaScript thread may go on using the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_descriptor.h"
#include "neuvex_interface.h"

namespace Napi {
class Value;
}

namespace neuvex {

// The effect the engine applies; the names are those JavaScript passes.
enum OutputMode : int32_t {
  OutputMode_Alpha = 0,          // "alpha"
  OutputMode_ChequerBoard = 1,   // "chequerBoard"
  OutputMode_Blur = 2,           // "blur"
  OutputMode_Overlay = 3,        // "overlay"
  OutputMode_Bgra = 4,           // "bgra"
  OutputMode_Passthrough = 5,    // "passthrough"
  OutputMode_FaceAll = 6,        // "faceAll": named, refused by the context
  OutputMode_FaceProcessed = 7,  // "faceProcessed": named, refused by the context
};

// Exact, case-sensitive lookup of a mode name; false for any other text.
bool NeuvexOutputModeFromString(const std::string& name, OutputMode& mode);

// A value handed to SetProperty, as JavaScript typed it.
struct PropertyValue {
  enum class Type { Other, String, Number, Boolean };
  Type type = Type::Other;
  std::string text;
  double number = 0;
  bool boolean = false;
};

class Context {
 public:
  // Enumeration flags after construction and Reset.
  static constexpr uint32_t kDefaultEnumerationFlags = 0xBFFFFFFF;

  // A frame as the context takes it from and gives it to the JavaScript layer.
  struct VideoFrame {
    uint8_t* plane0 = nullptr;  // first plane (packed formats: the only one)
    uint8_t* plane1 = nullptr;  // second plane (chroma of NV12 and I420)
    uint64_t size = 0;          // bytes of image data
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;        // bytes per row of the first plane (bitmaps: their byte length)
    int32_t chromaStride = 0;  // bytes per row of the second plane
    int32_t pixelFormat = 0;   // the library's pixel format code
    int64_t timestamp = 0;
  };

  // One row of a format table: a JavaScript name, the FFmpeg format of the
  // JavaScript side, the library's code, and the FFmpeg format of the data the
  // library reads or writes (-1: a bitmap file, which FFmpeg does not describe).
  struct FormatMap {
    const char* name;
    int32_t jsFormat;
    int32_t libraryFormat;
    int32_t libraryDataFormat;
  };

  // One property of the engine as listed to JavaScript.
  struct NeuvexProperty {
    std::string name;
    std::string type;  // "string", "number", "enum" or "bool"
    double maxPossibleNumericValue = 0;
    std::vector<std::string> possibleEnumValues;
    double currNumericValue = 0;
    std::string currStringValue;
  };

  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Lifecycle, model, output mode and size.
  bool Initialize(const std::string& resourceDirectory, OutputMode mode, std::string& error);
  void Reset();
  bool IsUsable() const;
  bool HasEngine() const { return engine_ != nullptr; }
  int32_t GetVersion();
  bool LoadModel(const std::string& path, std::string& text);
  bool SetOutputMode(OutputMode mode, std::string& error);
  bool SetOutputSize(int32_t width, int32_t height, std::string& error);

  // Devices and probing.
  std::vector<DeviceInfo> DeviceInfos();
  void UpdateDevices(uint32_t flags);
  bool DevicesListed() const { return devicesListed_; }
  const std::vector<DeviceDescriptor>& AvailableDevices() const { return devices_; }
  DeviceDescriptor DefaultDevice() const;
  bool OpenDevice(const DeviceDescriptor& primary, const DeviceDescriptor& helper, std::string& text);
  std::string OpenedDeviceName();
  bool ProbeDevices(bool justDeviceList, uint32_t flags, std::string& error);
  bool GetProbeDevicesResult(uint32_t& mask, std::string& logs, std::string& error);
  bool TerminateDeviceProbes(std::string& error);

  // Frame runs. The output's planes and size follow the output format of the run.
  bool Run(const VideoFrame& input, VideoFrame& output, std::string& error);
  bool RunWithAlpha(const VideoFrame& input, const VideoFrame& alpha, VideoFrame& output, std::string& error);
  bool GetOutputBmpSize(VideoFrame& output, std::string& error);
  bool GetOutput(VideoFrame& output, std::string& error);
  static const FormatMap* GetFormatMapInput(const char* name);
  static const FormatMap* GetFormatMapOutput(int32_t code);
  static const FormatMap* FormatMapInputRows(size_t& count);

  // Properties, chequerboard colours, pictures, layer timing.
  bool GetAllProperties(std::vector<NeuvexProperty>& list, std::string& error);
  bool SetProperty(const std::string& name, const PropertyValue& value, std::string& error);
  // JavaScript's value: strings, numbers and booleans as such, anything else as Other.
  bool SetProperty(const std::string& name, const Napi::Value& value, std::string& error);
  void setChequerColour(int32_t first, int32_t second);
  bool SetBackgroundImage(const VideoFrame& frame, std::string& error);
  bool SetOverlayImage(const VideoFrame& frame, std::string& error);
  void DebugLayerTimingOnNextRunForTesting() { layerTimingArmed_ = true; }

 private:
  struct EngineDeleter {
    void operator()(IEffectsEngine* engine) const { delete engine; }
  };

  bool RunEngine(const VideoFrame& input, const VideoFrame* alpha, VideoFrame& output, std::string& error);
  // The output frame rule, after checking what the library answered.
  bool FillOutput(VideoFrame& output, std::string& error) const;
  void StopProbe();

  bool initialized_ = false;
  bool deviceOpened_ = false;
  std::string modelPath_;
  std::unique_ptr<IEffectsEngine, EngineDeleter> engine_;
  bool devicesListed_ = false;
  std::vector<DeviceDescriptor> devices_;
  DeviceDescriptor defaultDevice_;
  bool layerTimingArmed_ = false;
  ImageFormat outputFormat_{};
  uint32_t enumerationFlags_ = kDefaultEnumerationFlags;
  std::thread probeThread_;
  bool probeJustDeviceList_ = false;
  uint32_t probeFlags_ = 0;
  uint32_t probeDeviceMask_ = 0;
  std::string probeLogs_;
  std::atomic<bool> probeDone_{false};
};

}  // namespace neuvex
