#pragma once

#include <string>

#include "failure/run_error.hpp"

namespace quilldex {

enum class NameUse { open, remove };

// The one place where a name of the utility becomes a name on the host.
std::string formHostName(const std::string& name, NameUse use, CallSite site);

}  // namespace quilldex
