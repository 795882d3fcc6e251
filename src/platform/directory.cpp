#include "platform/directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errors.hpp"
#include "platform/names.hpp"

namespace quilldex {

void lockExclusively(int descriptor, const Subject& subject, CallSite site) {
  // EWOULDBLOCK: another run holds it, and this one ends as for a file in use.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    failOnSystemError(errno, Operation::lock, subject, site);
  }
}

// fsync needs a directory opened for reading. Where that was not possible, the whole file system
// is synced through `file`, which must then be an open file on the same file system as the
// directory.
void syncDirectory(int directory, bool readable, int file, CallSite site) {
  const Subject subject{directory, ""};
  if (!readable) {
    if (::syncfs(file) != 0) failOnSystemError(errno, Operation::sync, subject, site);
    return;
  }
  // Some file systems cannot sync a directory and say so with EINVAL.
  if (::fsync(directory) != 0 && errno != EINVAL) {
    failOnSystemError(errno, Operation::sync, subject, site);
  }
}

// Removes the name only while it still leads to the inode in `identity`; another file that has
// taken the name is left alone, and a name already gone counts as success.
void removeIfSame(int directory, const std::string& name, const FileIdentity& identity,
                  CallSite site) {
  const Subject subject{directory, name};
  struct stat status;
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failOnSystemError(errno, Operation::remove, subject, site);
  } else if (sameInode(identityOf(status), identity) &&
             ::unlinkat(directory, name.c_str(), 0) != 0) {
    failOnSystemError(errno, Operation::remove, subject, site);
  }
}

Directory::Directory(const std::string& name, CallSite site) : ExitCleanup(&Directory::finish) {
  PlacedName placed = placeName(name, NameUse::open, site);
  // descriptor_ owns the number from here on, and leaf_ becomes the name that lockRun looks for.
  descriptor_ = Descriptor(placed.directory);
  readable_ = placed.readable;
  leaf_ = std::move(placed.leaf);
}

Owner Directory::owner(CallSite site) const { return ownerOf(descriptor(), site); }

void Directory::lockRun(const std::string& workName, const std::string& journalName,
                        CallSite site) {
  NameLook work = look(workName, site);
  unsigned user = work.identity.owner;
  bool orphan = !holdsFile(leaf_, site) && work.regular && work.identity.size > 0 &&
                !look(journalName, site).present &&
                (user == currentUserId() || user == owner(site).user);
  lockedOrphan_ = orphan;
  std::string entry = matchEntry(descriptor(), orphan ? workName : leaf_, site);
  const Subject subject{descriptor(), entry};
  // Never through a link, which the run refuses under either name.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  // A run that carries into the file holds a write lease on it: waited for
  // like any lease, and then that run's lock answers.
  int file = openPastLeases(descriptor(), entry, flags, site);
  // A missing orphan was restored by another run a moment ago.
  if (file < 0 && errno == ENOENT && orphan) {
    failOnSystemError(changedDuringRun, Operation::lock, subject, site);
  }
  if (file < 0 && errno == ENOENT) {
    file = ::openat(descriptor(), entry.c_str(), flags | O_CREAT | O_EXCL, 0666);
    // Made a moment ago by another run, or by the host.
    if (file < 0 && errno == EEXIST) {
      failOnSystemError(changedDuringRun, Operation::lock, subject, site);
    }
    if (file < 0) failOnSystemError(errno, Operation::createMissing, subject, site);
    createdFile_ = entry;
  }
  // A socket under the name (ENXIO) is no file to read; a link (ELOOP) is
  // refused as one.
  if (file < 0 && errno == ENXIO) {
    failOnSystemError(notRegularFile, Operation::openByteAccess, subject, site);
  }
  if (file < 0) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  lockedFile_ = Descriptor(file);
  struct stat status;
  if (::fstatat(file, "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, subject, site);
  }
  requireRegularFile(status, subject, site);
  FileIdentity locked = identityOf(status);
  lockExclusively(file, subject, site);
  // A run that ended between the open and the lock may have put its new file
  // under the name: this lock then keeps nobody out.
  struct stat named;
  bool found = ::fstatat(descriptor(), entry.c_str(), &named, 0) == 0;
  if (!found && errno != ENOENT) failOnSystemError(errno, Operation::lock, subject, site);
  if (!found || !sameInode(identityOf(named), locked)) {
    failOnSystemError(changedDuringRun, Operation::lock, subject, site);
  }
  // Another run may have restored the orphan meanwhile, packed it and left
  // it, its old file, under the work file's name again.
  if (orphan && holdsFile(leaf_, site)) {
    failOnSystemError(changedDuringRun, Operation::lock, subject, site);
  }
}

// Gives the caller its own descriptor for the locked file, after checking that `entry` still names
// it. A symbolic link under the name has an inode of its own and so counts as a change.
Descriptor Directory::lockedFile(const std::string& entry, CallSite site) const {
  const Subject subject{descriptor(), entry};
  struct stat named;
  bool found = ::fstatat(descriptor(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found && errno != ENOENT) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  FileIdentity locked = identityOfOpen(lockedFile_.get(), Operation::openByteAccess, subject, site);
  if (!found || !sameInode(identityOf(named), locked)) {
    failOnChangedFile(Operation::openByteAccess, subject, site);
  }
  // A duplicate shares the open file, and with it the lock, the access mode and the file position.
  // Closing it does not drop the lock while lockedFile_ stays open.
  Descriptor file(::fcntl(lockedFile_.get(), F_DUPFD_CLOEXEC, 0));
  if (!file.isOpen()) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  return file;
}

Descriptor Directory::relockedFile(const std::string& entry, bool writable, CallSite site) {
  const Subject subject{descriptor(), entry};
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  Descriptor file(openPastLeases(descriptor(), entry, flags, site));
  if (!file.isOpen()) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  FileIdentity opened = identityOfOpen(file.get(), Operation::openByteAccess, subject, site);
  FileIdentity locked = identityOfOpen(lockedFile_.get(), Operation::openByteAccess, subject, site);
  if (!sameInode(opened, locked)) {
    failOnChangedFile(Operation::lock, subject, site);
  }
  ::flock(lockedFile_.get(), LOCK_UN);
  lockExclusively(file.get(), subject, site);
  lockedFile_ = std::move(file);
  Descriptor shared(::fcntl(lockedFile_.get(), F_DUPFD_CLOEXEC, 0));
  if (!shared.isOpen()) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  return shared;
}

FileIdentity Directory::lockedIdentity(CallSite site) const {
  return identityOfOpen(lockedFile_.get(), Operation::openByteAccess, {descriptor(), leaf_}, site);
}

std::string Directory::entryOf(const std::string& name, CallSite site) const {
  return matchEntry(descriptor(), name, site);
}

void Directory::sync(CallSite site) const {
  syncDirectory(descriptor(), readable_, lockedFile_.get(), site);
}

NameLook Directory::look(const std::string& name, CallSite site) const {
  std::string entry = matchEntry(descriptor(), name, site);
  struct stat status;
  if (::fstatat(descriptor(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return {true, S_ISREG(status.st_mode), identityOfEntry(descriptor(), entry, status)};
  }
  if (errno == ENOENT) return {};
  failOnSystemError(errno, Operation::openByteAccess, {descriptor(), entry}, site);
}

void Directory::removeIfStill(const std::string& name, const FileIdentity& identity,
                              CallSite site) const {
  removeIfSame(descriptor(), matchEntry(descriptor(), name, site), identity, site);
}

// Follows links, so a link to nothing counts as missing, while a directory under the name counts
// as present.
bool Directory::holdsFile(const std::string& name, CallSite site) const {
  std::string entry = matchEntry(descriptor(), name, site);
  struct stat status;
  if (::fstatat(descriptor(), entry.c_str(), &status, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  failOnSystemError(errno, Operation::openByteAccess, {descriptor(), entry}, site);
}

bool Directory::clearStaleFile(const std::string& name, CallSite site) const {
  std::string entry = matchEntry(descriptor(), name, site);
  const Subject subject{descriptor(), entry};
  int trial = ::openat(descriptor(), entry.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (trial >= 0) {
    Descriptor file(trial);
    if (int error = closeChecked(file)) {
      ::unlinkat(descriptor(), entry.c_str(), 0);
      failOnSystemError(error, Operation::close, subject, site);
    }
  } else if (errno == EEXIST) {
    struct stat status;
    if (::fstatat(descriptor(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failOnSystemError(errno, Operation::remove, subject, site);
    }
    // Removed, never emptied: a planted link or second name keeps its data.
    if (!S_ISREG(status.st_mode) || isReadOnly(status)) {
      failOnSystemError(refusalOf(status), Operation::remove, subject, site);
    }
  } else {
    failOnSystemError(errno, Operation::createOutput, subject, site);
  }
  if (::unlinkat(descriptor(), entry.c_str(), 0) != 0) {
    failOnSystemError(errno, Operation::remove, subject, site);
  }
  return trial < 0;
}

// Gives `from` a name that must still be free, then syncs so that the new name survives a crash.
void Directory::renameNew(const std::string& from, const std::string& to, CallSite site) const {
  std::string fromEntry = matchEntry(descriptor(), from, site);
  std::string toEntry = matchEntry(descriptor(), to, site);
  const Subject subject{descriptor(), fromEntry};
  struct stat status;
  if (::fstatat(descriptor(), fromEntry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    failOnSystemError(errno, Operation::rename, subject, site);
  }
  if (!S_ISREG(status.st_mode))
    failOnSystemError(refusalOf(status), Operation::rename, subject, site);
  // The look does not follow links, so even a link to nothing counts as taken. The failure names
  // the target, while the others name the source.
  if (::fstatat(descriptor(), toEntry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    failOnSystemError(EEXIST, Operation::rename, {descriptor(), toEntry}, site);
  }
  // RENAME_NOREPLACE lets the kernel refuse a target that has appeared since the look above.
  if (::renameat2(descriptor(), fromEntry.c_str(), descriptor(), toEntry.c_str(),
                  RENAME_NOREPLACE) != 0) {
    // Without RENAME_NOREPLACE on this file system the check above stands alone.
    if (errno != EINVAL && errno != ENOSYS) {
      failOnSystemError(errno, Operation::rename, subject, site);
    }
    if (::renameat(descriptor(), fromEntry.c_str(), descriptor(), toEntry.c_str()) != 0) {
      failOnSystemError(errno, Operation::rename, subject, site);
    }
  }
  // Where the directory may only be searched, the renamed file is the locked one.
  syncDirectory(descriptor(), readable_, lockedFile_.get(), site);
}

// The close result is dropped, as a noexcept way out has nobody to report it to. closeChecked
// leaves lockedFile_ empty, so a second call or the destructor does nothing more.
void Directory::cleanUp() noexcept { closeChecked(lockedFile_); }

}  // namespace quilldex
