#include "platform/work_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.hpp"
#include "platform/name_trade.hpp"
#include "platform/names.hpp"

namespace quilldex {
namespace {

// Writeback is started for this much written output at a time.
constexpr std::int64_t writebackChunk = std::int64_t{8} << 20;
// Output further behind than this is waited for and its pages given back.
constexpr std::int64_t settleLag = std::int64_t{16} << 20;
// Room is set aside this much at a time, ahead of the output.
constexpr std::int64_t reserveStep = std::int64_t{32} << 20;
// Free space the pass leaves the file system, so that the host goes on posting.
constexpr std::int64_t hostMargin = std::int64_t{16} << 20;

}  // namespace

WorkFile::WorkFile(const Directory& directory, const std::string& name, std::size_t recordSize,
                   RecordTest settled, CallSite site)
    : WorkFileState{.directory_ = directory.descriptor(),
                    .directoryReadable_ = directory.readable(),
                    .name_ = matchEntry(directory.descriptor(), name, site),
                    .settled_ = settled,
                    .recordSize_ = recordSize},
      ExitCleanup(&WorkFile::finish) {
  // Private until it is complete: it holds the messages of a file that may be so.
  int descriptor =
      ::openat(directory_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    int error = errno;
    std::string name = std::exchange(name_, {});  // not this run's
    failOnSystemError(error, Operation::createMissing, {directory_, name}, site);
  }
  file_ = Descriptor(descriptor);
  struct stat status;
  int held = -1;
  if (::fstatat(descriptor, "", &status, AT_EMPTY_PATH) != 0 ||
      (held = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0)) < 0) {
    // Not yet known as this run's by its identity, but made by it a moment ago.
    int error = errno;
    ::unlinkat(directory_, name_.c_str(), 0);
    std::string name = std::exchange(name_, {});
    failOnSystemError(error, Operation::createMissing, {directory_, name}, site);
  }
  // With its birth and generation, by which a next run tells it from a file
  // that takes its inode number after it.
  identity_ = identityOfOpen(descriptor, status);
  held_ = Descriptor(held);
  // Once it takes the short-message file's name, the next run must find it locked.
  lockExclusively(held, {directory_, name_}, site);
}

void WorkFile::reserve(std::int64_t bytes) noexcept {
  reserved_ = true;
  reserveLimit_ = bytes;
  reserveAhead();
}

// Blocks found a step at a time spare the pass finding them a write at a time.
void WorkFile::reserveAhead() noexcept {
  if (!reserved_ || reservedTo_ >= reserveLimit_ || reservedTo_ - written_ >= reserveStep / 2) {
    return;
  }
  struct statvfs room;
  if (::fstatvfs(file_.get(), &room) != 0) return;
  std::int64_t free =
      static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
  std::int64_t length = std::min({reserveStep, reserveLimit_ - reservedTo_, free - hostMargin});
  if (length <= 0) return;
  if (::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, reservedTo_, length) == 0) {
    reservedTo_ += length;
    return;
  }
  // What a failed call took stays with the file past its end: given back now
  // (the commit's truncation tries again), and nothing set aside from here on.
  reserveLimit_ = reservedTo_ = written_;
  if (::ftruncate(file_.get(), written_) != 0) return;
}

void WorkFile::append(std::span<const std::byte> records, CallSite site) {
  std::int64_t end = written_ + static_cast<std::int64_t>(pending_);
  if (static_cast<std::int64_t>(records.size()) > lastPosition - end) {
    failOnSystemError(pastLastPosition, Operation::write, {directory_, name_}, site);
  }
  for (std::size_t at = 0; at + recordSize_ <= records.size(); at += recordSize_) {
    sums_.add(records.subspan(at, recordSize_), end + static_cast<std::int64_t>(at));
  }
  std::span<const std::byte> bytes = records;
  if (buffer_.empty()) buffer_.resize(blockSize);
  while (!bytes.empty()) {
    std::size_t count = std::min(bytes.size(), buffer_.size() - pending_);
    std::memcpy(buffer_.data() + pending_, bytes.data(), count);
    pending_ += count;
    bytes = bytes.subspan(count);
    if (pending_ == buffer_.size()) writeOut(site);
  }
}

// On failure returns the error and drops the output, so that no later close
// tries it again.
int WorkFile::handOver() noexcept {
  std::size_t done = 0;
  int error = 0;
  while (done < pending_) {
    ssize_t stored = ::pwrite(file_.get(), buffer_.data() + done, pending_ - done,
                              written_ + static_cast<std::int64_t>(done));
    if (stored < 0 && errno == EINTR) continue;
    if (stored <= 0) {
      error = stored == 0 ? ENOSPC : errno;
      break;
    }
    done += static_cast<std::size_t>(stored);
  }
  written_ += static_cast<std::int64_t>(done);
  pending_ = 0;
  if (error == 0) reserveAhead();
  return error != 0 ? error : settle();
}

int WorkFile::settle() noexcept {
  if (written_ - writebackFrom_ >= writebackChunk) {
    // Start the writeback now, so the disk works while the pass goes on.
    ::sync_file_range(file_.get(), writebackFrom_, written_ - writebackFrom_,
                      SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  // Pages on the disk already are given back, so that the pass keeps reusing
  // the same few pages: fresh ones cost far more to fill than the copy itself.
  std::int64_t settled = written_ - settleLag;
  if (settled - settledTo_ < static_cast<std::int64_t>(blockSize)) return 0;
  std::int64_t from = std::exchange(settledTo_, settled);
  // The wait reports a write error once, and the final fsync would not see it
  // again: it ends the run here. The range is marked settled first, so that
  // the close on the way out never waits for it again.
  if (::sync_file_range(
          file_.get(), from, settled - from,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    return errno;
  }
  ::posix_fadvise(file_.get(), from, settled - from, POSIX_FADV_DONTNEED);
  return 0;
}

void WorkFile::writeOut(CallSite site) {
  if (pending_ == 0) return;
  if (int error = handOver()) failOnSystemError(error, Operation::write, {directory_, name_}, site);
}

int WorkFile::closeFile() noexcept {
  int error = handOver();
  int closed = closeChecked(file_);
  return error != 0 ? error : closed;
}

bool WorkFile::isOwnFile(const std::string& name) const {
  struct stat status;
  return ::fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameInode(identityOf(status), identity_);
}

void WorkFile::removeOwnFile(const std::string& name, CallSite site) {
  removeIfSame(directory_, name, identity_, site);
  name_.clear();
}

// From the descriptor that was read, and never the set-id bits: a data file
// needs none, and a planted link must not lend them to bytes of its making.
void WorkFile::takeBitsOf(int file, const FileIdentity& old, CallSite site) {
  if (::geteuid() == 0 && ::fchown(file, old.owner, old.group) != 0 && errno != EPERM &&
      errno != EINVAL) {
    failOnSystemError(errno, Operation::rename, {directory_, name_}, site);
  }
  // Another user's run keeps at least the group, where it is in it, so that the
  // board's own user may still write the file through it.
  if (::geteuid() != 0 && ::fchown(file, static_cast<uid_t>(-1), old.group) != 0) {
    // Not in it: the file keeps the run's group.
  }
  if (::fchmod(file, old.mode & 0777) != 0) {
    failOnSystemError(errno, Operation::rename, {directory_, name_}, site);
  }
}

// Complete, durable and closed, with the old file's owner and bits: the state
// the trade of names starts from.
void WorkFile::makeDurableLike(const Subject& old, const FileIdentity& identity, CallSite site) {
  writeOut(site);
  // Refused before the work is made durable: a file that may not be replaced
  // has no use for it, and the next run would remove it as a leftover.
  if (identity.isReadOnly()) failOnSystemError(readOnlyFile, Operation::rename, old, site);
  takeBitsOf(file_.get(), identity, site);
  const Subject subject{directory_, name_};
  // Room set aside and never written would stay with the file.
  if (reserved_ && ::ftruncate(file_.get(), written_) != 0) {
    failOnSystemError(errno, Operation::write, subject, site);
  }
  // A failed fsync is never retried and never followed by the rename.
  if (::fsync(file_.get()) != 0) failOnSystemError(errno, Operation::sync, subject, site);
  if (int error = closeFile()) failOnSystemError(error, Operation::close, subject, site);
}

void WorkFile::commit(RecordReader& source, RunJournal& journal, const std::string& keepName,
                      CallSite site) {
  makeDurableLike({directory_, source.name()}, source.identity(), site);
  // Synced before the trade can be seen, as the next run tells by it whether
  // the trade happened.
  journal.notePass(source.takeKept(), std::move(sums_), site);
  NameTrade trade(directory_, directoryReadable_, {source.name(), source.identity(), source.file()},
                  {name_, identity_, held_.get()}, keepName, source.recordSize(), settled_,
                  journal);
  trade.requireBothInPlace(site);
  // A chmod or a chown since the pass breaks no lease: the new file follows
  // it, and one that left the file read-only refuses it, as at the start.
  const Subject old{directory_, source.name()};
  FileIdentity now = identityOfOpen(source.file().descriptor(), Operation::rename, old, site);
  const FileIdentity& read = source.identity();
  if (now.mode != read.mode || now.owner != read.owner || now.group != read.group) {
    if (now.isReadOnly()) failOnSystemError(readOnlyFile, Operation::rename, old, site);
    takeBitsOf(held_.get(), now, site);
  }
  trade.exchange(site);
  trade.watch(lateWindow());
  trade.settle(site);
  trade.finish(site);
}

void WorkFile::discard(CallSite site) {
  if (name_.empty()) return;  // moved from, or removed already
  if (int error = closeFile())
    failOnSystemError(error, Operation::close, {directory_, name_}, site);
  removeOwnFile(name_, site);
}

// Its room is freed with the last descriptor, which the run's end closes.
void WorkFile::cleanUp() noexcept {
  pending_ = 0;
  closeChecked(file_);
  closeChecked(held_);
  if (!name_.empty() && isOwnFile(name_)) ::unlinkat(directory_, name_.c_str(), 0);
}

}  // namespace quilldex
