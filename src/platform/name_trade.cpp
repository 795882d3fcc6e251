#include "platform/name_trade.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/directory.hpp"
#include "platform/errors.hpp"

namespace quilldex {
namespace {

// How long the old file keeps its lease after the exchange: an open that
// looked the name up just before the exchange reaches the lease well within it.
constexpr std::chrono::microseconds exchangeGrace{10'000};
// How soon within it a writer's arrival is answered.
constexpr std::chrono::microseconds exchangeGraceStep{250};

// True when `name` still leads to the file that `old` describes, unchanged.
bool leadsTo(int directory, const std::string& name, const FileIdentity& old, CallSite site) {
  struct stat status;
  if (::fstatat(directory, name.c_str(), &status, 0) == 0) {
    return identityOf(status).sameFileUnchanged(old);
  }
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  failOnSystemError(errno, Operation::openByteAccess, {directory, name}, site);
}

FileIdentity identityOfDescriptor(int descriptor, Operation operation, CallSite site) {
  struct stat status;
  if (::fstatat(descriptor, "", &status, AT_EMPTY_PATH) != 0) {
    failOnSystemError(errno, operation, {descriptor, ""}, site);
  }
  return identityOf(status);
}

int exchangeNames(int directory, const std::string& one, const std::string& other) {
  return ::renameat2(directory, one.c_str(), directory, other.c_str(), RENAME_EXCHANGE);
}

}  // namespace

NameTrade::NameTrade(int directory, bool readable, OldFile old, NewFile replacement)
    : directory_(directory), readable_(readable), old_(old), new_(replacement) {}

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

bool NameTrade::exchange(CallSite site) {
  const Subject subject{directory_, new_.name};
  if (exchangeNames(directory_, new_.name, old_.name) == 0) return true;
  if (errno != EINVAL) failOnSystemError(errno, Operation::rename, subject, site);
  // No exchange on this file system: the new file replaces the old at once,
  // and the look before it stands alone.
  if (::renameat(directory_, new_.name.c_str(), directory_, old_.name.c_str()) != 0) {
    failOnSystemError(errno, Operation::rename, subject, site);
  }
  new_.name.clear();
  return false;
}

bool NameTrade::writerCameLate(CallSite site) {
  // A writer that found the old file just before the exchange has had time to
  // break its lease, or to write where no lease could be had.
  waitForLateOpens();
  FileIdentity now = identityOfDescriptor(old_.file.descriptor(), Operation::read, site);
  const FileIdentity& old = old_.identity;
  bool written = now.size != old.size || !std::equal(old.modified, old.modified + 2, now.modified);
  return !old_.file.leaseIntact(site) || written;
}

// Lets an open that found the old file just before the exchange reach its
// lease, and returns soon after one does: the sooner the names are traded back,
// the shorter the time in which a stopped run would leave that writer's record
// in a file that no longer bears the name. Short relative sleeps, since a clock
// read here may be a faked one (faketime) that never reaches a deadline.
void NameTrade::waitForLateOpens() const {
  for (std::chrono::microseconds slept{0}; slept < exchangeGrace; slept += exchangeGraceStep) {
    if (old_.file.leaseBroken()) return;
    struct timespec step {
      0, std::chrono::nanoseconds(exchangeGraceStep).count()
    };
    while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
  }
}

void NameTrade::tradeBack(CallSite site) {
  // The writer waits in its open until the old file has its name back.
  if (exchangeNames(directory_, new_.name, old_.name) != 0) {
    failOnSystemError(errno, Operation::rename, {directory_, new_.name}, site);
  }
  removeIfSame(directory_, new_.name, new_.identity, site);
  new_.name.clear();
  old_.file.releaseLease();
  syncDirectory(site);
  failOnChangedFile(Operation::rename, {directory_, old_.name}, site);
}

void NameTrade::removeOldFile(CallSite site) {
  removeIfSame(directory_, std::exchange(new_.name, {}), old_.identity, site);
}

void NameTrade::finish(CallSite site) {
  syncDirectory(site);
  if (int error = old_.file.close()) {
    failOnSystemError(error, Operation::close, {directory_, old_.name}, site);
  }
}

void NameTrade::syncDirectory(CallSite site) const {
  quilldex::syncDirectory(directory_, readable_, new_.held, site);
}

}  // namespace quilldex
