#include "platform/record_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.hpp"
#include "platform/names.hpp"

namespace quilldex {
namespace {

// No page-cache folio is larger on x86-64, and each lies within one such aligned span.
constexpr std::int64_t folioSpan = std::int64_t{2} << 20;

}  // namespace

RecordReader::RecordReader(const Directory& directory, const std::string& name,
                           std::size_t recordSize, CallSite site)
    : RecordReaderState{.directory_ = directory.descriptor(),
                        .name_ = matchEntry(directory.descriptor(), name, site),
                        .recordSize_ = recordSize},
      ExitCleanup(&RecordReader::finish) {
  file_ = LeasedFile(directory.lockedFile(name_, site));
  file_.takeLease(writerWait, site);
  // Under the lease, so that no write falls between the look and the lease.
  identity_ = identityOfOpen(file_.descriptor(), Operation::length, {directory_, name_}, site);
  // The lock made it where it was missing.
  created_ = directory.createdFile() == name_;
  recordCount_ = identity_.size / static_cast<std::int64_t>(recordSize_);
  ::posix_fadvise(file_.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool RecordReader::readRecord(std::span<std::byte> record, CallSite site) {
  if (recordsRead_ == recordCount_) return false;
  std::int64_t position = recordsRead_ * static_cast<std::int64_t>(recordSize_);
  if (static_cast<std::int64_t>(recordSize_) > lastPosition - position) {
    failOnSystemError(pastLastPosition, Operation::read, {directory_, name_}, site);
  }
  if (next_ + recordSize_ > bufferLength_) {
    // The pages behind the cursor are worthless once the new file replaces
    // this one, and keeping them would double what the pack holds in the cache.
    // Only folios wholly inside a range are given back, and pages read from the
    // disk come in large ones: ranges that met inside a folio would keep it.
    std::int64_t consumed = bufferOffset_ + static_cast<std::int64_t>(bufferLength_);
    std::int64_t behind = consumed / folioSpan * folioSpan;
    if (behind > droppedTo_) {
      ::posix_fadvise(file_.descriptor(), droppedTo_, behind - droppedTo_, POSIX_FADV_DONTNEED);
      droppedTo_ = behind;
    }
    // A writer goes on at once, and what it writes is carried after the pass.
    stopIfRequested({directory_, name_});
    if (buffer_.empty()) buffer_.resize(blockSize / recordSize_ * recordSize_);
    std::int64_t left = (recordCount_ - recordsRead_) * static_cast<std::int64_t>(recordSize_);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
    ssize_t got = readFully(file_.descriptor(), std::span(buffer_).first(want), position);
    if (got < 0) failOnSystemError(errno, Operation::read, {directory_, name_}, site);
    // Shorter than when it was opened.
    if (static_cast<std::size_t>(got) < want) {
      failOnChangedFile(Operation::read, {directory_, name_}, site);
    }
    bufferOffset_ = position;
    bufferLength_ = want;
    next_ = 0;
  }
  std::memcpy(record.data(), buffer_.data() + next_, recordSize_);
  next_ += recordSize_;
  ++recordsRead_;
  return true;
}

bool RecordReader::keepLast(bool kept) {
  if (!kept) return false;
  if (kept_.bits.empty()) kept_.bits.resize(static_cast<std::size_t>((recordCount_ + 63) / 64));
  std::int64_t index = recordsRead_ - 1;
  kept_.bits[static_cast<std::size_t>(index / 64)] |= std::uint64_t{1} << (index % 64);
  ++kept_.count;
  return true;
}

KeptRecords RecordReader::takeKept() { return std::exchange(kept_, {}); }

void RecordReader::close(CallSite site) {
  if (int error = file_.close()) {
    failOnSystemError(error, Operation::close, {directory_, name_}, site);
  }
}

void RecordReader::cleanUp() noexcept { file_.close(); }

}  // namespace quilldex
