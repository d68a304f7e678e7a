// Run: build/bin/vocalet_bench (built with -DPELLIX_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <coreaudio_standin.h>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "vocalet_mac.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kMic[] = "NordquillMic";

void UseDevice(const std::string& format, bool stepped, uint32_t period) {
  coreaudio_standin::DeviceDescription d;
  d.name = kMic;
  d.format = format;
  d.stepped = stepped;
  d.period = period;
  std::string error;
  if (!coreaudio_standin::WriteDevicesFile({d}, error)) abort();
}

// A microphone started with a 48 kHz stereo sink of the given sample format.
std::unique_ptr<VocaletMac> Start(const std::string& sampleFormat) {
  auto mic = std::make_unique<VocaletMac>();
  std::string error;
  Vocalet::Format format{sampleFormat, 48000, 3};
  if (!mic->ConnectToMicrophone(kMic, error) || !mic->InitMicrophoneInput(format, error)) abort();
  return mic;
}

// The render callback alone, called the way the unit calls it, on frames the
// ring holds: a ring's worth of cycles is timed at once, refilling happens
// outside the clock.
void BM_RenderCallback(benchmark::State& state) {
  const uint32_t frames = uint32_t(state.range(0));
  UseDevice("flt", true, frames);  // stepped and never stepped: the unit's own thread stays idle
  auto mic = Start("flt");
  AURenderCallbackStruct callback{};
  if (!coreaudio_standin::GetUnitRenderCallback(kMic, callback)) abort();

  const int kCycles = int(kRingBuffNumFrames / frames);
  const size_t bytes = size_t(frames) * 8;
  std::vector<float> source(size_t(frames) * kCycles * 2, 0.25f);
  std::vector<uint8_t> out(bytes);
  AudioBufferListN<1> list;
  Vocalet::Format sink = mic->GetMicrophoneSinkFormat();
  std::string error;
  for (auto _ : state) {
    if (!mic->EnqueueFrame(reinterpret_cast<uint8_t*>(source.data()), int(frames) * kCycles, sink,
                           source.size() * 4, error))
      abort();
    auto start = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {2, uint32_t(bytes), out.data()};
      AudioUnitRenderActionFlags flags = 0;
      AudioTimeStamp ts{};
      callback.inputProc(callback.inputProcRefCon, &flags, &ts, 0, frames, list.list());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_cycle"] = benchmark::Counter(kCycles, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCycles * int64_t(bytes));
}
BENCHMARK(BM_RenderCallback)->Arg(128)->Arg(480)->Arg(1024)->UseManualTime();

// A bare copy of the bytes of the same cycles (4-byte float stereo), timed the same way.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * 8;
  const int kCycles = int(kRingBuffNumFrames / state.range(0));
  std::vector<uint8_t> in(bytes * kCycles, 1), out(bytes);
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
      memcpy(out.data(), in.data() + i * bytes, bytes);
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["per_cycle"] = benchmark::Counter(kCycles, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCycles * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(128)->Arg(480)->Arg(1024)->UseManualTime();

// Storing one 10 ms frame into the ring (the last step of newFrame).
void BM_EnqueueFrame(benchmark::State& state) {
  UseDevice("flt", true, 480);
  auto mic = Start("flt");
  std::vector<float> source(480 * 2, 0.25f);
  Vocalet::Format sink = mic->GetMicrophoneSinkFormat();
  std::string error;
  for (auto _ : state) {
    if (!mic->EnqueueFrame(reinterpret_cast<uint8_t*>(source.data()), 480, sink, source.size() * 4, error)) abort();
  }
}
BENCHMARK(BM_EnqueueFrame);

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the clock the capture stamps its cycles with
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reads everything rendered so far; true when some of it was not silent.
bool DrainHeard(coreaudio_standin::CaptureReader& reader, std::vector<uint8_t>& rendered) {
  size_t frames;
  uint64_t lost = 0;
  bool heard = false;
  do {
    rendered.clear();
    reader.Read(rendered, 1 << 20, frames, lost);
    for (size_t i = 0; i + 4 <= rendered.size() && !heard; i += 4) {
      float v;
      memcpy(&v, &rendered[i], 4);
      heard = v != 0;
    }
  } while (frames);
  return heard;
}

// From storing a frame to the device's render of its first sample, on a
// real-time device clock with the given period: the frame waits for the next
// cycle, so the mean is about half a period plus the work. The frames are
// stored at points spread evenly over the device's cycle: iteration i at
// (i % kPhases) / kPhases of a period after a cycle was rendered.
void BM_LatencyToDevice(benchmark::State& state) {
  constexpr int kPhases = 20;
  const uint32_t period = uint32_t(state.range(0));
  const int64_t periodNs = int64_t(period) * 1000000000 / 48000;
  UseDevice("flt", false, period);
  auto mic = Start("flt");
  coreaudio_standin::CaptureReader reader;
  std::string error;
  if (!reader.Open(kMic, error)) abort();
  std::vector<float> source(size_t(period) * 2, 0.5f);
  Vocalet::Format sink = mic->GetMicrophoneSinkFormat();
  std::vector<uint8_t> rendered;
  double worst = 0, phaseSum = 0;
  int iteration = 0;
  for (auto _ : state) {
    const int64_t offset = periodNs * (iteration++ % kPhases) / kPhases;
    int64_t cycle, now;
    do {
      // Start from an empty ring, right after a cycle was rendered, then wait for the point of the cycle.
      DrainHeard(reader, rendered);
      int64_t last = reader.LastWriteNs();
      while (reader.LastWriteNs() == last) std::this_thread::yield();
      cycle = reader.LastWriteNs();
      DrainHeard(reader, rendered);
      int64_t target = cycle + offset;
      if (target - MonotonicNs() > 1500000)  // sleeps overshoot: the last millisecond is spun
        std::this_thread::sleep_for(std::chrono::nanoseconds(target - MonotonicNs() - 1000000));
      while ((now = MonotonicNs()) < target) {
      }
    } while (now - cycle >= periodNs || reader.LastWriteNs() != cycle);  // overslept into the next cycle: again
    phaseSum += double(now - cycle) / double(periodNs);
    auto start = Clock::now();
    if (!mic->EnqueueFrame(reinterpret_cast<uint8_t*>(source.data()), int(period), sink, source.size() * 4, error))
      abort();
    while (!DrainHeard(reader, rendered)) {
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
  state.counters["period_ms"] = period * 1000.0 / 48000;
  state.counters["mean_phase"] = iteration ? phaseSum / iteration : 0;  // 0.5 - 0.5/kPhases when spread evenly
}
BENCHMARK(BM_LatencyToDevice)->Arg(96)->Arg(480)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vocalet-bench-XXXXXX").string();
  std::string runtime = mkdtemp(pattern.data());
  setenv("PELLIX_PLATFORM_RUNTIME", runtime.c_str(), 1);
  setenv("PELLIX_PLATFORM_ROOT", (runtime + "/root").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(runtime);
  return 0;
}
