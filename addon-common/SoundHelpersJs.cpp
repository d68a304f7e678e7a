// The JavaScript side of audio and format objects.
#include <napi.h>

#include "SoundHelpers.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <bit>
#include <cstring>

bool CSoundHelpers::FormatFromJs(AudioDataFormat& format, Napi::Object& object, std::string& error) {
  if (!object.Has("format")) {
    error = "Format object is missing 'format' field";
    return false;
  }
  Napi::Value name = object.Get("format");
  if (!name.IsString()) {
    error = "Format object 'format' field is not a string";
    return false;
  }
  format.format = name.As<Napi::String>().Utf8Value();
  format.sampleFormat = SampleFormatFromJs(format.format);
  if (format.sampleFormat == AV_SAMPLE_FMT_NONE) {
    error = "Format object is missing valid 'format' field";
    return false;
  }

  if (!object.Has("sampleRate")) {
    error = "Format object is missing 'sampleRate' field";
    return false;
  }
  Napi::Value rate = object.Get("sampleRate");
  if (!rate.IsNumber()) {
    error = "Format object 'sampleRate' field is not a number";
    return false;
  }
  format.sampleRate = rate.As<Napi::Number>().Int32Value();
  if (format.sampleRate <= 0) {
    error = "Format object is missing valid 'sampleRate' field";
    return false;
  }

  if (object.Has("channelLayout")) {
    Napi::Value layout = object.Get("channelLayout");
    if (!layout.IsNumber()) {
      error = "Format object 'channelLayout' field is not a number";
      return false;
    }
    format.channelLayout = static_cast<uint64_t>(layout.As<Napi::Number>().Int64Value());
  }
  if (format.channelLayout == 0 && object.Has("numberOfChannels")) {
    Napi::Value channels = object.Get("numberOfChannels");
    if (!channels.IsNumber()) {
      error = "Format object 'numberOfChannels' field is not a number";
      return false;
    }
    AVChannelLayout defaults{};
    av_channel_layout_default(&defaults, static_cast<int>(channels.As<Napi::Number>().Uint32Value()));
    format.channelLayout = defaults.order == AV_CHANNEL_ORDER_NATIVE ? defaults.u.mask : 0;
    av_channel_layout_uninit(&defaults);
  }
  if (format.channelLayout == 0) {
    error = "Format object is missing valid 'channelLayout' or 'numberOfChannels' field";
    return false;
  }
  return true;
}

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

bool CSoundHelpers::ReadAudio(AVFrame& frame, Napi::Object object, AudioDataFormat& format, size_t& size,
                              std::string& error) {
  if (!object.Has("format")) {
    error = "Audio object is missing 'format' field";
    return false;
  }
  Napi::Value formatValue = object.Get("format");
  if (!formatValue.IsObject()) {
    error = "Audio object 'format' field is not an object";
    return false;
  }
  Napi::Object formatObject = formatValue.As<Napi::Object>();
  if (!FormatFromJs(format, formatObject, error)) return false;

  if (!object.Has("layout")) {
    error = "Audio object is missing 'layout' field";
    return false;
  }
  Napi::Value layoutValue = object.Get("layout");
  if (!layoutValue.IsArray()) {
    error = "Audio object 'layout' field is not an array";
    return false;
  }
  Napi::Array layout = layoutValue.As<Napi::Array>();

  frame.format = format.sampleFormat;
  frame.sample_rate = format.sampleRate;
  SetFrameLayout(frame, format.channelLayout);
  frame.extended_data = frame.data;

  if (!object.Has("numberOfFrames")) {
    error = "Audio object is missing 'numberOfFrames' field";
    return false;
  }
  Napi::Value frames = object.Get("numberOfFrames");
  if (!frames.IsNumber()) {
    error = "Audio object 'numberOfFrames' field is not a number";
    return false;
  }
  frame.nb_samples = frames.As<Napi::Number>().Int32Value();
  if (frame.nb_samples < 0) {
    error = "Audio object is missing valid 'numberOfFrames' field";
    return false;
  }

  if (!object.Has("data")) {
    error = "Audio object is missing 'data' field";
    return false;
  }
  Napi::Value dataValue = object.Get("data");
  if (!dataValue.IsArrayBuffer()) {
    error = "Audio object 'data' field is not an array buffer";
    return false;
  }
  Napi::ArrayBuffer data = dataValue.As<Napi::ArrayBuffer>();
  uint8_t* base = static_cast<uint8_t*>(data.Data());
  size = data.ByteLength();

  int planesRead = 0;
  for (uint32_t i = 0; i < layout.Length() && i < AV_NUM_DATA_POINTERS; ++i) {
    Napi::Value entryValue = layout.Get(i);
    if (!entryValue.IsObject()) {
      error = "Layout array plane is not an object";
      return false;
    }
    Napi::Object entry = entryValue.As<Napi::Object>();
    if (!entry.Has("offset")) {
      error = "Layout plane object is missing 'offset' field";
      return false;
    }
    Napi::Value offset = entry.Get("offset");
    if (!offset.IsNumber()) {
      error = "Layout plane object 'offset' field is not a number";
      return false;
    }
    frame.data[i] = base + offset.As<Napi::Number>().Uint32Value();
    if (!entry.Has("stride")) {
      error = "Layout plane object is missing 'stride' field";
      return false;
    }
    Napi::Value stride = entry.Get("stride");
    if (!stride.IsNumber()) {
      error = "Layout plane object 'stride' field is not a number";
      return false;
    }
    frame.linesize[i] = stride.As<Napi::Number>().Int32Value();
    planesRead = static_cast<int>(i) + 1;
  }

  // Every plane the format needs must be there and hold numberOfFrames samples inside "data".
  const AVSampleFormat sampleFormat = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(sampleFormat);
  const int channels = std::popcount(format.channelLayout);
  if (planar && channels > AV_NUM_DATA_POINTERS) {
    error = "Planar audio with more than 8 channels is not supported";
    return false;
  }
  const int planes = planar ? channels : 1;
  const uint64_t planeBytes = static_cast<uint64_t>(frame.nb_samples) *
                              static_cast<uint64_t>(av_get_bytes_per_sample(sampleFormat)) *
                              static_cast<uint64_t>(planar ? 1 : channels);
  for (int p = 0; p < planes; ++p) {
    if (p >= planesRead) {
      error = "Audio object 'layout' field has no entry for plane " + std::to_string(p);
      return false;
    }
    const uint64_t end = static_cast<uint64_t>(frame.data[p] - base) + planeBytes;
    if (end > size) {
      error = "Audio plane " + std::to_string(p) + " does not fit inside 'data' (" + std::to_string(end) +
              " bytes needed, " + std::to_string(size) + " given)";
      return false;
    }
  }
  return true;
}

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
    if (frame.data[p] < buffer->data || frame.data[p] > buffer->data + buffer->size) {
      error = "Audio plane " + std::to_string(p) + " does not lie inside the frame's buffer";
      return false;
    }
  }

  target.Set("format", formatObject);
  Napi::Array layout = Napi::Array::New(env, planes);
  for (int p = 0; p < planes; ++p) {
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("offset", Napi::Number::New(env, static_cast<uint32_t>(frame.data[p] - buffer->data)));
    entry.Set("stride", Napi::Number::New(env, frame.linesize[0]));
    layout.Set(static_cast<uint32_t>(p), entry);
  }
  target.Set("layout", layout);
  Napi::ArrayBuffer data = Napi::ArrayBuffer::New(env, buffer->size);
  std::memcpy(data.Data(), buffer->data, buffer->size);
  target.Set("data", data);
  target.Set("numberOfFrames", Napi::Number::New(env, frame.nb_samples));
  if (frame.pts != AV_NOPTS_VALUE) target.Set("timestamp", Napi::Number::New(env, static_cast<double>(frame.pts)));
  return true;
}
