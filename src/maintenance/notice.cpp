/*
 * Finishes a maintenance run: prints the record count, appends a dated notice to the work file and
 * puts that file in place of the old one. A pack arrives with its live records already appended, a
 * rebuild with none, so a rebuilt file holds the notice alone. noticeStart serves both writing and
 * recognising a notice, so new wording would leave notices in existing files unrecognised.
 */
#include "maintenance/notice.hpp"

#include <algorithm>

#include "identity.hpp"
#include "maintenance/record.hpp"
#include "platform/console.hpp"

namespace quilldex {
namespace {

std::string noticeStart(RunMode mode) {
  std::string text = std::string(programName) + " " + versionText;
  return text +
         (mode == RunMode::Pack ? " : packed shortmsg.dat : " : " : rebuilt shortmsg.dat : ");
}

void appendTwoDigits(std::string& text, int value) {
  text += static_cast<char>('0' + value / 10 % 10);
  text += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string timeText(const TimeOfDay& time) {
  int hour = time.hour;
  int minute = time.minute;
  // Rounding can carry all the way up: 23:59:59 with 50 hundredths becomes 24:00:00.
  int second = time.second + (time.hundredths >= 50 ? 1 : 0);
  if (second == 60) {
    second = 0;
    if (++minute == 60) {
      minute = 0;
      ++hour;
    }
  }
  std::string text;
  appendTwoDigits(text, hour);
  text += ':';
  appendTwoDigits(text, minute);
  text += ':';
  appendTwoDigits(text, second);
  return text;
}

std::string dateText(const CalendarDate& date) {
  std::string text;
  appendTwoDigits(text, date.month);
  text += '-';
  appendTwoDigits(text, date.day);
  text += '-';
  text += std::to_string(date.year);
  return text;
}

std::string numberText(std::int64_t count) {
  std::string digits = std::to_string(count);
  if (count < 10'000'000) return digits;
  int exponent = static_cast<int>(digits.size()) - 1;
  std::string mantissa = digits.substr(0, 7);
  // From ten million on there are at least eight digits, so digits[7] exists. 12345678 keeps
  // 1234567, rounds up on the 8 and gives 1.234568E+07.
  if (digits[7] >= '5') {
    int i = 6;
    for (; i >= 0 && mantissa[i] == '9'; --i) mantissa[i] = '0';
    // Every kept digit was a 9: 99999999 becomes 1000000 with exponent 8, shown as 1E+08.
    if (i < 0) {
      mantissa.insert(mantissa.begin(), '1');
      mantissa.pop_back();
      ++exponent;
    } else {
      ++mantissa[i];
    }
  }
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  std::string text(1, mantissa[0]);
  if (mantissa.size() > 1) {
    text += '.';
    text.append(mantissa, 1);
  }
  text += "E+";
  if (exponent < 10) text += '0';
  text += std::to_string(exponent);
  return text;
}

bool isNotice(std::span<const std::byte> record, RunMode mode) {
  // The time and the date: "hh:mm:ss  mm-dd-yyyy."
  constexpr std::size_t stampLength = 21;
  std::string start = noticeStart(mode);
  // The size test comes first because the reads below need a whole record. Of the stamp only the
  // length counts, not its content.
  if (record.size() != recordSize ||
      std::to_integer<std::size_t>(record[0]) != start.size() + stampLength) {
    return false;
  }
  return destinationOf(record) == 1 &&
         std::equal(start.begin(), start.end(), record.begin() + 1,
                    [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
}

void rebuildShortMessages(ShortMessageFiles& files) {
  printText(" \xFE Analyzing Shortmsg : rebuilding ");
  postNotice(files, RunMode::Rebuild);
}

void postNotice(ShortMessageFiles& files, RunMode mode) {
  std::string time = timeText(readTimeOfDay());
  std::string date = dateText(readDate());
  // This counts the source's records, deleted ones included, not those kept.
  printLine(numberText(files.source.recordCount()) + " messages");

  std::string notice = noticeStart(mode) + time + "  " + date + ".";
  // The notice must be in the work file before the commit below.
  files.work.append(composeRecord(notice, 1));
  replaceShortMessageFile(files);
}

}  // namespace quilldex
