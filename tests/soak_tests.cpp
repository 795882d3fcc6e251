// The board at work for a while: packs run again and again, some stopped at a
// random moment (SIGKILL, or SIGTERM as a shutdown sends it), before the trade,
// after it or in the next run's carry, and some overlapping, while the host
// posts and marks messages its own way, as fast as it can or once every 100 ms,
// with or without a scanner that holds its opens. After every stop the next
// run ends normally. One last pack settles the file; then no post may be
// missing or doubled, and no marked message may be live again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "harness.hpp"

extern char** environ;

namespace {

// How long the board works: QUILLDEX_SOAK_SECONDS, ten seconds when it is unset,
// so that the whole test command stays short; CI soaks longer. Nothing when the
// setting is no whole number of seconds that the test's time limit (300 s) leaves
// room for.
std::optional<std::chrono::seconds> soakTime() {
  const char* setting = std::getenv("QUILLDEX_SOAK_SECONDS");
  if (setting == nullptr || *setting == '\0') return std::chrono::seconds(10);
  std::string_view text = setting;
  long seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 240) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

std::string textOf(const std::string& record) {
  return record.substr(1, static_cast<unsigned char>(record[0]));
}

bool isDeleted(const std::string& record) { return record.compare(161, 2, "\xFF\xFF") == 0; }

// Starts the utility in `directory` with its output thrown away and its
// standard error into `errors`.
pid_t startPack(const fs::path& directory, const fs::path& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::string program = quilldexBinary();
  std::string command = "-P";
  char* argv[] = {program.data(), command.data(), nullptr};
  pid_t child = -1;
  int failed = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// True once the child has ended; it is left to waitFor.
bool hasEnded(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

// The word after the file's name in the last line of standard error, the
// operation that a refused run names: "quilldex: PATH: lease: ...".
std::string causeOf(const std::string& errors, const fs::path& here) {
  std::size_t end = errors.find_last_not_of('\n');
  if (end == std::string::npos) return "none";
  std::size_t start = errors.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = errors.substr(start, end + 1 - start);
  std::size_t path = line.find(here.string());
  std::size_t after = path == std::string::npos ? path : line.find(": ", path);
  if (after == std::string::npos) return "unknown: " + line;
  std::size_t word = line.find(':', after + 2);
  return line.substr(after + 2, word == std::string::npos ? word : word - after - 2);
}

// What the host did, by message text.
struct HostLog {
  std::mutex mutex;
  std::set<std::string> posted;
  std::set<std::string> marked;
  std::vector<std::string> problems;
  int posts = 0;
  int marks = 0;
};

// The host posts the way it always has: open for reading and writing, seek to
// the end, write one record.
void post(const fs::path& file, const std::string& text, HostLog& log) {
  std::string bytes = record(text, 2);
  int descriptor = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0 || ::lseek(descriptor, 0, SEEK_END) < 0 ||
      ::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.problems.push_back("post " + text + ": " + std::strerror(errno));
  } else {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.posted.insert(text);
    ++log.posts;
  }
  if (descriptor >= 0) ::close(descriptor);
}

// The host marks a message read: it reads the file, finds the message, and
// writes -1 into its destination in place.
void mark(const fs::path& file, std::mt19937& random, HostLog& log) {
  int descriptor = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.problems.push_back(std::string("open to mark: ") + std::strerror(errno));
    return;
  }
  std::string bytes;
  char block[65536];
  for (ssize_t got; (got = ::read(descriptor, block, sizeof block)) > 0;) bytes.append(block, got);
  std::vector<std::size_t> candidates;
  for (std::size_t at = 0; at + recordSize <= bytes.size(); at += recordSize) {
    std::string one = bytes.substr(at, recordSize);
    if (!isDeleted(one) && textOf(one).starts_with("post ")) candidates.push_back(at);
  }
  if (!candidates.empty()) {
    std::size_t at = candidates[random() % candidates.size()];
    if (::pwrite(descriptor, "\xFF\xFF", 2, static_cast<off_t>(at + 161)) == 2) {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.marked.insert(textOf(bytes.substr(at, recordSize)));
      ++log.marks;
    }
  }
  ::close(descriptor);
}

// The board's data directory, with STATUS.DAT and 3000 messages.
struct SoakBoard {
  TempDir dir;
  const fs::path here = fs::canonical(dir.path());
  const fs::path file = here / "SHORTMSG.DAT";
  SoakBoard() {
    writeFile(here / "STATUS.DAT", statusFile(""));
    writeFile(file, mailboxOf(3000));
  }
};

// Where a stop is aimed: a moment in the first 30 ms after the run took the
// lock (it then opens the journal), before the trade most often; a moment in
// the 220 ms after the run's own trade, in its window or its rounds; a moment
// in the 20 ms after the run opened the old file that a run killed after its
// trade left, in the carry of what that holds.
enum class Aim { none, early, afterTheTrade, inTheCarry };
constexpr int aims = 4;
const char* const aimNames[aims] = {"none", "early", "after the trade", "in the next run's carry"};

// True where the run's descriptor `fd` is open for reading only.
bool readOnly(const fs::path& fd) {
  fs::path info = fd.parent_path().parent_path() / "fdinfo" / fd.filename();
  char text[256] = {};
  int descriptor = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  ssize_t got = ::read(descriptor, text, sizeof text - 1);
  ::close(descriptor);
  const char* flags = got > 0 ? std::strstr(text, "flags:") : nullptr;
  return flags != nullptr && (std::strtol(flags + 6, nullptr, 8) & O_ACCMODE) == O_RDONLY;
}

// Waits for the moment `aim` names in the run `child`, which found the old
// file `oldFile` under the work file's name (0: none), by the files it has
// open: true once it has come, false once the run has ended or three seconds
// have passed. The run opens the old file for reading only, and makes its own
// work file for writing too.
bool awaitMoment(pid_t child, Aim aim, std::uint64_t oldFile, const fs::path& here) {
  const fs::path fds = "/proc/" + std::to_string(child) + "/fd";
  const std::string journal = (here / "SHORTMSG.DAJ").string();
  const std::string workName = (here / "SHORTMSG.DAX").string();
  const std::string name = (here / "SHORTMSG.DAT").string();
  std::set<std::uint64_t> workFiles;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!hasEnded(child) && std::chrono::steady_clock::now() < end) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fds, ignored)) {
      std::string target = fs::read_symlink(entry.path(), ignored).string();
      if (aim == Aim::early && target == journal) return true;
      if (target != workName && target != name) continue;
      struct stat status;
      if (::stat(entry.path().c_str(), &status) != 0) continue;
      bool reading = target == workName && readOnly(entry.path());
      if (aim == Aim::inTheCarry && reading && status.st_ino == oldFile) return true;
      if (aim != Aim::afterTheTrade) continue;
      // Its own work file, traded to the name.
      if (target == workName && !reading) workFiles.insert(status.st_ino);
      if (target == name && workFiles.contains(status.st_ino)) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return false;
}

// The runs' figures, by what each run's end was.
struct RunFigures {
  std::mutex mutex;
  int runs = 0;
  int completed = 0;
  std::map<std::string, int> refused;  // with 75, by the operation named
  int killed = 0;                      // SIGKILL, 137
  int stoppedBeforeTheTrade = 0;       // SIGTERM, 143
  int stopAsked = 0;                   // SIGTERM, and the run ended normally all the same
  int left = 0;         // ended normally, its old file and journal left to the next run, as it said
  int sent[aims] = {};  // stops sent, by aim
  int landed[aims] = {};  // of them, where the moment was seen
  std::vector<std::string> problems;

  int refusedBesidesTheLock() const {
    int count = 0;
    for (const auto& [cause, runs] : refused) count += cause == "lock" ? 0 : runs;
    return count;
  }
};

struct Host {
  const char* what;
  std::chrono::milliseconds pause;  // between two writes
};
const Host atFullSpeed{"at full speed, 1 ms between writes", std::chrono::milliseconds(1)};
const Host everyTenthSecond{"once every 100 ms", std::chrono::milliseconds(100)};

// The soak in `board`; `scanner`, when given, holds opens meanwhile.
void soak(const SoakBoard& board, std::chrono::seconds length, const Host& pace,
          ScannerHold* scanner) {
  const fs::path& here = board.here;
  const fs::path& file = board.file;
  TempDir logs;
  HostLog log;
  RunFigures figures;
  std::atomic<bool> done{false};
  const auto end = std::chrono::steady_clock::now() + length;

  // A busy board: 60 % posts, 40 % marks.
  std::thread host([&] {
    std::mt19937 random(1);
    for (int n = 0; !done; ++n) {
      if (random() % 5 < 2) {
        mark(file, random, log);
      } else {
        post(file, "post " + std::to_string(n), log);
      }
      if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
    }
  });
  // Two runners, so that runs overlap. Each stops some of its runs, with
  // SIGKILL or SIGTERM, at a moment it aims at; a run after a stop may be
  // stopped in its carry in turn, and the first it lets run must end
  // normally, or be refused for the lock alone.
  auto runner = [&](unsigned seed) {
    std::mt19937 random(seed);
    const fs::path errorsFile = logs / ("errors-" + std::to_string(seed));
    std::optional<std::string> afterStop;  // how the last run was stopped
    // The stop planned, kept until a run meets its moment: most runs are
    // refused for the lock that the other runner's run holds.
    Aim aim = Aim::none;
    int signal = SIGKILL;
    while (std::chrono::steady_clock::now() < end) {
      bool carryMet;
      {
        std::lock_guard<std::mutex> lock(figures.mutex);
        carryMet = figures.landed[static_cast<int>(Aim::inTheCarry)] > 0;
      }
      // Until a stop has met a next run's carry, every plan leads there: a kill
      // after the trade, then a stop of the carry of what it left.
      if (aim == Aim::none && !afterStop && !carryMet) {
        aim = Aim::afterTheTrade;
        signal = SIGKILL;
      } else if (aim == Aim::none && !afterStop && random() % 2 == 0) {
        aim = random() % 2 == 0 ? Aim::early : Aim::afterTheTrade;
        signal = random() % 2 == 0 ? SIGKILL : SIGTERM;
      }
      struct stat old;
      std::uint64_t oldFile = ::stat((here / "SHORTMSG.DAX").c_str(), &old) == 0 ? old.st_ino : 0;
      pid_t child = startPack(here, errorsFile);
      if (child < 0) continue;
      bool landed = aim != Aim::none && awaitMoment(child, aim, oldFile, here);
      if (landed) {
        constexpr int most[aims] = {1, 30'000, 220'000, 20'000};
        std::this_thread::sleep_for(
            std::chrono::microseconds(random() % most[static_cast<int>(aim)]));
      }
      bool sent = aim != Aim::none && !hasEnded(child);
      if (sent) ::kill(child, signal);
      int status = waitFor(child);
      bool stopped = aim != Aim::none && status == 128 + signal;
      std::string errors = contentsOf(errorsFile).value_or("");
      std::string cause = status == statusInUse ? causeOf(errors, here) : "";
      std::string stop = std::string(signal == SIGKILL ? "SIGKILL " : "SIGTERM ") +
                         aimNames[static_cast<int>(aim)];
      {
        std::lock_guard<std::mutex> lock(figures.mutex);
        ++figures.runs;
        if (sent) {
          ++figures.sent[static_cast<int>(aim)];
          figures.landed[static_cast<int>(aim)] += landed;
        }
        if (status == 0) ++figures.completed;
        if (status == statusInUse) ++figures.refused[cause];
        if (status == 128 + SIGKILL) ++figures.killed;
        if (status == 128 + SIGTERM) ++figures.stoppedBeforeTheTrade;
        if (status == 0 && sent && signal == SIGTERM) ++figures.stopAsked;
        if (status == 0 && errors.find(": left for the next run: ") != std::string::npos) {
          ++figures.left;
        }
        if (status != 0 && status != statusInUse && !stopped) {
          figures.problems.push_back("a run " + (aim == Aim::none ? "" : "sent " + stop + " ") +
                                     "ended with " + std::to_string(status) + ": " + errors);
        }
        if (afterStop && !stopped && status != 0 && cause != "lock") {
          figures.problems.push_back("the run after a " + *afterStop + " ended with " +
                                     std::to_string(status) + ": " + errors);
        }
      }
      if (stopped) {
        // Killed after its trade, before its last quiet look: the next run is
        // stopped in its carry in turn.
        afterStop = stop;
        bool toCarry = aim == Aim::afterTheTrade && landed && signal == SIGKILL;
        aim = toCarry ? Aim::inTheCarry : Aim::none;
        signal = random() % 2 == 0 ? SIGKILL : SIGTERM;
        continue;
      }
      afterStop.reset();
      // Kept for the next run where this one ended before the moment; the
      // carry of a killed run's old file is this run's, or another's.
      if (landed || aim == Aim::inTheCarry) aim = Aim::none;
      // A pause now and then, so that the host also meets the file at rest.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    }
  };
  std::thread first(runner, 2);
  std::thread second(runner, 3);
  first.join();
  second.join();
  done = true;
  host.join();
  int held = scanner ? scanner->stop() : 0;

  RunResult settle = runQuilldex({"-P"}, here);
  ASSERT_EQ(settle.status, 0) << settle.output << settle.errors;
  EXPECT_EQ(log.problems, std::vector<std::string>{});
  std::string after = readFile(file);
  std::map<std::string, int> live;
  for (std::size_t at = 0; at + recordSize <= after.size(); at += recordSize) {
    std::string one = after.substr(at, recordSize);
    if (!isDeleted(one)) ++live[textOf(one)];
  }
  int lost = 0, doubled = 0, revived = 0;
  for (const std::string& text : log.posted) {
    int count = live.contains(text) ? live[text] : 0;
    if (log.marked.contains(text)) {
      revived += count > 0;
    } else {
      lost += count == 0;
    }
    doubled += count > 1;
  }

  std::ostringstream refusals;
  for (const auto& [cause, runs] : figures.refused) {
    refusals << (refusals.tellp() > 0 ? ", " : "") << cause << " " << runs;
    ::testing::Test::RecordProperty("refused_" + cause, runs);
  }
  std::ostringstream stops;
  for (int aim = 1; aim < aims; ++aim) {
    stops << (aim > 1 ? ", " : "") << aimNames[aim] << " " << figures.sent[aim];
    if (aim != static_cast<int>(Aim::early)) stops << " (" << figures.landed[aim] << " landed)";
  }
  ::testing::Test::RecordProperty("runs", figures.runs);
  ::testing::Test::RecordProperty("completed", figures.completed);
  ::testing::Test::RecordProperty("killed", figures.killed);
  ::testing::Test::RecordProperty("stopped", figures.stoppedBeforeTheTrade);
  ::testing::Test::RecordProperty("asked_to_stop", figures.stopAsked);
  ::testing::Test::RecordProperty("left_for_the_next_run", figures.left);
  ::testing::Test::RecordProperty("posts", log.posts);
  ::testing::Test::RecordProperty("marks", log.marks);
  std::cout << "soak of " << length.count() << " s, host " << pace.what
            << (scanner ? ", scanner" : "") << ": " << figures.runs << " runs, "
            << figures.completed << " completed, refused with 75: " << refusals.str() << "; "
            << figures.killed << " killed, " << figures.stoppedBeforeTheTrade
            << " stopped by SIGTERM before the trade, " << figures.stopAsked
            << " asked to stop and ended normally, " << figures.left
            << " left their old file to the next run; stops sent " << stops.str() << "; "
            << log.posts << " posts, " << log.marks << " marks, " << held << " opens held\n";

  EXPECT_EQ(figures.problems, std::vector<std::string>{});
  EXPECT_EQ(lost, 0) << "posts lost";
  EXPECT_EQ(doubled, 0) << "posts doubled";
  EXPECT_EQ(revived, 0) << "marked messages live again";
  EXPECT_GT(figures.runs, 100) << "too few runs to prove anything";
  EXPECT_LE(figures.refusedBesidesTheLock() * 50, figures.runs)
      << "more than 2 % of the runs refused for another cause than the lock: " << refusals.str();
  EXPECT_GT(figures.landed[static_cast<int>(Aim::afterTheTrade)], 0) << "no stop after a trade";
  EXPECT_GT(figures.landed[static_cast<int>(Aim::inTheCarry)], 0)
      << "no stop in a next run's carry";
  EXPECT_EQ(namesIn(here), namesAfterARun);
  if (scanner) {
    EXPECT_GT(held, 0) << "the scanner held no open";
  }
}

}  // namespace

// The soak's length, or a failure that says why the setting is no length.
#define REQUIRE_SOAK_TIME(length)                                                         \
  std::optional<std::chrono::seconds> length = soakTime();                                \
  ASSERT_TRUE(length) << "QUILLDEX_SOAK_SECONDS=" << std::getenv("QUILLDEX_SOAK_SECONDS") \
                      << " is no number of seconds from 1 to 240"

TEST(Soak, PacksStopsAndOverlapsLoseNothingOfABusyHost) {
  REQUIRE_SOAK_TIME(length);
  SoakBoard board;
  soak(board, *length, atFullSpeed, nullptr);
}

TEST(Soak, PacksStopsAndOverlapsLoseNothingOfAQuietHost) {
  REQUIRE_SOAK_TIME(length);
  SoakBoard board;
  soak(board, *length, everyTenthSecond, nullptr);
}

// The busy host with an on-access scanner that holds half of its opens for 20
// to 60 ms: many find the old file and reach it after the names were traded.
TEST(Soak, OpensHeldByAScannerLoseNothingOfTheHost) {
  SoakBoard board;
  REQUIRE_SOAK_TIME(length);
  ScannerHold scanner({{board.here}, 20, 60, 50});
  REQUIRE_SCANNER(scanner);
  soak(board, *length, atFullSpeed, &scanner);
}
