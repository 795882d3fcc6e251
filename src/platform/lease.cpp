#include "platform/lease.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/process.hpp"

namespace quilldex {
namespace {

// The lease's state, shared with the thread that answers its break: global
// because the kernel reports the break by a signal to the process, and so to
// no one object.
struct LeaseWatch {
  std::mutex mutex;
  bool broken = false;
  int leased = -1;
  // The leased descriptor while a break releases it at once; -1 once held on.
  int stepAsideFrom = -1;
};
LeaseWatch leaseWatch;

// Waits for the break's signal on a thread of its own, so that the writer's
// open goes on at once even while the run waits for the disk. It lives to the
// end of the process, which alone receives the signal.
extern "C" void* answerLeaseBreaks(void*) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGIO);
  for (;;) {
    siginfo_t signal;
    if (::sigwaitinfo(&signals, &signal) < 0) continue;
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    // The lease's own signal names its descriptor; any other SIGIO is no break.
    if (signal.si_code != POLL_MSG || signal.si_fd != leaseWatch.leased) continue;
    leaseWatch.broken = true;
    if (leaseWatch.stepAsideFrom >= 0) ::fcntl(leaseWatch.stepAsideFrom, F_SETLEASE, F_UNLCK);
  }
}

}  // namespace

void LeasedFile::takeLease(CallSite site) {
  int descriptor = file_.get();
  // The file itself, just opened by its name.
  const Subject subject{descriptor, ""};
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  // A file this run has just created is open for writing too, and holds no message.
  if ((flags & O_ACCMODE) != O_RDONLY) return;
  // Blocked here, and so in the watching thread, which alone waits for it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGIO);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  pthread_t watcher;
  // No thread to be had (a process limit): a lease that nobody answers would
  // hold a writer's open for the kernel's whole break time, so the run goes
  // without one, as where none can be had.
  if (::pthread_create(&watcher, nullptr, answerLeaseBreaks, nullptr) != 0) return;
  ::pthread_detach(watcher);
  // With a signal set, the break's signal carries the descriptor.
  if (::fcntl(descriptor, F_SETSIG, SIGIO) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, subject, site);
  }
  {
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    leaseWatch.leased = descriptor;
    leaseWatch.stepAsideFrom = descriptor;
  }
  // Ignored first, so that no stop falls between the lease and the ignoring.
  ignoreStops();
  if (::fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
    leased_ = true;
    return;
  }
  restoreStops();
  int error = errno;
  {
    std::lock_guard<std::mutex> lock(leaseWatch.mutex);
    leaseWatch.stepAsideFrom = -1;
  }
  // Neither the file's owner nor allowed to lease, or no leases on this file
  // system: the look before the replacement stands alone.
  if (error == EACCES || error == EINVAL || error == ENOLCK) return;
  // EAGAIN: another process has the file open for writing right now.
  failOnSystemError(error, Operation::lease, subject, site);
}

bool LeasedFile::leaseIntact(CallSite site) const {
  if (!leased_) return true;
  if (leaseBroken()) return false;
  // Also where the signal is lost: a lease being broken reads as none.
  int lease = ::fcntl(file_.get(), F_GETLEASE);
  if (lease < 0) failOnSystemError(errno, Operation::read, {file_.get(), ""}, site);
  return lease == F_RDLCK;
}

bool LeasedFile::leaseBroken() const {
  std::lock_guard<std::mutex> lock(leaseWatch.mutex);
  return leaseWatch.broken;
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

int LeasedFile::close() noexcept {
  releaseLease();
  return closeChecked(file_);
}

}  // namespace quilldex
