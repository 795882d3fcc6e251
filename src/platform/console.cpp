#include "platform/console.hpp"

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/process.hpp"

namespace quilldex {
namespace {

// How a screen of the code page shows each byte, in UTF-8. Byte 0 is a blank cell.
// clang-format off
constexpr std::array<std::string_view, 256> glyphs{{
    /* 00 */ " ", "\xE2\x98\xBA", "\xE2\x98\xBB", "\xE2\x99\xA5",
    /* 04 */ "\xE2\x99\xA6", "\xE2\x99\xA3", "\xE2\x99\xA0", "\xE2\x80\xA2",
    /* 08 */ "\xE2\x97\x98", "\xE2\x97\x8B", "\xE2\x97\x99", "\xE2\x99\x82",
    /* 0C */ "\xE2\x99\x80", "\xE2\x99\xAA", "\xE2\x99\xAB", "\xE2\x98\xBC",
    /* 10 */ "\xE2\x96\xBA", "\xE2\x97\x84", "\xE2\x86\x95", "\xE2\x80\xBC",
    /* 14 */ "\xC2\xB6", "\xC2\xA7", "\xE2\x96\xAC", "\xE2\x86\xA8",
    /* 18 */ "\xE2\x86\x91", "\xE2\x86\x93", "\xE2\x86\x92", "\xE2\x86\x90",
    /* 1C */ "\xE2\x88\x9F", "\xE2\x86\x94", "\xE2\x96\xB2", "\xE2\x96\xBC",
    /* 20 */ " ", "!", "\"", "#",
    /* 24 */ "$", "%", "&", "'",
    /* 28 */ "(", ")", "*", "+",
    /* 2C */ ",", "-", ".", "/",
    /* 30 */ "0", "1", "2", "3",
    /* 34 */ "4", "5", "6", "7",
    /* 38 */ "8", "9", ":", ";",
    /* 3C */ "<", "=", ">", "?",
    /* 40 */ "@", "A", "B", "C",
    /* 44 */ "D", "E", "F", "G",
    /* 48 */ "H", "I", "J", "K",
    /* 4C */ "L", "M", "N", "O",
    /* 50 */ "P", "Q", "R", "S",
    /* 54 */ "T", "U", "V", "W",
    /* 58 */ "X", "Y", "Z", "[",
    /* 5C */ "\\", "]", "^", "_",
    /* 60 */ "`", "a", "b", "c",
    /* 64 */ "d", "e", "f", "g",
    /* 68 */ "h", "i", "j", "k",
    /* 6C */ "l", "m", "n", "o",
    /* 70 */ "p", "q", "r", "s",
    /* 74 */ "t", "u", "v", "w",
    /* 78 */ "x", "y", "z", "{",
    /* 7C */ "|", "}", "~", "\xE2\x8C\x82",
    /* 80 */ "\xC3\x87", "\xC3\xBC", "\xC3\xA9", "\xC3\xA2",
    /* 84 */ "\xC3\xA4", "\xC3\xA0", "\xC3\xA5", "\xC3\xA7",
    /* 88 */ "\xC3\xAA", "\xC3\xAB", "\xC3\xA8", "\xC3\xAF",
    /* 8C */ "\xC3\xAE", "\xC3\xAC", "\xC3\x84", "\xC3\x85",
    /* 90 */ "\xC3\x89", "\xC3\xA6", "\xC3\x86", "\xC3\xB4",
    /* 94 */ "\xC3\xB6", "\xC3\xB2", "\xC3\xBB", "\xC3\xB9",
    /* 98 */ "\xC3\xBF", "\xC3\x96", "\xC3\x9C", "\xC2\xA2",
    /* 9C */ "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xA7", "\xC6\x92",
    /* A0 */ "\xC3\xA1", "\xC3\xAD", "\xC3\xB3", "\xC3\xBA",
    /* A4 */ "\xC3\xB1", "\xC3\x91", "\xC2\xAA", "\xC2\xBA",
    /* A8 */ "\xC2\xBF", "\xE2\x8C\x90", "\xC2\xAC", "\xC2\xBD",
    /* AC */ "\xC2\xBC", "\xC2\xA1", "\xC2\xAB", "\xC2\xBB",
    /* B0 */ "\xE2\x96\x91", "\xE2\x96\x92", "\xE2\x96\x93", "\xE2\x94\x82",
    /* B4 */ "\xE2\x94\xA4", "\xE2\x95\xA1", "\xE2\x95\xA2", "\xE2\x95\x96",
    /* B8 */ "\xE2\x95\x95", "\xE2\x95\xA3", "\xE2\x95\x91", "\xE2\x95\x97",
    /* BC */ "\xE2\x95\x9D", "\xE2\x95\x9C", "\xE2\x95\x9B", "\xE2\x94\x90",
    /* C0 */ "\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\xAC", "\xE2\x94\x9C",
    /* C4 */ "\xE2\x94\x80", "\xE2\x94\xBC", "\xE2\x95\x9E", "\xE2\x95\x9F",
    /* C8 */ "\xE2\x95\x9A", "\xE2\x95\x94", "\xE2\x95\xA9", "\xE2\x95\xA6",
    /* CC */ "\xE2\x95\xA0", "\xE2\x95\x90", "\xE2\x95\xAC", "\xE2\x95\xA7",
    /* D0 */ "\xE2\x95\xA8", "\xE2\x95\xA4", "\xE2\x95\xA5", "\xE2\x95\x99",
    /* D4 */ "\xE2\x95\x98", "\xE2\x95\x92", "\xE2\x95\x93", "\xE2\x95\xAB",
    /* D8 */ "\xE2\x95\xAA", "\xE2\x94\x98", "\xE2\x94\x8C", "\xE2\x96\x88",
    /* DC */ "\xE2\x96\x84", "\xE2\x96\x8C", "\xE2\x96\x90", "\xE2\x96\x80",
    /* E0 */ "\xCE\xB1", "\xC3\x9F", "\xCE\x93", "\xCF\x80",
    /* E4 */ "\xCE\xA3", "\xCF\x83", "\xC2\xB5", "\xCF\x84",
    /* E8 */ "\xCE\xA6", "\xCE\x98", "\xCE\xA9", "\xCE\xB4",
    /* EC */ "\xE2\x88\x9E", "\xCF\x86", "\xCE\xB5", "\xE2\x88\xA9",
    /* F0 */ "\xE2\x89\xA1", "\xC2\xB1", "\xE2\x89\xA5", "\xE2\x89\xA4",
    /* F4 */ "\xE2\x8C\xA0", "\xE2\x8C\xA1", "\xC3\xB7", "\xE2\x89\x88",
    /* F8 */ "\xC2\xB0", "\xE2\x88\x99", "\xC2\xB7", "\xE2\x88\x9A",
    /* FC */ "\xE2\x81\xBF", "\xC2\xB2", "\xE2\x96\xA0", "\xC2\xA0",
}};
// clang-format on

struct ConsoleMode {
  bool utf8Locale;     // the command tail arrives in UTF-8
  bool showGlyphs;     // standard output is a terminal that expects UTF-8
  bool journal;        // standard output is the systemd journal's stream
  bool errorsJournal;  // so is standard error
};

// A decimal number that is the whole of `text`.
bool parseWhole(std::string_view text, unsigned long long& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The journal names its stream in JOURNAL_STREAM as "device:inode"; a child
// that inherited the setting but writes elsewhere must not take it for its own.
bool isJournal(int descriptor) {
  const char* setting = ::getenv("JOURNAL_STREAM");
  if (setting == nullptr) return false;
  std::string_view stream = setting;
  std::size_t colon = stream.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos || !parseWhole(stream.substr(0, colon), device) ||
      !parseWhole(stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status;
  return ::fstat(descriptor, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

ConsoleMode decideConsoleMode() {
  ::setlocale(LC_CTYPE, "");
  bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
  // The rest of the utility handles bytes and must not vary with the locale.
  ::setlocale(LC_CTYPE, "C");
  return {utf8, utf8 && ::isatty(STDOUT_FILENO), isJournal(STDOUT_FILENO),
          isJournal(STDERR_FILENO)};
}

const ConsoleMode& consoleMode() {
  static const ConsoleMode mode = decideConsoleMode();
  return mode;
}

bool keepsItsFunction(unsigned char byte) {
  return byte == '\a' || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\r';
}

// Where the journal's current line stands; global because lines are written in
// pieces (a progress prefix, then its count or a report) by callers that know
// nothing of the journal.
struct JournalLine {
  bool atStart = true;
  LinePriority priority = LinePriority::info;
};
JournalLine journalLine;

// One journal entry per line, led by its priority as sd-daemon(3) reads it. An
// entry holding a control byte is shown as a blob, so a line ends in LF alone
// and the bell is left out.
std::string showInJournal(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size() * 3 + 8);
  for (char byte : bytes) {
    if (journalLine.atStart) {
      shown += '<';
      shown += static_cast<char>('0' + static_cast<int>(journalLine.priority));
      shown += '>';
      journalLine.atStart = false;
    }
    auto code = static_cast<unsigned char>(byte);
    if (byte == '\r' || byte == '\a') continue;
    if (byte == '\n') journalLine.atStart = true;
    if (byte == '\n' || byte == '\t') {
      shown += byte;
    } else {
      shown += glyphs[code];
    }
  }
  return shown;
}

std::string showAsGlyphs(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size() * 3);
  for (char byte : bytes) {
    auto code = static_cast<unsigned char>(byte);
    if (keepsItsFunction(code)) {
      shown += byte;
    } else {
      shown += glyphs[code];
    }
  }
  return shown;
}

// The length of the well-formed UTF-8 character that `text` starts with, or 0.
std::size_t characterLength(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((lead == 0xE0 && at(1) < 0xA0) || (lead == 0xED && at(1) > 0x9F) ||
      (lead == 0xF0 && at(1) < 0x90) || (lead == 0xF4 && at(1) > 0x8F)) {
    return 0;
  }
  return length;
}

// A glyph that the code page has only for a control byte is no character of it.
char codePageByte(std::string_view character) {
  if (character.size() == 1) return character[0];
  for (std::size_t byte = 0x80; byte < glyphs.size(); ++byte) {
    if (glyphs[byte] == character) return static_cast<char>(byte);
  }
  return '?';
}

std::string fromUtf8(std::string_view text) {
  std::string bytes;
  while (!text.empty()) {
    std::size_t length = characterLength(text);
    bytes += length == 0 ? '?' : codePageByte(text.substr(0, length));
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return bytes;
}

// U+0080 to U+009F, which a terminal may take for control bytes.
bool isControlCharacter(std::string_view character) {
  return character.size() == 2 && character[0] == '\xC2' &&
         static_cast<unsigned char>(character[1]) < 0xA0;
}

void appendEscaped(std::string& shown, unsigned char byte) {
  shown += '\\';
  shown += static_cast<char>('0' + (byte >> 6));
  shown += static_cast<char>('0' + (byte >> 3 & 7));
  shown += static_cast<char>('0' + (byte & 7));
}

void pauseBriefly() {
  timespec pause{0, 200'000'000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

ssize_t readKeys() {
  char keys[64];
  ssize_t got;
  while ((got = ::read(STDIN_FILENO, keys, sizeof keys)) < 0 && errno == EINTR) {
  }
  return got;
}

// A signal that ends the process during the wait must not leave the terminal
// without echo; global because the signal handler puts them back.
termios savedSettings;
constexpr std::array<int, 2> endingSignals{SIGTERM, SIGHUP};
// Global for the same reason: the wait installs them, its way out puts them back.
std::array<struct sigaction, endingSignals.size()> savedEndingActions;

void restoreTerminalAndDie(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  ::raise(signal);
}

void catchEndingSignals() {
  // The run held them back until now, to finish its step first.
  allowStopSignals();
  struct sigaction restore {};
  restore.sa_handler = restoreTerminalAndDie;
  restore.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    ::sigaction(endingSignals[i], &restore, &savedEndingActions[i]);
    // A signal ignored by whoever started the run (nohup) stays ignored.
    if (savedEndingActions[i].sa_handler == SIG_IGN) {
      ::sigaction(endingSignals[i], &savedEndingActions[i], nullptr);
    }
  }
}

void releaseEndingSignals() {
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    ::sigaction(endingSignals[i], &savedEndingActions[i], nullptr);
  }
  holdStopSignals();
}

}  // namespace

namespace {

// Global, as the console is the process's.
bool lineOpen = false;

}  // namespace

void writeConsole(std::string_view bytes) {
  if (!bytes.empty()) lineOpen = bytes.back() != '\n';
  std::string shown;
  if (consoleMode().journal) {
    shown = showInJournal(bytes);
    bytes = shown;
  } else if (consoleMode().showGlyphs) {
    shown = showAsGlyphs(bytes);
    bytes = shown;
  }
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool consoleLineOpen() { return lineOpen; }

void setLinePriority(LinePriority priority) { journalLine.priority = priority; }

void printDiagnostic(std::string_view text, LinePriority priority) {
  std::string line;
  if (consoleMode().errorsJournal) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(priority));
    line += '>';
  }
  line += "quilldex: ";
  line += text;
  line += '\n';
  // One call, so that a line never mixes with another writer's; what the
  // stream refuses is lost, as on standard output.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

std::string showName(std::string_view bytes) {
  // The journal takes UTF-8 whatever the locale.
  bool utf8 = consoleMode().errorsJournal || consoleMode().utf8Locale;
  bool asItIs = bytes.empty() || bytes.front() != '"';
  std::string quoted = "\"";
  for (std::string_view rest = bytes; !rest.empty();) {
    auto byte = static_cast<unsigned char>(rest.front());
    std::size_t length = byte >= 0x20 && byte < 0x7F ? 1 : 0;
    if (utf8 && byte >= 0x80) length = characterLength(rest);
    if (length > 1 && isControlCharacter(rest.substr(0, length))) length = 0;
    if (length == 0) {
      asItIs = false;
      appendEscaped(quoted, byte);
      rest.remove_prefix(1);
      continue;
    }
    if (byte == '"' || byte == '\\') quoted += '\\';
    quoted.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return asItIs ? std::string(bytes) : quoted + '"';
}

void printLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  writeConsole(line);
}

void printText(std::string_view text) { writeConsole(text); }

void ringBell() { writeConsole("\a"); }

bool consoleIsInteractive() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::string commandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return consoleMode().utf8Locale ? fromUtf8(tail) : tail;
}

void waitForKey() {
  if (::tcgetattr(STDIN_FILENO, &savedSettings) != 0) return;
  catchEndingSignals();
  termios raw = savedSettings;
  // Any key ends the wait, Ctrl-C, Ctrl-S and Ctrl-Z included, and none is echoed.
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~IXON;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  pauseBriefly();
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  if (readKeys() > 0) {
    // The rest of what the key sent (an arrow key's escape sequence) follows
    // within a tenth of a second.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    while (readKeys() > 0) {
    }
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedSettings);
  releaseEndingSignals();
}

}  // namespace quilldex
