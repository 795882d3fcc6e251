#include "platform/name_trade.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/console.hpp"
#include "platform/directory.hpp"
#include "platform/errors.hpp"

namespace quilldex {
namespace {

// How long the old file keeps its lease after the trade, unless set: an open
// that looked the name up just before the trade becomes known to the run within
// a millisecond on a busy machine, and one that an on-access scanner holds
// reaches the file after the scanner's hold (50 ms is usual) and counts as a
// writer from the start of the hold.
constexpr std::chrono::milliseconds defaultLateWindow{200};
constexpr long longestLateWindow = 3'600'000;
// How long a late writer may keep the old file open for writing before the run
// gives up carrying its change: the host writes a record and closes.
constexpr std::chrono::milliseconds lateWriterWait{10'000};

// True when `name` still leads to the file that `old` describes, unchanged.
bool leadsTo(int directory, const std::string& name, const FileIdentity& old, CallSite site) {
  struct stat status;
  if (::fstatat(directory, name.c_str(), &status, 0) == 0) {
    return identityOf(status).sameFileUnchanged(old);
  }
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  failOnSystemError(errno, Operation::openByteAccess, {directory, name}, site);
}

int exchangeNames(int directory, const std::string& one, const std::string& other) {
  return ::renameat2(directory, one.c_str(), directory, other.c_str(), RENAME_EXCHANGE);
}

}  // namespace

std::chrono::milliseconds lateWindow() {
  const char* setting = std::getenv("QUILLDEX_LATE_MS");
  if (setting == nullptr || *setting == '\0') return defaultLateWindow;
  std::string_view text(setting);
  if (text.size() <= 7 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    long milliseconds = std::strtol(setting, nullptr, 10);
    if (milliseconds <= longestLateWindow) return std::chrono::milliseconds(milliseconds);
  }
  printDiagnostic("QUILLDEX_LATE_MS=" + showName(text) +
                      ": not a whole number of milliseconds from 0 to 3600000; 200 is used",
                  LinePriority::warning);
  return defaultLateWindow;
}

NameTrade::NameTrade(int directory, bool readable, OldFile old, NewFile replacement,
                     std::size_t recordSize, RecordTest settled)
    : directory_(directory),
      readable_(readable),
      old_(old),
      new_(replacement),
      recordSize_(recordSize),
      settled_(settled) {}

void NameTrade::requireBothUnchanged(CallSite site) {
  // A writer that comes to the old file from here on waits until it is settled.
  old_.file.holdLease();
  const Subject oldFile{directory_, old_.name};
  if (!old_.file.leaseIntact(site)) old_.file.stepAside(Operation::rename, oldFile, site);
  // Another run, or anyone, may have put another file under the work file's name.
  if (!workNameLeadsToNewFile(site)) {
    old_.file.stepAside(Operation::rename, {directory_, new_.name}, site);
  }
  // The host takes no lock: what it wrote without breaking a lease must not be
  // renamed away either.
  if (!leadsTo(directory_, old_.name, old_.identity, site)) {
    old_.file.stepAside(Operation::rename, oldFile, site);
  }
}

bool NameTrade::workNameLeadsToNewFile(CallSite site) const {
  struct stat status;
  if (::fstatat(directory_, new_.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return sameInode(identityOf(status), new_.identity);
  }
  if (errno != ENOENT) failOnSystemError(errno, Operation::rename, {directory_, new_.name}, site);
  return false;
}

void NameTrade::exchange(CallSite site) {
  const Subject subject{directory_, new_.name};
  if (exchangeNames(directory_, new_.name, old_.name) == 0) {
    traded_ = true;
    oldFileName_ = new_.name;
    return;
  }
  if (errno != EINVAL) failOnSystemError(errno, Operation::rename, subject, site);
  // No exchange on this file system: the new file replaces the old at once,
  // and the run watches the old file through its descriptor alone.
  if (::renameat(directory_, new_.name.c_str(), directory_, old_.name.c_str()) != 0) {
    failOnSystemError(errno, Operation::rename, subject, site);
  }
  new_.name.clear();
}

void NameTrade::watch(std::chrono::milliseconds window) {
  old_.file.letWritersThrough();
  sleepFor(window);
}

void NameTrade::settle(CallSite site) {
  const Subject oldFile{directory_, oldFileName_};
  LateCarry carry({old_.file.descriptor(), oldFile}, {new_.held, {directory_, old_.name}},
                  recordSize_, old_.identity.size, old_.kept, settled_);
  FileIdentity looked = old_.identity;
  unsigned carried = 0;
  bool synced = false;
  for (;;) {
    if (!old_.file.awaitNoWriter(lateWriterWait, oldFile, site)) {
      failOnChangedFile(Operation::lease, oldFile, site);
    }
    unsigned seen = old_.file.breaks();
    if (writtenSince(looked, site) || seen != carried) {
      carry.carry(site);
      carried = seen;
    }
    if (!synced) {
      if (traded_) removeOldFile(site);
      syncDirectory(site);
      synced = true;
    }
    // A break up to the release, even after the removal, is carried too.
    if (old_.file.releaseQuiet(seen) && !writtenSince(looked, site)) return;
  }
}

// Size and modification time: the change time moves with the trade itself.
bool NameTrade::writtenSince(FileIdentity& looked, CallSite site) const {
  const int old = old_.file.descriptor();
  FileIdentity now = identityOfOpen(old, Operation::read, {old, ""}, site);
  bool written =
      now.size != looked.size || !std::equal(looked.modified, looked.modified + 2, now.modified);
  looked = now;
  return written;
}

void NameTrade::removeOldFile(CallSite site) {
  removeIfSame(directory_, std::exchange(new_.name, {}), old_.identity, site);
}

void NameTrade::finish(CallSite site) {
  dropSourceNote(new_.held);
  if (int error = old_.file.close()) {
    failOnSystemError(error, Operation::close, {directory_, oldFileName_}, site);
  }
}

void NameTrade::syncDirectory(CallSite site) const {
  quilldex::syncDirectory(directory_, readable_, new_.held, site);
}

}  // namespace quilldex
