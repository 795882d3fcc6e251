// The manual page renders cleanly and names every console text.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace {

const std::string manual = QUILLDEX_MANUAL;
const fs::path sourceDirectory = fs::path(QUILLDEX_MANUAL).parent_path();

// Runs of blanks and line ends as one blank, and the hyphens and minus signs
// that the formatter prints as plain hyphens, so that the filled text of the
// page and the program's texts can be compared.
std::string words(std::string text) {
  text = replacedAll(text, "\xE2\x80\x90", "-");
  text = replacedAll(text, "\xE2\x88\x92", "-");
  std::string result;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n' || c == '\r';
    if (blank && (result.empty() || result.back() == ' ')) continue;
    result += blank ? ' ' : c;
  }
  return result;
}

// A console text as a UTF-8 terminal shows it.
std::string shown(const std::string& text) {
  return replacedAll(replacedAll(text, "\xFE", "\xE2\x96\xA0"), "\xE1", "\xC3\x9F");
}

// The page as man shows it, by section, each section's text as words(): a
// heading is a line that starts in the first column.
std::map<std::string, std::string> sectionsOfPage() {
  RunResult man =
      runProgram({"man", "-l", manual}, fs::current_path(), {"LC_ALL=C.UTF-8", "MANWIDTH=200"});
  EXPECT_EQ(man.status, 0) << man.errors;
  std::map<std::string, std::string> sections;
  std::string heading;
  std::istringstream lines(man.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') {
      heading = line;
    } else if (!heading.empty()) {
      sections[heading] += line + "\n";
    }
  }
  for (auto& [name, text] : sections) text = words(text);
  return sections;
}

// Every match of `pattern`'s first group in a file of the source tree.
std::set<std::string> matchesIn(const std::string& file, const std::string& pattern) {
  std::string text = readFile(sourceDirectory / file);
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (auto at = std::sregex_iterator(text.begin(), text.end(), expression);
       at != std::sregex_iterator(); ++at) {
    found.insert((*at)[1]);
  }
  return found;
}

}  // namespace

TEST(Manual, RendersWithoutAWarning) {
  REQUIRE_TOOL("groff");
  RunResult groff =
      runProgram({"groff", "-ww", "-man", "-Tutf8", "-z", manual}, fs::current_path());
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.errors, "");
  if (!toolAvailable("man")) GTEST_SKIP() << "man is not installed";
  for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    RunResult man = runProgram({"man", "--warnings", "-l", manual}, fs::current_path(),
                               {locale, "MANWIDTH=80"});
    EXPECT_EQ(man.status, 0) << locale;
    EXPECT_EQ(man.errors, "") << locale;
    EXPECT_NE(man.output.find("DIAGNOSTICS"), std::string::npos) << locale;
  }
}

TEST(Manual, NamesEveryConsoleText) {
  REQUIRE_TOOL("groff");
  RunResult groff =
      runProgram({"groff", "-man", "-Tutf8", "-P-cbou", "-rLL=300n", manual}, fs::current_path());
  ASSERT_EQ(groff.status, 0);
  std::string page = words(groff.output);
  // The sections, in the order a reader of manual pages looks for them: a
  // heading is a line in the first column, other than the page's head and foot.
  std::vector<std::string> headings;
  std::istringstream lines(groff.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ' && line.find("QUILLDEX(1)") == std::string::npos) {
      headings.push_back(line);
    }
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                                                "ENVIRONMENT", "EXIT STATUS", "FILES", "EXAMPLES",
                                                "DIAGNOSTICS", "SEE ALSO"}));
  std::vector<std::string> texts = {
      "QUILLDEX 2.01\xE1"
      "eta Telegard 2.7 Shortmsg Utility",
      "Written by M.Hale  May 15 1994",
      " syntax: QUILLDEX -<command>",
      "           -R = Rebuild Shortmsg file     -P = Pack Shortmsg file",
      "\xFE STATUS.DAT: file missing or is zero length",
      "  I Have To Access That File At Runtime!",
      "\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run",
      "\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run",
      "\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT lacks",
      ": no such command : continue Help",
      " \xFE Analyzing Shortmsg : packing N messages",
      " \xFE Analyzing Shortmsg : rebuilding N messages",
      " \xFE Exit Normal",
      " in module QUILLDEX at address SSSS:OOOO",
      "Hit any key to return to system",
  };
  for (const FailureMessage& message : failureMessages) texts.push_back(message.text);
  for (const std::string& text : texts) {
    EXPECT_NE(page.find(words(shown(text))), std::string::npos) << text;
  }
}

// The list of messages in the page is the list the program prints, in the order of
// their codes, with none left over.
TEST(Manual, ListsExactlyTheFailureMessages) {
  std::istringstream source(readFile(manual));
  std::vector<std::string> listed;
  bool inList = false;
  std::string previous;
  for (std::string line; std::getline(source, line); previous = line) {
    if (line.find("is one of:") != std::string::npos) inList = true;
    if (inList && line == ".RE") break;
    if (inList && previous == ".TP" && line.starts_with(".B ")) listed.push_back(line.substr(3));
  }
  std::vector<std::string> expected;
  for (const FailureMessage& message : failureMessages) expected.push_back(message.text);
  EXPECT_EQ(listed, expected);
}

// A sysop with a report in hand finds every message with its causes in Linux
// terms, and the source file of each address: every system error that the
// program maps to a message, and every file that a location can name.
TEST(Manual, DiagnosticsGiveTheCausesAndTheAddresses) {
  REQUIRE_TOOL("man");
  std::string diagnostics = sectionsOfPage()["DIAGNOSTICS"];
  ASSERT_NE(diagnostics, "");
  for (const FailureMessage& message : failureMessages) {
    EXPECT_NE(diagnostics.find(message.text), std::string::npos) << message.text;
  }
  std::set<std::string> errors = matchesIn("src/platform/errors.cpp", R"(case (E[A-Z0-9]+):)");
  EXPECT_GT(errors.size(), 10u);
  for (const std::string& error : errors) {
    EXPECT_TRUE(std::regex_search(diagnostics, std::regex("\\b" + error + "\\b"))) << error;
  }
  std::set<std::string> units =
      matchesIn("src/failure/report.cpp", R"re(\{"(src/[^"]+", 0x[0-9A-F]{4})\})re");
  EXPECT_GT(units.size(), 1u);
  for (const std::string& unit : units) {
    std::string row = unit.substr(unit.size() - 4) + " " + unit.substr(0, unit.find('"'));
    EXPECT_NE(diagnostics.find(row), std::string::npos) << row;
  }
}

// A sysop who checks a file by hand finds its layout, and one who sets up the
// nightly pack finds every line of the service to edit.
TEST(Manual, FilesGiveTheRecordLayoutAndTheServiceLinesToEdit) {
  REQUIRE_TOOL("man");
  std::string files = sectionsOfPage()["FILES"];
  ASSERT_NE(files, "");
  for (const char* layout :
       {"records of 163 bytes", "byte 0 is the length of the text (0 to 160)",
        "bytes 1 to 160 are the text", "bytes 161 and 162 are the number of the user",
        "signed 16-bit number with the low byte first",
        "The user -1 (bytes 0xFF 0xFF) marks a "
        "deleted record",
        "/usr/share/doc/quilldex/README.md.gz", "/usr/share/doc/quilldex/design.md.gz"}) {
    EXPECT_NE(files.find(layout), std::string::npos) << layout;
  }
  // The setting after each "# Edit:" comment of the unit, up to its value.
  std::vector<std::string> edited;
  std::istringstream unit(readFile(sourceDirectory / "packaging/quilldex-pack.service"));
  bool marked = false;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with("# Edit:")) marked = true;
    if (marked && !line.starts_with("#")) {
      edited.push_back(line.substr(0, line.rfind('=') + 1));
      marked = false;
    }
  }
  EXPECT_EQ(edited.size(), 4u);
  for (const std::string& setting : edited) {
    EXPECT_NE(files.find(" " + setting + " "), std::string::npos) << setting;
  }
}
