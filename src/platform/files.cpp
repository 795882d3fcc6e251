/*
 * Gives byte access to up to two open files through slots, and checks, deletes and renames files
 * by name. openFiles is the shared state: openForByteAccess or createNewFile fills a slot, after
 * which readBytes reads on from the slot's own position and writeBytesAt stores at a given one,
 * both through a block buffer. Written bytes may stay in memory until a flush, so a slot must end
 * in closeAllFiles, which reports a late write error, or in abandonAllFiles, which does not. Names
 * pass through formHostName first, and failOnSystemError picks the failure that a system error
 * ends the run with.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "failure/arming.hpp"
#include "failure/report.hpp"
#include "platform/names.hpp"

namespace quilldex {
namespace {

// Positions are 32-bit signed on the host's side of the format.
constexpr std::int64_t lastPosition = 2147483647;
constexpr std::size_t blockSize = std::size_t{1} << 20;
// Writeback is started for this much written output at a time.
constexpr std::int64_t writebackChunk = std::int64_t{8} << 20;

// Passed along with an errno because the same error ends the run differently by operation: EEXIST
// is FileAlreadyExists for a rename and PathFileAccessError for a create.
enum class Operation {
  openByteAccess,
  createMissing,  // a missing file, created for byte access
  createOutput,   // a file created for sequential output
  length,
  read,
  write,
  close,
  sync,
  remove,
  rename,
};

// Offsets in here count from 0, unlike the positions given to writeBytesAt. readPosition belongs
// to reading alone; writes do not move it. A zero readLength or writeLength means that its buffer
// holds nothing valid, whatever the offset says.
struct OpenFile {
  int descriptor = -1;
  std::string hostName;
  std::int64_t readPosition = 0;
  // File bytes from readOffset on, as last read from the disk.
  std::vector<std::byte> readBuffer;
  std::int64_t readOffset = 0;
  std::size_t readLength = 0;
  // Output not yet handed to the system, for the bytes from writeOffset on.
  std::vector<std::byte> writeBuffer;
  std::int64_t writeOffset = 0;
  std::size_t writeLength = 0;
  // Output from here on has been handed to the system but not yet to the disk.
  std::int64_t writebackFrom = 0;
};

std::array<OpenFile, 2> openFiles;

OpenFile& fileIn(FileSlot slot) { return openFiles[static_cast<std::size_t>(slot)]; }

// Looks at the mode bits and not at the caller's rights: 0444 counts as read-only even for root,
// 0644 does not.
bool isReadOnly(const struct stat& status) { return (status.st_mode & 0222) == 0; }

// "/data/MSG" gives "/data", "/MSG" gives "/", and a plain "MSG" gives ".".
std::string directoryOf(const std::string& hostName) {
  std::size_t slash = hostName.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return hostName.substr(0, slash);
}

bool directoryPartMissing(const std::string& hostName) {
  struct stat status;
  return ::stat(directoryOf(hostName).c_str(), &status) != 0 || !S_ISDIR(status.st_mode);
}

// The one mapping from a system error to the failure that ends the run.
[[noreturn]] void failOnSystemError(int error, Operation operation, const std::string& hostName,
                                    CallSite site) {
  switch (error) {
    case EROFS: criticalErrorHandler(CriticalError::WriteProtected, site);
    case EIO: criticalErrorHandler(CriticalError::Other, site);
    case ENOMEDIUM: criticalErrorHandler(CriticalError::DriveNotReady, site);
    case EMEDIUMTYPE: criticalErrorHandler(CriticalError::UnknownMedia, site);
    case ENXIO:
    case ENODEV: criticalErrorHandler(CriticalError::UnknownUnit, site);
    case EAGAIN:
    case EBUSY:
    case ETXTBSY: criticalErrorHandler(CriticalError::SharingViolation, site);
    case ENOMEM: failRun(RunError::OutOfMemory, site);
    case ENAMETOOLONG: failRun(RunError::BadFileName, site);
    case EOVERFLOW: failRun(RunError::BadRecordNumber, site);
    case ENOTDIR: failRun(RunError::PathNotFound, site);
    case ENOENT:
      // ENOENT alone does not tell a missing file from a missing directory, so the parent is
      // looked up to choose between the two.
      failRun(directoryPartMissing(hostName) ? RunError::PathNotFound : RunError::FileNotFound,
              site);
    case EACCES:
    case EPERM:
    case EISDIR: failRun(RunError::PathFileAccessError, site);
    case EXDEV: failRun(RunError::RenameAcrossDisks, site);
    case EEXIST:
      failRun(operation == Operation::rename ? RunError::FileAlreadyExists
                                             : RunError::PathFileAccessError,
              site);
    case EMFILE:
    case ENFILE:
      failRun(operation == Operation::createOutput ? RunError::TooManyFiles
                                                   : RunError::PathFileAccessError,
              site);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      if (operation == Operation::write || operation == Operation::close ||
          operation == Operation::sync) {
        failRun(RunError::DiskFull, site);
      }
      if (operation == Operation::createMissing || operation == Operation::createOutput) {
        failRun(RunError::TooManyFiles, site);
      }
      break;
  }
  switch (operation) {
    case Operation::createOutput: failRun(RunError::TooManyFiles, site);
    case Operation::length: failRun(RunError::BadRecordNumber, site);
    case Operation::remove: failRun(RunError::FileNotFound, site);
    case Operation::rename: failRun(RunError::IllegalFunctionCall, site);
    default: failRun(RunError::PathFileAccessError, site);
  }
}

// Anything but a regular file (a directory, a pipe, a device) would hang or
// mislead the run, so it counts as a refused access.
void requireRegularFile(const struct stat& status, CallSite site) {
  if (!S_ISREG(status.st_mode)) failRun(RunError::PathFileAccessError, site);
}

// Resetting the whole slot drops the buffers and offsets of the file it held before. The old
// descriptor is not closed here, so the slot must be free already.
void adoptDescriptor(FileSlot slot, int descriptor, std::string hostName) {
  OpenFile& file = fileIn(slot);
  file = OpenFile{};
  file.descriptor = descriptor;
  file.hostName = std::move(hostName);
}

// Hands pending output to the system; on failure returns the error and drops
// the output, so that no later close tries it again.
int writeOut(OpenFile& file) {
  std::size_t done = 0;
  int error = 0;
  while (done < file.writeLength) {
    ssize_t stored = ::pwrite(file.descriptor, file.writeBuffer.data() + done,
                              file.writeLength - done, file.writeOffset + done);
    if (stored < 0 && errno == EINTR) continue;
    // A write that stores nothing yet reports no error is taken as a full disk, since retrying it
    // could loop forever. A partial write just continues from `done`.
    if (stored <= 0) {
      error = stored == 0 ? ENOSPC : errno;
      break;
    }
    done += static_cast<std::size_t>(stored);
  }
  std::int64_t end = file.writeOffset + static_cast<std::int64_t>(done);
  // With blocks written in order from offset 0, the eighth block of 1 MiB brings `end` to 8388608
  // and starts the first writeback. After a jump backwards the difference can be negative, and
  // nothing is started.
  if (error == 0 && end - file.writebackFrom >= writebackChunk) {
    // Start the writeback now, so the disk works while the pass goes on.
    ::sync_file_range(file.descriptor, file.writebackFrom, end - file.writebackFrom,
                      SYNC_FILE_RANGE_WRITE);
    file.writebackFrom = end;
  }
  file.writeLength = 0;
  return error;
}

void flushWrites(OpenFile& file, CallSite site) {
  if (file.writeLength == 0) return;
  if (int error = writeOut(file)) failOnSystemError(error, Operation::write, file.hostName, site);
}

void closeFile(OpenFile& file, CallSite site) {
  if (file.descriptor < 0) return;
  int error = writeOut(file);
  Operation operation = Operation::write;
  if (::close(file.descriptor) != 0 && error == 0) {
    error = errno;
    operation = Operation::close;
  }
  // Marked closed before a failure is raised, so that abandonAllFiles cannot close the same number
  // again.
  file.descriptor = -1;
  // Linux releases the descriptor even when close reports EINTR, so that is neither retried nor
  // counted as a failure.
  if (error != 0 && error != EINTR) failOnSystemError(error, operation, file.hostName, site);
}

// A new name is sure to survive a crash only once its directory is synced, so both rename
// functions end with this.
void syncDirectoryOf(const std::string& hostName, CallSite site) {
  int descriptor = ::open(directoryOf(hostName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) failOnSystemError(errno, Operation::sync, hostName, site);
  int error = ::fsync(descriptor) == 0 ? 0 : errno;
  ::close(descriptor);
  // Some file systems cannot sync a directory and say so with EINVAL.
  if (error != 0 && error != EINVAL) failOnSystemError(error, Operation::sync, hostName, site);
}

}  // namespace

void openForByteAccess(FileSlot slot, const std::string& name, CallSite site) {
  std::string hostName = formHostName(name, NameUse::open, site);
  struct stat status;
  int descriptor;
  if (::stat(hostName.c_str(), &status) == 0) {
    // Checked before the open, because opening a pipe could block. stat followed links, so it is
    // the target's type and mode that decide.
    requireRegularFile(status, site);
    bool readOnly = isReadOnly(status);
    descriptor = ::open(hostName.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // A mode with write bits does not mean that this user or this mount may write: a 0644 file of
    // another owner gets a second try, for reading only. A write to such a slot fails only when
    // its buffer is flushed.
    if (descriptor < 0 && !readOnly && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      descriptor = ::open(hostName.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (descriptor < 0) failOnSystemError(errno, Operation::openByteAccess, hostName, site);
  } else if (errno == ENOENT) {
    // O_EXCL refuses a file that has appeared since the stat, and a dangling link too, with
    // EEXIST.
    descriptor = ::open(hostName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) failOnSystemError(errno, Operation::createMissing, hostName, site);
  } else {
    failOnSystemError(errno, Operation::openByteAccess, hostName, site);
  }
  adoptDescriptor(slot, descriptor, std::move(hostName));
}

void createNewFile(FileSlot slot, const std::string& name, CallSite site) {
  std::string hostName = formHostName(name, NameUse::open, site);
  int descriptor =
      ::open(hostName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) failOnSystemError(errno, Operation::createMissing, hostName, site);
  adoptDescriptor(slot, descriptor, std::move(hostName));
}

std::int64_t fileLength(FileSlot slot, CallSite site) {
  OpenFile& file = fileIn(slot);
  struct stat status;
  if (::fstat(file.descriptor, &status) != 0) {
    failOnSystemError(errno, Operation::length, file.hostName, site);
  }
  // Buffered output may reach beyond the size on disk: with 100 bytes stored and 20 pending at
  // offset 100 the length is 120.
  return std::max<std::int64_t>(status.st_size,
                                file.writeOffset + static_cast<std::int64_t>(file.writeLength));
}

std::size_t readBytes(FileSlot slot, std::span<std::byte> into, CallSite site) {
  OpenFile& file = fileIn(slot);
  if (static_cast<std::int64_t>(into.size()) > lastPosition - file.readPosition) {
    failRun(RunError::BadRecordNumber, site);
  }
  // Pending output must reach the system first, or pread would miss it.
  flushWrites(file, site);
  std::size_t done = 0;
  while (done < into.size()) {
    // The buffer serves the read while readPosition lies within it. A request for 10 bytes with 4
    // left copies those 4, refills from the new position and copies 6 more.
    std::int64_t inBuffer = file.readPosition - file.readOffset;
    if (inBuffer >= 0 && inBuffer < static_cast<std::int64_t>(file.readLength)) {
      std::size_t count = std::min(into.size() - done, file.readLength - inBuffer);
      std::memcpy(into.data() + done, file.readBuffer.data() + inBuffer, count);
      done += count;
      file.readPosition += count;
      continue;
    }
    if (file.readBuffer.empty()) {
      file.readBuffer.resize(blockSize);
      ::posix_fadvise(file.descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ssize_t got = ::pread(file.descriptor, file.readBuffer.data(), blockSize, file.readPosition);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failOnSystemError(errno, Operation::read, file.hostName, site);
    file.readOffset = file.readPosition;
    file.readLength = static_cast<std::size_t>(got);
    // At the end of the file the caller gets the shorter count, 0 if nothing was left, and not a
    // failure.
    if (got == 0) break;
  }
  return done;
}

void writeBytesAt(FileSlot slot, std::int64_t position, std::span<const std::byte> bytes,
                  CallSite site) {
  OpenFile& file = fileIn(slot);
  // Positions count from 1, so position 1 is offset 0. One byte at position 2147483647 still fits,
  // as 2147483647 - 2147483646 leaves room for 1; two bytes there end the run.
  if (position < 1 || static_cast<std::int64_t>(bytes.size()) > lastPosition - (position - 1)) {
    failRun(RunError::BadRecordNumber, site);
  }
  std::int64_t offset = position - 1;
  // The read buffer may cover the bytes about to change, so it is emptied and the next read
  // fetches them anew.
  file.readLength = 0;
  // Only output that continues the pending bytes may join them. With 100 bytes pending from offset
  // 0, position 101 appends, while position 51 flushes first.
  if (file.writeLength > 0 &&
      offset != file.writeOffset + static_cast<std::int64_t>(file.writeLength)) {
    flushWrites(file, site);
  }
  if (file.writeBuffer.empty()) file.writeBuffer.resize(blockSize);
  while (!bytes.empty()) {
    // Set anew whenever the buffer is empty, also after a full block was flushed within this loop.
    if (file.writeLength == 0) file.writeOffset = offset;
    std::size_t count = std::min(bytes.size(), blockSize - file.writeLength);
    std::memcpy(file.writeBuffer.data() + file.writeLength, bytes.data(), count);
    file.writeLength += count;
    offset += count;
    bytes = bytes.subspan(count);
    if (file.writeLength == blockSize) flushWrites(file, site);
  }
}

void closeAllFiles(CallSite site) {
  for (OpenFile& file : openFiles) closeFile(file, site);
}

// Pending output is still tried, but errors are dropped, so nothing here ends the run. Free slots
// are skipped, which lets a second call do nothing.
void abandonAllFiles() {
  for (OpenFile& file : openFiles) {
    if (file.descriptor < 0) continue;
    writeOut(file);
    ::close(file.descriptor);
    file.descriptor = -1;
  }
}

// Follows links, so a dangling one counts as missing; a directory counts as existing. Errors other
// than ENOENT and ENOTDIR leave the answer open, so they end the run instead of returning false.
bool fileExists(const std::string& name, CallSite site) {
  std::string hostName = formHostName(name, NameUse::open, site);
  struct stat status;
  if (::stat(hostName.c_str(), &status) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  failOnSystemError(errno, Operation::openByteAccess, hostName, site);
}

void deleteFile(const std::string& name, CallSite site) {
  std::string hostName = formHostName(name, NameUse::remove, site);
  struct stat status;
  if (::lstat(hostName.c_str(), &status) != 0) {
    failOnSystemError(errno, Operation::remove, hostName, site);
  }
  // unlink needs rights to the directory and ignores the file's own mode, so a read-only file has
  // to be refused here. A link is exempt, since only the link goes and its target stays.
  if (S_ISDIR(status.st_mode) || (!S_ISLNK(status.st_mode) && isReadOnly(status))) {
    failRun(RunError::PathFileAccessError, site);
  }
  if (::unlink(hostName.c_str()) != 0) failOnSystemError(errno, Operation::remove, hostName, site);
}

void clearStaleFile(const std::string& name, CallSite site) {
  std::string hostName = formHostName(name, NameUse::open, site);
  // An exclusive create settles in one step whether the name is taken. Success leaves an empty
  // file for the unlink below, which proves that the name can be both created and removed.
  int descriptor =
      ::open(hostName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor >= 0) {
    ::close(descriptor);
  } else if (errno == EEXIST) {
    struct stat status;
    if (::lstat(hostName.c_str(), &status) != 0) {
      failOnSystemError(errno, Operation::remove, hostName, site);
    }
    // Removed, never emptied: a planted link or second name keeps its data.
    if (!S_ISREG(status.st_mode) || isReadOnly(status)) {
      failRun(RunError::PathFileAccessError, site);
    }
  } else {
    failOnSystemError(errno, Operation::createOutput, hostName, site);
  }
  if (::unlink(hostName.c_str()) != 0) failOnSystemError(errno, Operation::remove, hostName, site);
}

void renameFile(const std::string& from, const std::string& to, CallSite site) {
  std::string hostFrom = formHostName(from, NameUse::rename, site);
  std::string hostTo = formHostName(to, NameUse::rename, site);
  struct stat status;
  if (::lstat(hostFrom.c_str(), &status) != 0) {
    failOnSystemError(errno, Operation::rename, hostFrom, site);
  }
  requireRegularFile(status, site);
  // Catches a name already taken; RENAME_NOREPLACE below also covers a file that appears between
  // this check and the rename.
  if (::lstat(hostTo.c_str(), &status) == 0) failRun(RunError::FileAlreadyExists, site);
  if (::renameat2(AT_FDCWD, hostFrom.c_str(), AT_FDCWD, hostTo.c_str(), RENAME_NOREPLACE) != 0) {
    // Without RENAME_NOREPLACE on this file system the check above stands alone.
    if (errno != EINVAL && errno != ENOSYS) {
      failOnSystemError(errno, Operation::rename, hostFrom, site);
    }
    if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) {
      failOnSystemError(errno, Operation::rename, hostFrom, site);
    }
  }
  syncDirectoryOf(hostTo, site);
}

// Puts `from` in the place of `to`: an old file passes on its mode and, when the run is root, its
// owner, then the new file is synced, renamed, and its directory synced. The content must be on
// disk before the name moves, or a crash could leave incomplete data under `to`.
void replaceFile(const std::string& from, const std::string& to, CallSite site) {
  std::string hostFrom = formHostName(from, NameUse::rename, site);
  std::string hostTo = formHostName(to, NameUse::rename, site);
  struct stat old;
  bool hadOld = ::stat(hostTo.c_str(), &old) == 0;
  if (!hadOld && errno != ENOENT) failOnSystemError(errno, Operation::remove, hostTo, site);
  // rename does not look at the mode of the file it replaces, so a read-only one is refused by
  // hand.
  if (hadOld && (S_ISDIR(old.st_mode) || isReadOnly(old))) {
    failRun(RunError::PathFileAccessError, site);
  }

  // Reading is enough, as fchown, fchmod and fsync need no writable descriptor.
  int descriptor = ::open(hostFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) failOnSystemError(errno, Operation::rename, hostFrom, site);
  int error = 0;
  Operation operation = Operation::sync;
  if (hadOld) {
    // Owner first: a change of owner clears the set-id bits that fchmod then restores.
    if (::geteuid() == 0 && ::fchown(descriptor, old.st_uid, old.st_gid) != 0 && errno != EPERM &&
        errno != EINVAL) {
      // Reached only for errors other than EPERM and EINVAL; those two are let pass, and the mode
      // is still copied.
      error = errno;
      operation = Operation::rename;
    } else if (::fchmod(descriptor, old.st_mode & 07777) != 0) {
      error = errno;
      operation = Operation::rename;
    }
  }
  // A failed fsync is never retried and never followed by the rename.
  if (error == 0 && ::fsync(descriptor) != 0) error = errno;
  ::close(descriptor);
  if (error != 0) failOnSystemError(error, operation, hostFrom, site);

  if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) {
    failOnSystemError(errno, Operation::rename, hostFrom, site);
  }
  syncDirectoryOf(hostTo, site);
}

}  // namespace quilldex
