#include "driver/settings.hpp"

#include "driver/entry.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"

namespace quilldex {

std::string lookupDataPath() {
  // A length byte and at most 255 bytes of path; the rest is not read.
  std::string head = readFileHead("STATUS.DAT", 256);
  if (head.empty()) {
    setLinePriority(LinePriority::error);
    ringBell();
    printLine("\xFE STATUS.DAT: file missing or is zero length");
    printLine("  I Have To Access That File At Runtime!");
    deleteFile("status.dat");
    endRun(exitNotMaintained);
  }
  return head.substr(1, static_cast<unsigned char>(head[0]));
}

}  // namespace quilldex
