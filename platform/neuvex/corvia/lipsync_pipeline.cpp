// Lip-sync pipeline: faces cut out of packed 24-bit frames and pasted back,
// audio held as one energy per video frame (the pipeline's own, or in encoding
// contexts), and batches of sixteen frames whose mouths darken with the audio
// energy of their frame. Latent mode carries faces as 32 x 32 cells.
//
// Properties (unless the model defines them): "latentSpaceIo" (bool, 0: faces
// of extractFace and replaceFace as 256 x 256 RGB; 1: as latent faces),
// "faceRect" (text "x,y,w,h"; empty: the centred square of half the smaller
// side), "videoFps" (video frames per second of the audio, default 25).
//
// Test-only "contractFaults" of the model: "faceStateSize" (answered by
// getFaceStateSize), "resultSize" (answered by getResultDataSize).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "corvia/lipsync_face.h"
#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace {

using namespace lipsync;

// The audio a batch follows: one energy per video frame and the frame the next
// batch starts at.
struct AudioTrack {
  // One RMS energy per whole video frame of the audio, and in next the index of the frame that the
  // following batch starts at.
  std::vector<float> energies;
  size_t next = 0;

  // Energies of the next 16 frames (0 beyond the audio); moves on by 16.
  std::array<float, 16> TakeBatch() {
    // Value-initialised to zeros, so frames beyond the end of the audio get energy 0 rather than
    // stale values.
    std::array<float, 16> batch{};
    for (size_t i = 0; i < batch.size(); ++i)
      if (next + i < energies.size()) batch[i] = energies[next + i];
    // Moves on by 16 even past the end: with 20 energies, the first batch takes 0 to 15, the
    // second takes 16 to 19 plus twelve zeros and leaves next at 32, and every later batch is all
    // zeros.
    next += batch.size();
    return batch;
  }
};

// An encoding context: audio of its own, tagged with the pipeline that made it.
struct ContextRecord {
  // Compared with the pipeline in Track, in addition to the record's presence in contexts_, before
  // the record's audio is used.
  const void* owner;
  AudioTrack audio;
};

// Holds the latent mode, the pipeline's own audio track and the set of live encoding contexts; the
// picture and latent calls share the face rectangle logic, and each batch call takes the next 16
// energies from whichever track it follows.
class LipSyncPipeline final : public PipelineBase<ILipSyncPipeline> {
 public:
  // The defaults are collected first and then defined one by one in the property set.
  explicit LipSyncPipeline(PipelineSetup setup) : PipelineBase(std::move(setup)) {
    std::vector<PropertyDefinition> defaults;
    vision::DefaultNumberProperty(model_, defaults, "latentSpaceIo", "Faces as latent pictures", PropertyType_Bool, 0,
                                  1);
    vision::DefaultTextProperty(model_, defaults, "faceRect", "Face rectangle x,y,w,h (empty: centred square)", "");
    vision::DefaultNumberProperty(model_, defaults, "videoFps", "Video frames per second", PropertyType_Number, 25,
                                  240);
    for (PropertyDefinition& property : defaults) properties_.Define(std::move(property));
  }

  // Frees each context still in contexts_; released contexts were erased from the set, so none is
  // deleted twice.
  ~LipSyncPipeline() override {
    for (ContextRecord* context : contexts_) delete context;
  }

  // Normally answers sizeof(FaceState), 48; a test fault number from the model replaces it.
  int32_t getFaceStateSize() override {
    if (std::optional<double> faulty = FaultNumber(model_, "faceStateSize")) return static_cast<int32_t>(*faulty);
    return static_cast<int32_t>(sizeof(FaceState));
  }

  // The frame and face rectangle are checked before the buffers. In latent layout the face buffer
  // receives mode 2 latents (kLatentBytes) whatever latentMode_ is.
  int32_t extractFace(const ImageFormat* format, const uint8_t* frame, uint8_t* face, uint8_t* state) override {
    if (FailsByModel("extractFace")) return -1;
    PackedFrame packed;
    Rect r;
    if (!Locate(format, frame, packed, r)) return -1;
    if (face == nullptr || state == nullptr) return Fail("No face or state buffer given");
    if (LatentLayout()) {
      std::vector<uint8_t> cut(kFaceBytes);
      CutFace(packed, r, cut.data());
      EncodeLatent(cut.data(), 2, face);
    } else {
      CutFace(packed, r, face);
    }
    // A picture state with mode 0, which replaceFace accepts and CheckState rejects where a latent
    // state is asked for.
    const FaceState s = MakeState(kStatePicture, 0, packed.width, packed.height, r);
    std::memcpy(state, &s, sizeof s);
    return 0;
  }

  // The paste goes to the rectangle stored in the state, not to the current faceRect, and
  // CheckState requires the frame to be the size the state was made for.
  int32_t replaceFace(const ImageFormat* format, uint8_t* frame, const uint8_t* face, const uint8_t* state) override {
    if (FailsByModel("replaceFace")) return -1;
    PackedFrame packed;
    std::string error;
    if (!vision::CheckPacked(format, frame, packed, error)) return Fail(error);
    if (face == nullptr) return Fail("No face given");
    FaceState s;
    if (!CheckState(state, kStatePicture, packed.width, packed.height, s, error)) return Fail(error);
    const Rect r{s.x, s.y, s.w, s.h};
    if (LatentLayout()) {
      std::vector<uint8_t> decoded(kFaceBytes);
      // Decoded as mode 2, matching the encoding that extractFace uses in latent layout.
      DecodeLatent(face, 2, decoded.data());
      PasteFace(packed, r, decoded.data());
    } else {
      PasteFace(packed, r, face);
    }
    return 0;
  }

  // The audio is read into a local track first, so a failed read leaves the earlier audio_ and
  // hasAudio_ as they were.
  int32_t setNewAudio(const AudioFormat* format, const void* samples, int32_t* validFrameCount) override {
    if (FailsByModel("setNewAudio")) return -1;
    AudioTrack track;
    if (!ReadAudio(format, samples, validFrameCount, track)) return -1;
    audio_ = std::move(track);
    hasAudio_ = true;
    *validFrameCount = static_cast<int32_t>(audio_.energies.size());
    return 0;
  }

  // The unique_ptr frees the record if reading the audio fails; only a fully read record is handed
  // out and kept.
  int32_t createEncodingContext(const AudioFormat* format, const void* samples, int32_t* validFrameCount,
                                EncodingContext* context) override {
    if (FailsByModel("createEncodingContext")) return -1;
    if (context == nullptr) return Fail("No place given for the context");
    auto record = std::make_unique<ContextRecord>();
    record->owner = this;
    if (!ReadAudio(format, samples, validFrameCount, record->audio)) return -1;
    *validFrameCount = static_cast<int32_t>(record->audio.energies.size());
    *context = record.get();
    // From here contexts_ owns the record until releaseEncodingContext or the destructor deletes
    // it.
    contexts_.insert(record.release());
    return 0;
  }

  // The pointer is looked up in contexts_ before any delete, so a handle not made here is never
  // deleted; the failure can only be seen through error_.
  void releaseEncodingContext(EncodingContext context) override {
    auto* record = static_cast<ContextRecord*>(context);
    if (contexts_.erase(record) == 0) {
      error_ = "releaseEncodingContext: the context is not one of this pipeline's";
      return;
    }
    delete record;
  }

  // All 16 frames are checked and located before the audio is touched, so a bad frame fails
  // without using up a batch of energies.
  int32_t processVideoBatch16(const ImageFormat* formats, uint8_t* const* frames, EncodingContext context) override {
    if (FailsByModel("processVideoBatch16")) return -1;
    if (formats == nullptr || frames == nullptr) return Fail("No frames given");
    PackedFrame packed[16];
    Rect faces[16];
    for (int i = 0; i < 16; ++i) {
      std::string error;
      if (!vision::CheckPacked(&formats[i], frames[i], packed[i], error) ||
          !LocateFace(FaceRectText(), packed[i].width, packed[i].height, faces[i], error))
        return Fail("Frame " + std::to_string(i) + ": " + error);
    }
    AudioTrack* track = nullptr;
    if (!Track(context, track)) return -1;
    // Advances the followed track by 16 frames; the darkening is written into the caller's frames
    // in place.
    const std::array<float, 16> energies = track->TakeBatch();
    for (int i = 0; i < 16; ++i) DarkenMouth(packed[i], faces[i], Darkening(energies[i]));
    return 0;
  }

  // Changing the mode does not touch existing states or blocks, but CheckBlock afterwards rejects
  // blocks made in another mode. The face state size is 0 when the mode is 0, else 48.
  int32_t setLatentMode(uint32_t mode, int32_t* outSrcBufferSize, int32_t* outFaceStateSize) override {
    if (FailsByModel("setLatentMode")) return -1;
    if (outSrcBufferSize == nullptr || outFaceStateSize == nullptr) return Fail("No place given for the sizes");
    if (mode > 2)
      return Fail("Latent mode " + std::to_string(mode) +
                  " is not one of 0 (off), 1 (colour) and 2 (colour and detail)");
    latentMode_ = mode;
    *outSrcBufferSize = static_cast<int32_t>(LatentBytes(mode));
    *outFaceStateSize = mode == 0 ? 0 : static_cast<int32_t>(sizeof(FaceState));
    return 0;
  }

  // The latents buffer receives LatentBytes(latentMode_) bytes (8192 in mode 1, 16384 in mode 2),
  // and the state records kind latent and the mode.
  int32_t extractFaceLatents(const ImageFormat* format, const uint8_t* frame, uint8_t* latents,
                             uint8_t* state) override {
    if (FailsByModel("extractFaceLatents")) return -1;
    if (!LatentModeOn()) return -1;
    PackedFrame packed;
    Rect r;
    if (!Locate(format, frame, packed, r)) return -1;
    if (latents == nullptr || state == nullptr) return Fail("No latents or state buffer given");
    std::vector<uint8_t> cut(kFaceBytes);
    CutFace(packed, r, cut.data());
    EncodeLatent(cut.data(), latentMode_, latents);
    const FaceState s = MakeState(kStateLatent, latentMode_, packed.width, packed.height, r);
    std::memcpy(state, &s, sizeof s);
    return 0;
  }

  // Sixteen blocks of header plus latents: 16 x (16 + 8192) = 131328 bytes in mode 1, 16 x (16 +
  // 16384) = 262400 in mode 2.
  int32_t getResultDataSize(const uint8_t* latents16, int32_t* size) override {
    if (FailsByModel("getResultDataSize")) return -1;
    if (!LatentModeOn()) return -1;
    if (latents16 == nullptr || size == nullptr) return Fail("No latents or place for the size given");
    if (std::optional<double> faulty = FaultNumber(model_, "resultSize")) {
      *size = static_cast<int32_t>(*faulty);
      return 0;
    }
    *size = static_cast<int32_t>(16 * BlockBytes());
    return 0;
  }

  // Input latents lie back to back at LatentBytes(latentMode_) each; output blocks lie at
  // BlockBytes() each.
  int32_t processBatchLatents(const uint8_t* latents16, uint8_t* result, EncodingContext context) override {
    if (FailsByModel("processBatchLatents")) return -1;
    if (!LatentModeOn()) return -1;
    if (latents16 == nullptr || result == nullptr) return Fail("No latents or result buffer given");
    const size_t latentBytes = LatentBytes(latentMode_);
    for (int i = 0; i < 16; ++i) {
      const uint8_t* latents = latents16 + i * latentBytes;
      // Bytes 6 and 7 of each 8-byte colour cell are its 16-bit A, which the encoding sets to
      // 65535; every frame is checked before any audio is taken.
      for (size_t cell = 0; cell < kCells * kCells; ++cell)
        if (latents[cell * 8 + 6] != 0xff || latents[cell * 8 + 7] != 0xff)
          return Fail("The latents of frame " + std::to_string(i) + " are not latents of this library");
    }
    AudioTrack* track = nullptr;
    if (!Track(context, track)) return -1;
    const std::array<float, 16> energies = track->TakeBatch();
    for (uint32_t i = 0; i < 16; ++i) {
      uint8_t* block = result + i * BlockBytes();
      uint8_t* latents = block + sizeof(BlockHeader);
      std::memcpy(latents, latents16 + i * latentBytes, latentBytes);
      // The darkening works on the copy in the result block; the input latents are left as they
      // were.
      DarkenLatentMouth(latents, Darkening(energies[i]));
      // The checksum covers the darkened latents, and the index lets CheckBlock refuse data read
      // at the wrong offset.
      const BlockHeader header{kBlockMagic, i, latentMode_, vision::Checksum(latents, latentBytes)};
      std::memcpy(block, &header, sizeof header);
    }
    return 0;
  }

  // Both the block and the decoding use the pipeline's current latentMode_; the state must be a
  // latent state made for a frame of this size.
  int32_t replaceFaceLatents(const ImageFormat* format, uint8_t* frame, const uint8_t* resultBlock,
                             const uint8_t* state) override {
    if (FailsByModel("replaceFaceLatents")) return -1;
    if (!LatentModeOn()) return -1;
    PackedFrame packed;
    std::string error;
    if (!vision::CheckPacked(format, frame, packed, error)) return Fail(error);
    if (!CheckBlock(resultBlock)) return -1;
    FaceState s;
    if (!CheckState(state, kStateLatent, packed.width, packed.height, s, error)) return Fail(error);
    std::vector<uint8_t> face(kFaceBytes);
    DecodeLatent(resultBlock + sizeof(BlockHeader), latentMode_, face.data());
    PasteFace(packed, Rect{s.x, s.y, s.w, s.h}, face.data());
    return 0;
  }

  // Width and height 0 make CheckState skip the frame size check, as no frame is given; face
  // receives kFaceBytes of 256 x 256 RGB.
  int32_t decodeFaceLatents(const uint8_t* resultBlock, uint8_t* face, const uint8_t* state) override {
    if (FailsByModel("decodeFaceLatents")) return -1;
    if (!LatentModeOn()) return -1;
    if (face == nullptr) return Fail("No face buffer given");
    if (!CheckBlock(resultBlock)) return -1;
    FaceState s;
    std::string error;
    if (!CheckState(state, kStateLatent, 0, 0, s, error)) return Fail(error);
    DecodeLatent(resultBlock + sizeof(BlockHeader), latentMode_, face);
    return 0;
  }

 private:
  // Read at every call, so a change of latentSpaceIo applies from the next call on; an absent
  // value counts as off.
  bool LatentLayout() {
    const std::optional<double> value = properties_.Number("latentSpaceIo");
    return value && *value != 0;
  }

  // An unset property gives the empty text, which LocateFace takes as the centred square.
  std::string FaceRectText() { return properties_.Text("faceRect").value_or(""); }

  // Fills packed and r, or records the error through Fail and answers false.
  bool Locate(const ImageFormat* format, const uint8_t* frame, PackedFrame& packed, Rect& r) {
    std::string error;
    if (!vision::CheckPacked(format, frame, packed, error) ||
        !LocateFace(FaceRectText(), packed.width, packed.height, r, error)) {
      Fail(error);
      return false;
    }
    return true;
  }

  // With 16000 Hz and 25 fps a video frame is 640 samples, so 1000 samples give one energy. The
  // negated range test also rejects a NaN fps.
  bool ReadAudio(const AudioFormat* format, const void* samples, const int32_t* validFrameCount, AudioTrack& track) {
    std::string error;
    if (validFrameCount == nullptr) {
      Fail("No place given for the valid frame count");
      return false;
    }
    if (!CheckAudio(format, samples, false, error)) {
      Fail(error);
      return false;
    }
    const double fps = properties_.Number("videoFps").value_or(25);
    if (!(fps > 0 && fps <= 240)) {
      Fail("Property 'videoFps' must lie above 0 and at most 240");
      return false;
    }
    std::vector<float> floats;
    AppendFloats(format->sampleType, samples, static_cast<size_t>(format->sampleCount), floats);
    track.energies = FrameEnergies(floats, format->sampleRate, fps);
    // A fresh track starts its batches at frame 0.
    track.next = 0;
    return true;
  }

  // The audio of context, or the pipeline's own without one.
  bool Track(EncodingContext context, AudioTrack*& track) {
    if (context != nullptr) {
      auto* record = static_cast<ContextRecord*>(context);
      // Only a context of this pipeline's own is looked into.
      if (contexts_.count(record) == 0 || record->owner != this) {
        Fail("The encoding context was not made by this pipeline");
        return false;
      }
      track = &record->audio;
      return true;
    }
    // Without a context the pipeline's own track is used, and it keeps its position from batch to
    // batch until setNewAudio replaces it.
    if (!hasAudio_) {
      Fail("No audio to follow: call setNewAudio or pass an encoding context");
      return false;
    }
    track = &audio_;
    return true;
  }

  // Every latent-mode call starts here, so all of them fail with this message while the mode is 0.
  bool LatentModeOn() {
    if (latentMode_ != 0) return true;
    Fail("Latent mode is off: call setLatentMode with mode 1 or 2 first");
    return false;
  }

  // 16 + 8192 = 8208 bytes in mode 1, 16 + 16384 = 16400 in mode 2.
  size_t BlockBytes() const { return sizeof(BlockHeader) + LatentBytes(latentMode_); }

  // Checks in order the magic and index range, the mode against the pipeline's, then the checksum
  // over the latents of that mode's size.
  bool CheckBlock(const uint8_t* block) {
    if (block == nullptr) {
      Fail("No result block given");
      return false;
    }
    BlockHeader header;
    std::memcpy(&header, block, sizeof header);
    if (header.magic != kBlockMagic || header.index > 15) {
      Fail("The data is not a result block of this library (wrong offset?)");
      return false;
    }
    if (header.mode != latentMode_) {
      Fail("The result block is of latent mode " + std::to_string(header.mode) + ", the pipeline is in mode " +
           std::to_string(latentMode_));
      return false;
    }
    if (header.checksum != vision::Checksum(block + sizeof header, LatentBytes(latentMode_))) {
      Fail("The result block is corrupted (checksum mismatch)");
      return false;
    }
    return true;
  }

  // 0 is off; setLatentMode admits only 0, 1 and 2.
  uint32_t latentMode_ = 0;
  AudioTrack audio_;
  bool hasAudio_ = false;
  // Live contexts made by this pipeline; Track and releaseEncodingContext accept only pointers
  // found here.
  std::unordered_set<ContextRecord*> contexts_;
};

}  // namespace

// Construction cannot fail here, so error is left untouched.
std::unique_ptr<ILipSyncPipeline> CreateLipSyncPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<LipSyncPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
