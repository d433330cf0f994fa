#include "marendo/core/download.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "marendo/text_output/encoding.hpp"
#include "marendo/http/http_digest.hpp"
#include "marendo/base/text.hpp"
#include "marendo/base/thread_stack.hpp"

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

// One of the three typed forms, matched against the whole text: the numbers
// as typed, whether or not they make a date.
enum class Order { year_first, day_first };

struct TypedDate {
    int year = 0, month = 0, day = 0;
};

std::optional<TypedDate> match_form(std::string_view text, Order order, char separator) {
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
    if (!day || !year || pos != text.size()) return std::nullopt;
    return TypedDate{*year, *month, *day};
}

std::optional<TypedDate> match_any_form(std::string_view text) {
    text = trim_white_space(text);
    if (auto typed = match_form(text, Order::year_first, '-')) return typed;
    if (auto typed = match_form(text, Order::day_first, '/')) return typed;
    return match_form(text, Order::day_first, '-');
}

std::string timestamp_text(const DateTime& moment) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", moment.year, moment.month,
                  moment.day, moment.hour, moment.minute, moment.second);
    return buffer;
}

}  // namespace

// ---- dates ----

DateReading read_typed_date(std::string_view text) {
    DateReading reading;
    const std::optional<TypedDate> typed = match_any_form(text);
    if (!typed) {
        reading.problem = std::string(WARN_DATE_FORMAT);
        return reading;
    }
    // Thai offices often write the Buddhist era; no Christian-era year this
    // program meets comes near 2400.
    reading.buddhist = typed->year >= BUDDHIST_YEAR_FROM;
    const int year = reading.buddhist ? typed->year - BUDDHIST_ERA_OFFSET : typed->year;
    if (!is_valid_date(year, typed->month, typed->day)) {
        char shown[48];
        std::snprintf(shown, sizeof shown, "%02d/%02d/%d", typed->day, typed->month, typed->year);
        reading.problem = std::string("ไม่มีวันที่ ") + shown;
        return reading;
    }
    reading.date = midnight(year, typed->month, typed->day);
    return reading;
}

std::optional<DateTime> parse_date(std::string_view text) {
    return read_typed_date(text).date;
}

std::string thai_date_words(const DateTime& date) {
    static const char* const MONTHS[] = {"มกราคม",  "กุมภาพันธ์", "มีนาคม",    "เมษายน",
                                         "พฤษภาคม", "มิถุนายน",  "กรกฎาคม",  "สิงหาคม",
                                         "กันยายน",  "ตุลาคม",   "พฤศจิกายน", "ธันวาคม"};
    if (date.month < 1 || date.month > 12) return {};
    return std::to_string(date.day) + " " + MONTHS[date.month - 1] + " " +
           std::to_string(date.year + BUDDHIST_ERA_OFFSET);
}

std::pair<DateTime, DateTime> last_month_range(const DateTime& today) {
    const DateTime first_of_this = midnight(today.year, today.month, 1);
    const DateTime last_of_previous = add_days(first_of_this, -1);
    return {midnight(last_of_previous.year, last_of_previous.month, 1), last_of_previous};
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

std::pair<DateTime, DateTime> quick_range(const DateTime& today, int days_back, int days_forward) {
    const DateTime end = add_days(today, -days_forward);
    const DateTime start =
        days_back == -1 ? midnight(today.year, today.month, 1) : add_days(today, -days_back);
    return {start, end};
}

// ---- progress ----

std::string grouped_number(std::int64_t value) {
    const bool negative = value < 0;
    std::string digits = std::to_string(value);
    if (negative) digits.erase(0, 1);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string time_left_words(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 1);
    if (seconds < 60) {
        // Counting down by fives reads calmer than every second.
        const std::int64_t shown = std::min<std::int64_t>((seconds + 4) / 5 * 5, 59);
        return std::to_string(shown) + " วินาที";
    }
    const std::int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60) return std::to_string(minutes) + " นาที";
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes % 60;
    std::string text = std::to_string(hours) + " ชั่วโมง";
    if (rest > 0) text += " " + std::to_string(rest) + " นาที";
    return text;
}

std::string progress_text(std::int64_t done, std::int64_t total,
                          std::optional<std::int64_t> seconds_left) {
    const std::int64_t shown = std::min(done, total);
    const std::int64_t percent = total > 0 ? shown * 100 / total : 0;
    std::string text = grouped_number(done) + "/" + grouped_number(total) + " รายการ (" +
                       std::to_string(percent) + "%)";
    if (seconds_left) text += " — เหลือประมาณ " + time_left_words(*seconds_left);
    return text;
}

void ProgressEstimate::start(double now) {
    started_ = now;
}

std::optional<std::int64_t> ProgressEstimate::seconds_left(std::int64_t done, std::int64_t total,
                                                           double now) {
    // Too early, the pace is mostly the first connection's set-up.
    constexpr double settle_seconds = 3.0;
    if (!started_ || done <= 0 || total <= done) return std::nullopt;
    const double elapsed = now - *started_;
    if (elapsed < settle_seconds) return std::nullopt;
    const double left = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
    return static_cast<std::int64_t>(std::ceil(left));
}

// ---- the run ----

std::string unexpected_failure_text(const std::exception_ptr& failure) {
    std::string what = "ข้อผิดพลาดที่ไม่รู้จัก";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {}
    return "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: " + what;
}

DownloadRun::DownloadRun(RunInputs inputs, std::shared_ptr<RunChannel> channel)
    : inputs_(std::move(inputs)), channel_(std::move(channel)) {}

void DownloadRun::_post(std::string kind, WorkerPayload payload) {
    channel_->messages.put(WorkerMessage{std::move(kind), std::move(payload)});
}

void DownloadRun::log(std::string text, std::string tag) {
    _post("log", LogLine{std::move(text), std::move(tag)});
}

namespace {

std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Windows compares file names without letter case; a run must not count "A"
// and "a" as two names there.
std::string folded_name(const std::string& name) {
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

const char* const INCOMPLETE_MARK = " (ไม่ครบ)";
const char* const WAITING_FOR_OTHER_RUN = "รอการดึงเฉพาะรายการใหม่อีกงานหนึ่งที่ใช้ไฟล์ตั้งค่าเดียวกันให้เสร็จก่อน…";

// The Thai text a system_error was made with, without the system's English
// description that what() appends; that reason in Thai where it adds one.
std::string plain_message(const std::system_error& error) {
    std::string text = error.what();
    const std::string appended = ": " + error.code().message();
    if (text.size() > appended.size() &&
        text.compare(text.size() - appended.size(), appended.size(), appended) == 0)
        text.resize(text.size() - appended.size());
    if (error.code() != std::errc::device_or_resource_busy)
        text += " (" + system_reason(error.code()) + ")";
    return text;
}
const char* const STOPPED_REASON = "หยุดก่อนอ่านจบ";

std::string count_mismatch(std::int64_t announced, std::size_t received) {
    return "อุปกรณ์แจ้ง " + std::to_string(announced) + " รายการ แต่ได้รับ " + std::to_string(received) +
           " รายการ";
}

}  // namespace

std::size_t parallel_lanes(std::int64_t wanted, std::size_t count) {
    const auto cap = std::min<std::int64_t>(
        std::max<std::int64_t>(wanted, 1),
        std::min<std::int64_t>(MAX_PARALLEL_TERMINALS, static_cast<std::int64_t>(count)));
    return static_cast<std::size_t>(std::max<std::int64_t>(cap, 1));
}

namespace {

enum class Phase { waiting, running, finished };

// One terminal of a run's list, as far as the run has got with it.
struct TerminalOutcome {
    Phase phase = Phase::waiting;
    bool failed = false;
    std::string reason;                 // why it failed, in a few words
    std::string incomplete;             // why its records are not all there
    bool announced_short = false;       // fewer records than it announced
    std::size_t kept = 0;               // records it gave to the run
    std::optional<TextCounts> written;  // what its own file made of them
    int done = 0, total = 0;            // its search's progress
    std::optional<fs::path> file;       // its own file
    std::vector<EventRecord> records;   // merged runs: held until every terminal is read
    std::string nothing_new;            // a since-last run found nothing new: from when
};

std::string lanes_status(const std::vector<TerminalOutcome>& outcomes) {
    std::size_t finished = 0, running = 0, waiting = 0;
    for (const auto& outcome : outcomes) {
        if (outcome.phase == Phase::finished) ++finished;
        if (outcome.phase == Phase::running) ++running;
        if (outcome.phase == Phase::waiting) ++waiting;
    }
    return "เสร็จแล้ว " + std::to_string(finished) + " · กำลังอ่าน " + std::to_string(running) +
           " · รอ " + std::to_string(waiting) + " (จาก " + std::to_string(outcomes.size()) +
           " เครื่อง)";
}

std::int64_t utc_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The number of events the terminal holds in the range, from the total its
// first page of one record announces; none when it says nothing that can be
// true. A terminal that does not answer at all fails as its search would.
std::optional<std::int64_t> count_events(HikvisionClient& client, const DateTime& start,
                                         const DateTime& end) {
    std::int64_t total = -1;
    std::vector<EventRecord> first;
    try {
        first = client.fetch_events(start, end, 1, 1,
                                    [&total](int, int announced) { total = announced; });
    } catch (const ConnectionError&) {
        throw;
    } catch (const HttpError&) {
        return std::nullopt;
    } catch (const DataError&) {
        return std::nullopt;
    }
    if (total < 0 || (total == 0 && !first.empty()) ||
        static_cast<std::uint64_t>(total) < first.size())
        return std::nullopt;
    return total;
}

// One line per terminal for the end of a run whose lines interleaved.
LogLine summary_line(const Device& device, const TerminalOutcome& outcome) {
    const std::string head = "  • " + device.name + ": ";
    if (outcome.phase == Phase::waiting) return {head + "ไม่ได้อ่าน (หยุดก่อน)", "error"};
    if (outcome.failed) return {head + "อ่านไม่สำเร็จ — " + outcome.reason, "error"};
    if (!outcome.nothing_new.empty()) return {head + outcome.nothing_new, ""};
    const std::string got = outcome.written ? counts_text(*outcome.written)
                                            : "อ่าน " + std::to_string(outcome.kept) + " รายการ";
    if (!outcome.incomplete.empty())
        return {head + got + " — ไม่ครบ: " + outcome.incomplete, "error"};
    return {head + got, ""};
}

}  // namespace

// What the lanes of one run share. Everything below `mutex` is read and
// written only while holding it.
struct DownloadRun::RunState {
    RunState(bool since_last, std::size_t count, bool several)
        : parallel(several), book(since_last), outcomes(count) {}

    const bool parallel;  // lines and status for several terminals at once
    std::unique_ptr<const RecordFormatter> formatter;

    std::mutex mutex;
    std::condition_variable lane_ended;
    std::size_t lanes_running = 0;  // lanes started on threads of their own
    std::size_t next = 0;           // the next terminal of the list to start
    SinceLastBook book;
    std::vector<TerminalOutcome> outcomes;
};

void DownloadRun::unexpected(const std::exception_ptr& failure, std::optional<std::size_t> index,
                             RunState& state) {
    // A failure nobody planned for (memory exhausted while building a huge
    // file, say) still leaves a line saying why; the terminal being handled
    // counts as failed unless it already does, and the run goes on.
    try {
        log(unexpected_failure_text(failure), "error");
    } catch (...) {}
    if (!index) return;
    std::lock_guard lock(state.mutex);
    TerminalOutcome& outcome = state.outcomes[*index];
    if (outcome.failed) return;
    outcome.failed = true;
    outcome.reason = "เกิดข้อผิดพลาดที่ไม่คาดคิด";
    outcome.records = {};
    state.book.failed();
}

void DownloadRun::run_lane(RunState& state) {
    const std::size_t count = state.outcomes.size();
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(state.mutex);
            // No terminal is contacted once Stop was pressed.
            if (stopping() || state.next >= count) return;
            index = state.next++;
            state.outcomes[index].phase = Phase::running;
            if (state.parallel) _post("status", lanes_status(state.outcomes));
        }
        try {
            read_terminal(index, state);
        } catch (...) {
            unexpected(std::current_exception(), index, state);
        }
        std::lock_guard lock(state.mutex);
        state.outcomes[index].phase = Phase::finished;
        if (state.parallel) _post("status", lanes_status(state.outcomes));
    }
}

std::optional<std::string> clock_difference_line(const std::string& name,
                                                 std::int64_t difference_seconds) {
    const std::int64_t magnitude =
        difference_seconds < 0 ? -difference_seconds : difference_seconds;
    if (magnitude <= CLOCK_DIFFERENCE_ALLOWED_SECONDS) return std::nullopt;
    const std::int64_t minutes = (magnitude + 30) / 60;
    std::string amount;
    if (minutes < 60) {
        amount = std::to_string(minutes) + " นาที";
    } else {
        amount = std::to_string(minutes / 60) + " ชั่วโมง";
        if (minutes % 60 != 0) amount += " " + std::to_string(minutes % 60) + " นาที";
    }
    return "  ⚠ นาฬิกาของ " + name + " ต่างจากคอมพิวเตอร์ " +
           (difference_seconds > 0 ? "เร็วกว่า " : "ช้ากว่า ") + amount;
}

TerminalClock DownloadRun::read_clock(HikvisionClient& client, const Device& device) {
    const auto before = std::chrono::system_clock::now();
    TerminalClock clock;
    try {
        clock = client.device_time();
    } catch (const ConnectionError&) {
        throw;  // the search would wait for the same silent address
    } catch (const HttpError& error) {
        if (error.status == 401) throw;  // the search would be refused the same way
        return {};                       // a terminal without this request is read as before
    } catch (const DataError&) {
        return {};
    }
    const auto after = std::chrono::system_clock::now();
    if (clock.now_utc) {
        // The computer's clock half-way through the exchange.
        const auto middle = before + (after - before) / 2;
        const std::int64_t computer =
            std::chrono::duration_cast<std::chrono::seconds>(middle.time_since_epoch()).count();
        if (auto line = clock_difference_line(device.name, *clock.now_utc - computer))
            log(std::move(*line), "error");
    }
    return clock;
}

void DownloadRun::read_terminal(std::size_t index, RunState& state) {
    const Device& device = inputs_.devices[index];
    TerminalOutcome& outcome = state.outcomes[index];  // touched under the mutex only
    const auto fail = [&](std::string line, std::string reason) {
        {
            std::lock_guard lock(state.mutex);
            outcome.failed = true;
            outcome.reason = std::move(reason);
            state.book.failed();
        }
        log(std::move(line), "error");
    };

    if (!state.parallel)
        _post("status", "(" + std::to_string(index + 1) + "/" +
                            std::to_string(state.outcomes.size()) + ") กำลังอ่าน " + device.name +
                            " — " + device.host);
    log("เชื่อมต่อ " + device.name + " (" + device.host + ":" + std::to_string(device.port) + ") …");

    std::vector<EventRecord> records;
    // Whether the search ended because Stop was pressed, and the total the
    // terminal announced on its last page.
    bool cut_short = false;
    std::int64_t announced = 0;
    std::size_t searched = 0;  // what the search sent, before anything was dropped
    // What a since-last reading found: the search, where "new" began, events
    // known to be missing, the count that goes with the mark.
    std::optional<SinceLastReading> since;
    DateTime file_start = inputs_.start_at;
    try {
        HikvisionClient client(device, inputs_.timeout);
        const TerminalClock clock = read_clock(client, device);
        const ZoneRules* zone = clock.zone ? &*clock.zone : nullptr;

        const auto search = [&](const DateTime& start, const DateTime& end) {
            std::vector<EventRecord> found = client.fetch_events(
                start, end, inputs_.page_size, 0,
                [this, &state, &outcome, &announced](int done, int total) {
                    announced = total;
                    if (!state.parallel) {
                        _post("progress", ProgressInfo{done, total});
                        return;
                    }
                    // Several at once: what all of them read over what all of
                    // them announced so far.
                    std::lock_guard lock(state.mutex);
                    outcome.done = done;
                    outcome.total = total;
                    // Summed wide and clamped: terminals may announce anything.
                    std::int64_t done_sum = 0, total_sum = 0;
                    for (const auto& each : state.outcomes) {
                        done_sum += each.done;
                        total_sum += each.total;
                    }
                    ProgressInfo sum;
                    sum.done = static_cast<int>(std::clamp<std::int64_t>(done_sum, 0, INT_MAX));
                    sum.total = static_cast<int>(std::clamp<std::int64_t>(total_sum, 0, INT_MAX));
                    sum.terminals = lanes_status(state.outcomes);
                    _post("progress", std::move(sum));
                },
                [this, &cut_short] { return cut_short = stopping(); },
                [this, &device](const RetryNotice& retry) {
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                             retry.delay + std::chrono::milliseconds(999))
                                             .count();
                    // The short words keep the line readable; the full advice
                    // comes if the repeats fail too.
                    const std::string why =
                        retry.kind == FailureKind::other ? retry.error : short_reason(retry.kind);
                    log("  ⚠ " + device.name + ": การเชื่อมต่อขัดข้อง (" + why + ") ลองใหม่ครั้งที่ " +
                            std::to_string(retry.attempt) + " ใน " + std::to_string(seconds) +
                            " วินาที",
                        "error");
                });
            searched = found.size();
            return found;
        };

        if (!inputs_.since_last) {
            // The user's days are the terminal's days: the range is read in
            // its zone when it told us one, in the computer's otherwise.
            records = search(
                zone ? zone_time(zone_epoch(inputs_.start_at, zone), zone) : inputs_.start_at,
                zone ? zone_time(zone_epoch(inputs_.end_at, zone, true), zone) : inputs_.end_at);
        } else {
            // A terminal that gave no zone: the offset of its last exported
            // event still says how it writes its times.
            std::optional<ZoneRules> event_zone;
            if (!zone) {
                const std::optional<DateTime> last = parse_isapi_time(device.last_event_time);
                if (last && last->utc_offset_seconds)
                    event_zone = ZoneRules::fixed(*last->utc_offset_seconds);
            }
            const ZoneRules* since_zone = zone ? zone : (event_zone ? &*event_zone : nullptr);
            log("  ตั้งแต่ " +
                since_text(
                    since_point(device, zone_time(utc_now(), since_zone), inputs_.last_days)) +
                " (" + device.name + ")");
            SinceLastTerminal terminal;
            terminal.fetch = search;
            terminal.count = [&client](const DateTime& start,
                                       const DateTime& end) -> std::optional<std::int64_t> {
                return count_events(client, start, end);
            };
            since = read_since_last(device, since_zone, utc_now(), clock.now_utc, inputs_.last_days,
                                    terminal);
            records = std::move(since->records);
            file_start = since->point.since;
        }
    } catch (const HttpError& error) {
        fail("  ✗ " + device.name + ": " + error.what(), short_reason(error.kind));
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        fail("  ✗ " + device.name + ": เกิดข้อผิดพลาด " + error.what(), "ข้อมูลจากเครื่องผิดปกติ");
        return;
    }

    std::string incomplete;
    bool announced_short = false;
    if (cut_short) {
        incomplete = STOPPED_REASON;
    } else if (announced > 0 && static_cast<std::uint64_t>(announced) != searched) {
        // A terminal that announces no total is not judged. The count is
        // judged on what it sent; a since-last run then keeps only what was
        // not exported before.
        incomplete = count_mismatch(announced, searched);
        announced_short = true;
    }
    if (since && !cut_short && !since->missing.empty()) {
        incomplete = since->missing;
        announced_short = true;
    }
    if (announced_short) {
        log("  ⚠ " + device.name + ": " + incomplete, "error");
    } else {
        log("  ได้ " + std::to_string(records.size()) + " รายการจาก " + device.name);
    }
    const std::optional<std::int64_t> events_before =
        since ? since->events_before : std::optional<std::int64_t>();

    std::lock_guard lock(state.mutex);
    outcome.incomplete = incomplete;
    outcome.announced_short = announced_short;
    outcome.kept = records.size();
    if (since && records.empty() && incomplete.empty()) {
        // Nothing new: no file, and no failure either.
        outcome.nothing_new = "ไม่มีรายการใหม่ตั้งแต่ " + since_text(since->point);
        log("  " + outcome.nothing_new + " (" + device.name + ")");
        if (inputs_.format.merge_devices)
            state.book.read(device, records, true, events_before);
        else
            state.book.written(device, records, events_before);
        return;
    }
    if (inputs_.format.merge_devices) {
        state.book.read(device, records, incomplete.empty(), events_before);
        outcome.records = std::move(records);
        return;
    }
    // Written as soon as the terminal is done; one file at a time, as the
    // run's names are handed out in the order the files are written.
    TextCounts counts;
    outcome.file = write_parts(*state.formatter, {&records}, device.name, device.host, file_start,
                               inputs_.end_at, inputs_.folder, incomplete,
                               state.parallel ? device.name : std::string(), &counts);
    if (outcome.file) outcome.written = counts;
    if (outcome.file && incomplete.empty()) state.book.written(device, records, events_before);
}

void DownloadRun::_download_worker() {
    taken_names_.clear();
    partial_files_.clear();
    const std::size_t count = inputs_.devices.size();
    const std::size_t lanes = parallel_lanes(inputs_.parallel_terminals, count);
    // Shared with the lanes' threads, which may still be unwinding when the
    // last of them has said it is done.
    const auto state = std::make_shared<RunState>(inputs_.since_last, count, lanes > 1);

    // Held until the marks are written back, so a second since-last run over
    // the same settings reads them only after this one.
    std::unique_ptr<SinceLastRunLock> run_lock;
    if (inputs_.since_last && !inputs_.settings_path.empty()) {
        DoneInfo refused;
        refused.since_last = true;
        try {
            run_lock = std::make_unique<SinceLastRunLock>(
                inputs_.settings_path, inputs_.run_wait, [this] { return stopping(); },
                [this] {
                    _post("status", std::string(WAITING_FOR_OTHER_RUN));
                    log(WAITING_FOR_OTHER_RUN);
                });
            if (run_lock->held()) {
                // What an earlier run exported meanwhile is not new.
                keep_furthest_marks(inputs_.devices, load_settings(inputs_.settings_path).devices);
            }
        } catch (const std::system_error& error) {
            log("  ✗ " + plain_message(error), "error");
            refused.settings_failed = true;
        } catch (const std::exception& error) {
            log("  ✗ อ่านไฟล์ตั้งค่าไม่ได้: " + path_to_utf8(inputs_.settings_path) + " — " + error.what(),
                "error");
            refused.settings_failed = true;
        }
        if (refused.settings_failed || !run_lock || !run_lock->held()) {
            try {
                _post("done", std::move(refused));
            } catch (...) {}
            return;
        }
    }

    // Joined before the run ends (below, or by their destructors), so that no
    // lane is still on its way out when the program ends.
    std::vector<std::unique_ptr<StackThread>> lane_threads;
    try {
        static const EventNames no_names;
        const EventNames& names = inputs_.event_names ? *inputs_.event_names : no_names;
        if (!inputs_.event_names_problem.empty()) log("⚠ " + inputs_.event_names_problem, "error");
        state->formatter = std::make_unique<const RecordFormatter>(inputs_.format, names);

        for (std::size_t lane = 1; lane < lanes; ++lane) {
            {
                std::lock_guard lock(state->mutex);
                ++state->lanes_running;
            }
            try {
                lane_threads.push_back(std::make_unique<StackThread>(
                    [this, state] {
                        try {
                            run_lane(*state);
                        } catch (...) {}
                        std::lock_guard lock(state->mutex);
                        --state->lanes_running;
                        state->lane_ended.notify_all();
                    },
                    WORKER_STACK_BYTES));
            } catch (const std::system_error&) {
                // No more threads: the lanes already running share the list.
                std::lock_guard lock(state->mutex);
                --state->lanes_running;
                break;
            }
        }
        run_lane(*state);
    } catch (...) {
        // Whatever escaped ends the run: the log says what it was, and the
        // window still hears "done" below with what was written so far.
        unexpected(std::current_exception(), std::nullopt, *state);
    }
    for (const auto& thread : lane_threads) thread->join();
    {
        std::unique_lock lock(state->mutex);
        state->lane_ended.wait(lock, [&state] { return state->lanes_running == 0; });
    }

    // Every lane has ended: what follows runs alone.
    std::vector<fs::path> saved_files;
    std::vector<std::string> failed_names;
    std::vector<std::string> incomplete_names;
    std::vector<std::string> failed_reasons;
    std::vector<std::size_t> failed_indices;
    TextCounts counts;
    try {
        if (state->parallel) {
            log("สรุปผลแต่ละเครื่อง:");
            for (std::size_t index = 0; index < count; ++index) {
                LogLine line = summary_line(inputs_.devices[index], state->outcomes[index]);
                log(std::move(line.text), std::move(line.tag));
            }
        }
        for (std::size_t index = 0; index < count; ++index) {
            const TerminalOutcome& outcome = state->outcomes[index];
            if (outcome.failed) {
                failed_names.push_back(inputs_.devices[index].name);
                failed_reasons.push_back(outcome.reason);
                failed_indices.push_back(index);
            }
            if (outcome.announced_short) incomplete_names.push_back(inputs_.devices[index].name);
            if (outcome.file) saved_files.push_back(*outcome.file);
            if (!outcome.failed) counts.read += static_cast<std::int64_t>(outcome.kept);
            if (outcome.written) {
                counts.written += outcome.written->written;
                counts.skipped += outcome.written->skipped;
                counts.duplicates += outcome.written->duplicates;
            }
        }

        std::size_t held = 0;
        for (const auto& outcome : state->outcomes) held += outcome.records.size();
        if (inputs_.format.merge_devices && held > 0 && !stopping() && state->formatter) {
            // In list order, whatever order the terminals finished in, read
            // where they lie: a copy of them all would double the run's
            // largest memory.
            std::vector<const std::vector<EventRecord>*> parts;
            for (const auto& outcome : state->outcomes) parts.push_back(&outcome.records);
            std::string incomplete;
            if (!failed_names.empty()) incomplete = "ไม่มีข้อมูลของ " + join_names(failed_names);
            if (!incomplete_names.empty()) {
                if (!incomplete.empty()) incomplete += "; ";
                incomplete += "ข้อมูลของ " + join_names(incomplete_names) + " ไม่ครบ";
            }
            TextCounts merged;
            if (auto path =
                    write_parts(*state->formatter, parts, "AllDevices", "", inputs_.start_at,
                                inputs_.end_at, inputs_.folder, incomplete, {}, &merged)) {
                saved_files.push_back(std::move(*path));
                counts.written += merged.written;
                counts.skipped += merged.skipped;
                counts.duplicates += merged.duplicates;
                if (incomplete.empty()) state->book.merged_written();
            }
        }
    } catch (...) {
        unexpected(std::current_exception(), std::nullopt, *state);
    }
    try {
        DoneInfo done;
        // A failure above may have cut the lists short; the count comes from
        // the terminals themselves.
        for (const auto& outcome : state->outcomes) done.failed += outcome.failed ? 1 : 0;
        done.saved_files = std::move(saved_files);
        done.failed_names = std::move(failed_names);
        done.failed_reasons = std::move(failed_reasons);
        done.failed_indices = std::move(failed_indices);
        done.terminals = static_cast<int>(count);
        done.incomplete_names = std::move(incomplete_names);
        done.partial_files = partial_files_;
        done.counts = counts;
        done.marks = state->book.take_marks();
        done.since_last = inputs_.since_last;
        for (std::size_t index = 0; index < count; ++index)
            if (!state->outcomes[index].nothing_new.empty())
                done.nothing_new.push_back(state->outcomes[index].nothing_new + " (" +
                                           inputs_.devices[index].name + ")");
        if (run_lock && !done.marks.empty() &&
            !save_run_marks(done.marks, done.settings_write_failed))
            done.settings_failed = true;
        run_lock.reset();
        _post("done", std::move(done));
    } catch (...) {}
}

bool DownloadRun::save_run_marks(const std::vector<ExportMark>& marks, bool& disk) {
    const std::string what = "บันทึกตำแหน่งล่าสุดในไฟล์ตั้งค่าไม่สำเร็จ";
    try {
        save_marks(inputs_.settings_path, marks);
        log("บันทึกตำแหน่งล่าสุดของ " + std::to_string(marks.size()) + " เครื่องในไฟล์ตั้งค่าแล้ว");
        return true;
    } catch (const SettingsLockError& error) {  // another program held it all the wait
        log("  ✗ " + what + ": " + error.what(), "error");
    } catch (const ConfigError& error) {  // the file was damaged meanwhile
        log("  ✗ " + what + ": " + error.what(), "error");
    } catch (const std::exception& error) {  // the disk: full, or not writable
        log("  ✗ " + describe_file_failure(what, error), "error");
        disk = true;
    }
    return false;
}

std::optional<fs::path> DownloadRun::_write_file(
    const RecordFormatter& formatter, const std::vector<EventRecord>& records,
    const std::string& device_name, const std::string& device_host, const DateTime& start_at,
    const DateTime& end_at, const fs::path& folder, const std::string& incomplete,
    const std::string& terminal) {
    return write_parts(formatter, {&records}, device_name, device_host, start_at, end_at, folder,
                       incomplete, terminal, nullptr);
}

std::optional<fs::path> DownloadRun::write_parts(
    const RecordFormatter& formatter, const std::vector<const std::vector<EventRecord>*>& parts,
    const std::string& device_name, const std::string& device_host, const DateTime& start_at,
    const DateTime& end_at, const fs::path& folder, const std::string& incomplete,
    const std::string& terminal, TextCounts* written) {
    std::size_t count = 0;
    for (const auto* part : parts) count += part->size();
    const std::string whose = terminal.empty() ? std::string() : " — " + terminal;
    const ValueTable context{
        {"device", device_name},
        {"ip", device_host},
        {"start", format_date_compact(start_at)},
        {"end", format_date_compact(end_at)},
        {"count", static_cast<std::int64_t>(count)},
        {"now", timestamp_text(now_local())},
    };
    const bool partial = !incomplete.empty();
    std::string shown;  // the file named in a failure
    try {
        TextCounts made;
        const std::string text = formatter.build_text(parts, context, &made);
        const fs::path name = path_from_utf8(formatter.build_filename(context));
        const std::string stem = path_to_utf8(name.stem()) + (partial ? INCOMPLETE_MARK : "");
        const std::string extension = path_to_utf8(name.extension());
        const std::string bytes = encode_text(text, inputs_.format.encoding);

        // The first name not written earlier in this run; for a partial file
        // also one that no earlier run left, so nothing complete is replaced.
        for (int number = 1;; ++number) {
            const std::string file = number == 1
                                         ? stem + extension
                                         : stem + " (" + std::to_string(number) + ")" + extension;
            if (taken_names_.count(folded_name(file)) != 0) continue;
            shown = file;
            const fs::path path = folder / path_from_utf8(file);
            // Since-last runs replace nothing either: an earlier file's events
            // are marked exported and would not come again.
            if (partial || inputs_.since_last) {
                if (!write_file_new(path, bytes)) {
                    if (number >= 1000)
                        throw fs::filesystem_error("no free name", path,
                                                   std::make_error_code(std::errc::file_exists));
                    continue;
                }
            } else {
                write_file_atomic(path, bytes);
            }
            taken_names_.insert(folded_name(file));
            if (written) *written = made;
            const std::string counted = "บันทึก " + file + " (" + written_text(made) + ")";
            if (partial) {
                partial_files_.push_back(path);
                log("  ⚠ " + counted + " — ไม่ครบ: " + incomplete + whose, "error");
            } else {
                log("  ✓ " + counted + whose, "ok");
            }
            return path;
        }
    } catch (const FormatError& error) {
        log(std::string("  ✗ บันทึกไฟล์ไม่สำเร็จ: ") + error.what() + whose, "error");
    } catch (const EncodingError& error) {
        log(std::string("  ✗ บันทึกไฟล์ไม่สำเร็จ: ") + error.what() + whose, "error");
    } catch (const fs::filesystem_error& error) {
        log("  ✗ บันทึกไฟล์ไม่สำเร็จ: " + shown + " (" + system_reason(error.code()) + ")" + whose,
            "error");
    } catch (const std::system_error& error) {
        log("  ✗ บันทึกไฟล์ไม่สำเร็จ: " + shown + " (" + system_reason(error.code()) + ")" + whose,
            "error");
    }
    return std::nullopt;
}

std::string written_text(const TextCounts& counts) {
    std::string text = "เขียน " + std::to_string(counts.written);
    if (counts.skipped == 0 && counts.duplicates == 0) return text + " รายการ";
    if (counts.skipped > 0) text += " · ข้าม " + std::to_string(counts.skipped) + " ไม่มีรหัสพนักงาน";
    if (counts.duplicates > 0) text += " · ตัด " + std::to_string(counts.duplicates) + " รายการซ้ำ";
    return text;
}

std::string counts_text(const TextCounts& counts) {
    return "อ่าน " + std::to_string(counts.read) + " · " + written_text(counts);
}

FinishTexts finish_texts(const DoneInfo& done, bool stopped, std::string_view folder) {
    FinishTexts texts;
    if (stopped) {
        texts.status = "หยุดการทำงานแล้ว";
        texts.log = {"ผู้ใช้สั่งหยุด", "error"};
        return texts;
    }
    const std::string files = std::to_string(done.saved_files.size());
    const std::string failed = std::to_string(done.failed);
    // A run in which no terminal could be read did not finish its job.
    const bool all_failed = done.failed > 0 && done.failed >= done.terminals;
    const bool any_read = done.counts.read > 0 || !done.saved_files.empty();
    if (all_failed) {
        texts.status = "ดึงข้อมูลไม่สำเร็จ — อ่านไม่สำเร็จทั้ง " + failed + " เครื่อง";
    } else {
        texts.status = "เสร็จสิ้น — บันทึก " + files + " ไฟล์";
        if (any_read) texts.status += " (" + counts_text(done.counts) + ")";
        if (done.failed > 0) texts.status += ", ล้มเหลว " + failed + " เครื่อง";
    }

    std::string problems;
    if (done.failed > 0) {
        problems += std::string(all_failed ? "ดึงข้อมูลไม่สำเร็จ" : "ดึงข้อมูลไม่ครบ") + " — อ่านไม่สำเร็จ " +
                    failed + " เครื่อง:\n";
        for (std::size_t i = 0; i < done.failed_names.size(); ++i) {
            problems += "  • " + done.failed_names[i];
            if (i < done.failed_reasons.size() && !done.failed_reasons[i].empty())
                problems += " — " + done.failed_reasons[i];
            problems += "\n";
        }
    }
    if (!done.incomplete_names.empty())
        problems += "ดึงข้อมูลไม่ครบ — ได้รับไม่ครบ " + std::to_string(done.incomplete_names.size()) +
                    " เครื่อง: " + join_names(done.incomplete_names) + "\n";
    if (done.settings_failed)
        problems += "ใช้ไฟล์ตั้งค่าสำหรับรายการใหม่ตั้งแต่ครั้งล่าสุดไม่ได้ — ดูรายละเอียดในผลการทำงาน\n";

    if (!done.saved_files.empty()) {
        texts.log = {"เสร็จสิ้น บันทึกทั้งหมด " + files + " ไฟล์", "ok"};
        texts.box = problems.empty() ? FinishTexts::Box::information : FinishTexts::Box::warning;
        texts.message = (problems.empty() ? std::string("ดึงข้อมูลเสร็จสิ้น\n") : problems) +
                        counts_text(done.counts) + "\nบันทึก " + files + " ไฟล์ไว้ที่\n" +
                        std::string(folder);
    } else if (done.since_last && problems.empty() && !done.nothing_new.empty()) {
        // Nothing new is no failure: said plainly, neither green nor red.
        texts.status = "เสร็จสิ้น — ไม่มีรายการใหม่";
        texts.log = {"ไม่มีรายการใหม่", ""};
        texts.box = FinishTexts::Box::information;
        for (const std::string& line : done.nothing_new)
            texts.message += (texts.message.empty() ? "" : "\n") + line;
    } else {
        texts.log = {"ไม่มีไฟล์ถูกบันทึก", "error"};
        texts.box = FinishTexts::Box::warning;
        texts.message = problems;
        if (any_read) texts.message += counts_text(done.counts) + "\n";
        texts.message += "ไม่มีข้อมูลถูกบันทึก กรุณาตรวจสอบผลการทำงาน";
    }
    return texts;
}

void start_download_thread(RunInputs inputs, std::shared_ptr<RunChannel> channel,
                           std::shared_ptr<std::atomic<bool>> alive) {
    alive->store(true);
    try {
        // A stack of our choosing: the platform default (1 MB on Windows) is
        // not for the worker to depend on.
        start_detached_thread(
            [run = std::make_shared<DownloadRun>(std::move(inputs), std::move(channel)), alive] {
                struct ClearOnExit {
                    std::atomic<bool>& flag;
                    ~ClearOnExit() { flag.store(false); }
                } clear{*alive};
                run->_download_worker();
            },
            WORKER_STACK_BYTES);
    } catch (...) {
        alive->store(false);
        throw;
    }
}

}  // namespace marendo
