#pragma once

// The trade of names: the new file of a run takes the name of the old file it
// was built from, and the old file takes the work file's name for as long as
// the run watches it. What the host writes into the old file from the pass on
// (a post, a mark, a record being written while the pass read it) is carried
// into the new file by position, in rounds after the trade (platform/
// late_carry.hpp): one way for every write, whenever it comes. A writer that
// comes to the old file after the trade (an open that found the old file by
// its name just before it and reaches the file only later, held by an
// on-access scanner, by a busy machine, or by a server that looks a name up
// and opens it in two steps) writes into a file that still has a name while
// the run watches it. The run's journal (platform/journal.hpp) says at every
// moment what a stop leaves.
//
// Calling sequence (WorkFile::commit):
//
//   NameTrade trade(directory, readable, oldFile, newFile, keepName, recordSize, settled,
//                   journal);
//   trade.requireBothInPlace(site);  // else the run steps aside
//   trade.exchange(site);            // traded, or replaced where names cannot be traded
//   trade.watch(lateWindow());       // late writers go on into the old file
//   trade.settle(site);              // carried, until a look finds no writer and nothing new
//   trade.finish(site);              // the old file and the journal removed, or left
//
// The states, what each call does in them, what a failed run's way out does,
// and what the next run finds after a stop (a kill, a power cut) in them:
//
// Complete and durable: where a trade starts, once WorkFile::commit has made
// the new file so, and the journal's pass entry is synced. The new file is
// whole and closed for writing, under the work file's name, with the old
// file's owner and permission bits; the old file bears its name, open.
//   requireBothInPlace ends the run as for a file in use where a stop has been
//   asked for, the work name no longer leads to the new file, or the old name
//   no longer leads to the old file or leads to it shorter than the pass read
//   it. Then it waits, up to writerWait, until no process has the old file
//   open for writing, and holds the lease on, so that a writer's open waits
//   from here on; a writer that keeps it open longer ends the run as for a
//   file in use.
//   exchange trades the two names in one step: traded. Where the file system
//   cannot (EINVAL), the old file is given the keep name as a second name
//   first, synced, then the new file is renamed over the old name and the old
//   file's keep name becomes the work file's: traded all the same, with a
//   moment where the old file bears the keep name. Where the file system has
//   no links either, the new file is renamed over the old at once: replaced.
//   Each way it syncs the directory before the host may open the new file (a
//   write lease on it meanwhile), since a trade that a power cut undid would
//   have the next run remove the new file with the host's posts in it.
//   A failed run removes the new file and the journal. After a stop the next
//   run finds the journal naming the file under the short-message name as the
//   one read: it removes the new file, a work file, and packs the old again.
//
// Traded: the new file bears the name; the old file, still leased, bears the
// work file's name. Replaced: the same, but the old file has no name left;
// the run still reads it through its descriptor and holds its lease.
//   watch lets through a writer that waits in its open, and keeps the lease
//   for the window (QUILLDEX_LATE_MS): a break releases it at once, so that a
//   late writer goes on into the old file and the run knows of it. A stop
//   asked for ends the window.
//   settle works in rounds: it waits until no process has the old file open
//   for writing (the lease taken anew; an open that a scanner still holds
//   counts), and carries what any writer wrote since the pass read the file.
//   Then, holding the lease on, it looks once more: nothing new and no break,
//   and the old file's name goes while a writer's open would still wait, so
//   that no writer that comes later finds it: removed. A break that came just
//   before the name went is a writer in its open: the rounds go on, as for a
//   file without a name. Traded, at most mostCarryRounds rounds, and a writer
//   waited for up to writerWait in each; unnamed, the rounds go on, a writer
//   waited for up to unnamedWriterWait, since nothing else will ever read it.
//   A failed run (a disk error, no room) leaves both files and the journal;
//   so does a stop. The next run carries, by the journal, what the old file
//   holds that the new one lacks, and removes both. Replaced, the old file
//   goes with the run, and with it what was not carried: that run reports it.
//
// Left: traded, but the run cannot know that no write is still to come: it
// has no lease, a writer kept the old file open past the last round, another
// program kept the new file open so that nothing could be carried, or a stop
// was asked for before a quiet look. finish notes the reason in the journal
// and on standard error, and leaves both files for the next run, which carries
// what reached the old file and removes them.
//
// Removed: finish syncs the directory, so that the old file's removal is
// durable before the journal's (a next run never finds the old file without
// its journal), removes the journal, and closes the old file.
//
// Either file's object keeps what it owns (the old file's descriptor and
// lease, the new file's held descriptor and name) and its own cleanup; the
// trade works on them in their place, and clears the new file's name once the
// file under that name is no longer the run's to remove.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/journal.hpp"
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
    const FileIdentity& identity;  // when the run took its lease
    LeasedFile& file;
  };
  // The run's new file, complete and durable, under the work file's name.
  struct NewFile {
    std::string& name;  // cleared once the file under it is not the run's to remove
    const FileIdentity& identity;
    int held;  // still open for reading and writing, to the end of the run
  };

  // Both in the held directory `directory`; `readable` as the Directory's.
  // `settled` tells a record of the new file that no later state of the old
  // file may replace. `journal` is the run's, with its pass entry synced.
  NameTrade(int directory, bool readable, OldFile old, NewFile replacement,
            const std::string& keepName, std::size_t recordSize, RecordTest settled,
            RunJournal& journal);

  // In complete and durable: stays there, or ends the run.
  void requireBothInPlace(CallSite site);
  // Complete and durable to traded, or to replaced.
  void exchange(CallSite site);
  // In traded or replaced: stays there for `window`, or until a stop is asked for.
  void watch(std::chrono::milliseconds window);
  // In traded or replaced: what writers wrote into the old file is carried;
  // to removed, or left.
  void settle(CallSite site);
  // The old file and the journal removed, or left with the line that says
  // why; the old file closed.
  void finish(CallSite site);

 private:
  bool workNameLeadsToNewFile(CallSite site) const;
  bool oldNameLeadsToOldFile(CallSite site) const;
  bool writtenSince(FileIdentity& looked, CallSite site) const;
  bool quietLook(unsigned seen, FileIdentity& looked, CallSite site);
  bool linkKeepName(CallSite site);
  void leave(LeftBecause reason) { left_ = reason; }

  int directory_;
  bool readable_;
  OldFile old_;
  NewFile new_;
  std::size_t recordSize_;
  RecordTest settled_;
  RunJournal& journal_;
  const std::string& keepName_;
  // The work file's name, which the old file bears while traded.
  std::string oldFileName_;
  bool traded_ = false;
  bool named_ = false;  // the old file bears oldFileName_
  std::optional<LeftBecause> left_{};
};

}  // namespace quilldex
