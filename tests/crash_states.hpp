#pragma once

// The states a power cut may leave after each prefix of a recorded run's
// operations, under two models of what reaches the disk:
//
//   strict  An unsynced write persists whole, not at all, as a prefix of its
//           pages, or with its size but not its data (zeros). Unsynced
//           directory operations persist in any subset, those on one name in
//           their order; a rename is atomic. An fsync of a file makes its
//           data, size, mode and time durable (not its directory entry), of
//           the directory its entries; syncfs everything.
//   ext4    ext4 with data=ordered: metadata (names, sizes, modes, times, a
//           write's time) persists as an ordered prefix; an append keeps its
//           data with its size, and persists only after the metadata before
//           it; a write in place persists or not, page by page. A plain
//           rename over a name brings the renamed file's data first, but
//           RENAME_EXCHANGE does not. An fsync of any file commits all
//           earlier metadata, and its own file's data.
//
// The states are many. Each prefix gets the states of a few rules (all of it
// kept, none of what is pending, each pending operation lost, kept alone or
// kept in part) and a few drawn with a fixed seed; the distinct ones are kept,
// and where more than a budget a sample of them, drawn with the same seed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crash_record.hpp"

namespace crash {

enum class Model { strict, ext4 };
const char* nameOf(Model model);

struct CrashState {
  std::size_t cut = 0;  // the operations issued before the power cut
  std::string description;
  Tree tree;
};

struct StateSet {
  std::vector<CrashState> states;
  std::size_t cuts = 0;
  std::size_t candidates = 0;  // states made, duplicates included
  std::size_t distinct = 0;    // of which this many differ; more than states where sampled
};

StateSet crashStates(const Recording& recording, Model model, std::size_t most, std::uint64_t seed);

}  // namespace crash
