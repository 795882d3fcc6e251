/*
 * Hands text on to writeConsole as given; only printLine adds to it, a CR LF at the end.
 */
#include "driver/console.hpp"

#include <string>

#include "platform/console.hpp"

namespace quilldex {

void printLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  writeConsole(line);
}

void printText(std::string_view text) { writeConsole(text); }

void ringBell() { writeConsole("\a"); }

}  // namespace quilldex
