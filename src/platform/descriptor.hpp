#pragma once

// Open descriptors, what a descriptor says of its file, and the few calls on
// them that every other part of the file layer makes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "failure/run_error.hpp"
#include "platform/errors.hpp"

struct stat;

namespace quilldex {

// An open descriptor, closed with its object.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor();

  int get() const { return descriptor_; }
  bool isOpen() const { return descriptor_ >= 0; }
  int release() noexcept;

 private:
  int descriptor_ = -1;
};

// What a file's descriptor said of it when the run opened it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // What a file that took a removed file's inode number later cannot share
  // with it, where the file system keeps it: the time the inode was made, and
  // the number the file system gives each new inode besides its own.
  bool bornKnown = false;
  std::int64_t born[2] = {0, 0};  // seconds, nanoseconds
  bool generationKnown = false;
  std::uint32_t generation = 0;
  std::int64_t size = 0;
  std::int64_t modified[2] = {0, 0};  // seconds, nanoseconds
  std::int64_t changed[2] = {0, 0};
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;  // permission bits and set-id bits
  std::uint64_t links = 1;

  bool isReadOnly() const { return (mode & 0222) == 0; }
  // True where the file may have been written to since the look `earlier`: its
  // size or its modification time moved. The change time moves with renames.
  bool writtenSince(const FileIdentity& earlier) const;
};

// For the other parts of the file layer.

// Positions are 32-bit signed on the host's side of the format.
inline constexpr std::int64_t lastPosition = 2147483647;
// The size of the buffer that records pass through, in and out.
inline constexpr std::size_t blockSize = std::size_t{1} << 20;

FileIdentity identityOf(const struct stat& status);
// What an open file's descriptor says of it now, its birth and generation
// included where the file system has them; a failed look ends the run at
// `operation` on `subject`.
FileIdentity identityOfOpen(int descriptor, Operation operation, const Subject& subject,
                            CallSite site);
// The same, from what a look at the descriptor just said of it.
FileIdentity identityOfOpen(int descriptor, const struct stat& status);
// The birth time of the entry `name` of `directory`, not followed if a link,
// added to what `status` says of it.
FileIdentity identityOfEntry(int directory, const std::string& name, const struct stat& status);
bool isReadOnly(const struct stat& status);
// The same inode: enough for a file that the run holds open, whose number no
// other file can take meanwhile.
bool sameInode(const FileIdentity& one, const FileIdentity& other);
// The same file as one a run recorded, which may have been removed since and
// its inode number given to another: the same inode, born at the same time
// and of the same generation, each where both looks know it.
bool sameFile(const FileIdentity& recorded, const FileIdentity& found);

// Anything but a regular file (a directory, a pipe, a device) would hang or
// mislead the run, so it counts as a refused access.
void requireRegularFile(const struct stat& status, const Subject& subject, CallSite site);
// Why a file that is looked at, never opened, is refused: a symbolic link is
// ELOOP, as an open that follows no link says; then anything but a regular
// file; else it is read-only.
int refusalOf(const struct stat& status);

struct OpenedFile {
  Descriptor file;
  FileIdentity identity;
  bool created = false;  // missing until this open
};

// The entry, as matched in `directory`, opened for reading alone, since it is
// only ever read; a missing file is created empty. The open itself refuses what
// must not be read, with no look at the name before it that a swap could
// outrun: a symbolic link is never followed, a pipe cannot hold the open, and
// the type is taken from the descriptor.
// A failed creation ends the run at `create`.
OpenedFile openForByteAccess(int directory, const std::string& entry, Operation create,
                             CallSite site);

// openat with `flags`, which hold O_NONBLOCK so that no open hangs on a lease.
// An open that meets another program's lease (EAGAIN: the kernel has begun to
// break it, as a file server does for a client's oplock) is a writer to wait
// for: it is tried again until the holder lets go, up to writerWait, and then
// ends the run with the lease line. Any other refusal is returned as openat
// returns it, -1 with errno set.
int openPastLeases(int directory, const std::string& entry, int flags, CallSite site);

// Reads until `into` is full or the file ends; returns the bytes read, or -1
// with errno set.
ssize_t readFully(int descriptor, std::span<std::byte> into, std::int64_t offset);

// Closes an open descriptor; returns the error, or 0.
int closeChecked(Descriptor& file);

// Someone else is changing the file the run reads: the run ends as for a file
// in use by another program, and its way out removes what it made.
[[noreturn]] void failOnChangedFile(Operation operation, const Subject& subject, CallSite site);

}  // namespace quilldex
