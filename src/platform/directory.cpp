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

void lockExclusively(int descriptor, CallSite site) {
  // EWOULDBLOCK: another run holds it, and this one ends as for a file in use.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, site);
  }
}

void syncDirectory(int directory, bool readable, int file, CallSite site) {
  if (!readable) {
    if (::syncfs(file) != 0) failOnSystemError(errno, Operation::sync, site);
    return;
  }
  // Some file systems cannot sync a directory and say so with EINVAL.
  if (::fsync(directory) != 0 && errno != EINVAL) failOnSystemError(errno, Operation::sync, site);
}

void removeIfSame(int directory, const std::string& name, const FileIdentity& identity,
                  CallSite site) {
  struct stat status;
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failOnSystemError(errno, Operation::remove, site);
  } else if (sameInode(identityOf(status), identity) &&
             ::unlinkat(directory, name.c_str(), 0) != 0) {
    failOnSystemError(errno, Operation::remove, site);
  }
}

Directory::Directory(const std::string& name, CallSite site) {
  PlacedName placed = placeName(name, NameUse::open, site);
  descriptor_ = Descriptor(placed.directory);
  readable_ = placed.readable;
  leaf_ = std::move(placed.leaf);
}

Owner Directory::owner(CallSite site) const { return ownerOf(descriptor(), site); }

void Directory::lockRun(const std::string& workName, CallSite site) {
  if (readable_) {
    lockExclusively(descriptor(), site);
    return;
  }
  // No descriptor of this directory can be locked: the file that has, or is
  // about to take, the short-message file's name is locked in its place.
  std::string entry = matchEntry(descriptor(), leaf_, site);
  // Never through a link, which the run refuses under either name.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  if (!holdsFile(leaf_, site) && holdsData(workName, site)) {
    entry = matchEntry(descriptor(), workName, site);
  }
  int file = ::openat(descriptor(), entry.c_str(), flags);
  if (file < 0 && errno == ENOENT) {
    file = ::openat(descriptor(), entry.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (file < 0) failOnSystemError(errno, Operation::createMissing, site);
  }
  if (file < 0) failOnSystemError(errno, Operation::openByteAccess, site);
  lockedFile_ = Descriptor(file);
  struct stat status;
  if (::fstatat(file, "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, site);
  }
  requireRegularFile(status, site);
  FileIdentity locked = identityOf(status);
  lockExclusively(file, site);
  // A run that ended between the open and the lock may have put its new file
  // under the name: this lock then keeps nobody out.
  struct stat named;
  if (::fstatat(descriptor(), entry.c_str(), &named, 0) != 0 ||
      !sameInode(identityOf(named), locked)) {
    failOnSystemError(EBUSY, Operation::openByteAccess, site);
  }
}

bool Directory::holdsFile(const std::string& name, CallSite site) const {
  std::string entry = matchEntry(descriptor(), name, site);
  struct stat status;
  if (::fstatat(descriptor(), entry.c_str(), &status, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  failOnSystemError(errno, Operation::openByteAccess, site);
}

bool Directory::holdsData(const std::string& name, CallSite site) const {
  std::string entry = matchEntry(descriptor(), name, site);
  struct stat status;
  if (::fstatat(descriptor(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISREG(status.st_mode) && status.st_size > 0;
  }
  if (errno == ENOENT) return false;
  failOnSystemError(errno, Operation::openByteAccess, site);
}

void Directory::clearStaleFile(const std::string& name, CallSite site) const {
  std::string entry = matchEntry(descriptor(), name, site);
  int trial = ::openat(descriptor(), entry.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (trial >= 0) {
    Descriptor file(trial);
    if (int error = closeChecked(file)) {
      ::unlinkat(descriptor(), entry.c_str(), 0);
      failOnSystemError(error, Operation::close, site);
    }
  } else if (errno == EEXIST) {
    struct stat status;
    if (::fstatat(descriptor(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failOnSystemError(errno, Operation::remove, site);
    }
    // Removed, never emptied: a planted link or second name keeps its data.
    if (!S_ISREG(status.st_mode) || isReadOnly(status)) {
      failOnSystemError(EACCES, Operation::remove, site);
    }
  } else {
    failOnSystemError(errno, Operation::createOutput, site);
  }
  if (::unlinkat(descriptor(), entry.c_str(), 0) != 0) {
    failOnSystemError(errno, Operation::remove, site);
  }
}

void Directory::renameNew(const std::string& from, const std::string& to, CallSite site) const {
  std::string fromEntry = matchEntry(descriptor(), from, site);
  std::string toEntry = matchEntry(descriptor(), to, site);
  struct stat status;
  if (::fstatat(descriptor(), fromEntry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    failOnSystemError(errno, Operation::rename, site);
  }
  if (!S_ISREG(status.st_mode)) failOnSystemError(EACCES, Operation::rename, site);
  if (::fstatat(descriptor(), toEntry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    failOnSystemError(EEXIST, Operation::rename, site);
  }
  if (::renameat2(descriptor(), fromEntry.c_str(), descriptor(), toEntry.c_str(),
                  RENAME_NOREPLACE) != 0) {
    // Without RENAME_NOREPLACE on this file system the check above stands alone.
    if (errno != EINVAL && errno != ENOSYS) failOnSystemError(errno, Operation::rename, site);
    if (::renameat(descriptor(), fromEntry.c_str(), descriptor(), toEntry.c_str()) != 0) {
      failOnSystemError(errno, Operation::rename, site);
    }
  }
  // Where the directory may only be searched, the renamed file is the locked one.
  syncDirectory(descriptor(), readable_, lockedFile_.get(), site);
}

}  // namespace quilldex
