/*
 * Starts programs for tests and builds, alters and checks the data files they work on. Starts go
 * through startProgramPassing; runProgram adds pipes for both outputs and waits, and runHeld puts
 * the run under strace with a delay injected into one call, while a second thread follows the
 * trace and makes a change during that delay. The file builders and checkers share one record
 * layout: a length byte and text padded to 161 bytes, then a two-byte destination. File writers
 * and program starts are kept apart by one shared lock. Most failures are thrown as
 * std::runtime_error, which ends the test that met them.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// A started program holds a copy of every descriptor of ours, even those
// closed on exec, until its exec is done with them: another thread's fixture
// writer caught so, with a slow exec, kept that thread's run from its read
// lease, and the run ended "in use" before the call its fault was meant for.
// Starts hold this alone; fixture writers share it.
std::shared_mutex descriptorCopies;

}  // namespace

// mkdtemp writes the chosen name over the X's in place, so the pattern is a string of our own and
// path_ is taken from it afterwards. The directory it makes is open to its owner alone.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quilldex-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into this object instead of being thrown, as an exception leaving a destructor would
  // end the test program.
  std::error_code ignored;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // fs::permissions follows links, so a link is passed over: its target may lie outside this
    // tree. A directory gets its modes back before the iterator steps on and tries to enter it.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// Looked up once, into buffers of its own: a table's cases run on threads at
// once, and getpwnam's one static entry, refilled line by line while another
// thread read it, gave some of them another user's id (backup's, say).
std::optional<BoardUser> boardUser() {
  // The first call does the lookup and later ones get the kept answer, including the empty one for
  // a system without these names. C++ makes other threads wait for that first call.
  static const std::optional<BoardUser> user = []() -> std::optional<BoardUser> {
    std::vector<char> buffer(65536);
    passwd userEntry;
    passwd* user = nullptr;
    group groupEntry;
    group* group = nullptr;
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves the result null, so both
    // are tested.
    if (::getpwnam_r("nobody", &userEntry, buffer.data(), buffer.size(), &user) != 0 ||
        user == nullptr) {
      return std::nullopt;
    }
    // The group lookup below fills the same buffer again and overwrites the strings that userEntry
    // points to. The number is all that is taken from it.
    uid_t uid = user->pw_uid;
    if (::getgrnam_r("nogroup", &groupEntry, buffer.data(), buffer.size(), &group) != 0 ||
        group == nullptr) {
      return std::nullopt;
    }
    return BoardUser{uid, group->gr_gid};
  }();
  return user;
}

const char* quilldexBinary() { return QUILLDEX_BINARY; }

pid_t startProgram(const std::vector<std::string>& argv, const fs::path& directory,
                   std::vector<std::string> settings, int output, int errors) {
  return startProgramPassing(argv, directory, std::move(settings), output, errors, {});
}

// Returns at once with the child's process id, or -1 if it could not be started; the caller has to
// reap it with waitForProgram. `settings` is the child's whole environment, not an addition to
// ours, so an empty list gives it none. A negative `errors` leaves the child our standard error.
pid_t startProgramPassing(const std::vector<std::string>& argv, const fs::path& directory,
                          std::vector<std::string> settings, int output, int errors,
                          const std::vector<std::pair<int, int>>& passed) {
  std::vector<char*> env;
  // These pointers lead into the strings of `settings`, our own copy, which must stay unchanged
  // until the spawn is done.
  for (std::string& setting : settings) env.push_back(setting.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn, not fork: a forked child of a threaded test could hang on a lock
  // another thread held.
  posix_spawn_file_actions_t actions;
  // The child carries the actions out in the order they are added. A descriptor made by dup2 is
  // not closed on exec, so a pipe opened with O_CLOEXEC reaches the program just under the number
  // given here.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  for (const auto& [ours, theirs] : passed)
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = -1;
  // Waits until the fixture writers have closed their files. glibc's posix_spawnp returns once the
  // child's exec has succeeded or failed, so by the unlock the child's copies of our close-on-exec
  // descriptors are gone.
  std::unique_lock<std::shared_mutex> copying(descriptorCopies);
  int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), env.data());
  copying.unlock();
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno; callers learn just that the
  // start failed.
  return spawned == 0 ? child : -1;
}

// For a test that opens fixture files by itself: `work` should close them before it returns. It
// must not start a program or call writeFile, since both take the same lock, and a thread that
// already holds it could wait for itself.
void withFixtureDescriptors(const std::function<void()>& work) {
  std::shared_lock<std::shared_mutex> opening(descriptorCopies);
  work();
}

// Gives a signal's death the number a shell would: a run killed by SIGKILL, 9, returns 137. It
// reaps the child, so it may be called once for each process id.
int waitForProgram(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns when both outputs have reached their end, so a background process that inherited them
// keeps it waiting too. A program that cannot be started is reported as status 127, not thrown.
RunResult runProgram(const std::vector<std::string>& argv, const fs::path& directory,
                     const std::vector<std::string>& environment) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // Our environment, with `environment` added over it.
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string setting = *entry;
    // The name keeps its equals sign, so an added "TZ=UTC" replaces our "TZ=..." but leaves
    // "TZDIR=..." alone.
    std::string name = setting.substr(0, setting.find('=') + 1);
    bool replaced = false;
    for (const std::string& added : environment) replaced = replaced || added.starts_with(name);
    if (!replaced) settings.push_back(setting);
  }
  settings.insert(settings.end(), environment.begin(), environment.end());
  // Our write ends are closed right after the start: while we held one, the reads below would not
  // come to an end.
  pid_t child = startProgram(argv, directory, std::move(settings), out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  // Both pipes are watched at once. Reading one to its end first could hang, with the child
  // blocked on the other, full one.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // An interrupted poll has filled in nothing to act on, so it is simply made again.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // An end and a read error are treated alike. poll passes over a negative descriptor, so the
      // entry can stay in the array while the other pipe is drained. On a hang-up, read still
      // hands over what is left in the pipe before it returns 0.
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.output : result.errors).append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  // Waited for after the pipes are drained, since a child with much to write cannot end before
  // somebody reads it.
  result.status = child < 0 ? 127 : waitForProgram(child);
  return result;
}

RunResult runQuilldex(const std::vector<std::string>& arguments, const fs::path& directory,
                      const std::vector<std::string>& environment) {
  std::vector<std::string> argv{quilldexBinary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, directory, environment);
}

// `command -v` is built into the shell, hence std::system. The name goes into the line unquoted,
// so it must be a plain program name.
bool toolAvailable(const std::string& name) {
  std::string command = "command -v " + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Traces a real program, as strace may be installed where the system forbids tracing. A missing
// strace gives status 127 and so false as well.
bool straceCanTrace() {
  return runProgram({"strace", "-o", "/dev/null", "true"}, fs::current_path()).status == 0;
}

// For files that must be there: a missing one throws, where contentsOf returns nothing. An empty
// file gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Never open while another thread starts a program (see descriptorCopies). The
// host's writers go without: they may wait in their open on a run's lease, and
// the run takes them for writers anyway.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::shared_lock<std::shared_mutex> writing(descriptorCopies);
  // An existing file is emptied and keeps its inode, owner and mode; 0666, less the umask, applies
  // to a new one.
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) throw std::runtime_error("cannot write " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    // A write may take a part of the bytes, so the loop goes on from `done`. An error or a write
    // of nothing ends it, and the length test below then throws, after the descriptor is closed.
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write as late as the close, so its result counts too.
  bool closed = ::close(descriptor) == 0;
  if (done < bytes.size() || !closed) throw std::runtime_error("cannot write " + path.string());
}

// The path follows its length in one byte, so it may have at most 255 bytes; an empty one gives a
// first byte of 0. The tail's length, 9, is given outright because the literal holds a zero byte,
// at which a plain C string would end.
std::string statusFile(const std::string& dataPath) {
  std::string bytes(1, static_cast<char>(dataPath.size()));
  bytes += dataPath;
  bytes += std::string("\x05SYSOP\x00\x01\x02", 9);
  return bytes;
}

// "hi" for 2 becomes the byte 2, "hi", 158 spaces, then 02 00: the low byte of the destination
// comes first. A destination of -1 becomes FF FF, the mark that liveRecords looks for. The text
// may have at most 160 bytes, as resize would cut a longer one.
std::string record(const std::string& text, std::int16_t destination) {
  std::string bytes(1, static_cast<char>(text.size()));
  bytes += text;
  bytes.resize(161, ' ');
  auto value = static_cast<std::uint16_t>(destination);
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
  return bytes;
}

std::string banner() {
  // The literal is broken after \xE1 because a hex escape takes every hex digit that follows, and
  // the "e" of "eta" is one.
  return "\r\nQUILLDEX 2.01\xE1"
         "eta Telegard 2.7 Shortmsg Utility\r\n"
         "Written by M.Hale  May 15 1994\r\n\r\n";
}

std::string helpLines() {
  return " syntax: QUILLDEX -<command>\r\n\r\n"
         "           -R = Rebuild Shortmsg file     -P = Pack Shortmsg file\r\n\r\n";
}

namespace {

// Where the time and the date stand in a notice record.
constexpr std::size_t timeAt = 43;
// Eight characters of time and two spaces after timeAt. Both offsets count from the record's
// length byte and fit the pack notice: 1 byte of length, 17 of program name and version and 25 of
// " : packed shortmsg.dat : " make 43.
constexpr std::size_t dateAt = 53;

}  // namespace

// The notice is an ordinary record for destination 1. Its length byte counts the time and date
// too, so a notice with a shorter time differs from its first byte on.
std::string noticeRecord(bool pack, const std::string& time, const std::string& date) {
  std::string text =
      "QUILLDEX 2.01\xE1"
      "eta";
  text += pack ? " : packed shortmsg.dat : " : " : rebuilt shortmsg.dat : ";
  text += time + "  " + date + ".";
  return record(text, 1);
}

// Compares with the notice of the fixed moment, letting the digits of time and date differ. Where
// the fixed notice has a 1 and the bytes have a 7, the 1 is put in before comparing. A letter or a
// space in a digit's place stays and fails the comparison, as does a changed separator.
bool isNotice(const std::string& bytes, bool pack) {
  const std::string& fixed = pack ? packNotice : rebuildNotice;
  if (bytes.size() != fixed.size()) return false;
  // "rebuilt" is one letter longer than "packed", which moves the time and the date one byte on.
  std::size_t shift = pack ? 0 : 1;
  std::string masked = bytes;
  for (std::size_t at : {timeAt + shift, dateAt + shift}) {
    for (std::size_t i = at; i < at + 10 && i < bytes.size(); ++i) {
      bool digit = fixed[i] >= '0' && fixed[i] <= '9';
      if (digit && bytes[i] >= '0' && bytes[i] <= '9') masked[i] = fixed[i];
    }
  }
  return masked == fixed;
}

std::string repeatingBoard(std::size_t count) {
  const char* texts[] = {"Welcome back", "New files online", "Sysop is away"};
  std::string board;
  for (std::size_t i = 0; i < count; ++i) {
    // The text repeats every three records and the -1 comes at 3, 13, 23 and so on; the others go
    // to 2, 3 or 4. Record 4, for example, is "New files online" for 3. The -1 turns into a large
    // unsigned number in this expression, and the cast to 16 bits brings it back.
    board += record(texts[i % 3], static_cast<std::int16_t>(i % 10 == 3 ? -1 : 2 + i % 3));
  }
  return board;
}

// Each text holds its own index, so a lost, doubled or misplaced record shows. Records 1, 4, 7 and
// so on are marked -1: of mailboxOf(4), records 0, 2 and 3 are live.
std::string mailboxOf(std::size_t records) {
  std::string file;
  for (std::size_t i = 0; i < records; ++i) {
    file += record("message " + std::to_string(i), static_cast<std::int16_t>(i % 3 == 1 ? -1 : 2));
  }
  return file;
}

// What a pack should keep, in the old order. A record is dropped when both destination bytes are
// FF; one such byte is not enough. An incomplete record at the end of the file is left out.
std::string liveRecords(const std::string& file) {
  std::string live;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    if (file[at + 161] != '\xFF' || file[at + 162] != '\xFF') live += file.substr(at, recordSize);
  }
  return live;
}

// A pack leaves the live records and then one notice; a rebuild leaves the notice alone. For
// mailboxOf(3), whose record 1 is marked, a complete packed file has three records: 0, 2 and the
// notice. The size is compared first, so the substr below cannot start past the end.
bool isCompleteNewFile(const std::string& file, const std::string& records, bool pack) {
  std::string kept = pack ? liveRecords(records) : "";
  return file.size() == kept.size() + recordSize && file.starts_with(kept) &&
         isNotice(file.substr(kept.size()), pack);
}

// Does not follow links, so a link that leads nowhere counts as present.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// One open, no look before it: a run or a process may make or take the name
// between a look and an open.
std::optional<std::string> contentsOf(const fs::path& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    // A missing name is an ordinary answer, and so is a process that ended while its /proc file
    // was being opened. Other failures, such as a refused permission, throw.
    if (errno == ENOENT || errno == ESRCH) return std::nullopt;
    throw std::runtime_error("cannot read " + path.string());
  }
  std::string bytes;
  char block[65536];
  ssize_t got;
  while ((got = ::read(descriptor, block, sizeof block)) > 0) bytes.append(block, got);
  // Kept at once, as the close below may set errno itself.
  int error = errno;
  ::close(descriptor);
  if (got < 0 && error == ESRCH) return std::nullopt;  // a process of /proc that ended
  if (got < 0) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// Returns a command to put before the program and settings for its environment. TZ=UTC makes the
// fixed moment read the same whatever the machine's time zone.
FixedClock fixedClock() {
  // The library alone where it can be found: the faketime command shares its
  // clock through a semaphore named by its own process id, which a stale one
  // of an earlier, killed run refuses when the number comes round again.
  for (const char* library : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                              "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                              "/usr/lib/faketime/libfaketime.so.1"}) {
    if (fs::exists(library)) {
      return {{"env", std::string("LD_PRELOAD=") + library, "FAKETIME=" + fixedMoment}, {"TZ=UTC"}};
    }
  }
  return {{"faketime", "-f", fixedMoment}, {"TZ=UTC"}};
}

const char* quilldexForAnotherUser() {
  // Made once, and removed with the test program, in a directory that every
  // user may search: the build's own may be its owner's alone.
  static TempDir where;
  // `where` is declared first because the copy needs it. The returned pointer leads into this
  // static string, so callers may keep it while tests run.
  static const std::string copy = [] {
    fs::path program = where / "quilldex";
    fs::copy_file(quilldexBinary(), program);
    // TempDir's directory admits its owner alone; without this another user could not reach the
    // copy, whatever its own mode.
    fs::permissions(where.path(), fs::perms(0755));
    fs::permissions(program, fs::perms(0755));
    return program.string();
  }();
  return copy.c_str();
}

// The clock's command comes first and runs quilldex as its own argument, so the changed clock
// reaches the run through it. The caller's settings are added after the clock's.
RunResult runAtFixedTime(const std::vector<std::string>& arguments, const fs::path& directory,
                         const std::vector<std::string>& environment) {
  FixedClock clock = fixedClock();
  std::vector<std::string> argv = clock.command;
  argv.push_back(quilldexBinary());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> settings = clock.settings;
  settings.insert(settings.end(), environment.begin(), environment.end());
  return runProgram(argv, directory, settings);
}

std::string reportPattern(const std::string& message) {
  return reportPattern(message, "[0-9A-F]{4}:[0-9A-F]{4}");
}

// Both arguments go into the pattern as they are, so a character such as a dot or a bracket keeps
// its regex meaning. The $ ties the report to the end of the output: anything after it makes the
// match fail.
std::string reportPattern(const std::string& message, const std::string& location) {
  return "\r\n" + message + " in module QUILLDEX at address " + location + "\r\n$";
}

bool endsWithReport(const std::string& output, const std::string& message) {
  return std::regex_search(output, std::regex(reportPattern(message)));
}

// A directory lists its entries in no set order, so they are sorted to compare with a written
// list. Hidden files and subdirectories are included.
std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Two levels up from this source file: /src/tests/harness.cpp gives /src. If the compiler was
// given a relative path, the result is relative to the current directory.
fs::path sourcePath(const std::string& file) {
  return fs::path(__FILE__).parent_path().parent_path() / file;
}

}  // namespace

std::string sourceText(const std::string& file) { return readFile(sourcePath(file)); }

// Counts from 1 and answers just when a single line holds the text. It returns 0 when no line
// does, when a second one does, or when the file cannot be opened.
int lineOf(const std::string& file, const std::string& text) {
  std::ifstream source(sourcePath(file));
  int found = 0;
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find(text) == std::string::npos) continue;
    if (found != 0) return 0;
    found = number;
  }
  return found;
}

// Goes on after the inserted text, so a `to` that contains `from` is not replaced again: "a" to
// "aa" turns "ba" into "baa". `from` must not be empty, as an empty string is found everywhere and
// the loop would not end.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Looks for the path with its links resolved, so a text that spells it through a link is left as
// it is. The path must exist, or fs::canonical throws.
std::string withPathAs(std::string text, const fs::path& path, const std::string& name) {
  return replacedAll(std::move(text), fs::canonical(path).string(), name);
}

std::string countLine(const std::string& command, std::size_t count) {
  return std::string(" \xFE Analyzing Shortmsg : ") +
         (command == "-P" ? "packing " : "rebuilding ") + std::to_string(count) + " messages\r\n";
}

// Compares whole records at record boundaries, so the same bytes lying across two records are not
// counted.
int recordsLike(const std::string& file, const std::string& record) {
  int count = 0;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    count += file.compare(at, recordSize, record) == 0;
  }
  return count;
}

// Meant for the result of a system call just made, as the message ends with the text of errno.
void require(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Gives access and modification the same fixed time, so a later write to the file shows in its
// modification time.
void age(const fs::path& path) {
  const struct timespec times[2] = {{771775509, 0}, {771775509, 0}};
  require(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat " + path.string());
}

DataDir::DataDir(const std::string& messages) {
  writeFile(here / "STATUS.DAT", statusFile(""));
  writeFile(file, messages);
  // Comes after the write, which would otherwise set the time to now.
  age(file);
}

// lchown changes a link itself and not its target. Entries of subdirectories are not reached, and
// `mode` is for the directory alone: the files keep theirs. Giving files to another user takes
// root's rights.
void DataDir::giveTo(uid_t uid, gid_t gid, fs::perms mode) const {
  for (const auto& entry : fs::directory_iterator(here)) {
    require(::lchown(entry.path().c_str(), uid, gid) == 0, "lchown " + entry.path().string());
  }
  require(::chown(here.c_str(), uid, gid) == 0, "chown " + here.string());
  fs::permissions(here, mode);
}

// boardUser() must have a value here, so a test has to check it first.
void DataDir::giveToTheBoardUser(fs::perms mode) const {
  BoardUser user = *boardUser();
  giveTo(user.uid, user.gid, mode);
}

void DataDir::giveToTheBoardUserButTheFile(fs::perms mode) const {
  BoardUser user = *boardUser();
  giveTo(user.uid, user.gid, mode);
  // After giveTo, which hands this file over with the rest. Owned by root and writable through the
  // group, it can be changed by the board user but not leased: Linux grants a lease to the file's
  // owner or a privileged process.
  require(::chown(file.c_str(), 0, user.gid) == 0, "chown " + file.string());
  fs::permissions(file, fs::perms(0660));
}

// Has DIR where a real message has the directory's path; withPathAs can bring the output to that
// form before the two are compared. `why` and `avoid` can come from notOwnerWhy and notOwnerAvoid.
std::string leftNote(const std::string& why, const std::string& avoid) {
  return "quilldex: DIR/SHORTMSG.DAX: left for the next run: " + why +
         "; the next run carries what reached it into SHORTMSG.DAT and then removes it and "
         "SHORTMSG.DAJ; " +
         avoid + "\n";
}

std::string notOwnerWhy(const std::string& user) {
  return "quilldex could not learn of a late writer, as it had no lease on SHORTMSG.DAT (" + user +
         " is not its owner)";
}

// The owner appears by name in the advice but by number in the chown command, so both are passed
// in.
std::string notOwnerAvoid(const std::string& owner, unsigned ownerId, const std::string& user) {
  return "run quilldex as the owner of SHORTMSG.DAT, " + owner + ", or as root; the packed file " +
         "belongs to " + user + " now: give it back first, chown " + std::to_string(ownerId) +
         " DIR/SHORTMSG.DAT";
}

// Needs root. --clear-groups drops our supplementary groups, through which the command could
// otherwise still reach files that its new user may not.
std::vector<std::string> asAnotherUser(const std::vector<std::string>& command) {
  std::vector<std::string> argv{"setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

RunResult runAsTheBoardUser(const fs::path& directory, const std::string& command) {
  std::vector<std::string> argv = asBoardUser;
  argv.insert(argv.end(), {quilldexBinary(), command});
  return runProgram(argv, directory);
}

// Private propagation keeps the script's mounts out of the rest of the system, and they vanish
// with its last process. The second "sh" becomes $0, so `arguments` start at $1.
std::vector<std::string> inMountNamespace(const std::string& script,
                                          const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"unshare", "-m", "--propagation", "private",
                                "sh",      "-c", script,          "sh"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Returns the time just after its open, in seconds since the epoch. A trace made with -ttt counts
// the same way, so the result can be compared with timeOfCall. The open can wait on a run's lease,
// and the time taken after it shows that wait.
double postAsTheHost(const fs::path& file, const std::string& records) {
  int descriptor = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  require(descriptor >= 0, "open " + file.string());
  struct timespec opened;
  ::clock_gettime(CLOCK_REALTIME, &opened);
  // The file is not opened for appending, so the end is sought right before the write.
  require(::lseek(descriptor, 0, SEEK_END) >= 0, "lseek");
  require(
      ::write(descriptor, records.data(), records.size()) == static_cast<ssize_t>(records.size()),
      "write");
  ::close(descriptor);
  return static_cast<double>(opened.tv_sec) + static_cast<double>(opened.tv_nsec) / 1e9;
}

void markReadAsTheHost(const fs::path& file, std::size_t index) {
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  require(descriptor >= 0, "open " + file.string());
  // The destination stands 161 bytes into its record: for index 2 that is 2 * 163 + 161 = 487. The
  // two bytes are overwritten in place and the file keeps its length.
  require(::lseek(descriptor, static_cast<off_t>(index * recordSize + 161), SEEK_SET) >= 0,
          "lseek");
  require(::write(descriptor, "\xFF\xFF", 2) == 2, "write");
  ::close(descriptor);
}

// Another thread's call may have split the held line into an unfinished part and
// a later "resumed" one, and may itself be the unfinished last line: the held
// call is the unfinished line, of the `ordinal`th call of its name, that has not
// resumed yet.
std::optional<std::string> heldCall(const std::string& trace, int ordinal,
                                    const std::string& held) {
  std::vector<std::string> candidates;
  std::size_t end = trace.rfind('\n');
  std::string last = trace.substr(end == std::string::npos ? 0 : end + 1);
  // A line still without ") = " has no result yet, so its call may be waiting. If the trace ends
  // in a newline, `last` is empty and not a candidate.
  if (!last.empty() && last.find(") = ") == std::string::npos) candidates.push_back(last);
  std::size_t unfinished = trace.rfind("<unfinished ...>");
  std::size_t start = unfinished == std::string::npos ? 0 : trace.rfind('\n', unfinished);
  if (unfinished != std::string::npos) {
    start = start == std::string::npos ? 0 : start + 1;
    candidates.push_back(trace.substr(start, unfinished - start));
  }
  // Passes over the thread id and the time: "1234 1700000000.123456 renameat2(" gives renameat2. A
  // line starting "<... " does not match.
  const std::regex shape(R"(^(?:\d+ +)?(?:\d+\.\d+ +)?(\w+)\()");
  for (const std::string& line : candidates) {
    std::smatch match;
    if (!std::regex_search(line, match, shape)) continue;
    std::string name = match[1].str();
    // With commas around both, a name matches a whole entry of the list: "rename" is not found in
    // "renameat2".
    if (("," + held + ",").find("," + name + ",") == std::string::npos) continue;
    // The unfinished line was put in last, so back() is that one. A "resumed" part of the same
    // name after it means that call has gone on and is no longer held.
    if (unfinished != std::string::npos && &line == &candidates.back() &&
        trace.find("<... " + name + " resumed>", unfinished) != std::string::npos) {
      continue;
    }
    // A line start is written as "(^|\n)" because ^ may stand for the start of the whole text
    // alone. The held call counts itself, so for ordinal 2 there must be two starts of this name,
    // this one included.
    std::regex call("(^|\n)(\\d+ +)?(\\d+\\.\\d+ +)?" + name + "\\(");
    auto calls = std::distance(std::sregex_iterator(trace.begin(), trace.end(), call),
                               std::sregex_iterator());
    if (calls == ordinal) return line;
  }
  return std::nullopt;
}

// The counterpart for a delay after the call's work is done, when strace has already written the
// result and "(DELAYED)". It reads from the start, counts each name by itself and decides on the
// first call to reach `ordinal`. Nothing returned means not yet, and runHeld asks again.
std::optional<std::string> callHeldOnReturn(const std::string& trace, int ordinal,
                                            const std::string& held) {
  const std::regex shape(R"(^(\d+ +)?(?:\d+\.\d+ +)?(\w+)\()");
  std::map<std::string, int> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, shape)) continue;
    std::string name = match[2].str();
    if (("," + held + ",").find("," + name + ",") == std::string::npos) continue;
    if (++calls[name] < ordinal) continue;
    // Another thread's call split it: its end is on a later line of its thread.
    if (line.find("<unfinished ...>") != std::string::npos) {
      const std::string resumed = match[1].str() + "<... " + name + " resumed>";
      while (std::getline(lines, line) && !line.starts_with(resumed)) {
      }
    }
    if (!lines || !line.ends_with("(DELAYED)")) return std::nullopt;
    return line;
  }
  return std::nullopt;
}

// `change` runs at most once, on another thread, while this one waits for the run. Whatever it
// throws ends up in `problem`. `changedInHold` tells whether the change was over before the delay
// was; if not, it may have come too late to test what was meant.
HeldRun runHeld(const fs::path& dir, const std::string& command, const Hold& hold,
                const std::function<void(pid_t)>& change) {
  // The trace has a directory of its own, so it does not turn up among the files of `dir`.
  TempDir logs;
  fs::path log = logs / "trace";
  std::vector<std::string> argv{
      "strace",
      "-f",
      "-y",
      "-o",
      log.string(),
      "-ttt",
      "-e",
      "trace=" + hold.syscalls + (hold.alsoTraced.empty() ? "" : "," + hold.alsoTraced),
      "-e",
      "inject=" + hold.syscalls + (hold.onReturn ? ":delay_exit=" : ":delay_enter=") +
          std::to_string(hold.microseconds) + ":when=" + std::to_string(hold.ordinal)};
  // -P narrows the trace to calls on these paths, so the calls counted from it are those alone.
  for (const fs::path& path : hold.paths) argv.insert(argv.end(), {"-P", path.string()});
  argv.insert(argv.end(), hold.strace.begin(), hold.strace.end());
  // After strace's options and before quilldex, so strace keeps our user and just the traced
  // command changes to another.
  argv.insert(argv.end(), hold.runAs.begin(), hold.runAs.end());
  argv.insert(argv.end(), {quilldexBinary(), command});

  HeldRun result;
  // Without this the changer would look for ever when the run ends with no call held.
  std::atomic<bool> ended{false};
  std::thread changer([&] {
    // The log may not exist yet while strace is starting; that reads as an empty trace.
    auto trace = [&] { return contentsOf(log).value_or(""); };
    auto heldNow = [&] {
      return hold.onReturn ? callHeldOnReturn(trace(), hold.ordinal, hold.syscalls)
                           : heldCall(trace(), hold.ordinal, hold.syscalls);
    };
    try {
      while (!ended) {
        if (std::optional<std::string> held = heldNow()) {
          // Set before the change, so that an exception from `change` is not taken below for a
          // hold that did not begin.
          result.held = held;
          // With -f, strace starts each line with the id of the thread that made the call.
          pid_t thread = static_cast<pid_t>(std::strtol(held->c_str(), nullptr, 10));
          change(thread);
          if (hold.onReturn) {
            // Its line stays as it is: the hold began after the time it starts with.
            timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            double over = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
            // With a delay of 200000 microseconds and a line timed 100.0, the change must be over
            // before 100.2.
            result.changedInHold = over < timeOfCall(*held, "(DELAYED)") + hold.microseconds / 1e6;
          } else {
            // A call held on entry leaves its unfinished state when it goes on, so finding it held
            // still shows that the change fell within the delay.
            result.changedInHold = heldNow().has_value();
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const std::exception& error) {
      // An exception leaving a thread's function would end the whole test program.
      result.problem = error.what();
    }
  });
  result.run = runProgram(argv, dir, hold.environment);
  ended = true;
  // Joined before `held` and `problem` are read: until then the changer may still be writing them.
  changer.join();
  result.trace = contentsOf(log).value_or("");
  if (!result.held && result.problem.empty()) {
    result.problem = "the hold never began; trace:\n" + contentsOf(log).value_or("");
  }
  return result;
}

HeldRun runHeld(const fs::path& dir, const std::string& command, const Hold& hold,
                const std::function<void()>& change) {
  return runHeld(dir, command, hold, std::function<void(pid_t)>([&](pid_t) { change(); }));
}

// A SIGKILL sent to one thread ends its whole process. strace then dies of the same signal, so the
// expected status is 128 + 9 = 137; any other means the pack got past its hold.
void killHeldPack(const fs::path& dir, const Hold& hold) {
  HeldRun killed = runHeld(dir, "-P", hold, [](pid_t thread) { ::kill(thread, SIGKILL); });
  if (!killed.held || killed.run.status != 128 + SIGKILL) {
    throw std::runtime_error("the pack was not killed in its hold, status " +
                             std::to_string(killed.run.status) + ": " + killed.problem +
                             killed.run.output + killed.run.errors);
  }
}

void killAfterTheTrade(const fs::path& dir, const std::string& command, const std::string& late) {
  const fs::path file = dir / "SHORTMSG.DAT";
  // Taken before the start, as the run may trade the names soon after it.
  const ino_t original = inodeOf(file);
  int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  require(output >= 0, "open /dev/null");
  pid_t run =
      startProgram({quilldexBinary(), command}, dir, {"QUILLDEX_LATE_MS=60000"}, output, output);
  ::close(output);
  require(run > 0, "start the run");
  try {
    // `late` goes to the old file, which has the name SHORTMSG.DAX once the names are traded, so
    // the wait comes first.
    awaitTrade(file, original);
    if (!late.empty()) postToTheOldFile(dir, late);
  } catch (...) {
    ::kill(run, SIGKILL);
    // Killed and reaped before the error goes on, so that a failed test leaves no run behind in
    // its directory.
    waitForProgram(run);
    throw;
  }
  ::kill(run, SIGKILL);
  int status = waitForProgram(run);
  // Another status means that the run ended by itself before the signal came.
  if (status != 128 + SIGKILL) {
    throw std::runtime_error("the run was not killed after its trade, status " +
                             std::to_string(status));
  }
}

// Seconds since the epoch from the first line that holds `text` and starts with a time, or -1 if
// there is none. `text` is looked for as it is, not as a pattern.
double timeOfCall(const std::string& trace, const std::string& text) {
  std::istringstream lines(trace);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    if (std::regex_search(line, match, std::regex(R"(^(?:\d+ +)?(\d+\.\d+) )"))) {
      return std::stod(match[1]);
    }
  }
  return -1;
}

// A file system that cannot be made or mounted, say for want of rights, is noted in `refusal` and
// not thrown, so a test can tell it from a failure. `mkfs` gets the image and the size as its last
// two arguments.
LoopDisk::LoopDisk(const std::vector<std::string>& mkfs, const std::string& size) {
  // Lets other users pass through to the mounted disk, which TempDir's own mode would not.
  fs::permissions(root_.path(), fs::perms(0755));
  fs::create_directory(mount);
  std::vector<std::string> make = mkfs;
  make.insert(make.end(), {image.string(), size});
  RunResult made = runProgram(make, root_.path());
  if (made.status != 0) {
    refusal = mkfs[0] + " failed: " + made.errors;
    return;
  }
  RunResult mounted =
      runProgram({"mount", "-o", "loop", image.string(), mount.string()}, root_.path());
  if (mounted.status != 0) {
    refusal = "no loop mount here: " + mounted.errors;
    return;
  }
  mounted_ = true;
}

LoopDisk::~LoopDisk() {
  // This runs before the members are destroyed, so the disk is unmounted before TempDir clears the
  // directory that holds it.
  if (mounted_) runProgram({"umount", mount.string()}, root_.path());
}

namespace {

// What a helper wrote up to the end of a line, or to its end.
std::string lineFrom(int descriptor) {
  // One byte at a time, so nothing past the newline is taken: a later call on the same descriptor
  // must find the next line whole.
  std::string line;
  char byte;
  while (::read(descriptor, &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

}  // namespace

// Waits for the helper's first line. "ready" leaves it running; "refused: " with a reason and exit
// status 77 is kept as a refusal; anything else throws. The helper gets an empty environment.
HelperProgram::HelperProgram(const std::vector<std::string>& argv)
    : name_(fs::path(argv.front()).filename().string()) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  child_ = startProgram(argv, fs::current_path(), {}, out[1]);
  ::close(out[1]);
  output_ = out[0];
  if (child_ < 0) throw std::runtime_error(name_ + " cannot be started");
  std::string first = lineFrom(output_);
  if (first == "ready") return;
  int status = waitForProgram(child_);
  // The process is reaped, so its id must not be signalled later by the destructor: the system may
  // have given it to another process.
  child_ = -1;
  if (first.starts_with("refused: ") && status == 77) {
    refusal_ = first.substr(9);
    return;
  }
  throw std::runtime_error(name_ + " failed, status " + std::to_string(status) + ": " + first);
}

HelperProgram::~HelperProgram() {
  if (child_ >= 0) {
    ::kill(child_, SIGTERM);
    // Ends a helper that was not stopped. The pipe is closed after this wait, so the helper can
    // still write its last line.
    waitForProgram(child_);
  }
  if (output_ >= 0) ::close(output_);
}

// Asks the helper to end, then reads the count from its last line: "held %d passed" takes 3 from
// "held 3 passed". The format must have one %d. A helper that refused or was already stopped
// throws std::logic_error.
int HelperProgram::stop(const char* summaryFormat) {
  if (child_ < 0) throw std::logic_error(name_ + " is not running");
  ::kill(child_, SIGTERM);
  std::string summary = lineFrom(output_);
  int status = waitForProgram(child_);
  child_ = -1;
  int count = -1;
  if (status != 0 || std::sscanf(summary.c_str(), summaryFormat, &count) != 1) {
    throw std::runtime_error(name_ + " ended with status " + std::to_string(status) + ": " +
                             summary);
  }
  return count;
}

namespace {

// Times of 100 and 500 become "-t 100-500". The paths come last, after the options.
std::vector<std::string> scannerArguments(const ScannerHold::Settings& settings) {
  std::vector<std::string> argv{
      SCANNER_HOLD_BINARY, "-t",
      std::to_string(settings.fromMs) + "-" + std::to_string(settings.toMs), "-p",
      std::to_string(settings.percent)};
  for (const fs::path& path : settings.paths) argv.push_back(path.string());
  return argv;
}

}  // namespace

ScannerHold::ScannerHold(const Settings& settings) : program_(scannerArguments(settings)) {}

int ScannerHold::stop() { return program_.stop("held %d passed"); }

// Holds the first renameat2, the call that can exchange two names in one step. An empty `window`
// leaves QUILLDEX_LATE_MS unset here.
Hold tradeHeld(int microseconds, const std::string& window) {
  Hold hold{"renameat2", 1, {}};
  hold.microseconds = microseconds;
  if (!window.empty()) hold.environment = {"QUILLDEX_LATE_MS=" + window};
  return hold;
}

// Makes in memory the change that markReadAsTheHost makes in a file, to give the bytes a test
// expects. The record at `index` must exist.
std::string markedAt(std::string records, std::size_t index) {
  records.replace(index * recordSize + 161, 2, "\xFF\xFF");
  return records;
}

ino_t inodeOf(const fs::path& path) {
  struct stat status;
  require(::stat(path.c_str(), &status) == 0, "stat " + path.string());
  return status.st_ino;
}

// Just a missing name gives an empty result; any other failure of stat throws.
std::optional<ino_t> inodeIfPresent(const fs::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return status.st_ino;
  require(errno == ENOENT, "stat " + path.string());
  return std::nullopt;
}

// For a descriptor opened earlier, which stays with its file even when the file's name changes.
// The caller closes it.
void appendTo(int descriptor, const std::string& records) {
  require(::lseek(descriptor, 0, SEEK_END) >= 0, "lseek");
  require(
      ::write(descriptor, records.data(), records.size()) == static_cast<ssize_t>(records.size()),
      "write");
}

void postToTheOldFile(const fs::path& dir, const std::string& records) {
  int old = ::open((dir / "SHORTMSG.DAX").c_str(), O_RDWR | O_CLOEXEC);
  require(old >= 0, "open SHORTMSG.DAX");
  appendTo(old, records);
  ::close(old);
}

// The name stays the same while the file behind it changes, so the inode tells of the trade. A
// failed stat counts as not yet. It gives up after 20,000 waits of a millisecond, at least 20
// seconds.
void awaitTrade(const fs::path& path, ino_t inode) {
  for (int waited = 0; waited < 20'000; ++waited) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && status.st_ino != inode) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("the names were never traded");
}

int openTheOldFile(const fs::path& file, ino_t inode, const std::string& late) {
  int descriptor = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  require(descriptor >= 0, "open " + file.string());
  struct stat reached;
  // Asks the descriptor, not the name, which may have been traded since the open. `late` is the
  // error's text when the new file was reached instead.
  require(::fstat(descriptor, &reached) == 0 && reached.st_ino == inode, late);
  return descriptor;
}

// Reaches the old file through the run's own descriptor, whatever its name is by then. Opening the
// /proc entry gives a separate descriptor with its own position, which the caller closes.
int openThroughTheRun(pid_t run, ino_t inode) {
  fs::path fds = "/proc/" + std::to_string(run) + "/fd";
  for (const auto& entry : fs::directory_iterator(fds)) {
    struct stat status;
    // An entry that cannot be examined is passed over, as the run may close descriptors while they
    // are being listed.
    if (::stat(entry.path().c_str(), &status) == 0 && status.st_ino == inode) {
      int descriptor = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
      require(descriptor >= 0, "open " + entry.path().string());
      return descriptor;
    }
  }
  throw std::runtime_error("the run has no descriptor of the old file");
}
