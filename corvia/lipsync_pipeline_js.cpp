/*
 * Binds one library lip-sync pipeline to JavaScript: extracting and replacing a face in a frame,
 * feeding audio, making encoding contexts and processing 16-frame batches, next to the latent
 * methods that Init also registers. Each request method first reads every JavaScript value and
 * only records what it would refuse. It then checks Open() again, because that JavaScript may have
 * closed the pipeline, and copies lipSync_ so that the pipeline outlives the call. Next it
 * converts the input frame, and only then refuses recorded errors and calls the library.
 * conversions_ holds the converters reused across calls, and faceBuffer_ carries the face picture
 * between the library and those converters.
 */
#include "lipsync_pipeline_js.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

#include "face_encoding_context_js.h"
#include "module_helpers.h"

using corvia::Refusal;

namespace {

// Largest face state taken from the library.
constexpr int64_t kMaxStateBytes = int64_t{1} << 26;

// A frame over memory the caller owns (no buffer reference).
corvia::FramePtr PictureOver(Napi::Env env, uint8_t* data, AVPixelFormat format, int width, int height, int stride,
                             int64_t pts) {
  // Only data[0] and linesize[0] are set, so this fits single-plane packed formats only. The
  // memory must outlive the frame's use.
  corvia::FramePtr frame = corvia::NewFrame(env);
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->data[0] = data;
  frame->linesize[0] = stride;
  frame->color_range = AVCOL_RANGE_JPEG;
  frame->pts = pts;
  return frame;
}

// The face state size the library reports, or the refusal of a size no state can have.
bool FaceStateSize(neuvex::ILipSyncPipeline& pipeline, int32_t& size, std::string& error) {
  // A size of 0, a negative size, or one above kMaxStateBytes is refused, and the reported number
  // appears in the text. For example, 0 gives "a face state of 0 bytes".
  size = pipeline.getFaceStateSize();
  if (size >= 1 && size <= kMaxStateBytes) return true;
  error = "getFaceStateSize - the library reported a face state of " + std::to_string(size) + " bytes";
  return false;
}

}  // namespace

// Maps each JavaScript method name to its member. The latent methods are defined in
// lipsync_latent_js.cpp.
void LipSyncPipelineJs::Init(Napi::Env env, Napi::Object exports) {
  Register(env, exports,
           {{"extractFace", &LipSyncPipelineJs::ExtractFace},
            {"replaceFace", &LipSyncPipelineJs::ReplaceFace},
            {"setNewAudio", &LipSyncPipelineJs::SetNewAudio},
            {"createEncodingContext", &LipSyncPipelineJs::CreateEncodingContext},
            {"processBatch16", &LipSyncPipelineJs::ProcessBatch16},
            {"setLatentMode", &LipSyncPipelineJs::SetLatentMode},
            {"extractFaceLatents", &LipSyncPipelineJs::ExtractFaceLatents},
            {"processBatchLatents", &LipSyncPipelineJs::ProcessBatchLatents},
            {"replaceFaceLatents", &LipSyncPipelineJs::ReplaceFaceLatents},
            {"decodeFaceLatents", &LipSyncPipelineJs::DecodeFaceLatents}});
}

// TakeOver(info) supplies the library pipeline, and pipeline_ is set to the same object as a plain
// pointer for the base class.
LipSyncPipelineJs::LipSyncPipelineJs(const Napi::CallbackInfo& info)
    : PipelineClass(info), lipSync_(TakeOver(info)), conversions_(std::make_unique<Conversions>()) {
  pipeline_ = lipSync_.get();
}

// Only this object's references are dropped. The library pipeline itself lives on while an
// encoding context still holds a copy.
void LipSyncPipelineJs::Release() {
  pipeline_ = nullptr;
  lipSync_.reset();  // the library pipeline goes once no encoding context holds it either
  conversions_.reset();
}

// A property that cannot be read counts as the regular layout.
bool LipSyncPipelineJs::LatentLayout(neuvex::ILipSyncPipeline& pipeline) const {
  double value = 0;
  return pipeline.GetPropertyNumber("latentSpaceIo", &value) && value != 0;  // NaN counts as not 0
}

// ---------------------------------------------------------------------------
// extractFace

Napi::Value LipSyncPipelineJs::ExtractFace(const Napi::CallbackInfo& info) {
  // Converts the frame, lets the library write the face into faceBuffer_ and a new state buffer,
  // then converts the face into "face.data" or a buffer that ReallocArrayBuffer provides, in
  // "face.pixelFormat".
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  if (!corvia::OpenVideoRequest(info, Open(), params, video, error)) return Refusal(env, error);

  // "face", refused only after the frame was converted.
  std::string faceError;
  Napi::ArrayBuffer faceData;
  // Used when "face" or its "pixelFormat" is absent, and ignored in the latent layout.
  std::string faceFormat = "I420";
  // Read errors are only recorded, and "pixelFormat" is read only when "data" raised no error.
  if (std::optional<Napi::Value> face = corvia::Lookup(params, "face")) {
    Napi::Object object = face->ToObject();  // null or undefined throws
    std::optional<Napi::Value> data, format;
    if (corvia::ReadOptionalKey(object, "Face object", "data", corvia::KeyType::kArrayBuffer, data, faceError) &&
        corvia::ReadOptionalKey(object, "Face object", "pixelFormat", corvia::KeyType::kString, format, faceError)) {
      if (data) faceData = data->As<Napi::ArrayBuffer>();
      if (format) faceFormat = format->As<Napi::String>().Utf8Value();
    }
  }

  // Every JavaScript value has been read.
  if (!Open()) return Refusal(env, "Closed");
  // The copy keeps the library pipeline alive through the library calls below.
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = lipSync_;
  Conversions& conversions = *conversions_;
  // The frame is converted before a "face" error is refused.
  if (!corvia::ConvertVideo(video, conversions.inputConversion, error)) return Refusal(env, error);
  if (!faceError.empty()) return Refusal(env, faceError);

  // The layout decides the shape of faceBuffer_. A latent face is a 64x32 RGBA64LE picture with
  // 512-byte rows, because 64 pixels times 8 bytes is 512. A regular face is a kFaceSide square of
  // RGB24 with kFaceSide*3-byte rows.
  const bool latent = LatentLayout(*pipeline);
  int32_t stateSize = 0;
  if (!FaceStateSize(*pipeline, stateSize, error)) return Refusal(env, error);
  // A new state buffer is made on every call, at the size the library reports now.
  Napi::ArrayBuffer state = Napi::ArrayBuffer::New(env, static_cast<size_t>(stateSize));
  if (pipeline->extractFace(&video.format, video.pixels(), faceBuffer_.data(), static_cast<uint8_t*>(state.Data())) !=
      0)
    return Refusal(env, corvia::LibraryFailure("extractFace - ", *pipeline));

  // The face buffer as a picture, and the picture handed out.
  const int64_t pts = video.frame->pts;
  // The frame's pts is carried onto both face pictures.
  corvia::FramePtr source =
      latent ? PictureOver(env, faceBuffer_.data(), AV_PIX_FMT_RGBA64LE, 64, 32, 512, pts)
             : PictureOver(env, faceBuffer_.data(), AV_PIX_FMT_RGB24, kFaceSide, kFaceSide, kFaceSide * 3, pts);
  // In the latent layout the caller's "pixelFormat" is not used: the face is handed out as 64x32
  // RGBA64LE.
  AVPixelFormat format = AV_PIX_FMT_RGBA64LE;
  int width = 64, height = 32;
  if (!latent) {
    // A name that FormatToFF does not know gives AV_PIX_FMT_NONE and is refused here, after the
    // library call.
    format = CFrameHelpers::FormatToFF(faceFormat.c_str());
    if (format == AV_PIX_FMT_NONE) return Refusal(env, "Face object has invalid 'pixelFormat' field");
    width = height = kFaceSide;
  }
  // Alignment 1 packs the rows without padding. For example, RGBA64LE at 64x32 needs 16384 bytes.
  const int size = av_image_get_buffer_size(format, width, height, 1);
  if (size < 0) return Refusal(env, "Unable to get output face frame buffer size " + std::to_string(size));
  // The buffer gets 64 spare bytes beyond the picture.
  if (!ReallocArrayBuffer(info, faceData, static_cast<size_t>(size) + 64))
    return Refusal(env, "Output face data allocation failed/conv");
  corvia::FramePtr output = corvia::NewFrame(env);
  output->format = format;
  output->width = width;
  output->height = height;
  output->color_range = AVCOL_RANGE_JPEG;
  output->pts = pts;
  // The planes of output point into faceData, so the conversion writes straight into the
  // ArrayBuffer.
  const int filled = av_image_fill_arrays(output->data, output->linesize, static_cast<uint8_t*>(faceData.Data()),
                                          format, width, height, 1);
  if (filled < 0) return Refusal(env, "Unable to set output face frame buffer " + std::to_string(filled));
  std::string reason;
  if (!conversions.faceOutputConversion.Convert(source.get(), output.get(), reason))
    return Refusal(env, "Output face - " + reason);

  // The last native work is done; what follows may run JavaScript.
  Napi::Object faceVideo = Napi::Object::New(env);
  // StoreFrame builds the JavaScript frame object over faceData.
  if (!CFrameHelpers::StoreFrame(*output, faceVideo, faceData, reason))
    return Refusal(env, "Store face video frame - " + reason);
  Napi::Object face = Napi::Object::New(env);
  face.Set("video", faceVideo);
  face.Set("state", state);
  Napi::Object answer = corvia::ResultObject(env, true, "");
  answer.Set("face", face);
  return answer;
}

// ---------------------------------------------------------------------------
// replaceFace

Napi::Value LipSyncPipelineJs::ReplaceFace(const Napi::CallbackInfo& info) {
  // Converts the frame, converts the caller's face picture into faceBuffer_, checks the state,
  // lets the library paint the face into the frame, then writes the frame back.
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  corvia::VideoInput video;
  if (!corvia::OpenVideoRequest(info, Open(), params, video, error)) return Refusal(env, error);

  // "face" and its picture, refused after the frame was converted; "state",
  // refused after the face picture was converted.
  std::string faceError, stateError;
  corvia::FramePtr facePicture;
  HeldArrayBuffer faceData;
  Napi::ArrayBuffer state;
  Napi::Value face, picture, stateValue;
  // "face" and "face.video" are required. ReadHeldFrame keeps the picture's ArrayBuffer so that a
  // later detach or resize can be seen.
  if (corvia::ReadKey(params, "Params object", "face", corvia::KeyType::kObject, face, faceError)) {
    Napi::Object object = face.As<Napi::Object>();
    if (corvia::ReadKey(object, "Face object", "video", corvia::KeyType::kObject, picture, faceError)) {
      facePicture = corvia::NewFrame(env);
      std::string reason;
      if (!corvia::ReadHeldFrame(*facePicture, picture.As<Napi::Object>(), faceData, reason))
        faceError = "Parsing face video frame - " + reason;
    }
    // "state" is read only when the face picture raised no error.
    if (faceError.empty() &&
        corvia::ReadKey(object, "Face object", "state", corvia::KeyType::kArrayBuffer, stateValue, stateError))
      state = stateValue.As<Napi::ArrayBuffer>();
  }

  // Every JavaScript value has been read.
  if (!Open()) return Refusal(env, "Closed");
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = lipSync_;
  Conversions& conversions = *conversions_;
  if (!corvia::ConvertVideo(video, conversions.inputConversion, error)) return Refusal(env, error);
  // facePicture is set whenever faceError is empty, so it can be dereferenced below.
  if (!faceError.empty()) return Refusal(env, faceError);

  // The picture's format must match the library's layout. For example, a latent pipeline refuses
  // an I420 picture, and a regular pipeline refuses an RGBA64LE one.
  const bool latent = LatentLayout(*pipeline);
  const bool latentPicture = facePicture->format == AV_PIX_FMT_RGBA64LE;
  if (latent != latentPicture)
    return Refusal(env, std::string("Frame must use ") + (latent ? "latentSpaceIo" : "regular video") + " format.");
  // 32x32 is accepted as the first half of the 64x32 latent picture.
  if (latent && !((facePicture->width == 64 || facePicture->width == 32) && facePicture->height == 32))
    return Refusal(env, "latentSpaceIo frame resolution must be 64x32 or 32x32 (first half).");

  // The face buffer changes from here on, even when a later step fails.
  if (!faceData.Unchanged())
    return Refusal(env, std::string("Parsing face video frame - ") + CFrameHelpers::kDataChanged);
  // A latent target keeps the picture's size, with rows of width*8 bytes, so 64 gives 512. A
  // regular target is always the kFaceSide RGB24 square.
  corvia::FramePtr target = latent ? PictureOver(env, faceBuffer_.data(), AV_PIX_FMT_RGBA64LE, facePicture->width,
                                                 facePicture->height, facePicture->width * 8, facePicture->pts)
                                   : PictureOver(env, faceBuffer_.data(), AV_PIX_FMT_RGB24, kFaceSide, kFaceSide,
                                                 kFaceSide * 3, facePicture->pts);
  std::string reason;
  // The conversion scales or converts the caller's picture into faceBuffer_.
  if (!conversions.faceInputConversion.Convert(facePicture.get(), target.get(), reason))
    return Refusal(env, "Input face - " + reason);

  // State errors are refused only after the face picture was converted.
  if (!stateError.empty()) return Refusal(env, stateError);
  int32_t stateSize = 0;
  if (!FaceStateSize(*pipeline, stateSize, error)) return Refusal(env, error);
  // The length must equal the library's current state size exactly.
  if (state.ByteLength() != static_cast<size_t>(stateSize))
    return Refusal(env, "Face object 'state' field array buffer has incorrect length (expected " +
                            std::to_string(stateSize) + ")");
  if (pipeline->replaceFace(&video.format, video.pixels(), faceBuffer_.data(),
                            static_cast<const uint8_t*>(state.Data())) != 0)
    return Refusal(env, corvia::LibraryFailure("replaceFace - ", *pipeline));
  // The frame changed by the library goes back into the caller's frame through
  // frameOutputConversion.
  if (!corvia::WriteBack(video, conversions.frameOutputConversion, "Output - ", error)) return Refusal(env, error);
  return corvia::ResultObject(env, true, "");
}

// ---------------------------------------------------------------------------
// Audio: setNewAudio and createEncodingContext

bool LipSyncPipelineJs::ReadAudioInput(const Napi::CallbackInfo& info, corvia::FramePtr& input, AVFrame*& frame,
                                       neuvex::AudioFormat& format, std::string& error) {
  // ReadAudioRequest may run JavaScript, so Open() is checked only after it.
  input = corvia::NewFrame(info.Env());
  if (!corvia::ReadAudioRequest(info, *input, error)) return false;
  // Every JavaScript value has been read; no more runs until the library call.
  if (!Open()) {
    error = "Closed";
    return false;
  }
  frame = input.get();
  // Mono audio in a sample format the library takes goes as it is; anything
  // else becomes mono 32-bit float. The rate is kept.
  const AVSampleFormat sampleFormat = static_cast<AVSampleFormat>(frame->format);
  const bool mono = CSoundHelpers::FrameLayout(*frame) == AV_CH_LAYOUT_MONO;
  const bool taken = sampleFormat == AV_SAMPLE_FMT_U8 || sampleFormat == AV_SAMPLE_FMT_S16 ||
                     sampleFormat == AV_SAMPLE_FMT_FLT || sampleFormat == AV_SAMPLE_FMT_U8P ||
                     sampleFormat == AV_SAMPLE_FMT_S16P || sampleFormat == AV_SAMPLE_FMT_FLTP;
  const AVSampleFormat target = mono && taken ? sampleFormat : AV_SAMPLE_FMT_FLT;
  size_t size = 0;
  std::string reason;
  if (!CSoundHelpers::ConvAudio(frame, size, target, AV_CH_LAYOUT_MONO, frame->sample_rate,
                                conversions_->audioConversion, reason)) {
    error = "Convert audio frame - " + reason;
    return false;
  }
  // The format is filled from frame as it stands after the conversion.
  if (!CSoundHelpers::FillNeuvexAudioFormat(format, frame, reason)) {
    error = "Fill audio format - " + reason;
    return false;
  }
  return true;
}

// The audio is mono after ReadAudioInput, so data[0] holds every sample even for a planar format.
Napi::Value LipSyncPipelineJs::SetNewAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!Open()) return Refusal(env, "Closed");
  corvia::FramePtr input;
  AVFrame* frame = nullptr;
  neuvex::AudioFormat format{};
  std::string error;
  if (!ReadAudioInput(info, input, frame, format, error)) return Refusal(env, error);
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = lipSync_;
  // The library reports in validFrameCount how many frames the audio covers, and that value is
  // answered as "ValidFrameCount".
  int32_t validFrameCount = 0;
  if (pipeline->setNewAudio(&format, frame->data[0], &validFrameCount) != 0)
    return Refusal(env, corvia::LibraryFailure("setNewAudio - ", *pipeline));
  Napi::Object answer = corvia::ResultObject(env, true, "");
  answer.Set("ValidFrameCount", validFrameCount);
  return answer;
}

// The hand-over record keeps a copy of lipSync_. The context made from it therefore keeps the
// library pipeline alive after this object is released, and ReadContext can match the context to
// its pipeline.
Napi::Value LipSyncPipelineJs::CreateEncodingContext(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!Open()) return Refusal(env, "Closed");
  corvia::FramePtr input;
  AVFrame* frame = nullptr;
  neuvex::AudioFormat format{};
  std::string error;
  if (!ReadAudioInput(info, input, frame, format, error)) return Refusal(env, error);
  FaceEncodingContextJs::HandOver handOver;
  handOver.pipeline = lipSync_;
  if (handOver.pipeline->createEncodingContext(&format, frame->data[0], &handOver.validFrameCount, &handOver.context) !=
      0) {
    // Clearing the pointer stops the hand-over record from releasing a context that the failed
    // call may have left in it.
    handOver.context = nullptr;  // nothing was made
    return Refusal(env, corvia::LibraryFailure("createEncodingContext - ", *handOver.pipeline));
  }
  // The count is read before FaceEncodingContextJs::New takes the hand-over record.
  const int32_t validFrameCount = handOver.validFrameCount;
  // A context the object did not take is released with the hand-over record.
  Napi::Object context = FaceEncodingContextJs::New(env, handOver);
  Napi::Object answer = corvia::ResultObject(env, true, "");
  answer.Set("ValidFrameCount", validFrameCount);
  answer.Set("EncodingContext", context);
  return answer;
}

// ---------------------------------------------------------------------------
// processBatch16

bool LipSyncPipelineJs::ReadContext(Napi::Object params, ContextArgument& context, std::string& error) {
  std::optional<Napi::Value> value;
  if (!corvia::ReadOptionalKey(params, "Params object", "EncodingContext", corvia::KeyType::kObject, value, error))
    return false;
  if (!value) return true;
  // An object that FromValue does not recognise is unwrapped once more. If napi_unwrap fails, the
  // pending Node-API error is thrown. If it succeeds, the object belongs to another wrapped class
  // and is refused with the text below.
  FaceEncodingContextJs* object = FaceEncodingContextJs::FromValue(*value);
  if (object == nullptr) {
    void* wrapped = nullptr;
    if (napi_unwrap(params.Env(), *value, &wrapped) != napi_ok) throw Napi::Error::New(params.Env());
    error = "Params object 'EncodingContext' field is not a FaceEncodingContextJs object";
    return false;
  }
  // A context that was closed is used as if none had been given.
  if (object->Handle() == nullptr || !object->Pipeline()) return true;  // closed: as no context
  // Contexts are matched by their shared pipeline, so a context made by another lip-sync pipeline
  // is refused.
  if (object->Pipeline() != lipSync_) {
    error = "Params object 'EncodingContext' field was made by another lip-sync pipeline";
    return false;
  }
  context.handle = object->Handle();
  return true;
}

// Converts 16 frames, checks that they match, runs the library batch over them with an optional
// encoding context, and writes each frame back.
Napi::Value LipSyncPipelineJs::ProcessBatch16(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  std::string error;
  if (!corvia::Opening(info, Open(), params, error)) return Refusal(env, error);
  Napi::Value videoValue;
  if (!corvia::ReadKey(params, "Params object", "video", corvia::KeyType::kArray, videoValue, error))
    return Refusal(env, error);
  Napi::Array array = videoValue.As<Napi::Array>();
  if (array.Length() != 16) return Refusal(env, "Params object 'video' field is not an array with 16 elements");

  std::array<corvia::VideoInput, 16> frames;
  // Each element is read in turn. A getter may run during any read, which is why each frame's
  // buffer is held.
  for (uint32_t i = 0; i < 16; ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsObject())
      return Refusal(env, "Params object 'video' field array element " + std::to_string(i) + " is not an object");
    frames[i].frame = corvia::NewFrame(env);
    std::string reason;
    if (!corvia::ReadHeldFrame(*frames[i].frame, element.As<Napi::Object>(), frames[i].data, reason))
      return Refusal(env, "Parsing video frame - " + reason);
  }
  // Frame 0's pixel format chooses the row that every frame uses below.
  const corvia::FormatMapInput* row = corvia::GetFormatMapInput(static_cast<AVPixelFormat>(frames[0].frame->format));
  if (row == nullptr) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frames[0].frame->format));
    return Refusal(env, std::string("No matching format for input pixel format ") + (name ? name : "none"));
  }
  // "EncodingContext", refused after the frames were converted and checked.
  ContextArgument context;
  std::string contextError;
  // The return value is not needed: contextError is refused only after the frames were converted
  // and checked.
  ReadContext(params, context, contextError);

  // Every JavaScript value has been read.
  if (!Open()) return Refusal(env, "Closed");
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = lipSync_;
  Conversions& conversions = *conversions_;
  for (uint32_t i = 0; i < 16; ++i) {
    frames[i].row = row;
    // A buffer that a getter detached or resized since it was read is refused before any
    // conversion touches it.
    if (!frames[i].data.Unchanged())
      return Refusal(env, std::string("Parsing video frame - ") + CFrameHelpers::kDataChanged);
  }
  std::array<neuvex::ImageFormat, 16> formats{};
  std::array<uint8_t*, 16> pixels{};
  for (uint32_t i = 0; i < 16; ++i) {
    // Each frame is converted from its own format into frame 0's target format.
    if (!corvia::ConvertVideo(frames[i], conversions.batchConversions[i], error,
                              "Convert video frame " + std::to_string(i) + " - "))
      return Refusal(env, error);
    formats[i] = frames[i].format;
    pixels[i] = frames[i].pixels();
  }
  // A frame without pixels after conversion is refused, and its index is named in the text.
  if (pixels[0] == nullptr) return Refusal(env, "Null data frame 0");
  for (uint32_t i = 1; i < 16; ++i) {
    if (pixels[i] == nullptr) return Refusal(env, "Null data frame " + std::to_string(i));
    // Every frame must end up in frame 0's image format, because the library takes the whole batch
    // as one.
    if (!corvia::IsImageFormatMatching(formats[i], formats[0]))
      return Refusal(env, "Image format of frame " + std::to_string(i) + " is not matching to first frame");
  }
  if (!contextError.empty()) return Refusal(env, contextError);
  if (pipeline->processVideoBatch16(formats.data(), pixels.data(), context.handle) != 0)
    return Refusal(env, corvia::LibraryFailure("processVideoBatch16 - ", *pipeline));
  // Each converted frame goes back into its caller's frame, and the first failure stops the loop
  // and is refused.
  for (uint32_t i = 0; i < 16; ++i)
    if (!corvia::WriteBack(frames[i], conversions.batchOutputConversion, "Output " + std::to_string(i) + " - ", error))
      return Refusal(env, error);
  return corvia::ResultObject(env, true, "");
}
