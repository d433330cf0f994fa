/*
 * Tests the download side: reading typed dates, replacing files whole, and runs that read
 * simulated terminals and write export files, one terminal after another or several at once.
 * Events are built as JSON, saved to a file that a SimTerminal serves, and put into RunInputs by
 * inputs_for. run_now runs on the calling thread and drains the channel afterwards; run_and_stop
 * watches a worker thread's messages and sets the stop flag between them. Both give a RunResult
 * ending in the RunOutcome, from which the checks read files, counts and logs. Limits on file size
 * and memory hold for the whole process, so they live in short blocks.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "marendo/core/download.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::SimTerminal;
using testing::TempDir;

// ---------------------------------------------------------------- dates

TEST(ParseDate, AcceptsTheThreeFormsWithBlanksAround) {
    struct Case {
        const char* text;
        int year, month, day;
    };
    // Year first is written with dashes; day first takes slashes or dashes. Day and month may have
    // one digit or two.
    const Case cases[] = {
        {"2026-08-05", 2026, 8, 5},
        {"05/08/2026", 2026, 8, 5},
        {"05-08-2026", 2026, 8, 5},
        {"  2026-08-05 ", 2026, 8, 5},
        {"\t5/8/2026\n", 2026, 8, 5},
        {"2026-8-5", 2026, 8, 5},
        {"5-8-2026", 2026, 8, 5},
        {"2024-02-29", 2024, 2, 29},
        {"31/12/1999", 1999, 12, 31},
        {"\xC2\xA0"
         "2026-08-05\xE3\x80\x80",
         2026, 8, 5},  // non-breaking and ideographic space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto date = parse_date(c.text);
        ASSERT_TRUE(date.has_value());
        // A default DateTime gives the time of day and the offset, so the comparison also fails if
        // parsing leaves something behind in those fields.
        DateTime expected;
        expected.year = c.year;
        expected.month = c.month;
        expected.day = c.day;
        EXPECT_EQ(*date, expected);  // midnight, no offset
    }
}

TEST(ParseDate, RefusesOtherFormsAndDaysThatDoNotExist) {
    // The near misses mark the edges of the three forms. A year has exactly four digits, so 26 and
    // 12026 fail; 005 and 008 are too long for a day or month. Slashes do not go with the year
    // first, and \"05/08-2026\" mixes two separators. Trailing text, a time of day and Thai digits
    // are refused too.
    const char* cases[] = {
        "2026/08/05",  "26-08-05",    "2026-02-30",       "2025-02-29", "2026-13-01", "2026-00-10",
        "00/08/2026",  "2026-08-05x", "2026-08-05 08:00", "20260805",   "05/08/26",   "005/08/2026",
        "2026-008-05", "12026-08-05", "05.08.2026",       "",           "   ",        "๒๕๖๙-๐๘-๐๕",
        "2026-08-5-",  "+2026-08-05", "05/08-2026",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_date(text).has_value());
    }
}

// Gives midnight of the day without an offset. The values are taken as they are, with no check
// that the date exists.
DateTime day(int year, int month, int d) {
    DateTime value;
    value.year = year;
    value.month = month;
    value.day = d;
    return value;
}

TEST(ReadTypedDate, BuddhistEraYearsAreConvertedInEveryForm) {
    struct Case {
        const char* text;
        int year, month, day;
        bool buddhist;
    };
    // Years from 2400 on are read as Buddhist era and lowered by 543: 2400 becomes 1857, while
    // 2399 stays as it is. The conversion has to come before the check of the day: 29/02/2567 is
    // valid because 2567 - 543 = 2024 is a leap year, though 2567 itself is not.
    const Case cases[] = {
        {"01/11/2569", 2026, 11, 1, true},   {"2569-11-30", 2026, 11, 30, true},
        {"30-11-2569", 2026, 11, 30, true},  {"29/02/2567", 2024, 2, 29, true},
        {"2400-01-01", 1857, 1, 1, true},    {"31/12/2399", 2399, 12, 31, false},
        {" 1/11/2026 ", 2026, 11, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DateReading reading = read_typed_date(c.text);
        ASSERT_TRUE(reading.date.has_value()) << reading.problem;
        EXPECT_EQ(reading.date->year, c.year);
        EXPECT_EQ(reading.date->month, c.month);
        EXPECT_EQ(reading.date->day, c.day);
        EXPECT_EQ(reading.buddhist, c.buddhist);
        EXPECT_TRUE(reading.problem.empty());
        // parse_date must give the same date, so callers that do not need the reason for a refusal
        // still get the Buddhist years converted.
        EXPECT_EQ(parse_date(c.text), reading.date);
    }
}

TEST(ReadTypedDate, SaysWhetherTheFormOrTheDayIsWrong) {
    struct Case {
        const char* text;
        std::string problem;
    };
    // A text in a known form but with an impossible day is named back in day/month/year order,
    // padded to two digits, however it was typed: \"2026-11-31\" comes back as 31/11/2026. A month
    // of 13 counts as such a day and not as a wrong form. Text that fits no form gets the general
    // warning.
    const Case cases[] = {
        {"31/11/2026", "ไม่มีวันที่ 31/11/2026"},
        {"2026-11-31", "ไม่มีวันที่ 31/11/2026"},
        {"29-2-2025", "ไม่มีวันที่ 29/02/2025"},
        // 2568 is 2025, no leap year; the year is shown as typed.
        {"29/02/2568", "ไม่มีวันที่ 29/02/2568"},
        {"2026-13-01", "ไม่มีวันที่ 01/13/2026"},
        {"2026/11/01", std::string(WARN_DATE_FORMAT)},
        {"", std::string(WARN_DATE_FORMAT)},
        {"1 Nov 2026", std::string(WARN_DATE_FORMAT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DateReading reading = read_typed_date(c.text);
        EXPECT_FALSE(reading.date.has_value());
        EXPECT_EQ(reading.problem, c.problem);
    }
}

TEST(ThaiDateWords, DayMonthNameAndBuddhistYear) {
    // The year gains 543, so 2026 reads 2569, and the day has no leading zero.
    EXPECT_EQ(thai_date_words(day(2026, 11, 1)), "1 พฤศจิกายน 2569");
    EXPECT_EQ(thai_date_words(day(2026, 1, 31)), "31 มกราคม 2569");
    EXPECT_EQ(thai_date_words(day(2024, 2, 29)), "29 กุมภาพันธ์ 2567");
    EXPECT_EQ(thai_date_words(day(1999, 12, 9)), "9 ธันวาคม 2542");
}

TEST(LastMonthRange, TheWholePreviousCalendarMonth) {
    struct Case {
        DateTime today, start, end;
    };
    // January reaches back into December of the year before. Today being the 31st must not carry
    // over into a shorter month: from 31 March 2024 the range ends on 29 February.
    const Case cases[] = {
        {day(2026, 12, 15), day(2026, 11, 1), day(2026, 11, 30)},
        {day(2026, 1, 1), day(2025, 12, 1), day(2025, 12, 31)},
        {day(2024, 3, 31), day(2024, 2, 1), day(2024, 2, 29)},
        {day(2025, 3, 1), day(2025, 2, 1), day(2025, 2, 28)},
    };
    for (const Case& c : cases) {
        const auto [start, end] = last_month_range(c.today);
        EXPECT_EQ(start, c.start) << format_date(c.today);
        EXPECT_EQ(end, c.end) << format_date(c.today);
    }
}

TEST(QuickRange, ButtonsGiveTheirDaysFromToday) {
    struct Case {
        DateTime today;
        int back, forward;
        DateTime start, end;
    };
    // Both numbers count days back from today, back for the start and forward for the end, so 1
    // and 1 give yesterday alone. Seven days need 6, because today is one of them. A back of -1
    // stands for the first day of today's month.
    const Case cases[] = {
        {day(2026, 8, 5), 0, 0, day(2026, 8, 5), day(2026, 8, 5)},       // today
        {day(2026, 8, 5), 1, 1, day(2026, 8, 4), day(2026, 8, 4)},       // yesterday
        {day(2026, 3, 1), 1, 1, day(2026, 2, 28), day(2026, 2, 28)},     // across a month
        {day(2026, 8, 5), 6, 0, day(2026, 7, 30), day(2026, 8, 5)},      // 7 days
        {day(2026, 1, 10), 29, 0, day(2025, 12, 12), day(2026, 1, 10)},  // 30 days, across a year
        {day(2024, 3, 15), -1, 0, day(2024, 3, 1), day(2024, 3, 15)},    // this month
        {day(2024, 3, 1), -1, 0, day(2024, 3, 1), day(2024, 3, 1)},      // first of the month
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_date(c.today) + " " + std::to_string(c.back));
        const auto [start, end] = quick_range(c.today, c.back, c.forward);
        EXPECT_EQ(format_date(start), format_date(c.start));
        EXPECT_EQ(format_date(end), format_date(c.end));
    }
    // This is the form the dates take in the names of the export files below.
    EXPECT_EQ(format_date_compact(day(2026, 8, 5)), "20260805");
}

// ---------------------------------------------------------------- files

using testing::read_bytes;
using testing::write_bytes;

// Names are sorted because a directory iterator gives them in no set order. Folders count as
// entries too, and a leftover temporary file shows up as one name too many.
std::vector<fs::path> folder_entries(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
// Makes every write past `bytes` fail with EFBIG for this process while alive.
class FileSizeLimit final {
public:
    // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it first lets
    // the write fail with an error that the code under test can handle.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        // The soft limit alone is lowered. The hard limit has to stay, as an unprivileged process
        // could not raise it again in the destructor.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Takes the steps back in reverse: the limit goes first, so no write can run into it once the
    // old signal handling is back.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    // The limits as they were found, kept whole so that the destructor can restore them.
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};
#endif

TEST(WriteFileAtomic, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
    TempDir dir;
    const fs::path target = dir.path() / path_from_utf8("ไฟล์.txt");
    write_file_atomic(target, "first");
    EXPECT_EQ(read_bytes(target), "first");
    write_file_atomic(target, "second, longer");
    EXPECT_EQ(read_bytes(target), "second, longer");
    // Empty text must give a file of zero bytes, not remove the target or leave the old content in
    // place.
    write_file_atomic(target, "");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // One entry after three writes: each temporary file has been renamed or removed.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{target.filename()});
}

#ifndef _WIN32  // resource limits: POSIX only
TEST(WriteFileAtomic, AFailedWriteKeepsTheExistingFileWhole) {
    TempDir dir;
    const fs::path target = dir.path() / "out.txt";
    write_bytes(target, "existing content");
    {
        // The block ends the limit before the checks, so they read and list under normal
        // conditions. The 5000 bytes go well past the 100 allowed.
        FileSizeLimit limit(100);  // the disk "fills up" after 100 bytes
        EXPECT_THROW(write_file_atomic(target, std::string(5000, 'x')), fs::filesystem_error);
    }
    EXPECT_EQ(read_bytes(target), "existing content");
    // The half-written temporary file must be gone as well, not just the target left alone.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"out.txt"});
}

#endif

TEST(WriteFileAtomic, FailsCleanlyWhenTheTargetCannotBeReplaced) {
    TempDir dir;
    fs::create_directory(dir.path() / "taken");
    fs::create_directory(dir.path() / "taken" / "inner");  // a non-empty folder can't be replaced
    // The text itself can be written beside the folder; it is taking the name that fails. The
    // temporary file must then be removed, which the listing below shows.
    EXPECT_THROW(write_file_atomic(dir.path() / "taken", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inner"));
    EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"taken"});
    // A missing parent folder is an error and is not created along the way.
    EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "a.txt", "x"), fs::filesystem_error);
}

// ---------------------------------------------------------------- runs

const char* const FRONT = "ประตูหน้า";
const char* const BACK = "หลัง";

// Events of the simulated terminals, as a terminal sends them. The times carry
// the terminal's offset, so the written wall-clock readings are fixed whatever
// this machine's zone is.
Json event_item(const std::string& employee, const std::string& time, int serial,
                const std::string& name = "") {
    return Json{{"major", 5},
                {"minor", 75},
                {"time", time},
                {"employeeNoString", employee},
                {"name", name},
                {"cardNo", ""},
                {"doorNo", 1},
                {"cardReaderNo", 1},
                {"currentVerifyMode", "face"},
                {"attendanceStatus", "checkIn"},
                {"serialNo", serial}};
}

// Employee 1001 appears twice but hours apart, so nothing here is a duplicate. 1002 has no name.
Json front_events() {
    return Json::array({event_item("1001", "2026-08-05T08:00:00+07:00", 1, "สมชาย"),
                        event_item("1002", "2026-08-05T08:05:30+07:00", 2),
                        event_item("1001", "2026-08-05T17:01:02+07:00", 3, "สมชาย")});
}

// 09:10:11 falls between the second and third event of front_events, so a merged file in time
// order has to put this line inside the other terminal's lines.
Json back_events() {
    return Json::array({event_item("2001", "2026-08-05T09:10:11+07:00", 7)});
}

// Ten events one minute apart from 07:00, for runs that stop part way.
Json many_events(const std::string& prefix) {
    Json items = Json::array();
    // Event i gets the id prefix + i, the minute i and the serial number i + 1, so \"B\" gives B0
    // at 07:00 up to B9 at 07:09. An id thus tells its place in the order.
    for (int i = 0; i < 10; ++i) {
        char time[64];
        std::snprintf(time, sizeof time, "2026-08-05T07:%02d:00+07:00", i);
        items.push_back(event_item(prefix + std::to_string(i), time, i + 1));
    }
    return items;
}

// The stream is a temporary and closes at the end of its statement, so the file is complete before
// a terminal is started on it.
fs::path write_events(const TempDir& dir, const std::string& name, const Json& items) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << items.dump();
    return path;
}

// The arguments of a test follow the common ones. A fault may be given more than once, as some
// tests do.
std::vector<std::string> sim_args(const fs::path& events, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--events-file", events.string(), "--password", "demo12345"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

RunInputs inputs_for(std::vector<Device> devices, const fs::path& folder,
                     FormatSettings format = {}) {
    // The range runs from 4 August 00:00:00 to 6 August 23:59:59, which holds the events of the
    // 5th and gives file names their 20260804_20260806. With 30 records to a page, ten events come
    // in a single page; tests that need more pages lower page_size to 2.
    RunInputs inputs;
    inputs.devices = std::move(devices);
    inputs.start_at = day(2026, 8, 4);
    inputs.end_at = day(2026, 8, 6);
    inputs.end_at.hour = 23;
    inputs.end_at.minute = 59;
    inputs.end_at.second = 59;
    inputs.folder = folder;
    inputs.format = std::move(format);
    inputs.timeout = 10;
    inputs.page_size = 30;
    inputs.event_names = std::make_shared<const EventNames>();
    return inputs;
}

const char* tone_name(Tone tone) {
    // A plain line gives an empty text, so its entry in a trace ends with the bare separator.
    return tone == Tone::error ? "error" : tone == Tone::ok ? "ok" : "";
}

// The outcome's terminals and files as lists, the way the assertions below
// read them.
struct Done {
    // Counts are taken from the outcome as a whole, the lists from its terminals and files in the
    // order they stand there.
    explicit Done(const RunOutcome& outcome) : counts(outcome.counts()) {
        for (std::size_t i = 0; i < outcome.terminals.size(); ++i) {
            const TerminalOutcome& terminal = outcome.terminals[i];
            if (terminal.state == TerminalState::failed) {
                ++failed;
                failed_names.push_back(terminal.name);
                failed_reasons.push_back(terminal.reason);
                // The position in the run's list is kept beside the name, since two terminals may
                // share a name.
                failed_indices.push_back(i);
            }
            // Independent of the state: a terminal that was read but sent another number of
            // records than it announced is incomplete without having failed.
            if (!terminal.incomplete.empty()) incomplete_names.push_back(terminal.name);
        }
        for (const FileOutcome& file : outcome.files) {
            // A file that could not be written appears in neither list. A partial one appears in
            // both, because it is on the disk.
            if (file.state == FileState::not_written) continue;
            saved_files.push_back(file.path);
            if (file.state == FileState::partial) partial_files.push_back(file.path);
        }
    }
    int failed = 0;
    std::vector<std::string> failed_names, failed_reasons, incomplete_names;
    std::vector<std::size_t> failed_indices;
    std::vector<fs::path> saved_files, partial_files;
    TextCounts counts;
};

// Everything one run posted, in order.
struct RunResult {
    std::vector<WorkerMessage> messages;

    // "kind|text|tag" for every message but progress.
    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        for (const auto& message : messages) {
            // A message holds one kind at a time, so at most one of the two conditions is met and
            // the lines keep the order in which they were posted.
            if (const auto* status = std::get_if<StatusText>(&message))
                lines.push_back("status|" + status->text);
            if (const auto* line = std::get_if<LogLine>(&message))
                lines.push_back("log|" + line->text + "|" + tone_name(line->tone));
        }
        return lines;
    }
    std::vector<LogLine> logs() const {
        std::vector<LogLine> lines;
        for (const auto& message : messages)
            if (const auto* line = std::get_if<LogLine>(&message)) lines.push_back(*line);
        return lines;
    }
    // Relies on the outcome being the last message, which check_message_kinds tests on the way out
    // of both runners. On another kind of message std::get throws.
    const RunOutcome& outcome() const { return std::get<RunOutcome>(messages.back()); }
    Done done() const { return Done(outcome()); }
};

std::vector<WorkerMessage> drain(RunChannel& channel) {
    // Takes messages until none is waiting and does not wait for more, so it is meant for after
    // the run has ended.
    std::vector<WorkerMessage> taken;
    while (auto message = channel.messages.try_take()) taken.push_back(std::move(*message));
    return taken;
}

// Every run ends with exactly one outcome, as its last message.
void check_message_kinds(const RunResult& result) {
    // A fatal assertion can stand only in a function that returns nothing, which is why this check
    // is not part of the runners themselves. It also guards the back() below against an empty
    // list.
    ASSERT_FALSE(result.messages.empty());
    EXPECT_TRUE(std::holds_alternative<RunOutcome>(result.messages.back()));
    int done_count = 0;
    for (const auto& message : result.messages)
        done_count += std::holds_alternative<RunOutcome>(message);
    EXPECT_EQ(done_count, 1);
}

// Messages gather in the channel until the run is over. A test that has to act on one while the
// run is going needs run_and_stop.
RunResult run_now(RunInputs inputs) {
    auto channel = std::make_shared<RunChannel>();
    DownloadRun run(std::move(inputs), channel);
    run.run();
    RunResult result{drain(*channel)};
    check_message_kinds(result);
    return result;
}

// Runs on a thread of its own through start_download_thread and sets the stop
// flag as soon as `stop_when` holds for a message; returns all messages.
RunResult run_and_stop(RunInputs inputs,
                       const std::function<bool(const WorkerMessage&, bool stopping)>& stop_when) {
    auto channel = std::make_shared<RunChannel>();
    auto alive = std::make_shared<std::atomic<bool>>(false);
    start_download_thread(std::move(inputs), channel, alive);
    RunResult result;
    // The minute covers the whole run: every wait below gets what is left of it, so a steady flow
    // of messages cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.messages.empty() || !std::holds_alternative<RunOutcome>(result.messages.back())) {
        auto message =
            channel->messages.take_within(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
        if (!message) {
            // The worker is asked to stop before returning, so it does not go on reading terminals
            // that the test is about to take down. The result then has no outcome at its end.
            ADD_FAILURE() << "the run did not finish";
            channel->stop_flag.set();
            return result;
        }
        // The message is shown to stop_when before it is moved into the result. Once the flag is
        // set the question is not asked again, so a test can note the time of the stop inside it.
        if (!channel->stop_flag.is_set() && stop_when(*message, false)) channel->stop_flag.set();
        result.messages.push_back(std::move(*message));
    }
    // The worker clears the flag as its very last step, a moment after the
    // outcome. Checked in a yielding loop rather than with atomic wait: the
    // MinGW runtime's atomic wait can miss the notification and wait forever.
    const auto cleared_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait has a limit of its own; if the flag stays set, the check after the loop reports it
    // and the test does not hang.
    while (alive->load() && std::chrono::steady_clock::now() < cleared_by)
        std::this_thread::yield();
    EXPECT_FALSE(alive->load());
    check_message_kinds(result);
    return result;
}

const char* const BOM = "\xEF\xBB\xBF";

// Thai letters of Windows-874 sit at U+0E00 + n -> 0xA0 + n; ASCII stays.
std::string to_cp874(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 on and would then
        // pass the ASCII test.
        const unsigned char c = utf8[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // Joins the bits of a three-byte sequence. For ห, the bytes E0 B8 AB give 0x0E00 +
            // 0x2B = U+0E2B, written as 0xA0 + 0x2B = 0xCB. Two-byte and four-byte characters are
            // not handled, so the expected lines may hold ASCII and Thai alone.
            const unsigned cp =
                ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            out += static_cast<char>(0xA0 + (cp - 0x0E00));
            i += 3;
        }
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines, const std::string& ending) {
    std::string text;
    // The last line gets its ending too, as in the files the run writes.
    for (const auto& line : lines) text += line + ending;
    return text;
}

TEST(DownloadRun, TwoTerminalsWriteOneFileEachWithTheExactBytes) {
    TempDir dir;
    SimTerminal front(sim_args(write_events(dir, "front.json", front_events())));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));

    const std::string port_front = std::to_string(front.port());
    const std::string port_back = std::to_string(back.port());
    // The header counts the record lines and not itself or the footer: 3 for this terminal.
    const std::vector<std::string> front_lines{
        std::string("# ") + FRONT + " 127.0.0.1 3",
        std::string("1001\t05/08/2026 08:00:00\t") + FRONT,
        std::string("1002\t05/08/2026 08:05:30\t") + FRONT,
        std::string("1001\t05/08/2026 17:01:02\t") + FRONT,
        "END",
    };
    const std::vector<std::string> back_lines{
        std::string("# ") + BACK + " 127.0.0.1 1",
        std::string("2001\t05/08/2026 09:10:11\t") + BACK,
        "END",
    };

    // The same lines are expected in two encodings, and bytes turns them into the exact content of
    // the file. The byte order mark belongs to utf-8-sig and is missing from the cp874 file.
    struct Case {
        std::string encoding, line_ending;
        std::function<std::string(const std::vector<std::string>&)> bytes;
    };
    const Case cases[] = {
        {"utf-8-sig", "CRLF", [](const auto& lines) { return BOM + join_lines(lines, "\r\n"); }},
        {"cp874", "LF", [](const auto& lines) { return to_cp874(join_lines(lines, "\n")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        // A folder for each encoding keeps the count of entries below free of the other round's
        // files and of the event files.
        const fs::path out = dir.path() / ("out-" + c.encoding);
        fs::create_directory(out);
        FormatSettings format;
        format.header = "# {device} {ip} {count}";
        format.footer = "END";
        format.encoding = c.encoding;
        format.line_ending = c.line_ending;

        const auto result = run_now(inputs_for(
            {testing::sim_device(front, FRONT), testing::sim_device(back, BACK)}, out, format));

        const std::string front_name = std::string(FRONT) + "_20260804_20260806.txt";
        const std::string back_name = std::string(BACK) + "_20260804_20260806.txt";
        // The whole order can be compared because one terminal is finished, file included, before
        // the next is started. Plain lines end in a bare separator, saved ones in \"ok\".
        const std::vector<std::string> expected_trace{
            std::string("status|(1/2) กำลังอ่าน ") + FRONT + " — 127.0.0.1",
            std::string("log|เชื่อมต่อ ") + FRONT + " (127.0.0.1:" + port_front + ") …|",
            std::string("log|  ได้ 3 รายการจาก ") + FRONT + "|",
            "log|  ✓ บันทึก " + front_name + " (เขียน 3 รายการ)|ok",
            std::string("status|(2/2) กำลังอ่าน ") + BACK + " — 127.0.0.1",
            std::string("log|เชื่อมต่อ ") + BACK + " (127.0.0.1:" + port_back + ") …|",
            std::string("log|  ได้ 1 รายการจาก ") + BACK + "|",
            "log|  ✓ บันทึก " + back_name + " (เขียน 1 รายการ)|ok",
        };
        EXPECT_EQ(result.trace(), expected_trace);

        const Done done = result.done();
        EXPECT_EQ(done.failed, 0);
        ASSERT_EQ(done.saved_files.size(), 2u);
        // Thai names have to go through path_from_utf8; a path made straight from the UTF-8 bytes
        // would be read in the system's code page on Windows.
        EXPECT_EQ(done.saved_files[0], out / path_from_utf8(front_name));
        EXPECT_EQ(done.saved_files[1], out / path_from_utf8(back_name));
        EXPECT_EQ(read_bytes(done.saved_files[0]), c.bytes(front_lines));
        EXPECT_EQ(read_bytes(done.saved_files[1]), c.bytes(back_lines));
        EXPECT_EQ(folder_entries(out).size(), 2u);  // no temporary files left

        // One progress message per page, after it: a single page of 3 and of 1.
        std::vector<std::pair<int, int>> progress;
        for (const auto& message : result.messages)
            if (std::holds_alternative<ProgressInfo>(message)) {
                const auto& info = std::get<ProgressInfo>(message);
                progress.emplace_back(info.done, info.total);
            }
        // With one terminal at a time the numbers start afresh for each: {3, 3} and then {1, 1},
        // not a sum of 4.
        EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{3, 3}, {1, 1}}));
    }
}

TEST(DownloadRun, MergedModeWritesOneAllDevicesFileInTimeOrder) {
    TempDir dir;
    SimTerminal front(sim_args(write_events(dir, "front.json", front_events())));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));
    FormatSettings format;
    // In a merged file {device} becomes AllDevices and {ip} stays empty, as no single address
    // fits. The expected header is therefore \"# AllDevices||4\", with the records of both
    // terminals counted.
    format.header = "# {device}|{ip}|{count}";
    format.merge_devices = true;

    const auto result = run_now(inputs_for(
        {testing::sim_device(front, FRONT), testing::sim_device(back, BACK)}, dir.path(), format));

    const std::string name = "AllDevices_20260804_20260806.txt";
    const auto logs = result.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().text, "  ✓ บันทึก " + name + " (เขียน 4 รายการ)");
    EXPECT_EQ(logs.back().tone, Tone::ok);
    ASSERT_EQ(result.done().saved_files, std::vector<fs::path>{dir.path() / name});
    EXPECT_EQ(result.done().failed, 0);
    // The back terminal's line stands third: its 09:10:11 comes before the 17:01:02 of the front
    // one. Each line still names the terminal it came from.
    EXPECT_EQ(
        read_bytes(dir.path() / name),
        BOM + join_lines({"# AllDevices||4", std::string("1001\t05/08/2026 08:00:00\t") + FRONT,
                          std::string("1002\t05/08/2026 08:05:30\t") + FRONT,
                          std::string("2001\t05/08/2026 09:10:11\t") + BACK,
                          std::string("1001\t05/08/2026 17:01:02\t") + FRONT},
                         "\r\n"));
}

TEST(DownloadRun, MergedModeWithoutRecordsWritesNothing) {
    TempDir dir;
    SimTerminal empty(sim_args(write_events(dir, "none.json", Json::array())));
    FormatSettings format;
    format.merge_devices = true;
    // The output gets a folder of its own, because the event file already lies in the temporary
    // one and would spoil the check for an empty folder.
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const auto result = run_now(inputs_for({testing::sim_device(empty, FRONT)}, out, format));
    // In merged mode no records means no file. With one file per terminal, an empty terminal does
    // get a file, as the test of unwritable files shows.
    EXPECT_TRUE(result.done().saved_files.empty());
    EXPECT_EQ(result.done().failed, 0);
    EXPECT_TRUE(folder_entries(out).empty());
}

TEST(DownloadRun, AWrongPasswordFailsThatTerminalOnly) {
    TempDir dir;
    SimTerminal front(sim_args(write_events(dir, "front.json", front_events())));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));

    const auto result = run_now(inputs_for(
        {testing::sim_device(front, FRONT, "wrong-password"), testing::sim_device(back, BACK)},
        dir.path()));

    const auto trace = result.trace();
    ASSERT_GE(trace.size(), 3u);
    // Entries 0 and 1 are the status and the connecting line, so the failure comes third. It names
    // the terminal, the cause with the HTTP status, and what to check.
    EXPECT_EQ(trace[2],
              std::string("log|  ✗ ") + FRONT +
                  ": Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้|error");
    EXPECT_EQ(trace[3], std::string("status|(2/2) กำลังอ่าน ") + BACK + " — 127.0.0.1");
    EXPECT_EQ(result.done().failed, 1);
    const fs::path back_file =
        dir.path() / path_from_utf8(std::string(BACK) + "_20260804_20260806.txt");
    EXPECT_EQ(result.done().saved_files, std::vector<fs::path>{back_file});
    EXPECT_EQ(read_bytes(back_file),
              BOM + join_lines({std::string("2001\t05/08/2026 09:10:11\t") + BACK}, "\r\n"));
    // A terminal that could not be read leaves no file, not even an empty one that could pass for
    // a day without punches.
    EXPECT_FALSE(
        fs::exists(dir.path() / path_from_utf8(std::string(FRONT) + "_20260804_20260806.txt")));
}

TEST(DownloadRun, AnUnreachableTerminalCountsAsFailed) {
    TempDir dir;
    int closed_port = 0;
    {
        // The terminal lives just long enough to give a port that was free to use. After the block
        // nothing listens there, so connecting is refused.
        SimTerminal gone(sim_args(write_events(dir, "none.json", Json::array())));
        closed_port = gone.port();
    }
    Device device;
    device.name = FRONT;
    device.host = "127.0.0.1";
    device.port = closed_port;
    const auto result = run_now(inputs_for({device}, dir.path()));
    const auto logs = result.logs();
    // One line for connecting and one for the failure: a refused connection is not tried again.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].tone, Tone::error);
    // What to check first, the network library's words last.
    EXPECT_EQ(logs[1].text.rfind(std::string("  ✗ ") + FRONT + ": " +
                                     explain_failure(FailureKind::refused, "") + " (",
                                 0),
              0u)
        << logs[1].text;
    // The reason kept in the outcome is the short one, without the advice and the library's words
    // that the log line carries.
    EXPECT_EQ(result.done().failed_reasons, std::vector<std::string>{"เครื่องปฏิเสธการเชื่อมต่อ"});
    EXPECT_EQ(result.done().failed_indices, std::vector<std::size_t>{0});
    EXPECT_EQ(result.done().failed, 1);
    EXPECT_TRUE(result.done().saved_files.empty());
}

TEST(DownloadRun, StopDuringTheSecondOfThreeTerminals) {
    TempDir dir;
    SimTerminal first(sim_args(write_events(dir, "a.json", front_events())));
    // The 150 ms before each answer leave time for the stop to arrive while later pages are still
    // to come.
    SimTerminal second(
        sim_args(write_events(dir, "b.json", many_events("B")), {"--fault", "delay-ms:150"}));
    SimTerminal third(sim_args(write_events(dir, "c.json", back_events())));
    FormatSettings format;
    format.header = "H {count}";
    format.filename_template = "{device}.txt";
    auto inputs = inputs_for({testing::sim_device(first, "A"), testing::sim_device(second, "B"),
                              testing::sim_device(third, "C")},
                             dir.path(), format);
    inputs.page_size = 2;  // five pages for the second terminal
    // Complete files of an earlier run, and an earlier partial one.
    write_bytes(dir.path() / "A.txt", "earlier A");
    write_bytes(dir.path() / "B.txt", "earlier complete B");
    write_bytes(dir.path() / path_from_utf8("B (ไม่ครบ).txt"), "earlier partial B");

    // Kept outside the predicate because the status message comes before the progress of its
    // terminal. Stopping on the first progress alone would hit terminal A.
    bool second_started = false;
    const auto result = run_and_stop(std::move(inputs), [&](const WorkerMessage& message, bool) {
        if (std::holds_alternative<StatusText>(message) &&
            std::get<StatusText>(message).text.starts_with("(2/3)"))
            second_started = true;
        return second_started && std::holds_alternative<ProgressInfo>(message);
    });

    ASSERT_TRUE(second_started);
    // No request at all may have reached the third terminal, not even the one for its clock.
    EXPECT_EQ(third.exchanges(), 0);  // never contacted
    EXPECT_EQ(result.done().failed, 0);
    // The first terminal's file replaces the earlier one; the second is
    // written beside both earlier B files, which stay as they were.
    const fs::path partial_path = dir.path() / path_from_utf8("B (ไม่ครบ) (2).txt");
    ASSERT_EQ(result.done().saved_files.size(), 2u);
    EXPECT_EQ(result.done().saved_files[0], dir.path() / "A.txt");
    EXPECT_EQ(result.done().saved_files[1], partial_path);
    EXPECT_EQ(result.done().partial_files, std::vector<fs::path>{partial_path});
    EXPECT_NE(read_bytes(dir.path() / "A.txt"), "earlier A");
    EXPECT_EQ(read_bytes(dir.path() / "B.txt"), "earlier complete B");
    EXPECT_EQ(read_bytes(dir.path() / path_from_utf8("B (ไม่ครบ).txt")), "earlier partial B");
    EXPECT_FALSE(fs::exists(dir.path() / "C.txt"));
    // The outputs are A.txt, B.txt and the two partial files of B. An eighth entry would be C.txt
    // or a leftover temporary file.
    EXPECT_EQ(folder_entries(dir.path()).size(), 7u);  // 3 event files, 4 outputs
    for (const auto& line : result.trace())
        EXPECT_EQ(line.find("(3/3)"), std::string::npos) << line;

    // The second file holds the first whole pages read before the stop.
    const std::string partial = read_bytes(partial_path);
    // Skips the three bytes of the byte order mark, so that the first line compares as plain text.
    std::istringstream lines(partial.substr(3));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);) read.push_back(line);
    // The header and one whole page of two records are certain, since the stop waited for the
    // progress of a page.
    ASSERT_GE(read.size(), 3u);
    const std::size_t count = read.size() - 1;
    // Fewer than ten shows that the stop cut the reading short. An even number shows that pages of
    // two were taken whole. The exact count depends on timing and is left open.
    EXPECT_LT(count, 10u);
    EXPECT_EQ(count % 2, 0u);
    // getline removes the line feed and leaves the carriage return of CRLF, hence the \"\\r\" at
    // the end.
    EXPECT_EQ(read[0], "H " + std::to_string(count) + "\r");
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(read[i + 1].substr(0, 3), "B" + std::to_string(i) + "\t");
    const auto logs = result.logs();
    EXPECT_EQ(logs.back().text, "  ⚠ บันทึก B (ไม่ครบ) (2).txt (เขียน " + std::to_string(count) +
                                    " รายการ) — ไม่ครบ: หยุดก่อนอ่านจบ");
    EXPECT_EQ(logs.back().tone, Tone::error);
}

TEST(DownloadRun, StopInMergedModeWritesNoFile) {
    TempDir dir;
    SimTerminal first(
        sim_args(write_events(dir, "a.json", many_events("A")), {"--fault", "delay-ms:100"}));
    SimTerminal second(sim_args(write_events(dir, "b.json", back_events())));
    FormatSettings format;
    format.merge_devices = true;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    auto inputs = inputs_for({testing::sim_device(first, "A"), testing::sim_device(second, "B")},
                             out, format);
    inputs.page_size = 2;

    // The first page of A has arrived by now, so there are records at hand, and still no merged
    // file may be written from them.
    const auto result = run_and_stop(std::move(inputs), [](const WorkerMessage& message, bool) {
        return std::holds_alternative<ProgressInfo>(message);
    });

    EXPECT_TRUE(result.done().saved_files.empty());
    EXPECT_TRUE(folder_entries(out).empty());
    EXPECT_EQ(second.exchanges(), 0);
}

TEST(DownloadRun, AFileThatCannotBeWrittenGivesARedLineAndTheRunGoesOn) {
    TempDir dir;
    SimTerminal full(sim_args(write_events(dir, "full.json", front_events())));
    SimTerminal empty(sim_args(write_events(dir, "none.json", Json::array())));

    // The change is applied to a format that otherwise works, so each row has one thing wrong. An
    // empty error means that the words after the prefix are not compared.
    struct Case {
        const char* what;
        std::function<void(FormatSettings&)> change;
        bool empty_file_written;
        std::string error;  // start of the text after "บันทึกไฟล์ไม่สำเร็จ: "
    };
    // A bad line template is met only when a record is laid out, so the terminal without records
    // still gets its file. Header, file name and encoding are needed for every file, so there both
    // terminals fail. The messages name the field that is not known in that place: 'tab' and 'id'
    // are refused in the header and in the file name.
    const Case cases[] = {
        {"line template", [](FormatSettings& f) { f.line_template = "{id} {nosuch}"; }, true,
         "รูปแบบบรรทัดไม่ถูกต้อง: 'nosuch'"},
        {"header", [](FormatSettings& f) { f.header = "{tab}"; }, false,
         "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: 'tab'"},
        {"file name", [](FormatSettings& f) { f.filename_template = "{id}.txt"; }, false,
         "รูปแบบชื่อไฟล์ไม่ถูกต้อง: 'id'"},
        {"encoding", [](FormatSettings& f) { f.encoding = "latin-9"; }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir.path() / c.what;
        fs::create_directory(out);
        FormatSettings format;
        format.filename_template = "{device}.txt";
        c.change(format);
        const auto result = run_now(inputs_for(
            {testing::sim_device(full, "F"), testing::sim_device(empty, "E")}, out, format));

        std::vector<LogLine> red;
        for (const auto& line : result.logs())
            if (line.tone == Tone::error) red.push_back(line);
        // One red line for each file that failed; the second one shows that the run went on to the
        // other terminal.
        ASSERT_EQ(red.size(), c.empty_file_written ? 1u : 2u);
        for (const auto& line : red) {
            EXPECT_EQ(line.text.rfind("  ✗ บันทึกไฟล์ไม่สำเร็จ: " + c.error, 0), 0u) << line.text;
            if (!c.error.empty()) {
                EXPECT_EQ(line.text, "  ✗ บันทึกไฟล์ไม่สำเร็จ: " + c.error);
            }
        }
        EXPECT_EQ(result.done().failed, 0);  // a file that fails is no failed terminal
        if (c.empty_file_written) {
            EXPECT_EQ(result.done().saved_files, std::vector<fs::path>{out / "E.txt"});
            // A file without records, header or footer still starts with the byte order mark of
            // the default encoding.
            EXPECT_EQ(read_bytes(out / "E.txt"), BOM);
            EXPECT_EQ(folder_entries(out), std::vector<fs::path>{"E.txt"});
        } else {
            EXPECT_TRUE(result.done().saved_files.empty());
            EXPECT_TRUE(folder_entries(out).empty());
        }
    }
}

TEST(DownloadRun, AFailureNobodyExpectedIsNamedInTheRedLine) {
    struct NotAStandardException {};
    // The cases are a standard exception, whose text is shown, and two that have none: a type
    // outside std::exception and a plain int. Holding them as exception_ptr lets one function take
    // all three.
    const struct {
        std::exception_ptr failure;
        std::string line;
    } cases[] = {
        {std::make_exception_ptr(std::length_error("too many records for one file")),
         "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: too many records for one file"},
        {std::make_exception_ptr(NotAStandardException{}),
         "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: ข้อผิดพลาดที่ไม่รู้จัก"},
        {std::make_exception_ptr(42), "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: ข้อผิดพลาดที่ไม่รู้จัก"},
    };
    for (const auto& c : cases) EXPECT_EQ(unexpected_failure_text(c.failure), c.line);
}

#ifndef _WIN32  // resource limits: POSIX only
TEST(DownloadRun, AFailedWriteKeepsTheFileThatWasThere) {
    TempDir dir;
    const fs::path target = dir.path() / "A.txt";
    write_bytes(target, "yesterday's export");
    FormatSettings format;
    format.filename_template = "{device}.txt";
    format.remove_duplicate = false;  // the 200 equal records make the file too large
    const RecordFormatter formatter(format);
    // Each record has an id of 20 characters, so 200 lines come to more than 4000 bytes, far past
    // the limit of 512 set below.
    std::vector<EventRecord> records(200);
    for (auto& record : records) record.employee_no = "12345678901234567890";
    // The fields are the device name, its address, the first and last day, and the terminal the
    // file belongs to.
    const FileSubject subject{"A", "10.0.0.1", day(2026, 8, 5), day(2026, 8, 5), "A"};

    FileOutcome written;
    {
        FileSizeLimit limit(512);
        // Made inside the limited block, so that whatever it keeps open or has noted as used is
        // gone before the second attempt.
        OutputFiles files(dir.path(), format.encoding, false);
        written = files.write(formatter, {&records}, subject, {});
    }
    EXPECT_EQ(written.state, FileState::not_written);
    // The outcome keeps the name the file would have had, because the red line has to say which
    // file is meant.
    EXPECT_EQ(written.name, "A.txt");
    EXPECT_EQ(read_bytes(target), "yesterday's export");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"A.txt"});
    const LogLine line = file_line(written, false);
    EXPECT_EQ(line.tone, Tone::error);
    EXPECT_EQ(line.text.rfind("  ✗ บันทึกไฟล์ไม่สำเร็จ: A.txt (", 0), 0u) << line.text;

    // Without the limit the same write replaces the file.
    OutputFiles files(dir.path(), format.encoding, false);
    written = files.write(formatter, {&records}, subject, {});
    ASSERT_EQ(written.state, FileState::whole);
    // 3 bytes of byte order mark, 20 of id and the tab make 24, enough to tell the new content
    // from the old.
    EXPECT_EQ(read_bytes(target).substr(0, 24), std::string(BOM) + "12345678901234567890\t");
}

#endif

// What a caller learns while a file is written: each record that became a
// line, in the file's order (not the ones left out), then the file whole
// under its temporary name with the name it is about to take; a throw there
// keeps the file from being written at all.
TEST(OutputFiles, HooksHearTheLinesAndTheNameBeforeTheFileTakesIt) {
    TempDir dir;
    FormatSettings format;
    format.filename_template = "{device}.txt";
    format.line_template = "{id}";
    format.line_ending = "LF";
    format.encoding = "utf-8";
    format.remove_duplicate = true;
    format.skip_without_id = true;
    const RecordFormatter formatter(format);
    // Minute, id and serial number are free to choose. The serial number is what the test listens
    // for, as it tells even two equal punches apart.
    const auto record = [](const std::string& id, int minute, const std::string& serial) {
        EventRecord r;
        r.employee_no = id;
        r.device_host = "10.0.0.1";
        DateTime t = day(2026, 8, 5);
        t.minute = minute;
        r.timestamp = t;
        r.time_raw = "08:" + std::to_string(minute);
        r.serial_no = serial;
        return r;
    };
    // Out of time order, one duplicate, one without an employee number.
    const std::vector<EventRecord> records{record("B", 2, "1"), record("A", 1, "2"),
                                           record("B", 2, "3"), record("", 3, "4"),
                                           record("C", 0, "5")};
    // Together with the template this gives the name A.txt, the one the hook must be told.
    const FileSubject subject{"A", "10.0.0.1", day(2026, 8, 5), day(2026, 8, 5), "A"};
    const fs::path target = dir.path() / "A.txt";

    // The first round lets the file take its name, the second throws at that point. What is heard
    // and what the temporary file holds must be the same in both.
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused before the name" : "named");
        std::vector<std::string> heard;
        std::string bytes_before_name;
        fs::path named;
        FileHooks hooks;
        hooks.on_line = [&heard](const EventRecord& r) { heard.push_back(r.serial_no); };
        // By this time the temporary file is complete and the target does not exist yet. It is the
        // last moment at which a caller can still prevent the file.
        hooks.before_place = [&](const fs::path& temporary, const fs::path& path) {
            EXPECT_FALSE(fs::exists(path));
            bytes_before_name = read_bytes(temporary);
            named = path;
            if (refuse)
                throw fs::filesystem_error("refused", path,
                                           std::make_error_code(std::errc::io_error));
        };
        RecordStream stream(formatter, dir.path());
        // The records go in out of order, so the order of the lines must come from the stream.
        for (const EventRecord& r : records) stream.add(0, r);
        OutputFiles files(dir.path(), format.encoding, false);
        const FileOutcome file = files.write(formatter, stream, subject, {}, hooks);

        // C at minute 0, A at 1 and B at 2 give the serial numbers 5, 2 and 1. The second B has
        // the same id and time and is dropped, so \"3\" is not heard; \"4\" has no employee
        // number.
        EXPECT_EQ(heard, (std::vector<std::string>{"5", "2", "1"}));
        EXPECT_EQ(bytes_before_name, "C\nA\nB\n");
        EXPECT_EQ(named, target);
        if (refuse) {
            EXPECT_EQ(file.state, FileState::not_written);
            // A refusal must also clear away the temporary file that was already written whole.
            EXPECT_TRUE(folder_entries(dir.path()).empty());
        } else {
            EXPECT_EQ(file.state, FileState::whole);
            EXPECT_EQ(read_bytes(target), "C\nA\nB\n");
            EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"A.txt"});
            // Frees the name for the second round, whose hook again expects that the target does
            // not exist.
            fs::remove(target);
        }
    }
}

TEST(DownloadRun, TerminalsWhoseFileNamesMeetGetNumberedFiles) {
    TempDir dir;
    SimTerminal front(sim_args(write_events(dir, "front.json", front_events())));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));
    FormatSettings format;
    format.filename_template = "{device}.txt";

    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> files;
    };
    // The first terminal in the list keeps the plain name and later ones get \" (2)\" and \"
    // (3)\". The comparison is made on the cleaned name, without regard to case, so \"Gate\" and
    // \"gate\" are kept apart even on file systems that would tell them apart themselves.
    const Case cases[] = {
        {{"เครื่องใหม่", "เครื่องใหม่", "เครื่องใหม่"},
         {"เครื่องใหม่.txt", "เครื่องใหม่ (2).txt", "เครื่องใหม่ (3).txt"}},
        {{"A/B", "A_B"}, {"A_B.txt", "A_B (2).txt"}},      // the clean-up makes them equal
        {{"Gate", "gate"}, {"Gate.txt", "gate (2).txt"}},  // equal where case does not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        // The second name serves as the folder's name because it is usable as it stands; the first
        // one may hold a slash.
        const fs::path out = dir.path() / path_from_utf8(c.names[1]);
        fs::create_directories(out);
        std::vector<Device> devices;
        for (std::size_t i = 0; i < c.names.size(); ++i)
            devices.push_back(testing::sim_device(i % 2 == 0 ? front : back, c.names[i]));
        const auto result = run_now(inputs_for(devices, out, format));

        std::vector<fs::path> paths;
        std::vector<std::string> saved_lines;
        for (std::size_t i = 0; i < c.files.size(); ++i)
            paths.push_back(out / path_from_utf8(c.files[i]));
        for (const auto& line : result.logs())
            if (line.tone == Tone::ok) saved_lines.push_back(line.text);
        EXPECT_EQ(result.done().saved_files, paths);
        EXPECT_EQ(folder_entries(out).size(), c.files.size());
        ASSERT_EQ(saved_lines.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(saved_lines[i],
                      "  ✓ บันทึก " + c.files[i] + " (เขียน " + (i % 2 == 0 ? "3" : "1") + " รายการ)");
            // File 2 comes from the same terminal as file 0 and must match it in size. For the
            // first two files i % 2 is i itself, so the comparison says something for the third
            // alone.
            EXPECT_EQ(read_bytes(paths[i]).size(),
                      read_bytes(paths[i % 2]).size());  // each terminal's own records
        }
    }
}

TEST(DownloadRun, ACountOtherThanTheAnnouncedTotalMakesAPartialFile) {
    TempDir dir;
    const fs::path events = write_events(dir, "front.json", front_events());  // 3 events
    FormatSettings format;
    format.filename_template = "{device}.txt";
    struct Case {
        const char* total;  // what the terminal announces
        bool judged_short;
    };
    // The terminal sends 3 records whatever it announces. More or fewer than that, 5 or 2, makes
    // the file partial. Totals of 0 and -1 count as no announcement, so nothing is held against
    // the terminal.
    const Case cases[] = {{"5", true}, {"2", true}, {"3", false}, {"0", false}, {"-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        SimTerminal sim(sim_args(events, {"--fault", std::string("lie-total:") + c.total}));
        const fs::path out = dir.path() / (std::string("total") + c.total);
        fs::create_directory(out);
        const auto result = run_now(inputs_for({testing::sim_device(sim, "F")}, out, format));
        const auto logs = result.logs();
        // Connecting, the result of reading and the saved file. When the count is off, the warning
        // takes the place of the usual result line.
        ASSERT_EQ(logs.size(), 3u);
        if (c.judged_short) {
            // The same words appear under the terminal and behind the file name, so each of the
            // two lines can be understood alone.
            const std::string why = std::string("อุปกรณ์แจ้ง ") + c.total + " รายการ แต่ได้รับ 3 รายการ";
            EXPECT_EQ(logs[1].text, "  ⚠ F: " + why);
            EXPECT_EQ(logs[1].tone, Tone::error);
            EXPECT_EQ(logs[2].text, "  ⚠ บันทึก F (ไม่ครบ).txt (เขียน 3 รายการ) — ไม่ครบ: " + why);
            EXPECT_EQ(logs[2].tone, Tone::error);
            EXPECT_EQ(result.done().incomplete_names, std::vector<std::string>{"F"});
            EXPECT_EQ(folder_entries(out), std::vector<fs::path>{path_from_utf8("F (ไม่ครบ).txt")});
        } else {
            EXPECT_EQ(logs[1].text, "  ได้ 3 รายการจาก F");
            EXPECT_EQ(logs[2].text, "  ✓ บันทึก F.txt (เขียน 3 รายการ)");
            EXPECT_TRUE(result.done().incomplete_names.empty());
        }
        EXPECT_EQ(result.done().failed, 0);
    }
}

TEST(DownloadRun, AMergedFileWithoutAFailedTerminalIsMarkedPartial) {
    TempDir dir;
    SimTerminal front(sim_args(write_events(dir, "front.json", front_events())));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));
    FormatSettings format;
    format.merge_devices = true;
    format.filename_template = "{device}.txt";
    // A merged file lacking a terminal must not replace this one, so it takes a name with the
    // partial mark instead.
    write_bytes(dir.path() / "AllDevices.txt", "yesterday's complete file");

    const auto result = run_now(inputs_for(
        {testing::sim_device(front, FRONT, "wrong-password"), testing::sim_device(back, BACK)},
        dir.path(), format));

    const fs::path merged = dir.path() / path_from_utf8("AllDevices (ไม่ครบ).txt");
    EXPECT_EQ(result.done().saved_files, std::vector<fs::path>{merged});
    EXPECT_EQ(result.done().failed_names, std::vector<std::string>{FRONT});
    // The run counts one failed terminal and still writes what the other one gave.
    EXPECT_EQ(result.done().failed, 1);
    const auto logs = result.logs();
    EXPECT_EQ(logs.back().text, std::string("  ⚠ บันทึก AllDevices (ไม่ครบ).txt (เขียน 1 รายการ) — "
                                            "ไม่ครบ: ไม่มีข้อมูลของ ") +
                                    FRONT);
    EXPECT_EQ(logs.back().tone, Tone::error);
    EXPECT_EQ(read_bytes(dir.path() / "AllDevices.txt"), "yesterday's complete file");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
// Caps this process's address space at what it uses now plus `extra` bytes,
// so a huge allocation fails as it would on a machine out of memory.
class AddressSpaceLimit final {
public:
    explicit AddressSpaceLimit(rlim_t extra) {
        // Read first, so the destructor has the original limits even if the lines below do not
        // find what they look for.
        getrlimit(RLIMIT_AS, &old_);
        std::ifstream status("/proc/self/status");
        rlim_t used_kb = 0;
        // The line reads like \"VmSize:   12345 kB\". Seven characters are the label; stoull skips
        // the blanks and stops at the unit.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) used_kb = std::stoull(line.substr(7));
        rlimit limited = old_;
        // The value is in units of 1024 bytes, hence the multiplication. The soft limit alone
        // changes, so it can be raised again afterwards.
        limited.rlim_cur = used_kb * 1024 + extra;
        setrlimit(RLIMIT_AS, &limited);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &old_); }

private:
    rlimit old_{};
};

// A file larger than the memory the process has left is written whole: its
// lines go to the disk a piece at a time, never held together. (A run once
// built the whole text in memory and failed such a terminal as a failure
// nobody expected.)
TEST(DownloadRun, AFileLargerThanTheMemoryLeftIsWrittenWholeAndTheNextTerminalRead) {
    TempDir dir;
    // The events share one time but have 300 different ids, so none can be dropped as a duplicate
    // and the size of the file is known exactly.
    Json many = Json::array();
    for (int i = 0; i < 300; ++i)
        many.push_back(event_item(std::to_string(i), "2026-08-05T08:00:00+07:00", i + 1));
    SimTerminal big(sim_args(write_events(dir, "big.json", many), {"--max-results", "200"}));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));
    FormatSettings format;
    format.filename_template = "{device}.txt";
    format.encoding = "utf-8";
    // 900 KB a line: some 270 MB for the first terminal's file.
    format.line_template.clear();
    // Each field pads the id to 100,000 characters, and nine of them make 900,000 bytes a line.
    for (int i = 0; i < 9; ++i) format.line_template += "{id:100000}";
    auto inputs = inputs_for({testing::sim_device(big, "BIG"), testing::sim_device(back, BACK)},
                             dir.path(), format);
    inputs.page_size = 200;

    RunResult result;
    {
        // 256 << 20 is 268,435,456 bytes, a little less than the 270,000,600 of the file, so the
        // whole text cannot be held at once. Anything the test itself needs is allocated before
        // the block or after it.
        AddressSpaceLimit limit(256u << 20);
        result = run_now(std::move(inputs));
    }
    // The log is joined up front so that a failed check can show what went wrong in the run.
    std::string shown;
    for (const auto& line : result.logs()) shown += line.text + "\n";
    EXPECT_EQ(result.done().failed, 0) << shown;
    const fs::path big_file = dir.path() / "BIG.txt";
    EXPECT_EQ(
        result.done().saved_files,
        (std::vector<fs::path>{big_file, dir.path() / path_from_utf8(std::string(BACK) + ".txt")}));
    // 300 lines of 900,000 characters and a two-byte line ending: 300 × 900,002 = 270,000,600
    // bytes. The default CRLF is in use.
    EXPECT_EQ(fs::file_size(big_file), 300u * (9u * 100000u + 2u));
}
#endif

TEST(DownloadRun, FileSystemFailuresNameTheTargetFileInThai) {
    TempDir dir;
    const fs::path folder = testing::unwritable_folder(dir);
    FormatSettings format;
    format.filename_template = "{device}.txt";
    const RecordFormatter formatter(format);
    // The folder cannot be written to, so the failure comes when the file is created, even though
    // there is no record to put in it.
    OutputFiles files(folder, format.encoding, false);
    const std::vector<EventRecord> none;
    const FileOutcome written = files.write(
        formatter, {&none}, {"โรงงาน 2", "", day(2026, 8, 5), day(2026, 8, 5), "โรงงาน 2"}, {});
    EXPECT_EQ(written.state, FileState::not_written);
    const LogLine line = file_line(written, false);
    EXPECT_EQ(line.tone, Tone::error);
    const std::string start = "  ✗ บันทึกไฟล์ไม่สำเร็จ: โรงงาน 2.txt (";
    EXPECT_EQ(line.text.rfind(start, 0), 0u) << line.text;
    // Longer than the start and the closing bracket together, so there is some reason between the
    // brackets.
    EXPECT_GT(line.text.size(), start.size() + 1);
    // The clerk knows the export's name, not the temporary one. The word \"filesystem\" would show
    // that the text of the C++ exception had slipped through.
    EXPECT_EQ(line.text.find(".tmp"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("filesystem"), std::string::npos) << line.text;
}

TEST(DownloadRun, FileContextCarriesTheRunValuesAndThePreFilterCount) {
    TempDir dir;
    FormatSettings format;
    format.skip_without_id = true;
    format.header = "{device}|{ip}|{start}|{end}|{count}";
    format.filename_template = "{device}-{ip}-{start}-{end}-{count}-{now}.txt";
    const RecordFormatter formatter(format);
    OutputFiles files(dir.path(), format.encoding, false);
    // The file name counts the 3 records handed in, while {count} in the header counts the 1 that
    // becomes a line. One record with an id is enough to make the two differ.
    std::vector<EventRecord> records(3);
    records[0].employee_no = "7";  // the other two have no id and are filtered out
    DateTime end = day(2026, 8, 6);
    end.hour = 23;
    // Taken before the write, to compare with what {now} puts into the name. Just the year is
    // used, so the seconds that pass in between do not matter.
    const auto before = format_date(DateTime{now_local()});
    const FileOutcome written =
        files.write(formatter, {&records}, {"N", "10.0.0.9", day(2026, 8, 4), end, "N"}, {});
    ASSERT_EQ(written.state, FileState::whole);
    const std::string name = path_to_utf8(written.path.filename());
    // The name's count is the number handed in; "now" has its colons made safe.
    EXPECT_EQ(name.rfind("N-10.0.0.9-20260804-20260806-3-", 0), 0u) << name;
    EXPECT_EQ(name.substr(31, 4), before.substr(0, 4)) << name;
    EXPECT_EQ(name.find(':'), std::string::npos);
    // 3 bytes of byte order mark and 32 of header line, its CRLF included. The end's hour of 23
    // does not show, because {end} gives the day alone.
    EXPECT_EQ(read_bytes(written.path).substr(0, 3 + 32),
              std::string(BOM) + "N|10.0.0.9|20260804|20260806|1\r\n");
    EXPECT_EQ(written.name, name);
    // The line counts what the file holds: one record line, two left out.
    EXPECT_EQ(file_line(written, false).text,
              "  ✓ บันทึก " + name + " (เขียน 1 · ข้าม 2 ไม่มีรหัสพนักงาน)");
}

// What the log, the per-terminal summary and the finishing texts count is
// what the files hold: the written number is the file's record lines.
TEST(DownloadRun, CountsMatchTheRecordLinesOfTheFiles) {
    TempDir dir;
    Json items = Json::array();
    // The numbers 0, 3, 6 and 9 have no employee number, which makes 4 to skip. 1, 5 and 11 are
    // sent twice with another serial number, so the repeat must be recognised by employee and
    // time.
    for (int i = 0; i < 12; ++i) {
        char time[64];
        std::snprintf(time, sizeof time, "2026-08-05T08:%02d:00+07:00", i);
        // Every third without an employee number; three others sent twice.
        const std::string employee = i % 3 == 0 ? "" : "E" + std::to_string(i);
        items.push_back(event_item(employee, time, 2 * i + 1));
        if (i == 1 || i == 5 || i == 11) items.push_back(event_item(employee, time, 2 * i + 2));
    }
    // 12 + 3 repeats read; 4 without a number; the repeats of E1, E5 and E11.
    SimTerminal front(sim_args(write_events(dir, "front.json", items)));
    SimTerminal back(sim_args(write_events(dir, "back.json", back_events())));
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merged" : "one file each");
        const fs::path out = dir.path() / (merge ? "merged" : "each");
        fs::create_directories(out);
        FormatSettings format;
        format.skip_without_id = true;
        format.remove_duplicate = true;
        format.merge_devices = merge;
        format.header = "# {count}";
        format.filename_template = "{device}.txt";
        const auto result = run_now(inputs_for(
            {testing::sim_device(front, FRONT), testing::sim_device(back, BACK)}, out, format));
        const Done done = result.done();
        // 15 events of the front terminal and 1 of the back make 16. Less 4 skipped and 3
        // repeated, 9 lines remain: 8 and 1. The merged round must come to the same figures.
        EXPECT_EQ(done.counts.read, 16);
        EXPECT_EQ(done.counts.skipped, 4);
        EXPECT_EQ(done.counts.duplicates, 3);
        EXPECT_EQ(done.counts.written, 9);

        std::int64_t lines_in_files = 0;
        for (const fs::path& file : done.saved_files) {
            const std::string bytes = read_bytes(file);
            // Counting line feeds works because the last line ends with one too. The header is one
            // of them in each file.
            lines_in_files += std::count(bytes.begin(), bytes.end(), '\n') - 1;  // less the header
        }
        EXPECT_EQ(lines_in_files, done.counts.written);

        std::vector<std::string> saves;
        for (const auto& line : result.logs())
            if (line.text.rfind("  ✓ บันทึก ", 0) == 0) saves.push_back(line.text);
        if (merge) {
            // One file has to speak for both terminals, so it shows the sums; the zero counts are
            // left out where nothing was skipped or dropped, as in the back terminal's line below.
            EXPECT_EQ(saves, std::vector<std::string>{
                                 "  ✓ บันทึก AllDevices.txt (เขียน 9 · ข้าม 4 ไม่มีรหัสพนักงาน · ตัด 3 "
                                 "รายการซ้ำ)"});
        } else {
            EXPECT_EQ(saves, (std::vector<std::string>{
                                 std::string("  ✓ บันทึก ") + FRONT +
                                     ".txt (เขียน 8 · ข้าม 4 ไม่มีรหัสพนักงาน · ตัด 3 รายการซ้ำ)",
                                 std::string("  ✓ บันทึก ") + BACK + ".txt (เขียน 1 รายการ)"}));
        }
        // The closing text is made from the outcome alone, so its numbers must agree with those
        // counted from the files above.
        const FinishTexts texts = finish_texts(result.outcome(), path_to_utf8(out));
        EXPECT_EQ(texts.status, "เสร็จสิ้น — บันทึก " + std::to_string(done.saved_files.size()) +
                                    " ไฟล์ (อ่าน 16 · เขียน 9 · ข้าม 4 ไม่มีรหัสพนักงาน · ตัด 3 รายการซ้ำ)");
    }
}

TEST(ExampleLines, NameTheFirstFewUnderTheFileAndCountTheRest) {
    // Builds an outcome the way a run leaves it: the counters hold the full numbers, while the
    // example texts stop at MAX_EXAMPLES. The difference between the two is what the closing line
    // has to report.
    const auto file_with = [](std::int64_t cut, std::int64_t ids, FileState state) {
        FileOutcome file;
        file.state = state;
        file.terminal = "ประตูหน้า";
        file.counts.cut = cut;
        file.counts.id_too_long = ids;
        for (std::int64_t i = 1; i <= std::min<std::int64_t>(cut, TextCounts::MAX_EXAMPLES); ++i)
            file.counts.cut_examples.push_back("cut " + std::to_string(i));
        for (std::int64_t i = 1; i <= std::min<std::int64_t>(ids, TextCounts::MAX_EXAMPLES); ++i)
            file.counts.id_examples.push_back("id " + std::to_string(i));
        return file;
    };
    struct Case {
        const char* what;
        FileOutcome file;
        bool name_terminal;
        std::vector<std::string> lines;  // "text|tone"
    };
    // Nine cut values give three examples and a line for the other 6; exactly three give no such
    // line. Over-long employee numbers come before cut values and in red, with their own
    // remainder: 4 give three and 1 more. When terminals run side by side, the terminal's name is
    // added to the line.
    const Case cases[] = {
        {"nothing cut", file_with(0, 0, FileState::whole), false, {}},
        {"two cut: both named",
         file_with(2, 0, FileState::whole),
         false,
         {"      cut 1|", "      cut 2|"}},
        {"three cut: no rest",
         file_with(3, 0, FileState::whole),
         false,
         {"      cut 1|", "      cut 2|", "      cut 3|"}},
        {"nine cut: three and the rest counted",
         file_with(9, 0, FileState::whole),
         false,
         {"      cut 1|", "      cut 2|", "      cut 3|", "      … และอีก 6 ค่า|"}},
        {"over-long numbers first, in red",
         file_with(1, 4, FileState::partial),
         false,
         {"      id 1|error", "      id 2|error", "      id 3|error", "      … และอีก 1 บรรทัด|error",
          "      cut 1|"}},
        {"terminals side by side: each line says whose",
         file_with(1, 0, FileState::whole),
         true,
         {"      cut 1 — ประตูหน้า|"}},
        {"a file not written names nothing", file_with(4, 1, FileState::not_written), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        for (const LogLine& line : example_lines(c.file, c.name_terminal))
            lines.push_back(line.text + "|" + tone_name(line.tone));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(DownloadRun, TheLogNamesTheFirstCutValuesUnderTheirFile) {
    TempDir dir;
    Json items = Json::array();
    const char* const names[] = {"สมชาย ใจดี", "Somsak", "ประเสริฐ", "Ann", "Kittipong", "Wanida"};
    // Event 4 has an employee number of 14 characters; the others have two. Record numbers in the
    // log start at 1, so it is reported as the fifth.
    for (int i = 0; i < 6; ++i) {
        char time[64];
        std::snprintf(time, sizeof time, "2026-08-05T08:%02d:00+07:00", i);
        items.push_back(
            event_item(i == 4 ? "EMP-2026-00123" : "E" + std::to_string(i), time, i + 1, names[i]));
    }
    SimTerminal front(sim_args(write_events(dir, "front.json", items)));
    FormatSettings format;
    // The width alone, as in {id:<8}, pads but does not cut, so a long id is written in full and
    // reported. {name:<5.5} pads and also cuts to 5.
    format.line_template = "{id:<8}|{name:<5.5}";
    format.filename_template = "{device}.txt";
    const auto result =
        run_now(inputs_for({testing::sim_device(front, FRONT)}, dir.path(), format));
    std::vector<std::string> lines;
    for (const LogLine& line : result.logs()) lines.push_back(line.text);
    // The examples belong directly under the line of their file, so the test looks up that line
    // and reads on from there.
    const auto saved = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("บันทึก " + std::string(FRONT) + ".txt") != std::string::npos;
    });
    ASSERT_NE(saved, lines.end());
    // Five names are wider than five columns ("Ann" is not); the first three
    // are named with their record and column, then the rest counted, under
    // the over-long employee number.
    const std::vector<std::string> under(saved + 1,
                                         saved + std::min<std::ptrdiff_t>(6, lines.end() - saved));
    EXPECT_EQ(under, (std::vector<std::string>{
                         "      รายการที่ 5 รหัสพนักงาน \"EMP-2026-00123\" ยาวเกินช่อง 8 ตัวอักษร "
                         "(เขียนเต็ม ไม่ตัด)",
                         "      รายการที่ 1 {name} \"สมชาย ใจดี\" ถูกตัดเหลือ \"สมชาย\" (5 ตัวอักษร)",
                         "      รายการที่ 2 {name} \"Somsak\" ถูกตัดเหลือ \"Somsa\" (5 ตัวอักษร)",
                         "      รายการที่ 3 {name} \"ประเสริฐ\" ถูกตัดเหลือ \"ประเส\" (5 ตัวอักษร)",
                         "      … และอีก 2 ค่า"}));
}

TEST(DownloadRun, APageLostToTheConnectionIsAskedAgainWithALogLine) {
    TempDir dir;
    // Pages are cut to three records so that there is a later page to lose, and the connection
    // then breaks off in the middle of an answer.
    SimTerminal front(sim_args(write_events(dir, "front.json", many_events("1")),
                               {"--fault", "short-pages:3", "--fault", "close-mid-answer:2"}));
    // The predicate does not ask for a stop. run_and_stop serves here to run the download on its
    // own thread with a limit on the whole wait.
    const auto result = run_and_stop(inputs_for({testing::sim_device(front, FRONT)}, dir.path()),
                                     [](const WorkerMessage&, bool) { return false; });
    const auto logs = result.logs();
    // Connecting, the retry, the result and the saved file. Ten records in the result show that
    // the repeated page was neither lost nor counted twice.
    ASSERT_EQ(logs.size(), 4u);
    const std::string retry = std::string("  ⚠ ") + FRONT + ": การเชื่อมต่อขัดข้อง (เชื่อมต่อไม่ได้ — ";
    EXPECT_EQ(logs[1].text.rfind(retry, 0), 0u) << logs[1].text;
    EXPECT_NE(logs[1].text.find(") ลองใหม่ครั้งที่ 1 ใน 1 วินาที"), std::string::npos) << logs[1].text;
    EXPECT_EQ(logs[1].tone, Tone::error);
    EXPECT_EQ(logs[2].text, std::string("  ได้ 10 รายการจาก ") + FRONT);
    EXPECT_EQ(result.done().failed, 0);
    ASSERT_EQ(result.done().saved_files.size(), 1u);
}

// A terminal that closes its connection after every answer gives the same
// file, byte for byte, as one that keeps it for the whole search.
TEST(DownloadRun, ATerminalThatClosesAfterEveryAnswerGivesTheSameFile) {
    TempDir dir;
    const fs::path events = write_events(dir, "k.json", many_events("K"));
    SimTerminal kept(sim_args(events));
    SimTerminal closing(sim_args(events, {"--close-every-answer"}));
    std::vector<std::string> files;
    // Both entries carry the name K, so the files can be equal to the byte. The folders differ,
    // which keeps the second file from replacing the first.
    for (const SimTerminal* sim : {&kept, &closing}) {
        const fs::path out = dir.path() / (sim == &kept ? "kept" : "closing");
        fs::create_directory(out);
        auto inputs = inputs_for({testing::sim_device(*sim, "K")}, out);
        inputs.page_size = 2;  // five pages
        const auto result = run_now(std::move(inputs));
        ASSERT_EQ(result.done().saved_files.size(), 1u);
        EXPECT_EQ(result.done().saved_files[0].filename(), "K_20260804_20260806.txt");
        files.push_back(read_bytes(result.done().saved_files[0]));
    }
    EXPECT_EQ(files[0], files[1]);
    // Five pages and the requests before them travel over a single connection when the terminal
    // keeps it open.
    EXPECT_EQ(kept.stats().at("connections"), 1);
    EXPECT_EQ(closing.stats().at("connections"), 7);  // the clock, the challenge, five pages
}

// Stop ends a page that is still coming, at once, with the pages read before
// it written as a partial file.
TEST(DownloadRun, StopEndsThePageStillComing) {
    TempDir dir;
    // The first page comes at once, the second a byte every 200 ms (minutes).
    SimTerminal slow(sim_args(write_events(dir, "s.json", many_events("S")),
                              {"--fault", "drip-ms:200", "--fault", "drip-from:2"}));
    FormatSettings format;
    format.filename_template = "{device}.txt";
    auto inputs = inputs_for({testing::sim_device(slow, "S")}, dir.path(), format);
    inputs.page_size = 2;
    // The clock starts before the run, so the five seconds include connecting and the first page.
    // Waiting for the second page to end would take minutes.
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_and_stop(std::move(inputs), [](const WorkerMessage& message, bool) {
        return std::holds_alternative<ProgressInfo>(message);
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 5.0);

    EXPECT_EQ(result.done().failed, 0);
    const fs::path partial = dir.path() / path_from_utf8("S (ไม่ครบ).txt");
    EXPECT_EQ(result.done().saved_files, std::vector<fs::path>{partial});
    EXPECT_EQ(result.done().partial_files, std::vector<fs::path>{partial});
    const std::string bytes = read_bytes(partial);
    // S0 and S1 are the first page. S2 belongs to the page that was still coming, and none of it
    // may reach the file.
    EXPECT_NE(bytes.find("S0\t"), std::string::npos);
    EXPECT_NE(bytes.find("S1\t"), std::string::npos);
    EXPECT_EQ(bytes.find("S2\t"), std::string::npos);
    const auto logs = result.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().text, "  ⚠ บันทึก S (ไม่ครบ).txt (เขียน 2 รายการ) — ไม่ครบ: หยุดก่อนอ่านจบ");
}

// ---------------------------------------------------------------- several terminals at once

// Three terminals of ten events, read two to a page, each answering at its
// own pace (milliseconds per answer).
struct ThreeTerminals {
    // By default A is the slowest and B the fastest, so the order of finishing differs from the
    // order of the list.
    explicit ThreeTerminals(int delay_a = 60, int delay_b = 5, int delay_c = 30)
        : a(args("a", delay_a)), b(args("b", delay_b)), c(args("c", delay_c)) {}

    std::vector<std::string> args(const std::string& name, int delay) {
        // Turns \"a\" into \"A\", the prefix of the event ids, so that a line in a file tells
        // which terminal it came from.
        const std::string prefix(1, static_cast<char>(name[0] - 'a' + 'A'));
        return sim_args(write_events(dir, name + ".json", many_events(prefix)),
                        {"--fault", "delay-ms:" + std::to_string(delay)});
    }

    // Declared before the terminals because members are set up in this order, and args already
    // writes its event files into the folder.
    TempDir dir;
    SimTerminal a, b, c;

    RunInputs inputs(const std::string& folder, int parallel, FormatSettings format = {}) {
        const fs::path out = dir.path() / folder;
        // Each run gets a folder of its own, so the results of two runs can be laid side by side.
        fs::create_directories(out);
        auto result = inputs_for(
            {testing::sim_device(a, "A"), testing::sim_device(b, "B"), testing::sim_device(c, "C")},
            out, std::move(format));
        // Ten events at two to a page are five pages per terminal, which gives a stop something to
        // interrupt and the progress something to report.
        result.page_size = 2;
        result.parallel_terminals = parallel;
        return result;
    }
    int exchanges() const { return a.exchanges() + b.exchanges() + c.exchanges(); }
};

std::vector<std::string> log_texts(const RunResult& result) {
    std::vector<std::string> texts;
    for (const auto& line : result.logs()) texts.push_back(line.text);
    return texts;
}

TEST(ParallelRun, FilesAreTheSameAsOneAfterAnother) {
    ThreeTerminals sims;
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merged" : "one file each");
        FormatSettings format;
        format.merge_devices = merge;
        format.header = "{device} {count}";
        const std::string suffix = merge ? "-merged" : "";
        // One lane and three lanes read the same simulated terminals. The first result is the
        // measure for the second, so the contents need not be written out here.
        const auto one_by_one = run_now(sims.inputs("serial" + suffix, 1, format));
        const auto at_once = run_now(sims.inputs("parallel" + suffix, 3, format));

        const auto& serial = one_by_one.done();
        const auto& parallel = at_once.done();
        ASSERT_EQ(serial.saved_files.size(), merge ? 1u : 3u);
        ASSERT_EQ(parallel.saved_files.size(), serial.saved_files.size());
        for (std::size_t i = 0; i < serial.saved_files.size(); ++i) {
            // Listed in terminal order, whatever order they finished in.
            EXPECT_EQ(parallel.saved_files[i].filename(), serial.saved_files[i].filename());
            EXPECT_EQ(read_bytes(parallel.saved_files[i]), read_bytes(serial.saved_files[i]));
        }
        EXPECT_EQ(parallel.failed, 0);
        EXPECT_TRUE(parallel.partial_files.empty());

        // All three were read at the same time, and the status said so.
        bool all_running = false;
        // One status with three terminals being read is enough; earlier and later ones show fewer.
        for (const auto& line : at_once.trace())
            all_running = all_running || line.find("· กำลังอ่าน 3 ·") != std::string::npos;
        EXPECT_TRUE(all_running);
        const auto trace = at_once.trace();
        EXPECT_NE(std::find(trace.begin(), trace.end(),
                            "status|เสร็จแล้ว 3 · กำลังอ่าน 0 · รอ 0 (จาก 3 เครื่อง)"),
                  trace.end());

        // The run ends with one line per terminal in list order; a file line
        // names its terminal, as lines of several terminals interleave.
        const auto texts = log_texts(at_once);
        // Each terminal's own file says what it wrote; a merged file speaks
        // for them all.
        const std::string each = merge ? "อ่าน 10 รายการ" : "อ่าน 10 · เขียน 10 รายการ";
        std::vector<std::string> summary;
        // The summary belongs to the closing texts and is not part of the log, so it is made here
        // from the outcome.
        for (const LogLine& line : finish_texts(at_once.outcome(), "").summary)
            summary.push_back(line.text);
        EXPECT_EQ(summary,
                  (std::vector<std::string>{"  • A: " + each, "  • B: " + each, "  • C: " + each}));
        if (merge) {
            // With one merged file no terminal is named behind it, as the file belongs to all of
            // them.
            EXPECT_EQ(texts.back(), "  ✓ บันทึก AllDevices_20260804_20260806.txt (เขียน 30 รายการ)");
        }
        if (!merge) {
            EXPECT_NE(std::find(texts.begin(), texts.end(),
                                "  ✓ บันทึก B_20260804_20260806.txt (เขียน 10 รายการ) — B"),
                      texts.end());
        }

        // The progress bar: records read over the totals announced so far,
        // with the terminals' counts for the status line.
        std::vector<std::pair<int, int>> progress;
        for (const auto& message : at_once.messages)
            if (std::holds_alternative<ProgressInfo>(message)) {
                const auto& info = std::get<ProgressInfo>(message);
                progress.emplace_back(info.done, info.total);
                EXPECT_TRUE(info.terminals.starts_with("เสร็จแล้ว ")) << info.terminals;
                EXPECT_TRUE(info.terminals.ends_with(" (จาก 3 เครื่อง)")) << info.terminals;
            }
        // Three terminals of five pages each, and one message for a page, from whichever terminal
        // it came.
        ASSERT_EQ(progress.size(), 15u);  // five pages of each
        EXPECT_EQ(progress.back(), std::make_pair(30, 30));
        for (std::size_t i = 1; i < progress.size(); ++i) {
            // Whatever order the pages arrive in, the records read grow with each message and the
            // total does not shrink. The total grows as terminals announce theirs, from 10 up to
            // 30, and must not fall behind the records read.
            EXPECT_GT(progress[i].first, progress[i - 1].first);
            EXPECT_GE(progress[i].second, progress[i - 1].second);
            EXPECT_LE(progress[i].first, progress[i].second);
        }
    }
}

// Terminals read at the same time each have a connection of their own, even
// two entries for one terminal.
TEST(ParallelRun, TerminalsReadAtOnceEachHaveTheirOwnConnection) {
    TempDir dir;
    SimTerminal sim(
        sim_args(write_events(dir, "t.json", many_events("T")), {"--fault", "delay-ms:20"}));
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    auto inputs = inputs_for({testing::sim_device(sim, "T1"), testing::sim_device(sim, "T2")}, out);
    inputs.page_size = 2;
    // Two lanes for two entries, so both are open at once and could not take turns on one
    // connection.
    inputs.parallel_terminals = 2;
    const auto result = run_now(std::move(inputs));
    ASSERT_EQ(result.done().saved_files.size(), 2u);
    const Json stats = sim.stats();
    EXPECT_EQ(stats.at("exchanges"), 14);  // the clock, a challenge and five pages each
    // One connection for each entry, kept open for all of its seven exchanges.
    EXPECT_EQ(stats.at("connections"), 2);
}

TEST(ParallelRun, StopReachesEveryRunningTerminalAndStartsNoOther) {
    ThreeTerminals sims(100, 100, 100);
    FormatSettings format;
    format.filename_template = "{device}.txt";
    auto inputs = sims.inputs("out", 2, format);
    const fs::path out = inputs.folder;
    // Stop once both running terminals have sent a page.
    std::set<int> totals_seen;
    const auto result = run_and_stop(std::move(inputs), [&](const WorkerMessage& message, bool) {
        if (std::holds_alternative<ProgressInfo>(message))
            totals_seen.insert(std::get<ProgressInfo>(message).total);
        return totals_seen.count(20) != 0;
    });

    // A and B were running; C was waiting and is never contacted.
    EXPECT_EQ(sims.c.exchanges(), 0);
    // Stop abandons the page being read at once; the terminal counts that
    // exchange only when it has finished preparing its answer (100 ms). The
    // run's thread has ended (run_and_stop checks), so once those answers
    // are counted no request of the run is left at any terminal.
    for (const SimTerminal* sim : {&sims.a, &sims.b, &sims.c})
        EXPECT_TRUE(sim->wait_until_settled());

    const auto& done = result.done();
    EXPECT_EQ(done.failed, 0);
    const std::vector<fs::path> partial{out / path_from_utf8("A (ไม่ครบ).txt"),
                                        out / path_from_utf8("B (ไม่ครบ).txt")};
    // Listed in the order of the terminals. Each has at least one page, so each gets a partial
    // file.
    EXPECT_EQ(done.saved_files, partial);
    EXPECT_EQ(folder_entries(out).size(), 2u);
    const auto summary = finish_texts(result.outcome(), "").summary;
    // The terminal that was not started has a line as well, so nobody takes its absence for an
    // empty result.
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_NE(summary[0].text.find("  • A: อ่าน "), std::string::npos);
    EXPECT_NE(summary[0].text.find(" — หยุดก่อนอ่านจบ"), std::string::npos) << summary[0].text;
    EXPECT_EQ(summary.back().text, "  • C: ไม่ได้อ่าน (หยุดก่อน)");
}

TEST(ParallelRun, OneFailingTerminalLeavesTheOthersRunning) {
    ThreeTerminals sims;
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merged" : "one file each");
        FormatSettings format;
        format.merge_devices = merge;
        auto inputs = sims.inputs(merge ? "merged" : "each", 3, format);
        // A is the first in the list, so the files of the others must move up while their order
        // stays.
        inputs.devices[0].password = "wrong-password";  // the slowest fails at once
        const auto result = run_now(std::move(inputs));

        const Done done = result.done();
        EXPECT_EQ(done.failed, 1);
        EXPECT_EQ(done.failed_names, std::vector<std::string>{"A"});
        // The merged round writes one file without A; the other writes two, for B and C.
        ASSERT_EQ(done.saved_files.size(), merge ? 1u : 2u);
        const auto texts = log_texts(result);
        EXPECT_NE(
            std::find(texts.begin(), texts.end(),
                      "  ✗ A: Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้"),
            texts.end());
        // The summary gives the short reason; the advice on what to check is left to the log line.
        EXPECT_EQ(finish_texts(result.outcome(), "").summary.front().text,
                  "  • A: อ่านไม่สำเร็จ — Username หรือ Password ไม่ถูกต้อง");
        if (merge) {
            EXPECT_EQ(done.partial_files, done.saved_files);  // it lacks A's punches
            EXPECT_EQ(texts.back(),
                      "  ⚠ บันทึก AllDevices_20260804_20260806 (ไม่ครบ).txt (เขียน 20 รายการ) — "
                      "ไม่ครบ: ไม่มีข้อมูลของ A");
        } else {
            EXPECT_EQ(done.saved_files[0].filename(), "B_20260804_20260806.txt");
            EXPECT_EQ(done.saved_files[1].filename(), "C_20260804_20260806.txt");
        }
    }
}

// Fifty terminals, each a simulated terminal of its own with its own events
// and a slow answer, read in one run with the default setting: all at once.
struct FiftyTerminals {
    static constexpr int COUNT = 50;

    explicit FiftyTerminals(int delay_ms) {
        // Kept through pointers, so the terminals themselves do not have to be movable.
        sims.reserve(COUNT);
        for (int i = 0; i < COUNT; ++i) {
            const std::string name = "T" + std::to_string(i);
            sims.push_back(std::make_unique<SimTerminal>(
                sim_args(write_events(dir, name + ".json", many_events(name + "-")),
                         {"--fault", "delay-ms:" + std::to_string(delay_ms)})));
        }
    }
    RunInputs inputs(FormatSettings format) {
        std::vector<Device> devices;
        for (int i = 0; i < COUNT; ++i)
            devices.push_back(testing::sim_device(*sims[i], "T" + std::to_string(i)));
        const fs::path out = dir.path() / "out";
        fs::create_directories(out);
        RunInputs result = inputs_for(std::move(devices), out, std::move(format));
        // Asking for all terminals gives one lane each, as 50 is within the cap.
        result.parallel_terminals = static_cast<int>(parallel_lanes(ALL_TERMINALS, COUNT));
        return result;
    }

    // Declared before the terminals and so destroyed after them: the event files stay in place
    // while a terminal is running.
    TempDir dir;
    std::vector<std::unique_ptr<SimTerminal>> sims;
};

// The lines a terminal of many_events(prefix) gives with "{id} {time}".
std::string many_lines(const std::string& prefix) {
    // Mirrors many_events: the same ids and minutes, with LF and the short line template of the
    // tests that use it.
    std::string text;
    for (int i = 0; i < 10; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "07:%02d:00", i);
        text += prefix + std::to_string(i) + " " + time + "\n";
    }
    return text;
}

TEST(ParallelRun, FiftyTerminalsAreReadAtOnceEachOnceIntoTheirFiles) {
    FiftyTerminals terminals(100);
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merged" : "one file each");
        // Both rounds use the same terminals, so the counts of exchanges have to start from zero
        // again.
        for (const auto& sim : terminals.sims) sim->reset_stats();
        FormatSettings format;
        format.filename_template = "{device}.txt";
        format.line_template = "{id} {time}";
        format.line_ending = "LF";
        format.encoding = "utf-8";
        format.merge_devices = merge;
        const RunInputs inputs = terminals.inputs(format);
        const fs::path out = inputs.folder;
        // Clears the files of the round before, as the folder is the same and its entries are
        // counted at the end.
        fs::remove_all(out);
        fs::create_directories(out);
        const auto result = run_now(inputs);
        const Done done = result.done();
        EXPECT_EQ(done.failed, 0);
        EXPECT_TRUE(done.partial_files.empty());

        // Each read once: its clock, a challenge and one page.
        for (int i = 0; i < FiftyTerminals::COUNT; ++i)
            EXPECT_EQ(terminals.sims[i]->exchanges(), 3) << "T" << i;
        // Every one of them was being read at the same time.
        const auto trace = result.trace();
        // This status can appear only when the last terminal was started before the first had
        // finished, which the 100 ms for each answer leave room for.
        EXPECT_NE(std::find_if(trace.begin(), trace.end(),
                               [](const std::string& line) {
                                   return line.find("กำลังอ่าน 50 · รอ 0 (จาก 50 เครื่อง)") !=
                                          std::string::npos;
                               }),
                  trace.end());

        if (!merge) {
            ASSERT_EQ(done.saved_files.size(), 50u);
            for (int i = 0; i < FiftyTerminals::COUNT; ++i) {
                const std::string name = "T" + std::to_string(i);
                EXPECT_EQ(done.saved_files[i].filename(), name + ".txt");  // list order
                EXPECT_EQ(read_bytes(done.saved_files[i]), many_lines(name + "-"));
            }
        } else {
            ASSERT_EQ(done.saved_files.size(), 1u);
            // In time order; equal times in list order.
            std::vector<std::string> expected;
            // The minute is the outer loop because time decides first: T0-0 to T49-0 at 07:00,
            // then T0-1 and so on. Within a minute the place in the list decides, not the name, so
            // T2 comes before T10.
            for (int minute = 0; minute < 10; ++minute)
                for (int i = 0; i < FiftyTerminals::COUNT; ++i) {
                    char line[64];
                    std::snprintf(line, sizeof line, "T%d-%d 07:%02d:00\n", i, minute, minute);
                    expected.push_back(line);
                }
            std::string text;
            for (const auto& line : expected) text += line;
            EXPECT_EQ(read_bytes(done.saved_files[0]), text);
        }
        // Only the files: every scratch file is gone.
        EXPECT_EQ(folder_entries(out).size(), merge ? 1u : 50u);
    }
}

TEST(ParallelRun, StopEndsFiftyTerminalsWithinASecond) {
    // Every answer takes two seconds: Stop comes while all fifty wait for one.
    FiftyTerminals terminals(2000);
    FormatSettings format;
    format.filename_template = "{device}.txt";
    // Stays empty if the status with fifty terminals is not seen, and the assertion after the run
    // then reports that instead of measuring from nowhere.
    std::optional<std::chrono::steady_clock::time_point> stopped;
    const auto result =
        run_and_stop(terminals.inputs(format), [&](const WorkerMessage& message, bool) {
            const auto* status = std::get_if<StatusText>(&message);
            if (!status || status->text.find("กำลังอ่าน 50 ·") == std::string::npos) return false;
            // Taken just before the flag is set, since run_and_stop sets it as soon as this
            // returns true.
            stopped = std::chrono::steady_clock::now();
            return true;
        });
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopped.has_value());
    // Less than the two seconds of one answer, so the run cannot have waited for the answers under
    // way.
    EXPECT_LT(std::chrono::duration<double>(ended - *stopped).count(), 1.0);
    const auto& outcome = result.outcome();
    EXPECT_TRUE(outcome.stopped);
    for (const TerminalOutcome& terminal : outcome.terminals)
        EXPECT_TRUE(terminal.state == TerminalState::stopped ||
                    terminal.state == TerminalState::failed)
            << terminal.name;
}

TEST(ParallelRun, LanesFollowTheSettingWithinTheListAndTheCap) {
    // The setting is held between 1 and the smaller of the list's length and the cap. 4 lanes for
    // 2 terminals become 2, and 0 or -3 become 1. An empty list still gives 1, so a caller does
    // not have to deal with zero lanes.
    const struct {
        std::int64_t wanted;
        std::size_t terminals, lanes;
    } cases[] = {{4, 8, 4},
                 {4, 2, 2},
                 {1, 5, 1},
                 {0, 5, 1},
                 {-3, 5, 1},
                 {1000, 40, 40},
                 {ALL_TERMINALS, 50, 50},
                 {ALL_TERMINALS, 1000, MAX_PARALLEL_TERMINALS},
                 {300, 1000, MAX_PARALLEL_TERMINALS},
                 {4, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wanted) + " of " + std::to_string(c.terminals));
        EXPECT_EQ(parallel_lanes(c.wanted, c.terminals), c.lanes);
    }
}

TEST(ParallelRun, TotalsOfTerminalsThatAnnounceHugeCountsAreAddedWithoutOverflow) {
    // Two terminals that each announce the largest count a page may carry:
    // the progress of both together stays a sensible bar, never negative.
    TempDir dir;
    // The delay keeps both terminals reading at the same time, so that their totals are really
    // added together.
    const auto lying = [&](const std::string& name) {
        return sim_args(write_events(dir, name + ".json", many_events(name)),
                        {"--fault", "lie-total:2147483647", "--fault", "delay-ms:20"});
    };
    SimTerminal a(lying("A")), b(lying("B"));
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    auto inputs = inputs_for({testing::sim_device(a, "A"), testing::sim_device(b, "B")}, out);
    inputs.page_size = 2;
    inputs.parallel_terminals = 2;
    const auto result = run_now(std::move(inputs));
    // The sum of two totals of 2,147,483,647 does not fit an int. Without the clamp it could turn
    // negative, which the checks on each message would catch.
    int largest = 0, seen = 0;
    for (const auto& message : result.messages)
        if (std::holds_alternative<ProgressInfo>(message)) {
            const auto& info = std::get<ProgressInfo>(message);
            EXPECT_GE(info.total, 0);
            EXPECT_GE(info.done, 0);
            largest = std::max(largest, info.total);
            ++seen;
        }
    // Without a single progress message the checks in the loop would pass unnoticed.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(largest, INT_MAX);  // both announced: the sum, clamped
}

TEST(ProgressText, GroupsThousandsAndGivesThePercentAndTimeLeft) {
    // Percentages are rounded down: 270 of 20,009 is 1.3 and shows as 1.
    EXPECT_EQ(progress_text(270, 20009), "270/20,009 รายการ (1%)");
    // 12,345 of 20,009 is 61.7 percent and shows as 61. The third argument is the time left in
    // seconds, and 200 seconds are rounded up to 4 minutes.
    EXPECT_EQ(progress_text(12345, 20009, 200), "12,345/20,009 รายการ (61%) — เหลือประมาณ 4 นาที");
    EXPECT_EQ(progress_text(1000000, 1000000), "1,000,000/1,000,000 รายการ (100%)");
    // A terminal that sends more than it announced is not shown over 100 %.
    EXPECT_EQ(progress_text(90, 75), "90/75 รายการ (100%)");
    // A total of zero gives 0 percent and must not lead to a division by it.
    EXPECT_EQ(progress_text(0, 0), "0/0 รายการ (0%)");
}

TEST(ProgressText, TimeLeftInThaiWordsRoundedUp) {
    // Below a minute the time goes up to the next 5 seconds, at least 5, so 41 becomes 45; 58
    // gives 59 and not 60. From there it goes up to whole minutes: 61 seconds are 2 minutes, and
    // 3601 are an hour and 1 minute.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "5 วินาที"},           {3, "5 วินาที"},           {41, "45 วินาที"},  {58, "59 วินาที"},
        {60, "1 นาที"},           {61, "2 นาที"},           {3540, "59 นาที"}, {3600, "1 ชั่วโมง"},
        {3601, "1 ชั่วโมง 1 นาที"}, {7500, "2 ชั่วโมง 5 นาที"},
    };
    for (const auto& [seconds, words] : cases)
        EXPECT_EQ(time_left_words(seconds), words) << seconds;
}

TEST(ProgressEstimate, NothingUntilThePaceCanBeJudged) {
    ProgressEstimate estimate;
    EXPECT_FALSE(estimate.seconds_left(10, 100, 5.0).has_value());  // not started
    // The clock is handed in as seconds, so the test needs no waiting. The calls below are 1 and
    // 10 seconds after this start.
    estimate.start(100.0);
    EXPECT_FALSE(estimate.seconds_left(50, 100, 101.0).has_value());   // too early
    EXPECT_FALSE(estimate.seconds_left(0, 100, 110.0).has_value());    // nothing read yet
    EXPECT_FALSE(estimate.seconds_left(100, 100, 110.0).has_value());  // all read
    // 30 of 120 in 10 seconds: 90 more at the same pace take 30 seconds.
    EXPECT_EQ(estimate.seconds_left(30, 120, 110.0), std::optional<std::int64_t>(30));
}

}  // namespace
}  // namespace marendo
