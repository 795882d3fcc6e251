#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "failure/run_error.hpp"

namespace quilldex {

// What the run was doing when the system refused; the same error means
// different things to different operations.
enum class Operation {
  formName,       // a DOS name becomes a host name
  openDirectory,  // a directory of a name, or a drive's
  listDirectory,  // the letter-case lookup
  openByteAccess,
  createMissing,  // a missing file, created for byte access
  createStatus,   // a missing STATUS.DAT, created to be reported
  createOutput,   // a file created for sequential output
  length,
  read,
  write,
  close,
  sync,
  remove,
  rename,
  takeIdentity,  // a run as root becomes the owner of the files it works on
  lock,          // the lock that keeps a second run out
  lease,         // the read lease that tells the run of a writer
};

// Refusals of the run's own, given to failOnSystemError in place of a system
// error: each ends the run as the error it stands for, and is named in words
// of its own. A symbolic link that is refused is ELOOP, as an open that
// follows no link gives it.
enum Refusal : int {
  notRegularFile = 0x10000,  // as EACCES
  readOnlyFile,              // as EACCES: its mode lets nobody write it
  changedDuringRun,          // as EBUSY: someone else wrote, or put a file under the name
  noDriveSetting,            // as ENODEV
  pastLastPosition,          // as EOVERFLOW: beyond the host's 32-bit positions
  identityNotTaken,          // as EPERM
  notOwnJournal,   // as EACCES: not a journal of a run of this user's or the board's owner's
  notOwnWorkFile,  // as EEXIST: a work file name that no run's journal explains
  unnamedWriter,   // as EBUSY: a writer keeps open an old file that lost its name
  // Names DOS could not write, as EINVAL.
  nameOfNothing,
  nameTooLong,
  nameAboveRoot,
  nameBadCharacter,
  nameBadDots,
  nameWildcard,
};

// The drive setting whose own path a subject lies on, such as 'C' and the
// value of QUILLDEX_DRIVE_C: a part missing there is the setting's fault, not
// the data path's. No drive for any other subject.
struct DriveSetting {
  char drive = 0;
  std::string_view value;
};

// What a failure concerns: an entry of a directory the run holds open (the
// directory itself when the entry is empty), a path from the current directory
// (AT_FDCWD), or a DOS name that never became a place on the host. Views only:
// the names must outlive the call they are given to.
struct Subject {
  int directory = AT_FDCWD;
  std::string_view name;
  bool dosName = false;
  DriveSetting setting = {};
};

inline Subject dosSubject(std::string_view name) { return {-1, name, true}; }
inline Subject settingSubject(int directory, std::string_view name, DriveSetting setting) {
  return {directory, name, false, setting};
}

// The full Linux path of the subject, or the DOS name, as standard error may
// show it: looked up for display only, never to act on.
std::string shownSubject(const Subject& subject);

// The one mapping from a system error, or a refusal, to the failure that ends
// the run; standard error gets a line that names the subject, the operation,
// the cause and, where one is known, what to do.
[[noreturn]] void failOnSystemError(int error, Operation operation, const Subject& subject,
                                    CallSite site);

// Ends the run as one that keeps the file `subject` names, which may hold
// messages that the board's file lacks: "File already exists", with `why` on
// standard error.
[[noreturn]] void failKeeping(const Subject& subject, const std::string& why, CallSite site);

// From here on, a failure of the run loses what a writer wrote into its old
// file, `oldFile` until its name went: its line says so.
void noteOldFileUnnamed(const Subject& oldFile);

// From here on, a run that stops before its trade has changed the board's file
// all the same: it carried what an earlier run left into it.
void noteEarlierRunCarried();

// Ends a run asked to stop by `signal` before its new file took the place of
// the file `subject` names: what it made is removed, and nothing else was
// changed.
[[noreturn]] void stopBeforeTheTrade(int signal, const Subject& subject);
// The same, where a stop has been asked for.
void stopIfRequested(const Subject& subject);

}  // namespace quilldex
