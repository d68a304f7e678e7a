/*
 * Keeps one environment's constructor references: Create attaches the record as instance data, Of
 * fetches it for the create methods, Store fills a slot, and the destructor releases the slots in
 * reverse order.
 */
#include "addon_data.h"

AddonData::~AddonData() {
  Napi::FunctionReference* slots[] = {&FaceEncodingContextJs, &LipSyncPipelineJs, &VoiceGenPipelineJs,
                                      &VadPipelineJs, &SpeechToTextPipelineJs, &TrackerPipelineJs,
                                      &OcrPipelineJs, &StreamingSpeechToTextPipelineJs, &TtsPipelineJs};
  for (auto it = std::rbegin(slots); it != std::rend(slots); ++it) (*it)->Reset();
}

AddonData* AddonData::Create(Napi::Env env) {
  auto* data = new AddonData();
  env.SetInstanceData<AddonData>(data);  // deleted with the environment
  return data;
}

AddonData& AddonData::Of(Napi::Env env) {
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data == nullptr) throw Napi::Error::New(env, "corvia: the addon's per-environment data is missing");
  return *data;
}

void AddonData::Store(Napi::FunctionReference& slot, const Napi::Function& constructor) {
  // Resetting first releases any earlier reference, so storing twice into one slot leaves a single
  // reference.
  slot.Reset();
  slot = Napi::Persistent(constructor);
}
