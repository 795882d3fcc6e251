#pragma once

#include <string>

namespace quilldex {

// The host's data directory, the first field of STATUS.DAT; STATUS.DAT stays open.
std::string lookupDataPath();

}  // namespace quilldex
