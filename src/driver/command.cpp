/*
 * Turns the raw command tail into the form that commands are compared in. The option tests compare
 * the raw tail instead, so "--HELP" is not taken for "--help".
 */
#include "driver/command.hpp"

namespace quilldex {

std::string formCommandArgument(const std::string& tail) {
  std::size_t start = tail.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  // The length 2 keeps the zero byte in the set; without it the string would end at the CR.
  std::size_t end = tail.find_first_of(std::string("\r\0", 2), start);
  std::string argument = tail.substr(start, end == std::string::npos ? end : end - start);
  for (char& byte : argument) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return argument;
}

bool asksForHelp(const std::string& tail) {
  std::string argument = formCommandArgument(tail);
  return argument.empty() || argument.find("-?") != std::string::npos || tail == "--help" ||
         tail == "-h";
}

bool asksForVersion(const std::string& tail) { return tail == "--version"; }

}  // namespace quilldex
