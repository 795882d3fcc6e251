#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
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

// Runs the built utility with these arguments.
RunResult runQuilldex(const std::vector<std::string>& arguments, const fs::path& directory,
                      const std::vector<std::string>& environment = {});

const char* quilldexBinary();

bool toolAvailable(const std::string& name);

// Skips the test, with the reason, where a tool it needs is missing.
#define REQUIRE_TOOL(name) \
  if (!toolAvailable(name)) GTEST_SKIP() << name " is not installed"

// The clock of runAtFixedTime: 14:05:09 on 21 June 1994, in the texts of the notice.
inline const std::string fixedTime = "14:05:09";
inline const std::string fixedDate = "06-21-1994";

// Runs the utility under faketime with the clock fixed (needs REQUIRE_TOOL("faketime")).
RunResult runAtFixedTime(const std::vector<std::string>& arguments, const fs::path& directory,
                         const std::vector<std::string>& environment = {});

// The report line that ends a failed run, with its leading line end, as a pattern.
std::string reportPattern(const std::string& message);
bool endsWithReport(const std::string& output, const std::string& message);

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

// The notice record posted at the time "hh:mm:ss" on "mm-dd-yyyy".
std::string noticeRecord(bool pack, const std::string& time, const std::string& date);
