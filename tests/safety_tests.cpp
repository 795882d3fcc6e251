// Runs of the built utility that are stopped for real: killed, asked to stop or
// failed at every file-system call, on a full or read-only disk, and against links
// planted as the work file. Whatever stops a run, no short message is lost or
// damaged, and the next run finishes what it left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace {

const std::string restoredLine =
    "\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run\r\n";

// The files a run starts from; an absent file has no value.
struct Start {
  const char* what;
  std::optional<std::string> shortMessages;
  std::optional<std::string> workFile;
};

// The records that must survive: those of SHORTMSG.DAT, or of an orphaned work file.
const std::string& recordsOf(const Start& start) {
  return start.shortMessages ? *start.shortMessages : *start.workFile;
}

void seed(const fs::path& dir, const Start& start) {
  writeFile(dir / "STATUS.DAT", statusFile(""));
  if (start.shortMessages) writeFile(dir / "SHORTMSG.DAT", *start.shortMessages);
  if (start.workFile) writeFile(dir / "SHORTMSG.DAX", *start.workFile);
}

const std::vector<Start>& smallStarts() {
  static const std::vector<Start> starts = {
      {"plain", mailboxOf(7), std::nullopt},
      {"stale work file", mailboxOf(7), std::string(500, 'w')},
      {"orphaned work file", std::nullopt, mailboxOf(7)},
  };
  return starts;
}

// The renames a run completes before its new file bears the name: the restore
// of an orphan, then the trade of names.
int renamesToTrade(const Start& start) { return start.shortMessages ? 1 : 2; }

// What is left of a run's own files once it traded names.
enum class AfterTrade {
  both,     // the old file under the work file's name, and the journal: a stop or a
            // failure before the old file went, or a run that left them to the next
  journal,  // a stop between the old file's removal and the journal's
  none,     // a normal end, or a stop after the journal's removal
};

// What a stopped run must have left, by the renames it completed: the start as it
// was, then the restored orphan, then the complete new file, with what `after`
// says of the old file and the journal.
std::string problemWithStoppedState(const fs::path& dir, const Start& start, bool pack, int renames,
                                    AfterTrade after = AfterTrade::none) {
  std::optional<std::string> file = contentsOf(dir / "SHORTMSG.DAT");
  int stage = renames + (start.shortMessages ? 1 : 0);
  if (stage == 0) {
    if (file) return "SHORTMSG.DAT appeared before the restore";
    if (contentsOf(dir / "SHORTMSG.DAX") != start.workFile) return "the orphaned work file changed";
    return "";
  }
  if (!file) return "SHORTMSG.DAT is missing";
  if (stage == 1 && *file != recordsOf(start)) return "SHORTMSG.DAT is not the old file";
  if (stage == 2) {
    if (!isCompleteNewFile(*file, recordsOf(start), pack)) {
      return "SHORTMSG.DAT is not the complete new file";
    }
    std::optional<std::string> old = contentsOf(dir / "SHORTMSG.DAX");
    bool journal = present(dir / "SHORTMSG.DAJ");
    if (after == AfterTrade::both && old != recordsOf(start)) {
      return "SHORTMSG.DAX is not the old file";
    }
    if (after != AfterTrade::both && old) return "the old file was left";
    if (after != AfterTrade::none && !journal) return "no journal for the next run";
    if (after == AfterTrade::none && journal) return "the journal was left";
  }
  return "";
}

// The runs that step over the calls: no watch window after the trade, whose
// wait would only lengthen each of them; the carry's own calls remain.
const std::vector<std::string> stepping{"QUILLDEX_LATE_MS=0"};

// What a next run says of the work file an earlier run left.
std::string interruptedNote(const fs::path& dir, const std::string& what) {
  return "quilldex: " + (dir / "SHORTMSG.DAX").string() + ": an earlier run was interrupted " +
         what + "\n";
}
const std::string beforeTheTrade =
    "before it put its new file in place; its work file was removed, and SHORTMSG.DAT is as that "
    "run found it";
const std::string afterTheTrade =
    "after it put its new file in place; what its old file held that SHORTMSG.DAT lacked was "
    "carried over, and the old file removed";
const std::string noJournal =
    "and left this work file, which was removed; SHORTMSG.DAT is as that run found it";

// How far a stopped run got.
struct Reached {
  bool traded = false;  // its new file bore the name
  bool left = false;    // it ended normally, but left its old file and journal, and said so
};

// One more normal pack after a stopped run first finishes what that run left:
// before the trade its work file and journal are removed, after it the old
// file is carried from and removed with the journal, each with its note; a
// journal whose old file is gone already, or of a run that said why it left
// them, goes without one. Then it packs and leaves the new file alone:
// SHORTMSG.DAT holds every live record once, the stopped run's notice where it
// traded, then its own, and no deleted record comes back.
std::string problemWithNextRun(const fs::path& dir, const Start& start, bool pack,
                               const Reached& reached) {
  std::optional<std::string> file = contentsOf(dir / "SHORTMSG.DAT");
  std::optional<std::string> work = contentsOf(dir / "SHORTMSG.DAX");
  bool journal = present(dir / "SHORTMSG.DAJ");
  bool restores = !file && work && !work->empty();
  std::string note;
  if (reached.traded && journal && work && !reached.left) {
    note = interruptedNote(dir, afterTheTrade);
  } else if (!reached.traded && work && !restores) {
    note = interruptedNote(dir, journal ? beforeTheTrade : noJournal);
  }
  std::string source = restores ? *work : file.value_or("");
  RunResult next = runQuilldex({"-P"}, dir, stepping);
  if (next.status != 0) return "the next run failed: " + next.output + next.errors;
  if (next.output != banner() + (restores ? restoredLine : "") +
                         countLine("-P", source.size() / recordSize) + exitNormal) {
    return "the next run said: " + next.output;
  }
  if (next.errors != note) {
    return "the next run noted: \"" + next.errors + "\", not \"" + note + "\"";
  }
  std::string kept = reached.traded && !pack ? "" : liveRecords(recordsOf(start));
  std::size_t notices = reached.traded ? 2 : 1;
  std::optional<std::string> after = contentsOf(dir / "SHORTMSG.DAT");
  if (!after || after->size() != kept.size() + notices * recordSize || !after->starts_with(kept)) {
    return "the next run did not keep every live record once";
  }
  if (reached.traded && !isNotice(after->substr(kept.size(), recordSize), pack)) {
    return "the next run lost the stopped run's notice";
  }
  if (!isNotice(after->substr(after->size() - recordSize), true)) return "no notice of its own";
  if (namesIn(dir) != namesAfterARun) return "the next run left other names";
  return "";
}

// How a call's failure must end the run.
enum class Role {
  reported,  // with the report of the mapped message
  ignored,   // not at all: the run completes
  probe,     // an lstat, made both to check a name before the no-replace rename
             // (ignored, since the rename checks again) and to check that a file
             // exists or to match its letter case (reported)
};

struct Call {
  std::string syscall;
  int ordinal = 0;  // 1-based among the traced calls of this syscall
  Role role = Role::reported;
  bool creates = false;            // a full disk here is "Too many files"
  bool stores = false;             // a full disk here is "Disk full"
  bool syncsDirectory = false;     // the fsync of a directory after a rename
  bool renamesNoReplace = false;   // a rename that must not replace an existing name
  bool exchanges = false;          // the replacement, by trading names
  bool leases = false;             // the read lease on the short-message file
  bool locks = false;              // the lock that keeps a second run out
  int renamesBefore = 0;           // renames completed before this call
  bool oldFileGoneBefore = false;  // the old file removed, after the trade
  bool journalGoneBefore = false;  // the journal removed, at the run's end
  bool aboutTheLease = false;      // a lease taken, looked at or released, or its signal set
  bool pastLastStopLook = false;   // after the run's last look for a stop before the trade
  std::string line;
};

// The calls of a traced run that concern the data files and their directory.
std::vector<Call> callsIn(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::string, int> ordinals;
  std::set<long> directories;  // held, searched or listed; closed unchecked
  std::set<long> signalSet;    // descriptors whose break signal was set once
  std::set<long> writable;     // files whose close can lose output
  long journal = -1;
  int renames = 0;
  bool exchanged = false;
  bool oldFileGone = false;
  bool journalGone = false;
  const std::regex shape(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+|\?))");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, shape)) continue;
    Call call;
    call.syscall = match[1];
    call.line = line;
    std::string arguments = match[2];
    long result = match[3] == "?" ? -1 : std::stol(match[3]);
    call.ordinal = ++ordinals[call.syscall];
    call.renamesBefore = renames;
    call.oldFileGoneBefore = oldFileGone;
    call.journalGoneBefore = journalGone;
    std::string first = arguments.substr(0, arguments.find(','));
    long descriptor = !first.empty() && std::isdigit(first[0]) ? std::stol(first) : -1;
    auto has = [&](const char* flag) { return arguments.find(flag) != std::string::npos; };
    const std::string& name = call.syscall;
    if (name == "openat" && has("O_DIRECTORY")) {
      directories.insert(result);
    } else if (name == "openat") {
      call.creates = has("O_CREAT");
      if (has("O_RDWR") || has("O_WRONLY")) writable.insert(result);
      if (call.creates && has("SHORTMSG.DAJ")) journal = result;
    } else if ((name == "fchmod" || name == "fchown") && descriptor == journal) {
      call.role = Role::ignored;  // the journal as open as the file read: a hint
    } else if (name == "close") {
      call.stores = writable.erase(descriptor) > 0;
      if (directories.erase(descriptor) > 0) call.role = Role::ignored;
    } else if (name == "newfstatat" && has("AT_SYMLINK_NOFOLLOW")) {
      call.role = Role::probe;
    } else if ((name == "fsync" && directories.contains(descriptor)) || name == "syncfs") {
      call.syncsDirectory = true;
      call.stores = true;
    } else if (name == "flock") {
      call.locks = true;
    } else if (name == "fcntl" && has("F_SETLEASE")) {
      call.leases = has("F_RDLCK");
      if (has("F_UNLCK")) call.role = Role::ignored;  // a release, done already on a break
    } else if (name == "fcntl" && has("F_SETSIG") && !signalSet.insert(descriptor).second) {
      call.role = Role::ignored;  // set again before a lease taken anew: without it, a break
                                  // is seen at the run's next look rather than at once
    } else if (name == "fcntl" && has("F_GETLEASE")) {
      call.role = Role::ignored;  // a look at the lease: a failed one counts as a writer's break
    } else if (name == "statx" || name == "ioctl") {
      call.role = Role::ignored;  // a birth or a generation: a file's identity goes without
    } else if (name == "pwrite64" || name == "pwritev" || name == "write" || name == "fsync" ||
               name == "ftruncate" ||
               (name == "sync_file_range" && has("SYNC_FILE_RANGE_WAIT_AFTER"))) {
      call.stores = true;
    } else if (name == "renameat2") {
      call.renamesNoReplace = has("RENAME_NOREPLACE");
      call.exchanges = has("RENAME_EXCHANGE");
    } else if (name == "fadvise64" || name == "sync_file_range" || name == "fallocate" ||
               name == "fstatfs") {
      call.role = Role::ignored;  // hints only; the waiting sync_file_range is a store
    }
    call.aboutTheLease = name == "fcntl" && (has("LEASE") || has("F_SETSIG"));
    if (name.starts_with("rename") && result == 0) ++renames;
    exchanged = exchanged || (call.exchanges && result == 0);
    if (name == "unlinkat" && result == 0) {
      oldFileGone = oldFileGone || (exchanged && has("\"SHORTMSG.DAX\""));
      journalGone = journalGone || has("\"SHORTMSG.DAJ\"");
    }
    calls.push_back(call);
  }
  // That look follows the sync of the journal's pass entry with its directory,
  // the last before the exchange.
  auto exchange =
      std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.exchanges; });
  if (exchange != calls.end()) {
    auto synced = std::find_if(std::make_reverse_iterator(exchange), calls.rend(),
                               [](const Call& c) { return c.syncsDirectory; });
    for (auto later = synced.base(); later != calls.end(); ++later) later->pastLastStopLook = true;
  }
  return calls;
}

// strace, limited to the calls that name the data files, the journal or their
// directory.
std::vector<std::string> straceCommand(const fs::path& dir, const fs::path& log,
                                       const std::vector<std::string>& options,
                                       const std::string& command) {
  std::vector<std::string> argv{"strace", "-f", "-o", log.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const char* name : {"STATUS.DAT", "SHORTMSG.DAT", "SHORTMSG.DAX", "SHORTMSG.DAJ"}) {
    argv.insert(argv.end(), {"-P", name, "-P", (dir / name).string()});
  }
  argv.insert(argv.end(), {"-P", ".", "-P", dir.string(), quilldexBinary(), command});
  return argv;
}

// The calls of a normal run from `start`, which the faults then step over.
std::vector<Call> traceCalls(const Start& start, const std::string& command) {
  TempDir dir;
  TempDir logs;
  fs::path where = fs::canonical(dir.path());
  seed(where, start);
  RunResult run = runProgram(straceCommand(where, logs / "trace", {}, command), where, stepping);
  if (run.status != 0) throw std::runtime_error("reference run failed: " + run.output + run.errors);
  std::vector<Call> calls = callsIn(readFile(logs / "trace"));
  // Every step of the cycle must be among them, or the stepping would prove little.
  std::vector<std::string> expected{"openat",   "pwrite64",  "pwritev", "fsync", "close",
                                    "unlinkat", "renameat2", "flock",   "fcntl"};
  for (const std::string& syscall : expected) {
    bool seen = std::any_of(calls.begin(), calls.end(),
                            [&](const Call& call) { return call.syscall == syscall; });
    EXPECT_TRUE(seen) << start.what << ", " << command << ": no " << syscall << " traced";
  }
  bool journal = std::any_of(calls.begin(), calls.end(), [](const Call& call) {
    return call.line.find("SHORTMSG.DAJ") != std::string::npos;
  });
  EXPECT_TRUE(journal) << start.what << ", " << command << ": the journal's calls not traced";
  return calls;
}

// What a run stopped or failed at `call` leaves of its own files after the trade.
AfterTrade leftAt(const Call& call) {
  if (call.journalGoneBefore) return AfterTrade::none;
  return call.oldFileGoneBefore ? AfterTrade::journal : AfterTrade::both;
}

// Where a run that ends normally leaves its old file and journal, its line
// says why.
bool saysItLeftThem(const RunResult& run) {
  return run.errors.find(": left for the next run: ") != std::string::npos;
}

// Runs every job on a few threads; each job returns its problem, or nothing.
void runAll(const std::vector<std::function<std::string()>>& jobs) {
  std::vector<std::string> problems(jobs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < count; ++i) {
    workers.emplace_back([&] {
      for (std::size_t job; (job = next++) < jobs.size();) problems[job] = jobs[job]();
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");
}

std::string where(const Start& start, const std::string& command, const Call& call,
                  const std::string& fault) {
  return std::string(start.what) + ", " + command + ", " + fault + " at " + call.syscall + " #" +
         std::to_string(call.ordinal) + " (" + call.line.substr(0, 100) + "): ";
}

// What a run asked to stop must have done: before the trade, end with its
// status and its line, leaving neither work file nor journal; after it, end
// normally.
std::string problemWithAskedStop(const fs::path& dir, const Start& start, bool pack,
                                 const Call& call, const RunResult& run) {
  if (call.pastLastStopLook) {
    if (run.status != 0 || !run.output.ends_with(exitNormal)) {
      return "did not complete (status " + std::to_string(run.status) + "): " + run.output;
    }
    return problemWithStoppedState(dir, start, pack, renamesToTrade(start));
  }
  if (run.status != 128 + SIGTERM) {
    return "not stopped (status " + std::to_string(run.status) + "): " + run.output + run.errors;
  }
  const std::string stopped = "quilldex: " + (dir / "SHORTMSG.DAT").string() +
                              ": stopped by SIGTERM before the new file took its place: nothing "
                              "was changed, run again later\n";
  if (!run.errors.ends_with(stopped)) return "no line of the stop: " + run.errors;
  if (!run.output.ends_with("\r\n") ||
      run.output.find(" in module QUILLDEX ") != std::string::npos) {
    return "the console's last line: " + run.output;
  }
  if (present(dir / "SHORTMSG.DAX")) return "the work file was left behind";
  if (present(dir / "SHORTMSG.DAJ")) return "the journal was left behind";
  // Its first look for a stop comes after the restore of an orphan.
  return problemWithStoppedState(dir, start, pack, renamesToTrade(start) - 1);
}

// Sends `signal` to the run at each call in turn: a kill, or a request to stop.
void signalAtEveryCall(const std::string& command, const std::vector<Start>& starts, int signal) {
  bool pack = command == "-P";
  std::string name = signal == SIGKILL ? "KILL" : "TERM";
  std::vector<std::function<std::string()>> jobs;
  for (const Start& start : starts) {
    for (const Call& call : traceCalls(start, command)) {
      jobs.push_back([&start, call, command, pack, signal, name]() -> std::string {
        TempDir dir;
        TempDir logs;
        fs::path here = fs::canonical(dir.path());
        seed(here, start);
        std::string inject =
            "inject=" + call.syscall + ":signal=" + name + ":when=" + std::to_string(call.ordinal);
        RunResult run =
            runProgram(straceCommand(here, logs / "trace",
                                     {"-e", "trace=" + call.syscall, "-e", inject}, command),
                       here, stepping);
        std::string at = where(start, command, call, "SIG" + name);
        std::string problem;
        Reached reached;
        if (signal == SIGKILL) {
          if (run.status != 128 + SIGKILL) return at + "not killed: " + run.output + run.errors;
          problem = problemWithStoppedState(here, start, pack, call.renamesBefore, leftAt(call));
          reached = {call.renamesBefore >= renamesToTrade(start), false};
        } else {
          problem = problemWithAskedStop(here, start, pack, call, run);
          reached = {call.pastLastStopLook, false};
        }
        if (problem.empty()) problem = problemWithNextRun(here, start, pack, reached);
        return problem.empty() ? "" : at + problem;
      });
    }
  }
  runAll(jobs);
}

// What a call's failure must lead to.
struct Outcome {
  enum Kind { notTried, completes, reported } kind = notTried;
  std::string message;  // of the report
  int status = 1;
};

Outcome reportOf(const std::string& message) { return {Outcome::reported, message}; }
const Outcome completion{Outcome::completes, ""};

// The errors injected, and how each must end the run where a call can meet it.
struct Fault {
  const char* error;
  Outcome (*at)(const Call&);
};

const Fault faults[] = {
    {"EIO", [](const Call&) { return reportOf(message::deviceIoError); }},
    {"ENOMEDIUM", [](const Call&) { return reportOf(message::diskNotReady); }},
    {"EMEDIUMTYPE", [](const Call&) { return reportOf(message::diskMediaError); }},
    {"EROFS", [](const Call&) { return reportOf(message::permissionDenied); }},
    {"ENOSPC",
     [](const Call& call) {
       return call.creates  ? reportOf(message::tooManyFiles)
              : call.stores ? reportOf(message::diskFull)
                            : Outcome{};
     }},
    // A directory that refuses the change; no right to lease the file, which the
    // look before the replacement then stands in for.
    {"EACCES",
     [](const Call& call) {
       return call.leases                          ? completion
              : call.syscall.starts_with("rename") ? reportOf(message::pathFileAccessError)
                                                   : Outcome{};
     }},
    // A file system that cannot sync a directory, has no no-replace rename, no
    // exchange or no leases: the run goes on without, since the look before the
    // rename stands alone.
    {"EINVAL",
     [](const Call& call) {
       return call.syncsDirectory || call.renamesNoReplace || call.exchanges || call.leases
                  ? completion
                  : Outcome{};
     }},
    {"ENOLCK", [](const Call& call) { return call.leases ? completion : Outcome{}; }},
    // Another run holds the lock: in use. A writer that has the file open is
    // waited for, and one that closes within the wait lets the run go on.
    {"EAGAIN",
     [](const Call& call) {
       return call.leases  ? completion
              : call.locks ? Outcome{Outcome::reported, message::permissionDenied, statusInUse}
                           : Outcome{};
     }},
};

// Whether a run may go on after the lstat that failed in `trace`: the no-replace
// rename that follows the check of its new name makes that check again itself.
// Any other lstat is a check whose failure is reported.
bool failedProbeMayBeIgnored(const std::string& trace) {
  std::size_t injected = trace.find("(INJECTED)");
  std::size_t next = trace.find('\n', injected);
  if (injected == std::string::npos || next == std::string::npos) return false;
  std::vector<Call> after = callsIn(trace.substr(next + 1));
  if (after.empty()) return false;
  return after.front().renamesNoReplace;
}

std::string problemWithFailedRun(const fs::path& dir, const Start& start, bool pack,
                                 const Call& call, const Fault& fault, const RunResult& run,
                                 const std::string& trace) {
  Outcome outcome = fault.at(call);
  if (call.role == Role::ignored || (call.role == Role::probe && failedProbeMayBeIgnored(trace))) {
    outcome = completion;
  }
  if (outcome.kind == Outcome::completes) {
    if (run.status != 0 || !run.output.ends_with(" \xFE Exit Normal\r\n")) {
      return "did not complete (status " + std::to_string(run.status) + "): " + run.output;
    }
    // Without the lease a run cannot know that no write is still to come.
    if (saysItLeftThem(run) && !call.aboutTheLease) return "left its files: " + run.errors;
    return problemWithStoppedState(dir, start, pack, renamesToTrade(start),
                                   saysItLeftThem(run) ? AfterTrade::both : AfterTrade::none);
  }
  if (run.status != outcome.status) {
    return "exit status " + std::to_string(run.status) + ": " + run.output;
  }
  if (!endsWithReport(run.output, outcome.message)) {
    return "not reported as " + outcome.message + ": " + run.output;
  }
  // A failed run leaves neither its work file nor its journal before the trade:
  // a SHORTMSG.DAX is the one it started with, or, where its removal itself
  // failed, an empty one. After the trade, what of the old file and the journal
  // is left stays for the next run.
  if (call.renamesBefore < renamesToTrade(start)) {
    std::optional<std::string> left = contentsOf(dir / "SHORTMSG.DAX");
    if (left && left != start.workFile && !(call.syscall == "unlinkat" && left->empty())) {
      return "the work file was left behind";
    }
    if (present(dir / "SHORTMSG.DAJ")) return "the journal was left behind";
  }
  return problemWithStoppedState(dir, start, pack, call.renamesBefore, leftAt(call));
}

void failAtEveryCall(const std::string& command, const std::vector<Start>& starts) {
  bool pack = command == "-P";
  std::vector<std::function<std::string()>> jobs;
  for (const Start& start : starts) {
    for (const Call& call : traceCalls(start, command)) {
      for (const Fault& fault : faults) {
        if (fault.at(call).kind == Outcome::notTried) continue;
        jobs.push_back([&start, &fault, call, command, pack]() -> std::string {
          TempDir dir;
          TempDir logs;
          fs::path here = fs::canonical(dir.path());
          seed(here, start);
          std::string inject = "inject=" + call.syscall + ":error=" + fault.error +
                               ":when=" + std::to_string(call.ordinal);
          // What follows a failed lstat tells which kind of lstat it was.
          std::string traced = call.role == Role::probe
                                   ? call.syscall + ",openat,renameat,renameat2,unlinkat"
                                   : call.syscall;
          // The seccomp filter stops the run only at the calls traced, which makes
          // it three times as quick. (A signal injected at its stops is lost, so
          // the kill runs go without it.)
          RunResult run = runProgram(
              straceCommand(here, logs / "trace",
                            {"--seccomp-bpf", "-e", "trace=" + traced, "-e", inject}, command),
              here, stepping);
          std::string at = where(start, command, call, fault.error);
          std::string trace = readFile(logs / "trace");
          if (trace.find("(INJECTED)") == std::string::npos) {
            return at + "the error was not injected; the run ended with status " +
                   std::to_string(run.status) + ": " + run.output;
          }
          std::string problem = problemWithFailedRun(here, start, pack, call, fault, run, trace);
          // A run that completed has traded, or replaced the names, and ended normally.
          Reached reached{run.status == 0 || call.renamesBefore >= renamesToTrade(start),
                          run.status == 0 && saysItLeftThem(run)};
          if (problem.empty()) problem = problemWithNextRun(here, start, pack, reached);
          return problem.empty() ? "" : at + problem;
        });
      }
    }
  }
  runAll(jobs);
}

// How the runs of a table are stopped at each call in turn: killed, asked to
// stop (a shutdown's SIGTERM), or failed.
struct Stopping {
  const char* name;
  enum { killed, asked, failed } way;
  std::string command;
};

void PrintTo(const Stopping& stopping, std::ostream* out) { *out << stopping.name; }

class EveryFileCall : public ::testing::TestWithParam<Stopping> {};

}  // namespace

TEST_P(EveryFileCall, StopsTheRunWithoutLoss) {
  REQUIRE_STRACE();
  const Stopping& stopping = GetParam();
  std::vector<Start> starts = smallStarts();
  // A pack whose records fill more than one output block writes during the pass.
  if (stopping.command == "-P") {
    starts.push_back({"more than a block", mailboxOf(9700), std::nullopt});
  }
  switch (stopping.way) {
    case Stopping::killed: signalAtEveryCall(stopping.command, starts, SIGKILL); break;
    case Stopping::asked: signalAtEveryCall(stopping.command, starts, SIGTERM); break;
    case Stopping::failed: failAtEveryCall(stopping.command, starts); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Interruption, EveryFileCall,
                         ::testing::Values(Stopping{"PackKilled", Stopping::killed, "-P"},
                                           Stopping{"RebuildKilled", Stopping::killed, "-R"},
                                           Stopping{"PackStopped", Stopping::asked, "-P"},
                                           Stopping{"RebuildStopped", Stopping::asked, "-R"},
                                           Stopping{"PackFails", Stopping::failed, "-P"},
                                           Stopping{"RebuildFails", Stopping::failed, "-R"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The new file is on the disk before it takes the old one's name, and so is the
// journal that tells the next run what a stop left, under its name; every rename
// is on the disk before the run goes on.
TEST(Interruption, EveryRenameIsDurableBeforeTheRunGoesOn) {
  REQUIRE_STRACE();
  for (const Start& start : smallStarts()) {
    TempDir dir;
    TempDir logs;
    fs::path here = fs::canonical(dir.path());
    seed(here, start);
    RunResult run = runProgram(straceCommand(here, logs / "trace", {"-y"}, "-P"), here);
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<Call> calls = callsIn(readFile(logs / "trace"));
    const std::string workFile = "<" + (here / "SHORTMSG.DAX").string() + ">";
    const std::string journal = "<" + (here / "SHORTMSG.DAJ").string() + ">";
    const std::string directory = "<" + here.string() + ">";
    bool workFileSynced = false;
    bool journalSynced = false;
    bool journalNamed = false;  // its directory entry synced since it was made
    int renames = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& call = calls[i];
      auto on = [&](const std::string& file) { return call.line.find(file) != std::string::npos; };
      if (call.syscall == "pwrite64" && on(workFile)) workFileSynced = false;
      if (call.syscall == "fsync" && on(workFile)) workFileSynced = true;
      if (call.syscall == "pwrite64" && on(journal)) journalSynced = false;
      if (call.syscall == "fsync" && on(journal)) journalSynced = true;
      if (call.creates && on("\"SHORTMSG.DAJ\"")) journalNamed = false;
      if (call.syncsDirectory && on(directory)) journalNamed = true;
      if (!call.syscall.starts_with("rename")) continue;
      ++renames;
      if (!call.renamesNoReplace) {
        EXPECT_TRUE(workFileSynced) << start.what << ": " << call.line;
        EXPECT_TRUE(journalSynced) << start.what << ": the journal's entries, at " << call.line;
        EXPECT_TRUE(journalNamed) << start.what << ": the journal's name, at " << call.line;
      }
      // The next call that changes anything syncs the directory.
      std::size_t next = i + 1;
      auto skipLooks = [&] {
        while (next < calls.size() &&
               (calls[next].syscall == "openat" || calls[next].syscall == "newfstatat" ||
                calls[next].syscall == "fcntl")) {
          ++next;
        }
      };
      skipLooks();
      ASSERT_LT(next, calls.size()) << start.what << ": nothing after " << call.line;
      EXPECT_EQ(calls[next].syscall, "fsync") << start.what << ": " << calls[next].line;
      EXPECT_NE(calls[next].line.find(here.string() + ">"), std::string::npos)
          << start.what << ": " << calls[next].line;
    }
    EXPECT_EQ(renames, start.shortMessages ? 1 : 2) << start.what;
  }
}

// A pack long enough that the pass waits for its earlier output to reach the
// disk: a write error that the wait reports is reported and ends the run, since
// the final fsync would never see it again; a kill there loses nothing.
TEST(Interruption, WriteErrorSeenWhileThePassWaitsEndsTheRun) {
  REQUIRE_STRACE();
  const Start start{"30 MB", mailboxOf(190000), std::nullopt};
  TempDir logs;
  int firstWait = 0;
  {
    TempDir dir;
    fs::path here = fs::canonical(dir.path());
    seed(here, start);
    RunResult run = runProgram(
        straceCommand(here, logs / "trace", {"-e", "trace=sync_file_range"}, "-P"), here);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const Call& call : callsIn(readFile(logs / "trace"))) {
      // The waiting one is the store among them; the others only start the writeback.
      if (call.syscall == "sync_file_range" && call.stores) {
        firstWait = call.ordinal;
        break;
      }
    }
    ASSERT_GT(firstWait, 0) << "the pass never waited for its output";
  }
  struct Case {
    std::string inject;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"error=EIO", 1, message::deviceIoError},
      {"error=ENOSPC", 1, message::diskFull},
      {"signal=KILL", 128 + SIGKILL, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path here = fs::canonical(dir.path());
    seed(here, start);
    std::string inject =
        "inject=sync_file_range:" + c.inject + ":when=" + std::to_string(firstWait);
    RunResult run = runProgram(
        straceCommand(here, logs / "faulted", {"-e", "trace=sync_file_range", "-e", inject}, "-P"),
        here);
    EXPECT_EQ(run.status, c.status) << c.inject << ": " << run.output;
    if (!c.message.empty()) {
      EXPECT_TRUE(endsWithReport(run.output, c.message)) << c.inject << ": " << run.output;
    }
    EXPECT_EQ(readFile(here / "SHORTMSG.DAT"), *start.shortMessages) << c.inject;
    EXPECT_EQ(problemWithNextRun(here, start, true, {}), "") << c.inject;
  }
}

namespace {

// A tmpfs of its own for one run, in a private mount namespace.
struct OwnDisk {
  std::optional<std::size_t> freeBytes;  // left free for the run; all there is when empty
  bool readOnly = false;
};

// Seeds the disk from `seed`, runs the utility on it and copies the short-message
// files it leaves to `after`.
RunResult runOnOwnDisk(const fs::path& work, const Start& start, const OwnDisk& disk,
                       const std::string& command) {
  RunResult namespaceOfOurOwn =
      runProgram({"unshare", "-m", "--propagation", "private", "true"}, work);
  if (namespaceOfOurOwn.status != 0) return {mountRefused, "", namespaceOfOurOwn.errors};
  for (const char* part : {"seed", "disk", "after"}) fs::create_directory(work / part);
  seed(work / "seed", start);
  const std::string script = R"(
    disk=$1 seed=$2 after=$3 free=$4 readonly=$5 quilldex=$6 command=$7
    refused=$8
    mount -t tmpfs -o size=8m tmpfs "$disk" && cp -a "$seed"/. "$disk"/ && cd "$disk" ||
      exit $refused
    if [ "$free" != all ]; then
      head -c $(( $(stat -f -c '%a * %S' .) - free )) /dev/zero > FILLER || exit $refused
    fi
    if [ "$readonly" = 1 ]; then mount -o remount,ro "$disk" || exit $refused; fi
    before=$(stat -f -c %a .)
    "$quilldex" "$command"
    status=$?
    afterwards=$(stat -f -c %a .)
    echo "$before $afterwards" > "$after"/FREE
    for name in SHORTMSG.DAT SHORTMSG.DAX SHORTMSG.DAJ; do
      if [ -e "$name" ]; then cp -a "$name" "$after"/; fi
    done
    exit $status
  )";
  return runProgram(
      inMountNamespace(
          script,
          {(work / "disk").string(), (work / "seed").string(), (work / "after").string(),
           disk.freeBytes ? std::to_string(*disk.freeBytes) : "all", disk.readOnly ? "1" : "0",
           quilldexBinary(), command, std::to_string(mountRefused)}),
      work);
}

// A file-size limit stands in for a full disk: writes beyond it are refused.
RunResult runWithSizeLimit(const fs::path& work, const Start& start, std::size_t limit,
                           const std::string& command) {
  fs::create_directory(work / "after");
  seed(work / "after", start);
  return runProgram(
      {"prlimit", "--fsize=" + std::to_string(limit), "--", quilldexBinary(), command},
      work / "after");
}

std::string allLive(std::size_t records) {
  std::string file;
  for (std::size_t i = 0; i < records; ++i) file += record("message " + std::to_string(i), 2);
  return file;
}

}  // namespace

// A disk that fills during the pass ends it there, before the count, as an
// unbuffered write would have; one that has room for the records but not for the
// notice ends the run after the count.
TEST(FullDisk, DuringThePackPassAndAtTheNotice) {
  REQUIRE_TOOL("unshare");
  REQUIRE_TOOL("prlimit");
  enum class Filled { ownDisk, sizeLimit };
  struct Case {
    const char* what;
    Filled filled;
    std::string command;
    std::string file;
    std::size_t room;      // free bytes on the disk, or the file-size limit
    std::string progress;  // what the run wrote before the report
  };
  const std::string pass = " \xFE Analyzing Shortmsg : packing ";
  // 8192 records fill whole pages: the records fit, the notice does not. The
  // journal, made before the work file, takes a page of its own.
  const std::string exactPages = allLive(8192);
  const auto journalPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const Case cases[] = {
      {"pass of more than a block", Filled::ownDisk, "-P", mailboxOf(9700), 64 * 1024, pass},
      {"pass of less than a block", Filled::ownDisk, "-P", mailboxOf(2000), 64 * 1024, pass},
      {"notice of a pack", Filled::ownDisk, "-P", exactPages, exactPages.size() + journalPage,
       pass + "8192 messages\r\n"},
      {"notice of a rebuild", Filled::ownDisk, "-R", mailboxOf(7), journalPage,
       " \xFE Analyzing Shortmsg : rebuilding 7 messages\r\n"},
      {"pass beyond a size limit", Filled::sizeLimit, "-P", allLive(20000), 1500000, pass},
      {"pass of less than a block beyond a size limit", Filled::sizeLimit, "-P", allLive(200),
       20000, pass},
      {"notice beyond a size limit", Filled::sizeLimit, "-P", allLive(200), 200 * recordSize,
       pass + "200 messages\r\n"},
  };
  std::string refused;
  for (const Case& c : cases) {
    TempDir work;
    Start start{c.what, c.file, std::nullopt};
    RunResult run = c.filled == Filled::ownDisk
                        ? runOnOwnDisk(work.path(), start, {c.room}, c.command)
                        : runWithSizeLimit(work.path(), start, c.room, c.command);
    if (c.filled == Filled::ownDisk && run.status == mountRefused) {
      refused = run.errors;
      continue;
    }
    EXPECT_TRUE(std::regex_match(
        run.output, std::regex(banner() + c.progress + reportPattern(message::diskFull))))
        << c.what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(readFile(work / "after/SHORTMSG.DAT"), c.file) << c.what;
    // Neither the work file, nor its journal, nor the room they set aside
    // outlives the run.
    EXPECT_FALSE(present(work / "after/SHORTMSG.DAX")) << c.what;
    EXPECT_FALSE(present(work / "after/SHORTMSG.DAJ")) << c.what;
    if (c.filled == Filled::ownDisk) {
      std::istringstream free(readFile(work / "after/FREE"));
      long before = -1, after = -2;
      free >> before >> after;
      EXPECT_EQ(after, before) << c.what << ": free blocks before and after the run";
    }
  }
  if (!refused.empty()) GTEST_SKIP() << "no tmpfs of our own: " << refused;
}

TEST(FullDisk, ReadOnlyMountEndsTheRunAndChangesNothing) {
  REQUIRE_TOOL("unshare");
  for (const Start& start : smallStarts()) {
    TempDir work;
    RunResult run = runOnOwnDisk(work.path(), start, {std::nullopt, true}, "-P");
    if (run.status == mountRefused) GTEST_SKIP() << "no tmpfs of our own: " << run.errors;
    EXPECT_TRUE(std::regex_match(run.output,
                                 std::regex(banner() + reportPattern(message::permissionDenied))))
        << start.what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << start.what;
    EXPECT_EQ(contentsOf(work / "after/SHORTMSG.DAT"), start.shortMessages) << start.what;
    EXPECT_EQ(contentsOf(work / "after/SHORTMSG.DAX"), start.workFile) << start.what;
    EXPECT_FALSE(present(work / "after/SHORTMSG.DAJ")) << start.what;
  }
}

namespace {

struct Trace {
  std::string contents;
  struct timespec modified {};
  struct timespec changed {};
  nlink_t links = 0;
};

// What a file outside the data directory looks like, to see whether a run touched it.
std::optional<Trace> traceOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return Trace{readFile(path), status.st_mtim, status.st_ctim, status.st_nlink};
}

bool untouched(const std::optional<Trace>& before, const std::optional<Trace>& after) {
  if (!before || !after) return !before && !after;
  return before->contents == after->contents && before->modified.tv_sec == after->modified.tv_sec &&
         before->modified.tv_nsec == after->modified.tv_nsec &&
         before->changed.tv_sec == after->changed.tv_sec &&
         before->changed.tv_nsec == after->changed.tv_nsec;
}

}  // namespace

TEST(PlantedLink, SymbolicLinkAsWorkFileIsNeverFollowed) {
  struct Case {
    const char* what;
    bool withShortMessages;
    bool targetExists;
  };
  const Case cases[] = {
      {"to a file", true, true},
      {"to a file, no SHORTMSG.DAT", false, true},
      {"dangling", true, false},
      {"dangling, no SHORTMSG.DAT", false, false},
  };
  for (const Case& c : cases) {
    for (const char* command : {"-P", "-R"}) {
      TempDir data;
      TempDir elsewhere;
      fs::path target = elsewhere / "notes.txt";
      if (c.targetExists) writeFile(target, "the sysop's own notes\r\n");
      std::optional<Trace> before = traceOf(target);
      Start start{c.what, std::nullopt, std::nullopt};
      if (c.withShortMessages) start.shortMessages = mailboxOf(7);
      seed(data.path(), start);
      fs::create_symlink(target, data / "SHORTMSG.DAX");
      RunResult run = runQuilldex({command}, data.path());
      std::string what = std::string(c.what) + ", " + command;
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex(banner() + reportPattern(message::pathFileAccessError))))
          << what << ": " << run.output;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_TRUE(untouched(before, traceOf(target))) << what;
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()),
                c.targetExists ? 1 : 0)
          << what;
      // Where there was none, the empty file that the run created to lock.
      EXPECT_EQ(contentsOf(data / "SHORTMSG.DAT"), start.shortMessages.value_or("")) << what;
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(data / "SHORTMSG.DAX"))) << what;
      EXPECT_EQ(fs::read_symlink(data / "SHORTMSG.DAX"), target) << what;
    }
  }
}

TEST(PlantedLink, HardLinkAsWorkFileKeepsItsOtherName) {
  struct Case {
    const char* what;
    bool withShortMessages;
    bool readOnly;
    std::string command;
    bool completes;
  };
  const Case cases[] = {
      {"stale, pack", true, false, "-P", true},
      {"stale, rebuild", true, false, "-R", true},
      {"stale and read-only", true, true, "-P", false},
      {"orphaned, pack", false, false, "-P", true},
      {"orphaned, unknown command", false, false, "-x", true},
  };
  for (const Case& c : cases) {
    TempDir data;
    TempDir elsewhere;
    fs::path other = elsewhere / "SHORTMSG.BAK";
    writeFile(other, mailboxOf(5));
    if (c.readOnly) ::chmod(other.c_str(), 0444);
    Start start{c.what, std::nullopt, std::nullopt};
    if (c.withShortMessages) start.shortMessages = mailboxOf(7);
    seed(data.path(), start);
    fs::create_hard_link(other, data / "SHORTMSG.DAX");
    std::optional<Trace> before = traceOf(other);
    RunResult run = runQuilldex({c.command}, data.path());
    int completed = c.command == "-x" ? statusUnknownCommand : 0;
    EXPECT_EQ(run.status, c.completes ? completed : 1) << c.what << ": " << run.output;
    EXPECT_EQ(run.output.find(restoredLine) != std::string::npos, !c.withShortMessages) << c.what;
    // The other name keeps its bytes and its time: a restored orphan that a
    // pack then removes as its old file loses only the name the run gave it,
    // and a leftover is removed untouched.
    std::optional<Trace> after = traceOf(other);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(after->contents, before->contents) << c.what;
    EXPECT_EQ(after->modified.tv_sec, before->modified.tv_sec) << c.what;
    EXPECT_EQ(after->modified.tv_nsec, before->modified.tv_nsec) << c.what;
    if (!c.completes) {
      EXPECT_TRUE(endsWithReport(run.output, message::pathFileAccessError)) << c.what;
      EXPECT_EQ(readFile(data / "SHORTMSG.DAT"), *start.shortMessages) << c.what;
      continue;
    }
    // An orphan is restored under the name SHORTMSG.DAT, and the command runs on it.
    std::string kept = c.withShortMessages ? *start.shortMessages : mailboxOf(5);
    std::string file = readFile(data / "SHORTMSG.DAT");
    if (c.command == "-x") {
      EXPECT_EQ(file, kept) << c.what;
      EXPECT_FALSE(present(data / "SHORTMSG.DAX")) << c.what;
    } else {
      EXPECT_TRUE(isCompleteNewFile(file, kept, c.command == "-P")) << c.what;
      EXPECT_EQ(namesIn(data.path()), namesAfterARun) << c.what;
    }
    // Restored, and kept by an unknown command, the orphan shares it with SHORTMSG.DAT.
    bool restoredAndKept = !c.withShortMessages && c.command == "-x";
    EXPECT_EQ(after->links, restoredAndKept ? 2u : 1u) << c.what;
  }
}

TEST(Restore, OrphanedWorkFileBecomesTheShortMessageFile) {
  REQUIRE_TOOL("faketime");
  const std::string orphan = mailboxOf(7);
  const std::string packed = liveRecords(orphan) + packNotice;
  struct Case {
    std::string command;
    std::string output;  // after the banner
    std::optional<std::string> shortMessages;
    std::optional<std::string> workFile;
  };
  // A pack or a rebuild then removes the restored file as its old one.
  const Case cases[] = {
      {"-P",
       restoredLine + " \xFE Analyzing Shortmsg : packing 7 messages\r\n \xFE Exit Normal\r\n",
       packed, std::nullopt},
      {"-R",
       restoredLine + " \xFE Analyzing Shortmsg : rebuilding 7 messages\r\n \xFE Exit Normal\r\n",
       rebuildNotice, std::nullopt},
      {"-x", restoredLine + "\xFE -X: no such command : continue Help\r\n\r\n" + helpLines(),
       orphan, std::nullopt},
      {"-?", helpLines(), std::nullopt, orphan},
  };
  for (const Case& c : cases) {
    TempDir dir;
    seed(dir.path(), {"orphan", std::nullopt, orphan});
    RunResult run = runAtFixedTime({c.command}, dir.path());
    EXPECT_EQ(run.output, banner() + c.output) << c.command;
    EXPECT_EQ(run.status, c.command == "-x" ? statusUnknownCommand : 0) << c.command;
    EXPECT_EQ(contentsOf(dir / "SHORTMSG.DAT"), c.shortMessages) << c.command;
    EXPECT_EQ(contentsOf(dir / "SHORTMSG.DAX"), c.workFile) << c.command;
    EXPECT_FALSE(present(dir / "SHORTMSG.DAJ")) << c.command;
  }
}

// A short-message file that is a link to nowhere is no file: the orphan beside
// it is the only copy of the messages, and the run must not clear it.
TEST(Restore, OrphanBesideADanglingLinkIsKept) {
  const std::string orphan = mailboxOf(3);
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  writeFile(dir / "SHORTMSG.DAX", orphan);
  fs::create_symlink(dir / "unmounted/SHORTMSG.DAT", dir / "SHORTMSG.DAT");
  RunResult run = runQuilldex({"-P"}, dir.path());
  EXPECT_TRUE(std::regex_match(run.output,
                               std::regex(banner() + reportPattern(message::fileAlreadyExists))))
      << run.output;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(contentsOf(dir / "SHORTMSG.DAX"), orphan);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "SHORTMSG.DAT")));
}

// The host's own user must still be able to write the file after a run; a data
// file needs no set-id or sticky bit, so none is carried over.
TEST(Replacement, NewFileKeepsThePermissionBits) {
  const std::pair<mode_t, mode_t> modes[] = {
      {0640, 0640},  {0600, 0600},  {0664, 0664},  {0620, 0620},
      {02660, 0660}, {04754, 0754}, {01644, 0644}, {07777, 0777},
  };
  for (const auto& [before, after] : modes) {
    for (const char* command : {"-P", "-R"}) {
      TempDir dir;
      seed(dir.path(), smallStarts()[0]);
      ASSERT_EQ(::chmod((dir / "SHORTMSG.DAT").c_str(), before), 0);
      RunResult run = runQuilldex({command}, dir.path());
      ASSERT_EQ(run.status, 0) << run.output;
      struct stat status;
      ASSERT_EQ(::stat((dir / "SHORTMSG.DAT").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, after) << std::oct << before << " " << command;
    }
  }
}

TEST(Replacement, NewFileKeepsOwnerAndGroupWhenRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the new file another owner";
  const std::pair<uid_t, gid_t> owners[] = {{4321, 8765}, {0, 8765}, {4321, 0}};
  for (const auto& [owner, group] : owners) {
    for (const char* command : {"-P", "-R"}) {
      TempDir dir;
      seed(dir.path(), smallStarts()[0]);
      fs::path file = dir / "SHORTMSG.DAT";
      ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
      ASSERT_EQ(::chmod(file.c_str(), 02770), 0);  // the set-group-id bit is not kept
      RunResult run = runQuilldex({command}, dir.path());
      ASSERT_EQ(run.status, 0) << run.output;
      struct stat status;
      ASSERT_EQ(::stat(file.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, owner) << command;
      EXPECT_EQ(status.st_gid, group) << command;
      EXPECT_EQ(status.st_mode & 07777, 0770u) << command;
    }
  }
}

// The board's own user, as which the utility is often run: without root's
// privileges, the kernel's refusals are real.
TEST(Unprivileged, TheBoardUsersRun) {
  REQUIRE_TOOL("setpriv");
  REQUIRE_TOOL("faketime");
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a run as another user";
  constexpr uid_t user = 4321;
  constexpr gid_t group = 4322;
  struct Case {
    const char* what;
    bool userOwnsDirectory;
    bool userOwnsFile;
    bool completes;
  };
  const Case cases[] = {
      // Read through the read-only fallback, replaced by the user's own new file.
      {"a file it may only read, in a directory it may write", true, false, true},
      {"a file it may write, in a directory it may not", false, true, false},
  };
  const std::string file = mailboxOf(7);
  for (const Case& c : cases) {
    TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // STATUS.DAT stays root's, so the user may only read it.
    writeFile(root / "STATUS.DAT", statusFile("msgs/"));
    fs::path msgs = root / "msgs";
    fs::create_directory(msgs);
    ASSERT_EQ(::chmod(msgs.c_str(), 0755), 0);
    writeFile(msgs / "SHORTMSG.DAT", file);
    ASSERT_EQ(::chmod((msgs / "SHORTMSG.DAT").c_str(), 0644), 0);
    if (c.userOwnsDirectory) {
      ASSERT_EQ(::chown(msgs.c_str(), user, group), 0);
    }
    if (c.userOwnsFile) {
      ASSERT_EQ(::chown((msgs / "SHORTMSG.DAT").c_str(), user, group), 0);
    }

    FixedClock clock = fixedClock();
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(user),
                                  "--regid=" + std::to_string(group), "--clear-groups"};
    argv.insert(argv.end(), clock.command.begin(), clock.command.end());
    argv.insert(argv.end(), {quilldexForAnotherUser(), "-P"});
    RunResult run = runProgram(argv, root.path(), clock.settings);
    struct stat status;
    ASSERT_EQ(::stat((msgs / "SHORTMSG.DAT").c_str(), &status), 0);
    EXPECT_EQ(readFile(root / "STATUS.DAT"), statusFile("msgs/")) << c.what;
    if (c.completes) {
      // Not the file's owner, the run had no lease: the old file stays, root's
      // still, beside the user's own journal, which is as open as the file it
      // read, and the line says why.
      EXPECT_EQ(namesIn(msgs),
                (std::vector<std::string>{"SHORTMSG.DAJ", "SHORTMSG.DAT", "SHORTMSG.DAX"}))
          << c.what;
      EXPECT_EQ(contentsOf(msgs / "SHORTMSG.DAX"), file) << c.what;
      struct stat journal;
      ASSERT_EQ(::stat((msgs / "SHORTMSG.DAJ").c_str(), &journal), 0) << c.what;
      EXPECT_EQ(journal.st_uid, user) << c.what;
      EXPECT_EQ(journal.st_mode & 07777, 0644u) << c.what;
      EXPECT_EQ(withPathAs(run.errors, root.path(), "DIR"),
                "quilldex: DIR/msgs/SHORTMSG.DAX: left for the next run: quilldex could not learn "
                "of a late writer, as it had no lease on SHORTMSG.DAT (user 4321 is not its "
                "owner); the next run carries what reached it into SHORTMSG.DAT and then removes "
                "it and SHORTMSG.DAJ; run quilldex as the owner of SHORTMSG.DAT, user root (0), "
                "or as root; the packed file belongs to user 4321 now: give it back first, chown "
                "0 DIR/msgs/SHORTMSG.DAT\n")
          << c.what;
      EXPECT_EQ(run.output, banner() +
                                " \xFE Analyzing Shortmsg : packing 7 messages\r\n"
                                " \xFE Exit Normal\r\n")
          << c.what << ": " << run.errors;
      EXPECT_EQ(run.status, 0) << c.what;
      EXPECT_EQ(readFile(msgs / "SHORTMSG.DAT"), liveRecords(file) + packNotice) << c.what;
      EXPECT_EQ(status.st_uid, user) << c.what;
      EXPECT_EQ(status.st_gid, group) << c.what;
    } else {
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex(banner() + reportPattern(message::pathFileAccessError))))
          << c.what << ": " << run.output << run.errors;
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_EQ(namesIn(msgs), std::vector<std::string>{"SHORTMSG.DAT"}) << c.what;
      EXPECT_EQ(readFile(msgs / "SHORTMSG.DAT"), file) << c.what;
      EXPECT_EQ(status.st_uid, c.userOwnsFile ? user : 0) << c.what;
    }
    EXPECT_EQ(status.st_mode & 07777, 0644u) << c.what;
  }
}
