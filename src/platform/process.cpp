#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

// The stop signals the run watches, and the one that came first: global, as
// the signals are the process's.
sigset_t stopRequests{};
int requestedStop = 0;

// Straight from the kernel: a library that fakes the time of day (faketime)
// fakes this clock too, and would freeze every bound with its fixed time.
std::chrono::nanoseconds monotonicNow() noexcept {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void takeStopRequest(std::chrono::nanoseconds wait) noexcept {
  if (requestedStop != 0) return;
  timespec length{static_cast<time_t>(wait.count() / 1'000'000'000),
                  static_cast<long>(wait.count() % 1'000'000'000)};
  int signal;
  while ((signal = ::sigtimedwait(&stopRequests, nullptr, &length)) < 0 && errno == EINTR) {
  }
  if (signal > 0) requestedStop = signal;
}

}  // namespace

Deadline::Deadline(std::chrono::nanoseconds fromNow) noexcept : at_(monotonicNow() + fromNow) {}

bool Deadline::passed() const noexcept { return monotonicNow() >= at_; }

void watchStopRequests() noexcept {
  sigemptyset(&stopRequests);
  for (int signal : {SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&stopRequests, signal);
    }
  }
  // Blocked before any thread starts, so that no thread is ended by them.
  ::pthread_sigmask(SIG_BLOCK, &stopRequests, nullptr);
}

int stopRequested() noexcept {
  takeStopRequest(std::chrono::nanoseconds(0));
  return requestedStop;
}

void sleepUnlessStopped(std::chrono::nanoseconds length) noexcept { takeStopRequest(length); }

void allowStopSignals() noexcept { ::pthread_sigmask(SIG_UNBLOCK, &stopRequests, nullptr); }

void holdStopSignals() noexcept { ::pthread_sigmask(SIG_BLOCK, &stopRequests, nullptr); }

namespace {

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
