/*
 * Turns a failed system call, or a refusal of the run's own, into the one failure that ends the
 * run, with a line for standard error. The text takes shape first, as subject, verb, cause and
 * then a hint where there is one, while the raw error number is still at hand. Only then is a
 * refusal reduced to the system error it stands for, and the pair of error and operation picks the
 * failure. Two file-wide notes, set as the run passes certain points, change what later failure or
 * stop messages say was lost or changed. Paths are looked up through /proc at the time of the
 * message and serve for display only.
 */
#include "platform/errors.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure/arming.hpp"
#include "failure/report.hpp"
#include "platform/console.hpp"
#include "platform/owner.hpp"
#include "platform/process.hpp"

namespace quilldex {
namespace {

// Close and sync count as writes because a file system may report a lack of room only then, for
// data that an earlier write seemed to accept.
bool writes(Operation operation) {
  return operation == Operation::write || operation == Operation::close ||
         operation == Operation::sync;
}

// Decides three things: a missing entry is reported as a missing path, a lack of room as too many
// files, and a refused right as one on the directory.
bool creates(Operation operation) {
  return operation == Operation::createMissing || operation == Operation::createStatus ||
         operation == Operation::createOutput;
}

// These operations alter the directory's entries, so the right they need is write permission on
// the directory, not on the file. The hint for EACCES and EPERM relies on this.
bool changesDirectory(Operation operation) {
  return creates(operation) || operation == Operation::remove || operation == Operation::rename;
}

// A missing entry in a directory the run holds is a missing file; a missing
// directory, or one removed while held, is a missing path.
bool namesDirectory(Operation operation) {
  return operation == Operation::openDirectory || operation == Operation::listDirectory ||
         creates(operation);
}

// Reached for an error that failWith has no case for, or for a lack of room met by an operation
// that neither writes nor creates. A refused DOS name takes this way: nameWildcard becomes EINVAL,
// which has no case, and formName then gives BadFileName.
RunError fallbackFor(Operation operation) {
  switch (operation) {
    case Operation::formName: return RunError::BadFileName;
    case Operation::createOutput: return RunError::TooManyFiles;
    case Operation::length: return RunError::BadRecordNumber;
    case Operation::remove: return RunError::FileNotFound;
    case Operation::rename: return RunError::IllegalFunctionCall;
    default: return RunError::PathFileAccessError;
  }
}

// The system error that a refusal of the run's own stands for.
int systemErrorOf(int error) {
  // Refusals start at 0x10000, above the system's own error numbers, so one int can carry either
  // kind without a clash.
  switch (error) {
    case notRegularFile:
    case readOnlyFile: return EACCES;
    case changedDuringRun: return EBUSY;
    case noDriveSetting: return ENODEV;
    case pastLastPosition: return EOVERFLOW;
    case identityNotTaken: return EPERM;
    case notOwnJournal: return EACCES;
    case notOwnWorkFile: return EEXIST;
    case unnamedWriter: return EBUSY;
    case nameOfNothing:
    case nameTooLong:
    case nameAboveRoot:
    case nameBadCharacter:
    case nameBadDots:
    case nameWildcard: return EINVAL;
  }
  // A real system error matches no case and passes through unchanged.
  return error;
}

// Expects a system error, not a refusal. The cases without a break rely on their call not
// returning: if one returned, control would drop into the next case and report another failure.
[[noreturn]] void failWith(int error, Operation operation, std::string_view explanation,
                           CallSite site) {
  switch (error) {
    case EROFS: criticalErrorHandler(CriticalError::WriteProtected, explanation, site);
    case EIO: criticalErrorHandler(CriticalError::Other, explanation, site);
    case ENOMEDIUM: criticalErrorHandler(CriticalError::DriveNotReady, explanation, site);
    case EMEDIUMTYPE: criticalErrorHandler(CriticalError::UnknownMedia, explanation, site);
    case ENXIO:
    case ENODEV: criticalErrorHandler(CriticalError::UnknownUnit, explanation, site);
    case EAGAIN:
    case EBUSY:
    // Besides a busy file from the system, this takes a lock that is held (EAGAIN) and
    // changedDuringRun, which arrives here as EBUSY.
    case ETXTBSY: criticalErrorHandler(CriticalError::SharingViolation, explanation, site);
    case ENOMEM: failRun(RunError::OutOfMemory, explanation, site);
    case ENAMETOOLONG: failRun(RunError::BadFileName, explanation, site);
    case EOVERFLOW: failRun(RunError::BadRecordNumber, explanation, site);
    case ENOTDIR: failRun(RunError::PathNotFound, explanation, site);
    case ENOENT:
      // The same ENOENT gives FileNotFound for a remove and PathNotFound for createOutput, since a
      // create that finds no entry lacks the directory, not the file.
      failRun(namesDirectory(operation) ? RunError::PathNotFound : RunError::FileNotFound,
              explanation, site);
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP: failRun(RunError::PathFileAccessError, explanation, site);
    case EXDEV: failRun(RunError::RenameAcrossDisks, explanation, site);
    case EEXIST:
    case ENOTEMPTY:
      // Only a rename reports the taken name as such; for other operations an entry in the way
      // counts as a refused access.
      failRun(operation == Operation::rename ? RunError::FileAlreadyExists
                                             : RunError::PathFileAccessError,
              explanation, site);
    case EMFILE:
    case ENFILE: failRun(RunError::TooManyFiles, explanation, site);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // Lack of room depends on the operation: ENOSPC is DiskFull for a write and TooManyFiles for
      // a create. For a rename it leaves the switch, and fallbackFor makes it IllegalFunctionCall.
      if (writes(operation)) failRun(RunError::DiskFull, explanation, site);
      if (creates(operation)) failRun(RunError::TooManyFiles, explanation, site);
      break;
  }
  failRun(fallbackFor(operation), explanation, site);
}

// The switch has no default, so a compiler that checks enum switches can point out an operation
// added without a verb. The return after it serves only values outside the enum.
const char* verbOf(Operation operation) {
  switch (operation) {
    case Operation::formName: return "name";
    case Operation::openDirectory:
    case Operation::openByteAccess: return "open";
    case Operation::listDirectory: return "list";
    case Operation::createMissing:
    case Operation::createStatus:
    case Operation::createOutput: return "create";
    case Operation::length: return "stat";
    case Operation::read: return "read";
    case Operation::write: return "write";
    case Operation::close: return "close";
    case Operation::sync: return "sync";
    case Operation::remove: return "remove";
    case Operation::rename: return "rename";
    case Operation::takeIdentity: return "become its owner";
    case Operation::lock: return "lock";
    case Operation::lease: return "lease";
  }
  return "use";
}

// The drive letter that a DOS name starts with, in upper case.
char driveOf(std::string_view dosName) {
  // An empty name gives '?', since front() on an empty view is undefined. A name that starts with
  // "c:" gives 'C', to match the upper-case letter in the setting's name.
  char letter = dosName.empty() ? '?' : dosName.front();
  return letter >= 'a' && letter <= 'z' ? char(letter - 'a' + 'A') : letter;
}

// The user whose rights the system checked: after a switch, the owner's.
std::string currentUser() { return userName(currentUserId()); }

// The owner of the subject where it is another user than the run's, looked up
// for display only; empty where it is the run's or cannot be told.
std::string otherOwnerOf(const Subject& subject) {
  struct stat status;
  // The order matters: a DOS name has no place on the host to look up, and status may be read only
  // once fstatat has filled it. The name is copied into a string because a view need not end in a
  // null byte. A link is not followed, so the owner is that of the link itself.
  if (subject.dosName || subject.name.empty() ||
      ::fstatat(subject.directory, std::string(subject.name).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_uid == currentUserId()) {
    return "";
  }
  return userName(status.st_uid);
}

// Set once a run has written into the board's file what an earlier run left.
bool earlierRunCarried = false;
// The old file as it was named, once a writer reached it after its name went.
std::string oldFileUnnamed;

// Takes the raw error, refusals included. They are worded here because strerror has no text for
// numbers from 0x10000 up.
std::string causeOf(int error, Operation operation, const Subject& subject) {
  const std::string notDos = "DOS could not write it: ";
  switch (error) {
    case notRegularFile: return "not a regular file";
    case readOnlyFile: return "read-only file: its mode lets nobody write it";
    case changedDuringRun: return "changed by another program during the run";
    case noDriveSetting: {
      char drive = driveOf(subject.name);
      // The leading std::string makes + append the letter; a bare literal plus a char would move
      // the pointer instead. For drive 'C' the text is "drive C: has no QUILLDEX_DRIVE_C setting".
      return std::string("drive ") + drive + ": has no QUILLDEX_DRIVE_" + drive + " setting";
    }
    case pastLastPosition: return "a record reaches past byte 2147483647, the host's last";
    case identityNotTaken: return "the identity did not take, or root could be taken back";
    case notOwnJournal: {
      std::string owner = otherOwnerOf(subject);
      return "not a journal that quilldex wrote as " + currentUser() +
             " or as the owner of the board's file" +
             (owner.empty() ? "" : ": it belongs to " + owner);
    }
    case notOwnWorkFile: return "kept, since no journal of a quilldex run explains it";
    case unnamedWriter:
      return "the file it replaced, which this file system could not keep under another name, "
             "is still open for writing after 60 s";
    case nameOfNothing: return notDos + "it names no file";
    case nameTooLong: return notDos + "longer than 128 characters";
    case nameAboveRoot: return notDos + "\"..\" climbs above the root";
    case nameBadCharacter:
      return notDos + "a part holds a control byte or one of \" + , : ; < = > [ ] |";
    case nameBadDots: return notDos + "a part starts with \".\" or holds a second one";
    case nameWildcard: return notDos + "a part holds \"*\" or \"?\"";
  }
  // Every file is opened without following a link, so a link is refused with ELOOP.
  if (error == ELOOP && operation != Operation::openDirectory) {
    // When a directory is opened, ELOOP can also mean too many links along the path, so that case
    // keeps the system's own words.
    return "a symbolic link, which quilldex never follows";
  }
  // The text is copied into the returned string at once, since a later strerror call may overwrite
  // its buffer.
  return std::strerror(error);
}

// A directory on the way that is missing, or no directory: the drive setting's
// own path is the sysop's to correct, anything below it the data path's.
std::string correctThePath(const Subject& subject) {
  // Drive 0 marks a subject that lies on no drive setting's own path.
  if (subject.setting.drive == 0) return "check the data path in STATUS.DAT";
  std::string drive(1, subject.setting.drive);
  return "correct QUILLDEX_DRIVE_" + drive + "=" + showName(subject.setting.value) +
         ", which must name the Linux directory of drive " + drive + ":";
}

// Like causeOf, this works on the raw error, so readOnlyFile gets its own advice and not that of
// EACCES. An empty result means no advice. A break leaves the switch for the last return, which
// blames another run for holding the lock; any new case must return unless it means that.
std::string hintFor(int error, Operation operation, const Subject& subject) {
  const std::string tryAgain = ": nothing was changed, run again later";
  if (operation == Operation::takeIdentity) {
    return "run quilldex as the owner of the board's files instead of as root";
  }
  // A STATUS.DAT that is missing where it may not be made: the run is in the
  // wrong directory, not short of a right.
  if (operation == Operation::createStatus &&
      (error == EROFS || error == EACCES || error == EPERM)) {
    // Tested ahead of the switch, whose advice on EROFS or EACCES would send the reader to mounts
    // and permissions.
    return "there is no STATUS.DAT in this directory: run quilldex in the directory that holds "
           "the host's STATUS.DAT (under systemd, name it in WorkingDirectory=)";
  }
  switch (error) {
    case readOnlyFile: return "give it write permission if quilldex is to replace or remove it";
    case notOwnJournal:
      return "if no run of quilldex made it, remove it: rm " + shownSubject(subject);
    case unnamedWriter:
      return "what its writer writes to it from now on is lost: stop the program that keeps "
             "it open before the next pack";
    case notOwnWorkFile:
      return "it may hold messages: compare it with the board's file (quilldex(1), FILES), "
             "bring over by hand what it adds while the board is down, then remove it";
    case changedDuringRun:
      if (operation == Operation::lock) break;
      // At the trade: the host's own writes are carried, so this is another file, or a shorter one.
      if (operation == Operation::rename) {
        return "another program replaced it or made it shorter: nothing was changed, run again "
               "later";
      }
      return "the board was writing to it, most likely: nothing was lost, run again later";
    case noDriveSetting: {
      char drive = driveOf(subject.name);
      return std::string("set QUILLDEX_DRIVE_") + drive + " to the Linux directory of drive " +
             drive + ":";
    }
    case nameOfNothing:
    case nameTooLong:
    case nameAboveRoot:
    case nameBadCharacter:
    case nameBadDots:
    case nameWildcard: return "correct the data path in STATUS.DAT";
    case EAGAIN:
      // EAGAIN has three readings: the run lock is held by another run, a read lease was refused
      // because the file is open for writing, or the file is simply in use.
      if (operation == Operation::lock) break;
      if (operation == Operation::lease) {
        return "another program, the board perhaps, has it open for writing" + tryAgain;
      }
      return "the file is in use" + tryAgain;
    case EBUSY:
    case ETXTBSY: return "the file is in use" + tryAgain;
    case ELOOP:
      if (operation != Operation::openDirectory) return "link the whole data directory instead";
      if (subject.setting.drive != 0) return correctThePath(subject);
      return "";
    case EACCES:
    case EPERM: {
      // A file of another user's that the run may not touch: whose it is, and
      // how it goes.
      std::string owner = otherOwnerOf(subject);
      std::string whose = owner.empty() ? "" : "; it belongs to " + owner;
      // Must come before the changesDirectory test, which is true for a remove as well and would
      // blame the directory. In a sticky directory a user may have write permission and still be
      // refused another user's file. With the run's own file, or an owner that cannot be told, the
      // directory is named after all.
      if (operation == Operation::remove && !owner.empty()) {
        return currentUser() + " may not remove it" + whose +
               ": remove it as that user or as root: rm " + shownSubject(subject);
      }
      if (changesDirectory(operation)) return currentUser() + " may not write in its directory";
      if (operation == Operation::openDirectory || operation == Operation::listDirectory) {
        return currentUser() + " may not search it";
      }
      if (operation == Operation::openByteAccess) return currentUser() + " may not read it" + whose;
      return "";
    }
    case EROFS:
      return "remount it read-write, or under systemd name the data directory in "
             "ReadWritePaths=";
    case ENOSPC:
      // A create needs room only for the new entry, so the advice about space for messages is left
      // to the other operations.
      if (creates(operation)) return "the file system has no room for a new file";
      return "the file system is full: a pack needs room for the messages it keeps";
    case EDQUOT: return "the disk quota of " + currentUser() + " is used up";
    case EFBIG: return "a file-size limit (ulimit -f) stopped the write";
    case EMFILE:
    case ENFILE: return "too many open files (ulimit -n)";
    case ENOENT:
    case ENOTDIR:
      // Only a directory on the way points to a wrong setting or data path; a missing file gets no
      // advice.
      if (operation != Operation::openDirectory) return "";
      return correctThePath(subject);
    case EIO: return "the device reported an error: check the disk and the kernel log (dmesg)";
    default: return "";
  }
  // The run lock, held by another run or just taken over by one.
  return "another quilldex run is working in this directory" + tryAgain;
}

// Returns the link's target, or an empty string when it cannot be read. readlink adds no null byte
// and cuts a long target without an error, so a full buffer may hold a cut one. A target of
// exactly 256 bytes fills the first buffer, fails the test 256 < 256 and is read again with 512.
std::string readLink(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return "";
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string hostPath(const Subject& subject) {
  std::string_view name = subject.name;
  if (subject.dosName || name.starts_with('/')) return std::string(name);
  // The /proc link of an open descriptor follows the directory when it is renamed, so the path
  // shown is its present one. With descriptor 5 open on /srv/board, the name STATUS.DAT gives
  // /srv/board/STATUS.DAT.
  std::string base = readLink(subject.directory == AT_FDCWD
                                  ? "/proc/self/cwd"
                                  : "/proc/self/fd/" + std::to_string(subject.directory));
  // An empty name or "." stands for the directory itself. Where /proc gives no answer, the result
  // falls back to "." here and to the bare name below.
  if (name.empty() || name == ".") return base.empty() ? "." : base;
  if (base.empty()) return std::string(name);
  // The test keeps a base of "/" from giving a path that starts with two slashes.
  if (!base.ends_with('/')) base += '/';
  return base.append(name);
}

}  // namespace

std::string shownSubject(const Subject& subject) { return showName(hostPath(subject)); }

void noteEarlierRunCarried() { earlierRunCarried = true; }
// Keeps the path as text from this moment: a Subject holds only views and a descriptor number,
// which may be gone by the time a later failure needs them.
void noteOldFileUnnamed(const Subject& oldFile) { oldFileUnnamed = shownSubject(oldFile); }

// Skips causeOf and hintFor, as the caller supplies the reason. The failure is the one that
// failOnSystemError gives for notOwnWorkFile.
void failKeeping(const Subject& subject, const std::string& why, CallSite site) {
  failRun(RunError::FileAlreadyExists, shownSubject(subject) + ": kept: " + why, site);
}

// Call only before the new file takes the name, because the text promises that nothing else was
// changed. Whether it mentions data carried from an earlier run depends on noteEarlierRunCarried
// having been called by then.
void stopBeforeTheTrade(int signal, const Subject& subject) {
  std::string name = signal == SIGHUP ? "SIGHUP" : signal == SIGTERM ? "SIGTERM" : "a signal";
  stopRun(signal, shownSubject(subject) + ": stopped by " + name +
                      " before the new file took its place: " +
                      (earlierRunCarried ? "what an earlier run left was carried into it, and "
                                           "nothing else was changed"
                                         : "nothing was changed") +
                      ", run again later");
}

// Returns to the caller when stopRequested gives 0, and does not return otherwise.
void stopIfRequested(const Subject& subject) {
  if (int signal = stopRequested()) stopBeforeTheTrade(signal, subject);
}

// The error comes in as a value because the lookups made for the text, such as readlink and
// fstatat, can overwrite errno. A remove that meets ENOENT reads as the path, "remove" and the
// system's words, with no hint, and ends as FileNotFound.
void failOnSystemError(int error, Operation operation, const Subject& subject, CallSite site) {
  std::string explanation =
      shownSubject(subject) + ": " + verbOf(operation) + ": " + causeOf(error, operation, subject);
  std::string hint = hintFor(error, operation, subject);
  if (!hint.empty()) explanation += "; " + hint;
  if (!oldFileUnnamed.empty()) {
    explanation += "; what a late writer wrote into the old file, " + oldFileUnnamed +
                   ", after its name went is lost";
  }
  // Kept, as a rename that found its name taken would keep it.
  if (error == notOwnWorkFile) failRun(RunError::FileAlreadyExists, explanation, site);
  // Not worth a retry: the trade is done, and the writer may keep the file for good.
  if (error == unnamedWriter) failRun(RunError::PermissionDenied, explanation, site);
  // The conversion comes last, after cause and hint have used the raw number. For example,
  // pastLastPosition becomes EOVERFLOW here and ends the run as BadRecordNumber.
  failWith(systemErrorOf(error), operation, explanation, site);
}

}  // namespace quilldex
