/*
 * Maps sample format names to FFmpeg sample formats, and converts audio frames between sample
 * format, channel layout and rate with a reused swresample context and an output frame owned by
 * SwrConversion. ConvAudio rebuilds the context only when one of the six cached input or output
 * parameters changes. It sizes the output frame through ExtendAudio, feeds the whole input once,
 * then drains the resampler until it yields nothing, growing the frame between passes. ExtendAudio
 * keeps samples already converted when it grows the buffer, so each pass can append after them.
 * Channel layouts travel as native-order bitmasks; FrameLayout answers 0 for any other order.
 */
#include "SoundHelpers.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

struct SampleFormatMatch {
  const char* name;
  AVSampleFormat format;
};

// Each packed format and its planar form appear once, so lookups in both directions have one
// answer.
const SampleFormatMatch audio_data_formats_map[] = {
    {"u8", AV_SAMPLE_FMT_U8},           {"s16", AV_SAMPLE_FMT_S16},         {"s32", AV_SAMPLE_FMT_S32},
    {"f32", AV_SAMPLE_FMT_FLT},         {"f64", AV_SAMPLE_FMT_DBL},         {"u8-planar", AV_SAMPLE_FMT_U8P},
    {"s16-planar", AV_SAMPLE_FMT_S16P}, {"s32-planar", AV_SAMPLE_FMT_S32P}, {"f32-planar", AV_SAMPLE_FMT_FLTP},
    {"f64-planar", AV_SAMPLE_FMT_DBLP},
};

// The channel count is the number of set bits in the mask: the stereo mask 0x3 gives 2.
int Channels(uint64_t layout) { return std::popcount(layout); }

const char* kTooManyPlanes = "Planar audio with more than 8 channels is not supported";

}  // namespace

// The name must match exactly. Anything else, including an empty name, gives AV_SAMPLE_FMT_NONE.
AVSampleFormat CSoundHelpers::SampleFormatFromJs(std::string& name) {
  for (const auto& row : audio_data_formats_map)
    if (name == row.name) return row.format;
  return AV_SAMPLE_FMT_NONE;
}

const char* CSoundHelpers::SampleFormatToJs(int sampleFormat) {
  for (const auto& row : audio_data_formats_map)
    if (row.format == sampleFormat) return row.name;
  return nullptr;
}

uint64_t CSoundHelpers::FrameLayout(const AVFrame& frame) {
  // Layouts that are not native bitmask orders answer 0, which SetFrameLayout and ConvAudio treat
  // as no layout.
  return frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame.ch_layout.u.mask : 0;
}

void CSoundHelpers::SetFrameLayout(AVFrame& frame, uint64_t layout) {
  // The old layout is released before it is replaced. A zero or rejected mask leaves a zeroed
  // layout rather than a half-set one.
  av_channel_layout_uninit(&frame.ch_layout);
  if (layout == 0 || av_channel_layout_from_mask(&frame.ch_layout, layout) < 0) frame.ch_layout = AVChannelLayout{};
}

bool CSoundHelpers::ExtendAudio(SwrConversion& conversion, int samples, std::string& error) {
  AVFrame* frame = conversion.frame;
  const AVSampleFormat format = static_cast<AVSampleFormat>(conversion.outFormat);
  // The sample rate is not part of the shape, so a frame differing only in rate keeps its buffer.
  const bool sameShape =
      frame->buf[0] && frame->format == conversion.outFormat && FrameLayout(*frame) == conversion.outLayout;
  if (sameShape && conversion.capacity >= samples) return true;

  const int channels = Channels(conversion.outLayout);
  if (av_sample_fmt_is_planar(format) && channels > AV_NUM_DATA_POINTERS) {
    error = kTooManyPlanes;
    return false;
  }

  AVBufferRef* saved = nullptr;
  uint8_t* savedPlanes[AV_NUM_DATA_POINTERS] = {};
  int savedSamples = 0;
  // A reference keeps the old samples alive through av_frame_unref below. The kept count is
  // clipped to the new capacity: 300 converted samples grown to 364 keeps all 300.
  if (sameShape && frame->nb_samples > 0) {
    saved = av_buffer_ref(frame->buf[0]);
    std::memcpy(savedPlanes, frame->data, sizeof savedPlanes);
    savedSamples = std::min(frame->nb_samples, samples);
  }

  av_frame_unref(frame);
  frame->format = conversion.outFormat;
  SetFrameLayout(*frame, conversion.outLayout);
  frame->sample_rate = conversion.outRate;
  // capacity is recorded before allocation. A failure below leaves no buf[0], so the next call is
  // not of the same shape and allocates again.
  conversion.capacity = samples;

  // With alignment 1 there is no padding: s16 stereo at 100 samples needs 400 bytes.
  int bytes = av_samples_get_buffer_size(nullptr, channels, samples, format, 1);
  if (bytes < 0) {
    av_buffer_unref(&saved);
    error = "Unable to get input conversion sample buffer size " + std::to_string(bytes);
    return false;
  }
  conversion.size = static_cast<size_t>(bytes);
  // Zeroed: the whole buffer goes to JavaScript, and no stale heap bytes may travel with it.
  AVBufferRef* buffer = av_buffer_allocz(conversion.size + 64);
  if (!buffer) {
    av_buffer_unref(&saved);
    error = "Unable to allocate input conversion sample buffer " + std::to_string(conversion.size);
    return false;
  }
  int status = av_samples_fill_arrays(frame->data, frame->linesize, buffer->data, channels, samples, format, 1);
  if (status < 0) {
    av_buffer_unref(&buffer);
    av_buffer_unref(&saved);
    error = "Unable to set input conversion sample buffer " + std::to_string(status);
    return false;
  }
  frame->buf[0] = buffer;
  // extended_data can point at data because planar layouts above 8 channels were refused, and
  // packed audio has a single plane.
  frame->extended_data = frame->data;

  frame->nb_samples = 0;
  if (saved) {
    // The saved samples are copied to the start of the new planes, and the old buffer is released
    // whether or not the copy succeeds.
    status = av_samples_copy(frame->data, savedPlanes, 0, 0, savedSamples, channels, format);
    av_buffer_unref(&saved);
    if (status < 0) {
      error = "Unable to copy already converted data " + std::to_string(status);
      return false;
    }
    frame->nb_samples = savedSamples;
  }
  return true;
}

bool CSoundHelpers::ConvAudio(AVFrame*& frame, size_t& size, AVSampleFormat format, uint64_t layout, int rate,
                              SwrConversion& conversion, std::string& error) {
  AVFrame* input = frame;
  const uint64_t inLayout = FrameLayout(*input);
  // When format, layout and rate already match, nothing is done, and frame and size stay as given.
  if (input->format == format && inLayout == layout && input->sample_rate == rate) return true;
  if (input == conversion.frame) {
    // Growing the output frame would free the very samples about to be read.
    error = "Unable to convert a conversion frame into its own conversion";
    return false;
  }
  if (av_sample_fmt_is_planar(format) && Channels(layout) > AV_NUM_DATA_POINTERS) {
    error = kTooManyPlanes;
    return false;
  }

  // The context is reused only when all six cached parameters match. Any change frees it and
  // builds a new one from the masks.
  if (!(conversion.context && conversion.inLayout == inLayout && conversion.inFormat == input->format &&
        conversion.inRate == input->sample_rate && conversion.outLayout == layout && conversion.outFormat == format &&
        conversion.outRate == rate)) {
    if (conversion.context) {
      swr_close(conversion.context);
      swr_free(&conversion.context);
    }
    AVChannelLayout outChannels{}, inChannels{};
    bool layouts = av_channel_layout_from_mask(&outChannels, layout) == 0 &&
                   av_channel_layout_from_mask(&inChannels, inLayout) == 0;
    if (!layouts || swr_alloc_set_opts2(&conversion.context, &outChannels, format, rate, &inChannels,
                                        static_cast<AVSampleFormat>(input->format), input->sample_rate, 0,
                                        nullptr) < 0 ||
        !conversion.context) {
      swr_free(&conversion.context);
      error = "Unable to get input conversion context";
      return false;
    }
    conversion.inLayout = inLayout;
    conversion.inFormat = input->format;
    conversion.inRate = input->sample_rate;
    conversion.outLayout = layout;
    conversion.outFormat = format;
    conversion.outRate = rate;
  }

  // swr_init runs on every call, even for a reused context. Each call drains the resampler to the
  // end below.
  int status = swr_init(conversion.context);
  if (status < 0) {
    swr_close(conversion.context);
    swr_free(&conversion.context);
    error = "Unable to init converter context " + std::to_string(status);
    return false;
  }
  // A negative estimate is clamped to 0, so the buffer still gets the 128-sample margin below.
  const int estimate = std::max(0, swr_get_out_samples(conversion.context, input->nb_samples));

  if (!conversion.frame) {
    conversion.frame = av_frame_alloc();
    if (!conversion.frame) {
      error = "Unable to allocate input conversion frame";
      return false;
    }
  }
  // Clearing the count stops ExtendAudio from keeping samples from the previous call, since it
  // saves only when nb_samples is above 0.
  conversion.frame->nb_samples = 0;
  conversion.frame->sample_rate = rate;

  std::string extendError;
  if (!ExtendAudio(conversion, estimate + 128, extendError)) {
    error = "Unable to extend audio data - " + extendError;
    return false;
  }

  const bool planar = av_sample_fmt_is_planar(format);
  const int channels = Channels(layout);
  // sampleStride is the bytes one sample advances within a plane: s16 packed stereo gives 4, while
  // planar s16 gives 2 per plane.
  const size_t sampleStride = static_cast<size_t>(av_get_bytes_per_sample(format)) * (planar ? 1 : channels);
  const int planes = planar ? channels : 1;
  bool flushing = false;
  for (;;) {
    AVFrame* output = conversion.frame;
    uint8_t* outPlanes[AV_NUM_DATA_POINTERS] = {};
    // Each pass writes after the samples already converted, into the room capacity minus
    // nb_samples.
    for (int p = 0; p < planes; ++p) outPlanes[p] = output->data[p] + output->nb_samples * sampleStride;
    // The first pass feeds the whole input. Later passes pass no input, which flushes what the
    // resampler still holds.
    int converted = swr_convert(conversion.context, outPlanes, conversion.capacity - output->nb_samples,
                                flushing ? nullptr : const_cast<const uint8_t**>(input->extended_data),
                                flushing ? 0 : input->nb_samples);
    if (converted < 0) {
      error = "Unable to convert input frame format " + std::to_string(converted);
      return false;
    }
    // Conversion ends at the first flush pass that yields no samples; the output then takes the
    // input's pts.
    if (flushing && converted == 0) {
      output->pts = input->pts;
      frame = output;
      size = conversion.size;
      return true;
    }
    output->nb_samples += converted;
    // Before the next pass the frame is grown to at least 64 free samples, keeping those already
    // written.
    if (!ExtendAudio(conversion, output->nb_samples + 64, extendError)) {
      error = "Unable to extend audio data - " + extendError;
      return false;
    }
    flushing = true;
  }
}

bool CSoundHelpers::FillNeuvexAudioFormat(neuvex::AudioFormat& audioFormat, AVFrame* frame, std::string& error) {
  // Unsigned 8-bit, signed 16-bit and float formats, packed or planar, map to sampleType 0, 1 and
  // 2. 32-bit integer, double and other formats are refused.
  switch (frame->format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      audioFormat.sampleType = 0;
      break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      audioFormat.sampleType = 1;
      break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      audioFormat.sampleType = 2;
      break;
    default:
      error = "Unexpected audio format";
      return false;
  }
  audioFormat.sampleRate = frame->sample_rate;
  audioFormat.sampleCount = frame->nb_samples;
  return true;
}

CSoundHelpers::SwrConversion::~SwrConversion() {
  // The context is closed before it is freed; the frame's buffer reference is dropped before the
  // frame itself is freed.
  if (context) {
    swr_close(context);
    swr_free(&context);
  }
  if (frame) {
    av_frame_unref(frame);
    av_frame_free(&frame);
  }
}
