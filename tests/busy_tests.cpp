// A pack beside a busy board: what the host writes while the pass reads the
// file (a post, a mark, a record written in two pieces) is carried into the
// new file by position; a writer that has the file open as the run starts, or
// as it comes to the trade, is waited for a short while; a host that never
// pauses does not keep the run from ending; and a run killed anywhere on the
// way leaves the next run nothing to lose, double or revive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace {

// 20,000 records: four reads of the pass, so that a hold at the second has
// records read before it and records still to come.
constexpr std::size_t boardRecords = 20'000;
// Records that one read of the pass takes (a MiB of whole records).
constexpr std::size_t perRead = (std::size_t{1} << 20) / recordSize;

std::string replacedAt(std::string records, std::size_t index, const std::string& one) {
  records.replace(index * recordSize, recordSize, one);
  return records;
}

// Where the record at `index` of `records` stands among the live ones.
std::size_t rankOf(const std::string& records, std::size_t index) {
  return liveRecords(records.substr(0, index * recordSize)).size() / recordSize;
}

// The new file of a run that read `records`, then `after`: the records kept,
// the notice, and what was carried after it.
void expectNewFileThen(const std::string& file, const std::string& kept, bool pack,
                       const std::string& after, const std::string& what) {
  ASSERT_EQ(file.size(), kept.size() + recordSize + after.size()) << what;
  EXPECT_TRUE(file.starts_with(kept)) << what << ": the kept records are not as expected";
  EXPECT_TRUE(isNotice(file.substr(kept.size(), recordSize), pack)) << what << ": no notice";
  EXPECT_TRUE(file.ends_with(after)) << what << ": what the host wrote is not after the notice";
}

// The records of a file that are no notice of a pack or a rebuild, in order.
std::string withoutNotices(const std::string& file) {
  std::string records;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    std::string one = file.substr(at, recordSize);
    if (!isNotice(one, true) && !isNotice(one, false)) records += one;
  }
  return records;
}

// How often each record stands in a file.
std::map<std::string, int> countOfEach(const std::string& file) {
  std::map<std::string, int> counts;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    ++counts[file.substr(at, recordSize)];
  }
  return counts;
}

void writeAt(int descriptor, const std::string& bytes, off_t offset) {
  require(::pwrite(descriptor, bytes.data(), bytes.size(), offset) ==
              static_cast<ssize_t>(bytes.size()),
          "pwrite");
}

off_t sizeOf(const fs::path& path) {
  struct stat status;
  require(::stat(path.c_str(), &status) == 0, "stat " + path.string());
  return status.st_size;
}

// True when one of the descriptors in `fds` (a process's /proc/N/fd) leads to `file`.
bool holdsOpen(const fs::path& fds, const fs::path& file) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    if (fs::read_symlink(entry.path(), error) == file) return true;
  }
  return false;
}

// True once a child has ended, though not yet waited for.
bool hasEnded(pid_t child) {
  std::string stat = contentsOf("/proc/" + std::to_string(child) + "/stat").value_or("");
  std::size_t name = stat.rfind(')');
  return name == std::string::npos || stat.compare(name + 2, 1, "Z") == 0;
}

// What the thread `thread` is in the middle of, as the kernel tells it.
std::string callOf(pid_t thread) {
  return contentsOf("/proc/" + std::to_string(thread) + "/syscall").value_or("");
}

// Waits until the thread has left the call `held` shows it in.
void awaitReturn(pid_t thread, const std::string& held) {
  for (int waited = 0; callOf(thread) == held; ++waited) {
    if (waited == 10'000) throw std::runtime_error("the held read never returned");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The line of a run that a writer kept waiting past its bound.
std::string writerLine(const fs::path& file) {
  return "quilldex: " + file.string() +
         ": lease: Resource temporarily unavailable; another program, the board perhaps, has it "
         "open for writing: nothing was changed, run again later\n";
}

// The pass held at its second read, with the journal's file and the names of
// either file of the trade traced, so that a later call can be told apart. A
// rebuild reads no record: it is held at its work file's sync.
Hold secondReadOf(const fs::path& here, const std::string& command = "-P") {
  Hold hold{"pread64,read", 2, {here / "SHORTMSG.DAT"}};
  if (command == "-R") hold = Hold{"fsync", 1, {here / "SHORTMSG.DAX"}};
  for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.DAX", "SHORTMSG.DAJ"}) {
    hold.strace.insert(hold.strace.end(), {"-P", (here / name).string()});
  }
  hold.strace.insert(hold.strace.end(), {"-P", here.string()});
  return hold;
}

}  // namespace

// The host posts, marks a record the pass has read and one it has yet to read,
// all while the pass is held at its second read: the run ends normally, and the
// new file holds the kept records with the first mark in place, the second
// record dropped as the pass read it marked, the notice, then the post. A
// rebuild, held before its trade, keeps the post after its notice.
TEST(DuringThePass, PostAndMarksAreCarried) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(boardRecords);
  const std::size_t read = 2;                  // in the pass's first read, live
  const std::size_t unread = 2 * perRead + 5;  // in its third, live
  ASSERT_NE(messages.substr(read * recordSize + 161, 2), "\xFF\xFF");
  ASSERT_NE(messages.substr(unread * recordSize + 161, 2), "\xFF\xFF");
  const std::string posted = record("posted during the pass", 3);
  checkEachAtOnce(std::vector<int>{0}, {"-P", "-R"}, [&](int, const std::string& command) {
    DataDir data(messages);
    HeldRun held = runHeld(data.here, command, secondReadOf(data.here, command), [&] {
      postAsTheHost(data.file, posted);
      markReadAsTheHost(data.file, read);
      markReadAsTheHost(data.file, unread);
    });
    ASSERT_EQ(held.problem, "") << command;
    ASSERT_TRUE(held.changedInHold) << command << ": the host's writes outlasted the hold";
    EXPECT_EQ(held.run.status, 0) << command << ": " << held.run.errors;
    EXPECT_EQ(held.run.output, banner() + countLine(command, boardRecords) + exitNormal) << command;
    EXPECT_EQ(held.run.errors, "") << command;
    bool pack = command == "-P";
    std::string kept = pack ? liveRecords(markedAt(messages, unread)) : "";
    if (pack) kept = markedAt(kept, rankOf(messages, read));
    expectNewFileThen(readFile(data.file), kept, pack, posted, command);
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << command;
  });
}

// Real boards hold many records alike. A record marked during the pass beside
// an identical one marked before it is marked in its own place, and the live
// twin stays live, whichever of the two the host marks.
TEST(DuringThePass, MarkBesideAnIdenticalDeletedRecordMarksItsOwnPlace) {
  REQUIRE_STRACE();
  const std::string twin = record("the same message", 4);
  std::string messages = mailboxOf(boardRecords);
  // Twins at 100 and 102 with an identical deleted one between, and after.
  for (std::size_t index : {100, 101, 102, 103}) {
    messages = replacedAt(messages, index, index % 2 == 0 ? twin : markedAt(twin, 0));
  }
  checkEachAtOnce(std::vector<std::size_t>{100, 102}, {"-P"},
                  [&](std::size_t index, const std::string& command) {
                    DataDir data(messages);
                    HeldRun held = runHeld(data.here, command, secondReadOf(data.here),
                                           [&] { markReadAsTheHost(data.file, index); });
                    ASSERT_EQ(held.problem, "") << index;
                    EXPECT_EQ(held.run.status, 0) << index << ": " << held.run.errors;
                    std::string kept = markedAt(liveRecords(messages), rankOf(messages, index));
                    expectNewFileThen(readFile(data.file), kept, true, "",
                                      "marked at " + std::to_string(index));
                  });
}

// The host writes a record in two calls, one before the pass's read of it and
// one after: the pass reads it torn. In place over a live record, the text or
// the destination first; and as a post at the end, text first. Each time the
// new file holds the record as the host finished it.
TEST(DuringThePass, RecordWrittenInTwoPiecesEndsWhole) {
  REQUIRE_STRACE();
  struct Case {
    const char* what;
    bool atTheEnd;
    bool textFirst;
  };
  const Case cases[] = {
      {"in place, text first", false, true},
      {"in place, destination first", false, false},
      {"posted at the end, text first", true, true},
  };
  const std::string messages = mailboxOf(boardRecords);
  const std::size_t index = perRead + 11;  // in the pass's second read, live
  ASSERT_NE(messages.substr(index * recordSize + 161, 2), "\xFF\xFF");
  const std::string written = record("written in two pieces", 9);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string& command) {
    DataDir data(messages);
    const off_t at =
        c.atTheEnd ? static_cast<off_t>(messages.size()) : static_cast<off_t>(index * recordSize);
    const std::string text = written.substr(0, 161), destination = written.substr(161);
    HeldRun held = runHeld(data.here, command, secondReadOf(data.here), [&](pid_t run) {
      std::string readHeld = callOf(run);
      require(readHeld.starts_with(std::to_string(SYS_pread64) + " "),
              "the pass is not in its held read: " + readHeld);
      int host = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
      require(host >= 0, "open");
      if (c.textFirst) {
        writeAt(host, text, at);
      } else {
        writeAt(host, destination, at + 161);
      }
      require(callOf(run) == readHeld, "the held read ended before the first piece");
      awaitReturn(run, readHeld);
      if (c.textFirst) {
        writeAt(host, destination, at + 161);
      } else {
        writeAt(host, text, at);
      }
      ::close(host);
    });
    ASSERT_EQ(held.problem, "") << c.what;
    EXPECT_EQ(held.run.status, 0) << c.what << ": " << held.run.errors;
    std::string file = readFile(data.file);
    if (c.atTheEnd) {
      expectNewFileThen(file, liveRecords(messages), true, written, c.what);
    } else {
      std::string kept = replacedAt(liveRecords(messages), rankOf(messages, index), written);
      expectNewFileThen(file, kept, true, "", c.what);
    }
  });
}

// A writer that has SHORTMSG.DAT open as the run starts, or as the run comes
// to the trade after a pass it wrote in, and posts meanwhile: one that closes
// within the bound lets the run complete with its post, one that keeps the
// file open longer ends it with 75 and its line, and nothing is changed.
TEST(OpenWriter, IsWaitedForWithinItsBound) {
  REQUIRE_STRACE();
  struct Case {
    bool atTheStart;  // else opened during the pass, and kept open into the trade
    int holdMs;       // how long it keeps the file open after the run met it
  };
  const Case cases[] = {{true, 500}, {true, 4000}, {false, 500}, {false, 4000}};
  const std::string messages = mailboxOf(boardRecords);
  const std::string posted = record("posted by a writer that stayed", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string& command) {
    const std::string what = std::string(c.atTheStart ? "at the start" : "at the trade") +
                             ", open " + std::to_string(c.holdMs) + " ms";
    const auto hold = std::chrono::milliseconds(c.holdMs);
    DataDir data(messages);
    RunResult run;
    std::optional<Beside> writer;
    if (c.atTheStart) {
      int host = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(host, 0);
      TempDir logs;
      int out = ::open((logs / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      int err = ::open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_TRUE(out >= 0 && err >= 0);
      pid_t started = startProgram({quilldexBinary(), command}, data.here, {}, out, err);
      ::close(out);
      ::close(err);
      ASSERT_GT(started, 0);
      writer.emplace([&, host, started] {
        // Once the run has the file open, it has met the writer.
        const fs::path fds = "/proc/" + std::to_string(started) + "/fd";
        for (int waited = 0; !holdsOpen(fds, data.file) && !hasEnded(started); ++waited) {
          if (waited == 10'000) throw std::runtime_error("the run never opened the file");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        appendTo(host, posted);
        std::this_thread::sleep_for(hold);
        ::close(host);
      });
      run.status = waitForProgram(started);
      run.output = readFile(logs / "out");
      run.errors = readFile(logs / "err");
    } else {
      HeldRun held = runHeld(data.here, command, secondReadOf(data.here), [&] {
        int host = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
        require(host >= 0, "open");
        appendTo(host, posted);
        const fs::path journal = data.here / "SHORTMSG.DAJ";
        const off_t before = sizeOf(journal);
        writer.emplace([&, host, journal, before] {
          // The journal grows with the pass's entry just before the trade.
          for (int waited = 0; sizeOf(journal) == before; ++waited) {
            if (waited == 10'000) throw std::runtime_error("the pass never ended");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::this_thread::sleep_for(hold);
          ::close(host);
        });
      });
      ASSERT_EQ(held.problem, "") << what;
      run = held.run;
    }
    ASSERT_EQ(writer->finish(), "") << what;
    std::string file = readFile(data.file);
    if (c.holdMs < 2000) {
      EXPECT_EQ(run.status, 0) << what << ": " << run.errors;
      EXPECT_EQ(run.output,
                banner() + countLine(command, boardRecords + (c.atTheStart ? 1 : 0)) + exitNormal)
          << what;
      // At the start the pass read the post; at the trade it was carried.
      if (c.atTheStart) {
        EXPECT_TRUE(isCompleteNewFile(file, messages + posted, true)) << what;
      } else {
        expectNewFileThen(file, liveRecords(messages), true, posted, what);
      }
    } else {
      EXPECT_EQ(run.status, statusInUse) << what;
      EXPECT_TRUE(endsWithReport(run.output, message::permissionDenied)) << what << run.output;
      EXPECT_EQ(run.errors, writerLine(data.file)) << what;
      EXPECT_TRUE(file == messages + posted) << what << ": SHORTMSG.DAT was changed";
      EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}))
          << what;
    }
  });
}

// After a write during the pass, whose break the run answered by letting go of
// its lease, the lease is taken anew for the trade. A late writer that reaches
// the old file in the window after the trade (an open that found it before the
// trade, here through a descriptor kept since) must go on at once all the same,
// and not wait for the window's end: its open returns before the run's next
// look at the lease, and its post is carried.
TEST(LateWriter, OpenAfterABreakDuringThePassGoesOnAtOnce) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(boardRecords);
  const std::string posted = record("posted during the pass", 3);
  const std::string late = record("posted in the window", 3);
  DataDir data(messages);
  const ino_t original = inodeOf(data.file);
  Hold hold = secondReadOf(data.here);
  hold.alsoTraced = "fcntl,renameat2";
  hold.environment = {"QUILLDEX_LATE_MS=2000"};
  std::optional<Beside> writer;
  double opened = 0;
  HeldRun held = runHeld(data.here, "-P", hold, [&](pid_t run) {
    postAsTheHost(data.file, posted);
    int path = ::open(data.file.c_str(), O_PATH | O_CLOEXEC);
    require(path >= 0, "open");
    writer.emplace([&, path, run] {
      for (int waited = 0; inodeIfPresent(data.here / "SHORTMSG.DAX") != original; ++waited) {
        if (waited == 10'000) throw std::runtime_error("the names were never traded");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // In the window: the run's first wait for a signal after the trade.
      for (int waited = 0; !callOf(run).starts_with(std::to_string(SYS_rt_sigtimedwait) + " ");
           ++waited) {
        if (waited == 10'000) throw std::runtime_error("the run never began its window");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      opened = postAsTheHost("/proc/self/fd/" + std::to_string(path), late);
      ::close(path);
    });
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_EQ(writer->finish(), "");
  EXPECT_EQ(held.run.status, 0) << held.run.errors;
  expectNewFileThen(readFile(data.file), liveRecords(messages), true, posted + late, "");
  // The run looks at the lease as it lets writers through, right after the
  // trade, and again only once the window is over.
  std::size_t trade = held.trace.find("RENAME_EXCHANGE) = 0");
  ASSERT_NE(trade, std::string::npos) << held.trace;
  const long run = std::strtol(held.trace.c_str() + held.trace.rfind('\n', trade) + 1, nullptr, 10);
  double windowEnd = -1;
  int looks = 0;
  std::istringstream lines(held.trace.substr(trade));
  for (std::string line; windowEnd < 0 && std::getline(lines, line);) {
    if (std::strtol(line.c_str(), nullptr, 10) == run &&
        line.find("F_GETLEASE") != std::string::npos && ++looks == 2) {
      windowEnd = timeOfCall(line, "F_GETLEASE");
    }
  }
  ASSERT_GT(windowEnd, 0) << held.trace;
  EXPECT_LT(opened, windowEnd) << "the late writer's open returned "
                               << static_cast<int>((opened - windowEnd) * 1000)
                               << " ms after the window's end:\n"
                               << held.trace;
}

// A host that posts every millisecond for the whole run, by the file's name or
// through a descriptor of the file it first opened (as one that looked the name
// up once): the run ends normally all the same, since its rounds after the
// trade are bounded, and after the next run every post is in SHORTMSG.DAT
// once, with every message. Through its first open, the host reaches the old
// file after the run has removed it, if it posts that late: such a post went
// into a file of no name, which nothing reads, and may be missing, but is
// never doubled.
TEST(BusyHost, PostingEveryMillisecondLosesNothing) {
  struct Case {
    const char* what;
    bool byName;
  };
  const Case cases[] = {{"by name", true}, {"through its first open", false}};
  const std::string messages = mailboxOf(200'000);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string& command) {
    DataDir data(messages);
    std::atomic<bool> ended{false};
    std::vector<std::string> posts;
    std::vector<bool> named;  // the post's file still had a name once it was written
    Beside host([&] {
      int path = ::open(data.file.c_str(), O_PATH | O_CLOEXEC);
      require(path >= 0, "open");
      const std::string reopen = "/proc/self/fd/" + std::to_string(path);
      // A guard, not a measure: a run that never ends fails below.
      for (auto start = std::chrono::steady_clock::now();
           !ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(120);) {
        std::string post = record("post " + std::to_string(posts.size()), 5);
        int descriptor = ::open(c.byName ? data.file.c_str() : reopen.c_str(), O_RDWR | O_CLOEXEC);
        require(descriptor >= 0, "open");
        appendTo(descriptor, post);
        struct stat written;
        require(::fstat(descriptor, &written) == 0, "fstat");
        ::close(descriptor);
        posts.push_back(post);
        named.push_back(written.st_nlink > 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(path);
    });
    RunResult run = runQuilldex({command}, data.here);
    bool endedWhileThePostsWent = !ended.exchange(true);
    ASSERT_EQ(host.finish(), "") << c.what;
    ASSERT_TRUE(endedWhileThePostsWent) << c.what << ": the run did not end while the host posted";
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.errors;
    EXPECT_TRUE(run.output.ends_with(exitNormal)) << c.what << ": " << run.output;
    for (const auto& [one, count] : countOfEach(readFile(data.file))) {
      EXPECT_EQ(count, 1) << c.what << ": doubled after the run: " << one.substr(1, 20);
    }

    RunResult next = runQuilldex({command}, data.here);
    EXPECT_EQ(next.status, 0) << c.what << ": " << next.errors;
    std::map<std::string, int> counts = countOfEach(withoutNotices(readFile(data.file)));
    std::string live = liveRecords(messages);
    std::size_t wrong = 0, known = 0, unnamed = 0;
    for (std::size_t at = 0; at < live.size(); at += recordSize) {
      int count = counts[live.substr(at, recordSize)];
      wrong += count != 1;
      known += count;
    }
    for (std::size_t i = 0; i < posts.size(); ++i) {
      int count = counts[posts[i]];
      wrong += named[i] ? count != 1 : count > 1;
      known += count;
      unnamed += !named[i];
    }
    EXPECT_EQ(wrong, 0u) << c.what << ": of " << posts.size() << " posts, " << unnamed
                         << " into a removed file";
    std::size_t all = 0;
    for (const auto& [one, count] : counts) all += count;
    EXPECT_EQ(all, known) << c.what << ": records that are neither messages nor posts";
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
    if (c.byName) {
      EXPECT_EQ(unnamed, 0u) << c.what;
    }
  });
}

// The host posts and marks during the pass, and the run is killed on its way:
// before the trade, in the window after it, at the directory's sync after the
// trade, at the sync of the carry's placed entry (the mark written in place,
// the post not yet appended), between the post's append and its sync, at the
// sync of the carried entry, and at the removal of the old file after the
// carry. The next run ends normally with every message but the two marked
// once, the post once, and neither marked record live again.
TEST(Killed, AtEveryStateTheNextRunLosesNothing) {
  REQUIRE_STRACE();
  struct Case {
    const char* what;
    std::string kill;  // strace's injection of SIGKILL; none: killed by the test in the window
  };
  // The first removal under the work file's name is the lock's trial file,
  // the second the old file's.
  const Case cases[] = {
      {"after the pass, before the trade", "inject=renameat2:signal=KILL:when=1"},
      {"after the trade, before the carry", ""},
      // Its syncs: the journal's and the directory's as the journal is made, the
      // journal's for the new file, the new file's, the journal's and the
      // directory's at the pass, the directory's after the trade, then the
      // carry's: its placed entry's, the new file's, its carried entry's.
      {"at the directory's sync after the trade", "inject=fsync:signal=KILL:when=7"},
      {"at the sync of the carry's placed entry", "inject=fsync:signal=KILL:when=8"},
      {"after the carry's append, before its sync", "inject=fsync:signal=KILL:when=9"},
      {"at the sync of the carry's carried entry", "inject=fsync:signal=KILL:when=10"},
      {"at the removal of the old file after the carry", "inject=unlinkat:signal=KILL:when=2"},
  };
  const std::string messages = mailboxOf(boardRecords);
  const std::size_t read = 2, unread = 2 * perRead + 5;
  const std::string posted = record("posted before the kill", 3);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string& command) {
    DataDir data(messages);
    const ino_t original = inodeOf(data.file);
    Hold hold = secondReadOf(data.here);
    hold.alsoTraced = "fsync,renameat2,unlinkat";
    hold.environment = {"QUILLDEX_LATE_MS=" + std::string(c.kill.empty() ? "3000" : "0")};
    if (!c.kill.empty()) hold.strace.insert(hold.strace.end(), {"-e", c.kill});
    std::optional<Beside> killer;
    HeldRun held = runHeld(data.here, command, hold, [&](pid_t run) {
      postAsTheHost(data.file, posted);
      markReadAsTheHost(data.file, read);
      markReadAsTheHost(data.file, unread);
      if (!c.kill.empty()) return;
      killer.emplace([&, run] {
        for (int waited = 0; inodeIfPresent(data.here / "SHORTMSG.DAX") != original; ++waited) {
          if (waited == 10'000) throw std::runtime_error("the names were never traded");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(run, SIGKILL);
      });
    });
    ASSERT_EQ(held.problem, "") << c.what;
    // Later, the marks would fall on other records of the new file.
    ASSERT_TRUE(held.changedInHold) << c.what << ": the host's writes outlasted the hold";
    if (killer) {
      ASSERT_EQ(killer->finish(), "") << c.what;
    }
    ASSERT_EQ(held.run.status, 128 + SIGKILL) << c.what << ": " << held.run.errors << held.trace;

    RunResult next = runQuilldex({command}, data.here);
    EXPECT_EQ(next.status, 0) << c.what << ": " << next.errors;
    EXPECT_TRUE(next.output.ends_with(exitNormal)) << c.what << ": " << next.output;
    std::string expected = liveRecords(markedAt(markedAt(messages, read), unread)) + posted;
    std::string records = withoutNotices(readFile(data.file));
    std::size_t differs = 0;
    while (differs < records.size() && differs < expected.size() &&
           records.compare(differs, recordSize, expected, differs, recordSize) == 0) {
      differs += recordSize;
    }
    EXPECT_TRUE(records == expected)
        << c.what << ": SHORTMSG.DAT holds " << records.size() / recordSize
        << " records besides its notices, not " << expected.size() / recordSize
        << "; the first that differs is its record " << differs / recordSize;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
  });
}
