#pragma once

#include <string>
#include <string_view>

namespace quilldex {

// Console bytes go to standard output; bytes it refuses are lost. A terminal
// that expects UTF-8 is shown the code page's glyphs in their place. So is the
// systemd journal, which also gets each line's priority and LF for CR LF.
void writeConsole(std::string_view bytes);

// The priority, in the journal, of the lines that start from here on.
enum class LinePriority { error = 3, info = 6 };
void setLinePriority(LinePriority priority);

// A text, then the line end CR LF; an empty text gives a bare line end.
void printLine(std::string_view text);
void printText(std::string_view text);
void ringBell();

bool consoleIsInteractive();

// The program's arguments, joined with single blanks, in code page 437: under a
// UTF-8 locale every character the code page lacks becomes "?".
std::string commandTail(int argc, char** argv);

// After a brief pause discards type-ahead, then waits for one key without echo;
// the terminal's settings are put back on the way out, also on SIGTERM or SIGHUP.
void waitForKey();

}  // namespace quilldex
