#pragma once

#include <string>
#include <string_view>

namespace quilldex {

// Console bytes go to standard output; bytes it refuses are lost. A terminal
// that expects UTF-8 is shown the code page's glyphs in their place. So is the
// systemd journal, which also gets each line's priority and LF for CR LF.
void writeConsole(std::string_view bytes);
// True while the last bytes written to the console left a line unfinished.
bool consoleLineOpen();

// The priority, in the journal, of the lines that start from here on.
enum class LinePriority { error = 3, warning = 4, notice = 5, info = 6 };
void setLinePriority(LinePriority priority);

// "quilldex: " and the text, as one line on standard error, written at once;
// in the journal, led by its priority. The text is ASCII apart from names
// shown by showName.
void printDiagnostic(std::string_view text, LinePriority priority);

// A name of the host's, or a DOS name, as standard error may show it: as it is
// when every byte is printable ASCII or, for a reader of UTF-8, part of a
// printable character; otherwise in double quotes, with '"' and '\' escaped by
// a backslash and every other such byte as a backslash and three octal digits.
std::string showName(std::string_view bytes);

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
