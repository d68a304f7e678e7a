// AddonData: the per-environment record of the corvia addon. It keeps a
// persistent reference to the constructor of every class that the addon's
// factory methods create objects of, one slot per class in this order. It is
// the environment's instance data, created when corviaJs is registered and
// deleted when the environment is torn down.
#pragma once

#include <napi.h>

struct AddonData {
  Napi::FunctionReference FaceEncodingContextJs;
  Napi::FunctionReference LipSyncPipelineJs;
  Napi::FunctionReference VoiceGenPipelineJs;
  Napi::FunctionReference VadPipelineJs;
  Napi::FunctionReference SpeechToTextPipelineJs;
  Napi::FunctionReference TrackerPipelineJs;
  Napi::FunctionReference OcrPipelineJs;
  Napi::FunctionReference StreamingSpeechToTextPipelineJs;
  Napi::FunctionReference TtsPipelineJs;

  AddonData() = default;
  AddonData(const AddonData&) = delete;
  AddonData& operator=(const AddonData&) = delete;
  // Deletes the references held, the last slot first and the first slot last.
  ~AddonData();

  // Creates the record and makes it the instance data of env.
  static AddonData* Create(Napi::Env env);
  // The record of env; throws a JavaScript error when there is none.
  static AddonData& Of(Napi::Env env);

  // Keeps a persistent reference (count 1) to constructor in slot, deleting a
  // reference already held there first.
  static void Store(Napi::FunctionReference& slot, const Napi::Function& constructor);
};
