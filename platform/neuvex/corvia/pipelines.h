// The pipelines the factory creates, one file each. A create function may refuse
// a model it cannot work with (null, with error set).
#pragma once

#include <memory>
#include <string>

#include "corvia/pipeline_base.h"

namespace neuvex::standin {

std::unique_ptr<ILipSyncPipeline> CreateLipSyncPipeline(PipelineSetup setup, std::string& error);
std::unique_ptr<IVoiceGenPipeline> CreateVoiceGenPipeline(PipelineSetup setup, std::string& error);
std::unique_ptr<IVadPipeline> CreateVadPipeline(PipelineSetup setup, std::string& error);
std::unique_ptr<ISpeechToTextPipeline> CreateSpeechToTextPipeline(PipelineSetup setup, std::string& error);
std::unique_ptr<ITrackerPipeline> CreateTrackerPipeline(PipelineSetup setup, std::string& error);
std::unique_ptr<IOcrPipeline> CreateOcrPipeline(PipelineSetup setup, std::string& error);
// vad: null for a plain streaming pipeline; otherwise the pipeline owns it.
std::unique_ptr<IStreamingSpeechToTextPipeline> CreateStreamingSpeechToTextPipeline(
    PipelineSetup setup, std::unique_ptr<IVadPipeline> vad, std::string& error);

}  // namespace neuvex::standin
