// The stand-in's lip-sync pipeline: faces cut out and pasted back, the face
// state checks, mouths darkened by audio energy, encoding contexts and latent mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vision.h"

namespace {

using namespace vision_test;

// The face-state size the pipeline must report: the first test checks `getFaceStateSize` against
// it, and latent modes 1 and 2 report the same size.
constexpr int kStateSize = 48;
// Side of the square face buffer, stored as 3 bytes per pixel, so 256 * 256 * 3 = 196608 bytes;
// that is also the output size `decodeFaceLatents` is given further down.
constexpr int kFace = 256;

// Result of one `extractFace` call. The status starts at -1, so it can only be 0 if the call
// actually ran and succeeded.
struct Extracted {
  int32_t status = -1;
  std::vector<uint8_t> face = std::vector<uint8_t>(kFace * kFace * 3);
  std::vector<uint8_t> state;
};

// Sizes the state buffer from what the pipeline reports, not from `kStateSize`. It copies the
// picture's format into a local because `extractFace` takes the format by pointer.
Extracted Extract(ILipSyncPipeline& pipeline, Picture& picture) {
  Extracted e;
  e.state.assign(static_cast<size_t>(pipeline.getFaceStateSize()), 0);
  const ImageFormat format = picture.format();
  e.status = pipeline.extractFace(&format, picture.data(), e.face.data(), e.state.data());
  return e;
}

// Pastes a cut face back into the picture using the state from its extraction. Returns the
// pipeline's status, where 0 means success.
int32_t Replace(ILipSyncPipeline& pipeline, Picture& picture, const std::vector<uint8_t>& face,
                const std::vector<uint8_t>& state) {
  const ImageFormat format = picture.format();
  return pipeline.replaceFace(&format, picture.data(), face.data(), state.data());
}

// Audio at 16000 Hz: 25 video frames a second of 640 samples each; frames
// listed in loud carry a sine of the given amplitude, the rest silence.
std::vector<float> Audio(int frames, const std::vector<int>& loud, double amplitude) {
  // Audio at 16000 samples a second and 25 video frames a second gives 640 samples per frame, so
  // video frame f owns samples f*640 to f*640+639.
  std::vector<float> samples(static_cast<size_t>(frames) * 640, 0.0f);
  for (int f : loud)
    for (int i = 0; i < 640; ++i)
      samples[static_cast<size_t>(f) * 640 + i] = static_cast<float>(amplitude * std::sin(0.05 * i));
  return samples;
}

// The darkening the library applies for one video frame of samples.
int DarkeningOf(const std::vector<float>& samples, int frame) {
  // Mirrors the darkening rule: the RMS of the frame's 640 samples is scaled by 640, rounded, and
  // capped at 160. The cap meets the scaled value exactly at RMS 0.25 (0.25 * 640 = 160). A sine
  // of amplitude 0.2 has RMS near 0.141, giving about 90; amplitude 0.3 gives about 136.
  double sum = 0;
  for (int i = 0; i < 640; ++i) sum += static_cast<double>(samples[frame * 640 + i]) * samples[frame * 640 + i];
  const float rms = static_cast<float>(std::sqrt(sum / 640));
  // Silence gives 0 here, so silent frames must come through unchanged. The negated comparison
  // also sends a NaN RMS to 0.
  if (!(rms > 0)) return 0;
  return rms >= 0.25f ? 160 : static_cast<int>(std::lround(rms * 640.0));
}

// The third field is the number of samples. `valid` receives the number of video frames the audio
// covers: 25 frames of samples report 25.
int32_t SetAudio(ILipSyncPipeline& pipeline, const std::vector<float>& samples, int32_t& valid) {
  const AudioFormat format{SampleType_F32, 16000, static_cast<int32_t>(samples.size())};
  return pipeline.setNewAudio(&format, samples.data(), &valid);
}

// Sixteen patterned frames for `processVideoBatch16`, one pattern per index. Odd indices set the
// picture's rgb flag, so a batch mixes both colour orders. The formats and frame pointers are
// collected only after every picture is in the vector, so they refer to the pictures where they
// finally live.
struct Batch {
  std::vector<Picture> pictures;
  std::vector<ImageFormat> formats;
  std::vector<uint8_t*> frames;
  explicit Batch(int w, int h) {
    for (int i = 0; i < 16; ++i) {
      pictures.emplace_back(w, h, i % 2 == 1);
      Pattern(pictures.back(), i);
    }
    for (Picture& p : pictures) {
      formats.push_back(p.format());
      frames.push_back(p.data());
    }
  }
};

// The default face of a w x h frame: the centred square of half the smaller side.
struct Box {
  int x, y, w, h;
};
// Worked cases: a 200x120 frame gives a side of 60 at (70, 30); a 160x100 frame gives a side of 50
// at (55, 25). A 1x1 frame gives side 0.
Box DefaultFace(int w, int h) {
  const int side = std::min(w, h) / 2;
  return Box{(w - side) / 2, (h - side) / 2, side, side};
}
// Middle half of the box across, rows from 5/8 to 7/8 down, all with integer division. For the
// 160x100 default box (55, 25, 50, 50) that is x 67 to 91 and y 56 to 67.
bool InMouth(const Box& r, int x, int y) {
  return x >= r.x + r.w / 4 && x < r.x + 3 * r.w / 4 && y >= r.y + 5 * r.h / 8 && y < r.y + 7 * r.h / 8;
}

TEST(StandInLipSync, CutFaceIsTheScaledRectangleAndPastingItBackGivesTheFrameBack) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  // Covers both colour orders, and a row padding of 0 or 7 bytes, so strides wider than the pixels
  // are exercised too.
  ASSERT_EQ(pipeline->getFaceStateSize(), kStateSize);
  for (bool rgb : {false, true}) {
    for (int pad : {0, 7}) {
      SCOPED_TRACE(testing::Message() << "rgb " << rgb << " pad " << pad);
      Picture picture(200, 120, rgb, pad);
      Pattern(picture);
      const std::vector<uint8_t> original = picture.bytes;
      Extracted e = Extract(*pipeline, picture);
      ASSERT_EQ(e.status, 0) << pipeline->getLastError();
      const Box r = DefaultFace(200, 120);  // 60 x 60 at (70, 30)
      // Face pixel (X, Y) must equal the frame pixel at r.x + X*r.w/256, r.y + Y*r.h/256: nearest
      // neighbour with truncation. For example X = 255 maps to column 70 + 59 = 129. Only every
      // 5th row and 3rd column is sampled.
      for (int Y = 0; Y < kFace; Y += 5)
        for (int X = 0; X < kFace; X += 3)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(e.face[(Y * kFace + X) * 3 + c], picture.Get(r.x + X * r.w / kFace, r.y + Y * r.h / kFace, c))
                << X << "," << Y;
      // Paste onto a blank frame: only the rectangle changes, to the original.
      Picture blank(200, 120, rgb, pad);
      // The blank picture starts all zero, so every pixel outside the rectangle must still read 0
      // afterwards.
      ASSERT_EQ(Replace(*pipeline, blank, e.face, e.state), 0) << pipeline->getLastError();
      for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x) {
          const bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
          for (int c = 0; c < 3; ++c) ASSERT_EQ(blank.Get(x, y, c), inside ? picture.Get(x, y, c) : 0) << x << "," << y;
        }
      // Pasting the face into the frame it came from must leave every byte unchanged, padding
      // included.
      ASSERT_EQ(Replace(*pipeline, picture, e.face, e.state), 0);
      EXPECT_EQ(picture.bytes, original);
    }
  }
}

TEST(StandInLipSync, FaceRectangleProperty) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  Picture picture(160, 90);
  Pattern(picture);
  // The property is x,y,w,h. The last face pixel then maps to (10 + 255*100/256, 20 + 255*50/256)
  // = (109, 69).
  ASSERT_TRUE(pipeline->SetPropertyText("faceRect", "10,20,100,50"));
  Extracted e = Extract(*pipeline, picture);
  ASSERT_EQ(e.status, 0) << pipeline->getLastError();
  EXPECT_EQ(e.face[(255 * kFace + 255) * 3], picture.Get(10 + 255 * 100 / kFace, 20 + 255 * 50 / kFace, 0));
  const struct {
    const char* rect;
    const char* error;
  } refused[] = {
      {"10,20,151,50", "The face rectangle 10,20,151,50 does not lie inside the 160x90 frame"},
      {"-1,0,10,10", "The face rectangle -1,0,10,10 does not lie inside the 160x90 frame"},
      {"0,0,0,10", "The face rectangle 0,0,0,10 does not lie inside the 160x90 frame"},
      {"1,2,3", "Property 'faceRect' is not of the form x,y,w,h: '1,2,3'"},
      {"1,2,3,4x", "Property 'faceRect' is not of the form x,y,w,h: '1,2,3,4x'"},
  };
  // `SetPropertyText` accepts every one of these texts; the rectangle is checked, and the error
  // set, only when a face is extracted.
  for (const auto& c : refused) {
    ASSERT_TRUE(pipeline->SetPropertyText("faceRect", c.rect));
    EXPECT_NE(Extract(*pipeline, picture).status, 0) << c.rect;
    EXPECT_STREQ(pipeline->getLastError(), c.error);
  }
  // Empty text restores the default centred square. For a 1x1 frame that square has side 1/2 = 0,
  // so extraction is refused.
  ASSERT_TRUE(pipeline->SetPropertyText("faceRect", ""));
  Picture tiny(1, 1);
  EXPECT_NE(Extract(*pipeline, tiny).status, 0);
  EXPECT_STREQ(pipeline->getLastError(), "A 1x1 frame is too small to hold a face");
}

TEST(StandInLipSync, ReplaceFaceRefusesStatesItCannotTrust) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  Picture picture(200, 120);
  Pattern(picture);
  Extracted e = Extract(*pipeline, picture);
  ASSERT_EQ(e.status, 0);
  int32_t src = 0, stateSize = 0;
  // Latent mode 2 is needed only to obtain a state made by `extractFaceLatents`; 16384 is that
  // mode's latent size.
  ASSERT_EQ(pipeline->setLatentMode(2, &src, &stateSize), 0);
  std::vector<uint8_t> latents(16384), latentState(kStateSize);
  const ImageFormat format = picture.format();
  ASSERT_EQ(pipeline->extractFaceLatents(&format, picture.data(), latents.data(), latentState.data()), 0);

  std::vector<uint8_t> corrupted = e.state;
  // Flipping one bit must be caught by the checksum. Changing byte 0 instead must be reported as a
  // state of another kind altogether.
  corrupted[20] ^= 1;
  std::vector<uint8_t> foreign = e.state;
  foreign[0] = 'X';
  const struct {
    const char* name;
    std::vector<uint8_t> state;
    int width, height;
    const char* error;
  } cases[] = {
      {"corrupted", corrupted, 200, 120, "The face state is corrupted (checksum mismatch)"},
      {"foreign", foreign, 200, 120, "The face state is not a face state of this library"},
      {"other size", e.state, 100, 60, "The face state belongs to a 200x120 frame, not to this 100x60 one"},
      {"latent", latentState, 200, 120, "The face state was made by extractFaceLatents, not extractFace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture target(c.width, c.height);
    Pattern(target, 9);
    const std::vector<uint8_t> before = target.bytes;
    EXPECT_NE(Replace(*pipeline, target, e.face, c.state), 0);
    EXPECT_STREQ(pipeline->getLastError(), c.error);
    // A refused paste must leave the target frame untouched.
    EXPECT_EQ(target.bytes, before);
  }
}

TEST(StandInLipSync, BatchDarkensTheMouthByItsFramesAudioEnergyAndSilenceChangesNothing) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  // Frames 0, 1, 2, 5 and 7 carry a sine of amplitude 0.2, and the 25 frames of audio outrun the
  // 16-frame batch.
  const std::vector<float> samples = Audio(25, {0, 1, 2, 5, 7}, 0.2);
  int32_t valid = -1;
  ASSERT_EQ(SetAudio(*pipeline, samples, valid), 0) << pipeline->getLastError();
  EXPECT_EQ(valid, 25);

  Batch batch(160, 100);
  std::vector<std::vector<uint8_t>> before;
  for (const Picture& p : batch.pictures) before.push_back(p.bytes);
  // A null context means the batch follows the audio set by `setNewAudio`.
  ASSERT_EQ(pipeline->processVideoBatch16(batch.formats.data(), batch.frames.data(), nullptr), 0)
      << pipeline->getLastError();
  const Box r = DefaultFace(160, 100);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const int d = DarkeningOf(samples, i);
    if (i == 0) {
      // Frame 0 must darken noticeably, so the check below cannot pass merely by finding nothing
      // to change.
      EXPECT_GT(d, 50);
    }
    const Picture& p = batch.pictures[i];
    // A copy of the picture carrying its pre-batch bytes, so `Get` reads old values with the same
    // layout and padding.
    Picture original = p;
    original.bytes = before[i];
    int changed = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 160; ++x)
        for (int c = 0; c < 3; ++c) {
          const int v = original.Get(x, y, c);
          // Each mouth channel is scaled by (256 - d)/256 with rounding. For v = 200 and d = 90:
          // (200*166 + 128) >> 8 = 130.
          const int expected = InMouth(r, x, y) ? (v * (256 - d) + 128) >> 8 : v;
          ASSERT_EQ(p.Get(x, y, c), expected) << x << "," << y;
          changed += p.Get(x, y, c) != v;
        }
    if (d == 0) {
      EXPECT_EQ(p.bytes, before[i]);  // bit for bit
    } else {
      EXPECT_GT(changed, 0);
    }
  }
  // The next batch follows video frames 16 to 31: silence, then past the audio.
  for (int i = 0; i < 16; ++i) before[i] = batch.pictures[i].bytes;
  // The pipeline keeps its place in the audio across calls. Frames 16 to 24 are silent and 25 to
  // 31 lie past the audio's end, so nothing may change.
  ASSERT_EQ(pipeline->processVideoBatch16(batch.formats.data(), batch.frames.data(), nullptr), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(batch.pictures[i].bytes, before[i]) << i;
}

TEST(StandInLipSync, BatchRefusals) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  Batch batch(64, 48);
  // With no audio and no context, the batch is refused before any frame format is looked at.
  EXPECT_NE(pipeline->processVideoBatch16(batch.formats.data(), batch.frames.data(), nullptr), 0);
  EXPECT_STREQ(pipeline->getLastError(), "No audio to follow: call setNewAudio or pass an encoding context");
  // Frame 3 is switched to NV12, format code 2. Silent audio is then supplied, so the format check
  // is the only refusal left.
  batch.formats[3].pixelFormat = PixelFormat_NV12;
  int32_t valid = 0;
  ASSERT_EQ(SetAudio(*pipeline, Audio(16, {}, 0), valid), 0);
  EXPECT_NE(pipeline->processVideoBatch16(batch.formats.data(), batch.frames.data(), nullptr), 0);
  EXPECT_STREQ(pipeline->getLastError(), "Frame 3: Pixel format code 2 is not taken (1 BGR24 or 3 RGB24)");
}

TEST(StandInLipSync, EncodingContextsKeepTheirOwnAudioAndServeOnlyTheirPipeline) {
  Pipelines pipelines;
  auto a = pipelines.LipSync();
  auto b = pipelines.LipSync();
  // Loud frame 0 at amplitude 0.3 darkens by about 136. The silent audio later becomes `a`'s own,
  // so any darkening must come from the context.
  const std::vector<float> loud = Audio(20, {0}, 0.3), silent = Audio(20, {}, 0);
  const AudioFormat format{SampleType_F32, 16000, static_cast<int32_t>(loud.size())};
  int32_t valid = 0;
  EncodingContext context = nullptr;
  ASSERT_EQ(a->createEncodingContext(&format, loud.data(), &valid, &context), 0) << a->getLastError();
  EXPECT_EQ(valid, 20);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(SetAudio(*a, silent, valid), 0);

  Batch batch(64, 48);
  const std::vector<uint8_t> frame0 = batch.pictures[0].bytes;
  // Pipeline `b` must refuse `a`'s context and leave the frames untouched.
  EXPECT_NE(b->processVideoBatch16(batch.formats.data(), batch.frames.data(), context), 0);
  EXPECT_STREQ(b->getLastError(), "The encoding context was not made by this pipeline");
  // `a` still uses this context successfully below, which shows `b`'s release left it alone.
  b->releaseEncodingContext(context);  // not b's: nothing happens to it
  EXPECT_EQ(batch.pictures[0].bytes, frame0);

  // The pipeline's own audio is silent, the context's frame 0 loud.
  ASSERT_EQ(a->processVideoBatch16(batch.formats.data(), batch.frames.data(), nullptr), 0);
  EXPECT_EQ(batch.pictures[0].bytes, frame0);
  ASSERT_EQ(a->processVideoBatch16(batch.formats.data(), batch.frames.data(), context), 0) << a->getLastError();
  EXPECT_NE(batch.pictures[0].bytes, frame0);
  a->releaseEncodingContext(context);
  // Once released, the context is refused with the same message as a foreign one.
  EXPECT_NE(a->processVideoBatch16(batch.formats.data(), batch.frames.data(), context), 0);
  EXPECT_STREQ(a->getLastError(), "The encoding context was not made by this pipeline");
  // Contexts never released go with their pipeline.
  ASSERT_EQ(a->createEncodingContext(&format, loud.data(), &valid, &context), 0);
}

TEST(StandInLipSync, LatentModesReportTheirSizesAndAnUnknownModeWritesNothing) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  const struct {
    uint32_t mode;
    int32_t src, state;
  } modes[] = {{1, 8192, kStateSize}, {2, 16384, kStateSize}, {0, 0, 0}};
  for (const auto& m : modes) {
    int32_t src = -7, state = -7;
    ASSERT_EQ(pipeline->setLatentMode(m.mode, &src, &state), 0) << m.mode;
    EXPECT_EQ(src, m.src);
    EXPECT_EQ(state, m.state);
  }
  int32_t src = -7, state = -7;
  // 4294967295 is the largest `uint32_t`. The refusal must leave both outputs at their -7
  // sentinels, and the pipeline stays in mode 0.
  EXPECT_NE(pipeline->setLatentMode(4294967295u, &src, &state), 0);
  EXPECT_STREQ(pipeline->getLastError(),
               "Latent mode 4294967295 is not one of 0 (off), 1 (colour) and 2 (colour and detail)");
  EXPECT_EQ(src, -7);
  EXPECT_EQ(state, -7);
  Picture picture(64, 64);
  std::vector<uint8_t> latents(16384), faceState(kStateSize);
  const ImageFormat format = picture.format();
  EXPECT_NE(pipeline->extractFaceLatents(&format, picture.data(), latents.data(), faceState.data()), 0);
  EXPECT_STREQ(pipeline->getLastError(), "Latent mode is off: call setLatentMode with mode 1 or 2 first");
}

// A 256 x 256 frame whose face (the whole frame) has uniform 4 x 4 quadrants of
// gray in every 8 x 8 cell, so that latents carry it without loss in mode 2.
Picture QuadrantFrame() {
  // Thirty-two 8x8 cells per row. Each cell's base is 40 + (cell*7) % 120, and its four quadrants
  // add 0, 20, 40 and 60, so every cell's mean is base + 30. Values run from 40 to 219, the same
  // in all three channels.
  Picture picture(kFace, kFace);
  picture.Fill([](int x, int y, uint8_t c[3]) {
    const int cell = (y / 8) * 32 + x / 8;
    const int quadrant = ((y % 8) / 4) * 2 + (x % 8) / 4;
    const uint8_t v = static_cast<uint8_t>(40 + (cell * 7) % 120 + quadrant * 20);
    c[0] = c[1] = c[2] = v;
  });
  return picture;
}

TEST(StandInLipSync, LatentFacesTravelThroughABatchAndBackIntoTheFrame) {
  Pipelines pipelines;
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    auto pipeline = pipelines.LipSync();
    // The face rectangle covers the whole frame, so face pixels and frame pixels match one to one.
    ASSERT_TRUE(pipeline->SetPropertyText("faceRect", "0,0,256,256"));
    int32_t src = 0, stateSize = 0;
    ASSERT_EQ(pipeline->setLatentMode(mode, &src, &stateSize), 0);
    Picture picture = QuadrantFrame();
    const ImageFormat format = picture.format();
    // Sixteen latent slices of `src` bytes each (8192 in mode 1, 16384 in mode 2). Each extraction
    // rewrites the single state buffer.
    std::vector<uint8_t> latents16(16 * static_cast<size_t>(src)), state(static_cast<size_t>(stateSize));
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(pipeline->extractFaceLatents(&format, picture.data(), latents16.data() + i * src, state.data()), 0)
          << pipeline->getLastError();
    // The colour half is a 32 x 32 picture of 16-bit gray: the cell's mean x 257.
    const uint16_t cell0 = static_cast<uint16_t>(latents16[0] | latents16[1] << 8);
    // Cell 0's quadrants are 40, 60, 80 and 100, with mean 70, stored little-endian as 70 * 257 =
    // 17990; the factor 257 maps 255 to 65535.
    EXPECT_EQ(cell0, (40 + 30) * 257);  // quadrants 40, 60, 80, 100

    int32_t size = 0;
    ASSERT_EQ(pipeline->getResultDataSize(latents16.data(), &size), 0);
    const int32_t block = 16 + src;
    // Each result block is a 16-byte header followed by that frame's latents: 16 * 8208 bytes in
    // mode 1, 16 * 16400 in mode 2.
    ASSERT_EQ(size, 16 * block);
    std::vector<uint8_t> result(static_cast<size_t>(size));
    int32_t valid = 0;
    // Only frame 3 is loud, so only block 3's latents may differ from their input.
    ASSERT_EQ(SetAudio(*pipeline, Audio(16, {3}, 0.2), valid), 0);
    ASSERT_EQ(pipeline->processBatchLatents(latents16.data(), result.data(), nullptr), 0) << pipeline->getLastError();
    // Silent frames carry their latents unchanged; frame 3's mouth cells are darker.
    EXPECT_EQ(0, std::memcmp(result.data() + 16, latents16.data(), static_cast<size_t>(src)));
    EXPECT_NE(0, std::memcmp(result.data() + 3 * block + 16, latents16.data() + 3 * src, static_cast<size_t>(src)));

    // Pasting frame 0's block back gives the face as the latents carry it: in
    // mode 2 exactly, in mode 1 the mean of each cell.
    Picture target(kFace, kFace);
    const ImageFormat targetFormat = target.format();
    ASSERT_EQ(pipeline->replaceFaceLatents(&targetFormat, target.data(), result.data(), state.data()), 0)
        << pipeline->getLastError();
    std::vector<uint8_t> decoded(kFace * kFace * 3);
    // The decoded face is packed 3 bytes per pixel; channel 1 is checked because the frame is
    // gray.
    ASSERT_EQ(pipeline->decodeFaceLatents(result.data(), decoded.data(), state.data()), 0);
    for (int y = 0; y < kFace; ++y)
      for (int x = 0; x < kFace; ++x) {
        const int cell = (y / 8) * 32 + x / 8;
        // Mode 1 keeps only each cell's mean, e.g. 70 across all of cell 0. Mode 2 restores the
        // quadrants exactly.
        const int expected = mode == 2 ? picture.Get(x, y, 0) : 40 + (cell * 7) % 120 + 30;
        ASSERT_EQ(target.Get(x, y, 0), expected) << x << "," << y;
        ASSERT_EQ(decoded[(y * kFace + x) * 3 + 1], expected) << x << "," << y;
      }
  }
}

TEST(StandInLipSync, ResultBlocksAreChecked) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  int32_t src = 0, stateSize = 0;
  ASSERT_EQ(pipeline->setLatentMode(2, &src, &stateSize), 0);
  // A 128x128 frame, so the default face is the 64x64 square at (32, 32).
  Picture picture(128, 128);
  Pattern(picture);
  const ImageFormat format = picture.format();
  std::vector<uint8_t> latents16(16 * static_cast<size_t>(src)), state(static_cast<size_t>(stateSize));
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(pipeline->extractFaceLatents(&format, picture.data(), latents16.data() + i * src, state.data()), 0);
  std::vector<uint8_t> result(16 * static_cast<size_t>(16 + src));
  int32_t valid = 0;
  ASSERT_EQ(SetAudio(*pipeline, Audio(16, {}, 0), valid), 0);
  ASSERT_EQ(pipeline->processBatchLatents(latents16.data(), result.data(), nullptr), 0);

  std::vector<uint8_t> corrupted = result;
  corrupted[100] ^= 1;
  // A pointer 8 bytes into a valid block must fail the header check before the checksum is tried.
  EXPECT_NE(pipeline->decodeFaceLatents(result.data() + 8, std::vector<uint8_t>(196608).data(), state.data()), 0);
  EXPECT_STREQ(pipeline->getLastError(), "The data is not a result block of this library (wrong offset?)");
  EXPECT_NE(pipeline->decodeFaceLatents(corrupted.data(), std::vector<uint8_t>(196608).data(), state.data()), 0);
  EXPECT_STREQ(pipeline->getLastError(), "The result block is corrupted (checksum mismatch)");
  // All-zero latents must be refused at frame 0, the first frame checked.
  std::vector<uint8_t> notLatents(latents16.size(), 0);
  EXPECT_NE(pipeline->processBatchLatents(notLatents.data(), result.data(), nullptr), 0);
  EXPECT_STREQ(pipeline->getLastError(), "The latents of frame 0 are not latents of this library");
  // Switching to mode 1 after the blocks were made in mode 2 must make the pipeline refuse them.
  ASSERT_EQ(pipeline->setLatentMode(1, &src, &stateSize), 0);
  EXPECT_NE(pipeline->replaceFaceLatents(&format, picture.data(), result.data(), state.data()), 0);
  EXPECT_STREQ(pipeline->getLastError(), "The result block is of latent mode 2, the pipeline is in mode 1");
}

TEST(StandInLipSync, LatentLayoutOfTheFaceBuffer) {
  Pipelines pipelines;
  auto pipeline = pipelines.LipSync();
  ASSERT_TRUE(pipeline->SetPropertyText("faceRect", "0,0,256,256"));
  // With `latentSpaceIo` set, `extractFace` writes latents into the face buffer instead of pixels.
  // The buffer is pre-filled with 0xee so that untouched bytes show.
  ASSERT_TRUE(pipeline->SetPropertyNumber("latentSpaceIo", 1));
  Picture picture = QuadrantFrame();
  std::vector<uint8_t> face(kFace * kFace * 3, 0xee), state(kStateSize);
  const ImageFormat format = picture.format();
  ASSERT_EQ(pipeline->extractFace(&format, picture.data(), face.data(), state.data()), 0);
  // 16384 bytes of latent face; the rest of the buffer is left alone.
  // The last detail entry: the bottom right quadrant (100) of the last cell
  // against its mean (70), biased by 32768.
  EXPECT_EQ(face[16382] | face[16383] << 8, 32768 + 30);
  EXPECT_TRUE(std::all_of(face.begin() + 16384, face.end(), [](uint8_t b) { return b == 0xee; }));
  // The colour half alone (no detail): every pixel the mean of its cell.
  std::fill(face.begin() + 8192, face.begin() + 16384, 0);
  // 32768 (low byte 0, high byte 0x80) is a detail offset of 0, so decoding yields each cell's
  // mean. 1024 cells with four 2-byte entries fill exactly these 8192 bytes.
  for (size_t i = 8192; i < 16384; i += 2) face[i + 1] = 0x80;  // offsets of 0
  Picture target(kFace, kFace);
  const ImageFormat targetFormat = target.format();
  ASSERT_EQ(pipeline->replaceFace(&targetFormat, target.data(), face.data(), state.data()), 0);
  // Pixels (0, 0) and (7, 7) both lie in cell 0, whose mean is 70.
  EXPECT_EQ(target.Get(0, 0, 0), 70);
  EXPECT_EQ(target.Get(7, 7, 2), 70);
}

}  // namespace
