#include "platform/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.hpp"
#include "platform/names.hpp"

namespace quilldex {
namespace {

constexpr char magic[16] = {'q', 'u', 'i', 'l', 'l', 'd', 'e', 'x',
                            ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
// Far above any journal a file of 2 GiB of records can need (1.6 MiB of bits).
constexpr std::int64_t largestJournal = std::int64_t{64} << 20;

enum Kind : std::uint32_t { created = 1, newFile, pass, placed, quiet, finished };

std::uint32_t checksumOf(std::span<const std::byte> bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = value & 1 ? 0xEDB88320 ^ (value >> 1) : value >> 1;
      entries[i] = value;
    }
    return entries;
  }();
  std::uint32_t value = 0xFFFFFFFF;
  for (std::byte byte : bytes) {
    value = table[(value ^ std::to_integer<std::uint32_t>(byte)) & 0xFF] ^ (value >> 8);
  }
  return ~value;
}

template <typename T>
void put(std::vector<std::byte>& bytes, T value) {
  const auto* raw = reinterpret_cast<const std::byte*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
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
  std::size_t left() const { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
};

void writeFully(int file, std::span<const std::byte> bytes, std::int64_t offset,
                const Subject& subject, CallSite site) {
  while (!bytes.empty()) {
    ssize_t stored = ::pwrite(file, bytes.data(), bytes.size(), offset);
    if (stored < 0 && errno == EINTR) continue;
    if (stored <= 0)
      failOnSystemError(stored == 0 ? ENOSPC : errno, Operation::write, subject, site);
    bytes = bytes.subspan(static_cast<std::size_t>(stored));
    offset += stored;
  }
}

}  // namespace

bool JournalFacts::isOld(const FileIdentity& file) const {
  return file.device == oldDevice && file.inode == oldInode;
}

bool JournalFacts::isNew(const FileIdentity& file) const {
  return newFileKnown && file.device == newDevice && file.inode == newInode;
}

std::int64_t JournalFacts::carriedTo(std::size_t recordSize) const {
  if (placed.empty()) return readSize;
  return placed.back().from + placed.back().count * static_cast<std::int64_t>(recordSize);
}

bool carriesQuietMark(const FileIdentity& file) {
  return file.modified[0] == quietMark && file.modified[1] == 0;
}

bool setQuietMark(int file) noexcept {
  const timespec times[2] = {{0, UTIME_OMIT}, {quietMark, 0}};
  return ::futimens(file, times) == 0;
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
  facts_.oldDevice = old.device;
  facts_.oldInode = old.inode;
  facts_.oldOwner = old.owner;
  facts_.readSize = old.size;
  std::vector<std::byte> head(reinterpret_cast<const std::byte*>(magic),
                              reinterpret_cast<const std::byte*>(magic) + sizeof magic);
  writeFully(file_.get(), head, 0, {directory_, name_}, site);
  end_ = sizeof magic;
  std::vector<std::byte> payload;
  put(payload, old.device);
  put(payload, old.inode);
  put(payload, static_cast<std::uint32_t>(old.owner));
  put(payload, old.size);
  append(created, payload, site);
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
                                                  const std::string& name, CallSite site) {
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
  // A file planted under the name by another user tells this run nothing.
  if (status.st_uid != ::geteuid())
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
  end_ = 0;
  if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0) return;
  end_ = sizeof magic;
  bool seenCreated = false;
  for (std::size_t at = sizeof magic;;) {
    Reader frame(std::span<const std::byte>(bytes).subspan(at));
    std::uint32_t kind = 0;
    std::uint32_t length = 0;
    if (!frame.take(kind) || !frame.take(length) || frame.left() < length + 4ull) break;
    auto body = std::span<const std::byte>(bytes).subspan(at + 8, length);
    std::uint32_t stored = 0;
    std::memcpy(&stored, bytes.data() + at + 8 + length, sizeof stored);
    if (stored != checksumOf(std::span<const std::byte>(bytes).subspan(at, 8 + length))) break;
    // Every later entry describes the run that the first one names.
    if (!seenCreated && kind != created) break;
    Reader payload(body);
    bool whole = true;
    switch (kind) {
      case created:
        whole = payload.take(facts_.oldDevice) && payload.take(facts_.oldInode) &&
                payload.take(facts_.oldOwner) && payload.take(facts_.readSize);
        seenCreated = whole;
        break;
      case newFile:
        whole = payload.take(facts_.newDevice) && payload.take(facts_.newInode);
        facts_.newFileKnown = whole;
        break;
      case pass: {
        std::uint64_t words = 0;
        whole = payload.take(facts_.kept.count) && payload.take(words) &&
                payload.left() == words * sizeof(std::uint64_t);
        if (!whole) break;
        facts_.kept.bits.resize(words);
        for (std::uint64_t& word : facts_.kept.bits) payload.take(word);
        facts_.passRecorded = true;
        break;
      }
      case placed: {
        PlacedRecords records{};
        whole =
            payload.take(records.from) && payload.take(records.to) && payload.take(records.count);
        if (whole) facts_.placed.push_back(records);
        break;
      }
      case quiet: {
        std::int64_t size = 0;
        whole = payload.take(size);
        if (whole) facts_.quietSize = size;
        break;
      }
      case finished: facts_.finished = true; break;
      default: whole = false;
    }
    if (!whole) break;
    at += 8 + length + 4;
    end_ = static_cast<std::int64_t>(at);
  }
  if (!seenCreated) end_ = 0;
  // A torn tail would hide every entry written after it.
  if (end_ < identity_.size && ::ftruncate(file_.get(), end_) != 0) {
    failOnSystemError(errno, Operation::write, subject, site);
  }
}

bool RunJournal::wellFormed() const { return end_ > 0; }

void RunJournal::append(std::uint32_t kind, const std::vector<std::byte>& payload, CallSite site) {
  std::vector<std::byte> frame;
  frame.reserve(payload.size() + 12);
  put(frame, kind);
  put(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  put(frame, checksumOf(frame));
  writeFully(file_.get(), frame, end_, {directory_, name_}, site);
  end_ += static_cast<std::int64_t>(frame.size());
}

void RunJournal::noteNewFile(const FileIdentity& file, CallSite site) {
  std::vector<std::byte> payload;
  put(payload, file.device);
  put(payload, file.inode);
  append(newFile, payload, site);
  facts_.newFileKnown = true;
  facts_.newDevice = file.device;
  facts_.newInode = file.inode;
}

void RunJournal::notePass(KeptRecords kept, CallSite site) {
  std::vector<std::byte> payload;
  payload.reserve(16 + kept.bits.size() * sizeof(std::uint64_t));
  put(payload, kept.count);
  put(payload, static_cast<std::uint64_t>(kept.bits.size()));
  for (std::uint64_t word : kept.bits) put(payload, word);
  append(pass, payload, site);
  facts_.kept = std::move(kept);
  facts_.passRecorded = true;
  sync(site);
  // A new file's entry is durable only with its directory's.
  syncDirectory(directory_, directoryReadable_, file_.get(), site);
}

void RunJournal::notePlaced(const PlacedRecords& records, CallSite site) {
  std::vector<std::byte> payload;
  put(payload, records.from);
  put(payload, records.to);
  put(payload, records.count);
  append(placed, payload, site);
  facts_.placed.push_back(records);
}

void RunJournal::noteQuiet(std::int64_t oldSize, CallSite site) {
  std::vector<std::byte> payload;
  put(payload, oldSize);
  append(quiet, payload, site);
  facts_.quietSize = oldSize;
}

void RunJournal::noteFinished(CallSite site) {
  append(finished, {}, site);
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
