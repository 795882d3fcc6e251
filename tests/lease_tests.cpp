// A board served by Samba with `kernel oplocks = yes`: smbd holds a lease on a
// file for each client's oplock, and an open of the run that meets it is
// refused (EAGAIN) while the kernel breaks it. The run waits for the holder to
// let go, as for a writer, and blames another run only for the run lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "harness.hpp"

namespace {

// A file server's lease on `file` (tests/lease_holder with `options`), from
// its construction to stop().
class LeaseHolder {
 public:
  LeaseHolder(const fs::path& file, std::vector<std::string> options)
      : program_(argumentsOf(file, std::move(options))) {}

  const std::string& refusal() const { return program_.refusal(); }
  // Ends the holder; returns how many breaks of its lease it saw.
  int stop() { return program_.stop("breaks %d"); }

 private:
  static std::vector<std::string> argumentsOf(const fs::path& file,
                                              std::vector<std::string> options) {
    options.insert(options.begin(), LEASE_HOLDER_BINARY);
    options.push_back(file.string());
    return options;
  }

  HelperProgram program_;
};

// Why no lease can be had here (not root, a file system without leases), or
// nothing.
std::string leaseRefusal() {
  TempDir dir;
  writeFile(dir / "probe", "");
  return LeaseHolder(dir / "probe", {}).refusal();
}

#define REQUIRE_LEASES()                                      \
  if (std::string refused = leaseRefusal(); !refused.empty()) \
  GTEST_SKIP() << "no lease here: " << refused

// The bytes of a file, through a descriptor closed on exec: a program that
// another case starts meanwhile would keep one that is not for its whole run,
// and with it the write lease from this case's file.
std::string bytesOf(const fs::path& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(descriptor >= 0, "open " + path.string());
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  require(got == 0, "read " + path.string());
  return bytes;
}

// The bytes of every file in a directory, by name.
std::map<std::string, std::string> filesIn(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : namesIn(directory)) files[name] = bytesOf(directory / name);
  return files;
}

std::string leaseLine(const fs::path& file) {
  return "quilldex: " + file.string() +
         ": lease: Resource temporarily unavailable; another program, the board perhaps, has it "
         "open for writing: nothing was changed, run again later\n";
}

std::string lockLine(const fs::path& file) {
  return "quilldex: " + file.string() +
         ": lock: Resource temporarily unavailable; another quilldex run is working in this "
         "directory: nothing was changed, run again later\n";
}

// Where a lease break outlasts the run's wait, a holder that never answers
// keeps the file from the run for longer than the run waits.
bool breaksOutlastTheWait() {
  std::optional<std::string> seconds = contentsOf("/proc/sys/fs/lease-break-time");
  return seconds && std::stoi(*seconds) > 2;
}

// What the directory holds before the holder takes its lease.
enum class Board {
  fresh,          // SHORTMSG.DAT and STATUS.DAT
  afterARun,      // and the old file and journal of a run stopped after its trade
  afterLatePost,  // and a post that reached that old file after the run
};

const std::string latePost = record("posted into the old file after its run", 3);

// Makes the board; returns the records a pack of it must keep.
std::string prepare(Board board, const DataDir& data, const std::string& messages) {
  if (board == Board::fresh) return messages;
  // A run that leaves its old file and journal: one stopped after its trade.
  killAfterTheTrade(data.here, "-P");
  std::string records = bytesOf(data.file);
  if (board == Board::afterLatePost) {
    postAsTheHost(data.here / "SHORTMSG.DAX", latePost);
    records += latePost;
  }
  return records;
}

struct LeasedCase {
  std::string what;
  Board board;
  std::string leased;  // the file in the data directory that the holder leases
  std::vector<std::string> lease;
};

}  // namespace

// Each open of the run that a file server's lease can meet: STATUS.DAT, the
// lock's open of SHORTMSG.DAT, the last run's journal and old file, and
// SHORTMSG.DAT reopened for the carry of that old file. A holder that lets go
// 50 ms after the break, at once or (a write lease) after a downgrade to a
// read lease, is waited for and the pack completes with every record; one
// that never does ends the run with status 75 and the lease line naming its
// file, after which the directory is as it was. Never the run lock's line: no
// run holds it.
TEST(LeaseHolder, RunWaitsForTheHolderToLetGo) {
  REQUIRE_LEASES();
  if (!breaksOutlastTheWait()) GTEST_SKIP() << "the kernel breaks a lease within 2 s here";
  const std::string messages = mailboxOf(7);
  const std::vector<LeasedCase> cases{
      {"STATUS.DAT, a write lease", Board::fresh, "STATUS.DAT", {"-l", "write"}},
      {"SHORTMSG.DAT, a write lease", Board::fresh, "SHORTMSG.DAT", {"-l", "write"}},
      {"the last run's journal, a read lease", Board::afterARun, "SHORTMSG.DAJ", {"-l", "read"}},
      {"the last run's old file, a write lease", Board::afterARun, "SHORTMSG.DAX", {"-l", "write"}},
      // Let go and closed, as the carry's write lease needs the file alone.
      {"SHORTMSG.DAT reopened to carry, a read lease",
       Board::afterLatePost,
       "SHORTMSG.DAT",
       {"-l", "read", "-c"}},
  };
  const std::vector<std::vector<std::string>> answers{{"-a", "50"}, {"-k", "50"}, {"-a", "never"}};
  std::vector<std::pair<const LeasedCase*, std::vector<std::string>>> runs;
  for (const LeasedCase& each : cases) {
    for (const std::vector<std::string>& answer : answers) {
      // A read lease has nothing to downgrade.
      if (answer[0] == "-k" && each.lease[1] == "read") continue;
      runs.emplace_back(&each, answer);
    }
  }
  checkEachAtOnce(runs, {"-P"}, [&](const auto& run, const std::string& command) {
    const LeasedCase& each = *run.first;
    std::vector<std::string> options = each.lease;
    options.insert(options.end(), run.second.begin(), run.second.end());
    const bool answered = run.second[1] != "never";
    const std::string what = each.what + ", answered " + run.second[0] + " " + run.second[1];
    DataDir data(messages);
    const std::string kept = prepare(each.board, data, messages);
    const fs::path leased = data.here / each.leased;
    // Read before the lease: an open of the test's own would break it.
    const auto before = filesIn(data.here);
    LeaseHolder holder(leased, options);
    ASSERT_EQ(holder.refusal(), "") << what;
    RunResult result = runQuilldex({command}, data.here);
    int breaks = holder.stop();
    EXPECT_GE(breaks, 1) << what << ": the run never met the lease";
    if (answered) {
      EXPECT_EQ(result.status, 0) << what << ": " << result.output << result.errors;
      EXPECT_TRUE(result.output.ends_with(exitNormal)) << what << ": " << result.output;
      EXPECT_TRUE(isCompleteNewFile(bytesOf(data.file), kept, true))
          << what << ": not every record was kept";
      EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
      return;
    }
    EXPECT_EQ(result.status, statusInUse) << what << ": " << result.output;
    EXPECT_TRUE(std::regex_match(result.output,
                                 std::regex(banner() + reportPattern(message::permissionDenied))))
        << what << ": " << result.output;
    EXPECT_EQ(result.errors, leaseLine(leased)) << what;
    EXPECT_TRUE(filesIn(data.here) == before) << what << ": the directory changed";
  });
}

namespace {

// A run held by strace while it holds the run lock, and a second run started
// in the hold, traced at its opens and its lock.
struct LockedCase {
  std::string what;
  Board board;
  Hold hold;
  bool leaseMet;  // the second run's open meets the first run's write lease
};

// True where the traced run's open of SHORTMSG.DAT was refused (EAGAIN) and a
// later one of it went through.
bool waitedForTheLease(const std::string& trace) {
  std::istringstream lines(trace);
  bool refused = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"SHORTMSG.DAT\", O_RDONLY") == std::string::npos) continue;
    if (std::regex_search(line, std::regex(R"(\) += -1 EAGAIN)"))) {
      refused = true;
    } else if (refused && std::regex_search(line, std::regex(R"(\) += \d+$)"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The run lock's line is the answer of the lock alone: a second run started
// while the first is in its pass, or while the first carries the last run's
// old file into SHORTMSG.DAT under a write lease, ends with status 75 and that
// line. Where it met the first run's write lease, it
// waited for it first and then took the lock's answer. The first run
// completes either way.
TEST(LeaseHolder, LockLineOnlyForAnotherRunsLock) {
  REQUIRE_STRACE();
  REQUIRE_LEASES();
  const std::string messages = mailboxOf(7);
  const std::vector<LockedCase> cases{
      {"the first run in its pass", Board::fresh, Hold{"fsync", 1, {}}, false},
      {"the first run carrying under its write lease", Board::afterLatePost,
       Hold{"pwrite64", 1, {"SHORTMSG.DAT"}}, true},
  };
  for (const LockedCase& each : cases) {
    DataDir data(messages);
    const std::string kept = prepare(each.board, data, messages);
    Hold hold = each.hold;
    for (fs::path& path : hold.paths) path = data.here / path;
    TempDir logs;
    const fs::path log = logs / "second";
    RunResult second;
    HeldRun first = runHeld(data.here, "-P", hold, [&] {
      second = runProgram(
          {"strace", "-f", "-o", log.string(), "-e", "trace=openat,flock", quilldexBinary(), "-P"},
          data.here);
    });
    ASSERT_EQ(first.problem, "") << each.what;
    EXPECT_EQ(second.status, statusInUse) << each.what << ": " << second.output;
    EXPECT_EQ(second.errors, lockLine(data.file)) << each.what;
    const std::string trace = readFile(log);
    EXPECT_EQ(waitedForTheLease(trace), each.leaseMet) << each.what << ": " << trace;
    EXPECT_TRUE(
        std::regex_search(trace, std::regex(R"(flock\(\d+, LOCK_EX\|LOCK_NB\) += -1 EAGAIN)")))
        << each.what << ": the lock was never refused: " << trace;
    EXPECT_EQ(first.run.status, 0) << each.what << ": " << first.run.output << first.run.errors;
    EXPECT_TRUE(first.run.output.ends_with(exitNormal)) << each.what << ": " << first.run.output;
    EXPECT_TRUE(isCompleteNewFile(readFile(data.file), kept, true)) << each.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << each.what;
  }
}

namespace {

// The ordinal of a pack's fsync call that makes the trade durable, the first
// on its data directory after the exchange: among the syncs of the directory,
// and among all the run's syncs.
struct SyncOrdinals {
  int ofTheDirectory = 0;
  int ofAll = 0;
};

SyncOrdinals ordinalOfTheTradesSync(const fs::path& here) {
  TempDir logs;
  RunResult run = runProgram({"strace", "-f", "-y", "-o", (logs / "trace").string(), "-e",
                              "trace=fsync,renameat2", quilldexBinary(), "-P"},
                             here);
  if (run.status != 0) throw std::runtime_error("traced run failed: " + run.output + run.errors);
  std::istringstream trace(readFile(logs / "trace"));
  SyncOrdinals ordinal;
  bool traded = false;
  for (std::string line; std::getline(trace, line);) {
    traded = traded || line.find("RENAME_EXCHANGE) = 0") != std::string::npos;
    if (line.find("fsync(") == std::string::npos) continue;
    ++ordinal.ofAll;
    if (line.find("<" + here.string() + ">)") == std::string::npos) continue;
    ++ordinal.ofTheDirectory;
    if (traded) return ordinal;
  }
  throw std::runtime_error("no sync of the directory after the exchange");
}

}  // namespace

// While the trade is made durable (the directory's sync held), an open of the
// new file by its name that may not wait is refused, as a post there could go
// with the new file should a power cut undo the trade; the host's open of the
// old file, as by a writer that looked the name up before the trade, goes
// through before the sync is over, and what it writes is carried. The run
// ends normally. So also where the run's thread is slow to take the signals,
// and the two files' breaks are pending at once.
TEST(TradeSync, OnlyTheNewFileWaitsForIt) {
  REQUIRE_STRACE();
  REQUIRE_LEASES();
  struct Case {
    const char* what;
    bool slowThread;
  };
  const Case cases[] = {{"the thread answers at once", false},
                        {"the thread is slow to take its signals", true}};
  const std::string messages = mailboxOf(7);
  SyncOrdinals ordinal;
  {
    DataDir trial(messages);
    ordinal = ordinalOfTheTradesSync(trial.here);
  }
  for (const Case& c : cases) {
    DataDir data(messages);
    const ino_t old = inodeOf(data.file);
    const std::string posted = record("posted into the old file during the sync", 3);
    int newFile = -1, newFileError = 0;
    // Long enough for a loaded machine (the sanitizers' builds): a writer that
    // waited for the sync would wait all of it.
    Hold sync{"fsync", ordinal.ofTheDirectory, {data.here}};
    sync.microseconds = 2'000'000;
    if (c.slowThread) {
      // The thread's waits are traced, which no filter by path may hide.
      sync.ordinal = ordinal.ofAll;
      sync.paths = {};
      sync.alsoTraced = "rt_sigtimedwait";
      sync.strace = {"-e", "inject=rt_sigtimedwait:delay_enter=400000"};
    }
    HeldRun held = runHeld(data.here, "-P", sync, [&](pid_t run) {
      if (c.slowThread) {
        // A signal the run takes for no break wakes the thread, which then
        // waits a while before it takes the next: the breaks come in its wait.
        require(::sigqueue(run, SIGRTMIN, sigval{}) == 0, "sigqueue");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      newFile = ::open(data.file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      newFileError = errno;
      if (newFile >= 0) ::close(newFile);
      int oldFile = openThroughTheRun(run, old);
      appendTo(oldFile, posted);
      ::close(oldFile);
    });
    ASSERT_EQ(held.problem, "") << c.what;
    EXPECT_TRUE(held.changedInHold) << c.what << ": the old file's writer waited for the sync";
    EXPECT_EQ(newFile, -1) << c.what
                           << ": the new file was open to the host before the trade was durable";
    EXPECT_EQ(newFileError, EAGAIN) << c.what << ": " << std::strerror(newFileError);
    EXPECT_EQ(held.run.status, 0) << c.what << ": " << held.run.output << held.run.errors;
    EXPECT_TRUE(held.run.output.ends_with(exitNormal)) << c.what << ": " << held.run.output;
    const std::string file = readFile(data.file);
    EXPECT_TRUE(file.size() > recordSize &&
                isCompleteNewFile(file.substr(0, file.size() - recordSize), messages, true))
        << c.what;
    EXPECT_EQ(recordsLike(file, posted), 1) << c.what << ": the post is not in SHORTMSG.DAT once";
  }
}
