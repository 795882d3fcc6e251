#pragma once

// The file the run reads, through a descriptor that this object owns, and the
// read lease on it wherever one can be had. Another process that opens the file to write,
// or truncates it, breaks the lease, and the kernel tells the process by a
// signal. A thread of this object waits for that signal: until holdLease it
// lets go of the lease at once, so that the writer goes on against the file as
// it is and the run learns that it must not replace it; from holdLease on the
// writer waits until releaseLease. A run leases one file at most: the signal
// is the process's, so the state it shares with the run is too. While the
// lease is held, Ctrl-Z and the terminal's other stops are ignored, since the
// thread would stop with the run and leave the writer waiting.

#include <utility>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"

namespace quilldex {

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
  // system has no leases or no thread can be started; a file open elsewhere
  // for writing right now ends the run as a file in use.
  void takeLease(CallSite site);

  int descriptor() const { return file_.get(); }

  // False once another process has started to open the file for writing. Until
  // holdLease, its open then goes on at once against the file as it is.
  bool leaseIntact(CallSite site) const;
  // True once the break's signal has come; read without a call to the system,
  // for a wait that asks often.
  bool leaseBroken() const;
  // From here on a writer's open waits until releaseLease, so that the file it
  // writes into is settled first.
  void holdLease() const;
  void releaseLease() noexcept;
  // Releases the lease and ends the run as for a file that another is changing,
  // the one `subject` names, met at `operation`.
  [[noreturn]] void stepAside(Operation operation, const Subject& subject, CallSite site);

  // Releases the lease and closes the file; returns the close's error, or 0.
  int close() noexcept;

 private:
  Descriptor file_{};
  bool leased_ = false;
};

}  // namespace quilldex
