// LipSyncPipelineJs: faces cut out of video frames and pasted back, audio the
// mouth follows, batches of sixteen frames reworked in place; in latent mode
// faces travel as the library's latent data and audio as encoding contexts
// (FaceEncodingContextJs). The library pipeline is shared with every encoding
// context made from it and lives until the last of them lets go.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "SoundHelpers.h"
#include "face_buffer.h"
#include "pipeline_js.h"
#include "vision_input.h"

class FaceEncodingContextJs;

class LipSyncPipelineJs : public PipelineClass<LipSyncPipelineJs> {
 public:
  using Interface = neuvex::ILipSyncPipeline;
  static constexpr const char* kName = "LipSyncPipelineJs";
  static constexpr napi_type_tag kObjectTag{0x73c1e9a04b2d5f16ULL, 0x9e4a0c7b35d81f62ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::LipSyncPipelineJs;

  static constexpr int kFaceSide = corvia::FaceBuffer::kSide;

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

  // The audio of setNewAudio and createEncodingContext, read and converted.
  struct AudioArgument {
    corvia::FramePtr input;        // the request's audio
    AVFrame* frame = nullptr;      // the audio the library gets: input or the conversion's frame
    neuvex::AudioFormat format{};  // frame's format for the library
  };

  // The latent sizes when a latent method began.
  struct LatentSizes {
    int32_t src = 0;    // outSrcBufferSize_
    int32_t state = 0;  // outFaceStateSize_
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
  // The opening and the audio input step of setNewAudio and
  // createEncodingContext: "Closed", reads the request, "Closed" again when a
  // getter closed this object, then converts the audio.
  bool ReadAudioInput(const Napi::CallbackInfo& info, AudioArgument& audio, std::string& error);
  // Reads "EncodingContext" of params; error for a value that is no context of
  // this pipeline. Throws for an object that wraps no native object.
  bool ReadContext(Napi::Object params, ContextArgument& context, std::string& error);
  // The opening of the four latent methods; sizes receive the latent sizes.
  bool LatentOpening(const Napi::CallbackInfo& info, Napi::Object& params, LatentSizes& sizes, std::string& error);
  // The same, then the first steps of the frame input step.
  bool LatentOpening(const Napi::CallbackInfo& info, Napi::Object& params, LatentSizes& sizes,
                     corvia::VideoInput& video, std::string& error);
  // The "face" {"result", "resultOffset", "state"} of replaceFaceLatents and
  // decodeFaceLatents, read.
  struct ResultArgument {
    Napi::ArrayBuffer result;
    uint32_t offset = 0;
    Napi::ArrayBuffer state;
  };
  // Reads them and checks the state's length; the offset is checked later.
  bool ReadResultFace(Napi::Object params, ResultArgument& face, std::string& error);
  // The state has the latent state size.
  bool CheckStateLength(ResultArgument& face, std::string& error) const;
  // The checks of a result face once every JavaScript value of the request was
  // read: the state's length, then that the offset leaves a whole block of the
  // current latent mode (from the library's getResultDataSize) inside the result.
  bool CheckResultFace(neuvex::ILipSyncPipeline& pipeline, const LatentSizes& sizes, ResultArgument& face,
                       std::string& error);
  // A result size the library reported holds a block per frame; error otherwise.
  static bool CheckResultSize(int32_t size, std::string& error);
  // The pipeline for the library calls once every JavaScript value of a latent
  // request was read; null with "Closed" when a getter closed the object, or
  // with "Latent mode changed while the request was read" when one changed the
  // latent sizes from sizes.
  std::shared_ptr<neuvex::ILipSyncPipeline> StillLatent(const LatentSizes& sizes, std::string& error) const;

  // A frame over memory the caller owns (no buffer reference), full range.
  static corvia::FramePtr PictureOver(Napi::Env env, uint8_t* data, AVPixelFormat format, int width, int height,
                                      int stride, int64_t pts);
  // The last steps of a face picture handed out: faceOutputConversion converts
  // source into output, a picture over data ("Output face - "); then output is
  // written into a new frame object, video ("Store face video frame - "),
  // which may run JavaScript.
  bool OutputFace(AVFrame& source, AVFrame& output, Napi::ArrayBuffer& data, Napi::Object& video,
                  std::string& error);
  // {"result": true, "description": "", "face": {entries, in order}}.
  static Napi::Object FaceAnswer(Napi::Env env, std::initializer_list<std::pair<const char*, Napi::Value>> entries);

  std::shared_ptr<neuvex::ILipSyncPipeline> lipSync_;
  std::unique_ptr<Conversions> conversions_;
  corvia::FaceBuffer faceBuffer_;
  int32_t outSrcBufferSize_ = 0;
  int32_t outFaceStateSize_ = 0;
  // Size of one frame's block in a result of the current latent mode: a sixteenth
  // of what getResultDataSize reports for the mode; 0 until asked for, and again
  // after setLatentMode.
  int64_t resultBlockSize_ = 0;
};
