// The install and the Debian package put the program, its page, the license,
// the changelog and the nightly examples where a sysop and Debian look for them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace {

const fs::path sourceDirectory = QUILLDEX_SOURCE_DIR;
const std::string buildDirectory = QUILLDEX_BUILD_DIR;

fs::path onlyFileIn(const fs::path& directory, const std::string& extension) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == extension) found = entry.path();
  }
  return found;
}

// The text of a file that gzip -9n wrote: best compression, and no name or
// time in the header, so that every build gives the same bytes.
std::string gunzipped(const fs::path& path) {
  std::string bytes = readFile(path);
  if (bytes.size() < 10) {
    ADD_FAILURE() << path << " is no gzip file";
    return "";
  }
  EXPECT_EQ(bytes.substr(0, 3), "\x1F\x8B\x08") << path;
  EXPECT_EQ(bytes[3] & 0x08, 0) << path << " holds a file name";
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << path << " holds a time";
  EXPECT_EQ(bytes[8], 2) << path << " is not compressed with -9";
  RunResult gzip = runProgram({"gzip", "-dc", path}, path.parent_path());
  EXPECT_EQ(gzip.status, 0) << gzip.errors;
  return gzip.output;
}

// A license text as a DEP-5 paragraph continues it: each line indented, an
// empty one as " .".
std::string folded(const std::string& text) {
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    result += (line.empty() ? " ." : " " + line) + "\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return result;
}

}  // namespace

// An install into a temporary usr/, laid out as the package is.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult install = runProgram(
        {CMAKE_COMMAND_PATH, "--install", buildDirectory, "--prefix", usr()}, root_.path());
    ASSERT_EQ(install.status, 0) << install.output << install.errors;
  }
  fs::path usr() const { return root_ / "usr"; }
  fs::path doc() const { return usr() / "share/doc/quilldex"; }

  TempDir root_;
};

TEST_F(Install, ProgramUnderBinAndPageUnderShareMan) {
  EXPECT_EQ(gunzipped(usr() / "share/man/man1/quilldex.1.gz"),
            readFile(sourceDirectory / "quilldex.1"));
  EXPECT_FALSE(fs::exists(usr() / "share/man/man1/quilldex.1"));
  RunResult help = runProgram({usr() / "bin/quilldex"}, root_.path());
  EXPECT_EQ(help.output, banner() + helpLines());
}

TEST_F(Install, UnitExamplesUnderShareDoc) {
  for (const char* unit : {"quilldex-pack.service", "quilldex-pack.timer"}) {
    EXPECT_EQ(readFile(doc() / "examples" / unit), readFile(sourceDirectory / "packaging" / unit))
        << unit;
  }
}

// The README, which the service's comments send a sysop to, at the section they name,
// and the design notes it links to.
TEST_F(Install, ReadmeUnderShareDocHoldsWhatTheServiceNames) {
  EXPECT_EQ(gunzipped(doc() / "README.md.gz"), readFile(sourceDirectory / "README.md"));
  EXPECT_EQ(gunzipped(doc() / "design.md.gz"), readFile(sourceDirectory / "docs/design.md"));
  std::string comments = std::regex_replace(readFile(doc() / "examples/quilldex-pack.service"),
                                            std::regex("\n# "), " ");
  std::smatch reference;
  ASSERT_TRUE(std::regex_search(
      comments, reference, std::regex(R"re("([^"]+)" in /usr/(share/doc/quilldex/\S+\.gz))re")))
      << comments;
  std::string named = gunzipped(usr() / reference[2].str());
  EXPECT_NE(named.find("\n## " + reference[1].str() + "\n"), std::string::npos)
      << reference[2] << " has no section " << reference[1];
}

TEST_F(Install, SystemdAcceptsBothUnits) {
  REQUIRE_TOOL("systemd-analyze");
  // The service runs the program where the package puts it; here that is the install.
  TempDir units;
  std::string service = readFile(doc() / "examples/quilldex-pack.service");
  const std::string command = "\nExecStart=/usr/bin/quilldex ";
  std::size_t at = service.find(command);
  ASSERT_NE(at, std::string::npos) << service;
  service.replace(at, command.size(), "\nExecStart=" + (usr() / "bin/quilldex").string() + " ");
  writeFile(units / "quilldex-pack.service", service);
  fs::copy_file(doc() / "examples/quilldex-pack.timer", units / "quilldex-pack.timer");

  // Documentation=man:quilldex(1) is looked up with man, among the installed pages.
  std::vector<std::string> argv = {"systemd-analyze", "verify"};
  if (!toolAvailable("man")) argv.push_back("--man=no");
  argv.push_back(units / "quilldex-pack.service");
  argv.push_back(units / "quilldex-pack.timer");
  RunResult verify = runProgram(argv, units.path(), {"MANPATH=" + (usr() / "share/man").string()});
  EXPECT_EQ(verify.status, 0) << verify.errors;
  // An unknown key or a bad value is only a warning.
  EXPECT_EQ(verify.errors, "");
}

TEST_F(Install, CopyrightUnderShareDocInTheMachineReadableFormat) {
  std::string copyright = readFile(doc() / "copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  // The holder, the year and the text are those of LICENSE.
  std::string license = readFile(sourceDirectory / "LICENSE");
  const std::string holder = "Copyright (c) ";
  std::size_t at = license.find(holder);
  ASSERT_NE(at, std::string::npos);
  std::string holderLine = license.substr(at + holder.size());
  holderLine = holderLine.substr(0, holderLine.find('\n'));
  EXPECT_NE(copyright.find("\nCopyright: " + holderLine + "\nLicense: Expat\n"), std::string::npos)
      << copyright;
  at = license.find("Permission is hereby granted");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(copyright.find("\n\nLicense: Expat\n" + folded(license.substr(at))), std::string::npos)
      << copyright;
}

TEST_F(Install, ChangelogUnderShareDocStartsWithThisVersion) {
  std::string changelog = gunzipped(doc() / "changelog.gz");
  EXPECT_EQ(changelog, readFile(sourceDirectory / "packaging/changelog"));
  EXPECT_TRUE(changelog.starts_with("quilldex (" QUILLDEX_VERSION ") "))
      << changelog.substr(0, changelog.find('\n'));
}

// The package that cpack builds, in a temporary directory.
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("dpkg-deb");
    RunResult cpack = runProgram({CPACK_COMMAND_PATH, "-G", "DEB", "--config",
                                  buildDirectory + "/CPackConfig.cmake", "-B", out_.path()},
                                 out_.path());
    ASSERT_EQ(cpack.status, 0) << cpack.output << cpack.errors;
    deb_ = onlyFileIn(out_.path(), ".deb");
    ASSERT_FALSE(deb_.empty()) << cpack.output;
  }

  TempDir out_;
  fs::path deb_;
};

TEST_F(Package, DebNamedQuilldexPutsBothUnderUsr) {
  EXPECT_EQ(runProgram({"dpkg-deb", "-f", deb_, "Package"}, out_.path()).output, "quilldex\n");
  std::string listing = runProgram({"dpkg-deb", "-c", deb_}, out_.path()).output;
  EXPECT_NE(listing.find(" ./usr/bin/quilldex\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" ./usr/share/man/man1/quilldex.1.gz\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" ./usr/share/doc/quilldex/README.md.gz\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" ./usr/share/doc/quilldex/design.md.gz\n"), std::string::npos) << listing;

  fs::path root = out_ / "root";
  ASSERT_EQ(runProgram({"dpkg-deb", "-x", deb_, root}, out_.path()).status, 0);
  EXPECT_EQ(gunzipped(root / "usr/share/man/man1/quilldex.1.gz"),
            readFile(sourceDirectory / "quilldex.1"));
  RunResult help = runProgram({root / "usr/bin/quilldex"}, out_.path());
  EXPECT_EQ(help.output, banner() + helpLines());
}

// The summary, then the text of packaging/description as it is written, with no
// escape such as &apos; for an apostrophe.
TEST_F(Package, DescriptionIsTheSummaryAndThePlainText) {
  std::string description = readFile(sourceDirectory / "packaging/description");
  ASSERT_NE(description.find('\''), std::string::npos) << "no apostrophe to check";
  EXPECT_EQ(runProgram({"dpkg-deb", "-f", deb_, "Description"}, out_.path()).output,
            QUILLDEX_SUMMARY "\n" + folded(description));
}

TEST_F(Package, LintianReportsNoErrorOrWarning) {
  REQUIRE_TOOL("lintian");
  std::vector<std::string> argv = {"lintian", deb_};
  // lintian unpacks the package it checks and advises against doing that as
  // root: under root it runs as nobody, who needs to read the package.
  if (::geteuid() == 0) {
    REQUIRE_TOOL("setpriv");
    fs::permissions(out_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--reset-env"});
  }
  RunResult lintian = runProgram(argv, out_.path());
  EXPECT_EQ(lintian.status, 0) << lintian.output << lintian.errors;
  // Tags as lintian shows them by default: errors and warnings.
  EXPECT_EQ(lintian.output, "");
}

namespace {

const fs::path serviceUnit = sourceDirectory / "packaging/quilldex-pack.service";

// The values of every `key=` line of a unit file, in order.
std::vector<std::string> settingsOf(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The groups systemd's filter knows, each with its members as listed: system
// calls and other groups.
std::map<std::string, std::vector<std::string>> filterGroups() {
  RunResult listing = runProgram({"systemd-analyze", "syscall-filter"}, fs::current_path());
  EXPECT_EQ(listing.status, 0) << listing.errors;
  std::map<std::string, std::vector<std::string>> groups;
  std::string group;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@")) {
      group = line;
    } else if (line.starts_with("    ") && !group.empty()) {
      std::string member = line.substr(4);
      if (!member.empty() && member[0] != '#') groups[group].push_back(member);
    } else if (line.empty()) {
      group.clear();
    }
  }
  return groups;
}

void addMembers(const std::map<std::string, std::vector<std::string>>& groups,
                const std::string& entry, std::set<std::string>& calls) {
  if (!entry.starts_with("@")) {
    calls.insert(entry);
    return;
  }
  auto found = groups.find(entry);
  if (found == groups.end()) {
    ADD_FAILURE() << "systemd knows no group " << entry;
    return;
  }
  for (const std::string& member : found->second) addMembers(groups, member, calls);
}

// The system calls that the service's filter lets through.
std::set<std::string> allowedCalls() {
  std::map<std::string, std::vector<std::string>> groups = filterGroups();
  std::set<std::string> calls;
  for (const std::string& value : settingsOf(readFile(serviceUnit), "SystemCallFilter")) {
    for (const std::string& entry : wordsOf(value)) {
      if (entry.starts_with("~")) ADD_FAILURE() << "a deny list is not read here: " << value;
      addMembers(groups, entry, calls);
    }
  }
  return calls;
}

// The names in the table that strace -c writes: the last column of each row
// between the two rules.
std::set<std::string> callsCounted(const std::string& table) {
  std::set<std::string> names;
  std::istringstream lines(table);
  int rules = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("------")) {
      ++rules;
    } else if (rules == 1) {
      std::vector<std::string> words = wordsOf(line);
      if (!words.empty()) names.insert(words.back());
    }
  }
  return names;
}

std::vector<std::string> countingCalls(const fs::path& table) {
  return {"strace", "-f", "-c", "-o", table.string()};
}

// A failed run on a terminal, traced, answered with a key once it waits for one.
// The key is typed again every 300 ms: one typed before the wait is discarded,
// and the wait takes what follows a key within 100 ms as part of that key.
RunResult traceKeyWait(const fs::path& directory, const fs::path& table) {
  std::vector<std::string> argv = countingCalls(table);
  argv.insert(argv.end(), {quilldexBinary(), "-P"});
  int master = -1;
  winsize size{24, 80, 0, 0};
  pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) throw std::runtime_error("forkpty");
  if (child == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  RunResult run;
  int raw = 0;
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto end = now() + std::chrono::seconds(60);
  auto nextKey = now();
  while (::waitpid(child, &raw, WNOHANG) != child) {
    if (now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &raw, 0);
      break;
    }
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      char buffer[4096];
      ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) run.output.append(buffer, static_cast<std::size_t>(got));
    }
    if (run.output.find("Hit any key to return to system") != std::string::npos &&
        now() >= nextKey) {
      if (::write(master, "k", 1) != 1) break;
      nextKey = now() + std::chrono::milliseconds(300);
    }
  }
  ::close(master);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return run;
}

}  // namespace

TEST(ServiceUnit, ExposureScoreAtMostTwo) {
  REQUIRE_TOOL("systemd-analyze");
  RunResult security = runProgram(
      {"systemd-analyze", "security", "--offline=true", serviceUnit.string()}, sourceDirectory);
  std::smatch score;
  ASSERT_TRUE(std::regex_search(security.output, score,
                                std::regex(R"(Overall exposure level for \S+: (\d+\.\d))")))
      << security.output << security.errors;
  EXPECT_LE(std::stod(score[1]), 2.0) << security.output;
}

// Every call of a pack, a rebuild, a failed run and the key wait passes the
// service's filter: a call that a change adds fails here, not in a sysop's night.
TEST(ServiceUnit, FilterAllowsEveryCallTheProgramMakes) {
  REQUIRE_TOOL("systemd-analyze");
  REQUIRE_STRACE();
  std::set<std::string> allowed = allowedCalls();
  ASSERT_FALSE(allowed.empty());
  std::set<std::string> made;
  TempDir logs;
  int traced = 0;
  auto count = [&](const RunResult& run, int status, const std::string& what) {
    fs::path table = logs / std::to_string(traced++);
    EXPECT_EQ(run.status, status) << what << ": " << run.output << run.errors;
    std::set<std::string> calls = callsCounted(readFile(table));
    EXPECT_GT(calls.size(), 5u) << what << ": " << readFile(table);
    made.insert(calls.begin(), calls.end());
  };
  // As the unit runs it: output to the journal, whose stream the shell names.
  auto traceInJournal = [&](const fs::path& directory, const std::string& command,
                            const std::string& faults = "") {
    std::string line = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec strace -f -c -o " +
                       (logs / std::to_string(traced)).string() + " " + faults + " " +
                       quilldexBinary() + " " + command;
    return runProgram({"sh", "-c", line}, directory);
  };
  {
    // A pack of a lower-case file beside a stale work file, big enough for the
    // writeback that a pass starts and waits for as it goes.
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "shortmsg.dat", mailboxOf(200'000));
    writeFile(dir / "SHORTMSG.DAX", "stale");
    RunResult run = traceInJournal(dir.path(), "-P");
    EXPECT_TRUE(run.output.starts_with("<6>")) << "not written for the journal: " << run.output;
    count(run, 0, "pack");
  }
  {
    // A pack after a pack killed after its trade, whose old file got a post
    // meanwhile: the journal's carry, under the leases of both files.
    DataDir data(mailboxOf(7));
    killAfterTheTrade(data.here, "-P", record("late", 2));
    count(traceInJournal(data.here, "-P"), 0, "pack after a pack killed after its trade");
    EXPECT_EQ(recordsLike(readFile(data.file), record("late", 2)), 1) << "not carried";
  }
  {
    // A pack where the names cannot be exchanged, as on FAT: the old file keeps
    // a second name by a link while the new one takes its name.
    DataDir data(mailboxOf(7));
    count(traceInJournal(data.here, "-P", "-e inject=renameat2:error=EINVAL:when=1"), 0,
          "pack without an exchange");
  }
  {
    // A pack after a pack killed in its pass, whose work file and journal it removes.
    DataDir data(mailboxOf(7));
    killHeldPack(data.here, {.syscalls = "pread64", .paths = {data.file}});
    count(traceInJournal(data.here, "-P"), 0, "pack after a killed pack");
  }
  {
    // A rebuild that first restores an orphaned work file.
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAX", mailboxOf(7));
    count(traceInJournal(dir.path(), "-R"), 0, "rebuild");
  }
  {
    // A pack that may not replace a read-only file.
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(""));
    writeFile(dir / "SHORTMSG.DAT", mailboxOf(7));
    fs::permissions(dir / "SHORTMSG.DAT", fs::perms(0444));
    count(traceInJournal(dir.path(), "-P"), 1, "failed run");
  }
  {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile("nowhere/"));
    count(traceKeyWait(dir.path(), logs / std::to_string(traced)), 1, "key wait");
  }
  EXPECT_TRUE(made.contains("linkat")) << "no pack went without an exchange";
  std::vector<std::string> outside;
  for (const std::string& call : made) {
    if (!allowed.contains(call)) outside.push_back(call);
  }
  std::string names;
  for (const std::string& call : made) names += " " + call;
  EXPECT_EQ(outside, std::vector<std::string>{}) << "the calls made:" << names;
  std::cout << "The calls made:" << names << "\n";
}
