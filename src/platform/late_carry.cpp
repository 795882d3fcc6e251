#include "platform/late_carry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// The record `old` carried to where `now` is, and perhaps marked since in
// either file: a mark changes only the destination, a record's last two bytes.
// Another record of the host's, posted where a stopped carry meant to put
// `old`, is not, marked or not.
bool carriedAs(std::span<const std::byte> old, std::span<const std::byte> now, RecordTest settled) {
  return std::equal(old.begin(), old.end() - 2, now.begin()) &&
         (same(old, now) || settled(old) || settled(now));
}

// A record of the new file that holds, from some byte on, nothing but zeros,
// and `old`'s bytes before it: what a carry's write leaves where a power cut
// kept its size but not all of its data.
bool neverWritten(std::span<const std::byte> old, std::span<const std::byte> now) {
  auto zeros = std::ranges::find_if(now.rbegin(), now.rend(),
                                    [](std::byte byte) { return byte != std::byte{0}; });
  auto written = static_cast<std::size_t>(now.rend() - zeros);
  return written < now.size() && std::equal(now.begin(), now.begin() + written, old.begin());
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
                                      std::chrono::milliseconds most, RunJournal& journal,
                                      CallSite site) {
  ExclusiveLease alone(replacement.descriptor);
  if (!alone.await(most, replacement.subject, site)) return std::nullopt;
  for (const Change& change : changes) {
    std::vector<std::byte> was = readRecords(old, change.from, recordSize, site);
    std::vector<std::byte> now = readRecords(replacement, change.to, recordSize, site);
    // Read again now that nobody else has the new file open: the host may have
    // marked the record there meanwhile, and a mark is never undone.
    if (same(was, now) || settled(now)) continue;
    // A record whose text changes no longer has the sum the journal holds for
    // it: its new one is durable before the write, so that the next run still
    // knows the file as this run's whatever a stop leaves of the write.
    std::uint64_t before = recordSum(now, change.to), after = recordSum(was, change.to);
    if (before != after) journal.noteRewritten({change.to, before, after}, site);
    writeFully(replacement, was, change.to, site);
  }
  // After what the host has posted into the new file meanwhile.
  std::int64_t end = sizeOf(replacement, site);
  std::vector<std::byte> block;
  for (std::int64_t from : appends) {
    std::vector<std::byte> one = readRecords(old, from, recordSize, site);
    block.insert(block.end(), one.begin(), one.end());
  }
  // Durable before their bytes: a stop between the two leaves an entry whose
  // records the next run finds missing and carries, never records that no
  // entry names, which it would carry a second time.
  if (!appends.empty()) {
    journal.notePlaced({appends.front(), end, static_cast<std::int64_t>(appends.size())}, site);
  }
  const std::size_t perWrite = blockSize / recordSize * recordSize;
  for (std::size_t at = 0; at < block.size(); at += perWrite) {
    std::size_t length = std::min(perWrite, block.size() - at);
    writeFully(replacement, std::span(block).subspan(at, length),
               end + static_cast<std::int64_t>(at), site);
  }
  return end;
}

bool removeWhileLeased(LeasedFile& file, const Subject& name, const FileIdentity& identity,
                       unsigned seen, CallSite site) {
  removeIfSame(name.directory, std::string(name.name), identity, site);
  if (file.releaseQuiet(seen)) return true;
  noteOldFileUnnamed(name);
  return false;
}

LateCarry::LateCarry(RecordFile old, RecordFile replacement, std::size_t recordSize,
                     RunJournal& journal, RecordTest settled)
    : old_(old), new_(replacement), recordSize_(recordSize), journal_(journal), settled_(settled) {}

std::optional<std::int64_t> LateCarry::carry(CallSite site) {
  const JournalFacts& facts = journal_.facts();
  const auto size = static_cast<std::int64_t>(recordSize_);
  std::int64_t now = sizeOf(old_, site);
  // Records the pass read are gone: no later state of them to carry.
  if (now < facts.readSize) failOnChangedFile(Operation::read, old_.subject, site);
  std::vector<Change> changes = listChanges(site);
  const std::int64_t carriedTo = facts.carriedTo(recordSize_);
  std::int64_t appended = now > carriedTo ? (now - carriedTo) / size : 0;
  if (changes.empty() && appended == 0) return 0;
  std::vector<std::int64_t> appends;
  for (std::int64_t index = 0; index < appended; ++index) {
    appends.push_back(carriedTo + index * size);
  }
  std::optional<std::int64_t> end = quilldex::bringOver(old_, new_, recordSize_, changes, appends,
                                                        settled_, writerWait, journal_, site);
  if (!end) return std::nullopt;
  if (::fsync(new_.descriptor) != 0) failOnSystemError(errno, Operation::sync, new_.subject, site);
  if (appended > 0) journal_.noteCarried(site);
  return static_cast<std::int64_t>(changes.size()) + appended;
}

void LateCarry::repairPlaced(CallSite site) {
  const auto size = static_cast<std::int64_t>(recordSize_);
  // Nobody else may have the file open meanwhile: a post under way is no
  // partial record to cut.
  ExclusiveLease alone(new_.descriptor);
  if (!alone.await(writerWait, new_.subject, site))
    failOnChangedFile(Operation::write, new_.subject, site);
  // A partial record at the end is no record: a power cut kept only the pages
  // of a write that it had written back. Off the grid, later posts would be too.
  std::int64_t newSize = sizeOf(new_, site);
  if (newSize % size != 0) {
    newSize -= newSize % size;
    if (::ftruncate(new_.descriptor, newSize) != 0) {
      failOnSystemError(errno, Operation::write, new_.subject, site);
    }
  }
  std::vector<std::int64_t> rewritten;
  for (const RewrittenRecord& record : journal_.facts().rewritten)
    rewritten.push_back(record.offset);
  std::ranges::sort(rewritten);
  std::vector<PlacedRecords> found;
  // Each entry on its own: a later run's entries follow one whose records a
  // stop cut short.
  for (const PlacedRecords& records : journal_.facts().placed) {
    std::int64_t there = std::clamp<std::int64_t>((newSize - records.to) / size, 0, records.count);
    std::int64_t held = 0;
    if (there > 0) {
      auto length = static_cast<std::size_t>(there) * recordSize_;
      std::vector<std::byte> old = readRecords(old_, records.from, length, site);
      std::vector<std::byte> now = readRecords(new_, records.to, length, site);
      for (std::size_t at = 0; at < length; at += recordSize_, ++held) {
        auto one = std::span<const std::byte>(old).subspan(at, recordSize_);
        auto other = std::span<const std::byte>(now).subspan(at, recordSize_);
        std::int64_t offset = records.to + static_cast<std::int64_t>(at);
        // Rewritten in place since: this run's, in whatever state a stop left it.
        if (carriedAs(one, other, settled_) || std::ranges::binary_search(rewritten, offset)) {
          continue;
        }
        // Never written, or written in part: a size that persisted without its
        // data, or the pages of a write that a power cut did not all keep.
        if (!neverWritten(one, other)) break;
        writeFully(new_, one, offset, site);
      }
    }
    if (held > 0) found.push_back({records.from, records.to, held});
  }
  journal_.keepPlaced(std::move(found));
}

std::vector<Change> LateCarry::listChanges(CallSite site) const {
  const JournalFacts& facts = journal_.facts();
  std::vector<Change> changes;
  auto size = static_cast<std::int64_t>(recordSize_);
  ForwardRecords replacement(new_, recordSize_);
  std::int64_t records = facts.readSize / size;
  std::int64_t perBlock = static_cast<std::int64_t>(blockSize / recordSize_);
  std::int64_t rank = 0;
  for (std::int64_t first = 0; first < records && rank < facts.kept.count; first += perBlock) {
    std::int64_t count = std::min(perBlock, records - first);
    std::vector<std::byte> block = readRecords(old_, first * size, count * recordSize_, site);
    for (std::int64_t index = first; index < first + count; ++index) {
      if (!facts.kept.kept(index)) continue;
      auto record = std::span<const std::byte>(block).subspan(
          static_cast<std::size_t>(index - first) * recordSize_, recordSize_);
      if (!same(record, replacement.at(rank, site))) changes.push_back({index * size, rank * size});
      ++rank;
    }
    ::posix_fadvise(old_.descriptor, first * size, count * size, POSIX_FADV_DONTNEED);
  }
  for (const PlacedRecords& placed : facts.placed) {
    compare(placed.from, placed.to, placed.count, changes, site);
  }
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

LeftFiles::LeftFiles(const Directory& directory, const std::string& oldName,
                     const std::string& newName, const RunJournal& journal, std::size_t recordSize,
                     CallSite site)
    : LeftFilesState{.directory_ = directory.descriptor(),
                     .oldName_ = matchEntry(directory.descriptor(), oldName, site),
                     .newName_ = matchEntry(directory.descriptor(), newName, site),
                     .recordSize_ = recordSize},
      ExitCleanup(&LeftFiles::finish) {
  const Subject subject{directory_, oldName_};
  Descriptor old(openPastLeases(directory_, oldName_,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, site));
  if (!old.isOpen()) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  old_ = LeasedFile(std::move(old));
  old_.takeLease(writerWait, site);
  // Under the lease, so that no write falls between the look and the lease.
  struct stat status;
  if (::fstatat(old_.descriptor(), "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, Operation::length, subject, site);
  }
  requireRegularFile(status, subject, site);
  oldIdentity_ = identityOfOpen(old_.descriptor(), status);
  // Put there since the look by name.
  if (!journal.facts().isOld(oldIdentity_))
    failOnChangedFile(Operation::openByteAccess, subject, site);
}

std::int64_t LeftFiles::carry(Directory& directory, RunJournal& journal, RecordTest settled,
                              CallSite site) {
  const Subject oldFile{directory_, oldName_};
  // The run's own opens for reading would keep the write lease from it.
  writable_ = directory.relockedFile(newName_, true, site);
  LateCarry late({old_.descriptor(), oldFile}, {writable_.get(), {directory_, newName_}},
                 recordSize_, journal, settled);
  late.repairPlaced(site);
  std::int64_t carried = 0;
  bool named = true;
  for (int round = 1;; ++round) {
    if (!old_.awaitNoWriter(named ? writerWait : unnamedWriterWait, oldFile, site)) {
      if (!named) failOnSystemError(unnamedWriter, Operation::lease, oldFile, site);
      old_.stepAsideForWriter(oldFile, site);
    }
    unsigned seen = old_.breaks();
    FileIdentity before = identityOfOpen(old_.descriptor(), Operation::read, oldFile, site);
    std::optional<std::int64_t> written = late.carry(site);
    // Nothing is written yet: another program keeps SHORTMSG.DAT open.
    if (!written) failOnChangedFile(Operation::write, {directory_, newName_}, site);
    carried += *written;
    if (carried > 0) noteEarlierRunCarried();
    // Removed only after a round that found no writer and nothing new, while
    // a writer's open would still wait: a writer that found the name just
    // before it went is carried through the descriptor.
    old_.holdLease();
    FileIdentity after = identityOfOpen(old_.descriptor(), Operation::read, oldFile, site);
    if (old_.leaseHeldSince(seen) && !after.writtenSince(before)) {
      bool quiet = named ? removeWhileLeased(old_, oldFile, oldIdentity_, seen, site)
                         : old_.releaseQuiet(seen);
      named = false;
      if (quiet) break;
      continue;
    }
    old_.releaseQuiet(seen);
    // Someone keeps writing to a file that no one has known by its name since
    // the last run: it waits for the next run.
    if (named && round >= mostCarryRounds) failOnChangedFile(Operation::lease, oldFile, site);
  }
  if (int error = closeChecked(writable_)) {
    failOnSystemError(error, Operation::close, {directory_, newName_}, site);
  }
  Descriptor reading = directory.relockedFile(newName_, false, site);
  return carried;
}

void LeftFiles::removeOld(CallSite site) {
  removeIfSame(directory_, oldName_, oldIdentity_, site);
  if (int error = old_.close()) {
    failOnSystemError(error, Operation::close, {directory_, oldName_}, site);
  }
}

void LeftFiles::cleanUp() noexcept {
  old_.close();
  closeChecked(writable_);
}

}  // namespace quilldex
