#pragma once

#include <string>
#include <string_view>

namespace quilldex {

// Console bytes go to standard output; bytes it refuses are lost.
void writeConsole(std::string_view bytes);

bool consoleIsInteractive();

// The program's arguments, joined with single blanks.
std::string commandTail(int argc, char** argv);

void pauseBriefly();

// Discards type-ahead, then waits for one key without echo.
void waitForKey();

}  // namespace quilldex
