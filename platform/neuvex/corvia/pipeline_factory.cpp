/*
 * Holds the settings read from the cache directory's settings file and answers version, device
 * list and pipeline creation from them, keeping the text of the last failure for getLastError.
 * Each getDeviceList rebuilds the owned device records and the pointer array it hands out, so
 * pointers from an earlier call stop being valid. Every create operation goes through Prepare,
 * which accepts only a pointer from the current list and a model file whose "pipeline" key names
 * the wanted kind. Prepare then copies the device record into the setup, so the pipeline keeps no
 * link to the list.
 */
#include "corvia/pipeline_factory.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/version.h"
#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace fs = std::filesystem;

// A settings file's version wins; Prepare also falls back to this for a model without its own
// version.
int32_t PipelineFactory::getVersion() { return settings_.version.value_or(kLibraryVersion); }

int32_t PipelineFactory::setCacheDirectory(const char* path, uint32_t option) {
  if (path == nullptr || *path == '\0') {
    error_ = "No cache directory given";
    return -1;
  }
  std::error_code ec;
  // Success is judged by is_directory below, so ec only adds detail to the failure message.
  fs::create_directories(path, ec);
  std::error_code statError;
  if (!fs::is_directory(path, statError)) {
    error_ = std::string("Could not create cache directory ") + path + (ec ? ": " + ec.message() : "");
    return -1;
  }
  // Read into a local and moved in only at the end, so any failure leaves the previous settings,
  // directory and option in place.
  Settings settings;
  const fs::path file = fs::path(path) / kSettingsFileName;
  // No settings file leaves default Settings (library version, host processor); an error while
  // checking existence also counts as no file.
  if (fs::exists(file, statError) && !ReadSettingsFile(file.string(), settings, error_)) return -1;
  // Checked on the new settings, so a settings file can make its own loading fail.
  if (settings.Fails("setCacheDirectory", error_)) return -1;
  settings_ = std::move(settings);
  cacheDirectory_ = path;
  cacheOption_ = option;
  return 0;
}

const MLDevice* const* PipelineFactory::getDeviceList(int32_t* count) {
  if (count == nullptr) {
    error_ = "No place given for the device count";
    return nullptr;
  }
  *count = 0;
  // Cleared before any failure, so even a failing call invalidates the pointers of the last list
  // and Prepare rejects them.
  deviceList_.clear();
  devices_.clear();
  if (settings_.Fails("getDeviceList", error_)) return nullptr;
  if (settings_.devices) {
    for (const DeviceDefinition& device : *settings_.devices) devices_.push_back(std::make_unique<DeviceRecord>(device));
  } else {
    // The host processor stands in only when the settings have no device list; an empty list in
    // the file gives no devices.
    devices_.push_back(std::make_unique<DeviceRecord>(DeviceRecord::HostCpu()));
  }
  // Test-only breaches of the contract.
  if (FaultFlag(settings_, "nullDescriptions"))
    for (auto& device : devices_) device->DropDescription();
  const bool nullRecords = FaultFlag(settings_, "nullRecords");
  // With nullRecords the array keeps one entry per device, all null, and the count still counts
  // them.
  for (const auto& device : devices_) deviceList_.push_back(nullRecords ? nullptr : device->record());
  *count = static_cast<int32_t>(deviceList_.size());
  // Never more than the list holds.
  if (std::optional<double> faulty = FaultNumber(settings_, "deviceCount"); faulty && *faulty < *count)
    *count = static_cast<int32_t>(*faulty);
  // An empty list answers null with a count of 0; the deviceCount fault can only lower the count,
  // and a NaN fails the comparison and is ignored.
  return deviceList_.empty() ? nullptr : deviceList_.data();
}

bool PipelineFactory::Prepare(const char* operation, const char* kind, const MLDevice* device,
                              const char* modelPath, PipelineSetup& setup) {
  // Checks run in a fixed order: device, list membership, model path, model file, kind, then a
  // failure the settings configure for this operation.
  if (device == nullptr) {
    error_ = "No device given";
    return false;
  }
  // Only a record of the current list is known to be valid.
  if (std::find(deviceList_.begin(), deviceList_.end(), device) == deviceList_.end()) {
    error_ = "The device is not one of the current device list";
    return false;
  }
  if (modelPath == nullptr || *modelPath == '\0') {
    error_ = "No model given";
    return false;
  }
  Settings model;
  if (!ReadSettingsFile(modelPath, model, error_)) return false;
  auto declared = model.document.find("pipeline");
  // For example, a model with "pipeline": "vad" asked for as "ocr" fails with "Model m is not a
  // ocr model but a vad model".
  if (declared == model.document.end() || !declared->is_string() || declared->get<std::string>() != kind) {
    error_ = std::string("Model ") + modelPath + " is not a " + kind + " model";
    if (declared != model.document.end() && declared->is_string())
      error_ += " but a " + declared->get<std::string>() + " model";
    return false;
  }
  if (settings_.Fails(operation, error_)) return false;
  setup.version = model.version.value_or(getVersion());
  setup.modelPath = modelPath;
  setup.model = std::move(model);
  // A copy, so the pipeline outlives the next getDeviceList and the factory itself.
  setup.device = DeviceRecord(*device);
  return true;
}

namespace {

// A setup before Prepare fills it.
PipelineSetup EmptySetup() { return PipelineSetup{DeviceRecord(DeviceDefinition{}), 0, {}, {}, 0}; }

}  // namespace

// One create operation: prepare, then hand over to the pipeline's own file.
#define NEUVEX_CREATE(Interface, Operation, Kind, Create)                 \
  Interface* PipelineFactory::Operation(const MLDevice* device, const char* modelPath) { \
    PipelineSetup setup = EmptySetup();                                    \
    if (!Prepare(#Operation, Kind, device, modelPath, setup)) return nullptr; \
    return Create(std::move(setup), error_).release();                     \
  }

// Each generated operation answers null with error_ set when Prepare or the pipeline's create
// function refuses; otherwise the caller owns the released pipeline.
NEUVEX_CREATE(ILipSyncPipeline, createLipSyncPipeline, "lipSync", CreateLipSyncPipeline)
NEUVEX_CREATE(IVoiceGenPipeline, createVoiceGenPipeline, "voiceGen", CreateVoiceGenPipeline)
NEUVEX_CREATE(IVadPipeline, createVadPipeline, "vad", CreateVadPipeline)
NEUVEX_CREATE(ISpeechToTextPipeline, createSpeechToTextPipeline, "speechToText", CreateSpeechToTextPipeline)
NEUVEX_CREATE(ITrackerPipeline, createTrackerPipeline, "tracker", CreateTrackerPipeline)

#undef NEUVEX_CREATE

IOcrPipeline* PipelineFactory::createOcrPipeline(const MLDevice* device, const char* modelPath, uint32_t option) {
  PipelineSetup setup = EmptySetup();
  if (!Prepare("createOcrPipeline", "ocr", device, modelPath, setup)) return nullptr;
  // Only the OCR pipeline gets the caller's option; other setups keep 0.
  setup.option = option;
  return CreateOcrPipeline(std::move(setup), error_).release();
}

IStreamingSpeechToTextPipeline* PipelineFactory::createStreamingSpeechToTextPipeline(const MLDevice* device,
                                                                                     const char* modelPath) {
  PipelineSetup setup = EmptySetup();
  if (!Prepare("createStreamingSpeechToTextPipeline", "streamingSpeechToText", device, modelPath, setup))
    return nullptr;
  // A null voice activity pipeline makes a plain streaming pipeline without a gate.
  return CreateStreamingSpeechToTextPipeline(std::move(setup), nullptr, error_).release();
}

IStreamingSpeechToTextPipeline* PipelineFactory::createWhisperStreamingPipeline(const MLDevice* device,
                                                                                const char* modelPath,
                                                                                IVadPipeline* vad) {
  // The voice activity pipeline is ours in every case: deleted on any failure.
  std::unique_ptr<IVadPipeline> taken(vad);
  // Returning here or after a failed Prepare deletes the caller's pipeline through taken.
  if (!taken) {
    error_ = "No voice activity pipeline given";
    return nullptr;
  }
  PipelineSetup setup = EmptySetup();
  if (!Prepare("createWhisperStreamingPipeline", "streamingSpeechToText", device, modelPath, setup))
    return nullptr;
  // On success the streaming pipeline takes ownership of the voice activity pipeline.
  return CreateStreamingSpeechToTextPipeline(std::move(setup), std::move(taken), error_).release();
}

}  // namespace neuvex::standin
