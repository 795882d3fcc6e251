#pragma once

#include "failure/run_error.hpp"

namespace quilldex {

// What the run was doing when the system refused; the same error means
// different things to different operations.
enum class Operation {
  formName,       // a DOS name becomes a host name
  openDirectory,  // a directory of a name, or a drive's
  listDirectory,  // the letter-case lookup
  openByteAccess,
  createMissing,  // a missing file, created for byte access
  createOutput,   // a file created for sequential output
  length,
  read,
  write,
  close,
  sync,
  remove,
  rename,
  takeIdentity,  // a run as root becomes the owner of the files it works on
};

// The one mapping from a system error to the failure that ends the run.
[[noreturn]] void failOnSystemError(int error, Operation operation, CallSite site);

}  // namespace quilldex
