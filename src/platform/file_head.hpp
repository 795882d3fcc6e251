#pragma once

// The first bytes of a small file that is read once and closed (STATUS.DAT),
// and the removal of that file when it holds none: under the name it was found
// by, and only while it is still the same empty file.

#include <cstddef>
#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/owner.hpp"

namespace quilldex {

// The first bytes of a file, and the entry they were read from.
struct FileHead {
  std::string bytes;
  Descriptor directory;  // held, so that the entry is found where it was read
  std::string entry;     // the name it was matched under
  FileIdentity identity;
  bool created = false;  // missing, and created empty by this run

  Owner owner() const { return {identity.owner, identity.group, {directory.get(), entry}}; }
};

// The first `most` bytes of a file, opened for byte access and closed again.
FileHead readFileHead(const std::string& name, std::size_t most,
                      CallSite site = CallSite::current());

// Removes the entry that `head` was read from, as long as it is still that
// file and still empty; a read-only one is refused.
void deleteFile(const FileHead& head, CallSite site = CallSite::current());

}  // namespace quilldex
