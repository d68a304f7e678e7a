// The video effects engine, the root object of CreateNeuvex.
//
// Its settings file is "neuvex.json" and its device file "devices.json", both
// in the resource directory given to init; models are JSON files naming the
// rule that tells foreground from background. README.md in the library's folder
// describes them and what each output mode produces.
//
// probeDevices runs on a thread of the caller's while the caller goes on using
// the engine: it shares only the resource directory (fixed by init) and the
// probe state below with the other operations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/property_store.h"
#include "common/settings.h"
#include "effects/effects_files.h"
#include "effects/image.h"
#include "neuvex_interface.h"

namespace neuvex::standin {

class EffectsEngine final : public IEffectsEngine {
 public:
  EffectsEngine() = default;

  int32_t getVersion() override;
  void reserved03() override {}
  const char* getLastError() override { return error_.c_str(); }
  int32_t init(const char* resourceDirectory) override;
  int32_t loadModel(const char* modelPath) override;
  int32_t enumerateDevices(DeviceInfo* devices, int32_t capacity, uint32_t flags) override;
  int32_t openDevice(int32_t deviceIndex, int32_t helperDeviceIndex) override;
  void reserved09() override {}
  void reserved10() override {}
  void reserved11() override {}
  int32_t setOutputMode(int32_t mode) override;
  int32_t setOutputSize(int32_t width, int32_t height, int32_t flag) override;
  void reserved14() override {}
  void reserved15() override {}
  int32_t run(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1, ImageFormat* output) override;
  int32_t getOutput(const ImageFormat* output, uint8_t* destination, int32_t reserved) override;
  void reserved18() override {}
  void reserved19() override {}
  void reserved20() override {}
  void reserved21() override {}
  int32_t setChequerColours(int32_t first, int32_t second) override;
  int32_t setBackground(const ImageFormat* format, const uint8_t* plane0, const uint8_t* plane1) override;
  void reserved24() override {}
  int32_t setLayerTimingLevel(int32_t level) override;
  int32_t setOverlay(const uint8_t* bgra, int32_t width, int32_t height, int32_t stride) override;
  void reserved27() override {}
  void reserved28() override {}
  const char* getDeviceName() override;
  const PropertyDescriptor* ListProperties(int32_t* count) override;
  bool SetPropertyNumber(const char* name, double value) override;
  bool SetPropertyText(const char* name, const char* value) override;
  bool GetPropertyNumber(const char* name, double* value) override;
  bool GetPropertyText(const char* name, char* buffer, int32_t* size) override;
  uint32_t probeDevices(bool justDeviceList, const char** logs, uint32_t flags) override;
  void terminateProbes() override;
  void reserved37() override {}
  int32_t switchOutputToBitmap(ImageFormat* output) override;
  int32_t runWithAlpha(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                       const ImageFormat* alphaFormat, const uint8_t* alphaPlane, ImageFormat* output) override;

  // Output modes (the contract's codes).
  enum Mode : int32_t { Alpha = 0, ChequerBoard = 1, Blur = 2, Overlay = 3, Bgra = 4, Passthrough = 5 };

 private:
  int32_t Fail(std::string text) {
    error_ = std::move(text);
    return -1;
  }
  // True (with the configured text as the last error) when operation is set to fail.
  bool Fails(const char* operation) { return settings_.Fails(operation, error_); }
  bool Ready(const char* operation);
  int32_t Process(const ImageFormat* input, const uint8_t* plane0, const uint8_t* plane1,
                  const ImageFormat* alphaFormat, const uint8_t* alphaPlane, ImageFormat* output);
  bool Segment(const ImageFormat* alphaFormat, const uint8_t* alphaPlane, const image::Picture& frame,
               image::Mask& mask);
  // The background picture in the frame's space and size.
  const image::Picture& BackgroundFor(const image::Picture& frame);
  void ReportLayerTiming(const std::string& line);

  // Fixed by init.
  std::mutex stateMutex_;  // initialized_ and resourceDirectory_ for the probe thread
  bool initialized_ = false;
  std::string resourceDirectory_;
  Settings settings_;
  EffectsSettings effects_;
  PropertyStore properties_;
  std::string error_;

  // Model and device.
  bool modelLoaded_ = false;
  EffectsModel model_;
  std::vector<EffectsDevice> listed_;  // the last enumeration; DeviceInfo names point into it
  bool enumerated_ = false;
  bool deviceOpen_ = false;
  std::string deviceName_;

  // Output settings.
  int32_t mode_ = Passthrough;
  int32_t fixedWidth_ = 0;
  int32_t fixedHeight_ = 0;
  uint32_t chequerFirst_ = 0xCCCCCC;
  uint32_t chequerSecond_ = 0xE6E6E6;
  int32_t layerTimingLevel_ = 0;
  image::Picture background_;  // copied when set
  bool hasBackground_ = false;
  image::Picture backgroundFitted_;  // background_ in the space and size of the last frame
  bool backgroundFittedValid_ = false;
  image::Overlay overlay_;  // copied when set

  // The last run: its output bytes, and the picture they were written from.
  bool hasOutput_ = false;
  ImageFormat outputFormat_{};
  std::vector<uint8_t> output_;
  image::Picture outputPicture_;  // empty after a pass-through copy
  image::Mask outputAlpha_;
  bool outputHasAlpha_ = false;
  image::Picture frame_, work_;  // reused from run to run
  image::Mask mask_;

  // Device probes.
  std::mutex probeMutex_;
  std::condition_variable probeWake_;
  uint64_t stopGeneration_ = 0;  // terminateProbes counts it up
  std::string probeLogs_;        // text answered by the last probe
};

}  // namespace neuvex::standin
