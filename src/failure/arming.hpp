#pragma once

#include <string_view>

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

// Ends the run with the report for a hardware-level failure, and the
// explanation on standard error; never asks the user.
[[noreturn]] void criticalErrorHandler(CriticalError error, std::string_view explanation,
                                       CallSite site);

}  // namespace quilldex
