#include "maintenance/workfile.hpp"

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

// The names of a run's files in the data directory: the short-message file's
// with its last letter changed. The keep name is the old file's for a moment
// of a trade where the file system cannot exchange names.
RunNames runNamesOf(const Directory& directory) {
  RunNames names{directory.leaf(), directory.leaf(), directory.leaf(), directory.leaf()};
  names.workFile.back() = 'X';
  names.journal.back() = 'J';
  names.keep.back() = 'K';
  return names;
}

// What an earlier run left beside SHORTMSG.DAT, as this run finds it: the
// states of the table in docs/design.md, "What the next run does".
enum class EarlierRun {
  none,           // nothing
  leftover,       // a work file and no journal: another program's, cleared as stale
  quietOldFile,   // no journal, and an old file of the release before, quiet since its last look
  untraded,       // its run stopped before its trade: its work file goes
  traded,         // SHORTMSG.DAT is its new file, SHORTMSG.DAX its old: carried, then gone
  oldFileGone,    // traded, and the old file is gone already
  oldFileCut,     // traded, and the old file is shorter than that run read it
  replaced,       // SHORTMSG.DAT was replaced since, and the old file holds nothing past
                  // what that run read: it goes
  replacedPosts,  // SHORTMSG.DAT was replaced since, and the old file holds records that
                  // came after that run read the board: kept
  unexplained,    // SHORTMSG.DAX is no file the journal names, or the facts disagree: kept
  damaged,        // the journal is damaged: kept
};

// What the classification looks at.
struct Findings {
  RunJournal* journal;          // none where there is none
  NameLook left;                // SHORTMSG.DAX
  FileIdentity current;         // the file under SHORTMSG.DAT, the locked one
  bool currentHoldsItsRecords;  // SHORTMSG.DAT holds what the journal's run wrote there
};

// Facts the journal of the release before had for a quiet old file: its last
// look set the quiet mark and noted the size, and ended the run. The change
// time, which no program sets, shows that no writer came since, as a write or
// a time put back would have changed it after the journal's last entry.
bool quietSince(const RunJournal& journal, const FileIdentity& left) {
  const JournalFacts& facts = journal.facts();
  const std::int64_t(&written)[2] = journal.identity().modified;
  bool changedLater = left.changed[0] > written[0] ||
                      (left.changed[0] == written[0] && left.changed[1] > written[1]);
  return facts.legacy && facts.finished && facts.quietSize == left.size && carriesQuietMark(left) &&
         !changedLater;
}

EarlierRun classify(const Findings& found) {
  NameLook left = found.left;
  // An empty work file holds nothing: the name tried by a run, whose removal
  // a power cut may undo, is cleared as a leftover whatever the journal says,
  // unless it is the journal's old file, of an empty board.
  if (left.present && left.regular && left.identity.size == 0 &&
      !(found.journal != nullptr && found.journal->wellFormed() &&
        found.journal->facts().isOld(left.identity))) {
    left = {};
  }
  if (found.journal == nullptr) {
    if (!left.present) return EarlierRun::none;
    return left.regular && carriesQuietMark(left.identity) ? EarlierRun::quietOldFile
                                                           : EarlierRun::leftover;
  }
  const RunJournal& journal = *found.journal;
  // A journal torn as it was made belongs to a run that had made no work file
  // yet, and had cleared any other: one beside it says the journal is not
  // what its run wrote.
  if (journal.damaged() || (!journal.wellFormed() && left.present)) return EarlierRun::damaged;
  if (!journal.wellFormed()) return EarlierRun::none;
  const JournalFacts& facts = journal.facts();
  bool leftIsOld = left.present && facts.isOld(left.identity);
  bool leftIsNew = left.present && facts.isNew(left.identity);
  bool currentIsNew = facts.isNew(found.current);
  if (!facts.passRecorded) {
    // Before its trade: its new file cannot be under SHORTMSG.DAT, nor its
    // old one under SHORTMSG.DAX. A work file made before the journal could
    // name it is the journal's user's.
    if (currentIsNew || leftIsOld) return EarlierRun::unexplained;
    if (!left.present || leftIsNew) return EarlierRun::untraded;
    bool unnamed = !facts.newFileKnown && left.regular && left.identity.owner == journal.owner();
    return unnamed ? EarlierRun::untraded : EarlierRun::unexplained;
  }
  if (currentIsNew && found.currentHoldsItsRecords) {
    if (!left.present) return EarlierRun::oldFileGone;
    if (!leftIsOld) return EarlierRun::unexplained;
    return left.identity.size < facts.readSize ? EarlierRun::oldFileCut : EarlierRun::traded;
  }
  if (!currentIsNew && facts.isOld(found.current)) {
    // No trade, or one that a power cut undid before the host could post into it.
    if (!left.present || leftIsNew) return EarlierRun::untraded;
    return EarlierRun::unexplained;
  }
  // Another file under SHORTMSG.DAT, or the new file rewritten in place (cp,
  // rsync --inplace): a backup put back, or the file removed and made anew.
  if (!left.present) return EarlierRun::replaced;
  // Its new file under the work file's name: its run may have traded names and
  // a later run traded them again, and what it holds cannot be told.
  if (!leftIsOld) return EarlierRun::unexplained;
  if (left.identity.size < facts.readSize) return EarlierRun::oldFileCut;
  const auto size = static_cast<std::int64_t>(recordSize);
  bool nothingPast = left.identity.size / size <= facts.readSize / size;
  return nothingPast || quietSince(journal, left.identity) ? EarlierRun::replaced
                                                           : EarlierRun::replacedPosts;
}

void noteInterrupted(const Directory& directory, const RunNames& names, const std::string& what) {
  printDiagnostic(shownSubject({directory.descriptor(), names.workFile}) + ": " + what,
                  LinePriority::warning);
}

// A SHORTMSG.DAX that may hold messages that the board's file lacks: it is
// kept, and the run ends, changing nothing.
[[noreturn]] void keep(const Directory& directory, const RunNames& names, const std::string& why) {
  printLine("\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT lacks");
  failKeeping({directory.descriptor(), directory.entryOf(names.workFile)}, why,
              CallSite::current());
}

// The lines of a kept old file whose new file was replaced: which records came
// late, and the commands that bring them over.
[[noreturn]] void keepLatePosts(const Directory& directory, const RunNames& names,
                                const RunJournal& journal, const NameLook& left) {
  const auto size = static_cast<std::int64_t>(recordSize);
  std::int64_t first = journal.facts().readSize / size, last = left.identity.size / size - 1;
  bool one = first == last;
  std::string them = one ? "it" : "them";
  std::string dax = directory.entryOf(names.workFile);
  std::string dat = directory.entryOf(names.shortMessages);
  std::string daj = directory.entryOf(names.journal);
  std::string records = one ? "record " + std::to_string(first)
                            : "records " + std::to_string(first) + " to " + std::to_string(last);
  keep(directory, names,
       "SHORTMSG.DAT was replaced since the run that left this file (it is not the file that run "
       "made, or no longer holds what that run wrote there); " +
           records +
           " of this file (counting from 0) came after that run read the board, and SHORTMSG.DAT "
           "may lack " +
           them + "; with the board stopped, in " + shownSubject({directory.descriptor(), ""}) +
           " add " + them + " with: dd if=" + showName(dax) + " of=" + showName(dat) +
           " bs=163 skip=" + std::to_string(first) + " count=" + std::to_string(last - first + 1) +
           " oflag=append conv=notrunc status=none; then remove both: rm " + showName(dax) + " " +
           showName(daj));
}

// The old file of a run that traded names stays under the work file's name
// while it may still be written: what reached it since is carried into
// SHORTMSG.DAT by position, as that run's journal tells, and then it goes.
void carryTradedRun(Directory& directory, const RunNames& names, RunJournal& journal) {
  LeftFiles old(directory, names.workFile, names.shortMessages, journal, recordSize);
  std::int64_t carried = old.carry(directory, journal, isSettled);
  old.removeOld();
  if (journal.facts().finished) return;
  if (carried > 0)
    printLine("\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run");
  noteInterrupted(directory, names,
                  "an earlier run was interrupted after it put its new file in place; what its old "
                  "file held that SHORTMSG.DAT lacked was carried over, and the old file removed");
}

// A keep name that an earlier run left in the middle of a trade without an
// exchange: the old file's second name. It becomes the work file's name where
// that run put its new file in place, and goes where it did not.
void finishKeepName(const Directory& directory, const RunNames& names, const RunJournal& journal) {
  NameLook kept = directory.look(names.keep);
  if (!kept.present || !journal.facts().isOld(kept.identity)) return;
  if (journal.facts().isOld(directory.lockedIdentity())) {
    directory.removeIfStill(names.keep, kept.identity);
  } else if (!directory.look(names.workFile).present) {
    directory.renameNew(names.keep, names.workFile);
  }
}

// What an earlier run left beside SHORTMSG.DAT, finished from its journal:
// every run has one from before its work file exists, until it ends. The file
// that bears SHORTMSG.DAT's name tells whether that run traded names.
void finishEarlierRun(Directory& directory, const RunNames& names) {
  const FileIdentity board = directory.lockedIdentity();
  std::optional<RunJournal> journal = RunJournal::openEarlier(directory, names.journal, board);
  const bool wellFormed = journal && journal->wellFormed();
  if (wellFormed) finishKeepName(directory, names, *journal);

  Findings found{journal ? &*journal : nullptr, directory.look(names.workFile), board, false};
  if (wellFormed && journal->facts().isNew(found.current)) {
    const JournalFacts& facts = journal->facts();
    std::string entry = directory.entryOf(names.shortMessages);
    Descriptor current = directory.lockedFile(entry);
    // The release before noted no sums: the file holds at least the records
    // and the notice that its pass wrote.
    const auto written = (facts.kept.count + 1) * static_cast<std::int64_t>(recordSize);
    found.currentHoldsItsRecords =
        facts.legacy ? found.current.size >= written
                     : holdsSummed(current.get(), {directory.descriptor(), entry}, recordSize,
                                   facts.content, facts.rewritten, CallSite::current());
  }
  // The earlier run's file under the work file's name goes, with a note.
  auto removeLeft = [&](const std::string& what) {
    if (found.left.present) directory.removeIfStill(names.workFile, found.left.identity);
    noteInterrupted(directory, names, what);
  };
  const std::string byHand =
      "; compare it with SHORTMSG.DAT (quilldex(1), FILES), bring over by hand what it adds while "
      "the board is down, then remove both";
  switch (classify(found)) {
    case EarlierRun::none:
    case EarlierRun::leftover: break;  // cleared as a stale work file, with a note
    case EarlierRun::quietOldFile:
      removeLeft(
          "an old file of an earlier run, whose journal is gone, and with no write since "
          "that run's last look: it was removed");
      break;
    case EarlierRun::untraded:
      // Stopped before it made its work file: nothing to say.
      if (!found.left.present) break;
      removeLeft(
          "an earlier run was interrupted before it put its new file in place; its work "
          "file was removed, and SHORTMSG.DAT is as that run found it");
      break;
    case EarlierRun::traded: carryTradedRun(directory, names, *journal); break;
    case EarlierRun::oldFileGone: break;
    case EarlierRun::oldFileCut:
      removeLeft(
          "the old file of an earlier run was cut short since that run read it, so what it "
          "held can no longer be carried: it was removed");
      break;
    case EarlierRun::replaced:
      removeLeft(
          "SHORTMSG.DAT was replaced since the earlier run that left this file, which "
          "received nothing after that run read the board: it was removed, and "
          "SHORTMSG.DAT is packed as found");
      break;
    case EarlierRun::replacedPosts: keepLatePosts(directory, names, *journal, found.left);
    case EarlierRun::unexplained:
      keep(directory, names,
           "it is no file that the journal " + showName(journal->name()) +
               " names, or the files disagree with that journal" + byHand);
    case EarlierRun::damaged:
      // Without a file beside it, there is nothing that it could tell of.
      if (!found.left.present) {
        printDiagnostic(shownSubject({directory.descriptor(), journal->name()}) +
                            ": damaged at byte " + std::to_string(journal->damagedAt()) +
                            ", with no SHORTMSG.DAX beside it to tell of: it was removed",
                        LinePriority::warning);
        break;
      }
      keep(directory, names,
           "the journal " + showName(journal->name()) + " is damaged" +
               (journal->damaged() ? " at byte " + std::to_string(journal->damagedAt()) : "") +
               ", so what this file holds cannot be told" + byHand);
  }
  if (!journal) return;
  // The old file's removal durable before the journal's: a next run never
  // finds an old file without its journal.
  directory.sync();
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
  directory.lockRun(names.workFile, names.journal);

  // A work file with no short-message file beside it, and no journal that
  // explains it, is the only copy of the messages: a run of an older program
  // stopped between its last two steps.
  if (directory.lockedOrphan()) {
    directory.renameNew(names.workFile, names.shortMessages);
    printLine("\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run");
  }
  finishEarlierRun(directory, names);
  if (directory.clearStaleFile(names.workFile)) {
    noteInterrupted(directory, names,
                    "an earlier run was interrupted and left this work file, which was removed; "
                    "SHORTMSG.DAT is as that run found it");
  }
  RecordReader source(directory, names.shortMessages, recordSize);
  noteTheDataFile(dataPath, directory, source);
  RunJournal journal(directory, names.journal, source.identity());
  WorkFile work(directory, names.workFile, recordSize, isSettled);
  journal.noteNewFile(work.identity());
  return {std::move(directory), std::move(names), std::move(source), std::move(journal),
          std::move(work)};
}

void discardWorkFile(ShortMessageFiles& files) {
  files.source.close();
  files.work.discard();
  files.journal.remove();
}

void replaceShortMessageFile(ShortMessageFiles& files) {
  files.work.commit(files.source, files.journal, files.names.keep);
}

}  // namespace quilldex
