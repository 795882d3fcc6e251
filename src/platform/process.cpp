#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "platform/errors.hpp"

namespace quilldex {
namespace {

// Ctrl-C and Ctrl-\ must not stop a run half-way; a file-size limit must
// surface as a failed write, and a closed console pipe must only lose bytes.
constexpr std::array<int, 4> guardedSignals{SIGINT, SIGQUIT, SIGXFSZ, SIGPIPE};
// Global, both, because the settings outlive every frame of the run that changed them.
std::array<struct sigaction, guardedSignals.size()> savedActions;
bool breakIgnored = false;

// The one cleanup list: global because the failure path reaches it from any
// depth of the run, with no context passed down.
ExitCleanup* newestCleanup = nullptr;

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

void claimStandardStreams() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1) continue;
    int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) endProcess(1);
    if (opened != descriptor) {
      ::dup2(opened, descriptor);
      ::close(opened);
    }
  }
}

void ignoreBreak() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (std::size_t i = 0; i < guardedSignals.size(); ++i) {
    ::sigaction(guardedSignals[i], &ignore, &savedActions[i]);
  }
  breakIgnored = true;
}

void restoreBreak() {
  if (!breakIgnored) return;
  for (std::size_t i = 0; i < guardedSignals.size(); ++i) {
    ::sigaction(guardedSignals[i], &savedActions[i], nullptr);
  }
  breakIgnored = false;
}

ExitCleanup::ExitCleanup(Finish finish) noexcept : finish_(finish), older_(newestCleanup) {
  if (older_ != nullptr) older_->newer_ = this;
  newestCleanup = this;
}

// A copy (or a move) is a new holder of its own and registers as one.
ExitCleanup::ExitCleanup(const ExitCleanup& other) noexcept : ExitCleanup(other.finish_) {}

ExitCleanup::~ExitCleanup() {
  if (newer_ != nullptr) newer_->older_ = older_;
  if (older_ != nullptr) older_->newer_ = newer_;
  if (newestCleanup == this) newestCleanup = older_;
}

void runExitCleanups() noexcept {
  for (ExitCleanup* cleanup = newestCleanup; cleanup != nullptr; cleanup = cleanup->older_) {
    cleanup->finish_(*cleanup);
  }
}

void actAsOwner(Owner owner, CallSite site) {
  if (::geteuid() != 0 || owner.user == 0) return;
  Identity identity = identityOf(owner);
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0) {
    failOnSystemError(errno, Operation::takeIdentity, site);
  }
  // The group first: once the user is no longer root, it could not be changed.
  if (::setgid(identity.group) != 0) failOnSystemError(errno, Operation::takeIdentity, site);
  if (::setuid(identity.user) != 0) failOnSystemError(errno, Operation::takeIdentity, site);
  if (!holdsOnly(identity) || ::setuid(0) == 0) {
    failOnSystemError(EPERM, Operation::takeIdentity, site);
  }
}

void endProcess(int status) { ::_exit(status); }

}  // namespace quilldex
