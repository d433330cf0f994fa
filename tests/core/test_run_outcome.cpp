/*
 * Pins what is derived from a finished run: the status, log line, box, message, exit status and
 * retry offer, and which terminals a retry reads. Small builders make terminal and file records,
 * the tests put them together into a RunOutcome by hand, and the results are compared with literal
 * texts. Terminals and files are tied by position: the file index given to a terminal points into
 * the outcome's files, so reordering a files list changes what a test means. No terminal is
 * contacted and nothing is written to disk; paths and counts are plain data.
 */
#include <gtest/gtest.h>

#include "marendo/core/run_outcome.hpp"

namespace marendo {
namespace {

// The file index stays empty for a terminal without a file of its own, as in a merged run or when
// there was nothing new.
TerminalOutcome read_terminal(std::string name, std::int64_t read,
                              std::optional<std::size_t> file = std::nullopt) {
    TerminalOutcome terminal;
    terminal.name = std::move(name);
    terminal.state = TerminalState::read;
    terminal.read = read;
    terminal.file = file;
    return terminal;
}

// Leaves the read count and the file index at their defaults, so a failed terminal adds no records
// to the totals. The reason is free text that comes back word for word after the terminal's name.
TerminalOutcome failed_terminal(std::string name, std::string reason) {
    TerminalOutcome terminal;
    terminal.name = std::move(name);
    terminal.state = TerminalState::failed;
    terminal.failure = ReadFailure::network;
    terminal.network = FailureKind::timed_out;
    terminal.reason = std::move(reason);
    return terminal;
}

// The terminal name ends up in the parentheses of a "could not save" line; merged files leave it
// empty.
FileOutcome file(std::string name, FileState state, TextCounts counts, std::string why = {},
                 std::string terminal = {}) {
    FileOutcome outcome;
    // Copied rather than moved, because the next line still needs the name to build the path.
    outcome.name = name;
    // A file that was never written has no path; any other state gets one under /out/.
    outcome.path = state == FileState::not_written ? "" : "/out/" + name;
    outcome.state = state;
    outcome.why = std::move(why);
    outcome.counts = counts;
    outcome.terminal = std::move(terminal);
    return outcome;
}

// The order is read, written, skipped for want of an employee id, and dropped as duplicates, as
// the filtered case below shows.
const TextCounts FOUR{4, 4, 0, 0};

// Each kind of ending, with every text and the exit status derived from it.
TEST(FinishTexts, EveryEndingSaysWhatWasWrittenAndWhatFellShort) {
    using Box = FinishTexts::Box;
    // One row holds an outcome and everything that must follow from it, so a change of wording and
    // a change of exit status show up side by side.
    struct Case {
        const char* what;
        RunOutcome outcome;
        std::string status;
        LogLine log;
        Box box;
        std::string message;
        int exit;
        bool retry;
    };
    // The files carry a read count of 0, yet the text says 4 read: that total comes from the
    // terminals (2 + 2), and the written total from the files (2 + 2).
    RunOutcome whole;
    whole.terminals = {read_terminal("หน้า", 2, 0), read_terminal("หลัง", 2, 1)};
    whole.files = {file("a.txt", FileState::whole, {0, 2, 0, 0}, {}, "หน้า"),
                   file("b.txt", FileState::whole, {0, 2, 0, 0}, {}, "หลัง")};

    // The counts add up: 1830 written + 264 skipped + 6 duplicates = 2100 read. The skipped and
    // duplicate parts appear in the text here but are left out of the rows where they are 0.
    RunOutcome filtered;
    filtered.terminals = {read_terminal("หน้า", 2100, 0)};
    filtered.files = {file("a.txt", FileState::whole, {2100, 1830, 264, 6}, {}, "หน้า")};

    RunOutcome one_failed;
    one_failed.terminals = {read_terminal("หน้า", 4, 0),
                            failed_terminal("หลัง", "เครื่องไม่ตอบ (หมดเวลา)")};
    one_failed.files = {file("a.txt", FileState::whole, FOUR, {}, "หน้า")};

    // The output disk was full for two of three terminals.
    RunOutcome disk_full;
    // Read and written differ because three terminals gave 4 records each (12), while the two
    // unwritten files have empty counts and only ก.txt adds its 4.
    disk_full.terminals = {read_terminal("ก", 4, 0), read_terminal("ข", 4, 1),
                           read_terminal("ค", 4, 2)};
    disk_full.files = {file("ก.txt", FileState::whole, FOUR, {}, "ก"),
                       file("ข.txt", FileState::not_written, {}, "ข.txt (พื้นที่ในดิสก์เต็ม)", "ข"),
                       file("ค.txt", FileState::not_written, {}, "ค.txt (พื้นที่ในดิสก์เต็ม)", "ค")};

    // With no file at all, the status drops the counts and the message ends by saying nothing was
    // saved, without naming the folder.
    RunOutcome all_failed;
    all_failed.terminals = {failed_terminal("หน้า", "เครื่องไม่ตอบ (หมดเวลา)")};

    // Only a clock warning: whole files, but not the information box.
    RunOutcome clock = whole;
    // A warning changes the tone and the box but not the result: the exit status stays 0 and no
    // retry is offered.
    clock.terminals[0].warnings = {"นาฬิกาของ หน้า ต่างจากคอมพิวเตอร์ เร็วกว่า 5 นาที"};

    // A merged file short of one terminal, with yesterday's whole file beside it.
    RunOutcome merged;
    // The terminals get no file index, since they share the one merged file. The file's own reason
    // is not repeated in the message, where the failed terminal's line already tells it.
    merged.merged = true;
    merged.terminals = {read_terminal("หน้า", 4), failed_terminal("หลัง", "เครื่องไม่ตอบ (หมดเวลา)")};
    merged.files = {file("All (ไม่ครบ).txt", FileState::partial, FOUR, "ไม่มีข้อมูลของ หลัง")};
    merged.stale_files = {"All.txt"};

    RunOutcome stopped;
    stopped.stopped = true;
    // A default TerminalOutcome is a terminal the run never reached, and is told as not read
    // because of the stop. Its name is filled in on the next line so that the message can mention
    // it.
    stopped.terminals = {read_terminal("หน้า", 4, 0), TerminalOutcome{}};
    stopped.terminals[1].name = "หลัง";
    stopped.files = {file("a.txt", FileState::whole, FOUR, {}, "หน้า")};

    RunOutcome not_started;
    not_started.since_last = true;
    // The reason becomes the entire message, and the status and log put a short lead-in before it.
    not_started.not_started = "อ่านไฟล์ตั้งค่าไม่ได้: C:\\Marendo\\config.json — ไม่ใช่ JSON";

    RunOutcome nothing_new;
    nothing_new.since_last = true;
    // The helper marks the terminal as read, so the state has to be overwritten afterwards. The
    // text set below is shown with the terminal's name behind it.
    nothing_new.terminals = {read_terminal("หน้า", 0)};
    nothing_new.terminals[0].state = TerminalState::nothing_new;
    nothing_new.terminals[0].nothing_new = "ไม่มีรายการใหม่ตั้งแต่ 2026-12-17 18:00:00";

    // Both files are whole, but a position that could not be saved still makes the run count as
    // incomplete with exit status 1. No retry is offered, since no terminal or file fell short.
    RunOutcome marks_disk = whole;
    marks_disk.since_last = true;
    marks_disk.marks_state = MarksState::not_written;
    marks_disk.marks_reason = "บันทึกตำแหน่งล่าสุดในไฟล์ตั้งค่าไม่สำเร็จ: C:\\m\\config.json (ดิสก์เต็ม)";

    // Exit status 0 stands for a complete run, 1 for one that fell short, 2 for one that never
    // started and 3 for one the user stopped. The log repeats the status where something fell
    // short, apart from the all-failed and stopped runs, which have lines of their own.
    const Case cases[] = {
        {"whole", whole, "เสร็จสิ้น — บันทึก 2 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)",
         {"เสร็จสิ้น บันทึกทั้งหมด 2 ไฟล์", Tone::ok}, Box::information,
         "ดึงข้อมูลเสร็จสิ้น\nอ่าน 4 · เขียน 4 รายการ\nบันทึก 2 ไฟล์ไว้ที่\nD:\\out", 0, false},
        {"filtered", filtered,
         "เสร็จสิ้น — บันทึก 1 ไฟล์ (อ่าน 2100 · เขียน 1830 · ข้าม 264 ไม่มีรหัสพนักงาน · ตัด 6 รายการซ้ำ)",
         {"เสร็จสิ้น บันทึกทั้งหมด 1 ไฟล์", Tone::ok}, Box::information,
         "ดึงข้อมูลเสร็จสิ้น\nอ่าน 2100 · เขียน 1830 · ข้าม 264 ไม่มีรหัสพนักงาน · ตัด 6 รายการซ้ำ\n"
         "บันทึก 1 ไฟล์ไว้ที่\nD:\\out",
         0, false},
        {"one failed", one_failed,
         "ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 4 · เขียน 4 รายการ), อ่านไม่สำเร็จ 1 เครื่อง",
         {"ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 4 · เขียน 4 รายการ), อ่านไม่สำเร็จ 1 เครื่อง", Tone::error},
         Box::warning,
         "ดึงข้อมูลไม่ครบ\n  • หลัง — อ่านไม่สำเร็จ: เครื่องไม่ตอบ (หมดเวลา)\nอ่าน 4 · เขียน 4 รายการ\n"
         "บันทึก 1 ไฟล์ไว้ที่\nD:\\out",
         1, true},
        {"disk full", disk_full,
         "ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 12 · เขียน 4 รายการ), บันทึกไม่สำเร็จ 2 ไฟล์",
         {"ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 12 · เขียน 4 รายการ), บันทึกไม่สำเร็จ 2 ไฟล์", Tone::error},
         Box::warning,
         "ดึงข้อมูลไม่ครบ\n  • บันทึกไฟล์ไม่สำเร็จ (ข): ข.txt (พื้นที่ในดิสก์เต็ม)\n"
         "  • บันทึกไฟล์ไม่สำเร็จ (ค): ค.txt (พื้นที่ในดิสก์เต็ม)\nอ่าน 12 · เขียน 4 รายการ\n"
         "บันทึก 1 ไฟล์ไว้ที่\nD:\\out",
         1, true},
        {"all failed", all_failed, "ดึงข้อมูลไม่สำเร็จ — อ่านไม่สำเร็จทั้ง 1 เครื่อง",
         {"ไม่มีไฟล์ถูกบันทึก", Tone::error}, Box::warning,
         "ดึงข้อมูลไม่สำเร็จ\n  • หน้า — อ่านไม่สำเร็จ: เครื่องไม่ตอบ (หมดเวลา)\n"
         "ไม่มีข้อมูลถูกบันทึก กรุณาตรวจสอบผลการทำงาน",
         1, true},
        {"clock warning", clock, "เสร็จสิ้น มีคำเตือน — บันทึก 2 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)",
         {"เสร็จสิ้น มีคำเตือน — บันทึก 2 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)", Tone::error}, Box::warning,
         "ดึงข้อมูลเสร็จสิ้น แต่มีคำเตือน\n  • นาฬิกาของ หน้า ต่างจากคอมพิวเตอร์ เร็วกว่า 5 นาที\n"
         "อ่าน 4 · เขียน 4 รายการ\nบันทึก 2 ไฟล์ไว้ที่\nD:\\out",
         0, false},
        {"merged short", merged,
         "ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 4 · เขียน 4 รายการ), อ่านไม่สำเร็จ 1 เครื่อง",
         {"ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 4 · เขียน 4 รายการ), อ่านไม่สำเร็จ 1 เครื่อง", Tone::error},
         Box::warning,
         "ดึงข้อมูลไม่ครบ\n  • หลัง — อ่านไม่สำเร็จ: เครื่องไม่ตอบ (หมดเวลา)\n"
         "  • ไฟล์เดิม All.txt ยังอยู่ และไม่ใช่ผลของครั้งนี้\nอ่าน 4 · เขียน 4 รายการ\n"
         "บันทึก 1 ไฟล์ไว้ที่\nD:\\out",
         1, true},
        {"stopped", stopped, "หยุดการทำงานแล้ว — บันทึก 1 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)",
         {"ผู้ใช้สั่งหยุด", Tone::error}, Box::warning,
         "หยุดการดึงข้อมูลแล้ว\n  • หลัง — ไม่ได้อ่าน (หยุดก่อน)\nอ่าน 4 · เขียน 4 รายการ\n"
         "บันทึก 1 ไฟล์ไว้ที่\nD:\\out",
         3, false},
        {"not started", not_started,
         "ไม่ได้เริ่มดึงข้อมูล — อ่านไฟล์ตั้งค่าไม่ได้: C:\\Marendo\\config.json — ไม่ใช่ JSON",
         {"ไม่ได้เริ่มดึงข้อมูล — อ่านไฟล์ตั้งค่าไม่ได้: C:\\Marendo\\config.json — ไม่ใช่ JSON", Tone::error},
         Box::warning, "อ่านไฟล์ตั้งค่าไม่ได้: C:\\Marendo\\config.json — ไม่ใช่ JSON", 2, false},
        {"nothing new", nothing_new, "เสร็จสิ้น — ไม่มีรายการใหม่", {"ไม่มีรายการใหม่", Tone::plain},
         Box::information, "ไม่มีรายการใหม่ตั้งแต่ 2026-12-17 18:00:00 (หน้า)", 0, false},
        {"marks not written", marks_disk,
         "ดึงข้อมูลไม่ครบ — บันทึก 2 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)",
         {"ดึงข้อมูลไม่ครบ — บันทึก 2 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)", Tone::error}, Box::warning,
         "ดึงข้อมูลไม่ครบ\n  • บันทึกตำแหน่งล่าสุดในไฟล์ตั้งค่าไม่สำเร็จ: C:\\m\\config.json (ดิสก์เต็ม)\n"
         "อ่าน 4 · เขียน 4 รายการ\nบันทึก 2 ไฟล์ไว้ที่\nD:\\out",
         1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder shows up only as the last line of messages that report saved files.
        const FinishTexts texts = finish_texts(c.outcome, "D:\\out");
        EXPECT_EQ(texts.status, c.status);
        EXPECT_EQ(texts.log, c.log);
        EXPECT_EQ(texts.box, c.box);
        EXPECT_EQ(texts.message, c.message);
        EXPECT_EQ(exit_status(c.outcome), c.exit);
        EXPECT_EQ(texts.retry, c.retry);
    }
}

TEST(RunOutcome, ARetryReadsWhatFellShortAndAMergedRetryReadsEveryTerminal) {
    RunOutcome each;
    // Positions matter here: 0 is fine, 1 failed to read, 2 was read but its file was not written,
    // and 3 is made incomplete below.
    each.terminals = {read_terminal("ก", 4, 0), failed_terminal("ข", "x"), read_terminal("ค", 4, 1),
                      read_terminal("ง", 4, 2)};
    each.terminals[3].incomplete = "อุปกรณ์แจ้ง 5 รายการ แต่ได้รับ 4 รายการ";
    each.files = {file("ก.txt", FileState::whole, FOUR),
                  file("ค.txt", FileState::not_written, {}, "ค.txt (ดิสก์เต็ม)"),
                  file("ง (ไม่ครบ).txt", FileState::partial, FOUR, "อุปกรณ์แจ้ง 5 รายการ")};
    EXPECT_EQ(each.retry_terminals(), (std::vector<std::size_t>{1, 2, 3}));

    // The same shortfalls, but one file holds every terminal's records, so it can only be made
    // again by reading all four, including the one that went well.
    RunOutcome merged = each;
    merged.merged = true;
    EXPECT_EQ(merged.retry_terminals(), (std::vector<std::size_t>{0, 1, 2, 3}));

    // Being merged is not enough to ask for a retry: without a shortfall the list is empty, not
    // full.
    RunOutcome fine;
    fine.merged = true;
    fine.terminals = {read_terminal("ก", 4), read_terminal("ข", 4)};
    fine.files = {file("All.txt", FileState::whole, FOUR)};
    EXPECT_TRUE(fine.retry_terminals().empty());
    EXPECT_TRUE(fine.complete());
}

TEST(RunOutcome, SeveralTerminalsGetOneSummaryLineEach) {
    RunOutcome outcome;
    outcome.terminals = {read_terminal("ก", 4, 0), failed_terminal("ข", "เครื่องไม่ตอบ (หมดเวลา)"),
                         read_terminal("ค", 4, 1)};
    outcome.files = {file("ก.txt", FileState::whole, FOUR, {}, "ก"),
                     file("ค.txt", FileState::not_written, {}, "ค.txt (ดิสก์เต็ม)", "ค")};
    const FinishTexts texts = finish_texts(outcome, "D:\\out");
    // The lines follow the order of the terminals, not of the files. A terminal that was read but
    // whose file failed gets a single line with both facts, found through its file index 1, and
    // the error tone.
    EXPECT_EQ(texts.summary,
              (std::vector<LogLine>{
                  {"  • ก: อ่าน 4 · เขียน 4 รายการ", Tone::plain},
                  {"  • ข: อ่านไม่สำเร็จ — เครื่องไม่ตอบ (หมดเวลา)", Tone::error},
                  {"  • ค: อ่าน 4 รายการ — บันทึกไฟล์ไม่สำเร็จ: ค.txt (ดิสก์เต็ม)", Tone::error},
              }));
}

}  // namespace
}  // namespace marendo
