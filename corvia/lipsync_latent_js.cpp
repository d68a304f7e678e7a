// Latent mode of LipSyncPipelineJs: setLatentMode, extractFaceLatents,
// processBatchLatents, replaceFaceLatents and decodeFaceLatents.
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "lipsync_pipeline_js.h"
#include "module_helpers.h"

using corvia::Refusal;

// Checks the state that every latent method needs before it reads its request. A size below 1
// means that no call to setLatentMode has yet given usable sizes. The sizes are copied into sizes
// before corvia::Opening runs any JavaScript, so that StillLatent can later tell whether a getter
// changed the mode. Opening is passed true because Open() was checked just above.
bool LipSyncPipelineJs::LatentOpening(const Napi::CallbackInfo& info, Napi::Object& params, LatentSizes& sizes,
                                      std::string& error) {
  if (!Open()) {
    error = "Closed";
    return false;
  }
  if (outSrcBufferSize_ < 1 || outFaceStateSize_ < 1) {
    error = "Call setLatentMode first";
    return false;
  }
  sizes = {outSrcBufferSize_, outFaceStateSize_};
  return corvia::Opening(info, true, params, error);
}

// The "video" parameter is read only when the opening succeeded, because && stops at the first
// false.
bool LipSyncPipelineJs::LatentOpening(const Napi::CallbackInfo& info, Napi::Object& params, LatentSizes& sizes,
                                      corvia::VideoInput& video, std::string& error) {
  return LatentOpening(info, params, sizes, error) && corvia::ReadVideoParam(params, video, error);
}

// Called once every JavaScript value of a request has been read. It refuses when a getter closed
// the pipeline or called setLatentMode while the request was read, since buffers were sized for
// the old mode. The returned shared_ptr copy keeps the library pipeline alive until the caller's
// library call returns.
std::shared_ptr<neuvex::ILipSyncPipeline> LipSyncPipelineJs::StillLatent(const LatentSizes& sizes,
                                                                         std::string& error) const {
  if (!Open()) {
    error = "Closed";
    return nullptr;
  }
  if (outSrcBufferSize_ != sizes.src || outFaceStateSize_ != sizes.state) {
    error = "Latent mode changed while the request was read";
    return nullptr;
  }
  return lipSync_;
}

// The mode is converted with Uint32Value and passed to the library unchecked. Only the library
// decides which values it accepts.
Napi::Value LipSyncPipelineJs::SetLatentMode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!Open()) return Refusal(env, "Closed");
  if (info.Length() < 1) return Refusal(env, "Invalid number of arguments");
  if (!info[0].IsNumber()) return Refusal(env, "Wrong argument 0 (number expected)");
  const uint32_t mode = info[0].As<Napi::Number>().Uint32Value();
  // The local copy keeps the library pipeline alive for the call, even though lipSync_ is a
  // member.
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = lipSync_;
  // Results of an earlier mode do not fit the new one.
  resultBlockSize_ = 0;
  // What the library writes stays, also when it then fails.
  if (pipeline->setLatentMode(mode, &outSrcBufferSize_, &outFaceStateSize_) != 0)
    return Refusal(env, corvia::LibraryFailure("setLatentMode - ", *pipeline));
  // The answer carries both sizes back to the caller, who needs them to size "latents", "state"
  // and the batch of 16 latents for processBatchLatents.
  Napi::Object answer = corvia::ResultObject(env, true, "");
  answer.Set("outSrcBufferSize", outSrcBufferSize_);
  answer.Set("outFaceStateSize", outFaceStateSize_);
  return answer;
}

// Converts the frame, then lets the library write the face latents and the face state. If the
// caller gave "latents" together with "latentsOffset", the latents go into that buffer at the
// offset. Otherwise the buffer is handled by ReallocArrayBuffer and written from byte 0. The state
// buffer always goes through ReallocArrayBuffer with sizes.state bytes.
Napi::Value LipSyncPipelineJs::ExtractFaceLatents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  LatentSizes sizes;
  corvia::VideoInput video;
  std::string error;
  if (!LatentOpening(info, params, sizes, video, error)) return Refusal(env, error);

  // "face", refused only after the frame was converted.
  std::string faceError;
  // Both buffers stay empty unless the caller supplied them.
  Napi::ArrayBuffer latents, state;
  std::optional<uint32_t> offset;
  // The sum is taken in 64 bits so that it cannot wrap. For example, offset 4294967295 plus src
  // 1024 stays above any buffer length instead of wrapping to 1023.
  auto fits = [&]() {
    return static_cast<uint64_t>(*offset) + static_cast<uint64_t>(sizes.src) <= latents.ByteLength();
  };
  // "face" is optional. Its read errors are only recorded here, and "latentsOffset" is read only
  // when "latents" was given.
  if (std::optional<Napi::Value> face = corvia::Lookup(params, "face")) {
    Napi::Object object = face->ToObject();  // null or undefined throws
    std::optional<Napi::Value> value, offsetValue;
    if (corvia::ReadOptionalKey(object, "Face object", "latents", corvia::KeyType::kArrayBuffer, value, faceError) &&
        value) {
      latents = value->As<Napi::ArrayBuffer>();
      if (corvia::ReadOptionalKey(object, "Face object", "latentsOffset", corvia::KeyType::kNumber, offsetValue,
                                  faceError) &&
          offsetValue) {
        offset = offsetValue->As<Napi::Number>().Uint32Value();
        if (!fits()) faceError = "Face object 'latents' array buffer is not big enough to store data";
      }
    }
    // "state" is read only when "latents" raised no error, so the first error is the one reported.
    if (faceError.empty() &&
        corvia::ReadOptionalKey(object, "Face object", "state", corvia::KeyType::kArrayBuffer, value, faceError) &&
        value)
      state = value->As<Napi::ArrayBuffer>();
  }

  // Every JavaScript value has been read.
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = StillLatent(sizes, error);
  // The frame is converted before any "face" error is refused, which keeps the order stated above.
  if (!pipeline || !corvia::ConvertVideo(video, conversions_->inputConversion, error)) return Refusal(env, error);
  if (!faceError.empty()) return Refusal(env, faceError);
  // fits() is evaluated again because a getter that ran after the first check may have detached or
  // replaced the caller's buffer.
  if (offset) {
    // The caller's buffer receives the latents; a getter may have detached it.
    if (!fits()) return Refusal(env, "Face object 'latents' array buffer is not big enough to store data");
  } else {
    // Without an offset, the latents start at byte 0 of whatever ReallocArrayBuffer leaves in
    // latents.
    offset = 0;
    if (!ReallocArrayBuffer(info, latents, static_cast<size_t>(sizes.src)))
      return Refusal(env, "Face latents data allocate failed");
  }
  if (!ReallocArrayBuffer(info, state, static_cast<size_t>(sizes.state)))
    return Refusal(env, "Face state data allocate failed");
  // The library receives the converted frame, a pointer into latents at the offset, and the state
  // memory.
  if (pipeline->extractFaceLatents(&video.format, video.pixels(), static_cast<uint8_t*>(latents.Data()) + *offset,
                                   static_cast<uint8_t*>(state.Data())) != 0)
    return Refusal(env, corvia::LibraryFailure("extractFaceLatents - ", *pipeline));
  return FaceAnswer(env, {{"latents", latents}, {"state", state}});
}

// Runs the library's batch step over 16 blocks of latents, one block per frame, and writes its
// result into "result" or a buffer that ReallocArrayBuffer provides.
Napi::Value LipSyncPipelineJs::ProcessBatchLatents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  LatentSizes sizes;
  std::string error;
  if (!LatentOpening(info, params, sizes, error)) return Refusal(env, error);
  // The length is computed in 64 bits. For example, src 1024 gives 16384 bytes, and the text of
  // the refusal states that length.
  const uint64_t latentsBytes = 16 * static_cast<uint64_t>(sizes.src);
  const std::string lengthText = "face latents must be " + std::to_string(latentsBytes) + " bytes long (16 buffers)";

  std::optional<Napi::Value> face = corvia::Lookup(params, "face");
  if (!face) return Refusal(env, "Params object is missing 'face' field");
  Napi::Object object = face->ToObject();  // null or undefined throws
  Napi::Value latentsValue;
  if (!corvia::ReadKey(object, "face object", "latents", corvia::KeyType::kArrayBuffer, latentsValue, error))
    return Refusal(env, error);
  Napi::ArrayBuffer latents = latentsValue.As<Napi::ArrayBuffer>(), result;
  // Refused before "result" and "EncodingContext" are read, and checked again below because those
  // reads run JavaScript.
  if (latents.ByteLength() != latentsBytes) return Refusal(env, lengthText);
  std::optional<Napi::Value> resultValue;
  if (!corvia::ReadOptionalKey(object, "face object", "result", corvia::KeyType::kArrayBuffer, resultValue, error))
    return Refusal(env, error);
  if (resultValue) result = resultValue->As<Napi::ArrayBuffer>();
  // "EncodingContext", refused after the result buffer was prepared.
  ContextArgument context;
  std::string contextError;
  // The return value is not needed: contextError is empty unless the read failed, and it is
  // refused only after the result buffer was prepared.
  ReadContext(params, context, contextError);

  // Every JavaScript value has been read.
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = StillLatent(sizes, error);
  if (!pipeline) return Refusal(env, error);
  // A detached buffer reports a byteLength of 0, which fails this test.
  if (latents.ByteLength() != latentsBytes) return Refusal(env, lengthText);  // detached by a getter
  int32_t size = 0;
  // The library sizes the result from the latents themselves.
  if (pipeline->getResultDataSize(static_cast<const uint8_t*>(latents.Data()), &size) != 0)
    return Refusal(env, corvia::LibraryFailure("getResultDataSize - ", *pipeline));
  if (!CheckResultSize(size, error)) return Refusal(env, error);
  // size is at least 16 here, so the conversion to size_t cannot turn a negative value into a huge
  // one.
  if (!ReallocArrayBuffer(info, result, static_cast<size_t>(size)))
    return Refusal(env, "Face result data allocate failed");
  if (!contextError.empty()) return Refusal(env, contextError);
  if (pipeline->processBatchLatents(static_cast<const uint8_t*>(latents.Data()), static_cast<uint8_t*>(result.Data()),
                                    context.handle) != 0)
    return Refusal(env, corvia::LibraryFailure("processBatchLatents - ", *pipeline));
  return FaceAnswer(env, {{"result", result}});
}

// A result of fewer than 16 bytes cannot be split into 16 per-frame blocks of at least one byte.
// For example, 15 is refused, and 16 gives 1-byte blocks.
bool LipSyncPipelineJs::CheckResultSize(int32_t size, std::string& error) {
  // A result holds one block per frame.
  if (size >= 16) return true;
  error = "getResultDataSize - the library reported a result of " + std::to_string(size) + " bytes";
  return false;
}

// "face", "result" and "state" are required, and "resultOffset" is optional. When "resultOffset"
// is absent, face.offset keeps its value. The state length is compared with the current
// outFaceStateSize_, which StillLatent later confirms equals the snapshot.
bool LipSyncPipelineJs::ReadResultFace(Napi::Object params, ResultArgument& face, std::string& error) {
  Napi::Value value, result, state;
  std::optional<Napi::Value> offset;
  if (!corvia::ReadKey(params, "Params object", "face", corvia::KeyType::kObject, value, error)) return false;
  Napi::Object object = value.As<Napi::Object>();
  if (!corvia::ReadKey(object, "Face object", "result", corvia::KeyType::kArrayBuffer, result, error)) return false;
  face.result = result.As<Napi::ArrayBuffer>();
  if (!corvia::ReadOptionalKey(object, "Face object", "resultOffset", corvia::KeyType::kNumber, offset, error))
    return false;
  if (offset) face.offset = offset->As<Napi::Number>().Uint32Value();
  if (!corvia::ReadKey(object, "Face object", "state", corvia::KeyType::kArrayBuffer, state, error)) return false;
  face.state = state.As<Napi::ArrayBuffer>();
  return CheckStateLength(face, error);
}

bool LipSyncPipelineJs::CheckStateLength(ResultArgument& face, std::string& error) const {
  if (face.state.ByteLength() == static_cast<size_t>(outFaceStateSize_)) return true;
  error = "Face object 'state' field array buffer has incorrect length (expected " + std::to_string(outFaceStateSize_) +
          ")";
  return false;
}

// Checks the face against the current mode right before the library call, after every getter has
// run.
bool LipSyncPipelineJs::CheckResultFace(neuvex::ILipSyncPipeline& pipeline, const LatentSizes& sizes,
                                        ResultArgument& face, std::string& error) {
  // The state first (a getter may have detached it since it was read), then the offset.
  if (!CheckStateLength(face, error)) return false;
  // The library reads one frame's block at the offset: it must lie wholly inside
  // the result. A block is a sixteenth of the result the library makes in the
  // current latent mode; the size is asked for once per mode.
  if (resultBlockSize_ < 1) {
    // The real latents of the batch are not at hand here, so the size is asked for with 16
    // zero-filled blocks of sizes.src bytes.
    std::vector<uint8_t> latents(16 * static_cast<size_t>(sizes.src));
    int32_t size = 0;
    if (pipeline.getResultDataSize(latents.data(), &size) != 0) {
      error = corvia::LibraryFailure("getResultDataSize - ", pipeline);
      return false;
    }
    if (!CheckResultSize(size, error)) return false;
    // For example, a result of 65536 bytes gives blocks of 4096 bytes. Any remainder of the
    // division is dropped. The cached value lasts until SetLatentMode resets it.
    resultBlockSize_ = size / 16;
  }
  const uint64_t length = face.result.ByteLength();
  // The sum is taken in 64 bits so that a large offset cannot wrap. For example, with a block of
  // 4096 and a result of 12288 bytes, offset 8192 fits exactly and offset 8193 is refused.
  if (static_cast<uint64_t>(face.offset) + static_cast<uint64_t>(resultBlockSize_) > length) {
    error = "Face object 'resultOffset' field is out of range (a block of " + std::to_string(resultBlockSize_) +
            " bytes at offset " + std::to_string(face.offset) + " does not fit in the " + std::to_string(length) +
            "-byte result)";
    return false;
  }
  return true;
}

// Converts the frame, lets the library paint the face from one result block plus the state, then
// writes the converted frame back into the caller's frame.
Napi::Value LipSyncPipelineJs::ReplaceFaceLatents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  LatentSizes sizes;
  corvia::VideoInput video;
  std::string error;
  if (!LatentOpening(info, params, sizes, video, error)) return Refusal(env, error);
  // "face", refused only after the frame was converted.
  ResultArgument face;
  std::string faceError;
  // The return value is ignored because faceError records any failure, and that failure is refused
  // only after the frame was converted.
  ReadResultFace(params, face, faceError);

  // Every JavaScript value has been read.
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = StillLatent(sizes, error);
  if (!pipeline) return Refusal(env, error);
  Conversions& conversions = *conversions_;
  if (!corvia::ConvertVideo(video, conversions.inputConversion, error)) return Refusal(env, error);
  if (!faceError.empty()) return Refusal(env, faceError);
  if (!CheckResultFace(*pipeline, sizes, face, error)) return Refusal(env, error);
  if (pipeline->replaceFaceLatents(&video.format, video.pixels(),
                                   static_cast<const uint8_t*>(face.result.Data()) + face.offset,
                                   static_cast<const uint8_t*>(face.state.Data())) != 0)
    return Refusal(env, corvia::LibraryFailure("replaceFaceLatents - ", *pipeline));
  // The frame's converted pixels, now changed by the library, go back through
  // frameOutputConversion into the caller's frame.
  if (!corvia::WriteBack(video, conversions.frameOutputConversion, "Output - ", error)) return Refusal(env, error);
  return corvia::ResultObject(env, true, "");
}

// Decodes one result block into a face picture and answers it as a new frame object. No frame is
// read, so "face" errors are refused at once.
Napi::Value LipSyncPipelineJs::DecodeFaceLatents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object params;
  LatentSizes sizes;
  std::string error;
  if (!LatentOpening(info, params, sizes, error)) return Refusal(env, error);
  ResultArgument face;
  if (!ReadResultFace(params, face, error)) return Refusal(env, error);

  // Every JavaScript value has been read.
  const std::shared_ptr<neuvex::ILipSyncPipeline> pipeline = StillLatent(sizes, error);
  if (!pipeline) return Refusal(env, error);
  if (!CheckResultFace(*pipeline, sizes, face, error)) return Refusal(env, error);
  // The decoded face is held on the heap rather than in faceBuffer_, so a face from extractFace
  // stays untouched.
  auto decoded = std::make_unique<corvia::FaceBuffer>();
  if (pipeline->decodeFaceLatents(static_cast<const uint8_t*>(face.result.Data()) + face.offset, decoded->data(),
                                  static_cast<const uint8_t*>(face.state.Data())) != 0)
    return Refusal(env, corvia::LibraryFailure("decodeFaceLatents - ", *pipeline));

  // The decoded face is packed RGB, which frame objects have no name for: it is
  // handed out as opaque "RGBA".
  const size_t size = static_cast<size_t>(kFaceSide) * kFaceSide * 4;
  // The buffer is 64 bytes longer than the face needs.
  Napi::ArrayBuffer data = Napi::ArrayBuffer::New(env, size + 64);
  // Both pictures are single-plane views over memory that this method owns. Their rows are
  // kFaceSide*3 and kFaceSide*4 bytes long.
  corvia::FramePtr source = PictureOver(env, decoded->data(), AV_PIX_FMT_RGB24, kFaceSide, kFaceSide, kFaceSide * 3, 0);
  corvia::FramePtr output = PictureOver(env, static_cast<uint8_t*>(data.Data()), AV_PIX_FMT_RGBA, kFaceSide, kFaceSide,
                                        kFaceSide * 4, 0);
  Napi::Object video;
  // OutputFace converts source into output, which writes into data, and builds the JavaScript
  // frame object in video.
  if (!OutputFace(*source, *output, data, video, error)) return Refusal(env, error);
  return FaceAnswer(env, {{"video", video}});
}
