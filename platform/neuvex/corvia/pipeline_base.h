// What every pipeline of the library shares: the device it runs on (its own copy
// of the factory's record, so it outlives the factory), its version, its last
// error and its properties, all set up from its model file. Test-only
// "contractFaults" of a model: "nullDevice" (getDevice answers null) and
// "nullPropertyList" (ListProperties answers its count with no array).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/property_store.h"
#include "common/settings.h"
#include "corvia/device_record.h"
#include "corvia/speech_audio.h"
#include "neuvex_interface.h"

namespace neuvex::standin {

// What the factory hands a pipeline it creates.
struct PipelineSetup {
  DeviceRecord device;
  int32_t version;
  std::string modelPath;
  Settings model;  // the model file: version, properties, failures and the pipeline's own keys
  uint32_t option = 0;  // createOcrPipeline's option, 0 elsewhere
};

template <class Interface>
class PipelineBase : public Interface {
 public:
  explicit PipelineBase(PipelineSetup setup)
      : device_(std::move(setup.device)),
        version_(setup.version),
        modelPath_(std::move(setup.modelPath)),
        model_(std::move(setup.model)),
        option_(setup.option) {
    for (const PropertyDefinition& property : model_.properties) properties_.Define(property);
  }

  int32_t getVersion() override { return version_; }
  const char* getLastError() override { return error_.c_str(); }
  const MLDevice* getDevice() override { return FaultFlag(model_, "nullDevice") ? nullptr : device_.record(); }

  const PropertyDescriptor* ListProperties(int32_t* count) override {
    if (model_.Fails("ListProperties", error_)) {
      if (count != nullptr) *count = 0;
      return nullptr;
    }
    const PropertyDescriptor* list = properties_.List(count);
    return FaultFlag(model_, "nullPropertyList") ? nullptr : list;
  }
  bool SetPropertyNumber(const char* name, double value) override {
    return !model_.Fails("SetPropertyNumber", error_) && properties_.SetNumber(name, value, error_);
  }
  bool SetPropertyText(const char* name, const char* value) override {
    return !model_.Fails("SetPropertyText", error_) && properties_.SetText(name, value, error_);
  }
  bool GetPropertyNumber(const char* name, double* value) override {
    return !model_.Fails("GetPropertyNumber", error_) && properties_.GetNumber(name, value, error_);
  }
  bool GetPropertyText(const char* name, char* buffer, int32_t* size) override {
    return !model_.Fails("GetPropertyText", error_) && properties_.GetText(name, buffer, size, error_);
  }

 protected:
  // Records a failure; answers the failure code of int operations.
  int32_t Fail(std::string text) {
    error_ = std::move(text);
    return -1;
  }
  // True, with the error set, when the model file says operation fails.
  bool FailsByModel(const char* operation) { return model_.Fails(operation, error_); }
  // For operations whose work this build does not do.
  int32_t NotAvailable(const char* operation) {
    return Fail(std::string(operation) + " is not available in this build of the library");
  }

  DeviceRecord device_;
  int32_t version_;
  std::string modelPath_;
  Settings model_;
  uint32_t option_;
  PropertyStore properties_;
  std::string error_;
};

}  // namespace neuvex::standin
