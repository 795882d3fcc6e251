// Power cuts, in the manner of ALICE (Pillai et al., OSDI 2014). A kill keeps
// every call a run made before it; a power cut keeps only what was made durable,
// in an order the file system chooses. Each run here is recorded with strace,
// the host's writes in the same trace, so that their order is the real one; the
// states a power cut may leave after each prefix of its calls are built under
// two models of the disk (crash_states.hpp), each is made real in a fresh
// directory, and there the next two packs must end normally, with every message
// of the board once, in its order, every post the host had synced once, no
// deleted record back, no mark the host had synced undone, no garbled record,
// and nothing left that blocks a later run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "crash_journal.hpp"
#include "crash_record.hpp"
#include "crash_states.hpp"
#include "harness.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using crash::Model;

// 450 records, every third deleted: the new file holds 300 and the notice,
// 49,063 bytes, so that a post appended to it ends at 49,226, past the page
// that ends at 49,152.
const std::string board = mailboxOf(450);
const std::string postedInThePass = record("posted during the pass", 5);
const std::string postedAfterTheTrade = record("posted after the trade", 6);
const std::string postedLate = record("posted late, into the old file", 7);
constexpr std::size_t markedRecord = 3;  // "message 3", live

// The distinct states checked at most, for each run and model; more are sampled.
constexpr std::size_t mostStates = 300;
constexpr std::uint64_t seed = 20140806;
constexpr int checksAtOnce = 6;

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::string post(const std::string& records) { return "post " + hexOf(records) + " 1"; }
std::string append(const std::string& records) { return "append " + hexOf(records) + " 1"; }
std::string mark(std::size_t index) { return "mark " + std::to_string(index) + " 1"; }

// When the host acts: while the held call is held, or once the trade returned.
enum class When { heldCall, traded };

struct HostAct {
  When when;
  std::vector<std::string> commands;  // tests/crash_host.c's
};

struct TracedRun {
  const char* id;
  const char* what;
  std::string command;
  std::string held;  // the call strace holds for 300 ms, or none
  std::vector<HostAct> host;
  bool afterAKill = false;  // recorded: the next run after a kill in the window
  std::string refused{};    // a call refused with EINVAL, as a file system without it does
};

const TracedRun runs[] = {
    {"PlainPack", "a plain pack", "-P", "", {}},
    {"Rebuild", "a rebuild", "-R", "", {}},
    // The host's writes come after the pass read the file: they are carried.
    {"HostPostsAndMarksInThePassAndPostsAfterTheTrade",
     "a host that posts and marks during the pass and posts after the trade",
     "-P",
     "fchmod",
     {{When::heldCall, {post(postedInThePass), mark(markedRecord)}},
      {When::traded, {post(postedAfterTheTrade)}}}},
    // Its open looks the name up while the trade is held and returns after it.
    {"LatePostInTheWindow",
     "a late post in the window",
     "-P",
     "renameat2",
     {{When::heldCall, {"open", append(postedLate), "close"}}}},
    {"NextRunAfterAKillInTheWindow",
     "the next run after a SIGKILL in the window",
     "-P",
     "",
     {},
     true},
    // Where names cannot be exchanged, the old file's second name is made
    // while the host's open finds the old file by its first.
    {"LatePostWhereNamesCannotBeExchanged",
     "a late post where names cannot be exchanged",
     "-P",
     "linkat",
     {{When::heldCall, {"open", append(postedLate), "close"}}},
     false,
     "renameat2"},
};

// What strace writes, read as it grows.
class TraceWatch {
 public:
  explicit TraceWatch(fs::path log) : log_(std::move(log)) {}
  void refresh() { text_ = contentsOf(log_).value_or(""); }
  // A call of that name has begun and not returned.
  bool holds(const std::string& call) const {
    std::size_t at = text_.rfind(" " + call + "(");
    if (at == std::string::npos) return false;
    std::string line = text_.substr(at, text_.find('\n', at) - at);
    return line.find(") = ") == std::string::npos &&
           text_.find("<... " + call + " resumed>", at) == std::string::npos;
  }
  bool returnedZero(const std::string& call) const {
    std::istringstream lines(text_);
    for (std::string line; std::getline(lines, line);) {
      bool of = line.find(" " + call + "(") != std::string::npos ||
                line.find("<... " + call + " resumed>") != std::string::npos;
      if (of && line.ends_with(") = 0")) return true;
    }
    return false;
  }

 private:
  fs::path log_;
  std::string text_;
};

// The calls of the file layer, and what tells the descriptors apart.
const std::string tracedCalls =
    "openat,open,creat,openat2,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,pwritev2,"
    "lseek,ftruncate,truncate,fallocate,fsync,fdatasync,syncfs,sync,sync_file_range,rename,"
    "renameat,renameat2,link,linkat,unlink,unlinkat,utimensat,fchmod,fchmodat,newfstatat,fstat,"
    "statx,clone,clone3,fork,vfork";

unsigned umaskOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:"))
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

std::string readLine(int descriptor, std::chrono::milliseconds most) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, 10) != 1) continue;
    char byte;
    if (::read(descriptor, &byte, 1) != 1) break;
    if (byte == '\n') return line;
    line += byte;
  }
  return "no answer: " + line;
}

struct Recorded {
  RunResult run;
  std::string trace;
  std::string problem;
};

// Runs the utility with `command` in `dir` under strace, beside tests/crash_host
// doing what `host` says when it says it.
Recorded recordRun(const fs::path& dir, const TracedRun& run) {
  TempDir logs;
  fs::path log = logs / "trace";
  std::vector<std::string> argv{"strace", "-f",         "-ttt", "-y",
                                "-xx",    "-v",         "-s",   "16777216",
                                "-o",     log.string(), "-e",   "trace=" + tracedCalls};
  if (!run.held.empty()) {
    argv.insert(argv.end(), {"-e", "inject=" + run.held + ":delay_enter=300000:when=1"});
  }
  if (!run.refused.empty())
    argv.insert(argv.end(), {"-e", "inject=" + run.refused + ":error=EINVAL"});
  argv.insert(argv.end(), {CRASH_HOST_BINARY, "100", "101", quilldexBinary(), run.command});
  int commands[2], replies[2];
  require(::pipe2(commands, O_CLOEXEC) == 0 && ::pipe2(replies, O_CLOEXEC) == 0, "pipe");
  // Far from the numbers they take in the host, so that no dup2 overwrites them.
  int theirCommands = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 200);
  int theirReplies = ::fcntl(replies[1], F_DUPFD_CLOEXEC, 200);
  ::close(commands[0]);
  ::close(replies[1]);
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // LeakSanitizer, in a sanitized build, stops the world with ptrace at
    // exit, which a process that strace follows cannot: its leak check is left
    // to the other tests.
    if (std::string_view(*entry).starts_with("ASAN_OPTIONS=")) continue;
    settings.push_back(*entry);
  }
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                     (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0");
  settings.push_back(run.host.empty() ? "QUILLDEX_LATE_MS=200" : "QUILLDEX_LATE_MS=300");
  int output = ::open((logs / "output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int errors = ::open((logs / "errors").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_t child = startProgramPassing(argv, dir, settings, output, errors,
                                    {{theirCommands, 100}, {theirReplies, 101}});
  ::close(theirCommands);
  ::close(theirReplies);
  ::close(output);
  ::close(errors);
  Recorded recorded;
  TraceWatch watch(log);
  for (const HostAct& act : run.host) {
    auto until = std::chrono::steady_clock::now() + 30s;
    bool came = false;
    for (; !came && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      watch.refresh();
      came = act.when == When::heldCall ? watch.holds(run.held) : watch.returnedZero("renameat2");
    }
    if (!came) recorded.problem += "the moment for " + act.commands.front() + " never came; ";
    for (const std::string& command : act.commands) {
      std::string line = command + "\n";
      require(::write(commands[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()),
              "write to the host");
      std::string reply = readLine(replies[0], 30s);
      if (reply != "ok") recorded.problem += command.substr(0, 6) + ": " + reply + "; ";
    }
  }
  ::close(commands[1]);
  recorded.run.status = child < 0 ? 127 : waitForProgram(child);
  ::close(replies[0]);
  recorded.run.output = readFile(logs / "output");
  recorded.run.errors = readFile(logs / "errors");
  recorded.trace = readFile(log);
  return recorded;
}

// What the checks of a state hold it to.
struct Expectation {
  bool rebuild = false;
  struct Post {
    std::string record;
    std::size_t syncedBy;  // the operation whose return made it durable; 0: before the run
  };
  std::vector<Post> posts;
  struct Mark {
    std::size_t record;
    std::size_t syncedBy;
  };
  std::vector<Mark> marks;
};

constexpr std::size_t never = static_cast<std::size_t>(-1);

// The host's fsync after its write `op`, by the index it has among the operations.
std::size_t syncAfter(const crash::Recording& recording, std::size_t op) {
  for (std::size_t later = op + 1; later < recording.ops.size(); ++later) {
    const crash::Op& each = recording.ops[later];
    if (each.process == recording.host && each.kind == crash::OpKind::syncFile &&
        each.file == recording.ops[op].file) {
      return later + 1;  // durable in the prefixes that hold it
    }
  }
  return never;
}

Expectation expectationOf(const TracedRun& run, const crash::Recording& recording) {
  Expectation expected;
  expected.rebuild = run.command == "-R";
  if (run.afterAKill) expected.posts.push_back({postedLate, 0});
  for (std::size_t op = 0; op < recording.ops.size(); ++op) {
    const crash::Op& each = recording.ops[op];
    if (each.process != recording.host || each.kind != crash::OpKind::write) continue;
    for (const std::string& posted : {postedInThePass, postedAfterTheTrade, postedLate}) {
      if (each.bytes == posted) expected.posts.push_back({posted, syncAfter(recording, op)});
    }
    if (each.bytes == "\xFF\xFF" &&
        (each.offset - 161) % static_cast<std::int64_t>(recordSize) == 0) {
      expected.marks.push_back(
          {static_cast<std::size_t>(each.offset) / recordSize, syncAfter(recording, op)});
    }
  }
  return expected;
}

bool isDeletedRecord(const std::string& record) { return record.substr(161) == "\xFF\xFF"; }

// Records of zeros on the grid of the state's SHORTMSG.DAT and SHORTMSG.DAX:
// the host's own posts that the power cut kept the size of but not the data,
// before any next run.
std::size_t hostsZerosIn(const crash::Tree& tree) {
  std::size_t zeros = 0;
  for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.DAX"}) {
    auto found = tree.names.find(name);
    if (found == tree.names.end()) continue;
    const std::string& bytes = tree.files[static_cast<std::size_t>(found->second)].bytes;
    for (std::size_t at = 0; at + recordSize <= bytes.size(); at += recordSize) {
      zeros += bytes.compare(at, recordSize, std::string(recordSize, '\0')) == 0;
    }
  }
  return zeros;
}

// What is wrong with SHORTMSG.DAT after the next runs from a state cut after
// `cut` operations; each problem starts with its kind, up to a colon.
std::vector<std::string> problemsWith(const std::string& file, const Expectation& expected,
                                      std::size_t cut, std::size_t hostsZeros) {
  std::vector<std::string> problems;
  if (file.size() % recordSize != 0) {
    problems.push_back("a partial record at the end: SHORTMSG.DAT holds " +
                       std::to_string(file.size()) + " bytes");
  }
  std::map<std::string, std::size_t> boardRecords;
  for (std::size_t index = 0; index * recordSize < board.size(); ++index) {
    boardRecords[board.substr(index * recordSize, 161)] = index;
  }
  std::vector<std::size_t> found;
  std::vector<int> posts(expected.posts.size(), 0);
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    std::string one = file.substr(at, recordSize);
    if (isNotice(one, true) || isNotice(one, false)) continue;
    if (one == std::string(recordSize, '\0')) {
      // A post of the host's whose size the power cut kept and not its data:
      // a live record (to user 0) that a pack keeps as it keeps every one.
      if (hostsZeros > 0) {
        --hostsZeros;
        continue;
      }
      problems.push_back("a record of zeros: at byte " + std::to_string(at));
      continue;
    }
    // A record marked deleted is no message: where a next run failed, the
    // file was not packed.
    if (isDeletedRecord(one)) continue;
    auto known = boardRecords.find(one.substr(0, 161));
    if (known != boardRecords.end()) {
      if (isDeletedRecord(board.substr(known->second * recordSize, recordSize))) {
        problems.push_back("a deleted record back: message " + std::to_string(known->second));
      }
      found.push_back(known->second);
      continue;
    }
    bool posted = false;
    for (std::size_t each = 0; each < expected.posts.size(); ++each) {
      if (one.substr(0, 161) == expected.posts[each].record.substr(0, 161)) {
        ++posts[each];
        posted = true;
      }
    }
    if (!posted) {
      problems.push_back("a record that is no message, post or notice: at byte " +
                         std::to_string(at));
    }
  }
  for (std::size_t each = 1; each < found.size(); ++each) {
    if (found[each] <= found[each - 1]) {
      problems.push_back("the board's records not once each in their order: message " +
                         std::to_string(found[each]) + " after message " +
                         std::to_string(found[each - 1]));
      break;
    }
  }
  auto markOf = [&](std::size_t index) -> const Expectation::Mark* {
    for (const Expectation::Mark& mark : expected.marks) {
      if (mark.record == index) return &mark;
    }
    return nullptr;
  };
  std::size_t live = 0, missing = 0;
  std::string firstMissing;
  for (std::size_t index = 0; index * recordSize < board.size(); ++index) {
    if (isDeletedRecord(board.substr(index * recordSize, recordSize))) continue;
    ++live;
    bool there = std::find(found.begin(), found.end(), index) != found.end();
    const Expectation::Mark* marked = markOf(index);
    if (there && marked && marked->syncedBy <= cut) {
      problems.push_back("a synced mark undone: message " + std::to_string(index));
    }
    if (!there && !marked && missing++ == 0) firstMissing = std::to_string(index);
  }
  if (expected.rebuild && missing > 0 && missing < live) {
    problems.push_back("the board's records partly there after a rebuild: " +
                       std::to_string(live - missing) + " of " + std::to_string(live));
  } else if (!expected.rebuild && missing > 0) {
    problems.push_back("a record of the board lost: " + std::to_string(missing) +
                       ", the first message " + firstMissing);
  }
  for (std::size_t each = 0; each < expected.posts.size(); ++each) {
    if (posts[each] > 1)
      problems.push_back("a post twice: " + std::to_string(posts[each]) + " times");
    if (posts[each] == 0 && expected.posts[each].syncedBy <= cut) {
      problems.push_back("a synced post lost: " + expected.posts[each].record.substr(1, 30));
    }
  }
  return problems;
}

// The failure a run reported, or how else it ended.
std::string endOf(const RunResult& run) {
  for (const FailureMessage& message : failureMessages) {
    if (endsWithReport(run.output, message.text)) {
      return std::string(message.text) + ", status " + std::to_string(run.status);
    }
  }
  return "no Exit Normal, status " + std::to_string(run.status);
}

// Makes `tree` real in `dir`: names, links, bytes, modes and times, and the
// journal's identities mapped to the files made (crash_journal.hpp).
void makeReal(const fs::path& dir, const crash::Tree& tree, const crash::Recording& recording) {
  std::map<int, std::vector<std::string>> namesOf;
  for (const auto& [name, file] : tree.names) namesOf[file].push_back(name);
  std::map<int, crash::MadeIdentity> made;
  auto setTime = [&](const fs::path& path, const crash::File& file) {
    const timespec times[2] = {{file.seconds, file.nanoseconds}, {file.seconds, file.nanoseconds}};
    require(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat");
  };
  auto makeFile = [&](int index, const std::string& bytes) {
    const crash::File& file = tree.files[static_cast<std::size_t>(index)];
    const std::vector<std::string>& names = namesOf[index];
    fs::path first = dir / names.front();
    writeFile(first, bytes);
    require(::chmod(first.c_str(), file.mode) == 0, "chmod");
    for (std::size_t other = 1; other < names.size(); ++other) {
      fs::create_hard_link(first, dir / names[other]);
    }
    setTime(first, file);
  };
  int journal = -1;
  for (const auto& [index, names] : namesOf) {
    if (std::find(names.begin(), names.end(), "SHORTMSG.DAJ") != names.end()) {
      journal = index;
      continue;
    }
    makeFile(index, tree.files[static_cast<std::size_t>(index)].bytes);
    fs::path path = dir / names.front();
    struct statx status;
    require(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                    &status) == 0,
            "statx");
    crash::MadeIdentity identity{::makedev(status.stx_dev_major, status.stx_dev_minor),
                                 status.stx_ino};
    if (status.stx_mask & STATX_BTIME) {
      identity.birthSeconds = status.stx_btime.tv_sec;
      identity.birthNanoseconds = status.stx_btime.tv_nsec;
      identity.flags |= 1;
    }
    withFixtureDescriptors([&] {
      int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int generation = 0;
      if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0) {
        identity.generation = static_cast<std::uint32_t>(generation);
        identity.flags |= 2;
      }
      if (descriptor >= 0) ::close(descriptor);
    });
    identity.owner = status.stx_uid;
    identity.changeSeconds = status.stx_ctime.tv_sec;
    identity.changeNanoseconds = status.stx_ctime.tv_nsec;
    made[index] = identity;
  }
  if (journal < 0) return;
  // The file a frame names is the one that had the number when the frame was
  // written: a number is given again once its file is gone.
  auto writtenAt = [&](std::size_t frameAt) {
    std::ptrdiff_t written = -1;
    for (std::size_t op = 0; op < recording.ops.size(); ++op) {
      const crash::Op& each = recording.ops[op];
      auto at = static_cast<std::int64_t>(frameAt);
      if (each.kind == crash::OpKind::write && each.file == journal && each.offset <= at &&
          at < each.offset + static_cast<std::int64_t>(each.bytes.size())) {
        written = static_cast<std::ptrdiff_t>(op);
      }
    }
    return written;
  };
  auto lookup = [&](const crash::Identity& recorded,
                    std::size_t frameAt) -> std::optional<crash::Mapped> {
    std::ptrdiff_t written = writtenAt(frameAt);
    int named = -1;
    for (std::size_t file = 0; file < recording.identities.size(); ++file) {
      if (recording.identities[file] == recorded && recording.madeAt[file] <= written &&
          (named < 0 ||
           recording.madeAt[file] > recording.madeAt[static_cast<std::size_t>(named)])) {
        named = static_cast<int>(file);
      }
    }
    if (auto found = made.find(named); found != made.end())
      return crash::Mapped{found->second, true};
    for (const auto& [file, identity] : made) {
      if (recording.identities[static_cast<std::size_t>(file)] == recorded) {
        return crash::Mapped{identity, false};
      }
    }
    return std::nullopt;
  };
  makeFile(journal, crash::withMappedIdentities(tree.files[static_cast<std::size_t>(journal)].bytes,
                                                lookup));
}

// A fresh directory for a state, in /dev/shm where that is a tmpfs: the states
// are many, and there the next runs' syncs cost nothing.
class StateDir {
 public:
  StateDir() {
    struct statfs status;
    fs::path base = ::statfs("/dev/shm", &status) == 0 && status.f_type == TMPFS_MAGIC
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    std::string pattern = (base / "quilldex-crash-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~StateDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The problems of one state: the next two packs there, and what they leave.
std::vector<std::string> checkState(const crash::CrashState& state,
                                    const crash::Recording& recording,
                                    const Expectation& expected) {
  StateDir dir;
  makeReal(dir.path(), state.tree, recording);
  std::vector<std::string> problems;
  for (int next = 1; next <= 2; ++next) {
    RunResult run = runQuilldex({"-P"}, dir.path(), {"QUILLDEX_LATE_MS=0"});
    if (run.status != 0 || !run.output.ends_with(exitNormal)) {
      problems.push_back("next run " + std::to_string(next) + ": " + endOf(run) + ": " +
                         withPathAs(run.errors, dir.path(), "DIR"));
    }
  }
  std::optional<std::string> file = contentsOf(dir.path() / "SHORTMSG.DAT");
  if (!file) return {"SHORTMSG.DAT gone"};
  for (std::string& problem : problemsWith(*file, expected, state.cut, hostsZerosIn(state.tree)))
    problems.push_back(problem);
  std::vector<std::string> left = namesIn(dir.path());
  if (problems.empty() && left != namesAfterARun) {
    std::string names;
    for (const std::string& name : left) names += " " + name;
    problems.push_back("left behind after the second run:" + names);
  }
  return problems;
}

std::string kindOf(const std::string& problem) {
  std::size_t colon = problem.find(": ");
  if (problem.starts_with("next run")) colon = problem.find(": ", colon + 2);
  return problem.substr(0, colon);
}

// The names of a state, with the bytes each leads to.
std::string shownNames(const crash::Tree& tree) {
  std::string shown;
  for (const auto& [name, file] : tree.names) {
    shown += " " + name + " (" + std::to_string(file) + ") " +
             std::to_string(tree.files[static_cast<std::size_t>(file)].bytes.size());
  }
  return shown;
}

// Checks every state on threads of their own; returns a report of the failures
// by kind, empty when none failed.
std::string checkStates(const TracedRun& run, Model model, const crash::StateSet& set,
                        const crash::Recording& recording, const Expectation& expected) {
  std::vector<std::vector<std::string>> problems(set.states.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < checksAtOnce; ++thread) {
    threads.emplace_back([&] {
      for (std::size_t state = next++; state < set.states.size(); state = next++) {
        try {
          problems[state] = checkState(set.states[state], recording, expected);
        } catch (const std::exception& error) {
          problems[state] = {std::string("the check failed: ") + error.what()};
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  struct Kind {
    std::size_t states = 0;
    std::string example;
  };
  std::map<std::string, Kind> kinds;
  std::size_t failed = 0;
  // Where set, each failing state is appended there, a line each, so that two
  // builds' failures can be compared.
  const char* list = std::getenv("QUILLDEX_CRASH_LIST");
  std::ofstream listed;
  if (list != nullptr) listed.open(list, std::ios::app);
  for (std::size_t state = 0; state < set.states.size(); ++state) {
    if (problems[state].empty()) continue;
    ++failed;
    std::map<std::string, bool> counted;
    for (const std::string& problem : problems[state]) {
      std::string kind = kindOf(problem);
      if (listed) {
        listed << run.id << '\t' << nameOf(model) << '\t' << kind << '\t'
               << set.states[state].description << '\t' << replacedAll(problem, "\n", " ") << '\n';
      }
      if (counted[kind]) continue;
      counted[kind] = true;
      Kind& each = kinds[kind];
      if (each.states++ == 0) {
        each.example = set.states[state].description +
                       "\n      the state:" + shownNames(set.states[state].tree) + "\n      " +
                       problem;
      }
    }
  }
  std::ostringstream report;
  report << run.what << ", " << nameOf(model) << ": " << set.states.size() << " states checked ("
         << set.distinct << " distinct of " << set.candidates << " made over " << set.cuts
         << " prefixes" << (set.distinct > set.states.size() ? ", a sample" : "") << "), " << failed
         << " failed\n";
  std::cout << report.str();
  if (failed == 0) return "";
  for (const auto& [kind, each] : kinds) {
    report << "  " << each.states << " states: " << kind << "\n    for instance " << each.example
           << "\n";
  }
  return report.str();
}

template <typename T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string frame(std::uint32_t kind, const std::string& payload) {
  std::string bytes;
  put(bytes, kind);
  put(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes += payload;
  put(bytes, crash::checksumOf(bytes));
  return bytes;
}

template <typename T>
T at(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

// The coming forms of the journal, as the next run will read them: the opened
// entry's and the new file's identity blocks, the quiet entry's change time of
// the old file; an entry after a torn one stays as it was.
TEST(CrashJournal, IdentitiesOfTheComingFormsAreMapped) {
  auto block = [](std::uint64_t inode) {
    std::string bytes;
    put(bytes, std::uint64_t{2049});
    put(bytes, inode);
    put(bytes, std::int64_t{1000});  // birth time
    put(bytes, std::uint32_t{5});
    put(bytes, std::uint32_t{77});  // generation
    put(bytes, std::uint32_t{3});
    put(bytes, std::uint32_t{0});  // owner
    return bytes;
  };
  std::string quiet;
  put(quiet, std::int64_t{163});
  put(quiet, std::int64_t{1});
  put(quiet, std::int64_t{2});
  std::string opened = block(11);
  put(opened, std::int64_t{163});
  std::string torn = frame(2, block(12));
  torn[20] ^= 1;
  const std::string journal = "quilldex journal" + frame(7, opened) + frame(2, block(12)) +
                              frame(5, quiet) + torn + frame(2, block(11));
  crash::MadeIdentity old{64768, 901, 2000, 6, 88, 3, 1000, 3000, 4};
  auto lookup = [&](const crash::Identity& recorded, std::size_t) -> std::optional<crash::Mapped> {
    if (recorded == crash::Identity{2049, 11}) return crash::Mapped{old, true};
    return std::nullopt;  // the new file, gone
  };
  std::string mapped = crash::withMappedIdentities(journal, lookup);
  ASSERT_EQ(mapped.size(), journal.size());
  std::size_t first = 16, second = first + 12 + 48, third = second + 12 + 40,
              fourth = third + 12 + 24;
  EXPECT_EQ(at<std::uint64_t>(mapped, first + 8), 64768u);
  EXPECT_EQ(at<std::uint64_t>(mapped, first + 16), 901u);
  EXPECT_EQ(at<std::int64_t>(mapped, first + 24), 2000);
  EXPECT_EQ(at<std::uint32_t>(mapped, first + 36), 88u);
  EXPECT_EQ(at<std::uint32_t>(mapped, first + 44), 1000u);
  EXPECT_EQ(at<std::int64_t>(mapped, first + 48), 163);
  EXPECT_NE(at<std::uint64_t>(mapped, second + 16), 12u) << "a file the state lacks";
  EXPECT_EQ(at<std::int64_t>(mapped, third + 8), 163);
  EXPECT_EQ(at<std::int64_t>(mapped, third + 16), 3000);
  EXPECT_EQ(at<std::int64_t>(mapped, third + 24), 4);
  EXPECT_EQ(mapped.substr(fourth), journal.substr(fourth));
  for (std::size_t entry : {first, second, third}) {
    std::uint32_t length = at<std::uint32_t>(mapped, entry + 4);
    EXPECT_EQ(at<std::uint32_t>(mapped, entry + 8 + length),
              crash::checksumOf(mapped.substr(entry, 8 + length)))
        << "the entry at " << entry;
  }
}

namespace {

void PrintTo(const TracedRun& run, std::ostream* out) { *out << run.what; }

class PowerCut : public testing::TestWithParam<TracedRun> {};

// Every state a power cut may leave in the run, under each model, from the one
// before the run to the one after its last call.
TEST_P(PowerCut, NextRunsEndNormallyWithEveryMessageOnce) {
  REQUIRE_STRACE();
  const TracedRun& run = GetParam();
  DataDir data(board);
  // What a SIGKILL in the window leaves, with a late writer's post in the old file.
  if (run.afterAKill) killAfterTheTrade(data.here, "-P", postedLate);
  crash::Snapshot before = crash::snapshotOf(data.here);
  Recorded recorded = recordRun(data.here, run);
  ASSERT_EQ(recorded.problem, "");
  ASSERT_EQ(recorded.run.status, 0) << recorded.run.output << recorded.run.errors;
  ASSERT_TRUE(recorded.run.output.ends_with(exitNormal)) << recorded.run.output;
  crash::Snapshot after = crash::snapshotOf(data.here);
  crash::Recording recording =
      crash::recordingOf(recorded.trace, data.here, before, umaskOfThisProcess());
  crash::learnIdentities(recording, after);
  // The model follows the run: replayed whole, it is the directory the run left.
  for (const std::string& problem : recording.problems) ADD_FAILURE() << problem;
  ASSERT_EQ(crash::differences(recording.after, after.tree), "");
  Expectation expected = expectationOf(run, recording);
  std::size_t posts = run.afterAKill ? 1 : 0, marks = 0;
  for (const HostAct& act : run.host) {
    for (const std::string& command : act.commands) {
      posts += command.starts_with("post") || command.starts_with("append");
      marks += command.starts_with("mark");
    }
  }
  ASSERT_EQ(expected.posts.size(), posts);
  ASSERT_EQ(expected.marks.size(), marks);
  for (Model model : {Model::strict, Model::ext4}) {
    crash::StateSet set = crash::crashStates(recording, model, mostStates, seed);
    std::string report = checkStates(run, model, set, recording, expected);
    if (!report.empty()) ADD_FAILURE() << report;
  }
}

INSTANTIATE_TEST_SUITE_P(EachRun, PowerCut, testing::ValuesIn(runs),
                         [](const testing::TestParamInfo<TracedRun>& info) {
                           return info.param.id;
                         });

}  // namespace
