/*
 * Runs RecordFormatter against a fixed clock and compares whole texts, so that a change in a
 * column, line ending, date or message shows. Small helpers make the records and the file's
 * values, and the results go through preview, build_text, build_filename or the single-step calls.
 * The formatter refers to the settings object it was given, which is why many tests change that
 * object between calls instead of building a new formatter. New settings leave out duplicates and
 * records without an employee number, so records meant to survive need ids or raw times that
 * differ. The later groups cover counts, marks for cut values, the order of failures and the shape
 * of the shared tables.
 */
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/text_output/date_pattern.hpp"
#include "marendo/text_output/formatter.hpp"
#include "support/zone_time.hpp"

namespace marendo {
namespace {

using testing::at;

// The clock every test runs on: 1 May 2024, 09:30:45.123456 local time.
const DateTime FIXED_NOW = at(2024, 5, 1, 9, 30, 45, 123456);
// The lambda captures nothing, since FIXED_NOW lives at namespace scope; each reading gives the
// same moment, so a text may be compared byte for byte.
RecordFormatter::Clock fixed_clock() {
    return [] { return FIXED_NOW; };
}

// Gives every timed record the same time_raw, "raw", and the same host. Two records with the same
// employee number are therefore duplicates wherever remove_duplicate is on, even if their
// timestamps were meant to tell them apart; set time_raw by hand when that matters.
EventRecord record(std::string employee, std::optional<DateTime> timestamp, std::string name = "") {
    EventRecord r;
    r.device_name = "Front";
    r.device_host = "10.0.0.5";
    r.employee_no = std::move(employee);
    r.person_name = std::move(name);
    r.timestamp = timestamp;
    r.time_raw = timestamp ? "raw" : "";
    r.major = 5;
    r.minor = 75;
    return r;
}

// The count of 99 and the "now" of "caller" are deliberately wrong for build_text, which puts in
// the written count and the clock's time. Seeing either in its output means the caller's value got
// through.
ValueTable file_context() {
    return ValueTable{{"device", std::string("Front")},   {"ip", std::string("10.0.0.5")},
                      {"start", std::string("20240501")}, {"end", std::string("20240501")},
                      {"count", std::int64_t{99}},        {"now", std::string("caller")}};
}

// Cuts text after each line ending, so "a\nb\n" gives two entries and no empty third one. A last
// piece without an ending gets a marker added, which makes a missing final break fail the
// comparison. The line ending must not be empty, or start would not move on.
std::vector<std::string> split_lines(const std::string& text, const std::string& eol) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(eol, start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line ending>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + eol.size();
    }
    return lines;
}

// Looks a preset up by the name shown to the user. A missing name is recorded as a failure without
// stopping the test, and the empty template returned then makes the caller's comparisons fail too.
std::string preset(const std::string& name) {
    for (const auto& [key, tmpl] : PRESETS) {
        if (key == name) {
            return tmpl;
        }
    }
    ADD_FAILURE() << "no preset " << name;
    return {};
}

// The device name in the sample records. It has 16 code points, so a column of 20 adds four spaces
// after it.
const std::string DEVICE_TH = "เครื่องประตูหน้า";

// --- preview -----------------------------------------------------------------

TEST(Preview, DefaultSettingsOnFirstMay2024) {
    // The clock stands at 1 May while the samples show the 18th, so the day in the preview is the
    // samples' own and not today's.
    FormatSettings settings;
    RecordFormatter formatter(settings, {}, fixed_clock());
    const std::string expected = "1001\t18/05/2024 07:48:15\t" + DEVICE_TH + "\r\n" +
                                 "1002\t18/05/2024 07:55:32\t" + DEVICE_TH + "\r\n" +
                                 "3101701234567\t18/05/2024 08:13:47\t" + DEVICE_TH + "\r\n" +
                                 "EMP-2026-000123\t18/05/2024 12:31:09\t" + DEVICE_TH + "\r\n" +
                                 "1005\t18/05/2024 17:36:24\t" + DEVICE_TH + "\r\n";
    EXPECT_EQ(formatter.preview(), expected);
}

TEST(Preview, BuddhistYearInTheDates) {
    FormatSettings settings;
    // The Buddhist year is the common year plus 543, so 2024 becomes 2567; day, month and time
    // stay as they are.
    settings.buddhist_year = true;
    RecordFormatter formatter(settings, {}, fixed_clock());
    const auto lines = split_lines(formatter.preview(), "\r\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "1001\t18/05/2567 07:48:15\t" + DEVICE_TH);
    EXPECT_EQ(lines[4], "1005\t18/05/2567 17:36:24\t" + DEVICE_TH);
}

// A pattern with one letter wrong must show a date that cannot be: the day
// is no month and above 12, the minutes above 12, the hours past noon.
TEST(Preview, SamplesShowASlipInTheDatePattern) {
    FormatSettings settings;
    settings.line_template = "{day}|{month}|{hour}|{minute}";
    settings.line_ending = "LF";
    RecordFormatter formatter(settings, {}, fixed_clock());
    // Day and minute are held to the rule on every line, but an hour past noon is needed on one
    // line at least: a morning punch is natural, and 17:36:24 is enough to tell a 12-hour code
    // from a 24-hour one.
    bool past_noon = false;
    for (const std::string& line : split_lines(formatter.preview(), "\n")) {
        // Four zero-padded fields of two digits with one separator between them start at 0, 3, 6
        // and 9, as in "18|05|07|48". A width or separator changed in the template above moves
        // these offsets.
        const int day = std::stoi(line.substr(0, 2));
        const int month = std::stoi(line.substr(3, 2));
        const int hour = std::stoi(line.substr(6, 2));
        const int minute = std::stoi(line.substr(9, 2));
        EXPECT_GT(day, 12) << line;
        EXPECT_NE(day, month) << line;
        EXPECT_GT(minute, 12) << line;
        past_noon = past_noon || hour > 12;
    }
    EXPECT_TRUE(past_noon);

    settings.line_template = "{date}";
    settings.date_format = "%d/%M/%Y";  // capital M: the minute
    // The first sample is at 07:48:15, so the minute lands where the month belongs, and 48 cannot
    // be taken for a month. The formatter built earlier sees the new pattern because it reads the
    // settings again.
    EXPECT_EQ(split_lines(formatter.preview(), "\n")[0], "18/48/2024");
}

TEST(Preview, CsvAndFixedWidthPresets) {
    FormatSettings settings;
    RecordFormatter formatter(settings, {}, fixed_clock());

    settings.line_template = preset("CSV เต็มรูปแบบ");
    auto lines = split_lines(formatter.preview(), "\r\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "1,\"1001\",\"สมชาย ใจดี\",\"18/05/2024\",\"07:48:15\",\"" + DEVICE_TH +
                            "\",\"สแกนใบหน้าผ่าน\"");
    EXPECT_EQ(lines[4], "5,\"1005\",\"อรุณี แสงทอง\",\"18/05/2024\",\"17:36:24\",\"" + DEVICE_TH +
                            "\",\"สแกนใบหน้าผ่าน\"");

    // The id column is 13 wide: "1001" gets nine spaces, while the 15 characters of
    // "EMP-2026-000123" push the rest of that line two places to the right.
    settings.line_template = preset("ความกว้างคงที่");
    lines = split_lines(formatter.preview(), "\r\n");
    ASSERT_EQ(lines.size(), 5u);
    // The device is padded to its 20 characters as well, so every line ends
    // at the same place; the 13-digit id fills its column exactly.
    EXPECT_EQ(lines[0], "1001         18/05/2024 07:48:15  " + DEVICE_TH + "    ");
    EXPECT_EQ(lines[2], "310170123456718/05/2024 08:13:47  " + DEVICE_TH + "    ");
    // Longer than any column: written whole, never cut.
    EXPECT_EQ(lines[3], "EMP-2026-00012318/05/2024 12:31:09  " + DEVICE_TH + "    ");
}

// The preview marks what a file would carry wrong: the id that overflows its
// column and a value cut to its precision, each where it stands.
TEST(Preview, MarksCutValuesAndOverlongIds) {
    FormatSettings settings;
    settings.line_template = "{id:<13}|{name:<12.12}|{device}";
    settings.line_ending = "LF";
    RecordFormatter formatter(settings, {}, fixed_clock());
    // The marks refer to the text returned with them, so that text must equal the plain preview;
    // otherwise an editor would highlight the wrong places.
    const MarkedText marked = formatter.preview_marked();
    EXPECT_EQ(marked.text, formatter.preview());
    std::vector<std::string> marked_parts;
    for (const TextMark& mark : marked.marks) {
        marked_parts.push_back((mark.id_too_long ? "id:" : "cut:") +
                               marked.text.substr(mark.begin, mark.end - mark.begin));
        EXPECT_FALSE(mark.note.empty());
    }
    // In text order: line 2's name, then line 4's id and name.
    EXPECT_EQ(marked_parts,
              (std::vector<std::string>{"cut:วิภาวดี รัตน", "id:EMP-2026-000123", "cut:ประยุทธ มั่น"}));
    ASSERT_EQ(marked.marks.size(), 3u);
    EXPECT_EQ(marked.marks[1].note,
              "รายการที่ 4 รหัสพนักงาน \"EMP-2026-000123\" ยาวเกินช่อง 13 ตัวอักษร (เขียนเต็ม ไม่ตัด)");

    // Without a width or precision there is no column to overflow and nothing to cut, so the same
    // long id and names give no marks.
    settings.line_template = "{id}\t{name}";
    EXPECT_TRUE(formatter.preview_marked().marks.empty());
}

TEST(Preview, SampleRecordFields) {
    FormatSettings settings;
    settings.line_template =
        "{status}|{card}|{raw_time}|{door}{reader}|{verify}|{major}-{minor}|{ip}";
    settings.line_ending = "LF";
    RecordFormatter formatter(settings, {}, fixed_clock());
    const auto lines = split_lines(formatter.preview(), "\n");
    ASSERT_EQ(lines.size(), 5u);
    // The samples alternate between coming and going, and each card number ends in the sample's
    // index, so a template with status or card shows a difference from line to line.
    const char* status[] = {"IN", "OUT", "IN", "OUT", "IN"};
    const char* times[] = {"07:48:15", "07:55:32", "08:13:47", "12:31:09", "17:36:24"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], std::string(status[i]) + "|000012345" +
                                                          std::to_string(i) + "|2024-05-18T" +
                                                          times[i] + "|11|face|5-75|192.168.1.64");
    }
}

TEST(Preview, HeaderSeesTheSampleContext) {
    FormatSettings settings;
    settings.header = "{device}|{ip}|{start}|{end}|{count}|{now}";
    settings.line_ending = "LF";
    RecordFormatter formatter(settings, {}, fixed_clock());
    // Asking for three samples must show in {count} as well as in the number of lines: one header
    // line and three records. The start and end are the samples' day, while {now} comes from the
    // clock.
    const auto lines = split_lines(formatter.preview(3), "\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], DEVICE_TH + "|192.168.1.64|20240518|20240518|3|2024-05-01 09:30:45");
}

TEST(Preview, ShowsALineTemplateFaultAtOnce) {
    FormatSettings settings;
    settings.line_template = "{id}{xyz}";
    RecordFormatter formatter(settings, {}, fixed_clock());
    // Caught by hand and not with EXPECT_THROW, because the message is the point: the Thai prefix
    // says which template is wrong and the name in quotes says which placeholder. The ADD_FAILURE
    // line catches the case where nothing is thrown.
    try {
        formatter.preview();
        ADD_FAILURE() << "no failure";
    } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(), "รูปแบบบรรทัดไม่ถูกต้อง: 'xyz'");
    }
}

TEST(Preview, CountOutsideTheMinuteRangeIsRefused) {
    FormatSettings settings;
    RecordFormatter formatter(settings, {}, fixed_clock());
    // Both sides of the limit are tried: 20 samples are written in full, although the default
    // settings remove duplicates, and 21 are refused with an exception and not shortened to 20.
    EXPECT_EQ(split_lines(formatter.preview(20), "\r\n").size(), 20u);
    EXPECT_THROW(formatter.preview(21), std::invalid_argument);
}

// --- date and time conversion --------------------------------------------------

struct StrftimeCase {
    const char* pattern;
    bool buddhist;
    DateTime moment;
    const char* expected;
};

// The array is taken by reference so that its length is deduced and a case may be added without a
// count. Each case gets its own settings and a trace naming the pattern and era. No clock is
// passed, since _strftime works on the moment it is handed.
template <std::size_t N>
void expect_strftime(const StrftimeCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.buddhist ? " (Buddhist)" : ""));
        FormatSettings settings;
        settings.buddhist_year = c.buddhist;
        RecordFormatter formatter(settings);
        EXPECT_EQ(formatter._strftime(c.moment, c.pattern), c.expected);
    }
}

TEST(Strftime, CodesAndFallback) {
    // The last argument is the offset from UTC in seconds. A moment without one is not the same as
    // one at offset zero: for "%z" the first gives an empty text and the second "+0000".
    const DateTime plus7 = at(2024, 5, 1, 8, 15, 30, 42, 7 * 3600);
    const DateTime plain = at(2024, 5, 1, 8, 15, 30, 42);
    const DateTime utc = at(2024, 5, 1, 8, 15, 30, 0, 0);
    const DateTime minus530 = at(2024, 5, 1, 8, 15, 30, 0, -(5 * 3600 + 30 * 60));
    // An unknown code, a lone "%" or a flag without a code rejects the whole pattern, and the full
    // date and time is written in its place. The Buddhist year is put in before the codes are
    // read: "%%Y" turns into "%2567", which is no valid code and so gives the fallback, while
    // "%#Y" does not contain "%Y" and keeps 2024. The "#" flag drops leading zeros, so 7 March
    // 2024, day 31 + 29 + 7, reads 67 for "%#j".
    const StrftimeCase cases[] = {
        {"%d/%m/%Y", false, plus7, "01/05/2024"},
        {"%d/%m/%Y", true, plus7, "01/05/2567"},
        {"%y", true, plus7, "67"},
        {"%y", false, plus7, "24"},
        {"%Y%y", true, at(2057, 1, 2, 0, 0, 0),
         "260000"},  // 2600: the two-digit year keeps its zero
        {"%H:%M:%S.%f", false, plus7, "08:15:30.000042"},
        {"%I %p", false, at(2024, 5, 1, 0, 5, 0), "12 AM"},
        {"%I %p", false, at(2024, 5, 1, 13, 5, 0), "01 PM"},
        {"%j", false, plus7, "122"},
        {"%j", false, at(2023, 12, 31, 0, 0, 0), "365"},
        {"%#d/%#m/%#H %#j", false, at(2024, 3, 7, 5, 0, 0), "7/3/5 67"},
        {"%z|%:z|%Z", false, plus7, "+0700|+07:00|UTC+07:00"},
        {"%z|%:z|%Z", false, utc, "+0000|+00:00|UTC"},
        {"%z|%:z|%Z", false, minus530, "-0530|-05:30|UTC-05:30"},
        {"%z|%:z|%Z", false, plain, "||"},
        {"%%", false, plus7, "%"},
        {"วันที่ %d เวลา %H.%M น.", true, plus7, "วันที่ 01 เวลา 08.15 น."},
        // Other year codes stay in the common era.
        {"%D %F %C", true, plus7, "05/01/24 2024-05-01 20"},
        {"%G-%V %g", true, at(2021, 1, 1, 0, 0, 0), "2020-53 20"},
        {"%T %R", false, plus7, "08:15:30 08:15"},
        {"%u %w %U %W %e", false, plus7, "3 3 17 18  1"},
        {"a%nb%tc", false, plus7, "a\nb\tc"},
        // Rejected patterns give the fallback in the common era, with the offset.
        {"%Q", true, plus7, "2024-05-01 08:15:30+07:00"},
        {"%Q", false, plain, "2024-05-01 08:15:30"},
        {"%-d", false, plus7, "2024-05-01 08:15:30+07:00"},
        {"%d/%m/%Y %", false, plain, "2024-05-01 08:15:30"},
        {"%#", false, plain, "2024-05-01 08:15:30"},
        {"%:y", false, plain, "2024-05-01 08:15:30"},
        // The Buddhist replacement is plain text: "%%Y" becomes "%" and the year digits.
        {"%%Y", false, plain, "%Y"},
        {"%%Y", true, plain, "2024-05-01 08:15:30"},
        {"%#Y", true, plain, "2024"},
        {"%Y", false, at(24, 5, 1, 0, 0, 0), "0024"},
        {"%#Y", false, at(24, 5, 1, 0, 0, 0), "24"},
    };
    expect_strftime(cases);
}

// The names and layouts of the C locale, written the same on every platform:
// Windows' C runtime has layouts of its own for "%c" and "%x" and no
// conversion with a locale of its own in every version. The texts are those
// of the GNU C library's C locale, years outside 1000 to 9999 included.
TEST(Strftime, NamesAndLayoutsOfTheCLocaleOnEveryPlatform) {
    // The odd years fix the width rules: year 24 stands as "24" inside "%c" without padding, and
    // year 12345 is written in full there but as 45, its last two digits, in "%x". A single-digit
    // day in "%c" is padded with a space, as in "Jan  1".
    const StrftimeCase cases[] = {
        {"%a %A %b %B %h %p", false, at(2026, 8, 5, 8, 0, 0), "Wed Wednesday Aug August Aug AM"},
        {"%c|%x|%X|%r", false, at(2024, 2, 29, 0, 0, 0),
         "Thu Feb 29 00:00:00 2024|02/29/24|00:00:00|12:00:00 AM"},
        {"%c|%x|%X|%r", false, at(2024, 12, 31, 12, 0, 5),
         "Tue Dec 31 12:00:05 2024|12/31/24|12:00:05|12:00:05 PM"},
        {"%a %A %b %B %p %c", false, at(2023, 1, 1, 23, 59, 59),
         "Sun Sunday Jan January PM Sun Jan  1 23:59:59 2023"},
        {"%c|%x|%r", false, at(24, 12, 25, 11, 59, 59),
         "Wed Dec 25 11:59:59 24|12/25/24|11:59:59 AM"},
        {"%c|%x", false, at(12345, 6, 30, 7, 8, 9), "Sat Jun 30 07:08:09 12345|06/30/45"},
        {"%A %B %r", false, at(2000, 9, 3, 18, 30, 0), "Sunday September 06:30:00 PM"},
        // "#" changes no name or layout; the layouts keep the common era.
        {"%#a %#B %#p %#x", false, at(2026, 8, 5, 8, 0, 0), "Wed August AM 08/05/26"},
        {"%c|%x|%Y", true, at(2026, 8, 5, 8, 0, 0), "Wed Aug  5 08:00:00 2026|08/05/26|2569"},
    };
    expect_strftime(cases);
}

#ifndef _WIN32
// The codes that do not depend on the zone, checked against the C library over
// many dates (week numbers and year boundaries included).
TEST(Strftime, AgreesWithTheCLibrary) {
    FormatSettings settings;
    RecordFormatter formatter(settings);
    // Leaves out "%z" and "%Z", whose result hangs on the zone set in tm, and "%f", which the C
    // library does not have.
    const std::string pattern =
        "%a %A %b %B %h %p %d %e %m %Y %y %C %H %I %M %S %j %D %F %R %T %u %w %U %W %V %G %g %r %x "
        "%X %c";
    // Starts on 20 December 1999, so the first few steps already cross a year boundary. The tm
    // fields count years from 1900 and months from 0, hence the 1999 - 1900 and the 11.
    std::tm tm{};
    tm.tm_year = 1999 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 20;
    tm.tm_hour = 0;
    // Steps of three days over 600 rounds cover 1800 days, up to November 2004, which takes in two
    // leap years. Hour, minute and second move by amounts that vary the time of day along with the
    // date.
    for (int step = 0; step < 600; ++step) {
        tm.tm_mday += 3;
        tm.tm_hour = (tm.tm_hour + 7) % 24;
        tm.tm_min = (step * 13) % 60;
        tm.tm_sec = (step * 7) % 60;
        tm.tm_isdst = 0;
        // The day may have run past the end of its month, and timegm carries it over into month
        // and year. It must come before the moment is built and before strftime, which reads the
        // week day and day of the year it fills in. It works in UTC, so no daylight saving shifts
        // the hour.
        timegm(&tm);  // normalises the date and fills in the week day and day of the year
        const DateTime moment =
            at(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        char expected[512];
        // strftime returns the length without the closing zero, and the string is built from that
        // length. It follows the process locale, which is "C" unless the program sets another.
        const std::size_t length = std::strftime(expected, sizeof expected, pattern.c_str(), &tm);
        // An ASSERT, so that a wrong code reports its first date and does not repeat the failure
        // for hundreds more.
        ASSERT_EQ(formatter._strftime(moment, pattern), std::string(expected, length));
    }
}
#endif

TEST(Strftime, NeverConvertsToTheMachineZone) {
    FormatSettings settings;
    RecordFormatter formatter(settings);
    // The last microsecond of the year at ten hours behind UTC: a conversion to UTC would give 1
    // January 2025, 09:59:59, so a shift shows in nearly every field at once.
    const DateTime late = at(2024, 12, 31, 23, 59, 59, 999999, -10 * 3600);
    EXPECT_EQ(formatter._strftime(late, "%Y-%m-%d %H:%M:%S.%f %z"),
              "2024-12-31 23:59:59.999999 -1000");
}

TEST(YearValue, CommonOrBuddhistEra) {
    FormatSettings settings;
    RecordFormatter formatter(settings);
    EXPECT_EQ(formatter._year_value(at(2024, 5, 1, 0, 0, 0)), 2024);
    // Changed after the formatter was built: _year_value reads the era at the call, so the same
    // moment now gives 2024 + 543.
    settings.buddhist_year = true;
    EXPECT_EQ(formatter._year_value(at(2024, 5, 1, 0, 0, 0)), 2567);
}

// --- the record table ------------------------------------------------------------

TEST(Fields, TheTwentyFourNames) {
    FormatSettings settings;
    settings.buddhist_year = true;
    RecordFormatter formatter(settings, {}, fixed_clock());
    EventRecord r;
    r.device_name = "Gate";
    r.device_host = "192.168.1.70";
    r.time_raw = "2024-05-01T08:15:30+07:00";
    r.timestamp = at(2024, 5, 1, 8, 15, 30, 0, 7 * 3600);
    r.employee_no = "0042";
    r.person_name = "Somchai";
    r.card_no = "99";
    r.door_no = "2";
    r.reader_no = "3";
    r.major = 5;
    r.minor = 38;
    r.verify_mode = "fp";
    r.attendance = "overtimeOut";
    r.serial_no = "777";

    // Set after the formatter was built, and still in force for the fields call below, because the
    // settings are read at that time.
    settings.english_event_names = true;
    const ValueTable t = formatter.fields(r, 12);
    // The types are part of the comparison. The line number, year, major and minor are integers,
    // so a template can format them as numbers, as in {no:05d}; month, day and the clock fields
    // are texts that already hold their leading zero. The number 12 is the one passed to fields,
    // not one kept by the formatter.
    const ValueTable expected = {
        {"no", std::int64_t{12}},
        {"device", std::string("Gate")},
        {"ip", std::string("192.168.1.70")},
        {"id", std::string("0042")},
        {"name", std::string("Somchai")},
        {"card", std::string("99")},
        {"date", std::string("01/05/2567")},
        {"time", std::string("08:15:30")},
        {"datetime", std::string("2567-05-01 08:15:30")},
        {"year", std::int64_t{2567}},
        {"month", std::string("05")},
        {"day", std::string("01")},
        {"hour", std::string("08")},
        {"minute", std::string("15")},
        {"second", std::string("30")},
        {"door", std::string("2")},
        {"reader", std::string("3")},
        {"major", std::int64_t{5}},
        {"minor", std::int64_t{38}},
        {"event", std::string("Fingerprint Match Pass")},
        {"verify", std::string("fp")},
        {"status", std::string("OT-OUT")},
        {"tab", std::string("\t")},
        {"raw_time", std::string("2024-05-01T08:15:30+07:00")},
    };
    EXPECT_EQ(t, expected);
}

// The built-in names are Thai unless the format asks for English; the
// user's own names win in both.
TEST(Fields, EventNamesAndStatusLabels) {
    // Both formatters refer to this one settings object, so switching the language in the loop
    // reaches them together. They differ just in the user's names, which are looked up by a
    // "major-minor" key such as "5-75".
    FormatSettings settings;
    const EventNames user = {{"5-75", "Face OK"}, {"5-200", "Custom"}};
    RecordFormatter plain(settings, {}, fixed_clock());
    RecordFormatter overlaid(settings, user, fixed_clock());
    struct Case {
        bool english;
        std::int64_t major, minor;
        const char* builtin;
        const char* with_user_names;
    } cases[] = {
        {true, 5, 75, "Face Verify Pass", "Face OK"},
        {true, 5, 1, "Legal Card Pass", "Legal Card Pass"},
        {true, 5, 99, "Event 5-99", "Event 5-99"},
        {true, 5, 200, "Event 5-200", "Custom"},
        {true, 0, 0, "Event 0-0", "Event 0-0"},
        {false, 5, 75, "สแกนใบหน้าผ่าน", "Face OK"},
        {false, 5, 76, "สแกนใบหน้าไม่ผ่าน", "สแกนใบหน้าไม่ผ่าน"},
        {false, 5, 1, "ทาบบัตรผ่าน", "ทาบบัตรผ่าน"},
        {false, 5, 38, "สแกนลายนิ้วมือผ่าน", "สแกนลายนิ้วมือผ่าน"},
        {false, 5, 21, "ประตูปลดล็อก", "ประตูปลดล็อก"},
        {false, 5, 22, "ประตูล็อก", "ประตูล็อก"},
        {false, 5, 99, "เหตุการณ์ 5-99", "เหตุการณ์ 5-99"},
        {false, 5, 200, "เหตุการณ์ 5-200", "Custom"},
    };
    // For a code without a built-in name the text is made from the numbers, as in "Event 5-99".
    // The user's name for 5-200 replaces that as well, and a code the user has not named keeps the
    // built-in text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.builtin);
        settings.english_event_names = c.english;
        EventRecord r = record("1", FIXED_NOW);
        r.major = c.major;
        r.minor = c.minor;
        EXPECT_EQ(std::get<std::string>(plain.fields(r, 1).at("event")), c.builtin);
        EXPECT_EQ(std::get<std::string>(overlaid.fields(r, 1).at("event")), c.with_user_names);
    }
    // An attendance value outside the table goes through as it is, and case counts: "CheckIn" is
    // not "checkIn" and stays unchanged. "undefined" is a known value with an empty label, so it
    // does not show up in a file.
    const std::pair<const char*, const char*> statuses[] = {
        {"checkIn", "IN"},       {"checkOut", "OUT"},     {"breakOut", "BREAK-OUT"},
        {"breakIn", "BREAK-IN"}, {"overtimeIn", "OT-IN"}, {"overtimeOut", "OT-OUT"},
        {"undefined", ""},       {"CheckIn", "CheckIn"},  {"", ""},
    };
    for (const auto& [attendance, label] : statuses) {
        EventRecord r = record("1", FIXED_NOW);
        r.attendance = attendance;
        EXPECT_EQ(std::get<std::string>(plain.fields(r, 1).at("status")), label) << attendance;
    }
}

TEST(Fields, RecordWithoutTimeShowsTheCurrentTime) {
    FormatSettings settings;
    settings.line_template = "{date}|{time}|{datetime}|{year}{month}{day}{hour}{minute}{second}";
    RecordFormatter formatter(settings, {}, fixed_clock());
    // All date and time fields come from the clock at 09:30:45, the single-part names included, so
    // a line cannot show today's date beside an empty hour.
    EXPECT_EQ(formatter.render_line(record("1", std::nullopt), 1),
              "01/05/2024|09:30:45|2024-05-01 09:30:45|20240501093045");
}

TEST(Fields, ClockIsReadOnceForEachRecordWithoutTime) {
    FormatSettings settings;
    settings.line_template = "{id} {time}";
    settings.line_ending = "LF";
    // Captured by reference, so it must live as long as the formatter's clock is used. The count
    // goes into the seconds, which makes the order of the readings visible in the text.
    int calls = 0;
    RecordFormatter formatter(settings, {}, [&calls] {
        DateTime m = FIXED_NOW;
        m.second = calls++;
        return m;
    });
    const std::vector<EventRecord> records = {record("a", std::nullopt), record("b", std::nullopt)};
    // The first reading is the file's "now", then one for each record.
    EXPECT_EQ(formatter.build_text(records, file_context()), "a 09:30:01\nb 09:30:02\n");
    // One reading for the file and one for each of two records. A further one would mean that the
    // parts of a single line might come from different moments.
    EXPECT_EQ(calls, 3);
}

// --- build_text --------------------------------------------------------------------

std::string build(const FormatSettings& settings, const std::vector<EventRecord>& records,
                  const ValueTable& context = file_context()) {
    // The formatter lives for this one expression and refers to the caller's settings, which
    // outlive it; the text is returned by value.
    return RecordFormatter(settings, {}, fixed_clock()).build_text(records, context);
}

TEST(BuildText, SortsOnWallClockTimeStablyWithMissingTimesFirst) {
    FormatSettings settings;
    settings.line_template = "{no} {id}";
    settings.line_ending = "LF";
    // The offsets are chosen so that sorting by real moment would give another order: "nine-plus7"
    // is the earliest in UTC yet comes last by its wall clock. The three "same" records tie at
    // 08:45 whatever their offset and keep their input order, and "micro" follows them by one
    // microsecond. {no} is given after the sort.
    const std::vector<EventRecord> records = {
        record("nine-plus7", at(2024, 5, 1, 9, 0, 0, 0, 7 * 3600)),  // 02:00 UTC
        record("eight30-utc", at(2024, 5, 1, 8, 30, 0, 0, 0)),       // 08:30 UTC
        record("no-time-1", std::nullopt),
        record("same-a", at(2024, 5, 1, 8, 45, 0)),
        record("same-b", at(2024, 5, 1, 8, 45, 0, 0, -3 * 3600)),
        record("micro", at(2024, 5, 1, 8, 45, 0, 1)),
        record("no-time-2", std::nullopt),
        record("earlier-day", at(2024, 4, 30, 23, 59, 59)),
        record("same-c", at(2024, 5, 1, 8, 45, 0, 0, 9 * 3600)),
    };
    EXPECT_EQ(build(settings, records),
              "1 no-time-1\n2 no-time-2\n3 earlier-day\n4 eight30-utc\n5 same-a\n6 same-b\n"
              "7 same-c\n8 micro\n9 nine-plus7\n");
}

TEST(BuildText, RecordAtYearOneKeepsItsPlaceAmongRecordsWithoutTime) {
    FormatSettings settings;
    settings.line_template = "{id}";
    settings.line_ending = "LF";
    const std::vector<EventRecord> records = {
        record("later", at(2024, 1, 1, 0, 0, 0)),
        record("none", std::nullopt),
        record("year-one", at(1, 1, 1, 0, 0, 0)),
        record("none-2", std::nullopt),
    };
    // The very first moment of year one ties with a missing time in the sort. The stable order
    // then decides, so "year-one" stays between the two records without a time and does not move
    // behind both.
    EXPECT_EQ(build(settings, records), "none\nyear-one\nnone-2\nlater\n");
}

// Every record handed in is written as one line or counted as left out,
// and the written count is the text's record lines.
TEST(BuildText, CountsWhatBecameOfEveryRecord) {
    FormatSettings settings;
    settings.line_template = "{id} {time}";
    settings.line_ending = "CRLF";
    settings.header = "head";
    settings.footer = "foot\nmore";
    // Three equal punches of "1", one of "2" and two with blank ids. Skipping removes the two
    // blanks; removing duplicates drops two of the three "1" and keeps both blanks, since "" and "
    // " are different ids. With both rules on, 6 - 2 - 2 leaves 2.
    const std::vector<EventRecord> records = {
        record("1", at(2024, 5, 1, 8, 0, 0)), record("", at(2024, 5, 1, 8, 0, 1)),
        record("1", at(2024, 5, 1, 8, 0, 0)), record("2", at(2024, 5, 1, 8, 0, 0)),
        record(" ", at(2024, 5, 1, 8, 0, 2)), record("1", at(2024, 5, 1, 8, 0, 0)),
    };
    struct Case {
        bool skip, dedupe;
        TextCounts expected;
    };
    const Case cases[] = {
        {false, false, {6, 6, 0, 0}},
        {true, false, {6, 4, 2, 0}},
        {false, true, {6, 4, 0, 2}},
        {true, true, {6, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        settings.skip_without_id = c.skip;
        settings.remove_duplicate = c.dedupe;
        // Starting from -1 shows that build_text sets the counts itself and does not add to what
        // was there.
        TextCounts counts{-1, -1, -1, -1};
        const std::string text = RecordFormatter(settings, {}, fixed_clock())
                                     .build_text(records, file_context(), &counts);
        EXPECT_EQ(counts.read, c.expected.read);
        EXPECT_EQ(counts.written, c.expected.written);
        EXPECT_EQ(counts.skipped, c.expected.skipped);
        EXPECT_EQ(counts.duplicates, c.expected.duplicates);
        // Header one line, footer two.
        EXPECT_EQ(static_cast<std::int64_t>(split_lines(text, "\r\n").size()) - 3, counts.written)
            << c.skip << c.dedupe;
    }
}

TEST(BuildText, FailedTextReportsNoCounts) {
    FormatSettings settings;
    settings.line_template = "{nonsense}";
    TextCounts counts{-1, -1, -1, -1};
    EXPECT_THROW(RecordFormatter(settings, {}, fixed_clock())
                     .build_text({record("1", FIXED_NOW)}, file_context(), &counts),
                 FormatError);
    // Still the starting value: the exception leaves before the counts are handed over, so a
    // caller cannot report lines written for a text it did not get.
    EXPECT_EQ(counts.written, -1);
}

// A value cut to its precision is counted and named; the employee number is
// never cut: wider than its column it is written whole and the line counted.
TEST(BuildText, NeverCutsSilently) {
    const std::vector<EventRecord> records = {
        record("1001", at(2024, 5, 1, 8, 0, 0), "สมชาย ใจดี"),
        record("EMP-2026-00123", at(2024, 5, 1, 8, 1, 0), "Ann"),
        record("EMP-2026-00124", at(2024, 5, 1, 8, 2, 0), "ประเสริฐศักดิ์ ศรีสุวรรณ"),
    };
    struct Case {
        const char* tmpl;
        const char* text;
        std::int64_t cut, id_too_long;
        std::vector<std::string> cut_examples, id_examples;
    };
    // In "{id:<10.10}" the short id is padded with six spaces, while the 14-character ids are
    // written whole and counted. "{name:.5}|{device:.2}" cuts two names, as "Ann" fits, and the
    // device on three lines, which makes five cuts. Each example text gives the line number, the
    // value and the characters left.
    const Case cases[] = {
        {"{id}|{name}",
         "1001|สมชาย ใจดี\nEMP-2026-00123|Ann\nEMP-2026-00124|ประเสริฐศักดิ์ ศรีสุวรรณ\n",
         0,
         0,
         {},
         {}},
        // Two people who would have become one "EMP-2026-0".
        {"{id:<10.10};",
         "1001      ;\nEMP-2026-00123;\nEMP-2026-00124;\n",
         0,
         2,
         {},
         {"รายการที่ 2 รหัสพนักงาน \"EMP-2026-00123\" ยาวเกินช่อง 10 ตัวอักษร (เขียนเต็ม ไม่ตัด)",
          "รายการที่ 3 รหัสพนักงาน \"EMP-2026-00124\" ยาวเกินช่อง 10 ตัวอักษร (เขียนเต็ม ไม่ตัด)"}},
        // A width alone is a column too; one the id fits is no fault.
        {"{id:>14};", "          1001;\nEMP-2026-00123;\nEMP-2026-00124;\n", 0, 0, {}, {}},
        {"{id:.4};",
         "1001;\nEMP-2026-00123;\nEMP-2026-00124;\n",
         0,
         2,
         {},
         {"รายการที่ 2 รหัสพนักงาน \"EMP-2026-00123\" ยาวเกินช่อง 4 ตัวอักษร (เขียนเต็ม ไม่ตัด)",
          "รายการที่ 3 รหัสพนักงาน \"EMP-2026-00124\" ยาวเกินช่อง 4 ตัวอักษร (เขียนเต็ม ไม่ตัด)"}},
        // Other values are cut as asked, and counted: one per value.
        {"{name:.5}|{device:.2}",
         "สมชาย|Fr\nAnn|Fr\nประเส|Fr\n",
         5,
         0,
         {"รายการที่ 1 {name} \"สมชาย ใจดี\" ถูกตัดเหลือ \"สมชาย\" (5 ตัวอักษร)",
          "รายการที่ 1 {device} \"Front\" ถูกตัดเหลือ \"Fr\" (2 ตัวอักษร)",
          "รายการที่ 2 {device} \"Front\" ถูกตัดเหลือ \"Fr\" (2 ตัวอักษร)",
          "รายการที่ 3 {name} \"ประเสริฐศักดิ์ ศรีสุวรรณ\" ถูกตัดเหลือ \"ประเส\" (5 ตัวอักษร)",
          "รายการที่ 3 {device} \"Front\" ถูกตัดเหลือ \"Fr\" (2 ตัวอักษร)"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        FormatSettings settings;
        settings.line_template = c.tmpl;
        settings.line_ending = "LF";
        // Fresh for each case, so counts and examples from an earlier template cannot mix in.
        TextCounts counts;
        EXPECT_EQ(RecordFormatter(settings, {}, fixed_clock())
                      .build_text(records, file_context(), &counts),
                  c.text);
        EXPECT_EQ(counts.written, 3);
        EXPECT_EQ(counts.cut, c.cut);
        EXPECT_EQ(counts.id_too_long, c.id_too_long);
        EXPECT_EQ(counts.cut_examples, c.cut_examples);
        EXPECT_EQ(counts.id_examples, c.id_examples);
    }
}

// Many cut values: all counted, five named; sums over files name five too.
TEST(BuildText, NamesOnlyTheFirstFewCutValues) {
    std::vector<EventRecord> records;
    // Each record gets its own id and minute, so the default removal of duplicates leaves all
    // eight, and the order by time is the order of i.
    for (int i = 0; i < 8; ++i)
        records.push_back(record("ID-" + std::to_string(i), at(2024, 5, 1, 8, i, 0), "Somchai"));
    FormatSettings settings;
    // "ID-0" has four characters in a column of two, and "Somchai" is cut to three, so each line
    // adds one to both counts.
    settings.line_template = "{id:<2}{name:.3}";
    TextCounts counts;
    RecordFormatter(settings, {}, fixed_clock()).build_text(records, file_context(), &counts);
    EXPECT_EQ(counts.cut, 8);
    EXPECT_EQ(counts.id_too_long, 8);
    ASSERT_EQ(counts.cut_examples.size(), TextCounts::MAX_EXAMPLES);
    EXPECT_EQ(counts.cut_examples[4], "รายการที่ 5 {name} \"Somchai\" ถูกตัดเหลือ \"Som\" (3 ตัวอักษร)");
    EXPECT_EQ(counts.id_examples.size(), TextCounts::MAX_EXAMPLES);

    // Adding the same counts twice doubles the numbers, 8 + 8, but the example lists are full
    // after the first time and must stay at those five, in their order.
    TextCounts run;
    run += counts;
    run += counts;
    EXPECT_EQ(run.read, 16);
    EXPECT_EQ(run.written, 16);
    EXPECT_EQ(run.cut, 16);
    EXPECT_EQ(run.id_too_long, 16);
    EXPECT_EQ(run.cut_examples, counts.cut_examples);
    EXPECT_EQ(run.id_examples, counts.id_examples);
}

// New settings leave out lines without an employee number and exact
// duplicates; stored settings without these members keep writing them.
TEST(BuildText, PayrollDefaultsForNewSettingsOnly) {
    // The second record has no id and the third repeats the first, so the defaults write two of
    // four and count one under each reason.
    const std::vector<EventRecord> records = {
        record("1", at(2024, 5, 1, 8, 0, 0)), record("", at(2024, 5, 1, 8, 1, 0)),
        record("1", at(2024, 5, 1, 8, 0, 0)), record("2", at(2024, 5, 1, 8, 2, 0))};
    const FormatSettings fresh;
    // Stored settings that lack a member get the value that keeps their files as they were, not
    // the default of a new object. Besides the two filters this holds for the event names, which
    // stay English. A new member whose default changes the output needs the same care in
    // from_dict.
    const FormatSettings stored = FormatSettings::from_dict(Json{{"line_template", "{id}"}});
    struct Case {
        const FormatSettings* settings;
        TextCounts expected;
        const char* event;
    } cases[] = {
        {&fresh, {4, 2, 1, 1}, "สแกนใบหน้าผ่าน"},
        {&stored, {4, 4, 0, 0}, "Face Verify Pass"},
    };
    for (const Case& c : cases) {
        TextCounts counts;
        RecordFormatter formatter(*c.settings, {}, fixed_clock());
        formatter.build_text(records, file_context(), &counts);
        EXPECT_EQ(counts.written, c.expected.written);
        EXPECT_EQ(counts.skipped, c.expected.skipped);
        EXPECT_EQ(counts.duplicates, c.expected.duplicates);
        EXPECT_EQ(std::get<std::string>(formatter.fields(records[0], 1).at("event")), c.event);
    }
}

// A date pattern with a time code, or a time pattern with a date code, is
// a one-letter slip more often than a wish.
TEST(PatternDoubts, TimeCodesInADateAndDateCodesInATime) {
    struct Case {
        const char* pattern;
        PatternKind kind;
        std::vector<std::string> messages;
    };
    // Doubts come in the order of the pattern. "%M" in a date and "%m" in a time are asked about
    // as a mix-up of the two, and other misplaced codes as a possible wish. A repeated code is
    // named once, as the two "%M" show, and a "#" flag stays in the message.
    const Case cases[] = {
        {"%d/%m/%Y", PatternKind::date, {}},
        {"%H:%M:%S", PatternKind::time, {}},
        {"%d/%M/%Y", PatternKind::date, {"รูปแบบวันที่มี %M (นาที) — หมายถึง %m (เดือน) หรือไม่?"}},
        {"%#d/%#M/%Y", PatternKind::date, {"รูปแบบวันที่มี %#M (นาที) — หมายถึง %m (เดือน) หรือไม่?"}},
        {"%H:%m", PatternKind::time, {"รูปแบบเวลามี %m (เดือน) — หมายถึง %M (นาที) หรือไม่?"}},
        {"%d %H %M %M",
         PatternKind::date,
         {"รูปแบบวันที่มี %H (ชั่วโมง) ซึ่งเป็นรหัสของเวลา — ตั้งใจใส่เวลาในวันที่หรือไม่?",
          "รูปแบบวันที่มี %M (นาที) — หมายถึง %m (เดือน) หรือไม่?"}},
        {"%I:%M %p", PatternKind::time, {}},
        {"%Y-%m-%d",
         PatternKind::time,
         {"รูปแบบเวลามี %Y (ปี) ซึ่งเป็นรหัสของวันที่ — ตั้งใจใส่วันที่ในเวลาหรือไม่?",
          "รูปแบบเวลามี %m (เดือน) — หมายถึง %M (นาที) หรือไม่?",
          "รูปแบบเวลามี %d (วัน) ซึ่งเป็นรหัสของวันที่ — ตั้งใจใส่วันที่ในเวลาหรือไม่?"}},
        // An escaped percent sign starts no code.
        {"%%M %%H", PatternKind::date, {}},
        {"วันที่ %d เดือน %m", PatternKind::date, {}},
        {"%", PatternKind::date, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> messages;
        for (const PatternDoubt& doubt : pattern_doubts(c.pattern, c.kind))
            messages.push_back(doubt.message);
        EXPECT_EQ(messages, c.messages);
    }
}

// Code points of UTF-8 text: every byte that does not continue a character.
std::size_t code_point_count(const std::string& text) {
    // Counts code points, not what a reader sees as letters: a Thai letter with a vowel and a tone
    // mark counts as three. The same measure is used for the column widths.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A file read by position needs every column where it was: values longer
// than their width are cut, shorter ones padded, in every output encoding
// that holds one byte per character (cp874) and, counted in characters, in
// UTF-8.
TEST(BuildText, FixedWidthPresetKeepsEveryLineTheSameLength) {
    std::vector<EventRecord> records;
    // The ids have 1, 4, 13 and 10 characters, so none overflows its 13-character column; a longer
    // one is written whole and would rightly break the equal lengths checked here. The overflow is
    // left to the devices and the name.
    const std::string ids[] = {"7", "1001", "3101701234567", "ABCDEFGHIJ"};
    const std::string devices[] = {"ประตู", "เครื่องสแกนหน้าอาคารสำนักงานใหญ่ชั้นหนึ่ง", "Front",
                                   "Gate-0123456789-0123456789"};
    for (int i = 0; i < 4; ++i) {
        // The name has 22 code points, two more than the {name:<20.20} column holds, so the second
        // template cuts it on every line.
        EventRecord r = record(ids[i], at(2024, 5, 1, 8, i, 0), "เกียรติศักดิ์ วงศ์ใหญ่");
        r.device_name = devices[i];
        records.push_back(r);
    }
    FormatSettings settings;
    settings.line_ending = "CRLF";
    // The preset, and the same cut applied to a name column as a user adds it.
    for (const std::string& tmpl :
         {preset("ความกว้างคงที่"), std::string("{id:<13}{name:<20.20}{date} {time}")}) {
        settings.line_template = tmpl;
        // The year has four digits in both eras, so the date column must not change its width.
        for (const bool buddhist : {false, true}) {
            settings.buddhist_year = buddhist;
            const std::string text =
                RecordFormatter(settings, {}, fixed_clock()).build_text(records, file_context());
            const std::vector<std::string> lines = split_lines(text, "\r\n");
            ASSERT_EQ(lines.size(), records.size()) << tmpl;
            for (const std::string& line : lines) {
                // In cp874 each character is one byte, so the size in bytes is the position a
                // reader of columns counts by; in UTF-8 the characters have to be counted instead.
                // Each line is held against the first.
                EXPECT_EQ(encode_text(line, "cp874").size(), encode_text(lines[0], "cp874").size())
                    << tmpl << ": " << line;
                EXPECT_EQ(code_point_count(encode_text(line, "utf-8")), code_point_count(lines[0]))
                    << tmpl << ": " << line;
                // No input here holds a question mark, so one in the result would come from the
                // encoding, with the length still looking right.
                EXPECT_EQ(encode_text(line, "cp874").find('?'), std::string::npos) << line;
            }
        }
    }
    settings.line_template = preset("ความกว้างคงที่");
    settings.buddhist_year = false;
    // The 13-digit id meets the date without a space between them, and "Front" is filled up with
    // 15 spaces to its 20 characters.
    EXPECT_EQ(split_lines(
                  RecordFormatter(settings, {}, fixed_clock()).build_text(records, file_context()),
                  "\r\n")[2],
              "3101701234567"
              "01/05/2024 08:02:00  "
              "Front               ");
}

TEST(BuildText, SkipWithoutId) {
    FormatSettings settings;
    settings.line_template = "[{id}]";
    settings.line_ending = "LF";
    settings.header = "{count}";
    // Blank is meant in the Unicode sense: the tab with an ideographic space counts as no id, like
    // the empty one. " 8 " has an id and is written with its spaces, so the check does not trim
    // the value.
    const std::vector<EventRecord> records = {
        record("7", FIXED_NOW),        record("   ", FIXED_NOW), record("", FIXED_NOW),
        record("\t\u3000", FIXED_NOW), record(" 8 ", FIXED_NOW),
    };
    // Both filters are on in new settings and have to be turned off to see all five records. The
    // header's {count} follows what is written, 5 here and 2 below, not what was read.
    settings.skip_without_id = false;
    settings.remove_duplicate = false;
    EXPECT_EQ(build(settings, records), "5\n[7]\n[   ]\n[]\n[\t\u3000]\n[ 8 ]\n");
    settings.skip_without_id = true;
    EXPECT_EQ(build(settings, records), "2\n[7]\n[ 8 ]\n");
}

TEST(BuildText, RemoveDuplicateKeepsTheFirstOfEqualKeys) {
    FormatSettings settings;
    settings.line_template = "{device} {id} {name} {raw_time}";
    settings.line_ending = "LF";
    const DateTime t = at(2024, 5, 1, 8, 15, 30, 0, 7 * 3600);
    std::vector<EventRecord> records = {
        record("1", t, "first"),
        record("1", t, "second"),
        record("1", t, "third"),
        record("2", t, "other-id"),
    };
    // The first two now share host, id and raw time, and differ in device name and person, which
    // do not count towards the key.
    records[0].time_raw = records[1].time_raw = "2024-05-01T08:15:30+07:00";
    records[2].time_raw = "2024-05-01 08:15:30";  // the same moment written another way
    records[3].time_raw = records[0].time_raw;
    records[1].device_name = "Second entry, same address";

    settings.remove_duplicate = false;
    const std::string all = build(settings, records);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4);

    // Only the second record goes. The third has the same timestamp but another raw text, and the
    // fourth another id, so each of them is a key of its own.
    settings.remove_duplicate = true;
    EXPECT_EQ(build(settings, records),
              "Front 1 first 2024-05-01T08:15:30+07:00\n"
              "Front 1 third 2024-05-01 08:15:30\n"
              "Front 2 other-id 2024-05-01T08:15:30+07:00\n");

    // With another host the second record is no longer a repeat of the first, so all four lines
    // are back.
    records[1].device_host = "10.0.0.6";  // another address: no duplicate
    const std::string kept = build(settings, records);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 4);
}

TEST(BuildText, RemoveDuplicateOverManyRecords) {
    FormatSettings settings;
    settings.line_template = "{id}";
    settings.line_ending = "LF";
    settings.remove_duplicate = true;
    std::vector<EventRecord> records;
    std::string expected;
    // All 3000 share one timestamp and one raw time, so the id alone decides: 0 to 999 are kept in
    // input order, and the 2000 repeats after them go.
    for (int i = 0; i < 3000; ++i) {
        records.push_back(record(std::to_string(i % 1000), FIXED_NOW));
        if (i < 1000) {
            expected += std::to_string(i) + "\n";
        }
    }
    EXPECT_EQ(build(settings, records), expected);
}

TEST(BuildText, SeveralListsReadAsOneInTheirOrder) {
    // Equal times keep list order across the lists, duplicates are found
    // across them, and empty lists are passed over.
    FormatSettings settings;
    settings.line_template = "{no} {id} {name}";
    settings.line_ending = "LF";
    settings.header = "{count}";
    const DateTime t = at(2024, 5, 1, 8, 0, 0);
    std::vector<EventRecord> first = {record("1", t, "a"),
                                      record("2", at(2024, 5, 1, 9, 0, 0), "a"),
                                      record("3", std::nullopt, "a")};
    const std::vector<EventRecord> empty;
    std::vector<EventRecord> second = {record("4", t, "b"), record("1", t, "b"),
                                       record("5", at(2024, 5, 1, 7, 0, 0), "b")};
    // Gives each id its own raw time, in place of the shared "raw" from record, so that duplicates
    // depend on what is set up here.
    for (auto* list : {&first, &second})
        for (EventRecord& r : *list) r.time_raw = r.timestamp ? "t" + r.employee_no : "";
    second[1].time_raw = first[0].time_raw;  // the same punch as the first list's first

    std::vector<EventRecord> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "without duplicates" : "all");
        settings.remove_duplicate = remove;
        const RecordFormatter formatter(settings, {}, fixed_clock());
        // The lists are passed as pointers and must stay alive during the call. Handing in the
        // joined list must give the same text, which ties the two ways of calling together.
        const std::string from_parts =
            formatter.build_text({&empty, &first, &empty, &second}, file_context());
        EXPECT_EQ(from_parts, formatter.build_text(joined, file_context()));
        // The record without a time comes first, then 07:00, then the 08:00 group in list order,
        // then 09:00. Taking out the second "1" closes the gap in {no} and lowers the header's
        // count from 6 to 5.
        EXPECT_EQ(from_parts, remove ? "5\n1 3 a\n2 5 b\n3 1 a\n4 4 b\n5 2 a\n"
                                     : "6\n1 3 a\n2 5 b\n3 1 a\n4 4 b\n5 1 b\n6 2 a\n");
    }
}

TEST(BuildText, HeaderAndFooterEdgeCases) {
    FormatSettings settings;
    settings.line_template = "L{no}";
    settings.line_ending = "LF";
    // An empty address makes "{ip}" a header that is not blank as a template but renders to
    // nothing; it must give no empty line.
    ValueTable no_ip = file_context();
    no_ip["ip"] = std::string();
    const std::vector<EventRecord> one = {record("1", FIXED_NOW)};
    const std::vector<EventRecord> none;
    struct Case {
        const char* header;
        const char* footer;
        const std::vector<EventRecord>* records;
        const char* expected;
    } cases[] = {
        {"", "", &none, ""},
        {"X", "", &none, "X\n"},
        {"", "Y", &none, "Y\n"},
        {"ABC\n", "", &one, "ABC\n\nL1\n"},
        {"   \t\n", " ", &one, "L1\n"},
        {"\u3000\u00A0", "", &one, "L1\n"},
        {"{ip}", "", &one, "L1\n"},
        {"A\nB", "C\n\nD", &one, "A\nB\nL1\nC\n\nD\n"},
        {"{count} of {device} at {now}", "{start}-{end}", &one,
         "1 of Front at 2024-05-01 09:30:45\nL1\n20240501-20240501\n"},
    };
    // A break typed at the end of a header is kept and the line's own ending is added, so "ABC\n"
    // leaves an empty line before the first record. Blank templates, wide and no-break spaces
    // included, add nothing. Header and footer are written even when there are no records.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " / " + c.footer);
        settings.header = c.header;
        settings.footer = c.footer;
        EXPECT_EQ(build(settings, *c.records, no_ip), c.expected);
    }
}

// build_text fills only the names a template reads; every way of reading a
// name must still see its value.
TEST(BuildText, LinesMatchRenderLineForEveryWayOfReadingAName) {
    // Names are read here in ways a simple search for "{name}" would miss: inside another field's
    // width, as in {id:>{no}}, with an index, as in {time[1]}, or with a conversion. Doubled
    // braces are plain text and read no name.
    const char* templates[] = {
        "{id:>{no}}|{name!r}|{date:^12}|{time[1]}|{datetime!s:.4}",
        "{{id}}{year}{month}{day}{hour}{minute}{second}",
        "{card:0>12}{door}{reader}{major:03d}{minor}{event[0]}{verify!a}{status:*<4}{tab}{raw_"
        "time}",
        "{ip}{device:{no}}{id:{month}}",
    };
    FormatSettings settings;
    settings.line_ending = "LF";
    settings.buddhist_year = true;
    RecordFormatter formatter(settings, {{"5-75", "Face"}}, fixed_clock());
    std::vector<EventRecord> records;
    for (int i = 0; i < 4; ++i) {
        // The day grows with i, so the sort in build_text keeps the input order and {no} agrees
        // with i + 1 below. Ids and raw times differ, so nothing is dropped as a duplicate.
        EventRecord r =
            record(std::to_string(100 + i), at(2024, 5, 1 + i, 8 + i, 15, 30, 0, 7 * 3600),
                   "name 'q' " + std::to_string(i));
        r.card_no = std::to_string(900 + i);
        r.door_no = "d";
        r.reader_no = "r";
        r.minor = i % 2 == 0 ? 75 : 1;
        r.verify_mode = "ลายนิ้วมือ";
        r.attendance = i % 2 == 0 ? "checkIn" : "breakOut";
        r.time_raw = "raw" + std::to_string(i);
        records.push_back(r);
    }
    for (const char* tmpl : templates) {
        SCOPED_TRACE(tmpl);
        settings.line_template = tmpl;
        std::string expected;
        for (std::size_t i = 0; i < records.size(); ++i) {
            // render_line gives the bare line, so the LF set above is added by hand, and the
            // number starts at 1.
            expected += formatter.render_line(records[i], static_cast<std::int64_t>(i) + 1) + "\n";
        }
        EXPECT_EQ(formatter.build_text(records, file_context()), expected);
    }
}

TEST(BuildText, RenderedLineIsNeverSplit) {
    FormatSettings settings;
    settings.line_template = "{name}";
    // The break inside the name stays a bare LF and only the end of the line gets CR LF. Header
    // and footer are treated differently: their inner breaks take the file's line ending.
    EXPECT_EQ(build(settings, {record("1", FIXED_NOW, "two\nlines")}), "two\nlines\r\n");
}

TEST(BuildText, LineEndings) {
    // CRLF is recognised in upper or lower case but without trimming, so a space before or after
    // it gives LF, as does any other text here, the empty one included.
    const std::pair<const char*, const char*> cases[] = {
        {"CRLF", "\r\n"}, {"crlf", "\r\n"}, {"CrLf", "\r\n"}, {"LF", "\n"},
        {"", "\n"},       {"CR", "\n"},     {" CRLF", "\n"},  {"CRLF ", "\n"},
    };
    FormatSettings settings;
    settings.line_template = "{id}";
    settings.header = "H";
    for (const auto& [ending, bytes] : cases) {
        settings.line_ending = ending;
        EXPECT_EQ(build(settings, {record("1", FIXED_NOW)}), std::string("H") + bytes + "1" + bytes)
            << '"' << ending << '"';
    }
}

TEST(BuildText, FailuresAndTheirOrder) {
    FormatSettings settings;
    const std::vector<EventRecord> records = {record("12", FIXED_NOW),
                                              record("7", at(2024, 1, 1, 0, 0, 0))};
    // Builds with whatever the settings hold at the time of the call, as both are captured by
    // reference. "no failure" is returned as a text, so a missing exception shows up in the
    // comparison.
    const auto message = [&]() -> std::string {
        try {
            build(settings, records);
        } catch (const FormatError& error) {
            return error.what();
        }
        return "no failure";
    };
    settings.header = "{tab}";
    // {tab} belongs to a record's values and not to a file's, so the same placeholder that works
    // in a line is an error in a header.
    EXPECT_EQ(message(), "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: 'tab'");

    // Header before lines, lines before footer.
    settings.line_template = "{xyz}";
    EXPECT_EQ(message(), "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: 'tab'");
    settings.header = "";
    settings.footer = "{bad}";
    EXPECT_EQ(message(), "รูปแบบบรรทัดไม่ถูกต้อง: 'xyz'");
    settings.line_template = "{id}";
    EXPECT_EQ(message(), "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: 'bad'");

    // A template that fails only for some values fails all the same.
    settings.footer = "";
    settings.line_template = "{id[1]}";
    // "12" has a character at index 1 but "7" has none, so one record is enough to fail the whole
    // text. Just the prefix is compared, which leaves the wording of the detail open.
    EXPECT_EQ(message().rfind("รูปแบบบรรทัดไม่ถูกต้อง: ", 0), 0u);

    // Without records the line template is never rendered.
    settings.line_template = "{xyz}";
    // The faulty line template goes unnoticed, since it is first read when there is a record to
    // write.
    EXPECT_EQ(build(settings, {}), "");
}

TEST(BuildText, LeavesTheCallersContextAndRecordsAlone) {
    FormatSettings settings;
    settings.header = "{count} {now}";
    const ValueTable context = file_context();
    // The later record stands first, so the text needs the other order. Finding "2" still in front
    // shows that the sort did not touch the caller's list, and the context must keep its own count
    // and "now".
    const std::vector<EventRecord> records = {record("2", at(2024, 5, 2, 0, 0, 0)),
                                              record("1", FIXED_NOW)};
    const auto records_before = records.size();
    build(settings, records, context);
    EXPECT_EQ(context, file_context());
    EXPECT_EQ(records.size(), records_before);
    EXPECT_EQ(records[0].employee_no, "2");
}

// --- file names and blocks ----------------------------------------------------------

TEST(BuildFilename, CleanUpRules) {
    struct Case {
        const char* tmpl;
        const char* expected;
    } cases[] = {
        {"{device}_{now}.txt", "Front_2024-05-01 08_15_30.txt"},
        {"{device}_{start}_{end}.txt", "Front_20240501_20240501.txt"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {"../{device}", ".._Front"},
        {"   ", "events.txt"},
        {"", "events.txt"},
        {"\u3000{ip}\t", "events.txt"},
        {"  name {count}.csv \n", "name 7.csv"},
        {"\u00A0ไฟล์\u00A0", "ไฟล์"},
    };
    // The cleaning works on the rendered name: each of the nine characters that Windows forbids
    // becomes "_", also when it came from a value, like the colons of the time. Outer spaces are
    // trimmed, and a name with nothing left becomes "events.txt". Dots stay, so "../" turns into
    // ".._" and no longer names a folder.
    FormatSettings settings;
    RecordFormatter formatter(settings, {}, fixed_clock());
    ValueTable context = file_context();
    // Unlike build_text, build_filename takes "now" and "count" from the context as they are: the
    // names show 08_15_30 and 7, not the clock's 09:30:45.
    context["now"] = std::string("2024-05-01 08:15:30");
    context["count"] = std::int64_t{7};
    context["ip"] = std::string();
    for (const auto& c : cases) {
        settings.filename_template = c.tmpl;
        EXPECT_EQ(formatter.build_filename(context), c.expected) << c.tmpl;
    }
    settings.filename_template = "{xyz}.txt";
    try {
        formatter.build_filename(context);
        ADD_FAILURE() << "no failure";
    } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(), "รูปแบบชื่อไฟล์ไม่ถูกต้อง: 'xyz'");
    }
}

TEST(RenderBlock, BlankTemplatesAreNotRendered) {
    FormatSettings settings;
    RecordFormatter formatter(settings, {}, fixed_clock());
    const ValueTable context = file_context();
    EXPECT_EQ(formatter.render_block("", context), "");
    EXPECT_EQ(formatter.render_block(" \t\r\n\u2003", context), "");
    // The block comes back with its own LF and without an ending, as the line endings are put in
    // by build_text.
    EXPECT_EQ(formatter.render_block("{device}\n{ip}", context), "Front\n10.0.0.5");
    // Spaces around a placeholder do not make a template blank, so it is rendered and its unknown
    // name is reported.
    EXPECT_THROW(formatter.render_block(" {nope} ", context), FormatError);
}

TEST(RenderLine, WrapsTheTemplateFailure) {
    FormatSettings settings;
    // Placeholder names are matched with their case, so "ID" is not "id"; the message gives the
    // name as it was typed.
    settings.line_template = "{ID}";
    RecordFormatter formatter(settings, {}, fixed_clock());
    try {
        formatter.render_line(record("1", FIXED_NOW), 1);
        ADD_FAILURE() << "no failure";
    } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(), "รูปแบบบรรทัดไม่ถูกต้อง: 'ID'");
    }
}

// --- settings held by the formatter -----------------------------------------------

TEST(RecordFormatterSettings, ReadAfreshAtEveryCall) {
    FormatSettings settings;
    settings.line_template = "{id}";
    RecordFormatter formatter(settings, {}, fixed_clock());
    EXPECT_EQ(formatter.render_line(record("5", FIXED_NOW), 1), "5");
    // The formatter holds a reference to a named settings object, so a change is seen at the next
    // call without building anew. In return the object must outlive the formatter.
    settings.line_template = "<{id}>";
    EXPECT_EQ(formatter.render_line(record("5", FIXED_NOW), 1), "<5>");
}

TEST(RecordFormatterSettings, TemporarySettingsAreKept) {
    FormatSettings temporary;
    temporary.line_template = "T{id}";
    // An rvalue takes the other path: the formatter keeps the settings itself. Giving the
    // moved-from object new values next shows that nothing refers back to it.
    RecordFormatter formatter(std::move(temporary), {}, fixed_clock());
    temporary = FormatSettings();
    EXPECT_EQ(formatter.render_line(record("5", FIXED_NOW), 1), "T5");
    // A copy must carry the kept settings along and work on its own.
    RecordFormatter copy = formatter;
    EXPECT_EQ(copy.render_line(record("6", FIXED_NOW), 1), "T6");
}

TEST(Tables, ShapesTheEditorShows) {
    // The numbers of help rows are relied on elsewhere: the tests of the help text read lines by
    // fixed index, so a change here has to be made there too.
    EXPECT_EQ(PLACEHOLDER_HELP.size(), 18u);
    EXPECT_EQ(PLACEHOLDER_HELP.front().first, "{no}");
    EXPECT_EQ(PLACEHOLDER_HELP.back().first, "{tab}");
    ASSERT_EQ(HEADER_HELP.size(), 6u);
    EXPECT_EQ(HEADER_HELP[4].first, "{count}");
    ASSERT_EQ(PRESETS.size(), 5u);
    // The first preset must equal the default line template, so that untouched settings match a
    // preset by name.
    EXPECT_EQ(PRESETS[0].second, FormatSettings().line_template);
    EXPECT_EQ(DEFAULT_EVENT_NAMES.size(), 6u);
    EXPECT_EQ(ATTENDANCE_LABELS.size(), 7u);
    // Every placeholder the help lists renders against a record table.
    FormatSettings settings;
    RecordFormatter formatter(settings, {}, fixed_clock());
    for (const auto& [placeholders, description] : PLACEHOLDER_HELP) {
        // An entry may list several placeholders, such as "{year} {month} {day}", and is used
        // whole as the template, so each name in it is tried.
        settings.line_template = placeholders;
        EXPECT_NO_THROW(formatter.render_line(record("1", FIXED_NOW), 1)) << placeholders;
    }
    for (const auto& [placeholders, description] : HEADER_HELP) {
        // The file-level names are checked against a file's values through render_block, since a
        // record's table does not offer {count}, {now}, {start} or {end}.
        EXPECT_NO_THROW(formatter.render_block(placeholders, file_context())) << placeholders;
    }
}

}  // namespace
}  // namespace marendo
