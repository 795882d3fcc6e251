// DOS names on the host: drive settings, both separators, any letter case and
// the names refused with "Bad file name", through runs of the built utility.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>

#include "harness.hpp"

namespace {

// Every entry below `root` by relative path: a file's bytes, or "<dir>".
using Tree = std::map<std::string, std::string>;

Tree snapshot(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string path = entry.path().lexically_relative(root).string();
    tree[path] = entry.is_directory() ? "<dir>" : readFile(entry.path());
  }
  return tree;
}

// A host tree: drive_c holds the host's directories in lower case, work is
// the current directory of the run and holds STATUS.DAT.
void buildHost(const fs::path& root) {
  const std::pair<std::string, std::string> files[] = {
      {"drive_c/bbs/msgs/shortmsg.dat", "drive c"},
      {"drive_c/.bbs/msgs/SHORTMSG.DAT", "hidden on drive c"},
      {"work/shortmsg.dat", "current directory"},
      {"work/Msgs/ShortMsg.Dat", "msgs"},
      {"work/.msgs/SHORTMSG.DAT", "hidden"},
      {"work/case/DATA/SHORTMSG.DAT", "DATA"},
      {"work/case/Data/SHORTMSG.DAT", "Data"},
      {"work/case/data/SHORTMSG.DAT", "data"},
      {"work/both/SHORTMSG.DAT", "exact"},
      {"work/both/shortmsg.dat", "other case"},
      {"work/pick/shortmsg.dat", "second in byte order"},
      {"work/pick/ShortMsg.Dat", "first in byte order"},
      {"work/a b/SHORTMSG.DAT", "blank"},
      {"work/\x82t\xE9/SHORTMSG.DAT", "high bytes"},
      {"work/" + std::string(115, 'l') + "/SHORTMSG.DAT", "long"},
      {"other/shortmsg.dat", "beside the current directory"},
  };
  for (const auto& [path, text] : files) {
    fs::create_directories((root / path).parent_path());
    writeFile(root / path, record(text, 2));
  }
}

// The report that ends a failed run, from the first name the work-file cycle forms.
std::string failurePattern(const std::string& message) {
  return banner() + "\r\n" + message + " in module QUILLDEX at address 0202:[0-9A-F]{4}\r\n";
}

const std::string& badName = message::badFileName;
const std::string& noPath = message::pathNotFound;
const std::string& noDevice = message::deviceUnavailable;

struct Case {
  std::string dataPath;
  std::vector<std::string> environment;  // {root} stands for the temporary root
  std::string reaches;                   // a file below the root, or the message of the report
};

// Runs "-P" in work/ of a fresh host tree with STATUS.DAT holding the data path:
// either the short-message file it reaches is packed in place (or created as
// written when missing), and nothing else changes, or the run ends with the
// report and nothing changes at all.
void expectReaches(const TempDir& dir, const Case& c) {
  buildHost(dir.path());
  writeFile(dir / "work/STATUS.DAT", statusFile(c.dataPath));
  std::vector<std::string> environment;
  for (const std::string& setting : c.environment) {
    environment.push_back(replacedAll(setting, "{root}", dir.path().string()));
  }
  Tree before = snapshot(dir.path());

  RunResult run = runQuilldex({"-P"}, dir / "work", environment);
  Tree after = snapshot(dir.path());
  std::string what =
      ::testing::PrintToString(c.dataPath) + " " + ::testing::PrintToString(environment);
  if (c.reaches == badName || c.reaches == noPath || c.reaches == noDevice) {
    EXPECT_TRUE(std::regex_match(run.output, std::regex(failurePattern(c.reaches))))
        << what << ": " << run.output;
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_EQ(after, before) << what;
    return;
  }
  EXPECT_TRUE(run.output.ends_with(" messages\r\n \xFE Exit Normal\r\n"))
      << what << ": " << run.output;
  EXPECT_EQ(run.status, 0) << what;
  std::string old = before.contains(c.reaches) ? before[c.reaches] : "";
  before[c.reaches] = after[c.reaches];
  EXPECT_EQ(after, before) << what;  // no other file, no second name, no back slash in one
  EXPECT_EQ(after[c.reaches].size(), old.size() + 163) << what;
  EXPECT_TRUE(after[c.reaches].starts_with(old)) << what;
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* letter : {"C", "D"}) {
      ::unsetenv((std::string("QUILLDEX_DRIVE_") + letter).c_str());
    }
  }
};

}  // namespace

TEST_F(Names, DataPathsAndWhatTheyReach) {
  const std::string driveC = "QUILLDEX_DRIVE_C={root}/drive_c";
  std::vector<Case> cases = {
      {"C:\\BBS\\MSGS\\", {driveC}, "drive_c/bbs/msgs/shortmsg.dat"},
      {"c:/bbs/Msgs/", {driveC}, "drive_c/bbs/msgs/shortmsg.dat"},
      {"C:BBS\\MSGS\\", {driveC}, "drive_c/bbs/msgs/shortmsg.dat"},
      {"C:\\BBS\\.\\MSGS\\\\", {driveC}, "drive_c/bbs/msgs/shortmsg.dat"},
      {"C:\\BBS\\..\\BBS\\MSGS\\", {driveC}, "drive_c/bbs/msgs/shortmsg.dat"},
      {"C:\\NOWHERE\\..\\BBS\\MSGS\\", {driveC}, "drive_c/bbs/msgs/shortmsg.dat"},  // by name
      {"C:\\BBS\\MSGS\\", {driveC + "/"}, "drive_c/bbs/msgs/shortmsg.dat"},
      {"", {}, "work/shortmsg.dat"},
      {"MSGS\\", {}, "work/Msgs/ShortMsg.Dat"},
      {".\\msgs/", {}, "work/Msgs/ShortMsg.Dat"},
      {"..\\OTHER\\", {}, "other/shortmsg.dat"},
      {"..\\WORK\\..\\", {}, "SHORTMSG.DAT"},  // created as written, beside work/
      {"case\\dAta\\", {}, "work/case/DATA/SHORTMSG.DAT"},
      {"case\\data\\", {}, "work/case/data/SHORTMSG.DAT"},
      {"both\\", {}, "work/both/SHORTMSG.DAT"},
      {"pick\\", {}, "work/pick/ShortMsg.Dat"},
      {"A B\\", {}, "work/a b/SHORTMSG.DAT"},
      {"\x82T\xE9\\", {}, "work/\x82t\xE9/SHORTMSG.DAT"},
      {std::string(115, 'L') + "\\", {}, "work/" + std::string(115, 'l') + "/SHORTMSG.DAT"},
      {"MSGS\\NEW", {}, "work/Msgs/NEWSHORTMSG.DAT"},
      {"\x90T\xE9\\", {}, noPath},  // 0x82 and 0x90 are one letter in two cases, but not a to z
      {"nowhere/", {}, noPath},
      {"C:\\NOWHERE\\", {driveC}, noPath},
      {"C:\\BBS\\MSGS\\", {"QUILLDEX_DRIVE_C={root}/nowhere"}, noPath},
      {"C:\\BBS\\MSGS\\", {"QUILLDEX_DRIVE_C={root}/work/shortmsg.dat"}, noPath},
      {"D:\\MSGS\\", {driveC}, noDevice},
      {"C:\\BBS\\MSGS\\", {}, noDevice},
      {"C:\\BBS\\MSGS\\", {"QUILLDEX_DRIVE_C="}, noDevice},
      {"c:\\BBS\\MSGS\\", {"quilldex_drive_c={root}/drive_c"}, noDevice},
      {"ab:c\\", {}, badName},
      {"C:C:\\", {driveC}, badName},
      {"MSGS.A.B\\", {}, badName},
      {".msgs\\", {}, badName},
      {"C:\\.BBS\\MSGS\\", {driveC}, badName},
      {"...\\", {}, badName},
      {"C:\\..\\", {driveC}, badName},
      {"C:..\\", {driveC}, badName},
      {"C:\\BBS\\..\\..\\BBS\\MSGS\\", {driveC}, badName},
      {"\\..\\", {}, badName},
      {"\\TMP\\..\\..\\", {}, badName},
      {"D:\\M<S\\", {}, badName},  // checked before the drive is mapped
      {"C:\\M|S\\", {"QUILLDEX_DRIVE_C={root}/nowhere"}, badName},
      {std::string(116, 'L') + "\\", {}, badName},  // 129 bytes with SHORTMSG.DAX
      {"MSGS\\*", {}, badName},
      {"MS?GS\\", {}, badName},
  };
  for (char refused : std::string("\"+,:;<=>[]|\x01\x09\x1F") + '\0') {
    cases.push_back({std::string("MS") + refused + "GS\\", {}, badName});
  }

  for (const Case& c : cases) {
    TempDir dir;
    expectReaches(dir, c);
  }
}

// The temporary root as a DOS name in upper case, such as \TMP\QUILLDEX-TEST-X1Y2Z3\.
TEST_F(Names, FromTheHostRoot) {
  TempDir dir;
  std::string dataPath = replacedAll(dir.path().string(), "/", "\\") + "\\DRIVE_C\\BBS\\MSGS\\";
  for (char& c : dataPath) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  if (dataPath.size() + 12 > 128) GTEST_SKIP() << "the temporary directory's name is too long";
  expectReaches(dir, {dataPath, {}, "drive_c/bbs/msgs/shortmsg.dat"});
}

// A host under a DOS emulator: its STATUS.DAT names C:\BBS\MSGS\, drive C: is
// a Linux directory, and the host's files are stored in lower case. What an
// earlier run left is found in any case and cleared, with its note: a work
// file that no journal explains, or the work file and journal of a pack
// killed in its pass, whose names are formed from the data path's. The run
// leaves the file alone under the name it had.
TEST_F(Names, PackAndRebuildOnADriveWithLowerCaseFiles) {
  REQUIRE_TOOL("faketime");
  const std::string live = record("hello sysop", 1) + record("to user 2", 2);
  const std::string file = record("hello sysop", 1) + record("gone", -1) + record("to user 2", 2);
  struct Run {
    const char* command;
    const char* statusName;
    std::string after;
  };
  const Run runs[] = {
      {"-P", "STATUS.DAT", live + packNotice},
      {"-p", "status.dat", live + packNotice},
      {"-R", "status.dat", rebuildNotice},
  };
  const std::vector<std::string> leftByARun{"SHORTMSG.DAJ", "SHORTMSG.DAX", "shortmsg.dat"};
  // The killed packs last: they may be skipped.
  for (bool killed : {false, true}) {
    for (const Run& r : runs) {
      TempDir dir;
      fs::path msgs = dir / "drive_c/bbs/msgs";
      fs::create_directories(msgs);
      fs::create_directories(dir / "work");
      writeFile(msgs / "shortmsg.dat", file);
      writeFile(dir / "work" / r.statusName, statusFile("C:\\BBS\\MSGS\\"));
      const std::string drive = "QUILLDEX_DRIVE_C=" + (dir / "drive_c").string();
      std::string what = std::string(r.command) + " " + r.statusName +
                         (killed ? ", after a pack killed in its pass" : "");
      if (killed) {
        REQUIRE_STRACE();
        killHeldPack(dir / "work", {.syscalls = "pread64",
                                    .paths = {fs::canonical(msgs / "shortmsg.dat")},
                                    .environment = {drive}});
        ASSERT_EQ(namesIn(msgs), leftByARun) << what;
      } else {
        writeFile(msgs / "shortmsg.dax", "left by an earlier run");
      }

      RunResult run = runAtFixedTime({r.command}, dir / "work", {drive});
      std::string progress = r.command[1] == 'R' ? "rebuilding 3" : "packing 3";
      EXPECT_EQ(run.output, banner() + " \xFE Analyzing Shortmsg : " + progress +
                                " messages\r\n \xFE Exit Normal\r\n")
          << what;
      EXPECT_EQ(run.status, 0) << what;
      EXPECT_EQ(withPathAs(run.errors, msgs, "DIR"), killed ? untradedNote : leftoverNote) << what;
      EXPECT_EQ(readFile(msgs / "shortmsg.dat"), r.after) << what;
      EXPECT_EQ(namesIn(msgs), std::vector<std::string>{"shortmsg.dat"}) << what;
      EXPECT_EQ(namesIn(dir / "work"), std::vector<std::string>{r.statusName}) << what;
      for (const auto& [path, bytes] : snapshot(dir.path())) {
        EXPECT_EQ(path.find('\\'), std::string::npos) << what << ": " << path;
      }
    }
  }
}
