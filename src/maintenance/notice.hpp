#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "maintenance/workfile.hpp"
#include "platform/clock.hpp"

namespace quilldex {

// Which command ran, for the wording of the notice.
enum class RunMode { Rebuild = 1, Pack = 2 };

void rebuildShortMessages(ShortMessageFiles& files);
// The run summary, the notice record, and the new file put in place.
void postNotice(ShortMessageFiles& files, RunMode mode);

// True for a notice of either run mode, composed as postNotice composes it, at
// any time and date.
bool isNotice(std::span<const std::byte> record, RunMode mode);

// hh:mm:ss, rounded to the nearest second; the hour is not wrapped.
std::string timeText(const TimeOfDay& time);
// mm-dd-yyyy
std::string dateText(const CalendarDate& date);
// Decimal below ten million, else at most seven significant digits: 1.234568E+07.
std::string numberText(std::int64_t count);

}  // namespace quilldex
