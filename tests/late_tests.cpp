// Writers that come to the old file after the names are traded: an open that
// looked the name up just before the trade and reaches the file only after it,
// held by strace, by an on-access scanner or by a busy machine. Whatever such a
// writer puts into the old file is carried into the new one before the run says
// "Exit Normal", and a run that cannot carry it leaves the old file for the
// next run, which carries it or keeps it, and never removes it unread.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace {

ino_t inodeOf(const fs::path& path) {
  struct stat status;
  require(::stat(path.c_str(), &status) == 0, "stat " + path.string());
  return status.st_ino;
}

// The new file of a run that read `records`, then `after`: the records it kept,
// its notice, and what came after it, in that order.
bool isNewFileThen(const std::string& file, const std::string& records, bool pack,
                   const std::string& after) {
  std::string kept = pack ? liveRecords(records) : "";
  return file.size() == kept.size() + recordSize + after.size() && file.starts_with(kept) &&
         isNotice(file.substr(kept.size(), recordSize), pack) && file.ends_with(after);
}

std::string markedAt(std::string records, std::size_t index) {
  records.replace(index * recordSize + 161, 2, "\xFF\xFF");
  return records;
}

// Opens the old file the way an open that looked its name up before the trade
// reaches it: by the inode, through the run's own descriptor of it, whatever
// name it has by now, or none.
int openThroughTheRun(pid_t run, ino_t inode) {
  fs::path fds = "/proc/" + std::to_string(run) + "/fd";
  for (const auto& entry : fs::directory_iterator(fds)) {
    struct stat status;
    if (::stat(entry.path().c_str(), &status) == 0 && status.st_ino == inode) {
      int descriptor = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
      require(descriptor >= 0, "open " + entry.path().string());
      return descriptor;
    }
  }
  throw std::runtime_error("the run has no descriptor of the old file");
}

void appendTo(int descriptor, const std::string& records) {
  require(::lseek(descriptor, 0, SEEK_END) >= 0, "lseek");
  require(
      ::write(descriptor, records.data(), records.size()) == static_cast<ssize_t>(records.size()),
      "write");
}

// Waits until `path` leads to another file than `inode`: the names were traded.
void awaitTrade(const fs::path& path, ino_t inode) {
  for (int waited = 0; waited < 10'000; ++waited) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && status.st_ino != inode) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("the names were never traded");
}

// A writer of the test's own, on a thread, whose failure the test reports.
class Writer {
 public:
  template <typename Work>
  explicit Writer(Work work)
      : thread_([this, work] {
          try {
            work();
          } catch (const std::exception& error) {
            problem_ = error.what();
          }
        }) {}
  ~Writer() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the writer to end; what went wrong, or nothing.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return problem_;
  }

 private:
  std::string problem_;
  std::thread thread_;
};

// The trade of names, held by strace at its call.
Hold tradeHeld(int microseconds, const std::string& window) {
  Hold hold{"renameat2", 1, {}};
  hold.microseconds = microseconds;
  if (!window.empty()) hold.environment = {"QUILLDEX_LATE_MS=" + window};
  return hold;
}

}  // namespace

// A post whose open found the old file while the trade was held reaches it only
// as the names are traded, and writes later still: its record is carried into the
// new file, after the notice, and the run ends normally. With no window at all
// the run has seen the writer all the same, and still carries its record.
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
    std::optional<Writer> post;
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
    EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, command == "-P", posted))
        << what << ": the post is not in SHORTMSG.DAT after the notice";
    EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"})) << what;
  });
}

// A writer that reaches the old file well inside the window, with nothing before
// it to say that one is on its way, is still waited for.
TEST(LateWriter, OpenWithinTheDefaultWindowIsCarried) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  const ino_t old = inodeOf(data.file);
  const std::string posted = record("posted 50 ms after the trade", 3);
  std::optional<Writer> post;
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
  EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, true, posted));
  EXPECT_FALSE(present(data.here / "SHORTMSG.DAX"));
}

// With no window, a writer that reaches the old file only after it has lost its
// name (here while the directory's sync is held) breaks the lease the run took
// again for its last look: the run does not end before it has carried the post.
TEST(LateWriter, BreakAfterTheOldFileLostItsNameIsNotIgnored) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  const ino_t old = inodeOf(data.file);
  const std::string posted = record("posted after the removal", 3);
  Hold directorySync{"fsync", 1, {data.here}, "unlinkat,fcntl"};
  directorySync.microseconds = 500'000;
  directorySync.environment = {"QUILLDEX_LATE_MS=0"};
  HeldRun held = runHeld(data.here, "-P", directorySync, [&](pid_t run) {
    int descriptor = openThroughTheRun(run, old);
    appendTo(descriptor, posted);
    ::close(descriptor);
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  ASSERT_NE(held.trace.find("unlinkat("), std::string::npos) << "no removal before the sync";
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal);
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, true, posted))
      << "the post into the removed old file is not in SHORTMSG.DAT";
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
  std::optional<Writer> oldWriter, newWriter;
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
    std::optional<Writer> mark;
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
// EINVAL), the new file is renamed over the old, and a post that waited in its
// open meanwhile writes into the old file, which no longer has a name: the run
// still holds it, and carries the post.
TEST(LateWriter, WithoutAnExchangeThePostIsCarriedAllTheSame) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    DataDir data(messages);
    const std::string posted = record("posted at the rename", 3);
    Hold rename{"renameat", 1, {}, "renameat2"};
    rename.microseconds = 700'000;
    rename.strace = {"-e", "inject=renameat2:error=EINVAL"};
    std::optional<Writer> post;
    HeldRun held = runHeld(data.here, command, rename,
                           [&] { post.emplace([&] { postAsTheHost(data.file, posted); }); });
    ASSERT_EQ(held.problem, "") << command;
    ASSERT_EQ(post->finish(), "") << command;
    ASSERT_NE(held.trace.find("RENAME_EXCHANGE) = -1 EINVAL (Invalid argument) (INJECTED)"),
              std::string::npos)
        << held.trace;
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + exitNormal) << command;
    EXPECT_EQ(held.run.status, 0) << command;
    EXPECT_TRUE(isNewFileThen(readFile(data.file), messages, command == "-P", posted)) << command;
    EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}))
        << command;
  }
}

// The carry fails (EIO where it writes the post into the new file, or where it
// syncs it): the run reports it and does not end normally; the old file, with
// the post, keeps the work file's name, and the next run, which finds it there,
// carries the post once, or keeps the file and says so. The post is never lost.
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
    std::optional<Writer> post;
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

    RunResult next = runQuilldex({"-P"}, data.here);
    std::string file = readFile(data.file);
    std::optional<std::string> kept = contentsOf(data.here / "SHORTMSG.DAX");
    int copies = recordsLike(file, posted) + (kept ? recordsLike(*kept, posted) : 0);
    if (next.status == 0) {
      EXPECT_FALSE(kept) << failing << ": the next run completed and left SHORTMSG.DAX";
      EXPECT_EQ(recordsLike(file, posted), 1)
          << failing << ": the post is not in SHORTMSG.DAT once";
    } else {
      EXPECT_TRUE(kept) << failing << ": " << next.output;
      EXPECT_GE(copies, 1) << failing;
    }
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
// whole, and packs complete.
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
  EXPECT_EQ(held.run.status, statusInUse) << held.run.output;
  EXPECT_TRUE(readFile(disk.mount / "SHORTMSG.DAT") == messages + posted)
      << "the post is not stored whole";

  RunResult next = runQuilldex({"-P"}, disk.mount);
  EXPECT_EQ(next.output, banner() + countLine("-P", 200'001) + exitNormal);
  EXPECT_EQ(next.status, 0);
  EXPECT_TRUE(isCompleteNewFile(readFile(disk.mount / "SHORTMSG.DAT"), messages + posted, true));
  EXPECT_FALSE(present(disk.mount / "SHORTMSG.DAX"));
}

namespace {

// strace's filters for the calls on either file of the trade and their directory.
std::vector<std::string> allNames(const fs::path& here) {
  std::vector<std::string> names;
  for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.DAX"}) {
    names.insert(names.end(), {"-P", name, "-P", (here / name).string()});
  }
  names.insert(names.end(), {"-P", here.string()});
  return names;
}

}  // namespace

// A run killed in each state after the trade, with a late post in the old file
// or already carried: the next run leaves SHORTMSG.DAT with every message and
// the post, once, and no SHORTMSG.DAX.
TEST(LateWriter, KilledAfterTheTradeTheNextRunLosesNothing) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::string kill;  // strace's injection of SIGKILL; none: killed by the test in the window
  };
  const Case cases[] = {
      {"in the window, after the post", ""},
      {"between the carry's write and its sync", "inject=fsync:signal=KILL:when=2"},
      {"after the carry, before the old file's removal", "inject=unlinkat:signal=KILL:when=2"},
      {"after the removal, before the directory's sync", "inject=fsync:signal=KILL:when=3"},
  };
  const std::string messages = mailboxOf(7);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    DataDir data(messages);
    const std::string posted = record("posted at the trade", 3);
    Hold trade = tradeHeld(500'000, c.kill.empty() ? "3000" : "500");
    trade.strace = allNames(data.here);
    trade.alsoTraced = "fsync,unlinkat";
    if (!c.kill.empty()) trade.strace.insert(trade.strace.end(), {"-e", c.kill});
    std::optional<Writer> post;
    HeldRun held = runHeld(data.here, "-P", trade, [&](pid_t run) {
      post.emplace([&, run] {
        postAsTheHost(data.file, posted);
        if (c.kill.empty()) ::kill(run, SIGKILL);
      });
    });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_EQ(post->finish(), "") << c.what;
    ASSERT_EQ(held.run.status, 128 + SIGKILL) << c.what << ": " << held.run.output << held.trace;
    std::optional<std::string> oldFile = contentsOf(data.here / "SHORTMSG.DAX");

    RunResult next = runQuilldex({"-P"}, data.here);
    std::string file = readFile(data.file);
    EXPECT_EQ(next.status, 0) << c.what << ": " << next.output << next.errors;
    EXPECT_TRUE(next.output.ends_with(exitNormal)) << c.what << ": " << next.output;
    EXPECT_TRUE(file.starts_with(liveRecords(messages))) << c.what << ": messages lost";
    EXPECT_EQ(recordsLike(file, posted), 1)
        << c.what << ": the post is not in SHORTMSG.DAT once; SHORTMSG.DAX held "
        << (oldFile ? std::to_string(recordsLike(*oldFile, posted)) : "no file");
    EXPECT_FALSE(present(data.here / "SHORTMSG.DAX")) << c.what;
  });
}

// Anything another put under the work file's name during the run is not the
// run's to remove when it fails: here a backup renamed there while the run was
// between its pass and the trade.
TEST(WorkName, FileOfAnotherUnderItSurvivesTheFailedRun) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  const std::string backup = mailboxOf(4);
  DataDir data(messages);
  Hold workFileSync{"fsync", 1, {}};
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

// The note a run leaves on its new file until it ends: the old file's inode and
// the bytes of it the pass read. False where the file system keeps no such note.
bool noteSource(const fs::path& newFile, const fs::path& oldFile, std::size_t read) {
  std::string note = std::to_string(inodeOf(oldFile)) + " " + std::to_string(read);
  if (::setxattr(newFile.c_str(), "user.quilldex.source", note.data(), note.size(), 0) == 0) {
    return true;
  }
  require(errno == ENOTSUP, "setxattr");
  return false;
}

#define REQUIRE_NOTE(noted) \
  if (!(noted)) GTEST_SKIP() << "no user extended attributes on " << fs::temp_directory_path()

}  // namespace

// What a run stopped after its trade leaves, as the next run finds it: the new
// file under the name, and the old file, perhaps with a late writer's change,
// under the work file's name. What the old file holds that SHORTMSG.DAT lacks
// is carried, once; an old file whose records have no certain place is kept,
// and the run says so; a work file of a stopped pass is removed as before.
TEST(NextRun, OldFileOfAStoppedRunIsCarriedOrKept) {
  REQUIRE_TOOL("faketime");
  const std::string messages = mailboxOf(7);
  const std::string packed = liveRecords(messages) + noticeRecord(true, "12:00:00", "01-01-2000");
  const std::string rebuilt = noticeRecord(false, "12:00:00", "01-01-2000");
  const std::string posted = record("posted late", 3);
  const std::string alike = record("alike", 2);
  enum class Next { removed, carried, kept };
  struct Case {
    const char* what;
    std::string shortMessages;
    std::string workFile;
    bool noted;  // the new file carries its run's note
    Next next;
    std::string records;  // SHORTMSG.DAT's before the next run's pass
  };
  const Case cases[] = {
      {"a pack's old file, nothing late", packed, messages, true, Next::removed, packed},
      {"the same, with no note", packed, messages, false, Next::removed, packed},
      {"a post late into the old file", packed, messages + posted, true, Next::carried,
       packed + posted},
      {"the same, with no note", packed, messages + posted, false, Next::carried, packed + posted},
      {"a mark late in the old file", packed, markedAt(messages, 3), true, Next::carried,
       markedAt(packed, 2)},
      {"a late post carried already", packed + posted, messages + posted, true, Next::removed,
       packed + posted},
      {"a late mark made in the new file too", markedAt(packed, 2), markedAt(messages, 3), true,
       Next::removed, markedAt(packed, 2)},
      {"a rebuild's old file, nothing late", rebuilt, messages, true, Next::removed, rebuilt},
      {"a rebuild's old file with a late post", rebuilt, messages + posted, true, Next::carried,
       rebuilt + posted},
      {"a rebuild's old file, no note", rebuilt, messages, false, Next::kept, rebuilt},
      {"a mark beside a deleted record alike", record("first", 2) + alike + packNotice,
       record("first", 2) + markedAt(alike, 0) + markedAt(alike, 0), true, Next::kept,
       record("first", 2) + alike + packNotice},
      {"a work file of a stopped pass", messages, liveRecords(messages).substr(0, 2 * recordSize),
       false, Next::removed, messages},
  };
  const std::string completed =
      "\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run\r\n";
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", c.shortMessages);
    writeFile(dir / "SHORTMSG.DAX", c.workFile);
    std::size_t read = c.workFile.size() - (c.workFile.ends_with(posted) ? posted.size() : 0);
    if (c.noted) REQUIRE_NOTE(noteSource(dir / "SHORTMSG.DAT", dir / "SHORTMSG.DAX", read));
    RunResult run = runAtFixedTime({"-P"}, dir.path());
    if (c.next == Next::kept) {
      EXPECT_TRUE(std::regex_match(run.output,
                                   std::regex(banner() +
                                              "\xFE SHORTMSG.DAX: kept, it may hold messages that "
                                              "SHORTMSG.DAT lacks\r\n" +
                                              reportPattern(message::fileAlreadyExists))))
          << c.what << ": " << run.output;
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_NE(run.errors.find("SHORTMSG.DAX: kept: the old file of an interrupted run"),
                std::string::npos)
          << c.what << ": " << run.errors;
      EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), c.shortMessages) << c.what;
      EXPECT_EQ(contentsOf(dir / "SHORTMSG.DAX"), c.workFile) << c.what;
      continue;
    }
    EXPECT_EQ(run.output, banner() + (c.next == Next::carried ? completed : "") +
                              countLine("-P", c.records.size() / recordSize) + exitNormal)
        << c.what << ": " << run.errors;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_TRUE(readFile(dir / "SHORTMSG.DAT") == liveRecords(c.records) + packNotice) << c.what;
    EXPECT_FALSE(present(dir / "SHORTMSG.DAX")) << c.what;
  }
}

// The run's lock is an open of SHORTMSG.DAT for reading, which would keep the
// run from having the file to itself: for the carry the lock moves to an open
// for writing and back. Also as the board's user in a directory it may only
// search.
TEST(NextRun, OldFileIsCarriedInADirectoryThatMayOnlyBeSearched) {
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  const std::string posted = record("posted late", 3);
  DataDir dataDir(liveRecords(messages) + packNotice);
  const fs::path& data = dataDir.here;
  writeFile(data / "SHORTMSG.DAX", messages + posted);
  REQUIRE_NOTE(noteSource(data / "SHORTMSG.DAT", data / "SHORTMSG.DAX", messages.size()));
  dataDir.giveToTheBoardUser(fs::perms(0300));
  RunResult run = runAsTheBoardUser(data, "-P");
  EXPECT_EQ(run.output, banner() +
                            "\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted "
                            "run\r\n" +
                            countLine("-P", liveRecords(messages).size() / recordSize + 2) +
                            exitNormal)
      << run.errors;
  EXPECT_EQ(run.status, 0);
  require(::chmod(data.c_str(), 0755) == 0, "chmod");
  std::string file = readFile(data / "SHORTMSG.DAT");
  EXPECT_TRUE(file.starts_with(liveRecords(messages) + packNotice + posted));
  EXPECT_FALSE(present(data / "SHORTMSG.DAX"));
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
