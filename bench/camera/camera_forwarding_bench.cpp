// Sink to source forwarding through the camera extension: frames per second sustained,
// latency from the writer's enqueue to the video application's receipt, and how often the
// pixels are copied on the way.
//
// The extension runs as its own process (the real executable in its bundle); this program
// plays the writer (the bridge's role, a client of the sink stream) and the video
// application (a client of the source stream) through two separate connections, so every
// frame crosses into the extension's process and back. One more run hosts the extension in
// this process to count its pixel passes, and one measures how fast the streaming clients
// may change while a large 'ofim' text is stored.
//
// What the writer writes is chosen with flags of this program (before the benchmark's own):
//   --writer_sizes=WxH[,WxH...]  frame sizes (default 1280x720,640x360)
//   --writer_format=BGRA|420v    pixel format (default BGRA; '420v' is forwarded unscaled)
//   --seconds=S                  length of each run (default 3)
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
#include <cstdio>
#include <cstdlib>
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

// The frame number, written into the top-left 8x8 pixels of a BGRA frame (it survives
// scaling), or into the first bytes of the luma plane of a '420v' frame (forwarded as it is).
void Stamp(video::PixelBuffer& pixels, uint32_t n) {
  pixels.LockBaseAddress(video::kLockReadWrite);
  if (pixels.PixelFormatType() == video::kPixelFormat32BGRA) {
    for (int y = 0; y < 8; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(pixels.BaseAddress() + y * pixels.BytesPerRow());
      for (int x = 0; x < 8; ++x) row[x] = 0xff000000u | (n & 0xffffffu);
    }
  } else {
    std::memcpy(pixels.BaseAddressOfPlane(0), &n, sizeof n);
  }
  pixels.UnlockBaseAddress(video::kLockReadWrite);
}

uint32_t ReadStamp(video::PixelBuffer& pixels) {
  pixels.LockBaseAddress(video::kLockReadOnly);
  uint32_t v = 0;
  if (pixels.PixelFormatType() == video::kPixelFormat32BGRA)
    v = reinterpret_cast<const uint32_t*>(pixels.BaseAddress())[0] & 0xffffffu;
  else
    std::memcpy(&v, pixels.BaseAddressOfPlane(0), sizeof v);
  pixels.UnlockBaseAddress(video::kLockReadOnly);
  return v;
}

// What the writer writes; set from the flags.
struct WriterSize {
  int width, height;
};
std::vector<WriterSize> gSizes = {{1280, 720}, {640, 360}};
video::FourCharCode gFormat = video::kPixelFormat32BGRA;
double gSeconds = 3.0;

std::string Describe(const WriterSize& size) {
  const bool bgra = gFormat == video::kPixelFormat32BGRA;
  const bool scaled = bgra && (size.width != 1280 || size.height != 720);
  return std::to_string(size.width) + "x" + std::to_string(size.height) + " " + video::FourCCToString(gFormat) +
         (scaled ? " -> 1280x720 scaled" : " unscaled");
}

// Writes frames of the given size into the sink for a while (at the writer's pace, or as
// fast as the queue takes them) and measures what the viewer receives.
void RunForwarding(benchmark::State& state, int width, int height, bool paced) {
  const video::FourCharCode pixelFormat = gFormat;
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
  video::PixelBufferPool::Create({width, height, pixelFormat}, &pool);
  media::FormatDescriptionRef format;
  media::VideoFormatDescription::Create(pixelFormat, width, height, &format);

  std::map<uint32_t, std::pair<Clock::time_point, ino_t>> sent;
  std::vector<double> latencies;
  uint64_t received = 0, offered = 0, dropped = 0, sameMemory = 0, otherMemory = 0;
  const double seconds = gSeconds;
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
  state.counters["writer_queue"] = static_cast<double>(sinkQueue->Capacity());
  state.counters["loss_pct"] = offered ? 100.0 * static_cast<double>(offered - received) / offered : 0;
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

void BM_CrossProcess(benchmark::State& state, WriterSize size, bool paced) {
  ExtensionProcess extension;
  state.SetLabel(Describe(size) + (paced ? ", writer at 30 fps" : ", writer as fast as the queue takes"));
  RunForwarding(state, size.width, size.height, paced);
}

// The same with the extension in this process, to count its pixel passes per frame.
void BM_InProcessPixelPasses(benchmark::State& state, WriterSize size) {
  auto* provider = new oculet_extension::cameraProviderSource();  // lives on, as in the extension
  std::string error;
  if (!cam::ExtensionProvider::StartService(provider->provider(), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto before = platform::imaging::GetPassCounters();
  state.SetLabel(Describe(size));
  RunForwarding(state, size.width, size.height, true);
  auto after = platform::imaging::GetPassCounters();
  double frames = std::max(1.0, state.counters["frames"].value);
  state.counters["scale_passes_per_frame"] = (after.scales - before.scales) / frames;
  state.counters["copies_per_frame"] = (after.copies - before.copies) / frames;
  cam::ExtensionProvider::StopService(provider->provider());
}

// A video application starting and stopping its stream, over and over, while the camera
// holds a large 'ofim' text (no image): every change of the streaming clients sends a
// change notice carrying the six custom property values.
void BM_StreamingClientChanges(benchmark::State& state) {
  auto* provider = new oculet_extension::cameraProviderSource();
  std::string error;
  if (!cam::ExtensionProvider::StartService(provider->provider(), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  Camera writer, viewer;
  if (!writer.Find() || !viewer.Find()) {
    state.SkipWithError("camera not found");
    return;
  }
  const std::string text(static_cast<size_t>(state.range(0)) << 20, 'A');
  writer.system->SetPropertyData(writer.source, {cam::FourCC("ofim")}, text);
  std::shared_ptr<media::SimpleQueue> queue;
  viewer.system->CopyStreamBufferQueue(viewer.source, nullptr, &queue);
  state.SetLabel(std::to_string(state.range(0)) + " MiB 'ofim' text");
  for (auto _ : state) {
    viewer.system->StartStream(viewer.device, viewer.source);
    viewer.system->StopStream(viewer.device, viewer.source);
  }
  state.counters["changes_per_s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
  cam::ExtensionProvider::StopService(provider->provider());
}
BENCHMARK(BM_StreamingClientChanges)->Arg(0)->Arg(47)->UseRealTime()->Unit(benchmark::kMillisecond);

bool ParseSizes(const std::string& text) {
  gSizes.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    int w = 0, h = 0;
    char x = 0;
    if (std::sscanf(piece.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 1 || h < 1 || w > 8192 || h > 8192)
      return false;
    gSizes.push_back({w, h});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return !gSizes.empty();
}

// Takes this program's own flags out of argv; false (with a message) for a bad one.
bool ParseFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      return a.rfind(name, 0) == 0 ? argv[i] + std::strlen(name) : nullptr;
    };
    if (const char* v = value("--writer_sizes=")) {
      if (!ParseSizes(v)) {
        std::fprintf(stderr, "camera_forwarding_bench: bad --writer_sizes %s (WxH[,WxH...], 1..8192)\n", v);
        return false;
      }
    } else if (const char* v = value("--writer_format=")) {
      if (std::strcmp(v, "BGRA") == 0) {
        gFormat = video::kPixelFormat32BGRA;
      } else if (std::strcmp(v, "420v") == 0) {
        gFormat = video::kPixelFormat420YpCbCr8BiPlanarVideoRange;
      } else {
        std::fprintf(stderr, "camera_forwarding_bench: bad --writer_format %s (BGRA or 420v)\n", v);
        return false;
      }
    } else if (const char* v = value("--seconds=")) {
      char* end = nullptr;
      gSeconds = std::strtod(v, &end);
      if (*end || !(gSeconds > 0) || gSeconds > 600) {
        std::fprintf(stderr, "camera_forwarding_bench: bad --seconds %s\n", v);
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return true;
}

void RegisterForwarding() {
  for (bool paced : {true, false})
    for (const WriterSize& size : gSizes)
      benchmark::RegisterBenchmark(
          ("BM_CrossProcess/" + std::to_string(size.width) + "x" + std::to_string(size.height) + "/" +
           video::FourCCToString(gFormat) + (paced ? "/paced" : "/unpaced"))
              .c_str(),
          BM_CrossProcess, size, paced)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  for (const WriterSize& size : gSizes)
    benchmark::RegisterBenchmark(("BM_InProcessPixelPasses/" + std::to_string(size.width) + "x" +
                                  std::to_string(size.height) + "/" + video::FourCCToString(gFormat))
                                     .c_str(),
                                 BM_InProcessPixelPasses, size)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  // A private camera for the run.
  std::string dir = TempDir();
  setenv("PELLIX_PLATFORM_RUNTIME", (dir + "/run").c_str(), 1);
  setenv("PELLIX_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  platform::foundation::SetLogCaptureHook([](platform::foundation::LogLevel, const std::string&) {});
  if (!ParseFlags(&argc, argv)) return 2;
  RegisterForwarding();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string command = "rm -rf '" + dir + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
