// Groups of this machine's user and group databases that tests give their files to,
// to see which group-writable files the system trusts: this user's private group,
// a group that is another account's primary group, a group that lists another member.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace pellix_test {

// This user's primary group when it is private: no member listed but this user, and
// no other account has it as its primary group (as a login on Debian gets it).
inline std::optional<gid_t> OwnPrivateGroup() {
  const struct passwd* me = getpwuid(geteuid());
  if (!me) return std::nullopt;
  const std::string name = me->pw_name;
  const gid_t gid = me->pw_gid;
  const struct group* gr = getgrgid(gid);
  if (!gr) return std::nullopt;
  for (char** member = gr->gr_mem; *member; ++member)
    if (name != *member) return std::nullopt;
  std::optional<gid_t> found = gid;
  setpwent();
  while (const struct passwd* pw = getpwent())
    if (pw->pw_gid == gid && pw->pw_uid != geteuid()) found.reset();
  endpwent();
  return found;
}

// A group other than this user's primary group that is another account's primary group.
inline std::optional<gid_t> GroupOfAnotherAccount() {
  const struct passwd* me = getpwuid(geteuid());
  const gid_t mine = me ? me->pw_gid : gid_t(-1);
  std::optional<gid_t> found;
  setpwent();
  while (const struct passwd* pw = getpwent())
    if (!found && pw->pw_uid != geteuid() && pw->pw_gid != mine && getgrgid(pw->pw_gid)) found = pw->pw_gid;
  endpwent();
  return found;
}

// Whether this process may give its own files to the group: root to any group, anyone
// else only to a group it is in.
inline bool MayGiveToGroup(gid_t gid) {
  if (geteuid() == 0 || getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// A group other than this user's primary group whose entry lists a member other than
// this user; one this process may give its files to (MayGiveToGroup) when there is one.
inline std::optional<gid_t> GroupListingAnotherMember() {
  const struct passwd* me = getpwuid(geteuid());
  const std::string name = me ? me->pw_name : "";
  const gid_t mine = me ? me->pw_gid : gid_t(-1);
  std::optional<gid_t> found;
  setgrent();
  while (const struct group* gr = getgrent()) {
    if (gr->gr_gid == mine || (found && MayGiveToGroup(*found))) continue;
    for (char** member = gr->gr_mem; *member; ++member)
      if (name != *member) {
        if (!found || MayGiveToGroup(gr->gr_gid)) found = gr->gr_gid;
        break;
      }
  }
  endgrent();
  return found;
}

}  // namespace pellix_test
