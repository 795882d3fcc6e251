#pragma once

#include "failure/run_error.hpp"

namespace quilldex {

// Opens /dev/null on a closed standard descriptor, so that no file of the run
// can take its number and receive console bytes.
void claimStandardStreams();

// Break keys and the signals that would end a run are ignored until restored.
void ignoreBreak();
void restoreBreak();

// What a failed run must still finish on its way out. Whatever holds such work
// (an open file) derives from this for as long as it lives, and the failure
// path walks the list, newest first, without knowing what is on it.
class ExitCleanup {
 public:
  // On a failed run's way out: finishes what it holds, reporting nothing.
  virtual void cleanUp() noexcept = 0;
  // When the run's input changed under it, what the run made is worthless.
  virtual void discardOutput(CallSite) {}

 protected:
  ExitCleanup() noexcept;
  ExitCleanup(const ExitCleanup&) noexcept;
  ExitCleanup& operator=(const ExitCleanup&) noexcept { return *this; }
  ~ExitCleanup();

 private:
  friend void runExitCleanups() noexcept;
  friend void discardRunOutput(CallSite site);

  ExitCleanup* older_ = nullptr;
  ExitCleanup* newer_ = nullptr;
};

// Runs every registered cleanup once; for the failure path only.
void runExitCleanups() noexcept;
void discardRunOutput(CallSite site);

[[noreturn]] void endProcess(int status);

}  // namespace quilldex
