// The devices file: parsing, writing, and what each device format looks like.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "file_io.h"
#include "internal.h"
#include "platform_paths.h"

namespace coreaudio_standin {
namespace detail {
namespace {

// Each format name the devices file accepts. FindSampleKind looks entries up by name, and
// FindCaptureKind looks them up by capture code among the interleaved entries only.
const SampleKind kSpecs[] = {
    {"s16", 16, 2, false, false, AV_SAMPLE_FMT_S16, 1},  {"s24", 24, 3, false, false, AV_SAMPLE_FMT_S32, 2},
    {"s32", 32, 4, false, false, AV_SAMPLE_FMT_S32, 3},  {"flt", 32, 4, true, false, AV_SAMPLE_FMT_FLT, 4},
    {"dbl", 64, 8, true, false, AV_SAMPLE_FMT_DBL, 5},   {"s16p", 16, 2, false, true, AV_SAMPLE_FMT_S16, 1},
    {"s24p", 24, 3, false, true, AV_SAMPLE_FMT_S32, 2},  {"s32p", 32, 4, false, true, AV_SAMPLE_FMT_S32, 3},
    {"fltp", 32, 4, true, true, AV_SAMPLE_FMT_FLT, 4},   {"dblp", 64, 8, true, true, AV_SAMPLE_FMT_DBL, 5},
};

}  // namespace

// Carriage returns are stripped too, so lines ending in CRLF parse the same. An all-blank string
// gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Accepts decimal digits only, with no sign or spaces. The limit of nine digits keeps v at most
// 999,999,999, so it never overflows uint32_t.
bool ParseUnsigned(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  out = v;
  return true;
}

const SampleKind* FindSampleKind(const std::string& name) {
  for (const auto& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

// Planar entries are skipped, so a capture code always resolves to the interleaved kind whose name
// the capture reports.
const SampleKind* FindCaptureKind(uint32_t code) {
  for (const auto& s : kSpecs)
    if (!s.planar && s.captureCode == code) return &s;
  return nullptr;
}

// Characters other than letters, digits, '-' and '_' become '_', and the key is cut to 64
// characters. The hash of the whole name is appended, so "My Mic" and "My_Mic", or two long names
// sharing a prefix, still get different keys.
std::string DeviceKey(const std::string& name) {
  std::string key;
  for (char c : name) key += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  if (key.size() > 64) key.resize(64);
  uint32_t h = 2166136261u;  // FNV-1a keeps names that map to the same characters apart
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  char hex[10];
  // Ten bytes hold '-', eight hex digits and the terminating NUL.
  snprintf(hex, sizeof hex, "-%08x", h);
  return key + hex;
}

}  // namespace detail

using detail::ParseUnsigned;
using detail::Trim;

std::string DevicesFilePath() { return platform::RuntimeDir() + "/coreaudio/devices.conf"; }

// Member defaults give s16, 48000 Hz, two channels and client count text "0".
std::vector<DeviceDescription> DefaultDevices() {
  DeviceDescription mic;
  mic.name = "NordquillMic";
  return {mic};
}

// current means a named section is open, and valid is cleared by any warning. finish keeps the
// section only when both are set. Lines before the first section are ignored, and everything after
// '#' or ';' is dropped.
std::vector<DeviceDescription> ParseDevices(const std::string& text, std::vector<std::string>* warnings) {
  std::vector<DeviceDescription> devices;
  bool current = false, valid = false;
  DeviceDescription device;
  auto finish = [&] {
    if (current && valid) devices.push_back(device);
    current = false;
  };
  auto warn = [&](int line, const std::string& what) {
    valid = false;
    if (warnings) warnings->push_back("devices.conf line " + std::to_string(line) + ": " + what);
  };
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    size_t hash = raw.find_first_of("#;");
    std::string line = Trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (line.empty()) continue;
    if (line.front() == '[') {
      finish();
      // A malformed header leaves current false, so the keys that follow are skipped until the
      // next section.
      if (line.back() != ']' || line.size() < 3) {
        if (warnings) warnings->push_back("devices.conf line " + std::to_string(lineNo) + ": bad section");
        continue;
      }
      device = DeviceDescription();
      device.hasClientCount = false;  // only a "clients" line gives the device the property
      device.clients.clear();
      device.name = Trim(line.substr(1, line.size() - 2));
      current = valid = !device.name.empty();
      continue;
    }
    if (!current) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      warn(lineNo, "expected key = value");
      continue;
    }
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    uint32_t number = 0;
    // Invalid values are still stored; warn has already marked the section, so finish discards it.
    if (key == "format") {
      if (!detail::FindSampleKind(value)) warn(lineNo, "unknown format '" + value + "'");
      device.format = value;
    } else if (key == "rate") {
      if (!ParseUnsigned(value, number) || number < 1000 || number > 768000) warn(lineNo, "bad rate");
      device.rate = number;
    } else if (key == "channels") {
      if (!ParseUnsigned(value, number) || number < 1 || number > 32) warn(lineNo, "bad channel count");
      device.channels = number;
    } else if (key == "clients") {
      device.hasClientCount = true;
      // The text is taken unchecked and becomes the property's text.
      device.clients = value;
    } else if (key == "period") {
      // Zero is rejected, so only a missing period key leaves the default that Period() computes
      // from the rate.
      if (!ParseUnsigned(value, number) || number < 1 || number > 65536) warn(lineNo, "bad period");
      device.period = number;
    } else if (key == "clock") {
      if (value != "realtime" && value != "stepped") warn(lineNo, "clock is realtime or stepped");
      device.stepped = value == "stepped";
    } else {
      warn(lineNo, "unknown key '" + key + "'");
    }
  }
  finish();
  return devices;
}

// period is written only when set, so a device read without one keeps its rate-derived default
// after a round trip through ParseDevices.
std::string FormatDevices(const std::vector<DeviceDescription>& devices) {
  std::ostringstream out;
  out << "# Audio devices of the platform stand-in (see coreaudio_standin.h).\n";
  for (const auto& d : devices) {
    out << "\n[" << d.name << "]\n"
        << "format = " << d.format << "\n"
        << "rate = " << d.rate << "\n"
        << "channels = " << d.channels << "\n";
    if (d.hasClientCount) out << "clients = " << d.clients << "\n";
    if (d.period) out << "period = " << d.period << "\n";
    out << "clock = " << (d.stepped ? "stepped" : "realtime") << "\n";
  }
  return out.str();
}

bool WriteDevicesFile(const std::vector<DeviceDescription>& devices, std::string& error) {
  // The private folder is created or checked first, so the file is replaced only inside it and
  // with mode 0600.
  std::string dir = platform::PrivateRuntimeDir("coreaudio", &error);
  if (dir.empty()) return false;
  pellix::FileError failure;
  if (pellix::ReplaceFile(DevicesFilePath(), FormatDevices(devices), 0600, &failure)) return true;
  error = failure.message;
  return false;
}

bool DeviceStreamDescription(const DeviceDescription& device, AudioStreamBasicDescription& out) {
  const detail::SampleKind* kind = detail::FindSampleKind(device.format);
  if (!kind) return false;
  out = AudioStreamBasicDescription{};
  out.mSampleRate = device.rate;
  out.mFormatID = kAudioFormatLinearPCM;
  out.mFormatFlags = (kind->isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     (kind->planar ? kAudioFormatFlagIsNonInterleaved : kAudioFormatFlagIsPacked);
  out.mBitsPerChannel = kind->bits;
  out.mChannelsPerFrame = device.channels;
  out.mFramesPerPacket = 1;
  // Planar formats describe one channel buffer; for example, s16 stereo gives 4 bytes per frame,
  // while s16p gives 2.
  out.mBytesPerFrame = kind->bytes * (kind->planar ? 1 : device.channels);
  out.mBytesPerPacket = out.mBytesPerFrame;
  return true;
}

}  // namespace coreaudio_standin
