#include "maintenance/workfile.hpp"

#include <unistd.h>

#include <optional>
#include <span>

#include "failure/report.hpp"
#include "maintenance/notice.hpp"
#include "maintenance/record.hpp"
#include "platform/console.hpp"
#include "platform/errors.hpp"
#include "platform/owner.hpp"

namespace quilldex {
namespace {

// Notes for a run that goes on, the data path's first: a data path without its
// separator is the likeliest reason why the run had to make the file.
void noteTheDataFile(const std::string& dataPath, const Directory& directory,
                     const RecordReader& source) {
  std::string created = ": create: there was no such file, so an empty one was made";
  if (!dataPath.empty() && dataPath.back() != '\\' && dataPath.back() != '/') {
    std::string path = showName(dataPath), file = showName(dataPath + "SHORTMSG.DAT");
    printDiagnostic("STATUS.DAT: data path " + path + " does not end in \\ or /: the file is " +
                        file + ", as the host names it too, but probably not the one meant; " +
                        "end the path with \\ if " + path + " is the data directory",
                    LinePriority::warning);
    created += "; it is probably not the file meant, as the data path does not end in \\ or /";
  }
  if (!source.created()) return;
  printDiagnostic(shownSubject({directory.descriptor(), source.name()}) + created,
                  LinePriority::notice);
}

// A mark is never undone: a record marked read in the new file stays so,
// whatever the old file holds for it.
bool isSettled(std::span<const std::byte> record) { return isDeleted(record); }

// The names of a run's three files in the data directory: the short-message
// file's with its last letter changed.
struct RunNames {
  std::string shortMessages;
  std::string workFile;
  std::string journal;
};

RunNames runNamesOf(const Directory& directory) {
  RunNames names{directory.leaf(), directory.leaf(), directory.leaf()};
  names.workFile.back() = 'X';
  names.journal.back() = 'J';
  return names;
}

// A SHORTMSG.DAX that no journal explains may hold messages that the board's
// file lacks: it is kept, and the run ends, changing nothing.
[[noreturn]] void keepUnexplained(const Directory& directory, const RunNames& names) {
  printLine("\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT lacks");
  failOnSystemError(notOwnWorkFile, Operation::remove, {directory.descriptor(), names.workFile},
                    CallSite::current());
}

void noteInterrupted(const Directory& directory, const RunNames& names, const char* what) {
  printDiagnostic(shownSubject({directory.descriptor(), names.workFile}) +
                      ": an earlier run was interrupted " + what,
                  LinePriority::warning);
}

// A work file of a run that stopped before its trade of names: the board's
// file is as that run found it.
void removeWorkFileOf(Directory& directory, const RunNames& names, const NameLook& left) {
  directory.removeIfStill(names.workFile, left.identity);
  noteInterrupted(directory, names,
                  "before it put its new file in place; its work file was removed, and "
                  "SHORTMSG.DAT is as that run found it");
}

// The old file of a run that traded names stays under the work file's name
// until this run: what reached it since, that run's late writers, is carried
// into SHORTMSG.DAT by position, as that run's journal tells, and then it goes.
void finishTradedRun(Directory& directory, const RunNames& names, RunJournal& journal,
                     const NameLook& left) {
  if (!left.present) return;
  // Only the old file that the journal names, with the owner it had then: a
  // run of a user who may write SHORTMSG.DAT but does not own it made a new
  // file of its own, and another user's file may have taken the inode since.
  if (!journal.facts().isOld(left.identity) || left.identity.owner != journal.facts().oldOwner) {
    keepUnexplained(directory, names);
  }
  LeftFiles old(directory, names.workFile, names.shortMessages, journal, recordSize);
  std::int64_t carried = old.carry(directory, journal, isSettled);
  old.removeOld();
  if (carried > 0 && !journal.facts().finished) {
    printLine("\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run");
  }
  if (!journal.facts().finished) {
    noteInterrupted(directory, names,
                    "after it put its new file in place; what its old file held that "
                    "SHORTMSG.DAT lacked was carried over, and the old file removed");
  }
}

// What an earlier run left beside SHORTMSG.DAT, finished from its journal
// alone: every run has one from before its work file exists, and keeps it,
// with its old file, until the next run. The file under SHORTMSG.DAT's name
// tells whether that run traded names. A SHORTMSG.DAX that a journal exists
// for but does not explain is kept.
void finishEarlierRun(Directory& directory, const RunNames& names) {
  std::optional<RunJournal> journal = RunJournal::openEarlier(directory, names.journal);
  NameLook left = directory.look(names.workFile);
  // Without one, a work file of a run stopped before its journal, or of
  // another program's: cleared as a leftover.
  if (!journal) return;
  const JournalFacts& facts = journal->facts();
  FileIdentity current = directory.lockedIdentity();
  bool traded = journal->wellFormed() && facts.passRecorded && facts.isNew(current);
  if (traded) {
    finishTradedRun(directory, names, *journal, left);
  } else if (!journal->wellFormed() || !facts.passRecorded || facts.isOld(current)) {
    // No trade: the work file is the one the journal names, or one made just
    // before the journal could name it.
    if (left.present && left.regular) {
      bool ours =
          facts.isNew(left.identity) || (!facts.newFileKnown && left.identity.owner == ::geteuid());
      if (!ours) keepUnexplained(directory, names);
      removeWorkFileOf(directory, names, left);
    }
  } else if (left.present) {
    // SHORTMSG.DAT is neither file the journal names: someone replaced it.
    keepUnexplained(directory, names);
  }
  // Not synced: undone by a power cut, the same steps are taken again.
  journal->remove();
}

}  // namespace

ShortMessageFiles prepareWorkFile(const std::string& dataPath) {
  Directory directory(dataPath + "SHORTMSG.DAT");
  // A data directory of another user's is acted in as that user, if still root.
  actAsOwner(directory.owner());
  RunNames names = runNamesOf(directory);
  // Before anything in the directory changes: a second run would take this
  // one's work file for a leftover.
  directory.lockRun(names.workFile);

  // A work file with no short-message file beside it is the only copy of the
  // messages: a run of an older program stopped between its last two steps.
  // An empty one is no copy of anything: a run stopped while it tried the name.
  if (directory.holdsData(names.workFile) && !directory.holdsFile(names.shortMessages)) {
    directory.renameNew(names.workFile, names.shortMessages);
    printLine("\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run");
  }
  finishEarlierRun(directory, names);
  if (directory.clearStaleFile(names.workFile)) {
    noteInterrupted(directory, names,
                    "and left this work file, which was removed; SHORTMSG.DAT is as that run "
                    "found it");
  }
  RecordReader source(directory, names.shortMessages, recordSize);
  noteTheDataFile(dataPath, directory, source);
  RunJournal journal(directory, names.journal, source.identity());
  WorkFile work(directory, names.workFile, isSettled);
  journal.noteNewFile(work.identity());
  return {std::move(directory), std::move(source), std::move(journal), std::move(work)};
}

void discardWorkFile(ShortMessageFiles& files) {
  files.source.close();
  files.work.discard();
  files.journal.remove();
}

void replaceShortMessageFile(ShortMessageFiles& files) {
  files.work.commit(files.source, files.journal);
}

}  // namespace quilldex
