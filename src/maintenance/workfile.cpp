#include "maintenance/workfile.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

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

// The same message, but for a mark made since on either side.
bool sameMessage(std::span<const std::byte> one, std::span<const std::byte> other) {
  return std::equal(one.begin(), one.begin() + destinationOffset, other.begin()) &&
         (isDeleted(one) || isDeleted(other) ||
          std::equal(one.begin() + destinationOffset, one.end(),
                     other.begin() + destinationOffset));
}

// What SHORTMSG.DAX beside SHORTMSG.DAT turned out to be.
struct LeftChanges {
  enum class Kind { leftover, oldFile, unsure } kind = Kind::leftover;
  std::vector<Change> changes;
  std::vector<std::int64_t> appends;
};

// SHORTMSG.DAT is the new file of the run that left SHORTMSG.DAX as its old
// file when it starts with the old file's records that were live when the
// pass read them, in order, then that run's notice; a rebuild kept none. A
// record of the old file marked since is marked in the new one, and a record
// past what the pass read is appended, unless the new file holds it after the
// notice already. Where the bytes the pass read are not known, the records
// past the last one placed count as added. Records alike can leave a record's
// place open: then nothing is carried.
LeftChanges compareLeftFiles(LeftFiles& left) {
  LeftChanges found;
  const auto size = static_cast<std::int64_t>(recordSize);
  std::optional<std::int64_t> readSize = left.readSize();
  const std::int64_t read = readSize ? *readSize / size : left.oldCount();
  ShortMessageRecord previous{};
  bool placedAny = false;
  bool unsure = false;
  std::int64_t next = 0;  // in the old file
  std::int64_t kept = 0;  // in the new file
  for (; kept < left.newCount(); ++kept) {
    std::span<const std::byte> record = left.newRecords().at(kept);
    bool skippedLive = false;
    bool skippedAlike = false;
    std::int64_t at = next;
    for (; at < read && !sameMessage(left.oldRecords().at(at), record); ++at) {
      std::span<const std::byte> skipped = left.oldRecords().at(at);
      skippedLive = skippedLive || !isDeleted(skipped);
      skippedAlike = skippedAlike || (placedAny && sameMessage(skipped, previous));
    }
    if (at == read) break;
    unsure = unsure || skippedLive || skippedAlike;
    if (isDeleted(left.oldRecords().at(at)) && !isDeleted(record)) {
      found.changes.push_back({at * size, kept * size});
    }
    std::ranges::copy(record, previous.begin());
    placedAny = true;
    next = at + 1;
  }
  if (kept == left.newCount()) return found;
  std::span<const std::byte> notice = left.newRecords().at(kept);
  bool packed = isNotice(notice, RunMode::Pack);
  bool rebuilt = kept == 0 && isNotice(notice, RunMode::Rebuild);
  if (!packed && !rebuilt) return found;
  found.kind = LeftChanges::Kind::oldFile;
  if (rebuilt && !readSize) unsure = true;
  // Records a pack read and did not keep: deleted ones only.
  for (std::int64_t at = next; packed && readSize && at < read; ++at) {
    std::span<const std::byte> skipped = left.oldRecords().at(at);
    unsure = unsure || !isDeleted(skipped) || (placedAny && sameMessage(skipped, previous));
  }
  std::int64_t tail = kept + 1;  // what the new file holds after the notice
  for (std::int64_t at = readSize ? read : next; at < left.oldCount(); ++at) {
    std::span<const std::byte> added = left.oldRecords().at(at);
    if (!readSize && placedAny && sameMessage(added, previous)) unsure = true;
    std::int64_t copy = tail;
    while (copy < left.newCount() && !sameMessage(left.newRecords().at(copy), added)) ++copy;
    if (copy < left.newCount()) {
      if (isDeleted(added) && !isDeleted(left.newRecords().at(copy))) {
        found.changes.push_back({at * size, copy * size});
      }
      tail = copy + 1;
    } else if (!isDeleted(added)) {
      found.appends.push_back(at * size);
    }
  }
  if (unsure) found.kind = LeftChanges::Kind::unsure;
  return found;
}

// A SHORTMSG.DAX beside SHORTMSG.DAT: a work file of a stopped pass, or the old
// file of a run stopped after it traded names, with whatever a late writer put
// into it. Of the old file, what it holds that SHORTMSG.DAT lacks is carried
// over before it is removed; one whose records cannot all be placed is kept,
// and the run ends. Anything else is left for clearStaleFile.
void carryWhatWasLeft(Directory& directory, const std::string& shortMessageName,
                      const std::string& workFileName) {
  if (!LeftFiles::couldBeOldFile(directory, workFileName)) return;
  LeftFiles left(directory, workFileName, shortMessageName, recordSize);
  LeftChanges found = compareLeftFiles(left);
  if (found.kind == LeftChanges::Kind::leftover) {
    left.close();
    return;
  }
  if (found.kind == LeftChanges::Kind::unsure) {
    printLine("\xFE SHORTMSG.DAX: kept, it may hold messages that SHORTMSG.DAT lacks");
    failRun(RunError::FileAlreadyExists,
            shownSubject({directory.descriptor(), workFileName}) +
                ": kept: the old file of an interrupted run, with records that have no certain "
                "place in " +
                shownSubject({directory.descriptor(), shortMessageName}) +
                "; bring over while the board is down what it adds, then remove it");
  }
  if (!found.changes.empty() || !found.appends.empty()) {
    left.bringOver(directory, found.changes, found.appends, isSettled);
    printLine("\xFE SHORTMSG.DAT: completed from SHORTMSG.DAX of an interrupted run");
  }
  left.removeOld();
  left.close();
}

}  // namespace

ShortMessageFiles prepareWorkFile(const std::string& dataPath) {
  Directory directory(dataPath + "SHORTMSG.DAT");
  // A data directory of another user's is acted in as that user, if still root.
  actAsOwner(directory.owner());
  std::string shortMessageName = directory.leaf();
  // The work file's name is the short-message file's with its last letter changed.
  std::string workFileName = shortMessageName;
  workFileName.back() = 'X';
  // Before anything in the directory changes: a second run would take this
  // one's work file for a leftover.
  directory.lockRun(workFileName);

  // A work file with no short-message file beside it is the only copy of the
  // messages: an earlier run stopped between its last two steps. An empty one
  // is no copy of anything: a run stopped while it tried the name.
  if (directory.holdsData(workFileName) && !directory.holdsFile(shortMessageName)) {
    directory.renameNew(workFileName, shortMessageName);
    printLine("\xFE SHORTMSG.DAT: restored from SHORTMSG.DAX of an interrupted run");
  }
  if (directory.holdsData(workFileName) && directory.holdsFile(shortMessageName)) {
    carryWhatWasLeft(directory, shortMessageName, workFileName);
  }
  directory.clearStaleFile(workFileName);
  RecordReader source(directory, shortMessageName, recordSize);
  noteTheDataFile(dataPath, directory, source);
  WorkFile work(directory, workFileName, isSettled);
  return {std::move(directory), std::move(source), std::move(work)};
}

void discardWorkFile(ShortMessageFiles& files) {
  files.source.close();
  files.work.discard();
}

void replaceShortMessageFile(ShortMessageFiles& files) { files.work.commit(files.source); }

}  // namespace quilldex
