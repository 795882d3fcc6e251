#pragma once

// Leases: how the run learns of another process's open of a file it works on.
//
// LeasedFile is the file the run reads, through a descriptor of its own, and the
// read lease on it wherever one can be had. Another process that opens the file
// to write, or truncates it, breaks the lease, and the kernel tells the process
// by a signal. A thread of the process waits for that signal: until holdLease it
// lets go of the lease at once, so that the writer goes on against the file as
// it is and the run learns that it must carry what that writer writes; from
// holdLease on the writer waits until the run lets it through. The run lets
// writers through again after the trade of names, and takes the lease anew to
// learn when no writer has the file open any more: the kernel refuses a read
// lease exactly while a process has the file open for writing, even one that an
// on-access scanner still holds in its open, and grants it whatever readers
// there are, the run's own other descriptors of the file among them.
//
// ExclusiveLease is a write lease on a file the run writes: granted only while
// no other process has the file open at all, and held on a break, so that an
// open by another waits until the run's few writes are in.
//
// A run leases one file to read at a time: the signal is the process's, so the
// state it shares with the run is too. While a lease is held, Ctrl-Z and the
// terminal's other stops are ignored, since the thread would stop with the run
// and leave the writer waiting.

#include <chrono>
#include <utility>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/errors.hpp"

namespace quilldex {

// How long a run waits for another process to close a file that it has open
// for writing, before it steps aside: a host holds the file for one post or
// one mark, a few milliseconds at the most, and an SMB client that keeps its
// handle for a few writes, some hundred.
inline constexpr std::chrono::milliseconds writerWait{2'000};
// Where a file has no name left, nothing but this run will ever read it: its
// writers are waited for this long, far longer than a post takes and than any
// hold by a scanner, and less than the 90 s that systemd gives a stopped
// service.
inline constexpr std::chrono::milliseconds unnamedWriterWait{60'000};

// Why a file was read without a lease.
enum class NoLease {
  none,
  notOwner,    // the run's user neither owns the file nor has CAP_LEASE
  fileSystem,  // the file system grants none
  noThread,    // no thread could be started to answer a break
};

class LeasedFile {
 public:
  LeasedFile() = default;
  // Not yet leased: the descriptor is this object's before the lease is
  // tried, so that a failed run's way out closes it either way.
  explicit LeasedFile(Descriptor file) : file_(std::move(file)) {}
  LeasedFile(LeasedFile&&) = default;
  LeasedFile& operator=(LeasedFile&&) = default;

  // Leases the file where it can, starting the thread that answers a break.
  // None is taken on a file open for writing too (one the run has just
  // created holds no message), nor where the run may not lease it, the file
  // system has no leases or no thread can be started. A file that another
  // process has open for writing is waited for, up to `most`, and then ends
  // the run as a file in use; so does a stop asked for meanwhile.
  void takeLease(std::chrono::milliseconds most, CallSite site);

  int descriptor() const { return file_.get(); }
  // False where no lease could be had: only looks at the file tell of a writer.
  bool leasable() const { return leasable_; }
  NoLease whyNoLease() const { return noLease_; }

  // True while the lease is held and no break has come since the look that
  // counted `seen` breaks; true where no lease can be had.
  bool leaseHeldSince(unsigned seen) const;
  // From here on a writer's open waits until the run lets it through.
  void holdLease() const;
  void releaseLease() noexcept;
  // Releases the lease and ends the run as for a file that another is changing,
  // the one `subject` names, met at `operation`.
  [[noreturn]] void stepAside(Operation operation, const Subject& subject, CallSite site);
  // Releases the lease and ends the run as for a file that a writer keeps
  // open, the one `subject` names; or as asked, where a stop ended the wait.
  [[noreturn]] void stepAsideForWriter(const Subject& subject, CallSite site);

  // For the file after the trade of names.

  // From here on a break releases the lease at once, and a writer that waits
  // on it now goes on.
  void letWritersThrough() noexcept;
  // Breaks seen since the lease was first taken, by the thread or by the run
  // itself: a count, to tell whether another came since an earlier look.
  unsigned breaks() const;
  // Takes the lease anew once no process has the file open for writing; a
  // break found pending meanwhile is let through and counted. False when one
  // still has it open after `most`, or once a stop is asked for. True at once
  // where no lease can be had.
  bool awaitNoWriter(std::chrono::milliseconds most, const Subject& subject, CallSite site);
  // Releases the lease; true when no break came between the look that counted
  // `seen` breaks and the release. Every break before the release has been
  // counted by the time it returns.
  bool releaseQuiet(unsigned seen) noexcept;

  // Releases the lease and closes the file; returns the close's error, or 0.
  int close() noexcept;

 private:
  Descriptor file_{};
  bool leased_ = false;
  bool leasable_ = false;
  NoLease noLease_ = NoLease::none;
  // The thread's count of breaks when this file was leased, and those the run
  // found pending itself.
  unsigned breaksBefore_ = 0;
  unsigned ownBreaks_ = 0;
};

// A sleep of `length` from now, in short relative steps, since a clock read
// here may be a faked one (faketime) that never reaches a deadline.
void sleepFor(std::chrono::nanoseconds length);

// A write lease on a file the run has open for writing, released with the object.
class ExclusiveLease {
 public:
  explicit ExclusiveLease(int descriptor) : descriptor_(descriptor) {}
  ~ExclusiveLease();
  ExclusiveLease(const ExclusiveLease&) = delete;
  ExclusiveLease& operator=(const ExclusiveLease&) = delete;

  // Waits until no other process has the file open and takes the lease; false
  // when one still has it open after `most`. True, holding nothing, where no
  // lease can be had.
  bool await(std::chrono::milliseconds most, const Subject& subject, CallSite site);

 private:
  int descriptor_;
  bool held_ = false;
};

}  // namespace quilldex
