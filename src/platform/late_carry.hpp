#pragma once

// What a writer that came late put into the old file, brought into the new
// file: the kept records that have changed in the old file since the pass read
// them, each to its place in the new file, and the whole records added past the
// old file's end, after whatever the new file holds by then. Also what a run
// finds that a stopped run left (maintenance/workfile.cpp).
//
// A round reads both files while no process has the old file open for writing
// and lists what differs; then, holding a write lease on the new file (no other
// process has it open, and an open by another waits for the few writes), it
// reads each listed record of the new file again and replaces it unless it is
// settled there (a record marked deleted stays so), appends at the new file's
// end as it is then, and syncs. Records carried from past the old end are
// remembered with their place, so that a later round carries a later change to
// them, and appends nothing twice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/errors.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"
#include "platform/record_reader.hpp"

namespace quilldex {

class Directory;

// True for a record of the new file that no later state of the old file may
// replace.
using RecordTest = bool (*)(std::span<const std::byte> record);

// An open file of records and what errors name it.
struct RecordFile {
  int descriptor;
  Subject subject;
};

// Whole records of an open file, read a block at a time, for a walk that goes
// forward. A record past the file's end ends the run as a file that another
// changed.
class ForwardRecords {
 public:
  ForwardRecords(const RecordFile& file, std::size_t recordSize)
      : file_(file), recordSize_(recordSize) {}
  std::span<const std::byte> at(std::int64_t index, CallSite site = CallSite::current());

 private:
  const RecordFile& file_;
  std::size_t recordSize_;
  std::vector<std::byte> buffer_;
  std::int64_t first_ = 0;
  std::int64_t count_ = 0;
};

// A record of the old file and its place in the new one, as byte offsets.
struct Change {
  std::int64_t from;
  std::int64_t to;
};

// Holding a write lease on `replacement`, which no other process may have open
// for that (the wait for it ends after `most`): brings each changed record to
// the old file's state unless it is settled in the new file or the same
// already, then appends the old file's records at `appends` (byte offsets), in
// that order, at the new file's end; syncs. Returns the offset the appends
// start at, or nothing where the wait ended.
std::optional<std::int64_t> bringOver(const RecordFile& old, const RecordFile& replacement,
                                      std::size_t recordSize, std::span<const Change> changes,
                                      std::span<const std::int64_t> appends, RecordTest settled,
                                      std::chrono::milliseconds most, CallSite site);

class LateCarry {
 public:
  // `old` held `readSize` bytes when the pass read it, and `kept` says which of
  // its records are, in order, the first records of `replacement` (open for
  // reading and writing).
  LateCarry(RecordFile old, RecordFile replacement, std::size_t recordSize, std::int64_t readSize,
            const KeptRecords& kept, RecordTest settled);

  // One round.
  void carry(CallSite site);

 private:
  struct Placed {
    std::int64_t from;
    std::int64_t to;
    std::int64_t count;
  };

  std::vector<Change> listChanges(CallSite site) const;
  void compare(std::int64_t from, std::int64_t to, std::int64_t count, std::vector<Change>& changes,
               CallSite site) const;

  RecordFile old_;
  RecordFile new_;
  std::size_t recordSize_;
  const KeptRecords& kept_;
  RecordTest settled_;
  std::int64_t readSize_;
  std::int64_t carriedTo_;
  std::vector<Placed> placed_;
};

// On the new file until the run ends, for the next run should this one stop:
// the old file's inode, and the bytes of it that the pass read. Where the file
// system keeps no such note, nothing.
void noteSource(int newFile, const FileIdentity& old) noexcept;
void dropSourceNote(int newFile) noexcept;

// The members of a LeftFiles, apart so that they exist before its cleanup is
// registered.
struct LeftFilesState {
  int directory_ = -1;
  std::string oldName_;
  LeasedFile old_{};
  FileIdentity oldIdentity_{};
  std::string newName_;
  Descriptor newFile_{};
  FileIdentity newIdentity_{};
  std::size_t recordSize_ = 0;
};

// What a stopped run left: its old file, under the work file's name, read
// under a lease, since a late writer of that run may still come to it; and the
// file under the short-message file's name that the old one was packed into,
// read through the run lock's own open of it.
class LeftFiles : LeftFilesState, ExitCleanup {
 public:
  // True for a name that could be such an old file: a regular file with this
  // one name, which its mode lets someone write. Any other is dealt with as a
  // leftover (Directory::clearStaleFile).
  static bool couldBeOldFile(const Directory& directory, const std::string& name,
                             CallSite site = CallSite::current());

  LeftFiles(const Directory& directory, const std::string& oldName, const std::string& newName,
            std::size_t recordSize, CallSite site = CallSite::current());
  LeftFiles(const LeftFiles&) = delete;
  LeftFiles& operator=(const LeftFiles&) = delete;

  std::int64_t oldCount() const { return oldCount_; }
  std::int64_t newCount() const { return newCount_; }
  // The bytes of the old file that its run read, where the file under the
  // short-message name says so of this very old file.
  std::optional<std::int64_t> readSize() const;
  ForwardRecords& oldRecords() { return oldRecords_; }
  ForwardRecords& newRecords() { return newRecords_; }

  // bringOver into the file under the short-message name, with the run lock
  // moved to an open for writing meanwhile; another process that keeps the
  // file open ends the run as for a file in use, the old file kept.
  void bringOver(Directory& directory, std::span<const Change> changes,
                 std::span<const std::int64_t> appends, RecordTest settled,
                 CallSite site = CallSite::current());
  // Removes the old file, if its name still leads to it and no writer came.
  void removeOld(CallSite site = CallSite::current());
  void close(CallSite site = CallSite::current());

  // On a failed run's way out: the lease let go.
  void cleanUp() noexcept;
  static void finish(ExitCleanup& cleanup) noexcept { static_cast<LeftFiles&>(cleanup).cleanUp(); }

 private:
  RecordFile oldFile_;
  RecordFile newFileView_;
  std::int64_t oldCount_ = 0;
  std::int64_t newCount_ = 0;
  ForwardRecords oldRecords_;
  ForwardRecords newRecords_;
};

}  // namespace quilldex
