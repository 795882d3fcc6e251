#pragma once

#include <string>

#include "failure/run_error.hpp"

namespace quilldex {

inline constexpr char moduleName[] = "QUILLDEX";

// Writes the fatal error report, closes every file, asks for a key on an
// interactive console and ends the process with `status`.
[[noreturn]] void failRun(RunError code, CallSite site = CallSite::current(),
                          int status = exitNotMaintained);

const char* messageText(RunError code);

// Four hex digits naming the source file, ":", the line in four hex digits.
std::string failureLocation(const CallSite& site);

}  // namespace quilldex
