#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// What a run of a program left: its exit status and the bytes of its standard output.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
  std::string errors;
};

// A fresh directory that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs argv in `directory` with standard input from /dev/null; `environment`
// entries NAME=VALUE are added to this process's own.
RunResult runProgram(const std::vector<std::string>& argv, const fs::path& directory,
                     const std::vector<std::string>& environment = {});

// Starts argv in `directory` with exactly the environment `settings`, standard
// input from /dev/null, standard output on `output` and standard error on
// `errors` (left as ours when negative); -1 when it cannot be started.
pid_t startProgram(const std::vector<std::string>& argv, const fs::path& directory,
                   std::vector<std::string> settings, int output, int errors = -1);
// Its exit status, or 128 + signal.
int waitForProgram(pid_t child);
// As startProgram, with more of our descriptors given to it: each pair's first
// (ours, closed on exec) under the number of its second.
pid_t startProgramPassing(const std::vector<std::string>& argv, const fs::path& directory,
                          std::vector<std::string> settings, int output, int errors,
                          const std::vector<std::pair<int, int>>& passed);
// Runs `work`, which opens descriptors of files that a run will use, where no
// program is being started (see writeFile).
void withFixtureDescriptors(const std::function<void()>& work);

// The board's own unprivileged user: nobody, of the group nogroup; none where
// this machine lacks either.
struct BoardUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<BoardUser> boardUser();

// Runs the built utility with these arguments.
RunResult runQuilldex(const std::vector<std::string>& arguments, const fs::path& directory,
                      const std::vector<std::string>& environment = {});

const char* quilldexBinary();

bool toolAvailable(const std::string& name);

// Skips the test, with the reason, where a tool it needs is missing.
#define REQUIRE_TOOL(name) \
  if (!toolAvailable(name)) GTEST_SKIP() << name " is not installed"

// False where ptrace is refused, as in some containers.
bool straceCanTrace();

#define REQUIRE_STRACE()  \
  REQUIRE_TOOL("strace"); \
  if (!straceCanTrace()) GTEST_SKIP() << "strace cannot trace here (ptrace refused)"

// The failure messages by their codes, as the program must print them. The
// tests take every message text from here.
struct FailureMessage {
  int code;
  const char* text;
};
inline constexpr FailureMessage failureMessages[] = {
    {5, "Illegal function call"},   {7, "Out of memory"},
    {14, "Out of string space"},    {25, "Device fault"},
    {53, "File not found"},         {57, "Device I/O error"},
    {58, "File already exists"},    {61, "Disk full"},
    {63, "Bad record number"},      {64, "Bad file name"},
    {67, "Too many files"},         {68, "Device unavailable"},
    {70, "Permission denied"},      {71, "Disk not ready"},
    {72, "Disk-media error"},       {74, "Rename across disks"},
    {75, "Path/File access error"}, {76, "Path not found"},
};

constexpr const char* failureText(int code) {
  for (const FailureMessage& message : failureMessages) {
    if (message.code == code) return message.text;
  }
  throw std::logic_error("no failure message has this code");
}

namespace message {
inline const std::string illegalFunctionCall = failureText(5);
inline const std::string fileNotFound = failureText(53);
inline const std::string deviceIoError = failureText(57);
inline const std::string fileAlreadyExists = failureText(58);
inline const std::string diskFull = failureText(61);
inline const std::string badRecordNumber = failureText(63);
inline const std::string badFileName = failureText(64);
inline const std::string tooManyFiles = failureText(67);
inline const std::string deviceUnavailable = failureText(68);
inline const std::string permissionDenied = failureText(70);
inline const std::string diskNotReady = failureText(71);
inline const std::string diskMediaError = failureText(72);
inline const std::string pathFileAccessError = failureText(75);
inline const std::string pathNotFound = failureText(76);
}  // namespace message

// The exit status of a run that stopped because another program was using the
// file, having changed nothing: try again later.
inline constexpr int statusInUse = 75;
// The exit status of a run whose command is none of the utility's.
inline constexpr int statusUnknownCommand = 2;

// Bytes of a short-message record: a length byte, 160 of text, the destination.
inline constexpr std::size_t recordSize = 163;

// What a completed pack or rebuild leaves beside STATUS.DAT in its data
// directory: the new file alone.
inline const std::vector<std::string> namesAfterARun{"SHORTMSG.DAT", "STATUS.DAT"};
// What a run leaves that cannot know that no write is still to come to its
// old file, or that was stopped after its trade: the old file under the work
// file's name, and the journal, which the next run carries from and removes.
inline const std::vector<std::string> namesLeftForTheNextRun{"SHORTMSG.DAJ", "SHORTMSG.DAT",
                                                             "SHORTMSG.DAX", "STATUS.DAT"};

// The console's line of a run that reaches its count of `count` records, and
// its last line when it completes.
std::string countLine(const std::string& command, std::size_t count);
inline const std::string exitNormal = " \xFE Exit Normal\r\n";

// The clock of runAtFixedTime: 14:05:09 on 21 June 1994, in the texts of the notice.
inline const std::string fixedTime = "14:05:09";
inline const std::string fixedDate = "06-21-1994";

// The clock of runAtFixedTime for a command of a test's own: what goes right in
// front of the program, and the settings to add to its environment.
inline const std::string fixedMoment = "1994-06-21 14:05:09";
struct FixedClock {
  std::vector<std::string> command;
  std::vector<std::string> settings;
};
// After setpriv, say: the library loaded into setpriv would make the clock's
// semaphore as root, in the way of the program that setpriv becomes under the
// same pid.
FixedClock fixedClock();
// The utility where another user may start it (after setpriv and env), whose
// build directory may be searched by its owner alone.
const char* quilldexForAnotherUser();

// Runs the utility under faketime with the clock fixed (needs REQUIRE_TOOL("faketime")).
RunResult runAtFixedTime(const std::vector<std::string>& arguments, const fs::path& directory,
                         const std::vector<std::string>& environment = {});

// The report line that ends a failed run, with its leading line end, as a pattern;
// with a location, the report of the failure at exactly that location.
std::string reportPattern(const std::string& message);
std::string reportPattern(const std::string& message, const std::string& location);
bool endsWithReport(const std::string& output, const std::string& message);
// The number of the one line of a file of the source tree that holds `text`; 0 when
// none or more than one does.
int lineOf(const std::string& file, const std::string& text);
// The bytes of a file of the source tree.
std::string sourceText(const std::string& file);

// `text` with every occurrence of `from` written as `to`.
std::string replacedAll(std::string text, const std::string& from, const std::string& to);
// `text` with every occurrence of the canonical form of `path` written as `name`:
// standard error names files by their full paths.
std::string withPathAs(std::string text, const fs::path& path, const std::string& name);

// The names in a directory, sorted.
std::vector<std::string> namesIn(const fs::path& directory);

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);

// STATUS.DAT whose first field is `dataPath`, followed by other status bytes.
std::string statusFile(const std::string& dataPath);

// One 163-byte record: text, blank filler, destination.
std::string record(const std::string& text, std::int16_t destination);

// The banner every run starts with.
std::string banner();
std::string helpLines();

// The notice records of a pack and of a rebuild at the clock of runAtFixedTime, byte
// for byte: the length of the text, the text, blanks up to byte 160, then the
// destination 1, low byte first.
inline const std::string packNotice = std::string(
                                          "\x3F"
                                          "QUILLDEX 2.01\xE1"
                                          "eta : packed shortmsg.dat : 14:05:09  06-21-1994.") +
                                      std::string(97, ' ') + std::string("\x01\x00", 2);
inline const std::string rebuildNotice = std::string(
                                             "\x40"
                                             "QUILLDEX 2.01\xE1"
                                             "eta : rebuilt shortmsg.dat : 14:05:09  06-21-1994.") +
                                         std::string(96, ' ') + std::string("\x01\x00", 2);

// The notice posted at the time "hh:mm:ss" on "mm-dd-yyyy", composed as the program
// composes it; compare with the literal records above where the clock is fixed.
std::string noticeRecord(bool pack, const std::string& time, const std::string& date);

// A notice of a pack or a rebuild, at any time and date.
bool isNotice(const std::string& bytes, bool pack);

// `count` records of three texts, every tenth one deleted: a board that sends
// the same notices to many users.
std::string repeatingBoard(std::size_t count);
// `records` records "message 0", "message 1", ..., every third one deleted.
std::string mailboxOf(std::size_t records);
// The records of a short-message file that are not deleted, in file order.
std::string liveRecords(const std::string& file);
// The file a completed run puts in place of one that held `records`.
bool isCompleteNewFile(const std::string& file, const std::string& records, bool pack);
// How often `record` stands in `file`, on the grid of records.
int recordsLike(const std::string& file, const std::string& record);

// `records` with record `index` marked read, as the host marks it.
std::string markedAt(std::string records, std::size_t index);
// The inode the name leads to; throws where there is none.
ino_t inodeOf(const fs::path& path);
// One look, for a name that a run may take away between two.
std::optional<ino_t> inodeIfPresent(const fs::path& path);
// The host's post through a descriptor it holds: seek to the end, write.
void appendTo(int descriptor, const std::string& records);
// The post of a writer that reaches the old file by its name after the trade.
void postToTheOldFile(const fs::path& dir, const std::string& records);
// Waits until `path` leads to another file than `inode`: the names were traded.
void awaitTrade(const fs::path& path, ino_t inode);
// The open of a writer that found the old file, `inode`, by its name `file`
// before the trade, and may wait in its open until the trade. Throws `late`
// where the open reached another file.
int openTheOldFile(const fs::path& file, ino_t inode, const std::string& late);
// Opens the old file the way a writer that looked its name up before the trade
// reaches it: by the inode, through the run's own descriptor of it, whatever
// name it has by now, or none.
int openThroughTheRun(pid_t run, ino_t inode);

// The notes of a run that clears what an earlier one left, with the data
// directory as DIR: a work file that no journal explains, and the work file of
// a run that stopped before it put its new file in place.
inline const std::string leftoverNote =
    "quilldex: DIR/SHORTMSG.DAX: an earlier run was interrupted and left this work file, which "
    "was removed; SHORTMSG.DAT is as that run found it\n";
inline const std::string untradedNote =
    "quilldex: DIR/SHORTMSG.DAX: an earlier run was interrupted before it put its new file in "
    "place; its work file was removed, and SHORTMSG.DAT is as that run found it\n";

// The line of a run that ends normally but leaves its old file and journal to
// the next run, with the data directory as DIR: `why` it could not know that
// no write was still to come, and `avoid`, how to do without.
std::string leftNote(const std::string& why, const std::string& avoid);
// The reason and the advice of a run as a user who does not own SHORTMSG.DAT,
// which `owner` does.
std::string notOwnerWhy(const std::string& user);
std::string notOwnerAvoid(const std::string& owner, unsigned ownerId, const std::string& user);
inline const std::string writerStayedWhy =
    "a program still wrote to the old file, or kept it open for writing, after the run's last "
    "look";
inline const std::string writerStayedAvoid =
    "nothing to do: a program that keeps the board's file open, the board itself most likely, "
    "has let go of it by the next run";
inline const std::string newFileHeldWhy =
    "another program kept SHORTMSG.DAT open, so what reached the old file could not be carried "
    "yet";
inline const std::string newFileHeldAvoid = "nothing to do: the next run carries it";

// True when the name is there, even as a link that leads nowhere.
bool present(const fs::path& path);
// The bytes read through the name, or nothing where no name is.
std::optional<std::string> contentsOf(const fs::path& path);

// Throws, with the system's description of errno, where `done` is false.
void require(bool done, const std::string& what);

// An old time on a file, so that any later write gives it a new one whatever the
// granularity of the file system's clock.
void age(const fs::path& path);

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to the board's user"

#define REQUIRE_BOARD_USER() \
  REQUIRE_ROOT();            \
  if (!boardUser()) GTEST_SKIP() << "no user nobody and group nogroup"

// setpriv's way into the board user's identity, in front of a command.
inline const std::vector<std::string> asBoardUser{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                                  "--clear-groups"};
// `command` as another local user, who is neither root nor the board's user:
// daemon, of the group daemon.
std::vector<std::string> asAnotherUser(const std::vector<std::string>& command);
// The utility, run as the board's user in `directory`.
RunResult runAsTheBoardUser(const fs::path& directory, const std::string& command);

// A data directory of the root user's with `messages`, given an old time.
struct DataDir {
  TempDir dir;
  fs::path here = fs::canonical(dir.path());
  fs::path file = here / "SHORTMSG.DAT";
  explicit DataDir(const std::string& messages);
  // Makes the directory and the files in it another user's, the directory with `mode`.
  void giveTo(uid_t uid, gid_t gid, fs::perms mode) const;
  void giveToTheBoardUser(fs::perms mode) const;
  // The same, but SHORTMSG.DAT stays root's and the board's group may write
  // it: a run as the board's user packs it, and can have no lease on it.
  void giveToTheBoardUserButTheFile(fs::perms mode) const;
};

// The command that runs the shell `script` with `arguments` in a mount namespace
// of its own, so that what it mounts is its and its children's alone. A script
// that cannot make its disk ends with mountRefused, which the utility never does.
inline constexpr int mountRefused = 125;
std::vector<std::string> inMountNamespace(const std::string& script,
                                          const std::vector<std::string>& arguments);

// The host's own way to post: open for reading and writing, seek to the end, write.
// Returns the time its open returned, as seconds since the epoch; throws where it
// cannot.
double postAsTheHost(const fs::path& file, const std::string& records);
// The host marks a message read by writing -1 into its destination, in place.
void markReadAsTheHost(const fs::path& file, std::size_t index);

// Runs held by strace at one call, so that a change lands exactly where the run
// must catch it.

// Long enough for any change, even a few processes started as another user. A
// change that outlasts it fails its test: see HeldRun::changedInHold.
inline constexpr int holdMicroseconds = 500'000;

// strace writes a call's name and arguments before the injected delay and the
// rest of its line after. Returns the held call's line when it is the
// `ordinal`th call of one of the names in `held` (strace's set, "pread64,read").
std::optional<std::string> heldCall(const std::string& trace, int ordinal, const std::string& held);
// The same for a call that strace holds once it has returned: its whole line,
// which strace writes before the delay.
std::optional<std::string> callHeldOnReturn(const std::string& trace, int ordinal,
                                            const std::string& held);

struct Hold {
  std::string syscalls;              // strace's set: "fsync", "pread64,read"
  int ordinal = 1;                   // among the calls of one name that pass the path filters
  std::vector<fs::path> paths;       // strace -P filters; none for every call
  std::string alsoTraced{};          // more calls to trace, timed, and not held: "fcntl"
  std::vector<std::string> runAs{};  // a command that starts the run as another user
  int microseconds = holdMicroseconds;
  std::vector<std::string> strace{};       // more of strace's options: "-e", "inject=..."
  std::vector<std::string> environment{};  // NAME=VALUE for the run
  bool onReturn = false;                   // held once the call has returned, not before it
};

struct HeldRun {
  RunResult run;
  std::optional<std::string> held;  // the held call, once its hold was seen
  bool changedInHold = false;       // the change was over before the hold ended
  std::string problem;              // what went wrong in the change itself
  std::string trace;                // with each call's time, as seconds since the epoch
};

// Runs the utility under strace with `hold` delaying one call; once the call is
// seen held, `change` runs while it stays held, given the process id of the
// thread that made the held call.
HeldRun runHeld(const fs::path& dir, const std::string& command, const Hold& hold,
                const std::function<void(pid_t)>& change);
HeldRun runHeld(const fs::path& dir, const std::string& command, const Hold& hold,
                const std::function<void()>& change);

// Checks every case of a table with each command, at once, each on a thread
// of its own: for tables whose runs mostly wait on holds and windows. At most
// `mostAtOnce` run together, so that a long table's holds are not outlasted
// by a machine that all its runs keep busy. A failed ASSERT ends only its own
// case.
template <typename Cases, typename Check>
void checkEachAtOnce(const Cases& cases, const std::vector<std::string>& commands,
                     const Check& check, std::ptrdiff_t mostAtOnce = 64) {
  std::counting_semaphore<> slots(mostAtOnce);
  std::vector<std::thread> threads;
  for (const auto& each : cases) {
    for (const std::string& command : commands) {
      slots.acquire();
      threads.emplace_back([&check, &each, &command, &slots] {
        try {
          check(each, command);
        } catch (const std::exception& error) {
          ADD_FAILURE() << command << ": " << error.what();
        }
        slots.release();
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
}

// Work done on a thread of its own beside a run (a host that posts, a
// writer that holds a file), joined at the end of its scope at the latest.
class Beside {
 public:
  template <typename Work>
  explicit Beside(Work work)
      : thread_([this, work] {
          try {
            work();
          } catch (const std::exception& error) {
            problem_ = error.what();
          }
        }) {}
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  // Waits for it to end; what went wrong, or nothing.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return problem_;
  }

 private:
  std::string problem_;
  std::thread thread_;
};

// The trade of names held by strace at its call for `microseconds`, so that a
// writer's open waits in it and reaches the old file as the names are traded;
// `window` is QUILLDEX_LATE_MS, unset when empty.
Hold tradeHeld(int microseconds, const std::string& window);

// The time strace gave the first traced line that holds `text`; negative when none does.
double timeOfCall(const std::string& trace, const std::string& text);

// Runs a pack held as `hold` says, in its pass, and kills it there with
// SIGKILL: what a run stopped for good (an OOM kill, a power cut) leaves, its
// work file and its journal. Throws where the hold never began or the run
// was not killed in it.
void killHeldPack(const fs::path& dir, const Hold& hold);

// Runs `command` in `dir` with a long window and kills it there with SIGKILL,
// once the names are traded and `late` was posted into the old file by a
// writer that found it by its name: what a stop after the trade leaves, the
// old file under the work file's name and the journal. Throws where the run
// ended otherwise.
void killAfterTheTrade(const fs::path& dir, const std::string& command,
                       const std::string& late = "");

// A file system in an image of `size` ("16M") made by `mkfs` (its command and
// options, the image last), loop-mounted for the test and unmounted with it.
class LoopDisk {
 public:
  LoopDisk(const std::vector<std::string>& mkfs, const std::string& size);
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

 private:
  TempDir root_;
  bool mounted_ = false;

 public:
  const fs::path image = root_ / "disk.img";
  const fs::path mount = root_ / "mnt";
  std::string refusal;  // why there is no such disk here
};

// A helper program of the tests (argv's first, such as tests/scanner_hold)
// that says "ready" on its first line once it is in place, or "refused: WHY"
// and ends with status 77, and on SIGTERM ends with a line that sums up what
// it did; killed with it where not stopped.
class HelperProgram {
 public:
  explicit HelperProgram(const std::vector<std::string>& argv);
  ~HelperProgram();
  HelperProgram(const HelperProgram&) = delete;
  HelperProgram& operator=(const HelperProgram&) = delete;

  // Why it could not do its work here; empty where it does.
  const std::string& refusal() const { return refusal_; }
  // Ends it; returns the number in its summary line, read by `summaryFormat`
  // (a sscanf format with one %d); throws where it ended otherwise.
  int stop(const char* summaryFormat);

 private:
  std::string name_;
  pid_t child_ = -1;
  int output_ = -1;
  std::string refusal_;
};

// An on-access scanner (tests/scanner_hold) that holds opens by any process but
// the utility for a while before they reach the file, from its construction to
// stop(). A file is watched itself, whatever takes its name later; a directory,
// for every file in it.
class ScannerHold {
 public:
  struct Settings {
    std::vector<fs::path> paths;
    int fromMs = 50;  // each held open waits from fromMs to toMs, at random
    int toMs = 50;
    int percent = 100;  // of the opens, held; the others go through at once
  };
  // Returns once every watch is in place, or with refusal() set.
  explicit ScannerHold(const Settings& settings);

  // Why the kernel will not hold opens here (not root, no fanotify permission
  // events); empty when it does.
  const std::string& refusal() const { return program_.refusal(); }
  // Lets every held open through and ends the scanner; returns how many opens it held.
  int stop();

 private:
  HelperProgram program_;
};

#define REQUIRE_SCANNER(scanner) \
  if (!(scanner).refusal().empty()) GTEST_SKIP() << "no scanner: " << (scanner).refusal()
