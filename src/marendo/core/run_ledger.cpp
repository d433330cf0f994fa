#include "marendo/core/run_ledger.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "marendo/core/since_last.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace marendo {

namespace {

constexpr std::int64_t kDay = 86400;

// What tells two readings of one event apart from two events (as the
// ledger's identity does).
using Identity = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t, std::string>;

Identity identity(const LedgerEvent& event) {
    return {event.serial_no, event.time_raw, event.major, event.minor, event.employee_no};
}

// The reading's records and what it knows of them, kept together.
class Gathered final {
public:
    Gathered(Ledger& ledger, UnitId unit, const LedgerTerminal& terminal, NewEvents& out)
        : ledger_(ledger), unit_(unit), terminal_(terminal), out_(out) {}

    // Keeps the events of `batch` that are neither in the ledger nor already
    // kept; how many it kept.
    std::int64_t keep(std::vector<EventRecord>& batch) {
        std::vector<LedgerEvent> events;
        events.reserve(batch.size());
        for (const EventRecord& record : batch)
            events.push_back(ledger_event(unit_, record, terminal_.moment(record).value_or(0)));
        const std::vector<bool> exported = ledger_.exported(events);
        std::int64_t kept = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (exported[i] || !seen_.insert(identity(events[i])).second) continue;
            keys_.insert(events[i].time_key);
            out_.records.push_back(std::move(batch[i]));
            out_.events.push_back(std::move(events[i]));
            ++kept;
        }
        batch.clear();
        return kept;
    }

    // This run's events stamped in the range: not in the ledger yet.
    std::int64_t count(std::int64_t from, std::int64_t to) const {
        return static_cast<std::int64_t>(
            std::distance(keys_.lower_bound(from), keys_.upper_bound(to)));
    }

private:
    Ledger& ledger_;
    UnitId unit_;
    const LedgerTerminal& terminal_;
    NewEvents& out_;
    std::set<Identity> seen_;
    std::multiset<std::int64_t> keys_;
};

// Where the unit's history begins: its earliest exported event, just after
// its seed (what the seed covers is not in the ledger's counts), or for a
// unit without either where this reading starts.
std::int64_t history_floor(Ledger& ledger, UnitId unit, std::int64_t from, std::int64_t far) {
    std::optional<std::int64_t> floor;
    if (const auto extent = ledger.exported_extent(unit, EARLIEST_TERMINAL_TIME, far))
        floor = extent->first;
    if (const auto seed = ledger.seed_point(unit))
        floor = floor ? std::min(*floor, seed->time_key + 1) : seed->time_key + 1;
    return std::max(floor.value_or(from), EARLIEST_TERMINAL_TIME + 1);
}

}  // namespace

std::string replacement_line(const std::string& name, const std::string& host, std::int64_t port,
                             const std::string& serial, const std::string& old_serial) {
    return "  ⚠ " + name + ": เครื่องที่ " + host + ":" + std::to_string(port) +
           " เปลี่ยนเป็นหมายเลขเครื่อง " + serial + " (เดิม " + old_serial + ")";
}

void read_new_events(Ledger& ledger, const NewEventsRequest& request,
                     const LedgerTerminal& terminal, NewEvents& out) {
    const std::int64_t latest = std::max(request.now, request.terminal_now.value_or(request.now));
    const std::int64_t far = request.until ? *request.until : latest + GAP_SEARCH_AHEAD_DAYS * kDay;
    const std::int64_t not_after = request.now + NEWEST_POINT_ALLOWANCE_SECONDS;
    Gathered gathered(ledger, request.unit, terminal, out);

    // Where new starts: after the unit's last export; for a unit that took
    // an entry's place, after that entry's last; after the last range
    // exported by date; else the default range.
    std::int64_t from = request.default_from;
    bool margin = false;
    if (const auto point = ledger.newest_point(request.unit, not_after)) {
        from = point->time_key;
        margin = true;
        out.exported_before = true;
        out.since_line = "  ตั้งแต่ " + terminal.wall_text(from) + " (" + request.name + ")";
    } else if (const auto before = request.replaced
                                       ? ledger.newest_point(*request.replaced, not_after)
                                       : std::nullopt) {
        from = before->time_key;
        out.exported_before = true;
        out.since_line = "  ตั้งแต่ " + terminal.wall_text(from) + " (" + request.name +
                         ": เครื่องใหม่ ต่อจากรายการล่าสุดของเครื่องเดิม)";
    } else if (const auto range = ledger.last_range(request.unit)) {
        if (const auto end = terminal.wall_moment(range->range_end)) from = *end + 1;
        out.exported_before = true;
        out.since_line = "  ตั้งแต่ " + terminal.wall_text(from) + " (" + request.name +
                         ": ต่อจากช่วงวันที่ที่ดึงไว้ " + range->range_start + " ถึง " + range->range_end +
                         ")";
    } else {
        out.since_line = "  ตั้งแต่ " + terminal.wall_text(from) + " (" + request.name +
                         ": ยังไม่มีประวัติการส่งออกของเครื่องนี้ ใช้ช่วงเริ่มต้น)";
    }
    out.since = from;
    if (request.until) {
        // "  ตั้งแต่ {from} ถึง {until} (…)"
        const std::string until = " ถึง " + terminal.wall_text(*request.until);
        out.since_line.insert(out.since_line.find(" (" + request.name), until);
    }
    if (terminal.said) terminal.said(out.since_line);

    // The floor is set once, when the unit is first read since-last: what
    // its terminal held stamped before then is counted, not read.
    std::optional<UnitFloor> floor = ledger.floor(request.unit);
    const bool counted_now = !floor;
    if (!floor) {
        UnitFloor made;
        made.time_key = history_floor(ledger, request.unit, from, far);
        const TerminalCount before = terminal.count(EARLIEST_TERMINAL_TIME, made.time_key - 1);
        ++out.counts;
        made.count = before.count;
        made.first = before.first;
        ledger.set_floor(request.unit, made, request.now);
        floor = ledger.floor(request.unit);
        if (!floor) floor = made;
    }

    // The usual search: after the last exported event, with room for
    // events that share its second or came in just before.
    std::vector<EventRecord> batch;
    const std::int64_t start = margin ? from - LEDGER_SEARCH_MARGIN_SECONDS : from;
    const std::int64_t end =
        request.until ? *request.until : latest + std::int64_t{SINCE_LAST_AHEAD_DAYS} * kDay;
    try {
        out.capped = terminal.fetch(start, end, request.max_events, batch);
    } catch (...) {
        gathered.keep(batch);
        throw;
    }
    gathered.keep(batch);
    if (terminal.stopping()) return;
    if (out.capped) {
        out.warnings.push_back(request.name + ": อ่านครบจำนวนสูงสุดต่อครั้ง " +
                               std::to_string(request.max_events) +
                               " รายการแล้ว ยังมีรายการใหม่เหลืออยู่ — จะดึงต่อในครั้งถัดไป");
        out.whole = true;
        return;
    }

    // Everything else the terminal holds that the ledger does not: counts
    // compared, narrowed down, and only those ranges read.
    const std::size_t usual = out.records.size();
    GapSearch search;
    search.from = floor->time_key;
    search.to = far;
    search.terminal_count = [&](std::int64_t a, std::int64_t b) {
        ++out.counts;
        return terminal.count(a, b);
    };
    search.ledger_count = [&](std::int64_t a, std::int64_t b) {
        return ledger.count_exported(request.unit, a, b) + gathered.count(a, b);
    };
    search.ledger_extent = [&](std::int64_t a, std::int64_t b) {
        auto extent = ledger.exported_extent(request.unit, a, b);
        return extent;
    };
    std::vector<GapRange> ranges = find_gaps(search).ranges;

    // Before the floor: the terminal's count against the one taken then.
    // More now, or one stamped before its log began then, is new.
    if (!counted_now && floor->time_key > EARLIEST_TERMINAL_TIME + 1) {
        const std::int64_t last = floor->time_key - 1;
        const TerminalCount before = terminal.count(EARLIEST_TERMINAL_TIME, last);
        ++out.counts;
        const std::int64_t exported =
            ledger.count_exported(request.unit, EARLIEST_TERMINAL_TIME, last);
        const bool earlier = before.first && (!floor->first || *before.first < *floor->first);
        if (earlier || before.count > floor->count + exported) {
            GapSearch early = search;
            early.from = EARLIEST_TERMINAL_TIME;
            early.to = floor->first ? *floor->first - 1 : last;
            early.max_requests = 20;
            for (GapRange& range : find_gaps(early).ranges) ranges.push_back(range);
        }
    }

    for (const GapRange& range : ranges) {
        if (terminal.stopping()) return;
        try {
            terminal.fetch(range.from, range.to, 0, batch);
        } catch (...) {
            gathered.keep(batch);
            throw;
        }
        gathered.keep(batch);
    }
    if (terminal.stopping()) return;
    out.whole = true;

    if (out.records.size() > usual) {
        std::int64_t first = out.events[usual].time_key, last = first;
        for (std::size_t i = usual; i < out.events.size(); ++i) {
            first = std::min(first, out.events[i].time_key);
            last = std::max(last, out.events[i].time_key);
        }
        out.warnings.push_back(request.name + ": พบรายการที่ยังไม่เคยส่งออก " +
                               std::to_string(out.records.size() - usual) + " รายการ ลงเวลา " +
                               terminal.wall_text(first) + " ถึง " + terminal.wall_text(last) +
                               " (ตัวนับของเครื่องเริ่มใหม่หรือนาฬิกาเคยผิด) — ส่งออกในครั้งนี้แล้ว");
    }
}

bool seed_from_bookkeeping(Ledger& ledger, UnitId unit, const Device& device,
                           const SightingChange& change, std::int64_t time_key, std::int64_t now) {
    if (device.last_serial_no <= 0 || change.replaced_at_address || change.replaced_at_entry)
        return false;
    // Only before the unit's first since-last reading by the ledger (its
    // floor): afterwards the ledger decides, whatever the members say. An
    // export by date recorded meanwhile does not stand in for it.
    if (ledger.seed_point(unit) || ledger.floor(unit)) return false;
    ledger.seed(unit, ExportPoint{device.last_serial_no, device.last_event_time, time_key}, now);
    return true;
}

void FileRows::stage(const std::filesystem::path& target, const std::filesystem::path& written) {
    if (staged_) settle(false);
    staged_ = ledger_.stage_written_file(run_, target, written, events_);
}

FileHooks FileRows::hooks() {
    FileHooks hooks;
    hooks.before_place = [this](const std::filesystem::path& temporary,
                                const std::filesystem::path& target) { stage(target, temporary); };
    return hooks;
}

std::string FileRows::settle(bool placed) {
    if (!staged_) return {};
    const FileId file = *staged_;
    staged_.reset();
    try {
        if (placed)
            ledger_.commit_file(file);
        else
            ledger_.drop_file(file);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

std::optional<std::size_t> UnitClaims::claim(UnitId unit, std::size_t index) {
    std::lock_guard lock(mutex_);
    const auto [it, first] = first_.emplace(unit, index);
    if (first || it->second == index) return std::nullopt;
    return it->second;
}

}  // namespace marendo
