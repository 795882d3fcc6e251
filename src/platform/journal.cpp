#include "platform/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.hpp"
#include "platform/names.hpp"
#include "platform/owner.hpp"

namespace quilldex {
namespace {

constexpr char magic[16] = {'q', 'u', 'i', 'l', 'l', 'd', 'e', 'x',
                            ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
// Far above any journal a file of 2 GiB of records can need (1.7 MiB of bits
// and sums).
constexpr std::int64_t largestJournal = std::int64_t{64} << 20;

enum Kind : std::uint32_t {
  created = 1,  // the first entry of the release before births and sums
  newFile,
  pass,
  placed,
  quiet,  // that release's last look
  finished,
  opened,
  rewritten,
  carried,  // the records of the last placed entry are written and synced
};

// Device, inode, birth, generation, flags, owner.
constexpr std::size_t identityBytes = 40;
constexpr std::uint32_t bornFlag = 1, generationFlag = 2;
constexpr std::size_t frameBytes = 12;  // kind, length, checksum
// A journal no longer than its first entry may have been torn as it was made.
constexpr std::int64_t headBytes = sizeof magic + frameBytes + identityBytes + 8;

// CRC-32 of zlib, the one the release before wrote: its journals are read too.
std::uint32_t checksumOf(std::uint32_t value, std::span<const std::byte> bytes) {
  // zlib takes no bytes at a null address for a request of its initial value.
  if (bytes.empty()) return value;
  return static_cast<std::uint32_t>(::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

template <typename T>
void put(std::vector<std::byte>& bytes, T value) {
  const auto* raw = reinterpret_cast<const std::byte*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// An entry's payload of plain values, in order.
template <typename... T>
std::vector<std::byte> payloadOf(const T&... values) {
  std::vector<std::byte> bytes;
  (put(bytes, values), ...);
  return bytes;
}

template <typename T>
std::span<const std::byte> bytesOf(const std::vector<T>& values) {
  return std::as_bytes(std::span(values));
}

void putIdentity(std::vector<std::byte>& bytes, const FileIdentity& file) {
  put(bytes, file.device);
  put(bytes, file.inode);
  put(bytes, file.born[0]);
  put(bytes, static_cast<std::uint32_t>(file.born[1]));
  put(bytes, file.generation);
  put(bytes, (file.bornKnown ? bornFlag : 0) | (file.generationKnown ? generationFlag : 0));
  put(bytes, static_cast<std::uint32_t>(file.owner));
}

// Reads what `put` wrote; false past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  template <typename T>
  bool take(T& value) {
    if (bytes_.size() < sizeof value) return false;
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_ = bytes_.subspan(sizeof value);
    return true;
  }
  template <typename T>
  bool takeAll(std::vector<T>& values, std::uint64_t count) {
    if (bytes_.size() / sizeof(T) < count) return false;
    values.resize(static_cast<std::size_t>(count));
    if (values.empty()) return true;
    std::memcpy(values.data(), bytes_.data(), values.size() * sizeof(T));
    bytes_ = bytes_.subspan(values.size() * sizeof(T));
    return true;
  }
  bool takeIdentity(FileIdentity& file) {
    std::uint32_t nanoseconds = 0, flags = 0, owner = 0;
    bool whole = take(file.device) && take(file.inode) && take(file.born[0]) && take(nanoseconds) &&
                 take(file.generation) && take(flags) && take(owner);
    file.born[1] = nanoseconds;
    file.bornKnown = (flags & bornFlag) != 0;
    file.generationKnown = (flags & generationFlag) != 0;
    file.owner = owner;
    return whole;
  }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
};

// One entry as read: its kind and payload, where its checksum holds.
struct Frame {
  std::uint32_t kind = 0;
  std::span<const std::byte> payload{};
  std::size_t length = 0;  // of the whole frame
};

std::optional<Frame> frameAt(std::span<const std::byte> bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < frameBytes) return std::nullopt;
  Reader header(bytes.subspan(at));
  std::uint32_t kind = 0, length = 0, stored = 0;
  header.take(kind);
  header.take(length);
  if (header.left() < length + std::size_t{4}) return std::nullopt;
  std::memcpy(&stored, bytes.data() + at + 8 + length, sizeof stored);
  if (stored != checksumOf(0, bytes.subspan(at, 8 + length))) return std::nullopt;
  return Frame{kind, bytes.subspan(at + 8, length), frameBytes + length};
}

// True where a whole frame follows the one at `at`, as its length field
// places it: that one is damaged, not torn.
bool wholeFrameAfter(std::span<const std::byte> bytes, std::size_t at) {
  if (bytes.size() - at < 8) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + at + 4, sizeof length);
  return frameAt(bytes, at + frameBytes + length).has_value();
}

void writeFully(int file, std::span<iovec> parts, std::int64_t offset, const Subject& subject,
                CallSite site) {
  while (!parts.empty()) {
    ssize_t stored = ::pwritev(file, parts.data(), static_cast<int>(parts.size()), offset);
    if (stored < 0 && errno == EINTR) continue;
    if (stored <= 0)
      failOnSystemError(stored == 0 ? ENOSPC : errno, Operation::write, subject, site);
    offset += stored;
    auto done = static_cast<std::size_t>(stored);
    while (!parts.empty() && done >= parts.front().iov_len) {
      done -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + done;
      parts.front().iov_len -= done;
    }
  }
}

bool bornLater(const JournalFacts& facts, const FileIdentity& file) {
  if (!facts.bornBy || !file.bornKnown) return false;
  const auto& by = *facts.bornBy;
  return file.born[0] > by[0] || (file.born[0] == by[0] && file.born[1] > by[1]);
}

}  // namespace

bool JournalFacts::isOld(const FileIdentity& file) const {
  return sameFile(old, file) && file.owner == old.owner && !bornLater(*this, file);
}

bool JournalFacts::isNew(const FileIdentity& file) const {
  return newFileKnown && sameFile(replacement, file) && !bornLater(*this, file);
}

std::int64_t JournalFacts::carriedTo(std::size_t recordSize) const {
  if (placed.empty()) return readSize;
  return placed.back().from + placed.back().count * static_cast<std::int64_t>(recordSize);
}

bool carriesQuietMark(const FileIdentity& file) {
  return file.modified[0] == quietMark && file.modified[1] == 0;
}

RunJournal::RunJournal(const Directory& directory, const std::string& name, const FileIdentity& old,
                       CallSite site)
    : RunJournalState{.directory_ = directory.descriptor(),
                      .directoryReadable_ = directory.readable(),
                      .name_ = matchEntry(directory.descriptor(), name, site)},
      ExitCleanup(&RunJournal::finish) {
  int descriptor =
      ::openat(directory_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    int error = errno;
    std::string taken = std::exchange(name_, {});  // not this run's
    failOnSystemError(error, Operation::createMissing, {directory_, taken}, site);
  }
  file_ = Descriptor(descriptor);
  struct stat status;
  if (::fstatat(descriptor, "", &status, AT_EMPTY_PATH) != 0) {
    // Not yet known as this run's by its identity, but made by it a moment ago.
    int error = errno;
    ::unlinkat(directory_, name_.c_str(), 0);
    std::string made = std::exchange(name_, {});
    failOnSystemError(error, Operation::createMissing, {directory_, made}, site);
  }
  identity_ = identityOf(status);
  // As open to the board's group and others as the file it is about: it holds
  // no message, and a run of another user who may pack the board finishes it.
  // A hint, whose failure leaves it the run's user's alone.
  if (old.owner != identity_.owner &&
      ::fchown(descriptor, static_cast<uid_t>(-1), old.group) != 0) {
  }
  if (::fchmod(descriptor, 0600 | (old.mode & 0066)) != 0) {
  }
  facts_.old = old;
  facts_.readSize = old.size;
  std::vector<std::byte> payload;
  putIdentity(payload, old);
  put(payload, old.size);
  std::vector<std::byte> head(reinterpret_cast<const std::byte*>(magic),
                              reinterpret_cast<const std::byte*>(magic) + sizeof magic);
  iovec first{head.data(), head.size()};
  writeFully(file_.get(), std::span(&first, 1), 0, {directory_, name_}, site);
  end_ = sizeof magic;
  append(opened, payload, site);
  // Its first entry and its entry in the directory durable before the work
  // file's can exist.
  sync(site);
  syncDirectory(directory_, directoryReadable_, file_.get(), site);
}

RunJournal::RunJournal(const Directory& directory, std::string name, Descriptor file,
                       const FileIdentity& identity, CallSite site)
    : RunJournalState{.directory_ = directory.descriptor(),
                      .directoryReadable_ = directory.readable(),
                      .name_ = std::move(name),
                      .file_ = std::move(file),
                      .identity_ = identity,
                      .keep_ = true},
      ExitCleanup(&RunJournal::finish) {
  read(site);
}

std::optional<RunJournal> RunJournal::openEarlier(const Directory& directory,
                                                  const std::string& name,
                                                  const FileIdentity& board, CallSite site) {
  std::string entry = matchEntry(directory.descriptor(), name, site);
  const Subject subject{directory.descriptor(), entry};
  Descriptor file(openPastLeases(directory.descriptor(), entry,
                                 O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, site));
  if (!file.isOpen() && errno == ENOENT) return std::nullopt;
  if (!file.isOpen()) failOnSystemError(errno, Operation::openByteAccess, subject, site);
  struct stat status;
  if (::fstatat(file.get(), "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, Operation::openByteAccess, subject, site);
  }
  requireRegularFile(status, subject, site);
  // A file planted under the name by someone who may not write the board's
  // file, and so could not have packed it, tells this run nothing.
  if (status.st_uid != currentUserId() && !mayWrite(status.st_uid, board))
    failOnSystemError(notOwnJournal, Operation::read, subject, site);
  return RunJournal(directory, std::move(entry), std::move(file), identityOf(status), site);
}

void RunJournal::read(CallSite site) {
  const Subject subject{directory_, name_};
  if (identity_.size > largestJournal)
    failOnSystemError(notOwnJournal, Operation::read, subject, site);
  std::vector<std::byte> bytes(static_cast<std::size_t>(identity_.size));
  ssize_t got = readFully(file_.get(), bytes, 0);
  if (got < 0) failOnSystemError(errno, Operation::read, subject, site);
  bytes.resize(static_cast<std::size_t>(got));
  const auto size = static_cast<std::int64_t>(bytes.size());
  end_ = 0;
  if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0) {
    if (size > headBytes) damage_ = 0;
    return;
  }
  std::size_t at = sizeof magic;
  bool first = true;
  for (;;) {
    std::optional<Frame> frame = frameAt(bytes, at);
    bool whole = frame.has_value();
    if (whole) {
      Reader payload(frame->payload);
      switch (frame->kind) {
        case created:
          facts_.legacy = true;
          facts_.bornBy = {identity_.modified[0], identity_.modified[1]};
          whole = first && payload.take(facts_.old.device) && payload.take(facts_.old.inode) &&
                  payload.take(facts_.old.owner) && payload.take(facts_.readSize);
          break;
        case opened:
          whole = first && payload.takeIdentity(facts_.old) && payload.take(facts_.readSize);
          break;
        case newFile:
          whole = !first && !facts_.newFileKnown &&
                  (facts_.legacy ? payload.take(facts_.replacement.device) &&
                                       payload.take(facts_.replacement.inode)
                                 : payload.takeIdentity(facts_.replacement));
          facts_.newFileKnown = whole;
          break;
        case pass: {
          std::uint64_t words = 0, chunks = 0;
          whole = facts_.newFileKnown && !facts_.passRecorded && payload.take(facts_.kept.count) &&
                  payload.take(words) && payload.takeAll(facts_.kept.bits, words);
          if (whole && !facts_.legacy) {
            whole = payload.take(facts_.content.records) && payload.take(chunks) &&
                    payload.takeAll(facts_.content.chunks, chunks);
          }
          facts_.passRecorded = whole;
          break;
        }
        case placed: {
          PlacedRecords records{};
          whole = facts_.passRecorded && payload.take(records.from) && payload.take(records.to) &&
                  payload.take(records.count);
          if (whole) facts_.placed.push_back(records);
          break;
        }
        case rewritten: {
          RewrittenRecord record{};
          whole = facts_.passRecorded && payload.take(record.offset) &&
                  payload.take(record.before) && payload.take(record.after);
          if (whole) facts_.rewritten.push_back(record);
          break;
        }
        case carried: whole = !facts_.placed.empty(); break;
        case quiet: {
          std::int64_t quietSize = 0;
          whole = facts_.legacy && facts_.passRecorded && payload.take(quietSize);
          if (whole) facts_.quietSize = quietSize;
          break;
        }
        case finished: {
          // The reason, which the release before did not write.
          std::uint32_t reason = 0;
          payload.take(reason);
          whole = facts_.passRecorded && !facts_.finished;
          facts_.finished = whole;
          break;
        }
        default: whole = false;
      }
      whole = whole && payload.left() == 0;
    }
    if (!whole) {
      if (at == bytes.size()) break;
      // Every entry but the last was synced before the next was written: one
      // that is followed by a whole entry did not tear, nor did a first entry
      // with more after it than the head a run writes first.
      if (first) {
        if (size > headBytes) damage_ = static_cast<std::int64_t>(at);
      } else if (frame || wholeFrameAfter(bytes, at)) {
        damage_ = static_cast<std::int64_t>(at);
      }
      break;
    }
    first = false;
    at += frame->length;
    end_ = static_cast<std::int64_t>(at);
  }
  if (first) end_ = 0;
  // A torn tail would hide every entry written after it; damage is left as it is.
  if (damage_ < 0 && end_ > 0 && end_ < size && ::ftruncate(file_.get(), end_) != 0) {
    failOnSystemError(errno, Operation::write, subject, site);
  }
}

bool RunJournal::wellFormed() const { return end_ > 0 && damage_ < 0; }

void RunJournal::append(std::uint32_t kind, std::span<const std::span<const std::byte>> parts,
                        CallSite site) {
  std::size_t length = 0;
  for (std::span<const std::byte> part : parts) length += part.size();
  std::array<std::uint32_t, 2> header{kind, static_cast<std::uint32_t>(length)};
  std::uint32_t sum = checksumOf(0, std::as_bytes(std::span(header)));
  std::vector<iovec> pieces{{header.data(), sizeof header}};
  for (std::span<const std::byte> part : parts) {
    sum = checksumOf(sum, part);
    pieces.push_back({const_cast<std::byte*>(part.data()), part.size()});
  }
  pieces.push_back({&sum, sizeof sum});
  writeFully(file_.get(), pieces, end_, {directory_, name_}, site);
  end_ += static_cast<std::int64_t>(frameBytes + length);
}

void RunJournal::append(std::uint32_t kind, std::span<const std::byte> payload, CallSite site) {
  const std::span<const std::byte> parts[] = {payload};
  append(kind, parts, site);
}

void RunJournal::noteNewFile(const FileIdentity& file, CallSite site) {
  std::vector<std::byte> payload;
  putIdentity(payload, file);
  append(newFile, payload, site);
  sync(site);
  facts_.newFileKnown = true;
  facts_.replacement = file;
}

void RunJournal::notePass(KeptRecords kept, ContentSums content, CallSite site) {
  const std::vector<std::byte> counts =
      payloadOf(kept.count, static_cast<std::uint64_t>(kept.bits.size()));
  const std::vector<std::byte> sums =
      payloadOf(content.records, static_cast<std::uint64_t>(content.chunks.size()));
  const std::span<const std::byte> parts[] = {counts, bytesOf(kept.bits), sums,
                                              bytesOf(content.chunks)};
  append(pass, parts, site);
  facts_.kept = std::move(kept);
  facts_.content = std::move(content);
  facts_.passRecorded = true;
  sync(site);
  // A new file's entry is durable only with its directory's.
  syncDirectory(directory_, directoryReadable_, file_.get(), site);
}

void RunJournal::notePlaced(const PlacedRecords& records, CallSite site) {
  append(placed, payloadOf(records.from, records.to, records.count), site);
  sync(site);
  facts_.placed.push_back(records);
}

void RunJournal::noteRewritten(const RewrittenRecord& record, CallSite site) {
  append(rewritten, payloadOf(record.offset, record.before, record.after), site);
  sync(site);
  facts_.rewritten.push_back(record);
}

void RunJournal::noteCarried(CallSite site) {
  append(carried, std::span<const std::byte>{}, site);
  sync(site);
}

void RunJournal::noteFinished(LeftBecause reason, CallSite site) {
  append(finished, payloadOf(static_cast<std::uint32_t>(reason)), site);
  facts_.finished = true;
}

void RunJournal::sync(CallSite site) {
  if (::fsync(file_.get()) != 0)
    failOnSystemError(errno, Operation::sync, {directory_, name_}, site);
}

void RunJournal::remove(CallSite site) {
  if (name_.empty()) return;
  removeIfSame(directory_, std::exchange(name_, {}), identity_, site);
  if (int error = closeChecked(file_))
    failOnSystemError(error, Operation::close, {directory_, ""}, site);
}

void RunJournal::cleanUp() noexcept {
  if (!keep_ && !name_.empty()) {
    struct stat status;
    if (::fstatat(directory_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameInode(identityOf(status), identity_)) {
      ::unlinkat(directory_, name_.c_str(), 0);
    }
  }
  closeChecked(file_);
}

}  // namespace quilldex
