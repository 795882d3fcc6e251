#pragma once

// Sums of a file's records by their place, which no mark changes: how a next
// run tells that SHORTMSG.DAT still holds, where an earlier run wrote, what
// that run wrote, before it writes there by position. A file put back from a
// backup under the same inode (cp, rsync --inplace) holds other records there,
// or the same records at other places.
//
// A record's sum is XXH3 of all its bytes but the last two, the mark's, seeded
// with its byte offset; the sum of a chunk of records is their sums added. So
// the pass sums what it writes at no extra read, and a carry that rewrites one
// record notes that record's sums before and after.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "failure/run_error.hpp"
#include "platform/errors.hpp"

namespace quilldex {

// The bytes of a record that a mark writes: its last two, the destination.
inline constexpr std::size_t markBytes = 2;
inline constexpr std::int64_t recordsPerChunk = 4096;

std::uint64_t recordSum(std::span<const std::byte> record, std::int64_t offset);

// The sums of the first `records` records of a file, a chunk at a time.
struct ContentSums {
  std::int64_t records = 0;
  std::vector<std::uint64_t> chunks{};

  // The next record, at `offset`.
  void add(std::span<const std::byte> record, std::int64_t offset);
};

// A record of the new file that a carry rewrote in place, by its byte offset,
// with its sums before and after; noted before the write.
struct RewrittenRecord {
  std::int64_t offset;
  std::uint64_t before;
  std::uint64_t after;
};

// True where the file holds, in its first sums.records records of
// `recordSize`, what was summed, but for marks and for the records that
// `rewritten` names, which may hold anything: the state before, the state
// after or one torn between, each of which a carry brings to the old file's.
// A file shorter than that holds less.
bool holdsSummed(int descriptor, const Subject& subject, std::size_t recordSize,
                 const ContentSums& sums, std::span<const RewrittenRecord> rewritten,
                 CallSite site);

}  // namespace quilldex
