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
#include "marendo/base/thread_stack.hpp"
#include "marendo/http/http_digest.hpp"

namespace marendo {

namespace fs = std::filesystem;

namespace {

const char* const WAITING_FOR_OTHER_RUN = "รอการดึงเฉพาะรายการใหม่อีกงานหนึ่งที่ใช้ไฟล์ตั้งค่าเดียวกันให้เสร็จก่อน…";
const char* const STOPPED_REASON = "หยุดก่อนอ่านจบ";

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
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(retry.delay + std::chrono::milliseconds(999))
            .count();
    const std::string why = retry.kind == FailureKind::other ? retry.error : short_reason(retry.kind);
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
          book(inputs.since_last),
          phases(inputs.devices.size(), Phase::waiting),
          done(inputs.devices.size(), 0),
          total(inputs.devices.size(), 0) {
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

void DownloadRun::log(std::string text, Tone tone) { post(LogLine{std::move(text), tone}); }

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

TerminalClock DownloadRun::read_clock(HikvisionClient& client, std::size_t index,
                                      RunState& state) {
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
        if (auto line = clock_difference_line(inputs_.devices[index].name,
                                              *clock.now_utc - computer)) {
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
                                                      std::size_t& searched,
                                                      RecordStream& stream, std::size_t source) {
    const Device& device = inputs_.devices[index];
    HikvisionClient client(device, inputs_.timeout);
    // Stop reaches every exchange, the clock's too: a run of many slow
    // terminals ends at once, not after each one's answer.
    client.session.should_stop = [this] { return stopping(); };
    const TerminalClock clock = read_clock(client, index, state);
    const ZoneRules* zone = clock.zone ? &*clock.zone : nullptr;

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
        // length holds a page and the stream's share of memory.
        client.fetch_events_paged(
            zone ? zone_time(zone_epoch(inputs_.start_at, zone), zone) : inputs_.start_at,
            zone ? zone_time(zone_epoch(inputs_.end_at, zone, true), zone) : inputs_.end_at,
            inputs_.page_size,
            [&](std::vector<EventRecord>&& page) {
                searched += page.size();
                for (const EventRecord& record : page) stream.add(source, record);
            },
            progress, [this, &cut_short] { return cut_short = stopping(); },
            [this, &device](const RetryNotice& retry) {
                log(retry_line(device.name, retry), Tone::error);
            });
        return {};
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
    try {
        records = search_terminal(index, state, since, cut_short, announced, searched, stream,
                                  source);
    } catch (const HttpError& error) {
        log("  ✗ " + device.name + ": " + error.what(), Tone::error);
        std::lock_guard lock(state.mutex);
        state.fail(index, ReadFailure::network, short_reason(error.kind), error.kind);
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
        log("  ✗ " + device.name + ": ข้อมูลจากเครื่องผิดปกติ — " + error.what(), Tone::error);
        std::lock_guard lock(state.mutex);
        state.fail(index, ReadFailure::data, "ข้อมูลจากเครื่องผิดปกติ");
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
        log("  ⚠ " + device.name + ": " + incomplete, Tone::error);
    else if (!cut_short)
        log("  ได้ " + std::to_string(read) + " รายการจาก " + device.name);

    {
        std::lock_guard lock(state.mutex);
        TerminalOutcome& terminal = state.outcome.terminals[index];
        terminal.read = read;
        terminal.state = cut_short ? TerminalState::stopped : TerminalState::read;
        if (!cut_short) terminal.incomplete = incomplete;
    }
    const bool nothing_new = since && records.empty() && incomplete.empty();
    deliver(index, state, stream, std::move(records), incomplete,
            since ? since->point.since : inputs_.start_at,
            since ? since->events_before : std::optional<std::int64_t>(), nothing_new);
    if (nothing_new) {
        std::lock_guard lock(state.mutex);
        TerminalOutcome& terminal = state.outcome.terminals[index];
        terminal.state = TerminalState::nothing_new;
        terminal.nothing_new = "ไม่มีรายการใหม่ตั้งแต่ " + since_text(since->point);
        log("  " + terminal.nothing_new + " (" + device.name + ")");
    }
}

void DownloadRun::deliver(std::size_t index, RunState& state, RecordStream& stream,
                          std::vector<EventRecord> records,
                          const std::string& incomplete, const DateTime& file_start,
                          std::optional<std::int64_t> events_before, bool nothing_new) {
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
    const FileSubject subject{device.name, device.host, file_start, inputs_.end_at,
                              device.name};
    const FileOutcome file = state.files.write(*state.formatter, stream, subject, incomplete);
    std::string stale;
    if (file.state != FileState::whole) stale = state.files.stale_name(*state.formatter, subject);
    const LogLine line = file_line(file, state.parallel);
    log(line.text, line.tone);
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
    if (held == 0 || stopping()) {
        // No file: an earlier run's merged file of the same name stays as it was.
        if (!incomplete.empty() || stopping())
            if (auto stale = state.files.stale_name(*state.formatter, subject); !stale.empty())
                state.outcome.stale_files.push_back(stale);
        return;
    }
    // In list order, whatever order the terminals finished in: each
    // terminal is a source of the stream, merged in the list's order.
    FileOutcome file = state.files.write(*state.formatter, *state.merged, subject, incomplete);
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
    if (!hold_settings(outcome)) {
        outcome.terminals.clear();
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
            state->merged = std::make_unique<RecordStream>(*state->formatter, inputs_.folder,
                                                           count, state->sizes);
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
        in_list_order(outcome);
        outcome.stopped = stopping();
        outcome.marks = state->book.take_marks();
        if (run_lock_ && !outcome.marks.empty()) save_run_marks(outcome);
        run_lock_.reset();
        post(std::move(outcome));
    } catch (...) {}
}

void DownloadRun::save_run_marks(RunOutcome& outcome) {
    const std::string what = "บันทึกตำแหน่งล่าสุดในไฟล์ตั้งค่าไม่สำเร็จ";
    try {
        if (save_marks(inputs_.settings_path, outcome.marks) == 0) return;  // nothing moved
        outcome.marks_state = MarksState::saved;
        log("บันทึกตำแหน่งล่าสุดของ " + std::to_string(outcome.marks.size()) +
            " เครื่องในไฟล์ตั้งค่าแล้ว");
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
    log("  ✗ " + outcome.marks_reason, Tone::error);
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
                run->run();
            },
            WORKER_STACK_BYTES);
    } catch (...) {
        alive->store(false);
        throw;
    }
}

}  // namespace marendo
