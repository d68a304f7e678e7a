// Cloning a voice from reference audio: level, pitch and spectrum of the
// speaker, as an embedding (qwen) and as codes, T frames of K quantised values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_files.h"

namespace speechengines {

struct VoiceProfile {
  float rms = 0;      // level of the whole reference
  float pitchHz = 0;  // median pitch of its voiced frames, 0 when none
  std::vector<float> embedding;  // embeddingSize values
  std::vector<int32_t> codes;    // T rows of K values in 0 .. levels - 1
  int32_t T = 0;
  int32_t K = 0;
};

// Column of the codes that holds a frame's level, and the one that holds its pitch
// (0 for an unvoiced frame); the other columns are band levels.
constexpr int kLevelColumn = 0;
constexpr int kPitchColumn = 1;

// Analyses mono reference audio at sampleRate, up to the model's maximum length.
// False with error for audio that is missing, shorter than one frame or silent.
bool AnalyseReference(const float* samples, int32_t count, int sampleRate, const ModelFile& model,
                      const CodecFile& codec, VoiceProfile& voice, std::string& error);

// Pitch in Hz encoded by a code of the pitch column, and the level of the level column.
double PitchOfCode(int32_t code, int levels);
double LevelOfCode(int32_t code, int levels);

}  // namespace speechengines
