/*
 * Checks the short record kept of the last unattended export and the status line made from it. A
 * RunOutcome is condensed by last_export_from into a LastExport, which write_last_export and
 * read_last_export carry through a JSON file, and last_export_line turns it into a Thai status
 * text with an alarm flag. That last step also needs the state of the scheduled task and the
 * present moment, because a record that is too old, or absent, can itself be the news. Moments are
 * passed in as arguments, so limits are tested to the minute.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/core/last_run.hpp"
#include "marendo/core/run_outcome.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

DateTime at(int year, int month, int day, int hour = 0, int minute = 0) {
    DateTime value;
    value.year = year;
    value.month = month;
    value.day = day;
    value.hour = hour;
    value.minute = minute;
    return value;
}

LastExport night(std::vector<LastExportTerminal> terminals, std::int64_t records,
                 int exit_status = EXPORT_OK) {
    LastExport summary;
    // The line tests count from this moment: their two-day limit falls on 20 December at 02:00,
    // and 2026 appears as 2569 in the Buddhist calendar.
    summary.when = at(2026, 12, 18, 2, 0);
    summary.exit_status = exit_status;
    summary.terminals = std::move(terminals);
    summary.records = records;
    summary.folder = "C:\\Marendo\\Export";
    return summary;
}

TEST(LastExportFile, SitsBesideTheMonthlyLogsOfTheSettingsFolder) {
    // The argument is the settings file, not its folder: config.json is dropped before logs is
    // added.
    EXPECT_EQ(last_export_path(fs::path("/office/Marendo/config.json")),
              fs::path("/office/Marendo/logs/last-export.json"));
}

TEST(LastExportFile, KeepsEverythingTheLineNeedsAcrossAWriteAndARead) {
    TempDir dir;
    // The test creates no logs folder itself, so the write must manage without one.
    const fs::path path = dir.path() / "logs" / "last-export.json";
    LastExport summary =
        night({{"สำนักงาน", true, ""}, {"โรงงาน", false, "เชื่อมต่อไม่ได้"}}, 412, EXPORT_FAILED);
    // Backslashes have to be escaped in JSON and Thai letters take several UTF-8 bytes, so a slip
    // in either shows up as a changed folder.
    summary.folder = "D:\\ข้อมูล\\สแกน";
    write_last_export(path, summary);
    EXPECT_EQ(read_last_export(path), summary);

    // Written over the first record: any terminal left from it would break the comparison.
    LastExport refused = night({}, 0, EXPORT_BAD_ARGUMENTS);
    refused.message = "อ่านไฟล์ตั้งค่าไม่ได้: C:\\Marendo\\config.json — ข้อมูล JSON จบไม่ครบ";
    write_last_export(path, refused);
    EXPECT_EQ(read_last_export(path), refused);
}

TEST(LastExportFile, AMissingOrDamagedFileIsNoResult) {
    TempDir dir;
    EXPECT_FALSE(read_last_export(dir.path() / "none.json"));
    // A usable date in "when" decides whether there is a result at all: text that ends early, an
    // array in place of an object and 30 February all give none. The last row has a good date, so
    // wrong kinds elsewhere cost only those members.
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"{\"when\": \"2026-12-18T02:00:0", false},
        {"[]", false},
        {"{\"when\": \"yesterday\"}", false},
        {"{\"when\": \"2026-02-30T02:00:00\"}", false},
        // Members of the wrong kind fall back to their defaults.
        {"{\"when\": \"2026-12-18T02:00:00\", \"records\": \"many\", \"terminals\": {}}", true},
    };
    for (const auto& [text, readable] : cases) {
        write_bytes(dir.path() / "last.json", text);
        const auto read = read_last_export(dir.path() / "last.json");
        EXPECT_EQ(read.has_value(), readable) << text;
        // Only the last row is expected to get here, where the text "many" becomes 0 records and
        // the object becomes an empty list.
        if (read) {
            EXPECT_EQ(read->records, 0);
            EXPECT_TRUE(read->terminals.empty());
        }
    }
}

TerminalOutcome terminal(const std::string& name, TerminalState state, std::string reason = "") {
    TerminalOutcome outcome;
    outcome.name = name;
    outcome.state = state;
    outcome.reason = std::move(reason);
    return outcome;
}

TEST(LastExportFromRun, NamesEachTerminalOkOrFailedWithItsReason) {
    RunOutcome outcome;
    outcome.since_last = true;
    outcome.terminals = {terminal("สำนักงาน", TerminalState::read),
                         terminal("โรงงาน", TerminalState::failed, "เครื่องไม่ตอบ (หมดเวลา)"),
                         terminal("คลัง", TerminalState::read),
                         terminal("ประตูหลัง", TerminalState::nothing_new),
                         terminal("ลานจอด", TerminalState::read),
                         terminal("ห้องเย็น", TerminalState::stopped)};
    // The state says read, but incomplete still makes this terminal a failure; the summary gives a
    // fixed reason, not this count.
    outcome.terminals[2].incomplete = "ได้ 90 จาก 100 รายการ";
    FileOutcome written;
    written.state = FileState::whole;
    written.counts.written = 400;
    FileOutcome refused;
    refused.state = FileState::not_written;
    refused.why = "ดิสก์เต็ม";
    FileOutcome partial;
    partial.state = FileState::partial;
    partial.counts.written = 12;
    outcome.files = {written, refused, partial};
    // The file member is an index into outcome.files and doesn't follow terminal order: terminal 4
    // points to the refused file, so it is reported as failed although it was read.
    outcome.terminals[0].file = 0;
    outcome.terminals[4].file = 1;
    outcome.terminals[2].file = 2;
    const LastExport summary =
        last_export_from(outcome, at(2026, 12, 18, 2, 0), fs::path("Export"));
    EXPECT_EQ(summary.terminals,
              (std::vector<LastExportTerminal>{{"สำนักงาน", true, ""},
                                               {"โรงงาน", false, "เครื่องไม่ตอบ (หมดเวลา)"},
                                               {"คลัง", false, "ข้อมูลไม่ครบ"},
                                               {"ประตูหลัง", true, ""},
                                               {"ลานจอด", false, "บันทึกไฟล์ไม่สำเร็จ"},
                                               {"ห้องเย็น", false, "ถูกหยุดก่อนอ่านครบ"}}));
    // 400 from the whole file and 12 from the partial one; the unwritten file adds nothing.
    EXPECT_EQ(summary.records, 412);
    // The stored status must agree with exit_status for the same run, and the next check makes
    // sure they don't merely agree on EXPORT_OK.
    EXPECT_EQ(summary.exit_status, exit_status(outcome));
    EXPECT_NE(summary.exit_status, EXPORT_OK);
    EXPECT_EQ(summary.when, at(2026, 12, 18, 2, 0));
    EXPECT_EQ(summary.folder, "Export");
    EXPECT_TRUE(summary.message.empty());
}

TEST(LastExportFromRun, ARunThatNeverStartedKeepsItsReason) {
    RunOutcome outcome;
    outcome.not_started = "อ่านไฟล์ตั้งค่าไม่ได้";
    const LastExport summary = last_export_from(outcome, at(2026, 12, 18, 2, 0), "x");
    EXPECT_EQ(summary.message, "อ่านไฟล์ตั้งค่าไม่ได้");
    EXPECT_TRUE(summary.terminals.empty());
    EXPECT_EQ(last_export_line(summary, true, std::nullopt, at(2026, 12, 18, 8, 0)).text,
              "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ไม่สำเร็จ: อ่านไฟล์ตั้งค่าไม่ได้");
}

TEST(ThaiShortDate, DayAbbreviatedMonthBuddhistYearAndTime) {
    EXPECT_EQ(thai_short_date_time(at(2026, 12, 18, 2, 0)), "18 ธ.ค. 2569 02:00");
    // The year shown is the calendar year plus 543, so 2027 gives 2570. The day has no leading
    // zero, while the hour and minute do.
    EXPECT_EQ(thai_short_date_time(at(2027, 1, 1, 23, 5)), "1 ม.ค. 2570 23:05");
    EXPECT_EQ(thai_short_date_time(at(2026, 4, 30, 0, 0)), "30 เม.ย. 2569 00:00");
}

struct LineCase {
    const char* name;
    std::optional<LastExport> last;
    bool task_on;
    std::optional<DateTime> task_since;
    DateTime now;
    std::string text;
    bool alarm;
};

TEST(LastExportLine, SaysHowTheLastUnattendedRunWentAndWhenNoneCame) {
    LastExport refused = night({}, 0, EXPORT_BAD_ARGUMENTS);
    refused.message = "อ่านไฟล์ตั้งค่าไม่ได้";
    const DateTime morning = at(2026, 12, 18, 8, 30);
    // Lateness is strict and needs the task on: 02:00 two days later is fine, 02:01 raises the
    // alarm, and with the task off a success stays quiet even on 25 December. Without any run the
    // count starts at task_since: 17 December 09:00 is 23.5 hours before morning and gives a plain
    // note, 15 December 09:00 is 71.5 hours before it and gives an alarm. A stopped run is
    // reported as stopped although its one terminal was read. A failed terminal without a reason
    // is named without brackets.
    const LineCase cases[] = {
        {"every terminal read", night({{"A", true, ""}, {"B", true, ""}, {"C", true, ""}}, 412),
         true, std::nullopt, morning,
         "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — สำเร็จ 3 เครื่อง, 412 รายการ", false},
        {"one terminal failed", night({{"โรงงาน", false, "เชื่อมต่อไม่ได้"}}, 0, EXPORT_FAILED), true,
         std::nullopt, morning,
         "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ไม่สำเร็จ 1 เครื่อง: โรงงาน (เชื่อมต่อไม่ได้)", true},
        {"some failed, others read",
         night({{"A", true, ""}, {"โรงงาน", false, "เชื่อมต่อไม่ได้"}, {"คลัง", false, ""}}, 300,
               EXPORT_FAILED),
         true, std::nullopt, morning,
         "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ไม่สำเร็จ 2 เครื่อง: โรงงาน (เชื่อมต่อไม่ได้), "
         "คลัง · สำเร็จ 1 เครื่อง, 300 รายการ",
         true},
        {"the settings could not be read", refused, true, std::nullopt, morning,
         "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ไม่สำเร็จ: อ่านไฟล์ตั้งค่าไม่ได้", true},
        {"stopped", night({{"A", true, ""}}, 10, EXPORT_STOPPED), true, std::nullopt, morning,
         "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ถูกหยุดก่อนเสร็จ", true},
        {"a file failed though every terminal was read",
         night({{"A", true, ""}}, 10, EXPORT_FAILED), true, std::nullopt, morning,
         "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ไม่สำเร็จ — ดูรายละเอียดในไฟล์ log ของการดึงอัตโนมัติ", true},
        {"exactly two days later is not yet late", night({{"A", true, ""}}, 5), true, std::nullopt,
         at(2026, 12, 20, 2, 0), "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — สำเร็จ 1 เครื่อง, 5 รายการ",
         false},
        {"more than two days with the task on", night({{"A", true, ""}}, 5), true, std::nullopt,
         at(2026, 12, 20, 2, 1),
         "ไม่มีการดึงอัตโนมัติมาเกิน 2 วัน — ครั้งล่าสุด 18 ธ.ค. 2569 02:00 — "
         "ตรวจสอบว่าเปิดเครื่องและเข้าสู่ระบบไว้ในเวลานั้น",
         true},
        {"more than two days with the task off", night({{"A", true, ""}}, 5), false, std::nullopt,
         at(2026, 12, 25), "ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — สำเร็จ 1 เครื่อง, 5 รายการ", false},
        {"no task and no run", std::nullopt, false, std::nullopt, morning, "", false},
        {"a new task that has not run yet", std::nullopt, true, at(2026, 12, 17, 9, 0), morning,
         "ยังไม่มีการดึงอัตโนมัติ", false},
        {"a task that never ran in three days", std::nullopt, true, at(2026, 12, 15, 9, 0), morning,
         "ยังไม่มีการดึงอัตโนมัติเลยตั้งแต่ตั้งเวลาไว้เมื่อ 15 ธ.ค. 2569 09:00 — "
         "ตรวจสอบว่าเปิดเครื่องและเข้าสู่ระบบไว้ในเวลานั้น",
         true},
    };
    for (const LineCase& c : cases) {
        const LastExportLine line = last_export_line(c.last, c.task_on, c.task_since, c.now);
        EXPECT_EQ(line.text, c.text) << c.name;
        EXPECT_EQ(line.alarm, c.alarm) << c.name;
    }
}

}  // namespace
}  // namespace marendo
