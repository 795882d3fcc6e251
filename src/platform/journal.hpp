#pragma once

// The journal of a run: SHORTMSG.DAJ beside the files it works on, with the
// facts a next run needs should this one stop at any moment (a kill, a power
// cut), so that it finishes the job from what happened, never from what the
// files look like. Real boards hold many records alike: no record is ever told
// from another by its bytes. What the journal says instead:
//
//   opened     the file the run reads (device, inode, birth, generation,
//              owner) and its size, under the lease
//   new file   the new file's identity, once it exists
//   pass       which records of the file read the new file starts with, one
//              bit a record, and the sums of the records the new file was
//              given (platform/record_sums.hpp); synced, with the directory,
//              before the trade of names
//   placed     records of the old file appended to the new one: from which
//              byte of the old, to which byte of the new, how many; synced
//              before their bytes are written
//   rewritten  a record of the new file that a carry rewrites in place, with
//              its sums before and after; synced before the write
//   carried    the records of the last placed entry are written and synced:
//              so a placed entry whose records are written is never the last
//              entry, which a stop may tear, and damage to it is told
//   finished   the run ended normally, but left its old file and this journal
//              for the next run, for the reason it said; that next run's carry
//              adds its own placed, carried and rewritten entries after it
//
// A run that ends normally removes its old file and then its journal. The
// journal is made, synced with its directory, before the new file, so that no
// work file of a run is ever without one; and each entry is synced before the
// next is written, the last excepted. So only the last entry can be torn by a
// stop or a power cut, and it then counts as never written; an entry whose
// checksum fails with another after it, or a damaged first entry in a file
// longer than one, is damage, and the next run removes nothing by it.
//
// Journals of the release before births and sums were recorded (its first
// entry is "created", and it noted a "quiet" look) are read too: the next run
// finishes them by inode, without the sums.

#include <sys/types.h>

#include <array>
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
#include "platform/record_sums.hpp"

namespace quilldex {

// Records of the old file appended to the new one, as byte offsets.
struct PlacedRecords {
  std::int64_t from;
  std::int64_t to;
  std::int64_t count;
};

// Why a run that ended normally left its old file and journal.
enum class LeftBecause : std::uint32_t {
  noLease = 1,   // it could not know of a writer of the old file
  writerStayed,  // a writer kept the old file open past the last round
  newFileHeld,   // another program kept SHORTMSG.DAT open, so nothing could be carried
  stopped,       // a stop was asked for before a quiet look
};

struct JournalFacts {
  bool legacy = false;        // of the release before births and sums
  FileIdentity old{};         // its owner too
  std::int64_t readSize = 0;  // the old file's bytes when the run took its lease
  bool newFileKnown = false;
  FileIdentity replacement{};
  bool passRecorded = false;  // and so the trade may have happened
  KeptRecords kept{};
  ContentSums content{};
  std::vector<PlacedRecords> placed{};
  std::vector<RewrittenRecord> rewritten{};
  std::optional<std::int64_t> quietSize{};  // legacy only
  bool finished = false;
  // Legacy only, where the journal names no birth: a file born after the
  // journal's last entry is none of the files it names.
  std::optional<std::array<std::int64_t, 2>> bornBy{};

  // The old file, with the owner it had; another user's file that took its
  // inode number later is not it.
  bool isOld(const FileIdentity& file) const;
  bool isNew(const FileIdentity& file) const;
  // The byte of the old file from which its records have not been appended yet.
  std::int64_t carriedTo(std::size_t recordSize) const;
};

// The modification time the release before set on its old file at a quiet
// look: no write can give it, since the kernel stamps every write with the
// present. No work file has it.
inline constexpr time_t quietMark = 315532800;  // 1980-01-01, the DOS epoch
bool carriesQuietMark(const FileIdentity& file);

struct RunJournalState {
  int directory_ = -1;
  bool directoryReadable_ = false;
  std::string name_;  // empty once the journal is not this run's to remove
  Descriptor file_{};
  FileIdentity identity_{};
  std::int64_t end_ = 0;      // where the next entry goes
  std::int64_t damage_ = -1;  // the byte where damage starts, if any
  bool keep_ = false;         // left to the next run even by a failed run
  JournalFacts facts_{};
};

class RunJournal : RunJournalState, ExitCleanup {
 public:
  // This run's journal, made under `name` in the held directory for the file
  // `old` read under its lease, and synced with the directory. Whoever may
  // write the old file may read and write it, so that a run of any user who
  // may pack the board finishes it.
  RunJournal(const Directory& directory, const std::string& name, const FileIdentity& old,
             CallSite site = CallSite::current());
  // An earlier run's journal under `name`, where there is one. One that is no
  // regular file, or belongs neither to the run's user nor to a user who may
  // write `board`, the board's file, tells this run nothing it may trust: the
  // run ends, and leaves it, and its line says whose it is and how to clear it.
  static std::optional<RunJournal> openEarlier(const Directory& directory, const std::string& name,
                                               const FileIdentity& board,
                                               CallSite site = CallSite::current());
  RunJournal(RunJournal&&) = default;

  // False for a file that holds no journal's first entry: one torn as it was
  // made, before the new file existed.
  bool wellFormed() const;
  // True where an entry is damaged (not torn): nothing is to be removed by it.
  bool damaged() const { return damage_ >= 0; }
  std::int64_t damagedAt() const { return damage_; }
  unsigned owner() const { return identity_.owner; }
  // The journal file as it was opened.
  const FileIdentity& identity() const { return identity_; }
  const JournalFacts& facts() const { return facts_; }
  const std::string& name() const { return name_; }

  // Synced, on return.
  void noteNewFile(const FileIdentity& file, CallSite site = CallSite::current());
  // Synced, with the directory's entry for the journal, on return. The bits
  // and sums are written from where they are.
  void notePass(KeptRecords kept, ContentSums content, CallSite site = CallSite::current());
  // The placed entries as far as their records are found in the new file, in
  // place of those read: a stop or a power cut may keep an entry but not all
  // of its bytes.
  void keepPlaced(std::vector<PlacedRecords> placed) { facts_.placed = std::move(placed); }
  // Each synced, on return.
  void notePlaced(const PlacedRecords& placed, CallSite site = CallSite::current());
  void noteRewritten(const RewrittenRecord& record, CallSite site = CallSite::current());
  void noteCarried(CallSite site = CallSite::current());
  void noteFinished(LeftBecause reason, CallSite site = CallSite::current());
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
  void append(std::uint32_t kind, std::span<const std::span<const std::byte>> parts, CallSite site);
  void append(std::uint32_t kind, std::span<const std::byte> payload, CallSite site);
  void read(CallSite site);
};

}  // namespace quilldex
