// A speech model directory's "config.json": which engine runs the model, where its
// weight and codec files lie and under which identifier its voices are recorded.
#pragma once

#include <string>

namespace ggmlns {

struct TtsModelConfig {
  int engine = 0;  // 0 qwen, 1 omnivoice (the codes of ITtsEngine::engine)
  std::string id;
  std::string model;  // full paths
  std::string codec;
};

// Reads modelDir/config.json, which must be a regular file (or a link to one) of at
// most 1 MiB. Keys are found by text search and string values read with a few
// escapes; this is not a JSON parser.
bool loadTtsModelConfig(const std::string& modelDir, TtsModelConfig& config, std::string& error);

}  // namespace ggmlns
