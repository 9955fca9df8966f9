// The report's pieces that come from the message text: dates with their zone, top-header fields; and the
// progress line.
#include "cli/clihost.h"
#include "cli/report.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {

struct DateRow {
    const char* name;
    const char* value;
    const char* iso; // "" when no complete date with a zone can be given
};

// DateToIso keeps the writer's offset instead of converting to UTC: "+0800" becomes "+08:00", EDT
// -04:00 and GMT +00:00. A two-digit year 09 becomes 2009, and missing seconds become :00. A
// missing or unknown zone, a field out of range or an unparsable value gives the empty string.
const DateRow kDates[] = {
    {"full", "Tue, 15 Nov 2009 08:12:31 +0800", "2009-11-15T08:12:31+08:00"},
    {"no_weekday_no_seconds", "15 Nov 2009 08:12 -0500", "2009-11-15T08:12:00-05:00"},
    {"one_digit_hour_and_comment", "Sun, 1 Feb 2009 8:02:05 -0800 (PST)", "2009-02-01T08:02:05-08:00"},
    {"two_digit_year_named_zone", "Mon, 2 Mar 09 10:00:00 GMT", "2009-03-02T10:00:00+00:00"},
    {"obsolete_us_zone", "15 Nov 2009 08:12:31 EDT", "2009-11-15T08:12:31-04:00"},
    {"half_hour_zone", "15 Nov 2009 08:12:31 +0530", "2009-11-15T08:12:31+05:30"},
    {"no_zone", "15 Nov 2009 08:12:31", ""},
    {"unknown_zone", "15 Nov 2009 08:12:31 XYZ", ""},
    {"day_out_of_range", "32 Nov 2009 08:12:31 +0800", ""},
    {"hour_out_of_range", "15 Nov 2009 25:00:00 +0800", ""},
    {"zone_out_of_range", "15 Nov 2009 08:12:31 +2500", ""},
    {"no_month", "15 Foo 2009 08:12:31 +0800", ""},
    {"garbage", "yesterday", ""},
    {"empty", "", ""},
};

class DateToIsoTest : public ::testing::TestWithParam<DateRow> {};

TEST_P(DateToIsoTest, KeepsTheWritersZone)
{
    EXPECT_EQ(DateToIso(GetParam().value), GetParam().iso) << GetParam().value;
}

// The row's name becomes the test's suffix, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DateToIsoTest, ::testing::ValuesIn(kDates),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeaderRow {
    const char* name;
    const char* message;
    const char* field;
    const char* value;
};

// The rows show how the lookup works. The field name matches in any case but must end at the
// colon. A folded value is joined and trimmed, and the first occurrence wins. LF works like CRLF,
// and the search stops at the blank line that ends the header.
const HeaderRow kHeaders[] = {
    {"plain", "Received: x\r\nMessage-ID: <a@b>\r\n\r\nbody", "Message-ID", "<a@b>"},
    {"any_case", "message-id:   <a@b>  \r\n\r\n", "Message-ID", "<a@b>"},
    {"folded", "Message-ID:\r\n <long@example.org>\r\nTo: x\r\n\r\n", "Message-ID", "<long@example.org>"},
    {"first_one_wins", "Date: one\r\nDate: two\r\n\r\n", "Date", "one"},
    {"lf_line_ends", "From: a\nDate: Tue, 15 Nov 2009 08:12:31 +0800\n\nbody", "Date",
     "Tue, 15 Nov 2009 08:12:31 +0800"},
    {"only_in_the_body", "From: a\r\n\r\nMessage-ID: <not@header>\r\n", "Message-ID", ""},
    {"prefix_is_not_the_field", "Message-IDs: <a@b>\r\n\r\n", "Message-ID", ""},
    {"empty_message", "", "Message-ID", ""},
};

class TopHeaderTest : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(TopHeaderTest, FindsTheFieldOfTheTopHeader)
{
    EXPECT_EQ(TopHeaderValue(GetParam().message, GetParam().field), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Rows, TopHeaderTest, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// The first two arguments count 512-byte units, as 1.024 GB for 2,000,000 implies. The 1,000,000
// units left are 512,000,000 bytes, 51 s at 10 MB/s. The bar's 24 cells are half filled at 50.0%,
// and 3725 s shows as 1:02:05.
TEST(ProgressLineTest, BarSpeedMessagesElapsedAndTimeLeft)
{
    // Half of 1.024 GB read at 10 MB/s: 512 MB, 51 s, are left.
    EXPECT_EQ(CliHost::FormatScanLine(1000000, 2000000, 10.0, 3, 3725, true),
              "[############------------]  50.0%  10.0 MB/s  3 messages  1:02:05 elapsed  0:51 left");
    // Without a speed yet there is no estimate; a pipe gets the words without the bar.
    EXPECT_EQ(CliHost::FormatScanLine(0, 2000000, 0.0, 1, 0, false),
              "scanning:   0.0%  0.0 MB/s  1 message  0:00 elapsed  --:-- left");
    // A total of zero shows as complete rather than dividing by zero. The first 33 characters are
    // the 26-character bar, a space and "100.0%".
    EXPECT_EQ(CliHost::FormatScanLine(0, 0, 0.0, 0, 0, true).substr(0, 33), "[########################] 100.0%");
}

TEST(ReportTest, NowIsIso8601WithTheOffset)
{
    const std::string now = NowIso();
    // "YYYY-MM-DDTHH:MM:SS+HH:MM" has 25 characters, with the T at index 10, the offset's sign at
    // 19 and its colon at 22.
    ASSERT_EQ(now.size(), 25u) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_TRUE(now[19] == '+' || now[19] == '-') << now;
    EXPECT_EQ(now[22], ':');
}

} // namespace
