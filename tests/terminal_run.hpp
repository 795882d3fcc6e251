#pragma once

// The utility, or a program that starts it, on a pseudo-terminal of its own, as
// a sysop at the console starts it: its output, the keys typed, the terminal's
// settings before and after, and its end.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace terminal {

using namespace std::chrono_literals;

// A terminal's settings, as tcgetattr reports them.
struct Settings {
  termios modes{};

  bool operator==(const Settings& other) const {
    const termios& a = modes;
    const termios& b = other.modes;
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
  }
};

void PrintTo(const Settings& settings, std::ostream* out) {
  const termios& t = settings.modes;
  *out << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag << " cflag " << t.c_cflag
       << " lflag " << t.c_lflag << " cc";
  for (cc_t c : t.c_cc) *out << ' ' << static_cast<int>(c);
  *out << std::dec;
}

// The utility run on a fresh 80 by 24 pseudo-terminal. The test keeps its own
// handle on the terminal, so that its settings and its input queue can be
// looked at after the run.
class TerminalRun {
 public:
  struct Options {
    std::vector<std::string> locale{};  // LANG, LC_ALL and LC_CTYPE are cleared first
    std::string typeAhead{};            // typed, and echoed, before the program starts
    bool inputFromNull = false;
    fs::path outputTo{};                     // a file in place of the terminal
    bool ignoreHangup = false;               // started the way nohup starts a program
    std::vector<std::string> environment{};  // NAME=VALUE, added
  };

  TerminalRun(const std::vector<std::string>& argv, const fs::path& directory, Options options) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    winsize size{24, 80, 0, 0};
    child_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (child_ < 0) throw std::runtime_error("forkpty");
    if (child_ == 0) {
      char go;
      if (::read(gate[0], &go, 1) != 1) ::_exit(125);
      if (::chdir(directory.c_str()) != 0) ::_exit(126);
      if (options.ignoreHangup) ::signal(SIGHUP, SIG_IGN);
      for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) ::unsetenv(name);
      for (std::string& setting : options.locale) ::putenv(setting.data());
      for (std::string& setting : options.environment) ::putenv(setting.data());
      if (options.inputFromNull) ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
      if (!options.outputTo.empty()) {
        ::dup2(::open(options.outputTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDOUT_FILENO);
      }
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(gate[0]);
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) throw std::runtime_error("open the terminal");
    settingsBefore_ = settings();
    if (!options.typeAhead.empty()) {
      type(options.typeAhead);
      waitForOutput(options.typeAhead.substr(0, options.typeAhead.find('\r')));
    }
    if (::write(gate[1], "g", 1) != 1) throw std::runtime_error("gate");
    ::close(gate[1]);
  }

  ~TerminalRun() {
    if (status_ < 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::close(terminal_);
    ::close(master_);
  }

  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  void type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      throw std::runtime_error("type");
    }
  }

  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      readFor(50ms);
    }
    return true;
  }

  bool running() {
    readFor(0ms);
    reap();
    return status_ < 0;
  }

  // Polls until the condition holds, reading the output meanwhile; false when it
  // did not hold in time.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      readFor(10ms);
    }
    return true;
  }

  // The program is in its key wait: the terminal passes single keys without echo,
  // and the program (or, under strace, its child) is blocked reading one from its
  // standard input.
  bool waitingForKey() {
    const termios& now = settings().modes;
    if ((now.c_lflag & (ICANON | ECHO)) != 0 || now.c_cc[VMIN] != 1) return false;
    for (pid_t process = child_; process > 0;) {
      std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(process);
      std::ifstream call(task + "/syscall");
      long number = -1;
      std::string descriptor;
      call >> number >> descriptor;
      if (number == SYS_read && descriptor == "0x0") return true;
      process = -1;
      std::ifstream(task + "/children") >> process;
    }
    return false;
  }

  // The exit status, 128 + the signal that ended it, or -1 when it did not end in time.
  int finish(std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      readFor(50ms);
      reap();
      if (status_ < 0 && std::chrono::steady_clock::now() > end) return -1;
    }
    while (readFor(100ms)) {
    }
    return status_;
  }

  void signal(int number) { ::kill(child_, number); }
  // Signals the program that the started strace traces, not strace itself.
  void signalTraced(int number) {
    std::string task = "/proc/" + std::to_string(child_) + "/task/" + std::to_string(child_);
    pid_t traced = -1;
    std::ifstream(task + "/children") >> traced;
    if (traced <= 0) throw std::runtime_error("strace traces no program");
    ::kill(traced, number);
  }

  // The settings of the terminal, read on the test's own handle.
  Settings settings() const {
    Settings now;
    if (::tcgetattr(terminal_, &now.modes) != 0) throw std::runtime_error("tcgetattr");
    return now;
  }
  const Settings& settingsBefore() const { return settingsBefore_; }

  // What is left unread in the terminal's input queue. Changes the settings.
  std::string pendingInput() {
    termios raw;
    ::tcgetattr(terminal_, &raw);
    raw.c_lflag &= ~ICANON;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(terminal_, TCSANOW, &raw);
    std::string pending;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(terminal_, buffer, sizeof buffer)) > 0) pending.append(buffer, got);
    return pending;
  }

  std::string output;

 private:
  void reap() {
    if (status_ >= 0 || ::waitpid(child_, &rawStatus_, WNOHANG) != child_) return;
    status_ = WIFEXITED(rawStatus_) ? WEXITSTATUS(rawStatus_) : 128 + WTERMSIG(rawStatus_);
  }

  bool readFor(std::chrono::milliseconds limit) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[65536];
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  int terminal_ = -1;
  pid_t child_ = -1;
  Settings settingsBefore_;
  int rawStatus_ = 0;
  int status_ = -1;
};

}  // namespace terminal

using terminal::Settings;
using terminal::TerminalRun;
