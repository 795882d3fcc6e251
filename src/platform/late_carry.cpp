/*
 * Copies records by byte offset from an old file into its replacement, for a live run and for what
 * a stopped run left. LateCarry::carry compares the two files, turns the differences into changes
 * and appends, and hands both lists to the free bringOver, which LeftFiles::bringOver uses too.
 * Each round leaves carriedTo_ and placed_ behind, so the next one knows which appended records
 * already have a place. The note that noteSource puts on the new file is what LeftFiles::readSize
 * reads back in a later run. System errors and short reads end the run, except around that note
 * and in cleanup.
 */
#include "platform/late_carry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/directory.hpp"
#include "platform/lease.hpp"
#include "platform/names.hpp"

namespace quilldex {
namespace {

// Linux lets an ordinary process set its own attributes on a regular file only under the "user."
// prefix.
constexpr char sourceNote[] = "user.quilldex.source";

// How long the carry waits for the host to close the new file: it opens,
// writes a record and closes.
constexpr std::chrono::milliseconds newFileWait{10'000};
// The same, for a stopped run's new file, which a next run can try again.
constexpr std::chrono::milliseconds leftFileWait{2'000};

std::int64_t sizeOf(const RecordFile& file, CallSite site) {
  return identityOfOpen(file.descriptor, Operation::length, file.subject, site).size;
}

// A single pwrite may store only part of the bytes, so the span shrinks and the offset advances
// until nothing is left.
void writeFully(const RecordFile& file, std::span<const std::byte> bytes, std::int64_t offset,
                CallSite site) {
  while (!bytes.empty()) {
    ssize_t stored = ::pwrite(file.descriptor, bytes.data(), bytes.size(), offset);
    if (stored < 0 && errno == EINTR) continue;
    // A write that stores nothing sets no errno, and retrying it could loop forever, so it is
    // reported as a full disk.
    if (stored <= 0)
      failOnSystemError(stored == 0 ? ENOSPC : errno, Operation::write, file.subject, site);
    bytes = bytes.subspan(static_cast<std::size_t>(stored));
    offset += stored;
  }
}

// The four-iterator form also compares lengths, so spans of different size are unequal and neither
// is read past its end.
bool same(std::span<const std::byte> one, std::span<const std::byte> other) {
  return std::equal(one.begin(), one.end(), other.begin(), other.end());
}

// Returns exactly the length asked for. Fewer bytes mean that the file has shrunk since its size
// was taken, and that ends the run.
std::vector<std::byte> readRecords(const RecordFile& file, std::int64_t offset, std::size_t length,
                                   CallSite site) {
  std::vector<std::byte> bytes(length);
  ssize_t got = readFully(file.descriptor, bytes, offset);
  if (got < 0) failOnSystemError(errno, Operation::read, file.subject, site);
  if (static_cast<std::size_t>(got) < length)
    failOnChangedFile(Operation::read, file.subject, site);
  return bytes;
}

}  // namespace

// Serves a record from the buffered block and reads a new block, starting at that record, when it
// lies outside. The returned span points into the buffer, so it holds only until a later call
// loads another block.
std::span<const std::byte> ForwardRecords::at(std::int64_t index, CallSite site) {
  if (index < first_ || index >= first_ + count_) {
    // Read once: its pages would only crowd the page cache.
    auto size = static_cast<std::int64_t>(recordSize_);
    ::posix_fadvise(file_.descriptor, first_ * size, count_ * size, POSIX_FADV_DONTNEED);
    // Rounded down to whole records so that none straddles two blocks: with 163-byte records, a
    // blockSize of 1000 would give 6 records, 978 bytes.
    buffer_.resize(blockSize / recordSize_ * recordSize_);
    ssize_t got =
        readFully(file_.descriptor, buffer_, index * static_cast<std::int64_t>(recordSize_));
    if (got < 0) failOnSystemError(errno, Operation::read, file_.subject, site);
    first_ = index;
    // The division drops a partial record at the file's end, so such a tail counts as no record.
    count_ = got / static_cast<std::int64_t>(recordSize_);
    if (count_ == 0) failOnChangedFile(Operation::read, file_.subject, site);
  }
  return std::span<const std::byte>(buffer_).subspan(
      static_cast<std::size_t>(index - first_) * recordSize_, recordSize_);
}

std::optional<std::int64_t> bringOver(const RecordFile& old, const RecordFile& replacement,
                                      std::size_t recordSize, std::span<const Change> changes,
                                      std::span<const std::int64_t> appends, RecordTest settled,
                                      std::chrono::milliseconds most, CallSite site) {
  // The destructor gives the lease back only on return, so the rereads, the writes and the sync
  // all fall under it. Where no lease can be had here, await also returns true and the work goes
  // on without one.
  ExclusiveLease alone(replacement.descriptor);
  if (!alone.await(most, replacement.subject, site)) return std::nullopt;
  for (const Change& change : changes) {
    std::vector<std::byte> was = readRecords(old, change.from, recordSize, site);
    std::vector<std::byte> now = readRecords(replacement, change.to, recordSize, site);
    // Read again now that nobody else has the new file open: the host may have
    // marked the record there meanwhile, and a mark is never undone.
    if (same(was, now) || settled(now)) continue;
    writeFully(replacement, was, change.to, site);
  }
  // After what the host has posted into the new file meanwhile.
  std::int64_t end = sizeOf(replacement, site);
  std::vector<std::byte> block;
  std::int64_t at = end;
  for (std::size_t done = 0; done < appends.size(); ++done) {
    std::vector<std::byte> one = readRecords(old, appends[done], recordSize, site);
    block.insert(block.end(), one.begin(), one.end());
    // Writes out when one more record would not fit or the last has been added. With 163-byte
    // records and a blockSize of 1000, the sixth makes 978 bytes, and 978 + 163 is too many. Only
    // `at` moves on; `end` keeps the start for the caller.
    if (block.size() + recordSize > blockSize || done + 1 == appends.size()) {
      writeFully(replacement, block, at, site);
      at += static_cast<std::int64_t>(block.size());
      block.clear();
    }
  }
  // One sync covers the replaced records and the appended ones alike, before the caller records
  // them as carried.
  if (::fsync(replacement.descriptor) != 0) {
    failOnSystemError(errno, Operation::sync, replacement.subject, site);
  }
  return end;
}

// Stores inode and size as decimal text, such as "4711 1630", the form that readSize scans. A
// failure is ignored, and readSize then finds no note.
void noteSource(int newFile, const FileIdentity& old) noexcept {
  std::string note = std::to_string(old.inode) + " " + std::to_string(old.size);
  ::fsetxattr(newFile, sourceNote, note.data(), note.size(), 0);
}

void dropSourceNote(int newFile) noexcept { ::fremovexattr(newFile, sourceNote); }

// Nothing past the size read has been carried yet, so carriedTo_ starts there. `kept` is held by
// reference and must outlive this object.
LateCarry::LateCarry(RecordFile old, RecordFile replacement, std::size_t recordSize,
                     std::int64_t readSize, const KeptRecords& kept, RecordTest settled)
    : old_(old),
      new_(replacement),
      recordSize_(recordSize),
      kept_(kept),
      settled_(settled),
      readSize_(readSize),
      carriedTo_(readSize) {}

void LateCarry::carry(CallSite site) {
  // Measured once, before the comparison: records added after this moment are left to a later
  // round.
  std::int64_t now = sizeOf(old_, site);
  // Records the pass read are gone: no later state of them to carry.
  if (now < readSize_) failOnChangedFile(Operation::read, old_.subject, site);
  std::vector<Change> changes = listChanges(site);
  // Whole records only. With readSize_ 1630, a size of 2000 and 163-byte records, 370 / 163 gives
  // 2 appends, at 1630 and 1793. carriedTo_ then becomes 1956, and the 44 bytes left over wait
  // until their record is complete.
  std::int64_t appended = (now - carriedTo_) / static_cast<std::int64_t>(recordSize_);
  if (changes.empty() && appended <= 0) return;
  std::vector<std::int64_t> appends;
  for (std::int64_t index = 0; index < appended; ++index) {
    appends.push_back(carriedTo_ + index * static_cast<std::int64_t>(recordSize_));
  }
  std::optional<std::int64_t> end =
      quilldex::bringOver(old_, new_, recordSize_, changes, appends, settled_, newFileWait, site);
  if (!end) failOnChangedFile(Operation::write, new_.subject, site);
  if (appended > 0) {
    // The records lie side by side in both files, so one entry with a count gives the place of
    // each.
    placed_.push_back({carriedTo_, *end, appended});
    carriedTo_ += appended * static_cast<std::int64_t>(recordSize_);
  }
}

// The place of a kept record in the new file is its rank, the number of kept records before it. If
// records 0, 2 and 3 are kept, a difference in record 3 is listed as from 489 to 326 with 163-byte
// records.
std::vector<Change> LateCarry::listChanges(CallSite site) const {
  std::vector<Change> changes;
  auto size = static_cast<std::int64_t>(recordSize_);
  // Made anew for each round, since a buffer kept from an earlier one could show records as they
  // were before that round's writes.
  ForwardRecords replacement(new_, recordSize_);
  std::int64_t records = readSize_ / size;
  std::int64_t perBlock = static_cast<std::int64_t>(blockSize / recordSize_);
  std::int64_t rank = 0;
  for (std::int64_t first = 0; first < records && rank < kept_.count; first += perBlock) {
    std::int64_t count = std::min(perBlock, records - first);
    std::vector<std::byte> block = readRecords(old_, first * size, count * recordSize_, site);
    for (std::int64_t index = first; index < first + count; ++index) {
      // A dropped record has no place in the new file, so rank must not advance for it, or every
      // later comparison would be off by one.
      if (!kept_.kept(index)) continue;
      auto record = std::span<const std::byte>(block).subspan(
          static_cast<std::size_t>(index - first) * recordSize_, recordSize_);
      if (!same(record, replacement.at(rank, site))) changes.push_back({index * size, rank * size});
      ++rank;
    }
    ::posix_fadvise(old_.descriptor, first * size, count * size, POSIX_FADV_DONTNEED);
  }
  for (const Placed& placed : placed_) compare(placed.from, placed.to, placed.count, changes, site);
  return changes;
}

// Compares a run of records that an earlier round appended, where both offsets advance in step and
// no rank is needed.
void LateCarry::compare(std::int64_t from, std::int64_t to, std::int64_t count,
                        std::vector<Change>& changes, CallSite site) const {
  auto size = static_cast<std::int64_t>(recordSize_);
  std::vector<std::byte> old =
      readRecords(old_, from, static_cast<std::size_t>(count * size), site);
  std::vector<std::byte> now = readRecords(new_, to, static_cast<std::size_t>(count * size), site);
  for (std::int64_t index = 0; index < count; ++index) {
    auto at = static_cast<std::size_t>(index) * recordSize_;
    if (!same(std::span(old).subspan(at, recordSize_), std::span(now).subspan(at, recordSize_))) {
      changes.push_back({from + index * size, to + index * size});
    }
  }
}

bool LeftFiles::couldBeOldFile(const Directory& directory, const std::string& name, CallSite site) {
  std::string entry = matchEntry(directory.descriptor(), name, site);
  struct stat status;
  // A symbolic link is described itself, not its target, and so fails the test for a regular file
  // below.
  if (::fstatat(directory.descriptor(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, {directory.descriptor(), entry}, site);
  }
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && !isReadOnly(status);
}

// The base holding the names is built first, because both file views copy them. The two readers
// keep references to those views, so the descriptors filled in below reach them without further
// steps.
LeftFiles::LeftFiles(const Directory& directory, const std::string& oldName,
                     const std::string& newName, std::size_t recordSize, CallSite site)
    : LeftFilesState{.directory_ = directory.descriptor(),
                     .oldName_ = matchEntry(directory.descriptor(), oldName, site),
                     .newName_ = matchEntry(directory.descriptor(), newName, site),
                     .recordSize_ = recordSize},
      ExitCleanup(&LeftFiles::finish),
      oldFile_{-1, {directory_, oldName_}},
      newFileView_{-1, {directory_, newName_}},
      oldRecords_(oldFile_, recordSize),
      newRecords_(newFileView_, recordSize) {
  // Read-only, because takeLease takes no lease on a descriptor open for writing. O_NONBLOCK keeps
  // the open from hanging on a FIFO, which requireRegularFile then turns away.
  Descriptor old(::openat(directory_, oldName_.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old.isOpen()) failOnSystemError(errno, Operation::openByteAccess, oldFile_.subject, site);
  struct stat status;
  if (::fstatat(old.get(), "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, Operation::length, oldFile_.subject, site);
  }
  requireRegularFile(status, oldFile_.subject, site);
  oldIdentity_ = identityOf(status);
  old_ = LeasedFile(std::move(old));
  old_.takeLease(site);
  // Set only after the move into old_, which now owns the descriptor; the view merely borrows it.
  oldFile_.descriptor = old_.descriptor();
  newFile_ = directory.lockedFile(newName_, site);
  newIdentity_ = identityOfOpen(newFile_.get(), Operation::length, newFileView_.subject, site);
  newFileView_.descriptor = newFile_.get();
  oldCount_ = oldIdentity_.size / static_cast<std::int64_t>(recordSize);
  newCount_ = newIdentity_.size / static_cast<std::int64_t>(recordSize);
}

std::optional<std::int64_t> LeftFiles::readSize() const {
  char note[64];
  ssize_t length = ::fgetxattr(newFile_.get(), sourceNote, note, sizeof note - 1);
  // Covers a missing note, an empty one and one too long for the buffer; the byte held back above
  // leaves room for the terminator.
  if (length <= 0) return std::nullopt;
  note[length] = '\0';
  unsigned long long inode = 0;
  long long size = -1;
  // A different inode means that the note speaks of another file, and a size above the present one
  // cannot describe this file's contents.
  if (std::sscanf(note, "%llu %lld", &inode, &size) != 2 || inode != oldIdentity_.inode ||
      size < 0 || size > oldIdentity_.size) {
    return std::nullopt;
  }
  return size;
}

void LeftFiles::bringOver(Directory& directory, std::span<const Change> changes,
                          std::span<const std::int64_t> appends, RecordTest settled,
                          CallSite site) {
  // This run's opens of it for reading would keep the write lease from it.
  if (int error = closeChecked(newFile_)) {
    failOnSystemError(error, Operation::close, newFileView_.subject, site);
  }
  // The lease in bringOver needs this to be the only open of the file, so each descriptor is
  // closed before the next is opened: reading, writing, then reading again.
  Descriptor writable = directory.relockedFile(newName_, true, site);
  const RecordFile file{writable.get(), newFileView_.subject};
  if (!quilldex::bringOver(oldFile_, file, recordSize_, changes, appends, settled, leftFileWait,
                           site)) {
    failOnChangedFile(Operation::write, file.subject, site);
  }
  if (int error = closeChecked(writable)) {
    failOnSystemError(error, Operation::close, file.subject, site);
  }
  newFile_ = directory.relockedFile(newName_, false, site);
  // newRecords_ reads through this view, whose old descriptor is closed by now. newCount_ keeps
  // the count from construction, without the appends.
  newFileView_.descriptor = newFile_.get();
}

void LeftFiles::removeOld(CallSite site) {
  // Without a lease leaseIntact returns true, and the identity check in removeIfSame stands alone.
  if (!old_.leaseIntact(site)) old_.stepAside(Operation::remove, oldFile_.subject, site);
  removeIfSame(directory_, oldName_, oldIdentity_, site);
}

void LeftFiles::close(CallSite site) {
  if (int error = old_.close()) failOnSystemError(error, Operation::close, oldFile_.subject, site);
  if (int error = closeChecked(newFile_)) {
    failOnSystemError(error, Operation::close, newFileView_.subject, site);
  }
}

// Errors are dropped, since the run is already ending on one. Closing old_ also releases its
// lease, so a writer waiting in its open can go on.
void LeftFiles::cleanUp() noexcept {
  old_.close();
  closeChecked(newFile_);
}

}  // namespace quilldex
