// Sink to source forwarding through the camera extension: frames per second sustained,
// latency from the writer's enqueue to the video application's receipt, and how often the
// pixels are copied on the way.
//
// The extension runs as its own process (the real executable in its bundle); this program
// plays the writer (the bridge's role, a client of the sink stream) and the video
// application (a client of the source stream) through two separate connections, so every
// frame crosses into the extension's process and back. One more run hosts the extension in
// this process to count its pixel passes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "camera_client.h"
#include "camera_extension.h"
#include "cameraextensionProvider.h"
#include "imaging.h"

extern char** environ;

namespace {

namespace cam = platform::camera;
namespace media = platform::media;
namespace video = platform::video;
using Clock = std::chrono::steady_clock;

std::string TempDir() {
  char pattern[] = "/tmp/pellix-camera-bench-XXXXXX";
  return mkdtemp(pattern);
}

struct Camera {
  std::unique_ptr<cam::CameraSystem> system = std::make_unique<cam::CameraSystem>();
  cam::ObjectID device = 0, source = 0, sink = 0;
  bool Find() {
    for (int i = 0; i < 500; ++i) {
      cam::PropertyValue value;
      if (system->GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value) == cam::kNoError &&
          value.AsObjectList() && !value.AsObjectList()->empty()) {
        device = value.AsObjectList()->front();
        system->GetPropertyData(device, {cam::kPropertyStreams}, &value);
        source = (*value.AsObjectList())[0];
        sink = (*value.AsObjectList())[1];
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

ino_t Identity(const std::shared_ptr<video::PixelBuffer>& pixels) {
  struct stat st {};
  fstat(pixels->Memory()->Handle(), &st);
  return st.st_ino;
}

// The frame number, written into the top-left 8x8 pixels (survives scaling).
void Stamp(video::PixelBuffer& pixels, uint32_t n) {
  pixels.LockBaseAddress(video::kLockReadWrite);
  for (int y = 0; y < 8; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(pixels.BaseAddress() + y * pixels.BytesPerRow());
    for (int x = 0; x < 8; ++x) row[x] = 0xff000000u | (n & 0xffffffu);
  }
  pixels.UnlockBaseAddress(video::kLockReadWrite);
}

uint32_t ReadStamp(video::PixelBuffer& pixels) {
  pixels.LockBaseAddress(video::kLockReadOnly);
  uint32_t v = reinterpret_cast<const uint32_t*>(pixels.BaseAddress())[0] & 0xffffffu;
  pixels.UnlockBaseAddress(video::kLockReadOnly);
  return v;
}

// Writes frames of the given size into the sink for a while (at the writer's pace, or as
// fast as the queue takes them) and measures what the viewer receives.
void RunForwarding(benchmark::State& state, int width, int height, bool paced) {
  Camera writer, viewer;
  if (!writer.Find() || !viewer.Find()) {
    state.SkipWithError("camera not found");
    return;
  }
  std::shared_ptr<media::SimpleQueue> sinkQueue, sourceQueue;
  std::mutex mu;
  std::condition_variable cv;
  writer.system->CopyStreamBufferQueue(writer.sink, [&](cam::ObjectID) { cv.notify_all(); }, &sinkQueue);
  viewer.system->CopyStreamBufferQueue(viewer.source, [&](cam::ObjectID) { cv.notify_all(); }, &sourceQueue);
  viewer.system->StartStream(viewer.device, viewer.source);
  writer.system->StartStream(writer.device, writer.sink);

  std::shared_ptr<video::PixelBufferPool> pool;
  video::PixelBufferPool::Create({width, height, video::kPixelFormat32BGRA}, &pool);
  media::FormatDescriptionRef format;
  media::VideoFormatDescription::Create(video::kPixelFormat32BGRA, width, height, &format);

  std::map<uint32_t, std::pair<Clock::time_point, ino_t>> sent;
  std::vector<double> latencies;
  uint64_t received = 0, offered = 0, dropped = 0, sameMemory = 0, otherMemory = 0;
  const double seconds = 3.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto nextWrite = start;
    uint32_t n = 1;
    Clock::time_point firstReceipt{}, lastReceipt{};
    while (Clock::now() < end) {
      // Writer: one frame per 1/30 s when paced, else whenever the queue has room.
      if (Clock::now() >= nextWrite && (paced || sinkQueue->Count() < sinkQueue->Capacity())) {
        std::shared_ptr<video::PixelBuffer> pixels;
        pool->CreatePixelBuffer(&pixels);
        Stamp(*pixels, n);
        media::SampleBufferRef buffer;
        media::SampleBuffer::CreateForImageBuffer(
            pixels, true, format, {media::Time::Invalid(), media::HostClockNow(), media::Time::Invalid()}, &buffer);
        ++offered;
        if (sinkQueue->Enqueue(buffer) == media::kNoErr) {
          sent[n] = {Clock::now(), Identity(pixels)};
        } else {
          ++dropped;  // "Max queue capacity reached. Dropping frame"
        }
        ++n;
        if (paced) nextWrite += std::chrono::microseconds(33333);
      }
      // Viewer.
      while (media::SampleBufferRef frame = sourceQueue->Dequeue()) {
        auto now = Clock::now();
        auto& pixels = frame->ImageBuffer();
        auto it = sent.find(ReadStamp(*pixels));
        if (it == sent.end()) continue;  // an offline frame
        if (received == 0) firstReceipt = now;
        lastReceipt = now;
        ++received;
        latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second.first).count());
        (Identity(pixels) == it->second.second ? sameMemory : otherMemory)++;
        sent.erase(sent.begin(), std::next(it));
      }
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(paced ? 2 : 1));
    }
    state.SetIterationTime(seconds);
    if (received > 1)
      state.counters["fps"] = (received - 1) / std::chrono::duration<double>(lastReceipt - firstReceipt).count();
  }
  writer.system->StopStream(writer.device, writer.sink);
  viewer.system->StopStream(viewer.device, viewer.source);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  double mean = 0;
  for (double l : latencies) mean += l;
  if (!latencies.empty()) mean /= latencies.size();
  state.counters["frames"] = static_cast<double>(received);
  state.counters["offered"] = static_cast<double>(offered);
  state.counters["writer_drops"] = static_cast<double>(dropped);
  state.counters["latency_mean_ms"] = mean;
  state.counters["latency_p50_ms"] = pct(0.5);
  state.counters["latency_p95_ms"] = pct(0.95);
  state.counters["latency_max_ms"] = latencies.empty() ? 0 : latencies.back();
  // Frames that reached the viewer in the writer's own memory were not copied at all.
  state.counters["same_memory_frames"] = static_cast<double>(sameMemory);
  state.counters["other_memory_frames"] = static_cast<double>(otherMemory);
}

// The extension as its own process for the cross-process runs.
class ExtensionProcess {
 public:
  ExtensionProcess() {
    char* argv[] = {const_cast<char*>(PELLIX_BENCH_EXTENSION), nullptr};
    if (posix_spawn(&pid_, PELLIX_BENCH_EXTENSION, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~ExtensionProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

void BM_CrossProcess(benchmark::State& state) {
  ExtensionProcess extension;
  const bool scaled = state.range(0) != 0;
  const bool paced = state.range(1) != 0;
  state.SetLabel(std::string(scaled ? "640x360 -> 1280x720 scaled" : "1280x720 BGRA unscaled") +
                 (paced ? ", writer at 30 fps" : ", writer as fast as the queue takes"));
  RunForwarding(state, scaled ? 640 : 1280, scaled ? 360 : 720, paced);
}
BENCHMARK(BM_CrossProcess)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"scaled", "paced"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with the extension in this process, to count its pixel passes per frame.
void BM_InProcessPixelPasses(benchmark::State& state) {
  const bool scaled = state.range(0) != 0;
  auto* provider = new oculet_extension::cameraProviderSource();  // lives on, as in the extension
  std::string error;
  if (!cam::ExtensionProvider::StartService(provider->provider(), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto before = platform::imaging::GetPassCounters();
  state.SetLabel(scaled ? "640x360 -> 1280x720 scaled" : "1280x720 BGRA unscaled");
  RunForwarding(state, scaled ? 640 : 1280, scaled ? 360 : 720, true);
  auto after = platform::imaging::GetPassCounters();
  double frames = std::max(1.0, state.counters["frames"].value);
  state.counters["scale_passes_per_frame"] = (after.scales - before.scales) / frames;
  state.counters["copies_per_frame"] = (after.copies - before.copies) / frames;
  cam::ExtensionProvider::StopService(provider->provider());
}
BENCHMARK(BM_InProcessPixelPasses)->Arg(0)->Arg(1)->ArgName("scaled")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A private camera for the run.
  std::string dir = TempDir();
  setenv("PELLIX_PLATFORM_RUNTIME", (dir + "/run").c_str(), 1);
  setenv("PELLIX_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  platform::foundation::SetLogCaptureHook([](platform::foundation::LogLevel, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string command = "rm -rf '" + dir + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
