// The install and the Debian package put the program, its page, the license,
// the changelog and the nightly examples where a sysop and Debian look for them.
#include <gtest/gtest.h>
#include <unistd.h>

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

  fs::path root = out_ / "root";
  ASSERT_EQ(runProgram({"dpkg-deb", "-x", deb_, root}, out_.path()).status, 0);
  EXPECT_EQ(gunzipped(root / "usr/share/man/man1/quilldex.1.gz"),
            readFile(sourceDirectory / "quilldex.1"));
  RunResult help = runProgram({root / "usr/bin/quilldex"}, out_.path());
  EXPECT_EQ(help.output, banner() + helpLines());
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
