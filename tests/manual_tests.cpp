// The manual page renders cleanly and names every console text.
#include <gtest/gtest.h>

#include <set>

#include "failure/report.hpp"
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

std::set<std::string> failureMessages() {
  std::set<std::string> messages;
  for (int code = 0; code < 256; ++code) {
    messages.insert(quilldex::messageText(static_cast<quilldex::RunError>(code)));
  }
  return messages;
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
  for (const std::string& message : failureMessages()) texts.push_back(message);
  for (const std::string& text : texts) {
    EXPECT_NE(page.find(words(shown(text))), std::string::npos) << text;
  }
}
