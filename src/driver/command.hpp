#pragma once

#include <string>

namespace quilldex {

enum class RunMode { None = 0, Rebuild = 1, Pack = 2 };

extern RunMode runMode;

// The tail without its leading blanks, up to the first CR or zero byte, a to z
// in upper case.
std::string formCommandArgument(const std::string& tail);

}  // namespace quilldex
