// Entry of the corvia addon corvia.node: registers corviaJs with the
// environment's AddonData, then the pipeline classes in their order, then local
// speech synthesis. Nothing else is done at load time.
#include <napi.h>

#include <exception>

#include "corvia_js.h"
#include "ggml/ggml_js.h"
#include "speech_to_text_pipeline_js.h"
#include "streaming_speech_to_text_pipeline_js.h"
#include "vad_pipeline_js.h"
#include "voicegen_pipeline_js.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  corviaJs::Init(env, exports);
  // Pipeline classes, in this order: LipSyncPipelineJs, VoiceGenPipelineJs,
  // FaceEncodingContextJs, VadPipelineJs, SpeechToTextPipelineJs,
  // TrackerPipelineJs, OcrPipelineJs, StreamingSpeechToTextPipelineJs. The
  // vision classes are not part of this build; their AddonData slots stay empty.
  VoiceGenPipelineJs::Init(env, exports);
  VadPipelineJs::Init(env, exports);
  SpeechToTextPipelineJs::Init(env, exports);
  StreamingSpeechToTextPipelineJs::Init(env, exports);
  ggmlJs::Init(env, exports);
  return exports;
}

// Hands a failure of registration to JavaScript through the C interface only:
// while the environment is being torn down (a worker terminated during load)
// even throwing fails, and nothing may throw out of the entry.
void ThrowQuietly(napi_env env, const Napi::Error* error, const char* message) {
  try {
    if (error != nullptr && !error->IsEmpty()) {
      napi_throw(env, error->Value());
      return;
    }
  } catch (...) {
  }
  napi_throw_error(env, nullptr, message);
}

}  // namespace

NAPI_MODULE_INIT() {
  try {
    return InitAll(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    ThrowQuietly(env, &error, "corvia: registration failed");
  } catch (const std::exception& error) {
    ThrowQuietly(env, nullptr, error.what());
  } catch (...) {
    ThrowQuietly(env, nullptr, "corvia: registration failed");
  }
  return nullptr;
}
