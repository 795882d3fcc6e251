#pragma once

// A run's file calls, as strace recorded them, turned into the operations a
// file system keeps or loses in a power cut: the data directory as names that
// lead to files, and the files as their bytes, mode and modification time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crash {

namespace fs = std::filesystem;

inline constexpr std::int64_t pageSize = 4096;

// The kernel's name for a file: what the journal records of it.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

struct File {
  std::string bytes;
  unsigned mode = 0644;
  std::int64_t seconds = 0;  // modification time
  long nanoseconds = 0;
};

// The data directory: each name leads to one of `files`, by its index; a file
// without a name is still open somewhere, or gone.
struct Tree {
  std::map<std::string, int> names;
  std::vector<File> files;
};

enum class OpKind {
  create,    // `name` made for the new `file`
  link,      // `name` made for `file`
  unlink,    // `name` removed
  rename,    // `name` to `to`, which led to `replaced` (or -1)
  exchange,  // `name` and `to` traded
  write,     // `bytes` at `offset` of `file`
  resize,    // `file` cut or grown to `size`
  setTime,   // `file`'s modification time set
  setMode,   // `file`'s mode set
  syncFile,  // fsync of `file` returned
  syncDirectory,
  syncAll,  // syncfs or sync returned
};

struct Op {
  OpKind kind{};
  int file = -1;
  int replaced = -1;
  std::string name;
  std::string to;
  std::int64_t offset = 0;
  std::string bytes;
  // A write past the end the file had, all of it: a write that was both is
  // recorded as two.
  bool extends = false;
  std::int64_t size = 0;
  unsigned mode = 0;
  // Set by setTime; for a write or a resize, the time of the call.
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  pid_t process = 0;
  std::string call;  // for reports: "pwrite64 SHORTMSG.DAX 163 at 48900"
};

bool isDirectoryOp(OpKind kind);
// The names a directory operation changes.
std::vector<std::string> namesOf(const Op& op);

// The state after `op`, all of it kept.
void apply(Tree& tree, const Op& op);
// A write of which the first `kept` bytes reached the disk, and the size up
// to its end too where `withSize`: the rest reads as zeros past the old end.
void applyWrite(Tree& tree, const Op& op, std::int64_t kept, bool withSize, bool withTime);

// The directory as it is, with each file's identity.
struct Snapshot {
  Tree tree;
  std::vector<Identity> identities;  // by file
};
Snapshot snapshotOf(const fs::path& directory);

struct Recording {
  pid_t host = 0;  // the traced program, which started the others
  Tree before;
  std::vector<Op> ops;
  // By file, where the trace or a snapshot showed it.
  std::vector<std::optional<Identity>> identities;
  // By file, the operations issued before it was made; -1 for those of `before`.
  std::vector<std::ptrdiff_t> madeAt;
  Tree after;                         // all operations applied
  std::vector<std::string> problems;  // calls on the directory that the model cannot follow
};

// The operations on the files of `directory` in `trace` (strace -f -ttt -y -xx
// -v), from `before`; `umask` as the traced processes had it.
Recording recordingOf(const std::string& trace, const fs::path& directory, const Snapshot& before,
                      unsigned umask);
// What differs between the names, bytes and modes of two trees; empty when nothing.
std::string differences(const Tree& model, const Tree& real);
// Learns the identities of the files that still have names at the end.
void learnIdentities(Recording& recording, const Snapshot& after);

}  // namespace crash
