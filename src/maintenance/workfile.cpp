#include "maintenance/workfile.hpp"

#include "driver/console.hpp"
#include "maintenance/record.hpp"
#include "platform/files.hpp"

namespace quilldex {

std::int64_t recordCount = 0;
std::int64_t workFilePosition = 1;

namespace {

std::string shortMessageName;
std::string workFileName;

}  // namespace

void prepareWorkFile(const std::string& dataPath) {
  shortMessageName = dataPath + "SHORTMSG.DAT";
  workFileName = dataPath + "SHORTMSG.DAX";

  closeAllFiles();
  // A work file with no short-message file beside it is the only copy of the
  // messages: an earlier run stopped between its last two steps.
  if (fileExists(workFileName) && !fileExists(shortMessageName)) {
    renameFile(workFileName, shortMessageName);
    printLine("\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run");
  }
  clearStaleFile(workFileName);
  openForByteAccess(FileSlot::file1, shortMessageName);
  createNewFile(FileSlot::file2, workFileName);
  recordCount = fileLength(FileSlot::file1) / static_cast<std::int64_t>(recordSize);
  workFilePosition = 1;
}

void discardWorkFile() {
  closeAllFiles();
  deleteFile(workFileName);
}

void replaceShortMessageFile() {
  closeAllFiles();
  replaceFile(workFileName, shortMessageName);
}

}  // namespace quilldex
