/*
 * Sums records into chunks of 4096 as they are written, then reads a file back and compares it
 * chunk by chunk. Both sides go through recordSum, so the offsets given to add must be the places
 * where holdsSummed looks: 0, recordSize, 2 * recordSize and so on. The first chunk that is short
 * or differs ends the check.
 */
#include "platform/record_sums.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/descriptor.hpp"

namespace quilldex {

std::uint64_t recordSum(std::span<const std::byte> record, std::int64_t offset) {
  // Chunk sums are added up, which ignores order; the seed makes two swapped records show. A
  // record needs at least markBytes bytes, or the length wraps.
  return XXH3_64bits_withSeed(record.data(), record.size() - markBytes,
                              static_cast<XXH64_hash_t>(offset));
}

void ContentSums::add(std::span<const std::byte> record, std::int64_t offset) {
  if (records % recordsPerChunk == 0) chunks.push_back(0);
  chunks.back() += recordSum(record, offset);
  ++records;
}

bool holdsSummed(int descriptor, const Subject& subject, std::size_t recordSize,
                 const ContentSums& sums, std::span<const RewrittenRecord> rewritten,
                 CallSite site) {
  const auto size = static_cast<std::int64_t>(recordSize);
  // The sum a rewritten record had when the pass wrote it: its first note's before.
  std::map<std::int64_t, std::uint64_t> written;
  for (const RewrittenRecord& record : rewritten) written.emplace(record.offset, record.before);
  std::vector<std::byte> block(static_cast<std::size_t>(recordsPerChunk * size));
  for (std::size_t chunk = 0; chunk < sums.chunks.size(); ++chunk) {
    std::int64_t first = static_cast<std::int64_t>(chunk) * recordsPerChunk;
    // The last chunk may be partial: 5000 records give counts of 4096 and 904.
    std::int64_t count = std::min(recordsPerChunk, sums.records - first);
    auto length = static_cast<std::size_t>(count * size);
    ssize_t got = readFully(descriptor, std::span(block).first(length), first * size);
    if (got < 0) failOnSystemError(errno, Operation::read, subject, site);
    if (static_cast<std::size_t>(got) < length) return false;
    std::uint64_t expected = sums.chunks[chunk];
    std::uint64_t found = 0;
    for (std::int64_t index = 0; index < count; ++index) {
      std::int64_t offset = (first + index) * size;
      auto at = written.find(offset);
      if (at != written.end()) {
        // Skipped in found, so taken out of expected too. Both wrap modulo 2^64, so passing below
        // zero does no harm.
        expected -= at->second;
        continue;
      }
      found += recordSum(std::span<const std::byte>(block).subspan(
                             static_cast<std::size_t>(index * size), recordSize),
                         offset);
    }
    if (found != expected) return false;
  }
  return true;
}

}  // namespace quilldex
