#include "platform/name_trade.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/console.hpp"
#include "platform/directory.hpp"
#include "platform/errors.hpp"
#include "platform/owner.hpp"

namespace quilldex {
namespace {

// How long the old file keeps its lease after the trade, unless set: an open
// that looked the name up just before the trade becomes known to the run within
// a millisecond on a busy machine, and one that an on-access scanner holds
// reaches the file after the scanner's hold (50 ms is usual) and counts as a
// writer from the start of the hold.
constexpr std::chrono::milliseconds defaultLateWindow{200};
constexpr long longestLateWindow = 3'600'000;

int exchangeNames(int directory, const std::string& one, const std::string& other) {
  return ::renameat2(directory, one.c_str(), directory, other.c_str(), RENAME_EXCHANGE);
}

// The one line of a run that ends normally but leaves its old file: why, what
// the next run does, and how to do without it.
void noteLeftFiles(LeftBecause reason, const Subject& oldFile, const std::string& board,
                   NoLease noLease, unsigned boardOwner) {
  std::string why;
  std::string avoid;
  switch (reason) {
    case LeftBecause::noLease:
      why = "quilldex could not learn of a late writer, as it had no lease on SHORTMSG.DAT";
      if (noLease == NoLease::notOwner) {
        why += " (" + userName(currentUserId()) + " is not its owner)";
        avoid =
            "run quilldex as the owner of SHORTMSG.DAT, " + userName(boardOwner) + ", or as root";
        // A run of another user cannot give its new file the old one's owner.
        if (currentUserId() != 0) {
          avoid += "; the packed file belongs to " + userName(currentUserId()) +
                   " now: give it back first, chown " + std::to_string(boardOwner) + " " +
                   shownSubject({oldFile.directory, board});
        }
      } else if (noLease == NoLease::noThread) {
        why += " (no thread could be started: a process limit)";
        avoid = "raise the process limit (ulimit -u) of the run's user";
      } else {
        why += " (this file system grants none)";
        avoid = "keep the data directory on a local file system";
      }
      break;
    case LeftBecause::writerStayed:
      why =
          "a program still wrote to the old file, or kept it open for writing, after the run's "
          "last look";
      avoid =
          "nothing to do: a program that keeps the board's file open, the board itself "
          "most likely, has let go of it by the next run";
      break;
    case LeftBecause::newFileHeld:
      why =
          "another program kept SHORTMSG.DAT open, so what reached the old file could not be "
          "carried yet";
      avoid = "nothing to do: the next run carries it";
      break;
    case LeftBecause::stopped:
      why = "the run was asked to stop before its last look at the old file";
      avoid = "nothing to do";
      break;
  }
  printDiagnostic(shownSubject(oldFile) + ": left for the next run: " + why +
                      "; the next run carries what reached it into SHORTMSG.DAT and then "
                      "removes it and SHORTMSG.DAJ; " +
                      avoid,
                  LinePriority::warning);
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
                     const std::string& keepName, std::size_t recordSize, RecordTest settled,
                     RunJournal& journal)
    : directory_(directory),
      readable_(readable),
      old_(old),
      new_(replacement),
      recordSize_(recordSize),
      settled_(settled),
      journal_(journal),
      keepName_(keepName) {}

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
    traded_ = named_ = true;
    oldFileName_ = std::exchange(new_.name, {});
    journal_.keepForTheNextRun();
  } else {
    if (errno != EINVAL) failOnSystemError(errno, Operation::rename, subject, site);
    // No exchange on this file system: the old file keeps a name all the same
    // where it may have a second one, else the run watches it through its
    // descriptor alone.
    bool linked = linkKeepName(site);
    if (::renameat(directory_, new_.name.c_str(), directory_, old_.name.c_str()) != 0) {
      failOnSystemError(errno, Operation::rename, subject, site);
    }
    oldFileName_ = std::exchange(new_.name, {});
    journal_.keepForTheNextRun();
    // The work file's name is free since the rename, and only a run takes it:
    // a plain rename, since a file system without exchange may lack the flags.
    if (linked &&
        ::renameat(directory_, keepName_.c_str(), directory_, oldFileName_.c_str()) != 0) {
      failOnSystemError(errno, Operation::rename, {directory_, keepName_}, site);
    }
    traded_ = named_ = linked;
  }
  // A late writer's write is kept whether the sync holds the trade or a power
  // cut undoes it: the old file is carried after the trade, or packed again.
  old_.file.letWritersThrough();
  syncDirectory(directory_, readable_, new_.held, site);
}

// The old file's second name, durable before the new file takes the first, so
// that no power cut leaves it without one. False where the file system has no
// links.
bool NameTrade::linkKeepName(CallSite site) {
  const Subject kept{directory_, keepName_};
  if (::linkat(directory_, old_.name.c_str(), directory_, keepName_.c_str(), 0) != 0) {
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) return false;
    // Another program's file under the name: nothing has changed yet.
    if (errno == EEXIST) old_.file.stepAside(Operation::rename, kept, site);
    failOnSystemError(errno, Operation::rename, kept, site);
  }
  struct stat status;
  if (::fstatat(directory_, keepName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameInode(identityOf(status), old_.identity)) {
    // The old name led elsewhere a moment ago: a swap since the look.
    ::unlinkat(directory_, keepName_.c_str(), 0);
    old_.file.stepAside(Operation::rename, {directory_, old_.name}, site);
  }
  syncDirectory(directory_, readable_, new_.held, site);
  return true;
}

void NameTrade::watch(std::chrono::milliseconds window) {
  old_.file.letWritersThrough();
  sleepUnlessStopped(window);
}

void NameTrade::settle(CallSite site) {
  // Replaced, the old file is named as it was, for the lines that report it.
  const Subject oldFile{directory_, named_ ? oldFileName_ : old_.name};
  LateCarry carry({old_.file.descriptor(), oldFile}, {new_.held, {directory_, old_.name}},
                  recordSize_, journal_, settled_);
  // What the pass read: anything since, a writer's.
  FileIdentity looked = old_.identity;
  unsigned carried = 0;
  for (int round = 1;; ++round) {
    bool alone = old_.file.awaitNoWriter(named_ ? writerWait : unnamedWriterWait, oldFile, site);
    unsigned seen = old_.file.breaks();
    if (writtenSince(looked, site) || seen != carried) {
      // The host keeps the new file open: what is to be carried waits in the
      // named old file for the next run.
      if (!carry.carry(site)) {
        if (named_) return leave(LeftBecause::newFileHeld);
        failOnChangedFile(Operation::write, {directory_, old_.name}, site);
      }
      carried = seen;
    }
    if (alone && quietLook(seen, looked, site)) {
      // Without a lease nothing tells of a writer that is still to come.
      if (named_ && !old_.file.leasable()) leave(LeftBecause::noLease);
      return;
    }
    if (!named_) {
      // Nothing else will ever read this file: its writer keeps the rest.
      if (!alone) failOnSystemError(unnamedWriter, Operation::lease, oldFile, site);
      continue;
    }
    // The rest waits in the named old file for the next run.
    if (stopRequested() != 0) return leave(LeftBecause::stopped);
    if (!alone || round == mostCarryRounds) return leave(LeftBecause::writerStayed);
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
// now has all its writes carried, and its name goes before any writer that
// comes later may find it. True where no break came before the release.
bool NameTrade::quietLook(unsigned seen, FileIdentity& looked, CallSite site) {
  if (!old_.file.leasable()) return !writtenSince(looked, site);
  old_.file.holdLease();
  if (!old_.file.leaseHeldSince(seen) || writtenSince(looked, site)) {
    old_.file.releaseQuiet(seen);
    return false;
  }
  if (!named_) return old_.file.releaseQuiet(seen);
  named_ = false;
  return removeWhileLeased(old_.file, {directory_, oldFileName_}, old_.identity, seen, site);
}

void NameTrade::finish(CallSite site) {
  const Subject oldFile{directory_, named_ ? oldFileName_ : old_.name};
  if (left_) {
    journal_.noteFinished(*left_, site);
    noteLeftFiles(*left_, oldFile, old_.name, old_.file.whyNoLease(), old_.identity.owner);
  } else {
    // The old file's removal durable before the journal's.
    if (traded_) syncDirectory(directory_, readable_, new_.held, site);
    journal_.remove(site);
  }
  if (int error = old_.file.close()) failOnSystemError(error, Operation::close, oldFile, site);
}

}  // namespace quilldex
