// Stops of a run at any moment after its trade of names (a shutdown's SIGTERM,
// an OOM kill's SIGKILL), on boards whose records repeat, and the writers that
// come to the old file late: whatever a stop leaves, the next runs end normally
// and every record and every post is in SHORTMSG.DAT once, none garbled, no mark
// undone. Also what a next run does with files that no run of its own explains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "terminal_run.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// What a writer that opened the old file before the trade does after it.
enum class Late { nothing, post, postInBoth, mark };

std::vector<std::string> recordsOf(const std::string& file) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    records.push_back(file.substr(at, recordSize));
  }
  return records;
}

// What is wrong with a packed SHORTMSG.DAT that must hold, apart from the
// notices of the runs, the records `kept` in order and then `added`, each once,
// in any order; empty when nothing is.
std::string problemWith(const std::string& file, const std::string& kept,
                        std::vector<std::string> added) {
  if (file.size() % recordSize != 0) return "SHORTMSG.DAT ends in a partial record";
  std::string messages;
  for (const std::string& one : recordsOf(file)) {
    if (!isNotice(one, true) && !isNotice(one, false)) messages += one;
  }
  if (!messages.starts_with(kept)) {
    return "the kept records are not all there, in their order, with their marks";
  }
  std::vector<std::string> after = recordsOf(messages.substr(kept.size()));
  std::sort(after.begin(), after.end());
  std::sort(added.begin(), added.end());
  if (after != added) {
    return "after the kept records come " + std::to_string(after.size()) + " records, not the " +
           std::to_string(added.size()) + " posted";
  }
  return "";
}

// A process's own handle: a signal sent through it never reaches another
// process that has taken its number since.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t process)
      : handle_(static_cast<int>(::syscall(SYS_pidfd_open, process, 0))) {
    require(handle_ >= 0, "pidfd_open");
  }
  ~ProcessHandle() { ::close(handle_); }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  // False where it had ended already.
  bool signal(int number) const {
    return ::syscall(SYS_pidfd_send_signal, handle_, number, nullptr, 0) == 0;
  }
  // Waits for the process to end, up to `most`; false when it has not.
  bool awaitEnd(std::chrono::milliseconds most) const {
    pollfd ended{handle_, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(most.count())) == 1;
  }

 private:
  int handle_;
};

void markThrough(int descriptor, std::size_t index) {
  require(::pwrite(descriptor, "\xFF\xFF", 2, static_cast<off_t>(index * recordSize + 161)) == 2,
          "pwrite");
}

// Runs -P `count` times; what is wrong with any of them ending otherwise than
// normally, or nothing.
std::string problemOfNextRuns(const fs::path& dir, int count) {
  for (int run = 1; run <= count; ++run) {
    RunResult next = runQuilldex({"-P"}, dir);
    if (next.status != 0 || !next.output.ends_with(exitNormal)) {
      return "next run " + std::to_string(run) + " ended with status " +
             std::to_string(next.status) + ": " + next.output + next.errors;
    }
  }
  return "";
}

}  // namespace

// A stop at a random moment after the trade of names, 20 rounds for each signal
// and variant, on a board whose records repeat. SIGTERM asks the run to finish,
// and it still ends normally, leaving its old file to the next run only where
// it says so; SIGKILL leaves whatever state it hits. strace slows every write,
// sync and removal of the run by 20 ms, so that the moments fall on every step
// of its rounds, not only in its window. In every case the next two runs end
// normally, with every record and post once, none garbled, no mark undone.
TEST(StopAfterTheTrade, AtRandomMomentsTheNextRunsLoseNothing) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Variant {
    const char* what;
    Late late;
    bool strayBytes;  // SHORTMSG.DAT ends in 7 bytes of a partial record
    bool secondLink;  // a snapshot's hard link to SHORTMSG.DAT
  };
  const Variant variants[] = {
      {"nothing late", Late::nothing, false, false},
      {"a late post into the old file", Late::post, false, false},
      {"a late post, and the same text posted into the new file", Late::postInBoth, false, false},
      {"a late mark", Late::mark, false, false},
      {"a partial record at the end, and a late post", Late::post, true, false},
      {"a second hard link, and a late post", Late::post, false, true},
  };
  struct Round {
    const Variant* variant;
    int signal;
    unsigned seed;
  };
  std::vector<Round> rounds;
  std::random_device entropy;
  for (const Variant& variant : variants) {
    for (int signal : {SIGTERM, SIGKILL}) {
      for (int round = 0; round < 20; ++round) rounds.push_back({&variant, signal, entropy()});
    }
  }
  const std::string board = repeatingBoard(60);
  const std::size_t markedRecord = 4;  // kept, and alike to records 1 and 7
  const std::string posted = record("You have new mail", 7);
  // Forty at once: all 240, each under strace, would keep a machine so busy
  // that a run outlasts the watch on its hold.
  checkEachAtOnce(
      rounds, {"-P"},
      [&](const Round& r, const std::string&) {
        const Variant& v = *r.variant;
        std::mt19937 random(r.seed);
        auto upTo = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
        const int writesAfterMs = upTo(150);
        const int stopsAfterMs = upTo(350);
        const int hostAheadMs = upTo(50);
        std::string what = std::string(v.what) + ", SIG" + sigabbrev_np(r.signal) + ", write at " +
                           std::to_string(writesAfterMs) + " ms, stop at " +
                           std::to_string(stopsAfterMs) + " ms";
        DataDir data(board + (v.strayBytes ? std::string(7, 'x') : ""));
        TempDir snapshot;
        if (v.secondLink) fs::create_hard_link(data.file, snapshot / "SHORTMSG.DAT");
        const ino_t old = inodeOf(data.file);
        Hold trade = tradeHeld(300'000, "100");
        trade.strace = {"-e", "inject=fsync,pwrite64,pwritev,unlinkat:delay_enter=20000"};
        std::optional<Beside> writer, stop;
        HeldRun held = runHeld(data.here, "-P", trade, [&](pid_t run) {
          auto handle = std::make_shared<ProcessHandle>(run);
          if (v.late != Late::nothing) {
            // Finds the old file by its name before the trade, and waits in its open
            // until the trade.
            int descriptor =
                openTheOldFile(data.file, old, "the writer's open came after the trade");
            writer.emplace([&, descriptor] {
              std::this_thread::sleep_for(std::chrono::milliseconds(writesAfterMs));
              // The host's post into the new file first, and the old file's a moment
              // later: a kill between a carry's entry and its records, then the
              // host's post of the same bytes at the place the entry names, is the
              // one stop that no record tells from a carry.
              if (v.late == Late::postInBoth) {
                postAsTheHost(data.file, posted);
                std::this_thread::sleep_for(std::chrono::milliseconds(hostAheadMs));
              }
              if (v.late == Late::mark) {
                markThrough(descriptor, markedRecord);
              } else {
                appendTo(descriptor, posted);
              }
              ::close(descriptor);
            });
          }
          stop.emplace([&, handle] {
            awaitTrade(data.file, old);
            std::this_thread::sleep_for(std::chrono::milliseconds(stopsAfterMs));
            handle->signal(r.signal);
          });
        });
        ASSERT_EQ(held.problem, "") << what;
        for (std::optional<Beside>* work : {&writer, &stop}) {
          if (*work) {
            ASSERT_EQ((*work)->finish(), "") << what;
          }
        }
        if (r.signal == SIGTERM) {
          EXPECT_EQ(held.run.status, 0) << what << ": " << held.run.output << held.run.errors;
          EXPECT_TRUE(held.run.output.ends_with(exitNormal)) << what << ": " << held.run.output;
          const std::string errors = withPathAs(held.run.errors, data.here, "DIR");
          const bool left =
              errors.starts_with("quilldex: DIR/SHORTMSG.DAX: left for the next run: ") &&
              errors.find('\n') == errors.size() - 1;
          EXPECT_TRUE(left || errors.empty()) << what << ": " << errors;
          EXPECT_EQ(namesIn(data.here), left ? namesLeftForTheNextRun : namesAfterARun)
              << what << ": " << errors;
        }
        ASSERT_EQ(problemOfNextRuns(data.here, 2), "") << what;
        std::string kept =
            liveRecords(v.late == Late::mark ? markedAt(board, markedRecord) : board);
        std::vector<std::string> added;
        if (v.late == Late::post || v.late == Late::postInBoth) added.push_back(posted);
        if (v.late == Late::postInBoth) added.push_back(posted);
        EXPECT_EQ(problemWith(readFile(data.file), kept, added), "") << what;
        EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
      },
      40);
}

namespace {

// A writer that looked SHORTMSG.DAT up before a run and opens it for writing
// only later, as a file server does: an open by path alone (O_PATH), which no
// lease and no count of writers sees, then an open of /proc/self/fd/N, which
// reaches the file it looked up, whatever name that file has by then.
class TwoStepWriter {
 public:
  explicit TwoStepWriter(const fs::path& file) : path_(::open(file.c_str(), O_PATH | O_CLOEXEC)) {
    require(path_ >= 0, "open O_PATH " + file.string());
  }
  ~TwoStepWriter() { ::close(path_); }
  TwoStepWriter(const TwoStepWriter&) = delete;
  TwoStepWriter& operator=(const TwoStepWriter&) = delete;

  void post(const std::string& records) const {
    int descriptor = reopen();
    appendTo(descriptor, records);
    ::close(descriptor);
  }
  void mark(std::size_t index) const {
    int descriptor = reopen();
    markThrough(descriptor, index);
    ::close(descriptor);
  }
  // Its second step alone: the file open for writing.
  int open() const { return reopen(); }

 private:
  int reopen() const {
    std::string through = "/proc/self/fd/" + std::to_string(path_);
    int descriptor = ::open(through.c_str(), O_RDWR | O_CLOEXEC);
    require(descriptor >= 0, "open " + through);
    return descriptor;
  }
  int path_;
};

// strace's arguments that kill the run at the `ordinal`th call of `call` on
// the file `name` of `dir`, known to strace by the name and by the whole path.
std::vector<std::string> killedAt(const fs::path& dir, const std::string& call,
                                  const std::string& name, int ordinal) {
  return {"strace",
          "-f",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + call,
          "-P",
          name,
          "-P",
          (dir / name).string(),
          "-e",
          "inject=" + call + ":signal=KILL:when=" + std::to_string(ordinal),
          quilldexBinary(),
          "-P"};
}

}  // namespace

// A kill at each step of a carry after the trade, whatever their order: the
// journal's entry for the post, the post's bytes, the syncs of either file, the
// entry that the post is written, the old file's removal, the directory's sync
// after it and the journal's removal. The journal knows of the post whenever
// the new file may hold it, so the next runs carry it once: never twice, never
// not at all.
TEST(StopAfterTheTrade, KillAtEachStepOfACarryLeavesThePostOnce) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    const char* call;
    const char* name;
    int ordinal;
  };
  // The journal's writes: its head, then its entries opened, new file, pass,
  // placed, carried; its syncs: the new file's entry, the pass's, then the
  // carry's two. The directory's syncs: at the journal's making, at the pass,
  // after the trade and after the old file's removal. The removals of the old
  // file's name: the lock's trial file first, then the old file.
  const Case cases[] = {
      {"at the journal's entry for the post", "pwritev", "SHORTMSG.DAJ", 5},
      {"at the sync of the journal in the carry", "fsync", "SHORTMSG.DAJ", 4},
      {"at the write of the post into the new file", "pwrite64", "SHORTMSG.DAT", 1},
      {"at the sync of the new file", "fsync", "SHORTMSG.DAT", 1},
      {"at the entry that the post is written", "pwritev", "SHORTMSG.DAJ", 6},
      {"at the removal of the old file", "unlinkat", "SHORTMSG.DAX", 2},
      {"at the directory's sync after that removal", "fsync", ".", 4},
      {"at the removal of the journal", "unlinkat", "SHORTMSG.DAJ", 1},
  };
  const std::string board = repeatingBoard(60);
  const std::string posted = record("You have new mail", 7);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t old = inodeOf(data.file);
    TwoStepWriter writer(data.file);
    Beside late([&] {
      awaitTrade(data.file, old);
      writer.post(posted);
    });
    RunResult run = runProgram(killedAt(data.here, c.call, c.name, c.ordinal), data.here,
                               {"QUILLDEX_LATE_MS=1000"});
    ASSERT_EQ(late.finish(), "") << c.what;
    ASSERT_EQ(run.status, 128 + SIGKILL) << c.what << ": the kill never came: " << run.output;
    ASSERT_EQ(problemOfNextRuns(data.here, 2), "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "") << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  });
}

namespace {

const std::string completedLine =
    "\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run\r\n";
const std::string interruptedAfterTheTrade =
    "an earlier run was interrupted after it put its new file in place";

// Runs `command` and kills it with SIGKILL in its window after the trade, once
// `late` has written through the old file's descriptor that a writer opened
// before the trade (its open waits until the names are traded).
HeldRun runKilledInTheWindow(const fs::path& dir, const std::string& command,
                             const std::function<void(int)>& late, Hold hold = {}) {
  if (hold.syscalls.empty()) hold = tradeHeld(300'000, "3000");
  const fs::path file = dir / "SHORTMSG.DAT";
  const ino_t old = inodeOf(file);
  return runHeld(dir, command, hold, [&](pid_t run) {
    ProcessHandle handle(run);
    int descriptor = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    require(descriptor >= 0, "open");
    struct stat reached;
    bool found = ::fstat(descriptor, &reached) == 0 && reached.st_ino == old;
    if (found && late) late(descriptor);
    ::close(descriptor);
    // Where no lease holds the open back, it may come before the trade.
    awaitTrade(file, old);
    handle.signal(SIGKILL);
    require(found, "the writer's open came after the trade");
  });
}

}  // namespace

// A run killed in its window, with a late writer's post in the old file: the next
// run carries the post from the byte the pass read to, by the journal, and never
// takes a record for another by its text. Two identical posts to the same user,
// one into each file, stay two; a partial record at the end of SHORTMSG.DAT does
// not shift the post; a second hard link (a snapshot's) does not make the old
// file look like another program's leftover.
TEST(KilledInTheWindow, NextRunCarriesThePostFromWhereThePassStopped) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    bool strayBytes;
    bool secondLink;
    bool hostPostsTheSame;
  };
  const Case cases[] = {
      {"the same post to the same user also into the new file", false, false, true},
      {"SHORTMSG.DAT ending in 7 bytes of a partial record", true, false, false},
      {"a second hard link to SHORTMSG.DAT", false, true, false},
  };
  const std::string board = mailboxOf(7);
  const std::string posted = record("You have new mail", 7);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board + (c.strayBytes ? std::string(7, '\x1A') : ""));
    TempDir snapshot;
    if (c.secondLink) fs::create_hard_link(data.file, snapshot / "SHORTMSG.DAT");
    HeldRun killed = runKilledInTheWindow(data.here, "-P", [&](int old) {
      appendTo(old, posted);
      if (c.hostPostsTheSame) postAsTheHost(data.file, posted);
    });
    ASSERT_EQ(killed.problem, "") << c.what;
    ASSERT_EQ(killed.run.status, 128 + SIGKILL) << c.what << ": " << killed.run.output;
    const std::size_t posts = c.hostPostsTheSame ? 2 : 1;

    RunResult next = runQuilldex({"-P"}, data.here);
    const std::size_t count = liveRecords(board).size() / recordSize + 1 + posts;
    EXPECT_EQ(next.output, banner() + completedLine + countLine("-P", count) + exitNormal)
        << c.what << ": " << next.errors;
    EXPECT_EQ(next.status, 0) << c.what;
    EXPECT_NE(next.errors.find(interruptedAfterTheTrade), std::string::npos)
        << c.what << ": " << next.errors;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board),
                          std::vector<std::string>(posts, posted)),
              "")
        << c.what;
    EXPECT_EQ(problemOfNextRuns(data.here, 1), "") << c.what;
    EXPECT_EQ(recordsLike(readFile(data.file), posted), static_cast<int>(posts)) << c.what;
  });
}

// A kill at the exchange of names leaves the complete work file under its name
// beside SHORTMSG.DAT, which holds a deleted "hi", the last pack's notice and a
// live "hi": the next run knows from the journal that no trade happened, removes
// the work file with a note, and packs; so does every run after it.
TEST(KilledAtTheExchange, NextRunRemovesTheWorkFileAndPacks) {
  REQUIRE_STRACE();
  const std::string board =
      record("hi", -1) + noticeRecord(true, "23:59:58", "06-20-1994") + record("hi", 2);
  for (const std::string command : {"-P", "-R"}) {
    DataDir data(board);
    RunResult killed =
        runProgram({"strace", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                    "inject=renameat2:signal=KILL:when=1", quilldexBinary(), command},
                   data.here);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << command << ": " << killed.output;
    ASSERT_TRUE(present(data.here / "SHORTMSG.DAX")) << command;
    ASSERT_EQ(readFile(data.file), board) << command;

    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.output, banner() + countLine("-P", 3) + exitNormal) << command << next.errors;
    EXPECT_EQ(next.status, 0) << command;
    EXPECT_NE(next.errors.find("SHORTMSG.DAX: an earlier run was interrupted before it put its "
                               "new file in place; its work file was removed, and SHORTMSG.DAT "
                               "is as that run found it"),
              std::string::npos)
        << command << ": " << next.errors;
    EXPECT_TRUE(isCompleteNewFile(readFile(data.file), board, true)) << command;
    EXPECT_EQ(problemOfNextRuns(data.here, 2), "") << command;
  }
}

// Where the file system refuses RENAME_EXCHANGE and links too, the new file is
// renamed over the old, which is left without a name. A writer that opened it
// before and holds it 12 s (a scanner holding its open, a slow client) is
// waited for, since nothing else will ever read that file: its post is
// carried, and the run ends normally. Where links are not refused, the old
// file keeps a name, SHORTMSG.DAX, as after a trade: the run waits 2 s for the
// writer, then leaves the old file to the next run and says so, and the next
// run carries the post.
TEST(NoExchange, WriterThatHoldsTheUnnamedOldFileKeepsItsPost) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    bool links;  // else refused with EPERM
  };
  const Case cases[] = {{"links refused", false}, {"links allowed", true}};
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted after 12 s", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t old = inodeOf(data.file);
    Hold rename{"renameat", 1, {}, "renameat2,linkat"};
    rename.microseconds = 300'000;
    // Only the traced calls stop, so that strace slows no wait of the run's;
    // the exchange alone is refused, not the keep name's rename.
    rename.strace = {"--seccomp-bpf", "-e", "inject=renameat2:error=EINVAL:when=1"};
    if (!c.links) rename.strace.insert(rename.strace.end(), {"-e", "inject=linkat:error=EPERM"});
    std::optional<Beside> writer;
    HeldRun held = runHeld(data.here, "-P", rename, [&] {
      int descriptor = openTheOldFile(data.file, old, "the writer's open came after the rename");
      writer.emplace([&, descriptor] {
        std::this_thread::sleep_for(12s);
        appendTo(descriptor, posted);
        ::close(descriptor);
      });
    });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_EQ(writer->finish(), "") << c.what;
    ASSERT_NE(held.trace.find("RENAME_EXCHANGE) = -1 EINVAL (Invalid argument) (INJECTED)"),
              std::string::npos)
        << held.trace;
    EXPECT_EQ(held.trace.find("EPERM (Operation not permitted) (INJECTED)") != std::string::npos,
              !c.links)
        << held.trace;
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal)
        << c.what << ": " << held.run.errors;
    EXPECT_EQ(held.run.status, 0) << c.what;
    if (c.links) {
      EXPECT_EQ(withPathAs(held.run.errors, data.here, "DIR"),
                leftNote(writerStayedWhy, writerStayedAvoid))
          << c.what;
      EXPECT_EQ(namesIn(data.here), namesLeftForTheNextRun) << c.what;
      ASSERT_EQ(problemOfNextRuns(data.here, 1), "") << c.what;
    } else {
      EXPECT_EQ(held.run.errors, "") << c.what;
    }
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "") << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  });
}

namespace {

// A data directory of the board's user holding a SHORTMSG.DAT of root's that
// the board's group may write: the board's user may replace it, but not lease
// it, so its run cannot know of a writer.
void makeGroupWritableBoard(const DataDir& data) {
  BoardUser user = *boardUser();
  data.giveTo(user.uid, user.gid, fs::perms(0755));
  require(::chown(data.file.c_str(), 0, user.gid) == 0, "chown");
  fs::permissions(data.file, fs::perms(0660));
}

}  // namespace

// The run's user does not own SHORTMSG.DAT (a file of root's that the board's
// group may write): no lease tells it of a host that opened the file before the
// trade, here one that writes 1.5 s later, after the run. The run ends
// normally, and leaves the old file, under the work file's name, and its
// journal to the next run, saying why: the next run carries the post or the
// mark; with nothing late, it just removes them. Every run ends normally.
TEST(NoLease, LateWriteOfAHostTheRunCannotSeeIsCarriedByTheNextRun) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  struct Case {
    const char* what;
    Late late;
  };
  const Case cases[] = {
      {"nothing late", Late::nothing}, {"a late post", Late::post}, {"a late mark", Late::mark}};
  const std::string board = mailboxOf(7);
  const std::size_t marked = 3;  // kept, the third record of the new file
  const std::string posted = record("posted 1.5 s after its open", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    makeGroupWritableBoard(data);
    const ino_t old = inodeOf(data.file);
    Hold trade = tradeHeld(300'000, "");
    trade.runAs = asBoardUser;
    std::optional<Beside> host;
    HeldRun held = runHeld(data.here, "-P", trade, [&] {
      if (c.late == Late::nothing) return;
      int descriptor = openTheOldFile(data.file, old, "the host's open came after the trade");
      host.emplace([&, descriptor] {
        std::this_thread::sleep_for(1500ms);
        if (c.late == Late::mark) {
          markThrough(descriptor, marked);
        } else {
          appendTo(descriptor, posted);
        }
        ::close(descriptor);
      });
    });
    ASSERT_EQ(held.problem, "") << c.what;
    if (host) {
      ASSERT_EQ(host->finish(), "") << c.what;
    }
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal)
        << c.what << ": " << held.run.errors;
    EXPECT_EQ(held.run.status, 0) << c.what;
    EXPECT_EQ(withPathAs(held.run.errors, data.here, "DIR"),
              leftNote(notOwnerWhy("user nobody (" + std::to_string(boardUser()->uid) + ")"),
                       notOwnerAvoid("user root (0)", 0,
                                     "user nobody (" + std::to_string(boardUser()->uid) + ")")))
        << c.what;
    EXPECT_EQ(namesIn(data.here), namesLeftForTheNextRun) << c.what;

    for (int run = 1; run <= 2; ++run) {
      RunResult next = runAsTheBoardUser(data.here, "-P");
      EXPECT_EQ(next.status, 0) << c.what << ", next run " << run << ": " << next.output
                                << next.errors;
      EXPECT_TRUE(next.output.ends_with(exitNormal)) << c.what << ": " << next.output;
    }
    std::string kept = liveRecords(c.late == Late::mark ? markedAt(board, marked) : board);
    EXPECT_EQ(problemWith(readFile(data.file), kept,
                          c.late == Late::post ? std::vector{posted} : std::vector<std::string>{}),
              "")
        << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  });
}

namespace {

// Fills the file system of `directory` to its last block.
void fillUp(const fs::path& directory) {
  fs::path filler = directory / "FILLER";
  int descriptor = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  require(descriptor >= 0, "open " + filler.string());
  std::string block(64 * 1024, '\0');
  for (std::size_t length = block.size(); length > 0; length /= 2) {
    while (::write(descriptor, block.data(), length) == static_cast<ssize_t>(length)) {
    }
  }
  ::fsync(descriptor);
  ::close(descriptor);
}

}  // namespace

// A writer that comes to the old file as the run's last look removes its name
// (held here at that removal): its open by the name waits on the lease, and
// reaches the file once the name is gone. The run learns of it by the lease's
// break and goes on with its rounds for a file that nothing else will read:
// it carries the post itself and ends normally. Where that carry finds no
// room, the run fails, and its line says that what the old file held is lost
// with it; killed there, the run leaves nothing that the next runs double or
// garble. A writer that comes only after the look, as the run lets go of its
// lease (held at that release, and reaching the file through the run's own
// descriptor, as no name leads to it), writes into a removed file: the run
// ends normally and says nothing of it, and the next run finds nothing of it.
TEST(WriterAtTheLastLook, InItsOpenAsTheNameGoesIsCarriedByTheRun) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  REQUIRE_TOOL("mkfs.ext4");
  REQUIRE_TOOL("mount");
  enum class Then { nothing, fillTheDisk, kill };
  struct Case {
    const char* what;
    bool inItsOpen;  // else after the look
    Then then;       // while the run waits for the writer to close the file
  };
  const Case cases[] = {
      {"in its open as the name goes", true, Then::nothing},
      {"in its open as the name goes, then no room for the carry", true, Then::fillTheDisk},
      {"in its open as the name goes, then killed", true, Then::kill},
      {"after the look", false, Then::nothing},
  };
  const std::string board = mailboxOf(7);
  // More than the last block of either file holds, so that a carry needs a new one.
  std::string posted;
  for (int i = 0; i < 20; ++i) posted += record("posted at the last look " + std::to_string(i), 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    LoopDisk disk({"mkfs.ext4", "-q", "-F", "-m", "0"}, "16M");
    if (!disk.refusal.empty()) GTEST_SKIP() << disk.refusal;
    writeFile(disk.mount / "STATUS.DAT", statusFile(""));
    writeFile(disk.mount / "SHORTMSG.DAT", board);
    const fs::path oldName = disk.mount / "SHORTMSG.DAX";
    const ino_t old = inodeOf(disk.mount / "SHORTMSG.DAT");
    // The old file's removal: the lock's trial file is the first under the name.
    Hold hold = c.inItsOpen ? Hold{"unlinkat", 2, {"SHORTMSG.DAX", oldName}}
                            : Hold{"rt_sigqueueinfo", 1, {}};
    hold.environment = {"QUILLDEX_LATE_MS=0"};
    std::optional<Beside> writer;
    nlink_t links = 1;
    HeldRun held = runHeld(disk.mount, "-P", hold, [&](pid_t run) {
      int descriptor = c.inItsOpen ? -1 : openThroughTheRun(run, old);
      auto handle = std::make_shared<ProcessHandle>(run);
      writer.emplace([&, descriptor, handle] {
        int file = descriptor >= 0 ? descriptor : ::open(oldName.c_str(), O_RDWR | O_CLOEXEC);
        require(file >= 0, "open " + oldName.string());
        appendTo(file, posted);
        struct stat reached;
        require(::fstat(file, &reached) == 0 && reached.st_ino == old, "not the old file");
        links = reached.st_nlink;
        if (c.then == Then::fillTheDisk) fillUp(disk.mount);
        if (c.then == Then::kill) handle->signal(SIGKILL);
        ::close(file);
      });
      // The writer's open is on its way before the name goes.
      std::this_thread::sleep_for(100ms);
    });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_EQ(writer->finish(), "") << c.what;
    EXPECT_EQ(links, 0u) << c.what << ": the old file still had a name";
    const std::string errors = withPathAs(held.run.errors, disk.mount, "DIR");
    if (c.then == Then::nothing) {
      EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal) << c.what << errors;
      EXPECT_EQ(errors, "") << c.what;
      EXPECT_EQ(namesIn(disk.mount),
                (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT", "lost+found"}))
          << c.what;
    }
    if (c.then == Then::fillTheDisk) {
      EXPECT_TRUE(endsWithReport(held.run.output, message::diskFull)) << c.what << held.run.output;
      EXPECT_NE(errors.find("DIR/SHORTMSG.DAX"), std::string::npos) << c.what << ": " << errors;
      EXPECT_NE(errors.find("lost"), std::string::npos) << c.what << ": " << errors;
    }
    if (c.then == Then::kill) {
      EXPECT_EQ(held.run.status, 128 + SIGKILL) << c.what << ": " << held.run.output;
    }
    fs::remove(disk.mount / "FILLER");
    EXPECT_EQ(problemOfNextRuns(disk.mount, 2), "") << c.what;
    const std::string file = readFile(disk.mount / "SHORTMSG.DAT");
    if (c.then == Then::nothing) {
      std::vector<std::string> carried =
          c.inItsOpen ? recordsOf(posted) : std::vector<std::string>{};
      EXPECT_EQ(problemWith(file, liveRecords(board), carried), "") << c.what;
    } else {
      // The post, where it is, once; every other record as it was.
      EXPECT_TRUE(problemWith(file, liveRecords(board), {}).empty() ||
                  problemWith(file, liveRecords(board), recordsOf(posted)).empty())
          << c.what << ": " << problemWith(file, liveRecords(board), recordsOf(posted));
    }
  });
}

namespace {}  // namespace

// A next run whose carry of a stopped run's old file fails (EIO at the sync of
// SHORTMSG.DAT) waits at the console for a key, as every failed run does. By
// then it has let go of the write lease on SHORTMSG.DAT and of the run lock: the
// host opens the file at once, and a second run completes the carry.
TEST(FailedCarryAtTheKeyPrompt, HoldsNeitherTheLeaseNorTheLock) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted before the kill", 3);
  DataDir data(board);
  HeldRun killed = runKilledInTheWindow(data.here, "-P", [&](int old) { appendTo(old, posted); });
  ASSERT_EQ(killed.problem, "");
  ASSERT_EQ(killed.run.status, 128 + SIGKILL) << killed.run.output;

  TerminalRun failing(
      {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-P", "SHORTMSG.DAT", "-P",
       data.file.string(), "-e", "inject=fsync:error=EIO:when=1", quilldexBinary(), "-P"},
      data.here, {});
  ASSERT_TRUE(failing.waitForOutput("Hit any key to return to system")) << failing.output;
  int host = ::open(data.file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(host, 0) << "the host's open meets a lease: " << std::strerror(errno);
  if (host >= 0) ::close(host);
  RunResult second = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(second.status, 0) << second.output << second.errors;
  EXPECT_TRUE(second.output.ends_with(exitNormal)) << second.output;
  failing.type("q");
  EXPECT_EQ(failing.finish(), 1) << failing.output;
  EXPECT_NE(failing.output.find(message::deviceIoError + " in module QUILLDEX"), std::string::npos)
      << failing.output;
  EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "");
}

// A SIGTERM in the window of a run on a terminal asks it to finish, and a
// failure after it (EIO at the sync of the late post it carries) ends it with
// its report but no key prompt: whoever asked it to stop is not there to press
// a key. The old file keeps the post for the next run.
TEST(FailureAfterAStop, OnATerminalWaitsForNoKey) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted in the window", 3);
  DataDir data(board);
  const ino_t old = inodeOf(data.file);
  TwoStepWriter writer(data.file);
  TerminalRun run(
      {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-P", "SHORTMSG.DAT", "-P",
       data.file.string(), "-e", "inject=fsync:error=EIO:when=1", quilldexBinary(), "-P"},
      data.here, {.environment = {"QUILLDEX_LATE_MS=60000"}});
  awaitTrade(data.file, old);
  writer.post(posted);
  run.signalTraced(SIGTERM);
  ASSERT_TRUE(run.waitUntil([&] { return !run.running() || run.waitingForKey(); })) << run.output;
  ASSERT_FALSE(run.waitingForKey()) << "it waits for a key: " << run.output;
  EXPECT_EQ(run.finish(10s), 1) << run.output;
  EXPECT_NE(run.output.find(message::deviceIoError + " in module QUILLDEX"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Hit any key"), std::string::npos) << run.output;
  EXPECT_EQ(run.settings(), run.settingsBefore());
  EXPECT_EQ(problemOfNextRuns(data.here, 1), "");
  EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "");
}

namespace {

// Writes `bytes` into `path` as the board's user, who makes the file.
void writeAsTheBoardUser(const fs::path& path, const std::string& bytes) {
  TempDir source;
  fs::permissions(source.path(), fs::perms(0755));
  writeFile(source / "bytes", bytes);
  std::vector<std::string> copy = asBoardUser;
  copy.insert(copy.end(), {"cp", (source / "bytes").string(), path.string()});
  RunResult copied = runProgram(copy, source.path());
  require(copied.status == 0, "cp as the board's user: " + copied.errors);
}

}  // namespace

// A data directory of root's that anyone may write in (1777), the board's files
// root's: a SHORTMSG.DAX that the board's user planted there, looking like the
// old file of a stopped pack with one more record, is never carried into the
// board's SHORTMSG.DAT. With no journal it is a leftover and is removed; beside a
// journal of a run whose old file it is not, it is kept, and the run says so.
TEST(PlantedWorkFile, OfAnotherUserIsNeverCarried) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string board = mailboxOf(7);
  const std::string planted = record("planted by another user", 5);
  struct Case {
    const char* what;
    bool journal;  // of a run killed after its trade, whose old file was removed by hand
  };
  const Case cases[] = {{"no journal", false}, {"a journal that names another file", true}};
  for (const Case& c : cases) {
    DataDir data(board);
    fs::permissions(data.here, fs::perms(01777));
    if (c.journal) {
      HeldRun killed = runKilledInTheWindow(data.here, "-P", nullptr);
      ASSERT_EQ(killed.problem, "") << c.what;
      ASSERT_EQ(killed.run.status, 128 + SIGKILL) << c.what << ": " << killed.run.output;
      fs::remove(data.here / "SHORTMSG.DAX");
    } else {
      writeFile(data.file, liveRecords(board) + packNotice);
    }
    const std::string before = readFile(data.file);
    writeAsTheBoardUser(data.here / "SHORTMSG.DAX", board + planted);

    RunResult run = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(recordsLike(readFile(data.file), planted), 0)
        << c.what << ": the planted record was carried: " << run.output;
    if (c.journal) {
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex(banner() +
                                 "\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT "
                                 "lacks\r\n" +
                                 reportPattern(message::fileAlreadyExists))))
          << c.what << ": " << run.output;
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_EQ(readFile(data.file), before) << c.what;
      EXPECT_EQ(contentsOf(data.here / "SHORTMSG.DAX"), board + planted) << c.what;
    } else {
      EXPECT_EQ(run.output, banner() + countLine("-P", before.size() / recordSize) + exitNormal)
          << c.what << ": " << run.errors;
      EXPECT_EQ(run.status, 0) << c.what;
      EXPECT_NE(run.errors.find("SHORTMSG.DAX: an earlier run was interrupted and left this work "
                                "file, which was removed"),
                std::string::npos)
          << c.what << ": " << run.errors;
      EXPECT_TRUE(isCompleteNewFile(readFile(data.file), before, true)) << c.what;
    }
  }
}

namespace {

// strace's options that slow every sleep of the run's waits, as a loaded
// machine does: a wait that counted its sleeps would last many times longer.
Hold slowedSleeps(Hold hold) {
  hold.alsoTraced = "nanosleep,clock_nanosleep,fcntl";
  hold.strace = {"-e", "inject=nanosleep,clock_nanosleep:delay_enter=2000"};
  return hold;
}

}  // namespace

// Another process keeps a file open for 12 s, or until the run ends, while
// strace slows every sleep of the run's: the run waits 2 s on the clock and not
// a count of sleeps, and so never waits the holder out. A writer of the old file
// after the trade: the run ends normally without its post, and leaves the old
// file and its journal to the next run, saying why; the writer puts its post
// into the named old file, and the next run carries it. A reader of the new
// file, which keeps the carry from having it to itself: the run ends normally
// too, and leaves the post in the old file for the next run, saying why. A
// writer of SHORTMSG.DAT from before the run: the run steps aside, and nothing
// was changed.
TEST(HeldFor12Seconds, RunWaitsTwoSecondsOnTheClockAndNeverWaitsItOut) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  enum class Holder { oldFileWriter, newFileReader, writerFromBefore };
  struct Case {
    const char* what;
    Holder holder;
  };
  const Case cases[] = {
      {"a writer of the old file after the trade", Holder::oldFileWriter},
      {"a reader of the new file as a late post waits", Holder::newFileReader},
      {"a writer of SHORTMSG.DAT from before the run", Holder::writerFromBefore},
  };
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted by the holder", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t old = inodeOf(data.file);
    if (c.holder == Holder::writerFromBefore) {
      int writer = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      RunResult run = runProgram(
          {"strace", "-f", "-o", "/dev/null", "-e", "trace=nanosleep,clock_nanosleep,fcntl", "-e",
           "inject=nanosleep,clock_nanosleep:delay_enter=2000", quilldexBinary(), "-P"},
          data.here);
      ::close(writer);
      EXPECT_EQ(run.status, statusInUse) << c.what << ": " << run.output;
      EXPECT_TRUE(endsWithReport(run.output, message::permissionDenied))
          << c.what << ": " << run.output;
      EXPECT_EQ(readFile(data.file), board) << c.what;
      EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}))
          << c.what;
      return;
    }
    std::optional<Beside> holder;
    HeldRun held =
        runHeld(data.here, "-P", slowedSleeps(tradeHeld(300'000, "300")), [&](pid_t run) {
          auto handle = std::make_shared<ProcessHandle>(run);
          int writer = openTheOldFile(data.file, old, "the writer's open came after the trade");
          if (c.holder == Holder::newFileReader) {
            appendTo(writer, posted);
            ::close(writer);
          }
          holder.emplace([&, handle, writer] {
            int reader = c.holder == Holder::newFileReader
                             ? ::open(data.file.c_str(), O_RDONLY | O_CLOEXEC)
                             : -1;
            handle->awaitEnd(12s);
            if (c.holder == Holder::oldFileWriter) {
              appendTo(writer, posted);
              ::close(writer);
            }
            if (reader >= 0) ::close(reader);
          });
        });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_EQ(holder->finish(), "") << c.what;
    // Either way the run has traded names: what it could not carry waits in
    // the named old file, and the run ends normally and says why it left it.
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal)
        << c.what << ": " << held.run.errors;
    EXPECT_EQ(held.run.status, 0) << c.what;
    EXPECT_EQ(withPathAs(held.run.errors, data.here, "DIR"),
              c.holder == Holder::oldFileWriter ? leftNote(writerStayedWhy, writerStayedAvoid)
                                                : leftNote(newFileHeldWhy, newFileHeldAvoid))
        << c.what;
    EXPECT_EQ(namesIn(data.here), namesLeftForTheNextRun) << c.what;
    EXPECT_EQ(recordsLike(readFile(data.file), posted), 0)
        << c.what << ": the run waited the holder out";
    std::optional<std::string> oldFile = contentsOf(data.here / "SHORTMSG.DAX");
    EXPECT_TRUE(oldFile && oldFile->ends_with(posted)) << c.what;
    EXPECT_EQ(problemOfNextRuns(data.here, 2), "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "") << c.what;
  });
}

// A late writer's post into a stopped run's old file while the next run looks
// at it is counted, and carried: between the next run's open of SHORTMSG.DAX
// and its lease (held at the lease's first call), as the run takes the file's
// identity under the lease; and by a writer that opens the file only after the
// next run's first look at it (held as the look returns), which showed the old
// file as the killed run left it, found by the next run's rounds, not removed
// with the old file.
TEST(LeftFile, PostWhileTheNextRunLooksAtItIsCarried) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    Hold hold;
    const char* heldCall;  // in the held line
  };
  Hold look{"newfstatat", 1, {"SHORTMSG.DAX"}};
  look.onReturn = true;
  const Case cases[] = {{"between the open and the lease", Hold{"fcntl", 1, {"SHORTMSG.DAX"}}, ""},
                        {"after the first look", look, "AT_EMPTY_PATH"}};
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted as the next run looked at the old file", 3);
  for (const Case& c : cases) {
    DataDir data(board);
    killAfterTheTrade(data.here, "-P");
    const fs::path oldFile = data.here / "SHORTMSG.DAX";
    ASSERT_TRUE(present(oldFile)) << c.what;

    Hold hold = c.hold;
    hold.paths = {oldFile};
    HeldRun next = runHeld(data.here, "-P", hold, [&] { postAsTheHost(oldFile, posted); });
    ASSERT_EQ(next.problem, "") << c.what;
    ASSERT_NE(next.held->find(c.heldCall), std::string::npos)
        << c.what << ": held elsewhere: " << *next.held;
    ASSERT_TRUE(next.changedInHold) << c.what;
    EXPECT_EQ(next.run.output, banner() + completedLine +
                                   countLine("-P", liveRecords(board).size() / recordSize + 2) +
                                   exitNormal)
        << c.what << ": " << next.run.errors;
    EXPECT_EQ(next.run.status, 0) << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "") << c.what;
  }
}

// A late writer of a stopped run that goes on posting into its old file through
// the whole of the next run's carry, here once every 5 ms while strace slows each
// sync of SHORTMSG.DAT by half a second, so that posts land in every round. The
// next run never removes the old file while a post is only there: its last
// round still meets posts, so it steps aside with 75 and keeps the old file,
// and the run after it carries the rest.
TEST(LeftFile, WriterPostingThroughEveryRoundKeepsItsPosts) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string board = mailboxOf(7);
  DataDir data(board);
  HeldRun killed = runKilledInTheWindow(data.here, "-P", nullptr);
  ASSERT_EQ(killed.problem, "");
  ASSERT_EQ(killed.run.status, 128 + SIGKILL) << killed.run.output;
  const fs::path oldFile = data.here / "SHORTMSG.DAX";
  const ino_t left = inodeOf(oldFile);
  TwoStepWriter writer(oldFile);
  std::atomic<bool> ended{false};
  std::vector<std::string> posts;
  Beside posting([&] {
    while (!ended) {
      std::string post = record("post " + std::to_string(posts.size()), 7);
      writer.post(post);
      posts.push_back(post);
      std::this_thread::sleep_for(5ms);
    }
  });
  RunResult next = runProgram(
      {"strace", "-f", "-o", "/dev/null", "-e", "trace=fsync", "-P", "SHORTMSG.DAT", "-P",
       data.file.string(), "-e", "inject=fsync:delay_enter=500000", quilldexBinary(), "-P"},
      data.here);
  ended = true;
  ASSERT_EQ(posting.finish(), "");
  EXPECT_EQ(next.status, statusInUse) << next.output << next.errors;
  EXPECT_NE(withPathAs(next.errors, data.here, "DIR").find("DIR/SHORTMSG.DAX: lease: "),
            std::string::npos)
      << next.errors;
  ASSERT_TRUE(present(oldFile) && inodeOf(oldFile) == left)
      << "removed while posts were only there: " << next.output;
  EXPECT_EQ(problemOfNextRuns(data.here, 1), "");
  EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), posts), "")
      << "of " << posts.size() << " posts";
}

namespace {

// A file system of the kernel's own memory, which keeps no extended attributes
// and gives no leases, mounted for the test and unmounted with it.
class RamDisk {
 public:
  RamDisk() {
    fs::create_directory(mount);
    RunResult mounted = runProgram({"mount", "-t", "ramfs", "ramfs", mount.string()}, root_.path());
    if (mounted.status != 0) refusal = "no ramfs here: " + mounted.errors;
    mounted_ = mounted.status == 0;
  }
  ~RamDisk() {
    if (mounted_) runProgram({"umount", mount.string()}, root_.path());
  }
  RamDisk(const RamDisk&) = delete;
  RamDisk& operator=(const RamDisk&) = delete;

 private:
  TempDir root_;
  bool mounted_ = false;

 public:
  const fs::path mount = root_ / "mnt";
  std::string refusal;
};

// strace's options that refuse every call on extended attributes, as a file
// system without them does.
const std::vector<std::string> noExtendedAttributes{
    "-e",
    "inject=setxattr,lsetxattr,fsetxattr,getxattr,lgetxattr,fgetxattr,listxattr,llistxattr,"
    "flistxattr,removexattr,lremovexattr,fremovexattr:error=EOPNOTSUPP"};

}  // namespace

// Where the file system keeps no extended attributes (ramfs; ext4 with every
// call on them refused), a rebuild stopped after its trade, killed in its window
// or killed or failing where a run would remove its old file, blocks no later
// pack: the journal, a file beside the others, says what to carry.
TEST(NoExtendedAttributes, StoppedRebuildBlocksNoLaterPack) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  REQUIRE_TOOL("mount");
  enum class Stop { killedInTheWindow, killedAtTheRemoval, failingAtTheRemoval };
  struct Case {
    const char* what;
    bool ramfs;  // else attributes refused by strace on the test's own file system
    Stop stop;
    bool latePost;
  };
  const Case cases[] = {
      {"ramfs, killed in the window", true, Stop::killedInTheWindow, false},
      {"ramfs, killed in the window with a late post", true, Stop::killedInTheWindow, true},
      {"refused, killed in the window", false, Stop::killedInTheWindow, false},
      {"refused, killed in the window with a late post", false, Stop::killedInTheWindow, true},
      {"refused, killed at the old file's removal", false, Stop::killedAtTheRemoval, false},
      {"refused, failing at the old file's removal", false, Stop::failingAtTheRemoval, false},
  };
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted late into the rebuilt file's old file", 3);
  checkEachAtOnce(cases, {"-R"}, [&](const Case& c, const std::string& command) {
    std::optional<RamDisk> ram;
    std::optional<DataDir> data;
    fs::path here;
    if (c.ramfs) {
      ram.emplace();
      if (!ram->refusal.empty()) GTEST_SKIP() << ram->refusal;
      here = ram->mount;
      writeFile(here / "STATUS.DAT", statusFile(""));
      writeFile(here / "SHORTMSG.DAT", board);
    } else {
      data.emplace(board);
      here = data->here;
    }
    std::vector<std::string> refused = c.ramfs ? std::vector<std::string>{} : noExtendedAttributes;
    if (c.stop == Stop::killedInTheWindow) {
      Hold trade = tradeHeld(300'000, "3000");
      trade.strace = refused;
      HeldRun killed = runKilledInTheWindow(
          here, command,
          [&](int old) {
            if (c.latePost) appendTo(old, posted);
          },
          trade);
      ASSERT_EQ(killed.problem, "") << c.what << ": " << killed.run.output << killed.run.errors;
      ASSERT_EQ(killed.run.status, 128 + SIGKILL) << c.what << ": " << killed.run.output;
    } else {
      std::vector<std::string> argv{"strace",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=unlinkat",
                                    "-P",
                                    "SHORTMSG.DAX",
                                    "-P",
                                    (here / "SHORTMSG.DAX").string()};
      argv.insert(argv.end(), refused.begin(), refused.end());
      argv.insert(
          argv.end(),
          {"-e",
           std::string("inject=unlinkat:") +
               (c.stop == Stop::killedAtTheRemoval ? "signal=KILL" : "error=EIO") + ":when=2",
           quilldexBinary(), command});
      runProgram(argv, here);
    }
    for (int run = 1; run <= 2; ++run) {
      std::vector<std::string> argv{"strace", "-o", "/dev/null"};
      argv.insert(argv.end(), refused.begin(), refused.end());
      argv.insert(argv.end(), {quilldexBinary(), "-P"});
      RunResult next = runProgram(argv, here);
      EXPECT_EQ(next.status, 0) << c.what << ", next run " << run << ": " << next.output
                                << next.errors;
      EXPECT_TRUE(next.output.ends_with(exitNormal)) << c.what << ": " << next.output;
    }
    EXPECT_EQ(problemWith(readFile(here / "SHORTMSG.DAT"), "",
                          c.latePost ? std::vector{posted} : std::vector<std::string>{}),
              "")
        << c.what;
  });
}

// A writer that looked SHORTMSG.DAT up with O_PATH before a run, as smbd does,
// and opens it for writing through /proc/self/fd only after the run has ended,
// with the window or without one, reaches the run's old file, which the run
// removed at its end: the post or the mark goes into no file of the board's.
// The run had seen no writer, and said nothing of one; the next run finds no
// file of that run, and SHORTMSG.DAT as that run left it.
TEST(TwoStepOpen, WriteAfterTheRunReachesNoFileOfTheBoard) {
  struct Case {
    const char* what;
    const char* window;
    bool mark;  // else a post
  };
  const Case cases[] = {{"a post, the default window", "", false},
                        {"a post, no window", "0", false},
                        {"a mark, the default window", "", true},
                        {"a mark, no window", "0", true}};
  const std::string board = mailboxOf(7);
  const std::size_t marked = 3;
  const std::string posted = record("posted through a handle of before the run", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    TwoStepWriter writer(data.file);
    RunResult run = runQuilldex({"-P"}, data.here, {std::string("QUILLDEX_LATE_MS=") + c.window});
    ASSERT_EQ(run.output, banner() + countLine("-P", 7) + exitNormal) << c.what << run.errors;
    EXPECT_EQ(run.errors, "") << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
    const std::string packed = readFile(data.file);
    int descriptor = writer.open();
    struct stat reached;
    require(::fstat(descriptor, &reached) == 0, "fstat");
    if (c.mark) {
      markThrough(descriptor, marked);
    } else {
      appendTo(descriptor, posted);
    }
    ::close(descriptor);
    EXPECT_EQ(reached.st_nlink, 0u) << c.what << ": the old file still has a name";
    EXPECT_EQ(readFile(data.file), packed) << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;

    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.output,
              banner() + countLine("-P", liveRecords(board).size() / recordSize + 1) + exitNormal)
        << c.what << ": " << next.errors;
    EXPECT_EQ(next.status, 0) << c.what;
    EXPECT_EQ(next.errors, "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {}), "") << c.what;
  });
}

// The same two-step writer, whose second step comes once the names are traded
// but within the window: it reaches the old file while the run still watches
// it, and the run carries its post or its mark into SHORTMSG.DAT itself, ends
// normally, and removes the old file and its journal.
TEST(TwoStepOpen, ReopenWithinTheWindowIsCarriedByTheRun) {
  struct Case {
    const char* what;
    bool mark;  // else a post
  };
  const Case cases[] = {{"a post", false}, {"a mark", true}};
  const std::string board = mailboxOf(7);
  const std::size_t marked = 3;  // kept, the third record of the new file
  const std::string posted = record("posted through a handle of before the run", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t old = inodeOf(data.file);
    TwoStepWriter writer(data.file);
    const std::string kept = liveRecords(board);
    Beside late([&] {
      awaitTrade(data.file, old);
      if (c.mark) {
        writer.mark(marked);
      } else {
        writer.post(posted);
      }
    });
    // A window that a busy machine does not outlast between the trade and the reopen.
    RunResult run = runQuilldex({"-P"}, data.here, {"QUILLDEX_LATE_MS=1000"});
    ASSERT_EQ(late.finish(), "") << c.what;
    EXPECT_EQ(run.output, banner() + countLine("-P", 7) + exitNormal) << c.what << run.errors;
    EXPECT_EQ(run.errors, "") << c.what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), c.mark ? markedAt(kept, 2) : kept,
                          c.mark ? std::vector<std::string>{} : std::vector{posted}),
              "")
        << c.what;
  });
}

// Late writes through a handle of a writer from before the run, at several
// moments of it and after it: a post carried in the run's first round and then
// marked in the old file in the run's next round is marked in the new file
// (and so packed away next); a second post that comes while the first round's
// carry syncs is carried in a round of its own, and neither is carried twice.
// A mark that comes after the run reaches the old file, which the run removed:
// it marks nothing of the board's, and the post stays, once.
TEST(LateWrites, AtEachMomentAreKeptOnceWithTheirMarks) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  enum class Then { markTheFirstAfterTheRun, markTheFirstInTheSync, postAnotherInTheSync };
  struct Case {
    const char* what;
    Then then;
  };
  const Case cases[] = {
      {"a post, then its mark after the run", Then::markTheFirstAfterTheRun},
      {"a post, then its mark as the first carry syncs", Then::markTheFirstInTheSync},
      {"a post, then another as the first carry syncs", Then::postAnotherInTheSync},
  };
  const std::string board = repeatingBoard(30);
  const std::size_t firstPost = board.size() / recordSize;  // its place in the old file
  const std::string first = record("You have new mail", 7);
  const std::string second = record("You have new mail", 8);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t old = inodeOf(data.file);
    TwoStepWriter writer(data.file);
    Beside inTheWindow([&] {
      awaitTrade(data.file, old);
      writer.post(first);
    });
    Hold firstSync{"fsync", 1, {data.file}};
    firstSync.environment = {"QUILLDEX_LATE_MS=500"};
    HeldRun held = runHeld(data.here, "-P", firstSync, [&] {
      if (c.then == Then::markTheFirstInTheSync) writer.mark(firstPost);
      if (c.then == Then::postAnotherInTheSync) writer.post(second);
    });
    ASSERT_EQ(inTheWindow.finish(), "") << c.what;
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_TRUE(held.changedInHold) << c.what << ": the writer's open waited for the run";
    EXPECT_EQ(held.run.status, 0) << c.what << ": " << held.run.output << held.run.errors;
    std::vector<std::string> posts;
    if (c.then != Then::markTheFirstInTheSync) posts.push_back(first);
    if (c.then == Then::postAnotherInTheSync) posts.push_back(second);
    if (c.then != Then::markTheFirstAfterTheRun) {
      // Carried by the run itself, in its rounds.
      std::string file = readFile(data.file);
      EXPECT_EQ(recordsLike(file, first), c.then == Then::markTheFirstInTheSync ? 0 : 1) << c.what;
      EXPECT_EQ(recordsLike(file, second), c.then == Then::postAnotherInTheSync ? 1 : 0) << c.what;
    } else {
      writer.mark(firstPost);
    }
    EXPECT_EQ(problemOfNextRuns(data.here, 2), "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), posts), "") << c.what;
  });
}

// A writer that opens the old file through a handle of before the run, at one
// moment of the run, and writes 2.5 s later, longer than the run waits for any
// writer: its post is kept, once. Open during the pass's directory sync, before
// the trade, it is still SHORTMSG.DAT, and the run steps aside. Open in the
// window, it is the old file, named: the run leaves it to the next run, saying
// why, and the next run carries the post. Open as the last look removes the old
// file's name, it waits on the lease and reaches the file without a name: the
// run waits for it, since nothing else will read that file, and carries the
// post itself.
TEST(LateWrites, WriterThatWritesLongAfterItsOpenKeepsItsPost) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::string call;    // held while the writer opens
    int ordinal;         // of the calls on `name`
    std::string name;    // of the file or the directory (".") the call is on; none: any
    bool afterTheTrade;  // the writer opens once the names are traded
    int status;
    std::string errors;  // with the data directory as DIR
  };
  const Case cases[] = {
      // The directory's first sync is the journal's, before the work file exists.
      {"open during the pass's directory sync", "fsync", 2, ".", false, statusInUse, ""},
      {"open in the window", "renameat2", 1, "", true, 0,
       leftNote(writerStayedWhy, writerStayedAvoid)},
      // The lock's trial file is the first removed under the work file's name.
      {"open as the last look removes the old file's name", "unlinkat", 2, "SHORTMSG.DAX", false, 0,
       ""},
  };
  const std::string board = repeatingBoard(30);
  const std::string posted = record("posted 2.5 s after its open", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t old = inodeOf(data.file);
    TwoStepWriter writer(data.file);
    // Short, and a short window: the run's wait for a writer starts soon after
    // the open, and ends well before the write.
    Hold hold{c.call, c.ordinal, {}};
    if (!c.name.empty()) hold.paths = {c.name, data.here / c.name};
    hold.microseconds = 150'000;
    hold.environment = {"QUILLDEX_LATE_MS=50"};
    std::optional<Beside> late;
    HeldRun held = runHeld(data.here, "-P", hold, [&] {
      late.emplace([&] {
        if (c.afterTheTrade) awaitTrade(data.file, old);
        int descriptor = writer.open();
        std::this_thread::sleep_for(2500ms);
        appendTo(descriptor, posted);
        ::close(descriptor);
      });
      // In the hold itself, unless it waits for the trade first.
      if (!c.afterTheTrade) std::this_thread::sleep_for(50ms);
    });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_EQ(late->finish(), "") << c.what;
    EXPECT_EQ(held.run.status, c.status) << c.what << ": " << held.run.output << held.run.errors;
    if (c.status == 0) {
      EXPECT_EQ(withPathAs(held.run.errors, data.here, "DIR"), c.errors) << c.what;
    }
    EXPECT_EQ(problemOfNextRuns(data.here, 2), "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "") << c.what;
  });
}

// What the next run finds where the journal does not explain SHORTMSG.DAX: the
// board's file restored from a backup since a run was killed after its trade
// (neither file the journal names), that run's old file replaced by another
// file, or a work file of an untraded run replaced. SHORTMSG.DAX holds a record
// no run read. The run keeps both files as they are, says so, and ends with
// status 1; once the sysop has brought over what it adds and removed it (for
// the restored board by the commands the run gave), the next run packs.
TEST(UnexplainedWorkFile, IsKeptAndNothingIsLost) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  enum class Replaced { shortMessages, oldFile, workFile };
  struct Case {
    const char* what;
    Replaced replaced;
  };
  const Case cases[] = {
      {"SHORTMSG.DAT restored from a backup", Replaced::shortMessages},
      {"the old file replaced by another", Replaced::oldFile},
      {"an untraded run's work file replaced by another", Replaced::workFile},
  };
  const std::string board = repeatingBoard(30);
  const std::string unread = record("read by no run", 4);
  for (const Case& c : cases) {
    DataDir data(board);
    const fs::path workFile = data.here / "SHORTMSG.DAX";
    if (c.replaced == Replaced::workFile) {
      runProgram({"strace", "-o", "/dev/null", "-e", "inject=renameat2:signal=KILL:when=1",
                  quilldexBinary(), "-P"},
                 data.here);
    } else {
      HeldRun killed = runKilledInTheWindow(data.here, "-P", nullptr);
      ASSERT_EQ(killed.problem, "") << c.what;
      ASSERT_EQ(killed.run.status, 128 + SIGKILL) << c.what << ": " << killed.run.output;
    }
    ASSERT_TRUE(present(workFile)) << c.what;
    // Each a new file under the old name, as a copy and a rename make it.
    auto replace = [](const fs::path& path, const std::string& bytes) {
      writeFile(path.string() + ".NEW", bytes);
      fs::rename(path.string() + ".NEW", path);
    };
    if (c.replaced == Replaced::shortMessages) {
      replace(data.file, readFile(data.file));
      postAsTheHost(workFile, unread);
    } else {
      replace(workFile, readFile(workFile) + unread);
    }
    const std::string shortMessages = readFile(data.file);
    const std::string left = readFile(workFile);

    RunResult run = runQuilldex({"-P"}, data.here);
    EXPECT_TRUE(std::regex_match(
        run.output, std::regex(banner() +
                               "\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT "
                               "lacks\r\n" +
                               reportPattern(message::fileAlreadyExists))))
        << c.what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(readFile(data.file), shortMessages) << c.what;
    EXPECT_EQ(contentsOf(workFile), left) << c.what;

    if (c.replaced == Replaced::shortMessages) {
      // The record that came after the killed run read the board, and how to
      // bring it over.
      const std::string add = "add it with: ", remove = "; then remove both: ";
      std::size_t from = run.errors.find(add), to = run.errors.find(remove);
      std::size_t end = run.errors.find('\n', to);
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos && end != std::string::npos)
          << c.what << ": " << run.errors;
      EXPECT_NE(run.errors.find("record 30 of this file"), std::string::npos)
          << c.what << ": " << run.errors;
      std::string commands = run.errors.substr(from + add.size(), to - from - add.size()) + "; " +
                             run.errors.substr(to + remove.size(), end - to - remove.size());
      RunResult done = runProgram({"sh", "-c", commands}, data.here);
      ASSERT_EQ(done.status, 0) << commands << ": " << done.errors;
      EXPECT_EQ(namesIn(data.here), namesAfterARun) << commands;
    } else {
      fs::remove(workFile);
    }
    EXPECT_EQ(problemOfNextRuns(data.here, 1), "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board),
                          c.replaced == Replaced::shortMessages ? std::vector{unread}
                                                                : std::vector<std::string>{}),
              "")
        << c.what;
  }
}

// A next run that carries a stopped run's old file, held at one of its steps
// while something else happens: a late writer of that run posts into
// SHORTMSG.DAX while the carry syncs SHORTMSG.DAT, and the post is carried in a
// round of its own; a second run started during the pass that follows the carry
// is refused by the run lock, with its line, and changes nothing. Either way the
// held run ends normally with every post once.
TEST(NextRunHeld, WhatComesMeanwhileIsCarriedOrRefused) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::string call;
    std::string name;  // of the file the call is on
    bool secondRun;    // else a second post into SHORTMSG.DAX
  };
  const Case cases[] = {
      {"a post into SHORTMSG.DAX as the carry syncs", "fsync", "SHORTMSG.DAT", false},
      {"a second run during the pass after the carry", "pwrite64", "SHORTMSG.DAX", true},
  };
  const std::string board = repeatingBoard(30);
  const std::string first = record("You have new mail", 7);
  const std::string second = record("You have new mail", 9);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    HeldRun killed = runKilledInTheWindow(data.here, "-P", [&](int old) { appendTo(old, first); });
    ASSERT_EQ(killed.problem, "") << c.what;
    ASSERT_EQ(killed.run.status, 128 + SIGKILL) << c.what << ": " << killed.run.output;

    RunResult other;
    HeldRun next = runHeld(data.here, "-P", Hold{c.call, 1, {data.here / c.name}}, [&] {
      if (c.secondRun) {
        other = runQuilldex({"-P"}, data.here);
      } else {
        postAsTheHost(data.here / "SHORTMSG.DAX", second);
      }
    });
    ASSERT_EQ(next.problem, "") << c.what;
    ASSERT_TRUE(next.changedInHold) << c.what;
    EXPECT_EQ(next.run.status, 0) << c.what << ": " << next.run.output << next.run.errors;
    EXPECT_TRUE(next.run.output.starts_with(banner() + completedLine)) << c.what << next.run.output;
    EXPECT_TRUE(next.run.output.ends_with(exitNormal)) << c.what << ": " << next.run.output;
    std::vector<std::string> posts{first};
    if (c.secondRun) {
      EXPECT_EQ(other.status, statusInUse) << c.what << ": " << other.output;
      EXPECT_TRUE(endsWithReport(other.output, message::permissionDenied)) << other.output;
      EXPECT_NE(other.errors.find("SHORTMSG.DAT: lock: Resource temporarily unavailable; another "
                                  "quilldex run is working in this directory: nothing was "
                                  "changed, run again later"),
                std::string::npos)
          << c.what << ": " << other.errors;
    } else {
      posts.push_back(second);
    }
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), posts), "") << c.what;
    EXPECT_EQ(problemOfNextRuns(data.here, 1), "") << c.what;
  });
}

// A read of the old file that fails (EIO), in the run's own carry after the
// trade or in a next run's carry of a stopped run's old file, is reported on
// standard error by the name the old file has then, SHORTMSG.DAX. The old file
// keeps its post for the runs after.
TEST(FailedReadOfTheOldFile, NamesSHORTMSGDAX) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    bool nextRun;  // else the run's own carry
  };
  const Case cases[] = {{"the run's own carry", false}, {"a next run's carry", true}};
  const std::string board = repeatingBoard(30);
  const std::string posted = record("You have new mail", 7);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const fs::path oldFile = data.here / "SHORTMSG.DAX";
    const std::vector<std::string> failingRead{
        "-P", "SHORTMSG.DAX", "-P", oldFile.string(), "-e", "inject=pread64:error=EIO:when=1"};
    RunResult failed;
    if (c.nextRun) {
      HeldRun killed =
          runKilledInTheWindow(data.here, "-P", [&](int old) { appendTo(old, posted); });
      ASSERT_EQ(killed.problem, "") << c.what;
      ASSERT_EQ(killed.run.status, 128 + SIGKILL) << c.what;
      std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "trace=pread64"};
      argv.insert(argv.end(), failingRead.begin(), failingRead.end());
      argv.insert(argv.end(), {quilldexBinary(), "-P"});
      failed = runProgram(argv, data.here);
    } else {
      Hold trade = tradeHeld(300'000, "300");
      trade.alsoTraced = "pread64";
      trade.strace = failingRead;
      HeldRun held = runHeld(data.here, "-P", trade, [&] {
        int descriptor = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
        require(descriptor >= 0, "open");
        appendTo(descriptor, posted);
        ::close(descriptor);
      });
      ASSERT_EQ(held.problem, "") << c.what;
      failed = held.run;
    }
    EXPECT_TRUE(endsWithReport(failed.output, message::deviceIoError))
        << c.what << ": " << failed.output;
    EXPECT_EQ(failed.status, 1) << c.what;
    std::string errors = withPathAs(failed.errors, data.here, "DATA");
    EXPECT_NE(errors.find("DATA/SHORTMSG.DAX: read: Input/output error"), std::string::npos)
        << c.what << ": " << errors;
    EXPECT_EQ(errors.find("DATA/SHORTMSG.DAT: read"), std::string::npos)
        << c.what << ": " << errors;
    EXPECT_EQ(problemOfNextRuns(data.here, 2), "") << c.what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "") << c.what;
  });
}

namespace {

// Free bytes on the file system of `path`.
std::int64_t freeBytes(const fs::path& path) {
  struct statvfs status;
  require(::statvfs(path.c_str(), &status) == 0, "statvfs");
  return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
}

// Waits until the process's main thread is in the call `number`, as a call that
// strace delays leaves it; false when it never is within 20 s.
bool awaitCall(pid_t process, long number) {
  const std::string prefix = std::to_string(number) + " ";
  for (int waited = 0; waited < 20'000; ++waited) {
    std::optional<std::string> call = contentsOf("/proc/" + std::to_string(process) + "/task/" +
                                                 std::to_string(process) + "/syscall");
    if (!call) return false;
    if (call->starts_with(prefix)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

// The pass sets room aside ahead of its output. A reservation that fails part-way
// (the disk filled meanwhile, here by a file written while the call is held)
// has taken the room that was left: it gives it back at once, so that the host,
// posting while the pass goes on, still has room for its post, which is stored
// whole.
TEST(Reservation, FailingPartWayGivesItsRoomBack) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  REQUIRE_TOOL("mkfs.ext4");
  REQUIRE_TOOL("mount");
  LoopDisk disk({"mkfs.ext4", "-q", "-F", "-m", "0"}, "32M");
  if (!disk.refusal.empty()) GTEST_SKIP() << disk.refusal;
  // 30,000 records, every second one deleted: 4.9 MB, packed to 2.4 MB.
  std::string board;
  for (int i = 0; i < 30'000; ++i) {
    board += record("message " + std::to_string(i % 3), static_cast<std::int16_t>(i % 2 ? -1 : 2));
  }
  const fs::path file = disk.mount / "SHORTMSG.DAT";
  writeFile(disk.mount / "STATUS.DAT", statusFile(""));
  writeFile(file, board);
  // More than the last block of SHORTMSG.DAT has left: the post needs a block.
  std::string posted;
  for (int i = 0; i < 8; ++i) posted += record("posted as the pass goes on", 3);
  Hold reservation{"fallocate", 1, {disk.mount / "SHORTMSG.DAX"}, "ftruncate,pwrite64"};
  // The pass's first write waits, so that the host posts before it.
  reservation.strace = {"-e", "inject=pwrite64:delay_enter=500000:when=1"};
  std::optional<Beside> host;
  HeldRun held = runHeld(disk.mount, "-P", reservation, [&](pid_t run) {
    std::int64_t left = freeBytes(disk.mount) - (std::int64_t{1} << 20);
    int filler = ::open((disk.mount / "FILLER").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    require(filler >= 0 && ::ftruncate(filler, 0) == 0, "FILLER");
    require(::fallocate(filler, 0, 0, left) == 0, "fallocate FILLER");
    ::close(filler);
    host.emplace([&, run] {
      require(awaitCall(run, SYS_pwrite64), "the pass never wrote");
      postAsTheHost(file, posted);
    });
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  ASSERT_NE(held.trace.find("fallocate("), std::string::npos);
  ASSERT_NE(held.trace.find("ENOSPC"), std::string::npos)
      << "the reservation did not fail: " << held.trace;
  EXPECT_EQ(host->finish(), "") << "the host had no room for its post";
  EXPECT_TRUE(readFile(file).starts_with(board + posted) || held.run.status == 0)
      << "the post is not stored whole";
  fs::remove(disk.mount / "FILLER");
  RunResult next = runQuilldex({"-P"}, disk.mount);
  EXPECT_EQ(next.status, 0) << next.output << next.errors;
  EXPECT_EQ(recordsLike(readFile(file), posted.substr(0, recordSize)), 8);
}

// A late mark on a record on either side of the end of the first block of 1 MiB
// (6,432 records) that the carry reads at a time, in the old file or in the new:
// it lands on the same record of the new file, by the run's own carry in its
// window or by the next run's after a kill.
TEST(MarkAtABlockEnd, IsCarriedToItsRecord) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string board = repeatingBoard(7500);
  const std::size_t perBlock = (1 << 20) / recordSize;
  // The old file's record that the new file has as its record `rank`.
  auto recordAt = [&](std::size_t rank) {
    std::size_t index = 0;
    for (std::size_t kept = 0;; ++index) {
      if (board[index * recordSize + 161] == '\xFF') continue;
      if (kept++ == rank) return index;
    }
  };
  struct Case {
    std::string what;
    std::size_t marked;  // in the old file
  };
  const Case cases[] = {
      {"the last record of the old file's first block", perBlock - 1},
      {"the first record after the old file's first block", perBlock},
      {"the first record after the new file's first block", recordAt(perBlock)},
  };
  checkEachAtOnce(cases, {"window", "next run"}, [&](const Case& c, const std::string& by) {
    std::string what = c.what + " (" + std::to_string(c.marked) + "), by the " + by;
    ASSERT_NE(board[c.marked * recordSize + 161], '\xFF') << what << ": not kept";
    DataDir data(board);
    if (by == "window") {
      HeldRun held = runHeld(data.here, "-P", tradeHeld(300'000, "300"), [&] {
        int descriptor = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
        require(descriptor >= 0, "open");
        markThrough(descriptor, c.marked);
        ::close(descriptor);
      });
      ASSERT_EQ(held.problem, "") << what;
      EXPECT_EQ(held.run.status, 0) << what << ": " << held.run.output << held.run.errors;
      std::size_t rank = liveRecords(board.substr(0, c.marked * recordSize)).size() / recordSize;
      EXPECT_EQ(problemWith(readFile(data.file), markedAt(liveRecords(board), rank), {}), "")
          << what << ": not carried by the run";
    } else {
      HeldRun killed = runKilledInTheWindow(data.here, "-P", nullptr);
      ASSERT_EQ(killed.problem, "") << what;
      ASSERT_EQ(killed.run.status, 128 + SIGKILL) << what;
      markReadAsTheHost(data.here / "SHORTMSG.DAX", c.marked);
    }
    EXPECT_EQ(problemOfNextRuns(data.here, 1), "") << what;
    EXPECT_EQ(problemWith(readFile(data.file), liveRecords(markedAt(board, c.marked)), {}), "")
        << what;
  });
}

// A stop asked for while the next run waits for a writer that keeps the old
// file of a run killed after its trade open: the run stops as asked, at once,
// with its own line and status, never as for that writer, and leaves the old
// file and its journal for the run after, which carries what the writer wrote.
// The writer lets go a second after the stop, well before the wait's bound of
// 2 s: a run that answered the stop only when its wait ended would be waiting
// still, would then have the file to itself, and would carry and remove it.
TEST(NextRunHeld, StopDuringTheWaitForAWriterOfTheOldFileIsTakenAsAsked) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string board = mailboxOf(7);
  const std::string posted = record("posted into the old file", 3);
  DataDir data(board);
  HeldRun killed = runKilledInTheWindow(data.here, "-P", nullptr);
  ASSERT_EQ(killed.problem, "");
  ASSERT_EQ(killed.run.status, 128 + SIGKILL) << killed.run.output;
  const fs::path oldFile = data.here / "SHORTMSG.DAX";
  const fs::path journal = data.here / "SHORTMSG.DAJ";
  int writer = ::open(oldFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  appendTo(writer, posted);
  TempDir logs;
  int out = ::open((logs / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(out >= 0 && err >= 0);
  pid_t run = startProgram({quilldexBinary(), "-P"}, data.here, {}, out, err);
  ::close(out);
  ::close(err);
  ASSERT_GT(run, 0);
  ProcessHandle handle(run);
  // Once the run has the old file open, it waits for the writer to close it.
  const fs::path fds = "/proc/" + std::to_string(run) + "/fd";
  bool waiting = false;
  for (int waited = 0; !waiting && waited < 10'000; ++waited) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fds, ignored)) {
      if (fs::read_symlink(entry.path(), ignored) == oldFile) waiting = true;
    }
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(waiting) << "the run never opened the old file";
  std::this_thread::sleep_for(100ms);
  handle.signal(SIGTERM);
  bool endedWhileHeld = handle.awaitEnd(1s);
  ::close(writer);
  int status = waitForProgram(run);
  std::string errors = readFile(logs / "err");
  EXPECT_TRUE(endedWhileHeld) << "the stop was not answered while the writer held the file";
  EXPECT_EQ(status, 128 + SIGTERM) << readFile(logs / "out") << errors;
  // It names the file it was waiting on.
  EXPECT_EQ(errors, "quilldex: " + oldFile.string() +
                        ": stopped by SIGTERM before the new file took its place: nothing was "
                        "changed, run again later\n");
  EXPECT_TRUE(present(oldFile) && present(journal));
  RunResult next = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(next.status, 0) << next.output << next.errors;
  EXPECT_EQ(problemWith(readFile(data.file), liveRecords(board), {posted}), "");
}
