// Runs of the built utility while the board goes on: the host posting and marking
// messages, a sysop restoring a backup, the board's own user putting a link in the
// file's place. strace holds the run at one call, so that each change lands exactly
// in the window the run must carry it in, or refuse it; likewise a STATUS.DAT written
// while the run reports it empty. Also the set-id bits a new file must never get, the
// failed listings of the letter-case lookup, an empty leftover work file, and what a
// pack leaves of its source in the page cache behind its read cursor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "harness.hpp"

namespace {

std::string octal(mode_t mode) {
  std::ostringstream text;
  text << std::oct << std::setw(4) << std::setfill('0') << mode;
  return text.str();
}

// The names in `directory` whose entry (never a link's target) has a set-id bit.
std::vector<std::string> setIdNamesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(directory)) {
    struct stat status;
    if (::lstat((directory / name).c_str(), &status) == 0 &&
        (status.st_mode & (S_ISUID | S_ISGID)) != 0) {
      names.push_back(name);
    }
  }
  return names;
}

// What a name leads to: a link and its target, and the bytes read through it.
struct Entry {
  bool link = false;
  fs::path target;
  std::string contents;
  bool operator==(const Entry&) const = default;
};

std::optional<Entry> entryOf(const fs::path& path) {
  if (!present(path)) return std::nullopt;
  Entry entry;
  entry.link = fs::is_symlink(fs::symlink_status(path));
  if (entry.link) entry.target = fs::read_symlink(path);
  if (fs::exists(path)) entry.contents = readFile(path);
  return entry;
}

std::string describe(const std::optional<Entry>& entry) {
  if (!entry) return "nothing";
  std::string text = entry->link ? "a link to " + entry->target.string() + " with " : "a file of ";
  return text + std::to_string(entry->contents.size()) + " bytes";
}

// Everything about a file outside the data directory that a run could change.
struct Mark {
  std::string contents;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  struct timespec modified {};
  struct timespec changed {};
};

std::optional<Mark> markOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return Mark{readFile(path), status.st_mode, status.st_uid,
              status.st_gid,  status.st_mtim, status.st_ctim};
}

bool untouched(const std::optional<Mark>& before, const std::optional<Mark>& after) {
  if (!before || !after) return !before && !after;
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return before->contents == after->contents && before->mode == after->mode &&
         before->owner == after->owner && before->group == after->group &&
         same(before->modified, after->modified) && same(before->changed, after->changed);
}

// The usual set-up: a data directory that the board's user owns and can write,
// beside a home of that user's and a root-owned set-uid program.
class Board {
 public:
  Board() {
    BoardUser user = *boardUser();
    fs::permissions(root_.path(), fs::perms(0755));
    for (const fs::path& directory : {data, home, bin}) fs::create_directory(directory);
    for (const fs::path& directory : {data, home}) {
      require(::chown(directory.c_str(), user.uid, user.gid) == 0, "chown " + directory.string());
    }
    writeFile(data / "STATUS.DAT", statusFile(""));
    // Its bytes are records, so that a pack through a link to it can be checked.
    writeFile(program, mailboxOf(5));
    require(::chmod(program.c_str(), 04755) == 0, "chmod " + program.string());
  }

  // A file of the board's user, with an old time.
  void give(const fs::path& path, const std::string& bytes) const {
    BoardUser user = *boardUser();
    writeFile(path, bytes);
    require(::chown(path.c_str(), user.uid, user.gid) == 0, "chown " + path.string());
    age(path);
  }

 private:
  TempDir root_;

 public:
  const fs::path data = root_ / "data";
  const fs::path home = root_ / "home";
  const fs::path bin = root_ / "bin";
  const fs::path program = bin / "program";
};

// The first sync of the work file, once the pass is done and before the trade:
// the journal's syncs come before it. `alsoTraced` is traced where it is made
// on either file, or names the work file in the data directory (strace takes a
// name that leads nowhere as the run starts as written).
Hold workFileSync(const fs::path& data, const std::string& alsoTraced = "",
                  const std::vector<std::string>& runAs = {}) {
  return {"fsync",
          1,
          {data / "SHORTMSG.DAX", "SHORTMSG.DAX", data / "SHORTMSG.DAT"},
          alsoTraced,
          runAs};
}

// What standard error says when another program changed SHORTMSG.DAT in
// `directory` past carrying: cut it short while the run read it (`operation`
// "read"), or put another file under its name before the trade ("rename").
std::string changedLine(const fs::path& directory, const std::string& operation) {
  std::string hint = operation == "rename"
                         ? "another program replaced it or made it shorter: nothing was changed, "
                           "run again later"
                         : "the board was writing to it, most likely: nothing was lost, run again "
                           "later";
  return "quilldex: " + (fs::canonical(directory) / "SHORTMSG.DAT").string() + ": " + operation +
         ": changed by another program during the run; " + hint + "\n";
}

// The new file of a pack (`pack`) or a rebuild of the records the pass read as
// `read`, which the host has made `now` since: the records the pass kept, each
// in its last state by position, the notice, then what the host appended.
bool isCarriedNewFile(const std::string& file, const std::string& read, const std::string& now,
                      bool pack) {
  std::string kept;
  for (std::size_t at = 0; pack && at + recordSize <= read.size(); at += recordSize) {
    if (read.compare(at + 161, 2, "\xFF\xFF") != 0) kept += now.substr(at, recordSize);
  }
  std::string appended = now.substr(std::min(read.size(), now.size()));
  return file.size() == kept.size() + recordSize + appended.size() && file.starts_with(kept) &&
         isNotice(file.substr(kept.size(), recordSize), pack) && file.ends_with(appended);
}

// The bytes of [from, to) of the file that are in the page cache.
std::size_t residentBytes(const fs::path& file, std::size_t from, std::size_t to) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  require(descriptor >= 0, "open " + file.string());
  void* mapped = ::mmap(nullptr, to, PROT_READ, MAP_SHARED, descriptor, 0);
  ::close(descriptor);
  require(mapped != MAP_FAILED, "mmap " + file.string());
  std::vector<unsigned char> pages((to + page - 1) / page);
  int status = ::mincore(mapped, to, pages.data());
  ::munmap(mapped, to);
  require(status == 0, "mincore " + file.string());
  std::size_t resident = 0;
  for (std::size_t index = from / page; index < pages.size(); ++index) {
    if (pages[index] & 1) resident += page;
  }
  return resident;
}

// Written back, then out of the page cache, as a file is after a night of other work.
void makeCold(const fs::path& file) {
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  require(descriptor >= 0, "open " + file.string());
  require(::fsync(descriptor) == 0, "fsync " + file.string());
  errno = ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  ::close(descriptor);
  require(errno == 0, "posix_fadvise " + file.string());
}

// A board whose data directory its user may only search, with its STATUS.DAT
// and, unless `name` is empty, `bytes` under `name`.
struct SearchOnlyBoard : Board {
  explicit SearchOnlyBoard(const std::string& name = "", const std::string& bytes = "") {
    if (!name.empty()) give(data / name, bytes);
    BoardUser user = *boardUser();
    require(::chown((data / "STATUS.DAT").c_str(), user.uid, user.gid) == 0, "chown");
    require(::chmod(data.c_str(), 0300) == 0, "chmod");
  }
};

// Runs a command as the board's user in its data directory.
void asTheBoardUser(const Board& board, const std::vector<std::string>& command) {
  std::vector<std::string> argv = asBoardUser;
  argv.insert(argv.end(), command.begin(), command.end());
  RunResult run = runProgram(argv, board.data);
  if (run.status != 0) throw std::runtime_error(command[0] + " as nobody failed: " + run.errors);
}

}  // namespace

// What the host writes into SHORTMSG.DAT between the pass and the trade of
// names, a post or a mark, is carried into the new file, each once, by the run
// itself: it ends normally and leaves nothing of its own beside the new file.
TEST(RunningBoard, HostsChangeDuringTheRunIsCarried) {
  REQUIRE_STRACE();
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  const std::string posted = record("posted 1", 3) + record("posted 2", 4);
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> make;  // while the run is held
    std::string left;                           // in the old file afterwards
  };
  const Change changes[] = {
      {"the host posts two messages", [&](const fs::path& file) { postAsTheHost(file, posted); },
       messages + posted},
      {"the host marks a message read", [](const fs::path& file) { markReadAsTheHost(file, 2); },
       markedAt(messages, 2)},
  };
  checkEachAtOnce(changes, {"-P", "-R"}, [&](const Change& change, const std::string& command) {
    std::string what = std::string(change.what) + ", " + command;
    Board board;
    const fs::path file = board.data / "SHORTMSG.DAT";
    board.give(file, messages);
    HeldRun held =
        runHeld(board.data, command, workFileSync(board.data), [&] { change.make(file); });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_TRUE(held.changedInHold) << what << ": the hold did not cover the change";
    EXPECT_NE(held.held->find("SHORTMSG.DAX>"), std::string::npos)
        << what << ": the first fsync is not the work file's: " << *held.held;
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + exitNormal) << what;
    EXPECT_EQ(held.run.status, 0) << what;
    EXPECT_EQ(held.run.errors, "") << what;
    EXPECT_TRUE(isCarriedNewFile(readFile(file), messages, change.left, command == "-P")) << what;
    EXPECT_EQ(namesIn(board.data), namesAfterARun) << what;
  });
}

// Whatever puts another file under SHORTMSG.DAT's name between the pass and the
// trade, or leaves it shorter than the pass read it, the run leaves it as the
// other process left it, without its work file or journal, and says so with
// "Permission denied".
TEST(RunningBoard, FileReplacedDuringTheRunIsRefused) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  struct Change {
    const char* what;
    std::function<void(const Board&)> plant;  // before the run
    std::function<Entry(const Board&)> make;  // while the run is held; returns what it left
  };
  const Change changes[] = {
      {"a backup is restored over the name",
       [&](const Board& board) {
         board.give(board.data / "SHORTMSG.DAT", messages);
         board.give(board.data / "SHORTMSG.BAK", mailboxOf(4));
       },
       [&](const Board& board) {
         fs::rename(board.data / "SHORTMSG.BAK", board.data / "SHORTMSG.DAT");
         return Entry{false, {}, mailboxOf(4)};
       }},
      {"the board's user puts a link to a set-uid program in its place",
       [&](const Board& board) { board.give(board.data / "SHORTMSG.DAT", messages); },
       [&](const Board& board) {
         asTheBoardUser(board, {"ln", "-sfn", board.program.string(), "SHORTMSG.DAT"});
         return Entry{true, board.program, readFile(board.program)};
       }},
      // The link leads to the very file that was read, whose contents are unchanged.
      {"the board's user moves the file away and links to it",
       [&](const Board& board) { board.give(board.data / "SHORTMSG.DAT", messages); },
       [&](const Board& board) {
         fs::path moved = board.home / "records";
         asTheBoardUser(board, {"mv", "SHORTMSG.DAT", moved.string()});
         asTheBoardUser(board, {"ln", "-s", moved.string(), "SHORTMSG.DAT"});
         return Entry{true, moved, messages};
       }},
      // Records the pass read are gone: nothing to carry them from.
      {"the file is cut short",
       [&](const Board& board) { board.give(board.data / "SHORTMSG.DAT", messages); },
       [&](const Board& board) {
         fs::path file = board.data / "SHORTMSG.DAT";
         require(::truncate(file.c_str(), 3 * recordSize) == 0, "truncate");
         return Entry{false, {}, messages.substr(0, 3 * recordSize)};
       }},
  };
  checkEachAtOnce(changes, {"-P", "-R"}, [&](const Change& change, const std::string& command) {
    std::string what = std::string(change.what) + ", " + command;
    Board board;
    change.plant(board);
    std::optional<Mark> program = markOf(board.program);
    std::optional<Entry> left;
    HeldRun held =
        runHeld(board.data, command, workFileSync(board.data), [&] { left = change.make(board); });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_TRUE(held.changedInHold) << what << ": the hold did not cover the change";
    EXPECT_NE(held.held->find("SHORTMSG.DAX>"), std::string::npos)
        << what << ": the first fsync is not the work file's: " << *held.held;
    EXPECT_TRUE(std::regex_match(held.run.output, std::regex(banner() + countLine(command, 7) +
                                                             reportPattern("Permission denied"))))
        << what << ": " << held.run.output;
    EXPECT_EQ(held.run.status, statusInUse) << what;
    EXPECT_EQ(held.run.errors, changedLine(board.data, "rename")) << what;
    std::optional<Entry> after = entryOf(board.data / "SHORTMSG.DAT");
    EXPECT_TRUE(after == left) << what << ": SHORTMSG.DAT is " << describe(after)
                               << ", the change left " << describe(left);
    EXPECT_FALSE(present(board.data / "SHORTMSG.DAX")) << what;
    EXPECT_FALSE(present(board.data / "SHORTMSG.DAJ")) << what;
    EXPECT_EQ(setIdNamesIn(board.data), std::vector<std::string>{}) << what;
    EXPECT_TRUE(untouched(program, markOf(board.program))) << what;
  });
}

// The same hold with nothing changed: a check that always refuses fails here.
TEST(RunningBoard, HeldRunWithNobodyActingCompletes) {
  REQUIRE_STRACE();
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    Board board;
    board.give(board.data / "SHORTMSG.DAT", messages);
    HeldRun held = runHeld(board.data, command, workFileSync(board.data), [] {});
    ASSERT_EQ(held.problem, "") << command;
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + " \xFE Exit Normal\r\n")
        << command;
    EXPECT_EQ(held.run.status, 0) << command;
    std::optional<std::string> file = contentsOf(board.data / "SHORTMSG.DAT");
    ASSERT_TRUE(file) << command;
    EXPECT_TRUE(isCompleteNewFile(*file, messages, command == "-P")) << command;
    EXPECT_EQ(namesIn(board.data), namesAfterARun) << command;
  }
}

// A file shrunk while the pass reads it: the reads come back short, and the pass
// must not fill the new file with what is left in its buffer.
TEST(RunningBoard, FileShortenedDuringThePassIsRefused) {
  REQUIRE_STRACE();
  // Several reads, whatever the block the pass reads in.
  const std::size_t records = 270'000;
  static_assert(records * recordSize > std::size_t{40} << 20);
  const std::string messages = mailboxOf(records);
  const std::size_t kept = records / 2 * recordSize;
  TempDir dir;
  fs::path here = fs::canonical(dir.path());
  writeFile(here / "STATUS.DAT", statusFile(""));
  writeFile(here / "SHORTMSG.DAT", messages);
  age(here / "SHORTMSG.DAT");
  const Hold secondRead{"pread64,read", 2, {here / "SHORTMSG.DAT"}};
  HeldRun held = runHeld(here, "-P", secondRead, [&] {
    require(::truncate((here / "SHORTMSG.DAT").c_str(), static_cast<off_t>(kept)) == 0, "truncate");
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold) << "the hold did not cover the truncation";
  EXPECT_TRUE(std::regex_match(held.run.output,
                               std::regex(banner() + " \xFE Analyzing Shortmsg : packing " +
                                          reportPattern("Permission denied"))))
      << held.run.output;
  EXPECT_EQ(held.run.status, statusInUse);
  EXPECT_EQ(held.run.errors, changedLine(here, "read"));
  std::optional<std::string> file = contentsOf(here / "SHORTMSG.DAT");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), kept);
  EXPECT_TRUE(*file == messages.substr(0, kept)) << "SHORTMSG.DAT is not the truncated file";
  EXPECT_FALSE(present(here / "SHORTMSG.DAX"));
  EXPECT_FALSE(present(here / "SHORTMSG.DAJ"));
}

// An empty STATUS.DAT that the host writes, or that a backup replaces, while the
// run reports it empty is no longer the empty file to delete: it stays.
TEST(RunningBoard, StatusFileWrittenWhileReportedEmptyStays) {
  REQUIRE_STRACE();
  const std::string hostStatus = statusFile("") + std::string(211, '\0');
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Change changes[] = {
      {"the host writes it",
       [&](const fs::path& here) { postAsTheHost(here / "STATUS.DAT", hostStatus); }},
      {"a backup is restored over it",
       [&](const fs::path& here) {
         writeFile(here / "STATUS.BAK", hostStatus);
         fs::rename(here / "STATUS.BAK", here / "STATUS.DAT");
       }},
  };
  for (const Change& change : changes) {
    TempDir dir;
    fs::path here = fs::canonical(dir.path());
    writeFile(here / "STATUS.DAT", "");
    // The look at the entry just before it is removed: matched, opened, then this.
    const Hold lastLook{"newfstatat", 3, {"STATUS.DAT", here / "STATUS.DAT"}};
    HeldRun held = runHeld(here, "-P", lastLook, [&] { change.make(here); });
    ASSERT_EQ(held.problem, "") << change.what;
    ASSERT_TRUE(held.changedInHold) << change.what << ": the hold did not cover the change";
    EXPECT_NE(held.held->find("\"STATUS.DAT\""), std::string::npos) << *held.held;
    EXPECT_EQ(held.run.output, banner() +
                                   "\a\xFE STATUS.DAT: file missing or is zero length\r\n"
                                   "  I Have To Access That File At Runtime!\r\n")
        << change.what;
    EXPECT_EQ(held.run.status, 1) << change.what;
    EXPECT_EQ(contentsOf(here / "STATUS.DAT"), hostStatus) << change.what;
  }
}

// Pages read from the disk come in large folios, and a folio is given back only
// by a range that holds it whole: ranges that meet inside a folio keep it for
// good. Held at a late read of a cold source, the pass must have left nothing in
// the cache more than a few blocks behind its read cursor.
TEST(PageCache, ColdSourceIsGivenBackBehindTheReadCursor) {
  REQUIRE_STRACE();
  const std::size_t records = 270'000;
  const std::string messages = mailboxOf(records);
  TempDir dir;
  fs::path here = fs::canonical(dir.path());
  writeFile(here / "STATUS.DAT", statusFile(""));
  writeFile(here / "SHORTMSG.DAT", messages);
  makeCold(here / "SHORTMSG.DAT");
  if (std::size_t left = residentBytes(here / "SHORTMSG.DAT", 0, messages.size())) {
    GTEST_SKIP() << left << " bytes stay in the page cache after DONTNEED on " << here.string()
                 << ": its file system cannot make a file cold";
  }
  // Reads of whole 1 MiB blocks; behind the cursor of the 40th, 39 have been read.
  const std::size_t cursor = 39 * ((std::size_t{1} << 20) / recordSize * recordSize);
  const std::size_t behind = cursor - (std::size_t{4} << 20);
  ASSERT_LT(cursor, messages.size());
  std::size_t leftBehind = 0;
  const Hold lateRead{"pread64,read", 40, {here / "SHORTMSG.DAT"}};
  HeldRun held = runHeld(here, "-P", lateRead,
                         [&] { leftBehind = residentBytes(here / "SHORTMSG.DAT", 0, behind); });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold) << "the hold did not cover the look at the cache";
  EXPECT_EQ(leftBehind, 0u) << "of " << behind << " bytes behind the cursor";
  EXPECT_EQ(held.run.status, 0) << held.run.output;
  std::optional<std::string> file = contentsOf(here / "SHORTMSG.DAT");
  ASSERT_TRUE(file);
  EXPECT_TRUE(isCompleteNewFile(*file, messages, true));
}

// A data file needs no set-id or sticky bit, so none is carried over.
TEST(SetIdBits, NewFileNeverHasThem) {
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  struct Case {
    const char* what;
    mode_t mode;  // of SHORTMSG.DAT
    mode_t expected;
  };
  const Case cases[] = {
      {"set-uid and set-gid file", 06644, 0644},
      {"set-gid file", 02660, 0660},
      {"sticky file", 01640, 0640},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"-P", "-R"}) {
      std::string what = std::string(c.what) + ", " + command;
      Board board;
      fs::path file = board.data / "SHORTMSG.DAT";
      board.give(file, messages);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << what;
      RunResult run = runQuilldex({command}, board.data);
      EXPECT_EQ(run.output, banner() + countLine(command, 7) + " \xFE Exit Normal\r\n") << what;
      EXPECT_EQ(run.status, 0) << what;
      struct stat status;
      ASSERT_EQ(::lstat(file.c_str(), &status), 0) << what;
      EXPECT_TRUE(S_ISREG(status.st_mode)) << what;
      EXPECT_EQ(octal(status.st_mode & 07777), octal(c.expected)) << what;
      EXPECT_TRUE(isCompleteNewFile(readFile(file), messages, command == "-P")) << what;
      EXPECT_EQ(namesIn(board.data), namesAfterARun) << what;
      EXPECT_EQ(setIdNamesIn(board.data), std::vector<std::string>{}) << what;
    }
  }
}

namespace {

// A data directory whose short-message file exists only in lower case, so that
// the letter-case lookup has to list the directory to find it.
struct LowerCaseOnly {
  TempDir dir;
  fs::path here = fs::canonical(dir.path());
  std::string messages = mailboxOf(7);
  LowerCaseOnly() {
    writeFile(here / "STATUS.DAT", statusFile(""));
    writeFile(here / "shortmsg.dat", messages);
  }
};

// A run with `error` injected into `syscall` on the data directory, from its
// `when`th call on.
RunResult runWithDirectoryError(const fs::path& here, const std::string& syscall,
                                const std::string& error, const std::string& when,
                                std::string& trace) {
  TempDir logs;
  RunResult run =
      runProgram({"strace", "-f", "-y", "-o", (logs / "trace").string(), "-e", "trace=" + syscall,
                  "-e", "inject=" + syscall + ":error=" + error + ":when=" + when, "-P", ".", "-P",
                  "./", "-P", here.string(), quilldexBinary(), "-P"},
                 here);
  trace = readFile(logs / "trace");
  return run;
}

}  // namespace

// A listing that fails must end the run: taking the name as written would make a
// new, empty SHORTMSG.DAT beside the lower-case file that holds the messages.
TEST(DirectoryListing, FailedListingIsReported) {
  REQUIRE_STRACE();
  struct Case {
    std::string syscall;
    std::string error;
    std::string when;  // the open of the directory is the first; every listing fails
    std::string message;
  };
  const Case cases[] = {
      {"getdents64", "EIO", "1+", "Device I/O error"},
      {"getdents64", "ENOMEDIUM", "1+", "Disk not ready"},
      {"openat", "EIO", "1", "Device I/O error"},
      {"openat", "ENOSPC", "1", "Path/File access error"},
      {"openat", "EROFS", "1", "Permission denied"},
      {"openat", "ENOMEDIUM", "1", "Disk not ready"},
  };
  for (const Case& c : cases) {
    std::string what = c.syscall + " " + c.error;
    LowerCaseOnly start;
    std::string trace;
    RunResult run = runWithDirectoryError(start.here, c.syscall, c.error, c.when, trace);
    ASSERT_NE(trace.find("(INJECTED)"), std::string::npos) << what << ": not injected\n" << trace;
    EXPECT_TRUE(std::regex_match(run.output, std::regex(banner() + reportPattern(c.message))))
        << what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_EQ(namesIn(start.here), (std::vector<std::string>{"STATUS.DAT", "shortmsg.dat"}))
        << what;
    EXPECT_EQ(contentsOf(start.here / "shortmsg.dat"), start.messages) << what;
  }
}

// A directory that may be searched but not read: the name is taken as written.
TEST(DirectoryListing, UnreadableListingTakesTheNameAsWritten) {
  REQUIRE_STRACE();
  {
    LowerCaseOnly start;
    std::string trace;
    RunResult run = runWithDirectoryError(start.here, "getdents64", "EACCES", "1+", trace);
    ASSERT_NE(trace.find("(INJECTED)"), std::string::npos) << "not injected\n" << trace;
    EXPECT_EQ(run.output, banner() + countLine("-P", 0) + " \xFE Exit Normal\r\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(contentsOf(start.here / "shortmsg.dat"), start.messages);
    std::optional<std::string> file = contentsOf(start.here / "SHORTMSG.DAT");
    ASSERT_TRUE(file) << "no SHORTMSG.DAT as written";
    EXPECT_TRUE(isNotice(*file, true));
  }
  {
    // The name found as written needs no listing; the work file's lookups still do.
    TempDir dir;
    fs::path here = fs::canonical(dir.path());
    const std::string messages = mailboxOf(7);
    writeFile(here / "STATUS.DAT", statusFile(""));
    writeFile(here / "SHORTMSG.DAT", messages);
    std::string trace;
    RunResult run = runWithDirectoryError(here, "getdents64", "EACCES", "1+", trace);
    EXPECT_EQ(run.output, banner() + countLine("-P", 7) + " \xFE Exit Normal\r\n");
    EXPECT_EQ(run.status, 0);
    std::optional<std::string> file = contentsOf(here / "SHORTMSG.DAT");
    ASSERT_TRUE(file);
    EXPECT_TRUE(isCompleteNewFile(*file, messages, true));
    EXPECT_EQ(namesIn(here), namesAfterARun);
  }
}

// No replacement leaves an empty work file as the only copy: an empty one alone is
// what a run stopped beside its trial work file leaves, and it holds no messages.
// No journal explains it: it is removed as a leftover, with a note, and a pack
// or a rebuild then puts its notice in place of the empty file it made.
TEST(Leftover, EmptyWorkFileAloneIsRemovedNotRestored) {
  struct Case {
    std::string command;
    std::string output;  // after the banner
    bool notice;         // SHORTMSG.DAT is a notice, not the fresh empty file
  };
  const Case cases[] = {
      {"-P", countLine("-P", 0) + " \xFE Exit Normal\r\n", true},
      {"-R", countLine("-R", 0) + " \xFE Exit Normal\r\n", true},
      {"-x", "\xFE -X: no such command : continue Help\r\n\r\n" + helpLines(), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAX", "");
    RunResult run = runQuilldex({c.command}, dir.path());
    EXPECT_EQ(run.output, banner() + c.output) << c.command;
    EXPECT_EQ(run.status, c.notice ? 0 : statusUnknownCommand) << c.command;
    EXPECT_NE(run.errors.find("/SHORTMSG.DAX: an earlier run was interrupted and left this work "
                              "file, which was removed; SHORTMSG.DAT is as that run found it\n"),
              std::string::npos)
        << c.command << ": " << run.errors;
    std::optional<std::string> file = contentsOf(dir / "SHORTMSG.DAT");
    ASSERT_TRUE(file) << c.command;
    if (c.notice) {
      EXPECT_TRUE(isNotice(*file, c.command == "-P")) << c.command;
      EXPECT_EQ(namesIn(dir.path()), namesAfterARun) << c.command;
    } else {
      EXPECT_EQ(*file, "") << c.command;
      EXPECT_FALSE(present(dir / "SHORTMSG.DAX")) << c.command;
    }
  }
}

namespace {

// The ordinal, among a run's `syscall` calls, of the first whose line (with
// descriptors shown as paths) holds `text`.
int ordinalOfCall(const fs::path& here, const std::string& command, const std::string& syscall,
                  const std::string& text) {
  TempDir logs;
  RunResult run = runProgram({"strace", "-f", "-y", "-o", (logs / "trace").string(), "-e",
                              "trace=" + syscall, quilldexBinary(), command},
                             here);
  if (run.status != 0) throw std::runtime_error("traced run failed: " + run.output);
  std::istringstream trace(readFile(logs / "trace"));
  int ordinal = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.find(syscall + "(") == std::string::npos) continue;
    ++ordinal;
    if (line.find(text) != std::string::npos) return ordinal;
  }
  throw std::runtime_error("no " + syscall + " with " + text + " in the trace");
}

// The ordinal, among a run's openat calls, of the open of SHORTMSG.DAT itself.
int openOfShortMessages(const fs::path& here, const std::string& command) {
  return ordinalOfCall(here, command, "openat", "\"SHORTMSG.DAT\"");
}

}  // namespace

// A file another program holds (a lease, a lock, a busy device) is worth another
// try later; a read-only disk says "Permission denied" too, but is no such case.
TEST(InUse, OnlyABusyFileEndsTheRunWithTryAgainLater) {
  REQUIRE_STRACE();
  struct Case {
    const char* error;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"EAGAIN", message::permissionDenied, statusInUse},
      {"EBUSY", message::permissionDenied, statusInUse},
      {"ETXTBSY", message::permissionDenied, statusInUse},
      {"EROFS", message::permissionDenied, 1},
      {"EIO", message::deviceIoError, 1},
  };
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    int ordinal = 0;
    {
      TempDir dir;
      writeFile(dir / "STATUS.DAT", statusFile(""));
      writeFile(dir / "SHORTMSG.DAT", messages);
      ordinal = openOfShortMessages(dir.path(), command);
    }
    for (const Case& c : cases) {
      std::string what = std::string(c.error) + ", " + command;
      TempDir dir;
      TempDir logs;
      writeFile(dir / "STATUS.DAT", statusFile(""));
      writeFile(dir / "SHORTMSG.DAT", messages);
      RunResult run = runProgram(
          {"strace", "-f", "-o", (logs / "trace").string(), "-e", "trace=openat", "-e",
           "inject=openat:error=" + std::string(c.error) + ":when=" + std::to_string(ordinal) + "+",
           quilldexBinary(), command},
          dir.path());
      std::string trace = readFile(logs / "trace");
      ASSERT_NE(trace.find("\"SHORTMSG.DAT\", O_RDONLY"), std::string::npos) << what << trace;
      ASSERT_NE(trace.find("(INJECTED)"), std::string::npos) << what << ": not injected\n" << trace;
      EXPECT_TRUE(std::regex_match(run.output, std::regex(banner() + reportPattern(c.message))))
          << what << ": " << run.output;
      EXPECT_EQ(run.status, c.status) << what;
      EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}))
          << what;
      EXPECT_EQ(readFile(dir / "SHORTMSG.DAT"), messages) << what;
    }
  }
}

// A second run while the first is between its pass and its replacement: it finds
// the lock, touches nothing, neither the first one's work file nor its journal,
// and the first run completes. Without the lock the second took the first one's
// work file for a leftover.
TEST(OneRunAtATime, SecondRunChangesNothing) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  for (bool killed : {false, true}) {
    std::string what = killed ? "second run killed" : "second run";
    DataDir data(messages);
    RunResult second;
    std::vector<std::string> namesBefore, namesAfter;
    std::optional<std::string> workBefore, workAfter, journalBefore, journalAfter;
    HeldRun held = runHeld(data.here, "-P", workFileSync(data.here), [&] {
      namesBefore = namesIn(data.here);
      workBefore = contentsOf(data.here / "SHORTMSG.DAX");
      journalBefore = contentsOf(data.here / "SHORTMSG.DAJ");
      second = killed ? runProgram({"strace", "-f", "-o", "/dev/null", "-e", "trace=flock", "-e",
                                    "inject=flock:signal=KILL", quilldexBinary(), "-P"},
                                   data.here)
                      : runQuilldex({"-P"}, data.here);
      namesAfter = namesIn(data.here);
      workAfter = contentsOf(data.here / "SHORTMSG.DAX");
      journalAfter = contentsOf(data.here / "SHORTMSG.DAJ");
    });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_TRUE(held.changedInHold) << what << ": the hold did not cover the second run";
    if (killed) {
      EXPECT_EQ(second.status, 128 + SIGKILL) << what << ": " << second.output;
    } else {
      EXPECT_TRUE(std::regex_match(second.output,
                                   std::regex(banner() + reportPattern(message::permissionDenied))))
          << what << ": " << second.output;
      EXPECT_EQ(second.status, statusInUse) << what;
      EXPECT_EQ(second.errors, "quilldex: " + data.file.string() +
                                   ": lock: Resource temporarily unavailable; another quilldex run "
                                   "is working in this directory: nothing was changed, run again "
                                   "later\n")
          << what;
    }
    EXPECT_EQ(namesAfter, namesBefore) << what;
    EXPECT_TRUE(workBefore && workAfter == workBefore) << what << ": the work file changed";
    EXPECT_TRUE(journalBefore && journalAfter == journalBefore) << what << ": the journal changed";
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + " \xFE Exit Normal\r\n") << what;
    EXPECT_EQ(held.run.status, 0) << what;
    EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, true)) << what;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
  }
}

// Runs with different rights on the directory take the same lock: root, who may
// read it, and the board's user, who may only write and search it. Whichever
// comes second finds the lock taken and changes nothing.
TEST(OneRunAtATime, RunsWithDifferentRightsTakeTheSameLock) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  for (bool boardUserFirst : {false, true}) {
    std::string what = boardUserFirst ? "the board's user first" : "root first";
    DataDir data(messages);
    const fs::path& here = data.here;
    fs::permissions(here, fs::perms(0733));
    const std::vector<std::string> asRoot{};
    const std::vector<std::string>& first = boardUserFirst ? asBoardUser : asRoot;
    std::vector<std::string> secondArgv = boardUserFirst ? asRoot : asBoardUser;
    secondArgv.insert(secondArgv.end(), {quilldexBinary(), "-P"});
    RunResult second;
    std::vector<std::string> namesBefore, namesAfter;
    std::optional<std::string> workBefore, workAfter, journalBefore, journalAfter;
    const Hold sync = workFileSync(here, "", first);
    HeldRun held = runHeld(here, "-P", sync, [&] {
      namesBefore = namesIn(here);
      workBefore = contentsOf(here / "SHORTMSG.DAX");
      journalBefore = contentsOf(here / "SHORTMSG.DAJ");
      second = runProgram(secondArgv, here);
      namesAfter = namesIn(here);
      workAfter = contentsOf(here / "SHORTMSG.DAX");
      journalAfter = contentsOf(here / "SHORTMSG.DAJ");
    });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_TRUE(held.changedInHold) << what << ": the hold did not cover the second run";
    EXPECT_TRUE(std::regex_match(second.output,
                                 std::regex(banner() + reportPattern(message::permissionDenied))))
        << what << ": " << second.output;
    EXPECT_EQ(second.status, statusInUse) << what;
    EXPECT_EQ(namesAfter, namesBefore) << what;
    EXPECT_TRUE(workBefore && workAfter == workBefore) << what << ": the work file changed";
    EXPECT_TRUE(journalBefore && journalAfter == journalBefore) << what << ": the journal changed";
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + " \xFE Exit Normal\r\n") << what;
    EXPECT_EQ(held.run.status, 0) << what;
    EXPECT_TRUE(isCompleteNewFile(readFile(here / "SHORTMSG.DAT"), messages, true)) << what;
    // Root's file gives the board's user no lease: its run leaves the old file.
    EXPECT_EQ(namesIn(here), boardUserFirst ? namesLeftForTheNextRun : namesAfterARun) << what;
    EXPECT_EQ(held.run.errors.find(": left for the next run: ") != std::string::npos,
              boardUserFirst)
        << what << ": " << held.run.errors;
  }
}

// In a directory that may only be searched, two runs that start together meet
// at the file that is to be locked: where SHORTMSG.DAT is missing, both create
// it; where an orphaned work file is to take its name, the other run may
// restore it first. The run that comes second ends as for a file in use, with
// nothing changed, never as a failure.
TEST(OneRunAtATime, RunsThatMeetAtTheLockedFileOfASearchOnlyDirectory) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  struct Case {
    const char* what;
    bool orphan;       // an orphaned SHORTMSG.DAX, else no short-message file at all
    const char* held;  // the name whose open is held
    int ordinal;       // of the opens of that name
  };
  const Case cases[] = {
      {"SHORTMSG.DAT missing, held at its creation", false, "SHORTMSG.DAT", 2},
      {"an orphaned work file, held at its open", true, "SHORTMSG.DAX", 1},
  };
  for (const Case& c : cases) {
    SearchOnlyBoard board(c.orphan ? "SHORTMSG.DAX" : "", messages);
    RunResult second;
    Hold open{"openat", c.ordinal, {c.held, board.data / c.held}, "", asBoardUser};
    open.microseconds = 1'500'000;  // a whole second run, its watch window too
    HeldRun held =
        runHeld(board.data, "-P", open, [&] { second = runAsTheBoardUser(board.data, "-P"); });
    ASSERT_EQ(held.problem, "") << c.what;
    ASSERT_TRUE(held.changedInHold) << c.what << ": the hold did not cover the second run";
    if (!c.orphan) {
      ASSERT_NE(held.held->find("O_CREAT"), std::string::npos) << *held.held;
    }
    EXPECT_EQ(second.status, 0) << c.what << ": " << second.output;
    EXPECT_TRUE(std::regex_match(held.run.output,
                                 std::regex(banner() + reportPattern(message::permissionDenied))))
        << c.what << ": " << held.run.output;
    EXPECT_EQ(held.run.status, statusInUse) << c.what;
    EXPECT_TRUE(
        isCompleteNewFile(readFile(board.data / "SHORTMSG.DAT"), c.orphan ? messages : "", true))
        << c.what;
    EXPECT_EQ(namesIn(board.data), namesAfterARun) << c.what;
  }
}

// The host opens the file to post, or to mark a message the pass has read,
// while the pass is held: the run lets it through at once, so the host's open
// returns while the run's read is still held, and after the trade the run
// carries the change into the new file by position before it ends normally.
TEST(Lease, WriterDuringThePassIsLetThroughAndCarried) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(20'000);  // several blocks
  const std::string posted = record("posted during the pass", 3);
  struct Change {
    const char* what;
    // Returns the time its open returned, or a later one.
    std::function<double(const fs::path&)> make;
    std::string left;  // in the old file afterwards
  };
  const Change changes[] = {
      {"the host posts", [&](const fs::path& file) { return postAsTheHost(file, posted); },
       messages + posted},
      {"the host marks a message of the first block read",
       [](const fs::path& file) {
         markReadAsTheHost(file, 2);
         struct timespec done;
         ::clock_gettime(CLOCK_REALTIME, &done);
         return static_cast<double>(done.tv_sec) + static_cast<double>(done.tv_nsec) / 1e9;
       },
       markedAt(messages, 2)},
  };
  checkEachAtOnce(changes, {"-P"}, [&](const Change& change, const std::string&) {
    DataDir data(messages);
    double opened = 0;
    const Hold secondRead{"pread64,read", 2, {data.file}, "fcntl"};
    HeldRun held = runHeld(data.here, "-P", secondRead, [&] { opened = change.make(data.file); });
    ASSERT_EQ(held.problem, "") << change.what;
    ASSERT_TRUE(held.changedInHold)
        << change.what << ": the host's open waited for the held read:\n"
        << held.trace;
    double leased = timeOfCall(held.trace, "F_SETLEASE, F_RDLCK");
    double released = timeOfCall(held.trace, "F_SETLEASE, F_UNLCK");
    ASSERT_GT(leased, 0) << change.what << ": no lease was taken:\n" << held.trace;
    ASSERT_GT(released, 0) << change.what << ": the lease was never released:\n" << held.trace;
    EXPECT_LE(released, opened) << change.what << ": the host's open returned before the release";
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 20'000) + exitNormal) << change.what;
    EXPECT_EQ(held.run.status, 0) << change.what;
    EXPECT_EQ(held.run.errors, "") << change.what;
    EXPECT_TRUE(isCarriedNewFile(readFile(data.file), messages, change.left, true))
        << change.what << ": the host's change is not in SHORTMSG.DAT once";
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << change.what;
  });
}

// The thread that answers a break may be slow to run (here its wait for the
// signal is held on its way back): the run asks the kernel as well before the
// trade, lets the writer through there, and carries its post all the same.
TEST(Lease, WriterDuringThePassIsCarriedWhileTheWatcherIsHeld) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(20'000);  // several blocks
  DataDir data(messages);
  const std::string posted = record("posted during the pass", 3);
  // No path filter, which would leave the watcher's calls untraced.
  int passRead = ordinalOfCall(DataDir(messages).here, "-P", "pread64", "SHORTMSG.DAT>");
  Hold secondRead{"pread64", passRead + 1, {}, "rt_sigtimedwait,fcntl"};
  // The first wait of each thread: the watcher's for the break, and the run's
  // first look for a stop.
  secondRead.strace = {"-e", "inject=rt_sigtimedwait:delay_exit=3000000:when=1"};
  std::thread host;
  HeldRun held = runHeld(data.here, "-P", secondRead,
                         [&] { host = std::thread([&] { postAsTheHost(data.file, posted); }); });
  host.join();
  ASSERT_EQ(held.problem, "");
  // The run let the writer through itself, before its watcher answered.
  std::size_t release = held.trace.find("F_SETLEASE, F_UNLCK");
  ASSERT_NE(release, std::string::npos) << held.trace;
  std::size_t line = held.trace.rfind('\n', release) + 1;
  EXPECT_EQ(std::strtol(held.trace.c_str() + line, nullptr, 10),
            std::strtol(held.held->c_str(), nullptr, 10))
      << "released by the watcher: " << held.trace.substr(line, 120);
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 20'000) + exitNormal) << held.run.errors;
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(isCarriedNewFile(readFile(data.file), messages, messages + posted, true))
      << "the host's record is not in SHORTMSG.DAT once";
  EXPECT_EQ(namesIn(data.here), namesAfterARun);
}

// Readers do not disturb the lease: a run read alongside completes.
TEST(Lease, ReaderDuringThePassLetsTheRunComplete) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(20'000);
  DataDir data(messages);
  std::string read;
  const Hold secondRead{"pread64,read", 2, {data.file}};
  HeldRun held = runHeld(data.here, "-P", secondRead, [&] { read = readFile(data.file); });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  EXPECT_TRUE(read == messages);
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 20'000) + " \xFE Exit Normal\r\n");
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, true));
}

namespace {

// The utility's process that works in `directory`, or -1.
pid_t utilityIn(const fs::path& directory) {
  const fs::path program = fs::canonical(quilldexBinary());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "cwd", error) == directory &&
        fs::read_symlink(entry.path() / "exe", error) == program) {
      return static_cast<pid_t>(std::stol(entry.path().filename()));
    }
  }
  return -1;
}

// True when a thread of `process` other than its first is stopped: by job
// control, or, traced, in the stop that job control makes of a traced thread.
bool otherThreadStopped(pid_t process) {
  fs::path tasks = "/proc/" + std::to_string(process) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    if (task.path().filename() == std::to_string(process)) continue;
    std::string stat = readFile(task.path() / "stat");
    char state = stat.at(stat.rfind(')') + 2);
    if (state == 'T' || state == 't') return true;
  }
  return false;
}

}  // namespace

// A stop from the terminal (Ctrl-Z, or a read or a write on it from the
// background) must not stop a run that holds the lease: the thread that
// answers the break would stop with it, and the host's open would wait until
// the kernel gives up on the lease. The run goes on, lets the host's post
// through at once, and carries it into the new file.
TEST(Lease, StopFromTheTerminalLeavesTheRunAnswering) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(20'000);
  const std::string posted = record("posted while the run was told to stop", 3);
  for (int number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    std::string what = strsignal(number);
    DataDir data(messages);
    Hold secondRead{"pread64,read", 2, {data.file}};
    secondRead.microseconds = 1'500'000;  // the change waits half a second for a stop
    bool stopped = false;
    HeldRun held = runHeld(data.here, "-P", secondRead, [&] {
      pid_t run = utilityIn(data.here);
      require(run > 0, "no run of the utility's found");
      require(::kill(run, number) == 0, "kill");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stopped = otherThreadStopped(run);
      // Continued, so that the test goes on; the post would wait for the kernel.
      if (stopped) {
        ::kill(run, SIGCONT);
        return;
      }
      postAsTheHost(data.file, posted);
    });
    ASSERT_EQ(held.problem, "") << what;
    EXPECT_FALSE(stopped) << what << ": the run stopped while it held the lease";
    if (stopped) continue;
    EXPECT_TRUE(held.changedInHold) << what << ": the host's open waited for the held read";
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 20'000) + exitNormal) << what;
    EXPECT_EQ(held.run.status, 0) << what;
    EXPECT_TRUE(isCarriedNewFile(readFile(data.file), messages, messages + posted, true)) << what;
  }
}

// A writer that keeps the file open for writing, from the start of the run or
// from between the pass and the trade: the run waits for it, and once the wait
// is over it ends as for a file in use, before the trade, without its work file
// or journal.
TEST(Lease, WriterHoldingTheFileOpenRefusesTheRunAfterTheWait) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  struct Case {
    const char* what;
    bool fromTheStart;  // else opened while the work file is synced
  };
  const Case cases[] = {{"from the start", true}, {"from between the pass and the trade", false}};
  checkEachAtOnce(cases, {"-P", "-R"}, [&](const Case& c, const std::string& command) {
    std::string what = std::string(c.what) + ", " + command;
    DataDir data(messages);
    int writer = -1;
    auto open = [&] {
      writer = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
      require(writer >= 0, "open " + data.file.string());
    };
    RunResult run;
    HeldRun held;
    if (c.fromTheStart) {
      open();
      run = runQuilldex({command}, data.here);
    } else {
      held = runHeld(data.here, command, workFileSync(data.here), open);
      run = held.run;
    }
    if (writer >= 0) ::close(writer);
    if (!c.fromTheStart) {
      ASSERT_EQ(held.problem, "") << what;
      ASSERT_TRUE(held.changedInHold) << what << ": the hold did not cover the open";
    }
    std::string progress = c.fromTheStart ? "" : countLine(command, 7);
    EXPECT_TRUE(std::regex_match(
        run.output, std::regex(banner() + progress + reportPattern(message::permissionDenied))))
        << what << ": " << run.output;
    EXPECT_EQ(run.status, statusInUse) << what;
    EXPECT_TRUE(readFile(data.file) == messages) << what;
    EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"})) << what;
  });
}

// A writer that closes the file while the run waits for it at the start: the
// run goes on and completes.
TEST(Lease, WriterThatClosesWithinTheWaitLetsTheRunComplete) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    DataDir data(messages);
    int writer = ::open(data.file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The first sleep of the wait: the run has met the writer.
    const Hold waiting{"clock_nanosleep", 1, {}, "fcntl"};
    HeldRun held =
        runHeld(data.here, command, waiting, [&] { ::close(std::exchange(writer, -1)); });
    if (writer >= 0) ::close(writer);
    ASSERT_EQ(held.problem, "") << command;
    ASSERT_TRUE(held.changedInHold) << command;
    EXPECT_TRUE(std::regex_search(held.trace, std::regex(R"(F_SETLEASE, F_RDLCK\) += -1 EAGAIN)")))
        << command << ": no writer met:\n"
        << held.trace;
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + exitNormal) << command;
    EXPECT_EQ(held.run.status, 0) << command;
    EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, command == "-P")) << command;
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << command;
  }
}

// A writer that opens the old file just before the exchange: its open waits
// until the names are traded, it writes into the old file, and the run carries
// its record into SHORTMSG.DAT, after the notice, before it ends normally and
// removes the old file.
TEST(Lease, WriterAtTheExchangeIsCarriedIntoTheNewFile) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    DataDir data(messages);
    const std::string posted = record("posted at the exchange", 3);
    const Hold exchange{"renameat2", 1, {}};
    HeldRun held = runHeld(data.here, command, exchange, [&] { postAsTheHost(data.file, posted); });
    ASSERT_EQ(held.problem, "") << command;
    ASSERT_NE(held.held->find("RENAME_EXCHANGE"), std::string::npos) << *held.held;
    EXPECT_FALSE(held.changedInHold) << command << ": the writer's open did not wait";
    EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + " \xFE Exit Normal\r\n")
        << command;
    EXPECT_EQ(held.run.status, 0) << command;
    EXPECT_EQ(held.run.errors, "") << command;
    std::string file = readFile(data.file);
    EXPECT_TRUE(
        file.ends_with(posted) &&
        isCompleteNewFile(file.substr(0, file.size() - posted.size()), messages, command == "-P"))
        << command << ": the writer's record is not in SHORTMSG.DAT after the notice";
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << command;
  }
}

// Changes that open nothing for writing break no lease: the look before the
// exchange must see each. A name that leads to no file leaves nothing to trade
// with, as where another file took it.
TEST(RunningBoard, ChangeThatNoLeaseSeesIsRefused) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> names;  // in the directory afterwards
  };
  const Change changes[] = {
      {"SHORTMSG.DAT removed",
       [](const fs::path& here) { fs::remove(here / "SHORTMSG.DAT"); },
       {"STATUS.DAT"}},
      {"SHORTMSG.DAT renamed away",
       [](const fs::path& here) { fs::rename(here / "SHORTMSG.DAT", here / "SHORTMSG.OLD"); },
       {"SHORTMSG.OLD", "STATUS.DAT"}},
  };
  checkEachAtOnce(changes, {"-P", "-R"}, [&](const Change& change, const std::string& command) {
    std::string what = std::string(change.what) + ", " + command;
    DataDir data(messages);
    const Hold sync = workFileSync(data.here, "renameat2");
    HeldRun held = runHeld(data.here, command, sync, [&] { change.make(data.here); });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_TRUE(held.changedInHold) << what;
    EXPECT_TRUE(std::regex_match(held.run.output, std::regex(banner() + countLine(command, 7) +
                                                             reportPattern("Permission denied"))))
        << what << ": " << held.run.output;
    EXPECT_EQ(held.run.status, statusInUse) << what;
    EXPECT_EQ(namesIn(data.here), change.names) << what;
    EXPECT_EQ(held.trace.find("RENAME_EXCHANGE"), std::string::npos) << what << ": exchanged";
    for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.OLD"}) {
      if (present(data.here / name)) {
        EXPECT_TRUE(readFile(data.here / name) == messages) << what;
      }
    }
  });
}

// A chmod between the pass and the trade opens nothing, breaks no lease and
// writes nothing to carry: the new file takes the bits that the old one has at
// the trade, and one left read-only is refused as at the start, without the
// work file or the journal.
TEST(RunningBoard, ModeChangedDuringTheRunIsKept) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  struct Case {
    const char* what;
    mode_t mode;
    bool completes;
  };
  const Case cases[] = {{"made private", 0600, true}, {"made read-only", 0444, false}};
  checkEachAtOnce(cases, {"-P", "-R"}, [&](const Case& c, const std::string& command) {
    std::string what = std::string(c.what) + ", " + command;
    DataDir data(messages);
    require(::chmod(data.file.c_str(), 0644) == 0, "chmod");
    HeldRun held = runHeld(data.here, command, workFileSync(data.here),
                           [&] { require(::chmod(data.file.c_str(), c.mode) == 0, "chmod"); });
    ASSERT_EQ(held.problem, "") << what;
    ASSERT_TRUE(held.changedInHold) << what;
    struct stat status;
    ASSERT_EQ(::lstat(data.file.c_str(), &status), 0) << what;
    EXPECT_EQ(octal(status.st_mode & 07777), octal(c.mode)) << what;
    if (c.completes) {
      EXPECT_EQ(held.run.output, banner() + countLine(command, 7) + exitNormal) << what;
      EXPECT_EQ(held.run.status, 0) << what;
      EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, command == "-P")) << what;
      EXPECT_EQ(namesIn(data.here), namesAfterARun) << what;
    } else {
      EXPECT_TRUE(std::regex_match(held.run.output,
                                   std::regex(banner() + countLine(command, 7) +
                                              reportPattern(message::pathFileAccessError))))
          << what << ": " << held.run.output;
      EXPECT_EQ(held.run.status, 1) << what;
      EXPECT_TRUE(readFile(data.file) == messages) << what;
      EXPECT_EQ(namesIn(data.here), (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT"}))
          << what;
    }
  });
}

// As a user who neither owns the file nor may lease it, the run has no lease and
// its looks at the file's size and times stand alone: it completes, and still
// finds what the host wrote, which it carries. As it cannot know of a writer
// still to come, it leaves the old file and the journal, and says why; the
// owner's next run carries nothing twice and removes both.
TEST(Lease, NoLeaseToBeHadLeavesTheLooksAtTheFile) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  const std::string posted = record("posted", 3);
  for (bool hostPosts : {false, true}) {
    Board board;
    fs::path file = board.data / "SHORTMSG.DAT";
    writeFile(file, messages);  // root's, readable by all
    age(file);
    const Hold sync = workFileSync(board.data, "fcntl", asBoardUser);
    HeldRun held = runHeld(board.data, "-P", sync, [&] {
      if (hostPosts) postAsTheHost(file, posted);
    });
    ASSERT_EQ(held.problem, "") << hostPosts;
    ASSERT_TRUE(held.changedInHold) << hostPosts;
    const RunResult& run = held.run;
    const std::string& trace = held.trace;
    EXPECT_TRUE(std::regex_search(trace, std::regex(R"(F_SETLEASE, F_RDLCK\) += -1 EACCES)")))
        << trace;
    const std::string left = hostPosts ? messages + posted : messages;
    EXPECT_EQ(run.output, banner() + countLine("-P", 7) + exitNormal) << hostPosts << run.errors;
    EXPECT_EQ(run.status, 0) << hostPosts;
    EXPECT_TRUE(isCarriedNewFile(readFile(file), messages, left, true)) << hostPosts;
    EXPECT_EQ(withPathAs(run.errors, board.data, "DIR"),
              "quilldex: DIR/SHORTMSG.DAX: left for the next run: quilldex could not learn of a "
              "late writer, as it had no lease on SHORTMSG.DAT (user nobody (" +
                  std::to_string(boardUser()->uid) +
                  ") is not its owner); the next run carries what reached it into SHORTMSG.DAT "
                  "and then removes it and SHORTMSG.DAJ; run quilldex as the owner of "
                  "SHORTMSG.DAT, user root (0), or as root; the packed file belongs to user "
                  "nobody (" +
                  std::to_string(boardUser()->uid) +
                  ") now: give it back first, chown 0 DIR/SHORTMSG.DAT\n")
        << hostPosts;
    EXPECT_EQ(namesIn(board.data), namesLeftForTheNextRun) << hostPosts;
    EXPECT_TRUE(contentsOf(board.data / "SHORTMSG.DAX") == left) << hostPosts;

    const std::string packed = readFile(file);
    RunResult next = runQuilldex({"-P"}, board.data);
    EXPECT_EQ(next.status, 0) << hostPosts << ": " << next.errors;
    EXPECT_EQ(next.errors, "") << hostPosts;
    EXPECT_EQ(namesIn(board.data), namesAfterARun) << hostPosts;
    EXPECT_TRUE(isCompleteNewFile(readFile(file), packed, true)) << hostPosts;
  }
}

// A process limit that leaves no room for the thread that answers the lease's
// breaks: a lease that nobody answers would hold the host's open for the
// kernel's whole break time, so the run goes on without one, as where no lease
// can be had, and leaves its old file and journal with the line that says why.
TEST(Lease, NoRoomForTheWatchingThreadLeavesTheRunWithoutALease) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  REQUIRE_TOOL("setpriv");
  REQUIRE_TOOL("prlimit");
  // A user of this test's own, so that no other process counts against its limit.
  const uid_t user = static_cast<uid_t>(40'000 + ::getpid());
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    DataDir data(messages);
    const fs::path& here = data.here;
    // The runner owns the file, so that it could have the lease.
    data.giveTo(user, user, fs::perms(0700));
    TempDir logs;
    const std::string id = std::to_string(user);
    RunResult run =
        runProgram({"strace", "-f", "-o", (logs / "trace").string(), "-e",
                    "trace=clone,clone3,fcntl", "prlimit", "--nproc=1", "setpriv", "--reuid=" + id,
                    "--regid=" + id, "--clear-groups", quilldexBinary(), command},
                   here);
    std::string trace = readFile(logs / "trace");
    ASSERT_TRUE(std::regex_search(trace, std::regex(R"(clone3?\(.*\) += -1 EAGAIN)")))
        << command << ": the limit left room for the thread:\n"
        << trace;
    EXPECT_EQ(trace.find("F_SETLEASE, F_RDLCK"), std::string::npos) << command << ": " << trace;
    EXPECT_EQ(run.output, banner() + countLine(command, 7) + " \xFE Exit Normal\r\n")
        << command << ": " << run.errors;
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_TRUE(isCompleteNewFile(readFile(here / "SHORTMSG.DAT"), messages, command == "-P"))
        << command;
    EXPECT_EQ(withPathAs(run.errors, here, "DIR"),
              "quilldex: DIR/SHORTMSG.DAX: left for the next run: quilldex could not learn of a "
              "late writer, as it had no lease on SHORTMSG.DAT (no thread could be started: a "
              "process limit); the next run carries what reached it into SHORTMSG.DAT and then "
              "removes it and SHORTMSG.DAJ; raise the process limit (ulimit -u) of the run's "
              "user\n")
        << command;
    EXPECT_EQ(namesIn(here), namesLeftForTheNextRun) << command;
    EXPECT_TRUE(contentsOf(here / "SHORTMSG.DAX") == messages) << command;
  }
}

namespace {

// An ext2 file system made with 128-byte inodes, whose file times have a grain of
// one second.
#define REQUIRE_COARSE_DISK(disk)                               \
  REQUIRE_ROOT();                                               \
  REQUIRE_TOOL("mkfs.ext2");                                    \
  REQUIRE_TOOL("mount");                                        \
  LoopDisk disk({"mkfs.ext2", "-q", "-F", "-I", "128"}, "16M"); \
  if (!disk.refusal.empty()) GTEST_SKIP() << disk.refusal

// Waits for the start of a second, so that what follows at once shares it; a
// little past it, since file times come from a clock that is a tick behind.
void awaitNextSecond() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 30'000'000));
}

}  // namespace

// Where file times have a grain of a second, a mark in place in the same second
// as the file's previous write leaves size and times as they were. The lease
// sees the host's open all the same, in every run, and the mark of a record the
// pass has kept is carried to it. Held after the pass: a mark that came before
// its read would be in what it read.
TEST(CoarseTimes, MarkInTheSameSecondIsCarriedByTheLease) {
  REQUIRE_STRACE();
  REQUIRE_COARSE_DISK(disk);
  const std::string messages = mailboxOf(7);
  const std::string marked = markedAt(messages, 2);
  for (int run = 0; run < 5; ++run) {
    writeFile(disk.mount / "STATUS.DAT", statusFile(""));
    awaitNextSecond();
    writeFile(disk.mount / "SHORTMSG.DAT", messages);
    HeldRun held = runHeld(disk.mount, "-P", workFileSync(disk.mount),
                           [&] { markReadAsTheHost(disk.mount / "SHORTMSG.DAT", 2); });
    ASSERT_EQ(held.problem, "") << run;
    ASSERT_TRUE(held.changedInHold) << run;
    EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal) << run;
    EXPECT_EQ(held.run.status, 0) << run;
    EXPECT_TRUE(isCarriedNewFile(readFile(disk.mount / "SHORTMSG.DAT"), messages, marked, true))
        << run << ": the mark was lost";
    EXPECT_EQ(namesIn(disk.mount),
              (std::vector<std::string>{"SHORTMSG.DAT", "STATUS.DAT", "lost+found"}))
        << run;
    for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.DAX", "SHORTMSG.DAJ"}) {
      fs::remove(disk.mount / name);
    }
  }
}

// Without a lease, on the same disk, an append in the same second as the file's
// previous write changes neither time: only the size tells, and the run carries
// the record after the notice.
TEST(CoarseTimes, AppendInTheSameSecondWithoutALeaseIsCarriedBySize) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  REQUIRE_COARSE_DISK(disk);
  BoardUser user = *boardUser();
  ASSERT_EQ(::chown(disk.mount.c_str(), user.uid, user.gid), 0);
  const std::string messages = mailboxOf(7);
  const std::string posted = record("posted", 3);
  writeFile(disk.mount / "STATUS.DAT", statusFile(""));
  awaitNextSecond();
  writeFile(disk.mount / "SHORTMSG.DAT", messages);  // root's: no lease for the board's user
  struct stat before, after;
  ASSERT_EQ(::stat((disk.mount / "SHORTMSG.DAT").c_str(), &before), 0);
  Hold sync = workFileSync(disk.mount, "fcntl,renameat2", asBoardUser);
  HeldRun held = runHeld(disk.mount, "-P", sync, [&] {
    postAsTheHost(disk.mount / "SHORTMSG.DAT", posted);
    require(::stat((disk.mount / "SHORTMSG.DAT").c_str(), &after) == 0, "stat");
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  if (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_ctim.tv_sec != before.st_ctim.tv_sec) {
    GTEST_SKIP() << "the append fell into the next second";
  }
  EXPECT_TRUE(std::regex_search(held.trace, std::regex(R"(F_SETLEASE, F_RDLCK\) += -1 EACCES)")));
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + exitNormal) << held.run.errors;
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(
      isCarriedNewFile(readFile(disk.mount / "SHORTMSG.DAT"), messages, messages + posted, true));
  // Without a lease, the old file is left for the next run.
  EXPECT_TRUE(contentsOf(disk.mount / "SHORTMSG.DAX") == messages + posted);
  EXPECT_TRUE(present(disk.mount / "SHORTMSG.DAJ"));
}

// A data directory that the board's user may write and search but not read has
// no descriptor to lock or to sync: the lock is on the short-message file, and
// the replacement is made durable by syncing the file system.
TEST(OneRunAtATime, SearchOnlyDirectoryLocksTheFile) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  SearchOnlyBoard board("SHORTMSG.DAT", messages);
  RunResult second;
  std::vector<std::string> namesBefore, namesAfter;
  const Hold sync = workFileSync(board.data, "flock,syncfs", asBoardUser);
  HeldRun held = runHeld(board.data, "-P", sync, [&] {
    namesBefore = namesIn(board.data);
    second = runAsTheBoardUser(board.data, "-P");
    namesAfter = namesIn(board.data);
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  EXPECT_TRUE(std::regex_match(second.output,
                               std::regex(banner() + reportPattern(message::permissionDenied))))
      << second.output;
  EXPECT_EQ(second.status, statusInUse);
  EXPECT_EQ(namesAfter, namesBefore);
  EXPECT_TRUE(std::regex_search(held.trace, std::regex(R"(flock\(\d+</[^>]*SHORTMSG\.DAT>)")))
      << held.trace;
  EXPECT_NE(held.trace.find("syncfs("), std::string::npos) << held.trace;
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + " \xFE Exit Normal\r\n");
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(isCompleteNewFile(readFile(board.data / "SHORTMSG.DAT"), messages, true));
  EXPECT_EQ(namesIn(board.data), namesAfterARun);
}

// A search-only directory that holds nothing but an interrupted run's work
// file: it is the only copy of the messages, and it becomes SHORTMSG.DAT.
TEST(OneRunAtATime, SearchOnlyDirectoryWithOnlyTheOrphanRestoresIt) {
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string orphan = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    SearchOnlyBoard board("SHORTMSG.DAX", orphan);
    RunResult run = runAsTheBoardUser(board.data, command);
    EXPECT_EQ(run.output, banner() +
                              "\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted "
                              "run\r\n" +
                              countLine(command, 7) + " \xFE Exit Normal\r\n")
        << command << ": " << run.errors;
    EXPECT_EQ(run.status, 0) << command;
    std::optional<std::string> file = contentsOf(board.data / "SHORTMSG.DAT");
    ASSERT_TRUE(file) << command;
    EXPECT_TRUE(isCompleteNewFile(*file, orphan, command == "-P")) << command;
    // The restored file was the run's old one, which went at its end.
    EXPECT_EQ(namesIn(board.data), namesAfterARun) << command;
  }
}

// In a search-only directory, a second run that starts after the first has
// traded the names, while the old file bears the work file's name: the new
// SHORTMSG.DAT is locked, and the second run changes nothing, neither the old
// file nor the journal, which the first run then removes.
TEST(OneRunAtATime, SearchOnlyDirectorySecondRunAfterTheTradeChangesNothing) {
  REQUIRE_STRACE();
  REQUIRE_TOOL("setpriv");
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  SearchOnlyBoard board("SHORTMSG.DAT", messages);
  RunResult second;
  std::vector<std::string> namesBefore, namesAfter;
  std::optional<std::string> oldBefore, oldAfter, journalBefore, journalAfter;
  // The old file's removal, at its last look after the trade; the first
  // removal of the name is of the file with which the run tried it.
  const Hold removal{"unlinkat", 2, {"SHORTMSG.DAX"}, "renameat2", asBoardUser};
  HeldRun held = runHeld(board.data, "-P", removal, [&] {
    namesBefore = namesIn(board.data);
    oldBefore = contentsOf(board.data / "SHORTMSG.DAX");
    journalBefore = contentsOf(board.data / "SHORTMSG.DAJ");
    second = runAsTheBoardUser(board.data, "-P");
    namesAfter = namesIn(board.data);
    oldAfter = contentsOf(board.data / "SHORTMSG.DAX");
    journalAfter = contentsOf(board.data / "SHORTMSG.DAJ");
  });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold) << "the hold did not cover the second run";
  ASSERT_NE(held.held->find("\"SHORTMSG.DAX\""), std::string::npos) << *held.held;
  ASSERT_NE(held.trace.find("RENAME_EXCHANGE) = 0"), std::string::npos)
      << "the names were not traded before the hold:\n"
      << held.trace;
  EXPECT_TRUE(std::regex_match(second.output,
                               std::regex(banner() + reportPattern(message::permissionDenied))))
      << second.output;
  EXPECT_EQ(second.status, statusInUse);
  EXPECT_EQ(namesAfter, namesBefore);
  EXPECT_TRUE(oldBefore == messages && oldAfter == oldBefore) << "the old file changed";
  EXPECT_TRUE(journalBefore && journalAfter == journalBefore) << "the journal changed";
  EXPECT_EQ(held.run.output, banner() + countLine("-P", 7) + " \xFE Exit Normal\r\n");
  EXPECT_EQ(held.run.status, 0);
  EXPECT_TRUE(isCompleteNewFile(readFile(board.data / "SHORTMSG.DAT"), messages, true));
  EXPECT_EQ(namesIn(board.data), namesAfterARun);
}

// Under a umask that takes no bit away, the work file is still its owner's
// alone while the pass fills it with messages; the new file then takes the
// old file's bits, no more.
TEST(RunningBoard, WorkFileIsPrivateUnderAnyUmask) {
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  DataDir data(messages);
  require(::chmod(data.file.c_str(), 0640) == 0, "chmod");
  struct stat work {};
  bool seen = false;
  const Hold pass{
      "pread64,read", 1, {data.file}, "", {"sh", "-c", "umask 000 && exec \"$@\"", "sh"}};
  HeldRun held = runHeld(data.here, "-P", pass,
                         [&] { seen = ::lstat((data.here / "SHORTMSG.DAX").c_str(), &work) == 0; });
  ASSERT_EQ(held.problem, "");
  ASSERT_TRUE(held.changedInHold);
  ASSERT_TRUE(seen) << "no work file during the pass";
  EXPECT_EQ(octal(work.st_mode & 077), octal(0)) << "the work file is open to others";
  EXPECT_EQ(held.run.status, 0) << held.run.output;
  struct stat after;
  ASSERT_EQ(::lstat(data.file.c_str(), &after), 0);
  EXPECT_EQ(octal(after.st_mode & 07777), octal(0640));
  EXPECT_TRUE(isCompleteNewFile(readFile(data.file), messages, true));
}
