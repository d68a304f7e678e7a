/*
 * Turns encoded image bytes into tightly packed RGBA bitmaps with FFmpeg's decoders, encodes
 * bitmaps back to PNG, converts Base64 text, scales and copies 32-bit pixel buffers, and draws
 * rectangles and images into a caller-owned pixel buffer. DecodeImage sniffs the format from
 * leading bytes, checks the header's declared size against the caller's limit before opening a
 * decoder, decodes one frame and converts it with FrameToRGBA. Scaling builds a separable
 * fixed-point tent filter once per thread and size pair (ScalePlan), then runs a vertical and a
 * horizontal pass per destination row in scalar, SSE2 or AVX2 code. BitmapContext takes rectangles
 * in bottom-up coordinates and writes premultiplied pixels into top-down memory rows.
 */
#include "imaging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::imaging {
namespace {

// Incremented with relaxed ordering by ScaleARGB8888, CopyARGB8888 and DrawImage and read by
// GetPassCounters; only the counts matter, not their order relative to other memory.
std::atomic<uint64_t> gScales{0}, gCopies{0}, gDraws{0};

// FFmpeg's free functions take a pointer to the pointer, so these deleters wrap them; every early
// return in DecodeImage and EncodePNG then releases whatever was already allocated.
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

// Chooses a decoder from the leading bytes alone, with each check guarded by enough length for its
// comparison; anything unrecognised gives AV_CODEC_ID_NONE, which DecodeImage reports as
// kNotAnImage.
AVCodecID SniffCodec(const uint8_t* d, size_t n) {
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return AV_CODEC_ID_PNG;
  if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return AV_CODEC_ID_MJPEG;
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return AV_CODEC_ID_GIF;
  if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0)) return AV_CODEC_ID_TIFF;
  if (n >= 14 && d[0] == 'B' && d[1] == 'M') return AV_CODEC_ID_BMP;
  return AV_CODEC_ID_NONE;
}

// Reads the bytes most significant first: bytes 0x01 0x02 give 0x0102, which is 258. At most four
// bytes fit the result.
uint32_t BigEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
// Reads the bytes least significant first: bytes 0x01 0x02 give 0x0201, which is 513.
uint32_t LittleEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The picture size a file's header declares, read before anything is decoded so that an
// oversized picture is refused without decoding it. False when the header does not say.
bool DeclaredSize(AVCodecID codec, const uint8_t* d, size_t n, uint64_t* width, uint64_t* height) {
  switch (codec) {
    case AV_CODEC_ID_PNG:  // the IHDR chunk comes first
      // After the 8-byte signature, the first chunk's 4-byte length and 4-byte type fill offsets 8
      // to 15, so the type sits at 12 and the big-endian width and height at 16 and 20.
      if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
      *width = BigEndian(d + 16, 4);
      *height = BigEndian(d + 20, 4);
      return true;
    case AV_CODEC_ID_GIF:  // the logical screen
      // The 16-bit little-endian fields after the 6-byte signature cap a declared GIF size at
      // 65535 on each side.
      if (n < 10) return false;
      *width = LittleEndian(d + 6, 2);
      *height = LittleEndian(d + 8, 2);
      return true;
    case AV_CODEC_ID_BMP: {  // the information header after the 14-byte file header
      // 26 bytes covers the widest read below, the 4-byte height at offset 22.
      if (n < 26) return false;
      // A 12-byte information header holds 16-bit sizes; larger ones hold signed 32-bit sizes,
      // where a negative height marks top-down rows. llabs works on the value widened to long
      // long, so INT32_MIN gives 2147483648 without overflow.
      if (LittleEndian(d + 14, 4) == 12) {
        *width = LittleEndian(d + 18, 2);
        *height = LittleEndian(d + 20, 2);
      } else {
        *width = static_cast<uint64_t>(std::llabs(static_cast<int32_t>(LittleEndian(d + 18, 4))));
        *height = static_cast<uint64_t>(std::llabs(static_cast<int32_t>(LittleEndian(d + 22, 4))));
      }
      return true;
    }
    case AV_CODEC_ID_MJPEG: {  // the first start-of-frame segment, before the first scan
      // Scanning starts after the 2-byte start marker; each step needs 4 bytes for a marker and
      // its length field.
      size_t at = 2;
      while (at + 4 <= n) {
        // Anything but 0xff here means the segments are not where expected, so no size can be
        // trusted.
        if (d[at] != 0xff) return false;
        const uint8_t marker = d[at + 1];
        if (marker == 0xff) {  // fill byte
          ++at;
          continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
          at += 2;
          continue;
        }
        // Reaching the end of the image or the first scan before a frame header means the header
        // declares no size.
        if (marker == 0xd9 || marker == 0xda) return false;
        const size_t length = BigEndian(d + at + 2, 2);
        // A frame header: after marker, length and one precision byte come height then width, both
        // big-endian; at + 9 keeps both 2-byte reads within the data.
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
          if (length < 7 || at + 9 > n) return false;
          *height = BigEndian(d + at + 5, 2);
          *width = BigEndian(d + at + 7, 2);
          return true;
        }
        // The length counts its own two bytes; a smaller value would stall or step backwards.
        // Example: length 2 advances by 4 bytes in all.
        if (length < 2) return false;
        at += 2 + length;
      }
      return false;
    }
    case AV_CODEC_ID_TIFF: {  // ImageWidth and ImageLength of the first directory
      if (n < 8) return false;
      // The byte-order mark sets the endianness of every field that get reads.
      const bool big = d[0] == 'M';
      auto get = [&](size_t at, int bytes) { return big ? BigEndian(d + at, bytes) : LittleEndian(d + at, bytes); };
      // The offset of the first directory; the checks compare against n - dir so the sum cannot
      // overflow.
      const size_t dir = get(4, 4);
      if (dir > n || n - dir < 2) return false;
      const size_t entries = get(dir, 2);
      bool haveWidth = false, haveHeight = false;
      for (size_t i = 0; i < entries; ++i) {
        // Each 12-byte entry follows the 2-byte entry count.
        const size_t at = dir + 2 + i * 12;
        if (at > n || n - at < 12) return false;
        const uint32_t tag = get(at, 2), type = get(at + 2, 2);
        if (tag != 256 && tag != 257) continue;
        // Only a 2-byte (type 3) or 4-byte (type 4) value is read for these tags; any other type
        // refuses rather than guesses.
        if (type != 3 && type != 4) return false;
        // The value sits at the start of the entry's value field at offset 8, read in the file's
        // byte order.
        const uint64_t value = type == 3 ? get(at + 8, 2) : get(at + 8, 4);
        (tag == 256 ? *width : *height) = value;
        (tag == 256 ? haveWidth : haveHeight) = true;
      }
      // Both tags must appear; if a tag repeats, the last entry wins. On false, width or height
      // may already have been written.
      return haveWidth && haveHeight;
    }
    default:
      return false;
  }
}

// JPEG decoders answer the deprecated full-range formats; name the plain ones and the range.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange) {
  // Formats other than the listed ones leave fullRange untouched, so it keeps what the caller set
  // from the frame.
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
  // Starting from the frame's own range lets non-deprecated formats still mark full range.
  bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat source = PlainFormat(static_cast<AVPixelFormat>(frame->format), &fullRange);
  out->width = frame->width;
  out->height = frame->height;
  const size_t rowBytes = static_cast<size_t>(frame->width) * 4;
  // The copy path needs a positive stride of at least one full row; a negative linesize means
  // bottom-up rows and goes through swscale instead. Row padding is dropped.
  if (source == AV_PIX_FMT_RGBA && frame->linesize[0] > 0 && static_cast<size_t>(frame->linesize[0]) >= rowBytes) {
    // Already RGBA (PNG with alpha): the rows are copied as they are.
    out->rgba.clear();
    out->rgba.reserve(rowBytes * frame->height);
    for (int y = 0; y < frame->height; ++y) {
      const uint8_t* row = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
      out->rgba.insert(out->rgba.end(), row, row + rowBytes);
    }
    return true;
  }
  out->rgba.assign(rowBytes * frame->height, 0);
  // Source and destination sizes are equal, so this is a pure format conversion and point sampling
  // does no resampling.
  SwsContext* sws = sws_getContext(frame->width, frame->height, source, frame->width, frame->height,
                                   AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
  // Only YUV-type sources need a matrix and range; RGB and paletted ones skip this. The source
  // range follows fullRange, the output is full range, brightness 0, and contrast and saturation
  // are 1 << 16, which is 1.0 in 16.16 fixed point.
  if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && !(desc->flags & AV_PIX_FMT_FLAG_PAL)) {
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  uint8_t* dst[4] = {out->rgba.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(out->BytesPerRow()), 0, 0, 0};
  int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  sws_freeContext(sws);
  // A short row count means the conversion did not finish; DecodeImage then empties the result.
  if (rows != frame->height) return false;
  // Formats without alpha come out opaque; make sure of it.
  if (desc && !(desc->flags & AV_PIX_FMT_FLAG_ALPHA) && !(desc->flags & AV_PIX_FMT_FLAG_PAL))
    for (size_t i = 3; i < out->rgba.size(); i += 4) out->rgba[i] = 255;
  return true;
}

}  // namespace

DecodeResult DecodeImage(const uint8_t* data, size_t size, int32_t maxDimension, BitmapImage* out) {
  *out = BitmapImage();
  // The bound keeps the int size passed to av_new_packet, plus the padding added to it, from
  // overflowing.
  if (!data || size == 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return DecodeResult::kNotAnImage;
  AVCodecID id = SniffCodec(data, size);
  if (id == AV_CODEC_ID_NONE) return DecodeResult::kNotAnImage;
  uint64_t declaredWidth = 0, declaredHeight = 0;
  // A header whose size is read and too big is refused before any decoder is allocated. When the
  // header does not say, the decoder's own max_pixels limit below still applies. maxDimension of
  // zero or less turns off every size limit.
  if (maxDimension > 0 && DeclaredSize(id, data, size, &declaredWidth, &declaredHeight) &&
      (declaredWidth > static_cast<uint64_t>(maxDimension) || declaredHeight > static_cast<uint64_t>(maxDimension)))
    return DecodeResult::kTooLarge;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return DecodeResult::kNotAnImage;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return DecodeResult::kNotAnImage;
  // A single thread avoids frame-threading delay for a one-picture stream.
  ctx->thread_count = 1;
  // max_pixels caps width times height: maxDimension 4096 allows 16,777,216 pixels.
  if (maxDimension > 0) ctx->max_pixels = static_cast<int64_t>(maxDimension) * maxDimension;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return DecodeResult::kNotAnImage;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  // av_new_packet allocates size bytes plus zeroed padding, which decoders may read past the data.
  if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(size)) < 0) return DecodeResult::kNotAnImage;
  std::memcpy(packet->data, data, size);
  packet->flags |= AV_PKT_FLAG_KEY;
  int status = avcodec_send_packet(ctx.get(), packet.get());
  // EAGAIN is tolerated because the receive below drains the decoder. EINVAL with oversized
  // dimensions already set on the context means the header was parsed and refused for size, so it
  // maps to kTooLarge.
  if (status < 0 && status != AVERROR(EAGAIN)) {
    return status == AVERROR(EINVAL) && maxDimension > 0 && (ctx->width > maxDimension || ctx->height > maxDimension)
               ? DecodeResult::kTooLarge
               : DecodeResult::kNotAnImage;
  }
  status = avcodec_receive_frame(ctx.get(), frame.get());
  // A decoder still waiting for input is sent the end-of-stream signal so it gives up a buffered
  // frame.
  if (status == AVERROR(EAGAIN)) {
    avcodec_send_packet(ctx.get(), nullptr);
    status = avcodec_receive_frame(ctx.get(), frame.get());
  }
  // Checked before the status, so a decode that failed because of size reports kTooLarge rather
  // than kNotAnImage.
  if (maxDimension > 0 && (ctx->width > maxDimension || ctx->height > maxDimension))
    return DecodeResult::kTooLarge;
  if (status < 0 || frame->width <= 0 || frame->height <= 0) return DecodeResult::kNotAnImage;
  // The frame's dimensions are checked too, as they can differ from the context's.
  if (maxDimension > 0 && (frame->width > maxDimension || frame->height > maxDimension))
    return DecodeResult::kTooLarge;
  if (!FrameToRGBA(frame.get(), out)) {
    *out = BitmapImage();
    return DecodeResult::kNotAnImage;
  }
  return DecodeResult::kOk;
}

bool DeclaredImageSize(const uint8_t* data, size_t size, uint64_t* width, uint64_t* height) {
  // A zero size is harmless: SniffCodec checks the length before every comparison.
  if (!data) return false;
  AVCodecID id = SniffCodec(data, size);
  return id != AV_CODEC_ID_NONE && DeclaredSize(id, data, size, width, height);
}

bool EncodePNG(const BitmapImage& image, std::vector<uint8_t>* out) {
  out->clear();
  // Refusing a buffer shorter than height rows keeps the row copies below inside rgba.
  if (image.IsEmpty() || image.rgba.size() < image.BytesPerRow() * image.height) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return false;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return false;
  ctx->width = image.width;
  ctx->height = image.height;
  ctx->pix_fmt = AV_PIX_FMT_RGBA;
  // The encoder needs a time base even for a single picture.
  ctx->time_base = AVRational{1, 1};
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return false;
  frame->format = AV_PIX_FMT_RGBA;
  frame->width = image.width;
  frame->height = image.height;
  // Alignment 0 lets FFmpeg choose; linesize can then exceed BytesPerRow, which is why rows are
  // copied one by one.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
  for (int32_t y = 0; y < image.height; ++y)
    std::memcpy(frame->data[0] + static_cast<size_t>(y) * frame->linesize[0],
                image.rgba.data() + static_cast<size_t>(y) * image.BytesPerRow(), image.BytesPerRow());
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return false;
  // The end-of-stream signal makes the encoder emit its packet; only the first packet received is
  // kept.
  avcodec_send_frame(ctx.get(), nullptr);
  int status = avcodec_receive_packet(ctx.get(), packet.get());
  if (status < 0) return false;
  out->assign(packet->data, packet->data + packet->size);
  return true;
}

// ---- Base64 -------------------------------------------------------------------------------------

namespace {
// The value of each character as a Base64 symbol: 0..63, 64 for the padding '=', 255
// for a character outside the alphabet.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  // Computed at compile time; a value of 255 marks a character the decoder skips.
  std::array<uint8_t, 256> values{};
  for (auto& v : values) v = 255;
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<uint8_t>(i);
    values['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<uint8_t>(52 + i);
  values['+'] = 62;
  values['/'] = 63;
  values['='] = 64;
  return values;
}();
}  // namespace

// Unknown characters are skipped anywhere, '=' is counted rather than decoded, and any symbol
// after '=' fails the decode.
bool Base64DecodeIgnoringUnknownCharacters(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  // Skipped characters only shrink the output, so size / 4 whole groups plus one partial group
  // fit: 10 characters reserve 9 bytes.
  out->resize(text.size() / 4 * 3 + 3);
  uint8_t* o = out->data();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = p + text.size();
  uint32_t bits = 0;
  int count = 0;       // sextets in the current group
  size_t padding = 0;  // '=' seen
  // Counts data symbols only, for the padding check at the end.
  size_t symbols = 0;
  bool ok = true;
  while (p < end) {
    // Whole groups of four symbols at a group's start, the common case, at once.
    if (count == 0 && padding == 0) {
      // Four symbols are decoded at once while at a group boundary with no padding seen; a value
      // of 64 or more in any of them falls back to the one-at-a-time loop.
      while (end - p >= 4) {
        const uint32_t a = kBase64Values[p[0]], b = kBase64Values[p[1]], c = kBase64Values[p[2]],
                       d = kBase64Values[p[3]];
        if ((a | b | c | d) >= 64) break;  // padding or a character to skip: one at a time below
        const uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<uint8_t>(group >> 16);
        o[1] = static_cast<uint8_t>(group >> 8);
        o[2] = static_cast<uint8_t>(group);
        o += 3;
        p += 4;
        symbols += 4;
      }
      if (p == end) break;
    }
    const uint32_t v = kBase64Values[*p++];
    if (v == 64) {
      ++padding;
      continue;
    }
    // Characters outside the alphabet, such as line breaks, are ignored.
    if (v == 255) continue;
    if (padding > 0) {  // data after padding
      ok = false;
      break;
    }
    bits = (bits << 6) | v;
    ++symbols;
    if (++count == 4) {
      o[0] = static_cast<uint8_t>(bits >> 16);
      o[1] = static_cast<uint8_t>(bits >> 8);
      o[2] = static_cast<uint8_t>(bits);
      o += 3;
      bits = 0;
      count = 0;
    }
  }
  // One leftover symbol carries only 6 bits, too few for a byte; more than two '=' is never valid.
  if (ok && (count == 1 || padding > 2)) ok = false;
  // With padding, symbols plus '=' must fill whole groups: 6 symbols and 2 '=' make 8 and pass, 6
  // and 1 make 7 and fail. An unpadded tail is accepted.
  if (ok && padding > 0 && (symbols + padding) % 4 != 0) ok = false;
  // Two leftover symbols hold 12 bits, giving one byte from the top 8; three hold 18 bits, giving
  // two bytes. The spare low bits are dropped.
  if (ok && count == 2) {
    *o++ = static_cast<uint8_t>(bits >> 4);
  } else if (ok && count == 3) {
    *o++ = static_cast<uint8_t>(bits >> 10);
    *o++ = static_cast<uint8_t>(bits >> 2);
  }
  // Trims to the bytes written; on failure the bytes decoded before the error stay in out.
  out->resize(static_cast<size_t>(o - out->data()));
  return ok;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Every started 3-byte group takes four characters: 5 bytes reserve 8.
  text.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size so that sizes 0 and 1 do not underflow.
  for (; i + 2 < size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  // One leftover byte makes two symbols and two '='; two leftover bytes make three symbols and one
  // '='. Example: 5 bytes give one full group, then 3 symbols and '=', 8 characters.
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

// A weight of 1 is 16384, which fits the signed 16-bit lanes the multiply-add instructions take,
// and a sum of weights times 255 stays well inside 32 bits.
constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;
// Adding half before the right shift rounds to nearest.
constexpr int32_t kRounding = kWeightOne / 2;

// Filter taps of one axis: for every destination position, the first source index and
// 14-bit fixed-point weights that add up to 1 << 14.
struct Taps {
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<int16_t> weights;  // count[i] weights per position, at i * width
  int32_t width = 0;
};

// Downscaling widens the tent to scale source pixels so every source pixel contributes; upscaling
// keeps radius 1, which is linear interpolation. Example, 4 to 2: scale 2, width 5; position 0
// centres at 0.5, taps 0..2 weigh 0.75, 0.75, 0.25, which round to 7022, 7022, 2341, summing to
// 16385; the largest absorbs the -1, giving 7021. Example, 2 to 4: position 1 centres at 0.25 with
// weights 12288 and 4096.
Taps MakeTaps(size_t srcSize, size_t dstSize) {
  Taps taps;
  const double scale = static_cast<double>(srcSize) / static_cast<double>(dstSize);
  const double support = std::max(1.0, scale);  // tent radius in source pixels
  // The most taps a position can need: support 2 gives 5.
  taps.width = static_cast<int32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(dstSize);
  taps.count.resize(dstSize);
  taps.weights.assign(dstSize * static_cast<size_t>(taps.width), 0);
  std::vector<double> w(static_cast<size_t>(taps.width));
  for (size_t i = 0; i < dstSize; ++i) {
    // Maps the destination pixel's centre into source coordinates, pixel centres lying at index +
    // 0.5.
    double center = (static_cast<double>(i) + 0.5) * scale - 0.5;
    // The +1 and -1 drop taps lying exactly on the radius, whose weight would be zero.
    int32_t lo = static_cast<int32_t>(std::floor(center - support)) + 1;
    int32_t hi = static_cast<int32_t>(std::ceil(center + support)) - 1;
    lo = std::max(lo, 0);
    hi = std::min(hi, static_cast<int32_t>(srcSize) - 1);
    // When clamping to the image empties the range, the one nearest source pixel is used.
    if (hi < lo) lo = hi = std::clamp(static_cast<int32_t>(std::lround(center)), 0, static_cast<int32_t>(srcSize) - 1);
    int32_t n = std::min(hi - lo + 1, taps.width);
    double total = 0;
    for (int32_t k = 0; k < n; ++k) {
      double d = std::fabs(static_cast<double>(lo + k) - center) / support;
      w[k] = std::max(0.0, 1.0 - d);
      total += w[k];
    }
    // Should every tap weigh nothing, the whole weight goes to the first one.
    if (total <= 0) {
      for (int32_t k = 0; k < n; ++k) w[k] = 0;
      w[0] = total = 1;
    }
    int32_t sum = 0;
    int32_t biggest = 0;
    for (int32_t k = 0; k < n; ++k) {
      int32_t fixed = static_cast<int32_t>(std::lround(w[k] / total * kWeightOne));
      taps.weights[i * taps.width + k] = static_cast<int16_t>(fixed);
      sum += fixed;
      // The largest weight takes the rounding error, so each position sums to exactly 16384 and a
      // run of equal pixels comes out unchanged.
      if (fixed > taps.weights[i * taps.width + biggest]) biggest = k;
    }
    int16_t& largest = taps.weights[i * taps.width + biggest];
    largest = static_cast<int16_t>(largest + (kWeightOne - sum));
    taps.first[i] = lo;
    taps.count[i] = n;
  }
  return taps;
}

inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// What scaling from one size to another needs, kept by each thread while the sizes stay
// the same: the vertical taps, the horizontal taps taken two at a time, and one row.
//
// A frame is scaled one destination row at a time: the source rows under it are filtered
// into `row` (vertical pass), then `row` is filtered into the destination row
// (horizontal pass). Tap pair p of destination pixel x reads the two source pixels that
// start at pairIndex[p * dstWidth + x]; its weights are pairWeights[(p * dstWidth + x) * 8],
// eight 16-bit values (first, second) repeated for the four channels.
struct ScalePlan {
  // Fits compares all four sizes, so any change rebuilds the whole plan.
  size_t srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
  Taps vertical;
  int32_t pairs = 0;
  std::vector<int32_t> pairIndex;
  std::vector<int16_t> pairWeights;
  std::vector<uint8_t> row;  // srcWidth pixels and room for a pair read past the last one
  std::vector<const uint8_t*> rows;  // the source rows under one destination row

  bool Fits(const ImageBuffer& src, const ImageBuffer& dest) const {
    return srcWidth == src.width && srcHeight == src.height && dstWidth == dest.width && dstHeight == dest.height;
  }
  void Make(const ImageBuffer& src, const ImageBuffer& dest) {
    srcWidth = src.width;
    srcHeight = src.height;
    dstWidth = dest.width;
    dstHeight = dest.height;
    vertical = MakeTaps(srcHeight, dstHeight);
    const Taps horizontal = MakeTaps(srcWidth, dstWidth);
    int32_t most = 1;
    for (int32_t c : horizontal.count) most = std::max(most, c);
    // Taps are handled two at a time: most 3 gives 2 pairs, the last one padded with a zero
    // weight.
    pairs = (most + 1) / 2;
    pairIndex.assign(static_cast<size_t>(pairs) * dstWidth, 0);
    pairWeights.assign(static_cast<size_t>(pairs) * dstWidth * 8, 0);
    for (size_t x = 0; x < dstWidth; ++x) {
      const int16_t* w = &horizontal.weights[x * horizontal.width];
      const int32_t count = horizontal.count[x];
      for (int32_t p = 0; p < pairs; ++p) {
        const int32_t k = 2 * p;
        const size_t at = static_cast<size_t>(p) * dstWidth + x;
        // A pair past the last tap reads the first one again, with no weight.
        pairIndex[at] = horizontal.first[x] + (k < count ? k : 0);
        const int16_t a = k < count ? w[k] : 0;
        const int16_t b = k + 1 < count ? w[k + 1] : 0;
        // Each weight pair is repeated for the four channels to match the b0 b1 g0 g1 r0 r1 a0 a1
        // order the SIMD forms multiply.
        for (int ch = 0; ch < 4; ++ch) {
          pairWeights[at * 8 + ch * 2] = a;
          pairWeights[at * 8 + ch * 2 + 1] = b;
        }
      }
    }
    // The 16 spare bytes cover 8-byte loads that start at the last pixel and read past srcWidth *
    // 4.
    row.assign(srcWidth * 4 + 16, 0);
    // Sized to the filter width, the most rows any destination row can need.
    rows.assign(static_cast<size_t>(vertical.width), nullptr);
  }
};

// ---- the row passes: portable, SSE2 and AVX2 forms of the same integer arithmetic ----

// Weights k and k + 1 of a row of taps as one 32-bit value (k + 1 counts as 0 past the end),
// as the multiply-add instructions take them.
inline int32_t PairOfWeights(const int16_t* w, int32_t k, int32_t count) {
  // Casting through uint16_t keeps a weight's sign bits from spilling into the other half; the
  // multiply-add pairs the low half with row or pixel k and the high half with k + 1.
  const uint32_t second = k + 1 < count ? static_cast<uint16_t>(w[k + 1]) : 0u;
  return static_cast<int32_t>(static_cast<uint16_t>(w[k]) | second << 16);
}

void VerticalPassScalar(const uint8_t* const* rows, const int16_t* w, int32_t count, uint8_t* out, size_t from,
                        size_t length) {
  // from lets the SIMD forms finish their tails here; bytes are filtered independently, so
  // channels need no separate handling.
  for (size_t i = from; i < length; ++i) {
    int32_t sum = kRounding;
    for (int32_t k = 0; k < count; ++k) sum += w[k] * rows[k][i];
    out[i] = Clamp8(sum >> kWeightBits);
  }
}

void HorizontalPassScalar(const ScalePlan& plan, const uint8_t* row, uint8_t* out, size_t from) {
  for (size_t x = from; x < plan.dstWidth; ++x) {
    int32_t sum[4] = {kRounding, kRounding, kRounding, kRounding};
    for (int32_t p = 0; p < plan.pairs; ++p) {
      const size_t at = static_cast<size_t>(p) * plan.dstWidth + x;
      const uint8_t* px = row + static_cast<size_t>(plan.pairIndex[at]) * 4;
      const int16_t a = plan.pairWeights[at * 8], b = plan.pairWeights[at * 8 + 1];
      // Only the first channel's weights are read, since all four channels carry the same pair.
      for (int ch = 0; ch < 4; ++ch) sum[ch] += a * px[ch] + b * px[ch + 4];
    }
    for (int ch = 0; ch < 4; ++ch) out[x * 4 + ch] = Clamp8(sum[ch] >> kWeightBits);
  }
}

#if defined(__x86_64__) || defined(__i386__)

// Multiplies the bytes of two rows, interleaved, by a pair of weights and adds them up.
void VerticalPassSSE2(const uint8_t* const* rows, const int16_t* w, int32_t count, uint8_t* out, size_t length) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi32(kRounding);
  size_t i = 0;
  // Sixteen bytes per step: bytes of the two rows are interleaved, then widened to 16 bits, so
  // each multiply-add gives row k times weight k plus row k + 1 times weight k + 1 in 32-bit
  // lanes.
  for (; i + 16 <= length; i += 16) {
    __m128i acc0 = rounding, acc1 = rounding, acc2 = rounding, acc3 = rounding;
    for (int32_t k = 0; k < count; k += 2) {
      // An odd last row pairs with itself at no weight.
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1 < count ? k + 1 : k] + i));
      const __m128i weights = _mm_set1_epi32(PairOfWeights(w, k, count));
      const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights));
    }
    // The signed then unsigned saturating packs clamp to 0..255 as Clamp8 does.
    const __m128i low = _mm_packs_epi32(_mm_srai_epi32(acc0, kWeightBits), _mm_srai_epi32(acc1, kWeightBits));
    const __m128i high = _mm_packs_epi32(_mm_srai_epi32(acc2, kWeightBits), _mm_srai_epi32(acc3, kWeightBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  VerticalPassScalar(rows, w, count, out, i, length);
}

// One destination pixel of the horizontal pass: its four channels as 32-bit sums.
inline __m128i HorizontalPixelSSE2(const ScalePlan& plan, const uint8_t* row, size_t x) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_set1_epi32(kRounding);
  for (int32_t p = 0; p < plan.pairs; ++p) {
    const size_t at = static_cast<size_t>(p) * plan.dstWidth + x;
    // Eight bytes are two neighbouring pixels, the tap pair; the spare bytes after the row keep
    // this load in range.
    __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(plan.pairIndex[at]) * 4));
    px = _mm_unpacklo_epi8(px, zero);                   // b0 g0 r0 a0 b1 g1 r1 a1
    px = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));  // b0 b1 g0 g1 r0 r1 a0 a1
    const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&plan.pairWeights[at * 8]));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(px, weights));
  }
  return _mm_srai_epi32(acc, kWeightBits);
}

void HorizontalPassSSE2(const ScalePlan& plan, const uint8_t* row, uint8_t* out) {
  size_t x = 0;
  // Two pixels per 8-byte store; an odd last pixel is done by the scalar pass.
  for (; x + 2 <= plan.dstWidth; x += 2) {
    const __m128i two = _mm_packs_epi32(HorizontalPixelSSE2(plan, row, x), HorizontalPixelSSE2(plan, row, x + 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), _mm_packus_epi16(two, two));
  }
  HorizontalPassScalar(plan, row, out, x);
}

// kPairs pairs of rows (0: as many as count says).
template <int kPairs>
__attribute__((target("avx2"))) void VerticalPassAVX2(const uint8_t* const* rows, const int16_t* w, int32_t count,
                                                      uint8_t* out, size_t length) {
  // A fixed kPairs lets the compiler unroll the inner loop for the common small counts.
  const int32_t pairs = kPairs ? kPairs : (count + 1) / 2;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rounding = _mm256_set1_epi32(kRounding);
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    __m256i acc0 = rounding, acc1 = rounding, acc2 = rounding, acc3 = rounding;
    for (int32_t p = 0; p < pairs; ++p) {
      const int32_t k = 2 * p;
      // An odd last row pairs with itself at no weight.
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1 < count ? k + 1 : k] + i));
      const __m256i weights = _mm256_set1_epi32(PairOfWeights(w, k, count));
      // Within each 128-bit lane, as in the SSE2 form.
      const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), weights));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), weights));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), weights));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), weights));
    }
    // The per-lane unpacks above and these per-lane packs cancel out, so the bytes return in their
    // original order.
    const __m256i low = _mm256_packs_epi32(_mm256_srai_epi32(acc0, kWeightBits), _mm256_srai_epi32(acc1, kWeightBits));
    const __m256i high = _mm256_packs_epi32(_mm256_srai_epi32(acc2, kWeightBits), _mm256_srai_epi32(acc3, kWeightBits));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(low, high));
  }
  VerticalPassScalar(rows, w, count, out, i, length);
}

// The four channels of destination pixels x and x + 1 as 32-bit values, one pixel in each
// 128-bit lane; kPairs tap pairs.
__attribute__((target("avx2"), always_inline)) inline __m256i TwoPixelsAVX2(const uint8_t* row, const int32_t* index,
                                                                           const int16_t* weights, size_t width,
                                                                           int32_t pairs, size_t x) {
  // b0 b1 g0 g1 r0 r1 a0 a1 as 16-bit values from the bytes of two neighbouring pixels.
  const __m256i interleave = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,
                                              0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  __m256i acc = _mm256_set1_epi32(kRounding);
  for (int32_t p = 0; p < pairs; ++p) {
    const size_t at = static_cast<size_t>(p) * width + x;
    const uint8_t* a = row + static_cast<size_t>(index[at]) * 4;
    // Because pairIndex and pairWeights are laid out p * dstWidth + x, index[at + 1] is pixel x +
    // 1's pair p, and the 16 weights loaded from at * 8 are x's eight followed by x + 1's eight.
    const uint8_t* b = row + static_cast<size_t>(index[at + 1]) * 4;
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    const __m256i px = _mm256_shuffle_epi8(both, interleave);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + at * 8));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, w));
  }
  return _mm256_srai_epi32(acc, kWeightBits);
}

// kPairs tap pairs (0: as many as the plan has).
template <int kPairs>
__attribute__((target("avx2"))) void HorizontalPassAVX2(const ScalePlan& plan, const uint8_t* row, uint8_t* out) {
  const int32_t pairs = kPairs ? kPairs : plan.pairs;
  const int32_t* index = plan.pairIndex.data();
  const int16_t* weights = plan.pairWeights.data();
  const size_t width = plan.dstWidth;
  size_t x = 0;
  for (; x + 4 <= width; x += 4) {
    // The lanes hold pixels (x, x + 2) and (x + 1, x + 3) after packing: put them in order.
    const __m256i packed = _mm256_packs_epi32(TwoPixelsAVX2(row, index, weights, width, pairs, x),
                                              TwoPixelsAVX2(row, index, weights, width, pairs, x + 2));
    const __m256i bytes = _mm256_packus_epi16(packed, packed);
    const __m128i ordered = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), ordered);
  }
  // Leftover pixels go two at a time, then a last odd pixel goes to the scalar pass.
  for (; x + 2 <= width; x += 2) {
    const __m256i acc = TwoPixelsAVX2(row, index, weights, width, pairs, x);
    const __m128i two = _mm_packs_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), _mm_packus_epi16(two, two));
  }
  HorizontalPassScalar(plan, row, out, x);
}

// Checked once at static initialisation.
const bool kHaveAVX2 = __builtin_cpu_supports("avx2");

VectorUnit Resolve(VectorUnit unit) {
  if (unit == VectorUnit::kBest) return kHaveAVX2 ? VectorUnit::kAVX2 : VectorUnit::kSSE2;
  // Asking for AVX2 on a processor without it falls back to SSE2 rather than running instructions
  // it lacks.
  if (unit == VectorUnit::kAVX2 && !kHaveAVX2) return VectorUnit::kSSE2;
  return unit;
}

void VerticalPass(VectorUnit unit, const uint8_t* const* rows, const int16_t* w, int32_t count, uint8_t* out,
                  size_t length) {
  if (unit == VectorUnit::kNone) return VerticalPassScalar(rows, w, count, out, 0, length);
  if (unit == VectorUnit::kSSE2) return VerticalPassSSE2(rows, w, count, out, length);
  // The pair count selects an unrolled form for one or two pairs; larger counts take the general
  // one.
  switch ((count + 1) / 2) {
    case 1: return VerticalPassAVX2<1>(rows, w, count, out, length);
    case 2: return VerticalPassAVX2<2>(rows, w, count, out, length);
    default: return VerticalPassAVX2<0>(rows, w, count, out, length);
  }
}

void HorizontalPass(VectorUnit unit, const ScalePlan& plan, const uint8_t* row, uint8_t* out) {
  if (unit == VectorUnit::kNone) return HorizontalPassScalar(plan, row, out, 0);
  if (unit == VectorUnit::kSSE2) return HorizontalPassSSE2(plan, row, out);
  switch (plan.pairs) {
    case 1: return HorizontalPassAVX2<1>(plan, row, out);
    case 2: return HorizontalPassAVX2<2>(plan, row, out);
    case 3: return HorizontalPassAVX2<3>(plan, row, out);
    default: return HorizontalPassAVX2<0>(plan, row, out);
  }
}

#else

// Other architectures use the scalar passes whatever unit is asked for.
VectorUnit Resolve(VectorUnit) { return VectorUnit::kNone; }

void VerticalPass(VectorUnit, const uint8_t* const* rows, const int16_t* w, int32_t count, uint8_t* out,
                  size_t length) {
  VerticalPassScalar(rows, w, count, out, 0, length);
}
void HorizontalPass(VectorUnit, const ScalePlan& plan, const uint8_t* row, uint8_t* out) {
  HorizontalPassScalar(plan, row, out, 0);
}

#endif

}  // namespace

Error ScaleARGB8888(const ImageBuffer& src, const ImageBuffer& dest, VectorUnit unit) {
  if (!src.data || !dest.data) return kNullPointer;
  // Channels are filtered independently, so the byte order within a pixel does not matter for
  // scaling.
  if (src.width == 0 || src.height == 0 || dest.width == 0 || dest.height == 0 ||
      src.rowBytes < src.width * 4 || dest.rowBytes < dest.width * 4)
    return kInvalidParameter;
  gScales.fetch_add(1, std::memory_order_relaxed);
  // One plan per thread needs no locking; it is reused while sizes repeat, and alternating sizes
  // rebuild it on every call.
  thread_local ScalePlan plan;
  if (!plan.Fits(src, dest)) plan.Make(src, dest);
  unit = Resolve(unit);
  const size_t srcRowLength = src.width * 4;
  // Equal widths give every position a single tap of weight 16384 (centre i, lo = hi = i), so
  // skipping the horizontal pass gives the same result.
  const bool sameWidth = src.width == dest.width;
  for (size_t y = 0; y < dest.height; ++y) {
    const int32_t count = plan.vertical.count[y];
    const int16_t* w = &plan.vertical.weights[y * plan.vertical.width];
    uint8_t* out = static_cast<uint8_t*>(dest.data) + y * dest.rowBytes;
    // Rows of the same width go straight to the destination; others through the row.
    uint8_t* filtered = sameWidth ? out : plan.row.data();
    const uint8_t* first =
        static_cast<const uint8_t*>(src.data) + static_cast<size_t>(plan.vertical.first[y]) * src.rowBytes;
    // A single tap carries the whole weight by the sum rule in MakeTaps, so copying is exact.
    if (count == 1) {  // weight 1: the row as it is
      std::memcpy(filtered, first, srcRowLength);
    } else {
      // Clamping in MakeTaps keeps first + count - 1 within the source rows.
      for (int32_t k = 0; k < count; ++k) plan.rows[k] = first + static_cast<size_t>(k) * src.rowBytes;
      VerticalPass(unit, plan.rows.data(), w, count, filtered, srcRowLength);
    }
    if (!sameWidth) HorizontalPass(unit, plan, plan.row.data(), out);
  }
  return kNoError;
}

Error CopyARGB8888(const ImageBuffer& src, const ImageBuffer& dest) {
  if (!src.data || !dest.data) return kNullPointer;
  if (src.width != dest.width || src.height != dest.height || src.rowBytes < src.width * 4 ||
      dest.rowBytes < dest.width * 4)
    return kInvalidParameter;
  gCopies.fetch_add(1, std::memory_order_relaxed);
  // Only width * 4 bytes per row are copied; padding bytes in the destination rows are left as
  // they are.
  for (size_t y = 0; y < src.height; ++y)
    std::memcpy(static_cast<uint8_t*>(dest.data) + y * dest.rowBytes,
                static_cast<const uint8_t*>(src.data) + y * src.rowBytes, src.width * 4);
  return kNoError;
}

// The three counters are read separately, so the result is not one snapshot across them.
PassCounters GetPassCounters() { return PassCounters{gScales.load(), gCopies.load(), gDraws.load()}; }

// ---- drawing ---------------------------------------------------------------------------------------

BitmapContext::BitmapContext(void* data, int32_t width, int32_t height, size_t bytesPerRow)
    : data_(static_cast<uint8_t*>(data)), width_(width), height_(height), bytesPerRow_(bytesPerRow) {
  // Invalid geometry clears data_, which turns every later drawing call into a no-op.
  if (width <= 0 || height <= 0 || bytesPerRow < static_cast<size_t>(width) * 4) data_ = nullptr;
}

namespace {
// The pixel span [x0, x1) x [y0, y1) in memory rows (top to bottom) that a rect covers.
bool Span(const Rect& r, int32_t width, int32_t height, int32_t* x0, int32_t* x1, int32_t* top, int32_t* bottom) {
  // The rect is rounded to pixel edges, clipped to the canvas and flipped from bottom-up to memory
  // rows: height 100 with y 10 and height 20 gives top 70 and bottom 90. The negated comparisons
  // also refuse NaN coordinates.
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
  // Components are clamped to 0..1, then colours are premultiplied by alpha before scaling to
  // 0..255.
  auto c = [](double v) { return static_cast<int32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  const int32_t a = c(alpha);
  const int32_t pb = c(blue * alpha), pg = c(green * alpha), pr = c(red * alpha);
  if (a == 255) {  // opaque: the colour replaces what is there
    // Built as a 32-bit value with blue lowest; on little-endian machines this lays out b, g, r, a
    // in memory as the blend path below writes them.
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
      // Source-over with premultiplied colour, where +127 rounds the division by 255: alpha 128
      // keeps 127/255, so a stored 200 becomes 100 before the new colour is added.
      const int32_t keep = 255 - a;
      p[0] = Clamp8(pb + (p[0] * keep + 127) / 255);
      p[1] = Clamp8(pg + (p[1] * keep + 127) / 255);
      p[2] = Clamp8(pr + (p[2] * keep + 127) / 255);
      p[3] = Clamp8(a + (p[3] * keep + 127) / 255);
    }
  }
}

// Samples the image nearest-neighbour, reading its rows top first and its pixels as r, g, b, a,
// and writes premultiplied b, g, r, a.
void BitmapContext::DrawImage(const BitmapImage& image, const Rect& rect, CompositingOperation op, double opacity) {
  int32_t x0, x1, top, bottom;
  if (!data_ || image.IsEmpty() || image.rgba.size() < image.BytesPerRow() * image.height) return;
  if (!Span(rect, width_, height_, &x0, &x1, &top, &bottom)) return;
  gDraws.fetch_add(1, std::memory_order_relaxed);
  const double rx = std::round(rect.x);
  // Measuring from the rect's unclipped top keeps sampling aligned when the rect starts above the
  // canvas.
  const double rTop = static_cast<double>(height_) - std::round(rect.y + rect.height);  // memory row of the rect's top
  // Source pixels per destination pixel, never dividing by less than 1: an image 100 wide in a
  // 50-pixel rect gives 2, so destination column rx + 10 samples image column 20.
  const double sx = image.width / std::max(1.0, std::round(rect.width));
  const double sy = image.height / std::max(1.0, std::round(rect.height));
  const int32_t o = static_cast<int32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255.0));
  for (int32_t y = top; y < bottom; ++y) {
    // The min keeps rounding at the far edge from stepping past the last image row.
    int32_t iy = std::min(image.height - 1, static_cast<int32_t>((y - rTop) * sy));
    const uint8_t* row = image.rgba.data() + static_cast<size_t>(iy) * image.BytesPerRow();
    uint8_t* p = data_ + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(x0) * 4;
    for (int32_t x = x0; x < x1; ++x, p += 4) {
      int32_t ix = std::min(image.width - 1, static_cast<int32_t>((x - rx) * sx));
      const uint8_t* s = row + static_cast<size_t>(ix) * 4;
      // Opacity scales the source alpha: alpha 255 at opacity 0.5 gives o 128 and a 128, and the
      // colours are then premultiplied by a.
      const int32_t a = (s[3] * o + 127) / 255;
      const int32_t b = (s[2] * a + 127) / 255, g = (s[1] * a + 127) / 255, r = (s[0] * a + 127) / 255;
      // kCopy replaces the pixel, alpha included; every other operation blends source-over as
      // FillRect does.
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
