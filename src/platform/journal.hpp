#pragma once

// The journal of a run: SHORTMSG.DAJ beside the files it works on, with the
// facts a next run needs should this one stop at any moment (a kill, a power
// cut), so that it finishes the job from what happened, never from what the
// files look like. Real boards hold many records alike: no record is ever told
// from another by its bytes. What the journal says instead:
//
//   created   the file the run reads (device, inode, owner) and its size, under
//             the lease
//   new file  the new file's device and inode, once it exists
//   pass      which records of the file read the new file starts with, one bit
//             a record; synced, with the directory, before the trade of names
//   placed    records of the old file appended to the new one: from which byte
//             of the old, to which byte of the new, how many; synced before
//             their bytes are written
//   quiet     the old file's size at a last look while no process had it open
//             for writing, when its modification time was set to quietMark
//   finished  the run ended normally
//
// The journal is made before the new file, so that no work file of a run is
// ever without one, and it outlives a run that traded names: the old file stays
// under the work file's name until the next run, which carries what reached it
// since and then removes both (maintenance/workfile.cpp). Each entry carries a
// checksum; a torn entry, and whatever follows it, counts as never written.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/directory.hpp"
#include "platform/process.hpp"
#include "platform/record_reader.hpp"

namespace quilldex {

// Records of the old file appended to the new one, as byte offsets.
struct PlacedRecords {
  std::int64_t from;
  std::int64_t to;
  std::int64_t count;
};

struct JournalFacts {
  std::uint64_t oldDevice = 0;
  std::uint64_t oldInode = 0;
  // Another user's file that took the old file's inode number later is not it.
  std::uint32_t oldOwner = 0;
  std::int64_t readSize = 0;  // the old file's bytes when the run took its lease
  bool newFileKnown = false;
  std::uint64_t newDevice = 0;
  std::uint64_t newInode = 0;
  bool passRecorded = false;  // and so the trade may have happened
  KeptRecords kept{};
  std::vector<PlacedRecords> placed{};
  std::optional<std::int64_t> quietSize{};
  bool finished = false;

  bool isOld(const FileIdentity& file) const;
  bool isNew(const FileIdentity& file) const;
  // The byte of the old file from which its records have not been appended yet.
  std::int64_t carriedTo(std::size_t recordSize) const;
};

// The modification time the old file is given at a quiet look: no write can
// give it, since the kernel stamps every write with the present.
inline constexpr time_t quietMark = 315532800;  // 1980-01-01, the DOS epoch
bool carriesQuietMark(const FileIdentity& file);
// Sets the mark on an open file; false where the run may not (not its owner).
bool setQuietMark(int file) noexcept;

struct RunJournalState {
  int directory_ = -1;
  bool directoryReadable_ = false;
  std::string name_;  // empty once the journal is not this run's to remove
  Descriptor file_{};
  FileIdentity identity_{};
  std::int64_t end_ = 0;  // where the next entry goes
  bool keep_ = false;     // left to the next run even by a failed run
  JournalFacts facts_{};
};

class RunJournal : RunJournalState, ExitCleanup {
 public:
  // This run's journal, made under `name` in the held directory, private to
  // the run's user, for the file `old` read under its lease.
  RunJournal(const Directory& directory, const std::string& name, const FileIdentity& old,
             CallSite site = CallSite::current());
  // An earlier run's journal under `name`, where there is one. One that is no
  // regular file of the run's own user is no journal of quilldex's: the run
  // ends, and leaves it.
  static std::optional<RunJournal> openEarlier(const Directory& directory, const std::string& name,
                                               CallSite site = CallSite::current());
  RunJournal(RunJournal&&) = default;

  // False for a file that holds no journal's first entry: one torn as it was
  // made, before the new file existed.
  bool wellFormed() const;
  const JournalFacts& facts() const { return facts_; }
  const std::string& name() const { return name_; }

  void noteNewFile(const FileIdentity& file, CallSite site = CallSite::current());
  // Synced, with the directory's entry for the journal, on return.
  void notePass(KeptRecords kept, CallSite site = CallSite::current());
  // The placed entries as far as their records are found in the new file, in
  // place of those read: a stop or a power cut may keep an entry but not all
  // of its bytes.
  void keepPlaced(std::vector<PlacedRecords> placed) { facts_.placed = std::move(placed); }
  void notePlaced(const PlacedRecords& placed, CallSite site = CallSite::current());
  void noteQuiet(std::int64_t oldSize, CallSite site = CallSite::current());
  void noteFinished(CallSite site = CallSite::current());
  void sync(CallSite site = CallSite::current());
  // From the trade on: a failed run leaves it, for the next run.
  void keepForTheNextRun() { keep_ = true; }
  // Removes it, if its name still leads to it.
  void remove(CallSite site = CallSite::current());

  void cleanUp() noexcept;
  static void finish(ExitCleanup& cleanup) noexcept { static_cast<RunJournal&>(cleanup).cleanUp(); }

 private:
  RunJournal(const Directory& directory, std::string name, Descriptor file,
             const FileIdentity& identity, CallSite site);
  void append(std::uint32_t kind, const std::vector<std::byte>& payload, CallSite site);
  void read(CallSite site);
};

}  // namespace quilldex
