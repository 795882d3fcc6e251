#pragma once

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
