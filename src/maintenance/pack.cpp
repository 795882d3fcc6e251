#include "maintenance/pack.hpp"

#include "driver/command.hpp"
#include "driver/console.hpp"
#include "maintenance/notice.hpp"
#include "maintenance/record.hpp"
#include "maintenance/workfile.hpp"
#include "platform/files.hpp"

namespace quilldex {

void packShortMessages() {
  printText(" \xFE Analyzing Shortmsg : packing ");
  runMode = RunMode::Pack;
  ShortMessageRecord record;
  for (std::int64_t visited = 0; visited < recordCount; ++visited) {
    readBytes(FileSlot::file1, record);
    if (isDeleted(record)) continue;
    // Live records close up from the start of the work file, in source order.
    writeBytesAt(FileSlot::file2, workFilePosition, record);
    workFilePosition += recordSize;
  }
  postNotice();
}

}  // namespace quilldex
