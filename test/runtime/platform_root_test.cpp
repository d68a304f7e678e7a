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
#include "../lib/groups.h"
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
  ASSERT_TRUE(pellix_test::MakeDirs(path)) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFile(const std::string& path, mode_t mode, const std::string& text = "#!/bin/sh\nexit 0\n") {
  ASSERT_TRUE(pellix_test::MakeDirs(fs::path(path).parent_path().string())) << path;
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Gives the file or folder to the group (this user's own groups only, unless root).
void GiveToGroup(const std::string& path, gid_t gid) { ASSERT_EQ(lchown(path.c_str(), -1, gid), 0) << path; }

// Gives the file or folder, and everything in a folder, to another user.
void GiveAway(const std::string& path) { ASSERT_TRUE(pellix_test::GiveToUser(path, kOtherUser)) << path; }

TEST(CheckTrustedPath, OnlyThisUsersOrRootsAllTheWayAndNobodyElseMayWrite) {
  const std::optional<gid_t> privateGroup = pellix_test::OwnPrivateGroup();
  const std::optional<gid_t> anotherAccountsGroup = pellix_test::GroupOfAnotherAccount();
  const std::optional<gid_t> groupWithMembers = pellix_test::GroupListingAnotherMember();
  // A folder "a" its group may write, given to the group, with this user's program in "a/b".
  auto groupWritable = [](std::optional<gid_t> gid) {
    return [gid](const Scratch& s) {
      MakeFile(s.path("a/b/prog"), 0755);
      MakeFolder(s.path("a"), 0775);
      GiveToGroup(s.path("a"), *gid);
      return s.path("a/b/prog");
    };
  };
  struct Row {
    const char* what;
    // Makes what is checked under the scratch folder `s`; answers its path.
    std::function<std::string(const Scratch& s)> prepare;
    // The reason of the refusal, with "@" standing for the scratch folder; null: accepted.
    const char* refusal;
    bool needsRoot = false;
    bool possible = true;  // whether this machine's user and group databases allow the case
  } rows[] = {
      {"a program of this user's", [](auto& s) { MakeFile(s.path("a/prog"), 0755); return s.path("a/prog"); }, nullptr},
      {"a file others may write", [](auto& s) { MakeFile(s.path("a/prog"), 0646); return s.path("a/prog"); },
       "other users may write to it (mode 0646); remove the others' write permission: chmod o-w @/a/prog"},
      {"a folder others may write",
       [](auto& s) {
         MakeFile(s.path("a/prog"), 0755);
         MakeFolder(s.path("a"), 0757);
         return s.path("a/prog");
       },
       "other users may write to the folder @/a (mode 0757); remove the others' write permission: chmod o-w @/a"},
      {"a folder its group may write, the group this user's private group", groupWritable(privateGroup), nullptr,
       false, privateGroup.has_value()},
      {"a folder others may write, the group this user's private group",
       [&](auto& s) {
         groupWritable(privateGroup)(s);
         MakeFolder(s.path("a"), 0777);
         return s.path("a/b/prog");
       },
       "other users may write to the folder @/a (mode 0777); remove the others' write permission: chmod o-w @/a", false,
       privateGroup.has_value()},
      {"a folder its group may write, the group another account's primary group", groupWritable(anotherAccountsGroup),
       "other users may write to the folder @/a (mode 0775); remove the group's write permission: chmod g-w @/a", true,
       anotherAccountsGroup.has_value()},
      {"a folder its group may write, the group listing another member", groupWritable(groupWithMembers),
       "other users may write to the folder @/a (mode 0775); remove the group's write permission: chmod g-w @/a", true,
       groupWithMembers.has_value()},
      {"a folder its group and others may write",
       [&](auto& s) {
         groupWritable(anotherAccountsGroup)(s);
         MakeFolder(s.path("a"), 0777);
         return s.path("a/b/prog");
       },
       "other users may write to the folder @/a (mode 0777); remove the write permission of the group and others: "
       "chmod go-w @/a",
       true, anotherAccountsGroup.has_value()},
      {"a program its group may write, the group another account's primary group",
       [&](auto& s) {
         MakeFile(s.path("a/prog"), 0775);
         GiveToGroup(s.path("a/prog"), *anotherAccountsGroup);
         return s.path("a/prog");
       },
       "other users may write to it (mode 0775); remove the group's write permission: chmod g-w @/a/prog", true,
       anotherAccountsGroup.has_value()},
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
         MakeFolder(s.path("open"), 0757);
         MakeFolder(s.path("a"), 0755);
         fs::create_symlink(s.path("open"), s.path("a/link"));
         return s.path("a/link/prog");
       },
       "other users may write to the folder @/open (mode 0757); remove the others' write permission: chmod o-w @/open"},
      {"nothing there", [](auto& s) { return s.path("missing"); },
       "cannot check @/missing: No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && !IsRoot()) continue;  // giving files away takes root
    if (!row.possible) continue;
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

// Which group the system counts as this user's own, whatever this machine's databases hold.
TEST(CheckTrustedPath, AGroupIsPrivateWhenItIsTheUsersPrimaryOneAndNobodyElsesAtAll) {
  const pellix::Account user{"ada", 1000, 1000};
  const pellix::Account other{"bob", 1001, 1000};
  const pellix::Account alias{"ada2", 1000, 1000};  // a second name of the same uid
  struct Row {
    const char* what;
    gid_t gid;
    std::vector<std::string> members;
    std::vector<pellix::Account> sharing;  // accounts whose primary group is the gid
    bool isPrivate;
  } rows[] = {
      {"the user's primary group, nobody listed", 1000, {}, {user}, true},
      {"the user's primary group, the user listed", 1000, {"ada"}, {user}, true},
      {"another name of the same uid shares it", 1000, {}, {user, alias}, true},
      {"a group listing another member", 1000, {"ada", "bob"}, {user}, false},
      {"another account's primary group too", 1000, {}, {user, other}, false},
      {"not the user's primary group", 1001, {"ada"}, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(pellix::IsPrivateGroup(user, row.gid, row.members, row.sharing), row.isPrivate);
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

// One root, one name: a root named through a link, with "." or "..", or with slashes at
// the end is the folder's own path, and so are the platform's paths under it; of a root
// not made yet, the part that does not exist is kept as it is given.
TEST(RootDir, IsTheRootsOneNameHoweverItIsNamed) {
  pellix_test::TempDir scratch;
  MakeFolder(scratch / "real/root", 0755);
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  const struct {
    std::string given, root;
  } rows[] = {
      {scratch / "real/root", scratch / "real/root"},
      {scratch / "link/root", scratch / "real/root"},
      {scratch / "link", scratch / "real"},
      {scratch / "real/./root//", scratch / "real/root"},
      {scratch / "link/../link/root", scratch / "real/root"},
      {scratch / "link/not-yet/root", scratch / "real/not-yet/root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    pellix_test::ScopedEnv root("PELLIX_PLATFORM_ROOT", row.given);
    EXPECT_EQ(platform::RootDir(), row.root);
    EXPECT_EQ(platform::ResolveFixedPath("/Library/SystemExtensions"), row.root + "/Library/SystemExtensions");
  }
}

// A user without a home folder (no HOME, no entry in the user database) gets "<runtime>/root",
// but only as a folder of theirs alone: the runtime folder's default lies in /tmp, where
// another user may have made it first and planted records in it.
TEST(RootDir, WithoutAHomeTheRootInTheRuntimeFolderIsUsedOnlyAsThisUsersOwn) {
  struct Row {
    const char* what;
    std::function<void(const std::string& runtime)> prepare;
    const char* refusal;  // null: accepted
    bool needsRoot = false;
  } rows[] = {
      {"nothing there yet", [](auto&) {}, nullptr},
      {"this user's, open to reading", [](auto& runtime) { MakeFolder(runtime + "/root", 0755); }, nullptr},
      {"a runtime folder another user made first",
       [](auto& runtime) {
         MakeFolder(runtime + "/root", 0700);
         GiveAway(runtime);
       },
       "refusing the runtime folder @: it belongs to another user (uid 65534", true},
      {"a root another user made first",
       [](auto& runtime) {
         MakeFolder(runtime + "/root", 0700);
         GiveAway(runtime + "/root");
       },
       "refusing @/root: it belongs to another user (uid 65534", true},
      {"a root linked elsewhere",
       [](auto& runtime) {
         MakeFolder(runtime, 0700);
         fs::create_symlink(fs::path(runtime).parent_path() / "elsewhere", runtime + "/root");
       },
       "refusing @/root: it is a symbolic link, which is not followed"},
      {"a runtime folder anyone may write", [](auto& runtime) { MakeFolder(runtime, 0777); },
       "refusing the runtime folder @: other users may write to it (mode 0777)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && !IsRoot()) continue;  // giving folders away takes root
    pellix_test::TempDir scratch;
    MakeFolder(scratch / "elsewhere", 0700);
    const std::string runtime = scratch / "run";
    row.prepare(runtime);
    if (HasFatalFailure()) return;
    std::string error;
    const mode_t old = umask(0);  // the modes must not depend on the caller's umask
    const std::string root = platform::DefaultRootDir("", runtime, &error);
    umask(old);
    if (!row.refusal) {
      EXPECT_EQ(root, runtime + "/root") << error;
      for (const std::string& folder : {runtime, runtime + "/root"}) {
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_uid, geteuid()) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
      }
      continue;
    }
    EXPECT_EQ(root, "");
    EXPECT_EQ(error.rfind("no home folder, and the platform root in the runtime folder cannot be used: ", 0), 0u) << error;
    EXPECT_NE(error.find(At(row.refusal, runtime)), std::string::npos) << error;
    EXPECT_NE(error.find("set PELLIX_PLATFORM_ROOT"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere")) << "the link was followed";
  }
  // With a home folder, the root lies in it, whatever the runtime folder.
  std::string error;
  EXPECT_EQ(platform::DefaultRootDir("/home/someone/", "/nonexistent", &error), "/home/someone/.local/share/pellix-platform");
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
