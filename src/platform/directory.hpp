#pragma once

// The data directory, held open for the whole run, and the lock that keeps a
// second run out of it. Names given to a Directory are single names in it, as
// written; each use matches them in any letter case anew.

#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/owner.hpp"

namespace quilldex {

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
  // The entry that lockRun created empty to lock, or none.
  const std::string& createdFile() const { return createdFile_; }
  Owner owner(CallSite site = CallSite::current()) const;

  // Takes the lock that every run takes on this directory, held to the end of
  // the run; a run that holds it already ends this one as a file in use. A
  // directory that may only be searched cannot be locked itself: the lock is
  // then on the file under the name given to the constructor (created empty
  // when missing), or on the orphaned `workName` that is to take that name,
  // and each run's new file holds the lock too once it takes the name.
  void lockRun(const std::string& workName, CallSite site = CallSite::current());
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

 private:
  Descriptor descriptor_{};
  bool readable_ = false;
  std::string leaf_;
  // The locked file, where the directory itself cannot be locked.
  Descriptor lockedFile_;
  std::string createdFile_;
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
