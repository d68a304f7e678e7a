// The runtime folder and what the stand-ins keep in it: folders that must be this
// user's alone, files created exclusively and never through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "camera_extension.h"
#include "platform_paths.h"
#include "../lib/groups.h"
#include "../lib/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace cam = platform::camera;

constexpr uid_t kOtherUser = 65534;  // nobody

// A scratch folder holding the runtime folder "run" (not created) and the root.
using Scratch = pellix_test::ScopedPlatformDirs;

// Returns the permission bits plus the set-id and sticky bits (07777) of the path itself, since
// lstat does not follow a link. It returns 0 when the path cannot be examined, so a missing path
// fails any mode expectation. A folder made 01777 reads back as 01777.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Creates the folder at 0700, then sets the exact mode with chmod, so the umask cannot strip bits:
// mkdir alone with 0777 under umask 022 would give 0755. An ASSERT here returns only from this
// helper, so callers check HasFatalFailure afterwards.
void MakeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Root is needed for the cases that hand a folder or file to another owner with chown.
bool IsRoot() { return geteuid() == 0; }

TEST(PrivateRuntimeDir, CreatesTheRuntimeFolderAndItsSubFoldersPrivate) {
  Scratch scratch;
  // With umask 0, any level created looser than 0700 would show in the mode checks below; the old
  // umask is restored right after the call.
  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  std::string error;
  std::string dir = platform::PrivateRuntimeDir("coreaudio/capture", &error);
  umask(old);
  ASSERT_EQ(dir, scratch.runtime() + "/coreaudio/capture") << error;
  for (const char* sub : {"", "/coreaudio", "/coreaudio/capture"})
    EXPECT_EQ(ModeOf(scratch.runtime() + sub), 0700u) << sub;
  // An empty relative path returns the runtime folder itself, while "../escape" gives an empty
  // result and an error naming the escape.
  EXPECT_EQ(platform::PrivateRuntimeDir("", &error), scratch.runtime()) << "again, as it is";
  EXPECT_TRUE(platform::PrivateRuntimeDir("../escape", &error).empty());
  EXPECT_NE(error.find("leaves the runtime folder"), std::string::npos) << error;
}

// Pre-created runtime folders and sub-folders: refused unless this user's alone; one of
// this user's that others may only read or enter is closed.
TEST(PrivateRuntimeDir, RefusesFoldersOthersCanWriteOrOwnAndLinks) {
  // Either group may be absent on this machine; the rows that need one are then skipped through
  // `possible`.
  const std::optional<gid_t> privateGroup = pellix_test::OwnPrivateGroup();
  const std::optional<gid_t> anotherAccountsGroup = pellix_test::GroupOfAnotherAccount();
  // Builds a prepare step that makes the folder 0770 and gives it to `gid` with lchown, which
  // changes the group without following a link.
  auto groupWritable = [](std::optional<gid_t> gid) {
    return [gid](const Scratch&, const std::string& p) {
      MakeFolder(p, 0770);
      ASSERT_EQ(lchown(p.c_str(), -1, *gid), 0) << p;
    };
  };
  struct Row {
    const char* what;
    const char* folder;  // under the runtime folder; "" for the runtime folder itself
    std::function<void(const Scratch&, const std::string& path)> prepare;
    // This text must occur somewhere in the error. The check at the end of the loop also requires
    // the error to begin with "refusing " and the path.
    const char* refusal;  // nullptr: accepted
    bool needsRoot = false;
    bool possible = true;  // whether this machine's user and group databases allow the case
  } rows[] = {
      {"writable by others", "", [](auto&, auto& p) { MakeFolder(p, 0707); },
       "other users may write to it (mode 0707); remove the others' write permission: chmod o-w "},
      {"sticky, writable by all", "", [](auto&, auto& p) { MakeFolder(p, 01777); },
       "other users may write to it (mode 1777)"},
      {"writable by the group, another account's primary group", "coreaudio", groupWritable(anotherAccountsGroup),
       "other users may write to it (mode 0770); remove the group's write permission: chmod g-w ", true,
       anotherAccountsGroup.has_value()},
      {"writable by the group, this user's private group", "coreaudio", groupWritable(privateGroup), nullptr, false,
       privateGroup.has_value()},
      {"readable by others", "", [](auto&, auto& p) { MakeFolder(p, 0755); }, nullptr},
      {"sub-folder readable by others", "camera", [](auto&, auto& p) { MakeFolder(p, 0711); }, nullptr},
      {"a link to a private folder", "",
       [](auto& s, auto& p) {
         MakeFolder(s.path("elsewhere"), 0700);
         ASSERT_EQ(symlink(s.path("elsewhere").c_str(), p.c_str()), 0);
       },
       "it is a symbolic link, which is not followed"},
      {"a sub-folder linked elsewhere", "coreaudio",
       [](auto& s, auto& p) {
         MakeFolder(s.path("elsewhere"), 0700);
         ASSERT_EQ(symlink(s.path("elsewhere").c_str(), p.c_str()), 0);
       },
       "it is a symbolic link, which is not followed"},
      {"a file", "camera", [](auto&, auto& p) { std::ofstream(p) << "x"; }, "it is not a folder"},
      {"another user's", "",
       [](auto&, auto& p) {
         MakeFolder(p, 0700);
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to another user (uid 65534", true},
      {"another user's sub-folder", "coreaudio",
       [](auto&, auto& p) {
         MakeFolder(p, 0700);
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to another user (uid 65534", true},
  };
  // Each row gets its own Scratch, so one case's folders never affect the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && !IsRoot()) continue;  // changing a folder's owner takes root
    if (!row.possible) continue;
    Scratch scratch;
    // An empty `folder` means the runtime folder itself; "coreaudio" means runtime/coreaudio. A
    // sub-folder row first needs the runtime folder, made private so that only the row's own
    // folder is judged.
    std::string folder = *row.folder ? scratch.runtime() + "/" + row.folder : scratch.runtime();
    if (*row.folder) MakeFolder(scratch.runtime(), 0700);
    row.prepare(scratch, folder);
    // An ASSERT inside `prepare` only leaves the lambda, so the test stops here instead of running
    // on a half-built case.
    if (HasFatalFailure()) return;
    // Asking for one level below the prepared folder, for example "camera/inner", makes the call
    // pass through that folder and judge it before it creates anything.
    std::string relative = *row.folder ? std::string(row.folder) + "/inner" : "inner";
    std::string error;
    std::string dir = platform::PrivateRuntimeDir(relative, &error);
    if (!row.refusal) {
      EXPECT_EQ(dir, scratch.runtime() + "/" + relative) << error;
      // An accepted folder is tightened: 0755, 0711 and 0770 with this user's private group all
      // end at 0700.
      EXPECT_EQ(ModeOf(folder), 0700u) << "closed to others";
      continue;
    }
    EXPECT_EQ(dir, "");
    // A refused runtime folder is named as "the runtime folder <path>", while a refused sub-folder
    // is named by its path alone.
    EXPECT_EQ(error.find("refusing " + (*row.folder ? folder : "the runtime folder " + folder) + ": "), 0u) << error;
    EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
    EXPECT_NE(error.find("mode 0700"), std::string::npos) << "says what is needed: " << error;
    // Nothing may be created through a link or inside a folder that was refused.
    EXPECT_FALSE(fs::exists(scratch.path("elsewhere/inner"))) << "the link was followed";
    EXPECT_FALSE(fs::exists(folder + "/inner")) << "created inside a refused folder";
  }
}

TEST(PrivateRuntimeDir, EnsurePrivateDirChecksAnyFolder) {
  Scratch scratch;
  std::string error;
  // A trailing slash is accepted, and the fresh folder is created at 0700.
  EXPECT_TRUE(platform::EnsurePrivateDir(scratch.path("fresh/"), &error)) << error;
  EXPECT_EQ(ModeOf(scratch.path("fresh")), 0700u);
  MakeFolder(scratch.path("open"), 0777);
  EXPECT_FALSE(platform::EnsurePrivateDir(scratch.path("open"), &error));
  EXPECT_NE(error.find("other users may write to it"), std::string::npos) << error;
  // The missing parent is not created, so the call fails with "cannot create".
  EXPECT_FALSE(platform::EnsurePrivateDir(scratch.path("missing/parent"), &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// The first call creates the file at 0600 with close-on-exec. The second reopens the same file,
// and the read returns the 4 bytes written earlier.
TEST(OpenPrivateFile, CreatesExclusivelyAndOpensOnlyThisUsersOwnFiles) {
  Scratch scratch;
  std::string error;
  bool created = false;
  std::string path = scratch.path("state");
  int fd = platform::OpenPrivateFile(path, platform::PrivateFile::kOpenOrCreate, &error, &created);
  ASSERT_GE(fd, 0) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(fd, "kept", 4), 4);
  close(fd);

  fd = platform::OpenPrivateFile(path, platform::PrivateFile::kOpenOrCreate, &error, &created);
  ASSERT_GE(fd, 0) << error;
  EXPECT_FALSE(created) << "the existing file";
  char text[8] = {};
  EXPECT_EQ(read(fd, text, sizeof text), 4);
  close(fd);

  // The exclusive create leaves errno at EEXIST so callers can tell this case apart.
  EXPECT_EQ(platform::OpenPrivateFile(path, platform::PrivateFile::kCreateNew, &error), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(error.find("it exists already"), std::string::npos) << error;

  // The mode is put back at once, so each later check fails only for its own reason.
  chmod(path.c_str(), 0666);
  EXPECT_EQ(platform::OpenPrivateFile(path, platform::PrivateFile::kOpenOrCreate, &error), -1);
  EXPECT_NE(error.find("other users may write to it (mode 0666)"), std::string::npos) << error;
  chmod(path.c_str(), 0600);
  if (IsRoot()) {
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(platform::OpenPrivateFile(path, platform::PrivateFile::kOpenOrCreate, &error), -1);
    EXPECT_NE(error.find("it belongs to another user (uid 65534)"), std::string::npos) << error;
  }
  // A FIFO is refused as not a regular file.
  ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::OpenPrivateFile(scratch.path("fifo"), platform::PrivateFile::kOpenOrCreate, &error), -1);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(OpenPrivateFile, NeverFollowsALinkInItsPlace) {
  Scratch scratch;
  std::string target = scratch.path("target"), missing = scratch.path("missing");
  std::ofstream(target) << "untouched";
  ASSERT_EQ(symlink(target.c_str(), scratch.path("to-file").c_str()), 0);
  ASSERT_EQ(symlink(missing.c_str(), scratch.path("dangling").c_str()), 0);
  // Both a link to an existing file and a dangling link are refused in both modes, each with
  // exactly the same message.
  for (const char* link : {"to-file", "dangling"})
    for (auto mode : {platform::PrivateFile::kOpenOrCreate, platform::PrivateFile::kCreateNew}) {
      SCOPED_TRACE(link);
      std::string error;
      EXPECT_EQ(platform::OpenPrivateFile(scratch.path(link), mode, &error), -1);
      EXPECT_EQ(error, "refusing " + scratch.path(link) + ": it is a symbolic link, which is not followed");
    }
  // The dangling link's target is never created, and the linked file keeps its text.
  EXPECT_FALSE(fs::exists(missing));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "untouched");
}

// ---- the camera service -----------------------------------------------------------------------------

struct NoProvider : cam::ProviderSource {
  bool ConnectClient(const cam::ClientRef&, std::string*) override { return true; }
  void DisconnectClient(const cam::ClientRef&) override {}
  cam::PropertySet AvailableProperties() override { return {}; }
  bool ProviderProperties(const cam::PropertySet&, cam::PropertyStates*, std::string*) override { return true; }
  bool SetProviderProperties(const cam::PropertyStates&, std::string*) override { return true; }
};

TEST(CameraServiceFolder, TheServiceStartsOnlyInAPrivateRuntimeFolder) {
  struct Row {
    const char* what;
    std::function<void(const Scratch&)> prepare;
    const char* refusal;
    bool needsRoot = false;
  } rows[] = {
      {"fresh", [](auto&) {}, nullptr},
      {"runtime folder writable by all", [](auto& s) { MakeFolder(s.runtime(), 0777); },
       "other users may write to it"},
      {"camera folder linked elsewhere",
       [](auto& s) {
         MakeFolder(s.runtime(), 0700);
         MakeFolder(s.path("elsewhere"), 0700);
         ASSERT_EQ(symlink(s.path("elsewhere").c_str(), (s.runtime() + "/camera").c_str()), 0);
       },
       "it is a symbolic link"},
      {"runtime folder of another user",
       [](auto& s) {
         MakeFolder(s.runtime(), 0700);
         ASSERT_EQ(chown(s.runtime().c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to another user", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && !IsRoot()) continue;
    Scratch scratch;
    row.prepare(scratch);
    if (HasFatalFailure()) return;
    NoProvider source;
    auto provider = cam::ExtensionProvider::Create(&source, nullptr);
    std::string error;
    // A refusal's error is the folder refusal prefixed with "The camera service folder cannot be
    // used: ".
    bool started = cam::ExtensionProvider::StartService(provider, &error);
    if (!row.refusal) {
      EXPECT_TRUE(started) << error;
      EXPECT_EQ(ModeOf(scratch.runtime() + "/camera"), 0700u);
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ(error.find("The camera service folder cannot be used: refusing "), 0u) << error;
      EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
      // The link row makes "elsewhere"; it must stay empty, meaning the service put nothing
      // through the link. The other rows never create it.
      EXPECT_TRUE(!fs::exists(scratch.path("elsewhere")) || fs::is_empty(scratch.path("elsewhere")));
    }
    // Stopped after every row, whether or not the service started.
    cam::ExtensionProvider::StopService(provider);
  }
}

}  // namespace
