#include "marendo/core/download.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "marendo/base/files.hpp"
#include "marendo/base/text.hpp"
#include "marendo/base/thread_stack.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/core/run_ledger.hpp"
#include "marendo/http/http_digest.hpp"

namespace marendo {

namespace fs = std::filesystem;

namespace {

const char* const WAITING_FOR_OTHER_RUN = "รอการดึงเฉพาะรายการใหม่อีกงานหนึ่งที่ใช้ไฟล์ตั้งค่าเดียวกันให้เสร็จก่อน…";
const char* const STOPPED_REASON = "หยุดก่อนอ่านจบ";
// What a since-last run with the ledger says of a terminal it could not
// read to the end: what it read is in its file, and nothing is lost.
const char* const REST_NEXT_RUN = " — รายการที่เหลือจะดึงมาในครั้งถัดไป";

// The memory a run's records may take while they wait for their files,
// shared among its terminals; the rest goes to disk in sorted runs.
constexpr std::size_t RUN_BUFFER_BYTES = std::size_t{24} << 20;

// The Thai text a system_error was made with, without the system's English
// description that what() appends; that reason in Thai where it adds one.
std::string plain_message(const std::system_error& error) {
    std::string text = error.what();
    const std::string appended = ": " + error.code().message();
    if (text.size() > appended.size() &&
        text.compare(text.size() - appended.size(), appended.size(), appended) == 0)
        text.resize(text.size() - appended.size());
    const std::string reason = " (" + system_reason(error.code()) + ")";
    if (error.code() != std::errc::device_or_resource_busy && !text.ends_with(reason))
        text += reason;
    return text;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

std::string count_mismatch(std::int64_t announced, std::size_t received) {
    return "อุปกรณ์แจ้ง " + std::to_string(announced) + " รายการ แต่ได้รับ " + std::to_string(received) +
           " รายการ";
}

enum class Phase { waiting, running, finished };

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

// A retry's line: the short words keep it readable; the full advice (Thai,
// with the network library's own text in parentheses at its end) comes for a
// failure of no known kind, and when the repeats fail too.
std::string retry_line(const std::string& name, const RetryNotice& retry) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             retry.delay + std::chrono::milliseconds(999))
                             .count();
    const std::string why =
        retry.kind == FailureKind::other ? retry.error : short_reason(retry.kind);
    return "  ⚠ " + name + ": การเชื่อมต่อขัดข้อง (" + why + ") ลองใหม่ครั้งที่ " +
           std::to_string(retry.attempt) + " ใน " + std::to_string(seconds) + " วินาที";
}

// The files in the order of their terminals in the list, whatever order the
// terminals finished in; the merged file last.
void in_list_order(RunOutcome& outcome) {
    std::vector<FileOutcome> files;
    std::vector<bool> taken(outcome.files.size(), false);
    for (TerminalOutcome& terminal : outcome.terminals) {
        if (!terminal.file) continue;
        taken[*terminal.file] = true;
        files.push_back(std::move(outcome.files[*terminal.file]));
        terminal.file = files.size() - 1;
    }
    for (std::size_t i = 0; i < outcome.files.size(); ++i)
        if (!taken[i]) files.push_back(std::move(outcome.files[i]));
    outcome.files = std::move(files);
}

// A terminal's side of a since-last reading by the ledger, apart from its
// search: times in its zone, and its one-record counts.
LedgerTerminal zone_terminal(HikvisionClient& client, const ZoneRules* zone) {
    LedgerTerminal terminal;
    terminal.moment = [zone](const EventRecord& record) -> std::optional<std::int64_t> {
        if (!record.timestamp) return std::nullopt;
        return zone_epoch(*record.timestamp, zone);
    };
    terminal.wall_text = [zone](std::int64_t moment) {
        return timestamp_text(zone_time(moment, zone));
    };
    terminal.wall_moment = [zone](const std::string& text) -> std::optional<std::int64_t> {
        std::string iso = text;
        if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
        const std::optional<DateTime> wall = parse_isapi_time(iso);
        if (!wall) return std::nullopt;
        return zone_epoch(*wall, zone, true);
    };
    terminal.count = [&client, zone](std::int64_t from, std::int64_t to) {
        std::int64_t total = 0;
        const std::vector<EventRecord> first =
            client.fetch_events(zone_time(from, zone), zone_time(to, zone), 1, 1,
                                [&total](int, int said) { total = said; });
        TerminalCount count;
        count.count = std::max<std::int64_t>(total, static_cast<std::int64_t>(first.size()));
        if (!first.empty() && first.front().timestamp)
            count.first = zone_epoch(*first.front().timestamp, zone);
        return count;
    };
    return terminal;
}

}  // namespace

std::string unexpected_failure_text(const std::exception_ptr& failure) {
    std::string what = "ข้อผิดพลาดที่ไม่รู้จัก";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {}
    return "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: " + what;
}

std::size_t parallel_lanes(std::int64_t wanted, std::size_t count) {
    const auto cap = std::min<std::int64_t>(
        std::max<std::int64_t>(wanted, 1),
        std::min<std::int64_t>(MAX_PARALLEL_TERMINALS, static_cast<std::int64_t>(count)));
    return static_cast<std::size_t>(std::max<std::int64_t>(cap, 1));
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

// What the lanes of one run share. Everything below `mutex` is read and
// written only while holding it.
struct DownloadRun::RunState {
    RunState(const RunInputs& inputs, bool several)
        : parallel(several),
          files(inputs.folder, inputs.format.encoding, inputs.since_last),
          // With the ledger the bookkeeping is its backup, written from it.
          book(inputs.since_last && inputs.settings_path.empty()),
          phases(inputs.devices.size(), Phase::waiting),
          done(inputs.devices.size(), 0),
          total(inputs.devices.size(), 0),
          units(inputs.devices.size()) {
        sizes.buffer_bytes = std::clamp<std::size_t>(
            RUN_BUFFER_BYTES / std::max<std::size_t>(inputs.devices.size(), 1), 64u << 10,
            4u << 20);
        outcome.since_last = inputs.since_last;
        outcome.merged = inputs.format.merge_devices;
        for (const Device& device : inputs.devices) {
            TerminalOutcome terminal;
            terminal.name = device.name;
            terminal.host = device.host;
            terminal.port = device.port;
            outcome.terminals.push_back(std::move(terminal));
        }
    }

    const bool parallel;  // lines and status for several terminals at once
    std::unique_ptr<const RecordFormatter> formatter;

    std::mutex mutex;
    std::condition_variable lane_ended;
    std::size_t lanes_running = 0;  // lanes started on threads of their own
    std::size_t next = 0;           // the next terminal of the list to start
    // Written by the terminals' own threads, outside `mutex`, so a large
    // file holds up no other terminal's progress (OutputFiles hands out the
    // names one at a time and limits how many files are made at once).
    OutputFiles files;
    SinceLastBook book;
    RunOutcome outcome;
    std::vector<Phase> phases;
    std::vector<int> done, total;  // each terminal's search progress
    // Merged runs: every terminal's records, a source each, on their way to
    // the merged file (made once the formatter is).
    std::unique_ptr<RecordStream> merged;
    // What each terminal's records may hold in memory: the run's share
    // divided among its terminals.
    StreamSizes sizes;

    // Each terminal as the ledger knows it; touched only by the lane reading
    // it, and by the run once every lane has ended.
    struct TerminalUnit {
        std::optional<UnitId> unit;
        std::string serial;
        std::optional<std::size_t> repeat_of;  // the entry that read this unit already
        std::optional<UnitId> replaced;        // the unit its entry or address reached before
        std::unique_ptr<NewEvents> reading;    // a since-last reading by the ledger
        DateTime since;                        // where its "new" began
        std::vector<LedgerEvent> events;       // its records, as the ledger keeps them
        std::int64_t written = 0;              // of those, in a file put in place
        std::string status;                    // for the ledger's record of the run
        std::int64_t maybe_again = 0;          // after a damaged ledger: may have been exported
    };
    std::vector<TerminalUnit> units;
    UnitClaims claims;

    // "เสร็จแล้ว 2 · กำลังอ่าน 1 · รอ 1 (จาก 4 เครื่อง)"
    std::string lanes_status() const {
        std::size_t finished = 0, running = 0, waiting = 0;
        for (const Phase phase : phases) {
            finished += phase == Phase::finished;
            running += phase == Phase::running;
            waiting += phase == Phase::waiting;
        }
        return "เสร็จแล้ว " + std::to_string(finished) + " · กำลังอ่าน " + std::to_string(running) +
               " · รอ " + std::to_string(waiting) + " (จาก " + std::to_string(phases.size()) +
               " เครื่อง)";
    }

    // A terminal failed: its records are not in any file.
    void fail(std::size_t index, ReadFailure failure, std::string reason,
              FailureKind network = FailureKind::other) {
        TerminalOutcome& terminal = outcome.terminals[index];
        terminal.state = TerminalState::failed;
        terminal.failure = failure;
        terminal.network = network;
        terminal.reason = std::move(reason);
        if (merged) merged->drop(index);
        book.failed();
    }
};

DownloadRun::DownloadRun(RunInputs inputs, std::shared_ptr<RunChannel> channel)
    : inputs_(std::move(inputs)), channel_(std::move(channel)) {}

DownloadRun::~DownloadRun() = default;

void DownloadRun::log(std::string text, Tone tone) {
    post(LogLine{std::move(text), tone});
}

void DownloadRun::unexpected(const std::exception_ptr& failure, std::optional<std::size_t> index,
                             RunState& state) {
    // A failure nobody planned for (memory exhausted while building a huge
    // file, say) still leaves a line saying why; the terminal being handled
    // counts as failed unless it already does, and the run goes on.
    try {
        log(unexpected_failure_text(failure), Tone::error);
    } catch (...) {}
    if (!index) return;
    std::lock_guard lock(state.mutex);
    if (state.outcome.terminals[*index].state == TerminalState::failed) return;
    state.fail(*index, ReadFailure::unexpected, "เกิดข้อผิดพลาดที่ไม่คาดคิด");
}

void DownloadRun::run_lane(RunState& state) {
    const std::size_t count = state.phases.size();
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(state.mutex);
            // No terminal is contacted once Stop was pressed.
            if (stopping() || state.next >= count) return;
            index = state.next++;
            state.phases[index] = Phase::running;
            if (state.parallel) post(StatusText{state.lanes_status()});
        }
        try {
            read_terminal(index, state);
        } catch (...) {
            unexpected(std::current_exception(), index, state);
        }
        std::lock_guard lock(state.mutex);
        state.phases[index] = Phase::finished;
        if (state.parallel) post(StatusText{state.lanes_status()});
    }
}

TerminalClock DownloadRun::read_clock(HikvisionClient& client, std::size_t index, RunState& state) {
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
        if (auto line =
                clock_difference_line(inputs_.devices[index].name, *clock.now_utc - computer)) {
            log(*line, Tone::error);
            std::lock_guard lock(state.mutex);
            // The box lists it without the log's indent and sign.
            state.outcome.terminals[index].warnings.push_back(line->substr(line->find("นาฬิกา")));
        }
    }
    return clock;
}

std::vector<EventRecord> DownloadRun::search_terminal(std::size_t index, RunState& state,
                                                      std::optional<SinceLastReading>& since,
                                                      bool& cut_short, std::int64_t& announced,
                                                      std::size_t& searched, RecordStream& stream,
                                                      std::size_t source) {
    const Device& device = inputs_.devices[index];
    HikvisionClient client(device, inputs_.timeout);
    // Stop reaches every exchange, the clock's too: a run of many slow
    // terminals ends at once, not after each one's answer.
    client.session.should_stop = [this] { return stopping(); };
    const TerminalClock clock = read_clock(client, index, state);
    const ZoneRules* zone = clock.zone ? &*clock.zone : nullptr;
    if (ledger_ && !identify(client, index, state, zone)) return {};

    const auto progress = [this, &state, index, &announced](int done, int total) {
        announced = total;
        if (!state.parallel) {
            post(ProgressInfo{done, total});
            return;
        }
        // Several at once: what all of them read over what all of them
        // announced so far, summed wide and clamped: terminals may announce
        // anything.
        std::lock_guard lock(state.mutex);
        state.done[index] = done;
        state.total[index] = total;
        std::int64_t done_sum = 0, total_sum = 0;
        for (std::size_t i = 0; i < state.done.size(); ++i) {
            done_sum += state.done[i];
            total_sum += state.total[i];
        }
        ProgressInfo sum;
        sum.done = static_cast<int>(std::clamp<std::int64_t>(done_sum, 0, INT_MAX));
        sum.total = static_cast<int>(std::clamp<std::int64_t>(total_sum, 0, INT_MAX));
        sum.terminals = state.lanes_status();
        post(std::move(sum));
    };
    const auto search = [&](const DateTime& start, const DateTime& end) {
        std::vector<EventRecord> found = client.fetch_events(
            start, end, inputs_.page_size, 0, progress,
            [this, &cut_short] { return cut_short = stopping(); },
            [this, &device](const RetryNotice& retry) {
                log(retry_line(device.name, retry), Tone::error);
            });
        searched = found.size();
        return found;
    };

    if (!inputs_.since_last) {
        // The user's days are the terminal's days: the range is read in its
        // zone when it told us one, in the computer's otherwise. Each page
        // goes on to the file's stream as it comes, so a search of any
        // length holds a page and the stream's share of memory; the ledger
        // keeps each event's identity for the file's rows.
        RunState::TerminalUnit& mine = state.units[index];
        client.fetch_events_paged(
            zone ? zone_time(zone_epoch(inputs_.start_at, zone), zone) : inputs_.start_at,
            zone ? zone_time(zone_epoch(inputs_.end_at, zone, true), zone) : inputs_.end_at,
            inputs_.page_size,
            [&](std::vector<EventRecord>&& page) {
                searched += page.size();
                for (const EventRecord& record : page) {
                    stream.add(source, record);
                    if (ledger_ && mine.unit)
                        mine.events.push_back(ledger_event(
                            *mine.unit, record,
                            record.timestamp ? zone_epoch(*record.timestamp, zone) : 0));
                }
            },
            progress, [this, &cut_short] { return cut_short = stopping(); },
            [this, &device](const RetryNotice& retry) {
                log(retry_line(device.name, retry), Tone::error);
            });
        return {};
    }
    if (ledger_) {
        std::vector<EventRecord> fresh =
            read_unit(client, index, state, clock, progress, cut_short, announced, searched);
        for (const EventRecord& record : fresh) stream.add(source, record);
        return fresh;
    }
    // A terminal that gave no zone: the offset of its last exported event
    // still says how it writes its times.
    std::optional<ZoneRules> event_zone;
    if (!zone) {
        const std::optional<DateTime> last = parse_isapi_time(device.last_event_time);
        if (last && last->utc_offset_seconds)
            event_zone = ZoneRules::fixed(*last->utc_offset_seconds);
    }
    const ZoneRules* since_zone = zone ? zone : (event_zone ? &*event_zone : nullptr);
    log("  ตั้งแต่ " +
        since_text(since_point(device, zone_time(utc_now(), since_zone), inputs_.last_days)) +
        (inputs_.since_last_end ? " ถึง " + timestamp_text(*inputs_.since_last_end) : "") + " (" +
        device.name + ")");
    SinceLastTerminal terminal;
    terminal.fetch = search;
    terminal.count = [&client](const DateTime& start,
                               const DateTime& end) -> std::optional<std::int64_t> {
        return count_events(client, start, end);
    };
    since = read_since_last(device, since_zone, utc_now(), clock.now_utc, inputs_.last_days,
                            terminal, inputs_.since_last_end);
    // What is new since the last export is held for the bookkeeping as well.
    for (const EventRecord& record : since->records) stream.add(source, record);
    return std::move(since->records);
}

void DownloadRun::read_terminal(std::size_t index, RunState& state) {
    const Device& device = inputs_.devices[index];
    if (!state.parallel)
        post(StatusText{"(" + std::to_string(index + 1) + "/" +
                        std::to_string(state.phases.size()) + ") กำลังอ่าน " + device.name + " — " +
                        device.host});
    log("เชื่อมต่อ " + device.name + " (" + device.host + ":" + std::to_string(device.port) + ") …");

    // Whether the search ended because Stop was pressed, the total the
    // terminal announced on its last page, and what the search sent before
    // anything was dropped.
    bool cut_short = false;
    std::int64_t announced = 0;
    std::size_t searched = 0;
    // What a since-last reading found: the search, where "new" began, events
    // known to be missing, the count that goes with the mark.
    std::optional<SinceLastReading> since;
    std::vector<EventRecord> records;  // since-last runs only: their bookkeeping reads them
    // The terminal's own file's stream, or its part of the merged one.
    std::optional<RecordStream> own;
    if (!state.merged) own.emplace(*state.formatter, inputs_.folder, 1, state.sizes);
    RecordStream& stream = own ? *own : *state.merged;
    const std::size_t source = own ? 0 : index;
    // A since-last run with the ledger delivers whatever it read: each event
    // in its file is recorded, and the rest comes with the next run.
    RunState::TerminalUnit& unit = state.units[index];
    const bool by_ledger = ledger_ && inputs_.since_last;
    const auto failed = [&](const std::string& line, ReadFailure failure, const std::string& reason,
                            FailureKind kind) {
        const bool partial = by_ledger && unit.reading && !unit.reading->records.empty();
        log(line + (partial ? REST_NEXT_RUN : ""), Tone::error);
        {
            std::lock_guard lock(state.mutex);
            state.fail(index, failure, reason, kind);
        }
        if (!partial) return;
        records = std::move(unit.reading->records);
        unit.events = std::move(unit.reading->events);
        for (const EventRecord& record : records) stream.add(source, record);
        {
            std::lock_guard lock(state.mutex);
            state.outcome.terminals[index].read = static_cast<std::int64_t>(records.size());
        }
        deliver(index, state, stream, std::move(records), {}, unit.since, std::nullopt, false);
    };
    try {
        records =
            search_terminal(index, state, since, cut_short, announced, searched, stream, source);
    } catch (const HttpError& error) {
        failed("  ✗ " + device.name + ": " + error.what(), ReadFailure::network,
               short_reason(error.kind), error.kind);
        return;
    } catch (const LedgerError& error) {
        failed("  ✗ " + device.name + ": " + error.what(), ReadFailure::unexpected,
               "ใช้ไฟล์ประวัติการส่งออกไม่ได้", FailureKind::other);
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::filesystem::filesystem_error& error) {
        // The records' scratch files in the output folder: the disk, not the terminal.
        const std::string why = describe_file_failure("บันทึกไฟล์ไม่สำเร็จ", error);
        log("  ✗ " + device.name + ": " + why, Tone::error);
        std::lock_guard lock(state.mutex);
        state.fail(index, ReadFailure::unexpected, why);
        return;
    } catch (const std::exception& error) {
        failed("  ✗ " + device.name + ": ข้อมูลจากเครื่องผิดปกติ — " + error.what(), ReadFailure::data,
               "ข้อมูลจากเครื่องผิดปกติ", FailureKind::other);
        return;
    }
    if (unit.repeat_of) {
        // Two entries that reach one unit: it is read once, under the first.
        const std::string text = "เป็นเครื่องเดียวกับ " + inputs_.devices[*unit.repeat_of].name +
                                 " (หมายเลขเครื่อง " + unit.serial + ") — อ่านครั้งเดียว ไม่เขียนไฟล์แยก";
        log("  " + device.name + ": " + text);
        std::lock_guard lock(state.mutex);
        TerminalOutcome& terminal = state.outcome.terminals[index];
        terminal.state = TerminalState::nothing_new;
        terminal.nothing_new = text;
        return;
    }

    std::string incomplete;
    if (cut_short) {
        incomplete = STOPPED_REASON;
    } else if (announced > 0 && static_cast<std::uint64_t>(announced) != searched) {
        // A terminal that announces no total is not judged. The count is
        // judged on what it sent; a since-last run then keeps only what was
        // not exported before.
        incomplete = count_mismatch(announced, searched);
    }
    if (since && !cut_short && !since->missing.empty()) incomplete = since->missing;
    const std::int64_t read = stream.read(source);
    if (!incomplete.empty() && !cut_short)
        log("  ⚠ " + device.name + ": " + incomplete + (by_ledger ? REST_NEXT_RUN : ""),
            Tone::error);
    else if (cut_short && by_ledger && !records.empty())
        log("  ⚠ " + device.name + ": " + STOPPED_REASON + REST_NEXT_RUN, Tone::error);
    else if (!cut_short)
        log("  ได้ " + std::to_string(read) + " รายการจาก " + device.name);

    {
        std::lock_guard lock(state.mutex);
        TerminalOutcome& terminal = state.outcome.terminals[index];
        terminal.read = read;
        terminal.state = cut_short ? TerminalState::stopped : TerminalState::read;
        if (!cut_short) terminal.incomplete = incomplete;
    }
    const bool nothing_new = (since || by_ledger) && records.empty() && incomplete.empty();
    // Since-last with the ledger: a file of what was read, or none for nothing.
    const bool no_file = nothing_new || (by_ledger && records.empty());
    deliver(index, state, stream, std::move(records), by_ledger ? std::string() : incomplete,
            by_ledger ? unit.since
            : since   ? since->point.since
                      : inputs_.start_at,
            since ? since->events_before : std::optional<std::int64_t>(), no_file);
    if (nothing_new) {
        std::lock_guard lock(state.mutex);
        TerminalOutcome& terminal = state.outcome.terminals[index];
        terminal.state = TerminalState::nothing_new;
        terminal.nothing_new = "ไม่มีรายการใหม่ตั้งแต่ " +
                               (by_ledger ? timestamp_text(unit.since) : since_text(since->point));
        log("  " + terminal.nothing_new + " (" + device.name + ")");
    }
}

void DownloadRun::deliver(std::size_t index, RunState& state, RecordStream& stream,
                          std::vector<EventRecord> records, const std::string& incomplete,
                          const DateTime& file_start, std::optional<std::int64_t> events_before,
                          bool nothing_new) {
    const Device& device = inputs_.devices[index];
    if (inputs_.format.merge_devices) {
        std::lock_guard lock(state.mutex);
        state.book.read(device, records, incomplete.empty(), events_before);
        return;
    }
    if (nothing_new) {
        // Nothing new: no file, and no failure either.
        std::lock_guard lock(state.mutex);
        state.book.written(device, records, events_before);
        return;
    }
    // Written as soon as the terminal is done, outside the lock that every
    // other terminal's progress needs.
    const FileSubject subject{device.name, device.host, file_start, inputs_.end_at, device.name};
    // The file and its rows in the ledger become final together.
    std::optional<FileRows> rows;
    if (ledger_ && state.units[index].unit)
        rows.emplace(*ledger_, ledger_run_, std::move(state.units[index].events));
    const std::int64_t count = stream.read();
    FileOutcome file = state.files.write(*state.formatter, stream, subject, incomplete,
                                         rows ? rows->hooks() : FileHooks{});
    if (rows) {
        const bool placed = file.state != FileState::not_written;
        file.ledger_problem = rows->settle(placed);
        if (placed) state.units[index].written = count;
    }
    std::string stale;
    if (file.state != FileState::whole) stale = state.files.stale_name(*state.formatter, subject);
    const LogLine line = file_line(file, state.parallel);
    log(line.text, line.tone);
    if (!file.ledger_problem.empty()) log("  ⚠ " + file.ledger_problem, Tone::error);
    for (const LogLine& example : example_lines(file, state.parallel))
        log(example.text, example.tone);
    std::lock_guard lock(state.mutex);
    if (file.state == FileState::whole) state.book.written(device, records, events_before);
    if (!stale.empty()) state.outcome.stale_files.push_back(stale);
    state.outcome.terminals[index].file = state.outcome.files.size();
    state.outcome.files.push_back(file);
}

void DownloadRun::note_unreplaced_files(RunState& state) {
    if (inputs_.format.merge_devices || !state.formatter) return;
    for (std::size_t index = 0; index < inputs_.devices.size(); ++index) {
        const TerminalState terminal = state.outcome.terminals[index].state;
        if (terminal != TerminalState::failed && terminal != TerminalState::not_read) continue;
        const Device& device = inputs_.devices[index];
        const FileSubject subject{device.name, device.host, inputs_.start_at, inputs_.end_at,
                                  device.name};
        if (auto stale = state.files.stale_name(*state.formatter, subject); !stale.empty())
            state.outcome.stale_files.push_back(std::move(stale));
    }
}

void DownloadRun::write_merged(RunState& state) {
    if (!inputs_.format.merge_devices || !state.formatter || !state.merged) return;
    const std::int64_t held = state.merged->read();
    const FileSubject subject{"AllDevices", "", inputs_.start_at, inputs_.end_at, {}};
    std::vector<std::string> failed, short_ones;
    for (const TerminalOutcome& terminal : state.outcome.terminals) {
        if (terminal.state == TerminalState::failed || terminal.state == TerminalState::not_read ||
            terminal.state == TerminalState::stopped)
            failed.push_back(terminal.name);
        else if (!terminal.incomplete.empty())
            short_ones.push_back(terminal.name);
    }
    std::string incomplete;
    if (!failed.empty()) incomplete = "ไม่มีข้อมูลของ " + join_names(failed);
    if (!short_ones.empty()) {
        if (!incomplete.empty()) incomplete += "; ";
        incomplete += "ข้อมูลของ " + join_names(short_ones) + " ไม่ครบ";
    }
    // Since-last with the ledger: the file is a delivery of what it holds;
    // the terminals' red lines said what comes with the next run.
    const bool by_ledger = ledger_ && inputs_.since_last;
    if (by_ledger) incomplete.clear();
    if (held == 0 || stopping()) {
        // No file: an earlier run's merged file of the same name stays as it was.
        if (!incomplete.empty() || stopping())
            if (auto stale = state.files.stale_name(*state.formatter, subject); !stale.empty())
                state.outcome.stale_files.push_back(stale);
        return;
    }
    // In list order, whatever order the terminals finished in: each
    // terminal is a source of the stream, merged in the list's order. The
    // rows of every terminal in it are staged with it.
    std::optional<FileRows> rows;
    std::vector<std::int64_t> parts(state.units.size(), 0);
    if (ledger_) {
        std::vector<LedgerEvent> events;
        for (std::size_t index = 0; index < state.units.size(); ++index) {
            parts[index] = state.merged->read(index);
            if (parts[index] > 0)
                events.insert(events.end(), state.units[index].events.begin(),
                              state.units[index].events.end());
        }
        rows.emplace(*ledger_, ledger_run_, std::move(events));
    }
    FileOutcome file = state.files.write(*state.formatter, *state.merged, subject, incomplete,
                                         rows ? rows->hooks() : FileHooks{});
    if (rows) {
        const bool placed = file.state != FileState::not_written;
        file.ledger_problem = rows->settle(placed);
        if (placed)
            for (std::size_t index = 0; index < state.units.size(); ++index)
                state.units[index].written = parts[index];
    }
    if (!file.ledger_problem.empty()) log("  ⚠ " + file.ledger_problem, Tone::error);
    if (file.state != FileState::whole)
        if (auto stale = state.files.stale_name(*state.formatter, subject); !stale.empty())
            state.outcome.stale_files.push_back(stale);
    const LogLine line = file_line(file, false);
    log(line.text, line.tone);
    for (const LogLine& example : example_lines(file, false)) log(example.text, example.tone);
    if (file.state == FileState::whole) state.book.merged_written();
    state.outcome.files.push_back(std::move(file));
}

bool DownloadRun::hold_settings(RunOutcome& outcome) {
    if (!inputs_.since_last || inputs_.settings_path.empty()) return true;
    try {
        run_lock_ = std::make_unique<SinceLastRunLock>(
            inputs_.settings_path, inputs_.run_wait, [this] { return stopping(); },
            [this] {
                post(StatusText{WAITING_FOR_OTHER_RUN});
                log(WAITING_FOR_OTHER_RUN);
            });
        if (!run_lock_->held()) {
            // Stop was pressed while waiting.
            outcome.stopped = true;
            return false;
        }
        // What an earlier run exported meanwhile is not new.
        keep_furthest_marks(inputs_.devices, load_settings(inputs_.settings_path).devices);
        return true;
    } catch (const std::system_error& error) {
        outcome.not_started = plain_message(error);
    } catch (const std::exception& error) {
        outcome.not_started =
            "อ่านไฟล์ตั้งค่าไม่ได้: " + path_to_utf8(inputs_.settings_path) + " — " + error.what();
    }
    log("  ✗ " + outcome.not_started, Tone::error);
    return false;
}

void DownloadRun::read_all(RunState& state, std::size_t lanes) {
    // Joined before the run goes on, so that no lane is still on its way out
    // when the program ends.
    std::vector<std::unique_ptr<StackThread>> lane_threads;
    for (std::size_t lane = 1; lane < lanes; ++lane) {
        {
            std::lock_guard lock(state.mutex);
            ++state.lanes_running;
        }
        try {
            lane_threads.push_back(std::make_unique<StackThread>(
                [this, &state] {
                    try {
                        run_lane(state);
                    } catch (...) {}
                    std::lock_guard lock(state.mutex);
                    --state.lanes_running;
                    state.lane_ended.notify_all();
                },
                WORKER_STACK_BYTES));
        } catch (const std::system_error&) {
            // No more threads: the lanes already running share the list.
            std::lock_guard lock(state.mutex);
            --state.lanes_running;
            break;
        }
    }
    try {
        run_lane(state);
    } catch (...) {
        unexpected(std::current_exception(), std::nullopt, state);
    }
    for (const auto& thread : lane_threads) thread->join();
    std::unique_lock lock(state.mutex);
    state.lane_ended.wait(lock, [&state] { return state.lanes_running == 0; });
}

void DownloadRun::run() {
    const std::size_t count = inputs_.devices.size();
    const std::size_t lanes = parallel_lanes(inputs_.parallel_terminals, count);
    // Shared with the lanes' threads, which may still be unwinding when the
    // last of them has said it is done.
    const auto state = std::make_shared<RunState>(inputs_, lanes > 1);
    RunOutcome& outcome = state->outcome;

    // Held until the marks are written back, so a second since-last run over
    // the same settings reads them only after this one.
    if (!hold_settings(outcome) || !open_ledger(outcome)) {
        outcome.terminals.clear();
        run_lock_.reset();
        try {
            post(std::move(outcome));
        } catch (...) {}
        return;
    }
    try {
        static const EventNames no_names;
        const EventNames& names = inputs_.event_names ? *inputs_.event_names : no_names;
        if (!inputs_.event_names_problem.empty()) {
            log("⚠ " + inputs_.event_names_problem, Tone::error);
            outcome.warnings.push_back(inputs_.event_names_problem);
        }
        for (const std::string& warning : inputs_.warnings) {
            log("⚠ " + warning, Tone::error);
            outcome.warnings.push_back(warning);
        }
        state->formatter = std::make_unique<const RecordFormatter>(inputs_.format, names);
        if (inputs_.format.merge_devices)
            state->merged = std::make_unique<RecordStream>(*state->formatter, inputs_.folder, count,
                                                           state->sizes);
        read_all(*state, lanes);
        // Every lane has ended: what follows runs alone.
        write_merged(*state);
        note_unreplaced_files(*state);
    } catch (...) {
        // Whatever escaped ends the run: the log says what it was, and the
        // outcome below still says what was written so far.
        unexpected(std::current_exception(), std::nullopt, *state);
    }
    try {
        outcome.stopped = stopping();
        if (ledger_)
            finish_ledger(*state);
        else
            outcome.marks = state->book.take_marks();
        in_list_order(outcome);
        if (run_lock_ && !outcome.marks.empty()) save_run_marks(outcome);
        ledger_.reset();
        run_lock_.reset();
        post(std::move(outcome));
    } catch (...) {}
}

void DownloadRun::save_run_marks(RunOutcome& outcome) {
    const std::string what = "บันทึกตำแหน่งล่าสุดในไฟล์ตั้งค่าไม่สำเร็จ";
    try {
        if (save_marks(inputs_.settings_path, outcome.marks) == 0) return;  // nothing moved
        outcome.marks_state = MarksState::saved;
        log("บันทึกตำแหน่งล่าสุดของ " + std::to_string(outcome.marks.size()) + " เครื่องในไฟล์ตั้งค่าแล้ว");
        return;
    } catch (const SettingsLockError& error) {  // another program held it all the wait
        outcome.marks_state = MarksState::refused;
        outcome.marks_reason = what + ": " + error.what();
    } catch (const ConfigError& error) {  // the file was damaged meanwhile
        outcome.marks_state = MarksState::refused;
        outcome.marks_reason = what + ": " + error.what();
    } catch (const std::exception& error) {  // the disk: full, or not writable
        outcome.marks_state = MarksState::not_written;
        outcome.marks_reason = describe_file_failure(what, error);
    }
    if (ledger_) {
        // The ledger holds the record; the bookkeeping is only its backup,
        // written again by the next run.
        outcome.marks_state = MarksState::untouched;
        outcome.warnings.push_back(outcome.marks_reason);
        log("  ⚠ " + outcome.marks_reason, Tone::error);
        return;
    }
    log("  ✗ " + outcome.marks_reason, Tone::error);
}

bool DownloadRun::open_ledger(RunOutcome& outcome) {
    if (inputs_.settings_path.empty()) return true;
    const std::int64_t now = utc_now();
    LedgerOpening opening;
    try {
        ledger_ = Ledger::open(ledger_path_for(inputs_.settings_path), &opening, now);
    } catch (const LedgerError& error) {
        if (inputs_.since_last) {
            // Without its record a since-last run cannot know what is new.
            outcome.not_started = error.what();
            log("  ✗ " + outcome.not_started, Tone::error);
            return false;
        }
        const std::string line = std::string(error.what()) + " — การดึงครั้งนี้จะไม่ถูกบันทึกในประวัติ";
        log("⚠ " + line, Tone::error);
        outcome.warnings.push_back(line);
        return true;
    }
    if (!opening.damage.empty()) {
        const std::string line = opening.damage +
                                 " — เครื่องที่มีตำแหน่งล่าสุดในไฟล์ตั้งค่าจะเริ่มต่อจากตำแหน่งนั้น "
                                 "รายการหลังตำแหน่งนั้นที่เคยส่งออกแล้วอาจถูกส่งออกซ้ำ";
        log("✗ " + line, Tone::error);
        outcome.warnings.push_back(line);
        std::error_code error;
        const auto written = fs::last_write_time(opening.kept_as, error);
        damaged_at_ = error ? now
                            : std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::file_clock::to_sys(written).time_since_epoch())
                                  .count();
    }
    if (opening.created && opening.damage.empty() && inputs_.since_last)
        log("เริ่มไฟล์ประวัติการส่งออก: " + path_to_utf8(ledger_->path()));
    if (opening.files_committed + opening.files_dropped > 0)
        log("ไฟล์ที่การดึงครั้งก่อนเขียนค้างไว้: ยืนยันในประวัติ " + std::to_string(opening.files_committed) +
            " ไฟล์ · ไม่ได้เขียน " + std::to_string(opening.files_dropped) + " ไฟล์");
    try {
        marendo::RunStart start;
        start.kind = inputs_.since_last ? RunKind::since_last : RunKind::range;
        start.started = now;
        start.range_start = timestamp_text(inputs_.start_at);
        start.range_end = timestamp_text(inputs_.end_at);
        for (const Device& device : inputs_.devices) start.terminals.push_back(device.name);
        ledger_run_ = ledger_->begin_run(start);
    } catch (const LedgerError& error) {
        ledger_.reset();
        outcome.not_started = error.what();
        log("  ✗ " + outcome.not_started, Tone::error);
        return false;
    }
    return true;
}

bool DownloadRun::identify(HikvisionClient& client, std::size_t index, RunState& state,
                           const ZoneRules* zone) {
    const Device& device = inputs_.devices[index];
    RunState::TerminalUnit& mine = state.units[index];
    std::string serial;
    try {
        const auto info = client.device_info();
        if (const auto found = info.find("serial"); found != info.end()) serial = found->second;
    } catch (const ConnectionError&) {
        throw;
    } catch (const HttpError& error) {
        if (error.status == 401) throw;
    } catch (const DataError&) {}
    serial = std::string(trim_ascii_blanks(serial));
    // A terminal that does not say which unit it is is known by its address.
    if (serial.empty()) {
        std::string host(trim_ascii_blanks(device.host));
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        serial = "@" + host + ":" + std::to_string(device.port);
    }
    const std::int64_t now = utc_now();
    const Unit unit = ledger_->unit(serial, now);
    mine.unit = unit.id;
    mine.serial = serial;
    if (const auto first = state.claims.claim(unit.id, index)) {
        mine.repeat_of = *first;
        return false;
    }
    const SightingChange change = ledger_->saw(unit.id, device.name, device.host, device.port, now);
    if (change.replaced_at_address) {
        const std::string line = replacement_line(device.name, device.host, device.port, serial,
                                                  change.replaced_at_address->serial);
        log(line, Tone::error);
        std::lock_guard lock(state.mutex);
        state.outcome.terminals[index].warnings.push_back(line.substr(line.find("⚠ ") + 4));
    }
    if (!inputs_.since_last) return true;
    if (change.replaced_at_entry)
        mine.replaced = change.replaced_at_entry->unit;
    else if (change.replaced_at_address)
        mine.replaced = change.replaced_at_address->unit;
    // The settings' bookkeeping: what runs before the ledger exported, and
    // the ledger's backup since.
    if (const std::optional<DateTime> last = parse_isapi_time(device.last_event_time))
        seed_from_bookkeeping(*ledger_, unit.id, device, change, zone_epoch(*last, zone), now);
    return true;
}

std::vector<EventRecord> DownloadRun::read_unit(HikvisionClient& client, std::size_t index,
                                                RunState& state, const TerminalClock& clock,
                                                const std::function<void(int, int)>& progress,
                                                bool& cut_short, std::int64_t& announced,
                                                std::size_t& searched) {
    const Device& device = inputs_.devices[index];
    RunState::TerminalUnit& mine = state.units[index];
    // A terminal that gave no zone: the offset of its last exported event
    // still says how it writes its times.
    std::optional<ZoneRules> event_zone;
    if (!clock.zone) {
        std::optional<DateTime> last = parse_isapi_time(device.last_event_time);
        if (!last || !last->utc_offset_seconds)
            if (const auto point =
                    ledger_->newest_point(*mine.unit, utc_now() + NEWEST_POINT_ALLOWANCE_SECONDS))
                last = parse_isapi_time(point->time_raw);
        if (last && last->utc_offset_seconds)
            event_zone = ZoneRules::fixed(*last->utc_offset_seconds);
    }
    const ZoneRules* zone = clock.zone ? &*clock.zone : event_zone ? &*event_zone : nullptr;
    LedgerTerminal terminal = zone_terminal(client, zone);
    terminal.stopping = [this] { return stopping(); };
    terminal.said = [this](const std::string& line) { log(line); };
    terminal.fetch = [&](std::int64_t from, std::int64_t to, std::int64_t limit,
                         std::vector<EventRecord>& into) {
        bool capped = false;
        std::int64_t got = 0;
        client.fetch_events_paged(
            zone_time(from, zone), zone_time(to, zone), inputs_.page_size,
            [&](std::vector<EventRecord>&& page) {
                got += static_cast<std::int64_t>(page.size());
                for (EventRecord& record : page) into.push_back(std::move(record));
            },
            progress,
            [&] {
                if (limit > 0 && got >= limit) return capped = true;
                return cut_short = stopping();
            },
            [this, &device](const RetryNotice& retry) {
                log(retry_line(device.name, retry), Tone::error);
            });
        searched = static_cast<std::size_t>(got);
        return capped;
    };

    NewEventsRequest request;
    request.unit = *mine.unit;
    request.name = device.name;
    request.now = utc_now();
    request.terminal_now = clock.now_utc;
    request.replaced = mine.replaced;
    request.default_from = zone_epoch(
        add_days(zone_time(request.now, zone), -static_cast<int>(inputs_.last_days)), zone);
    request.max_events = inputs_.max_run_events;
    if (inputs_.since_last_end) request.until = zone_epoch(*inputs_.since_last_end, zone, true);
    mine.reading = std::make_unique<NewEvents>();
    NewEvents& reading = *mine.reading;
    // The search after the last export is the one whose totals are judged.
    std::int64_t main_announced = 0;
    std::size_t main_searched = 0;
    bool main_done = false;
    const auto fetch = terminal.fetch;
    terminal.fetch = [&](std::int64_t from, std::int64_t to, std::int64_t limit,
                         std::vector<EventRecord>& into) {
        const bool capped = fetch(from, to, limit, into);
        if (!main_done) {
            main_done = true;
            main_announced = capped ? 0 : announced;
            main_searched = searched;
        }
        return capped;
    };
    read_new_events(*ledger_, request, terminal, reading);
    announced = main_announced;
    searched = main_searched;
    mine.since = zone_time(reading.since, zone);
    for (const std::string& warning : reading.warnings) {
        log("  ⚠ " + warning, Tone::error);
        std::lock_guard lock(state.mutex);
        state.outcome.terminals[index].warnings.push_back(warning);
    }
    mine.events = reading.events;
    if (damaged_at_)
        for (const LedgerEvent& event : reading.events)
            mine.maybe_again += event.time_key <= *damaged_at_;
    return std::move(reading.records);
}

void DownloadRun::finish_ledger(RunState& state) {
    if (!ledger_) return;
    const std::int64_t now = utc_now();
    std::vector<ExportMark> marks;
    const RunOutcome& whole = state.outcome;
    std::string status = "ok";
    if (whole.stopped)
        status = "stopped";
    else if (whole.has_problems())
        status = whole.terminals_failed() == whole.terminals.size() ? "failed" : "problems";
    else if (!whole.complete())
        status = "warning";
    else if (std::all_of(whole.terminals.begin(), whole.terminals.end(), [](const auto& terminal) {
                 return terminal.state == TerminalState::nothing_new;
             }))
        status = "nothing_new";
    for (std::size_t index = 0; index < inputs_.devices.size(); ++index) {
        const Device& device = inputs_.devices[index];
        const TerminalOutcome& outcome = state.outcome.terminals[index];
        const RunState::TerminalUnit& mine = state.units[index];
        RunTerminal part;
        part.name = device.name;
        part.host = device.host;
        part.port = device.port;
        part.unit = mine.unit;
        part.read = outcome.read;
        part.written = mine.written;
        switch (outcome.state) {
            case TerminalState::failed:
                part.status = "failed";
                part.message = outcome.reason;
                break;
            case TerminalState::stopped:
            case TerminalState::not_read:
                part.status = "stopped";
                break;
            case TerminalState::nothing_new:
                part.status = mine.repeat_of ? "repeat" : "nothing_new";
                part.message = outcome.nothing_new;
                break;
            case TerminalState::read: {
                // A cap that left more for the next run is a part not whole.
                const bool capped = mine.reading && mine.reading->capped;
                part.status = outcome.incomplete.empty() && !capped ? "ok" : "incomplete";
                part.message = outcome.incomplete;
                for (const std::string& warning : outcome.warnings)
                    part.message += (part.message.empty() ? "" : "; ") + warning;
                break;
            }
        }
        try {
            ledger_->record_terminal(ledger_run_, part);
            // The bookkeeping keeps each unit's newest exported point: a new
            // ledger started from it after damage loses nothing.
            if (inputs_.since_last && mine.unit && !mine.repeat_of)
                if (const auto point =
                        ledger_->newest_point(*mine.unit, now + NEWEST_POINT_ALLOWANCE_SECONDS);
                    point && point->serial_no > 0)
                    marks.push_back(ExportMark{device.host, device.port, point->serial_no,
                                               point->time_raw, -1, true});
        } catch (const LedgerError& error) {
            log("  ⚠ " + std::string(error.what()), Tone::error);
        }
    }
    if (damaged_at_) {
        std::int64_t again = 0;
        for (std::size_t index = 0; index < inputs_.devices.size(); ++index)
            if (state.units[index].written > 0) again += state.units[index].maybe_again;
        const std::string line = "ประวัติการส่งออกเริ่มใหม่: " + std::to_string(again) +
                                 " รายการในไฟล์ครั้งนี้ลงเวลาก่อนไฟล์ประวัติเดิมถูกเขียนครั้งสุดท้าย (" +
                                 timestamp_text(local_wall_time(*damaged_at_)) + ") อาจเคยส่งออกแล้ว";
        log("⚠ " + line, Tone::error);
        state.outcome.warnings.push_back(line);
    }
    try {
        ledger_->finish_run(ledger_run_, status, now);
    } catch (const LedgerError& error) {
        log("  ⚠ " + std::string(error.what()), Tone::error);
    }
    state.outcome.marks = std::move(marks);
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
                    // Woken too: whoever waits on the flag for the end.
                    ~ClearOnExit() {
                        flag.store(false);
                        flag.notify_all();
                    }
                } clear{*alive};
                run->run();
            },
            WORKER_STACK_BYTES);
    } catch (...) {
        alive->store(false);
        throw;
    }
}

}  // namespace marendo
