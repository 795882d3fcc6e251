#pragma once

#include <cstdint>
#include <source_location>

namespace quilldex {

// The codes of the failures that end a run; each has one fixed message.
enum class RunError : std::uint8_t {
  IllegalFunctionCall = 5,
  OutOfMemory = 7,
  OutOfStringSpace = 14,
  DeviceFault = 25,
  FileNotFound = 53,
  DeviceIoError = 57,
  FileAlreadyExists = 58,
  DiskFull = 61,
  BadRecordNumber = 63,
  BadFileName = 64,
  TooManyFiles = 67,
  DeviceUnavailable = 68,
  PermissionDenied = 70,
  DiskNotReady = 71,
  DiskMediaError = 72,
  RenameAcrossDisks = 74,
  PathFileAccessError = 75,
  PathNotFound = 76,
};

// The exit statuses a script can tell apart.
inline constexpr int exitMaintained = 0;
// The run ended on a failure, or found no status file: the file was not maintained.
inline constexpr int exitNotMaintained = 1;
// Nothing was maintained: the command is none of the utility's.
inline constexpr int exitUnknownCommand = 2;
// The file was in use by another program and nothing was changed: try again
// later (EX_TEMPFAIL of sysexits.h).
inline constexpr int exitInUse = 75;

// Where in the utility's own code the failing operation was called from.
using CallSite = std::source_location;

}  // namespace quilldex
