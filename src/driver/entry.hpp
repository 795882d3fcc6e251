/*
 * Declares the run and its ways out; none of these functions returns to its caller.
 */
#pragma once

#include <string>

#include "failure/run_error.hpp"

namespace quilldex {

[[noreturn]] void runUtility(const std::string& commandTail);
[[noreturn]] void printHelp(int status = exitMaintained);
[[noreturn]] void endRun(int status = exitMaintained);

}  // namespace quilldex
