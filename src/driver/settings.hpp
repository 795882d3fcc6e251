#pragma once

#include <string>

namespace quilldex {

// The host's data directory, the first field of STATUS.DAT. A run as root has
// become the owner of the current directory, or of STATUS.DAT, where that is
// another user.
std::string lookupDataPath();

}  // namespace quilldex
