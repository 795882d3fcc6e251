#pragma once

#include <string>

namespace quilldex {

inline constexpr int exitMaintained = 0;
// The run ended on a failure, or found no status file: the file was not maintained.
inline constexpr int exitNotMaintained = 1;

[[noreturn]] void runUtility(const std::string& commandTail);
[[noreturn]] void printHelp();
[[noreturn]] void endRun(int status = exitMaintained);

}  // namespace quilldex
