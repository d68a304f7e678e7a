// micrecorder: records what the virtual microphone (or any audio device of
// the platform) renders, the way a recording application would: it counts as
// one of the device's clients while it listens, and reports duration, level
// and a checksum of what it heard, or writes it to a WAV file.
#include <CoreAudio/CoreAudio.h>
#include <coreaudio_standin.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/crc.h>
}

namespace {

// Printed to standard error whenever ParseOptions refuses the arguments, and main then exits with
// status 1.
const char kUsage[] =
    "usage: micrecorder [options]\n"
    "  --device NAME     the audio device to record (default: NordquillMic)\n"
    "  --seconds S       record S seconds of audio (default: 5)\n"
    "  --frames N        record N frames instead\n"
    "  --skip-silence    leave out frames that are entirely silent (before, between\n"
    "                    and after what was played); they do not count. The report\n"
    "                    tells how many were left out between the first and the last\n"
    "                    frame recorded (a player that ran dry leaves such a gap)\n"
    "  --timeout S       give up after S seconds (default: the length plus 10)\n"
    "  --wav FILE        also write the recording to a WAV file\n"
    "  --json            print the report as one JSON object\n"
    "  --progress        print \"progress N\" to standard error as the count N of\n"
    "                    recorded frames grows\n"
    "Exit status: 0 recorded in full, 2 timed out or stopped early (the report shows\n"
    "what was recorded), 1 failed.\n";

// Set by the SIGINT and SIGTERM handlers and checked on every pass of the recording loop; a stop
// ends the recording early, which main reports with status 2.
std::atomic<bool> gStop{false};

// Defaults as in kUsage; frames -1 means the length comes from seconds, and timeout -1 means the
// length plus ten seconds.
struct Options {
  std::string device = "NordquillMic";
  double seconds = 5;
  long long frames = -1;
  bool skipSilence = false;
  double timeout = -1;
  std::string wav;
  bool json = false;
  bool progress = false;
};

// Accepts only a whole string that strtod reads as a finite, non-negative number, so "", "5s",
// "nan", "inf" and "-1" are refused and callers add only their own lower bounds.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = strtod(text, &end);
  return end && *end == '\0' && end != text && std::isfinite(out) && out >= 0;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it; at the end of argv it
    // yields false, so an option missing its value drops through to the final else and fails.
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    double d = 0;
    // Each branch needs its option, its value where one is taken and that value's checks all to
    // hold, or the chain ends in return false; seconds and timeout must be above zero, and
    // "--frames 2.5" or "--frames 0" is refused since the count must be whole and at least one.
    if (a == "--device" && value(v)) o.device = v;
    else if (a == "--seconds" && value(v) && ParseNumber(v, d) && d > 0) o.seconds = d;
    else if (a == "--frames" && value(v) && ParseNumber(v, d) && d >= 1 && d == std::floor(d)) o.frames = (long long)d;
    else if (a == "--timeout" && value(v) && ParseNumber(v, d) && d > 0) o.timeout = d;
    else if (a == "--wav" && value(v)) o.wav = v;
    else if (a == "--skip-silence") o.skipSilence = true;
    else if (a == "--json") o.json = true;
    else if (a == "--progress") o.progress = true;
    else return false;
  }
  return true;
}

// Asks the system object for its device list in two calls, first for the size and then the IDs,
// and compares each device's name, converted to UTF-8, exactly with the requested name.
bool DeviceExists(const std::string& name) {
  AudioObjectPropertyAddress devices = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != noErr) return false;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()) != noErr)
    return false;
  // The second call reports how many bytes it really wrote, so the list is cut to that if the
  // device count shrank between the two calls.
  ids.resize(size / sizeof(AudioObjectID));
  AudioObjectPropertyAddress nameAddress = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
  for (AudioObjectID id : ids) {
    CFStringRef deviceName = nullptr;
    UInt32 n = sizeof deviceName;
    if (AudioObjectGetPropertyData(id, &nameAddress, 0, nullptr, &n, &deviceName) != noErr || !deviceName) continue;
    std::vector<char> text(CFStringGetLength(deviceName) + 1);
    bool same = CFStringGetCString(deviceName, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8) &&
                name == text.data();
    // Each name is released whether or not it matched, before the function can return.
    CFRelease(deviceName);
    if (same) return true;
  }
  return false;
}

// Gives one sample scaled so that full scale is 1: integer formats are divided by 2 to the power
// of their bit count less one, so s16 32767 gives about 0.99997 and -32768 gives -1; flt is
// returned as stored, and any other format is read as an eight-byte double.
double SampleValue(const uint8_t* p, const std::string& format) {
  if (format == "s16") {
    int16_t v;
    memcpy(&v, p, 2);
    return v / 32768.0;
  }
  if (format == "s24") {
    // The three little-endian bytes go into the top 24 bits and the shift back down by 8 carries
    // the sign, so bytes FF FF FF give -1 and 00 00 80 gives -8388608.
    int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
    return v / 8388608.0;
  }
  if (format == "s32") {
    int32_t v;
    memcpy(&v, p, 4);
    return v / 2147483648.0;
  }
  if (format == "flt") {
    float v;
    memcpy(&v, p, 4);
    return v;
  }
  double v;
  memcpy(&v, p, 8);
  return v;
}

// Little-endian writers, the byte order in which WAV stores its numbers.
void Put16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// Writes a 44-byte header (RIFF, a 16-byte fmt chunk, data) and then the samples; format tag 3
// marks float and 1 integer PCM. For s16 stereo at 48000 Hz, bytesPerFrame is 4, so the byte rate
// is 192000, the block alignment 4 and the bits per sample 16; the RIFF size is 36 plus the data
// size.
bool WriteWav(const std::string& path, const coreaudio_standin::CaptureFormat& f, const std::vector<uint8_t>& pcm) {
  bool isFloat = f.sampleFormat == "flt" || f.sampleFormat == "dbl";
  uint32_t bytesPerSample = f.bytesPerFrame / f.channels;
  std::vector<uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  Put32(h, uint32_t(36 + pcm.size()));
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(h, 16);
  Put16(h, isFloat ? 3 : 1);
  Put16(h, uint16_t(f.channels));
  Put32(h, f.rate);
  Put32(h, f.rate * f.bytesPerFrame);
  Put16(h, uint16_t(f.bytesPerFrame));
  Put16(h, uint16_t(bytesPerSample * 8));
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  Put32(h, uint32_t(pcm.size()));
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  // An empty recording writes only the header; the file counts as written only when every write
  // and the close succeed.
  bool ok = fwrite(h.data(), 1, h.size(), file) == h.size() &&
            (pcm.empty() || fwrite(pcm.data(), 1, pcm.size(), file) == pcm.size());
  return fclose(file) == 0 && ok;
}

// Decibels relative to full scale, 20·log10 of the value: 0.5 gives -6.02 and 1 gives 0.00, while
// zero or less has no logarithm and is given as -inf.
std::string Level(double value) {
  if (value <= 0) return "-inf";
  char text[32];
  snprintf(text, sizeof text, "%.2f", 20 * std::log10(value));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    fputs(kUsage, stderr);
    return 1;
  }
  // Captureless lambdas convert to plain handlers; they only set the atomic flag, which the loop
  // sees before its next read.
  signal(SIGINT, [](int) { gStop = true; });
  signal(SIGTERM, [](int) { gStop = true; });

  if (!DeviceExists(o.device)) {
    fprintf(stderr, "micrecorder: no audio device named \"%s\"\n", o.device.c_str());
    return 1;
  }
  std::string error;
  coreaudio_standin::CaptureReader reader;
  coreaudio_standin::ClientRegistration client;
  // The reader is opened before the client registers, and either failure ends the program with the
  // error text that call filled in.
  if (!reader.Open(o.device, error) || !client.Register(o.device, error)) {
    fprintf(stderr, "micrecorder: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "micrecorder: listening to %s\n", o.device.c_str());

  using Clock = std::chrono::steady_clock;
  // Default: the length (at no less than 8 kHz when given in frames) and ten seconds more.
  double limit = o.timeout > 0 ? o.timeout : (o.frames > 0 ? double(o.frames) / 8000 : o.seconds) + 10;
  // Example: --frames 48000 without --timeout gives 48000 / 8000 + 10 = 16 s, and the default 5 s
  // gives 15 s.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  std::vector<uint8_t> recording, chunk;
  uint64_t recorded = 0, target = 0, lost = 0;
  // Silent frames left out after the first frame recorded: those before the last frame
  // recorded are gaps within the recording, the others (pending) may be its end.
  uint64_t silentWithin = 0, silentPending = 0;
  // formatChanged: the device changed format after frames were recorded; complete: the target was
  // reached.
  bool complete = false, formatChanged = false;
  while (!gStop && Clock::now() < deadline) {
    chunk.clear();
    size_t frames = 0;
    auto status = reader.Read(chunk, 4096, frames, lost);
    // A change before anything was recorded just restarts the reader, so the recording takes the
    // new format; after that the loop stops, keeping the recording in one format.
    if (status == coreaudio_standin::CaptureReader::Status::FormatChanged) {
      if (recorded == 0) {
        reader.Restart();
        continue;
      }
      formatChanged = true;
      break;
    }
    // No format yet or an empty read: wait 2 ms and poll again until the deadline or a stop.
    if (status == coreaudio_standin::CaptureReader::Status::NoFormatYet || frames == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const auto& f = reader.Format();
    // Fixed at the first read that yields frames, since only then is the rate known: 5 s at 48000
    // Hz gives 240000 frames.
    if (target == 0) target = o.frames > 0 ? uint64_t(o.frames) : uint64_t(std::llround(o.seconds * f.rate));
    // Frames beyond the target in the final chunk are dropped.
    for (size_t i = 0; i < frames && recorded < target; ++i) {
      const uint8_t* frame = chunk.data() + i * f.bytesPerFrame;
      if (o.skipSilence) {
        bool silent = true;
        // A frame is silent only when every byte of every channel is zero.
        for (uint32_t b = 0; b < f.bytesPerFrame && silent; ++b) silent = frame[b] == 0;
        if (silent) {
          // Silent frames before the first recorded one are not counted; later ones wait in
          // silentPending until a sounding frame shows they were a gap. Example: sound, 3 silent,
          // sound, 2 silent gives silentWithin 3, and the trailing 2 are never reported.
          if (recorded > 0) ++silentPending;
          continue;
        }
        silentWithin += silentPending;
        silentPending = 0;
      }
      recording.insert(recording.end(), frame, frame + f.bytesPerFrame);
      ++recorded;
    }
    // Printed once per read that returned frames, with the running count.
    if (o.progress) fprintf(stderr, "progress %llu\n", (unsigned long long)recorded);
    if (recorded >= target) {
      complete = true;
      break;
    }
  }
  // Done before the report is computed, so the device stops counting this program among its
  // clients as soon as listening ends.
  client.Unregister();

  // When f.channels is zero, the level loop, the WAV file and the format line are all skipped.
  coreaudio_standin::CaptureFormat f = reader.Format();
  double sum = 0, peak = 0;
  size_t samples = 0;
  if (f.channels) {
    uint32_t bytesPerSample = f.bytesPerFrame / f.channels;
    // Every sample of every channel counts alike: rms is the square root of the mean of their
    // squares, and peak the largest magnitude.
    for (size_t at = 0; at + bytesPerSample <= recording.size(); at += bytesPerSample, ++samples) {
      double v = SampleValue(recording.data() + at, f.sampleFormat);
      sum += v * v;
      peak = std::max(peak, std::fabs(v));
    }
  }
  double rms = samples ? std::sqrt(sum / double(samples)) : 0;
  uint32_t crc = 0;
  // Starting from all ones and inverting the result gives the usual CRC-32 of the recorded bytes;
  // an empty recording reports 0.
  if (!recording.empty())
    crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), UINT32_MAX, recording.data(), recording.size()) ^ UINT32_MAX;
  // Counts recorded frames only, so silent frames left out add nothing to the duration.
  double duration = f.rate ? double(recorded) / f.rate : 0;
  // A requested WAV file also fails when channels is zero, which makes the exit status 1.
  bool wavOk = o.wav.empty() || (f.channels && WriteWav(o.wav, f, recording));

  // Levels are null in JSON when zero, while the text report prints -inf.
  if (o.json) {
    printf("{\"device\":\"%s\",\"sample_fmt\":\"%s\",\"sample_rate\":%u,\"channels\":%u,\"frames\":%llu,"
           "\"duration\":%.6f,\"rms_dbfs\":%s,\"peak_dbfs\":%s,\"crc32\":\"%08x\",\"lost_frames\":%llu,"
           "\"silent_frames_within\":%llu,\"complete\":%s}\n",
           o.device.c_str(), f.sampleFormat.c_str(), f.rate, f.channels, (unsigned long long)recorded, duration,
           rms > 0 ? Level(rms).c_str() : "null", peak > 0 ? Level(peak).c_str() : "null", crc,
           (unsigned long long)lost, (unsigned long long)silentWithin, complete ? "true" : "false");
  } else {
    if (f.channels) printf("device %s: %s, %u Hz, %u channels\n", o.device.c_str(), f.sampleFormat.c_str(), f.rate, f.channels);
    printf("recorded %llu frames (%.3f s), level %s dBFS rms, peak %s dBFS, crc32 %08x\n",
           (unsigned long long)recorded, duration, Level(rms).c_str(), Level(peak).c_str(), crc);
    if (lost) printf("lost %llu frames (read too late)\n", (unsigned long long)lost);
    if (silentWithin)
      printf("left out %llu silent frames between the first and the last frame recorded\n",
             (unsigned long long)silentWithin);
  }
  if (formatChanged) fprintf(stderr, "micrecorder: the device's format changed; recording stopped\n");
  else if (!complete) fprintf(stderr, "micrecorder: stopped before the requested length\n");
  // A failed WAV write gives 1 even after a complete recording; otherwise 0 when complete and 2
  // after a stop, a timeout or a format change.
  if (!wavOk) {
    fprintf(stderr, "micrecorder: cannot write %s\n", o.wav.c_str());
    return 1;
  }
  return complete ? 0 : 2;
}
