/*
 * Maps pixel format names to FFmpeg formats through ordered tables, checks that a frame's planes
 * fit inside a caller's buffer, and converts frames between pixel formats and colour ranges with a
 * reused swscale context and target frame. Reuse works through a key built by RequestParameters.
 * The key is compared with the SwsParameters record kept beside the context, or with options read
 * back from the context. Only when neither matches does Rebuild free the old context and configure
 * a new one. ConvFrame sizes SwsConversion's frame with PrepareConversionFrame before scaling,
 * Convert scales into a frame the caller prepared, and the SwsConversion destructor frees the
 * context and frame they accumulate.
 */
#include "FrameHelpers.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <string_view>

// Each FFmpeg format appears in exactly one row, so the reverse lookup in FormatToJS has a single
// answer per format; "latentSpaceIo" is carried as RGBA64LE.
const PixelFormatMatch g_formatmatch_ff[10] = {
    {"I420", AV_PIX_FMT_YUV420P}, {"I420A", AV_PIX_FMT_YUVA420P}, {"I422", AV_PIX_FMT_YUV422P},
    {"I444", AV_PIX_FMT_YUV444P}, {"NV12", AV_PIX_FMT_NV12},      {"RGBA", AV_PIX_FMT_RGBA},
    {"RGBX", AV_PIX_FMT_RGB0},    {"BGRA", AV_PIX_FMT_BGRA},      {"BGRX", AV_PIX_FMT_BGR0},
    {"latentSpaceIo", AV_PIX_FMT_RGBA64LE},
};
// The count comes from the array itself, so the table stays at 10 rows while the array does.
const PixelFormatTable g_formattable_ff = {g_formatmatch_ff, sizeof g_formatmatch_ff / sizeof g_formatmatch_ff[0]};

// A null name answers -1 here, because a string_view cannot be built from a null pointer.
int CFrameHelpers::FindFormatRow(const char* name, const PixelFormatTable& table) {
  if (name == nullptr) return -1;
  return FindFormatRow(std::string_view(name), table);
}

// Rows are scanned in order and the first equal name wins. Comparing a string_view against a C
// string compares the full view length, so a view of "NV12" followed by a NUL and more characters
// matches no row.
int CFrameHelpers::FindFormatRow(std::string_view name, const PixelFormatTable& table) {
  for (size_t i = 0; i < table.count; ++i)
    if (name == table.rows[i].name) return static_cast<int>(i);
  return -1;
}

AVPixelFormat CFrameHelpers::FormatToFF(const char* name, const PixelFormatTable& table) {
  const int row = FindFormatRow(name, table);
  // Unknown and null names both come back as AV_PIX_FMT_NONE, which callers cannot tell apart.
  return row < 0 ? AV_PIX_FMT_NONE : table.rows[row].format;
}

// This is the reverse lookup: the first row whose format equals format wins, and null means no
// row. For example, AV_PIX_FMT_YUV420P gives "I420".
const char* CFrameHelpers::FormatToJS(AVPixelFormat format, const PixelFormatTable& table) {
  for (size_t i = 0; i < table.count; ++i)
    if (table.rows[i].format == format) return table.rows[i].name;
  return nullptr;
}

AVPixelFormat CFrameHelpers::FormatToFF(const char* name) { return FormatToFF(name, g_formattable_ff); }

const char* CFrameHelpers::FormatToJS(AVPixelFormat format) { return FormatToJS(format, g_formattable_ff); }

// For chroma planes 1 and 2 the height is divided by 2 to the power log2_chroma_h, rounding up
// through negation. For YUV420P with height 5 and shift 1, -5 >> 1 is -3, giving 3 rows. Planes 0
// and 3, formats without a descriptor, and formats with shift 0 such as RGBA keep the full height.
int CFrameHelpers::PlaneRows(AVPixelFormat format, int plane, int height) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc && (plane == 1 || plane == 2)) return -((-height) >> desc->log2_chroma_h);
  return height;
}

bool CFrameHelpers::CheckPlanes(const AVFrame& frame, int planesRead, const uint8_t* base, size_t size,
                                std::string& error) {
  if (frame.width <= 0 || frame.height <= 0) {
    error = "Frame width and height must be greater than 0";
    return false;
  }
  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
  // A negative plane count means FFmpeg does not know the format; it is refused together with
  // widths whose row sizes cannot be computed.
  const int planes = av_pix_fmt_count_planes(format);
  int rowBytes[4] = {};
  // rowBytes receives the minimum bytes one row of each plane needs at this width. For I420 at
  // width 4 this is {4, 2, 2}.
  if (planes <= 0 || av_image_fill_linesizes(rowBytes, format, frame.width) < 0) {
    error = "Frame width " + std::to_string(frame.width) + " is too large for its pixel format";
    return false;
  }
  // Planes are checked in order. Each plane needs a layout entry, a stride of at least its row
  // size, and offset plus stride times rows no larger than size. For I420 4x4 with strides 4, 2, 2
  // and offsets 0, 16, 20, plane 2 ends at 20 + 2 * 2 = 24, which fits a 24-byte buffer.
  for (int p = 0; p < planes; ++p) {
    if (p >= planesRead) {
      error = "Frame object 'layout' field has no entry for plane " + std::to_string(p);
      return false;
    }
    // Row sizes are positive, so a negative stride is refused here as well.
    if (frame.linesize[p] < rowBytes[p]) {
      error = "Frame plane " + std::to_string(p) + " stride " + std::to_string(frame.linesize[p]) +
              " is less than its row size " + std::to_string(rowBytes[p]);
      return false;
    }
    const uint64_t offset = static_cast<uint64_t>(frame.data[p] - base);
    // The product is formed in 64 bits so that stride times rows cannot overflow int.
    const uint64_t end = offset + static_cast<uint64_t>(frame.linesize[p]) *
                                      static_cast<uint64_t>(PlaneRows(format, p, frame.height));
    if (end > size) {
      error = "Frame plane " + std::to_string(p) + " does not fit inside 'data' (" + std::to_string(end) +
              " bytes needed, " + std::to_string(size) + " given)";
      return false;
    }
  }
  return true;
}

namespace {

// The reuse key of a request: its arguments with the ranges as they are configured.
// Formats without a range of their own (RGB, and the ones FFmpeg treats as limited)
// are compared and configured as limited range unless keepRanges is set, so that
// toggling the flag keeps the context.
SwsParameters RequestParameters(int srcW, int srcH, AVPixelFormat srcFormat, bool srcFullRange, int dstW, int dstH,
                                AVPixelFormat dstFormat, bool dstFullRange, int flags, const double* param,
                                bool keepRanges) {
  // When the caller passes no param, both scaler parameters are SWS_PARAM_DEFAULT, and the key
  // compares equal to a context built the same way.
  static const double default_param[2] = {SWS_PARAM_DEFAULT, SWS_PARAM_DEFAULT};
  if (param == nullptr) param = default_param;
  // When keepRanges is false, gray8, NV12, RGB-flagged formats and formats with no descriptor all
  // become limited range. For example, an RGBA source given as full range keys as srcFullRange
  // false.
  auto rangeFor = [keepRanges](AVPixelFormat format, bool full) {
    if (keepRanges) return full;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || format == AV_PIX_FMT_GRAY8 || format == AV_PIX_FMT_NV12 || (desc->flags & AV_PIX_FMT_FLAG_RGB))
      return false;
    return full;
  };
  SwsParameters request;
  request.srcW = srcW;
  request.srcH = srcH;
  request.srcFormat = srcFormat;
  request.srcFullRange = rangeFor(srcFormat, srcFullRange);
  request.dstW = dstW;
  request.dstH = dstH;
  request.dstFormat = dstFormat;
  request.dstFullRange = rangeFor(dstFormat, dstFullRange);
  request.flags = flags;
  request.param0 = param[0];
  request.param1 = param[1];
  return request;
}

// Whether context's options, read back, are the request's.
bool OptionsMatch(SwsContext* context, const SwsParameters& request) {
  int64_t srcw, srch, srcfmt, srcrange, dstw, dsth, dstfmt, dstrange, swsflags;
  double param0, param1;
  // The reads short-circuit, so any option that cannot be read makes the context count as
  // different and forces a rebuild.
  bool read = av_opt_get_int(context, "srcw", 0, &srcw) >= 0 && av_opt_get_int(context, "srch", 0, &srch) >= 0 &&
              av_opt_get_int(context, "src_format", 0, &srcfmt) >= 0 &&
              av_opt_get_int(context, "src_range", 0, &srcrange) >= 0 &&
              av_opt_get_int(context, "dstw", 0, &dstw) >= 0 && av_opt_get_int(context, "dsth", 0, &dsth) >= 0 &&
              av_opt_get_int(context, "dst_format", 0, &dstfmt) >= 0 &&
              av_opt_get_int(context, "dst_range", 0, &dstrange) >= 0 &&
              av_opt_get_int(context, "sws_flags", 0, &swsflags) >= 0 &&
              av_opt_get_double(context, "param0", 0, &param0) >= 0 &&
              av_opt_get_double(context, "param1", 0, &param1) >= 0;
  // Ranges are compared as booleans, so any nonzero src_range or dst_range read back counts as
  // full range.
  return read && srcw == request.srcW && srch == request.srcH && srcfmt == request.srcFormat &&
         (srcrange != 0) == request.srcFullRange && dstw == request.dstW && dsth == request.dstH &&
         dstfmt == request.dstFormat && (dstrange != 0) == request.dstFullRange && swsflags == request.flags &&
         param0 == request.param0 && param1 == request.param1;
}

// Frees context (keeping its chroma positions) and makes one for request; null on failure.
SwsContext* Rebuild(SwsContext* context, const SwsParameters& request, SwsFilter* srcFilter, SwsFilter* dstFilter) {
  // These -513 values are what the new context is given when there is no old context to copy
  // chroma positions from.
  int64_t src_h_chr_pos = -513, src_v_chr_pos = -513, dst_h_chr_pos = -513, dst_v_chr_pos = -513;
  if (context) {
    // The chroma positions must be read before sws_freeContext, since the context is gone after
    // it.
    av_opt_get_int(context, "src_h_chr_pos", 0, &src_h_chr_pos);
    av_opt_get_int(context, "src_v_chr_pos", 0, &src_v_chr_pos);
    av_opt_get_int(context, "dst_h_chr_pos", 0, &dst_h_chr_pos);
    av_opt_get_int(context, "dst_v_chr_pos", 0, &dst_v_chr_pos);
    sws_freeContext(context);
  }

  // From here on the caller's old context is already freed. Every failure below returns null, and
  // the caller must drop its old pointer.
  context = sws_alloc_context();
  if (!context) return nullptr;
  av_opt_set_int(context, "srcw", request.srcW, 0);
  av_opt_set_int(context, "srch", request.srcH, 0);
  av_opt_set_int(context, "src_format", request.srcFormat, 0);
  av_opt_set_int(context, "src_range", request.srcFullRange, 0);
  av_opt_set_int(context, "dstw", request.dstW, 0);
  av_opt_set_int(context, "dsth", request.dstH, 0);
  av_opt_set_int(context, "dst_format", request.dstFormat, 0);
  av_opt_set_int(context, "dst_range", request.dstFullRange, 0);
  av_opt_set_int(context, "sws_flags", request.flags, 0);
  av_opt_set_double(context, "param0", request.param0, 0);
  av_opt_set_double(context, "param1", request.param1, 0);
  av_opt_set_int(context, "src_h_chr_pos", src_h_chr_pos, 0);
  av_opt_set_int(context, "src_v_chr_pos", src_v_chr_pos, 0);
  av_opt_set_int(context, "dst_h_chr_pos", dst_h_chr_pos, 0);
  av_opt_set_int(context, "dst_v_chr_pos", dst_v_chr_pos, 0);
  // A context that fails to initialise with the given filters is freed here as well, so no
  // half-built context is returned.
  if (sws_init_context(context, srcFilter, dstFilter) < 0) {
    sws_freeContext(context);
    return nullptr;
  }
  return context;
}

}  // namespace

bool SwsParameters::Matches(const SwsParameters& other) const {
  // The context pointer is part of the comparison, so a record describing another context never
  // matches. contextsBuilt is left out, so the counter never blocks reuse.
  return context == other.context && srcW == other.srcW && srcH == other.srcH && srcFormat == other.srcFormat &&
         srcFullRange == other.srcFullRange && dstW == other.dstW && dstH == other.dstH &&
         dstFormat == other.dstFormat && dstFullRange == other.dstFullRange && flags == other.flags &&
         param0 == other.param0 && param1 == other.param1;
}

SwsContext* CFrameHelpers::sws_getCachedContext2(SwsContext* context, int srcW, int srcH, AVPixelFormat srcFormat,
                                                 bool srcFullRange, int dstW, int dstH, AVPixelFormat dstFormat,
                                                 bool dstFullRange, int flags, SwsFilter* srcFilter,
                                                 SwsFilter* dstFilter, const double* param, bool keepRanges) {
  const SwsParameters request = RequestParameters(srcW, srcH, srcFormat, srcFullRange, dstW, dstH, dstFormat,
                                                  dstFullRange, flags, param, keepRanges);
  // This overload reads the context's options back on every call; a null context always goes to
  // Rebuild.
  if (context && OptionsMatch(context, request)) return context;
  return Rebuild(context, request, srcFilter, dstFilter);
}

SwsContext* CFrameHelpers::sws_getCachedContext2(SwsContext* context, SwsParameters& parameters, int srcW, int srcH,
                                                 AVPixelFormat srcFormat, bool srcFullRange, int dstW, int dstH,
                                                 AVPixelFormat dstFormat, bool dstFullRange, int flags,
                                                 SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param,
                                                 bool keepRanges) {
  SwsParameters request = RequestParameters(srcW, srcH, srcFormat, srcFullRange, dstW, dstH, dstFormat,
                                            dstFullRange, flags, param, keepRanges);
  // Storing the context in the key lets Matches succeed only against a record made for this very
  // context.
  request.context = context;
  if (context) {
    // A record that describes this context is compared field by field. Any other context is
    // compared by reading its options back.
    if (parameters.context == context ? parameters.Matches(request) : OptionsMatch(context, request)) {
      // A context matched by its options has its key adopted as the record, while the counter
      // carries over, so later calls take the cheaper comparison.
      if (parameters.context != context) {
        request.contextsBuilt = parameters.contextsBuilt;
        parameters = request;
      }
      return context;
    }
  }
  // The record stores whatever Rebuild returns, null included. The counter grows only on success:
  // a record at 3 becomes 4 after a successful build.
  SwsContext* built = Rebuild(context, request, srcFilter, dstFilter);
  request.context = built;
  request.contextsBuilt = parameters.contextsBuilt + (built ? 1 : 0);
  parameters = request;
  return built;
}

bool CFrameHelpers::PrepareFrame(AVFrame*& frame, size_t& size, AVPixelFormat format, int width, int height,
                                 const std::string& name, std::string& error) {
  if (!frame) {
    frame = av_frame_alloc();
    if (!frame) {
      error = "Unable to allocate " + name;
      return false;
    }
  }
  // A frame that already has a buffer of this format and size is reused untouched, and size keeps
  // the value from the call that built it.
  if (frame->buf[0] && frame->format == format && frame->width == width && frame->height == height) return true;

  // av_frame_unref drops the old buffer and resets the frame's fields, so format and dimensions
  // are set again after it.
  av_frame_unref(frame);
  frame->format = format;
  frame->width = width;
  frame->height = height;
  // Alignment 1 packs the planes tightly: I420 at 4x4 needs 16 + 4 + 4 = 24 bytes.
  int bytes = av_image_get_buffer_size(format, width, height, 1);
  // On this and the later failures the frame is left without buf[0], so the next call allocates
  // again instead of reusing it.
  if (bytes < 0) {
    error = "Unable to get " + name + " buffer size " + std::to_string(bytes);
    return false;
  }
  size = static_cast<size_t>(bytes);
  AVBufferRef* buffer = av_buffer_alloc(size + 64);
  if (!buffer) {
    error = "Unable to allocate " + name + " buffer " + std::to_string(size);
    return false;
  }
  // The plane pointers and strides are laid out inside the new buffer. Ownership passes to the
  // frame only through buf[0] below, and on failure the buffer is released here.
  int status = av_image_fill_arrays(frame->data, frame->linesize, buffer->data, format, width, height, 1);
  if (status < 0) {
    av_buffer_unref(&buffer);
    error = "Unable to set " + name + " buffer " + std::to_string(status);
    return false;
  }
  frame->buf[0] = buffer;
  return true;
}

bool CFrameHelpers::PrepareConversionFrame(SwsConversion& conversion, AVPixelFormat format, int width, int height,
                                           std::string& error) {
  return PrepareFrame(conversion.frame, conversion.size, format, width, height, "input conversion frame", error);
}

bool CFrameHelpers::ConvFrame(AVFrame*& frame, size_t& size, AVPixelFormat format, AVColorRange range,
                              SwsConversion& conversion, std::string& error, bool keepRanges) {
  AVFrame* source = frame;
  // When format and range already match, nothing is done, and frame and size stay as the caller
  // gave them.
  if (source->format == format && source->color_range == range) return true;
  if (source == conversion.frame) {
    // Rebuilding the conversion frame would free the very pixels about to be read.
    error = "Unable to convert a conversion frame into its own conversion";
    return false;
  }

  // The target takes the source's width and height, so this call changes only the pixel format and
  // range, never the size.
  if (!PrepareConversionFrame(conversion, format, source->width, source->height, error)) return false;
  AVFrame* target = conversion.frame;
  // The range is set after PrepareConversionFrame because a rebuilt frame has had its fields reset
  // by av_frame_unref.
  target->color_range = range;

  // Only AVCOL_RANGE_JPEG counts as full range; MPEG and unspecified both count as limited.
  // SWS_POINT is used with no filters and default parameters.
  conversion.context = sws_getCachedContext2(
      conversion.context, conversion.parameters, source->width, source->height,
      static_cast<AVPixelFormat>(source->format),
      source->color_range == AVCOL_RANGE_JPEG, target->width, target->height, format, range == AVCOL_RANGE_JPEG,
      SWS_POINT, nullptr, nullptr, nullptr, keepRanges);
  // A null context here means Rebuild already freed the previous one. conversion.context is null
  // afterwards, and the next call builds from scratch.
  if (!conversion.context) {
    error = "Unable to get input conversion context";
    return false;
  }
  int status = sws_scale(conversion.context, source->data, source->linesize, 0, source->height, target->data,
                         target->linesize);
  if (status < 0) {
    error = "Unable to convert input frame format " + std::to_string(status);
    return false;
  }
  // After this, the caller's frame points to conversion.frame, so it stays valid only as long as
  // conversion and only until conversion's next use.
  target->pts = source->pts;
  frame = target;
  size = conversion.size;
  return true;
}

bool SwsConversion::Convert(AVFrame* source, AVFrame* target, std::string& error) {
  // Unlike ConvFrame, the target's own dimensions and format are used here, so this call can scale
  // as well as convert.
  context = CFrameHelpers::sws_getCachedContext2(
      context, parameters, source->width, source->height, static_cast<AVPixelFormat>(source->format),
      source->color_range == AVCOL_RANGE_JPEG, target->width, target->height,
      static_cast<AVPixelFormat>(target->format), target->color_range == AVCOL_RANGE_JPEG, SWS_POINT, nullptr,
      nullptr, nullptr);
  if (!context) {
    error = "Unable to get conversion context";
    return false;
  }
  int status = sws_scale(context, source->data, source->linesize, 0, source->height, target->data, target->linesize);
  if (status < 0) {
    error = "Unable to convert frame format " + std::to_string(status);
    return false;
  }
  return true;
}

SwsConversion::~SwsConversion() {
  if (context) {
    sws_freeContext(context);
    context = nullptr;
    // The record is cleared together with the context, so it never describes a freed pointer.
    parameters.context = nullptr;
  }
  if (frame) {
    av_frame_unref(frame);
    av_frame_free(&frame);
  }
}
