// Runs of the built utility on a real pseudo-terminal: the glyphs it shows, the
// command tail it reads, the key prompt, and break keys and stop signals
// during a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>

#include "harness.hpp"
#include "terminal_run.hpp"

namespace {

using namespace std::chrono_literals;

const std::string square = "\xE2\x96\xA0";  // U+25A0, the glyph of 0xFE
const std::string sharpS = "\xC3\x9F";      // U+00DF, the glyph of 0xE1
const std::string prompt = "Hit any key to return to system";

std::vector<std::string> utility(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{quilldexBinary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// What the terminal's own output processing makes of the program's line ends.
std::string onTerminal(const std::string& bytes) { return replacedAll(bytes, "\n", "\r\n"); }

std::string withGlyphs(const std::string& bytes) {
  return replacedAll(replacedAll(bytes, "\xFE", square), "\xE1", sharpS);
}

// A rebuild of an empty short-message file: every console text with 0xFE or 0xE1.
std::string rebuildOutput() {
  return banner() + " \xFE Analyzing Shortmsg : rebuilding 0 messages\r\n \xFE Exit Normal\r\n";
}

// The report of a failed run on the terminal, and the line on standard error
// (which ends in LF alone), before the prompt.
const std::string reportOnTerminal = "\r\r\n" + message::pathNotFound +
                                     " in module QUILLDEX at address [0-9A-F]{4}:[0-9A-F]{4}"
                                     "\r\r\nquilldex: [^\r\n]*/nowhere: open: No such file or "
                                     "directory; check the data path in STATUS.DAT\r\n\r\r\n";

std::string unknownCommandOutput(const std::string& echo) {
  return banner() + "\xFE " + echo + ": no such command : continue Help\r\n\r\n" + helpLines();
}

// A directory whose STATUS.DAT names `dataPath`, by default itself with an
// empty SHORTMSG.DAT.
struct HostDirectory {
  explicit HostDirectory(const std::string& dataPath = "") {
    writeFile(dir / "STATUS.DAT", statusFile(dataPath));
    if (dataPath.empty()) writeFile(dir / "SHORTMSG.DAT", "");
  }
  TempDir dir;
};

// The code page's own glyph of every byte from 0x80 up, as the C library knows it.
std::string highHalfInUtf8() {
  iconv_t convert = ::iconv_open("UTF-8", "CP437");
  if (convert == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in;
  for (int byte = 0x80; byte <= 0xFF; ++byte) in += static_cast<char>(byte);
  std::string out(in.size() * 4, '\0');
  char* from = in.data();
  char* to = out.data();
  std::size_t fromLeft = in.size();
  std::size_t toLeft = out.size();
  std::size_t done = ::iconv(convert, &from, &fromLeft, &to, &toLeft);
  ::iconv_close(convert);
  if (done == static_cast<std::size_t>(-1)) return {};
  out.resize(out.size() - toLeft);
  return out;
}

std::string highHalf() {
  std::string bytes;
  for (int byte = 0x80; byte <= 0xFF; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

}  // namespace

TEST(Glyphs, ShownOnATerminalOnlyUnderAUtf8Locale) {
  struct Case {
    std::vector<std::string> locale;
    bool glyphs;
  };
  const Case cases[] = {
      {{"LANG=C.UTF-8"}, true},
      {{"LANG=C"}, false},
      {{}, false},
      {{"LANG=C.UTF-8", "LC_ALL=C"}, false},
      {{"LANG=C", "LC_CTYPE=C.UTF-8"}, true},
      {{"LC_CTYPE=C", "LC_ALL=C.UTF-8"}, true},
      {{"LANG=xx_XX.UTF-8"}, false},  // not installed: the C locale
      {{"LANG=C.UTF-8", "LC_CTYPE=xx_XX.UTF-8"}, false},
  };
  for (const Case& c : cases) {
    HostDirectory host;
    TerminalRun run(utility({"-R"}), host.dir.path(), {.locale = c.locale});
    EXPECT_EQ(run.finish(), 0);
    std::string expected = c.glyphs ? withGlyphs(rebuildOutput()) : rebuildOutput();
    EXPECT_EQ(run.output, onTerminal(expected)) << ::testing::PrintToString(c.locale);
    EXPECT_EQ(run.settings(), run.settingsBefore());
  }
}

TEST(Glyphs, RedirectedOutputKeepsTheBytes) {
  HostDirectory host;
  fs::path file = host.dir / "console.txt";
  TerminalRun run(utility({"-R"}), host.dir.path(), {.locale = {"LANG=C.UTF-8"}, .outputTo = file});
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(readFile(file), rebuildOutput());
  EXPECT_EQ(run.output, "");

  HostDirectory piped;
  RunResult pipe = runQuilldex({"-R"}, piped.dir.path(), {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(pipe.output, rebuildOutput());
}

// Every byte from 0x80 up goes in as its glyph and comes out as its byte, or,
// on the terminal, as the same glyph again.
TEST(Glyphs, EveryHighByteBothWays) {
  std::string glyphs = highHalfInUtf8();
  if (glyphs.empty()) GTEST_SKIP() << "the C library has no CP437 conversion";
  HostDirectory host;
  RunResult redirected = runQuilldex({glyphs}, host.dir.path(), {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(redirected.output, unknownCommandOutput(highHalf()));

  TerminalRun run(utility({glyphs}), host.dir.path(), {.locale = {"LANG=C.UTF-8"}});
  EXPECT_EQ(run.finish(), statusUnknownCommand);
  EXPECT_NE(run.output.find(square + " " + glyphs + ": no such command"), std::string::npos)
      << run.output;
}

TEST(Glyphs, ControlBytesShowTheirGlyphsButFiveKeepTheirFunction) {
  HostDirectory host;
  // ESC [ 2 J would clear the screen if it reached the terminal as it is.
  std::string argument = "\x01\x1B[2J\x7F\x1F\x07\x08\t\x0B";
  TerminalRun run(utility({argument}), host.dir.path(), {.locale = {"LANG=C.UTF-8"}});
  EXPECT_EQ(run.finish(), statusUnknownCommand);
  std::string shown =
      "\xE2\x98\xBA"  // U+263A for 0x01
      "\xE2\x86\x90"  // U+2190 for 0x1B
      "[2J"
      "\xE2\x8C\x82"  // U+2302 for 0x7F
      "\xE2\x96\xBC"  // U+25BC for 0x1F
      "\x07\x08\t"
      "\xE2\x99\x82";  // U+2642 for 0x0B
  EXPECT_NE(run.output.find(square + " " + shown + ": no such command"), std::string::npos)
      << run.output;
}

TEST(CommandTail, ConvertedFromUtf8BeforeTheHelpCheck) {
  struct Case {
    std::string argument;
    std::string echo;  // empty: the help
  };
  const Case cases[] = {
      {"-\xC3\xA9", "-\x82"},                // e acute
      {"stra\xC3\x9F\x65", "STRA\xE1\x45"},  // sharp s, then e
      {"\xCE\xB1\xCF\x80", "\xE0\xE3"},      // alpha pi
      {"\xC2\xA0x", "\xFFX"},                // no-break space
      {"\xE2\x80\x90P", "?P"},               // a hyphen that is not the minus
      {"\xE2\x80\x90?", "??"},               // looks like help, is not
      {"\xE2\x82\xAC", "?"},                 // euro sign: not in the code page
      {"\xF0\x9F\x98\x80", "?"},             // four bytes, one character
      {"x\xE2\x98\xBA", "X?"},               // smiley: only the glyph of 0x01
      {"x\xE2\x8C\x82", "X?"},               // house: only the glyph of 0x7F
      {"x\xC2\xA7", "X?"},                   // section sign: only the glyph of 0x15
      {"x\xC3", "X?"},                       // cut short
      {"x\xE2\x82", "X??"},                  // cut short after two bytes
      {"\xC0\xAF", "??"},                    // overlong slash
      {"\xE0\x80\xAF", "???"},               // overlong slash in three bytes
      {"\xF0\x80\x80\xAF", "????"},          // and in four
      {"\xED\xA0\x80", "???"},               // surrogate
      {"\xF4\x90\x80\x80", "????"},          // beyond U+10FFFF
      {"\xFF\xFE", "??"},
      {"\xC3\xA9\x80", "\x82?"},  // a stray continuation byte
      {"\x1B[31m", "\x1B[31M"},   // control bytes stay
      {"-\xE2\x98\xBA", ""},      // becomes -?
      {"-\xFF", ""},
      {"-\xE2\x82\xAC", ""},
      {"-\xC3", ""},
  };
  for (const Case& c : cases) {
    HostDirectory host;
    RunResult run = runQuilldex({c.argument}, host.dir.path(), {"LC_ALL=C.UTF-8"});
    std::string expected = c.echo.empty() ? banner() + helpLines() : unknownCommandOutput(c.echo);
    EXPECT_EQ(run.output, expected) << ::testing::PrintToString(c.argument);
    EXPECT_EQ(run.status, c.echo.empty() ? 0 : statusUnknownCommand)
        << ::testing::PrintToString(c.argument);
  }
}

TEST(CommandTail, KeptAsItIsUnderAnyOtherLocale) {
  for (const char* locale : {"LC_ALL=C", "LC_ALL=xx_XX.UTF-8"}) {
    for (const std::string argument : {"-\xC3\xA9", "-\xE2\x98\xBA", "\xC3"}) {
      HostDirectory host;
      RunResult run = runQuilldex({argument}, host.dir.path(), {locale});
      EXPECT_EQ(run.output, unknownCommandOutput(argument)) << locale;
    }
  }
}

TEST(CommandTail, EchoedOnTheTerminalAsItWasTyped) {
  HostDirectory host;
  TerminalRun run(utility({"-\xC3\xA9t\xC3\xA9"}), host.dir.path(), {.locale = {"LANG=C.UTF-8"}});
  EXPECT_EQ(run.finish(), statusUnknownCommand);
  // Standard error shares the terminal: its line follows the echo.
  std::string expected = onTerminal(withGlyphs(unknownCommandOutput("-\xC3\xA9T\xC3\xA9")));
  std::string echoed = "continue Help\r\r\n";
  expected.insert(expected.find(echoed) + echoed.size(),
                  "quilldex: no such command; the commands are -P and -R, see quilldex --help\r\n");
  EXPECT_EQ(run.output, expected);
}

TEST(KeyPrompt, IgnoresTypeAheadAndEndsOnOneKey) {
  const std::pair<const char*, std::string> keys[] = {
      {"letter", "q"},     {"arrow up", "\x1B[A"}, {"F5", "\x1B[15~"}, {"Ctrl-C", "\x03"},
      {"Ctrl-\\", "\x1C"}, {"Ctrl-S", "\x13"},     {"Ctrl-Z", "\x1A"}, {"Enter", "\r"},
  };
  for (const auto& [what, key] : keys) {
    HostDirectory host("nowhere/");
    TerminalRun run(utility({"-P"}), host.dir.path(),
                    {.locale = {"LANG=C.UTF-8"}, .typeAhead = "xy z\r"});
    ASSERT_TRUE(run.waitForOutput(prompt)) << run.output;
    ASSERT_TRUE(run.waitUntil([&] { return run.waitingForKey() || !run.running(); }));
    EXPECT_TRUE(run.running()) << what << ": the type-ahead ended the wait";
    run.type(key);
    EXPECT_EQ(run.finish(10s), 1) << what;
    // The key is not echoed; only the line end follows the prompt.
    EXPECT_TRUE(std::regex_search(run.output, std::regex(reportOnTerminal + prompt + "\r\r\n$")))
        << what << ": " << ::testing::PrintToString(run.output);
    EXPECT_EQ(run.settings(), run.settingsBefore()) << what;
    EXPECT_EQ(run.pendingInput(), "") << what << ": the rest of the key was left behind";
  }
}

TEST(KeyPrompt, SignalDuringTheWaitPutsTheTerminalBack) {
  for (int number : {SIGTERM, SIGHUP}) {
    HostDirectory host("nowhere/");
    TerminalRun run(utility({"-P"}), host.dir.path(), {.locale = {"LANG=C.UTF-8"}});
    ASSERT_TRUE(run.waitForOutput(prompt)) << run.output;
    ASSERT_TRUE(run.waitUntil([&] { return run.waitingForKey(); })) << run.output;
    ASSERT_NE(run.settings(), run.settingsBefore()) << "the wait did not change the settings";
    run.signal(number);
    EXPECT_EQ(run.finish(), 128 + number) << strsignal(number);
    EXPECT_EQ(run.settings(), run.settingsBefore()) << strsignal(number);
  }
}

// Started by nohup, the run must not die of the hangup while it waits for the key.
TEST(KeyPrompt, HangupIgnoredByTheCallerStaysIgnored) {
  HostDirectory host("nowhere/");
  TerminalRun run(utility({"-P"}), host.dir.path(),
                  {.locale = {"LANG=C.UTF-8"}, .ignoreHangup = true});
  ASSERT_TRUE(run.waitForOutput(prompt)) << run.output;
  ASSERT_TRUE(run.waitUntil([&] { return run.waitingForKey(); })) << run.output;
  // A caught signal would be taken before the key, and end the run with it.
  run.signal(SIGHUP);
  run.type("q");
  EXPECT_EQ(run.finish(10s), 1);
  EXPECT_TRUE(std::regex_search(run.output, std::regex(reportOnTerminal + prompt + "\r\r\n$")))
      << ::testing::PrintToString(run.output);
  EXPECT_EQ(run.settings(), run.settingsBefore());
}

TEST(KeyPrompt, NotShownWhenInputOrOutputIsRedirected) {
  for (bool inputRedirected : {true, false}) {
    HostDirectory host("nowhere/");
    fs::path file = host.dir / "console.txt";
    TerminalRun::Options options{.locale = {"LANG=C.UTF-8"}};
    if (inputRedirected) {
      options.inputFromNull = true;
    } else {
      options.outputTo = file;
    }
    TerminalRun run(utility({"-P"}), host.dir.path(), options);
    EXPECT_EQ(run.finish(10s), 1) << "waited with input redirected: " << inputRedirected;
    std::string console = inputRedirected ? run.output : readFile(file);
    EXPECT_NE(console.find(message::pathNotFound + " in module QUILLDEX"), std::string::npos)
        << console;
    EXPECT_EQ(console.find(prompt), std::string::npos) << console;
    EXPECT_EQ(run.settings(), run.settingsBefore());
  }
}

// Each write to the work file is held up, so the pass lasts long enough for the
// break keys to arrive in the middle of it.
TEST(Break, CtrlCAndCtrlBackslashDuringAPackChangeNothing) {
  REQUIRE_STRACE();
  HostDirectory host;
  std::string file;
  std::string live;
  for (int i = 0; i < 30000; ++i) {
    std::string bytes = record("message " + std::to_string(i), i % 3 == 0 ? -1 : 2);
    file += bytes;
    if (i % 3 != 0) live += bytes;
  }
  writeFile(host.dir / "SHORTMSG.DAT", file);
  // -I3 keeps strace itself from reacting to the break keys.
  TerminalRun run({"strace", "-I3", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                   "inject=pwrite64:delay_enter=300000", quilldexBinary(), "-P"},
                  host.dir.path(), {.locale = {"LANG=C.UTF-8"}});
  ASSERT_TRUE(run.waitForOutput("Analyzing Shortmsg : packing ")) << run.output;
  // Each key once the terminal has echoed the one before.
  auto echoes = [&](const std::string& echo) {
    std::size_t count = 0;
    for (std::size_t at = run.output.find(echo); at != std::string::npos;
         at = run.output.find(echo, at + 1)) {
      ++count;
    }
    return count;
  };
  const std::pair<std::string, std::string> keys[] = {
      {"\x03", "^C"}, {"\x1C", "^\\"}, {"\x03", "^C"}};
  for (const auto& [key, echo] : keys) {
    std::size_t before = echoes(echo);
    run.type(key);
    ASSERT_TRUE(run.waitUntil([&] { return echoes(echo) > before; })) << run.output;
  }
  EXPECT_EQ(run.finish(), 0);
  // The terminal took both keys as break keys, while the pass was still running.
  std::size_t summary = run.output.find("30000 messages\r\r\n " + square + " Exit Normal\r\r\n");
  ASSERT_NE(summary, std::string::npos) << run.output;
  EXPECT_LT(run.output.find("^C"), summary) << run.output;
  EXPECT_LT(run.output.find("^\\"), summary) << run.output;

  std::string after = readFile(host.dir / "SHORTMSG.DAT");
  ASSERT_EQ(after.size(), live.size() + 163);
  EXPECT_TRUE(after.starts_with(live));
  std::string noticeStart =
      "\x3FQUILLDEX 2.01\xE1"
      "eta : packed shortmsg.dat : ";
  EXPECT_EQ(after.substr(live.size(), noticeStart.size()), noticeStart);
  EXPECT_EQ(namesIn(host.dir.path()), namesAfterARun);
  EXPECT_EQ(run.settings(), run.settingsBefore());
}

// A failed run left at the key prompt holds nothing of the data directory: the
// lock went with the other cleanups, so a run from a timer meanwhile completes.
// In a directory that may be read the lock is taken by root; in one that may
// only be searched, by the board's user.
TEST(KeyPrompt, WaitForTheKeyLetsTheNextRunIn) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  for (bool searchOnly : {false, true}) {
    std::string what = searchOnly ? "search-only directory, the board's user" : "root";
    DataDir dataDir(messages);
    const fs::path& data = dataDir.here;
    std::vector<std::string> as;
    if (searchOnly) {
      dataDir.giveToTheBoardUser(fs::perms(0300));
      as = asBoardUser;
    }
    // The first read of the messages fails, after the lock was taken.
    std::vector<std::string> failing{"strace",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=pread64",
                                     "-P",
                                     (data / "SHORTMSG.DAT").string(),
                                     "-e",
                                     "inject=pread64:error=EIO:when=1"};
    failing.insert(failing.end(), as.begin(), as.end());
    failing.insert(failing.end(), {quilldexBinary(), "-P"});
    TerminalRun run(failing, data, {.locale = {"LANG=C.UTF-8"}});
    ASSERT_TRUE(run.waitForOutput(prompt)) << what << ": " << run.output;
    ASSERT_TRUE(run.waitUntil([&] { return run.waitingForKey(); })) << what;
    std::vector<std::string> next = as;
    next.insert(next.end(), {quilldexBinary(), "-P"});
    RunResult second = runProgram(next, data);
    EXPECT_TRUE(run.running()) << what << ": the failed run no longer waits for its key";
    EXPECT_EQ(second.status, 0) << what << ": " << second.output;
    // No work file or journal of the failed run was left for it to clear.
    EXPECT_EQ(second.errors, "") << what;
    EXPECT_TRUE(isCompleteNewFile(readFile(data / "SHORTMSG.DAT"), messages, true)) << what;
    run.type("q");
    EXPECT_EQ(run.finish(10s), 1) << what;
    EXPECT_NE(run.output.find(message::deviceIoError + " in module QUILLDEX"), std::string::npos)
        << what << ": " << run.output;
    // Nothing of either run's but the new file.
    EXPECT_EQ(namesIn(data), namesAfterARun) << what;
  }
}

// SIGTERM and SIGHUP during the pass (systemctl stop, a shutdown, a closed
// terminal) ask the run to stop: it removes its work file and journal, ends
// the progress line, says so on standard error and ends with 128 + the signal,
// without a report or a key prompt even on a terminal, SHORTMSG.DAT as it was.
// A hangup that the caller ignores, as nohup does, stays ignored.
TEST(Stop, SignalDuringThePassChangesNothing) {
  REQUIRE_STRACE();
  // Two blocks to read: the pass looks for a stop before the second.
  const std::string messages = mailboxOf(7000);
  const std::string progress = banner() + " \xFE Analyzing Shortmsg : packing ";
  struct Case {
    const char* what;
    int signal;
    bool ignored;  // by the shell that starts the run
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGHUP ignored by the caller", SIGHUP, true},
  };
  for (const Case& c : cases) {
    DataDir data(messages);
    struct stat before;
    ASSERT_EQ(::stat(data.file.c_str(), &before), 0);
    // The pass's first read is held, so that the signal comes before the trade.
    std::vector<std::string> argv{"strace", "-f",
                                  "-o",     "/dev/null",
                                  "-e",     "trace=pread64",
                                  "-e",     "inject=pread64:delay_enter=1000000:when=1",
                                  "-P",     data.file};
    if (c.ignored) {
      argv.insert(argv.end(), {"sh", "-c", "trap '' HUP; exec \"$0\" -P", quilldexBinary()});
    } else {
      argv.insert(argv.end(), {quilldexBinary(), "-P"});
    }
    TerminalRun run(argv, data.here, {});
    ASSERT_TRUE(run.waitForOutput(onTerminal(progress))) << c.what << ": " << run.output;
    run.signalTraced(c.signal);
    int status = run.finish();
    std::string output = withPathAs(run.output, data.here, "DIR");
    if (c.ignored) {
      EXPECT_EQ(status, 0) << c.what;
      EXPECT_EQ(output, onTerminal(progress + "7000 messages\r\n" + exitNormal)) << c.what;
      EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
      EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, true)) << c.what;
      continue;
    }
    EXPECT_EQ(status, 128 + c.signal) << c.what;
    EXPECT_EQ(output, onTerminal(progress + "\r\nquilldex: DIR/SHORTMSG.DAT: stopped by " + c.what +
                                 " before the new file took its place: nothing was changed, run "
                                 "again later\n"))
        << c.what;
    EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}))
        << c.what;
    struct stat after;
    ASSERT_EQ(::stat(data.file.c_str(), &after), 0);
    EXPECT_EQ(readFile(data.file), messages) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
    EXPECT_EQ(run.settings(), run.settingsBefore()) << c.what;
  }
}
