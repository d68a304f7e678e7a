/*
 * Converts camera frames and bitmap files into a three-channel Picture in either RGB or YCbCr
 * space, works on Pictures and Masks, and packs the result back into a pixel format. Decode and
 * DecodeBitmapAlpha read input, LumaMask and ChromaKeyMask turn a Picture into a 0/255 Mask, and
 * ScalePicture, BoxBlur, Blend, Chequerboard and ApplyOverlay compose the output. Encode then
 * writes the requested code with an aligned stride, while CopyFrame repacks a frame without
 * touching its pixels. RowBytes, IsTall and IsYCbCrCode are shared by reading and writing, so the
 * strides and row counts of both sides agree.
 */
#include "effects/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace neuvex::standin::image {

namespace {

// Saturates fixed-point colour results, which can overshoot 0..255 after the chroma offsets are
// applied.
uint8_t Clamp(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Rounds up to a multiple of alignment, which must be positive: value 30 with alignment 16 gives
// 45 / 16 * 16 = 32, and alignment 1 returns value unchanged.
int AlignUp(int value, int alignment) { return (value + alignment - 1) / alignment * alignment; }

// Little-endian reads and writes, matching the byte order of the bitmap header fields.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Write32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Codes with half-height chroma stored below the luma rows, so a buffer spans h / 2 * 3 rows and
// both sides must be even.
bool IsTall(int32_t code) {
  return code == PixelFormat_NV12 || code == PixelFormat_NV21 || code == PixelFormat_I420;
}

// Codes decoded into and encoded from YCbCr space; the alpha code also decodes to YCbCr but is
// handled on its own.
bool IsYCbCrCode(int32_t code) {
  return code == PixelFormat_NV12 || code == PixelFormat_NV21 || code == PixelFormat_I420 ||
         code == PixelFormat_YUYV422 || code == PixelFormat_UYVY422;
}

std::string Size(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The checked header of a bitmap file.
struct BitmapHeader {
  int width = 0;
  int height = 0;  // rows
  // True when the header height is negative, in which case the first stored row is the top row.
  bool topDown = false;
  int bitsPerPixel = 0;
  // Byte offset from the file start to the first stored pixel row.
  uint32_t dataOffset = 0;
  // Each stored row is padded to a multiple of 4 bytes.
  uint64_t rowBytes = 0;
};

// Checks the file header and a 40-byte or longer info header before any pixel access. Only planes
// 1, 24 or 32 bits and compression 0 pass, and every later row address stays inside length.
bool ReadBitmapHeader(const uint8_t* data, size_t length, BitmapHeader& header, std::string& error) {
  if (data == nullptr) {
    error = "No bitmap given";
    return false;
  }
  // Guards the fixed-offset reads below, up to byte 33, against a short buffer.
  if (length < static_cast<size_t>(kBitmapHeaderBytes)) {
    error = "Bitmap of " + std::to_string(length) + " bytes is shorter than its " +
            std::to_string(kBitmapHeaderBytes) + "-byte header";
    return false;
  }
  if (data[0] != 'B' || data[1] != 'M') {
    error = "Bitmap does not start with BM";
    return false;
  }
  const uint32_t fileSize = Read32(data + 2);
  // A declared file size smaller than length is accepted; only a larger one is rejected.
  if (fileSize > length) {
    error = "Bitmap says it has " + std::to_string(fileSize) + " bytes, " + std::to_string(length) + " given";
    return false;
  }
  const uint32_t infoSize = Read32(data + 14);
  if (infoSize < 40) {
    error = "Bitmap info header of " + std::to_string(infoSize) + " bytes is too short";
    return false;
  }
  const int32_t width = static_cast<int32_t>(Read32(data + 18));
  const int32_t height = static_cast<int32_t>(Read32(data + 22));
  const uint16_t planes = Read16(data + 26);
  const uint16_t bits = Read16(data + 28);
  const uint32_t compression = Read32(data + 30);
  if (planes != 1 || (bits != 24 && bits != 32) || compression != 0) {
    error = "Only uncompressed 24- and 32-bit bitmaps are supported (" + std::to_string(bits) + " bits, compression " +
            std::to_string(compression) + ")";
    return false;
  }
  // Width must be positive, but height may be negative (top-down), so both signs are bounded by
  // kMaxSide.
  if (width <= 0 || height == 0 || width > kMaxSide || height > kMaxSide || height < -kMaxSide) {
    error = "Bitmap size " + std::to_string(width) + "x" + std::to_string(height) + " is not supported";
    return false;
  }
  header.width = width;
  header.height = height < 0 ? -height : height;
  header.topDown = height < 0;
  header.bitsPerPixel = bits;
  header.dataOffset = Read32(data + 10);
  // For example, width 5 at 24 bits gives (120 + 31) / 32 * 4 = 16 bytes, 15 used and 1 padding.
  // The 64-bit product cannot overflow.
  header.rowBytes = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  // The pixels must start after the 14-byte file header and the info header, and all rows must end
  // within length.
  if (header.dataOffset < 14 + infoSize ||
      header.dataOffset + header.rowBytes * static_cast<uint64_t>(header.height) > length) {
    error = "Bitmap pixels do not fit inside its " + std::to_string(length) + " bytes";
    return false;
  }
  return true;
}

// Maps picture row y to a stored row. In a bottom-up file of 10 rows, y = 0 reads stored row 9.
const uint8_t* BitmapRow(const uint8_t* data, const BitmapHeader& header, int y) {
  const int row = header.topDown ? y : header.height - 1 - y;
  return data + header.dataOffset + header.rowBytes * static_cast<uint64_t>(row);
}

// Stored pixels are B, G, R (and a fourth byte at 32 bits, skipped by step), so the bytes are
// reversed into the R, G, B channels.
bool DecodeBitmap(const uint8_t* data, size_t length, Picture& out, std::string& error) {
  BitmapHeader header;
  if (!ReadBitmapHeader(data, length, header, error)) return false;
  out.Resize(Space::Rgb, header.width, header.height);
  const int step = header.bitsPerPixel / 8;
  for (int y = 0; y < header.height; ++y) {
    const uint8_t* row = BitmapRow(data, header, y);
    const size_t at = static_cast<size_t>(y) * header.width;
    for (int x = 0; x < header.width; ++x, row += step) {
      out.channel[0][at + x] = row[2];
      out.channel[1][at + x] = row[1];
      out.channel[2][at + x] = row[0];
    }
  }
  return true;
}

// Y of an RGB pixel.
uint8_t Luma(int r, int g, int b) { return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8); }

}  // namespace

// Sets the space and size, then sizes each of the three channels to width * height. Surviving
// bytes keep their values, so callers overwrite every sample.
void Picture::Resize(Space newSpace, int newWidth, int newHeight) {
  space = newSpace;
  width = newWidth;
  height = newHeight;
  const size_t n = static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight);
  for (auto& c : channel) c.resize(n);
}

// Fixed-point weights in 1/256 units, with +128 rounding before the shift. White (255, 255, 255)
// gives Y = 255 and Cb = Cr = 128, because each chroma row of weights sums to zero.
void RgbToYCbCr(int r, int g, int b, uint8_t out[3]) {
  out[0] = Clamp((77 * r + 150 * g + 29 * b + 128) >> 8);
  out[1] = Clamp(((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128);
  out[2] = Clamp(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128);
}

// Inverse of RgbToYCbCr, again in 1/256 units. Y = 100 with Cb = Cr = 128 gives grey (100, 100,
// 100), since both differences are zero.
void YCbCrToRgb(int y, int cb, int cr, uint8_t out[3]) {
  const int db = cb - 128;
  const int dr = cr - 128;
  out[0] = Clamp(y + ((359 * dr + 128) >> 8));
  out[1] = Clamp(y - ((88 * db + 183 * dr + 128) >> 8));
  out[2] = Clamp(y + ((454 * db + 128) >> 8));
}

// Splits 0xRRGGBB into a channel triple for the given space. For example, 0x00FF00 gives (0, 255,
// 0) in RGB.
void ColourIn(Space space, uint32_t rgb, uint8_t out[3]) {
  const int r = (rgb >> 16) & 0xFF;
  const int g = (rgb >> 8) & 0xFF;
  const int b = rgb & 0xFF;
  if (space == Space::Rgb) {
    out[0] = static_cast<uint8_t>(r);
    out[1] = static_cast<uint8_t>(g);
    out[2] = static_cast<uint8_t>(b);
  } else {
    RgbToYCbCr(r, g, b, out);
  }
}

// Same space means a copy, skipped when out is in. Otherwise the result is built in a local
// Picture and moved, so in and out may be the same object.
void ConvertSpace(const Picture& in, Space space, Picture& out) {
  if (in.space == space) {
    if (&out != &in) out = in;
    return;
  }
  Picture result;
  result.Resize(space, in.width, in.height);
  const size_t n = static_cast<size_t>(in.width) * in.height;
  uint8_t px[3];
  for (size_t i = 0; i < n; ++i) {
    if (space == Space::YCbCr)
      RgbToYCbCr(in.channel[0][i], in.channel[1][i], in.channel[2][i], px);
    else
      YCbCrToRgb(in.channel[0][i], in.channel[1][i], in.channel[2][i], px);
    for (int c = 0; c < 3; ++c) result.channel[c][i] = px[c];
  }
  out = std::move(result);
}

// Bytes of one row of the first plane, before alignment. YUYV width 5 needs 3 four-byte pairs, so
// 12 bytes; 4:2:0 codes count only the luma row.
int RowBytes(int32_t code, int width) {
  switch (code) {
    case PixelFormat_BGR24:
    case PixelFormat_RGB24:
      return 3 * width;
    case PixelFormat_YUYV422:
    case PixelFormat_UYVY422:
      return 4 * ((width + 1) / 2);
    case PixelFormat_NV12:
    case PixelFormat_NV21:
    case PixelFormat_I420:
    case PixelFormat_Alpha:
      return width;
    default:
      return 4 * width;  // BGRA, BGRA with alpha, and codes the library does not know
  }
}

// Accepts the contiguous codes from BGR24 through UYVY422 plus alpha, BGRA with alpha and bitmap.
bool IsKnownOutput(int32_t code) {
  return (code >= PixelFormat_BGR24 && code <= PixelFormat_UYVY422) || code == PixelFormat_Alpha ||
         code == PixelFormat_BGRAAlpha || code == PixelFormat_Bitmap;
}

// ---------------------------------------------------------------------------
// Reading

// The planes of a frame in a format other than a bitmap: sizes, strides, planes.
bool CheckFrame(const ImageFormat& format, const uint8_t* p0, const uint8_t* p1, std::string& error) {
  const int32_t code = format.pixelFormat;
  const int w = format.width;
  const int h = format.height;
  // Both sides must be positive and at most kMaxSide before any row arithmetic uses them.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
    error = "Unsupported picture size " + Size(w, h);
    return false;
  }
  // Bitmap is absent here because Decode hands bitmaps to DecodeBitmap before calling this check.
  const bool known = code == PixelFormat_Alpha || code == PixelFormat_BGRAAlpha ||
                     (code >= PixelFormat_BGR24 && code <= PixelFormat_UYVY422);
  if (!known) {
    error = "Unsupported pixel format " + std::to_string(code);
    return false;
  }
  // The stride is in bytes and must cover at least one unpadded row of plane 0.
  if (p0 == nullptr || format.stride < RowBytes(code, w)) {
    error = "Plane 0 missing or its stride " + std::to_string(format.stride) + " below a row";
    return false;
  }
  // Chroma samples per row, rounded up: width 5 gives 3.
  const int cw = (w + 1) / 2;
  if (code == PixelFormat_NV12 || code == PixelFormat_NV21 || code == PixelFormat_I420) {
    // I420 chroma rows hold only U (V rows follow separately), while NV12 and NV21 interleave U
    // and V, doubling the row: 3 versus 6 bytes for width 5.
    const int needed = code == PixelFormat_I420 ? cw : 2 * cw;
    if (p1 == nullptr || format.chromaStride < needed) {
      error = "Chroma plane missing or its stride " + std::to_string(format.chromaStride) + " below a row";
      return false;
    }
  }
  return true;
}


// Bitmaps go through DecodeBitmap, where a zero width or height in the format means accepting the
// header's size. Other codes pass CheckFrame and are unpacked into full-resolution channels, with
// each chroma sample copied to every pixel it covers.
bool Decode(const ImageFormat& format, const uint8_t* p0, const uint8_t* p1, Picture& out, std::string& error) {
  const int32_t code = format.pixelFormat;
  if (code == PixelFormat_Bitmap) {
    // A bitmap's byte length travels in the stride.
    if (!DecodeBitmap(p0, format.stride > 0 ? static_cast<size_t>(format.stride) : 0, out, error)) return false;
    if ((format.width > 0 && format.width != out.width) || (format.height > 0 && format.height != out.height)) {
      error = "Bitmap header says " + Size(out.width, out.height) + ", the format says " +
              Size(format.width, format.height);
      return false;
    }
    return true;
  }
  if (!CheckFrame(format, p0, p1, error)) return false;
  const int w = format.width;
  const int h = format.height;
  // The alpha code decodes as grey: Y from the plane, chroma at the neutral 128.
  const bool ycbcr = IsYCbCrCode(code) || code == PixelFormat_Alpha;
  out.Resize(ycbcr ? Space::YCbCr : Space::Rgb, w, h);
  uint8_t* c0 = out.channel[0].data();
  uint8_t* c1 = out.channel[1].data();
  uint8_t* c2 = out.channel[2].data();
  const size_t stride = static_cast<size_t>(format.stride);
  const size_t chromaStride = static_cast<size_t>(format.chromaStride);
  // The V plane follows (h + 1) / 2 U rows. With h 480 and chromaStride 320, it starts 76800 bytes
  // after p1.
  const uint8_t* vPlane = code == PixelFormat_I420 ? p1 + chromaStride * static_cast<size_t>((h + 1) / 2) : nullptr;

  for (int y = 0; y < h; ++y) {
    const uint8_t* row = p0 + stride * y;
    const size_t at = static_cast<size_t>(y) * w;
    switch (code) {
      case PixelFormat_NV12:
      case PixelFormat_NV21: {
        std::memcpy(c0 + at, row, w);
        // Two luma rows share chroma row y / 2. (x / 2) * 2 finds the pair, and u picks the byte
        // order: for NV21 at x = 3, c1 = uv[3] and c2 = uv[2].
        const uint8_t* uv = p1 + chromaStride * (y / 2);
        const int u = code == PixelFormat_NV12 ? 0 : 1;
        for (int x = 0; x < w; ++x) {
          c1[at + x] = uv[(x / 2) * 2 + u];
          c2[at + x] = uv[(x / 2) * 2 + 1 - u];
        }
        break;
      }
      case PixelFormat_I420: {
        std::memcpy(c0 + at, row, w);
        const uint8_t* uRow = p1 + chromaStride * (y / 2);
        const uint8_t* vRow = vPlane + chromaStride * (y / 2);
        for (int x = 0; x < w; ++x) {
          c1[at + x] = uRow[x / 2];
          c2[at + x] = vRow[x / 2];
        }
        break;
      }
      case PixelFormat_YUYV422:
      case PixelFormat_UYVY422: {
        const bool yuyv = code == PixelFormat_YUYV422;
        for (int x = 0; x < w; ++x) {
          // Each 4-byte group carries two pixels: Y0 U Y1 V for YUYV and U Y0 V Y1 for UYVY. At x
          // = 3 the group starts at row + 4, and YUYV luma is pair[2].
          const uint8_t* pair = row + (x / 2) * 4;
          c0[at + x] = yuyv ? pair[(x & 1) * 2] : pair[1 + (x & 1) * 2];
          c1[at + x] = yuyv ? pair[1] : pair[0];
          c2[at + x] = yuyv ? pair[3] : pair[2];
        }
        break;
      }
      // RGB24 rows store R, G, B; BGR24 below stores them reversed.
      case PixelFormat_RGB24:
        for (int x = 0; x < w; ++x) {
          c0[at + x] = row[3 * x];
          c1[at + x] = row[3 * x + 1];
          c2[at + x] = row[3 * x + 2];
        }
        break;
      case PixelFormat_BGR24:
        for (int x = 0; x < w; ++x) {
          c0[at + x] = row[3 * x + 2];
          c1[at + x] = row[3 * x + 1];
          c2[at + x] = row[3 * x];
        }
        break;
      case PixelFormat_Alpha:
        std::memcpy(c0 + at, row, w);
        std::memset(c1 + at, 128, w);
        std::memset(c2 + at, 128, w);
        break;
      // The fourth byte is dropped; the Picture holds no alpha.
      default:  // BGRA, with or without alpha
        for (int x = 0; x < w; ++x) {
          c0[at + x] = row[4 * x + 2];
          c1[at + x] = row[4 * x + 1];
          c2[at + x] = row[4 * x];
        }
        break;
    }
  }
  return true;
}

// At 32 bits the mask is the stored fourth byte. At 24 bits it falls back to the pixel's luma, so
// a white pixel gives 255 and black gives 0.
bool DecodeBitmapAlpha(const uint8_t* data, size_t length, Mask& out, std::string& error) {
  BitmapHeader header;
  if (!ReadBitmapHeader(data, length, header, error)) return false;
  out.width = header.width;
  out.height = header.height;
  out.value.resize(static_cast<size_t>(header.width) * header.height);
  const int step = header.bitsPerPixel / 8;
  for (int y = 0; y < header.height; ++y) {
    const uint8_t* row = BitmapRow(data, header, y);
    uint8_t* target = out.value.data() + static_cast<size_t>(y) * header.width;
    for (int x = 0; x < header.width; ++x, row += step)
      target[x] = step == 4 ? row[3] : Luma(row[2], row[1], row[0]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

void WriteBitmap(const Picture& source, const Mask* alpha, std::vector<uint8_t>& bytes, ImageFormat& format) {
  // Bitmaps store RGB bytes, so a YCbCr picture is converted first.
  Picture rgb;
  const Picture* picture = &source;
  if (source.space != Space::Rgb) {
    ConvertSpace(source, Space::Rgb, rgb);
    picture = &rgb;
  }
  const int w = picture->width;
  const int h = picture->height;
  // 32 bits only when a mask is given, so the fourth byte carries it.
  const int bits = alpha != nullptr ? 32 : 24;
  // Width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12 bytes, 9 used; assign zero-fills the padding.
  const size_t rowBytes = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
  const size_t total = kBitmapHeaderBytes + rowBytes * h;
  bytes.assign(total, 0);
  uint8_t* p = bytes.data();
  p[0] = 'B';
  p[1] = 'M';
  // Fields sit at the offsets ReadBitmapHeader reads: file size, pixel offset, a 40-byte info
  // header, width and height. Compression at offset 30 stays zero.
  Write32(p + 2, static_cast<uint32_t>(total));
  Write32(p + 10, kBitmapHeaderBytes);
  Write32(p + 14, 40);
  Write32(p + 18, static_cast<uint32_t>(w));
  Write32(p + 22, static_cast<uint32_t>(h));  // bottom-up
  Write16(p + 26, 1);
  Write16(p + 28, static_cast<uint16_t>(bits));
  Write32(p + 34, static_cast<uint32_t>(rowBytes * h));
  Write32(p + 38, 2835);  // 72 dots per inch
  Write32(p + 42, 2835);
  for (int y = 0; y < h; ++y) {
    // Positive height means bottom-up storage, so picture row 0 goes to the last stored row.
    uint8_t* row = p + kBitmapHeaderBytes + rowBytes * (h - 1 - y);
    const size_t at = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      row[0] = picture->channel[2][at + x];
      row[1] = picture->channel[1][at + x];
      row[2] = picture->channel[0][at + x];
      if (alpha != nullptr) {
        row[3] = alpha->value[at + x];
        row += 4;
      } else {
        row += 3;
      }
    }
  }
  // The byte length travels in the stride, the convention Decode reads, so the output decodes
  // back.
  format = ImageFormat{PixelFormat_Bitmap, w, h, static_cast<int32_t>(total), 0};
}

// Writes source in the given code with its stride rounded up to alignment. Bitmaps return at once,
// the alpha plane takes a mask or luma, and every other code converts to the space it needs and
// subsamples chroma by averaging.
bool Encode(const Picture& source, const Mask* alpha, int32_t code, int alignment, ImageFormat& format,
            std::vector<uint8_t>& bytes, std::string& error) {
  if (code == PixelFormat_Bitmap) {
    WriteBitmap(source, alpha, bytes, format);
    return true;
  }
  const int w = source.width;
  const int h = source.height;
  if (IsTall(code) && (w % 2 != 0 || h % 2 != 0)) {
    error = "Output size " + Size(w, h) + " does not suit pixel format " + std::to_string(code) +
            " (4:2:0 needs even sizes)";
    return false;
  }
  const int stride = AlignUp(RowBytes(code, w), alignment);
  // 4:2:0 frames report h / 2 * 3 rows, for example 720 for h 480: luma rows then chroma rows,
  // with the chroma counted in the format's height.
  const int rows = IsTall(code) ? h / 2 * 3 : h;
  bytes.assign(static_cast<size_t>(stride) * rows, 0);
  format = ImageFormat{code, w, rows, stride, 0};

  // The plane takes the mask when given, else the Y channel, else luma computed from RGB.
  if (code == PixelFormat_Alpha) {
    for (int y = 0; y < h; ++y) {
      uint8_t* row = bytes.data() + static_cast<size_t>(stride) * y;
      const size_t at = static_cast<size_t>(y) * w;
      if (alpha != nullptr) {
        std::memcpy(row, alpha->value.data() + at, w);
      } else if (source.space == Space::YCbCr) {
        std::memcpy(row, source.channel[0].data() + at, w);
      } else {
        for (int x = 0; x < w; ++x)
          row[x] = Luma(source.channel[0][at + x], source.channel[1][at + x], source.channel[2][at + x]);
      }
    }
    return true;
  }

  Picture converted;
  const Picture* picture = &source;
  const Space wanted = IsYCbCrCode(code) ? Space::YCbCr : Space::Rgb;
  if (source.space != wanted) {
    ConvertSpace(source, wanted, converted);
    picture = &converted;
  }
  const uint8_t* c0 = picture->channel[0].data();
  const uint8_t* c1 = picture->channel[1].data();
  const uint8_t* c2 = picture->channel[2].data();
  // Rounded mean of the chroma samples of the block at (x, y), 2 wide and rows high.
  auto mean = [w, h](const uint8_t* c, int x, int y, int rows) {
    // count includes only samples inside the picture, so a block on an odd edge averages fewer.
    // Values 10 and 11 with rows 1 give (21 + 1) / 2 = 11.
    int sum = 0, count = 0;
    for (int dy = 0; dy < rows && y + dy < h; ++dy)
      for (int dx = 0; dx < 2 && x + dx < w; ++dx, ++count) sum += c[static_cast<size_t>(y + dy) * w + x + dx];
    return static_cast<uint8_t>((sum + count / 2) / count);
  };

  uint8_t* out = bytes.data();
  switch (code) {
    case PixelFormat_NV12:
    case PixelFormat_NV21:
    case PixelFormat_I420: {
      for (int y = 0; y < h; ++y) std::memcpy(out + static_cast<size_t>(stride) * y, c0 + static_cast<size_t>(y) * w, w);
      // Chroma begins right after the h luma rows.
      uint8_t* chroma = out + static_cast<size_t>(stride) * h;
      for (int y = 0; y < h; y += 2) {
        for (int x = 0; x < w; x += 2) {
          const uint8_t u = mean(c1, x, y, 2);
          const uint8_t v = mean(c2, x, y, 2);
          if (code == PixelFormat_I420) {
            // I420 U and V rows each take half the stride, with V after h / 2 U rows. Stride 640
            // and h 480 give half 320, so V starts 76800 bytes into the chroma area.
            const size_t half = static_cast<size_t>(stride) / 2;
            chroma[half * (y / 2) + x / 2] = u;
            chroma[half * (h / 2) + half * (y / 2) + x / 2] = v;
          } else {
            // x is even, so byte x starts the interleaved pair: U first for NV12, V first for
            // NV21.
            uint8_t* pair = chroma + static_cast<size_t>(stride) * (y / 2) + x;
            pair[0] = code == PixelFormat_NV12 ? u : v;
            pair[1] = code == PixelFormat_NV12 ? v : u;
          }
        }
      }
      // The reported chroma stride matches the layout just written: half the stride for I420, the
      // full stride for NV12 and NV21.
      format.chromaStride = code == PixelFormat_I420 ? stride / 2 : stride;
      break;
    }
    case PixelFormat_YUYV422:
    case PixelFormat_UYVY422: {
      const bool yuyv = code == PixelFormat_YUYV422;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = out + static_cast<size_t>(stride) * y;
        const size_t at = static_cast<size_t>(y) * w;
        for (int x = 0; x < w; x += 2, row += 4) {
          const uint8_t y0 = c0[at + x];
          // On an odd width the last pair has no second pixel, so y0 is repeated.
          const uint8_t y1 = x + 1 < w ? c0[at + x + 1] : y0;
          // 4:2:2 keeps full vertical chroma, so the average covers one row of two pixels.
          const uint8_t u = mean(c1, x, y, 1);
          const uint8_t v = mean(c2, x, y, 1);
          if (yuyv) {
            row[0] = y0, row[1] = u, row[2] = y1, row[3] = v;
          } else {
            row[0] = u, row[1] = y0, row[2] = v, row[3] = y1;
          }
        }
      }
      break;
    }
    case PixelFormat_RGB24:
    case PixelFormat_BGR24: {
      const bool rgb = code == PixelFormat_RGB24;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = out + static_cast<size_t>(stride) * y;
        const size_t at = static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x, row += 3) {
          row[rgb ? 0 : 2] = c0[at + x];
          row[1] = c1[at + x];
          row[rgb ? 2 : 0] = c2[at + x];
        }
      }
      break;
    }
    default: {  // BGRA (fourth byte 255), BGRA with alpha, unknown codes as BGRA
      for (int y = 0; y < h; ++y) {
        uint8_t* row = out + static_cast<size_t>(stride) * y;
        const size_t at = static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x, row += 4) {
          row[0] = c2[at + x];
          row[1] = c1[at + x];
          row[2] = c0[at + x];
          // Only BGRA with alpha and a given mask takes the mask; otherwise the fourth byte is
          // opaque 255.
          row[3] = code == PixelFormat_BGRAAlpha && alpha != nullptr ? alpha->value[at + x] : 255;
        }
      }
      break;
    }
  }
  return true;
}

// Repacks a frame into the same code with an aligned stride, copying the bytes unchanged. Row data
// beyond RowBytes is not copied.
bool CopyFrame(const ImageFormat& in, const uint8_t* p0, const uint8_t* p1, int alignment, ImageFormat& format,
               std::vector<uint8_t>& bytes, std::string& error) {
  if (!CheckFrame(in, p0, p1, error)) return false;
  const int32_t code = in.pixelFormat;
  const int w = in.width;
  const int h = in.height;
  if (IsTall(code) && (w % 2 != 0 || h % 2 != 0)) {
    error = "Output size " + Size(w, h) + " does not suit pixel format " + std::to_string(code) +
            " (4:2:0 needs even sizes)";
    return false;
  }
  const int rowBytes = RowBytes(code, w);
  const int stride = AlignUp(rowBytes, alignment);
  const int rows = IsTall(code) ? h / 2 * 3 : h;
  // Only the first rowBytes of each row are written below.
  bytes.resize(static_cast<size_t>(stride) * rows);
  format = ImageFormat{code, w, rows, stride, 0};
  uint8_t* out = bytes.data();
  for (int y = 0; y < h; ++y)
    std::memcpy(out + static_cast<size_t>(stride) * y, p0 + static_cast<size_t>(in.stride) * y, rowBytes);
  // With w and h even, NV chroma is h / 2 rows of w interleaved bytes.
  if (code == PixelFormat_NV12 || code == PixelFormat_NV21) {
    for (int y = 0; y < h / 2; ++y)
      std::memcpy(out + static_cast<size_t>(stride) * (h + y), p1 + static_cast<size_t>(in.chromaStride) * y, w);
    format.chromaStride = stride;
  } else if (code == PixelFormat_I420) {
    // I420 output uses half-stride U then V planes of w / 2 bytes per row. The input V position, h
    // / 2 rows after p1, matches Decode's (h + 1) / 2 because h is even.
    const size_t half = static_cast<size_t>(stride) / 2;
    uint8_t* u = out + static_cast<size_t>(stride) * h;
    uint8_t* v = u + half * (h / 2);
    const uint8_t* vIn = p1 + static_cast<size_t>(in.chromaStride) * (h / 2);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(u + half * y, p1 + static_cast<size_t>(in.chromaStride) * y, w / 2);
      std::memcpy(v + half * y, vIn + static_cast<size_t>(in.chromaStride) * y, w / 2);
    }
    format.chromaStride = stride / 2;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Segmentation

void LumaMask(const Picture& picture, int threshold, bool brightIsForeground, Mask& out) {
  // 255 marks the foreground and 0 the background. With threshold 128 and brightIsForeground
  // false, Y 200 gives (true == false), so 0.
  out.width = picture.width;
  out.height = picture.height;
  const size_t n = static_cast<size_t>(picture.width) * picture.height;
  out.value.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int y = picture.space == Space::YCbCr
                      ? picture.channel[0][i]
                      : Luma(picture.channel[0][i], picture.channel[1][i], picture.channel[2][i]);
    out.value[i] = (y >= threshold) == brightIsForeground ? 255 : 0;
  }
}

// Pixels near the key colour become background (0) and all others foreground (255). Key 0x00FF00
// against pixel (10, 240, 20) gives distance 10 + 15 + 20 = 45, which is within 96, so 0.
void ChromaKeyMask(const Picture& picture, uint32_t keyRgb, int tolerance, Mask& out) {
  out.width = picture.width;
  out.height = picture.height;
  const size_t n = static_cast<size_t>(picture.width) * picture.height;
  out.value.resize(n);
  const int kr = (keyRgb >> 16) & 0xFF, kg = (keyRgb >> 8) & 0xFF, kb = keyRgb & 0xFF;
  uint8_t rgb[3];
  for (size_t i = 0; i < n; ++i) {
    if (picture.space == Space::YCbCr) {
      YCbCrToRgb(picture.channel[0][i], picture.channel[1][i], picture.channel[2][i], rgb);
    } else {
      rgb[0] = picture.channel[0][i];
      rgb[1] = picture.channel[1][i];
      rgb[2] = picture.channel[2][i];
    }
    const int distance = std::abs(rgb[0] - kr) + std::abs(rgb[1] - kg) + std::abs(rgb[2] - kb);
    out.value[i] = distance <= tolerance ? 0 : 255;
  }
}

// ---------------------------------------------------------------------------
// Scaling, blur, blending

void ScalePicture(const Picture& in, int width, int height, Picture& out) {
  // Nearest-neighbour scaling: the source index is floor(y * in.height / height) in 64 bits.
  // Scaling 480 rows to 240 maps y = 5 to 10.
  if (in.width == width && in.height == height) {
    if (&out != &in) out = in;
    return;
  }
  Picture result;
  result.Resize(in.space, width, height);
  for (int y = 0; y < height; ++y) {
    const size_t sy = static_cast<size_t>(static_cast<int64_t>(y) * in.height / height);
    for (int x = 0; x < width; ++x) {
      const size_t sx = static_cast<size_t>(static_cast<int64_t>(x) * in.width / width);
      for (int c = 0; c < 3; ++c)
        result.channel[c][static_cast<size_t>(y) * width + x] = in.channel[c][sy * in.width + sx];
    }
  }
  out = std::move(result);
}

// Same nearest-neighbour mapping as ScalePicture, for a single mask plane.
void ScaleMask(const Mask& in, int width, int height, Mask& out) {
  if (in.width == width && in.height == height) {
    if (&out != &in) out = in;
    return;
  }
  Mask result;
  result.width = width;
  result.height = height;
  result.value.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const size_t sy = static_cast<size_t>(static_cast<int64_t>(y) * in.height / height);
    for (int x = 0; x < width; ++x) {
      const size_t sx = static_cast<size_t>(static_cast<int64_t>(x) * in.width / width);
      result.value[static_cast<size_t>(y) * width + x] = in.value[sy * in.width + sx];
    }
  }
  out = std::move(result);
}

// Separable box blur: a horizontal pass into rows, then a vertical pass into out, each with a
// running sum over a 2r + 1 window. The +radius term rounds the division. With radius 1, values
// 10, 20, 30 give (60 + 1) / 3 = 20 at the middle.
void BoxBlur(const Picture& in, int radius, Picture& out) {
  out.Resize(in.space, in.width, in.height);
  const int w = in.width;
  const int h = in.height;
  // A radius of zero or less copies the channels unchanged.
  if (radius <= 0) {
    for (int c = 0; c < 3; ++c) out.channel[c] = in.channel[c];
    return;
  }
  const int window = 2 * radius + 1;
  std::vector<uint8_t> rows(static_cast<size_t>(w) * h);
  for (int c = 0; c < 3; ++c) {
    const uint8_t* src = in.channel[c].data();
    for (int y = 0; y < h; ++y) {
      const uint8_t* line = src + static_cast<size_t>(y) * w;
      uint8_t* target = rows.data() + static_cast<size_t>(y) * w;
      int sum = 0;
      // Seeds the sum for the window centred at x = 0. clamp repeats the first pixel for negative
      // k and the last when the radius passes the width.
      for (int k = -radius; k <= radius; ++k) sum += line[std::clamp(k, 0, w - 1)];
      for (int x = 0; x < w; ++x) {
        target[x] = static_cast<uint8_t>((sum + radius) / window);
        // Slides the window: the entering pixel at x + r + 1 (clamped to the last) is added and
        // the leaving pixel at x - r (clamped to the first) dropped. At r = 1, moving from x = 0
        // adds line[2] and drops line[0].
        sum += line[std::min(x + radius + 1, w - 1)] - line[std::max(x - radius, 0)];
      }
    }
    uint8_t* dst = out.channel[c].data();
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = -radius; k <= radius; ++k) sum += rows[static_cast<size_t>(std::clamp(k, 0, h - 1)) * w + x];
      for (int y = 0; y < h; ++y) {
        dst[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((sum + radius) / window);
        sum += rows[static_cast<size_t>(std::min(y + radius + 1, h - 1)) * w + x] -
               rows[static_cast<size_t>(std::max(y - radius, 0)) * w + x];
      }
    }
  }
}

// Mask 255 keeps base, 0 takes other, and values between mix with rounding: m 128, base 200, other
// 0 gives (25600 + 127) / 255 = 100. The size comes from base, so both pictures and the mask share
// it.
void Blend(Picture& base, const Picture& other, const Mask& mask) {
  const size_t n = static_cast<size_t>(base.width) * base.height;
  for (int c = 0; c < 3; ++c) {
    uint8_t* b = base.channel[c].data();
    const uint8_t* o = other.channel[c].data();
    for (size_t i = 0; i < n; ++i) {
      const int m = mask.value[i];
      b[i] = static_cast<uint8_t>((b[i] * m + o[i] * (255 - m) + 127) / 255);
    }
  }
}

// Squares of side square alternate, with first at the top left. Square 16 puts pixel (20, 5) at 1
// + 0 = 1, so it takes second.
void Chequerboard(Space space, int width, int height, uint32_t first, uint32_t second, int square, Picture& out) {
  out.Resize(space, width, height);
  uint8_t a[3], b[3];
  ColourIn(space, first, a);
  ColourIn(space, second, b);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* colour = ((x / square + y / square) & 1) == 0 ? a : b;
      for (int c = 0; c < 3; ++c) out.channel[c][static_cast<size_t>(y) * width + x] = colour[c];
    }
  }
}

// Stretches the BGRA overlay over the picture by nearest neighbour and treats its colours as
// premultiplied by alpha. RGB pictures add the colour over the dimmed pixel; YCbCr pictures
// un-premultiply, convert, then mix.
void ApplyOverlay(Picture& picture, const Overlay& overlay) {
  if (overlay.width <= 0 || overlay.height <= 0) return;
  const int w = picture.width;
  const int h = picture.height;
  for (int y = 0; y < h; ++y) {
    const size_t sy = static_cast<size_t>(static_cast<int64_t>(y) * overlay.height / h);
    for (int x = 0; x < w; ++x) {
      const size_t sx = static_cast<size_t>(static_cast<int64_t>(x) * overlay.width / w);
      const uint8_t* px = overlay.bgra.data() + (sy * overlay.width + sx) * 4;
      const int a = px[3];
      const size_t i = static_cast<size_t>(y) * w + x;
      if (picture.space == Space::Rgb) {
        const int premultiplied[3] = {px[2], px[1], px[0]};
        for (int c = 0; c < 3; ++c)
          picture.channel[c][i] = Clamp(premultiplied[c] + (picture.channel[c][i] * (255 - a) + 127) / 255);
      } else {
        uint8_t straight[3] = {0, 0, 0};
        if (a > 0) {
          // Undoes premultiplication with rounding: a 128 and byte 64 give (16320 + 64) / 128 =
          // 128. px[2 - c] maps B, G, R bytes to R, G, B. Alpha 0 leaves black, which the mix then
          // weights by zero.
          for (int c = 0; c < 3; ++c) straight[c] = Clamp((px[2 - c] * 255 + a / 2) / a);
        }
        uint8_t ycbcr[3];
        RgbToYCbCr(straight[0], straight[1], straight[2], ycbcr);
        for (int c = 0; c < 3; ++c)
          picture.channel[c][i] = static_cast<uint8_t>((ycbcr[c] * a + picture.channel[c][i] * (255 - a) + 127) / 255);
      }
    }
  }
}

// Shows a mask as grey: Y takes the mask value and chroma the neutral 128, so encoding to RGB
// gives equal R, G, B.
void MaskPicture(const Mask& mask, Picture& out) {
  out.Resize(Space::YCbCr, mask.width, mask.height);
  out.channel[0] = mask.value;
  std::fill(out.channel[1].begin(), out.channel[1].end(), 128);
  std::fill(out.channel[2].begin(), out.channel[2].end(), 128);
}

}  // namespace neuvex::standin::image
