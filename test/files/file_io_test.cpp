// The bounded reader and the replacing writer every reader and writer of documents,
// settings and models goes through, and writers of the stand-ins built on them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "capture_device_backend.h"
#include "file_io.h"
#include "hostile_files.h"
#include "test_files.h"

namespace {

using pellix::FileError;
using pellix::FileLinks;
using pellix_test::TempDir;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Each is refused before anything is read: the FIFO without blocking, the device and
// the sparse file without reading a byte; the message names the file.
TEST(BoundedFile, WhatIsNoRegularFileWithinTheLimitIsRefusedAtOnce) {
  for (const auto& hostile : pellix_test::HostileFiles()) {
    SCOPED_TRACE(hostile.what);
    TempDir dir;
    const std::string path = dir / "settings.json";
    hostile.make(path);
    std::string contents = "untouched";
    FileError error;
    errno = 0;
    EXPECT_FALSE(pellix::ReadBoundedFile(path, 1 << 20, FileLinks::kFollow, &contents, &error));
    const std::string reason = hostile.Reason("1 MiB");
    EXPECT_EQ(error.reason, reason);
    EXPECT_EQ(error.message, "cannot read " + path + ": " + reason);
    EXPECT_EQ(errno, error.code);
    EXPECT_EQ(contents, "untouched");
  }
}

TEST(BoundedFile, RegularFilesUpToTheLimitAreReadWhole) {
  TempDir dir;
  const std::string path = dir / "model.json";
  pellix_test::WriteFile(path, std::string(4096, 'm'));
  std::string contents;
  FileError error;
  ASSERT_TRUE(pellix::ReadBoundedFile(path, 4096, FileLinks::kFollow, &contents, &error)) << error.message;
  EXPECT_EQ(contents, std::string(4096, 'm'));
  EXPECT_FALSE(pellix::ReadBoundedFile(path, 4095, FileLinks::kFollow, &contents, &error));
  EXPECT_EQ(error.code, EFBIG);
  EXPECT_EQ(error.message, "cannot read " + path + ": it is larger than 4095 bytes (4096 bytes)");
  // Files that report no size (as /proc's do) are read to their end all the same.
  ASSERT_TRUE(pellix::ReadBoundedFile("/proc/self/status", 1 << 20, FileLinks::kFollow, &contents, &error));
  EXPECT_NE(contents.find("Name:"), std::string::npos);

  EXPECT_FALSE(pellix::ReadBoundedFile(dir / "missing.json", 4096, FileLinks::kFollow, &contents, &error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.message, "cannot open " + (dir / "missing.json") + ": No such file or directory");
}

// Users link models and settings: a reader that follows links reads the file behind
// one; a reader that must not gets a refusal naming the link.
TEST(BoundedFile, LinksAreFollowedOnlyWhenTheReaderSaysSo) {
  TempDir dir;
  pellix_test::WriteFile(dir / "model.json", "{}");
  ASSERT_EQ(symlink((dir / "model.json").c_str(), (dir / "linked.json").c_str()), 0);
  std::string contents;
  FileError error;
  ASSERT_TRUE(pellix::ReadBoundedFile(dir / "linked.json", 64, FileLinks::kFollow, &contents, &error));
  EXPECT_EQ(contents, "{}");
  EXPECT_FALSE(pellix::ReadBoundedFile(dir / "linked.json", 64, FileLinks::kRefuse, &contents, &error));
  EXPECT_EQ(error.code, ELOOP);
  EXPECT_EQ(error.message, "cannot open " + (dir / "linked.json") + ": it is a symbolic link, which is not followed");
}

// Links planted at the names earlier writers used for their temporaries, and at the
// file itself, lead to a file of the victim's: none of them is written through.
TEST(ReplaceFile, NoPlantedLinkIsWrittenThrough) {
  TempDir dir;
  const std::string victim = dir / "victim";
  const std::string path = dir / "domain.plist";
  pellix_test::WriteFile(victim, "precious");
  const std::vector<std::string> planted = {path + ".tmp", path + ".tmp." + std::to_string(getpid()), path};
  for (const std::string& link : planted) ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  FileError error;
  ASSERT_TRUE(pellix::ReplaceFile(path, "new settings", 0640, &error)) << error.message;
  EXPECT_EQ(pellix_test::ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(pellix_test::ReadFile(path), "new settings");
  // Nothing is left beside them.
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"victim", "domain.plist", "domain.plist.tmp",
                                                        "domain.plist.tmp." + std::to_string(getpid())}));
}

TEST(ReplaceFile, AFailedReplacementLeavesNoTemporary) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "taken").c_str(), 0700), 0);
  FileError error;
  EXPECT_FALSE(pellix::ReplaceFile(dir / "taken", "text", 0600, &error));
  EXPECT_EQ(error.code, EISDIR);
  EXPECT_EQ(error.message, "cannot write " + (dir / "taken") + ": Is a directory");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"taken"});
  EXPECT_FALSE(pellix::ReplaceFile(dir / "missing/file", "text", 0600, &error));
  EXPECT_EQ(error.code, ENOENT);
}

// The capture host wrote its description through "devices.json.tmp", truncating
// whatever that name led to.
TEST(ReplaceFile, TheCaptureHostWritesItsDescriptionBesideAPlantedLink) {
  pellix_test::ScopedPlatformDirs dirs;
  TempDir outside;
  const std::string victim = outside / "victim";
  pellix_test::WriteFile(victim, "precious");
  const std::string folder = dirs.runtime() + "/capturehost";
  ASSERT_EQ(mkdir(dirs.runtime().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  pellix_test::WriteFile(folder + "/devices.json",
                         R"({"devices": [{"id": "cam-0", "properties": [{"property": "Zoom", "value": 1}]}]})");
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/devices.json.tmp").c_str()), 0);
  std::string error;
  ASSERT_TRUE(global_setVideoCaptureDeviceProperties("cam-0", {{"Zoom", 7, 2}}, error)) << error;
  EXPECT_EQ(pellix_test::ReadFile(victim), "precious");
  std::list<CVideoCaptureDeviceProperty> properties;
  CVideoCaptureDevice device;
  ASSERT_TRUE(global_getVideoCaptureDeviceProperties("cam-0", properties, device, error)) << error;
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties.front().value, 7);
  EXPECT_EQ(properties.front().flags, 2);
}

}  // namespace
