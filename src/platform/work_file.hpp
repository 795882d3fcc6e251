#pragma once

// The new file a run writes: created beside the file it will replace, private
// to its owner, written strictly forward through one buffer, its output sent
// to the disk behind the pass and its pages given back once there. A failed
// run removes it. Its commit makes it complete and durable and then trades
// names with the old file (platform/name_trade.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/directory.hpp"
#include "platform/journal.hpp"
#include "platform/late_carry.hpp"
#include "platform/process.hpp"
#include "platform/record_reader.hpp"
#include "platform/record_sums.hpp"

namespace quilldex {

// The members of a WorkFile, apart so that they exist before its cleanup is
// registered.
struct WorkFileState {
  int directory_ = -1;  // the Directory's, which outlives this file
  bool directoryReadable_ = false;
  std::string name_;  // empty once the file is no longer this run's to remove
  Descriptor file_{};
  // Device and inode of the file this run created.
  FileIdentity identity_{};
  // A second descriptor of the file, open to the end of the run: the run lock
  // once the file takes the short-message file's name, and the way to sync the
  // file system of a directory that may only be searched.
  Descriptor held_{};
  // The file holds written_ bytes on the system's side; buffer_[0, pending_)
  // follow them.
  std::vector<std::byte> buffer_{};
  std::size_t pending_ = 0;
  std::int64_t written_ = 0;
  // Output from here on has been handed to the system but not yet sent to the disk.
  std::int64_t writebackFrom_ = 0;
  // Output below this is on the disk and out of the page cache.
  std::int64_t settledTo_ = 0;
  bool reserved_ = false;
  // Room set aside below reservedTo_, and to be set aside up to reserveLimit_.
  std::int64_t reservedTo_ = 0;
  std::int64_t reserveLimit_ = 0;
  RecordTest settled_ = nullptr;
  std::size_t recordSize_ = 0;
  // What the file was given, for the journal: by them a next run knows the
  // file as the one this run wrote before it writes into it by position.
  ContentSums sums_{};
};

// A new file built beside the one it will replace, written strictly forward,
// readable by its owner alone until it takes the old file's bits. A failed
// run removes it, and with it the room it set aside.
class WorkFile : WorkFileState, ExitCleanup {
 public:
  // `settled` tells a record of this file that a late writer's change to the
  // old file must not replace (platform/name_trade.hpp).
  WorkFile(const Directory& directory, const std::string& name, std::size_t recordSize,
           RecordTest settled, CallSite site = CallSite::current());
  WorkFile(WorkFile&&) = default;

  const FileIdentity& identity() const { return identity_; }

  // Sets aside room for output, at most `bytes` in all, a step ahead of what
  // is written, and never so much that the file system keeps less free than a
  // margin the host needs to go on posting: a hint, whose unused part the
  // commit gives back, and which a file system without it goes without.
  void reserve(std::int64_t bytes) noexcept;
  // Whole records, summed as they go.
  void append(std::span<const std::byte> records, CallSite site = CallSite::current());
  // Hands pending output to the system, so that a full disk is reported now.
  void writeOut(CallSite site = CallSite::current());
  // Puts this file in place of `source`, with its owner (when run as root) and
  // permission bits but no set-id bits, and closes both; `journal` is the
  // run's. A read-only source is refused. When the source's name no longer
  // leads to it, or to it shorter, or this file's name no longer leads to this
  // file, or a writer keeps the source open, the source keeps its name, the
  // work file is removed and the run ends with "Permission denied". What the
  // host wrote into the source from the pass on is carried into this file
  // after the trade (platform/name_trade.hpp). `keepName` is the name the
  // source bears for a moment where the file system cannot trade names.
  void commit(RecordReader& source, RunJournal& journal, const std::string& keepName,
              CallSite site = CallSite::current());
  // Closes the file and removes it.
  void discard(CallSite site = CallSite::current());

  // On a failed run's way out.
  void cleanUp() noexcept;
  static void finish(ExitCleanup& cleanup) noexcept { static_cast<WorkFile&>(cleanup).cleanUp(); }

 private:
  void takeBitsOf(int file, const FileIdentity& old, CallSite site);
  void makeDurableLike(const Subject& old, const FileIdentity& identity, CallSite site);
  int closeFile() noexcept;
  int handOver() noexcept;
  int settle() noexcept;
  void reserveAhead() noexcept;
  bool isOwnFile(const std::string& name) const;
  void removeOwnFile(const std::string& name, CallSite site);
};

}  // namespace quilldex
