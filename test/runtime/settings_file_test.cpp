// The stand-ins' settings files, read one way: the object as written, or the defaults
// (an empty object) with a warning that names the stand-in and the file.
#include <gtest/gtest.h>

#include <fstream>

#include "hostile_files.h"
#include "stand_in_settings.h"
#include "test_files.h"

namespace {

struct Read {
  nlohmann::json json;
  std::vector<std::string> warnings;
};

// ReadAt passes a fixed display name and collects every warning line through the callback, so the
// expected warnings in the second test all begin with that name.
Read ReadAt(const std::string& path) {
  Read read;
  read.json = platform::ReadSettingsFile(path, "Test stand-in",
                                         [&](const std::string& line) { read.warnings.push_back(line); });
  return read;
}

TEST(SettingsFile, AnObjectIsReadAsItStandsAMissingFileMeansTheDefaultsQuietly) {
  pellix_test::TempDir dir;
  std::ofstream(dir / "settings.json") << R"({"userApproval": "required", "seconds": 2.5})";
  // The link must be created, because the loop reads the file both directly and through the
  // symbolic link and expects the same object and no warning either way.
  ASSERT_EQ(symlink((dir / "settings.json").c_str(), (dir / "link.json").c_str()), 0);
  for (const std::string name : {"settings.json", "link.json"}) {
    const Read read = ReadAt(dir / name);
    EXPECT_EQ(read.json, nlohmann::json({{"userApproval", "required"}, {"seconds", 2.5}})) << name;
    EXPECT_TRUE(read.warnings.empty()) << name;
  }
  // A path whose directory does not exist gives the empty object with no warning, unlike the
  // unreadable cases in the next test, which warn.
  const Read missing = ReadAt(dir / "missing/settings.json");
  EXPECT_EQ(missing.json, nlohmann::json::object());
  EXPECT_TRUE(missing.warnings.empty());
}

TEST(SettingsFile, WhatIsNoObjectOrNoFileWithinTheLimitMeansTheDefaultsWithAWarning) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string warning;  // after "Test stand-in: "
  };
  std::vector<Case> cases;
  // text returns a maker that writes the given bytes to the path; the bytes are captured by value
  // so each case keeps its own copy after the loop ends.
  auto text = [](std::string bytes) { return [bytes](const std::string& p) { std::ofstream(p) << bytes; }; };
  for (const auto& [what, bytes] : {std::pair{"cut short", "{\"userApproval\": "}, std::pair{"an array", "[1, 2]"},
                                    std::pair{"a number", "7"}, std::pair{"empty", ""}})
    cases.push_back({what, text(bytes), "<path> is not a JSON object"});
  // The expected message says 65537 bytes against 64 KiB, so the limit is 65536 bytes and a file
  // of exactly one byte more is refused.
  cases.push_back({"one byte over the limit", text(std::string(platform::kMaxSettingsFileBytes + 1, ' ')),
                   "cannot read <path>: it is larger than 64 KiB (65537 bytes)"});
  // Each hostile file brings its own maker and a reason built from the "64 KiB" limit; its warning
  // follows "cannot read <path>: ".
  for (const auto& hostile : pellix_test::HostileFiles())
    cases.push_back({hostile.what, hostile.make, "cannot read <path>: " + hostile.Reason("64 KiB")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pellix_test::TempDir dir;
    const std::string path = dir / "settings.json";
    c.make(path);
    const Read read = ReadAt(path);
    EXPECT_EQ(read.json, nlohmann::json::object());
    std::string warning = c.warning;
    // Swaps the six-character "<path>" placeholder for this case's temporary path; every expected
    // warning must contain it, or find gives npos and replace throws.
    warning.replace(warning.find("<path>"), 6, path);
    // Exactly one warning is expected, led by the name ReadAt passes and ending in "; using the
    // default settings".
    EXPECT_EQ(read.warnings, std::vector<std::string>{"Test stand-in: " + warning + "; using the default settings"});
  }
}

}  // namespace
