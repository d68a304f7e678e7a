// The files a speech engine context is made from: the model file and the codec
// file, both small JSON documents of the engine's own (README.md lists the keys).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace speechengines {

// The engine a library is: its model and codec files name it.
enum class EngineKind { kQwen, kOmniVoice };

const char* EngineKindName(EngineKind kind);

struct ModelFile {
  EngineKind engine = EngineKind::kQwen;
  int sampleRate = 24000;          // rate of the synthesised audio
  int embeddingSize = 16;          // qwen: values of a voice embedding
  double maxReferenceSeconds = 30;  // longer reference audio is analysed up to here
  int stepMs = 0;                  // the model's compute time per synthesis step
  std::vector<std::string> languages;  // empty: any language
  std::map<std::string, std::string> failures;  // operation -> text it fails with
  // Faults of the audio block, for callers that must cope with a faulty library.
  bool reportRate = true;  // false: the block's rate is reportedRate
  int reportedRate = 0;
  std::string samplesFault;  // "", "negativeCount" or "null"
};

struct CodecFile {
  EngineKind engine = EngineKind::kQwen;
  int codebooks = 8;      // K: values per frame of voice codes
  int levels = 1024;      // codes lie in 0 .. levels - 1
  double frameMs = 40;    // analysis frame of reference audio
  double symbolMs = 80;   // length of one spoken character at speed 1
};

// Reads and checks a model file made for kind. False with error naming the file. Both
// files must be regular files (links to them are followed) of at most 1 MiB.
bool ReadModelFile(const std::string& path, EngineKind kind, ModelFile& model, std::string& error);
// Reads and checks a codec file made for kind.
bool ReadCodecFile(const std::string& path, EngineKind kind, CodecFile& codec, std::string& error);

}  // namespace speechengines
