#pragma once

// The trade of names: the new file of a run takes the name of the old file it
// was built from, and the old file goes. A writer may still come to the old
// file after the trade: an open that found the old file by its name just
// before it and reaches the file only later, held by an on-access scanner or by
// a busy machine. The run watches the old file for a while, lets such a writer
// through at once, and carries what it wrote into the new file before the old
// file goes (platform/late_carry.hpp). This is the one step of a run where a
// mistake loses a host's message.
//
// Calling sequence (WorkFile::commit):
//
//   NameTrade trade(directory, readable, oldFile, newFile, recordSize, settled);
//   trade.requireBothUnchanged(site);  // else the run steps aside
//   trade.exchange(site);              // traded, or replaced where names cannot be traded
//   trade.watch(lateWindow());         // late writers go on into the old file
//   trade.settle(site);                // carried and removed, until a last look finds nothing new
//   trade.finish(site);
//
// The states, what each call does in them, what a failed run's way out does,
// and what the next run finds after a stop (a kill, a power cut) in them:
//
// Complete and durable: where a trade starts, once WorkFile::commit has made
// the new file so. The new file is whole, synced and closed for writing, under
// the work file's name, with the old file's owner and permission bits; the old
// file bears its name, open and leased where it could be.
//   requireBothUnchanged holds the lease on, so that a writer's open of the
//   old file waits from here on. Where the lease is broken already, the work
//   name no longer leads to the new file, or the old name no longer leads to
//   the old file unchanged, it releases the lease and ends the run as for a
//   file in use.
//   exchange trades the two names in one step: traded. Where the file system
//   cannot (EINVAL), it renames the new file over the old at once: replaced.
//   A failed run removes the new file. After a stop the next run finds both
//   names: it removes the new file, a work file, as a leftover, and packs the
//   old one again.
//
// Traded: the new file bears the name; the old file, still linked and leased,
// bears the work file's name. Replaced: the same, but the old file has no name
// left; the run still reads it through its descriptor and holds its lease.
//   watch lets through a writer that waits in its open, and keeps the lease
//   for the window (QUILLDEX_LATE_MS): a break releases it at once, so that a
//   late writer goes on into the old file and the run knows of it.
//   settle then works in rounds: it waits until no process has the old file
//   open for writing (the lease taken anew; an open that a scanner still holds
//   counts), carries what any writer wrote into it, in the traded state
//   removes the old file if its name still leads to it and syncs the
//   directory (old file removed), and releases the lease. A break that came
//   before the release starts another round, also after the removal: the
//   writer that made it writes into a file without a name, which the run
//   still reads. Without a lease, the old file's size and times tell whether
//   anyone wrote.
//   A failed run, one that cannot carry (a disk error, no room, a writer that
//   keeps the old file open), leaves both files where they are: the old file,
//   with the late writer's change, keeps the work file's name; the new file
//   holds what was carried, perhaps unsynced. The next run finds the old file
//   beside the new one and carries what it holds that the new one lacks, or
//   keeps it and says so; it never removes it unread. Replaced, the old file
//   goes with the run, and with it what was not carried: that run reports the
//   error all the same.
//   After a stop the next run finds the same, also with nothing late in it.
//
// Old file removed: the new file alone bears the name, durably. finish closes
// the old file. A writer that reaches the old file only after the last
// round's release writes into a file that no longer bears a name, and is lost:
// the window is there so that no open comes that late.
//
// Either file's object keeps what it owns (the old file's descriptor and
// lease, the new file's held descriptor and name) and its own cleanup; the
// trade works on them in their place, and clears the new file's name once the
// file under that name is no longer the run's to remove.

#include <chrono>
#include <cstddef>
#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/late_carry.hpp"
#include "platform/lease.hpp"
#include "platform/record_reader.hpp"

namespace quilldex {

// How long the old file is watched after the trade: QUILLDEX_LATE_MS, whole
// milliseconds from 0 to 3,600,000; unset or empty, 200. Any other text is
// noted on standard error, and the default used.
std::chrono::milliseconds lateWindow();

class NameTrade {
 public:
  // The file the run read, under its name.
  struct OldFile {
    const std::string& name;
    const FileIdentity& identity;  // when the run opened it
    LeasedFile& file;
    const KeptRecords& kept;  // those of its records that the new file starts with
  };
  // The run's new file, complete and durable, under the work file's name.
  struct NewFile {
    std::string& name;  // cleared once the file under it is not the run's to remove
    const FileIdentity& identity;
    int held;  // still open for reading and writing, to the end of the run
  };

  // Both in the held directory `directory`; `readable` as the Directory's.
  // `settled` tells a record of the new file that no later state of the old
  // file may replace.
  NameTrade(int directory, bool readable, OldFile old, NewFile replacement, std::size_t recordSize,
            RecordTest settled);

  // In complete and durable: stays there, or ends the run.
  void requireBothUnchanged(CallSite site);
  // Complete and durable to traded, or to replaced.
  void exchange(CallSite site);
  // In traded or replaced: stays there for `window`.
  void watch(std::chrono::milliseconds window);
  // Traded to old file removed; replaced stays replaced, with nothing late left.
  void settle(CallSite site);
  // The old file closed.
  void finish(CallSite site);

 private:
  bool workNameLeadsToNewFile(CallSite site) const;
  bool writtenSince(FileIdentity& looked, CallSite site) const;
  void removeOldFile(CallSite site);
  void syncDirectory(CallSite site) const;

  int directory_;
  bool readable_;
  OldFile old_;
  NewFile new_;
  std::size_t recordSize_;
  RecordTest settled_;
  // The work file's name, which the old file bears while traded.
  std::string oldFileName_;
  bool traded_ = false;
};

}  // namespace quilldex
