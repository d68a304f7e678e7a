// Whether a file may be run or trusted: nobody but this user and root could have
// changed it. Beside the bounded reads and safe replacements of file_io.h, the
// other half of how the system handles files that others might have touched.
//
// Who "others" are. An item may be written by someone other than this user (the
// effective uid) and root when others have write permission on it, or when its
// group has and that group is not this user's private group, or when its access
// control list has an entry that lets someone else write: a named user other than
// this user and root, or a named group other than this user's private group, whose
// entry allows writing within the list's mask. A private group is
// the one a login gets on Debian-family systems, where the umask is then 002: it
// is the user's primary group (user database), the group database lists no member
// of it but the user, and no other account has it as its primary group. Writing
// through it therefore takes being this user (or root) anyway.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pellix {

// Whether someone other than this user and root may write to the item at `path`, whose
// status is `st` (see above): its mode, and the access control list of that same item
// (read without following a link; an item that is no longer the one `st` describes, or
// whose list cannot be read, counts as one others may write to). Ownership is not
// looked at.
bool OthersMayWrite(const std::string& path, const struct stat& st);

// "<what> (mode 0775); remove the group's write permission: chmod g-w <path>", or
// "<what> (mode 0664; its access control list lets user:bob write); remove the access
// control list: setfacl -b <path>", naming in the advice only what OthersMayWrite
// objects to.
std::string OthersMayWriteText(const std::string& what, const std::string& path, const struct stat& st);

// An account of the user database, as far as the private group rule needs it.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
};

// The rule itself: whether the group `gid`, whose group-database entry lists
// `members`, is the private group of `user`, given `sharing`: the accounts of the
// user database whose primary group is `gid` (the user's own entry may be among them).
bool IsPrivateGroup(const Account& user, gid_t gid, const std::vector<std::string>& members,
                    const std::vector<Account>& sharing);

// Whether the group `gid` is the private group of this user according to the
// user and group databases (looked up once per process and effective uid).
bool IsPrivateGroupOfThisUser(gid_t gid);

// Whether `path` lies where nobody but this user and root can change it, so that the system
// may run it as a program or trust it as a record. The rule, for the item itself and for
// every folder on the way to it from "/" (with the folders that symbolic links on the way
// lead through):
//   - it belongs to this user (the effective uid) or to root;
//   - nobody else may write to it (OthersMayWrite). The one exception is a folder with the
//     sticky bit, such as /tmp: others may write to it as long as the entry taken from it
//     belongs to this user or root, since the sticky bit keeps everyone else from removing
//     or renaming that entry.
// False, with "refusing <path>: <why>" in *error and errno set, otherwise (also when
// the item is missing or cannot be checked). Where permissions are the reason, the
// message ends with the chmod (or setfacl) that fixes them.
bool CheckTrustedPath(const std::string& path, std::string* error);

// The rule for one item of that status, already found or opened at `path` (so the folders on
// the way are not looked at): it belongs to this user or root, and nobody else may write to
// it. False, with the same "refusing <path>: <why>" as CheckTrustedPath, otherwise.
bool CheckTrustedItem(const std::string& path, const struct stat& st, std::string* error);

}  // namespace pellix
