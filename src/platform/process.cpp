#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

ExitCleanup::ExitCleanup() noexcept : older_(newestCleanup) {
  if (older_ != nullptr) older_->newer_ = this;
  newestCleanup = this;
}

// A copy (or a move) is a new holder of its own and registers as one.
ExitCleanup::ExitCleanup(const ExitCleanup&) noexcept : ExitCleanup() {}

ExitCleanup::~ExitCleanup() {
  if (newer_ != nullptr) newer_->older_ = older_;
  if (older_ != nullptr) older_->newer_ = newer_;
  if (newestCleanup == this) newestCleanup = older_;
}

void runExitCleanups() noexcept {
  for (ExitCleanup* cleanup = newestCleanup; cleanup != nullptr; cleanup = cleanup->older_) {
    cleanup->cleanUp();
  }
}

void discardRunOutput(CallSite site) {
  for (ExitCleanup* cleanup = newestCleanup; cleanup != nullptr; cleanup = cleanup->older_) {
    cleanup->discardOutput(site);
  }
}

void actAsOwner(Owner owner, CallSite site) {
  if (::geteuid() != 0 || owner.user == 0) return;
  uid_t user = owner.user;
  gid_t group = owner.group;
  int grouped;
  if (const passwd* known = ::getpwuid(user)) {
    group = known->pw_gid;
    grouped = ::initgroups(known->pw_name, group);
  } else {
    grouped = ::setgroups(0, nullptr);
  }
  if (grouped != 0) failOnSystemError(errno, Operation::takeIdentity, site);
  // The group first: once the user is no longer root, it could not be changed.
  if (::setgid(group) != 0) failOnSystemError(errno, Operation::takeIdentity, site);
  if (::setuid(user) != 0) failOnSystemError(errno, Operation::takeIdentity, site);
  // Checked, not trusted: every id, the saved ones too, and no way back to root.
  uid_t real, effective, saved;
  gid_t realGroup, effectiveGroup, savedGroup;
  if (::getresuid(&real, &effective, &saved) != 0 ||
      ::getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0) {
    failOnSystemError(errno, Operation::takeIdentity, site);
  }
  if (real != user || effective != user || saved != user || realGroup != group ||
      effectiveGroup != group || savedGroup != group || ::setuid(0) == 0) {
    failOnSystemError(EPERM, Operation::takeIdentity, site);
  }
}

void endProcess(int status) { ::_exit(status); }

}  // namespace quilldex
