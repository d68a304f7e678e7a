#include "tts_model_config.h"

#include "file_io.h"
#include "ggml/ggml_runtime.h"

namespace ggmlns {

namespace {

// A model configuration names a few values; room for many more keys than are read.
constexpr uint64_t kMaxConfigBytes = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The position just behind the first occurrence of "key" that a colon follows.
bool findKey(const std::string& text, const std::string& key, size_t& position) {
  const std::string needle = "\"" + key + "\"";
  size_t from = 0;
  for (;;) {
    const size_t found = text.find(needle, from);
    if (found == std::string::npos) return false;
    size_t at = found + needle.size();
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at < text.size() && text[at] == ':') {
      ++at;
      while (at < text.size() && IsSpace(text[at])) ++at;
      position = at;
      return true;
    }
    from = found + 1;
  }
}

bool getString(const std::string& text, const std::string& key, std::string& value) {
  size_t at = 0;
  if (!findKey(text, key, at)) return false;
  if (at >= text.size() || text[at] != '"') return false;
  std::string read;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      value = std::move(read);
      return true;
    }
    if (c == '\\') {
      if (++at >= text.size()) break;
      c = text[at];
      if (c == 't') c = '\t';
      else if (c == 'r') c = '\r';
      else if (c == 'n') c = '\n';
    }
    read.push_back(c);
  }
  return false;
}

std::string ResolvePath(const std::string& modelDir, const std::string& value) {
  if (!value.empty() && (value[0] == '/' || value[0] == '\\')) return value;
  return GgmlRuntime::joinPath(modelDir, value);
}

}  // namespace

bool loadTtsModelConfig(const std::string& modelDir, TtsModelConfig& config, std::string& error) {
  const std::string path = GgmlRuntime::joinPath(modelDir, "config.json");
  // Only a regular file of a sensible size is read (a link to one is followed): a FIFO
  // would block the caller, a device or a huge file would run without end.
  std::string text;
  if (!pellix::ReadBoundedFile(path, kMaxConfigBytes, pellix::FileLinks::kFollow, &text, nullptr)) {
    error = "Cannot read model config: " + path;
    return false;
  }

  std::string engine;
  if (!getString(text, "engine", engine)) {
    error = "config.json missing 'engine'";
    return false;
  }
  if (engine == "qwen") {
    config.engine = 0;
  } else if (engine == "omnivoice") {
    config.engine = 1;
  } else {
    error = "config.json has unknown engine '" + engine + "' (expected qwen | omnivoice)";
    return false;
  }
  std::string model;
  if (!getString(text, "model", model)) {
    error = "config.json missing 'model'";
    return false;
  }
  std::string codec;
  if (!getString(text, "codec", codec)) {
    error = "config.json missing 'codec'";
    return false;
  }
  config.model = ResolvePath(modelDir, model);
  config.codec = ResolvePath(modelDir, codec);
  if (!getString(text, "id", config.id) || config.id.empty()) config.id = config.engine == 0 ? "qwen" : "omnivoice";
  return true;
}

}  // namespace ggmlns
