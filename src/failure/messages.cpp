/*
 * Gives each RunError the fixed text that failRun puts at the start of its report. The texts are
 * literals, so the returned pointer stays valid for the whole run.
 */
#include "failure/report.hpp"

namespace quilldex {

const char* messageText(RunError code) {
  // There is no default label, so a compiler that checks enum switches can point out a new code
  // without a text.
  switch (code) {
    case RunError::IllegalFunctionCall: return "Illegal function call";
    case RunError::OutOfMemory: return "Out of memory";
    case RunError::OutOfStringSpace: return "Out of string space";
    case RunError::DeviceFault: return "Device fault";
    case RunError::FileNotFound: return "File not found";
    case RunError::DeviceIoError: return "Device I/O error";
    case RunError::FileAlreadyExists: return "File already exists";
    case RunError::DiskFull: return "Disk full";
    case RunError::BadRecordNumber: return "Bad record number";
    case RunError::BadFileName: return "Bad file name";
    case RunError::TooManyFiles: return "Too many files";
    case RunError::DeviceUnavailable: return "Device unavailable";
    case RunError::PermissionDenied: return "Permission denied";
    case RunError::DiskNotReady: return "Disk not ready";
    case RunError::DiskMediaError: return "Disk-media error";
    case RunError::RenameAcrossDisks: return "Rename across disks";
    case RunError::PathFileAccessError: return "Path/File access error";
    case RunError::PathNotFound: return "Path not found";
  }
  // Reached only by a value that is none of the enumerators; it shares the text of code 5.
  return "Illegal function call";
}

}  // namespace quilldex
