/*
 * Wraps raw descriptors in an owner that closes them and turns what the kernel says of an inode
 * into a FileIdentity, the value by which two looks at a file are compared. An open by name goes
 * through openPastLeases first, and the file's type and identity are then taken from the
 * descriptor it gave. The birth time and the generation are extras: where a look cannot get them,
 * their flags stay false and sameFile leaves them out. Most failures end in failOnSystemError,
 * while readFully and closeChecked hand the error back.
 */
#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/errors.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"

namespace quilldex {
namespace {

// How often an open that met a lease is tried again: the holder's answer to
// the break takes a file server a round trip to its client.
constexpr std::chrono::milliseconds leaseRetryStep{1};

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// The -1 left behind keeps the destructor from closing what the caller now owns.
int Descriptor::release() noexcept { return std::exchange(descriptor_, -1); }

bool FileIdentity::writtenSince(const FileIdentity& earlier) const {
  // Tested for any difference, not for a later time, so a modification time set back counts as
  // well.
  return size != earlier.size || modified[0] != earlier.modified[0] ||
         modified[1] != earlier.modified[1];
}

FileIdentity identityOf(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = status.st_size;
  identity.modified[0] = status.st_mtim.tv_sec;
  identity.modified[1] = status.st_mtim.tv_nsec;
  identity.changed[0] = status.st_ctim.tv_sec;
  identity.changed[1] = status.st_ctim.tv_nsec;
  identity.owner = status.st_uid;
  identity.group = status.st_gid;
  // Drops the file type: 0100644 becomes 0644.
  identity.mode = status.st_mode & 07777;
  identity.links = status.st_nlink;
  return identity;
}

namespace {

// Asked of statx alone, and apart from the other fields, which come from the
// same call as every other look, so that a library that rewrites file times
// (faketime) rewrites them all alike.
void addBirth(int directory, const char* name, int flags, FileIdentity& identity) {
  struct statx born;
  // The call can succeed on a file system that keeps no birth time; only the returned mask tells
  // whether the field was filled.
  if (::statx(directory, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &born) == 0 &&
      (born.stx_mask & STATX_BTIME) != 0) {
    identity.bornKnown = true;
    identity.born[0] = born.stx_btime.tv_sec;
    identity.born[1] = born.stx_btime.tv_nsec;
  }
}

}  // namespace

FileIdentity identityOfOpen(int descriptor, Operation operation, const Subject& subject,
                            CallSite site) {
  struct stat status;
  if (::fstatat(descriptor, "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, operation, subject, site);
  }
  return identityOfOpen(descriptor, status);
}

FileIdentity identityOfOpen(int descriptor, const struct stat& status) {
  FileIdentity identity = identityOf(status);
  addBirth(descriptor, "", AT_EMPTY_PATH, identity);
  int generation = 0;
  if (S_ISREG(status.st_mode) && ::ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0) {
    identity.generationKnown = true;
    identity.generation = static_cast<std::uint32_t>(generation);
  }
  return identity;
}

FileIdentity identityOfEntry(int directory, const std::string& name, const struct stat& status) {
  FileIdentity identity = identityOf(status);
  // The generation takes an open descriptor to ask for, so it stays unknown here.
  addBirth(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, identity);
  return identity;
}

bool isReadOnly(const struct stat& status) { return (status.st_mode & 0222) == 0; }

bool sameInode(const FileIdentity& one, const FileIdentity& other) {
  return one.device == other.device && one.inode == other.inode;
}

bool sameFile(const FileIdentity& recorded, const FileIdentity& found) {
  if (!sameInode(recorded, found)) return false;
  // Inode 12 born at second 100 and inode 12 born at second 200 are two files; if either birth is
  // unknown, the generation decides, and failing that the inode alone.
  if (recorded.bornKnown && found.bornKnown &&
      (recorded.born[0] != found.born[0] || recorded.born[1] != found.born[1])) {
    return false;
  }
  return !recorded.generationKnown || !found.generationKnown ||
         recorded.generation == found.generation;
}

void requireRegularFile(const struct stat& status, const Subject& subject, CallSite site) {
  if (!S_ISREG(status.st_mode)) {
    failOnSystemError(notRegularFile, Operation::openByteAccess, subject, site);
  }
}

// Expects a status taken without following links, and a file already refused: a writable regular
// file would get readOnlyFile too.
int refusalOf(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return ELOOP;
  return S_ISREG(status.st_mode) ? readOnlyFile : notRegularFile;
}

int openPastLeases(int directory, const std::string& entry, int flags, CallSite site) {
  Deadline deadline(writerWait);
  for (;;) {
    int descriptor = ::openat(directory, entry.c_str(), flags);
    if (descriptor >= 0 || errno != EAGAIN) return descriptor;
    const Subject subject{directory, entry};
    stopIfRequested(subject);
    // Tested after a failed try, so at least one open is made however short the wait.
    if (deadline.passed()) failOnSystemError(EAGAIN, Operation::lease, subject, site);
    sleepFor(leaseRetryStep);
  }
}

OpenedFile openForByteAccess(int directory, const std::string& entry, Operation create,
                             CallSite site) {
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const Subject subject{directory, entry};
  int descriptor = openPastLeases(directory, entry, O_RDONLY | flags, site);
  bool created = false;
  if (descriptor < 0 && errno == ENOENT) {
    // O_EXCL makes a file that appeared since the first open an error at `create`, so `created` is
    // true only of a file made here.
    descriptor = ::openat(directory, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
    if (descriptor < 0) failOnSystemError(errno, create, subject, site);
    created = true;
  }
  // A socket under the name (ENXIO) is no file to read; a link (ELOOP) is
  // refused as one.
  if (descriptor < 0 && errno == ENXIO) {
    failOnSystemError(notRegularFile, Operation::openByteAccess, subject, site);
  }
  if (descriptor < 0) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  OpenedFile opened{Descriptor(descriptor), {}, created};
  struct stat status;
  // The same call as the later look-up by name, so that a library that
  // rewrites file times (faketime) rewrites both alike.
  if (::fstatat(descriptor, "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, Operation::length, subject, site);
  }
  requireRegularFile(status, subject, site);
  // Holds no birth or generation, so sameFile judges this identity by its inode alone.
  opened.identity = identityOf(status);
  return opened;
}

ssize_t readFully(int descriptor, std::span<std::byte> into, std::int64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    // pread leaves the file position alone, which duplicated descriptors share. With 16 bytes
    // wanted at offset 4 of a 10-byte file, the first call gives 6, the next 0, and the result is
    // 6.
    ssize_t got = ::pread(descriptor, into.data() + done, into.size() - done,
                          offset + static_cast<std::int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int closeChecked(Descriptor& file) {
  if (!file.isOpen()) return 0;
  // Released before the result is known, so the destructor cannot close the number again after it
  // has gone to another file.
  int error = ::close(file.release()) == 0 ? 0 : errno;
  // After EINTR the descriptor is closed all the same on Linux.
  return error == EINTR ? 0 : error;
}

void failOnChangedFile(Operation operation, const Subject& subject, CallSite site) {
  failOnSystemError(changedDuringRun, operation, subject, site);
}

}  // namespace quilldex
