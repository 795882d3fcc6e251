#pragma once

#include <string>

#include "failure/run_error.hpp"

namespace quilldex {

// What the caller does with a name: only a name that is removed may hold "*" or "?".
enum class NameUse { open, remove };

// A DOS name of the utility placed on the host: the directory that holds the
// file, open (for search only where it may not be read), and the file's own
// name as written.
struct PlacedName {
  int directory = -1;
  bool readable = false;
  std::string leaf;
};

// The one place where a DOS name becomes a place on the host: "\" and "/"
// separate parts, a drive "C:" is the directory in QUILLDEX_DRIVE_C, and every
// part is matched in any letter case. An invalid name ends the run with "Bad
// file name" before anything is looked up. A run as root becomes the owner of
// each directory on the way that is another user's before it looks a part up
// there (actAsOwner). The caller owns the descriptor.
PlacedName placeName(const std::string& name, NameUse use, CallSite site);

// The entry of the open directory that is `name` exactly, else the first in
// byte order that differs only in letter case, else `name` as written. A
// directory that may be searched but not read has its names taken as written.
std::string matchEntry(int directory, const std::string& name, CallSite site);

}  // namespace quilldex
