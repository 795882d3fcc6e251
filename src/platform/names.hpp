#pragma once

#include <string>

#include "failure/run_error.hpp"

namespace quilldex {

// What the caller does with a name: only a name that is removed may hold "*" or "?".
enum class NameUse { open, rename, remove };

// The one place where a DOS name of the utility becomes a name on the host:
// "\" and "/" separate parts, a drive "C:" is the directory in QUILLDEX_DRIVE_C,
// and every part is matched in any letter case. An invalid name ends the run
// with "Bad file name" before anything is looked up.
std::string formHostName(const std::string& name, NameUse use, CallSite site);

}  // namespace quilldex
