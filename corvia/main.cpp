// Entry of the corvia addon corvia.node: registers corviaJs with the
// environment's AddonData, then the pipeline classes in their order, then local
// speech synthesis. Nothing else is done at load time.
#include <napi.h>

#include "corvia_js.h"
#include "face_encoding_context_js.h"
#include "ggml/ggml_js.h"
#include "lipsync_pipeline_js.h"
#include "module_entry.h"
#include "ocr_pipeline_js.h"
#include "speech_to_text_pipeline_js.h"
#include "streaming_speech_to_text_pipeline_js.h"
#include "tracker_pipeline_js.h"
#include "vad_pipeline_js.h"
#include "voicegen_pipeline_js.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  corviaJs::Init(env, exports);
  // Pipeline classes, in this order: LipSyncPipelineJs, VoiceGenPipelineJs,
  // FaceEncodingContextJs, VadPipelineJs, SpeechToTextPipelineJs,
  // TrackerPipelineJs, OcrPipelineJs, StreamingSpeechToTextPipelineJs.
  LipSyncPipelineJs::Init(env, exports);
  VoiceGenPipelineJs::Init(env, exports);
  FaceEncodingContextJs::Init(env, exports);
  VadPipelineJs::Init(env, exports);
  SpeechToTextPipelineJs::Init(env, exports);
  TrackerPipelineJs::Init(env, exports);
  OcrPipelineJs::Init(env, exports);
  StreamingSpeechToTextPipelineJs::Init(env, exports);
  ggmlJs::Init(env, exports);
  return exports;
}

}  // namespace

PELLIX_RESIDENT_ADDON_MODULE(InitAll)
