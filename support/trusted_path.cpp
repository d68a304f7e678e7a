#include "trusted_path.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace pellix {
namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// The path as a shell word: as it is when nothing in it is special, else in single quotes.
std::string ShellWord(const std::string& path) {
  bool plain = !path.empty();
  for (const char c : path)
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr("/._-+@%:,=", c))) plain = false;
  if (plain) return path;
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The user database's entry of `uid`.
bool AccountOf(uid_t uid, Account* account) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  *account = {found->pw_name ? found->pw_name : "", found->pw_uid, found->pw_gid};
  return true;
}

// The members the group database lists for `gid`; false when it has no such group.
bool GroupMembers(gid_t gid, std::vector<std::string>* members) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  while (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  for (char** member = found->gr_mem; member && *member; ++member) members->push_back(*member);
  return true;
}

// The accounts whose primary group is `gid`. The walk through the user database has one
// position per process, hence the lock.
std::vector<Account> AccountsWithPrimaryGroup(gid_t gid) {
  static std::mutex walking;
  std::lock_guard<std::mutex> lock(walking);
  std::vector<Account> accounts;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  setpwent();
  for (;;) {
    const int code = getpwent_r(&pw, buffer.data(), buffer.size(), &found);
    if (code == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0 || !found) break;
    if (found->pw_gid == gid) accounts.push_back({found->pw_name ? found->pw_name : "", found->pw_uid, found->pw_gid});
  }
  endpwent();
  return accounts;
}

// The name of a group, or its number.
std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  while (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  return found && found->gr_name && *found->gr_name ? found->gr_name : std::to_string(gid);
}

// Who else may write to an item through its access control list: the entries, as
// "user:bob" or "group:staff", of named users other than this user and root and of named
// groups other than this user's private group that allow writing within the list's mask.
// (The owner's, the owning group's and the others' entries are the mode's bits, looked at
// by the mode rule.) When the list cannot be read, *unreadable says why.
struct AclWriters {
  std::vector<std::string> entries;
  std::string unreadable;
  bool Any() const { return !entries.empty() || !unreadable.empty(); }
};

bool Writes(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_WRITE) == 1;
}

AclWriters AclWritersOf(const std::string& path, const struct stat& st) {
  AclWriters found;
  if (S_ISLNK(st.st_mode)) return found;  // a link has no list; what it leads to is checked on its own
  // The list of the item `st` describes, never of what a link put at `path` since leads to:
  // the item is opened without following a link (O_PATH needs no permission on it) and
  // its list read through the open descriptor's name.
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    found.unreadable = strerror(errno);
    return found;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    found.unreadable = "the item changed while it was checked";
    return found;
  }
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  acl_t acl = acl_get_file(name.c_str(), ACL_TYPE_ACCESS);
  int code = errno;
  if (!acl && code == ENOENT && access("/proc/self/fd", F_OK) != 0) {  // no /proc: the path itself
    acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    code = errno;
  }
  close(fd);
  if (!acl) {
    // A file system without lists: the mode is all there is.
    if (code != ENOTSUP && code != ENOSYS) found.unreadable = strerror(code);
    return found;
  }
  // Without a mask there are no named entries; with one, it bounds what they allow.
  bool maskWrites = true;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) maskWrites = Writes(entry);
  }
  for (int which = ACL_FIRST_ENTRY; maskWrites && acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0 || (tag != ACL_USER && tag != ACL_GROUP) || !Writes(entry)) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (!qualifier) {
      found.unreadable = strerror(errno);
      break;
    }
    if (tag == ACL_USER) {
      const uid_t uid = *static_cast<uid_t*>(qualifier);
      Account account;
      if (uid != geteuid() && uid != 0)
        found.entries.push_back("user:" + (AccountOf(uid, &account) && !account.name.empty() ? account.name
                                                                                            : std::to_string(uid)));
    } else {
      const gid_t gid = *static_cast<gid_t*>(qualifier);
      if (!IsPrivateGroupOfThisUser(gid)) found.entries.push_back("group:" + GroupName(gid));
    }
    acl_free(qualifier);
  }
  acl_free(acl);
  return found;
}

bool ModeLetsGroupWrite(const struct stat& st) {
  return (st.st_mode & S_IWGRP) && !IsPrivateGroupOfThisUser(st.st_gid);
}

bool OwnedByUserOrRoot(uid_t uid) { return uid == geteuid() || uid == 0; }

std::string NotOwnedText(uid_t uid) {
  return "belongs to another user (uid " + std::to_string(uid) + "), not to this user (uid " +
         std::to_string(geteuid()) + ") or root";
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

bool IsPrivateGroup(const Account& user, gid_t gid, const std::vector<std::string>& members,
                    const std::vector<Account>& sharing) {
  if (user.gid != gid || user.name.empty()) return false;
  for (const auto& member : members)
    if (member != user.name) return false;
  for (const auto& account : sharing)
    if (account.gid == gid && account.uid != user.uid) return false;
  return true;
}

bool IsPrivateGroupOfThisUser(gid_t gid) {
  // The databases are read once per effective uid: the answer is asked for every group-writable
  // folder on the way to a program, and the walk through all accounts is not cheap everywhere.
  struct PrivateGroup {
    bool exists = false;
    gid_t gid = 0;
  };
  static std::mutex mu;
  static std::map<uid_t, PrivateGroup> known;
  const uid_t uid = geteuid();
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = known.find(uid);
    if (it != known.end()) return it->second.exists && it->second.gid == gid;
  }
  PrivateGroup found;
  Account user;
  std::vector<std::string> members;
  if (AccountOf(uid, &user) && GroupMembers(user.gid, &members))
    found = {IsPrivateGroup(user, user.gid, members, AccountsWithPrimaryGroup(user.gid)), user.gid};
  std::lock_guard<std::mutex> lock(mu);
  known[uid] = found;
  return found.exists && found.gid == gid;
}

bool OthersMayWrite(const std::string& path, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) || ModeLetsGroupWrite(st)) return true;
  return AclWritersOf(path, st).Any();
}

std::string OthersMayWriteText(const std::string& what, const std::string& path, const struct stat& st) {
  const bool group = ModeLetsGroupWrite(st);
  const bool others = st.st_mode & S_IWOTH;
  const AclWriters acl = AclWritersOf(path, st);
  std::string text = what + " (mode " + ModeText(st.st_mode);
  if (!acl.unreadable.empty()) {
    text += "; its access control list cannot be read: " + acl.unreadable;
  } else if (!acl.entries.empty()) {
    text += "; its access control list lets ";
    for (size_t i = 0; i < acl.entries.size(); ++i)
      text += (i == 0 ? "" : i + 1 == acl.entries.size() ? " and " : ", ") + acl.entries[i];
    text += " write";
  }
  text += ")";
  const std::string mode = group && others ? "the write permission of the group and others"
                           : group         ? "the group's write permission"
                           : others        ? "the others' write permission"
                                           : "";
  const std::string chmod = group && others ? "go-w" : group ? "g-w" : "o-w";
  // The list goes first: without it, the group's permission is the owning group's entry again.
  if (acl.Any() && !mode.empty())
    return text + "; remove the access control list and " + mode + ": setfacl -b " + ShellWord(path) + " && chmod " +
           chmod + " " + ShellWord(path);
  if (acl.Any()) return text + "; remove the access control list: setfacl -b " + ShellWord(path);
  if (!mode.empty()) return text + "; remove " + mode + ": chmod " + chmod + " " + ShellWord(path);
  return text;
}

bool CheckTrustedPath(const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& why, int code = EPERM) {
    if (error) *error = "refusing " + path + ": " + why;
    errno = code;
    return false;
  };
  auto cannot = [&](const std::string& what) {
    const int code = errno;
    return refuse("cannot check " + what + ": " + strerror(code), code);
  };
  if (path.empty()) return refuse("no path given", EINVAL);
  std::string absolute = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return cannot("the current folder");
    absolute = std::string(cwd) + "/" + path;
  }
  // Walked by hand, one entry at a time, so that every folder an entry is taken from is
  // checked, those a symbolic link leads through included.
  std::deque<std::string> pending = Components(absolute);
  std::string current = "/";  // where the walk is, free of links
  struct stat here {};
  if (lstat("/", &here) != 0) return cannot("/");
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {  // back to a folder already passed
      current = Parent(current);
      if (lstat(current.c_str(), &here) != 0) return cannot(current);
      continue;
    }
    const std::string next = current == "/" ? "/" + name : current + "/" + name;
    struct stat entry {};
    if (lstat(next.c_str(), &entry) != 0) return cannot(next);
    if (!OwnedByUserOrRoot(here.st_uid)) return refuse("the folder " + current + " " + NotOwnedText(here.st_uid));
    if (OthersMayWrite(current, here)) {
      const std::string open = "other users may write to the folder " + current;
      if (!(here.st_mode & S_ISVTX)) return refuse(OthersMayWriteText(open, current, here));
      if (!OwnedByUserOrRoot(entry.st_uid))
        return refuse(open + " (mode " + ModeText(here.st_mode) + "), and " + next + " in it " + NotOwnedText(entry.st_uid));
    }
    if (S_ISLNK(entry.st_mode)) {
      if (++links > 40) return refuse("too many symbolic links on the way", ELOOP);
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return cannot("the link " + next);
      target[n] = '\0';
      const std::deque<std::string> names = Components(target);
      pending.insert(pending.begin(), names.begin(), names.end());
      if (target[0] == '/') {
        current = "/";
        if (lstat("/", &here) != 0) return cannot("/");
      }
      continue;
    }
    current = next;
    here = entry;
  }
  if (!OwnedByUserOrRoot(here.st_uid)) return refuse("it " + NotOwnedText(here.st_uid));
  if (OthersMayWrite(current, here)) return refuse(OthersMayWriteText("other users may write to it", current, here));
  return true;
}

bool CheckTrustedItem(const std::string& path, const struct stat& st, std::string* error) {
  std::string why;
  if (!OwnedByUserOrRoot(st.st_uid))
    why = "it " + NotOwnedText(st.st_uid);
  else if (OthersMayWrite(path, st))
    why = OthersMayWriteText("other users may write to it", path, st);
  else
    return true;
  if (error) *error = "refusing " + path + ": " + why;
  errno = EPERM;
  return false;
}

}  // namespace pellix
