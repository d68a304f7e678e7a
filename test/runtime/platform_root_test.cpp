// The platform root and what the system runs or trusts in it: only files that nobody but
// this user and root could change, with every folder on the way to them; the default
// root outside folders shared between users; and a Lensward planted by another user
// (a root made by them first, or a bundle of theirs in a good root) is never run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "camera_service_manager.h"
#include "foundation.h"
#include "platform_paths.h"
#include "../lib/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;

constexpr uid_t kOtherUser = 65534;  // nobody

using Scratch = pellix_test::ScopedPlatformDirs;

// The text with every "@" replaced by the folder.
std::string At(std::string text, const std::string& folder) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
    text.replace(at, 1, folder);
  return text;
}

bool IsRoot() { return geteuid() == 0; }

void MakeFolder(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFile(const std::string& path, mode_t mode, const std::string& text = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Gives the file or folder, and everything in a folder, to another user.
void GiveAway(const std::string& path) { ASSERT_TRUE(pellix_test::GiveToUser(path, kOtherUser)) << path; }

TEST(CheckTrustedPath, OnlyThisUsersOrRootsAllTheWayAndNobodyElseMayWrite) {
  struct Row {
    const char* what;
    // Makes what is checked under the scratch folder `s`; answers its path.
    std::function<std::string(const Scratch& s)> prepare;
    // The reason of the refusal, with "@" standing for the scratch folder; null: accepted.
    const char* refusal;
    bool needsRoot = false;
  } rows[] = {
      {"a program of this user's", [](auto& s) { MakeFile(s.path("a/prog"), 0755); return s.path("a/prog"); }, nullptr},
      {"a file others may write", [](auto& s) { MakeFile(s.path("a/prog"), 0666); return s.path("a/prog"); },
       "other users may write to it (mode 0666)"},
      {"a folder others may write",
       [](auto& s) {
         MakeFile(s.path("a/prog"), 0755);
         MakeFolder(s.path("a"), 0777);
         return s.path("a/prog");
       },
       "other users may write to the folder @/a (mode 0777)"},
      {"a folder the group may write",
       [](auto& s) {
         MakeFile(s.path("a/b/prog"), 0755);
         MakeFolder(s.path("a"), 0775);
         return s.path("a/b/prog");
       },
       "other users may write to the folder @/a (mode 0775)"},
      {"a sticky folder for all with this user's entry",
       [](auto& s) {
         MakeFile(s.path("t/mine/prog"), 0755);
         MakeFolder(s.path("t"), 01777);
         return s.path("t/mine/prog");
       },
       nullptr},
      {"a sticky folder for all with another user's entry",
       [](auto& s) {
         MakeFile(s.path("t/theirs/prog"), 0755);
         MakeFolder(s.path("t"), 01777);
         GiveAway(s.path("t/theirs"));
         return s.path("t/theirs/prog");
       },
       "other users may write to the folder @/t (mode 1777), and @/t/theirs in it belongs to another user", true},
      {"another user's folder",
       [](auto& s) {
         MakeFile(s.path("a/b/prog"), 0755);
         GiveAway(s.path("a"));
         return s.path("a/b/prog");
       },
       "the folder @/a belongs to another user (uid 65534)", true},
      {"another user's program",
       [](auto& s) {
         MakeFile(s.path("a/prog"), 0755);
         GiveAway(s.path("a/prog"));
         return s.path("a/prog");
       },
       "it belongs to another user (uid 65534)", true},
      {"a link to this user's program, back up through \"..\"",
       [](auto& s) {
         MakeFile(s.path("a/prog"), 0755);
         MakeFolder(s.path("b"), 0755);
         fs::create_symlink("../a/prog", s.path("b/link"));
         fs::create_symlink("..", s.path("b/up"));
         return s.path("b/up/b/./link");
       },
       nullptr},
      {"a link that leads through a folder others may write",
       [](auto& s) {
         MakeFile(s.path("open/prog"), 0755);
         MakeFolder(s.path("open"), 0777);
         MakeFolder(s.path("a"), 0755);
         fs::create_symlink(s.path("open"), s.path("a/link"));
         return s.path("a/link/prog");
       },
       "other users may write to the folder @/open (mode 0777)"},
      {"nothing there", [](auto& s) { return s.path("missing"); },
       "cannot check @/missing: No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && !IsRoot()) continue;  // giving files away takes root
    Scratch scratch;
    const std::string path = row.prepare(scratch);
    if (HasFatalFailure()) return;
    std::string error;
    const bool trusted = platform::CheckTrustedPath(path, &error);
    if (!row.refusal) {
      EXPECT_TRUE(trusted) << error;
      continue;
    }
    const std::string reason = At(row.refusal, scratch.path());
    EXPECT_FALSE(trusted);
    EXPECT_EQ(error.rfind("refusing " + path + ": " + reason, 0), 0u) << error;
  }
}

TEST(RootDir, TheDefaultLiesInTheHomeFolderAlsoWithoutHome) {
  pellix_test::ScopedEnv root("PELLIX_PLATFORM_ROOT", std::nullopt);
  {
    pellix_test::ScopedEnv home("HOME", "/home/someone/");
    EXPECT_EQ(platform::RootDir(), "/home/someone/.local/share/pellix-platform");
  }
  // Without HOME the user database names the home folder, never a folder shared between users.
  pellix_test::ScopedEnv home("HOME", std::nullopt);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[16384];
  std::string expected = platform::RuntimeDir() + "/root";
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    expected = std::string(found->pw_dir) + "/.local/share/pellix-platform";
  EXPECT_EQ(platform::RootDir(), expected);
  EXPECT_EQ(platform::ResolveFixedPath("/Applications"), expected + "/Applications");
}

// ---- Lensward planted by another user -------------------------------------------------------------------

class PlantedLenswardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop application has no Lensward beside it: the install folder is next.
    host_ = scratch_.path("host/Pellix.app");
    MakeFolder(host_ + "/Contents/MacOS", 0755);
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", host_.c_str(), 1);
    foundation::SetLogCaptureHook([this](foundation::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    foundation::SetLogCaptureHook(nullptr);
    unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  }

  // Lensward in the install folder, whose run leaves a marker.
  std::string MakeLensward() {
    const std::string bundle = scratch_.root() + "/Applications/Pellix/Lensward.app";
    MakeFolder(bundle + "/Contents/MacOS", 0755);
    auto dict = std::make_shared<foundation::PlistDictionary>();
    (*dict)["CFBundleExecutable"] = foundation::PlistValue("Lensward");
    (*dict)["CFBundleVersion"] = foundation::PlistValue("1.0.1.0");
    foundation::PlistValue info;
    info.value = dict;
    EXPECT_TRUE(foundation::WritePropertyListFile(bundle + "/Contents/Info.plist", info));
    MakeFile(bundle + "/Contents/MacOS/Lensward", 0755, "#!/bin/sh\ntouch '" + Marker() + "'\nexit 0\n");
    return bundle;
  }
  std::string Marker() const { return scratch_.path("lensward-ran"); }
  std::string Logged() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  Scratch scratch_;
  std::string host_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PlantedLenswardTest, OnlyALenswardNobodyElseCouldChangeIsRun) {
  struct Row {
    const char* what;
    std::function<void(const std::string& root, const std::string& bundle)> plant;
    const char* refusal;  // with "@" for the root; null: Lensward runs
    bool needsRoot = false;
  } rows[] = {
      {"in a good root", [](auto&, auto&) {}, nullptr},
      {"in a root another user made first", [](auto& root, auto&) { GiveAway(root); },
       "the folder @ belongs to another user (uid 65534)", true},
      {"planted by another user in a good root", [](auto&, auto& bundle) { GiveAway(bundle); },
       "the folder @/Applications/Pellix/Lensward.app belongs to another user (uid 65534)", true},
      {"in a folder anyone may write",
       [](auto& root, auto&) { ASSERT_EQ(chmod((root + "/Applications/Pellix").c_str(), 0777), 0); },
       "other users may write to the folder @/Applications/Pellix (mode 0777)"},
  };
  CameraServiceManager& manager = CameraServiceManager::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && !IsRoot()) continue;  // giving files away takes root
    fs::remove_all(scratch_.root());
    fs::remove(Marker());
    const std::string bundle = MakeLensward();
    row.plant(scratch_.root(), bundle);
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    const int status = manager.startCameraService();
    if (!row.refusal) {
      EXPECT_EQ(status, 0) << Logged();
      EXPECT_TRUE(fs::exists(Marker()));
      continue;
    }
    const std::string reason = At(row.refusal, scratch_.root());
    EXPECT_EQ(status, CameraServiceManager::kLenswardUnavailable);
    EXPECT_FALSE(fs::exists(Marker())) << "the planted program ran";
    const std::string logged = Logged();
    EXPECT_NE(logged.find("refusing " + bundle + "/Contents/MacOS/Lensward: " + reason), std::string::npos) << logged;
    EXPECT_NE(logged.find("Task failed."), std::string::npos) << logged;
  }
}

}  // namespace
