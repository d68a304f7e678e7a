// The JavaScript side of audio and format objects.
#include <napi.h>

#include "SoundHelpers.h"
#include "js_read.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <bit>
#include <cstring>

// ReadPlanes writes one pointer and line size per layout entry into frame.data and frame.linesize,
// so the layout reader's entry limit must equal FFmpeg's count of plane pointers.
static_assert(jsread::LayoutNumbers::kMaxEntries == AV_NUM_DATA_POINTERS);

// Fields are read in a fixed order: format name, sampleRate, then channel layout. Numbers must
// already be numbers and are never coerced, but a getter on any field can still run JavaScript. A
// present channelLayout wins over numberOfChannels. Given only numberOfChannels 2, FFmpeg's
// default native-order stereo mask is used.
bool CSoundHelpers::FormatFromJs(AudioDataFormat& format, Napi::Object& object, std::string& error) {
  using namespace jsread;
  napi_env env = object.Env();
  napi_value value;
  if (!Get(env, object, "format", value)) {
    error = "Format object is missing 'format' field";
    return false;
  }
  if (TypeOf(env, value) != napi_string) {
    error = "Format object 'format' field is not a string";
    return false;
  }
  format.format = StringValue(env, value);
  format.sampleFormat = SampleFormatFromJs(format.format);
  if (format.sampleFormat == AV_SAMPLE_FMT_NONE) {
    error = "Format object is missing valid 'format' field";
    return false;
  }

  if (!Get(env, object, "sampleRate", value)) {
    error = "Format object is missing 'sampleRate' field";
    return false;
  }
  if (!Int32Value(env, value, format.sampleRate)) {
    error = "Format object 'sampleRate' field is not a number";
    return false;
  }
  // Zero and negative rates are refused along with missing ones, so later code can divide by or
  // scale with sampleRate.
  if (format.sampleRate <= 0) {
    error = "Format object is missing valid 'sampleRate' field";
    return false;
  }

  if (GetOptional(env, object, "channelLayout", value)) {
    int64_t layout = 0;
    if (!Int64Value(env, value, layout)) {
      error = "Format object 'channelLayout' field is not a number";
      return false;
    }
    // The bits of a negative number are kept as they are, so -1 becomes a mask with all 64 bits
    // set.
    format.channelLayout = static_cast<uint64_t>(layout);
  }
  // A channelLayout of 0 counts as absent, so numberOfChannels is still consulted in that case.
  if (format.channelLayout == 0 && GetOptional(env, object, "numberOfChannels", value)) {
    uint32_t channels = 0;
    if (!Uint32Value(env, value, channels)) {
      error = "Format object 'numberOfChannels' field is not a number";
      return false;
    }
    AVChannelLayout defaults{};
    av_channel_layout_default(&defaults, static_cast<int>(channels));
    // Only a native-order default has a mask; any other order leaves 0, which the check below
    // refuses.
    format.channelLayout = defaults.order == AV_CHANNEL_ORDER_NATIVE ? defaults.u.mask : 0;
    av_channel_layout_uninit(&defaults);
  }
  if (format.channelLayout == 0) {
    error = "Format object is missing valid 'channelLayout' or 'numberOfChannels' field";
    return false;
  }
  return true;
}

// The name is written back into format.format as well as onto target. numberOfChannels is derived
// from the mask's set bits, so mask 0x3 gives 2.
bool CSoundHelpers::FormatToJs(Napi::Object& target, AudioDataFormat& format, std::string& error) {
  const char* name = SampleFormatToJs(format.sampleFormat);
  if (!name) {
    error = "Unknown output sample format - " + std::to_string(format.sampleFormat);
    return false;
  }
  format.format = name;
  Napi::Env env = target.Env();
  target.Set("format", Napi::String::New(env, name));
  target.Set("sampleRate", Napi::Number::New(env, format.sampleRate));
  target.Set("channelLayout", Napi::Number::New(env, static_cast<double>(format.channelLayout)));
  target.Set("numberOfChannels", Napi::Number::New(env, std::popcount(format.channelLayout)));
  return true;
}

// The HeldArrayBuffer here lives only for this call. A caller of this overload therefore cannot
// re-check the buffer with Unchanged and must run no JavaScript before its last use of the planes.
bool CSoundHelpers::ReadAudio(AVFrame& frame, Napi::Object object, AudioDataFormat& format, size_t& size,
                              std::string& error) {
  HeldArrayBuffer data;
  return ReadAudio(frame, object, format, size, data, error);
}

// Every JavaScript value of the object is read before the plane pointers are
// made: getters below may detach or resize "data".
bool CSoundHelpers::ReadAudio(AVFrame& frame, Napi::Object object, AudioDataFormat& format, size_t& size,
                              HeldArrayBuffer& data, std::string& error) {
  using namespace jsread;
  napi_env env = object.Env();
  napi_value value;
  if (!Get(env, object, "format", value)) {
    error = "Audio object is missing 'format' field";
    return false;
  }
  // Functions are objects in JavaScript, so a function carrying the format fields is accepted as
  // well.
  const napi_valuetype formatType = TypeOf(env, value);
  if (formatType != napi_object && formatType != napi_function) {
    error = "Audio object 'format' field is not an object";
    return false;
  }
  Napi::Object formatObject(env, value);
  if (!FormatFromJs(format, formatObject, error)) return false;

  if (!Get(env, object, "layout", value)) {
    error = "Audio object is missing 'layout' field";
    return false;
  }
  if (!IsArray(env, value)) {
    error = "Audio object 'layout' field is not an array";
    return false;
  }
  // Only the handle is kept here. Its entries are read after "data" is taken, so that ReadLayout
  // runs the last JavaScript of the read.
  const napi_value layout = value;

  frame.format = format.sampleFormat;
  frame.sample_rate = format.sampleRate;
  SetFrameLayout(frame, format.channelLayout);
  // Pointing extended_data at frame.data is enough because more planes than AV_NUM_DATA_POINTERS
  // are refused below.
  frame.extended_data = frame.data;

  if (!Get(env, object, "numberOfFrames", value)) {
    error = "Audio object is missing 'numberOfFrames' field";
    return false;
  }
  if (!Int32Value(env, value, frame.nb_samples)) {
    error = "Audio object 'numberOfFrames' field is not a number";
    return false;
  }
  // Zero frames are accepted; planeBytes is then 0, and only each plane's offset is checked
  // against size.
  if (frame.nb_samples < 0) {
    error = "Audio object is missing valid 'numberOfFrames' field";
    return false;
  }

  if (!Get(env, object, "data", value)) {
    error = "Audio object is missing 'data' field";
    return false;
  }
  // Take records the buffer now. ReadPlanes replaces its memory and length through Refresh once
  // the layout getters have run.
  if (!data.Take(env, value)) {
    error = "Audio object 'data' field is not an array buffer";
    return false;
  }

  // The layout's numbers, then the memory as it is after the last JavaScript.
  int planesRead = 0;
  if (!ReadPlanes(env, layout, NumberRule::MustBeNumber, data, frame.data, frame.linesize, planesRead, kDataChanged, error))
    return false;
  uint8_t* base = data.data();
  size = data.byteLength();

  // Every plane the format needs must be there and hold numberOfFrames samples inside "data".
  const AVSampleFormat sampleFormat = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(sampleFormat);
  const int channels = std::popcount(format.channelLayout);
  // Each planar channel needs its own pointer in frame.data, which holds only
  // AV_NUM_DATA_POINTERS.
  if (planar && channels > AV_NUM_DATA_POINTERS) {
    error = "Planar audio with more than 8 channels is not supported";
    return false;
  }
  const int planes = planar ? channels : 1;
  // The sizes are computed in 64 bits so the product cannot overflow. For 1024 frames of
  // interleaved 16-bit stereo, one plane needs 1024*2*2 = 4096 bytes. For planar float stereo,
  // each of the two planes needs 1024*4 = 4096 bytes.
  const uint64_t planeBytes = static_cast<uint64_t>(frame.nb_samples) *
                              static_cast<uint64_t>(av_get_bytes_per_sample(sampleFormat)) *
                              static_cast<uint64_t>(planar ? 1 : channels);
  for (int p = 0; p < planes; ++p) {
    // Layout entries beyond those the format needs are still placed but are not checked.
    if (p >= planesRead) {
      error = "Audio object 'layout' field has no entry for plane " + std::to_string(p);
      return false;
    }
    // The offset comes from an unsigned layout number, so it is never negative. For example,
    // offset 4096 plus 4096 bytes fits in a size of 8192 but is refused when size is 8191.
    const uint64_t end = static_cast<uint64_t>(frame.data[p] - base) + planeBytes;
    if (end > size) {
      error = "Audio plane " + std::to_string(p) + " does not fit inside 'data' (" + std::to_string(end) +
              " bytes needed, " + std::to_string(size) + " given)";
      return false;
    }
  }
  return true;
}

// The format object is built and checked before anything is set on target, so a refused format
// leaves target unchanged.
bool CSoundHelpers::StoreAudio(AVFrame& frame, Napi::Object& target, std::string& error) {
  AVBufferRef* buffer = frame.buf[0];
  if (!buffer) {
    error = "Audio frame does not own a buffer";
    return false;
  }
  Napi::Env env = target.Env();
  AudioDataFormat format;
  format.sampleFormat = frame.format;
  format.sampleRate = frame.sample_rate;
  format.channelLayout = FrameLayout(frame);
  Napi::Object formatObject = Napi::Object::New(env);
  if (!FormatToJs(formatObject, format, error)) return false;

  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
  const int planes = planar ? std::popcount(format.channelLayout) : 1;
  if (planes > AV_NUM_DATA_POINTERS) {
    error = "Planar audio with more than 8 channels is not supported";
    return false;
  }
  for (int p = 0; p < planes; ++p) {
    // A plane pointer exactly at the buffer's end is still accepted.
    if (frame.data[p] < buffer->data || frame.data[p] > buffer->data + buffer->size) {
      error = "Audio plane " + std::to_string(p) + " does not lie inside the frame's buffer";
      return false;
    }
  }

  target.Set("format", formatObject);
  Napi::Array layout = Napi::Array::New(env, planes);
  for (int p = 0; p < planes; ++p) {
    Napi::Object entry = Napi::Object::New(env);
    // Offsets are measured from the start of buf[0], so they stay valid in the copy made below.
    // FFmpeg sets only linesize[0] for audio, so every plane reports that stride.
    entry.Set("offset", Napi::Number::New(env, static_cast<uint32_t>(frame.data[p] - buffer->data)));
    entry.Set("stride", Napi::Number::New(env, frame.linesize[0]));
    layout.Set(static_cast<uint32_t>(p), entry);
  }
  target.Set("layout", layout);
  // The whole buffer is copied, including any bytes past the last sample.
  Napi::ArrayBuffer data = Napi::ArrayBuffer::New(env, buffer->size);
  std::memcpy(data.Data(), buffer->data, buffer->size);
  target.Set("data", data);
  target.Set("numberOfFrames", Napi::Number::New(env, frame.nb_samples));
  // The timestamp is written only when pts is set, and it is converted to a JavaScript double.
  if (frame.pts != AV_NOPTS_VALUE) target.Set("timestamp", Napi::Number::New(env, static_cast<double>(frame.pts)));
  return true;
}
