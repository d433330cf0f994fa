// The history a clerk reads: past runs in Thai words, an employee's events
// with the file each went to (on the terminal's own days), and a ledger that
// is missing, empty or damaged, which is named and never touched.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/history_report.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/isapi/isapi_text.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// Sets just the date fields; hour, minute and second keep DateTime's defaults, and local_moment
// fills in hour and minute on top.
DateTime day(int year, int month, int d) {
    DateTime date;
    date.year = year;
    date.month = month;
    date.day = d;
    return date;
}

// The moment of a local wall-clock time of this machine.
std::int64_t local_moment(int year, int month, int d, int hour, int minute) {
    DateTime wall = day(year, month, d);
    wall.hour = hour;
    wall.minute = minute;
    // The null zone means this machine's own. The report words a run's start in the same zone, so
    // a run begun at local_moment(2026, 11, 17, 2, 0) is expected back as 02:00 on the 17th
    // wherever the test runs.
    return zone_epoch(wall, nullptr);
}

// An event as a terminal stamps it; its moment read from the stamp.
LedgerEvent stamped(UnitId unit, std::int64_t serial, const std::string& time,
                    const std::string& employee = "1001", std::int64_t minor = 75) {
    LedgerEvent e;
    e.unit = unit;
    e.serial_no = serial;
    e.time_raw = time;
    const std::optional<DateTime> parsed = parse_isapi_time(time);
    // A stamp that can't be parsed gets the key 0 instead of stopping the test.
    e.time_key = parsed ? zone_epoch(*parsed, nullptr) : 0;
    e.employee_no = employee;
    e.major = 5;
    // With major 5, the default minor 75 is the face scan and 38 the fingerprint scan in the words
    // the employee test expects.
    e.minor = minor;
    // The digest follows the serial, so events with different serials differ here, and stamping
    // the same serial twice gives the same digest.
    e.digest = static_cast<std::uint64_t>(serial);
    return e;
}

// Inside marendo, the unqualified testing is the project's own helper namespace; GoogleTest's is
// written ::testing.
std::string bytes_of(const fs::path& path) {
    return testing::read_bytes(path);
}

// Members are built in the order they stand, and the order matters: path needs dir, ledger needs
// path and night, front needs ledger. They are destroyed in reverse, so the ledger is closed
// before dir goes.
struct HistoryTest : ::testing::Test {
    TempDir dir;
    fs::path path = dir.path() / "history.db";
    // A fixed moment rather than the clock, so the expected Thai dates hold on whatever day the
    // test runs.
    std::int64_t night = local_moment(2026, 11, 15, 2, 0);
    std::unique_ptr<Ledger> ledger = Ledger::open(path, nullptr, night);
    UnitId front = ledger->unit("DS-K1T671-FRONT", night).id;

    // Events made by stamped carry only the unit id, so the terminal name a report row shows has
    // to come from what the ledger was told, here or in a run's terminal record.
    void SetUp() override { ledger->saw(front, "ประตูหน้า", "192.168.1.64", 80, night); }

    // A run that wrote `events` to the file `name` and ended with `status`.
    fs::path deliver(const std::vector<LedgerEvent>& events, const std::string& name,
                     std::int64_t started, RunKind kind = RunKind::since_last,
                     const std::string& status = "ok") {
        // The calls follow the life of a real run: begin, record the terminal, stage, write,
        // commit, finish. Each later call needs the run or file id that an earlier one returned.
        const RunId run = ledger->begin_run({kind, started, "", "", {"ประตูหน้า"}});
        // Read and written counts are both the number of events, so one event is reported as read
        // 1, written 1.
        ledger->record_terminal(
            run, {"ประตูหน้า", "192.168.1.64", 80, front, static_cast<std::int64_t>(events.size()),
                  static_cast<std::int64_t>(events.size()), status, ""});
        const fs::path file = dir.path() / name;
        const std::string bytes = "lines of " + name;
        // The file is staged with its events before its bytes are written and committed after, so
        // the ledger never calls a file confirmed that isn't on disk yet.
        const FileId id = ledger->stage_file(run, file, bytes, events);
        write_file_atomic(file, bytes);
        ledger->commit_file(id);
        // Finishing a minute after the start keeps the two moments apart: a run begun at 02:00
        // must still be shown as 02:00, not 02:01.
        ledger->finish_run(run, status, started + 60);
        return file;
    }
};

// Two runs, a range run with one good and one failed terminal and then a clean nightly one, are
// read back while the fixture's ledger is still open, and every part of their wording is checked.
TEST_F(HistoryTest, PastRunsComeLatestFirstWithRangeTerminalsFilesAndStatus) {
    const RunId range = ledger->begin_run({RunKind::range,
                                           night,
                                           "2026-11-01 00:00:00",
                                           "2026-11-30 23:59:59",
                                           {"ประตูหน้า", "ประตูหลัง"}});
    ledger->record_terminal(range, {"ประตูหน้า", "192.168.1.64", 80, front, 1062, 1062, "ok", ""});
    // A terminal that couldn't be connected to has no unit id, yet it must still be listed under
    // its name with its error.
    ledger->record_terminal(range, {"ประตูหลัง", "10.0.0.9", 8080, std::nullopt, 0, 0, "failed",
                                    "  ✗ ประตูหลัง: เชื่อมต่อไม่ได้ (หมดเวลา 15 วินาที)"});
    // The Thai name goes through path_from_utf8 because a path built from a narrow string is read
    // in the system's own encoding on Windows, which need not be UTF-8.
    const fs::path november = dir.path() / path_from_utf8("ประตูหน้า_20261101_20261130.txt");
    const FileId file =
        ledger->stage_file(range, november, "x", {stamped(front, 1, "2026-11-02T08:00:00+07:00")});
    write_file_atomic(november, "x");
    ledger->commit_file(file);
    ledger->finish_run(range, "failed", night + 5);
    // This run starts on the 17th and the range run on the 15th, so it must come first in the
    // list.
    deliver({stamped(front, 2, "2026-11-16T08:00:00+07:00")}, "nightly.txt",
            local_moment(2026, 11, 17, 2, 0));

    const HistoryRuns runs = read_history_runs(path);
    EXPECT_FALSE(runs.failed);
    EXPECT_TRUE(runs.notice.empty());
    // An ASSERT, not an EXPECT, because the rows are indexed next and a short list would be read
    // past its end.
    ASSERT_EQ(runs.rows.size(), 2u);

    const HistoryRun& nightly = runs.rows[0];
    // Thai dates count years in the Buddhist Era, 543 ahead: 2026 becomes 2569.
    EXPECT_EQ(nightly.when, "17 พฤศจิกายน 2569 02:00");
    EXPECT_EQ(nightly.what, "เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด");
    EXPECT_THAT(nightly.terminals, ElementsAre("ประตูหน้า: อ่าน 1 เขียน 1 รายการ"));
    EXPECT_THAT(nightly.file_names, ElementsAre("nightly.txt"));
    EXPECT_EQ(nightly.status, "เสร็จสิ้น");
    EXPECT_FALSE(nightly.trouble);

    const HistoryRun& by_date = runs.rows[1];
    EXPECT_EQ(by_date.when, "15 พฤศจิกายน 2569 02:00");
    EXPECT_EQ(by_date.what, "1 พฤศจิกายน 2569 ถึง 30 พฤศจิกายน 2569");
    // Two terminals give three lines: "ok" adds nothing after the counts, while "failed" adds a
    // word in brackets and puts the stored message on a line of its own. Counts are grouped by
    // thousands, 1062 as 1,062.
    EXPECT_THAT(by_date.terminals, ElementsAre("ประตูหน้า: อ่าน 1,062 เขียน 1,062 รายการ",
                                               "ประตูหลัง: อ่าน 0 เขียน 0 รายการ (ล้มเหลว)",
                                               "    ✗ ประตูหลัง: เชื่อมต่อไม่ได้ (หมดเวลา 15 วินาที)"));
    // The count beside a file is that of the events staged for it, 1 here, not the 1,062 in the
    // terminal's record.
    EXPECT_THAT(by_date.files, ElementsAre(path_to_utf8(november) + " (1 รายการ)"));
    EXPECT_THAT(by_date.file_names, ElementsAre("ประตูหน้า_20261101_20261130.txt"));
    EXPECT_EQ(by_date.status, "ดึงข้อมูลไม่สำเร็จ");
    EXPECT_TRUE(by_date.trouble);

    // No days and a limit of 1: two runs are stored and one is returned.
    EXPECT_EQ(read_history_runs(path, std::nullopt, 1).rows.size(), 1u);
}

TEST(HistoryRunWords, EachEndingOfARunHasItsThaiWordsAndOnlyAWholeRunIsUnmarked) {
    struct Case {
        const char* status;
        std::optional<std::int64_t> finished;
        const char* words;
        bool trouble;
    };
    // The finish time 10 merely means "ended". Without one, both "running" and an empty status
    // read as not finished, and any status outside "ok" and "nothing_new" in this table is marked
    // as trouble.
    const Case cases[] = {
        {"ok", 10, "เสร็จสิ้น", false},
        {"nothing_new", 10, "เสร็จสิ้น — ไม่มีรายการใหม่", false},
        {"warning", 10, "เสร็จสิ้น มีคำเตือน", true},
        {"partial", 10, "ดึงข้อมูลไม่ครบ", true},
        {"problems", 10, "ดึงข้อมูลไม่ครบ", true},
        {"failed", 10, "ดึงข้อมูลไม่สำเร็จ", true},
        {"stopped", 10, "หยุดการทำงานแล้ว", true},
        {"running", std::nullopt, "ไม่จบ — ยังทำงานอยู่ หรือโปรแกรมถูกปิดกลางคัน", true},
        {"", std::nullopt, "ไม่จบ — ยังทำงานอยู่ หรือโปรแกรมถูกปิดกลางคัน", true},
        // A status already written in the user's words is shown as it is.
        {"เสร็จสิ้น มีคำเตือน — 2 ไฟล์", 10, "เสร็จสิ้น มีคำเตือน — 2 ไฟล์", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // history_run works on a plain RunRecord, so the wording is tested without a ledger on
        // disk.
        RunRecord run;
        run.status = c.status;
        run.finished = c.finished;
        const HistoryRun row = history_run(run);
        EXPECT_EQ(row.status, c.words);
        EXPECT_EQ(row.trouble, c.trouble);
    }
}

TEST(HistoryRunWords, TheRangeTheRepeatAndTheTerminalsNeverReachedAreSaid) {
    struct Case {
        RunKind kind;
        const char* start;
        const char* end;
        const char* what;
    };
    // A range that starts and ends on one day is worded as that single day, and one across New
    // Year changes year, 2569 to 2570. A since_last run with a range shows it as the span of a
    // first run. Text that isn't a date is passed through as it stands, and two equal ends still
    // take the one-day wording.
    const Case cases[] = {
        {RunKind::range, "2026-11-14 00:00:00", "2026-11-14 23:59:59", "วันที่ 14 พฤศจิกายน 2569"},
        {RunKind::range, "2026-12-30 00:00:00", "2027-01-02 23:59:59",
         "30 ธันวาคม 2569 ถึง 2 มกราคม 2570"},
        {RunKind::since_last, "2026-11-13 00:00:00", "2026-11-14 23:59:59",
         "เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด (ครั้งแรก: 13 พฤศจิกายน 2569 ถึง 14 พฤศจิกายน 2569)"},
        {RunKind::range, "garbled", "garbled", "วันที่ garbled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRecord run;
        run.kind = c.kind;
        run.range_start = c.start;
        run.range_end = c.end;
        EXPECT_EQ(history_run(run).what, c.what);
    }
    RunRecord run;
    // These are the terminals the run was asked for; parts holds what came of them. The last,
    // ลานจอดรถ, has no part, and the lines expected below follow the order of parts, with the
    // terminal lacking one at the end.
    run.terminals = {"ประตูหน้า", "ประตูหน้า (สำรอง)", "ประตูหลัง", "ลานจอดรถ"};
    run.parts = {
        {"ประตูหน้า", "h", 80, 1, 5, 5, "ok", ""},
        {"ประตูหลัง", "h2", 80, 2, 1000000, 1000000, "incomplete",
         "  ⚠ ประตูหลัง: ยังมีรายการเหลือ จะดึงต่อในครั้งถัดไป"},
        {"ประตูหน้า (สำรอง)", "h", 80, 1, 0, 0, "repeat", "ประตูหน้า (สำรอง): เครื่องเดียวกับ ประตูหน้า"}};
    // The false marks a file that was never confirmed, which the report must say after its count.
    run.files = {{"/out/x.txt", 5, false}};
    run.finished = 100;
    const HistoryRun row = history_run(run);
    // Messages are indented by four spaces whether they were stored with two leading spaces, as
    // the incomplete one, or with none, as the repeat.
    EXPECT_THAT(row.terminals,
                ElementsAre("ประตูหน้า: อ่าน 5 เขียน 5 รายการ",
                            "ประตูหลัง: อ่าน 1,000,000 เขียน 1,000,000 รายการ (ไม่ครบ)",
                            "    ⚠ ประตูหลัง: ยังมีรายการเหลือ จะดึงต่อในครั้งถัดไป",
                            "ประตูหน้า (สำรอง): อ่าน 0 เขียน 0 รายการ (ซ้ำกับเครื่องอื่นในรายการ)",
                            "    ประตูหน้า (สำรอง): เครื่องเดียวกับ ประตูหน้า", "ลานจอดรถ: ไม่ได้อ่าน"));
    EXPECT_THAT(row.files, ElementsAre("/out/x.txt (5 รายการ) — ยังไม่ยืนยัน"));
    // The same terminal without a part is worded by the run's state: "not read" once the run has
    // ended, "no result yet" while it hasn't.
    run.finished.reset();
    EXPECT_EQ(history_run(run).terminals.back(), "ลานจอดรถ: ยังไม่มีผล");
}

// Five events in two files, of which two belong to employee 1001 on the 14th, one in each file.
// Employee number 100 must find nothing although 1001 begins with it, so numbers are matched
// whole.
TEST_F(HistoryTest, AnEmployeesEventsOfADayComeWithTheFileEachWentTo) {
    const fs::path first = deliver({stamped(front, 10, "2026-11-13T08:00:00+07:00"),
                                    stamped(front, 11, "2026-11-14T08:01:22+07:00"),
                                    stamped(front, 12, "2026-11-14T08:02:00+07:00", "1002")},
                                   "night-14.txt", local_moment(2026, 11, 15, 2, 0));
    const fs::path second = deliver({stamped(front, 13, "2026-11-14T17:30:05+07:00", "1001", 38),
                                     stamped(front, 14, "2026-11-15T08:00:00+07:00")},
                                    "night-15.txt", local_moment(2026, 11, 16, 2, 0));

    // Both ends of HistoryDays are included, so the same day twice means that one day.
    const HistoryEvents found =
        read_employee_history(path, "1001", HistoryDays{day(2026, 11, 14), day(2026, 11, 14)});
    EXPECT_FALSE(found.failed);
    EXPECT_EQ(found.heading, "รหัสพนักงาน 1001 วันที่ 14 พฤศจิกายน 2569: ส่งออกแล้ว 2 รายการ");
    ASSERT_EQ(found.rows.size(), 2u);
    EXPECT_EQ(found.rows[0].time, "14 พฤศจิกายน 2569 08:01:22");
    EXPECT_EQ(found.rows[0].terminal, "ประตูหน้า");
    EXPECT_EQ(found.rows[0].event, "สแกนใบหน้าผ่าน");
    EXPECT_EQ(found.rows[0].file, path_to_utf8(first));
    EXPECT_EQ(found.rows[0].file_name, "night-14.txt");
    // The run is named by its own start, the morning after the punch, not by the time of the
    // event.
    EXPECT_EQ(found.rows[0].run, "15 พฤศจิกายน 2569 02:00");
    EXPECT_EQ(found.rows[1].time, "14 พฤศจิกายน 2569 17:30:05");
    EXPECT_EQ(found.rows[1].event, "สแกนลายนิ้วมือผ่าน");
    EXPECT_EQ(found.rows[1].file, path_to_utf8(second));

    // Without days: every day the ledger holds, in time order.
    EXPECT_EQ(read_employee_history(path, "1001").rows.size(), 4u);
    // Another number, or a day nothing was sent: a clear "not found".
    EXPECT_EQ(read_employee_history(path, "100").heading,
              "ไม่พบรายการของรหัสพนักงาน 100 ในประวัติการส่งออก");
    // Employee 1002 has one event, on the 14th, so the 15th to the 16th is empty and the heading
    // must name both days asked for.
    const HistoryEvents none =
        read_employee_history(path, "1002", HistoryDays{day(2026, 11, 15), day(2026, 11, 16)});
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.heading,
              "ไม่พบรายการของรหัสพนักงาน 1002 ตั้งแต่ 15 พฤศจิกายน 2569 ถึง "
              "16 พฤศจิกายน 2569 ในประวัติการส่งออก");
}

// Checks that the day is taken from the date written in the stamp, not from the moment it stands
// for.
TEST_F(HistoryTest, TheDaysAreTheTerminalsOwnToTheLastSecondWhateverItsZone) {
    struct Case {
        const char* time;
        bool on_the_14th;
    };
    // 23:30 on the 14th at -05:00 is already 11:30 on the 15th at +07:00, yet counts as the 14th.
    // 23:30 on the 13th at -10:00 is 16:30 on the 14th at +07:00, yet doesn't. Converting stamps
    // to one zone before choosing days would break these rows.
    const Case cases[] = {
        {"2026-11-13T23:59:59+07:00", false},
        {"2026-11-14T00:00:00+07:00", true},
        {"2026-11-14T23:59:59+07:00", true},
        {"2026-11-15T00:00:00+07:00", false},
        // Stamped far from this machine's zone: its own day counts.
        {"2026-11-14T23:30:00-05:00", true},
        {"2026-11-14T00:30:00+14:00", true},
        {"2026-11-13T23:30:00-10:00", false},
        {"2026-11-14T12:00:00", true},  // the terminal's wall clock, no offset
    };
    std::vector<LedgerEvent> events;
    std::int64_t serial = 100;
    // Each case gets a serial of its own, from 100 up, so the ledger sees separate events rather
    // than repeats of one.
    for (const Case& c : cases) events.push_back(stamped(front, serial++, c.time));
    deliver(events, "edges.txt", night);

    const HistoryEvents found =
        read_employee_history(path, "1001", HistoryDays{day(2026, 11, 14), day(2026, 11, 14)});
    std::vector<std::string> times;
    for (const HistoryEvent& row : found.rows) times.push_back(row.time);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // The expected words come from history_event on the same raw stamp. The eight wall-clock
        // times all differ, so a row can be told by its time alone and must occur once or not at
        // all.
        const std::string words =
            history_event({"1001", c.time, "", 0, 0, 5, 75, "", 0, 0}, "").time;
        EXPECT_EQ(std::count(times.begin(), times.end(), words), c.on_the_14th ? 1 : 0);
    }
}

TEST_F(HistoryTest, APunchWhoseFileWasNeverWrittenIsNotSentAndOneInTwoFilesIsListedTwice) {
    const LedgerEvent punch = stamped(front, 20, "2026-11-14T08:00:00+07:00");
    const RunId run = ledger->begin_run({RunKind::since_last, night, "", "", {"ประตูหน้า"}});
    const FileId dropped = ledger->stage_file(run, dir.path() / "lost.txt", "x", {punch});
    // Dropping the staged file ends it without a commit, so its event must not be reported as sent
    // even though the run itself is finished.
    ledger->drop_file(dropped);
    ledger->finish_run(run, "failed", night + 1);
    const HistoryDays the_14th{day(2026, 11, 14), day(2026, 11, 14)};
    EXPECT_TRUE(read_employee_history(path, "1001", the_14th).rows.empty());

    // The same punch, with the same serial and digest, goes out in two range runs. Each file gets
    // its own row, and as the event times are equal the earlier run's file is expected first.
    deliver({punch}, "by-date.txt", night + 10, RunKind::range);
    deliver({punch}, "again.txt", night + 20, RunKind::range);
    const HistoryEvents found = read_employee_history(path, "1001", the_14th);
    ASSERT_EQ(found.rows.size(), 2u);
    EXPECT_EQ(found.rows[0].file_name, "by-date.txt");
    EXPECT_EQ(found.rows[1].file_name, "again.txt");
}

// Twenty runs, one a night from the 1st to the 20th. With a limit of 5 the latest are the 16th to
// the 20th, so the 2nd and 3rd are found only if the days are applied before the limit. The
// punches all bear the 1st, so it is the run's start that is matched.
TEST_F(HistoryTest, RunsOfChosenDaysAreFoundBehindTheLatest) {
    for (int d = 1; d <= 20; ++d)
        deliver({stamped(front, d, "2026-11-01T08:00:00+07:00", std::to_string(d))},
                "n" + std::to_string(d) + ".txt", local_moment(2026, 11, d, 2, 0));
    const HistoryRuns chosen =
        read_history_runs(path, HistoryDays{day(2026, 11, 2), day(2026, 11, 3)}, 5);
    ASSERT_EQ(chosen.rows.size(), 2u);
    EXPECT_EQ(chosen.rows[0].when, "3 พฤศจิกายน 2569 02:00");
    EXPECT_EQ(chosen.rows[1].when, "2 พฤศจิกายน 2569 02:00");
    const HistoryRuns none =
        read_history_runs(path, HistoryDays{day(2026, 10, 1), day(2026, 10, 31)});
    // Finding no run in the chosen days is an answer, not a failure: failed stays false and the
    // notice names the days and the ledger.
    EXPECT_TRUE(none.rows.empty());
    EXPECT_FALSE(none.failed);
    EXPECT_EQ(none.notice,
              "ไม่มีการดึงข้อมูลตั้งแต่ 1 ตุลาคม 2569 ถึง 31 ตุลาคม 2569 ในประวัติ " + path_to_utf8(path));
}

TEST_F(HistoryTest, ReadingWhileARunHoldsTheLedgerChangesNothingInIt) {
    deliver({stamped(front, 1, "2026-11-14T08:00:00+07:00")}, "a.txt", night);
    // The writer stays open, as the exporter's run does while the window looks.
    const std::string before = bytes_of(path);
    // SQLite keeps committed changes in this write-ahead log until they are folded into the
    // database, so the main file alone wouldn't show that the reader left things as they were.
    const std::string wal_before = bytes_of(fs::path(path.string() + "-wal"));
    EXPECT_EQ(read_history_runs(path).rows.size(), 1u);
    EXPECT_EQ(read_employee_history(path, "1001").rows.size(), 1u);
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_EQ(bytes_of(fs::path(path.string() + "-wal")), wal_before);
    // What the run commits next is seen by the next look.
    deliver({stamped(front, 2, "2026-11-14T09:00:00+07:00")}, "b.txt", night + 100);
    // The count goes from 1 to 2 with the writer still open, so a look must not answer from an
    // earlier one.
    EXPECT_EQ(read_history_runs(path).rows.size(), 2u);
}

TEST(HistoryOfNoLedger, MissingEmptyOrUnreadableLedgersAreNamedAndLeftAsTheyWere) {
    TempDir dir;
    // Each ledger gets a folder of its own, so the listing at the end of the loop sees only what
    // lies beside that one. The folder is made even for the missing file, as listing a folder that
    // doesn't exist would throw.
    const fs::path missing = dir.path() / "missing" / "history.db";
    fs::create_directories(missing.parent_path());
    const fs::path empty = dir.path() / "empty" / "history.db";
    fs::create_directories(empty.parent_path());
    std::ofstream(empty).close();
    const fs::path fresh = dir.path() / "fresh" / "history.db";
    fs::create_directories(fresh.parent_path());
    // Opening creates a proper ledger with no runs in it, and the reset closes it again before it
    // is read.
    Ledger::open(fresh).reset();
    const fs::path garbage = dir.path() / "garbage" / "history.db";
    fs::create_directories(garbage.parent_path());
    // 5000 bytes of one letter lack the header SQLite looks for, so this is refused as no database
    // at all, unlike the next one.
    std::ofstream(garbage, std::ios::binary) << std::string(5000, '\x5a');
    const fs::path other = dir.path() / "other" / "history.db";
    fs::create_directories(other.parent_path());
    {
        // A sound SQLite database with a foreign table: it opens, so it must be told from a ledger
        // by what it holds. sqlite3_open takes its path in UTF-8.
        sqlite3* db = nullptr;
        sqlite3_open(path_to_utf8(other).c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const fs::path folder = dir.path() / "folder" / "history.db";
    // A directory stands where the file should be, so the path exists but can't be read as a
    // database.
    fs::create_directories(folder);

    struct Case {
        fs::path path;
        bool failed;
        std::string says;
    };
    // Missing, empty and fresh ledgers are ordinary states with failed false; the other three are
    // failures. For the folder only the path is checked, not the reason given after it.
    const Case cases[] = {
        {missing, false, "ยังไม่มีประวัติการส่งออก — ไฟล์ " + path_to_utf8(missing)},
        {empty, false, "ยังไม่มีประวัติการส่งออก — ไฟล์ " + path_to_utf8(empty)},
        {fresh, false, "ยังไม่มีการดึงข้อมูลที่บันทึกไว้ในประวัติ " + path_to_utf8(fresh)},
        {garbage, true, "อ่านไฟล์ประวัติการส่งออกไม่ได้: " + path_to_utf8(garbage) + " — ไม่ใช่ไฟล์ฐานข้อมูล"},
        {other, true,
         "อ่านไฟล์ประวัติการส่งออกไม่ได้: " + path_to_utf8(other) + " — ไม่ใช่ไฟล์ประวัติการส่งออกของ Marendo"},
        {folder, true, "อ่านไฟล์ประวัติการส่งออกไม่ได้: " + path_to_utf8(folder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(path_to_utf8(c.path));
        const bool existed = fs::exists(c.path);
        // Only a regular file has bytes to compare; the missing path and the folder are covered by
        // the existence check below.
        const std::string before = fs::is_regular_file(c.path) ? bytes_of(c.path) : "";
        const HistoryRuns runs = read_history_runs(c.path);
        const HistoryEvents events = read_employee_history(c.path, "1001");
        EXPECT_TRUE(runs.rows.empty());
        EXPECT_EQ(runs.failed, c.failed);
        EXPECT_THAT(runs.notice, HasSubstr(c.says));
        EXPECT_EQ(events.failed, c.failed);
        // A failed read explains itself in the notice. Where there is simply no history, the
        // employee lookup gives its usual "not found" heading instead.
        if (c.failed) {
            EXPECT_THAT(events.notice, HasSubstr(c.says));
        } else {
            EXPECT_EQ(events.heading, "ไม่พบรายการของรหัสพนักงาน 1001 ในประวัติการส่งออก");
        }
        // Nothing made, moved aside or rewritten.
        EXPECT_EQ(fs::exists(c.path), existed);
        if (fs::is_regular_file(c.path)) {
            EXPECT_EQ(bytes_of(c.path), before);
        }
        for (const auto& entry : fs::directory_iterator(c.path.parent_path()))
            EXPECT_THAT(path_to_utf8(entry.path().filename()), ::testing::Not(HasSubstr(".bad-")));
    }
}

TEST_F(HistoryTest, ALedgerDamagedInsideIsNamedWithThePathAndKeptAsItIs) {
    std::vector<LedgerEvent> events;
    // Two thousand events, each for its own employee, 1001 to 3000, make the ledger large enough
    // to have pages well beyond those left intact.
    for (int serial = 1; serial <= 2000; ++serial)
        events.push_back(
            stamped(front, serial, "2026-11-14T08:00:00+07:00", std::to_string(1000 + serial)));
    deliver(events, "november.txt", night);
    ledger.reset();  // the last one out folds its journal into the file
    std::string bytes = bytes_of(path);
    // Guards the test itself: a ledger of 32,768 bytes or less might leave too little to damage.
    ASSERT_GT(bytes.size(), 8u * 4096u);
    // Every page after the first few overwritten: the tables' pages are gone.
    for (std::size_t at = 2 * 4096; at < bytes.size(); ++at) bytes[at] = '\x33';
    // The first 8,192 bytes stay, the database header among them, so the file still looks like
    // SQLite and the damage shows up when its contents are read.
    write_file_atomic(path, bytes);

    const HistoryRuns runs = read_history_runs(path);
    EXPECT_TRUE(runs.failed);
    EXPECT_THAT(runs.notice, HasSubstr(path_to_utf8(path)));
    EXPECT_THAT(runs.notice, HasSubstr("ไฟล์เสียหาย"));
    // Employee 1100 was delivered as serial 100, so an empty "not found" here would be a false
    // answer; the lookup has to report the failure.
    const HistoryEvents found = read_employee_history(path, "1100");
    EXPECT_TRUE(found.failed);
    EXPECT_THAT(found.notice, HasSubstr(path_to_utf8(path)));
    // Compared with the damaged bytes, so any repair or rewrite by the two reads would show.
    EXPECT_EQ(bytes_of(path), bytes);
}

}  // namespace
}  // namespace marendo
