// The foundation's conversions beside the bare FFmpeg calls and a plain copy of the
// same bytes, so that the helpers' own overhead shows as a ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FrameHelpers.h"
#include "SoundHelpers.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

namespace {

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// An I420 frame of the benchmark's size (its two arguments: width, height).
FramePtr SourceI420(const benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  f->color_range = AVCOL_RANGE_MPEG;
  av_frame_get_buffer(f.get(), 1);
  for (int p = 0; p < 3; ++p)
    std::memset(f->data[p], 100 + 20 * p, size_t(f->linesize[p]) * CFrameHelpers::PlaneRows(AV_PIX_FMT_YUV420P, p, height));
  return f;
}

void ConvFrameHelper(benchmark::State& state, AVPixelFormat target) {
  FramePtr source = SourceI420(state);
  SwsConversion conversion;
  std::string error;
  for (auto _ : state) {
    AVFrame* frame = source.get();
    size_t size = 0;
    if (!CFrameHelpers::ConvFrame(frame, size, target, AVCOL_RANGE_MPEG, conversion, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(frame->data[0]);
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void ConvFrameDirect(benchmark::State& state, AVPixelFormat target) {
  FramePtr source = SourceI420(state);
  const int width = source->width, height = source->height;
  SwsContext* context =
      sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, target, SWS_POINT, nullptr, nullptr, nullptr);
  uint8_t* data[4];
  int linesize[4];
  av_image_alloc(data, linesize, width, height, target, 1);
  for (auto _ : state) {
    sws_scale(context, source->data, source->linesize, 0, height, data, linesize);
    benchmark::DoNotOptimize(data[0]);
  }
  av_freep(&data[0]);
  sws_freeContext(context);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void CopyFrameBytes(benchmark::State& state, AVPixelFormat target) {
  std::vector<uint8_t> from(size_t(av_image_get_buffer_size(target, int(state.range(0)), int(state.range(1)), 1)));
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Each conversion beside sws_scale on a context made once and a copy of the output's bytes.
#define FRAME_BENCHMARKS(name, format, width, height)                                          \
  BENCHMARK_CAPTURE(ConvFrameHelper, name, format)->Args({width, height})->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(ConvFrameDirect, name, format)->Args({width, height})->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(CopyFrameBytes, name, format)->Args({width, height})->Unit(benchmark::kMicrosecond)

FRAME_BENCHMARKS(I420_to_BGRA, AV_PIX_FMT_BGRA, 1920, 1080);
FRAME_BENCHMARKS(I420_to_NV12, AV_PIX_FMT_NV12, 1920, 1080);
FRAME_BENCHMARKS(I420_to_BGRA, AV_PIX_FMT_BGRA, 1280, 720);
// FFmpeg rewrites BGRX (BGR0) to another format while it initialises a context.
FRAME_BENCHMARKS(I420_to_BGRX, AV_PIX_FMT_BGR0, 1280, 720);
FRAME_BENCHMARKS(I420_to_NV12, AV_PIX_FMT_NV12, 640, 360);

// The reuse check of a cached scaler context alone, for a steady 640x360 I420 to
// NV12 stream: reading the context's options back against comparing the record
// of what it was built with.
void CachedContextByOptions(benchmark::State& state) {
  SwsContext* context = CFrameHelpers::sws_getCachedContext2(nullptr, 640, 360, AV_PIX_FMT_YUV420P, false, 640, 360,
                                                             AV_PIX_FMT_NV12, false, SWS_POINT, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    context = CFrameHelpers::sws_getCachedContext2(context, 640, 360, AV_PIX_FMT_YUV420P, false, 640, 360,
                                                   AV_PIX_FMT_NV12, false, SWS_POINT, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(context);
  }
  sws_freeContext(context);
}

void CachedContextByRecord(benchmark::State& state) {
  SwsParameters parameters;
  SwsContext* context = nullptr;
  for (auto _ : state) {
    context = CFrameHelpers::sws_getCachedContext2(context, parameters, 640, 360, AV_PIX_FMT_YUV420P, false, 640, 360,
                                                   AV_PIX_FMT_NV12, false, SWS_POINT, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(context);
  }
  sws_freeContext(context);
}

BENCHMARK(CachedContextByOptions)->Unit(benchmark::kNanosecond);
BENCHMARK(CachedContextByRecord)->Unit(benchmark::kNanosecond);

// 10 ms of 48 kHz stereo f32 to 16 kHz mono s16.
FramePtr SourceAudio() {
  FramePtr f(av_frame_alloc());
  f->format = AV_SAMPLE_FMT_FLT;
  f->sample_rate = 48000;
  f->nb_samples = 480;
  CSoundHelpers::SetFrameLayout(*f, AV_CH_LAYOUT_STEREO);
  av_frame_get_buffer(f.get(), 0);
  auto* s = reinterpret_cast<float*>(f->data[0]);
  for (int i = 0; i < 960; ++i) s[i] = float((i % 100) - 50) / 100.0f;
  return f;
}

void ConvAudioHelper(benchmark::State& state) {
  FramePtr source = SourceAudio();
  SwrConversion conversion;
  std::string error;
  for (auto _ : state) {
    AVFrame* frame = source.get();
    size_t size = 0;
    if (!CSoundHelpers::ConvAudio(frame, size, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_MONO, 16000, conversion, error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(frame->data[0]);
  }
  state.counters["blocks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same work as ConvAudio does with bare calls: re-initialise, convert, flush.
void ConvAudioDirect(benchmark::State& state) {
  FramePtr source = SourceAudio();
  AVChannelLayout out = AV_CHANNEL_LAYOUT_MONO, in = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* context = nullptr;
  swr_alloc_set_opts2(&context, &out, AV_SAMPLE_FMT_S16, 16000, &in, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
  std::vector<int16_t> output(1024);
  for (auto _ : state) {
    swr_init(context);
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(output.data())};
    int n = swr_convert(context, planes, 1024, const_cast<const uint8_t**>(source->extended_data), 480);
    planes[0] = reinterpret_cast<uint8_t*>(output.data() + n);
    while (swr_convert(context, planes, 1024 - n, nullptr, 0) > 0) {
    }
    benchmark::DoNotOptimize(output.data());
  }
  swr_free(&context);
  state.counters["blocks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The least the conversion costs: one resampler initialised once and kept running,
// each block converted without a flush (the samples it holds back come out with
// the next block). ConvAudioDirect less this is the price of re-initialising and
// flushing on every call.
void ConvAudioRunning(benchmark::State& state) {
  FramePtr source = SourceAudio();
  AVChannelLayout out = AV_CHANNEL_LAYOUT_MONO, in = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* context = nullptr;
  swr_alloc_set_opts2(&context, &out, AV_SAMPLE_FMT_S16, 16000, &in, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
  swr_init(context);
  std::vector<int16_t> output(1024);
  for (auto _ : state) {
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(output.data())};
    benchmark::DoNotOptimize(
        swr_convert(context, planes, 1024, const_cast<const uint8_t**>(source->extended_data), 480));
    benchmark::DoNotOptimize(output.data());
  }
  swr_free(&context);
  state.counters["blocks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void CopyAudioBytes(benchmark::State& state) {
  std::vector<uint8_t> from(480 * 2 * 4), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(ConvAudioHelper)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvAudioDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvAudioRunning)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyAudioBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
