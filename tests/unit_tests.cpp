// The pieces of a run that have no file or console of their own.
#include <gtest/gtest.h>

#include <string>

#include "driver/command.hpp"
#include "failure/report.hpp"
#include "harness.hpp"
#include "maintenance/notice.hpp"
#include "maintenance/record.hpp"

using namespace quilldex;

namespace {

// The tests feed fixed inputs to the record, failure, text-formatting and command-tail functions
// and compare the results with literal expected values, most of them from tables of cases. The
// record tests work on raw bytes: one helper builds a zeroed record with a chosen destination in
// its last two bytes, and the other turns a whole record into a string for comparison. No test
// leaves state for another, so they can run in any order.
ShortMessageRecord withDestination(unsigned char low, unsigned char high) {
  ShortMessageRecord record{};
  record[161] = std::byte{low};
  record[162] = std::byte{high};
  return record;
}

// The explicit size keeps zero bytes, which the high byte of a small destination always produces.
std::string bytesOf(const ShortMessageRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.data()), record.size());
}

}  // namespace

TEST(Record, DestinationDecidesDeletion) {
  struct Case {
    unsigned char low, high;
    int destination;
    bool deleted;
  };
  // The two bytes form a signed 16-bit value, low byte first: 0x00, 0x80 gives 0x8000, which is
  // -32768. Only -1 marks a deletion; other negative values do not.
  const Case cases[] = {
      {0xFF, 0xFF, -1, true},   {0xFE, 0xFF, -2, false},    {0x00, 0x00, 0, false},
      {0x01, 0x00, 1, false},   {0xFF, 0x7F, 32767, false}, {0x00, 0x80, -32768, false},
      {0xFF, 0x00, 255, false}, {0x00, 0xFF, -256, false},
  };
  for (const Case& c : cases) {
    ShortMessageRecord record = withDestination(c.low, c.high);
    // The casts to int make a failure print numbers instead of raw characters.
    EXPECT_EQ(destinationOf(record), c.destination) << int(c.low) << " " << int(c.high);
    EXPECT_EQ(isDeleted(record), c.deleted) << c.destination;
  }
}

TEST(Record, ComposeFillsWithBlanksAndStoresDestinationLowByteFirst) {
  struct Case {
    std::string text;
    std::int16_t destination;
    std::string bytes;
  };
  // A record is one length byte, 160 text bytes padded with blanks, and two destination bytes. For
  // "hi \xE1" the length is 4, 156 blanks follow, and 258 (0x0102) is stored as 02 01. "\x01" and
  // "a" are separate literals because a hex escape would swallow the a as another digit.
  const Case cases[] = {
      {"", 7, std::string("\x00", 1) + std::string(160, ' ') + std::string("\x07\x00", 2)},
      {std::string(160, 'x'), -1, "\xA0" + std::string(160, 'x') + "\xFF\xFF"},
      {"hi \xE1", 258, "\x04hi \xE1" + std::string(156, ' ') + "\x02\x01"},
      {"a", -2,
       "\x01"
       "a" +
           std::string(159, ' ') + "\xFE\xFF"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.bytes.size(), 163u);
    EXPECT_EQ(bytesOf(composeRecord(c.text, c.destination)), c.bytes) << c.text.size();
  }
}

TEST(Record, NoticeOfAPackAt140509On21June1994) {
  // The first 13 characters put \xE1 at record index 14, after the length byte. The 63 text bytes
  // end at index 63, leaving 97 blanks from 64 to 160.
  std::string text =
      "QUILLDEX 2.01\xE1"
      "eta : packed shortmsg.dat : 14:05:09  06-21-1994.";
  ASSERT_EQ(text.size(), 63u);
  std::string bytes = bytesOf(composeRecord(text, 1));
  EXPECT_EQ(bytes[0], 63);
  EXPECT_EQ(bytes[14], '\xE1');
  EXPECT_EQ(bytes.substr(64, 97), std::string(97, ' '));
  EXPECT_EQ(bytes.substr(161), std::string("\x01\x00", 2));
}

// Every code prints its own message; the table of the tests is the reference.
TEST(FailureMessage, EachCodeHasItsOwnText) {
  for (const FailureMessage& expected : failureMessages) {
    EXPECT_STREQ(messageText(static_cast<RunError>(expected.code)), expected.text) << expected.code;
  }
}

TEST(RecordDeathTest, TextLongerThan160BytesEndsTheRun) {
  // The call ends the process, so it runs in a child whose exit code and error output are checked.
  // 161 is the shortest length refused.
  EXPECT_EXIT(composeRecord(std::string(161, 'x'), 1), testing::ExitedWithCode(1),
              "^quilldex: record: compose: a text longer than 160 bytes\n$");
}

TEST(NumberText, DecimalBelowTenMillionExponentFromThere) {
  // Large counts keep seven significant digits and drop trailing zeros. Halves round up:
  // 10,000,005 is 1.0000005E+07 and becomes 1.000001E+07, while 99,999,995 carries into the next
  // exponent.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {12, "12"},
      {9'999'999, "9999999"},
      {10'000'000, "1E+07"},
      {12'345'678, "1.234568E+07"},
      {13'174'760, "1.317476E+07"},
      {10'000'004, "1E+07"},
      {10'000'005, "1.000001E+07"},
      {99'999'995, "1E+08"},
      {99'999'994, "9.999999E+07"},
      {120'000'000, "1.2E+08"},
      {2'147'483'647, "2.147484E+09"},
      {123'456'789'012, "1.234568E+11"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(numberText(count), text) << count;
}

TEST(TimeText, RoundsHundredthsToTheNearestSecondWithoutWrappingTheHour) {
  // From 50 hundredths the second goes up and may carry through minutes and hours, yet 23:59:59.50
  // becomes 24:00:00, not 00:00:00.
  const std::pair<TimeOfDay, std::string> cases[] = {
      {{9, 3, 7, 49}, "09:03:07"},    {{9, 3, 7, 50}, "09:03:08"}, {{9, 59, 59, 50}, "10:00:00"},
      {{23, 59, 59, 50}, "24:00:00"}, {{0, 0, 0, 0}, "00:00:00"},  {{14, 5, 9, 99}, "14:05:10"},
      {{12, 30, 59, 50}, "12:31:00"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(timeText(time), text) << text;
}

TEST(DateText, MonthDayYearWithLeadingZeros) {
  EXPECT_EQ(dateText({1994, 1, 5}), "01-05-1994");
  EXPECT_EQ(dateText({1994, 6, 21}), "06-21-1994");
  EXPECT_EQ(dateText({2026, 12, 31}), "12-31-2026");
}

TEST(CommandArgument, FromTheCommandTail) {
  // Letters a to z become capitals, while \xE1 stays as it is. Blanks are cut at both ends but
  // kept inside, a leading tab survives, and a carriage return ends the argument, so "\r-p" gives
  // an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"   ", ""},
      {"-p", "-P"},       {" -r ", "-R "},
      {"  -x", "-X"},     {"\t-p", "\t-P"},
      {"-r -?", "-R -?"}, {"abc\xE1z", "ABC\xE1Z"},
      {"-p\rjunk", "-P"}, {std::string("-r\0x", 3), "-R"},
      {"a  b ", "A  B "}, {"\r-p", ""},
  };
  for (const auto& [tail, argument] : cases) EXPECT_EQ(formCommandArgument(tail), argument) << tail;
}
