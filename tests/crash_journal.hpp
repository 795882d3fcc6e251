#pragma once

// A real power cut keeps the files' identities; a crash state made real in a
// fresh directory gets new ones. The run's journal, SHORTMSG.DAJ, names the
// files it describes by their identity: unchanged, it would name files that
// are not there, and the next run would take the state for one that another
// program made. So each identity it records is put in terms of the file that
// now stands for the one it named. The places are a table, as the format
// changes: "quilldex journal", then frames of u32 kind, u32 length, the
// payload, and a CRC-32 of the three, little-endian.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crash_record.hpp"

namespace crash {

// What a next run may read of a file made for a state.
struct MadeIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birthSeconds = 0;
  std::uint32_t birthNanoseconds = 0;
  std::uint32_t generation = 0;
  std::uint32_t flags = 0;  // bit 0: the birth time is known, bit 1: the generation
  std::uint32_t owner = 0;
  std::int64_t changeSeconds = 0;
  std::int64_t changeNanoseconds = 0;
};

// The made file that stands for the one the run knew as `recorded`, in the
// frame at byte `frameAt` of the journal; none where the state holds no file
// of that number. `sameFile` is false where the state holds only another file
// that got the number later: a real power cut leaves that one under it, with
// its own birth time and generation.
struct Mapped {
  MadeIdentity made;
  bool sameFile = true;
};
using IdentityLookup =
    std::function<std::optional<Mapped>(const Identity& recorded, std::size_t frameAt)>;

// `journal` with every identity it records mapped, and each frame so changed
// given its new CRC. A file the state lacks is named by an identity no file
// has. The frames from the first torn one on are left as they are.
std::string withMappedIdentities(const std::string& journal, const IdentityLookup& lookup);

// The journal's CRC-32 (ISO-HDLC, as zlib's).
std::uint32_t checksumOf(const std::string& bytes);

}  // namespace crash
