// Runs started by root in directories that the board's own user owns, as they are
// from cron: the run must act with that user's rights alone, so nothing the user
// plants (a link, a data path) lends them root's. Also links under the data file's
// name, for any user, and which STATUS.DAT an empty one's deletion removes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <stdexcept>

#include "harness.hpp"

namespace {

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};

// The board's own user, with its primary group from the passwd database.
std::optional<Owner> boardOwner() {
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return std::nullopt;
  return Owner{user->pw_uid, user->pw_gid};
}

// A user and group that the passwd database knows nothing of.
constexpr Owner unknownUser{4321, 4322};
constexpr Owner rootUser{0, 0};

Owner ownerOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path.string());
  return {status.st_uid, status.st_gid};
}

void give(const fs::path& path, Owner owner) {
  if (::lchown(path.c_str(), owner.uid, owner.gid) != 0) {
    throw std::runtime_error("lchown " + path.string());
  }
}

std::string missingStatusLines() {
  return "\a\xFE STATUS.DAT: file missing or is zero length\r\n"
         "  I Have To Access That File At Runtime!\r\n";
}

// A host's tree under a root-owned base that anyone may search: the board's
// directory (which holds STATUS.DAT), a data directory, and root's private
// directory with a file that anyone could read who reached it.
class Host {
 public:
  Host() {
    fs::permissions(base_.path(), fs::perms(0755));
    for (const fs::path& directory : {board, data, closed}) fs::create_directory(directory);
    fs::permissions(closed, fs::perms(0700));
    writeFile(secret, secretBytes);
    fs::permissions(secret, fs::perms(0644));
    // A copy that any user may run, wherever the build tree lies.
    fs::copy_file(quilldexBinary(), program);
    fs::permissions(program, fs::perms(0755));
  }

  // Runs the utility in `directory`, as root or, through setpriv, as `as`.
  RunResult run(const std::string& command, const fs::path& directory,
                std::optional<Owner> as = std::nullopt) const {
    std::vector<std::string> argv;
    if (as) {
      argv = {"setpriv", "--reuid=" + std::to_string(as->uid), "--regid=" + std::to_string(as->gid),
              "--clear-groups"};
    }
    argv.insert(argv.end(), {program.string(), command});
    return runProgram(argv, directory);
  }

  // Records, so that a pack through a link to it would show.
  const std::string secretBytes = mailboxOf(4);

 private:
  TempDir base_;

 public:
  const fs::path board = base_ / "board";
  const fs::path data = base_ / "data";
  const fs::path closed = base_ / "private";
  const fs::path secret = closed / "secret.txt";
  const fs::path program = base_ / "quilldex";
};

// The whole of a file that a run must leave as it was.
struct Mark {
  std::string contents;
  struct stat status {};
};

Mark markOf(const fs::path& path) {
  Mark mark{readFile(path), {}};
  if (::lstat(path.c_str(), &mark.status) != 0) throw std::runtime_error("lstat");
  return mark;
}

bool untouched(const Mark& before, const fs::path& path) {
  Mark after = markOf(path);
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return before.contents == after.contents && before.status.st_ino == after.status.st_ino &&
         before.status.st_mode == after.status.st_mode &&
         before.status.st_uid == after.status.st_uid &&
         same(before.status.st_mtim, after.status.st_mtim) &&
         same(before.status.st_ctim, after.status.st_ctim);
}

}  // namespace

// Whatever a run as root makes in a directory of another user's belongs to that
// user, so that the host, running as that user, can still write it, and a run
// as that user can finish from the work file and journal should this one stop:
// they are looked at as the run trades names, and the next run is the user's.
TEST(RootRun, NewFileBelongsToTheDirectorysOwner) {
  REQUIRE_BOARD_USER();
  REQUIRE_STRACE();
  const std::string messages = mailboxOf(7);
  struct Case {
    const char* what;
    Owner owner;  // of the board's directory and of what is in it
    Owner statusOwner;
    std::string command;
    bool withFile;  // a SHORTMSG.DAT to start from, else it is created
    std::string output;
  };
  const Owner board = *boardOwner();
  const Case cases[] = {
      {"pack", board, board, "-P", true, countLine("-P", 7) + exitNormal},
      {"rebuild", board, board, "-R", true, countLine("-R", 7) + exitNormal},
      {"pack of a missing file", board, board, "-P", false, countLine("-P", 0) + exitNormal},
      {"pack of a missing file, STATUS.DAT root's", board, rootUser, "-P", false,
       countLine("-P", 0) + exitNormal},
      {"unknown command, missing file", board, board, "-x", false,
       "\xFE -X: no such command : continue Help\r\n\r\n" + helpLines()},
      {"pack, for a user the passwd database does not know", unknownUser, unknownUser, "-P", true,
       countLine("-P", 7) + exitNormal},
      {"pack of a missing file, for a user the passwd database does not know", unknownUser,
       rootUser, "-P", false, countLine("-P", 0) + exitNormal},
  };
  for (const Case& c : cases) {
    Host host;
    give(host.board, c.owner);
    writeFile(host.board / "STATUS.DAT", statusFile(""));
    give(host.board / "STATUS.DAT", c.statusOwner);
    if (c.withFile) {
      writeFile(host.board / "SHORTMSG.DAT", messages);
      give(host.board / "SHORTMSG.DAT", c.owner);
    }
    if (c.command == "-x") {
      RunResult run = host.run(c.command, host.board);
      EXPECT_EQ(run.output, banner() + c.output) << c.what << ": " << run.errors;
      EXPECT_EQ(run.status, statusUnknownCommand) << c.what;
      ASSERT_TRUE(present(host.board / "SHORTMSG.DAT")) << c.what;
      EXPECT_TRUE(ownerOf(host.board / "SHORTMSG.DAT") == c.owner) << c.what;
      EXPECT_EQ(namesIn(host.board), namesAfterARun) << c.what;
      continue;
    }
    std::vector<std::pair<std::string, Owner>> atTheTrade;
    HeldRun held = runHeld(host.board, c.command, {"renameat2", 1, {}}, [&] {
      for (const char* name : {"SHORTMSG.DAT", "SHORTMSG.DAX", "SHORTMSG.DAJ"}) {
        atTheTrade.emplace_back(name, ownerOf(host.board / name));
      }
    });
    ASSERT_TRUE(held.held) << c.what << ": " << held.problem;
    EXPECT_EQ(held.problem, "") << c.what;
    EXPECT_EQ(held.run.output, banner() + c.output) << c.what << ": " << held.run.errors;
    EXPECT_EQ(held.run.status, 0) << c.what;
    ASSERT_EQ(atTheTrade.size(), 3u) << c.what;
    for (const auto& [name, owner] : atTheTrade) {
      EXPECT_TRUE(owner == c.owner) << c.what << ": " << name;
    }
    EXPECT_EQ(namesIn(host.board), namesAfterARun) << c.what;
    EXPECT_TRUE(ownerOf(host.board / "SHORTMSG.DAT") == c.owner) << c.what;

    RunResult next = host.run(c.command, host.board, c.owner);
    EXPECT_EQ(next.status, 0) << c.what << ", the user's next run: " << next.output << next.errors;
    EXPECT_EQ(next.errors, "") << c.what << ", the user's next run";
    EXPECT_EQ(namesIn(host.board), namesAfterARun) << c.what << ", the user's next run";
    EXPECT_TRUE(ownerOf(host.board / "SHORTMSG.DAT") == c.owner) << c.what << ", the next run";
  }
}

// The same where STATUS.DAT is root's, in a directory of root's, and names a
// data directory that the board's user owns: the run becomes that user there.
TEST(RootRun, DataDirectoryOfTheBoardUserIsWorkedInAsThatUser) {
  REQUIRE_BOARD_USER();
  const Owner board = *boardOwner();
  const std::string messages = mailboxOf(7);
  for (const std::string command : {"-P", "-R"}) {
    for (bool withFile : {true, false}) {
      std::string what = command + (withFile ? "" : ", missing file");
      Host host;
      writeFile(host.board / "STATUS.DAT", statusFile("../data/"));
      give(host.data, board);
      if (withFile) {
        writeFile(host.data / "SHORTMSG.DAT", messages);
        give(host.data / "SHORTMSG.DAT", board);
      }
      RunResult run = host.run(command, host.board);
      EXPECT_EQ(run.output, banner() + countLine(command, withFile ? 7 : 0) + exitNormal) << what;
      EXPECT_EQ(run.status, 0) << what;
      EXPECT_TRUE(isCompleteNewFile(readFile(host.data / "SHORTMSG.DAT"), withFile ? messages : "",
                                    command == "-P"))
          << what;
      EXPECT_TRUE(ownerOf(host.data / "SHORTMSG.DAT") == board) << what;
    }
  }
}

// Root's own directories: the run stays root, and the new file keeps the owner
// of the file it replaces, as root's runs always have.
TEST(RootRun, RootsOwnDirectoriesAreWorkedInAsRoot) {
  REQUIRE_BOARD_USER();
  const std::string messages = mailboxOf(7);
  for (const std::optional<Owner> fileOwner :
       {std::optional<Owner>(), std::optional(unknownUser)}) {
    Host host;
    writeFile(host.board / "STATUS.DAT", statusFile("../data/"));
    if (fileOwner) {
      writeFile(host.data / "SHORTMSG.DAT", messages);
      give(host.data / "SHORTMSG.DAT", *fileOwner);
    }
    RunResult run = host.run("-P", host.board);
    EXPECT_EQ(run.output, banner() + countLine("-P", fileOwner ? 7 : 0) + exitNormal);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(ownerOf(host.data / "SHORTMSG.DAT") == fileOwner.value_or(rootUser));
  }
}

// A data path that the board's user wrote, or that leads through a directory of
// theirs, cannot send the run to root's private directory with root's rights:
// the run gets there as that user, and is refused, with nothing made.
TEST(RootRun, PlantedDataPathCannotReachRootsDirectory) {
  REQUIRE_BOARD_USER();
  const Owner board = *boardOwner();
  struct Case {
    const char* what;
    Owner directoryOwner;  // of the directory that holds STATUS.DAT
    Owner statusOwner;
    bool throughLink;  // the path leads through a link the user planted in its data directory
  };
  const Case cases[] = {
      {"STATUS.DAT of the board's user, in its directory", board, board, false},
      {"STATUS.DAT of the board's user, in a directory of root's", rootUser, board, false},
      {"STATUS.DAT of root's, the path through the board user's link", rootUser, rootUser, true},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"-P", "-R", "-x"}) {
      std::string what = std::string(c.what) + ", " + command;
      Host host;
      give(host.board, c.directoryOwner);
      std::string path = host.closed.string() + "/";
      if (c.throughLink) {
        give(host.data, board);
        fs::create_symlink(host.closed, host.data / "msgs");
        give(host.data / "msgs", board);
        path = (host.data / "msgs").string() + "/";
      }
      // A DOS path from the Linux root.
      std::replace(path.begin(), path.end(), '/', '\\');
      writeFile(host.board / "STATUS.DAT", statusFile(path));
      give(host.board / "STATUS.DAT", c.statusOwner);
      Mark secret = markOf(host.secret);
      RunResult run = host.run(command, host.board);
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex(banner() + reportPattern(message::pathFileAccessError))))
          << what << ": " << run.output;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(namesIn(host.closed), std::vector<std::string>{"secret.txt"}) << what;
      EXPECT_TRUE(untouched(secret, host.secret)) << what;
    }
  }
}

// A link under the name of the short-message file is never read through: the
// run ends before it makes anything, and the link and its target stay as they
// were, whoever runs it and wherever the link leads.
TEST(Links, ShortMessageFileLinkIsRefused) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  const Owner board = *boardOwner();
  struct Runner {
    const char* what;
    Owner directoryOwner;
    std::optional<Owner> as;  // none for root
  };
  const Runner runners[] = {
      {"root, in its own directory", rootUser, std::nullopt},
      {"root, in the board user's directory", board, std::nullopt},
      {"the board's user", board, board},
  };
  struct Target {
    const char* what;
    bool closedFile;  // root's private file, else a file of records beside the link
  };
  const Target targets[] = {{"root's private file", true}, {"a file of records", false}};
  for (const Runner& runner : runners) {
    for (const Target& target : targets) {
      for (const std::string command : {"-P", "-R", "-x"}) {
        std::string what = std::string(runner.what) + ", a link to " + target.what + ", " + command;
        Host host;
        give(host.data, runner.directoryOwner);
        writeFile(host.data / "STATUS.DAT", statusFile(""));
        give(host.data / "STATUS.DAT", runner.directoryOwner);
        fs::path to = host.secret;
        if (!target.closedFile) {
          to = host.data / "records";
          writeFile(to, mailboxOf(5));
          give(to, runner.directoryOwner);
        }
        fs::create_symlink(to, host.data / "SHORTMSG.DAT");
        give(host.data / "SHORTMSG.DAT", runner.directoryOwner);
        std::vector<std::string> before = namesIn(host.data);
        Mark targetMark = markOf(to);
        RunResult run = host.run(command, host.data, runner.as);
        EXPECT_TRUE(std::regex_match(
            run.output,
            std::regex(banner() + reportPattern(message::pathFileAccessError, "0202:[0-9A-F]{4}"))))
            << what << ": " << run.output;
        EXPECT_EQ(run.status, 1) << what;
        // Nothing new, so no file of the run's holds the target's bytes.
        EXPECT_EQ(namesIn(host.data), before) << what;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(host.data / "SHORTMSG.DAT"))) << what;
        EXPECT_EQ(fs::read_symlink(host.data / "SHORTMSG.DAT"), to) << what;
        EXPECT_TRUE(untouched(targetMark, to)) << what;
      }
    }
  }
}

// STATUS.DAT and a link under its name: the link is not read through either.
TEST(Links, StatusFileLinkIsRefused) {
  REQUIRE_BOARD_USER();
  Host host;
  give(host.board, *boardOwner());
  fs::create_symlink(host.secret, host.board / "STATUS.DAT");
  give(host.board / "STATUS.DAT", *boardOwner());
  Mark secret = markOf(host.secret);
  RunResult run = host.run("-P", host.board);
  EXPECT_TRUE(std::regex_match(
      run.output,
      std::regex(banner() + reportPattern(message::pathFileAccessError, "0102:[0-9A-F]{4}"))))
      << run.output;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(namesIn(host.board), std::vector<std::string>{"STATUS.DAT"});
  EXPECT_TRUE(untouched(secret, host.secret));
}

// An empty status file is deleted by the name it was found under, never by
// another spelling of it: the host's own status.dat beside it stays. In a
// directory that may be written and searched but not listed, the run finds no
// name but its own, creates STATUS.DAT and deletes that again.
TEST(EmptyStatusFile, OnlyTheEntryThatWasReadIsDeleted) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  const Owner board = *boardOwner();
  const std::string hostStatus = statusFile("") + std::string(221 - statusFile("").size(), '\0');
  struct Case {
    const char* what;
    std::optional<std::string> upper;  // STATUS.DAT
    std::optional<std::string> lower;  // status.dat
    mode_t mode;
    std::string output;  // after the banner
  };
  const std::string missing = missingStatusLines();
  const std::string packed = countLine("-P", 0) + exitNormal;
  const Case cases[] = {
      {"STATUS.DAT empty, status.dat the host's", "", hostStatus, 0755, missing},
      {"STATUS.DAT the host's, status.dat empty", hostStatus, "", 0755, packed},
      {"only status.dat, unlisted directory", std::nullopt, hostStatus, 0300, missing},
      {"STATUS.DAT empty, status.dat the host's, unlisted directory", "", hostStatus, 0300,
       missing},
  };
  for (const Case& c : cases) {
    for (const std::optional<Owner> as : {std::optional<Owner>(), std::optional(board)}) {
      std::string what = std::string(c.what) + (as ? ", the board's user" : ", root");
      Host host;
      give(host.board, board);
      for (const auto& [name, bytes] :
           {std::pair{"STATUS.DAT", c.upper}, {"status.dat", c.lower}}) {
        if (!bytes) continue;
        writeFile(host.board / name, *bytes);
        give(host.board / name, board);
      }
      fs::permissions(host.board, fs::perms(c.mode));
      RunResult run = host.run("-P", host.board, as);
      EXPECT_EQ(run.output, banner() + c.output) << what;
      EXPECT_EQ(run.status, c.output == missing ? 1 : 0) << what;
      bool upperStays = c.upper && !c.upper->empty();
      EXPECT_EQ(contentsOf(host.board / "STATUS.DAT"),
                upperStays ? c.upper : std::optional<std::string>())
          << what;
      EXPECT_EQ(contentsOf(host.board / "status.dat"), c.lower) << what;
    }
  }
}

namespace {

// The calls of a run of the utility as root under strace, one a line.
std::string traceOf(const Host& host, const fs::path& directory, const std::string& command,
                    const std::string& calls, const std::string& inject = "") {
  TempDir logs;
  std::vector<std::string> argv{"strace",        "-f", "-o", (logs / "trace").string(), "-e",
                                "trace=" + calls};
  if (!inject.empty()) argv.insert(argv.end(), {"-e", "inject=" + inject});
  argv.insert(argv.end(), {host.program.string(), command});
  runProgram(argv, directory);
  return readFile(logs / "trace");
}

// Where the first line that matches `pattern` begins, or npos.
std::size_t firstMatch(const std::string& trace, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(trace, match, std::regex(pattern))) return std::string::npos;
  return static_cast<std::size_t>(match.position(0));
}

const std::string identityCalls = "setgroups,setgid,setuid,setresuid,setresgid,setreuid,setregid";

}  // namespace

// The identity is taken before the first data file is opened, created or removed.
TEST(RootRun, IdentityIsTakenBeforeAnyDataFileIsTouched) {
  REQUIRE_BOARD_USER();
  REQUIRE_STRACE();
  const Owner board = *boardOwner();
  const std::string files = "openat,open,unlinkat,unlink,renameat,renameat2,rename";
  const std::string firstDataFile = R"((STATUS|SHORTMSG)\.DA)";
  {
    Host host;
    give(host.board, board);
    writeFile(host.board / "STATUS.DAT", statusFile(""));
    std::string trace = traceOf(host, host.board, "-P", identityCalls + "," + files);
    std::size_t user =
        firstMatch(trace, "set(res)?uid\\(" + std::to_string(board.uid) + "[,)].*= 0");
    std::size_t group =
        firstMatch(trace, "set(res)?gid\\(" + std::to_string(board.gid) + "[,)].*= 0");
    std::size_t data = firstMatch(trace, firstDataFile);
    ASSERT_NE(user, std::string::npos) << trace;
    ASSERT_NE(data, std::string::npos) << trace;
    EXPECT_LT(group, user) << trace;
    EXPECT_LT(user, data) << trace;
    // Taking root back was tried, and refused.
    EXPECT_NE(firstMatch(trace, R"(setuid\(0\) += -1 EPERM)"), std::string::npos) << trace;
  }
  {
    // STATUS.DAT is read as root in root's directory, the data directory is the
    // board user's: the switch comes before anything in it is touched.
    Host host;
    writeFile(host.board / "STATUS.DAT", statusFile("../data/"));
    give(host.data, board);
    std::string trace = traceOf(host, host.board, "-P", identityCalls + "," + files);
    std::size_t status = firstMatch(trace, "STATUS\\.DAT");
    std::size_t user =
        firstMatch(trace, "set(res)?uid\\(" + std::to_string(board.uid) + "[,)].*= 0");
    std::size_t data = firstMatch(trace, "SHORTMSG\\.DA");
    ASSERT_NE(user, std::string::npos) << trace;
    EXPECT_LT(status, user) << trace;
    EXPECT_LT(user, data) << trace;
  }
  {
    // Root's own directories: no identity is taken at all.
    Host host;
    writeFile(host.board / "STATUS.DAT", statusFile("../data/"));
    std::string trace = traceOf(host, host.board, "-P", identityCalls);
    EXPECT_EQ(firstMatch(trace, "set\\w*\\("), std::string::npos) << trace;
  }
}

// A switch that fails, or only seems to have taken, ends the run before any
// file is touched; so does a root that could be taken back.
TEST(RootRun, FailedSwitchEndsTheRunBeforeAnyFileIsTouched) {
  REQUIRE_BOARD_USER();
  REQUIRE_STRACE();
  const Owner board = *boardOwner();
  struct Case {
    const char* what;
    std::string inject;
    std::string message;
    std::string cause;  // on standard error
  };
  const std::string refused = "Operation not permitted";
  const std::string notTaken = "the identity did not take, or root could be taken back";
  const Case cases[] = {
      {"groups refused", "setgroups:error=EPERM", message::pathFileAccessError, refused},
      {"group refused", "setgid:error=EPERM", message::pathFileAccessError, refused},
      {"user refused", "setuid:error=EPERM", message::pathFileAccessError, refused},
      {"user refused for lack of memory", "setuid:error=ENOMEM", failureText(7),
       "Cannot allocate memory"},
      {"groups said to be set, and not set", "setgroups:retval=0", message::pathFileAccessError,
       notTaken},
      {"group said to be taken, and not taken", "setgid:retval=0", message::pathFileAccessError,
       notTaken},
      {"user said to be taken, and not taken", "setuid:retval=0:when=1",
       message::pathFileAccessError, notTaken},
      {"root taken back", "setuid:retval=0:when=2", message::pathFileAccessError, notTaken},
  };
  for (const Case& c : cases) {
    for (bool dataDirectory : {false, true}) {
      std::string what = std::string(c.what) + (dataDirectory ? ", in the data directory" : "");
      Host host;
      fs::path where = dataDirectory ? host.data : host.board;
      writeFile(host.board / "STATUS.DAT", statusFile(dataDirectory ? "../data/" : ""));
      give(where, board);
      std::vector<std::string> before = namesIn(where);
      TempDir logs;
      RunResult run = runProgram(
          {"strace", "-f", "-o", (logs / "trace").string(), "-e", "trace=" + identityCalls, "-e",
           "inject=" + c.inject, host.program.string(), "-P"},
          host.board);
      std::string trace = readFile(logs / "trace");
      ASSERT_NE(trace.find("INJECTED"), std::string::npos) << what << ": not injected\n" << trace;
      std::string unit = dataDirectory ? "0202" : "0102";
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex(banner() + reportPattern(c.message, unit + ":[0-9A-F]{4}"))))
          << what << ": " << run.output;
      EXPECT_EQ(run.status, 1) << what;
      // The directory whose owner the run was to become.
      EXPECT_EQ(withPathAs(run.errors, where, "WHERE"),
                "quilldex: WHERE: become its owner: " + c.cause +
                    "; run quilldex as the owner of the board's files instead of as root\n")
          << what;
      EXPECT_EQ(namesIn(where), before) << what;
    }
  }
}

// The drive setting is a path of the host's too: a run as root walks it a
// directory at a time, and becomes the owner of a directory of another user's
// before it looks the next part up there, through a link as well. A directory
// of the board's user on the way, replaced by a link to root's private
// directory, leads the run there as that user, who is refused.
TEST(RootRun, DriveSettingIsWalkedAsTheOwnerOfEachDirectory) {
  REQUIRE_BOARD_USER();
  const Owner board = *boardOwner();
  struct Case {
    const char* what;
    std::string drive;  // the setting, below the host's base
    bool planted;       // the board user's drive directory is a link to root's private one
  };
  const Case cases[] = {
      {"the board user's drive directory", "drive/c", false},
      {"the board user's drive directory through a link of root's", "link", false},
      {"a link of the board user's in the drive directory's place", "drive/c", true},
      {"a link of root's, then the board user's link", "link", true},
  };
  for (const Case& c : cases) {
    Host host;
    fs::path base = host.board.parent_path();
    fs::path drive = base / "drive";
    fs::create_directory(drive);
    give(drive, board);
    if (c.planted) {
      fs::create_symlink(host.closed, drive / "c");
    } else {
      fs::create_directory(drive / "c");
    }
    give(drive / "c", board);
    fs::create_symlink(drive / "c", base / "link");
    writeFile(host.board / "STATUS.DAT", statusFile("C:\\"));
    Mark secret = markOf(host.secret);
    RunResult run = runProgram({host.program.string(), "-P"}, host.board,
                               {"QUILLDEX_DRIVE_C=" + (base / c.drive).string()});
    if (c.planted) {
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex(banner() + reportPattern(message::pathFileAccessError))))
          << c.what << ": " << run.output;
      EXPECT_EQ(run.status, 1) << c.what;
    } else {
      EXPECT_EQ(run.output, banner() + countLine("-P", 0) + exitNormal) << c.what;
      EXPECT_EQ(run.status, 0) << c.what;
      ASSERT_TRUE(present(drive / "c" / "SHORTMSG.DAT")) << c.what;
      EXPECT_TRUE(ownerOf(drive / "c" / "SHORTMSG.DAT") == board) << c.what;
    }
    EXPECT_EQ(namesIn(host.closed), std::vector<std::string>{"secret.txt"}) << c.what;
    EXPECT_TRUE(untouched(secret, host.secret)) << c.what;
  }
}
