#include "platform/console.hpp"

#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quilldex {

void writeConsole(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool consoleIsInteractive() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::string commandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

void pauseBriefly() {
  timespec pause{0, 200'000'000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void waitForKey() {
  termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  char key;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
}

}  // namespace quilldex
