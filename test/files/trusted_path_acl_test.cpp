// The trust rule and access control lists: an entry that lets another user or group
// write (within the list's mask) makes an item one that others may write, wherever the
// rule is asked (the item, a folder on the way, the item checked on its own), and the
// refusal names the fix. Lists are set on this user's own files in a temporary folder,
// which takes no privileges.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "extension_store.h"
#include "groups.h"
#include "test_files.h"
#include "trusted_path.h"

namespace {

namespace fs = std::filesystem;

// Another user than this one and root ("nobody", unless this is nobody), and a group
// that is not this user's private group ("nogroup", unless it is).
const uid_t kOtherUser = geteuid() == 65534 ? 65533 : 65534;
const gid_t kOtherGroup = pellix_test::OwnPrivateGroup() == gid_t(65534) ? 65533 : 65534;

std::string UserName(uid_t uid) {
  const struct passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const struct group* gr = getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

// Sets the item's access list from its text form (as setfacl takes it); "d:" entries
// go to a folder's default list. Empty when done, else why not.
std::string SetAcl(const std::string& path, const std::string& text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text.c_str());
  if (!acl) return "acl_from_text(" + text + "): " + strerror(errno);
  const int done = acl_set_file(path.c_str(), type, acl);
  const int code = errno;
  acl_free(acl);
  const std::string why = done == 0 ? "" : "acl_set_file(" + path + ", " + text + "): " + strerror(code);
  errno = code;  // for the caller to tell an unsupported file system
  return why;
}

// The text with every "@" replaced by the folder.
std::string At(std::string text, const std::string& folder) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
    text.replace(at, 1, folder);
  return text;
}

class TrustedPathAclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether the temporary folder's file system keeps access lists at all.
    const std::string probe = dir_ / "probe";
    std::ofstream(probe) << "x";
    const std::string set = SetAcl(probe, "u::rw,u:" + std::to_string(kOtherUser) + ":r,g::r,m::r,o::r");
    if (!set.empty() && (errno == ENOTSUP || errno == EOPNOTSUPP))
      GTEST_SKIP() << "the file system of " << dir_.path() << " keeps no access control lists: " << set;
    ASSERT_EQ(set, "");
    fs::remove(probe);
  }

  // A file (or folder) of this user's given to this user's private group when there is
  // one, so that the group's write permission the mask shows is nobody else's.
  std::string Make(const std::string& name, bool folder, mode_t mode) {
    const std::string path = dir_ / name;
    pellix_test::MakeDirs(fs::path(path).parent_path().string());
    if (folder) pellix_test::MakeDirs(path);
    else std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    if (privateGroup_) {
      EXPECT_EQ(chown(path.c_str(), -1, *privateGroup_), 0) << path;
    }
    return path;
  }

  // The fix named for an item whose list lets others write: without a private group the
  // mask's write is the owning group's too.
  std::string Fix(const std::string& path) const {
    return privateGroup_ ? "remove the access control list: setfacl -b " + path
                         : "remove the access control list and the group's write permission: setfacl -b " + path +
                               " && chmod g-w " + path;
  }

  pellix_test::TempDir dir_{"pellix-acl"};
  const std::optional<gid_t> privateGroup_ = pellix_test::OwnPrivateGroup();
};

TEST_F(TrustedPathAclTest, AnEntryThatLetsAnotherUserOrGroupWriteIsRefusedWithTheFix) {
  const std::string other = std::to_string(kOtherUser), group = std::to_string(kOtherGroup);
  const std::string nobody = UserName(kOtherUser), nogroup = GroupName(kOtherGroup);
  const std::string self = std::to_string(geteuid());
  struct Row {
    const char* what;
    std::function<std::string()> prepare;  // answers the path checked
    std::string refusal;                   // "@" for the folder; empty: trusted
    bool possible = true;
  } rows[] = {
      {"a named user may write",
       [&] {
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(p, "u::rwx,u:" + other + ":rw,g::rx,m::rwx,o::rx"), "");
         return p;
       },
       "other users may write to it (mode 0775; its access control list lets user:" + nobody + " write); " +
           Fix("@/a/prog")},
      {"a named group may write",
       [&] {
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(p, "u::rwx,g::rx,g:" + group + ":rwx,m::rwx,o::rx"), "");
         return p;
       },
       "other users may write to it (mode 0775; its access control list lets group:" + nogroup + " write); " +
           Fix("@/a/prog")},
      {"a named user and a named group may write, and others by the mode",
       [&] {
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(p, "u::rwx,u:" + other + ":w,g::rx,g:" + group + ":w,m::rwx,o::rwx"), "");
         return p;
       },
       "other users may write to it (mode 0777; its access control list lets user:" + nobody + " and group:" +
           nogroup + " write); remove the access control list and the " +
           (privateGroup_ ? "others' write permission: setfacl -b @/a/prog && chmod o-w @/a/prog"
                          : "write permission of the group and others: setfacl -b @/a/prog && chmod go-w @/a/prog")},
      {"a folder on the way whose list lets another user write",
       [&] {
         Make("a", true, 0755);
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(dir_ / "a", "u::rwx,u:" + other + ":rwx,g::rx,m::rwx,o::rx"), "");
         return p;
       },
       "other users may write to the folder @/a (mode 0775; its access control list lets user:" + nobody +
           " write); " + Fix("@/a")},
      {"a named user may write, but the mask takes writing away",
       [&] {
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(p, "u::rwx,u:" + other + ":rwx,g::rx,m::rx,o::rx"), "");
         return p;
       },
       ""},
      {"a named user and group may only read",
       [&] {
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(p, "u::rwx,u:" + other + ":r,g::rx,g:" + group + ":r,m::rx,o::rx"), "");
         return p;
       },
       ""},
      {"this user, root and this user's private group are named and may write",
       [&] {
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(p, "u::rwx,u:" + self + ":rwx,u:0:rwx,g::rx,g:" +
                                 std::to_string(privateGroup_.value_or(0)) + ":rwx,m::rwx,o::rx"),
                   "");
         return p;
       },
       "", privateGroup_.has_value()},
      {"a folder whose default list lets another user write to what is made in it",
       [&] {
         Make("a", true, 0755);
         const std::string p = Make("a/prog", false, 0755);
         EXPECT_EQ(SetAcl(dir_ / "a", "u::rwx,u:" + other + ":rwx,g::rx,m::rwx,o::rx", ACL_TYPE_DEFAULT), "");
         return p;
       },
       ""},
      {"a sticky folder whose list lets another user write, with this user's entry in it",
       [&] {
         Make("t", true, 01755);
         const std::string p = Make("t/mine/prog", false, 0755);
         EXPECT_EQ(SetAcl(dir_ / "t", "u::rwx,u:" + other + ":rwx,g::rx,m::rwx,o::rx"), "");
         return p;
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.possible) continue;  // this user has no private group
    fs::remove_all(dir_ / "a");
    fs::remove_all(dir_ / "t");
    const std::string path = row.prepare();
    if (HasFatalFailure()) return;
    std::string error;
    const bool trusted = pellix::CheckTrustedPath(path, &error);
    if (row.refusal.empty()) {
      EXPECT_TRUE(trusted) << error;
      continue;
    }
    EXPECT_FALSE(trusted);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(error, "refusing " + path + ": " + At(row.refusal, dir_.path()));
  }
}

// Where the rule is asked of an item already found (its status taken, the folders on the
// way not looked at), its list counts the same; and a list of an item that is no longer
// the one whose status was taken is no list to trust.
TEST_F(TrustedPathAclTest, AnItemCheckedOnItsOwnIsJudgedByItsOwnList) {
  const std::string path = Make("prog", false, 0644);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  std::string error;
  EXPECT_FALSE(pellix::OthersMayWrite(path, st));
  EXPECT_TRUE(pellix::CheckTrustedItem(path, st, &error)) << error;

  ASSERT_EQ(SetAcl(path, "u::rw,u:" + std::to_string(kOtherUser) + ":rw,g::r,m::rw,o::r"), "");
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(pellix::OthersMayWrite(path, st));
  EXPECT_FALSE(pellix::CheckTrustedItem(path, st, &error));
  EXPECT_EQ(error, "refusing " + path + ": other users may write to it (mode 0664; its access control list lets user:" +
                       UserName(kOtherUser) + " write); " + Fix(path));

  // Another file put in its place since: its list is not the one of the item judged.
  const std::string other = Make("other", false, 0644);
  struct stat taken {};
  ASSERT_EQ(lstat(other.c_str(), &taken), 0);
  ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
  EXPECT_TRUE(pellix::OthersMayWrite(other, taken));
  EXPECT_FALSE(pellix::CheckTrustedItem(other, taken, &error));
  EXPECT_EQ(error, "refusing " + other +
                       ": other users may write to it (mode 0644; its access control list cannot be read: the item "
                       "changed while it was checked); remove the access control list: setfacl -b " +
                       other);

  // Through a link: the list of what it leads to is the one judged.
  const std::string link = dir_ / "link";
  fs::create_symlink(other, link);
  EXPECT_FALSE(pellix::CheckTrustedPath(link, &error));
  EXPECT_EQ(error.rfind("refusing " + link + ": other users may write to it (mode 0664; its access control list lets", 0), 0u)
      << error;
}

// The extension bundle an application carries is installed only when nobody else could
// have changed it: an access list entry on its program that lets another user write is
// refused as its mode would be, checked on the very file opened.
TEST_F(TrustedPathAclTest, AnExtensionBundleWhoseProgramAnotherUserMayWriteIsNotInstalled) {
  const std::string bundle = Make("com.example.extension.systemextension", true, 0755);
  Make("com.example.extension.systemextension/Contents", true, 0755);
  Make("com.example.extension.systemextension/Contents/MacOS", true, 0755);
  const std::string program = Make("com.example.extension.systemextension/Contents/MacOS/com.example.extension", false, 0755);
  std::string error;
  EXPECT_TRUE(platform::systemextensions::CheckBundleSource(bundle, &error)) << error;

  ASSERT_EQ(SetAcl(program, "u::rwx,u:" + std::to_string(kOtherUser) + ":rwx,g::rx,m::rwx,o::rx"), "");
  EXPECT_FALSE(platform::systemextensions::CheckBundleSource(bundle, &error));
  EXPECT_NE(error.find("refusing " + program + ": other users may write to it (mode 0775; its access control list lets user:" +
                       UserName(kOtherUser) + " write); " + Fix(program)),
            std::string::npos)
      << error;
}

}  // namespace
