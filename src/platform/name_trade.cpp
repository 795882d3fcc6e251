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
// Where the old file has no name left, nothing but this run will ever read
// it: its writers are waited for this long, far longer than a post takes and
// than any hold by a scanner, and less than the 90 s that systemd gives a
// stopped service.
constexpr std::chrono::milliseconds unnamedWriterWait{60'000};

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
                     std::size_t recordSize, RecordTest settled, RunJournal& journal)
    : directory_(directory),
      readable_(readable),
      old_(old),
      new_(replacement),
      recordSize_(recordSize),
      settled_(settled),
      journal_(journal) {}

void NameTrade::requireBothInPlace(CallSite site) {
  const Subject oldFile{directory_, old_.name};
  stopIfRequested(oldFile);
  // Another run, or anyone, may have put another file under the work file's name.
  if (!workNameLeadsToNewFile(site)) {
    old_.file.stepAside(Operation::rename, {directory_, new_.name}, site);
  }
  // A writer changes the old file in place or at its end, and that is carried;
  // another file under the name, or records gone, cannot be.
  if (!oldNameLeadsToOldFile(site)) old_.file.stepAside(Operation::rename, oldFile, site);
  // The fewer writers have the old file open at the trade, the fewer come late.
  if (!old_.file.awaitNoWriter(writerWait, oldFile, site)) {
    old_.file.stepAsideForWriter(oldFile, site);
  }
  // A writer that comes to the old file from here on waits until the trade.
  old_.file.holdLease();
}

bool NameTrade::workNameLeadsToNewFile(CallSite site) const {
  struct stat status;
  if (::fstatat(directory_, new_.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return sameInode(identityOf(status), new_.identity);
  }
  if (errno != ENOENT) failOnSystemError(errno, Operation::rename, {directory_, new_.name}, site);
  return false;
}

bool NameTrade::oldNameLeadsToOldFile(CallSite site) const {
  struct stat status;
  // Never through a link: the trade would give the link the work file's name.
  if (::fstatat(directory_, old_.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    FileIdentity now = identityOf(status);
    return sameInode(now, old_.identity) && now.size >= old_.identity.size;
  }
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  failOnSystemError(errno, Operation::openByteAccess, {directory_, old_.name}, site);
}

void NameTrade::exchange(CallSite site) {
  const Subject subject{directory_, new_.name};
  // The host's first post into the new file waits until the trade is durable:
  // should a power cut undo the trade, the next run removes the new file.
  ExclusiveLease alone(new_.held);
  alone.await(writerWait, subject, site);
  if (exchangeNames(directory_, new_.name, old_.name) == 0) {
    traded_ = true;
    oldFileName_ = std::exchange(new_.name, {});
  } else {
    if (errno != EINVAL) failOnSystemError(errno, Operation::rename, subject, site);
    // No exchange on this file system: the new file replaces the old at once,
    // and the run watches the old file through its descriptor alone.
    if (::renameat(directory_, new_.name.c_str(), directory_, old_.name.c_str()) != 0) {
      failOnSystemError(errno, Operation::rename, subject, site);
    }
    new_.name.clear();
  }
  journal_.keepForTheNextRun();
  // A late writer's write is kept whether the sync holds the trade or a power
  // cut undoes it: the old file is carried after the trade, or packed again.
  old_.file.letWritersThrough();
  syncDirectory(directory_, readable_, new_.held, site);
}

void NameTrade::watch(std::chrono::milliseconds window) {
  old_.file.letWritersThrough();
  sleepUnlessStopped(window);
}

void NameTrade::settle(CallSite site) {
  // Replaced, the old file is named as it was, for the lines that report it.
  const Subject oldFile{directory_, traded_ ? oldFileName_ : old_.name};
  LateCarry carry({old_.file.descriptor(), oldFile}, {new_.held, {directory_, old_.name}},
                  recordSize_, journal_, settled_);
  // What the pass read: anything since, a writer's.
  FileIdentity looked = old_.identity;
  unsigned carried = 0;
  for (int round = 1;; ++round) {
    bool alone = old_.file.awaitNoWriter(traded_ ? writerWait : unnamedWriterWait, oldFile, site);
    unsigned seen = old_.file.breaks();
    if (writtenSince(looked, site) || seen != carried) {
      // The host keeps the new file open: traded, what is to be carried
      // waits in the named old file for the next run.
      if (!carry.carry(site)) {
        if (traded_) return;
        failOnChangedFile(Operation::write, {directory_, old_.name}, site);
      }
      carried = seen;
    }
    if (alone && quietLook(seen, looked, site)) return;
    if (!traded_) {
      // Nothing else will ever read this file: its writer keeps the rest.
      if (!alone) failOnSystemError(unnamedWriter, Operation::lease, oldFile, site);
      continue;
    }
    // The rest waits in the named old file for the next run.
    if (!alone || round == mostCarryRounds || stopRequested() != 0) return;
  }
}

bool NameTrade::writtenSince(FileIdentity& looked, CallSite site) const {
  const int old = old_.file.descriptor();
  FileIdentity now = identityOfOpen(old, Operation::read, {old, ""}, site);
  bool written = now.writtenSince(looked);
  looked = now;
  return written;
}

// With the lease held on, a writer's open waits: a file that shows nothing new
// now has all its writes carried, and the quiet mark set now changes with the
// first write after it. True where no break came before the release.
bool NameTrade::quietLook(unsigned seen, FileIdentity& looked, CallSite site) {
  if (!old_.file.leasable()) return !writtenSince(looked, site);
  old_.file.holdLease();
  if (!old_.file.leaseHeldSince(seen) || writtenSince(looked, site)) {
    old_.file.releaseQuiet(seen);
    return false;
  }
  // Never the time of a file that another name shares, a backup's link say:
  // the next run then compares the files instead.
  if (traded_ && looked.links == 1 && setQuietMark(old_.file.descriptor())) {
    journal_.noteQuiet(looked.size, site);
    writtenSince(looked, site);
  }
  return old_.file.releaseQuiet(seen);
}

void NameTrade::finish(CallSite site) {
  if (traded_) {
    journal_.noteFinished(site);
  } else {
    journal_.remove(site);
  }
  const Subject oldFile{directory_, traded_ ? oldFileName_ : old_.name};
  if (int error = old_.file.close()) failOnSystemError(error, Operation::close, oldFile, site);
}

}  // namespace quilldex
