// The manual page renders cleanly and names every console text.
#include <gtest/gtest.h>

#include <sstream>

#include "harness.hpp"

namespace {

const std::string manual = QUILLDEX_MANUAL;

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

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
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES",
                              "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS"}) {
    EXPECT_NE(page.find(std::string(" ") + section + " "), std::string::npos) << section;
  }
  std::vector<std::string> texts = {
      "QUILLDEX 2.01\xE1"
      "eta Telegard 2.7 Shortmsg Utility",
      "Written by M.Hale  May 15 1994",
      " syntax: QUILLDEX -<command>",
      "           -R = Rebuild Shortmsg file     -P = Pack Shortmsg file",
      "\xFE STATUS.DAT: file missing or is zero length",
      "  I Have To Access That File At Runtime!",
      "\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run",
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
