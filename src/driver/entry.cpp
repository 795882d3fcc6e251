#include "driver/entry.hpp"

#include "driver/command.hpp"
#include "driver/settings.hpp"
#include "failure/arming.hpp"
#include "identity.hpp"
#include "maintenance/notice.hpp"
#include "maintenance/pack.hpp"
#include "maintenance/workfile.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

namespace quilldex {
namespace {

void printBanner() {
  printLine("");
  printLine(std::string(programName) + " " + versionText + " Telegard 2.7 Shortmsg Utility");
  printLine(std::string("Written by ") + authorText + "  " + releaseDateText);
  printLine("");
}

// The package's version, for scripts and bug reports, which the banner's DOS
// version does not tell; LF alone, so that $(quilldex --version) holds no CR.
[[noreturn]] void printVersion() {
  printText("quilldex " QUILLDEX_PACKAGE_VERSION "\n");
  endRun();
}

[[noreturn]] void answerUnknownCommand(ShortMessageFiles& files, const std::string& argument) {
  discardWorkFile(files);
  setLinePriority(LinePriority::error);
  printLine("\xFE " + argument + ": no such command : continue Help");
  // Also for a log that keeps standard error alone, as a cron line may; the
  // command itself is echoed above, in the console's own encoding.
  printDiagnostic("no such command; the commands are -P and -R, see quilldex --help",
                  LinePriority::error);
  setLinePriority(LinePriority::info);
  printLine("");
  printHelp(exitUnknownCommand);
}

}  // namespace

void runUtility(const std::string& commandTail) {
  armFailureHandling();
  if (asksForVersion(commandTail)) printVersion();
  printBanner();
  if (asksForHelp(commandTail)) printHelp();
  std::string argument = formCommandArgument(commandTail);

  std::string dataPath = lookupDataPath();
  ShortMessageFiles files = prepareWorkFile(dataPath);
  if (argument == "-R") {
    rebuildShortMessages(files);
  } else if (argument == "-P") {
    packShortMessages(files);
  } else {
    answerUnknownCommand(files, argument);
  }
  printLine(" \xFE Exit Normal");
  endRun();
}

void printHelp(int status) {
  printLine(" syntax: QUILLDEX -<command>");
  printLine("");
  printLine("           -R = Rebuild Shortmsg file     -P = Pack Shortmsg file");
  printLine("");
  endRun(status);
}

void endRun(int status) {
  disarmFailureHandling();
  endProcess(status);
}

}  // namespace quilldex
