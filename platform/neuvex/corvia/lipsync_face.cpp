/*
 * Helpers for a lip-sync effect that work on a face rectangle within a packed 3-byte-per-pixel
 * frame. LocateFace picks or parses the rectangle, and MakeState and CheckState write and check a
 * checksummed FaceState. CutFace and PasteFace resample between the rectangle and a kFaceSide
 * square using nearest neighbours. EncodeLatent and DecodeLatent turn that square into per-cell
 * 8-byte blocks of 16-bit colour and, in mode 2, a second block of quadrant detail. FrameEnergies
 * gives the audio RMS for each video frame, Darkening turns it into a strength, and DarkenMouth
 * and DarkenLatentMouth shade the mouth area of a frame or a latent.
 */
#include "corvia/lipsync_face.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace neuvex::standin::lipsync {

namespace {

// Little-endian 16-bit reads and writes. Write16 keeps only the low 16 bits of v.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Write16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xff);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xff);
}

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Covers every byte of the state before the checksum field, so the checksum itself never enters
// the sum.
uint32_t StateChecksum(const FaceState& s) {
  return vision::Checksum(reinterpret_cast<const uint8_t*>(&s), offsetof(FaceState, checksum));
}

// Accepts exactly four base-10 integers separated by commas with nothing after them, such as
// "10,20,64,64". Each must lie within plus or minus 2^30, so it fits an int32_t. Leading blanks
// before a number pass, because strtol skips them.
bool ParseRect(const std::string& text, Rect& r) {
  long values[4];
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    values[i] = std::strtol(p, &end, 10);
    if (end == p || values[i] < -(1L << 30) || values[i] > (1L << 30)) return false;
    p = end;
    if (i < 3) {
      if (*p != ',') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  r = Rect{static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]), static_cast<int32_t>(values[2]),
           static_cast<int32_t>(values[3])};
  return true;
}

}  // namespace

// Mode 1 needs only the colour blocks and mode 2 the full latent. Any other mode gives 0 bytes.
size_t LatentBytes(uint32_t mode) { return mode == 1 ? kColourBytes : mode == 2 ? kLatentBytes : 0; }

bool LocateFace(const std::string& faceRect, int width, int height, Rect& r, std::string& error) {
  if (faceRect.empty()) {
    // Without a given rectangle, it uses a centred square half the shorter side. For 640x480, side
    // is 240 and r is (200,120,240,240). A frame with a side under 2 gives side 0 and fails.
    const int side = std::min(width, height) / 2;
    r = Rect{(width - side) / 2, (height - side) / 2, side, side};
    if (side < 1) {
      error = "A " + std::to_string(width) + "x" + std::to_string(height) + " frame is too small to hold a face";
      return false;
    }
    return true;
  }
  if (!ParseRect(faceRect, r)) {
    error = "Property 'faceRect' is not of the form x,y,w,h: '" + faceRect + "'";
    return false;
  }
  if (!vision::Inside(r, width, height)) {
    error = "The face rectangle " + vision::RectText(r) + " does not lie inside the " + std::to_string(width) + "x" +
            std::to_string(height) + " frame";
    return false;
  }
  return true;
}

FaceState MakeState(uint32_t kind, uint32_t mode, int width, int height, const Rect& r) {
  FaceState s{};
  s.magic = kStateMagic;
  s.kind = kind;
  s.frameWidth = width;
  s.frameHeight = height;
  s.x = r.x;
  s.y = r.y;
  s.w = r.w;
  s.h = r.h;
  s.mode = mode;
  s.checksum = StateChecksum(s);
  return s;
}

// bytes must point to at least sizeof(FaceState) readable bytes. The checks run in order: magic,
// checksum, kind, frame size, then rectangle. state is filled even when a check fails.
bool CheckState(const uint8_t* bytes, uint32_t kind, int width, int height, FaceState& state, std::string& error) {
  if (bytes == nullptr) {
    error = "No face state given";
    return false;
  }
  std::memcpy(&state, bytes, sizeof state);
  if (state.magic != kStateMagic) {
    error = "The face state is not a face state of this library";
    return false;
  }
  if (state.checksum != StateChecksum(state)) {
    error = "The face state is corrupted (checksum mismatch)";
    return false;
  }
  if (state.kind != kind) {
    // The message assumes the only other kind is the extractFace one.
    error = state.kind == kStateLatent ? "The face state was made by extractFaceLatents, not extractFace"
                                       : "The face state was made by extractFace, not extractFaceLatents";
    return false;
  }
  // A width of zero or less skips the frame-size match; only the rectangle is then checked against
  // the state's own frame.
  if (width > 0 && (state.frameWidth != width || state.frameHeight != height)) {
    error = "The face state belongs to a " + std::to_string(state.frameWidth) + "x" +
            std::to_string(state.frameHeight) + " frame, not to this " + std::to_string(width) + "x" +
            std::to_string(height) + " one";
    return false;
  }
  const Rect r{state.x, state.y, state.w, state.h};
  if (!vision::Inside(r, state.frameWidth, state.frameHeight)) {
    error = "The face state's rectangle " + vision::RectText(r) + " does not lie inside its frame";
    return false;
  }
  return true;
}

// Samples a kFaceSide square by nearest neighbour with rounding down. The products are taken in 64
// bits so large rectangles cannot overflow.
void CutFace(const PackedFrame& frame, const Rect& r, uint8_t* face) {
  for (int Y = 0; Y < kFaceSide; ++Y) {
    const int y = r.y + static_cast<int>(static_cast<int64_t>(Y) * r.h / kFaceSide);
    uint8_t* out = face + static_cast<size_t>(Y) * kFaceSide * 3;
    for (int X = 0; X < kFaceSide; ++X) {
      const int x = r.x + static_cast<int>(static_cast<int64_t>(X) * r.w / kFaceSide);
      frame.Get(x, y, out + X * 3);
    }
  }
}

// Maps each rectangle pixel back to a face pixel by rounding y*kFaceSide/r.h up and capping it at
// kFaceSide-1. An empty rectangle writes nothing.
void PasteFace(const PackedFrame& frame, const Rect& r, const uint8_t* face) {
  for (int y = 0; y < r.h; ++y) {
    const int Y =
        static_cast<int>(std::min<int64_t>(kFaceSide - 1, (static_cast<int64_t>(y) * kFaceSide + r.h - 1) / r.h));
    const uint8_t* in = face + static_cast<size_t>(Y) * kFaceSide * 3;
    for (int x = 0; x < r.w; ++x) {
      const int X =
          static_cast<int>(std::min<int64_t>(kFaceSide - 1, (static_cast<int64_t>(x) * kFaceSide + r.w - 1) / r.w));
      frame.Set(r.x + x, r.y + y, in + X * 3);
    }
  }
}

// Each cell covers an 8x8 pixel block. Its colour block holds the three channel means scaled by
// 257, so 255 becomes 65535, followed by a fixed 65535.
void EncodeLatent(const uint8_t* face, uint32_t mode, uint8_t* latents) {
  for (int j = 0; j < kCells; ++j) {
    for (int i = 0; i < kCells; ++i) {
      int sum[3] = {};
      int lumaSum = 0;
      int quadrant[4] = {};
      for (int dy = 0; dy < 8; ++dy) {
        const uint8_t* p = face + (static_cast<size_t>(j * 8 + dy) * kFaceSide + i * 8) * 3;
        for (int dx = 0; dx < 8; ++dx, p += 3) {
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
          const int l = vision::Luma(p[0], p[1], p[2]);
          lumaSum += l;
          quadrant[(dy / 4) * 2 + dx / 4] += l;
        }
      }
      uint8_t* colour = latents + (static_cast<size_t>(j) * kCells + i) * 8;
      for (int c = 0; c < 3; ++c) Write16(colour + c * 2, static_cast<uint32_t>((sum[c] + 32) / 64) * 257);
      Write16(colour + 6, 65535);
      if (mode != 2) continue;
      uint8_t* detail = latents + kColourBytes + (static_cast<size_t>(j) * kCells + i) * 8;
      const int mean = (lumaSum + 32) / 64;
      // In mode 2, each 4x4 quadrant's mean luma minus the cell's mean luma is stored offset by
      // 32768. A quadrant mean of 120 in a cell with mean 100 is stored as 32788.
      for (int q = 0; q < 4; ++q) Write16(detail + q * 2, static_cast<uint32_t>((quadrant[q] + 8) / 16 - mean + 32768));
    }
  }
}

void DecodeLatent(const uint8_t* latents, uint32_t mode, uint8_t* face) {
  for (int Y = 0; Y < kFaceSide; ++Y) {
    for (int X = 0; X < kFaceSide; ++X) {
      const int i = X / 8, j = Y / 8;
      const uint8_t* colour = latents + (static_cast<size_t>(j) * kCells + i) * 8;
      int offset = 0;
      if (mode == 2) {
        const int q = ((Y % 8) / 4) * 2 + (X % 8) / 4;
        offset = static_cast<int>(Read16(latents + kColourBytes + (static_cast<size_t>(j) * kCells + i) * 8 + q * 2)) -
                 32768;
      }
      uint8_t* out = face + (static_cast<size_t>(Y) * kFaceSide + X) * 3;
      // Shifting right by 8 undoes the scaling by 257; for example, 100*257 = 25700 gives 100. In
      // mode 2, the quadrant offset is then added and the result clamped to 0..255.
      for (int c = 0; c < 3; ++c) out[c] = Clamp8((Read16(colour + c * 2) >> 8) + offset);
    }
  }
}

// Scales RMS by 640 up to a cap of 160, which is reached at 0.25. An RMS of 0.1 gives 64.
int Darkening(float rms) {
  if (!(rms > 0)) return 0;  // silence (and NaN) leaves the mouth as it is
  if (rms >= 0.25f) return 160;
  return static_cast<int>(std::lround(static_cast<double>(rms) * 640.0));
}

void DarkenMouth(const PackedFrame& frame, const Rect& r, int d) {
  if (d <= 0) return;
  // The mouth box is the middle half of the rectangle's width and the rows from 5/8 to 7/8 of its
  // height.
  const int x0 = r.x + r.w / 4, x1 = r.x + 3 * r.w / 4;
  const int y0 = r.y + 5 * r.h / 8, y1 = r.y + 7 * r.h / 8;
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = frame.Row(y) + static_cast<size_t>(x0) * 3;
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c, ++p) *p = static_cast<uint8_t>((*p * (256 - d) + 128) >> 8);
  }
}

// Shades colour cells in rows 20 to 27 and columns 8 to 23. The same scaling is applied to the
// 16-bit channels, and the fourth value of each block is left untouched.
void DarkenLatentMouth(uint8_t* latents, int d) {
  if (d <= 0) return;
  for (int j = 20; j < 28; ++j)
    for (int i = 8; i < 24; ++i) {
      uint8_t* colour = latents + (static_cast<size_t>(j) * kCells + i) * 8;
      for (int c = 0; c < 3; ++c)
        Write16(colour + c * 2, (Read16(colour + c * 2) * static_cast<uint32_t>(256 - d) + 128) >> 8);
    }
}

// Splits the samples into runs of rate/fps, such as 1600 for 48000 Hz at 30 fps, and drops a
// trailing partial run. With a fractional length such as 44100/29.97, run edges round down, so run
// lengths vary by one sample.
std::vector<float> FrameEnergies(const std::vector<float>& samples, int rate, double fps) {
  std::vector<float> energies;
  const double perFrame = rate / fps;
  const size_t frames = static_cast<size_t>(std::floor(static_cast<double>(samples.size()) / perFrame));
  energies.reserve(frames);
  for (size_t i = 0; i < frames; ++i) {
    const size_t begin = static_cast<size_t>(std::floor(static_cast<double>(i) * perFrame));
    const size_t end = std::min(samples.size(), static_cast<size_t>(std::floor(static_cast<double>(i + 1) * perFrame)));
    double sum = 0;
    for (size_t k = begin; k < end; ++k) sum += static_cast<double>(samples[k]) * samples[k];
    energies.push_back(end > begin ? static_cast<float>(std::sqrt(sum / static_cast<double>(end - begin))) : 0.0f);
  }
  return energies;
}

}  // namespace neuvex::standin::lipsync
