#include "failure/report.hpp"

#include <array>
#include <string_view>

#include "failure/arming.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

namespace quilldex {
namespace {

// The source files that call failing operations, by the number that a
// failure location carries before its colon.
struct SourceUnit {
  std::string_view path;
  unsigned number;
};

constexpr std::array<SourceUnit, 4> sourceUnits{{
    {"src/driver/settings.cpp", 0x0102},
    {"src/maintenance/workfile.cpp", 0x0202},
    {"src/maintenance/pack.cpp", 0x0203},
    {"src/maintenance/notice.cpp", 0x0204},
}};

unsigned unitNumber(std::string_view fileName) {
  for (const SourceUnit& unit : sourceUnits) {
    if (fileName.ends_with(unit.path)) return unit.number;
  }
  return 0;
}

void appendHex4(std::string& text, unsigned value) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
}

// Global because a failure while the files are closed below re-enters failRun.
bool failing = false;

}  // namespace

std::string failureLocation(const CallSite& site) {
  std::string location;
  appendHex4(location, unitNumber(site.file_name()));
  location += ':';
  appendHex4(location, site.line() & 0xFFFF);
  return location;
}

void failRun(RunError code, std::string_view explanation, CallSite site, int status) {
  // A failure while closing the files below must not start the report again.
  if (failing) endProcess(exitNotMaintained);
  failing = true;

  setLinePriority(LinePriority::error);

  // What the run made is gone before the report says it failed.
  runExitCleanups();

  std::string report = "\r\n";
  report += messageText(code);
  report += " in module ";
  report += moduleName;
  report += " at address ";
  report += failureLocation(site);
  report += "\r\n";
  writeConsole(report);
  printDiagnostic(explanation, LinePriority::error);

  // Whoever asked the run to stop is not there to press a key.
  if (interactiveConsole && stopRequested() == 0) {
    writeConsole("\r\nHit any key to return to system");
    waitForKey();
    writeConsole("\r\n");
  }
  disarmFailureHandling();
  endProcess(status);
}

void stopRun(int signal, std::string_view explanation) {
  if (failing) endProcess(exitNotMaintained);
  failing = true;
  setLinePriority(LinePriority::error);
  runExitCleanups();
  // Ends a line that the count was still to complete.
  if (consoleLineOpen()) writeConsole("\r\n");
  printDiagnostic(explanation, LinePriority::warning);
  disarmFailureHandling();
  endProcess(128 + signal);
}

}  // namespace quilldex
