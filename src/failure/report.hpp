#pragma once

#include <string>
#include <string_view>

#include "failure/run_error.hpp"

namespace quilldex {

inline constexpr char moduleName[] = "QUILLDEX";

// Closes every file, writes the fatal error report and then, on standard
// error, "quilldex: " and the explanation, asks for a key on an interactive
// console and ends the process with `status`.
[[noreturn]] void failRun(RunError code, std::string_view explanation,
                          CallSite site = CallSite::current(), int status = exitNotMaintained);

// A run asked to stop (SIGTERM, SIGHUP) before its new file took the old one's
// place: it closes and removes what it made, as a failed run does, writes the
// explanation on standard error and ends with 128 + `signal`, the status of a
// process that the signal ended; no report, since nothing failed.
[[noreturn]] void stopRun(int signal, std::string_view explanation);

const char* messageText(RunError code);

// Four hex digits naming the source file, ":", the line in four hex digits.
std::string failureLocation(const CallSite& site);

}  // namespace quilldex
