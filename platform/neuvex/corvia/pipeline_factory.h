// The generative factory, the root object of CreateNeuvexCorvia.
//
// Its settings file is "neuvex.json" in the cache directory it is given; it reads
// it on every setCacheDirectory. Without one it reports the version of the
// library and the processor of this machine as its one device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/settings.h"
#include "corvia/device_record.h"
#include "corvia/pipeline_base.h"
#include "neuvex_interface.h"

namespace neuvex::standin {

class PipelineFactory final : public IPipelineFactory {
 public:
  PipelineFactory() = default;

  int32_t getVersion() override;
  int32_t setCacheDirectory(const char* path, uint32_t option) override;
  const MLDevice* const* getDeviceList(int32_t* count) override;
  const char* getLastError() override { return error_.c_str(); }
  ILipSyncPipeline* createLipSyncPipeline(const MLDevice* device, const char* modelPath) override;
  IVoiceGenPipeline* createVoiceGenPipeline(const MLDevice* device, const char* modelPath) override;
  IVadPipeline* createVadPipeline(const MLDevice* device, const char* modelPath) override;
  ISpeechToTextPipeline* createSpeechToTextPipeline(const MLDevice* device, const char* modelPath) override;
  ITrackerPipeline* createTrackerPipeline(const MLDevice* device, const char* modelPath) override;
  IOcrPipeline* createOcrPipeline(const MLDevice* device, const char* modelPath, uint32_t option) override;
  IStreamingSpeechToTextPipeline* createStreamingSpeechToTextPipeline(const MLDevice* device,
                                                                      const char* modelPath) override;
  IStreamingSpeechToTextPipeline* createWhisperStreamingPipeline(const MLDevice* device, const char* modelPath,
                                                                 IVadPipeline* vad) override;

 private:
  // Checks the device and reads the model of a pipeline of the given kind.
  bool Prepare(const char* operation, const char* kind, const MLDevice* device, const char* modelPath,
               PipelineSetup& setup);

  Settings settings_;
  std::string cacheDirectory_;
  uint32_t cacheOption_ = 0;
  // The list of the last getDeviceList, valid until the next one.
  std::vector<std::unique_ptr<DeviceRecord>> devices_;
  std::vector<const MLDevice*> deviceList_;
  std::string error_;
};

}  // namespace neuvex::standin
