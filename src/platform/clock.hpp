/*
 * Plain value types hold a clock time, to hundredths, and a calendar date.
 */
#pragma once

namespace quilldex {

struct TimeOfDay {
  int hour;
  int minute;
  int second;
  int hundredths;
};

struct CalendarDate {
  int year;
  int month;
  int day;
};

TimeOfDay readTimeOfDay();
CalendarDate readDate();

}  // namespace quilldex
