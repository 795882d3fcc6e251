#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>

namespace quilldex {
namespace {

// Signals ignored for a while, and what they did before.
template <std::size_t count>
struct IgnoredSignals {
  std::array<int, count> numbers;
  std::array<struct sigaction, count> saved{};
  bool ignored = false;

  void ignore() noexcept {
    if (ignored) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < count; ++i) ::sigaction(numbers[i], &ignore, &saved[i]);
    ignored = true;
  }

  void restore() noexcept {
    if (!ignored) return;
    for (std::size_t i = 0; i < count; ++i) ::sigaction(numbers[i], &saved[i], nullptr);
    ignored = false;
  }
};

// Both global, because the settings outlive every frame of the run that
// changed them. Ctrl-C and Ctrl-\ must not stop a run half-way; a file-size
// limit must surface as a failed write, and a closed console pipe must only
// lose bytes.
IgnoredSignals<4> breakSignals{{SIGINT, SIGQUIT, SIGXFSZ, SIGPIPE}};
// Ctrl-Z, and a background run's read or write on its terminal.
IgnoredSignals<3> stopSignals{{SIGTSTP, SIGTTIN, SIGTTOU}};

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

void ignoreBreak() { breakSignals.ignore(); }

void restoreBreak() { breakSignals.restore(); }

void ignoreStops() noexcept { stopSignals.ignore(); }

void restoreStops() noexcept { stopSignals.restore(); }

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
