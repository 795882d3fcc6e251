#pragma once

#include <string>

namespace quilldex {

// The tail without its leading blanks, up to the first CR or zero byte, a to z
// in upper case.
std::string formCommandArgument(const std::string& tail);

// The usage text is asked for by an empty command, by one that holds "-?"
// anywhere, and by the whole tail "--help" or "-h". Those two, and "--version",
// are the options of Linux tools: spelled exactly so and alone, or they are
// commands like any other.
bool asksForHelp(const std::string& tail);
bool asksForVersion(const std::string& tail);

}  // namespace quilldex
