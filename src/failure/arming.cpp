#include "failure/arming.hpp"

#include "failure/report.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

namespace quilldex {

// Fixed once when the run is armed; global because failRun takes no context.
bool interactiveConsole = false;

void armFailureHandling() {
  interactiveConsole = consoleIsInteractive();
  ignoreBreak();
  watchStopRequests();
}

void disarmFailureHandling() { restoreBreak(); }

void criticalErrorHandler(CriticalError error, std::string_view explanation, CallSite site) {
  switch (error) {
    // Another program holds the file, and the run changed nothing: worth a later try.
    case CriticalError::SharingViolation:
      failRun(RunError::PermissionDenied, explanation, site, exitInUse);
    case CriticalError::WriteProtected: failRun(RunError::PermissionDenied, explanation, site);
    case CriticalError::UnknownUnit: failRun(RunError::DeviceUnavailable, explanation, site);
    case CriticalError::WriteFault: failRun(RunError::DeviceFault, explanation, site);
    case CriticalError::DriveNotReady: failRun(RunError::DiskNotReady, explanation, site);
    case CriticalError::UnknownMedia: failRun(RunError::DiskMediaError, explanation, site);
    case CriticalError::Other: break;
  }
  failRun(RunError::DeviceIoError, explanation, site);
}

}  // namespace quilldex
