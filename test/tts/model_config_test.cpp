// A speech model directory's config.json.
#include <gtest/gtest.h>

#include <filesystem>

#include "ggml_test_support.h"
#include "ggml/tts/tts_model_config.h"

using ggml_test::TempDir;
using ggmlns::loadTtsModelConfig;
using ggmlns::TtsModelConfig;

namespace {

// Holds the return value, the filled config and the error text of one loadTtsModelConfig call.
struct Loaded {
  bool ok;
  TtsModelConfig config;
  std::string error;
};

Loaded Load(const std::string& directory) {
  Loaded loaded;
  loaded.ok = loadTtsModelConfig(directory, loaded.config, loaded.error);
  return loaded;
}

// Relative names join the model directory, written with or without its slash.
TEST(ModelConfig, RelativeFilesJoinTheModelDirectory) {
  TempDir dir;
  ggml_test::WriteFile(dir / "config.json", R"({"engine": "qwen", "model": "m.bin", "codec": "sub/c.bin"})");
  // Read once with and once without a trailing slash; either way the joined paths must have a
  // single slash, as dir / "m.bin" gives.
  for (const std::string& written : {dir.str(), dir.str() + "/"}) {
    Loaded loaded = Load(written);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // "qwen" maps to engine 0, and with no id in the file the id is the engine name.
    EXPECT_EQ(loaded.config.engine, 0);
    EXPECT_EQ(loaded.config.id, "qwen");
    EXPECT_EQ(loaded.config.model, dir / "m.bin");
    EXPECT_EQ(loaded.config.codec, dir / "sub/c.bin");
  }
}

TEST(ModelConfig, FilesAndIdentifiers) {
  struct Case {
    const char* name;
    const char* text;
    int engine;
    const char* id;
    const char* model;  // "@" stands for the model directory with its slash
    const char* codec;
  } cases[] = {
      {"absolute paths are kept", R"({"engine":"omnivoice","model":"/w/m.bin","codec":"\\w\\c.bin"})", 1,
       "omnivoice", "/w/m.bin", "\\w\\c.bin"},
      {"paths may leave the directory", R"({"engine":"qwen","model":"../m.bin","codec":"c"})", 0, "qwen",
       "@../m.bin", "@c"},
      {"empty model is the directory", R"({"engine":"qwen","model":"","codec":"c"})", 0, "qwen", "@", "@c"},
      {"spaces and lines around the colon", "{\n \"engine\" \t\r\n :\n \"omnivoice\", \"model\":\"m\",\"codec\":\"c\"}",
       1, "omnivoice", "@m", "@c"},
      {"an id is taken", R"({"engine":"qwen","model":"m","codec":"c","id":"voice-1.7b"})", 0, "voice-1.7b", "@m",
       "@c"},
      {"an empty id is the default", R"({"engine":"omnivoice","model":"m","codec":"c","id":""})", 1, "omnivoice",
       "@m", "@c"},
      {"a numeric id is the default", R"({"engine":"qwen","model":"m","codec":"c","id":7})", 0, "qwen", "@m", "@c"},
      {"the first keyed occurrence wins, nested or not",
       R"({"meta":{"engine":"omnivoice"},"engine":"qwen","model":"m","codec":"c"})", 1, "omnivoice", "@m", "@c"},
      {"a key without a colon is passed over", R"({"list":["engine"],"engine":"qwen","model":"m","codec":"c"})", 0,
       "qwen", "@m", "@c"},
      {"escaped quote, newline, tab and others",
       R"({"engine":"qwen","model":"a\"b\nc\td\\e\/f\u0041","codec":"c"})", 0, "qwen", "@a\"b\nc\td\\e/fu0041",
       "@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ggml_test::WriteFile(dir / "config.json", c.text);
    const std::string prefix = dir.str() + "/";
    // Replaces a leading "@" with the directory and one slash, so "@../m.bin" becomes the
    // directory, "/../m.bin", kept unresolved; every other path is compared unchanged.
    auto expand = [&](const std::string& path) { return path[0] == '@' ? prefix + path.substr(1) : path; };
    Loaded loaded = Load(dir.str());
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(loaded.config.engine, c.engine);
    EXPECT_EQ(loaded.config.id, c.id);
    EXPECT_EQ(loaded.config.model, expand(c.model));
    EXPECT_EQ(loaded.config.codec, expand(c.codec));
  }
}

// Keys are case-sensitive, engine must be a string and exactly "qwen" or "omnivoice"; an unclosed
// string or a null value counts as missing, and an empty file fails first on 'engine'.
TEST(ModelConfig, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "config.json missing 'engine'"},
      {R"({"Engine":"qwen","model":"m","codec":"c"})", "config.json missing 'engine'"},
      {R"({"engine":1,"model":"m","codec":"c"})", "config.json missing 'engine'"},
      {R"({"engine":"QWEN","model":"m","codec":"c"})",
       "config.json has unknown engine 'QWEN' (expected qwen | omnivoice)"},
      {R"({"engine":"qwen"})", "config.json missing 'model'"},
      {R"({"engine":"qwen","codec":"c","model":"never closed})", "config.json missing 'model'"},
      {R"({"engine":"omnivoice","model":"m"})", "config.json missing 'codec'"},
      {R"({"engine":"qwen","model":"m","codec":null})", "config.json missing 'codec'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    ggml_test::WriteFile(dir / "config.json", c.text);
    Loaded loaded = Load(dir.str());
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.error, c.error);
  }
}

TEST(ModelConfig, MissingOrUnreadableFileNamesItsPath) {
  TempDir dir;
  // The error names the directory and "/config.json" with one slash, whichever form of the
  // directory is given.
  for (const std::string& written : {dir.str(), dir.str() + "/"}) {
    Loaded loaded = Load(written);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.error, "Cannot read model config: " + dir.str() + "/config.json");
  }
  // A folder in the file's place opens but cannot be read.
  std::filesystem::create_directory(dir / "config.json");
  // A directory named config.json gives the same message as a missing file.
  Loaded loaded = Load(dir.str());
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.error, "Cannot read model config: " + dir.str() + "/config.json");
}

}  // namespace
