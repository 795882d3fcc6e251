#pragma once

#include "failure/run_error.hpp"

namespace quilldex {

// The hardware-level failures a file operation can meet.
enum class CriticalError {
  WriteProtected,
  UnknownUnit,
  WriteFault,
  DriveNotReady,
  UnknownMedia,
  SharingViolation,
  Other,
};

extern bool interactiveConsole;

void armFailureHandling();
void disarmFailureHandling();

// Ends the run with the report for a hardware-level failure; never asks the user.
[[noreturn]] void criticalErrorHandler(CriticalError error, CallSite site);

}  // namespace quilldex
