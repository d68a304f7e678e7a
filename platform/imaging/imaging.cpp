#include "imaging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace platform::imaging {
namespace {

std::atomic<uint64_t> gScales{0}, gCopies{0}, gDraws{0};

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

AVCodecID SniffCodec(const uint8_t* d, size_t n) {
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return AV_CODEC_ID_PNG;
  if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return AV_CODEC_ID_MJPEG;
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return AV_CODEC_ID_GIF;
  if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0)) return AV_CODEC_ID_TIFF;
  if (n >= 14 && d[0] == 'B' && d[1] == 'M') return AV_CODEC_ID_BMP;
  return AV_CODEC_ID_NONE;
}

// JPEG decoders answer the deprecated full-range formats; name the plain ones and the range.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return format;
  }
}

bool FrameToRGBA(const AVFrame* frame, BitmapImage* out) {
  bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat source = PlainFormat(static_cast<AVPixelFormat>(frame->format), &fullRange);
  out->width = frame->width;
  out->height = frame->height;
  out->rgba.assign(static_cast<size_t>(frame->width) * frame->height * 4, 0);
  SwsContext* sws = sws_getContext(frame->width, frame->height, source, frame->width, frame->height,
                                   AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
  if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && !(desc->flags & AV_PIX_FMT_FLAG_PAL)) {
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  uint8_t* dst[4] = {out->rgba.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(out->BytesPerRow()), 0, 0, 0};
  int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  sws_freeContext(sws);
  if (rows != frame->height) return false;
  // Formats without alpha come out opaque; make sure of it.
  if (desc && !(desc->flags & AV_PIX_FMT_FLAG_ALPHA) && !(desc->flags & AV_PIX_FMT_FLAG_PAL))
    for (size_t i = 3; i < out->rgba.size(); i += 4) out->rgba[i] = 255;
  return true;
}

}  // namespace

DecodeResult DecodeImage(const uint8_t* data, size_t size, int32_t maxDimension, BitmapImage* out) {
  *out = BitmapImage();
  if (!data || size == 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return DecodeResult::kNotAnImage;
  AVCodecID id = SniffCodec(data, size);
  if (id == AV_CODEC_ID_NONE) return DecodeResult::kNotAnImage;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return DecodeResult::kNotAnImage;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return DecodeResult::kNotAnImage;
  ctx->thread_count = 1;
  if (maxDimension > 0) ctx->max_pixels = static_cast<int64_t>(maxDimension) * maxDimension;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return DecodeResult::kNotAnImage;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(size)) < 0) return DecodeResult::kNotAnImage;
  std::memcpy(packet->data, data, size);
  packet->flags |= AV_PKT_FLAG_KEY;
  int status = avcodec_send_packet(ctx.get(), packet.get());
  if (status < 0 && status != AVERROR(EAGAIN)) {
    return status == AVERROR(EINVAL) && maxDimension > 0 && (ctx->width > maxDimension || ctx->height > maxDimension)
               ? DecodeResult::kTooLarge
               : DecodeResult::kNotAnImage;
  }
  status = avcodec_receive_frame(ctx.get(), frame.get());
  if (status == AVERROR(EAGAIN)) {
    avcodec_send_packet(ctx.get(), nullptr);
    status = avcodec_receive_frame(ctx.get(), frame.get());
  }
  if (maxDimension > 0 && (ctx->width > maxDimension || ctx->height > maxDimension))
    return DecodeResult::kTooLarge;
  if (status < 0 || frame->width <= 0 || frame->height <= 0) return DecodeResult::kNotAnImage;
  if (maxDimension > 0 && (frame->width > maxDimension || frame->height > maxDimension))
    return DecodeResult::kTooLarge;
  if (!FrameToRGBA(frame.get(), out)) {
    *out = BitmapImage();
    return DecodeResult::kNotAnImage;
  }
  return DecodeResult::kOk;
}

bool EncodePNG(const BitmapImage& image, std::vector<uint8_t>* out) {
  out->clear();
  if (image.IsEmpty() || image.rgba.size() < image.BytesPerRow() * image.height) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return false;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return false;
  ctx->width = image.width;
  ctx->height = image.height;
  ctx->pix_fmt = AV_PIX_FMT_RGBA;
  ctx->time_base = AVRational{1, 1};
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return false;
  frame->format = AV_PIX_FMT_RGBA;
  frame->width = image.width;
  frame->height = image.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
  for (int32_t y = 0; y < image.height; ++y)
    std::memcpy(frame->data[0] + static_cast<size_t>(y) * frame->linesize[0],
                image.rgba.data() + static_cast<size_t>(y) * image.BytesPerRow(), image.BytesPerRow());
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return false;
  avcodec_send_frame(ctx.get(), nullptr);
  int status = avcodec_receive_packet(ctx.get(), packet.get());
  if (status < 0) return false;
  out->assign(packet->data, packet->data + packet->size);
  return true;
}

// ---- Base64 -------------------------------------------------------------------------------------

bool Base64DecodeIgnoringUnknownCharacters(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;       // sextets in the current group
  size_t padding = 0;  // '=' seen
  size_t symbols = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = value(c);
    if (v < 0) continue;
    if (padding > 0) return false;  // data after padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    ++symbols;
    if (++count == 4) {
      out->push_back(static_cast<uint8_t>(bits >> 16));
      out->push_back(static_cast<uint8_t>(bits >> 8));
      out->push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return false;
  if (padding > 0 && (symbols + padding) % 4 != 0) return false;
  if (count == 2) {
    out->push_back(static_cast<uint8_t>(bits >> 4));
  } else if (count == 3) {
    out->push_back(static_cast<uint8_t>(bits >> 10));
    out->push_back(static_cast<uint8_t>(bits >> 2));
  }
  return true;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  if (i + 1 == size) {
    uint32_t v = uint32_t(data[i]) << 16;
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += "==";
  } else if (i + 2 == size) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += '=';
  }
  return text;
}

// ---- scaling --------------------------------------------------------------------------------------

namespace {

// Filter taps of one axis: for every destination position, the first source index and
// 14-bit fixed-point weights that add up to 1 << 14.
struct Taps {
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<int16_t> weights;  // count[i] weights per position, at i * width
  int32_t width = 0;
};

Taps MakeTaps(size_t srcSize, size_t dstSize) {
  Taps taps;
  const double scale = static_cast<double>(srcSize) / static_cast<double>(dstSize);
  const double support = std::max(1.0, scale);  // tent radius in source pixels
  taps.width = static_cast<int32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(dstSize);
  taps.count.resize(dstSize);
  taps.weights.assign(dstSize * static_cast<size_t>(taps.width), 0);
  std::vector<double> w(static_cast<size_t>(taps.width));
  for (size_t i = 0; i < dstSize; ++i) {
    double center = (static_cast<double>(i) + 0.5) * scale - 0.5;
    int32_t lo = static_cast<int32_t>(std::floor(center - support)) + 1;
    int32_t hi = static_cast<int32_t>(std::ceil(center + support)) - 1;
    lo = std::max(lo, 0);
    hi = std::min(hi, static_cast<int32_t>(srcSize) - 1);
    if (hi < lo) lo = hi = std::clamp(static_cast<int32_t>(std::lround(center)), 0, static_cast<int32_t>(srcSize) - 1);
    int32_t n = std::min(hi - lo + 1, taps.width);
    double total = 0;
    for (int32_t k = 0; k < n; ++k) {
      double d = std::fabs(static_cast<double>(lo + k) - center) / support;
      w[k] = std::max(0.0, 1.0 - d);
      total += w[k];
    }
    if (total <= 0) {
      for (int32_t k = 0; k < n; ++k) w[k] = 0;
      w[0] = total = 1;
    }
    int32_t sum = 0;
    int32_t biggest = 0;
    for (int32_t k = 0; k < n; ++k) {
      int32_t fixed = static_cast<int32_t>(std::lround(w[k] / total * 16384.0));
      taps.weights[i * taps.width + k] = static_cast<int16_t>(fixed);
      sum += fixed;
      if (fixed > taps.weights[i * taps.width + biggest]) biggest = k;
    }
    taps.weights[i * taps.width + biggest] = static_cast<int16_t>(taps.weights[i * taps.width + biggest] + (16384 - sum));
    taps.first[i] = lo;
    taps.count[i] = n;
  }
  return taps;
}

inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

Error ScaleARGB8888(const ImageBuffer& src, const ImageBuffer& dest) {
  if (!src.data || !dest.data) return kNullPointer;
  if (src.width == 0 || src.height == 0 || dest.width == 0 || dest.height == 0 ||
      src.rowBytes < src.width * 4 || dest.rowBytes < dest.width * 4)
    return kInvalidParameter;
  gScales.fetch_add(1, std::memory_order_relaxed);
  const Taps horizontal = MakeTaps(src.width, dest.width);
  const Taps vertical = MakeTaps(src.height, dest.height);
  // Horizontal pass into a row cache holding the source rows the vertical filter needs.
  const size_t rowLen = dest.width * 4;
  std::vector<uint8_t> rows(src.height * rowLen);
  std::vector<uint8_t> done(src.height, 0);
  auto filterRow = [&](size_t y) {
    const uint8_t* in = static_cast<const uint8_t*>(src.data) + y * src.rowBytes;
    uint8_t* out = rows.data() + y * rowLen;
    for (size_t x = 0; x < dest.width; ++x) {
      const int16_t* w = &horizontal.weights[x * horizontal.width];
      const uint8_t* p = in + static_cast<size_t>(horizontal.first[x]) * 4;
      if (horizontal.count[x] == 2) {  // enlarging: two neighbours
        const int32_t w0 = w[0], w1 = w[1];
        for (int ch = 0; ch < 4; ++ch) out[x * 4 + ch] = static_cast<uint8_t>((w0 * p[ch] + w1 * p[ch + 4] + 8192) >> 14);
        continue;
      }
      int32_t a = 0, b = 0, c = 0, d = 0;
      for (int32_t k = 0; k < horizontal.count[x]; ++k, p += 4) {
        a += w[k] * p[0];
        b += w[k] * p[1];
        c += w[k] * p[2];
        d += w[k] * p[3];
      }
      out[x * 4 + 0] = Clamp8((a + 8192) >> 14);
      out[x * 4 + 1] = Clamp8((b + 8192) >> 14);
      out[x * 4 + 2] = Clamp8((c + 8192) >> 14);
      out[x * 4 + 3] = Clamp8((d + 8192) >> 14);
    }
  };
  std::vector<int32_t> acc(rowLen);
  for (size_t y = 0; y < dest.height; ++y) {
    const int16_t* w = &vertical.weights[y * vertical.width];
    const int32_t count = vertical.count[y];
    const uint8_t* r[2] = {nullptr, nullptr};
    for (int32_t k = 0; k < count; ++k) {
      size_t sy = static_cast<size_t>(vertical.first[y] + k);
      if (!done[sy]) {
        filterRow(sy);
        done[sy] = 1;
      }
      if (k < 2) r[k] = rows.data() + sy * rowLen;
    }
    uint8_t* out = static_cast<uint8_t*>(dest.data) + y * dest.rowBytes;
    if (count == 1) {  // weight 1: the row as it is
      std::memcpy(out, r[0], rowLen);
      continue;
    }
    if (count == 2) {  // enlarging: two rows, one pass the compiler can vectorize
      const int32_t w0 = w[0], w1 = w[1];
      const uint8_t* r0 = r[0];
      const uint8_t* r1 = r[1];
      for (size_t i = 0; i < rowLen; ++i) out[i] = static_cast<uint8_t>((w0 * r0[i] + w1 * r1[i] + 8192) >> 14);
      continue;
    }
    std::fill(acc.begin(), acc.end(), 0);
    for (int32_t k = 0; k < count; ++k) {
      const uint8_t* row = rows.data() + static_cast<size_t>(vertical.first[y] + k) * rowLen;
      const int32_t weight = w[k];
      for (size_t i = 0; i < rowLen; ++i) acc[i] += weight * row[i];
    }
    for (size_t i = 0; i < rowLen; ++i) out[i] = Clamp8((acc[i] + 8192) >> 14);
  }
  return kNoError;
}

Error CopyARGB8888(const ImageBuffer& src, const ImageBuffer& dest) {
  if (!src.data || !dest.data) return kNullPointer;
  if (src.width != dest.width || src.height != dest.height || src.rowBytes < src.width * 4 ||
      dest.rowBytes < dest.width * 4)
    return kInvalidParameter;
  gCopies.fetch_add(1, std::memory_order_relaxed);
  for (size_t y = 0; y < src.height; ++y)
    std::memcpy(static_cast<uint8_t*>(dest.data) + y * dest.rowBytes,
                static_cast<const uint8_t*>(src.data) + y * src.rowBytes, src.width * 4);
  return kNoError;
}

PassCounters GetPassCounters() { return PassCounters{gScales.load(), gCopies.load(), gDraws.load()}; }

// ---- drawing ---------------------------------------------------------------------------------------

BitmapContext::BitmapContext(void* data, int32_t width, int32_t height, size_t bytesPerRow)
    : data_(static_cast<uint8_t*>(data)), width_(width), height_(height), bytesPerRow_(bytesPerRow) {
  if (width <= 0 || height <= 0 || bytesPerRow < static_cast<size_t>(width) * 4) data_ = nullptr;
}

namespace {
// The pixel span [x0, x1) x [y0, y1) in memory rows (top to bottom) that a rect covers.
bool Span(const Rect& r, int32_t width, int32_t height, int32_t* x0, int32_t* x1, int32_t* top, int32_t* bottom) {
  double left = std::max(0.0, std::round(r.x));
  double right = std::min(static_cast<double>(width), std::round(r.x + r.width));
  double low = std::max(0.0, std::round(r.y));
  double high = std::min(static_cast<double>(height), std::round(r.y + r.height));
  if (!(right > left) || !(high > low)) return false;
  *x0 = static_cast<int32_t>(left);
  *x1 = static_cast<int32_t>(right);
  *top = height - static_cast<int32_t>(high);
  *bottom = height - static_cast<int32_t>(low);
  return true;
}
}  // namespace

void BitmapContext::Clear(const Rect& rect) {
  int32_t x0, x1, top, bottom;
  if (!data_ || !Span(rect, width_, height_, &x0, &x1, &top, &bottom)) return;
  for (int32_t y = top; y < bottom; ++y)
    std::memset(data_ + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(x0) * 4, 0,
                static_cast<size_t>(x1 - x0) * 4);
}

void BitmapContext::FillRect(const Rect& rect, double red, double green, double blue, double alpha) {
  int32_t x0, x1, top, bottom;
  if (!data_ || !Span(rect, width_, height_, &x0, &x1, &top, &bottom)) return;
  auto c = [](double v) { return static_cast<int32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  const int32_t a = c(alpha);
  const int32_t pb = c(blue * alpha), pg = c(green * alpha), pr = c(red * alpha);
  if (a == 255) {  // opaque: the colour replaces what is there
    const uint32_t pixel = static_cast<uint32_t>(pb) | static_cast<uint32_t>(pg) << 8 |
                           static_cast<uint32_t>(pr) << 16 | 0xff000000u;
    for (int32_t y = top; y < bottom; ++y) {
      uint32_t* p = reinterpret_cast<uint32_t*>(data_ + static_cast<size_t>(y) * bytesPerRow_) + x0;
      std::fill(p, p + (x1 - x0), pixel);
    }
    return;
  }
  for (int32_t y = top; y < bottom; ++y) {
    uint8_t* p = data_ + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(x0) * 4;
    for (int32_t x = x0; x < x1; ++x, p += 4) {
      const int32_t keep = 255 - a;
      p[0] = Clamp8(pb + (p[0] * keep + 127) / 255);
      p[1] = Clamp8(pg + (p[1] * keep + 127) / 255);
      p[2] = Clamp8(pr + (p[2] * keep + 127) / 255);
      p[3] = Clamp8(a + (p[3] * keep + 127) / 255);
    }
  }
}

void BitmapContext::DrawImage(const BitmapImage& image, const Rect& rect, CompositingOperation op, double opacity) {
  int32_t x0, x1, top, bottom;
  if (!data_ || image.IsEmpty() || image.rgba.size() < image.BytesPerRow() * image.height) return;
  if (!Span(rect, width_, height_, &x0, &x1, &top, &bottom)) return;
  gDraws.fetch_add(1, std::memory_order_relaxed);
  const double rx = std::round(rect.x);
  const double rTop = static_cast<double>(height_) - std::round(rect.y + rect.height);  // memory row of the rect's top
  const double sx = image.width / std::max(1.0, std::round(rect.width));
  const double sy = image.height / std::max(1.0, std::round(rect.height));
  const int32_t o = static_cast<int32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255.0));
  for (int32_t y = top; y < bottom; ++y) {
    int32_t iy = std::min(image.height - 1, static_cast<int32_t>((y - rTop) * sy));
    const uint8_t* row = image.rgba.data() + static_cast<size_t>(iy) * image.BytesPerRow();
    uint8_t* p = data_ + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(x0) * 4;
    for (int32_t x = x0; x < x1; ++x, p += 4) {
      int32_t ix = std::min(image.width - 1, static_cast<int32_t>((x - rx) * sx));
      const uint8_t* s = row + static_cast<size_t>(ix) * 4;
      const int32_t a = (s[3] * o + 127) / 255;
      const int32_t b = (s[2] * a + 127) / 255, g = (s[1] * a + 127) / 255, r = (s[0] * a + 127) / 255;
      if (op == CompositingOperation::kCopy) {
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(r);
        p[3] = static_cast<uint8_t>(a);
      } else {
        const int32_t keep = 255 - a;
        p[0] = Clamp8(b + (p[0] * keep + 127) / 255);
        p[1] = Clamp8(g + (p[1] * keep + 127) / 255);
        p[2] = Clamp8(r + (p[2] * keep + 127) / 255);
        p[3] = Clamp8(a + (p[3] * keep + 127) / 255);
      }
    }
  }
}

}  // namespace platform::imaging
