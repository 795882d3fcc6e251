#include "platform/owner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/console.hpp"
#include "platform/descriptor.hpp"
#include "platform/errors.hpp"

namespace quilldex {
namespace {

struct Identity {
  uid_t user;
  gid_t group;
  std::vector<gid_t> groups;  // sorted
};

// initgroups in its two steps, so that the groups set are the groups checked:
// the passwd database's for a user it knows, else the owner's group alone.
Identity identityOf(Owner owner) {
  const passwd* known = ::getpwuid(owner.user);
  if (known == nullptr) return {owner.user, owner.group, {}};
  Identity identity{owner.user, known->pw_gid, std::vector<gid_t>(16)};
  int count = static_cast<int>(identity.groups.size());
  while (::getgrouplist(known->pw_name, identity.group, identity.groups.data(), &count) < 0) {
    count = std::max(count, static_cast<int>(identity.groups.size()) * 2);
    identity.groups.resize(static_cast<std::size_t>(count));
  }
  identity.groups.resize(static_cast<std::size_t>(count));
  std::ranges::sort(identity.groups);
  return identity;
}

// Checked, not trusted: every id, the saved ones too, and every group.
bool holdsOnly(const Identity& identity) {
  uid_t real, effective, saved;
  gid_t realGroup, effectiveGroup, savedGroup;
  if (::getresuid(&real, &effective, &saved) != 0 ||
      ::getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  std::ranges::sort(groups);
  return real == identity.user && effective == identity.user && saved == identity.user &&
         realGroup == identity.group && effectiveGroup == identity.group &&
         savedGroup == identity.group && groups == identity.groups;
}

}  // namespace

unsigned currentUserId() { return ::geteuid(); }

bool mayWrite(unsigned user, const FileIdentity& file) {
  if (user == 0) return true;
  if (user == file.owner) return (file.mode & 0200) != 0;
  if ((file.mode & 0002) != 0) return true;
  if ((file.mode & 0020) == 0) return false;
  const passwd* known = ::getpwuid(user);
  if (known == nullptr) return false;
  Identity identity = identityOf(Owner{user, known->pw_gid, {}});
  return identity.group == file.group ||
         std::ranges::binary_search(identity.groups, static_cast<gid_t>(file.group));
}

std::string userName(unsigned user) {
  const passwd* known = ::getpwuid(user);
  if (known == nullptr) return "user " + std::to_string(user);
  return "user " + showName(known->pw_name) + " (" + std::to_string(user) + ")";
}

Owner ownerOf(int directory, CallSite site) {
  struct stat status;
  if (::fstat(directory, &status) != 0) {
    failOnSystemError(errno, Operation::openDirectory, {directory, ""}, site);
  }
  return {status.st_uid, status.st_gid, {directory, ""}};
}

Owner currentDirectoryOwner(CallSite site) {
  // Through a descriptor: the name "." is not looked up again for its owner.
  Descriptor here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here.isOpen()) failOnSystemError(errno, Operation::openDirectory, {AT_FDCWD, "."}, site);
  Owner owner = ownerOf(here.get(), site);
  // The descriptor closes on the way out; the directory is still the current one.
  owner.of = {AT_FDCWD, "."};
  return owner;
}

void actAsOwner(Owner owner, CallSite site) {
  if (::geteuid() != 0 || owner.user == 0) return;
  Identity identity = identityOf(owner);
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0) {
    failOnSystemError(errno, Operation::takeIdentity, owner.of, site);
  }
  // The group first: once the user is no longer root, it could not be changed.
  if (::setgid(identity.group) != 0) {
    failOnSystemError(errno, Operation::takeIdentity, owner.of, site);
  }
  if (::setuid(identity.user) != 0)
    failOnSystemError(errno, Operation::takeIdentity, owner.of, site);
  if (!holdsOnly(identity) || ::setuid(0) == 0) {
    failOnSystemError(identityNotTaken, Operation::takeIdentity, owner.of, site);
  }
}

}  // namespace quilldex
