// The board at work for a while: packs run again and again, some killed at a
// random moment and some overlapping, while the host posts and marks messages
// its own way, with or without a scanner that holds its opens. One last pack
// settles the file; then no post may be missing or doubled, and no marked
// message may be live again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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

// Starts the utility in `directory` with its output thrown away.
pid_t startPack(const fs::path& directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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

// The soak in `board`; `scanner`, when given, holds opens meanwhile.
void soak(const SoakBoard& board, std::chrono::seconds length, ScannerHold* scanner) {
  const fs::path& here = board.here;
  const fs::path& file = board.file;
  HostLog log;
  std::atomic<bool> done{false};
  std::atomic<int> runs{0}, killed{0}, refused{0};
  const auto end = std::chrono::steady_clock::now() + length;

  std::thread host([&] {
    std::mt19937 random(1);
    for (int n = 0; !done; ++n) {
      if (random() % 3 == 0) {
        mark(file, random, log);
      } else {
        post(file, "post " + std::to_string(n), log);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    }
  });
  // Two runners, so that runs overlap; each kills some of its runs at a random moment.
  auto runner = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (std::chrono::steady_clock::now() < end) {
      pid_t child = startPack(here);
      if (child < 0) continue;
      if (random() % 4 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
        ::kill(child, SIGKILL);
      }
      int status = waitFor(child);
      // A pause now and then, so that the host also meets the file at rest.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
      ++runs;
      if (status == 128 + SIGKILL) ++killed;
      if (status == statusInUse) ++refused;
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
  ASSERT_EQ(settle.status, 0) << settle.output;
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
  ::testing::Test::RecordProperty("runs", runs.load());
  std::cout << "soak of " << length.count() << " s: " << runs << " runs (" << killed << " killed, "
            << refused << " in use), " << log.posts << " posts, " << log.marks << " marks, " << held
            << " opens held\n";
  EXPECT_EQ(lost, 0) << "posts lost";
  EXPECT_EQ(doubled, 0) << "posts doubled";
  EXPECT_EQ(revived, 0) << "marked messages live again";
  EXPECT_GT(runs.load(), 100) << "too few runs to prove anything";
  EXPECT_FALSE(present(here / "SHORTMSG.DAX"));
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

TEST(Soak, PacksKillsAndOverlapsLoseNothingOfTheHost) {
  REQUIRE_SOAK_TIME(length);
  SoakBoard board;
  soak(board, *length, nullptr);
}

// The same with an on-access scanner that holds half of the host's opens for 20
// to 60 ms: many find the old file and reach it after the names were traded.
TEST(Soak, OpensHeldByAScannerLoseNothingOfTheHost) {
  SoakBoard board;
  REQUIRE_SOAK_TIME(length);
  ScannerHold scanner({{board.here}, 20, 60, 50});
  REQUIRE_SCANNER(scanner);
  soak(board, *length, &scanner);
}
