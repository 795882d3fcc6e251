// Runs of the built utility in temporary directories: the exact console bytes
// and the files it leaves, for every way a run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "harness.hpp"

namespace {

// The call that fails first when the data directory is missing, the source file
// that holds it and that file's number in a failure location.
const std::string missingDirectoryCall = "Directory directory(dataPath";
const std::string missingDirectorySource = "src/maintenance/workfile.cpp";
const std::string missingDirectoryUnit = "0202";

std::string missingStatusLines() {
  return "\a\xFE STATUS.DAT: file missing or is zero length\r\n"
         "  I Have To Access That File At Runtime!\r\n";
}

void makeReadOnly(const fs::path& path) { ::chmod(path.c_str(), 0444); }

// A pattern that matches any one failure message.
std::string anyMessage() {
  std::string pattern = "(?:";
  for (const FailureMessage& message : failureMessages) {
    if (pattern.size() > 3) pattern += '|';
    pattern += message.text;
  }
  return pattern + ")";
}

// A short-message file of live and deleted records and what a pack keeps of it.
struct Mailbox {
  std::string file;
  std::string live;
  int count = 0;
};

Mailbox mixedMailbox() {
  Mailbox box;
  const std::pair<std::string, std::int16_t> records[] = {
      {"hello sysop", 1}, {"gone", -1},   {"to user 2", 2}, {"minus two", -2}, {"", 0},
      {"gone too", -1},   {"max", 32767}, {"min", -32768},  {"gone \xFE", -1}, {"last", 7},
  };
  for (const auto& [text, destination] : records) {
    std::string bytes = record(text, destination);
    box.file += bytes;
    if (destination != -1) box.live += bytes;
    ++box.count;
  }
  // A record whose length byte lies and whose filler is not blank stays as it is.
  std::string odd(163, '\x01');
  odd[0] = static_cast<char>(200);
  odd[161] = 5;
  odd[162] = 0;
  box.file += odd;
  box.live += odd;
  ++box.count;
  return box;
}

}  // namespace

// An earlier run's work file and journal stay where they are.
TEST(Help, ShownWithoutTouchingAFile) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-?"}, {"-r", "-?"}, {"abc-?"}, {"   "}, {"X-?Y"}, {"-P-?"}, {""},
  };
  for (const auto& arguments : cases) {
    TempDir dir;
    writeFile(dir / "SHORTMSG.DAX", "left by an earlier run");
    writeFile(dir / "SHORTMSG.DAJ", "its journal");
    RunResult run = runQuilldex(arguments, dir.path());
    EXPECT_EQ(run.output, banner() + helpLines()) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"SHORTMSG.DAJ", "SHORTMSG.DAX"}));
  }
}

namespace {

// The answers to the options of Linux tools.
struct ToolOption {
  std::string argument;
  std::string output;
};

std::vector<ToolOption> toolOptions() {
  return {{"--help", banner() + helpLines()},
          {"-h", banner() + helpLines()},
          {"--version", "quilldex " QUILLDEX_VERSION "\n"}};
}

// The names that the traced file calls gave (strace -e trace=%file), the
// program's own start aside.
std::vector<std::string> namesInFileCalls(const std::string& trace) {
  const std::regex call(R"re(^(?:\d+ +)?(\w+)\((?:[^",(]*, )?"((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> names;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (std::regex_search(line, found, call) && found[1] != "execve") names.push_back(found[2]);
  }
  return names;
}

// The names of a trace that lead into `directory`: relative ones, and any under it.
std::vector<std::string> namesInto(const std::string& trace, const fs::path& directory) {
  std::vector<std::string> into;
  for (const std::string& name : namesInFileCalls(trace)) {
    if (name.empty()) continue;  // a call on an open descriptor
    if (name[0] != '/' || name.starts_with(directory.string())) into.push_back(name);
  }
  return into;
}

std::vector<std::string> tracingFileCalls(const fs::path& log) {
  return {"strace", "-f", "-qq", "-s", "4096", "-e", "trace=%file", "-o", log.string()};
}

}  // namespace

// --help, -h and --version answer before the run looks for a file: in a
// directory without STATUS.DAT, where any other command ends on its absence.
TEST(Help, ToolOptionsOpenNoFile) {
  REQUIRE_STRACE();
  for (const ToolOption& option : toolOptions()) {
    TempDir dir;
    TempDir logs;
    std::vector<std::string> argv = tracingFileCalls(logs / "trace");
    argv.insert(argv.end(), {quilldexBinary(), option.argument});
    RunResult run = runProgram(argv, dir.path());
    EXPECT_EQ(run.output, option.output) << option.argument;
    EXPECT_EQ(run.status, 0) << option.argument << ": " << run.errors;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{}) << option.argument;
    std::string trace = readFile(logs / "trace");
    EXPECT_EQ(namesInto(trace, dir.path()), std::vector<std::string>{}) << option.argument << ":\n"
                                                                        << trace;
  }
}

// On a read-only disk whose STATUS.DAT names it as the data directory, where a
// run would have to create SHORTMSG.DAT and fail.
TEST(Help, ToolOptionsAnswerOnAReadOnlyDisk) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("unshare");
  const std::string script = R"(
    disk=$1 seed=$2 refused=$3
    shift 3
    mount -t tmpfs -o size=64k tmpfs "$disk" && cp -a "$seed"/. "$disk"/ &&
      mount -o remount,ro "$disk" && cd "$disk" || exit $refused
    exec "$@"
  )";
  for (const ToolOption& option : toolOptions()) {
    TempDir work;
    fs::create_directory(work / "seed");
    fs::create_directory(work / "disk");
    writeFile(work / "seed/STATUS.DAT", statusFile(""));
    std::vector<std::string> argv = inMountNamespace(
        script, {(work / "disk").string(), (work / "seed").string(), std::to_string(mountRefused)});
    std::vector<std::string> traced = tracingFileCalls(work / "trace");
    argv.insert(argv.end(), traced.begin(), traced.end());
    argv.insert(argv.end(), {quilldexBinary(), option.argument});
    RunResult run = runProgram(argv, work.path());
    if (run.status == mountRefused) GTEST_SKIP() << "no read-only tmpfs of our own: " << run.errors;
    EXPECT_EQ(run.output, option.output) << option.argument;
    EXPECT_EQ(run.status, 0) << option.argument << ": " << run.errors;
    std::string trace = readFile(work / "trace");
    EXPECT_EQ(namesInto(trace, work / "disk"), std::vector<std::string>{})
        << option.argument << ":\n"
        << trace;
  }
}

TEST(UnknownCommand, EchoedAfterTheFilesWerePrepared) {
  // Typos that must not pass for a pack in a script, and the options of Linux
  // tools in another spelling or with company, which stay commands.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "-X"},
      {{"-R "}, "-R "},
      {{"-RP"}, "-RP"},
      {{"-"}, "-"},
      {{"R"}, "R"},
      {{"--R"}, "--R"},
      {{"\t-p"}, "\t-P"},
      {{"-p", "x"}, "-P X"},
      {{"a  b"}, "A  B"},
      {{std::string(300, 'q')}, std::string(300, 'Q')},
      {{"-P", "-v"}, "-P -V"},
      {{"/P"}, "/P"},
      {{"-P "}, "-P "},
      {{"--pack"}, "--PACK"},
      {{"-H"}, "-H"},
      {{"--HELP"}, "--HELP"},
      {{" --help"}, "--HELP"},
      {{"-h", ""}, "-H "},
      {{"--Version"}, "--VERSION"},
      {{"--version", "-P"}, "--VERSION -P"},
  };
  for (const auto& [arguments, echo] : cases) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    RunResult run = runQuilldex(arguments, dir.path());
    EXPECT_EQ(run.output,
              banner() + "\xFE " + echo + ": no such command : continue Help\r\n\r\n" + helpLines())
        << echo;
    EXPECT_EQ(run.status, statusUnknownCommand) << echo;
    EXPECT_TRUE(run.errors.ends_with(
        "quilldex: no such command; the commands are -P and -R, see quilldex --help\n"))
        << run.errors;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}));
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), "");
  }
}

// What an earlier run left goes before the command is known: a work file that
// no journal explains, with its note; the work file and journal of a pack
// killed in its pass, with the note of an interrupted run; the old file and
// journal of a pack killed after its trade, with the note of a run interrupted
// after it; those of a pack that ended but left them, without a note.
TEST(UnknownCommand, LeavesTheShortMessageFileAloneAndClearsAStaleWorkFile) {
  enum class Left { junk, killedAfterTheTrade, killedInThePass, leftWithoutALease };
  const std::string tradedNote =
      "quilldex: DIR/SHORTMSG.DAX: an earlier run was interrupted after it put its new file in "
      "place; what its old file held that SHORTMSG.DAT lacked was carried over, and the old file "
      "removed\n";
  const std::pair<Left, const char*> cases[] = {
      {Left::junk, "a work file of another program's"},
      {Left::killedAfterTheTrade, "a pack killed after its trade"},
      // Last: they may be skipped.
      {Left::killedInThePass, "a pack killed in its pass"},
      {Left::leftWithoutALease, "a pack without a lease, which left its old file"},
  };
  for (const auto& [left, what] : cases) {
    DataDir data(mixedMailbox().file);
    std::string errors;
    if (left == Left::junk) {
      writeFile(data.here / "SHORTMSG.DAX", std::string(5000, 'z'));
      errors = leftoverNote;
    } else if (left == Left::killedAfterTheTrade) {
      killAfterTheTrade(data.here, "-P");
      errors = tradedNote;
    } else if (left == Left::killedInThePass) {
      REQUIRE_STRACE();
      killHeldPack(data.here, {.syscalls = "pread64", .paths = {data.file}});
      errors = untradedNote;
    } else {
      REQUIRE_BOARD_USER();
      // A user who may write the board's file but does not own it gets no lease.
      fs::permissions(data.here, fs::perms::all);
      fs::permissions(data.file, fs::perms(0666));
      RunResult run = runProgram(asAnotherUser({quilldexBinary(), "-P"}), data.here);
      ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
      ASSERT_NE(run.errors.find(": left for the next run: "), std::string::npos) << run.errors;
    }
    if (left != Left::junk) {
      ASSERT_EQ(namesIn(data.here), namesLeftForTheNextRun) << what;
    }
    std::string before = readFile(data.file);
    RunResult run = runQuilldex({"-q"}, data.here);
    EXPECT_EQ(run.status, statusUnknownCommand) << what;
    EXPECT_EQ(withPathAs(run.errors, data.here, "DIR"),
              errors +
                  "quilldex: no such command; the commands are -P and -R, see quilldex "
                  "--help\n")
        << what;
    EXPECT_EQ(readFile(data.file), before) << what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
  }
}

// An empty status file is deleted wherever it can be; one that cannot is the
// failure of that deletion.
TEST(StatusFile, MissingOrEmptyEndsTheRun) {
  struct Case {
    const char* what;
    const char* name;  // of an empty status file; none when null
    bool readOnly;
    std::vector<std::string> arguments;
    std::string report;  // the pattern after the two lines, if any
    std::vector<std::string> left;
  };
  const std::string readOnlyReport = reportPattern(message::pathFileAccessError);
  const Case cases[] = {
      {"missing, pack", nullptr, false, {"-P"}, "", {}},
      {"missing, rebuild", nullptr, false, {"-R"}, "", {}},
      {"empty, pack", "STATUS.DAT", false, {"-P"}, "", {}},
      {"empty, unknown command", "STATUS.DAT", false, {"-x"}, "", {}},
      {"empty in lower case", "status.dat", false, {"-P"}, "", {}},
      {"empty and read-only", "STATUS.DAT", true, {"-P"}, readOnlyReport, {"STATUS.DAT"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.name != nullptr) writeFile(dir / c.name, "");
    if (c.readOnly) makeReadOnly(dir / c.name);
    RunResult run = runQuilldex(c.arguments, dir.path());
    if (c.report.empty()) {
      EXPECT_EQ(run.output, banner() + missingStatusLines()) << c.what;
    } else {
      EXPECT_TRUE(run.output.starts_with(banner() + missingStatusLines())) << c.what;
      EXPECT_TRUE(std::regex_match(run.output.substr((banner() + missingStatusLines()).size()),
                                   std::regex(c.report)))
          << c.what << ": " << run.output;
    }
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(namesIn(dir.path()), c.left) << c.what;
  }
}

TEST(StatusFile, FirstFieldNamesTheDataDirectory) {
  struct Case {
    std::string status;
    std::string dataDirectory;  // where the short-message file must appear
  };
  const Case cases[] = {
      {statusFile(""), "."},
      {statusFile("msgs/"), "msgs"},
      {std::string("\x05msgs/", 6), "msgs"},
      {std::string("\x14msgs/", 6), "msgs"},  // announces 20 bytes, holds 5
      {std::string("\x07", 1), "."},          // one byte that is not 0
      {statusFile("./msgs/"), "msgs"},
      {statusFile("msgs/x") + "", "msgs"},  // no separator: the name joins the last part
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "msgs");
    writeFile(dir / "STATUS.DAT", c.status);
    RunResult run = runQuilldex({"-R"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.output;
    std::string expected =
        c.status.find("msgs/x") != std::string::npos ? "xSHORTMSG.DAT" : "SHORTMSG.DAT";
    EXPECT_TRUE(fs::exists(dir.path() / c.dataDirectory / expected)) << expected;
    EXPECT_EQ(readFile(dir / "STATUS.DAT"), c.status);
  }
}

TEST(StatusFile, ReadOnlyIsReadNormally) {
  REQUIRE_TOOL("faketime");
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  makeReadOnly(dir / "STATUS.DAT");
  RunResult run = runAtFixedTime({"-r"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), rebuildNotice);
}

TEST(Rebuild, LeavesOnlyTheNotice) {
  REQUIRE_TOOL("faketime");
  const std::pair<std::size_t, std::string> cases[] = {
      {1956, "12"}, {0, "0"}, {500, "3"}, {162, "0"}, {163, "1"}, {326, "2"},
  };
  for (const auto& [length, count] : cases) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", std::string(length, 'm'));
    RunResult run = runAtFixedTime({"-R"}, dir.path());
    EXPECT_EQ(run.output, banner() + " \xFE Analyzing Shortmsg : rebuilding " + count +
                              " messages\r\n \xFE Exit Normal\r\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), rebuildNotice);
    EXPECT_EQ(namesIn(dir.path()), namesAfterARun);
  }
}

TEST(Pack, KeepsLiveRecordsInOrderThenTheNotice) {
  REQUIRE_TOOL("faketime");
  Mailbox box = mixedMailbox();
  for (const std::string& tail : {std::string(), std::string("leftover bytes")}) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", box.file + tail);
    // A work file that no journal explains: cleared, with a note.
    writeFile(dir / "SHORTMSG.DAX", std::string(100000, 'w'));
    RunResult run = runAtFixedTime({"-p"}, dir.path());
    EXPECT_EQ(run.output, banner() + " \xFE Analyzing Shortmsg : packing " +
                              std::to_string(box.count) + " messages\r\n \xFE Exit Normal\r\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(withPathAs(run.errors, dir.path(), "DIR"), leftoverNote);
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), box.live + packNotice);
    EXPECT_EQ(namesIn(dir.path()), namesAfterARun);
  }
}

// A pack killed in its pass (an OOM kill, a power cut) leaves its work file,
// empty or partly written, and its journal: the next run removes both with
// the note of an interrupted run, and packs the file that run found.
TEST(Pack, AfterARunKilledInItsPass) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("faketime");
  const std::string messages = mailboxOf(20000);
  struct Case {
    const char* what;
    const char* call;
    int ordinal;
    bool written;  // the work file holds records, and the call is its write
  };
  const Case cases[] = {
      {"at the first read", "pread64", 1, false},
      // The first write is of a whole buffer of kept records.
      {"at the second write of the work file", "pwrite64", 2, true},
  };
  for (const Case& c : cases) {
    DataDir data(messages);
    fs::path held = c.written ? data.here / "SHORTMSG.DAX" : data.file;
    killHeldPack(data.here, {.syscalls = c.call, .ordinal = c.ordinal, .paths = {held}});
    ASSERT_EQ(namesIn(data.here), namesLeftForTheNextRun) << c.what;
    EXPECT_EQ(readFile(data.file), messages) << c.what;
    std::size_t written = fs::file_size(data.here / "SHORTMSG.DAX");
    EXPECT_EQ(written > 0, c.written) << c.what << ": " << written;

    RunResult run = runAtFixedTime({"-P"}, data.here);
    EXPECT_EQ(run.output, banner() + countLine("-P", 20000) + exitNormal) << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(withPathAs(run.errors, data.here, "DIR"), untradedNote) << c.what;
    EXPECT_EQ(readFile(data.file), liveRecords(messages) + packNotice) << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  }
}

TEST(Pack, EdgeFiles) {
  REQUIRE_TOOL("faketime");
  const std::string& notice = packNotice;
  struct Case {
    const char* what;
    std::string before;  // empty name: no SHORTMSG.DAT at all
    bool exists;
    std::string after;
  };
  const Case cases[] = {
      {"missing", "", false, notice},
      {"empty", "", true, notice},
      {"one live", record("x", 3), true, record("x", 3) + notice},
      {"one deleted", record("x", -1), true, notice},
      {"all deleted", record("a", -1) + record("b", -1) + record("c", -1), true, notice},
      {"short tail only", std::string(100, 'x'), true, notice},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    if (c.exists) writeFile(dir / "SHORTMSG.DAT", c.before);
    RunResult run = runAtFixedTime({"-P"}, dir.path());
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), c.after) << c.what;
  }
}

// Any bytes in the short-message file: the pack keeps exactly the records
// whose destination is not -1, byte for byte.
TEST(Pack, RandomFilesKeepEveryLiveRecord) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 25; ++round) {
    std::size_t records = random() % 40;
    std::string file;
    std::string live;
    for (std::size_t i = 0; i < records; ++i) {
      std::string bytes(163, '\0');
      for (char& byte : bytes) byte = static_cast<char>(random());
      if (random() % 3 == 0) bytes[161] = bytes[162] = '\xFF';
      file += bytes;
      if (bytes[161] != '\xFF' || bytes[162] != '\xFF') live += bytes;
    }
    file += std::string(random() % 163, '\x5A');
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", file);
    RunResult run = runQuilldex({"-P"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.output;
    std::string after = readFile(dir / "SHORTMSG.DAT");
    ASSERT_EQ(after.size(), live.size() + 163);
    EXPECT_EQ(after.substr(0, live.size()), live) << "round " << round;
    EXPECT_TRUE(isNotice(after.substr(live.size()), true)) << "round " << round;
  }
}

// Any status file: the specified result or the specified report, never a
// crash, a hang or a changed short-message file.
TEST(StatusFile, RandomBytesNeverHurtTheShortMessageFile) {
  std::mt19937 random(1994);
  Mailbox box = mixedMailbox();
  for (int round = 0; round < 40; ++round) {
    std::string status(random() % 40, '\0');
    for (char& byte : status)
      byte = static_cast<char>(random() % 4 == 0 ? random() : 'a' + random() % 3);
    TempDir dir;
    writeFile(dir / "SHORTMSG.DAT", box.file);
    writeFile(dir / "STATUS.DAT", status);
    RunResult run = runQuilldex({"-P"}, dir.path());
    // Status 1 after the lines of a missing status file or a report, else a completed run.
    bool missing = run.output == banner() + missingStatusLines();
    bool reported = std::regex_search(run.output, std::regex(reportPattern(anyMessage())));
    EXPECT_EQ(missing, status.empty()) << "round " << round << ": " << run.output;
    if (!missing && !reported) {
      EXPECT_TRUE(run.output.ends_with(" \xFE Exit Normal\r\n"))
          << "round " << round << ": " << run.output;
    }
    ASSERT_EQ(run.status, missing || reported ? 1 : 0) << "round " << round << ": " << run.output;
    bool dataHere = !status.empty() && status.substr(1, std::uint8_t(status[0])).empty();
    if (dataHere) {
      EXPECT_EQ(readFile(dir / "SHORTMSG.DAT").substr(0, box.live.size()), box.live);
    } else {
      EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), box.file) << "round " << round;
    }
  }
}

TEST(Failure, ReadOnlyShortMessageFileEndsAtTheReplacement) {
  REQUIRE_TOOL("faketime");
  Mailbox box = mixedMailbox();
  for (const char* command : {"-P", "-R"}) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", box.file);
    makeReadOnly(dir / "SHORTMSG.DAT");
    RunResult run = runAtFixedTime({command}, dir.path());
    std::string prefix = command[1] == 'P' ? "packing " : "rebuilding ";
    std::string line = banner() + " \xFE Analyzing Shortmsg : " + prefix +
                       std::to_string(box.count) + " messages\r\n";
    EXPECT_TRUE(run.output.starts_with(line)) << run.output;
    EXPECT_TRUE(endsWithReport(run.output.substr(line.size()), message::pathFileAccessError))
        << run.output;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), box.file);
    // A work file that may never be put in place is of no use to anyone.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}));
  }
}

TEST(Failure, ReportsAtTheStepThatFails) {
  struct Case {
    const char* what;
    std::string dataPath;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {"missing data directory", "nowhere/", {"-P"}, message::pathNotFound},
      {"missing directory, unknown command", "nowhere/", {"-x"}, message::pathNotFound},
      {"read-only stale work file", "ro/", {"-R"}, message::pathFileAccessError},
      {"directory as short-message file", "dirdat/", {"-P"}, message::pathFileAccessError},
      {"directory as work file", "dirdax/", {"-P"}, message::pathFileAccessError},
      {"a file as data directory", "file/", {"-P"}, message::pathNotFound},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "ro");
    writeFile(dir / "ro/SHORTMSG.DAT", record("keep", 1));
    writeFile(dir / "ro/SHORTMSG.DAX", "stale");
    makeReadOnly(dir / "ro/SHORTMSG.DAX");
    fs::create_directories(dir / "dirdat/SHORTMSG.DAT");
    fs::create_directories(dir / "dirdax/SHORTMSG.DAX");
    writeFile(dir / "file", "");
    writeFile(dir / "STATUS.DAT", statusFile(c.dataPath));
    RunResult run = runQuilldex(c.arguments, dir.path());
    // The report follows the banner's empty line with one of its own.
    EXPECT_TRUE(std::regex_match(run.output, std::regex(banner() + reportPattern(c.message))))
        << c.what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << c.what;
  }
}

TEST(Failure, ReadOnlyStaleWorkFileChangesNothing) {
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  writeFile(dir / "SHORTMSG.DAT", record("keep", 1));
  writeFile(dir / "SHORTMSG.DAX", "stale");
  makeReadOnly(dir / "SHORTMSG.DAX");
  RunResult run = runQuilldex({"-P"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), record("keep", 1));
  EXPECT_EQ(readFile(dir / "SHORTMSG.DAX"), "stale");
}

// The location is the exact line of the call that failed, in the numbered source file.
TEST(Failure, LocationNamesTheCallSite) {
  int line = lineOf(missingDirectorySource, missingDirectoryCall);
  ASSERT_GT(line, 0) << missingDirectoryCall << " is not on exactly one line of "
                     << missingDirectorySource;
  char location[16];
  std::snprintf(location, sizeof location, "%s:%04X", missingDirectoryUnit.c_str(), line);
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile("nowhere/"));
  RunResult run = runQuilldex({"-P"}, dir.path());
  EXPECT_TRUE(std::regex_match(
      run.output, std::regex(banner() + reportPattern(message::pathNotFound, location))))
      << "expected " << location << ": " << run.output;
  EXPECT_EQ(run.status, 1);
}

// With standard output closed, the files the run opens must not take its place
// and receive the console text.
TEST(Console, ClosedStandardStreamsNeverReachTheFiles) {
  REQUIRE_TOOL("faketime");
  Mailbox box = mixedMailbox();
  for (const char* closing : {">&-", "<&- >&- 2>&-"}) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", box.file);
    FixedClock clock = fixedClock();
    std::string script = "exec";
    for (const std::string& word : clock.command) script += " '" + word + "'";
    script += std::string(" ") + quilldexBinary() + " -P " + closing;
    RunResult run = runProgram({"sh", "-c", script}, dir.path(), clock.settings);
    EXPECT_EQ(run.status, 0) << closing;
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), box.live + packNotice) << closing;
  }
}

// Output to a reader that has gone away is lost; the run still completes.
TEST(Console, ClosedPipeLosesOnlyTheConsoleBytes) {
  Mailbox box = mixedMailbox();
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  writeFile(dir / "SHORTMSG.DAT", box.file);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);  // the reader is gone before the run starts
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::string binary = quilldexBinary();
  std::string command = "-P";
  char* argv[] = {binary.data(), command.data(), nullptr};
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string after = readFile(dir / "SHORTMSG.DAT");
  ASSERT_EQ(after.size(), box.live.size() + 163);
  EXPECT_TRUE(after.starts_with(box.live));
  EXPECT_TRUE(isNotice(after.substr(box.live.size()), true));
}

namespace {

// What JOURNAL_STREAM says about the socket, a stream socket as the journal
// hands a service.
enum class Stream { itself, otherInode, otherDevice, noColon, trailingText, unset };

// Which standard streams are on the socket, as a service's are by default; the
// other one is on a pipe.
enum class OnSocket { both, outputOnly, errorsOnly };

// Runs argv in `directory` with standard output and error on a fresh stream
// socket, or one of them on a pipe, and JOURNAL_STREAM set as `stream` says;
// returns the status, what the socket got as the output and what the pipe got
// as the errors.
RunResult runOnSocket(const std::vector<std::string>& argv, const fs::path& directory,
                      Stream stream, OnSocket onSocket = OnSocket::both) {
  int pair[2];
  int pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      ::pipe2(pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("socketpair");
  }
  struct stat status;
  if (::fstat(pair[1], &status) != 0) throw std::runtime_error("fstat");
  std::string device = std::to_string(status.st_dev);
  std::string inode = std::to_string(status.st_ino);
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view setting = *entry;
    if (!setting.starts_with("JOURNAL_STREAM=") && !setting.starts_with("LC_ALL=")) {
      settings.push_back(*entry);
    }
  }
  // The journal's glyphs do not depend on the locale, and the command tail is bytes.
  settings.push_back("LC_ALL=C");
  const std::string value = stream == Stream::itself        ? device + ":" + inode
                            : stream == Stream::otherInode  ? device + ":" + inode + "1"
                            : stream == Stream::otherDevice ? "1" + device + ":" + inode
                            : stream == Stream::noColon     ? device + inode
                                                            : device + ":" + inode + " ";
  if (stream != Stream::unset) settings.push_back("JOURNAL_STREAM=" + value);
  pid_t child = startProgram(argv, directory, std::move(settings),
                             onSocket == OnSocket::errorsOnly ? pipe[1] : pair[1],
                             onSocket == OnSocket::outputOnly ? pipe[1] : pair[1]);
  ::close(pair[1]);
  ::close(pipe[1]);
  RunResult result;
  char buffer[65536];
  for (ssize_t got; (got = ::read(pair[0], buffer, sizeof buffer)) > 0;) {
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
    result.errors.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pair[0]);
  ::close(pipe[0]);
  if (child < 0) throw std::runtime_error("cannot start " + argv[0]);
  result.status = waitForProgram(child);
  return result;
}

// The journal's lines: its priority before each, LF alone at the end, UTF-8 glyphs.
std::string journalLines(const std::vector<std::pair<int, std::string>>& lines) {
  std::string text;
  for (const auto& [priority, line] : lines) {
    text += "<" + std::to_string(priority) + ">" + line + "\n";
  }
  return text;
}

const std::string bannerInJournal = journalLines({{6, ""},
                                                  {6,
                                                   "QUILLDEX 2.01\xC3\x9F"
                                                   "eta Telegard 2.7 Shortmsg Utility"},
                                                  {6, "Written by M.Hale  May 15 1994"},
                                                  {6, ""}});
const std::string helpInJournal = journalLines({{6, " syntax: QUILLDEX -<command>"},
                                                {6, ""},
                                                {6,
                                                 "           -R = Rebuild Shortmsg file     "
                                                 "-P = Pack Shortmsg file"},
                                                {6, ""}});

// A report's location, whatever line it names.
std::string anyLocation(const std::string& output) {
  return std::regex_replace(output, std::regex("at address [0-9A-F]{4}:[0-9A-F]{4}"),
                            "at address ####:####");
}

}  // namespace

// The journal gets every line as its own entry, in UTF-8, at the priority that
// lets journalctl -p err find the failed runs, the line on standard error too;
// any other socket gets the bytes.
TEST(Console, JournalLinesCarryTheirPriority) {
  REQUIRE_STRACE();
  Mailbox box = mixedMailbox();
  TempDir dir;
  const fs::path here = fs::canonical(dir.path());
  const std::string binary = quilldexBinary();
  const std::vector<std::string> pack = {binary, "-P"};
  // The first read of the pass fails, after the progress prefix.
  const std::vector<std::string> failedRead = {"strace",
                                               "-o",
                                               "/dev/null",
                                               "-e",
                                               "trace=pread64",
                                               "-e",
                                               "inject=pread64:error=EIO:when=1",
                                               "-P",
                                               (here / "SHORTMSG.DAT").string(),
                                               binary,
                                               "-P"};

  const std::string square = "\xE2\x96\xA0";
  const std::string progress = " " + square + " Analyzing Shortmsg : packing ";
  const std::string packed =
      bannerInJournal + journalLines({{6, progress + std::to_string(box.count) + " messages"},
                                      {6, " " + square + " Exit Normal"}});
  const std::string cutByReport =
      bannerInJournal + "<6>" + progress + "\n" +
      journalLines({{3, "Device I/O error in module QUILLDEX at address ####:####"}});
  const std::string reportAlone =
      bannerInJournal +
      journalLines({{3, ""}, {3, "Path not found in module QUILLDEX at address ####:####"}});
  const std::string noStatusFile =
      bannerInJournal + journalLines({{3, square + " STATUS.DAT: file missing or is zero length"},
                                      {3, "  I Have To Access That File At Runtime!"}});
  const std::string unknown =
      bannerInJournal +
      journalLines(
          {{3, square + " -\xC3\xA4: no such command : continue Help"},
           {3, "quilldex: no such command; the commands are -P and -R, see quilldex --help"},
           {6, ""}}) +
      helpInJournal;
  const std::string rawProgress = banner() + " \xFE Analyzing Shortmsg : packing ";
  const std::string rawPacked =
      rawProgress + std::to_string(box.count) + " messages\r\n \xFE Exit Normal\r\n";
  const std::string rawCut =
      rawProgress + "\r\nDevice I/O error in module QUILLDEX at address ####:####\r\n";
  const std::string rawNoStatusFile = banner() +
                                      "\a\xFE STATUS.DAT: file missing or is zero length\r\n"
                                      "  I Have To Access That File At Runtime!\r\n";
  // The lines on standard error, as they reach any other stream.
  const std::string readFailed = "quilldex: " + (here / "SHORTMSG.DAT").string() +
                                 ": read: Input/output error; the device reported an error: "
                                 "check the disk and the kernel log (dmesg)\n";
  const std::string noDirectory = "quilldex: " + (here / "nowhere").string() +
                                  ": open: No such file or directory; check the data path in "
                                  "STATUS.DAT\n";
  const std::string noStatus = "quilldex: " + (here / "STATUS.DAT").string() +
                               ": open: No such file or directory; run quilldex in the directory "
                               "that holds the host's STATUS.DAT\n";
  const std::string created = "quilldex: " + (here / "xSHORTMSG.DAT").string() +
                              ": create: there was no such file, so an empty one was made; it is "
                              "probably not the file meant, as the data path does not end in \\ "
                              "or /\n";
  const std::string unjoined =
      "quilldex: STATUS.DAT: data path x does not end in \\ or /: the file is xSHORTMSG.DAT, as "
      "the host names it too, but probably not the one meant; end the path with \\ if x is the "
      "data directory\n";
  const std::string unjoinedAndCreated =
      bannerInJournal + "<4>" + unjoined + "<5>" + created +
      journalLines({{6, progress + "0 messages"}, {6, " " + square + " Exit Normal"}});

  struct Case {
    const char* what;
    std::optional<std::string> dataPath;  // of STATUS.DAT; none for a missing one
    std::vector<std::string> argv;
    Stream stream;
    int status;
    std::string output;  // what the socket gets
    OnSocket onSocket = OnSocket::both;
    std::string piped = "";  // what the other stream gets
  };
  const Case cases[] = {
      {"pack", "", pack, Stream::itself, 0, packed},
      {"report cutting the progress line", "", failedRead, Stream::itself, 1,
       cutByReport + "<3>" + readFailed},
      {"report at the start of a line", "nowhere/", pack, Stream::itself, 1,
       reportAlone + "<3>" + noDirectory},
      {"missing status file", std::nullopt, pack, Stream::itself, 1,
       noStatusFile + "<3>" + noStatus},
      {"unknown command", "", {binary, "-\x84"}, Stream::itself, statusUnknownCommand, unknown},
      {"help", "", {binary, "-?"}, Stream::itself, 0, bannerInJournal + helpInJournal},
      {"notes of a created file", "x", pack, Stream::itself, 0, unjoinedAndCreated},
      {"report, standard error alone on the socket", "", failedRead, Stream::itself, 1,
       "<3>" + readFailed, OnSocket::errorsOnly, rawCut},
      {"report, standard output alone on the socket", "", failedRead, Stream::itself, 1,
       cutByReport, OnSocket::outputOnly, readFailed},
      {"pack, another inode", "", pack, Stream::otherInode, 0, rawPacked},
      {"report, another inode", "", failedRead, Stream::otherInode, 1, rawCut + readFailed},
      {"pack, another device", "", pack, Stream::otherDevice, 0, rawPacked},
      {"pack, no colon", "", pack, Stream::noColon, 0, rawPacked},
      {"pack, text after the inode", "", pack, Stream::trailingText, 0, rawPacked},
      {"missing status file, no setting", std::nullopt, pack, Stream::unset, 1,
       rawNoStatusFile + noStatus},
  };
  for (const Case& c : cases) {
    fs::remove(here / "STATUS.DAT");
    fs::remove(here / "xSHORTMSG.DAT");
    if (c.dataPath) writeFile(here / "STATUS.DAT", statusFile(*c.dataPath));
    writeFile(here / "SHORTMSG.DAT", box.file);
    RunResult run = runOnSocket(c.argv, here, c.stream, c.onSocket);
    EXPECT_EQ(anyLocation(run.output), c.output) << c.what;
    EXPECT_EQ(anyLocation(run.errors), c.piped) << c.what;
    EXPECT_EQ(run.status, c.status) << c.what;
  }
}

// So few descriptors that an open of the run fails: at STATUS.DAT, at the
// short-message file, at the work file, whichever the limit reaches first.
// Each is "Too many files", leaves nothing behind, and a failed run's way out
// touches no file object that was never whole; a run with enough completes,
// and leaves what any completed run leaves.
TEST(Failure, TooFewDescriptorsIsTooManyFiles) {
  REQUIRE_TOOL("prlimit");
  int refused = 0;
  for (int descriptors = 3; descriptors <= 16; ++descriptors) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", record("kept", 1));
    RunResult run = runProgram(
        {"prlimit", "--nofile=" + std::to_string(descriptors), quilldexBinary(), "-P"}, dir.path());
    // Too few for the loader to start the program at all.
    if (run.status == 127) continue;
    std::string at = std::to_string(descriptors) + ": " + run.output + run.errors;
    if (run.status == 0) {
      EXPECT_EQ(namesIn(dir.path()), namesAfterARun) << at;
      EXPECT_TRUE(isCompleteNewFile(readFile(dir / "SHORTMSG.DAT"), record("kept", 1), true)) << at;
      continue;
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"})) << at;
    ++refused;
    EXPECT_TRUE(endsWithReport(run.output, message::tooManyFiles)) << at;
    EXPECT_EQ(run.status, 1) << at;
    EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), record("kept", 1)) << at;
  }
  EXPECT_GE(refused, 2) << "the limits never reached the run's own opens";
}
