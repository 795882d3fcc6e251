#pragma once

#include <chrono>

namespace quilldex {

// Opens /dev/null on a closed standard descriptor, so that no file of the run
// can take its number and receive console bytes.
void claimStandardStreams();

// Break keys and the signals that would end a run are ignored until restored.
void ignoreBreak();
void restoreBreak();

// Ctrl-Z, and a background run's read or write on its terminal, are ignored
// until restored: for as long as the run holds a lease, a stop would hold
// every writer's open with it. SIGSTOP cannot be ignored.
void ignoreStops() noexcept;
void restoreStops() noexcept;

// A point in time on a clock that only goes forward, and that a faked time of
// day (faketime) cannot stop or move: the end of every bounded wait of the run.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds fromNow) noexcept;
  bool passed() const noexcept;

 private:
  std::chrono::nanoseconds at_;
};

// SIGTERM and SIGHUP (a shutdown, systemctl stop, a closed terminal) ask the
// run to finish soon instead of ending it where it stands: from here on they
// are noted, and the run looks for them between its steps. One that whoever
// started the run ignores stays ignored.
void watchStopRequests() noexcept;
// The signal that asked the run to stop, or 0.
int stopRequested() noexcept;
// Sleeps for `length`, or less once a stop is asked for.
void sleepUnlessStopped(std::chrono::nanoseconds length) noexcept;
// For a wait that must be ended by the signals themselves: the key prompt.
void allowStopSignals() noexcept;
void holdStopSignals() noexcept;

// What a failed run must still finish on its way out. Whatever holds such work
// (an open file) derives from this for as long as it lives, and the failure
// path walks the list, newest first, without knowing what is on it. The list
// takes an object when this base is constructed, so a holder names it as its
// last base, after the members the cleanup touches.
class ExitCleanup {
 protected:
  // On a failed run's way out, before the report: finishes what the holder
  // holds, reporting nothing. A plain function, so that the failure path calls
  // no virtual member of an object that is half made or out of descriptors.
  using Finish = void (*)(ExitCleanup&) noexcept;

  explicit ExitCleanup(Finish finish) noexcept;
  ExitCleanup(const ExitCleanup&) noexcept;
  ExitCleanup& operator=(const ExitCleanup&) noexcept { return *this; }
  ~ExitCleanup();

 private:
  friend void runExitCleanups() noexcept;

  Finish finish_;
  ExitCleanup* older_ = nullptr;
  ExitCleanup* newer_ = nullptr;
};

// Runs every registered cleanup once; for the failure path only.
void runExitCleanups() noexcept;

[[noreturn]] void endProcess(int status);

}  // namespace quilldex
