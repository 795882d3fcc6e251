// The line that standard error gets after the report of a failed run, and the
// notes of a run that had to create its file: the exact texts, with the full
// path of the test's directory written as DIR, for the board's own user and for
// root, while standard output stays byte for byte as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "harness.hpp"

namespace {

// As a hint names the user whose rights the system refused.
std::string boardUserText() { return "user nobody (" + std::to_string(boardUser()->uid) + ")"; }

// The failure location of the call on the one line of `file` that holds `call`.
std::string locationOf(const std::string& file, const std::string& call) {
  const std::pair<std::string, const char*> units[] = {
      {"src/driver/settings.cpp", "0102"},
      {"src/maintenance/workfile.cpp", "0202"},
      {"src/maintenance/pack.cpp", "0203"},
  };
  int line = lineOf(file, call);
  if (line == 0) throw std::logic_error(call + " is not on exactly one line of " + file);
  for (const auto& [path, unit] : units) {
    if (path != file) continue;
    char location[16];
    std::snprintf(location, sizeof location, "%s:%04X", unit, line);
    return location;
  }
  throw std::logic_error(file + " has no unit number");
}

const std::string workFileCycle = "src/maintenance/workfile.cpp";
const std::string directoryStep = "Directory directory(dataPath";
const std::string lockStep = "directory.lockRun(names.workFile, names.journal);";
const std::string clearStep = "directory.clearStaleFile(names.workFile)";
const std::string openStep = "RecordReader source(directory, names.shortMessages";
const std::string replaceStep = "files.work.commit(files.source, files.journal";
const std::string journalStep = "RunJournal journal(directory, names.journal";

std::string reportAt(const std::string& message, const std::string& location) {
  return "\r\n" + message + " in module QUILLDEX at address " + location + "\r\n";
}

enum class Runner { boardUser, root };

std::string nameOf(Runner runner) { return runner == Runner::root ? "root" : "the board's user"; }

// A tree for one run under DIR, a root-owned directory anyone may search: the
// run starts in DIR/board, which holds STATUS.DAT and is the data directory
// unless the data path says otherwise. What the test makes in it belongs to
// the board's user when that user runs, or when the tree is said to be its.
class Tree {
 public:
  Tree(Runner runner, bool boardsTree) : runner_(runner), boardsTree_(boardsTree) {
    fs::permissions(base_.path(), fs::perms(0755));
    fs::create_directory(board);
    give(board);
    // A copy that any user may run, wherever the build tree lies.
    fs::copy_file(quilldexBinary(), program);
    fs::permissions(program, fs::perms(0755));
  }

  const fs::path& base() const { return base_.path(); }

  void give(const fs::path& path) const {
    if (runner_ == Runner::root && !boardsTree_) return;
    BoardUser user = *boardUser();
    if (::lchown(path.c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("lchown " + path.string());
    }
  }

  void write(const fs::path& path, const std::string& bytes) const {
    writeFile(path, bytes);
    give(path);
  }

  RunResult run(const std::vector<std::string>& before, const std::string& command,
                const std::vector<std::string>& environment = {}) const {
    std::vector<std::string> argv = before;
    if (runner_ == Runner::boardUser) {
      for (const std::string& part : asBoardUser) argv.push_back(part);
    }
    argv.insert(argv.end(), {program.string(), command});
    return runProgram(argv, board, environment);
  }

 private:
  TempDir base_;
  Runner runner_;
  bool boardsTree_;

 public:
  const fs::path board = base_ / "board";
  const fs::path program = base_ / "quilldex";
};

// Descriptors that the test holds open while the run goes on.
class Held {
 public:
  Held() = default;
  Held(Held&& other) noexcept : descriptors_(std::move(other.descriptors_)) {}
  ~Held() {
    for (int descriptor : descriptors_) ::close(descriptor);
  }
  void add(int descriptor) {
    if (descriptor < 0) throw std::runtime_error("cannot hold a descriptor");
    descriptors_.push_back(descriptor);
  }

 private:
  std::vector<int> descriptors_;
};

}  // namespace

// Each cause the sysop must tell apart, with its hint.
TEST(FailureLine, NamesTheFileTheOperationAndTheCause) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  const std::string messages = mailboxOf(7);
  struct Cause {
    const char* what;
    std::string dataPath;
    std::function<Held(const Tree&)> make;  // the fault; what it returns is held during the run
    std::string message;
    std::string call;  // the call in the work-file cycle that fails
    std::string line;  // with DIR and USER
    int status = 1;
    bool boardsTree = false;  // also when root runs, which makes root the board's user
  };
  auto withFile = [&](const Tree& tree) {
    tree.write(tree.board / "SHORTMSG.DAT", messages);
    return Held();
  };
  const Cause causes[] = {
      {"another run holds the lock", "",
       [&](const Tree& tree) {
         Held held = withFile(tree);
         int file = ::open((tree.board / "SHORTMSG.DAT").c_str(), O_RDONLY | O_CLOEXEC);
         held.add(file);
         if (::flock(file, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("flock");
         return held;
       },
       message::permissionDenied, lockStep,
       "quilldex: DIR/board/SHORTMSG.DAT: lock: Resource temporarily unavailable; another "
       "quilldex run is working in this directory: nothing was changed, run again later",
       statusInUse},
      {"the board has the file open for writing", "",
       [&](const Tree& tree) {
         Held held = withFile(tree);
         held.add(::open((tree.board / "SHORTMSG.DAT").c_str(), O_RDWR | O_CLOEXEC));
         return held;
       },
       message::permissionDenied, openStep,
       "quilldex: DIR/board/SHORTMSG.DAT: lease: Resource temporarily unavailable; another "
       "program, the board perhaps, has it open for writing: nothing was changed, run again later",
       statusInUse},
      {"a symbolic link as SHORTMSG.DAT", "",
       [&](const Tree& tree) {
         tree.write(tree.base() / "records", messages);
         fs::create_symlink(tree.base() / "records", tree.board / "SHORTMSG.DAT");
         tree.give(tree.board / "SHORTMSG.DAT");
         return Held();
       },
       message::pathFileAccessError, lockStep,
       "quilldex: DIR/board/SHORTMSG.DAT: open: a symbolic link, which quilldex never follows; "
       "link the whole data directory instead"},
      {"a drive letter with no setting", "C:\\BBS\\", withFile, message::deviceUnavailable,
       directoryStep,
       "quilldex: C:\\BBS\\SHORTMSG.DAT: open: drive C: has no QUILLDEX_DRIVE_C setting; set "
       "QUILLDEX_DRIVE_C to the Linux directory of drive C:"},
      {"a directory the user may not write", "",
       [&](const Tree& tree) {
         withFile(tree);
         fs::permissions(tree.board, fs::perms(0555));
         return Held();
       },
       message::pathFileAccessError, clearStep,
       "quilldex: DIR/board/SHORTMSG.DAX: create: Permission denied; USER may not write in its "
       "directory",
       1, true},
      {"a directory as SHORTMSG.DAT", "",
       [&](const Tree& tree) {
         fs::create_directory(tree.board / "SHORTMSG.DAT");
         tree.give(tree.board / "SHORTMSG.DAT");
         return Held();
       },
       message::pathFileAccessError, lockStep,
       "quilldex: DIR/board/SHORTMSG.DAT: open: not a regular file"},
      {"a missing data directory", "nowhere/", withFile, message::pathNotFound, directoryStep,
       "quilldex: DIR/board/nowhere: open: No such file or directory; check the data path in "
       "STATUS.DAT"},
      {"a file as the data directory", "SHORTMSG.DAT/", withFile, message::pathNotFound,
       directoryStep,
       "quilldex: DIR/board/SHORTMSG.DAT: open: Not a directory; check the data path in "
       "STATUS.DAT"},
      {"a name DOS could not write", "MS+GS\\", withFile, message::badFileName, directoryStep,
       "quilldex: MS+GS\\SHORTMSG.DAT: name: DOS could not write it: a part holds a control byte "
       "or one of \" + , : ; < = > [ ] |; correct the data path in STATUS.DAT"},
  };
  for (const Cause& cause : causes) {
    for (Runner runner : {Runner::boardUser, Runner::root}) {
      for (const std::string command : {"-P", "-R"}) {
        std::string what = std::string(cause.what) + ", " + nameOf(runner) + ", " + command;
        Tree tree(runner, cause.boardsTree);
        tree.write(tree.board / "STATUS.DAT", statusFile(cause.dataPath));
        RunResult run;
        {
          Held held = cause.make(tree);
          run = tree.run({}, command, {"QUILLDEX_DRIVE_C="});
        }
        EXPECT_EQ(run.output,
                  banner() + reportAt(cause.message, locationOf(workFileCycle, cause.call)))
            << what;
        EXPECT_EQ(run.status, cause.status) << what;
        EXPECT_EQ(withPathAs(run.errors, tree.base(), "DIR"),
                  replacedAll(cause.line, "USER", boardUserText()) + "\n")
            << what;
      }
    }
  }
}

// A directory missing on a drive setting's own path is the setting's to
// correct, shown as it was given; one missing below the drive's directory is
// the data path's. The report on standard output is the error's, as before.
TEST(FailureLine, DriveSettingOrDataPath) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  auto ofSetting = [](const std::string& path, const std::string& cause,
                      const std::string& setting) {
    return "quilldex: " + path + ": open: " + cause + "; correct QUILLDEX_DRIVE_C=" + setting +
           ", which must name the Linux directory of drive C:";
  };
  const std::string missing = "No such file or directory";
  struct Case {
    const char* what;
    std::string setting;  // of QUILLDEX_DRIVE_C, with DIR
    std::string dataPath;
    std::string line;  // with DIR
    std::string message = message::pathNotFound;
  };
  const Case cases[] = {
      {"a missing drive directory", "DIR/drive-c", "C:\\BBS\\",
       ofSetting("DIR/drive-c", missing, "DIR/drive-c")},
      {"a file on the setting's path", "DIR/file/drive_c", "C:\\BBS\\",
       ofSetting("DIR/file", "Not a directory", "DIR/file/drive_c")},
      {"a link on the setting's path to nowhere", "DIR/gone/bbs", "C:\\",
       ofSetting("DIR/nowhere", missing, "DIR/gone/bbs")},
      {"links that loop", "DIR/loop", "C:\\BBS\\",
       ofSetting("DIR/loop", "Too many levels of symbolic links", "DIR/loop"),
       message::pathFileAccessError},
      {"a relative setting, shown as written", "drive-c", "C:\\BBS\\",
       ofSetting("DIR/board/drive-c", missing, "drive-c")},
      {"a setting with a control byte", "DIR/drive\x01", "C:\\BBS\\",
       ofSetting("\"DIR/drive\\001\"", missing, "\"DIR/drive\\001\"")},
      {"a missing directory below the drive's", "DIR/drive_c", "C:\\BBS\\NOWHERE\\",
       "quilldex: DIR/drive_c/bbs/NOWHERE: open: No such file or directory; check the data path "
       "in STATUS.DAT"},
      {"a file below the drive's", "DIR/drive_c", "C:\\BBS\\SHORTMSG.DAT\\",
       "quilldex: DIR/drive_c/bbs/shortmsg.dat: open: Not a directory; check the data path in "
       "STATUS.DAT"},
  };
  for (const Case& c : cases) {
    for (Runner runner : {Runner::boardUser, Runner::root}) {
      std::string what = std::string(c.what) + ", " + nameOf(runner);
      Tree tree(runner, false);
      const fs::path base = fs::canonical(tree.base());
      fs::create_directories(base / "drive_c/bbs");
      writeFile(base / "drive_c/bbs/shortmsg.dat", mailboxOf(3));
      writeFile(base / "file", "");
      fs::create_symlink(base / "nowhere", base / "gone");
      fs::create_symlink("loop", base / "loop");
      tree.write(tree.board / "STATUS.DAT", statusFile(c.dataPath));
      RunResult run =
          tree.run({}, "-P", {"QUILLDEX_DRIVE_C=" + replacedAll(c.setting, "DIR", base.string())});
      EXPECT_EQ(run.output,
                banner() + reportAt(c.message, locationOf(workFileCycle, directoryStep)))
          << what;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(withPathAs(run.errors, base, "DIR"), c.line + "\n") << what;
      EXPECT_EQ(readFile(base / "drive_c/bbs/shortmsg.dat"), mailboxOf(3)) << what;
    }
  }
}

// Causes that only the replacement meets: the report follows the count.
TEST(FailureLine, ReadOnlyFileAtTheReplacement) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  for (Runner runner : {Runner::boardUser, Runner::root}) {
    for (const std::string command : {"-P", "-R"}) {
      std::string what = nameOf(runner) + ", " + command;
      Tree tree(runner, false);
      tree.write(tree.board / "STATUS.DAT", statusFile(""));
      tree.write(tree.board / "SHORTMSG.DAT", mailboxOf(7));
      fs::permissions(tree.board / "SHORTMSG.DAT", fs::perms(0444));
      RunResult run = tree.run({}, command);
      EXPECT_EQ(run.output,
                banner() + countLine(command, 7) +
                    reportAt(message::pathFileAccessError, locationOf(workFileCycle, replaceStep)))
          << what;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(withPathAs(run.errors, tree.base(), "DIR"),
                "quilldex: DIR/board/SHORTMSG.DAT: rename: read-only file: its mode lets nobody "
                "write it; give it write permission if quilldex is to replace or remove it\n")
          << what;
    }
  }
}

// A read-only file system, a full one (where even the journal, written first,
// finds no room, and where it finds the last block) and a file-size limit:
// real faults, on a tmpfs of the run's own in a private mount namespace.
TEST(FailureLine, ReadOnlyOrFullDisk) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  REQUIRE_TOOL("unshare");
  REQUIRE_TOOL("prlimit");
  enum class Disk { readOnly, full, roomForTheJournal, sizeLimit };
  struct Case {
    const char* what;
    Disk disk;
    std::string pack;     // what -P writes after the banner
    std::string rebuild;  // and -R
    std::string line;
  };
  const std::string packing = " \xFE Analyzing Shortmsg : packing ";
  const std::string readOnly =
      reportAt(message::permissionDenied, locationOf(workFileCycle, clearStep));
  const std::string fullAtThePass =
      packing +
      reportAt(message::diskFull, locationOf("src/maintenance/pack.cpp", "files.work.writeOut();"));
  const std::string fullAtTheNotice =
      countLine("-R", 7) + reportAt(message::diskFull, locationOf(workFileCycle, replaceStep));
  // The journal is written before the work file, before the command is known.
  const std::string fullAtTheJournal =
      reportAt(message::diskFull, locationOf(workFileCycle, journalStep));
  const Case cases[] = {
      {"read-only file system", Disk::readOnly, readOnly, readOnly,
       "quilldex: DIR/disk/SHORTMSG.DAX: create: Read-only file system; remount it read-write, "
       "or under systemd name the data directory in ReadWritePaths="},
      {"full file system", Disk::full, fullAtTheJournal, fullAtTheJournal,
       "quilldex: DIR/disk/SHORTMSG.DAJ: write: No space left on device; the file system is "
       "full: a pack needs room for the messages it keeps"},
      {"room for the journal alone", Disk::roomForTheJournal, fullAtThePass, fullAtTheNotice,
       "quilldex: DIR/disk/SHORTMSG.DAX: write: No space left on device; the file system is "
       "full: a pack needs room for the messages it keeps"},
      {"file-size limit", Disk::sizeLimit, fullAtThePass, fullAtTheNotice,
       "quilldex: DIR/disk/SHORTMSG.DAX: write: File too large; a file-size limit (ulimit -f) "
       "stopped the write"},
  };
  const std::string script = R"(
    disk=$1 mode=$2 owner=$3 refused=$4
    shift 4
    mount -t tmpfs -o size=1m tmpfs "$disk" && cp -a seed/. "$disk"/ && chown -R "$owner" "$disk" &&
      cd "$disk" || exit $refused
    case $mode in
      full) head -c $(( $(stat -f -c '%a * %S' .) )) /dev/zero > FILLER || exit $refused ;;
      journal) head -c $(( $(stat -f -c '(%a - 1) * %S' .) )) /dev/zero > FILLER || exit $refused ;;
      readOnly) mount -o remount,ro "$disk" || exit $refused ;;
    esac
    exec "$@"
  )";
  for (const Case& c : cases) {
    for (Runner runner : {Runner::boardUser, Runner::root}) {
      for (const std::string command : {"-P", "-R"}) {
        std::string what = std::string(c.what) + ", " + nameOf(runner) + ", " + command;
        Tree tree(runner, false);
        fs::path seed = tree.base() / "seed";
        fs::create_directory(seed);
        writeFile(seed / "STATUS.DAT", statusFile(""));
        writeFile(seed / "SHORTMSG.DAT", mailboxOf(7));
        fs::create_directory(tree.base() / "disk");
        std::string owner = runner == Runner::root ? "root:root" : "nobody:nogroup";
        std::vector<std::string> argv =
            inMountNamespace(script, {(tree.base() / "disk").string(),
                                      c.disk == Disk::full                ? "full"
                                      : c.disk == Disk::roomForTheJournal ? "journal"
                                      : c.disk == Disk::readOnly          ? "readOnly"
                                                                          : "limit",
                                      owner, std::to_string(mountRefused)});
        // Room for the journal's first two entries (128 bytes), which come before
        // any record, and less than the one record of a rebuild.
        if (c.disk == Disk::sizeLimit) argv.insert(argv.end(), {"prlimit", "--fsize=150", "--"});
        if (runner == Runner::boardUser) {
          for (const std::string& part : asBoardUser) argv.push_back(part);
        }
        argv.insert(argv.end(), {tree.program.string(), command});
        RunResult run = runProgram(argv, tree.base());
        if (run.status == mountRefused) GTEST_SKIP() << "no tmpfs of our own: " << run.errors;
        EXPECT_EQ(run.output, banner() + (command == "-P" ? c.pack : c.rebuild)) << what;
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(withPathAs(run.errors, tree.base(), "DIR"), c.line + "\n") << what;
      }
    }
  }
}

// Names are shown as the reader's terminal can show them: any byte that could
// act on it, or that its character set does not hold, is escaped.
TEST(FailureLine, NamesWithControlBytesAreShownSafely) {
  struct Directory {
    std::string name;  // of the data directory, below DIR
    const char* locale;
    std::string shown;  // of the short-message file's path
  };
  const Directory directories[] = {
      {"bo\x01"
       "ard\nx",
       "C", "\"DIR/bo\\001ard\\012x/SHORTMSG.DAT\""},
      {"tab\there\x7F", "C", "\"DIR/tab\\011here\\177/SHORTMSG.DAT\""},
      {"a\\b\x1B[31m", "C.UTF-8", "\"DIR/a\\\\b\\033[31m/SHORTMSG.DAT\""},
      {"say \"hi\"", "C", "DIR/say \"hi\"/SHORTMSG.DAT"},
      {"caf\xC3\xA9", "C", "\"DIR/caf\\303\\251/SHORTMSG.DAT\""},
      {"caf\xC3\xA9", "C.UTF-8", "DIR/caf\xC3\xA9/SHORTMSG.DAT"},
      // Code page 437 bytes as the host wrote them, which are no UTF-8.
      {"\x82t\xE9", "C.UTF-8", "\"DIR/\\202t\\351/SHORTMSG.DAT\""},
      // U+009B, which a terminal may take for the start of a control sequence.
      {"c1\xC2\x9B", "C.UTF-8", "\"DIR/c1\\302\\233/SHORTMSG.DAT\""},
  };
  for (const Directory& d : directories) {
    TempDir dir;
    fs::create_directory(dir / d.name);
    writeFile(dir / d.name / "STATUS.DAT", statusFile(""));
    fs::create_symlink(dir / "elsewhere", dir / d.name / "SHORTMSG.DAT");
    RunResult run = runQuilldex({"-P"}, dir / d.name, {"LC_ALL=" + std::string(d.locale)});
    EXPECT_EQ(run.output, banner() + reportAt(message::pathFileAccessError,
                                              locationOf(workFileCycle, lockStep)))
        << d.shown;
    EXPECT_EQ(withPathAs(run.errors, dir.path(), "DIR"),
              "quilldex: " + d.shown +
                  ": open: a symbolic link, which quilldex never follows; link the whole data "
                  "directory instead\n");
  }
  // DOS names refused for the bytes they hold, and one that starts with a quote.
  const std::pair<std::string, std::string> dosNames[] = {
      {"M\x01S\\", "\"M\\001S\\\\SHORTMSG.DAT\""},
      {"\x1B[2J\\", "\"\\033[2J\\\\SHORTMSG.DAT\""},
      {"\"MSGS\\", "\"\\\"MSGS\\\\SHORTMSG.DAT\""},
  };
  for (const auto& [dataPath, shown] : dosNames) {
    TempDir dir;
    writeFile(dir / "STATUS.DAT", statusFile(dataPath));
    RunResult run = runQuilldex({"-P"}, dir.path(), {"LC_ALL=C"});
    EXPECT_EQ(run.output,
              banner() + reportAt(message::badFileName, locationOf(workFileCycle, directoryStep)))
        << shown;
    EXPECT_EQ(run.errors, "quilldex: " + shown +
                              ": name: DOS could not write it: a part holds a control byte or one "
                              "of \" + , : ; < = > [ ] |; correct the data path in STATUS.DAT\n");
  }
}

// No STATUS.DAT, or an empty one: the two lines of the console, and the file's
// full path on standard error.
TEST(FailureLine, MissingOrEmptyStatusFile) {
  const std::string lines =
      "\a\xFE STATUS.DAT: file missing or is zero length\r\n"
      "  I Have To Access That File At Runtime!\r\n";
  const std::string hint = "; run quilldex in the directory that holds the host's STATUS.DAT\n";
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"missing", nullptr, "quilldex: DIR/STATUS.DAT: open: No such file or directory" + hint},
      {"empty", "STATUS.DAT",
       "quilldex: DIR/STATUS.DAT: read: empty file, which names no data directory" + hint},
      {"empty in lower case", "status.dat",
       "quilldex: DIR/status.dat: read: empty file, which names no data directory" + hint},
  };
  for (const auto& [what, name, line] : cases) {
    TempDir dir;
    if (name != nullptr) writeFile(dir / name, "");
    RunResult run = runQuilldex({"-P"}, dir.path());
    EXPECT_EQ(run.output, banner() + lines) << what;
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_EQ(withPathAs(run.errors, dir.path(), "DIR"), line) << what;
  }
}

// A run that makes SHORTMSG.DAT says where, and a data path without its
// separator is named with the file that the host and the run join to it,
// first: with both, the file made is the wrong one, and both lines say so.
TEST(Notes, CreatedFileAndDataPathWithoutSeparator) {
  REQUIRE_TOOL("faketime");
  const std::string rebuilt = countLine("-R", 0) + " \xFE Exit Normal\r\n";
  auto created = [](const std::string& path) {
    return "quilldex: DIR/" + path + ": create: there was no such file, so an empty one was made\n";
  };
  auto createdUnmeant = [](const std::string& path) {
    return "quilldex: DIR/" + path +
           ": create: there was no such file, so an empty one was made; it is probably not the "
           "file meant, as the data path does not end in \\ or /\n";
  };
  auto unjoined = [](const std::string& dataPath, const std::string& file) {
    return "quilldex: STATUS.DAT: data path " + dataPath +
           " does not end in \\ or /: the file is " + file +
           ", as the host names it too, but probably not the one meant; end the path with \\ if " +
           dataPath + " is the data directory\n";
  };
  struct Case {
    const char* what;
    std::string dataPath;
    std::optional<std::pair<std::string, std::string>> existing;  // a file below DIR, and its bytes
    std::string file;  // the file below DIR after the run
    std::string errors;
    std::string output = "";  // after the banner, when not the rebuild alone
  };
  const Case cases[] = {
      {"current directory, missing", "", std::nullopt, "SHORTMSG.DAT", created("SHORTMSG.DAT")},
      {"with separator, missing", "msgs/", std::nullopt, "msgs/SHORTMSG.DAT",
       created("msgs/SHORTMSG.DAT")},
      {"with separator, present", "msgs\\", std::pair("msgs/SHORTMSG.DAT", ""), "msgs/SHORTMSG.DAT",
       ""},
      {"without separator, missing", "msgs", std::nullopt, "msgsSHORTMSG.DAT",
       unjoined("msgs", "msgsSHORTMSG.DAT") + createdUnmeant("msgsSHORTMSG.DAT")},
      {"without separator, present", "msgs", std::pair("msgsSHORTMSG.DAT", ""), "msgsSHORTMSG.DAT",
       unjoined("msgs", "msgsSHORTMSG.DAT")},
      {"drive, without separator", "C:\\BBS\\MSGS", std::nullopt, "drive_c/bbs/MSGSSHORTMSG.DAT",
       unjoined("C:\\BBS\\MSGS", "C:\\BBS\\MSGSSHORTMSG.DAT") +
           createdUnmeant("drive_c/bbs/MSGSSHORTMSG.DAT")},
      // Restored from the orphan, not created.
      {"orphaned work file", "", std::pair("SHORTMSG.DAX", mailboxOf(3)), "SHORTMSG.DAT", "",
       "\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run\r\n" +
           countLine("-R", 3) + " \xFE Exit Normal\r\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "drive_c/bbs");
    fs::create_directory(dir / "msgs");
    writeFile(dir / "STATUS.DAT", statusFile(c.dataPath));
    if (c.existing) writeFile(dir / c.existing->first, c.existing->second);
    RunResult run =
        runAtFixedTime({"-R"}, dir.path(), {"QUILLDEX_DRIVE_C=" + (dir / "drive_c").string()});
    EXPECT_EQ(run.output, banner() + (c.output.empty() ? rebuilt : c.output)) << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(withPathAs(run.errors, dir.path(), "DIR"), c.errors) << c.what;
    EXPECT_EQ(contentsOf(dir / c.file), rebuildNotice) << c.what;
  }
}

// In a data directory the board's user may only search, the file that the run
// creates to hold its lock is announced the same way.
TEST(Notes, CreatedInADirectoryThatMayOnlyBeSearched) {
  REQUIRE_BOARD_USER();
  REQUIRE_TOOL("setpriv");
  Tree tree(Runner::boardUser, false);
  tree.write(tree.board / "STATUS.DAT", statusFile("msgs/"));
  fs::path msgs = tree.board / "msgs";
  fs::create_directory(msgs);
  tree.give(msgs);
  fs::permissions(msgs, fs::perms(0300));
  RunResult run = tree.run({}, "-R");
  EXPECT_EQ(run.output, banner() + countLine("-R", 0) + " \xFE Exit Normal\r\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(withPathAs(run.errors, tree.base(), "DIR"),
            "quilldex: DIR/board/msgs/SHORTMSG.DAT: create: there was no such file, so an empty "
            "one was made\n");
}

// The addresses that the design document and the manual quote are the ones the
// code gives now: they move whenever the lines before the call do.
TEST(Documents, QuoteTheAddressesTheCodeGives) {
  const std::string pass = "src/maintenance/pack.cpp";
  struct Quote {
    const char* document;
    std::string before;
    std::string file;
    std::string call;
    std::string after;
  };
  const Quote quotes[] = {
      {"docs/design.md", "Permission denied in module QUILLDEX at address ", workFileCycle,
       replaceStep, "\n"},
      {"docs/design.md", "(`", pass, "files.source.readRecord(record)",
       "` when the pass finds the file shorter"},
      {"docs/design.md", "`", workFileCycle, replaceStep, "` at the trade"},
      {"docs/design.md", "Path/File access error in module QUILLDEX at address ",
       "src/driver/settings.cpp", "actAsOwner(currentDirectoryOwner());", "\n"},
      {"docs/design.md", "`Disk full in module QUILLDEX at address ", pass,
       "files.work.append(record)", "` is line"},
      {"quilldex.1", "Disk full in module QUILLDEX at address ", pass, "files.work.append(record)",
       "\n"},
  };
  for (const Quote& quote : quotes) {
    std::string quoted = quote.before + locationOf(quote.file, quote.call) + quote.after;
    EXPECT_NE(sourceText(quote.document).find(quoted), std::string::npos)
        << quote.document << " does not say: " << quoted;
  }
}
