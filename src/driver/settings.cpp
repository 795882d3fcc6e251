#include "driver/settings.hpp"

#include "driver/console.hpp"
#include "driver/entry.hpp"
#include "platform/files.hpp"

namespace quilldex {

std::string lookupDataPath() {
  openForByteAccess(FileSlot::file1, "STATUS.DAT");
  if (fileLength(FileSlot::file1) == 0) {
    ringBell();
    printLine("\xFE STATUS.DAT: file missing or is zero length");
    printLine("  I Have To Access That File At Runtime!");
    closeAllFiles();
    deleteFile("status.dat");
    endRun(exitNotMaintained);
  }
  std::byte length{};
  readBytes(FileSlot::file1, std::span(&length, 1));
  std::string dataPath(std::to_integer<std::size_t>(length), '\0');
  std::size_t got = readBytes(FileSlot::file1, std::as_writable_bytes(std::span(dataPath)));
  dataPath.resize(got);
  return dataPath;
}

}  // namespace quilldex
