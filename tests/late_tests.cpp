// Writers that come to the old file after the names are traded: an open that
// looked the name up just before the trade and reaches the file only after it,
// held by strace, by an on-access scanner or by a busy machine. Whatever such a
// writer puts into the old file in the window and the rounds is carried into
// the new one before the run says "Exit Normal", and the run removes the old
// file and its journal; a writer that comes later still writes into a removed
// file. A run that cannot know that no write is still to come, or that is
// stopped or fails after its trade, leaves the old file under the work file's
// name beside its journal: the next run carries by the journal what reached
// it, and removes both; a work file that the journal does not explain it keeps.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace {

// The new file of a run that read `records`, then `after`: the records it kept,
// its notice, and what came after it, in that order.
bool isNewFileThen(const std::string& file, const std::string& records, bool pack,
                   const std::string& after) {
  std::string kept = pack ? liveRecords(records) : "";
  return file.size() == kept.size() + recordSize + after.size() && file.starts_with(kept) &&
         isNotice(file.substr(kept.size(), recordSize), pack) && file.ends_with(after);
}

}  // namespace

// A post whose open found the old file while the trade was held reaches it only
// as the names are traded, and writes later still: its record is carried into the
// new file, after the notice, and the run ends normally. With no window at all
// the run has seen the writer all the same, and still carries its record. The
// run then removes the old file and its journal, so the next run finds nothing
// of it to carry, and keeps the post once.
TEST(LateWriter, PostThatFoundTheOldFileIsCarried) {
  REQUIRE_STRACE();
  struct Case {
    const char* window;  // QUILLDEX_LATE_MS
    int writesAfterMs;   // from the return of the post's open
  };
  const Case cases[] = {{"3000", 1500}, {"0", 0}, {"0", 1500}};
  const std::string messages = mailboxOf(7);
  checkEachAtOnce(cases, {"-P", "-R"}, [&](const Case& c, const std::string& command) {
    std::string what = std::string("window ") + c.window + ", writes after " +
                       std::to_string(c.writesAfterMs) + " ms, " + command;
    DataDir data(messages);
    const ino_t old = inodeOf(data.file);
    const std::string posted = record("posted at the trade", 3);
    ino_t reached = 0;
    std::optional<Beside> post;
    HeldRun held = runHeld(data.here, command, tradeHeld(500'000, c.window), [&] {
      post.emplace([&] {
        int descriptor = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
        require(descriptor >= 0, "open");
        struct stat status;
        ::fstat(descriptor, &status);
        reached = status.st_ino;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.writesAfterMs));
        appendTo(descriptor, posted);
        ::close(descriptor);
      });
    });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_EQ(post->finish(), "") << what;
    ASSERT_NE(held.held->find("RENAME_EXCHANGE"), std::string::npos) << *held.held;
    EXPECT_EQ(reached, old) << what << ": the post did not find the old file";
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + exitNormal) << what;
    EXPECT_EQ(held.run.status, 0) << what;
    EXPECT_EQ(held.run.errors, "") << what;
    std::string file = readFile(data.file);
    EXPECT_TRUE(isNewFileThen(file, messages, command == "-P", posted))
        << what << ": the post is not in SHORTMSG.DAT after the notice";
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;

    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.output, banner() + countLine("-P", file.size() / recordSize) + exitNormal)
        << what << ": " << next.errors;
    EXPECT_EQ(next.errors, "") << what;
    EXPECT_EQ(recordsLike(readFile(data.file), posted), 1)
        << what << ": the next run did not leave the post in SHORTMSG.DAT once";
  });
}

// A writer that reaches the old file well inside the window, with nothing before
// it to say that one is on its way, is still waited for: its post is carried,
// and the run removes the old file and its journal.
TEST(LateWriter, OpenWithinTheDefaultWindowIsCarried) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  const ino_t old = inodeOf(data.file);
  const std::string posted = record("posted 50 ms after the trade", 3);
  std::optional<Beside> post;
  HeldRun held = runHeld(data.here, "-P", tradeHeld(100'000, ""), [&](pid_t run) {
    post.emplace([&, run] {
      awaitTrade(data.file, old);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int descriptor = openThroughTheRun(run, old);
      appendTo(descriptor, posted);
      ::close(descriptor);
    });
  });
  ASSERT_EQ(held.problem, "");
  EXPECT_EQ(post->finish(), "") << "the post never reached the old file";
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal);
  EXPECT_EQ(held.run.status, 0);
  EXPECT_EQ(held.run.errors, "");
  EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, true, posted));
  EXPECT_EQ(namesIn(data.here), namesAfterARun);
}

// A writer whose path to the old file dates from before the trade (O_PATH,
// which no lease sees) and that opens it for writing only once the run has
// ended, with no window, comes after the run's last look: it writes into the
// old file, which the run removed, and so into no file of the board's. The
// run, which had seen no writer, said nothing of one; the next run finds
// nothing to carry.
TEST(LateWriter, WriterAfterTheRunWritesIntoARemovedFile) {
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  const std::string posted = record("posted through a path from before the trade", 3);
  int path = ::open(data.file.c_str(), O_PATH | O_CLOEXEC);
  require(path >= 0, "open O_PATH");
  RunResult run = runQuilldex({"-P"}, data.here, {"QUILLDEX_LATE_MS=0"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(namesIn(data.here), namesAfterARun);
  const std::string packed = readFile(data.file);
  int descriptor = ::open(("/proc/self/fd/" + std::to_string(path)).c_str(), O_RDWR | O_CLOEXEC);
  ::close(path);
  require(descriptor >= 0, "reopen");
  appendTo(descriptor, posted);
  struct stat reached;
  require(::fstat(descriptor, &reached) == 0, "fstat");
  ::close(descriptor);
  EXPECT_EQ(reached.st_nlink, 0u) << "the old file still has a name";
  EXPECT_EQ(readFile(data.file), packed);
  EXPECT_EQ(namesIn(data.here), namesAfterARun);

  RunResult next = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(next.output, banner() + countLine("-P", packed.size() / recordSize) + exitNormal)
      << next.errors;
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.errors, "");
  EXPECT_TRUE(isCompleteNewFile(readFile(data.file), packed, true));
}

// Two writers in the window: one whose open found the old file, and one that
// opened the new file once it had the name. Both records are kept, each once.
TEST(LateWriter, WritersOfBothFilesAreBothKept) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  const ino_t old = inodeOf(data.file);
  const std::string late = record("posted into the old file", 3);
  const std::string early = record("posted into the new file", 4);
  std::optional<Beside> oldWriter, newWriter;
  HeldRun held = runHeld(data.here, "-P", tradeHeld(500'000, "2000"), [&] {
    oldWriter.emplace([&] {
      int descriptor = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
      require(descriptor >= 0, "open");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      appendTo(descriptor, late);
      ::close(descriptor);
    });
    newWriter.emplace([&] {
      awaitTrade(data.file, old);
      postAsTheHost(data.file, early);
    });
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_EQ(oldWriter->finish(), "");
  ASSERT_EQ(newWriter->finish(), "");
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal);
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, true, early + late))
      << "SHORTMSG.DAT does not end with the new file's post and then the old file's";
}

// A mark made late in the old file lands on the same record of the new file,
// found by its place among the records the pack kept, never by its contents:
// beside a deleted record of the same contents, and among several alike.
TEST(LateMark, CopiedRecordIsMarkedInTheNewFile) {
  REQUIRE_STRACE();
  const std::string same = "the same message";
  const std::string messages =
      record("first", 2) + record(same, -1) + record(same, 2) + record(same, 2) + record("last", 2);
  struct Case {
    std::size_t marked;  // in the old file
    std::size_t kept;    // its place in the new file
  };
  const Case cases[] = {{0, 0}, {2, 1}, {3, 2}, {4, 3}};
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    std::string what = "old record " + std::to_string(c.marked);
    DataDir data(messages);
    std::optional<Beside> mark;
    HeldRun held = runHeld(data.here, "-P", tradeHeld(500'000, "1000"),
                           [&] { mark.emplace([&] { markReadAsTheHost(data.file, c.marked); }); });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_EQ(mark->finish(), "") << what;
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 5) + exitNormal) << what;
    EXPECT_EQ(held.run.status, 0) << what;
    std::string file = readFile(data.file);
    std::string kept = markedAt(liveRecords(messages), c.kept);
    EXPECT_TRUE(file.starts_with(kept) && file.size() == kept.size() + recordSize &&
                isNotice(file.substr(kept.size()), true))
        << what << ": the new file does not have record " << c.kept << " marked, and it alone";
  });
}

// Where the file system cannot trade names (RENAME_EXCHANGE refused with
// EINVAL), the old file is given the keep name SHORTMSG.DAK as a second name,
// the new file is renamed over the old name, and the keep name becomes the
// work file's: a post that waited in its open meanwhile writes into the old
// file under SHORTMSG.DAX, which the run carries and then removes, as after a
// trade. Where links are refused too, the old file has no name after the
// rename: the run still holds it, and carries the post all the same.
TEST(LateWriter, WithoutAnExchangeThePostIsCarriedAllTheSame) {
  REQUIRE_STRACE();
  struct Case {
    const char* what;
    bool links;  // else refused with EPERM
  };
  const Case cases[] = {{"links allowed", true}, {"links refused", false}};
  const std::string messages = mailboxOf(7);
  checkEachAtOnce(cases, {"-P", "-R"}, [&](const Case& c, const std::string& command) {
    std::string what = std::string(c.what) + ", " + command;
    DataDir data(messages);
    const std::string posted = record("posted at the rename", 3);
    Hold rename{"renameat", 1, {}, "renameat2,linkat,unlinkat"};
    rename.microseconds = 700'000;
    // The exchange alone.
    rename.strace = {"-e", "inject=renameat2:error=EINVAL:when=1"};
    if (!c.links) rename.strace.insert(rename.strace.end(), {"-e", "inject=linkat:error=EPERM"});
    std::optional<Beside> post;
    HeldRun held = runHeld(data.here, command, rename,
                           [&] { post.emplace([&] { postAsTheHost(data.file, posted); }); });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_EQ(post->finish(), "") << what;
    ASSERT_NE(held.trace.find("RENAME_EXCHANGE) = -1 EINVAL (Invalid argument) (INJECTED)"),
              std::string::npos)
        << held.trace;
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + exitNormal) << what;
    EXPECT_EQ(held.run.status, 0) << what;
    EXPECT_EQ(held.run.errors, "") << what;
    EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, command == "-P", posted)) << what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
    // The old file's names on the way: the keep name, the work file's, and its
    // removal after that.
    const bool linked = std::regex_search(
        held.trace,
        std::regex(R"(linkat\(\d+<[^>]*>, "SHORTMSG\.DAT", \d+<[^>]*>, "SHORTMSG\.DAK", 0\) = 0)"));
    std::smatch renamed;
    const bool named =
        linked &&
        std::regex_search(held.trace, renamed,
                          std::regex(R"(renameat\(\d+<[^>]*>, "SHORTMSG\.DAK", \d+<[^>]*>, )"
                                     R"("SHORTMSG\.DAX"\) = 0)")) &&
        held.trace.find(R"(, "SHORTMSG.DAX", 0) = 0)",
                        static_cast<std::size_t>(renamed.position(0))) != std::string::npos;
    EXPECT_EQ(named, c.links) << what << ":\n" << held.trace;
  });
}

// The carry fails (EIO where it writes the post into the new file, or where it
// syncs it): the run reports it and does not end normally; the old file, with
// the post, keeps the work file's name beside the run's journal, and the next
// run, which finds both, carries the post once by the journal, says that the
// earlier run was interrupted, and packs. The post is never lost.
TEST(CarryFails, PostSurvivesThatRunAndTheNext) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  for (const std::string failing : {"pwrite64", "fsync"}) {
    DataDir data(messages);
    const std::string posted = record("posted as the carry fails", 3);
    Hold trade = tradeHeld(500'000, "0");
    trade.strace = {"-e", "inject=" + failing + ":error=EIO:when=1",
                    "-P", "SHORTMSG.DAT",
                    "-P", data.file.string()};
    trade.alsoTraced = failing;
    std::optional<Beside> post;
    HeldRun held = runHeld(data.here, "-P", trade,
                           [&] { post.emplace([&] { postAsTheHost(data.file, posted); }); });
    ASSERT_EQ(held.problem, "") << failing;
    ASSERT_EQ(post->finish(), "") << failing;
    ASSERT_NE(held.trace.find("EIO (Input/output error) (INJECTED)"), std::string::npos)
        << held.trace;
    EXPECT_TRUE(endsWithReport(held.run.output, message::deviceIoError))
        << failing << ": " << held.run.output;
    EXPECT_EQ(held.run.status, 1) << failing;
    EXPECT_EQ(contentsOf(data.here / "SHORTMSG.DAX"), messages + posted)
        << failing << ": the old file, with the post, is not kept under the work file's name";

    EXPECT_TRUE(present(data.here / "SHORTMSG.DAJ")) << failing << ": the journal is gone";

    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.status, 0) << failing << ": " << next.output << next.errors;
    EXPECT_TRUE(next.output.ends_with(exitNormal)) << failing << ": " << next.output;
    EXPECT_NE(next.errors.find("an earlier run was interrupted after it put its new file in place"),
              std::string::npos)
        << failing << ": " << next.errors;
    EXPECT_EQ(recordsLike(readFile(data.file), posted), 1)
        << failing << ": the post is not in SHORTMSG.DAT once";
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << failing;
  }
}

namespace {

// Free bytes for an unprivileged writer on the file system of `path`.
std::int64_t freeBytes(const fs::path& path) {
  struct statvfs status;
  require(::statvfs(path.c_str(), &status) == 0, "statvfs");
  return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
}

}  // namespace

// A 96 MiB ext4 with less room than the old file but enough for the packed one:
// while the pass is held, the host still has room to post, its record is stored
// whole and carried, and packs complete, the next one too, each giving back the
// room of its old file as it removes it.
TEST(Room, PassLeavesTheHostRoomToPost) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  REQUIRE_TOOL("mkfs.ext4");
  REQUIRE_TOOL("mount");
  LoopDisk disk({"mkfs.ext4", "-q", "-F", "-m", "0"}, "96M");
  if (!disk.refusal.empty()) GTEST_SKIP() << disk.refusal;
  // 200,000 records, every second one deleted: 32.6 MB, packed to 16.3 MB.
  std::string messages;
  for (int i = 0; i < 200'000; ++i) {
    messages += record("message " + std::to_string(i), static_cast<std::int16_t>(i % 2 ? -1 : 2));
  }
  writeFile(disk.mount / "STATUS.DAT", statusFile(""));
  writeFile(disk.mount / "SHORTMSG.DAT", messages);
  std::int64_t room = freeBytes(disk.mount);
  std::int64_t fill = room - (std::int64_t{24} << 20);
  ASSERT_GT(fill, 0);
  writeFile(disk.mount / "FILLER", std::string(static_cast<std::size_t>(fill), '\0'));
  ASSERT_LT(freeBytes(disk.mount), static_cast<std::int64_t>(messages.size()));
  ASSERT_GT(freeBytes(disk.mount), static_cast<std::int64_t>(messages.size() / 2 + (4 << 20)));

  const std::string posted = record("posted during the pass", 3);
  const Hold pass{"pread64,read", 3, {disk.mount / "SHORTMSG.DAT"}};
  std::int64_t freeInThePass = -1;
  HeldRun held = runHeld(disk.mount, "-P", pass, [&] {
    freeInThePass = freeBytes(disk.mount);
    postAsTheHost(disk.mount / "SHORTMSG.DAT", posted);
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  EXPECT_GT(freeInThePass, std::int64_t{4} << 20) << "the pass took the host's last room";
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 200'000) + exitNormal) << held.run.errors;
  EXPECT_EQ(held.run.status, 0);
  const std::string packed = readFile(disk.mount / "SHORTMSG.DAT");
  EXPECT_TRUE(isNewFileThen(packed, messages, true, posted))
      << "the post is not stored whole and carried";
  const std::vector<std::string> names{"FILLER", "SHORTMSG.DAT", "STATUS.DAT", "lost+found"};
  EXPECT_EQ(namesIn(disk.mount), names);

  RunResult next = runQuilldex({"-P"}, disk.mount);
  EXPECT_EQ(next.output, banner() + countLine("-P", 100'002) + exitNormal) << next.errors;
  EXPECT_EQ(next.status, 0);
  EXPECT_TRUE(isCompleteNewFile(readFile(disk.mount / "SHORTMSG.DAT"), packed, true));
  EXPECT_EQ(namesIn(disk.mount), names);
}

namespace {

// strace's filters for the calls on the files of the trade, the journal and
// their directory.
std::vector<std::string> allNames(const fs::path& here) {
  std::vector<std::string> names;
  for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.DAX", "SHORTMSG.DAJ"}) {
    names.insert(names.end(), {"-P", name, "-P", (here / name).string()});
  }
  names.insert(names.end(), {"-P", here.string()});
  return names;
}

// The calls strace traced up to the one a kill ended (" = ?"), one a line: a
// call that another thread's end split is joined again.
std::vector<std::string> callsUpToTheKill(const std::string& trace) {
  std::vector<std::string> calls;
  std::istringstream lines(trace);
  const std::string unfinished = " <unfinished ...>";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("+++") != std::string::npos || line.find("---") != std::string::npos) continue;
    std::size_t resumed = line.find(" resumed>");
    if (resumed != std::string::npos && !calls.empty() && calls.back().ends_with(unfinished)) {
      calls.back().resize(calls.back().size() - unfinished.size());
      calls.back() += line.substr(resumed + 9);
    } else {
      calls.push_back(line);
    }
    if (calls.back().ends_with(" = ?")) break;
  }
  return calls;
}

// Where a kill must land: the call it ends, and the traced call before it.
struct KillSite {
  std::string injection;  // strace's
  std::string killed;     // patterns of strace's lines
  std::string before;
};

// What is wrong with the place a kill ended the run, or nothing.
std::string misplacedKill(const RunResult& run, const std::string& trace, const KillSite& site) {
  if (run.status != 128 + SIGKILL) return "not killed: " + run.output + run.errors + trace;
  std::vector<std::string> calls = callsUpToTheKill(trace);
  if (calls.size() < 2 || !calls.back().ends_with(" = ?") ||
      !std::regex_search(calls.back(), std::regex(site.killed)) ||
      !std::regex_search(calls[calls.size() - 2], std::regex(site.before))) {
    return "killed elsewhere:\n" + trace;
  }
  return "";
}

// The utility's pack under strace, killed as `site` says.
std::string killedPack(const fs::path& here, const KillSite& site) {
  TempDir logs;
  fs::path log = logs / "trace";
  std::vector<std::string> argv{"strace", "-f", "-y", "-o", log.string()};
  argv.insert(argv.end(), {"-e", "trace=pwrite64,pwritev,fsync,unlinkat", "-e", site.injection});
  std::vector<std::string> names = allNames(here);
  argv.insert(argv.end(), names.begin(), names.end());
  argv.insert(argv.end(), {quilldexBinary(), "-P"});
  RunResult run = runProgram(argv, here);
  return misplacedKill(run, contentsOf(log).value_or(""), site);
}

// The records of `records` that do not stand in `file` exactly once, with how
// often each does; empty where all do.
std::string notOnce(const std::string& file, const std::string& records) {
  std::map<std::string, int> times;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    ++times[file.substr(at, recordSize)];
  }
  std::string wrong;
  for (std::size_t at = 0; at + recordSize <= records.size(); at += recordSize) {
    int count = times[records.substr(at, recordSize)];
    if (count != 1) {
      wrong += " #" + std::to_string(at / recordSize) + " " + std::to_string(count) + " times";
    }
  }
  return wrong;
}

// strace's lines of the calls a kill may end.
const std::string journalWrite = R"(pwritev\(\d+</\S*/SHORTMSG\.DAJ>)";
const std::string carryWrite = R"(pwrite64\(\d+</\S*/SHORTMSG\.DAT>)";
const std::string newFileSync = R"(fsync\(\d+</\S*/SHORTMSG\.DAT>)";
const std::string journalSync = R"(fsync\(\d+</\S*/SHORTMSG\.DAJ>)";
// The data directory's: a path whose last part is none of the files'.
const std::string directorySync = R"(fsync\(\d+</(?:[^>/]+/)*(?!SHORTMSG)[^>/]+>\))";
const std::string oldFileRemoval = R"(unlinkat\(\d+</\S*>, "SHORTMSG\.DAX")";
const std::string journalRemoval = R"(unlinkat\(\d+</\S*>, "SHORTMSG\.DAJ")";

}  // namespace

// A run killed in each state after the trade, with a late post in the old file
// or already carried, and a next run killed in each state of its carry: the run
// after them ends normally, says that a run was interrupted where it finds that
// run's old file, and leaves SHORTMSG.DAT with every message and the post,
// once, and no other file of a run beside it.
TEST(LateWriter, KilledAfterTheTradeTheNextRunLosesNothing) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  // What a run killed once its old file is removed leaves: the journal alone.
  const std::vector<std::string> oldFileRemoved{"SHORTMSG.DAJ", "SHORTMSG.DAT", "STATUS.DAT"};
  struct Case {
    const char* what;
    KillSite kill;  // no injection: killed by the test in the window, after the post
    std::optional<KillSite> nextKill{};
    bool noted = true;  // the last run says that an earlier run was interrupted
    int posts = 1;      // records in the post
    std::vector<std::string> left = namesLeftForTheNextRun;  // by the killed run
  };
  // The traced calls, in order: the journal's entries (pwritev) head, opened, new
  // file, pass, placed, carried; the syncs (fsync) of the directory, the journal,
  // the work file, the journal, the directory before the trade and after it, the
  // journal, the new file, the journal, the directory after the old file's
  // removal; the removals (unlinkat) of the lock's trial file, the old file and
  // the journal.
  const Case cases[] = {
      {"in the window, after the post", {}},
      {"between the carry's journal entry and its write",
       {"inject=pwrite64:signal=KILL:when=3", carryWrite, journalSync}},
      {"between the carry's write and its sync",
       {"inject=fsync:signal=KILL:when=9", newFileSync, carryWrite}},
      {"between two blocks of the carry's write",
       {"inject=pwrite64:signal=KILL:when=4", carryWrite, carryWrite},
       {},
       true,
       8000},
      {"between the carry's sync and the journal's entry that its records are written",
       {"inject=pwritev:signal=KILL:when=6", journalWrite, newFileSync}},
      {"after the carry's syncs, at the old file's removal",
       {"inject=unlinkat:signal=KILL:when=2", oldFileRemoval, journalSync}},
      {"after the old file's removal, at the directory's sync",
       {"inject=fsync:signal=KILL:when=11", directorySync, oldFileRemoval},
       {},
       false,
       1,
       oldFileRemoved},
      {"after the directory's sync, at the journal's removal",
       {"inject=unlinkat:signal=KILL:when=3", journalRemoval, directorySync},
       {},
       false,
       1,
       oldFileRemoved},
      {"in the window, then the next run between its carry's journal entry and its write",
       {},
       KillSite{"inject=pwrite64:signal=KILL:when=1", carryWrite, journalSync}},
      {"in the window, then the next run before it removes the old file",
       {},
       KillSite{"inject=unlinkat:signal=KILL:when=1", oldFileRemoval, journalSync}},
      {"in the window, then the next run before it removes the journal",
       {},
       KillSite{"inject=unlinkat:signal=KILL:when=2", journalRemoval, directorySync},
       false},
  };
  const std::string messages = mailboxOf(7);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(messages);
    std::string posted;
    for (int n = 0; n < c.posts; ++n)
      posted += record("posted at the trade " + std::to_string(n), 3);
    const bool byTheTest = c.kill.injection.empty();
    Hold trade = tradeHeld(500'000, byTheTest ? "3000" : "500");
    trade.strace = allNames(data.here);
    trade.alsoTraced = "pwrite64,pwritev,fsync,unlinkat";
    if (!byTheTest) trade.strace.insert(trade.strace.end(), {"-e", c.kill.injection});
    std::optional<Beside> post;
    HeldRun held = runHeld(data.here, "-P", trade, [&](pid_t run) {
      post.emplace([&, byTheTest, run] {
        postAsTheHost(data.file, posted);
        if (byTheTest) ::kill(run, SIGKILL);
      });
    });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_EQ(post->finish(), "") << c.what;
    if (byTheTest) {
      ASSERT_EQ(held.run.status, 128 + SIGKILL) << c.what << ": " << held.run.output << held.trace;
    } else {
      ASSERT_EQ(misplacedKill(held.run, held.trace, c.kill), "") << c.what;
    }
    // The new file, the old one, and the journal that tells them apart.
    EXPECT_EQ(namesIn(data.here), c.left) << c.what;
    std::optional<std::string> oldFile = contentsOf(data.here / "SHORTMSG.DAX");
    if (c.nextKill) {
      ASSERT_EQ(killedPack(data.here, *c.nextKill), "") << c.what;
    }

    RunResult next = runQuilldex({"-P"}, data.here);
    std::string file = readFile(data.file);
    EXPECT_EQ(next.status, 0) << c.what << ": " << next.output << next.errors;
    EXPECT_TRUE(next.output.ends_with(exitNormal)) << c.what << ": " << next.output;
    EXPECT_EQ(
        next.errors.find("an earlier run was interrupted after it put its new file in place") !=
            std::string::npos,
        c.noted)
        << c.what << ": " << next.errors;
    EXPECT_TRUE(file.starts_with(liveRecords(messages))) << c.what << ": messages lost";
    EXPECT_EQ(notOnce(file, posted), "")
        << c.what << ": the post is not in SHORTMSG.DAT once; SHORTMSG.DAX held its first record "
        << (oldFile ? std::to_string(recordsLike(*oldFile, posted.substr(0, recordSize))) + " times"
                    : "not, as there was no such file");
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  });
}

// A write lease on SHORTMSG.DAT that its holder never gives up, with no run
// holding the lock: the run waits for it as for a writer, then steps aside with
// the lease line, never the lock's, and changes nothing.
TEST(LateCarry, WriteLeaseOfAnotherProgramIsNoOtherRun) {
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  int carrying = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
  require(carrying >= 0, "open");
  // Its break, ignored here, would end the test with SIGIO.
  require(::fcntl(carrying, F_SETSIG, SIGWINCH) == 0, "F_SETSIG");
  if (::fcntl(carrying, F_SETLEASE, F_WRLCK) != 0) {
    ::close(carrying);
    GTEST_SKIP() << "no write lease on " << data.here << ": " << std::strerror(errno);
  }
  RunResult run = runQuilldex({"-P"}, data.here);
  ::fcntl(carrying, F_SETLEASE, F_UNLCK);
  ::close(carrying);
  EXPECT_EQ(run.status, statusInUse) << run.output << run.errors;
  EXPECT_EQ(withPathAs(run.errors, data.here, "DATA"),
            "quilldex: DATA/SHORTMSG.DAT: lease: Resource temporarily unavailable; another "
            "program, the board perhaps, has it open for writing: nothing was changed, run again "
            "later\n");
  EXPECT_EQ(contentsOf(data.file), messages);
  EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}));
}

// Anything another put under the work file's name during the run is not the
// run's to remove when it fails: here a backup renamed there while the run was
// between its pass and the trade.
TEST(WorkName, FileOfAnotherUnderItSurvivesTheFailedRun) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  const std::string backup = mailboxOf(4);
  DataDir data(messages);
  // The work file's sync: the journal and the directory are synced before it.
  Hold workFileSync{"fsync", 1, {data.here / "SHORTMSG.DAX"}};
  workFileSync.microseconds = 500'000;
  HeldRun held = runHeld(data.here, "-P", workFileSync, [&] {
    writeFile(data.here / "SHORTMSG.BAK", backup);
    fs::rename(data.here / "SHORTMSG.BAK", data.here / "SHORTMSG.DAX");
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  EXPECT_TRUE(endsWithReport(held.run.output, message::permissionDenied)) << held.run.output;
  EXPECT_EQ(held.run.status, statusInUse);
  EXPECT_EQ(contentsOf(data.file), messages);
  EXPECT_EQ(contentsOf(data.here / "SHORTMSG.DAX"), backup) << "the file put there was removed";
}

namespace {

// The board's user, as setpriv and the line of a run name it.
std::string boardUserName() { return "user nobody (" + std::to_string(boardUser()->uid) + ")"; }

// Runs `command` as the board's user at the clock of runAtFixedTime, in `data`
// given to that user but for SHORTMSG.DAT, which stays root's: with no lease
// on the file, the run cannot know that no writer is still to come, ends
// normally, and leaves its old file and its journal to the next run, saying
// so. What is wrong with that run, or nothing.
std::string problemOfARunWithoutALease(const DataDir& data, const std::string& command,
                                       fs::perms mode = fs::perms(0755)) {
  data.giveToTheBoardUserButTheFile(mode);
  FixedClock clock = fixedClock();
  std::vector<std::string> argv = asBoardUser;
  argv.insert(argv.end(), clock.command.begin(), clock.command.end());
  argv.insert(argv.end(), {quilldexForAnotherUser(), command});
  RunResult run = runProgram(argv, data.here, clock.settings);
  if (run.status != 0 || !run.output.ends_with(exitNormal)) {
    return "the run ended with " + std::to_string(run.status) + ": " + run.output + run.errors;
  }
  const std::string note =
      leftNote(notOwnerWhy(boardUserName()), notOwnerAvoid("user root (0)", 0, boardUserName()));
  if (withPathAs(run.errors, data.here, "DIR") != note) {
    return "its line is not the note: " + run.errors;
  }
  // The directory may only be searched: its names are looked at one by one.
  for (const std::string& name : namesLeftForTheNextRun) {
    if (!present(data.here / name)) return name + " is not left";
  }
  return "";
}

}  // namespace

// What a run leaves that had no lease on the file it packed, the new file under
// the name and the old one under the work file's name beside its journal,
// changed since as the host changes it, and what the next run makes of it: it
// carries by the journal's positions what reached the old file since, never
// what the new file holds already and never over a mark, removes both files,
// and packs, saying nothing of an interrupted run. Records alike are told apart
// by their places alone. A work file that no journal names is an earlier
// program's leftover: removed, with a note.
TEST(NextRun, OldFileOfTheLastRunIsCarriedByItsJournal) {
  REQUIRE_TOOL("faketime");
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  const std::string packed = liveRecords(messages) + packNotice;
  const std::string same = "the same message";
  const std::string alike =
      record("first", 2) + record(same, -1) + record(same, 2) + record(same, 2) + record("last", 2);
  const std::string posted = record("posted late", 3);
  const std::string postedNew = record("posted into the new file", 4);
  using Change = std::function<void(const fs::path&)>;
  auto postOld = [&](const fs::path& here) { postAsTheHost(here / "SHORTMSG.DAX", posted); };
  struct Case {
    const char* what;
    std::string messages;
    const char* command;  // of the run whose files the next run finds; none: no run
    Change since;
    std::string records;  // SHORTMSG.DAT's when the next run's pass starts
    const char* note;     // on standard error
  };
  const Case cases[] = {
      {"nothing since", messages, "-P", [](const fs::path&) {}, packed, ""},
      {"a post into the old file", messages, "-P", postOld, packed + posted, ""},
      {"a mark in the old file", messages, "-P",
       [](const fs::path& here) { markReadAsTheHost(here / "SHORTMSG.DAX", 3); },
       markedAt(packed, 2), ""},
      {"a mark in the old file among records alike, one of them deleted", alike, "-P",
       [](const fs::path& here) { markReadAsTheHost(here / "SHORTMSG.DAX", 3); },
       markedAt(liveRecords(alike) + packNotice, 2), ""},
      {"a mark in the new file, and a post into the old", messages, "-P",
       [&](const fs::path& here) {
         markReadAsTheHost(here / "SHORTMSG.DAT", 1);
         postOld(here);
       },
       markedAt(packed, 1) + posted, ""},
      {"the same mark in both files", messages, "-P",
       [](const fs::path& here) {
         markReadAsTheHost(here / "SHORTMSG.DAX", 3);
         markReadAsTheHost(here / "SHORTMSG.DAT", 2);
       },
       markedAt(packed, 2), ""},
      {"a post into each file", messages, "-P",
       [&](const fs::path& here) {
         postAsTheHost(here / "SHORTMSG.DAT", postedNew);
         postOld(here);
       },
       packed + postedNew + posted, ""},
      {"a rebuild's files, nothing since", messages, "-R", [](const fs::path&) {}, rebuildNotice,
       ""},
      {"a rebuild's files, a post into the old file", messages, "-R", postOld,
       rebuildNotice + posted, ""},
      {"no journal: a work file of another program", messages, nullptr,
       [&](const fs::path& here) {
         writeFile(here / "SHORTMSG.DAX", liveRecords(messages).substr(0, 2 * recordSize));
       },
       messages,
       "SHORTMSG.DAX: an earlier run was interrupted and left this work file, which was removed; "
       "SHORTMSG.DAT is as that run found it"},
  };
  for (const Case& c : cases) {
    DataDir data(c.messages);
    if (c.command != nullptr) {
      ASSERT_EQ(problemOfARunWithoutALease(data, c.command), "") << c.what;
    }
    c.since(data.here);
    RunResult run = runAtFixedTime({"-P"}, data.here);
    EXPECT_EQ(run.output, banner() + countLine("-P", c.records.size() / recordSize) + exitNormal)
        << c.what << ": " << run.errors;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.errors.find("an earlier run was interrupted") != std::string::npos,
              *c.note != '\0')
        << c.what << ": " << run.errors;
    EXPECT_NE(run.errors.find(c.note), std::string::npos) << c.what << ": " << run.errors;
    EXPECT_TRUE(readFile(data.file) == liveRecords(c.records) + packNotice) << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  }
}

// A journal that does not explain SHORTMSG.DAX: another file put under the
// work file's name since the run, or an old file that is another user's, or a
// SHORTMSG.DAT replaced since while the old file holds a post that came after
// that run read the board. The work file may hold messages that SHORTMSG.DAT
// lacks: it is kept, the run says so and why, and ends, and nothing changes.
// A SHORTMSG.DAT replaced while the old file received nothing past what the
// run read leaves nothing to keep: the old file and the journal are removed,
// with a note, and the file is packed as found.
TEST(NextRun, WorkFileThatTheJournalDoesNotExplainIsKept) {
  REQUIRE_TOOL("faketime");
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  const std::string posted = record("posted into the old file", 3);
  // A copy with the owner and the mode of the file, in its place.
  auto replace = [](const fs::path& file) {
    struct stat status;
    require(::stat(file.c_str(), &status) == 0, "stat");
    fs::path copy = file.string() + ".NEW";
    writeFile(copy, readFile(file));
    require(::chown(copy.c_str(), status.st_uid, status.st_gid) == 0, "chown");
    require(::chmod(copy.c_str(), status.st_mode & 07777) == 0, "chmod");
    fs::rename(copy, file);
  };
  const std::string unexplained =
      "SHORTMSG.DAX: kept: it is no file that the journal SHORTMSG.DAJ names, or the files "
      "disagree with that journal";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string line;  // of standard error, in part; none where nothing is kept
  };
  const Case cases[] = {
      {"SHORTMSG.DAX replaced by a copy",
       [&](const fs::path& here) { replace(here / "SHORTMSG.DAX"); }, unexplained},
      {"SHORTMSG.DAX given to another user",
       [](const fs::path& here) {
         fs::path old = here / "SHORTMSG.DAX";
         require(::lchown(old.c_str(), 54321, 54321) == 0, "lchown");
       },
       unexplained},
      {"SHORTMSG.DAT replaced by a copy, and a post into the old file",
       [&](const fs::path& here) {
         replace(here / "SHORTMSG.DAT");
         postAsTheHost(here / "SHORTMSG.DAX", posted);
       },
       "SHORTMSG.DAX: kept: SHORTMSG.DAT was replaced since the run that left this file (it is "
       "not the file that run made, or no longer holds what that run wrote there); record 7 of "
       "this file (counting from 0) came after that run read the board, and SHORTMSG.DAT may "
       "lack it; with the board stopped, in DIR add it with: dd if=SHORTMSG.DAX of=SHORTMSG.DAT "
       "bs=163 skip=7 count=1 oflag=append conv=notrunc status=none; then remove both: rm "
       "SHORTMSG.DAX SHORTMSG.DAJ\n"},
      {"SHORTMSG.DAT replaced by a copy",
       [&](const fs::path& here) { replace(here / "SHORTMSG.DAT"); }, ""},
  };
  for (const Case& c : cases) {
    DataDir data(messages);
    ASSERT_EQ(problemOfARunWithoutALease(data, "-P"), "") << c.what;
    c.change(data.here);
    std::vector<std::optional<std::string>> before;
    for (const std::string& name : namesLeftForTheNextRun) {
      before.push_back(contentsOf(data.here / name));
    }

    RunResult run = runAtFixedTime({"-P"}, data.here);
    std::string errors = withPathAs(run.errors, data.here, "DIR");
    if (c.line.empty()) {
      EXPECT_EQ(run.output, banner() + countLine("-P", 6) + exitNormal) << c.what << ": " << errors;
      EXPECT_EQ(run.status, 0) << c.what;
      EXPECT_EQ(errors,
                "quilldex: DIR/SHORTMSG.DAX: SHORTMSG.DAT was replaced since the earlier run that "
                "left this file, which received nothing after that run read the board: it was "
                "removed, and SHORTMSG.DAT is packed as found\n")
          << c.what;
      EXPECT_EQ(readFile(data.file), liveRecords(messages) + packNotice + packNotice) << c.what;
      EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
      continue;
    }
    EXPECT_TRUE(std::regex_match(run.output,
                                 std::regex(banner() +
                                            "\xFE SHORTMSG.DAX: kept, it may hold messages that "
                                            "SHORTMSG.DAT lacks\r\n" +
                                            reportPattern(message::fileAlreadyExists))))
        << c.what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(errors.find("quilldex: DIR/" + c.line), std::string::npos)
        << c.what << ": " << errors;
    EXPECT_EQ(namesIn(data.here), namesLeftForTheNextRun) << c.what;
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_TRUE(contentsOf(data.here / namesLeftForTheNextRun[i]) == before[i])
          << c.what << ": " << namesLeftForTheNextRun[i] << " changed";
    }
  }
}

// The run's lock is an open of SHORTMSG.DAT for reading, which would keep the
// run from having the file to itself: for the carry the lock moves to an open
// for writing and back. Also as the board's user in a directory it may only
// search, where the last run, which had no lease on root's SHORTMSG.DAT, left
// its old file, and a late post in it.
TEST(NextRun, OldFileIsCarriedInADirectoryThatMayOnlyBeSearched) {
  REQUIRE_TOOL("faketime");
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  const std::string posted = record("posted late", 3);
  DataDir dataDir(messages);
  const fs::path& data = dataDir.here;
  ASSERT_EQ(problemOfARunWithoutALease(dataDir, "-P", fs::perms(0300)), "");
  const std::string packed = readFile(data / "SHORTMSG.DAT");
  postAsTheHost(data / "SHORTMSG.DAX", posted);
  RunResult run = runAsTheBoardUser(data, "-P");
  EXPECT_EQ(run.output, banner() + countLine("-P", packed.size() / recordSize + 1) + exitNormal)
      << run.errors;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  require(::chmod(data.c_str(), 0755) == 0, "chmod");
  EXPECT_TRUE(isCompleteNewFile(readFile(data / "SHORTMSG.DAT"), packed + posted, true));
  EXPECT_EQ(namesIn(data), namesAfterARun);
}

// QUILLDEX_LATE_MS: whole milliseconds; anything else is said on standard error
// and the default is used.
TEST(LateWindow, SettingThatIsNoNumberIsNotedAndTheDefaultUsed) {
  const std::string messages = mailboxOf(7);
  struct Case {
    const char* setting;
    bool noted;
  };
  const Case cases[] = {{"QUILLDEX_LATE_MS=0", false},
                        {"QUILLDEX_LATE_MS=", false},
                        {"QUILLDEX_LATE_MS=3000ms", true},
                        {"QUILLDEX_LATE_MS=-5", true},
                        {"QUILLDEX_LATE_MS=3600001", true}};
  for (const Case& c : cases) {
    DataDir data(messages);
    RunResult run = runQuilldex({"-P"}, data.here, {c.setting});
    EXPECT_EQ(run.output, banner() + countLine("-P", 7) + exitNormal) << c.setting;
    EXPECT_EQ(run.status, 0) << c.setting;
    EXPECT_EQ(run.errors.find("QUILLDEX_LATE_MS=") != std::string::npos, c.noted)
        << c.setting << ": " << run.errors;
    EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, true)) << c.setting;
  }
}
