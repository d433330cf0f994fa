/*
 * Parses and formats calendar dates, and runs a download on a background thread.
 * start_download_thread moves the inputs into a DownloadRun and detaches a thread for its worker.
 * The worker takes the devices in order, fetches their events and writes one file per device or
 * one merged file. It reports by putting messages into the shared channel, with "done" as the
 * last; a stop request is checked between devices and during the fetch. SinceLastBook is told what
 * was read and written, and its marks travel with "done".
 */
#include "marendo/download.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <random>
#include <system_error>
#include <thread>

#include "marendo/http_digest.hpp"
#include "marendo/text.hpp"

namespace marendo {

namespace fs = std::filesystem;

namespace {

// Reads min..max ASCII digits at `pos`; advances `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                               std::size_t max_digits) {
    std::size_t count = 0;
    int value = 0;
    while (pos + count < text.size() && count < max_digits && text[pos + count] >= '0' &&
           text[pos + count] <= '9') {
        value = value * 10 + (text[pos + count] - '0');
        ++count;
    }
    // Too few digits leave `pos` where it was. Digits beyond the maximum stay unread, so "12345"
    // read as a four-digit year leaves "5", which the next check refuses.
    if (count < min_digits) return std::nullopt;
    pos += count;
    return value;
}

bool read_literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

DateTime midnight(int year, int month, int day) {
    DateTime result;
    result.year = year;
    result.month = month;
    result.day = day;
    return result;
}

// One of the three typed forms, matched against the whole text.
enum class Order { year_first, day_first };

std::optional<DateTime> match_form(std::string_view text, Order order, char separator) {
    std::size_t pos = 0;
    std::optional<int> year, month, day;
    if (order == Order::year_first) {
        year = read_number(text, pos, 4, 4);
        if (!year || !read_literal(text, pos, separator)) return std::nullopt;
        month = read_number(text, pos, 1, 2);
        if (!month || !read_literal(text, pos, separator)) return std::nullopt;
        day = read_number(text, pos, 1, 2);
    } else {
        day = read_number(text, pos, 1, 2);
        if (!day || !read_literal(text, pos, separator)) return std::nullopt;
        month = read_number(text, pos, 1, 2);
        if (!month || !read_literal(text, pos, separator)) return std::nullopt;
        year = read_number(text, pos, 4, 4);
    }
    // The month was checked in both branches; the last number read was not, and it is the day or
    // the year depending on the order. Comparing `pos` with the size refuses trailing text such as
    // "2024-01-05x".
    if (!day || !year || pos != text.size()) return std::nullopt;
    if (!is_valid_date(*year, *month, *day)) return std::nullopt;
    return midnight(*year, *month, *day);
}

std::chrono::sys_days to_days(const DateTime& date) {
    return std::chrono::sys_days{std::chrono::year_month_day{
        std::chrono::year{date.year}, std::chrono::month{static_cast<unsigned>(date.month)},
        std::chrono::day{static_cast<unsigned>(date.day)}}};
}

std::string timestamp_text(const DateTime& moment) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", moment.year, moment.month,
                  moment.day, moment.hour, moment.minute, moment.second);
    return buffer;
}

}  // namespace

// ---- dates ----

std::optional<DateTime> parse_date(std::string_view text) {
    // The order of the three attempts cannot change the result: year-first needs four digits
    // before the separator, day-first at most two. So "05-01-2024" can only be 5 January.
    text = trim_white_space(text);
    if (auto date = match_form(text, Order::year_first, '-')) return date;
    if (auto date = match_form(text, Order::day_first, '/')) return date;
    if (auto date = match_form(text, Order::day_first, '-')) return date;
    return std::nullopt;
}

std::string format_date(const DateTime& date) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
    return buffer;
}

std::string format_date_compact(const DateTime& date) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", date.year, date.month, date.day);
    return buffer;
}

// Goes through a day count, so month ends and leap years come out right: 2024-02-28 plus 2 days is
// 2024-03-01. The date must be a real one; its time and offset are dropped.
DateTime add_days(const DateTime& date, int days) {
    const std::chrono::year_month_day shifted{to_days(date) + std::chrono::days{days}};
    return midnight(static_cast<int>(shifted.year()), static_cast<int>(unsigned(shifted.month())),
                    static_cast<int>(unsigned(shifted.day())));
}

// Both counts go back from today, `days_forward` included: for 2024-03-15, (7, 0) gives 8 to 15
// March and (1, 1) gives 14 March twice. A `days_back` of -1 is a special value for the first of
// today's month, so (-1, 0) gives 1 to 15 March.
std::pair<DateTime, DateTime> quick_range(const DateTime& today, int days_back, int days_forward) {
    const DateTime end = add_days(today, -days_forward);
    const DateTime start =
        days_back == -1 ? midnight(today.year, today.month, 1) : add_days(today, -days_back);
    return {start, end};
}

// ---- the run ----

std::string unexpected_failure_text(const std::exception_ptr& failure) {
    std::string what = "ข้อผิดพลาดที่ไม่รู้จัก";
    // Rethrowing is the way to get at the exception behind the pointer. A null pointer, or an
    // exception not derived from std::exception, keeps the general text.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {}
    return "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: " + what;
}

DownloadRun::DownloadRun(RunInputs inputs, std::shared_ptr<RunChannel> channel)
    : inputs_(std::move(inputs)), channel_(std::move(channel)) {}

// The kind and the payload type must match: "status" carries a plain string, "log" a LogLine,
// "progress" a ProgressInfo and "done" a DoneInfo.
void DownloadRun::_post(std::string kind, WorkerPayload payload) {
    channel_->messages.put(WorkerMessage{std::move(kind), std::move(payload)});
}

void DownloadRun::log(std::string text, std::string tag) {
    _post("log", LogLine{std::move(text), std::move(tag)});
}

void DownloadRun::_download_worker() {
    // These three are declared outside the try so that "done" can still report the files, failures
    // and marks gathered before an exception ended the run.
    std::vector<fs::path> saved_files;
    int failed = 0;
    SinceLastBook book(inputs_.windows);
    try {
        // Static, so that the reference handed to the formatter stays valid when the inputs bring
        // no event names.
        static const EventNames no_names;
        const EventNames& names = inputs_.event_names ? *inputs_.event_names : no_names;
        const RecordFormatter formatter(inputs_.format, names);
        std::vector<EventRecord> all_records;
        const bool merge = inputs_.format.merge_devices;
        const std::size_t count = inputs_.devices.size();

        for (std::size_t index = 0; index < count; ++index) {
            if (stopping()) break;
            const Device& device = inputs_.devices[index];
            _post("status", "(" + std::to_string(index + 1) + "/" + std::to_string(count) +
                                ") กำลังอ่าน " + device.name + " — " + device.host);
            log("เชื่อมต่อ " + device.name + " (" + device.host + ":" + std::to_string(device.port) +
                ") …");

            const TerminalWindow window = book.window(index, inputs_.start_at, inputs_.end_at);
            // Declared before the inner try because the records are used after it. A standard
            // exception or HttpError there costs only this device: it is counted and logged, and
            // the loop goes on. Anything else reaches the outer catch and ends the run.
            std::vector<EventRecord> records;
            try {
                HikvisionClient client(device, inputs_.timeout);
                records = client.fetch_events(
                    window.start_at, window.end_at, inputs_.page_size, 0,
                    [this](int done, int total) {
                        _post("progress", ProgressInfo{done, total});
                    },
                    [this] { return stopping(); });
            } catch (const HttpError& error) {
                ++failed;
                book.failed();
                log("  ✗ " + device.name + ": " + error.what(), "error");
                continue;
            } catch (const std::exception& error) {
                ++failed;
                book.failed();
                log("  ✗ " + device.name + ": เกิดข้อผิดพลาด " + error.what(), "error");
                continue;
            }
            // Stop may have cut the search short: such records are not all.
            const bool complete = !stopping();
            records = book.new_records(index, std::move(records));
            log("  ได้ " + std::to_string(records.size()) + " รายการจาก " + device.name);

            if (merge) {
                // Must come before the records are moved into `all_records`, while they are still
                // intact.
                book.read(device, records, complete);
                if (all_records.empty()) {
                    all_records = std::move(records);
                } else {
                    all_records.insert(all_records.end(), std::make_move_iterator(records.begin()),
                                       std::make_move_iterator(records.end()));
                }
                continue;
            }
            // A device without records still gets its file here. A failed write has already been
            // logged and does not raise `failed`. After a stop the partial file is kept, but the
            // book is not told, as the records are incomplete.
            if (auto path = _write_file(formatter, records, device.name, device.host,
                                        window.start_at, inputs_.end_at, inputs_.folder)) {
                saved_files.push_back(std::move(*path));
                if (complete) book.written(device, records);
            }
        }

        // Unlike the separate files, the merged one is left out when there are no records or a
        // stop was requested.
        if (merge && !all_records.empty() && !stopping()) {
            if (auto path = _write_file(formatter, all_records, "AllDevices", "", inputs_.start_at,
                                        inputs_.end_at, inputs_.folder)) {
                saved_files.push_back(std::move(*path));
                book.merged_written();
            }
        }
    } catch (...) {
        // Whatever escaped ends the run: the log says what it was, and the
        // window still hears "done" below with what was written so far.
        try {
            log(unexpected_failure_text(std::current_exception()), "error");
        } catch (...) {}
    }
    // Has its own try because an exception leaving the thread's function would terminate the
    // program.
    try {
        _post("done", DoneInfo{std::move(saved_files), failed, book.take_marks()});
    } catch (...) {}
}

std::optional<fs::path> DownloadRun::_write_file(const RecordFormatter& formatter,
                                                 const std::vector<EventRecord>& records,
                                                 const std::string& device_name,
                                                 const std::string& device_host,
                                                 const DateTime& start_at, const DateTime& end_at,
                                                 const fs::path& folder) {
    // One table feeds both the text and the file name, so the two agree on device, dates, count
    // and time.
    const ValueTable context{
        {"device", device_name},
        {"ip", device_host},
        {"start", format_date_compact(start_at)},
        {"end", format_date_compact(end_at)},
        {"count", static_cast<std::int64_t>(records.size())},
        {"now", timestamp_text(now_local())},
    };
    try {
        const std::string text = formatter.build_text(records, context);
        const std::string name = formatter.build_filename(context);
        fs::path path = folder / path_from_utf8(name);
        // Without windows in the inputs the path is used as it stands, and write_file_atomic
        // replaces an existing file of that name.
        if (!inputs_.windows.empty()) path = free_path(path);
        // The text is encoded before the write begins, so an EncodingError leaves the folder
        // untouched.
        write_file_atomic(path, encode_text(text, inputs_.format.encoding));
        log("  ✓ บันทึก " + path_to_utf8(path.filename()) + " (" + std::to_string(records.size()) +
                " รายการ)",
            "ok");
        return path;
    } catch (const FormatError& error) {
        log(std::string("  ✗ บันทึกไฟล์ไม่สำเร็จ: ") + error.what(), "error");
    } catch (const EncodingError& error) {
        log(std::string("  ✗ บันทึกไฟล์ไม่สำเร็จ: ") + error.what(), "error");
    } catch (const std::system_error& error) {  // filesystem_error included
        log(std::string("  ✗ บันทึกไฟล์ไม่สำเร็จ: ") + error.what(), "error");
    }
    return std::nullopt;
}

void start_download_thread(RunInputs inputs, std::shared_ptr<RunChannel> channel,
                           std::shared_ptr<std::atomic<bool>> alive) {
    // Set before the thread exists, so the caller cannot see a started run as not alive.
    alive->store(true);
    try {
        std::thread([run = std::make_shared<DownloadRun>(std::move(inputs), std::move(channel)),
                     alive]() mutable {
            // The destructor clears the flag however the worker ends, and only after it has
            // returned, so after its attempt to post "done". The captured `alive` keeps the
            // referenced flag in existence, as nobody joins the detached thread.
            struct ClearOnExit {
                std::atomic<bool>& flag;
                ~ClearOnExit() { flag.store(false); }
            } clear{*alive};
            run->_download_worker();
        }).detach();
    } catch (...) {
        // No worker was started, so nothing else would clear the flag; the caller gets the
        // exception.
        alive->store(false);
        throw;
    }
}

}  // namespace marendo
