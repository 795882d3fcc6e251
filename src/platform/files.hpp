#pragma once

// The files of a run, in the order a run uses them:
//
//   actAsOwner(currentDirectoryOwner());                // as root: becomes its owner
//   FileHead status = readFileHead("STATUS.DAT", 256);   // a missing file is created empty
//   if (status.bytes.empty()) deleteFile(status);        // that entry, no other spelling
//   actAsOwner(status.owner());
//
//   Directory data(dataPath + "SHORTMSG.DAT");           // held to the end of the run
//   actAsOwner(data.owner());
//   data.lockRun("SHORTMSG.DAX", "SHORTMSG.DAJ");        // one run at a time
//   if (data.lockedOrphan())                             // an older program's only copy
//     data.renameNew("SHORTMSG.DAX", "SHORTMSG.DAT");
//   auto earlier = RunJournal::openEarlier(data, "SHORTMSG.DAJ", data.lockedIdentity());
//   // what the last run left, verified against its journal (identities, and
//   // holdsSummed for what SHORTMSG.DAT holds) before anything is written:
//   LeftFiles old(data, "SHORTMSG.DAX", "SHORTMSG.DAT", *earlier, 163);
//   old.carry(data, *earlier, settled);                  // its old file carried, and gone
//   data.sync();  earlier->remove();                     // then its journal
//   data.clearStaleFile("SHORTMSG.DAX");
//   RecordReader source(data, "SHORTMSG.DAT", 163);      // the locked file, leased if it can be
//   RunJournal journal(data, "SHORTMSG.DAJ", source.identity());  // synced with the directory
//   WorkFile work(data, "SHORTMSG.DAX", 163, settled);   // a new file
//   journal.noteNewFile(work.identity());
//   while (source.readRecord(record))
//     if (source.keepLast(live)) work.append(record);   // summed as it goes
//   work.writeOut();
//   work.commit(source, journal, "SHORTMSG.DAK");  // durable, exchanged with SHORTMSG.DAT, what
//                                                  // the host wrote since carried, and the old
//                                                  // file and the journal removed
// or, for a command that turned out unknown:
//   work.discard();  journal.remove();
//
// Names given to a Directory are single names in it, as written; each use
// matches them in any letter case anew. Every operation does its job or ends
// the run through the fatal error report; none returns an error. An open file
// closes with its object; on a failed run's way out the work file is removed.
//
// One part a file pair, each with what it owns and promises at its head:
//   owner.hpp          who owns a place, and a run as root becoming that owner
//   file_head.hpp      the first bytes of STATUS.DAT, and its deletion
//   directory.hpp      the held data directory and the run lock
//   record_reader.hpp  the source, read a record at a time
//   lease.hpp          the source's descriptor and lease, and the thread that answers a break
//   work_file.hpp      the new file and its write-behind
//   name_trade.hpp     the trade of names in commit: its states, and what a stop leaves
//   journal.hpp        what a run did, for the next run should it stop at any moment
//   late_carry.hpp     the host's writes to the old file carried into the new one; the last run's
//                      old file
//   record_sums.hpp    the sums that tell the new file as the one a run wrote
//   descriptor.hpp     descriptors and file identity, under all of them

#include "platform/descriptor.hpp"
#include "platform/directory.hpp"
#include "platform/file_head.hpp"
#include "platform/journal.hpp"
#include "platform/late_carry.hpp"
#include "platform/owner.hpp"
#include "platform/record_reader.hpp"
#include "platform/work_file.hpp"
