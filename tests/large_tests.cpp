// Files at the format's limits, kept cheap on disk by leaving them sparse:
// the zero bytes between the records written here are live records for user 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>

#include "harness.hpp"

namespace {

// Runs the utility on short-message files of ten million records and more, and checks the console
// output, the exit status and what is left on disk. Each test builds its data directory with
// writeSparse, makes one run, then reads back through recordAt or readFile. The first packs a file
// that fits below the position limit; the other two take one record too many, which ends a pack
// with an error but lets a rebuild complete.
constexpr std::int64_t recordBytes = 163;

// A sparse file of `records` records with the given ones written in.
void writeSparse(const fs::path& path, std::int64_t records,
                 const std::map<std::int64_t, std::string>& written) {
  // Truncating first discards old content, so whatever is not written below reads back as zeros.
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(descriptor, 0);
  // Sets the full length without writing data; the total is computed in 64 bits because it can
  // exceed 2,147,483,647.
  ASSERT_EQ(::ftruncate(descriptor, records * recordBytes), 0);
  for (const auto& [index, bytes] : written) {
    ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), index * recordBytes),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(descriptor);
}

// Returns only the bytes actually read: a record cut off by the end of the file comes back short,
// and a failed open or read gives an empty string, so comparing with a full record fails.
std::string recordAt(const fs::path& path, std::int64_t index) {
  int descriptor = ::open(path.c_str(), O_RDONLY);
  std::string bytes(recordBytes, '\0');
  ssize_t got = ::pread(descriptor, bytes.data(), bytes.size(), index * recordBytes);
  ::close(descriptor);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

const std::string zeroRecord(recordBytes, '\0');

}  // namespace

TEST(LargeFile, TenMillionRecordsPackInOrderAndCountInExponentForm) {
  constexpr std::int64_t records = 10'000'000;
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  // Deletions sit at the start, middle and end, each beside a live record whose new index shows
  // how many were dropped before it.
  const std::map<std::int64_t, std::string> written = {
      {0, record("first, deleted", -1)},          {1, record("second", 4)},
      {5'000'000, record("middle, deleted", -1)}, {5'000'001, record("after the middle", 9)},
      {records - 2, record("next to last", 3)},   {records - 1, record("last, deleted", -1)},
  };
  writeSparse(dir / "SHORTMSG.DAT", records, written);

  RunResult run = runQuilldex({"-P"}, dir.path());
  EXPECT_EQ(run.output, banner() +
                            " \xFE Analyzing Shortmsg : packing 1E+07 messages\r\n"
                            " \xFE Exit Normal\r\n");
  ASSERT_EQ(run.status, 0);

  // Three deleted records dropped, the notice appended.
  const fs::path packed = dir / "SHORTMSG.DAT";
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(packed)), (records - 3 + 1) * recordBytes);
  EXPECT_EQ(recordAt(packed, 0), record("second", 4));
  EXPECT_EQ(recordAt(packed, 1), zeroRecord);
  // Source record 4,999,999 has one deletion before it and moves down by one; 5,000,001 has two
  // and lands at 4,999,999.
  EXPECT_EQ(recordAt(packed, 4'999'998), zeroRecord);
  EXPECT_EQ(recordAt(packed, 4'999'999), record("after the middle", 9));
  EXPECT_EQ(recordAt(packed, records - 5), zeroRecord);
  EXPECT_EQ(recordAt(packed, records - 4), record("next to last", 3));
  EXPECT_TRUE(isNotice(recordAt(packed, records - 3), true));
}

TEST(LargeFile, RecordsPastTheLastPositionEndTheRunAndChangeNothing) {
  // 13,174,746 whole records end at byte 2,147,483,598; the next one would
  // carry the read position past 2,147,483,647.
  constexpr std::int64_t records = 13'174'747;
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  const std::string last = record("beyond the last position", 5);
  // The last record starts at byte 2,147,483,598 and would end past the limit, at 2,147,483,761.
  writeSparse(dir / "SHORTMSG.DAT", records, {{0, record("kept", 1)}, {records - 1, last}});
  struct stat before;
  ASSERT_EQ(::stat((dir / "SHORTMSG.DAT").c_str(), &before), 0);

  RunResult run = runQuilldex({"-P"}, dir.path());
  std::string prefix = banner() + " \xFE Analyzing Shortmsg : packing ";
  EXPECT_TRUE(run.output.starts_with(prefix)) << run.output;
  // At the read of the record, not at the write of the one before it.
  int line = lineOf("src/maintenance/pack.cpp", "files.source.readRecord(record)");
  // lineOf gives 0 unless exactly one line matches, so an ambiguous location stops the test here.
  ASSERT_GT(line, 0);
  char location[16];
  std::snprintf(location, sizeof location, "0203:%04X", line);
  // The whole remainder must match, so no message count may stand between the prefix and the
  // report.
  EXPECT_TRUE(std::regex_match(run.output.substr(prefix.size()),
                               std::regex(reportPattern(message::badRecordNumber, location))))
      << "expected " << location << ": " << run.output;
  EXPECT_EQ(run.status, 1);

  struct stat after;
  ASSERT_EQ(::stat((dir / "SHORTMSG.DAT").c_str(), &after), 0);
  // A replacement file would show another inode, a write in place a new modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(recordAt(dir / "SHORTMSG.DAT", 0), record("kept", 1));
  EXPECT_EQ(recordAt(dir / "SHORTMSG.DAT", records - 1), last);
}

TEST(LargeFile, RebuildReadsNoRecordOfAFilePastTheLastPosition) {
  constexpr std::int64_t records = 13'174'747;
  TempDir dir;
  writeFile(dir / "STATUS.DAT", statusFile(""));
  writeSparse(dir / "SHORTMSG.DAT", records, {});
  RunResult run = runQuilldex({"-R"}, dir.path());
  // 13,174,747 is printed rounded to seven significant digits.
  EXPECT_EQ(run.output, banner() +
                            " \xFE Analyzing Shortmsg : rebuilding 1.317475E+07 messages\r\n"
                            " \xFE Exit Normal\r\n");
  EXPECT_EQ(run.status, 0);
  // The whole file is compared, so the notice must be all that remains.
  EXPECT_TRUE(isNotice(readFile(dir / "SHORTMSG.DAT"), false));
}
