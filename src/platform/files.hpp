#pragma once

// The files of a run, in the order a run uses them:
//
//   actAsOwner(currentDirectoryOwner());                // as root: becomes its owner
//   FileHead status = readFileHead("STATUS.DAT", 256);   // a missing file is created empty
//   if (status.bytes.empty()) deleteFile(status);        // that entry, no other spelling
//   actAsOwner(status.owner());
//
//   Directory data(dataPath + "SHORTMSG.DAT");           // held to the end of the run
//   actAsOwner(data.owner());
//   if (data.holdsData("SHORTMSG.DAX") && !data.holdsFile("SHORTMSG.DAT"))
//     data.renameNew("SHORTMSG.DAX", "SHORTMSG.DAT");    // an interrupted run's only copy
//   data.clearStaleFile("SHORTMSG.DAX");
//   RecordReader source(data, "SHORTMSG.DAT", 163);      // a missing file is created empty
//   WorkFile work(data, "SHORTMSG.DAX");                 // a new file
//   while (source.readRecord(record)) work.append(record);
//   work.writeOut();
//   work.commit(source);   // durable, then renamed over SHORTMSG.DAT if that is unchanged
// or, for a command that turned out unknown:
//   work.discard();
//
// Names given to a Directory are single names in it, as written; each use
// matches them in any letter case anew. Every operation does its job or ends
// the run through the fatal error report; none returns an error. An open file
// closes with its object, and on a failed run's way out with its pending
// output written first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/process.hpp"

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
  std::int64_t size = 0;
  std::int64_t modified[2] = {0, 0};  // seconds, nanoseconds
  std::int64_t changed[2] = {0, 0};
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;  // permission bits and set-id bits

  bool isReadOnly() const { return (mode & 0222) == 0; }
  bool sameFileUnchanged(const FileIdentity& other) const;
};

// The owner of the directory the run was started in.
Owner currentDirectoryOwner(CallSite site = CallSite::current());

// The first bytes of a file, and the entry they were read from.
struct FileHead {
  std::string bytes;
  Descriptor directory;  // held, so that the entry is found where it was read
  std::string entry;     // the name it was matched under
  FileIdentity identity;

  Owner owner() const { return {identity.owner, identity.group}; }
};

// The first `most` bytes of a file, opened for byte access and closed again.
FileHead readFileHead(const std::string& name, std::size_t most,
                      CallSite site = CallSite::current());

// Removes the entry that `head` was read from, as long as it is still that
// file and still empty; a read-only one is refused.
void deleteFile(const FileHead& head, CallSite site = CallSite::current());

// The directory that holds the file `name`, held open for the whole run so that
// a path renamed or relinked meanwhile cannot send a later step elsewhere.
class Directory {
 public:
  explicit Directory(const std::string& name, CallSite site = CallSite::current());

  int descriptor() const { return descriptor_.get(); }
  // The name of the file given to the constructor, as written.
  const std::string& leaf() const { return leaf_; }
  // False for a directory that may be searched but not read.
  bool readable() const { return readable_; }
  Owner owner(CallSite site = CallSite::current()) const;

  // True when the name leads to a file; a dangling link leads nowhere.
  bool holdsFile(const std::string& name, CallSite site = CallSite::current()) const;
  // True when the name is a regular file, not a link, with at least one byte.
  bool holdsData(const std::string& name, CallSite site = CallSite::current()) const;
  // Removes a leftover without opening it; a read-only file, a link or anything
  // but a regular file is refused. A missing one is created and removed again,
  // so the name is proven usable either way.
  void clearStaleFile(const std::string& name, CallSite site = CallSite::current()) const;
  // Renames a regular file; an existing `to` is never replaced. Durable on return.
  void renameNew(const std::string& from, const std::string& to,
                 CallSite site = CallSite::current()) const;
  // Makes the directory's entries durable.
  void sync(CallSite site = CallSite::current()) const;

 private:
  Descriptor descriptor_;
  bool readable_ = false;
  std::string leaf_;
};

// A file of fixed-size records, read whole records at a time in file order.
class RecordReader : ExitCleanup {
 public:
  RecordReader(const Directory& directory, const std::string& name, std::size_t recordSize,
               CallSite site = CallSite::current());
  RecordReader(RecordReader&&) = default;

  // Whole records in the file when it was opened.
  std::int64_t recordCount() const { return recordCount_; }
  const FileIdentity& identity() const { return identity_; }
  const std::string& name() const { return name_; }

  // The next record into `record` (recordSize bytes); false after the last of
  // recordCount. A file that has become shorter since it was opened ends the run.
  bool readRecord(std::span<std::byte> record, CallSite site = CallSite::current());
  void close(CallSite site = CallSite::current());

  void cleanUp() noexcept override;

 private:
  std::string name_;
  Descriptor file_;
  FileIdentity identity_;
  std::size_t recordSize_;
  std::int64_t recordCount_ = 0;
  std::int64_t recordsRead_ = 0;
  // File bytes from bufferOffset_ on, as last read; next_ indexes the next record.
  std::vector<std::byte> buffer_;
  std::int64_t bufferOffset_ = 0;
  std::size_t bufferLength_ = 0;
  std::size_t next_ = 0;
  // The source's cached pages below this offset have been given back.
  std::int64_t droppedTo_ = 0;
};

// A new file built beside the one it will replace, written strictly forward.
class WorkFile : ExitCleanup {
 public:
  WorkFile(const Directory& directory, const std::string& name,
           CallSite site = CallSite::current());
  WorkFile(WorkFile&&) = default;

  // Sets aside room for about `bytes` of output where the file system can: a
  // hint, whose unused part the commit gives back.
  void reserve(std::int64_t bytes) noexcept;
  void append(std::span<const std::byte> bytes, CallSite site = CallSite::current());
  // Hands pending output to the system, so that a full disk is reported now.
  void writeOut(CallSite site = CallSite::current());
  // Closes both files and puts this one in place of `source`, with its owner
  // (when run as root) and permission bits but no set-id bits. A read-only
  // source is refused first, leaving the complete work file beside it. When
  // the source's name no longer leads to the file that was read, unchanged,
  // the work file is removed and the run ends with "Permission denied".
  void commit(RecordReader& source, CallSite site = CallSite::current());
  // Closes the file and removes it.
  void discard(CallSite site = CallSite::current());

  void cleanUp() noexcept override;
  void discardOutput(CallSite site) override { discard(site); }

 private:
  int closeFile() noexcept;
  int handOver() noexcept;
  int settle() noexcept;

  int directory_;  // the Directory's, which outlives this file
  bool directoryReadable_;
  std::string name_;
  Descriptor file_;
  // The file holds written_ bytes on the system's side; buffer_[0, pending_)
  // follow them.
  std::vector<std::byte> buffer_;
  std::size_t pending_ = 0;
  std::int64_t written_ = 0;
  // Output from here on has been handed to the system but not yet sent to the disk.
  std::int64_t writebackFrom_ = 0;
  // Output below this is on the disk and out of the page cache.
  std::int64_t settledTo_ = 0;
  bool reserved_ = false;
};

}  // namespace quilldex
