#include "maintenance/pack.hpp"

#include "maintenance/notice.hpp"
#include "maintenance/record.hpp"
#include "platform/console.hpp"

namespace quilldex {

void packShortMessages(ShortMessageFiles& files) {
  printText(" \xFE Analyzing Shortmsg : packing ");
  files.work.reserve(files.source.recordCount() * static_cast<std::int64_t>(recordSize));
  ShortMessageRecord record;
  while (files.source.readRecord(record)) {
    // Live records close up from the start of the work file, in source order.
    if (files.source.keepLast(!isDeleted(record))) files.work.append(record);
  }
  // A full disk is reported here, before the count, as an unbuffered pass would.
  files.work.writeOut();
  postNotice(files, RunMode::Pack);
}

}  // namespace quilldex
