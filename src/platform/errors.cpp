#include "platform/errors.hpp"

#include <cerrno>

#include "failure/arming.hpp"
#include "failure/report.hpp"

namespace quilldex {
namespace {

bool writes(Operation operation) {
  return operation == Operation::write || operation == Operation::close ||
         operation == Operation::sync;
}

bool creates(Operation operation) {
  return operation == Operation::createMissing || operation == Operation::createOutput;
}

// A missing entry in a directory the run holds is a missing file; a missing
// directory, or one removed while held, is a missing path.
bool namesDirectory(Operation operation) {
  return operation == Operation::openDirectory || operation == Operation::listDirectory ||
         creates(operation);
}

RunError fallbackFor(Operation operation) {
  switch (operation) {
    case Operation::formName: return RunError::BadFileName;
    case Operation::createOutput: return RunError::TooManyFiles;
    case Operation::length: return RunError::BadRecordNumber;
    case Operation::remove: return RunError::FileNotFound;
    case Operation::rename: return RunError::IllegalFunctionCall;
    default: return RunError::PathFileAccessError;
  }
}

}  // namespace

void failOnSystemError(int error, Operation operation, CallSite site) {
  switch (error) {
    case EROFS: criticalErrorHandler(CriticalError::WriteProtected, site);
    case EIO: criticalErrorHandler(CriticalError::Other, site);
    case ENOMEDIUM: criticalErrorHandler(CriticalError::DriveNotReady, site);
    case EMEDIUMTYPE: criticalErrorHandler(CriticalError::UnknownMedia, site);
    case ENXIO:
    case ENODEV: criticalErrorHandler(CriticalError::UnknownUnit, site);
    case EAGAIN:
    case EBUSY:
    case ETXTBSY: criticalErrorHandler(CriticalError::SharingViolation, site);
    case ENOMEM: failRun(RunError::OutOfMemory, site);
    case ENAMETOOLONG: failRun(RunError::BadFileName, site);
    case EOVERFLOW: failRun(RunError::BadRecordNumber, site);
    case ENOTDIR: failRun(RunError::PathNotFound, site);
    case ENOENT:
      failRun(namesDirectory(operation) ? RunError::PathNotFound : RunError::FileNotFound, site);
    case EACCES:
    case EPERM:
    case EISDIR: failRun(RunError::PathFileAccessError, site);
    case EXDEV: failRun(RunError::RenameAcrossDisks, site);
    case EEXIST:
    case ENOTEMPTY:
      failRun(operation == Operation::rename ? RunError::FileAlreadyExists
                                             : RunError::PathFileAccessError,
              site);
    case EMFILE:
    case ENFILE: failRun(RunError::TooManyFiles, site);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      if (writes(operation)) failRun(RunError::DiskFull, site);
      if (creates(operation)) failRun(RunError::TooManyFiles, site);
      break;
  }
  failRun(fallbackFor(operation), site);
}

}  // namespace quilldex
