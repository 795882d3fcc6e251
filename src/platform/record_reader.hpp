#pragma once

// The file a run reads its records from. It owns its descriptor and lease,
// reads whole records only and in file order, ends the run when the file
// shrinks or a writer comes, and gives back the cached pages it has passed. It
// keeps which of its records went into the new file, for the journal, by
// which a writer's change to them is carried.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/directory.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"

namespace quilldex {

// Which of the records read went into the new file, in order, one bit a
// record: the rank of a kept record among the kept ones is its place there.
// 1.25 MB at 10,000,000 records.
struct KeptRecords {
  std::vector<std::uint64_t> bits;
  std::int64_t count = 0;

  bool kept(std::int64_t index) const {
    auto word = static_cast<std::size_t>(index / 64);
    return word < bits.size() && (bits[word] >> (index % 64) & 1) != 0;
  }
};

// The members of a RecordReader, apart so that they exist before its cleanup
// is registered.
struct RecordReaderState {
  int directory_ = -1;  // the Directory's, which outlives this file
  std::string name_;
  LeasedFile file_{};
  FileIdentity identity_{};
  std::size_t recordSize_ = 0;
  std::int64_t recordCount_ = 0;
  std::int64_t recordsRead_ = 0;
  // File bytes from bufferOffset_ on, as last read; next_ indexes the next record.
  std::vector<std::byte> buffer_{};
  std::int64_t bufferOffset_ = 0;
  std::size_t bufferLength_ = 0;
  std::size_t next_ = 0;
  // The source's cached pages below this offset have been given back.
  std::int64_t droppedTo_ = 0;
  bool created_ = false;
  KeptRecords kept_{};
};

// A file of fixed-size records, read whole records at a time in file order:
// the file that the directory's run lock is on, through a descriptor of the
// lock's own open. Where it can, it holds a read lease on the file for as long
// as it is open, taken once no other process has the file open for writing:
// another process that opens the file to write then goes on at once, and the
// run knows that it must carry what that writer wrote.
class RecordReader : RecordReaderState, ExitCleanup {
 public:
  RecordReader(const Directory& directory, const std::string& name, std::size_t recordSize,
               CallSite site = CallSite::current());
  RecordReader(RecordReader&&) = default;

  // Whole records in the file when it was opened.
  std::int64_t recordCount() const { return recordCount_; }
  const FileIdentity& identity() const { return identity_; }
  const std::string& name() const { return name_; }
  std::size_t recordSize() const { return recordSize_; }
  // True when the run found no file under the name and created it empty.
  bool created() const { return created_; }
  // The open file and its lease, for the trade that replaces it.
  LeasedFile& file() { return file_; }

  // The next record into `record` (recordSize bytes); false after the last of
  // recordCount. A file that has become shorter since it was opened ends the
  // run, and so does a stop asked for.
  bool readRecord(std::span<std::byte> record, CallSite site = CallSite::current());
  // Whether the record last read goes into the new file, after those kept
  // before it; returns `kept`.
  bool keepLast(bool kept);
  // Which records went into the new file, for its journal; the reader keeps none.
  KeptRecords takeKept();

  void close(CallSite site = CallSite::current());

  // On a failed run's way out.
  void cleanUp() noexcept;
  static void finish(ExitCleanup& cleanup) noexcept {
    static_cast<RecordReader&>(cleanup).cleanUp();
  }
};

}  // namespace quilldex
