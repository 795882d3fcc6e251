#include "maintenance/workfile.hpp"

#include "maintenance/record.hpp"
#include "platform/console.hpp"
#include "platform/errors.hpp"
#include "platform/owner.hpp"

namespace quilldex {
namespace {

// On standard error, for a run that goes on: the file it had to create, and a
// data path that the file name was joined to as the host joins it.
void noteTheDataFile(const std::string& dataPath, const Directory& directory,
                     const RecordReader& source) {
  if (source.created()) {
    printDiagnostic(shownSubject({directory.descriptor(), source.name()}) +
                        ": create: there was no such file, so an empty one was made",
                    LinePriority::notice);
  }
  if (dataPath.empty() || dataPath.back() == '\\' || dataPath.back() == '/') return;
  std::string path = showName(dataPath);
  printDiagnostic("STATUS.DAT: data path " + path + " does not end in \\ or /: the file is " +
                      showName(dataPath + "SHORTMSG.DAT") +
                      ", as the host names it too; end the path with \\ if " + path +
                      " is the data directory",
                  LinePriority::warning);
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
  directory.clearStaleFile(workFileName);
  RecordReader source(directory, shortMessageName, recordSize);
  noteTheDataFile(dataPath, directory, source);
  WorkFile work(directory, workFileName);
  return {std::move(directory), std::move(source), std::move(work)};
}

void discardWorkFile(ShortMessageFiles& files) {
  files.source.close();
  files.work.discard();
}

void replaceShortMessageFile(ShortMessageFiles& files) { files.work.commit(files.source); }

}  // namespace quilldex
