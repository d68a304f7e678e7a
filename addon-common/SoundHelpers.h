// Audio objects: JavaScript {format, numberOfFrames, data, layout[, timestamp]} with
// format objects {format, sampleRate, channelLayout, numberOfChannels}, read into
// FFmpeg frames in place, written back, and resampled with reused state.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

// Node-API types appear only in declarations here, so code that converts without
// JavaScript (native tests, worker threads) needs no JavaScript engine to link.
namespace Napi {
class Object;
}  // namespace Napi
class HeldArrayBuffer;  // js_read.h

#include "neuvex_interface.h"

class CSoundHelpers {
 public:
  CSoundHelpers() = delete;

  struct AudioDataFormat {
    std::string format;      // sample format name as read or written
    int sampleFormat = -1;   // AVSampleFormat; -1 when unknown
    int sampleRate = 0;
    uint64_t channelLayout = 0;  // FFmpeg channel layout mask
  };

  // Caller-owned resampler state, reused from call to call.
  struct SwrConversion {
    SwrContext* context = nullptr;
    AVFrame* frame = nullptr;  // output frame; owns one buffer holding all planes
    size_t size = 0;           // bytes of that buffer for its capacity (64 more are allocated)
    int capacity = 0;          // samples per channel the buffer holds
    uint64_t inLayout = 0;
    int inFormat = -1;
    int inRate = 0;
    uint64_t outLayout = 0;
    int outFormat = -1;
    int outRate = 0;

    SwrConversion() = default;
    SwrConversion(const SwrConversion&) = delete;
    SwrConversion& operator=(const SwrConversion&) = delete;
    ~SwrConversion();
  };

  static bool FormatFromJs(AudioDataFormat& format, Napi::Object& object, std::string& error);
  static AVSampleFormat SampleFormatFromJs(std::string& name);
  static const char* SampleFormatToJs(int sampleFormat);
  static bool FormatToJs(Napi::Object& target, AudioDataFormat& format, std::string& error);

  // Refusal of an audio object whose "data" was detached (or resized) while it
  // was read, or, seen by HeldArrayBuffer::Unchanged, after it was read.
  static constexpr const char* kDataChanged = "Audio object 'data' field was detached or resized";

  // Reads an audio object; no sample is copied: the frame's planes point into
  // "data". size receives the ArrayBuffer's byteLength.
  //
  // Safe use, as for CFrameHelpers::ReadFrame: the reader reads every JavaScript
  // value first and makes the plane pointers last, refusing a detached buffer
  // (kDataChanged). A caller that runs JavaScript after the reader and before
  // its last use of the planes takes the overload with a HeldArrayBuffer, calls
  // data.Unchanged() after that JavaScript and refuses the audio (kDataChanged)
  // when it answers false.
  static bool ReadAudio(AVFrame& frame, Napi::Object object, AudioDataFormat& format, size_t& size,
                        std::string& error);
  static bool ReadAudio(AVFrame& frame, Napi::Object object, AudioDataFormat& format, size_t& size,
                        HeldArrayBuffer& data, std::string& error);
  // Writes a frame that owns its buffer onto target, with a copy of that buffer.
  static bool StoreAudio(AVFrame& frame, Napi::Object& target, std::string& error);

  // Makes the conversion's frame hold at least samples per channel, keeping what it holds.
  static bool ExtendAudio(SwrConversion& conversion, int samples, std::string& error);
  // Converts frame completely (the resampler is flushed). On success frame points to the
  // conversion's frame and size holds its buffer size.
  static bool ConvAudio(AVFrame*& frame, size_t& size, AVSampleFormat format, uint64_t layout, int rate,
                        SwrConversion& conversion, std::string& error);

  static bool FillNeuvexAudioFormat(neuvex::AudioFormat& audioFormat, AVFrame* frame, std::string& error);

  // Channel layout mask of a frame, and setting a frame's layout from a mask.
  static uint64_t FrameLayout(const AVFrame& frame);
  static void SetFrameLayout(AVFrame& frame, uint64_t layout);
};

using AudioDataFormat = CSoundHelpers::AudioDataFormat;
using SwrConversion = CSoundHelpers::SwrConversion;
