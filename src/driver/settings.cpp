#include "driver/settings.hpp"

#include "driver/entry.hpp"
#include "platform/console.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/owner.hpp"

namespace quilldex {

std::string lookupDataPath() {
  // As root, in a directory of the board's user, the run is that user before it
  // opens anything: every name here is theirs to plant.
  actAsOwner(currentDirectoryOwner());
  // A length byte and at most 255 bytes of path; the rest is not read.
  FileHead status = readFileHead("STATUS.DAT", 256);
  if (status.bytes.empty()) {
    setLinePriority(LinePriority::error);
    ringBell();
    printLine("\xFE STATUS.DAT: file missing or is zero length");
    printLine("  I Have To Access That File At Runtime!");
    deleteFile(status);
    printDiagnostic(shownSubject({status.directory.get(), status.entry}) +
                        (status.created ? ": open: No such file or directory"
                                        : ": read: empty file, which names no data directory") +
                        "; run quilldex in the directory that holds the host's STATUS.DAT",
                    LinePriority::error);
    endRun(exitNotMaintained);
  }
  // The data path is followed with the rights of the one who owns the file it is in.
  actAsOwner(status.owner());
  return status.bytes.substr(1, static_cast<unsigned char>(status.bytes[0]));
}

}  // namespace quilldex
