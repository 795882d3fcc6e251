#pragma once

// What the host wrote into the file a run read, from the pass on, brought into
// the new file by position: the kept records that have changed since the pass
// read them, each to its place in the new file, and the whole records added
// past what the pass read, after whatever the new file holds by then. The same
// rounds serve the run itself after its trade of names, and a next run that
// finds the old file of a run that traded names (maintenance/workfile.cpp).
//
// A round reads both files while no process has the old file open for writing
// and lists what differs; then, holding a write lease on the new file (no other
// process has it open, and an open by another waits for the few writes), it
// reads each listed record of the new file again and replaces it unless it is
// settled there (a record marked deleted stays so), and appends at the new
// file's end as it is then. Before the appends, the journal notes where they
// will go, synced: so a stop (a kill, a power cut) never leaves records carried
// that the journal does not know of, which a next run would carry again, but at
// most an entry whose records, or some of them, never reached the new file,
// which the next run finds missing and carries again. Records carried from past
// the old end are compared again in every later round, so that a later change
// to them is carried too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/errors.hpp"
#include "platform/journal.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"
#include "platform/record_reader.hpp"
#include "platform/record_sums.hpp"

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

// The rounds of a carry, at most: only writers that found the old file before
// the trade still write there, as the host's later opens reach the new file.
// What comes after the last round waits in the named old file for the next
// run; a next run that still meets writes in its last round steps aside.
inline constexpr int mostCarryRounds = 4;

// Holding a write lease on `replacement`, which no other process may have open
// for that (the wait for it ends after `most`): brings each changed record to
// the old file's state unless it is settled in the new file or the same
// already, then appends the old file's records at `appends` (byte offsets of
// consecutive records), in that order, at the new file's end, noted in
// `journal` first. Nothing is synced. Returns the offset the appends start at,
// or nothing where the wait ended.
std::optional<std::int64_t> bringOver(const RecordFile& old, const RecordFile& replacement,
                                      std::size_t recordSize, std::span<const Change> changes,
                                      std::span<const std::int64_t> appends, RecordTest settled,
                                      std::chrono::milliseconds most, RunJournal& journal,
                                      CallSite site);

class LateCarry {
 public:
  // `old` is the file that the journal's pass read, and `replacement` (open
  // for reading and writing) starts with the records of it that the journal
  // says were kept, in order, and holds the records its placed entries name.
  LateCarry(RecordFile old, RecordFile replacement, std::size_t recordSize, RunJournal& journal,
            RecordTest settled);

  // One round; returns the records it wrote into the new file, or nothing
  // where another process kept the new file open past writerWait, in which
  // case the round wrote nothing.
  std::optional<std::int64_t> carry(CallSite site);
  // For a next run, holding the new file alone: cuts a partial record at its
  // end, writes again at its place each record of the journal's placed entries
  // that a power cut kept the room but not the bytes of, and cuts each entry
  // to the records that the new file holds from its start, since a stop or a
  // power cut may keep an entry but not all of its records.
  void repairPlaced(CallSite site);

 private:
  std::vector<Change> listChanges(CallSite site) const;
  void compare(std::int64_t from, std::int64_t to, std::int64_t count, std::vector<Change>& changes,
               CallSite site) const;

  RecordFile old_;
  RecordFile new_;
  std::size_t recordSize_;
  RunJournal& journal_;
  RecordTest settled_;
};

// Removes `name`, the old file `file`'s, while its lease is held on so that a
// writer's open waits and no writer that comes later finds the name, and lets
// go of the lease. False where a break came before the release: a writer
// already in its open, which reaches the file without its name, for the rounds
// to carry through the descriptor; a failure of the run from then on says that
// what it wrote is lost.
bool removeWhileLeased(LeasedFile& file, const Subject& name, const FileIdentity& identity,
                       unsigned seen, CallSite site);

// The members of a LeftFiles, apart so that they exist before its cleanup is
// registered.
struct LeftFilesState {
  int directory_ = -1;
  std::string oldName_;
  LeasedFile old_{};
  FileIdentity oldIdentity_{};
  std::string newName_;
  // The new file opened for writing, which holds the run lock meanwhile.
  Descriptor writable_{};
  std::size_t recordSize_ = 0;
};

// The old file of an earlier run that traded names, under the work file's
// name: read under a lease, since a writer of that run may still come to it,
// and carried by that run's journal into the file under the short-message
// name, which it is the old file of.
class LeftFiles : LeftFilesState, ExitCleanup {
 public:
  // Opens the old file, which must be the one the journal names: one that is
  // not ends the run as a file that another changed. A writer that keeps it
  // open for writing past writerWait ends the run as for a file in use.
  LeftFiles(const Directory& directory, const std::string& oldName, const std::string& newName,
            const RunJournal& journal, std::size_t recordSize, CallSite site = CallSite::current());
  LeftFiles(const LeftFiles&) = delete;
  LeftFiles& operator=(const LeftFiles&) = delete;

  // Repairs the journal's placed records, then carries in rounds what the old
  // file holds that the new one lacks, with the run lock moved to an open of
  // the new file for writing meanwhile, until a look with the lease held finds
  // nothing new: the old file's name goes then, while a writer's open would
  // still wait, and a writer that found it just before is carried through the
  // descriptor. Another process that keeps either file open ends the run as
  // for a file in use, both files kept. Returns the records written into the
  // new file.
  std::int64_t carry(Directory& directory, RunJournal& journal, RecordTest settled,
                     CallSite site = CallSite::current());
  // Closes the old file, its name removed if carry left it.
  void removeOld(CallSite site = CallSite::current());

  // On a failed run's way out: the lease and the open for writing let go.
  void cleanUp() noexcept;
  static void finish(ExitCleanup& cleanup) noexcept { static_cast<LeftFiles&>(cleanup).cleanUp(); }
};

}  // namespace quilldex
