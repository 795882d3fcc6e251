#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "failure/run_error.hpp"

namespace quilldex {

// textLength (1 byte), text (160 bytes), destination (int16, little-endian).
inline constexpr std::size_t recordSize = 163;
inline constexpr std::size_t recordTextSize = 160;
inline constexpr std::size_t destinationOffset = 1 + recordTextSize;

using ShortMessageRecord = std::array<std::byte, recordSize>;

// Of a whole record: a ShortMessageRecord, or a record's bytes in a file.
inline std::int16_t destinationOf(std::span<const std::byte> record) {
  auto low = std::to_integer<std::uint16_t>(record[destinationOffset]);
  auto high = std::to_integer<std::uint16_t>(record[destinationOffset + 1]);
  return static_cast<std::int16_t>(low | high << 8);
}

// A destination of -1 marks a deleted record.
inline bool isDeleted(std::span<const std::byte> record) { return destinationOf(record) == -1; }

// A text longer than 160 bytes ends the run.
ShortMessageRecord composeRecord(std::string_view text, std::int16_t destination,
                                 CallSite site = CallSite::current());

}  // namespace quilldex
