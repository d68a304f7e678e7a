// The video effects engine, the root object of CreateNeuvex.
//
// Its settings file is "neuvex.json" in the resource directory given to init.
#pragma once

#include <string>

#include "common/property_store.h"
#include "common/settings.h"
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

 private:
  int32_t Fail(std::string text) {
    error_ = std::move(text);
    return -1;
  }
  int32_t NotAvailable(const char* operation) {
    return Fail(std::string(operation) + " is not available in this build of the library");
  }

  bool initialized_ = false;
  std::string resourceDirectory_;
  Settings settings_;
  PropertyStore properties_;
  std::string error_;
};

}  // namespace neuvex::standin
