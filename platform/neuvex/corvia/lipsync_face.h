// The lip-sync pipeline's image work: where the face is, the face state record,
// faces cut out and pasted back, the latent face and the result blocks of
// latent mode, and the mouth darkened by audio energy. README.md gives the
// layouts and formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvia/vision_image.h"

namespace neuvex::standin::lipsync {

using vision::PackedFrame;
using vision::Rect;

// The face picture the library reads and writes: 256 x 256 packed RGB, rows of 768 bytes.
inline constexpr int kFaceSide = 256;
inline constexpr size_t kFaceBytes = kFaceSide * kFaceSide * 3;

// Latent face: 32 x 32 cells of 8 x 8 face pixels. The colour half (the first
// 8192 bytes) is a 32 x 32 picture of 16-bit R, G, B, A (A 65535) holding each
// cell's mean colour (8-bit mean x 257); the detail half (the next 8192 bytes)
// holds per cell four 16-bit luma offsets of its 4 x 4 quadrants (top left, top
// right, bottom left, bottom right) from the cell's mean luma, biased by 32768.
inline constexpr int kCells = 32;
inline constexpr size_t kColourBytes = kCells * kCells * 8;
inline constexpr size_t kLatentBytes = 2 * kColourBytes;

// Face state: 48 bytes.
inline constexpr uint32_t kStateMagic = 0x3146534c;  // "LSF1"
inline constexpr uint32_t kStatePicture = 1;         // made by extractFace
inline constexpr uint32_t kStateLatent = 2;          // made by extractFaceLatents
struct FaceState {
  uint32_t magic;
  uint32_t kind;
  int32_t frameWidth;
  int32_t frameHeight;
  int32_t x, y, w, h;
  uint32_t mode;  // latent mode of a latent state, else 0
  uint32_t reserved[2];
  uint32_t checksum;  // FNV-1a of the 44 bytes before it
};
static_assert(sizeof(FaceState) == 48);

// Result block of latent mode: a 16-byte header, then the latents of one frame
// (8192 bytes in mode 1, 16384 in mode 2).
inline constexpr uint32_t kBlockMagic = 0x3152534c;  // "LSR1"
struct BlockHeader {
  uint32_t magic;
  uint32_t index;     // frame index in its batch, 0 to 15
  uint32_t mode;      // latent mode, 1 or 2
  uint32_t checksum;  // FNV-1a of the latents after the header
};
static_assert(sizeof(BlockHeader) == 16);

// Latent modes: 1 colour only, 2 colour and detail.
size_t LatentBytes(uint32_t mode);

// The face rectangle of a frame: the text "x,y,w,h" when given, else the
// centred square of half the smaller side. False with error when it does not
// lie inside the frame.
bool LocateFace(const std::string& faceRect, int width, int height, Rect& r, std::string& error);

FaceState MakeState(uint32_t kind, uint32_t mode, int width, int height, const Rect& r);
// Checks a state: magic, checksum, kind, and (with width > 0) the frame size.
bool CheckState(const uint8_t* bytes, uint32_t kind, int width, int height, FaceState& state, std::string& error);

// face(X, Y) = frame(r.x + X r.w / 256, r.y + Y r.h / 256).
void CutFace(const PackedFrame& frame, const Rect& r, uint8_t* face);
// frame(r.x + x, r.y + y) = face(min(255, ceil(256 x / r.w)), ...): for faces of
// up to 256 pixels a side, pasting back what was cut gives the frame back exactly.
void PasteFace(const PackedFrame& frame, const Rect& r, const uint8_t* face);

// A face as latents of mode (1: colour half only, 2: both halves).
void EncodeLatent(const uint8_t* face, uint32_t mode, uint8_t* latents);
// Latents of mode as a face; mode 1 has no detail.
void DecodeLatent(const uint8_t* latents, uint32_t mode, uint8_t* face);

// Darkening of the mouth for an audio level (RMS, full scale 1.0): 0 to 160 of 256.
int Darkening(float rms);
// c = (c (256 - d) + 128) >> 8 over the mouth of rectangle r: columns
// [r.x + r.w/4, r.x + 3 r.w/4), rows [r.y + 5 r.h/8, r.y + 7 r.h/8). d = 0 changes nothing.
void DarkenMouth(const PackedFrame& frame, const Rect& r, int d);
// The same on the colour cells of latents: cells 8 to 23 across, 20 to 27 down,
// each 16-bit component c = (c (256 - d) + 128) >> 8.
void DarkenLatentMouth(uint8_t* latents, int d);

// Audio energy (RMS) per video frame of 1/fps seconds; only whole frames count.
std::vector<float> FrameEnergies(const std::vector<float>& samples, int rate, double fps);

}  // namespace neuvex::standin::lipsync
