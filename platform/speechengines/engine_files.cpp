/*
 * Reads the engine's model and codec JSON files into ModelFile and CodecFile. ReadDocument does
 * the shared part: a bounded read that follows links, a parse without exceptions, and checks that
 * "kind" and "engine" match what the caller expects. ReadNumber then takes each optional numeric
 * key, range-checked, over a freshly reset struct. Any failure returns false with one message
 * naming the file, and the struct may then hold partly read values.
 */
#include "engine_files.h"

#include <nlohmann/json.hpp>

#include "file_io.h"

namespace speechengines {

namespace {

using nlohmann::json;

// Model and codec files are JSON documents of a few keys.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// The document of path, which must be a JSON object of the given kind for engine.
bool ReadDocument(const std::string& path, const char* kind, EngineKind engine, json& document, std::string& error) {
  std::string text;
  pellix::FileError failure;
  if (!pellix::ReadBoundedFile(path, kMaxFileBytes, pellix::FileLinks::kFollow, &text, &failure)) {
    error = failure.message;
    return false;
  }
  // With allow_exceptions false, a parse error yields a discarded value instead of throwing, and
  // the next check catches it.
  document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    error = path + " is not a " + kind + " file";
    return false;
  }
  // A "kind" that is not a string also compares unequal, so it gets the same message as a missing
  // one.
  if (!document.contains("kind") || document["kind"] != kind) {
    error = path + " is not a " + kind + " file";
    return false;
  }
  if (!document.contains("engine") || document["engine"] != EngineKindName(engine)) {
    error = path + " is a " + kind + " file for another engine (expected " + EngineKindName(engine) + ")";
    return false;
  }
  return true;
}

// Reads an optional number key within [low, high] into value.
template <class T>
bool ReadNumber(const json& document, const char* key, double low, double high, T& value, const std::string& path,
                std::string& error) {
  if (!document.contains(key)) return true;
  const json& item = document[key];
  // Both bounds are inclusive. For an int field, get<int> truncates a fractional number inside
  // them, so 24000.7 reads as 24000.
  if (!item.is_number() || item.get<double>() < low || item.get<double>() > high) {
    error = path + ": '" + key + "' must be a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  value = item.get<T>();
  return true;
}

}  // namespace

const char* EngineKindName(EngineKind kind) { return kind == EngineKind::kQwen ? "qwen" : "omnivoice"; }

bool ReadModelFile(const std::string& path, EngineKind kind, ModelFile& model, std::string& error) {
  json document;
  if (!ReadDocument(path, "speech-model", kind, document, error)) return false;
  // Resetting before reading makes keys absent from this file take the struct's defaults rather
  // than values left from an earlier read.
  model = ModelFile{};
  model.engine = kind;
  // Keeping embeddingSize at 3 or more guarantees the second embedding value that a qwen voice
  // takes its pitch from.
  if (!ReadNumber(document, "sampleRate", 8000, 192000, model.sampleRate, path, error) ||
      !ReadNumber(document, "embeddingSize", 3, 1024, model.embeddingSize, path, error) ||
      !ReadNumber(document, "maxReferenceSeconds", 0.1, 600, model.maxReferenceSeconds, path, error) ||
      !ReadNumber(document, "stepMs", 0, 10000, model.stepMs, path, error)) {
    return false;
  }
  if (document.contains("languages")) {
    const json& list = document["languages"];
    if (!list.is_array()) {
      error = path + ": 'languages' must be an array of texts";
      return false;
    }
    for (const json& language : list) {
      if (!language.is_string()) {
        error = path + ": 'languages' must be an array of texts";
        return false;
      }
      model.languages.push_back(language.get<std::string>());
    }
  }
  if (document.contains("failures")) {
    const json& failures = document["failures"];
    if (!failures.is_object()) {
      error = path + ": 'failures' must be an object of texts";
      return false;
    }
    for (const auto& [operation, text] : failures.items()) {
      if (!text.is_string()) {
        error = path + ": 'failures' must be an object of texts";
        return false;
      }
      model.failures[operation] = text.get<std::string>();
    }
  }
  if (document.contains("audioFaults")) {
    const json& faults = document["audioFaults"];
    if (!faults.is_object()) {
      error = path + ": 'audioFaults' must be an object";
      return false;
    }
    if (faults.contains("reportedRate")) {
      if (!faults["reportedRate"].is_number_integer()) {
        error = path + ": 'audioFaults.reportedRate' must be an integer";
        return false;
      }
      // Giving reportedRate at all makes the audio block report it in place of the real sample
      // rate, even when the two are equal.
      model.reportRate = false;
      model.reportedRate = faults["reportedRate"].get<int>();
    }
    if (faults.contains("samples")) {
      const json& samples = faults["samples"];
      // Comparing a json string with a literal compares text, so anything but these two exact
      // values is refused.
      if (!samples.is_string() || (samples != "negativeCount" && samples != "null")) {
        error = path + ": 'audioFaults.samples' must be \"negativeCount\" or \"null\"";
        return false;
      }
      model.samplesFault = samples.get<std::string>();
    }
  }
  return true;
}

bool ReadCodecFile(const std::string& path, EngineKind kind, CodecFile& codec, std::string& error) {
  json document;
  if (!ReadDocument(path, "speech-codec", kind, document, error)) return false;
  codec = CodecFile{};
  codec.engine = kind;
  // The && chain stops at the first key out of range, leaving later fields at their defaults and
  // error naming that key.
  return ReadNumber(document, "codebooks", 3, 64, codec.codebooks, path, error) &&
         ReadNumber(document, "levels", 2, 65536, codec.levels, path, error) &&
         ReadNumber(document, "frameMs", 10, 200, codec.frameMs, path, error) &&
         ReadNumber(document, "symbolMs", 50, 250, codec.symbolMs, path, error);
}

}  // namespace speechengines
