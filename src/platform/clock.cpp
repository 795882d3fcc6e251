/*
 * Reads the system clock and converts it to local time for the notice's time and date.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace quilldex {
namespace {

tm localNow(long* nanoseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  if (nanoseconds != nullptr) *nanoseconds = now.tv_nsec;
  return local;
}

}  // namespace

TimeOfDay readTimeOfDay() {
  long nanoseconds = 0;
  tm local = localNow(&nanoseconds);
  // Whole hundredths, cut off rather than rounded: 995000000 nanoseconds give 99.
  return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(nanoseconds / 10'000'000)};
}

CalendarDate readDate() {
  tm local = localNow(nullptr);
  // tm counts years from 1900 and months from 0, so 94 and 4 become 1994 and 5.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace quilldex
