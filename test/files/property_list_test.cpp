// Property lists are checked before libplist, which descends by recursion, parses
// them; and the readers every program uses (user defaults, bundles, the system
// extension database) refuse what goes beyond, naming the file, instead of dying.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "extension_store.h"
#include "foundation.h"
#include "hostile_files.h"
#include "test_files.h"

namespace {

namespace foundation = platform::foundation;
using pellix_test::NestedBinaryList;
using pellix_test::NestedXmlList;
using pellix_test::TempDir;

const std::string kTooDeep = "the property list is nested more than 64 levels deep";
const std::string kTooMany = "the property list holds more than 1048576 values";

// Collects what is logged while it lives.
class LogLines {
 public:
  LogLines() {
    foundation::SetLogCaptureHook([this](foundation::LogLevel, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(text);
    });
  }
  ~LogLines() { foundation::SetLogCaptureHook(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The depth of a list of single-item arrays around the value true (0 for anything else).
size_t DepthOfNested(const foundation::PlistValue& value) {
  size_t depth = 1;
  const foundation::PlistValue* at = &value;
  while (auto array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&at->value)) {
    if (!*array || (*array)->size() != 1) return 0;
    at = &(*array)->front();
    ++depth;
  }
  const bool* flag = std::get_if<bool>(&at->value);
  return flag && *flag ? depth : 0;
}

TEST(PropertyLists, BeyondTheLimitsTheyAreRefusedWithTheFilesName) {
  const struct Case {
    const char* what;
    std::string bytes;  // empty: a sparse file of 16 MiB
    std::string reason;
  } cases[] = {
      {"XML a million levels deep, never closed (7 MB)", NestedXmlList(1'000'000, false), kTooDeep},
      {"binary a million levels deep (7 MB)", NestedBinaryList(1'000'000), kTooDeep},
      {"XML one level deeper than allowed", NestedXmlList(65), kTooDeep},
      {"binary one level deeper than allowed", NestedBinaryList(65), kTooDeep},
      {"binary of 41 levels whose arrays each hold the next one twice",
       pellix_test::BinaryPropertyList(41,
                                       [](size_t i, std::vector<uint32_t>& refs) {
                                         if (i == 40) return false;
                                         refs = {uint32_t(i + 1), uint32_t(i + 1)};
                                         return true;
                                       }),
       kTooMany},
      {"binary whose two arrays hold each other",
       pellix_test::BinaryPropertyList(2,
                                       [](size_t i, std::vector<uint32_t>& refs) {
                                         refs = {uint32_t(1 - i)};
                                         return true;
                                       }),
       "the property list refers to itself"},
      {"larger than 8 MiB", "", "it is larger than 8 MiB (16777216 bytes)"},
      {"no property list", "<plist><dict><key>Label</key>", "not a property list"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "list.plist";
    std::filesystem::remove(path);
    pellix_test::WriteFile(path, c.bytes);
    if (c.bytes.empty()) {
      ASSERT_EQ(truncate(path.c_str(), 16 << 20), 0);
    }
    foundation::PlistValue value;
    pellix::FileError error;
    EXPECT_FALSE(foundation::ReadPropertyListFile(path, &value, &error));
    EXPECT_EQ(error.message, "cannot read " + path + ": " + c.reason);
  }
}

TEST(PropertyLists, ListsWithinTheLimitsAreReadWhole) {
  TempDir dir;
  for (const auto& [name, bytes] : {std::pair{"xml", NestedXmlList(64)}, std::pair{"binary", NestedBinaryList(64)}}) {
    SCOPED_TRACE(name);
    pellix_test::WriteFile(dir / name, bytes);
    foundation::PlistValue value;
    pellix::FileError error;
    ASSERT_TRUE(foundation::ReadPropertyListFile(dir / name, &value, &error)) << error.message;
    EXPECT_EQ(DepthOfNested(value), 64u);  // nothing cut off at the bottom
  }
  // What the writers make reads back, XML and binary alike.
  const foundation::Data image{0x89, 'P', 'N', 'G', 0};
  foundation::PlistDictionary dict;
  dict["Label"] = "com.example.job";
  dict["Image"] = image;
  dict["Count"] = int64_t(3);
  foundation::PlistValue root;
  root.value = std::make_shared<foundation::PlistDictionary>(dict);
  for (bool binary : {false, true}) {
    const std::string path = dir / (binary ? "written-binary.plist" : "written.plist");
    ASSERT_TRUE(foundation::WritePropertyListFile(path, root, binary));
    foundation::PlistValue read;
    ASSERT_TRUE(foundation::ReadPropertyListFile(path, &read));
    ASSERT_TRUE(read.AsDictionary());
    EXPECT_EQ(*read.AsDictionary()->at("Label").AsString(), "com.example.job");
    EXPECT_EQ(*read.AsDictionary()->at("Image").AsData(), image);
    EXPECT_EQ(std::get<int64_t>(read.AsDictionary()->at("Count").value), 3);
  }
}

// The camera extension reads its user defaults once an application opens the camera:
// a list nested two million levels deep (14 MB) in their file is logged and taken as
// no settings.
TEST(PropertyLists, UserDefaultsBundlesAndTheExtensionDatabaseRefuseDeepLists) {
  pellix_test::ScopedPlatformDirs dirs;
  LogLines log;
  foundation::UserDefaults defaults("com.example.deep");
  pellix_test::MakeDirs(std::filesystem::path(defaults.Path()).parent_path());
  pellix_test::WriteFile(defaults.Path(), NestedXmlList(2'000'000, false));
  EXPECT_FALSE(defaults.StringForKey("offline_image"));

  TempDir bundle;
  pellix_test::MakeDirs(bundle / "Contents");
  pellix_test::WriteFile(bundle / "Contents/Info.plist", NestedXmlList(1'000'000, false));
  auto found = foundation::Bundle::AtPath(bundle.path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->InfoDictionary().empty());

  const std::string database = platform::systemextensions::SystemExtensionsDirectory(true) + "/db.plist";
  pellix_test::WriteFile(database, NestedBinaryList(1'000'000));
  platform::systemextensions::Database db;
  std::string error;
  EXPECT_FALSE(platform::systemextensions::LoadDatabase(&db, &error));
  EXPECT_EQ(error, "The system extension database " + database + " cannot be read: " + kTooDeep);

  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Can't read user defaults: cannot read " + defaults.Path() + ": " + kTooDeep,
                             "Can't read the bundle's information: cannot read " + bundle / "Contents/Info.plist" +
                                 ": " + kTooDeep,
                         }));
}

// User defaults were written through "<domain>.plist.tmp.<pid>", opened with truncation
// and following links.
TEST(PropertyLists, UserDefaultsAreNeverWrittenThroughAPlantedLink) {
  pellix_test::ScopedPlatformDirs dirs;
  TempDir outside;
  const std::string victim = outside / "victim";
  pellix_test::WriteFile(victim, "precious");
  foundation::UserDefaults defaults("com.example.planted");
  const std::string path = defaults.Path();
  pellix_test::MakeDirs(std::filesystem::path(path).parent_path());
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp." + std::to_string(getpid())).c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  defaults.SetString("mainApplicationBundleIdentifier", "com.example.app");
  EXPECT_EQ(pellix_test::ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(foundation::UserDefaults("com.example.planted").StringForKey("mainApplicationBundleIdentifier"),
            "com.example.app");
}

}  // namespace
