// videoapp: does with a camera what a video conferencing application does. Finds the
// camera by name, starts its source stream, receives frames for a time or a count, and
// reports what it saw: frame count and rate, sizes, pixel formats, a checksum, the
// camera's client count before and while streaming. Can write a frame as a PNG file, and
// its pixels as they arrived (every plane's rows without their padding, one plane after
// the other) to a raw file.
//
//   videoapp [--camera NAME] [--seconds S] [--frames N] [--wait S] [--png FILE] [--raw FILE] [--json] [--list]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "imaging.h"

namespace camera = platform::camera;
namespace media = platform::media;
namespace video = platform::video;
namespace imaging = platform::imaging;
using Clock = std::chrono::steady_clock;

namespace {

// seconds limits the receiving time and frames the count; whichever is reached first ends
// receiving.
struct Options {
  std::string cameraName = "Pellix Camera";
  double seconds = 1.0;
  long frames = 0;  // 0: no count limit
  double wait = 0;  // how long to wait for the camera to appear
  std::string png;
  std::string raw;
  bool json = false;
  bool list = false;
};

// Printed by main when ParseOptions fails, after the parser's own message.
void Usage() {
  std::fprintf(stderr,
               "usage: videoapp [--camera NAME] [--seconds S] [--frames N] [--wait S] [--png FILE] [--raw FILE] [--json] [--list]\n"
               "  --camera NAME  the camera to open (default \"Pellix Camera\")\n"
               "  --seconds S    receive for S seconds (default 1)\n"
               "  --frames N     stop after N frames\n"
               "  --wait S       wait up to S seconds for the camera to appear\n"
               "  --png FILE     write the last frame received as PNG\n"
               "  --raw FILE     write the last frame's pixels (planes without row padding)\n"
               "  --json         print the report as JSON\n"
               "  --list         list the cameras and exit\n");
}

// Each option that takes a value reads the next argument and moves i past it; a missing or bad
// value or an unknown argument prints its reason and returns false.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "videoapp: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--camera") {
      const char* v = value("--camera");
      if (!v) return false;
      o->cameraName = v;
    } else if (a == "--seconds" || a == "--wait") {
      const char* v = value(a.c_str());
      if (!v) return false;
      char* end = nullptr;
      double d = std::strtod(v, &end);
      // The whole text must be a number: trailing characters are refused, !(d >= 0) refuses NaN as
      // well as negatives, and anything above 86400 is refused.
      if (*end || !(d >= 0) || d > 86400) {
        std::fprintf(stderr, "videoapp: bad value for %s: %s\n", a.c_str(), v);
        return false;
      }
      (a == "--seconds" ? o->seconds : o->wait) = d;
    } else if (a == "--frames") {
      const char* v = value("--frames");
      if (!v) return false;
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      // Only whole decimal counts of at least one are accepted; --frames 0 is refused, so the
      // no-limit 0 exists only as the default.
      if (*end || n < 1) {
        std::fprintf(stderr, "videoapp: bad value for --frames: %s\n", v);
        return false;
      }
      o->frames = n;
    } else if (a == "--png") {
      const char* v = value("--png");
      if (!v) return false;
      o->png = v;
    } else if (a == "--raw") {
      const char* v = value("--raw");
      if (!v) return false;
      o->raw = v;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--list") {
      o->list = true;
    } else {
      std::fprintf(stderr, "videoapp: unknown argument %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += c;
  }
  return out + "\"";
}

// Calls row(data, bytes) for the visible part of every row of every plane, in order.
template <class Row>
void ForEachVisibleRow(video::PixelBuffer& pixels, Row row) {
  // The buffer stays locked read-only for the whole walk and is unlocked after the last plane.
  pixels.LockBaseAddress(video::kLockReadOnly);
  // A packed buffer counts as one plane, read through the plane accessors with index 0.
  size_t planes = pixels.IsPlanar() ? pixels.PlaneCount() : 1;
  for (size_t p = 0; p < planes; ++p) {
    const uint8_t* base = pixels.BaseAddressOfPlane(p);
    // Bytes per visible row: four per pixel for 32BGRA, otherwise one for plane 0 and two for
    // other planes, whose samples come in interleaved pairs. For 640x480 4:2:0 that is 640 bytes
    // on 480 rows, then 320 pairs, 640 bytes, on 240 rows.
    size_t rowBytes = static_cast<size_t>(pixels.WidthOfPlane(p)) *
                      (pixels.PixelFormatType() == video::kPixelFormat32BGRA ? 4 : (p == 0 ? 1 : 2));
    // Rows are addressed by the plane's stride, which can exceed the visible bytes; a plane
    // without a base address contributes no rows.
    for (int32_t y = 0; base && y < pixels.HeightOfPlane(p); ++y)
      row(base + static_cast<size_t>(y) * pixels.BytesPerRowOfPlane(p), rowBytes);
  }
  pixels.UnlockBaseAddress(video::kLockReadOnly);
}

// The visible bytes of every plane, rows without their padding.
std::vector<uint8_t> VisibleBytes(video::PixelBuffer& pixels) {
  // Planes follow one another with no separator, so the size is the sum of all visible row bytes:
  // 460800 for the 640x480 4:2:0 example.
  std::vector<uint8_t> bytes;
  ForEachVisibleRow(pixels, [&](const uint8_t* row, size_t size) { bytes.insert(bytes.end(), row, row + size); });
  return bytes;
}

// A 64-bit hash of the visible bytes of every plane (row padding left out), eight bytes
// at a time so that hashing keeps up with the frame rate.
uint64_t Checksum(video::PixelBuffer& pixels) {
  // Each step xors a value into the state, multiplies by a fixed constant and folds the high bits
  // down; the result depends on the order of the bytes as well as their values.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; h ^= h >> 29; };
  ForEachVisibleRow(pixels, [&](const uint8_t* row, size_t rowBytes) {
    size_t x = 0;
    // Whole eight-byte words are copied out with memcpy, so rows need no alignment, and are read
    // in host byte order; the last rowBytes % 8 bytes are mixed one at a time, e.g. 4 for a
    // 1364-byte row.
    for (; x + 8 <= rowBytes; x += 8) {
      uint64_t v;
      std::memcpy(&v, row + x, 8);
      mix(v);
    }
    for (; x < rowBytes; ++x) mix(row[x]);
  });
  return h;
}

// The frame as an RGBA image (alpha un-premultiplied; 4:2:0 through BT.601 video range).
imaging::BitmapImage ToImage(video::PixelBuffer& pixels) {
  // The output is packed RGBA with no row padding; the source stays locked read-only for the whole
  // conversion.
  imaging::BitmapImage image;
  image.width = pixels.Width();
  image.height = pixels.Height();
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  pixels.LockBaseAddress(video::kLockReadOnly);
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* out = image.rgba.data() + static_cast<size_t>(y) * image.BytesPerRow();
    for (int32_t x = 0; x < image.width; ++x, out += 4) {
      // Tested per pixel; any format other than 32BGRA is read as a luma plane followed by an
      // interleaved chroma plane.
      if (pixels.PixelFormatType() == video::kPixelFormat32BGRA) {
        const uint8_t* p = pixels.BaseAddress() + static_cast<size_t>(y) * pixels.BytesPerRow() + x * 4;
        // Source bytes are blue, green, red, alpha. Each colour is divided by alpha with rounding
        // and capped at 255: a = 128, c = 64 gives (16320 + 64) / 128 = 128, and a zero alpha
        // gives black.
        int a = p[3];
        auto un = [a](int c) { return a == 0 ? 0 : std::min(255, (c * 255 + a / 2) / a); };
        out[0] = static_cast<uint8_t>(un(p[2]));
        out[1] = static_cast<uint8_t>(un(p[1]));
        out[2] = static_cast<uint8_t>(un(p[0]));
        out[3] = static_cast<uint8_t>(a);
      } else {
        int luma = pixels.BaseAddressOfPlane(0)[static_cast<size_t>(y) * pixels.BytesPerRowOfPlane(0) + x];
        // One U,V pair serves each 2x2 block of luma: pixel (x, y) takes the pair at chroma row
        // y/2, byte (x/2)*2, U first.
        const uint8_t* c = pixels.BaseAddressOfPlane(1) + static_cast<size_t>(y / 2) * pixels.BytesPerRowOfPlane(1) + (x / 2) * 2;
        // Luma 16 with U = V = 128 gives 0 on every channel, black; luma 235 gives 1.164 × 219 ≈
        // 254.9, rounded to 255, white. Results outside 0 to 255 are clamped.
        double Y = 1.164 * (luma - 16), U = c[0] - 128, V = c[1] - 128;
        auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v)))); };
        out[0] = clamp(Y + 1.596 * V);
        out[1] = clamp(Y - 0.392 * U - 0.813 * V);
        out[2] = clamp(Y + 2.017 * U);
        out[3] = 255;
      }
    }
  }
  pixels.UnlockBaseAddress(video::kLockReadOnly);
  return image;
}

// Reads a property named by a four-character code (the array holds the four letters and the
// terminating NUL); a failed read or a value that is not text gives the empty string.
std::string ReadText(camera::CameraSystem& system, camera::ObjectID object, const char (&code)[5]) {
  camera::PropertyValue value;
  if (system.GetPropertyData(object, camera::PropertyAddress{camera::FourCC(code)}, &value) != camera::kNoError)
    return std::string();
  return value.AsString() ? *value.AsString() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 1;
  }
  // The one system object used for discovery, properties and streaming throughout the run.
  camera::CameraSystem& system = camera::CameraSystem::Shared();

  // Find the camera by name, then its device object by unique identifier.
  std::vector<camera::CaptureDevice> devices;
  // With --wait 0 the deadline is already reached, so discovery runs exactly once.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.wait));
  const camera::CaptureDevice* found = nullptr;
  for (;;) {
    devices = system.DiscoverCaptureDevices({camera::CaptureDeviceType::kExternal});
    for (const auto& d : devices)
      if (d.localizedName == o.cameraName) {
        // found points into devices, so the search stops here and the outer loop exits before
        // devices could be reassigned under it.
        found = &d;
        break;
      }
    // Stops polling once the camera is found, when only a list is wanted, or at the deadline;
    // otherwise it rediscovers every 100 ms.
    if (found || o.list || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (o.list) {
    // One line per camera, name and unique identifier separated by a tab; --list lists every
    // camera whatever --camera names, and exits 0.
    for (const auto& d : devices) std::printf("%s\t%s\n", d.localizedName.c_str(), d.uniqueID.c_str());
    return 0;
  }
  if (!found) {
    std::fprintf(stderr, "videoapp: no camera named '%s'\n", o.cameraName.c_str());
    // Exit statuses: 1 bad arguments, 2 no such camera, 3 a stream that cannot be found, queued or
    // started.
    return 2;
  }
  camera::PropertyValue value;
  camera::ObjectID device = camera::kObjectUnknown;
  // The system object's device list is searched for the object whose "uid " text equals the
  // discovered unique identifier; if none matches, device stays unknown, the stream lookup is
  // skipped and the no-streams error follows.
  if (system.GetPropertyData(camera::kSystemObject, camera::PropertyAddress{camera::kPropertyDevices}, &value) ==
          camera::kNoError && value.AsObjectList()) {
    for (camera::ObjectID id : *value.AsObjectList())
      if (ReadText(system, id, "uid ") == found->uniqueID) {
        device = id;
        break;
      }
  }
  std::vector<camera::ObjectID> streams;
  if (device != camera::kObjectUnknown &&
      system.GetPropertyData(device, camera::PropertyAddress{camera::kPropertyStreams}, &value) == camera::kNoError &&
      value.AsObjectList())
    streams = *value.AsObjectList();
  if (streams.empty()) {
    std::fprintf(stderr, "videoapp: the camera '%s' has no streams\n", o.cameraName.c_str());
    return 3;
  }
  // Name and direction of every stream, for the report; a direction that cannot be read as an
  // integer becomes -1, reported as unknown.
  std::vector<std::pair<std::string, int64_t>> streamInfo;
  for (camera::ObjectID s : streams) {
    camera::PropertyValue direction;
    system.GetPropertyData(s, camera::PropertyAddress{camera::kPropertyDirection}, &direction);
    streamInfo.emplace_back(ReadText(system, s, "lnam"), direction.AsInteger() ? *direction.AsInteger() : -1);
  }
  // The first stream is the one received from, whatever direction it reports.
  const camera::ObjectID source = streams[0];
  // Read before StartStream, so the report can set it beside the count read at the first frame.
  const std::string clientsBefore = ReadText(system, source, "clnt");

  // The platform may report a queue change late, after the stream stopped and even while
  // the program ends: the callback owns what it touches.
  struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto arrivals = std::make_shared<Arrivals>();
  std::shared_ptr<media::SimpleQueue> queue;
  // The callback only wakes the receiving loop; the frames themselves are taken with Dequeue.
  if (system.CopyStreamBufferQueue(source, [arrivals](camera::ObjectID) { arrivals->cv.notify_all(); }, &queue) !=
      camera::kNoError) {
    std::fprintf(stderr, "videoapp: can't get the stream's buffer queue\n");
    return 3;
  }
  camera::Status status = system.StartStream(device, source);
  if (status != camera::kNoError) {
    std::fprintf(stderr, "videoapp: can't start the stream (status %d)\n", status);
    return 3;
  }

  long count = 0;
  std::set<std::string> sizes, formats;
  std::vector<double> latencies;
  uint64_t checksum = 0;
  std::set<uint64_t> distinct;
  std::string clientsDuring;
  media::SampleBufferRef last;
  Clock::time_point first, latest;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Receives until the frame count is reached or the time runs out; the time counts from here, not
  // from the first frame.
  while ((o.frames == 0 || count < o.frames) && Clock::now() < end) {
    media::SampleBufferRef buffer = queue->Dequeue();
    if (!buffer) {
      std::unique_lock<std::mutex> lock(arrivals->mu);
      // Sleeps until a notification, 50 ms or the end, whichever comes first, then polls the queue
      // again; the 50 ms cap keeps polling even when a notification came before the wait began.
      arrivals->cv.wait_until(lock, std::min<Clock::time_point>(end, Clock::now() + std::chrono::milliseconds(50)));
      continue;
    }
    latest = Clock::now();
    if (count == 0) {
      first = latest;
      // Read at the first frame, once the stream is known to be delivering.
      clientsDuring = ReadText(system, source, "clnt");
    }
    ++count;
    media::Time pts = buffer->PresentationTimeStamp();
    // Latency is the host clock now minus the presentation time, in milliseconds; buffers without
    // a valid timestamp add nothing.
    if (pts.IsValid()) latencies.push_back((media::HostClockNow().Seconds() - pts.Seconds()) * 1000.0);
    auto& pixels = buffer->ImageBuffer();
    sizes.insert(std::to_string(pixels->Width()) + "x" + std::to_string(pixels->Height()));
    formats.insert(video::FourCCToString(pixels->PixelFormatType()));
    // checksum keeps only the latest frame's hash, while distinct collects every hash to count the
    // different frames seen.
    checksum = Checksum(*pixels);
    distinct.insert(checksum);
    if (!o.png.empty() || !o.raw.empty()) last = buffer;  // held only when it is to be written
  }
  // Stopped before the files are written and the report printed.
  system.StopStream(device, source);

  // The rate counts intervals between first and last arrival: 31 frames over 1.0 s give 30 fps;
  // with one frame or none it is 0.
  double fps = count > 1 ? (count - 1) / std::chrono::duration<double>(latest - first).count() : 0;
  double latency = 0;
  for (double l : latencies) latency += l;
  if (!latencies.empty()) latency /= static_cast<double>(latencies.size());
  double latencyP95 = 0;
  if (!latencies.empty()) {
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    // The 95th percentile takes index floor(0.95 × n), capped at the last: 100 latencies give
    // index 95, and 10 give index 9, the largest.
    latencyP95 = sorted[std::min(sorted.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(sorted.size())))];
  }
  std::string pngWritten;
  if (!o.png.empty() && last) {
    std::vector<uint8_t> png;
    // The PNG counts as written only when encoding and the whole write succeed; a failure is
    // reported but leaves the exit status unchanged.
    imaging::BitmapImage image = ToImage(*last->ImageBuffer());
    std::ofstream out(o.png, std::ios::binary);
    if (imaging::EncodePNG(image, &png) && out.write(reinterpret_cast<const char*>(png.data()), png.size()))
      pngWritten = o.png;
    else
      std::fprintf(stderr, "videoapp: can't write %s\n", o.png.c_str());
  }
  std::string rawWritten;
  if (!o.raw.empty() && last) {
    // The same bytes the checksum hashes, in the same order.
    std::vector<uint8_t> bytes = VisibleBytes(*last->ImageBuffer());
    std::ofstream out(o.raw, std::ios::binary);
    if (out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
      rawWritten = o.raw;
    else
      std::fprintf(stderr, "videoapp: can't write %s\n", o.raw.c_str());
  }
  // Releases the held buffer before the report is printed.
  last.reset();

  // Sets iterate in sorted order, so sizes and formats are listed sorted.
  auto join = [](const std::set<std::string>& s, const char* sep) {
    std::string out;
    for (const auto& x : s) out += (out.empty() ? "" : sep) + x;
    return out;
  };
  char sum[32];
  // The last frame's hash as 16 hexadecimal digits.
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(checksum));
  if (o.json) {
    std::string streamsJson;
    // Direction 0 is reported as source, 1 as sink, and any other value as unknown.
    for (const auto& [name, direction] : streamInfo)
      streamsJson += std::string(streamsJson.empty() ? "" : ",") + "{\"name\":" + JsonText(name) +
                     ",\"direction\":" + (direction == 0 ? "\"source\"" : direction == 1 ? "\"sink\"" : "\"unknown\"") + "}";
    std::string sizesJson, formatsJson;
    for (const auto& s : sizes) sizesJson += (sizesJson.empty() ? "" : ",") + JsonText(s);
    for (const auto& f : formats) formatsJson += (formatsJson.empty() ? "" : ",") + JsonText(f);
    // Paths that were not written appear as null; every text value goes through JsonText.
    std::printf(
        "{\"camera\":%s,\"uniqueID\":%s,\"streams\":[%s],\"clientsBefore\":%s,\"clientsWhileStreaming\":%s,"
        "\"frames\":%ld,\"fps\":%.2f,\"sizes\":[%s],\"pixelFormats\":[%s],\"checksum\":\"%s\",\"distinctFrames\":%zu,"
        "\"meanLatencyMs\":%.2f,\"p95LatencyMs\":%.2f,\"png\":%s,\"raw\":%s}\n",
        JsonText(found->localizedName).c_str(), JsonText(found->uniqueID).c_str(), streamsJson.c_str(),
        JsonText(clientsBefore).c_str(), JsonText(clientsDuring).c_str(), count, fps, sizesJson.c_str(),
        formatsJson.c_str(), sum, distinct.size(), latency, latencyP95, pngWritten.empty() ? "null" : JsonText(pngWritten).c_str(),
        rawWritten.empty() ? "null" : JsonText(rawWritten).c_str());
  } else {
    std::printf("camera:                  %s (%s)\n", found->localizedName.c_str(), found->uniqueID.c_str());
    for (size_t i = 0; i < streamInfo.size(); ++i)
      std::printf("stream %zu:                %s (%s)\n", i, streamInfo[i].first.c_str(),
                  streamInfo[i].second == 0 ? "source" : streamInfo[i].second == 1 ? "sink" : "?");
    std::printf("clients before start:    %s\n", clientsBefore.c_str());
    std::printf("clients while streaming: %s\n", clientsDuring.c_str());
    // The time shown is the requested --seconds, not the measured receiving time.
    std::printf("frames:                  %ld in %.2f s\n", count, o.seconds);
    std::printf("frame rate:              %.2f fps\n", fps);
    std::printf("sizes:                   %s\n", join(sizes, ", ").c_str());
    std::printf("pixel formats:           %s\n", join(formats, ", ").c_str());
    std::printf("checksum (last frame):   %s (%zu distinct frames)\n", sum, distinct.size());
    std::printf("mean latency:            %.2f ms (95%% under %.2f ms)\n", latency, latencyP95);
    if (!pngWritten.empty()) std::printf("last frame written to:   %s\n", pngWritten.c_str());
    if (!rawWritten.empty()) std::printf("last frame's pixels in:  %s\n", rawWritten.c_str());
  }
  // Returns 0 once streaming has run, even when no frame arrived or a file could not be written.
  return 0;
}
