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
//   data.lockRun("SHORTMSG.DAX");                        // one run at a time
//   if (data.holdsData("SHORTMSG.DAX") && !data.holdsFile("SHORTMSG.DAT"))
//     data.renameNew("SHORTMSG.DAX", "SHORTMSG.DAT");    // an interrupted run's only copy
//   LeftFiles left(data, "SHORTMSG.DAX", "SHORTMSG.DAT", 163);  // a stopped run's old file:
//   left.bringOver(changes, appends, settled);           // what it holds that the new lacks
//   left.removeOld();
//   data.clearStaleFile("SHORTMSG.DAX");
//   RecordReader source(data, "SHORTMSG.DAT", 163);      // the locked file, leased if it can be
//   WorkFile work(data, "SHORTMSG.DAX", settled);        // a new file
//   while (source.readRecord(record))
//     if (source.keepLast(live)) work.append(record);
//   work.writeOut();
//   work.commit(source);   // durable, exchanged with SHORTMSG.DAT if that is unchanged,
//                          // then watched: a late writer's change is carried
// or, for a command that turned out unknown:
//   work.discard();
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
//   late_carry.hpp     a late writer's change carried into the new file; a stopped run's old file
//   descriptor.hpp     descriptors and file identity, under all of them

#include "platform/descriptor.hpp"
#include "platform/directory.hpp"
#include "platform/file_head.hpp"
#include "platform/owner.hpp"
#include "platform/record_reader.hpp"
#include "platform/work_file.hpp"
