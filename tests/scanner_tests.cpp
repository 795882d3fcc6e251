// Posts whose open an on-access scanner holds: the open finds SHORTMSG.DAT by
// its name, then waits in the scanner while the run may trade the names and
// end, and only then reaches the file it found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace {

// `file` without the records equal to `one`.
std::string without(const std::string& file, const std::string& one) {
  std::string rest;
  for (std::size_t at = 0; at + recordSize <= file.size(); at += recordSize) {
    if (file.compare(at, recordSize, one) != 0) rest += file.substr(at, recordSize);
  }
  return rest + file.substr(file.size() / recordSize * recordSize);
}

// The inode the name leads to, or 0: for a watch on a thread, which must not throw.
std::uint64_t inodeNow(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace

// A post whose open the scanner holds 50 ms, started at a moment spread over a
// pack of 200,000 records up to the moment the names are traded, and one round
// beyond it. An open before the run takes its lease is waited for; one that
// found the old file during the pass is held past the trade and carried; one
// after the trade meets the new file. In every case the run ends normally, the
// post is in SHORTMSG.DAT, once, carried by the run itself, and nothing of the
// run's is left beside it.
TEST(Scanner, PostHeldDuringAPackIsKept) {
  const std::string messages = mailboxOf(200'000);
  // When the name first leads to the new file, in the second of two runs: each
  // round's run starts from a file just written, still in the page cache.
  std::chrono::steady_clock::duration traded{};
  for (int warm = 0; warm < 2; ++warm) {
    DataDir data(messages);
    const fs::path& file = data.file;
    const std::uint64_t old = inodeNow(file);
    std::atomic<bool> ended{false};
    auto start = std::chrono::steady_clock::now();
    std::thread watch([&] {
      while (!ended && inodeNow(file) == old) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      traded = std::chrono::steady_clock::now() - start;
    });
    RunResult run = runQuilldex({"-P"}, data.here);
    ended = true;
    watch.join();
    ASSERT_EQ(run.status, 0) << run.output;
  }
  constexpr int rounds = 12;
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> within(0, 1);
  int held = 0, refused = 0;
  for (int round = 0; round < rounds; ++round) {
    DataDir data(messages);
    const fs::path& file = data.file;
    const std::string posted = record("posted in round " + std::to_string(round), 3);
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
        traded * ((round + within(random)) / (rounds - 1)));
    std::ostringstream what;
    what << "round " << round << ", post " << delay.count() / 1000.0
         << " ms into a pack that traded the names at "
         << std::chrono::duration<double, std::milli>(traded).count() << " ms";
    int heldOpens = 0;
    RunResult run;
    {
      // On the file as it is now: only an open that found the old file is held.
      ScannerHold scanner({{file}, 50, 50});
      REQUIRE_SCANNER(scanner);
      std::thread pack([&] { run = runQuilldex({"-P"}, data.here); });
      std::this_thread::sleep_for(delay);
      try {
        postAsTheHost(file, posted);
      } catch (const std::exception& error) {
        ADD_FAILURE() << what.str() << ": " << error.what();
      }
      pack.join();
      heldOpens = scanner.stop();
    }
    what << (heldOpens > 0 ? ", held" : ", not held") << ", status " << run.status;
    held += heldOpens > 0;
    refused += run.status == statusInUse;
    std::string after = readFile(file);
    EXPECT_EQ(recordsLike(after, posted), 1)
        << what.str() << ": the post is not in SHORTMSG.DAT once";
    EXPECT_EQ(run.status, 0) << what.str() << ": " << run.output << run.errors;
    EXPECT_TRUE(run.output.ends_with(exitNormal)) << what.str() << ": " << run.output;
    EXPECT_TRUE(isCompleteNewFile(without(after, posted), messages, true)) << what.str();
    EXPECT_EQ(namesIn(data.here), namesAfterARun) << what.str();
  }
  std::cout << "scanner: " << held << " of " << rounds << " posts held, " << refused
            << " runs ended in use\n";
  EXPECT_GT(held, 0) << "no post met the old file: the scanner held nothing";
}
