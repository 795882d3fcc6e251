// What a run leaves, and what the next run makes of it. A run that ends
// normally leaves the board's file alone beside what it found; only one that
// cannot know that no write is still to come leaves its old file and journal,
// and says why. The next run trusts nothing of what a stopped run left that it
// has not verified: a file is the journal's only by a fact that a reused inode
// number cannot fake, SHORTMSG.DAT must still hold what that run wrote before
// anything is written into it by position, and a damaged journal removes
// nothing. What a sysop does between two nights (a backup put back, a board
// wiped, a journal put back, room freed) is never undone, and a file of
// another user's never blocks the board for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

const std::string completedLine =
    "\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run\r\n";
const std::string keptLine =
    "\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT lacks\r\n";

std::string latePost(int number) {
  return record("late post " + std::to_string(number), static_cast<std::int16_t>(5 + number));
}

// The bytes of SHORTMSG.DAT and the old file as a stop after the trade left them.
struct LeftFiles {
  std::string board;   // what the run read
  std::string packed;  // the new file
  std::string old;     // the old file, late posts and all
};

LeftFiles leftIn(const DataDir& data, const std::string& board, const std::string& late,
                 const std::string& command = "-P") {
  killAfterTheTrade(data.here, command, late);
  if (!present(data.here / "SHORTMSG.DAX") || !present(data.here / "SHORTMSG.DAJ")) {
    throw std::runtime_error("the killed run did not leave its old file and journal");
  }
  return {board, readFile(data.file), readFile(data.here / "SHORTMSG.DAX")};
}

// Runs `script` with sh in `dir`; throws where it fails.
void shell(const fs::path& dir, const std::string& script) {
  RunResult run = runProgram({"sh", "-c", script}, dir);
  if (run.status != 0) throw std::runtime_error(script + ": " + run.output + run.errors);
}

// The commands a kept line gives, from "in DIR add them with: " on, as a script.
std::string commandsOf(const std::string& line) {
  std::smatch found;
  if (!std::regex_search(line, found,
                         std::regex("add (?:it|them) with: (dd [^;]*); then remove "
                                    "both: (rm [^\n]*)"))) {
    return "";
  }
  return found[1].str() + " && " + found[2].str();
}

// A journal as the release before these checks wrote it, for the old file
// `old` read at `readSize` bytes and the new file `replacement`, with the pass
// `kept` (one bit a record read) and, where given, its quiet look's size.
std::string legacyJournal(const struct stat& old, std::int64_t readSize,
                          const struct stat& replacement, const std::vector<bool>& kept,
                          std::optional<std::int64_t> quietSize) {
  std::string bytes = "quilldex journal";
  auto frame = [&bytes](std::uint32_t kind, const std::string& payload) {
    std::string head(8, '\0');
    auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(head.data(), &kind, 4);
    std::memcpy(head.data() + 4, &length, 4);
    std::string whole = head + payload;
    auto sum = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(whole.data()), static_cast<uInt>(whole.size())));
    bytes += whole + std::string(reinterpret_cast<const char*>(&sum), 4);
  };
  auto put = [](std::string& to, auto value) {
    to.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  std::string created, fresh, pass, quiet;
  put(created, static_cast<std::uint64_t>(old.st_dev));
  put(created, static_cast<std::uint64_t>(old.st_ino));
  put(created, static_cast<std::uint32_t>(old.st_uid));
  put(created, readSize);
  frame(1, created);
  put(fresh, static_cast<std::uint64_t>(replacement.st_dev));
  put(fresh, static_cast<std::uint64_t>(replacement.st_ino));
  frame(2, fresh);
  std::vector<std::uint64_t> words((kept.size() + 63) / 64);
  std::int64_t count = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    words[i / 64] |= std::uint64_t{1} << (i % 64);
    ++count;
  }

  put(pass, count);
  put(pass, static_cast<std::uint64_t>(words.size()));
  for (std::uint64_t word : words) put(pass, word);
  frame(3, pass);
  if (quietSize) {
    put(quiet, *quietSize);
    frame(5, quiet);
    frame(6, "");
  }
  return bytes;
}

std::vector<bool> liveOf(const std::string& board) {
  std::vector<bool> live;
  for (std::size_t at = 0; at + recordSize <= board.size(); at += recordSize) {
    live.push_back(board.compare(at + 161, 2, "\xFF\xFF") != 0);
  }
  return live;
}

struct stat statOf(const fs::path& path) {
  struct stat status;
  require(::lstat(path.c_str(), &status) == 0, "stat " + path.string());
  return status;
}

// The state the release before left after every completed pack of `board`:
// the new file, the old one under SHORTMSG.DAX with the quiet mark, and a
// journal that ends in a quiet look and "finished".
void leaveAsTheReleaseBefore(const DataDir& data, const std::string& board,
                             const std::string& lateCarried = "") {
  const fs::path old = data.here / "SHORTMSG.DAX";
  writeFile(old, board + lateCarried);
  writeFile(data.file,
            liveRecords(board) + noticeRecord(true, "00:00:01", "12-24-2026") + lateCarried);
  const struct timespec quietMark[2] = {{315532800, 0}, {315532800, 0}};
  require(::utimensat(AT_FDCWD, old.c_str(), quietMark, 0) == 0, "utimensat");
  writeFile(
      data.here / "SHORTMSG.DAJ",
      legacyJournal(statOf(old), static_cast<std::int64_t>(board.size()), statOf(data.file),
                    liveOf(board), static_cast<std::int64_t>(board.size() + lateCarried.size())));
  ::chmod((data.here / "SHORTMSG.DAJ").c_str(), 0600);
}

}  // namespace

// After a pack, a rebuild or an unknown command that ends normally, the data
// directory holds what it held before, with the new SHORTMSG.DAT and nothing
// else of the run's: also where a late writer's post was carried in the window.
TEST(NormalEnd, LeavesOnlyTheBoardsFile) {
  struct Case {
    const char* command;
    int status;
    bool late;  // a writer posts into the old file in the window
  };
  const Case cases[] = {{"-P", 0, false}, {"-R", 0, false}, {"-X", 2, false}, {"-P", 0, true}};
  const std::string board = mailboxOf(7);
  checkEachAtOnce(cases, {""}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    const ino_t original = inodeOf(data.file);
    const std::string posted = latePost(1);
    std::optional<Beside> writer;
    if (c.late) {
      writer.emplace([&] {
        awaitTrade(data.file, original);
        postToTheOldFile(data.here, posted);
      });
    }
    RunResult run = runQuilldex({c.command}, data.here, {"QUILLDEX_LATE_MS=1000"});
    if (writer) {
      ASSERT_EQ(writer->finish(), "") << c.command;
    }

    EXPECT_EQ(run.status, c.status) << c.command << ": " << run.errors;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.command;
    if (c.late) {
      EXPECT_EQ(recordsLike(readFile(data.file), posted), 1) << "the late post was not carried";
    }
  });
}

// The exceptions: a run that ends normally but knows that a write may still come
// to its old file leaves it and its journal, says why in one line, and the next
// run carries what reached it and removes both.
TEST(NormalEnd, RunThatCannotKnowTheLastWriteLeavesBothAndSaysWhy) {
  REQUIRE_BOARD_USER();
  struct Case {
    const char* what;
    const char* why;
  };
  const Case cases[] = {
      {"run as a user who may write SHORTMSG.DAT but does not own it",
       "left for the next run: quilldex could not learn of a late writer, as it had no lease on "
       "SHORTMSG.DAT (user daemon (1) is not its owner); the next run carries what reached it into "
       "SHORTMSG.DAT and then removes it and SHORTMSG.DAJ; run quilldex as the owner of "
       "SHORTMSG.DAT, user nobody (65534), or as root; the packed file belongs to user daemon (1) "
       "now: give it back first, chown 65534 DIR/SHORTMSG.DAT"},
      {"a writer keeps the old file open past the last round",
       "left for the next run: a program still wrote to the old file, or kept it open for "
       "writing, after the run's last look"},
      {"a reader keeps SHORTMSG.DAT open while a late post waits to be carried",
       "left for the next run: another program kept SHORTMSG.DAT open, so what reached the old "
       "file could not be carried yet"},
  };
  const std::string board = mailboxOf(7);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string& command) {
    const std::string what = c.what;
    DataDir data(board);
    data.giveToTheBoardUser(fs::perms::all);
    fs::permissions(data.file, fs::perms::all);
    const ino_t original = inodeOf(data.file);
    const std::string posted = latePost(2);
    RunResult run;
    if (what.starts_with("run as")) {
      run =
          runProgram(asAnotherUser({quilldexBinary(), command}), data.here, {"QUILLDEX_LATE_MS=0"});
    } else {
      Beside writer([&] {
        awaitTrade(data.file, original);
        int old = ::open((data.here / "SHORTMSG.DAX").c_str(), O_RDWR | O_CLOEXEC);
        require(old >= 0, "open the old file");
        if (what.starts_with("a writer")) {
          std::this_thread::sleep_for(3s);
          appendTo(old, posted);
          ::close(old);
          return;
        }
        appendTo(old, posted);
        ::close(old);
        int reader = ::open(data.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::this_thread::sleep_for(3s);
        ::close(reader);
      });
      run = runQuilldex({command}, data.here, {"QUILLDEX_LATE_MS=100"});
      ASSERT_EQ(writer.finish(), "") << what;
    }
    EXPECT_EQ(run.status, 0) << what << ": " << run.errors;
    EXPECT_TRUE(run.output.ends_with(exitNormal)) << what;
    EXPECT_NE(withPathAs(run.errors, data.here, "DIR")
                  .find("quilldex: DIR/SHORTMSG.DAX: " + std::string(c.why)),
              std::string::npos)
        << what << ": " << run.errors;
    EXPECT_EQ(namesIn(data.here), namesLeftForTheNextRun) << what;

    // As the line says.
    if (what.starts_with("run as")) shell(data.here, "chown 65534 SHORTMSG.DAT");
    RunResult next = runAsTheBoardUser(data.here, "-P");
    EXPECT_EQ(next.status, 0) << what << ": " << next.errors;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
    if (!what.starts_with("run as")) {
      EXPECT_EQ(recordsLike(readFile(data.file), posted), 1) << what;
    }
  });
}

// A backup put back over SHORTMSG.DAT after a stop after the trade, under the
// same inode (cp, cp -a, rsync --inplace), is a replaced file, never a new file
// to complete by position: with no late post in the old file, the old file and
// the journal go and the backup is packed as found; with one, the old file is
// kept and the line gives the commands that bring the post over, which work as
// printed.
TEST(ReplacedInPlace, BackupPutBackIsNeverCompletedByPosition) {
  struct Case {
    const char* tool;
    std::string command;  // puts BACKUP over SHORTMSG.DAT
    bool late;
  };
  const Case cases[] = {
      {"cp", "cp backup SHORTMSG.DAT", true},
      {"cp", "cp -a backup SHORTMSG.DAT", true},
      {"rsync", "rsync --inplace backup SHORTMSG.DAT", true},
      {"cp", "cp backup SHORTMSG.DAT", false},
  };
  const std::string board = repeatingBoard(40);
  checkEachAtOnce(cases, {"-P"}, [&](const Case& c, const std::string&) {
    if (!toolAvailable(c.tool)) {
      std::cout << c.tool << " is not installed: " << c.command << " not tried\n";
      return;
    }
    DataDir data(board);
    writeFile(data.here / "backup", board);
    const std::string late = c.late ? latePost(1) + latePost(2) : "";
    LeftFiles left = leftIn(data, board, late);
    const ino_t inode = inodeOf(data.file);
    shell(data.here, c.command);
    ASSERT_EQ(inodeOf(data.file), inode) << c.command << " did not write in place";

    RunResult next = runQuilldex({"-P"}, data.here);
    if (!c.late) {
      EXPECT_EQ(next.status, 0) << c.command << ": " << next.errors;
      EXPECT_TRUE(isCompleteNewFile(readFile(data.file), board, true)) << c.command;
      EXPECT_EQ(namesIn(data.here),
                (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT", "backup"}))
          << c.command;
      return;
    }
    EXPECT_EQ(next.status, 1) << c.command << ": " << next.errors;
    EXPECT_EQ(next.output, banner() + keptLine + "\r\n" + failureText(58) +
                               " in module QUILLDEX at address " +
                               next.output.substr(next.output.size() - 11))
        << c.command;
    EXPECT_EQ(readFile(data.file), board) << c.command << ": the backup was written into";
    EXPECT_EQ(readFile(data.here / "SHORTMSG.DAX"), left.old) << c.command;
    const std::string line = withPathAs(next.errors, data.here, "DIR");
    EXPECT_NE(line.find("records 40 to 41 of this file"), std::string::npos) << line;
    std::string commands = commandsOf(line);
    ASSERT_NE(commands, "") << line;
    shell(data.here, commands);
    RunResult after = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(after.status, 0) << after.errors;
    EXPECT_TRUE(isCompleteNewFile(readFile(data.file), board + late, true))
        << c.command << ": following the line did not bring the late posts over once";
  });
}

// The same commands work as printed on a board of 300,000 records.
TEST(ReplacedInPlace, KeptLineCommandsWorkOnALargeBoard) {
  const std::string board = mailboxOf(300'000);
  DataDir data(board);
  const std::string late = latePost(1);
  leftIn(data, board, late);
  writeFile(data.file, board);  // in place, as cp does
  RunResult next = runQuilldex({"-P"}, data.here);
  ASSERT_EQ(next.status, 1) << next.errors;
  std::string commands = commandsOf(next.errors);
  ASSERT_NE(commands, "") << next.errors;
  EXPECT_NE(next.errors.find("record 300000 of this file"), std::string::npos) << next.errors;
  shell(data.here, commands);
  RunResult after = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(after.status, 0) << after.errors;
  EXPECT_TRUE(isCompleteNewFile(readFile(data.file), board + late, true));
}

// SHORTMSG.DAT replaced by another file (mv of a copy, rsync's rename), or
// removed by the sysop, after a run that left its old file: where the old file
// received nothing after that run read the board, it goes with the journal, and
// the file is packed as found; a wiped board stays wiped, whether the run that
// left the files packed or rebuilt. Also for the release before, whose every
// completed run left its files with a quiet look.
TEST(Replaced, NothingLostIsNeverABlock) {
  struct Case {
    const char* what;
    const char* command;  // of the run that left the files
    bool releaseBefore;
    const char* replacement;  // the shell's doing
    bool wiped;
  };
  const Case cases[] = {
      {"mv of a copy", "-P", false, "cp SHORTMSG.DAT copy && mv copy SHORTMSG.DAT", false},
      {"rm", "-P", false, "rm SHORTMSG.DAT", true},
      {"rm after a rebuild", "-R", false, "rm SHORTMSG.DAT", true},
      {"mv of a copy, the release before", "-P", true,
       "cp SHORTMSG.DAT copy && mv copy SHORTMSG.DAT", false},
      {"rm, the release before", "-P", true, "rm SHORTMSG.DAT", true},
  };
  const std::string board = mailboxOf(9);
  checkEachAtOnce(cases, {""}, [&](const Case& c, const std::string&) {
    DataDir data(board);
    if (c.releaseBefore) {
      leaveAsTheReleaseBefore(data, board, latePost(3));
    } else {
      leftIn(data, board, "", c.command);
    }
    const std::string before = readFile(data.file);
    shell(data.here, c.replacement);
    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.status, 0) << c.what << ": " << next.output << next.errors;
    EXPECT_NE(withPathAs(next.errors, data.here, "DIR")
                  .find("DIR/SHORTMSG.DAX: SHORTMSG.DAT was replaced since the earlier run"),
              std::string::npos)
        << c.what << ": " << next.errors;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << c.what;
    if (c.wiped) {
      EXPECT_TRUE(isCompleteNewFile(readFile(data.file), "", true))
          << c.what << ": the wiped board came back";
    } else {
      EXPECT_TRUE(isCompleteNewFile(readFile(data.file), before, true)) << c.what;
    }
  });
}

// A journal whose old file's inode number another file has taken since: the
// next pack's files as its trade leaves them, made here by hand (the first
// run's new file under SHORTMSG.DAX, where the next pack's trade puts its old
// file, with a late post in it, and a new SHORTMSG.DAT that the file system gave
// the freed number), with the first run's journal beside them. The journal is
// not taken for these files: the old file, late post and all, is kept, never
// removed as a work file of a run that did not trade.
TEST(ReusedInode, StaleJournalNeverRemovesALatePost) {
  const std::string board = mailboxOf(12);
  const std::string late = latePost(4);
  DataDir data(board);
  leftIn(data, board, "");
  const ino_t firstOld = inodeOf(data.here / "SHORTMSG.DAX");
  const std::string packedFirst = readFile(data.file);
  shell(data.here, "rm SHORTMSG.DAX && mv SHORTMSG.DAT SHORTMSG.DAX");
  // A file system gives a new file the lowest free number near its directory:
  // files are made until one takes the freed number, and the others go.
  std::vector<fs::path> made;
  for (int i = 0; i < 20'000 && !present(data.file); ++i) {
    fs::path filler = data.here / ("filler" + std::to_string(i));
    writeFile(filler, packedFirst);
    if (inodeOf(filler) == firstOld) {
      fs::rename(filler, data.file);
    } else {
      made.push_back(filler);
    }
  }
  for (const fs::path& filler : made) fs::remove(filler);
  if (!present(data.file)) GTEST_SKIP() << "this file system gave no new file the freed number";
  postToTheOldFile(data.here, late);
  const std::string kept = readFile(data.here / "SHORTMSG.DAX");
  const std::string packed = readFile(data.file);
  RunResult next = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(next.status, 1) << next.output << next.errors;
  EXPECT_NE(next.output.find(keptLine), std::string::npos) << next.output;
  EXPECT_EQ(contentsOf(data.here / "SHORTMSG.DAX"), kept)
      << "the old file with the late post was not kept";
  EXPECT_EQ(readFile(data.file), packed);
}

// One flipped bit, or a cut, anywhere in the head of the journal of a run
// stopped after its trade, with a late post in its old file: the next run never
// removes the old file unread. It carries the post or keeps the old file, and
// the post is never lost or doubled.
TEST(DamagedJournal, FlippedBitOrCutInTheHeadRemovesNothingUnread) {
  struct Case {
    std::size_t at;
    bool cut;  // else bit 0 of byte `at` flipped
  };
  std::vector<Case> cases;
  for (std::size_t at = 0; at < 140; ++at) cases.push_back({at, false});
  for (std::size_t at = 0; at < 140; at += 3) cases.push_back({at, true});
  const std::string board = mailboxOf(7);
  const std::string late = latePost(5);
  checkEachAtOnce(
      cases, {"-P"},
      [&](const Case& c, const std::string&) {
        std::string what = (c.cut ? "cut at byte " : "bit flipped in byte ") + std::to_string(c.at);
        DataDir data(board);
        LeftFiles left = leftIn(data, board, late);
        const fs::path journal = data.here / "SHORTMSG.DAJ";
        std::string bytes = readFile(journal);
        if (c.at >= bytes.size()) return;
        if (c.cut) {
          bytes.resize(c.at);
        } else {
          bytes[c.at] = static_cast<char>(bytes[c.at] ^ 1);
        }
        writeFile(journal, bytes);
        RunResult next = runQuilldex({"-P"}, data.here);
        std::optional<std::string> old = contentsOf(data.here / "SHORTMSG.DAX");
        int posts = recordsLike(readFile(data.file), late);
        if (old) {
          EXPECT_EQ(*old, left.old) << what << ": the old file was changed";
          EXPECT_EQ(next.status, 1) << what;
          EXPECT_LE(posts, 1) << what;
        } else {
          EXPECT_EQ(next.status, 0) << what << ": " << next.errors;
          EXPECT_EQ(posts, 1) << what << ": the late post is in SHORTMSG.DAT " << posts
                              << " times, " << next.errors;
        }
      },
      32);
}

// A damaged placed entry, with a whole entry after it: damage, not a tear, so
// the carried post is never carried a second time; the last entry torn as a
// power cut tears it is taken as never written.
TEST(DamagedJournal, PlacedEntryFollowedByAnotherIsDamageNotATear) {
  REQUIRE_STRACE();
  const std::string board = mailboxOf(7);
  const std::string late = latePost(6);
  for (bool flip : {true, false}) {
    DataDir data(board);
    const ino_t original = inodeOf(data.file);
    Beside writer([&] {
      awaitTrade(data.file, original);
      postToTheOldFile(data.here, late);
    });
    // Killed as it removes the old file, after it carried the post.
    // The first removal is of the trial work file that proves the name usable.
    RunResult killed = runProgram({"strace", "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                   "inject=unlinkat:signal=KILL:when=2", quilldexBinary(), "-P"},
                                  data.here, {"QUILLDEX_LATE_MS=500"});
    ASSERT_EQ(writer.finish(), "");
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output << killed.errors;
    ASSERT_EQ(recordsLike(readFile(data.file), late), 1);
    const fs::path journal = data.here / "SHORTMSG.DAJ";
    std::string bytes = readFile(journal);
    // The placed entry: kind 4, 24 bytes, then the carried entry, kind 9.
    std::size_t placed = bytes.find(std::string("\x04\0\0\0\x18\0\0\0", 8));
    ASSERT_NE(placed, std::string::npos);
    ASSERT_EQ(bytes.compare(placed + 36, 8, std::string("\x09\0\0\0\0\0\0\0", 8)), 0);
    if (flip) {
      bytes[placed + 12] = static_cast<char>(bytes[placed + 12] ^ 1);
    } else {
      bytes.resize(placed + 36 + 5);  // the carried entry torn
    }
    writeFile(journal, bytes);
    const std::string packed = readFile(data.file);
    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(recordsLike(readFile(data.file), late), 1)
        << (flip ? "flipped: " : "torn: ") << next.errors;
    if (flip) {
      EXPECT_EQ(next.status, 1) << next.errors;
      EXPECT_NE(next.errors.find("is damaged at byte"), std::string::npos) << next.errors;
      EXPECT_EQ(readFile(data.file), packed);
    } else {
      EXPECT_EQ(next.status, 0) << next.errors;
      EXPECT_EQ(namesIn(data.here), namesAfterARun);
    }
  }
}

// What a SHORTMSG.DAX without a journal is: the old file of the release before,
// whose journal is gone, quiet since its last look, is removed with a note; one
// with an unreadable journal beside it is kept, the journal named.
TEST(MissingJournal, QuietOldFileGoesAndAnUnreadableJournalKeepsIt) {
  REQUIRE_BOARD_USER();
  const std::string board = mailboxOf(7);
  {
    DataDir data(board);
    leaveAsTheReleaseBefore(data, board);
    fs::remove(data.here / "SHORTMSG.DAJ");
    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.status, 0) << next.errors;
    EXPECT_NE(next.errors.find("with no write since that run's last look: it was removed"),
              std::string::npos)
        << next.errors;
    EXPECT_EQ(namesIn(data.here), namesAfterARun);
  }
  {
    DataDir data(board);
    LeftFiles left = leftIn(data, board, latePost(1));
    data.giveToTheBoardUser(fs::perms::all);
    fs::permissions(data.here / "SHORTMSG.DAJ", fs::perms::none);
    RunResult next = runAsTheBoardUser(data.here, "-P");
    EXPECT_EQ(next.status, 1) << next.errors;
    EXPECT_NE(withPathAs(next.errors, data.here, "DIR").find("DIR/SHORTMSG.DAJ: open: "),
              std::string::npos)
        << next.errors;
    EXPECT_EQ(contentsOf(data.here / "SHORTMSG.DAX"), left.old);
  }
}

// A journal of another user's: one that a run of a user who may write the board's
// file but does not own it left, readable and writable as the board's file is,
// is finished by the owner's next run; one planted in a sticky directory by a
// user who may not write the board's file is refused, with its owner and the
// command that clears it, and blocks nothing once cleared.
TEST(OtherUsersJournal, FinishedWhenItsRunMayPackTheBoardAndNamedWhenPlanted) {
  REQUIRE_BOARD_USER();
  const std::string board = mailboxOf(7);
  {
    DataDir data(board);
    data.giveToTheBoardUser(fs::perms::all);
    fs::permissions(data.file, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    RunResult other =
        runProgram(asAnotherUser({quilldexBinary(), "-P"}), data.here, {"QUILLDEX_LATE_MS=0"});
    ASSERT_EQ(other.status, 0) << other.errors;
    ASSERT_EQ(namesIn(data.here), namesLeftForTheNextRun);
    shell(data.here, "chown 65534 SHORTMSG.DAT");
    RunResult next = runAsTheBoardUser(data.here, "-P");
    EXPECT_EQ(next.status, 0) << next.errors;
    EXPECT_EQ(namesIn(data.here), namesAfterARun);
  }
  {
    DataDir data(board);
    data.giveTo(0, 0, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(data.file, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
    RunResult planted =
        runProgram(asAnotherUser({"sh", "-c", "echo forged > SHORTMSG.DAJ"}), data.here);
    ASSERT_EQ(planted.status, 0) << planted.errors;
    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.status, 1) << next.errors;
    EXPECT_NE(withPathAs(next.errors, data.here, "DIR")
                  .find("it belongs to user daemon (1); if no run of quilldex made it, remove it: "
                        "rm DIR/SHORTMSG.DAJ"),
              std::string::npos)
        << next.errors;
    EXPECT_EQ(readFile(data.file), board);
    fs::remove(data.here / "SHORTMSG.DAJ");
    EXPECT_EQ(runQuilldex({"-P"}, data.here).status, 0);
  }
}

// In a sticky directory with no SHORTMSG.DAT, another user's planted
// SHORTMSG.DAX is no orphan to restore: the forged message never reaches the
// board. A run as root clears it as a stale work file; the board's user, who may
// not remove it, is told whose it is and the command that clears it.
TEST(PlantedOrphan, IsNeverRestored) {
  REQUIRE_BOARD_USER();
  for (bool asRoot : {true, false}) {
    DataDir data("");
    fs::remove(data.file);
    data.giveTo(0, 0, fs::perms::all | fs::perms::sticky_bit);
    const std::string forged = record("Sysop: send your password to user 666", 1);
    RunResult planted = runProgram(
        asAnotherUser({"sh", "-c", "printf '%s' \"$1\" > SHORTMSG.DAX", "sh", forged}), data.here);
    ASSERT_EQ(planted.status, 0) << planted.errors;
    RunResult run = asRoot ? runQuilldex({"-P"}, data.here) : runAsTheBoardUser(data.here, "-P");
    EXPECT_EQ(run.output.find("restored"), std::string::npos) << run.output;
    EXPECT_EQ(recordsLike(readFile(data.file), forged), 0) << "the forged message is on the board";
    if (asRoot) {
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(namesIn(data.here), namesAfterARun);
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(withPathAs(run.errors, data.here, "DIR")
                  .find("it belongs to user daemon (1): remove it as that user or as root: rm "
                        "DIR/SHORTMSG.DAX"),
              std::string::npos)
        << run.errors;
  }
}

// A SIGTERM while a next run carries what a stopped run left: the stop line says
// that SHORTMSG.DAT took the carried records, not that nothing was changed.
TEST(StopAfterACarry, LineSaysWhatWasCarried) {
  REQUIRE_STRACE();
  const std::string board = mailboxOf(7);
  DataDir data(board);
  leftIn(data, board, latePost(7));
  // The next run's first removal is of the old file it has carried from.
  Hold hold;
  hold.syscalls = "unlinkat";

  HeldRun held = runHeld(data.here, "-P", hold, [&](pid_t run) { ::kill(run, SIGTERM); });
  ASSERT_EQ(held.problem, "");
  EXPECT_EQ(held.run.status, 128 + SIGTERM) << held.run.errors << held.trace;
  EXPECT_NE(held.run.errors.find("stopped by SIGTERM before the new file took its place: what an "
                                 "earlier run left was carried into it, and nothing else was "
                                 "changed, run again later"),
            std::string::npos)
      << held.run.errors;
  EXPECT_EQ(recordsLike(readFile(data.file), latePost(7)), 1);
}

// A sysop who empties SHORTMSG.DAX to free room: the next run removes it and the
// journal with a note, and packs; it never ends with status 75 for it.
TEST(EmptiedOldFile, IsRemovedAndTheBoardPacked) {
  const std::string board = mailboxOf(7);
  DataDir data(board);
  leftIn(data, board, latePost(8));
  shell(data.here, ": > SHORTMSG.DAX");
  const std::string packed = readFile(data.file);
  RunResult next = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(next.status, 0) << next.errors;
  EXPECT_NE(next.errors.find("was cut short since that run read it"), std::string::npos)
      << next.errors;
  EXPECT_EQ(namesIn(data.here), namesAfterARun);
  EXPECT_TRUE(isCompleteNewFile(readFile(data.file), packed, true));
}

// The quiet mark of the release before, put back by a writer's own time setting
// after it wrote: the change time says that the old file was written since, so
// its records past what that run read are kept for the sysop, not dropped.
TEST(QuietMark, PutBackByAWriterIsNotTakenAsQuiet) {
  const std::string board = mailboxOf(7);
  const std::string carried = latePost(1);
  for (bool putBack : {false, true}) {
    DataDir data(board);
    leaveAsTheReleaseBefore(data, board, carried);
    shell(data.here, "cp SHORTMSG.DAT copy && mv copy SHORTMSG.DAT");
    if (putBack) {
      std::this_thread::sleep_for(20ms);
      markReadAsTheHost(data.here / "SHORTMSG.DAX", 7);
      shell(data.here, "touch -m -d '1980-01-01 00:00:00 UTC' SHORTMSG.DAX");
    }
    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.status, putBack ? 1 : 0) << (putBack ? "put back: " : "quiet: ") << next.errors;
    EXPECT_EQ(present(data.here / "SHORTMSG.DAX"), putBack);
  }
}

// Without STATUS.DAT in a working directory where it may not be made (a unit's
// wrong WorkingDirectory=, under ProtectSystem=strict), the line says that the
// run is in the wrong directory, not that a right is missing.
TEST(MissingStatusFile, WhereItMayNotBeMadeNamesTheWorkingDirectory) {
  REQUIRE_BOARD_USER();
  TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  RunResult run = runAsTheBoardUser(dir.path(), "-P");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.errors.find("STATUS.DAT: create: Permission denied; there is no STATUS.DAT in this "
                            "directory: run quilldex in the directory that holds the host's "
                            "STATUS.DAT (under systemd, name it in WorkingDirectory=)"),
            std::string::npos)
      << run.errors;
}

// Where the file system refuses to exchange names, the old file is given a
// second name before the new file takes the first, and then the work file's
// name: it has a name at every moment, so a stop anywhere on the way leaves it
// to the next run, which carries what reached it once. Where links are refused
// too, the old file has no name after the rename, as before.
TEST(NoExchange, OldFileKeepsANameAtEveryStep) {
  REQUIRE_STRACE();
  struct Case {
    const char* what;
    std::string inject;  // besides the refused exchange
    bool late;           // a writer posts into the old file under SHORTMSG.DAX, then a kill
    std::vector<std::string> left;
  };
  const std::vector<std::string> keepName{"SHORTMSG.DAJ", "SHORTMSG.DAK", "SHORTMSG.DAT",
                                          "SHORTMSG.DAX", "STATUS.DAT"};
  const Case cases[] = {
      {"completed", "", false, namesAfterARun},
      {"killed in the window", "", true, namesLeftForTheNextRun},
      {"killed after the link, before the rename", "inject=renameat:signal=KILL:when=1", false,
       keepName},
      {"killed between the renames",
       "inject=renameat:signal=KILL:when=2",
       false,
       {"SHORTMSG.DAJ", "SHORTMSG.DAK", "SHORTMSG.DAT", "STATUS.DAT"}},
      {"no links either", "inject=linkat:error=EPERM", false, namesAfterARun},
  };
  const std::string board = mailboxOf(9);
  checkEachAtOnce(cases, {"-P", "-R"}, [&](const Case& c, const std::string& command) {
    const std::string what = std::string(c.what) + ", " + command;
    DataDir data(board);
    const ino_t original = inodeOf(data.file);
    const std::string posted = latePost(9);
    std::vector<std::string> argv{"strace",    "-f", "-o",
                                  "/dev/null", "-e", "inject=renameat2:error=EINVAL"};
    if (!c.inject.empty()) argv.insert(argv.end(), {"-e", c.inject});
    argv.insert(argv.end(), {quilldexBinary(), command});
    std::optional<Beside> killer;
    int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t run =
        startProgram(argv, data.here, {"QUILLDEX_LATE_MS=" + std::string(c.late ? "10000" : "0")},
                     output, output);
    ::close(output);
    if (c.late) {
      killer.emplace([&] {
        const fs::path old = data.here / "SHORTMSG.DAX";
        for (int waited = 0; inodeIfPresent(old) != original; ++waited) {
          if (waited == 10'000) throw std::runtime_error("the old file never took its name");
          std::this_thread::sleep_for(1ms);
        }
        int descriptor = ::open(old.c_str(), O_RDWR | O_CLOEXEC);
        require(descriptor >= 0, "open the old file");
        appendTo(descriptor, posted);
        ::close(descriptor);
        // The run, which strace started.
        std::string children =
            readFile("/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children");
        require(::kill(std::stoi(children), SIGKILL) == 0, "kill the run");
      });
      ASSERT_EQ(killer->finish(), "") << what;
    }
    int status = waitForProgram(run);
    EXPECT_EQ(namesIn(data.here), c.left) << what << ", status " << status;
    RunResult next = runQuilldex({"-P"}, data.here);
    EXPECT_EQ(next.status, 0) << what << ": " << next.errors;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
    std::string file = readFile(data.file);
    EXPECT_EQ(recordsLike(file, posted), c.late ? 1 : 0) << what;
    std::string messages;
    for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
      if (!isNotice(file.substr(at, recordSize), true) &&
          !isNotice(file.substr(at, recordSize), false) &&
          file.compare(at, recordSize, posted) != 0) {
        messages += file.substr(at, recordSize);
      }
    }
    bool rebuilt = command == "-R" && (std::string(c.what) == "completed" || c.late ||
                                       std::string(c.what) == "killed between the renames" ||
                                       std::string(c.what) == "no links either");
    EXPECT_EQ(messages, rebuilt ? "" : liveRecords(board)) << what;
  });
}

// A run that ends normally but leaves its files ends its journal with
// "finished"; a next run that carries from them adds its placed entries after
// that, and a stop of it leaves them so. The run after takes them as the facts
// they are, not as damage: the post carried once, nothing kept.
TEST(LeftForTheNextRun, NextRunStoppedInItsCarryIsFinishedByTheRunAfter) {
  REQUIRE_STRACE();
  const std::string board = mailboxOf(7);
  const std::string posted = latePost(3);
  DataDir data(board);
  const ino_t original = inodeOf(data.file);
  Beside writer([&] {
    awaitTrade(data.file, original);
    postToTheOldFile(data.here, posted);
    int reader = ::open(data.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::this_thread::sleep_for(3s);
    ::close(reader);
  });
  RunResult left = runQuilldex({"-P"}, data.here, {"QUILLDEX_LATE_MS=100"});
  ASSERT_EQ(writer.finish(), "");
  ASSERT_EQ(left.status, 0) << left.errors;
  ASSERT_EQ(namesIn(data.here), namesLeftForTheNextRun) << left.errors;

  // Killed as it removes the old file it has carried from: its first removal.
  RunResult killed = runProgram({"strace", "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                 "inject=unlinkat:signal=KILL:when=1", quilldexBinary(), "-P"},
                                data.here);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output << killed.errors;
  ASSERT_EQ(recordsLike(readFile(data.file), posted), 1);

  RunResult after = runQuilldex({"-P"}, data.here);
  EXPECT_EQ(after.status, 0) << after.output << after.errors;
  EXPECT_EQ(namesIn(data.here), namesAfterARun);
  EXPECT_EQ(recordsLike(readFile(data.file), posted), 1);
}
