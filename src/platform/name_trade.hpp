#pragma once

// The trade of names: the new file of a run takes the name of the old file it
// was built from, and the old file goes, unless a writer has come to the old
// file meanwhile; then the old file keeps its name and the new one goes. This
// is the one step of a run where a mistake loses a host's message.
//
// Calling sequence (WorkFile::commit):
//
//   NameTrade trade(directory, readable, oldFile, newFile);
//   trade.requireBothUnchanged(site);    // else the run steps aside
//   if (trade.exchange(site)) {
//     if (trade.writerCameLate(site)) trade.tradeBack(site);  // the run ends
//     trade.removeOldFile(site);
//   }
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
//   cannot, it renames the new file over the old at once, with nothing to
//   check after it, and returns false: old file removed.
//   A failed run removes the new file. After a stop the next run finds both
//   names: it packs the old file again and removes the new one as a leftover.
//
// Traded: the new file bears the name; the old file, still linked and leased,
// bears the work file's name.
//   writerCameLate gives a writer that found the old file by its name just
//   before the exchange a few milliseconds to reach it, and says whether one
//   did: the lease broken, or the file written where no lease could be had.
//   tradeBack trades the names back: traded back.
//   removeOldFile removes the old file, if it is still the one under the
//   work name: old file removed.
//   A failed run leaves both files where they are, and releases the lease.
//   After a stop the next run packs the new file and removes the old one as a
//   leftover, with whatever a late writer has put into it by then.
//
// Traded back: the old file bears its name again and the new file the work
// file's. tradeBack goes on to remove the new file, to release the lease, so
// that the writer's open goes on, into the old file, and to sync the
// directory; then it ends the run as for a file in use. A stop before the new
// file is removed is as a stop in the first state.
//
// Old file removed: the new file alone bears the name, and the work name is
// free. finish syncs the directory, which makes the trade durable, and closes
// the old file, which releases its lease. A writer that reaches the old file
// only now writes into a file that no longer bears a name. After a stop before
// the sync the next run may find any of the states before, and does as it says.
//
// Either file's object keeps what it owns (the old file's descriptor and
// lease, the new file's held descriptor and name) and its own cleanup; the
// trade works on them in their place, and clears the new file's name once the
// file under that name is no longer the run's to remove.

#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/lease.hpp"

namespace quilldex {

class NameTrade {
 public:
  // The file the run read, under its name.
  struct OldFile {
    const std::string& name;
    const FileIdentity& identity;  // when the run opened it
    LeasedFile& file;
  };
  // The run's new file, complete and durable, under the work file's name.
  struct NewFile {
    std::string& name;  // cleared once the file under it is not the run's to remove
    const FileIdentity& identity;
    int held;  // still open: the way to sync a directory that may only be searched
  };

  // Both in the held directory `directory`; `readable` as the Directory's.
  NameTrade(int directory, bool readable, OldFile old, NewFile replacement);

  // In complete and durable: stays there, or ends the run.
  void requireBothUnchanged(CallSite site);
  // Complete and durable to traded (true), or to old file removed (false).
  bool exchange(CallSite site);
  // In traded: stays there.
  bool writerCameLate(CallSite site);
  // Traded to traded back, and the run ends.
  [[noreturn]] void tradeBack(CallSite site);
  // Traded to old file removed.
  void removeOldFile(CallSite site);
  // In old file removed: made durable, and the old file closed.
  void finish(CallSite site);

 private:
  bool workNameLeadsToNewFile(CallSite site) const;
  void waitForLateOpens() const;
  void syncDirectory(CallSite site) const;

  int directory_;
  bool readable_;
  OldFile old_;
  NewFile new_;
};

}  // namespace quilldex
