#include "platform/lease.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "platform/process.hpp"

namespace quilldex {
namespace {

// How often a wait for a file's other opens looks again.
constexpr std::chrono::milliseconds openWaitStep{1};

// The lease's state, shared with the thread that answers its break: global
// because the kernel reports the break by a signal to the process, and so to
// no one object.
struct LeaseWatch {
  std::mutex mutex;
  std::condition_variable marked;
  bool watching = false;
  unsigned breaks = 0;
  int leased = -1;
  // The leased descriptor while a break releases it at once; -1 while held on.
  int stepAsideFrom = -1;
  // Markers the run sent itself that the thread has taken.
  unsigned markers = 0;
};
LeaseWatch leaseWatch;

// The break's signal, chosen by F_SETSIG for every leased descriptor: a
// real-time one, since a second SIGIO that comes while one is pending is lost,
// and with it the break of the other file.
int breakSignal() { return SIGRTMIN; }

// The run's marker behind every break signal: pending signals are taken lowest
// number first, and this one's is above the break's.
int markerSignal() { return SIGRTMIN + 1; }

// SIGIO too: the kernel sends it in place of the break's signal where the
// queue of real-time signals is full.
sigset_t watchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGIO);
  sigaddset(&signals, breakSignal());
  sigaddset(&signals, markerSignal());
  return signals;
}

// Waits for the break's signal on a thread of its own, so that the writer's
// open goes on at once even while the run waits for the disk. It lives to the
// end of the process, which alone receives the signal.
extern "C" void* answerLeaseBreaks(void*) {
  sigset_t signals = watchedSignals();
  for (;;) {
    siginfo_t signal;
    int number = ::sigwaitinfo(&signals, &signal);
    if (number < 0) continue;
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    if (number == markerSignal()) {
      if (signal.si_code == SI_QUEUE && signal.si_pid == ::getpid()) {
        ++leaseWatch.markers;
        leaseWatch.marked.notify_all();
      }
      continue;
    }
    // The break's signal names its descriptor; a plain SIGIO names none and may
    // be the leased file's, taken for a break: a round more at the worst.
    bool named = number == breakSignal() && signal.si_code == POLL_MSG;
    if (named ? signal.si_fd != leaseWatch.leased : number != SIGIO) continue;
    ++leaseWatch.breaks;
    if (leaseWatch.stepAsideFrom >= 0) ::fcntl(leaseWatch.stepAsideFrom, F_SETLEASE, F_UNLCK);
  }
}

// Blocks the signals in the run's thread, and so in the watching thread, which
// alone waits for them, before any lease can send one: unblocked, SIGIO would
// end the process. False where no thread can be started (a process limit): a
// lease that nobody answers would hold a writer's open for the kernel's whole
// break time, so the run goes without one, as where none can be had.
bool startWatching() noexcept {
  {
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    if (leaseWatch.watching) return true;
  }
  sigset_t signals = watchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  pthread_t watcher;
  if (::pthread_create(&watcher, nullptr, answerLeaseBreaks, nullptr) != 0) return false;
  ::pthread_detach(watcher);
  std::lock_guard<std::mutex> lock(leaseWatch.mutex);
  leaseWatch.watching = true;
  return true;
}

// Returns once the watching thread has taken every signal sent to the process
// before this call.
void awaitSignalsTaken() noexcept {
  std::unique_lock<std::mutex> lock(leaseWatch.mutex);
  if (!leaseWatch.watching) return;
  unsigned before = leaseWatch.markers;
  lock.unlock();
  // Refused only where the process has too many signals queued: it tries again.
  while (::sigqueue(::getpid(), markerSignal(), sigval{}) != 0) sleepFor(openWaitStep);
  lock.lock();
  leaseWatch.marked.wait(lock, [before] { return leaseWatch.markers != before; });
}

// No lease on this file system, or none for this user.
bool noLeaseHere(int error) { return error == EACCES || error == EINVAL || error == ENOLCK; }

}  // namespace

void LeasedFile::takeLease(std::chrono::milliseconds most, CallSite site) {
  int descriptor = file_.get();
  // The file itself, just opened by its name.
  const Subject subject{descriptor, ""};
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  // A file this run has just created is open for writing too, and holds no message.
  if ((flags & O_ACCMODE) != O_RDONLY) return;
  if (!startWatching()) {
    noLease_ = NoLease::noThread;
    return;
  }
  // With a signal set, the break's signal carries the descriptor.
  if (::fcntl(descriptor, F_SETSIG, breakSignal()) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, subject, site);
  }
  {
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    leaseWatch.leased = descriptor;
    leaseWatch.stepAsideFrom = descriptor;
    breaksBefore_ = leaseWatch.breaks;
  }
  // Ignored first, so that no stop falls between the lease and the ignoring.
  ignoreStops();
  if (::fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
    leased_ = true;
    leasable_ = true;
    return;
  }
  int error = errno;
  restoreStops();
  {
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    leaseWatch.stepAsideFrom = -1;
  }
  // Neither the file's owner nor allowed to lease, or no leases on this file
  // system: the looks at the file stand alone.
  if (noLeaseHere(error)) {
    noLease_ = error == EACCES ? NoLease::notOwner : NoLease::fileSystem;
    return;
  }
  if (error != EAGAIN) failOnSystemError(error, Operation::lease, subject, site);
  // Another process has the file open for writing: a host that posts holds it
  // for a moment.
  leasable_ = true;
  ignoreStops();
  if (!awaitNoWriter(most, subject, site)) stepAsideForWriter(subject, site);
}

bool LeasedFile::leaseHeldSince(unsigned seen) const {
  if (!leasable_) return true;
  if (!leased_ || breaks() != seen) return false;
  // A look that fails counts as a break, as in the waits: the run looks again.
  return ::fcntl(file_.get(), F_GETLEASE) == F_RDLCK;
}

void LeasedFile::holdLease() const {
  std::lock_guard<std::mutex> lock(leaseWatch.mutex);
  leaseWatch.stepAsideFrom = -1;
}

void LeasedFile::releaseLease() noexcept {
  if (!leased_) return;
  std::lock_guard<std::mutex> lock(leaseWatch.mutex);
  leaseWatch.stepAsideFrom = -1;
  // Released already where a break stepped aside.
  ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
  leased_ = false;
  restoreStops();
}

void LeasedFile::stepAside(Operation operation, const Subject& subject, CallSite site) {
  releaseLease();
  failOnChangedFile(operation, subject, site);
}

void LeasedFile::stepAsideForWriter(const Subject& subject, CallSite site) {
  releaseLease();
  // Ignored for the wait also where no lease was had yet.
  restoreStops();
  stopIfRequested(subject);
  failOnSystemError(EAGAIN, Operation::lease, subject, site);
}

void LeasedFile::letWritersThrough() noexcept {
  if (!leased_) return;
  std::lock_guard<std::mutex> lock(leaseWatch.mutex);
  // Let through already: a break since then was released and counted by the thread.
  if (leaseWatch.stepAsideFrom == file_.get()) return;
  leaseWatch.stepAsideFrom = file_.get();
  // A writer that came while the lease was held on waits in its open.
  if (::fcntl(file_.get(), F_GETLEASE) != F_RDLCK) {
    ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
    ++ownBreaks_;
  }
}

unsigned LeasedFile::breaks() const {
  std::lock_guard<std::mutex> lock(leaseWatch.mutex);
  return leaseWatch.breaks - breaksBefore_ + ownBreaks_;
}

bool LeasedFile::awaitNoWriter(std::chrono::milliseconds most, const Subject& subject,
                               CallSite site) {
  if (!leasable_) return true;
  Deadline deadline(most);
  for (;;) {
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(leaseWatch.mutex);
      // A break that the thread has not answered yet, if it is slow to run.
      if (leased_ && ::fcntl(file_.get(), F_GETLEASE) != F_RDLCK) {
        ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
        leased_ = false;
        ++ownBreaks_;
      }
      // A release resets the signal that F_SETSIG chose: the break of a lease
      // taken anew would come as a plain SIGIO, which names no descriptor.
      ::fcntl(file_.get(), F_SETSIG, breakSignal());
      // Also a lease still held: the kernel looks for writers again.
      if (::fcntl(file_.get(), F_SETLEASE, F_RDLCK) == 0) {
        leased_ = true;
        leaseWatch.stepAsideFrom = file_.get();
        return true;
      }
      error = errno;
    }
    if (noLeaseHere(error)) return true;
    if (error != EAGAIN) failOnSystemError(error, Operation::lease, subject, site);
    if (deadline.passed() || stopRequested() != 0) return false;
    sleepFor(openWaitStep);
  }
}

bool LeasedFile::releaseQuiet(unsigned seen) noexcept {
  if (!leasable_) return true;
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    leaseWatch.stepAsideFrom = -1;
    if (leased_) {
      pending = ::fcntl(file_.get(), F_GETLEASE) != F_RDLCK;
      ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
      leased_ = false;
    }
    if (pending) ++ownBreaks_;
  }
  // A break before the release signalled the process before the release
  // returned: the thread has counted it once it takes the marker sent now.
  awaitSignalsTaken();
  bool quiet = !pending && breaks() == seen;
  if (quiet) restoreStops();
  return quiet;
}

void sleepFor(std::chrono::nanoseconds length) {
  struct timespec left {
    static_cast<time_t>(length.count() / 1'000'000'000),
        static_cast<long>(length.count() % 1'000'000'000)
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int LeasedFile::close() noexcept {
  releaseLease();
  return closeChecked(file_);
}

ExclusiveLease::~ExclusiveLease() {
  if (held_) ::fcntl(descriptor_, F_SETLEASE, F_UNLCK);
}

bool ExclusiveLease::await(std::chrono::milliseconds most, const Subject& subject, CallSite site) {
  // Without the thread the break's signal stays blocked all the same, and the
  // writes need no answer to it.
  startWatching();
  ignoreStops();
  // Its break, named, is told from the read lease's; a plain SIGIO would be
  // taken for one. Set anew for each: a release resets it.
  if (::fcntl(descriptor_, F_SETSIG, breakSignal()) != 0) {
    failOnSystemError(errno, Operation::lease, subject, site);
  }
  Deadline deadline(most);
  for (;;) {
    if (::fcntl(descriptor_, F_SETLEASE, F_WRLCK) == 0) {
      held_ = true;
      return true;
    }
    int error = errno;
    if (noLeaseHere(error)) return true;
    if (error != EAGAIN) failOnSystemError(error, Operation::lease, subject, site);
    if (deadline.passed()) return false;
    sleepFor(openWaitStep);
  }
}

}  // namespace quilldex
