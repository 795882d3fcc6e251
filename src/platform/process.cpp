#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>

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

void endProcess(int status) { ::_exit(status); }

}  // namespace quilldex
