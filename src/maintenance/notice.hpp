#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.hpp"

namespace quilldex {

void rebuildShortMessages();
void postNotice();

// hh:mm:ss, rounded to the nearest second; the hour is not wrapped.
std::string timeText(const TimeOfDay& time);
// mm-dd-yyyy
std::string dateText(const CalendarDate& date);
// Decimal below ten million, else at most seven significant digits: 1.234568E+07.
std::string numberText(std::int64_t count);

}  // namespace quilldex
