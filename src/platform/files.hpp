#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "failure/run_error.hpp"

// The files of a run. Every operation either does its job or ends the run
// through the fatal error report; none returns an error.
namespace quilldex {

enum class FileSlot { file1 = 0, file2 = 1 };

// An existing file for reading and writing (reading only when its mode grants
// write permission to nobody); a missing one is created empty first.
void openForByteAccess(FileSlot slot, const std::string& name, CallSite site = CallSite::current());

// A file that must not exist yet, for reading and writing; never through a link.
void createNewFile(FileSlot slot, const std::string& name, CallSite site = CallSite::current());

std::int64_t fileLength(FileSlot slot, CallSite site = CallSite::current());

// Reads at the read position, which advances by the bytes returned; fewer come
// back only at the end of the file.
std::size_t readBytes(FileSlot slot, std::span<std::byte> into,
                      CallSite site = CallSite::current());

// Writes at a 1-based byte position, extending the file as needed.
void writeBytesAt(FileSlot slot, std::int64_t position, std::span<const std::byte> bytes,
                  CallSite site = CallSite::current());

void closeAllFiles(CallSite site = CallSite::current());

// Closes what is open, writing out pending output where it can, and reports nothing.
void abandonAllFiles();

// True when the name leads to a file; a dangling link leads nowhere.
bool fileExists(const std::string& name, CallSite site = CallSite::current());

// Removes a file; a read-only one is refused.
void deleteFile(const std::string& name, CallSite site = CallSite::current());

// Removes a leftover file without opening it; a read-only file, a link or a
// directory is refused. A missing one is created and removed again, so the
// name is proven usable either way.
void clearStaleFile(const std::string& name, CallSite site = CallSite::current());

// Renames a regular file; an existing `to` is never replaced. Durable on return.
void renameFile(const std::string& from, const std::string& to,
                CallSite site = CallSite::current());

// Puts the closed file `from` in place of `to` in one step, with the permission
// bits (and, where allowed, owner and group) of `to`; a read-only `to` is
// refused before anything changes. Durable on return.
void replaceFile(const std::string& from, const std::string& to,
                 CallSite site = CallSite::current());

}  // namespace quilldex
