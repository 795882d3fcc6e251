#pragma once

// The data directory, held open for the whole run, and the lock that keeps a
// second run out of it. Names given to a Directory are single names in it, as
// written; each use matches them in any letter case anew.

#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/owner.hpp"
#include "platform/process.hpp"

namespace quilldex {

// What a name in the directory leads to, looked at without following a link.
struct NameLook {
  bool present = false;
  bool regular = false;
  FileIdentity identity{};
};

// The members of a Directory, apart so that they exist before its cleanup is
// registered.
struct DirectoryState {
  Descriptor descriptor_{};
  bool readable_ = false;
  std::string leaf_;
  // The locked file: the short-message file, or the orphan that takes its name.
  Descriptor lockedFile_{};
  std::string createdFile_;
  bool lockedOrphan_ = false;
};

// The directory that holds the file `name`, held open for the whole run so that
// a path renamed or relinked meanwhile cannot send a later step elsewhere. A
// failed run lets go of the lock on its way out, before the report.
class Directory : DirectoryState, ExitCleanup {
 public:
  explicit Directory(const std::string& name, CallSite site = CallSite::current());
  Directory(Directory&&) = default;

  int descriptor() const { return descriptor_.get(); }
  // The name of the file given to the constructor, as written.
  const std::string& leaf() const { return leaf_; }
  // False for a directory that may be searched but not read.
  bool readable() const { return readable_; }
  // The entry that lockRun created empty to lock, or none.
  const std::string& createdFile() const { return createdFile_; }
  Owner owner(CallSite site = CallSite::current()) const;

  // Takes the lock that every run takes in this directory, held to the end of
  // the run; a run that holds it already ends this one as a file in use. It is
  // on the file under the name given to the constructor (created empty when
  // missing), or on the orphaned `workName` that is to take that name, since
  // any run that may work here can open that file, where only a run that may
  // read the directory could lock the directory itself. An orphan is a
  // regular file with data under `workName`, of the directory's owner or the
  // run's user, with no file under the name and no `journalName` beside it:
  // no run's journal explains it. Each run's new file holds the lock too from
  // the moment it exists. A run that meets another at the file (both create
  // it, or the other restores the orphan first) ends as for a file in use.
  void lockRun(const std::string& workName, const std::string& journalName,
               CallSite site = CallSite::current());
  // The entry that `name` matches, in any letter case, or `name` as written.
  std::string entryOf(const std::string& name, CallSite site = CallSite::current()) const;
  // True where the lock is on an orphan.
  bool lockedOrphan() const { return lockedOrphan_; }
  // Makes the directory's entries durable.
  void sync(CallSite site = CallSite::current()) const;
  // A descriptor of the locked file, which must still bear `entry` (as
  // matched): the run reads the file that keeps a second run out, and shares
  // its open with the lock. Another file, or none, under the name ends the run
  // as for a file in use.
  Descriptor lockedFile(const std::string& entry, CallSite site = CallSite::current()) const;
  // The same, through an open of its own for reading and writing (or, with
  // `writable` false, for reading again) that the lock moves to: the run's own
  // open for reading would keep it from ever having the file to itself. A run
  // that takes the lock in the moment between ends this one as for a file in use.
  Descriptor relockedFile(const std::string& entry, bool writable,
                          CallSite site = CallSite::current());
  // The locked file as its descriptor says now.
  FileIdentity lockedIdentity(CallSite site = CallSite::current()) const;
  NameLook look(const std::string& name, CallSite site = CallSite::current()) const;
  // Removes the file `identity` describes under `name`, if still there.
  void removeIfStill(const std::string& name, const FileIdentity& identity,
                     CallSite site = CallSite::current()) const;
  // True when the name leads to a file; a dangling link leads nowhere.
  bool holdsFile(const std::string& name, CallSite site = CallSite::current()) const;
  // Removes a leftover without opening it; a read-only file, a link or anything
  // but a regular file is refused. A missing one is created and removed again,
  // so the name is proven usable either way. True where there was one.
  bool clearStaleFile(const std::string& name, CallSite site = CallSite::current()) const;
  // Renames a regular file; an existing `to` is never replaced. Durable on return.
  void renameNew(const std::string& from, const std::string& to,
                 CallSite site = CallSite::current()) const;

  // On a failed run's way out: the lock goes, so that a failed run that waits
  // for a key keeps no other run out.
  void cleanUp() noexcept;
  static void finish(ExitCleanup& cleanup) noexcept { static_cast<Directory&>(cleanup).cleanUp(); }
};

// For the files in a held directory, which keep its descriptor rather than
// the object, since the object moves.

// The run lock on an open file or directory, which `subject` names.
void lockExclusively(int descriptor, const Subject& subject, CallSite site);
// Makes the directory's entries durable. `file` is a file in the directory,
// whose file system is synced where the directory may only be searched and so
// cannot be opened to be synced itself.
void syncDirectory(int directory, bool readable, int file, CallSite site);
// Removes `name` only while it is still the file `identity` describes: a file
// that someone else has put under the name meanwhile stays.
void removeIfSame(int directory, const std::string& name, const FileIdentity& identity,
                  CallSite site);

}  // namespace quilldex
