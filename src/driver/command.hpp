#pragma once

#include <string>

namespace quilldex {

// The tail without its leading blanks, up to the first CR or zero byte, a to z
// in upper case.
std::string formCommandArgument(const std::string& tail);

}  // namespace quilldex
