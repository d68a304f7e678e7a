// LipSyncPipelineJs: faces cut out of video frames and pasted back, audio the
// mouth follows, batches of sixteen frames reworked in place; in latent mode
// faces travel as the library's latent data and audio as encoding contexts
// (FaceEncodingContextJs). The library pipeline is shared with every encoding
// context made from it and lives until the last of them lets go.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "SoundHelpers.h"
#include "pipeline_js.h"
#include "vision_input.h"

class FaceEncodingContextJs;

class LipSyncPipelineJs : public PipelineClass<LipSyncPipelineJs> {
 public:
  using Interface = neuvex::ILipSyncPipeline;
  static constexpr const char* kName = "LipSyncPipelineJs";
  static constexpr napi_type_tag kObjectTag{0x73c1e9a04b2d5f16ULL, 0x9e4a0c7b35d81f62ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::LipSyncPipelineJs;

  // Bytes of the face buffer: 256 x 256 packed RGB.
  static constexpr size_t kFaceBufferBytes = 256 * 256 * 3;
  static constexpr int kFaceSide = 256;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit LipSyncPipelineJs(const Napi::CallbackInfo& info);

  // What close does: drops this object's share of the pipeline and frees the
  // conversion state.
  void Release();

  static const corvia::FormatMapInput* GetFormatMapInput(AVPixelFormat format) {
    return corvia::GetFormatMapInput(format);
  }
  static bool IsImageFormatMatching(const neuvex::ImageFormat& a, const neuvex::ImageFormat& b) {
    return corvia::IsImageFormatMatching(a, b);
  }

 private:
  // Conversion state, freed by close.
  struct Conversions {
    SwsConversion inputConversion;
    std::array<SwsConversion, 16> batchConversions;
    CSoundHelpers::SwrConversion audioConversion;
    SwsConversion batchOutputConversion;
    SwsConversion faceInputConversion;
    SwsConversion frameOutputConversion;
    SwsConversion faceOutputConversion;
  };

  // An "EncodingContext" of a request, read.
  struct ContextArgument {
    neuvex::EncodingContext handle = nullptr;
  };

  Napi::Value ExtractFace(const Napi::CallbackInfo& info);
  Napi::Value ReplaceFace(const Napi::CallbackInfo& info);
  Napi::Value SetNewAudio(const Napi::CallbackInfo& info);
  Napi::Value CreateEncodingContext(const Napi::CallbackInfo& info);
  Napi::Value ProcessBatch16(const Napi::CallbackInfo& info);
  Napi::Value SetLatentMode(const Napi::CallbackInfo& info);
  Napi::Value ExtractFaceLatents(const Napi::CallbackInfo& info);
  Napi::Value ProcessBatchLatents(const Napi::CallbackInfo& info);
  Napi::Value ReplaceFaceLatents(const Napi::CallbackInfo& info);
  Napi::Value DecodeFaceLatents(const Napi::CallbackInfo& info);

  bool Open() const { return lipSync_ != nullptr; }
  // Whether extractFace and replaceFace use the latent layout of the face buffer.
  bool LatentLayout(neuvex::ILipSyncPipeline& pipeline) const;
  // The audio input step of setNewAudio and createEncodingContext: reads the
  // request and converts its audio; frame points to the audio the library gets.
  bool ReadAudioInput(const Napi::CallbackInfo& info, corvia::FramePtr& input, AVFrame*& frame,
                      neuvex::AudioFormat& format, std::string& error);
  // Reads "EncodingContext" of params; error for a value that is no context of
  // this pipeline. Throws for an object that wraps no native object.
  bool ReadContext(Napi::Object params, ContextArgument& context, std::string& error);
  // The opening of the four latent methods; sizes receive the latent sizes.
  bool LatentOpening(const Napi::CallbackInfo& info, Napi::Object& params, std::string& error);
  // The "face" {"result", "resultOffset", "state"} of replaceFaceLatents and
  // decodeFaceLatents, read.
  struct ResultArgument {
    Napi::ArrayBuffer result;
    uint32_t offset = 0;
    Napi::ArrayBuffer state;
  };
  bool ReadResultFace(Napi::Object params, ResultArgument& face, std::string& error);
  // The checks of a result face after the request was read: the offset leaves a
  // whole block inside the result, the state has the latent state size.
  bool CheckResultFace(ResultArgument& face, std::string& error) const;
  // Fails with "Closed" when a getter closed the object, or with "Call
  // setLatentMode first" when one changed the latent sizes from sizes.
  bool StillLatent(int32_t srcSize, int32_t stateSize, std::string& error) const;

  std::shared_ptr<neuvex::ILipSyncPipeline> lipSync_;
  std::unique_ptr<Conversions> conversions_;
  std::array<uint8_t, kFaceBufferBytes> faceBuffer_{};
  int32_t outSrcBufferSize_ = 0;
  int32_t outFaceStateSize_ = 0;
  // Size of one frame's block in the result of processBatchLatents: a sixteenth
  // of what getResultDataSize reported last; 0 until then and after setLatentMode.
  int64_t resultBlockSize_ = 0;
};
