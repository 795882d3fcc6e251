/*
 * Lays out one whole record in memory, with no byte left unset.
 */
#include "maintenance/record.hpp"

#include <cstring>

#include "failure/report.hpp"

namespace quilldex {

ShortMessageRecord composeRecord(std::string_view text, std::int16_t destination, CallSite site) {
  // The check also keeps the blank count below from wrapping around.
  if (text.size() > recordTextSize) {
    failRun(RunError::IllegalFunctionCall, "record: compose: a text longer than 160 bytes", site);
  }
  ShortMessageRecord record;
  record[0] = static_cast<std::byte>(text.size());
  std::memcpy(&record[1], text.data(), text.size());
  std::memset(&record[1 + text.size()], ' ', recordTextSize - text.size());
  // Unsigned, so that the shift brings in zeros: -1 is stored as FF FF, 1 as 01 00.
  auto value = static_cast<std::uint16_t>(destination);
  record[destinationOffset] = static_cast<std::byte>(value & 0xFF);
  record[destinationOffset + 1] = static_cast<std::byte>(value >> 8);
  return record;
}

}  // namespace quilldex
