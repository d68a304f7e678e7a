// Conversions and cached conversion state of the addon foundation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FrameHelpers.h"
#include "SoundHelpers.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

// unique_ptr hands over the raw pointer, but av_frame_free takes its address. So the deleter frees
// through a local copy, releasing the frame and the buffers it references.
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame owning its pixels, every byte of plane p set to fill[p].
FramePtr MakeFrame(AVPixelFormat format, int width, int height, AVColorRange range, std::vector<uint8_t> fill = {}) {
  // av_frame_alloc makes only the header. The pixels come from av_frame_get_buffer once format,
  // size and range are set.
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->color_range = range;
  // Alignment 0 lets FFmpeg choose, so linesize can exceed width times bytes per pixel.
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  // Filling stops at the first plane without data, so extra fill values are ignored. Each row is
  // set across its whole linesize, padding included, with the plane's row count taken from
  // PlaneRows.
  for (size_t p = 0; p < fill.size() && frame->data[p]; ++p)
    for (int y = 0; y < CFrameHelpers::PlaneRows(format, int(p), height); ++y)
      std::memset(frame->data[p] + y * frame->linesize[p], fill[p], size_t(frame->linesize[p]));
  return frame;
}

TEST(PixelFormatNames, TableBothWays) {
  // Each name must map to its format and back again, so the table is checked in both directions.
  const std::pair<const char*, AVPixelFormat> rows[] = {
      {"I420", AV_PIX_FMT_YUV420P}, {"I420A", AV_PIX_FMT_YUVA420P}, {"I422", AV_PIX_FMT_YUV422P},
      {"I444", AV_PIX_FMT_YUV444P}, {"NV12", AV_PIX_FMT_NV12},      {"RGBA", AV_PIX_FMT_RGBA},
      {"RGBX", AV_PIX_FMT_RGB0},    {"BGRA", AV_PIX_FMT_BGRA},      {"BGRX", AV_PIX_FMT_BGR0},
      {"latentSpaceIo", AV_PIX_FMT_RGBA64LE}};
  for (auto [name, format] : rows) {
    EXPECT_EQ(CFrameHelpers::FormatToFF(name), format) << name;
    EXPECT_STREQ(CFrameHelpers::FormatToJS(format), name) << name;
  }
  // A null name, the wrong case, a trailing space and an unlisted format all fail to map, so the
  // lookup is exact.
  EXPECT_EQ(CFrameHelpers::FormatToFF(nullptr), AV_PIX_FMT_NONE);
  EXPECT_EQ(CFrameHelpers::FormatToFF("i420"), AV_PIX_FMT_NONE);
  EXPECT_EQ(CFrameHelpers::FormatToFF("I420 "), AV_PIX_FMT_NONE);
  EXPECT_EQ(CFrameHelpers::FormatToJS(AV_PIX_FMT_GRAY8), nullptr);
}

TEST(ConvFrame, SameFormatAndRangeTouchesNothing) {
  FramePtr source = MakeFrame(AV_PIX_FMT_BGRA, 16, 8, AVCOL_RANGE_JPEG);
  SwsConversion conversion;
  AVFrame* frame = source.get();
  // 12345 is a marker. Asking for the frame's own format and range must leave the size, the frame
  // pointer and the conversion state untouched.
  size_t size = 12345;
  std::string error;
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error));
  EXPECT_EQ(frame, source.get());
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(conversion.frame, nullptr);
  EXPECT_EQ(conversion.context, nullptr);
}

TEST(ConvFrame, ReusesContextAndBufferUntilSomethingChanges) {
  // Y 235 with chroma 128 is white in limited range.
  FramePtr i420 = MakeFrame(AV_PIX_FMT_YUV420P, 64, 32, AVCOL_RANGE_MPEG, {235, 128, 128});
  i420->pts = 77;
  SwsConversion conversion;
  std::string error;
  size_t size = 0;

  AVFrame* frame = i420.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error)) << error;
  EXPECT_EQ(frame, conversion.frame);
  // BGRA at 64 by 32 takes 4 bytes a pixel: 8192 bytes.
  EXPECT_EQ(size, 64u * 32u * 4u);
  EXPECT_EQ(conversion.frame->pts, 77);
  // The buffer holds 64 bytes beyond the picture's size.
  EXPECT_EQ(conversion.frame->buf[0]->size, size + 64);
  // Limited-range white becomes opaque white.
  EXPECT_EQ(frame->data[0][0], 255);
  EXPECT_EQ(frame->data[0][3], 255);
  // The context and buffer are kept to show that the same request reuses both.
  SwsContext* context = conversion.context;
  const uint8_t* buffer = conversion.frame->buf[0]->data;

  frame = i420.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error));
  EXPECT_EQ(conversion.context, context) << "same request: same scaler context";
  EXPECT_EQ(conversion.frame->buf[0]->data, buffer) << "same request: same buffer";

  // Another target format: a new buffer and a new context.
  frame = i420.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, conversion, error));
  // NV12 is a full luma plane plus a half-size interleaved chroma plane: 2048 + 1024 = 3072 bytes.
  EXPECT_EQ(size, 64u * 32u * 3u / 2u);
  EXPECT_EQ(conversion.frame->format, AV_PIX_FMT_NV12);
  // A limited-range source into a limited-range target passes luma 235 and chroma 128 through
  // unchanged.
  EXPECT_EQ(frame->data[0][0], 235);
  EXPECT_EQ(frame->data[1][0], 128);

  // Only the source range changes: the buffer stays, the context is rebuilt.
  buffer = conversion.frame->buf[0]->data;
  FramePtr fullRange = MakeFrame(AV_PIX_FMT_YUV420P, 64, 32, AVCOL_RANGE_JPEG, {255, 128, 128});
  frame = fullRange.get();
  // Starts at -1 so that an option never read would show.
  int64_t srcRange = -1;
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, conversion, error));
  EXPECT_EQ(conversion.frame->buf[0]->data, buffer);
  ASSERT_GE(av_opt_get_int(conversion.context, "src_range", 0, &srcRange), 0);
  // In swscale's options, src_range 1 means full range, so the rebuilt context follows the new
  // source.
  EXPECT_EQ(srcRange, 1);
  // Full-range white, 255, becomes limited-range white, 235.
  EXPECT_EQ(frame->data[0][0], 235);

  // Another size: both rebuilt, and the picture keeps the source's size.
  FramePtr small = MakeFrame(AV_PIX_FMT_YUV420P, 32, 16, AVCOL_RANGE_MPEG, {16, 128, 128});
  frame = small.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, conversion, error));
  EXPECT_EQ(frame->width, 32);
  EXPECT_EQ(frame->height, 16);
  // NV12 at 32 by 16 is 512 + 256 = 768 bytes.
  EXPECT_EQ(size, 32u * 16u * 3u / 2u);
}

TEST(ConvFrame, NV12RangeFlagDoesNotRebuildTheContext) {
  SwsConversion conversion;
  std::string error;
  size_t size = 0;
  // Both frames have the same pixels, and only the color_range flag differs.
  FramePtr full = MakeFrame(AV_PIX_FMT_NV12, 32, 16, AVCOL_RANGE_JPEG, {100, 128});
  FramePtr limited = MakeFrame(AV_PIX_FMT_NV12, 32, 16, AVCOL_RANGE_MPEG, {100, 128});
  AVFrame* frame = full.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error));
  SwsContext* context = conversion.context;
  std::vector<uint8_t> first(frame->data[0], frame->data[0] + size);
  frame = limited.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error));
  EXPECT_EQ(conversion.context, context);
  // Identical output shows that the second frame's range flag changed nothing in the conversion.
  EXPECT_EQ(std::vector<uint8_t>(frame->data[0], frame->data[0] + size), first);
}

// FFmpeg rewrites RGB0, BGR0 and GRAY8 while it initialises a context, so their
// contexts must be recognised by what they were built with, not by their options.
TEST(ConvFrame, SteadyStreamsReuseOneContextAndRebuildExactlyOnChange) {
  // BGRA sits beside the three rewritten formats as a format that is not rewritten. Each target
  // gets a fresh state, and twenty identical frames must build exactly one context.
  const AVPixelFormat targets[] = {AV_PIX_FMT_BGR0, AV_PIX_FMT_RGB0, AV_PIX_FMT_GRAY8, AV_PIX_FMT_BGRA};
  FramePtr i420 = MakeFrame(AV_PIX_FMT_YUV420P, 64, 32, AVCOL_RANGE_MPEG, {235, 128, 128});
  for (AVPixelFormat target : targets) {
    SCOPED_TRACE(av_get_pix_fmt_name(target));
    SwsConversion conversion;
    std::string error;
    size_t size = 0;
    SwsContext* first = nullptr;
    for (int i = 0; i < 20; ++i) {
      AVFrame* frame = i420.get();
      ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, target, AVCOL_RANGE_JPEG, conversion, error)) << error;
      if (i == 0) first = conversion.context;
      EXPECT_EQ(conversion.context, first) << "frame " << i;
      // Limited-range white, 235, must become 255 in the first byte for every target, GRAY8
      // included.
      EXPECT_EQ(frame->data[0][0], 255) << "limited-range white, frame " << i;
    }
    // contextsBuilt counts the contexts the record made, so 1 means frames 2 to 20 all reused the
    // first.
    EXPECT_EQ(conversion.parameters.contextsBuilt, 1u);
  }

  // One conversion state through changes of each kind.
  SwsConversion conversion;
  std::string error;
  size_t size = 0;
  // Returns the counter after the call, so each step shows whether it rebuilt.
  auto convert = [&](AVFrame* source, AVPixelFormat format, AVColorRange range) {
    AVFrame* frame = source;
    EXPECT_TRUE(CFrameHelpers::ConvFrame(frame, size, format, range, conversion, error)) << error;
    return conversion.parameters.contextsBuilt;
  };
  FramePtr fullRange = MakeFrame(AV_PIX_FMT_YUV420P, 64, 32, AVCOL_RANGE_JPEG, {255, 128, 128});
  FramePtr smaller = MakeFrame(AV_PIX_FMT_YUV420P, 32, 32, AVCOL_RANGE_MPEG, {235, 128, 128});
  // Each call changes one thing from the call before it, and the counter must rise by one exactly
  // where a rebuild is due.
  EXPECT_EQ(convert(i420.get(), AV_PIX_FMT_BGR0, AVCOL_RANGE_JPEG), 1u);
  EXPECT_EQ(convert(i420.get(), AV_PIX_FMT_BGR0, AVCOL_RANGE_MPEG), 1u) << "RGB has no range of its own";
  EXPECT_EQ(convert(i420.get(), AV_PIX_FMT_RGB0, AVCOL_RANGE_JPEG), 2u) << "target format";
  EXPECT_EQ(convert(fullRange.get(), AV_PIX_FMT_RGB0, AVCOL_RANGE_JPEG), 3u) << "source range";
  EXPECT_EQ(convert(smaller.get(), AV_PIX_FMT_RGB0, AVCOL_RANGE_JPEG), 4u) << "size";
  EXPECT_EQ(convert(smaller.get(), AV_PIX_FMT_RGB0, AVCOL_RANGE_JPEG), 4u);
  int64_t width = 0;
  // The last context was built for the smaller source, whose width is 32.
  ASSERT_GE(av_opt_get_int(conversion.context, "srcw", 0, &width), 0);
  EXPECT_EQ(width, 32);

  // And from BGRX: a steady stream back to I420 keeps its context too.
  FramePtr bgrx = MakeFrame(AV_PIX_FMT_BGR0, 64, 32, AVCOL_RANGE_JPEG, {200});
  // BGR0 as the source tests the other direction of the same rewriting.
  SwsConversion back;
  for (int i = 0; i < 5; ++i) {
    AVFrame* frame = bgrx.get();
    ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, back, error)) << error;
  }
  EXPECT_EQ(back.parameters.contextsBuilt, 1u);
}

// A context the record does not describe (made elsewhere) is judged by its options.
TEST(SwsCachedContext, ParametersRecordFallsBackToOptionsForAContextItDoesNotDescribe) {
  // Made directly with sws_getContext, so the fresh record does not describe it and the cached
  // call has to compare its options.
  SwsContext* context = sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_NV12, SWS_POINT, nullptr,
                                       nullptr, nullptr);
  ASSERT_NE(context, nullptr);
  SwsParameters parameters;
  // With the same parameters, the context is returned and recorded but not counted as built.
  EXPECT_EQ(CFrameHelpers::sws_getCachedContext2(context, parameters, 16, 16, AV_PIX_FMT_YUV420P, false, 16, 16,
                                                 AV_PIX_FMT_NV12, false, SWS_POINT, nullptr, nullptr, nullptr),
            context);
  EXPECT_EQ(parameters.context, context);
  EXPECT_EQ(parameters.contextsBuilt, 0u);
  // With the width changed to 32, a new context is made and counted.
  SwsContext* rebuilt = CFrameHelpers::sws_getCachedContext2(context, parameters, 32, 16, AV_PIX_FMT_YUV420P, false,
                                                             32, 16, AV_PIX_FMT_NV12, false, SWS_POINT, nullptr,
                                                             nullptr, nullptr);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(parameters.context, rebuilt);
  EXPECT_EQ(parameters.contextsBuilt, 1u);
  // Only the rebuilt context is freed here.
  sws_freeContext(rebuilt);
}

TEST(ConvFrame, RefusesToConvertItsOwnConversionFrame) {
  FramePtr source = MakeFrame(AV_PIX_FMT_YUV420P, 16, 16, AVCOL_RANGE_MPEG, {50, 128, 128});
  SwsConversion conversion;
  std::string error;
  size_t size = 0;
  AVFrame* frame = source.get();
  ASSERT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error));
  // frame now points at the conversion's own output frame.
  ASSERT_EQ(frame, conversion.frame);
  // Converting that frame into another format would write into the frame being read, so the call
  // is refused.
  EXPECT_FALSE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, conversion, error));
  EXPECT_EQ(error, "Unable to convert a conversion frame into its own conversion");
  // Asking for what it already is still succeeds without work.
  EXPECT_TRUE(CFrameHelpers::ConvFrame(frame, size, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, conversion, error));
}

TEST(SwsCachedContext, KeepsChromaPositionsAcrossRebuildsAndComparesParameters) {
  // The overload without a record, asked for BGRA with dstFull true.
  SwsContext* context = CFrameHelpers::sws_getCachedContext2(nullptr, 64, 64, AV_PIX_FMT_YUV420P, false, 64, 64,
                                                             AV_PIX_FMT_BGRA, true, SWS_POINT, nullptr, nullptr, nullptr);
  ASSERT_NE(context, nullptr);
  int64_t value = 0;
  ASSERT_GE(av_opt_get_int(context, "dst_range", 0, &value), 0);
  EXPECT_EQ(value, 0) << "RGB targets are configured as limited range";
  // A chroma position set by hand on the context, which a rebuild must carry over.
  ASSERT_GE(av_opt_set_int(context, "src_h_chr_pos", 64, 0), 0);

  // dstFull false for the same RGB target still returns the same context.
  EXPECT_EQ(CFrameHelpers::sws_getCachedContext2(context, 64, 64, AV_PIX_FMT_YUV420P, false, 64, 64, AV_PIX_FMT_BGRA,
                                                 false, SWS_POINT, nullptr, nullptr, nullptr),
            context);
  // Passing a param array differs from passing none, which forces a rebuild.
  const double param[2] = {1.0, 2.0};
  SwsContext* rebuilt = CFrameHelpers::sws_getCachedContext2(context, 64, 64, AV_PIX_FMT_YUV420P, false, 64, 64,
                                                             AV_PIX_FMT_BGRA, false, SWS_POINT, nullptr, nullptr, param);
  ASSERT_NE(rebuilt, nullptr);
  // The hand-set src_h_chr_pos of 64 has survived the rebuild.
  ASSERT_GE(av_opt_get_int(rebuilt, "src_h_chr_pos", 0, &value), 0);
  EXPECT_EQ(value, 64);
  // Asking again with the same param returns the rebuilt context unchanged.
  EXPECT_EQ(CFrameHelpers::sws_getCachedContext2(rebuilt, 64, 64, AV_PIX_FMT_YUV420P, false, 64, 64, AV_PIX_FMT_BGRA,
                                                 false, SWS_POINT, nullptr, nullptr, param),
            rebuilt);
  sws_freeContext(rebuilt);
}

// ---- audio ----

FramePtr MakeAudio(AVSampleFormat format, uint64_t layout, int rate, int samples) {
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->sample_rate = rate;
  frame->nb_samples = samples;
  // The layout is set before av_frame_get_buffer, which needs format, sample count and channel
  // layout to size the planes.
  CSoundHelpers::SetFrameLayout(*frame, layout);
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

TEST(ConvAudio, S16ToFloatPlanarIsExact) {
  FramePtr input = MakeAudio(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 48000, 100);
  // Packed S16 stereo interleaves the channels: left sample i sits at index 2i and right at 2i+1.
  auto* samples = reinterpret_cast<int16_t*>(input->data[0]);
  for (int i = 0; i < 100; ++i) {
    // The values stay within int16_t: left runs from -15000 to 14700, right from 0 to -9900.
    samples[2 * i] = int16_t(i * 300 - 15000);
    samples[2 * i + 1] = int16_t(-i * 100);
  }
  input->pts = 9;
  SwrConversion conversion;
  AVFrame* frame = input.get();
  size_t size = 0;
  std::string error;
  ASSERT_TRUE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 48000, conversion, error))
      << error;
  ASSERT_EQ(frame, conversion.frame);
  ASSERT_EQ(frame->nb_samples, 100);
  EXPECT_EQ(frame->pts, 9);
  // As with video, the buffer holds 64 bytes beyond the samples.
  EXPECT_EQ(size + 64, size_t(frame->buf[0]->size));
  const float* left = reinterpret_cast<const float*>(frame->data[0]);
  const float* right = reinterpret_cast<const float*>(frame->data[1]);
  for (int i = 0; i < 100; ++i) {
    // Exact float equality holds because S16 to float divides by 32768; for i = 0 the expected
    // value is -15000/32768.
    EXPECT_EQ(left[i], float(i * 300 - 15000) / 32768.0f);
    EXPECT_EQ(right[i], float(-i * 100) / 32768.0f);
  }
}

TEST(ConvAudio, HalvingTheRateFlushesEverythingTheResamplerHeld) {
  FramePtr input = MakeAudio(AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_MONO, 48000, 480);
  auto* samples = reinterpret_cast<float*>(input->data[0]);
  // A 440 Hz sine of amplitude 0.5, lasting ten milliseconds at 48 kHz.
  for (int i = 0; i < 480; ++i) samples[i] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
  SwrConversion conversion;
  std::string error;
  size_t size = 0;
  // Two identical calls must each give 240 samples, so nothing held back from the first spills
  // into the second.
  for (int call = 0; call < 2; ++call) {
    AVFrame* frame = input.get();
    ASSERT_TRUE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_MONO, 24000, conversion, error))
        << error;
    // Every input sample comes out: 480 at 48 kHz are 240 at 24 kHz, the filter's tail included.
    EXPECT_EQ(frame->nb_samples, 240) << "call " << call;
    const float* out = reinterpret_cast<const float*>(frame->data[0]);
    double energy = 0;
    // Samples 20 to 219 leave out the filter's edges. The RMS of a sine of amplitude 0.5 is
    // 0.5/√2, about 0.354.
    for (int i = 20; i < 220; ++i) energy += out[i] * out[i];
    EXPECT_NEAR(std::sqrt(energy / 200), 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST(ConvAudio, ContextKeptForSameShapeAndRebuiltOtherwise) {
  FramePtr input = MakeAudio(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 48000, 480);
  // Packed S16 has one plane, zeroed here so the output is silence.
  std::memset(input->data[0], 0, size_t(input->linesize[0]));
  SwrConversion conversion;
  std::string error;
  size_t size = 0;
  AVFrame* frame = input.get();
  // 480 samples at 48 kHz become 160 at 16 kHz.
  ASSERT_TRUE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_MONO, 16000, conversion, error));
  SwrContext* context = conversion.context;
  frame = input.get();
  ASSERT_TRUE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_MONO, 16000, conversion, error));
  EXPECT_EQ(conversion.context, context);
  EXPECT_EQ(frame->nb_samples, 160);
  frame = input.get();
  // A new output rate rebuilds the conversion: 480 samples become 240 at 24 kHz.
  ASSERT_TRUE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_MONO, 24000, conversion, error));
  EXPECT_EQ(conversion.outRate, 24000);
  EXPECT_EQ(frame->nb_samples, 240);
  // Converting the conversion's own frame is refused; asking for its own shape is not.
  EXPECT_FALSE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_MONO, 24000, conversion, error));
  EXPECT_EQ(error, "Unable to convert a conversion frame into its own conversion");
  EXPECT_TRUE(CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_MONO, 24000, conversion, error));
}

TEST(ExtendAudio, GrowingKeepsConvertedSamples) {
  SwrConversion conversion;
  // A bare frame with the output shape set by hand, for which ExtendAudio must allocate the
  // buffer.
  conversion.frame = av_frame_alloc();
  conversion.outFormat = AV_SAMPLE_FMT_S16P;
  conversion.outLayout = AV_CH_LAYOUT_STEREO;
  conversion.outRate = 16000;
  std::string error;
  ASSERT_TRUE(CSoundHelpers::ExtendAudio(conversion, 4, error)) << error;
  // 4 samples, 2 channels and 2 bytes each make 16 bytes.
  EXPECT_EQ(conversion.size, 16u);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i) reinterpret_cast<int16_t*>(conversion.frame->data[c])[i] = int16_t(c * 100 + i);
  // nb_samples of 4 marks the samples a later growth must keep.
  conversion.frame->nb_samples = 4;
  const uint8_t* before = conversion.frame->buf[0]->data;
  // 3 samples fit in the room already there.
  ASSERT_TRUE(CSoundHelpers::ExtendAudio(conversion, 3, error));
  EXPECT_EQ(conversion.frame->buf[0]->data, before) << "enough room: nothing changes";
  ASSERT_TRUE(CSoundHelpers::ExtendAudio(conversion, 1000, error));
  EXPECT_EQ(conversion.capacity, 1000);
  // Growing the buffer keeps nb_samples as it was.
  EXPECT_EQ(conversion.frame->nb_samples, 4);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reinterpret_cast<int16_t*>(conversion.frame->data[c])[i], c * 100 + i);
  // The rest of the new buffer, the 64 extra bytes included, is zero.
  const uint8_t* bytes = conversion.frame->buf[0]->data;
  // The loop takes plane 1 to start at byte 2000 (1000 samples of 2 bytes). Its first 8 bytes hold
  // the four kept samples, so zeros are checked from byte 2008 to the end of the padding.
  for (size_t i = 2000 + 8; i < conversion.size + 64; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(ExtendAudio, PlanarOutputIsLimitedToEightChannels) {
  SwrConversion conversion;
  conversion.frame = av_frame_alloc();
  conversion.outFormat = AV_SAMPLE_FMT_FLTP;
  // The nine low bits are set, which gives nine channels, one above the planar limit.
  conversion.outLayout = (1ULL << 9) - 1;
  conversion.outRate = 48000;
  std::string error;
  EXPECT_FALSE(CSoundHelpers::ExtendAudio(conversion, 16, error));
  EXPECT_EQ(error, "Planar audio with more than 8 channels is not supported");
  conversion.outFormat = AV_SAMPLE_FMT_FLT;  // packed: one plane, fine
  EXPECT_TRUE(CSoundHelpers::ExtendAudio(conversion, 16, error)) << error;
}

TEST(FillNeuvexAudioFormat, SampleTypesByFormat) {
  // Unsigned 8-bit, signed 16-bit and float, packed or planar, map to 0, 1 and 2. 32-bit integer
  // and double formats are refused, marked -1.
  const std::pair<AVSampleFormat, int> rows[] = {
      {AV_SAMPLE_FMT_U8, 0},  {AV_SAMPLE_FMT_U8P, 0},  {AV_SAMPLE_FMT_S16, 1}, {AV_SAMPLE_FMT_S16P, 1},
      {AV_SAMPLE_FMT_FLT, 2}, {AV_SAMPLE_FMT_FLTP, 2}, {AV_SAMPLE_FMT_S32, -1}, {AV_SAMPLE_FMT_DBL, -1},
      {AV_SAMPLE_FMT_S32P, -1}, {AV_SAMPLE_FMT_DBLP, -1}};
  for (auto [format, type] : rows) {
    FramePtr frame = MakeAudio(format, AV_CH_LAYOUT_MONO, 22050, 33);
    // Every field starts at -1, so a field left unset would show.
    neuvex::AudioFormat record{-1, -1, -1};
    std::string error;
    bool ok = CSoundHelpers::FillNeuvexAudioFormat(record, frame.get(), error);
    // The call must succeed exactly for rows whose type is 0 or more.
    EXPECT_EQ(ok, type >= 0) << format;
    if (ok) {
      EXPECT_EQ(record.sampleType, type);
      EXPECT_EQ(record.sampleRate, 22050);
      EXPECT_EQ(record.sampleCount, 33);
    } else {
      EXPECT_EQ(error, "Unexpected audio format");
    }
  }
}

}  // namespace
