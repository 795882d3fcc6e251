/*
 * Reads the start of a file relative to a directory descriptor, and can later unlink that entry.
 * FileHead links the two steps: deletion reuses its directory, matched entry and identity, so the
 * name is not looked up afresh. System errors end in failOnSystemError.
 */
#include "platform/file_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "platform/errors.hpp"
#include "platform/names.hpp"

namespace quilldex {

FileHead readFileHead(const std::string& name, std::size_t most, CallSite site) {
  PlacedName placed = placeName(name, NameUse::open, site);
  FileHead head;
  head.directory = Descriptor(placed.directory);
  head.entry = matchEntry(head.directory.get(), placed.leaf, site);
  OpenedFile opened =
      openForByteAccess(head.directory.get(), head.entry, Operation::createStatus, site);
  head.identity = opened.identity;
  head.created = opened.created;
  // The smaller of file size and `most`: with `most` 256, a 1000-byte file gets 256 bytes, a
  // 3-byte file 3.
  head.bytes.resize(static_cast<std::size_t>(
      std::min<std::int64_t>(opened.identity.size, static_cast<std::int64_t>(most))));
  ssize_t got = readFully(opened.file.get(), std::as_writable_bytes(std::span(head.bytes)), 0);
  const Subject subject{head.directory.get(), head.entry};
  if (got < 0) failOnSystemError(errno, Operation::read, subject, site);
  // Fewer bytes arrive if the file shrank after its size was taken; the unread tail is cut off.
  head.bytes.resize(static_cast<std::size_t>(got));
  if (int error = closeChecked(opened.file)) {
    failOnSystemError(error, Operation::close, subject, site);
  }
  return head;
}

void deleteFile(const FileHead& head, CallSite site) {
  const Subject subject{head.directory.get(), head.entry};
  struct stat status;
  // A symbolic link now under the name is examined itself, not its target. A vanished entry is an
  // error here.
  if (::fstatat(head.directory.get(), head.entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    failOnSystemError(errno, Operation::remove, subject, site);
  }
  // Written to, or replaced, since it was read: no longer the empty file to remove.
  if (!sameInode(identityOf(status), head.identity) || status.st_size != 0) return;
  // unlinkat checks the directory's permissions, not the file's, so read-only has to be refused
  // explicitly.
  if (isReadOnly(status)) failOnSystemError(readOnlyFile, Operation::remove, subject, site);
  if (::unlinkat(head.directory.get(), head.entry.c_str(), 0) != 0) {
    failOnSystemError(errno, Operation::remove, subject, site);
  }
}

}  // namespace quilldex
