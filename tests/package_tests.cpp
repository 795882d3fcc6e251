// The install and the Debian package put the program, its page and the
// nightly examples where a sysop looks for them.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

const std::string manual = QUILLDEX_MANUAL;
const std::string buildDirectory = QUILLDEX_BUILD_DIR;

fs::path onlyFileIn(const fs::path& directory, const std::string& extension) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == extension) found = entry.path();
  }
  return found;
}

}  // namespace

TEST(Install, ProgramUnderBinAndPageUnderShareMan) {
  TempDir prefix;
  RunResult install = runProgram(
      {CMAKE_COMMAND_PATH, "--install", buildDirectory, "--prefix", prefix.path()}, prefix.path());
  ASSERT_EQ(install.status, 0) << install.output << install.errors;
  EXPECT_EQ(readFile(prefix / "share/man/man1/quilldex.1"), readFile(manual));
  RunResult help = runProgram({prefix / "bin/quilldex"}, prefix.path());
  EXPECT_EQ(help.output, banner() + helpLines());
}

TEST(Package, DebNamedQuilldexPutsBothUnderUsr) {
  REQUIRE_TOOL("dpkg-deb");
  TempDir out;
  RunResult cpack = runProgram({CPACK_COMMAND_PATH, "-G", "DEB", "--config",
                                buildDirectory + "/CPackConfig.cmake", "-B", out.path()},
                               out.path());
  ASSERT_EQ(cpack.status, 0) << cpack.output << cpack.errors;
  fs::path deb = onlyFileIn(out.path(), ".deb");
  ASSERT_FALSE(deb.empty()) << cpack.output;

  EXPECT_EQ(runProgram({"dpkg-deb", "-f", deb, "Package"}, out.path()).output, "quilldex\n");
  std::string listing = runProgram({"dpkg-deb", "-c", deb}, out.path()).output;
  EXPECT_NE(listing.find(" ./usr/bin/quilldex\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" ./usr/share/man/man1/quilldex.1\n"), std::string::npos) << listing;

  fs::path root = out / "root";
  ASSERT_EQ(runProgram({"dpkg-deb", "-x", deb, root}, out.path()).status, 0);
  EXPECT_EQ(readFile(root / "usr/share/man/man1/quilldex.1"), readFile(manual));
  RunResult help = runProgram({root / "usr/bin/quilldex"}, out.path());
  EXPECT_EQ(help.output, banner() + helpLines());
}
