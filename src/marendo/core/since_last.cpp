/*
 * Reads from one terminal the events numbered after its last exported one and works out how far
 * its bookkeeping may move. read_since_last gets a starting point from since_point, compares event
 * counts to choose how far back to search, fetches, drops what was sent before, judges whether
 * events are missing and only then cuts at the end day. SinceLastBook turns records into marks
 * through mark_of, and for a merged file holds them until that file is written. apply_marks puts
 * marks into the device list.
 */
#include "marendo/core/since_last.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "marendo/base/text.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace marendo {

// Zero is refused like unreadable text, because a last serial of 0 in the bookkeeping means there
// is no exported event to continue from.
std::optional<std::int64_t> serial_number(std::string_view text) {
    const std::optional<std::int64_t> value = all_digits_value(text, 1, 18);
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

SincePoint since_point(const Device& device, const DateTime& today, std::int64_t last_days) {
    SincePoint point;
    const std::optional<DateTime> last = parse_isapi_time(device.last_event_time);
    // Both halves of the mark are needed. A serial number whose time cannot be parsed gives no
    // place to start, so the default range is read, with after_serial left at 0 and nothing
    // dropped.
    if (device.last_serial_no > 0 && last) {
        point.exported = true;
        point.after_serial = device.last_serial_no;
        point.since = *last;
        point.since.microsecond = 0;
        return point;
    }
    point.since = add_days(today, -static_cast<int>(last_days));
    return point;
}

std::string since_text(const SincePoint& point) {
    return timestamp_text(point.since);
}

// Both ends are inclusive, hence the -1: the usual start itself belongs to the search. For a mark
// at 1000000000 the search starts at 999992800 and the count covers 997314400 to 999992799.
std::pair<std::int64_t, std::int64_t> counted_range(std::int64_t last_utc) {
    const std::int64_t end = last_utc - SINCE_LAST_MARGIN_SECONDS;
    return {end - std::int64_t{SINCE_LAST_COUNTED_DAYS} * 86400, end - 1};
}

SinceLastReading read_since_last(const Device& device, const ZoneRules* zone, std::int64_t now_utc,
                                 std::optional<std::int64_t> terminal_now_utc,
                                 std::int64_t last_days, const SinceLastTerminal& terminal,
                                 const std::optional<DateTime>& until) {
    SinceLastReading reading;
    reading.point = since_point(device, zone_time(now_utc, zone), last_days);
    // The later clock sets the end, so a terminal running ahead of the computer is still read past
    // its own now.
    const std::int64_t latest = std::max(now_utc, terminal_now_utc.value_or(now_utc));
    reading.end_at = zone_time(latest + std::int64_t{SINCE_LAST_AHEAD_DAYS} * 86400, zone);

    std::optional<std::int64_t> last_utc;
    std::optional<std::int64_t> counted;
    std::int64_t grown = 0;
    std::int64_t start = 0;
    if (!reading.point.exported) {
        start = zone_epoch(reading.point.since, zone);
    } else {
        last_utc = zone_epoch(reading.point.since, zone);
        const auto [from, to] = counted_range(*last_utc);
        counted = terminal.count(zone_time(from, zone), zone_time(to, zone));
        const std::int64_t stored = device.events_before_last;
        // More events there than when the mark was set: something new was
        // stamped before the usual start. Not knowing is treated the same.
        reading.looked_back = !counted || stored < 0 || *counted > stored;
        // Stays 0 when either count is unknown: the run looks back, but has no number from which
        // to claim a loss.
        if (counted && stored >= 0 && *counted > stored) grown = *counted - stored;
        // With the last event at 12:00 on the 10th the search starts at 10:00 that day, or at
        // 10:00 on the 9th when looking back.
        start = *last_utc - SINCE_LAST_MARGIN_SECONDS -
                (reading.looked_back ? SINCE_LAST_LOOKBACK_SECONDS : 0);
    }
    reading.start_at = zone_time(start, zone);
    reading.records =
        drop_exported(terminal.fetch(reading.start_at, reading.end_at), reading.point.after_serial);

    if (last_utc) {
        const std::int64_t usual_start = *last_utc - SINCE_LAST_MARGIN_SECONDS;
        const std::int64_t earliest = usual_start - SINCE_LAST_LOOKBACK_SECONDS;
        std::int64_t found_earlier = 0;
        for (const EventRecord& record : reading.records)
            if (record.timestamp && zone_epoch(*record.timestamp, zone) < usual_start)
                ++found_earlier;
        // With 40 stored, 43 counted and one new record found before the usual start, grown is 3
        // and two events lie further back than the search went.
        if (grown > found_earlier) {
            reading.missing = "มีรายการใหม่อีก " + std::to_string(grown - found_earlier) +
                              " รายการที่ลงเวลาก่อน " + timestamp_text(zone_time(earliest, zone)) +
                              " (นาฬิกาของเครื่องถูกตั้งย้อนหลังเกิน 24 ชั่วโมง) ซึ่งไม่ได้ดึงมา — "
                              "ดึงข้อมูลช่วงวันที่นั้นเพิ่มด้วยตนเอง";
        } else if (terminal_now_utc && *terminal_now_utc < earliest) {
            // The count shows no loss here, but a clock this far back stamps its next events
            // before the searched day.
            reading.missing = "นาฬิกาของเครื่องอยู่ก่อนรายการที่ส่งออกล่าสุด (" + since_text(reading.point) +
                              ") เกิน 24 ชั่วโมง รายการที่ลงเวลาก่อน " +
                              timestamp_text(zone_time(earliest, zone)) +
                              " จะไม่ถูกดึงมา — ตรวจสอบนาฬิกาของเครื่อง";
        }
    }
    // Cut only now: what was found earlier than the usual start is judged on
    // the whole search.
    std::vector<EventRecord> held;
    if (until) {
        UpTo split = up_to(std::move(reading.records), *until, zone);
        reading.records = std::move(split.delivered);
        held = std::move(split.held);
    }
    if (!reading.missing.empty()) return reading;  // the mark stays, and so does its count

    // The count that goes with a mark stands for events already exported:
    // held ones stamped in its days are left out of it, so the next run sees
    // them as new there and looks back for them.
    const auto exported_count = [&](std::int64_t from, std::int64_t to,
                                    std::optional<std::int64_t> count) {
        if (!count) return count;
        for (const EventRecord& record : held)
            if (record.timestamp) {
                const std::int64_t at = zone_epoch(*record.timestamp, zone);
                if (at >= from && at <= to) --*count;
            }
        // With 40 counted and two held among them, 38 is kept; the next run counts 40 again, sees
        // 2 as new and looks back. The floor of 0 keeps the result apart from -1, which means
        // unknown.
        return std::optional<std::int64_t>(std::max<std::int64_t>(*count, 0));
    };
    const std::optional<ExportMark> mark = mark_of(device, reading.records);
    if (mark && mark->serial_no > device.last_serial_no) {
        if (const std::optional<DateTime> time = parse_isapi_time(mark->event_time)) {
            // The counted days hang on the mark's own time, so a moved mark needs a fresh count;
            // the one taken before the search belongs to the old mark.
            const auto [from, to] = counted_range(zone_epoch(*time, zone));
            reading.events_before = exported_count(
                from, to, terminal.count(zone_time(from, zone), zone_time(to, zone)));
        }
    } else if (!mark) {
        // The mark stands, so the earlier count still fits its days and is reused without asking
        // the terminal again. For a terminal never exported it is none.
        reading.events_before = last_utc ? exported_count(counted_range(*last_utc).first,
                                                          counted_range(*last_utc).second, counted)
                                         : counted;
    }
    return reading;
}

std::vector<EventRecord> drop_exported(std::vector<EventRecord> records,
                                       std::int64_t after_serial) {
    if (after_serial <= 0) return records;
    std::vector<EventRecord> kept;
    kept.reserve(records.size());
    for (EventRecord& record : records) {
        const std::optional<std::int64_t> serial = serial_number(record.serial_no);
        if (!serial || *serial > after_serial) kept.push_back(std::move(record));
    }
    return kept;
}

UpTo up_to(std::vector<EventRecord> records, const DateTime& until, const ZoneRules* zone) {
    // The last second of the end day belongs to it, in a repeated hour too.
    const std::int64_t end = zone_epoch(until, zone, true);
    const auto after_end = [&](const EventRecord& record) {
        return record.timestamp && zone_epoch(*record.timestamp, zone) > end;
    };
    std::optional<std::int64_t> first_after;
    // The lowest number stamped after the end may stand anywhere in the list, so it is found
    // before any record is sorted.
    for (const EventRecord& record : records) {
        const std::optional<std::int64_t> serial = serial_number(record.serial_no);
        if (serial && after_end(record) && (!first_after || *serial < *first_after))
            first_after = serial;
    }
    UpTo split;
    split.delivered.reserve(records.size());
    for (EventRecord& record : records) {
        const std::optional<std::int64_t> serial = serial_number(record.serial_no);
        // If 11 is the lowest number stamped after the end, 10 is delivered while 11 and 12 are
        // held, even when a clock set back gave 12 an earlier time. Delivering 12 would move the
        // mark past 11, and the next run would drop 11 as already exported.
        const bool delivered = serial ? !first_after || *serial < *first_after : !after_end(record);
        (delivered ? split.delivered : split.held).push_back(std::move(record));
    }
    return split;
}

std::optional<ExportMark> mark_of(const Device& device, const std::vector<EventRecord>& records,
                                  std::optional<std::int64_t> events_before) {
    std::optional<ExportMark> mark;
    for (const EventRecord& record : records) {
        const std::optional<std::int64_t> serial = serial_number(record.serial_no);
        // Records need not come in rising order; of equal numbers the first one gives the time.
        if (!serial || (mark && *serial <= mark->serial_no)) continue;
        mark = ExportMark{device.host, device.port, *serial, record.time_raw};
    }
    if (!mark && events_before && device.last_serial_no > 0)
        mark = ExportMark{device.host, device.port, device.last_serial_no, device.last_event_time};
    if (mark) mark->events_before = events_before.value_or(-1);
    return mark;
}

int apply_marks(std::vector<Device>& devices, const std::vector<ExportMark>& marks) {
    int moved = 0;
    for (Device& device : devices) {
        for (const ExportMark& mark : marks) {
            if (device.host != mark.host || device.port != mark.port) continue;
            if (mark.from_ledger) {
                if (mark.serial_no == device.last_serial_no &&
                    mark.event_time == device.last_event_time)
                    continue;
                device.last_serial_no = mark.serial_no;
                device.last_event_time = mark.event_time;
                // A count kept from the old point would be compared over the wrong days. Unknown
                // makes the next run search the extra day.
                device.events_before_last = -1;
                ++moved;
            } else if (mark.serial_no > device.last_serial_no) {
                device.last_serial_no = mark.serial_no;
                device.last_event_time = mark.event_time;
                device.events_before_last = mark.events_before;
                ++moved;
            } else if (mark.serial_no == device.last_serial_no && mark.events_before >= 0 &&
                       mark.events_before != device.events_before_last) {
                // Same event, other count: only a known count gets here, so -1 never wipes out a
                // stored one.
                device.events_before_last = mark.events_before;
                ++moved;
            }
        }
    }
    return moved;
}

// These marks leave from_ledger false, so apply_marks takes a stored one only where its number is
// higher, or equal with a different known count.
void keep_furthest_marks(std::vector<Device>& devices, const std::vector<Device>& stored) {
    std::vector<ExportMark> marks;
    for (const Device& device : stored)
        if (device.last_serial_no > 0)
            marks.push_back({device.host, device.port, device.last_serial_no,
                             device.last_event_time, device.events_before_last});
    apply_marks(devices, marks);
}

void SinceLastBook::written(const Device& device, const std::vector<EventRecord>& records,
                            std::optional<std::int64_t> events_before) {
    if (!active_) return;
    // Counts at once, as the file is already whole. Without new records this may be the device's
    // present mark with a fresh count.
    if (auto mark = mark_of(device, records, events_before)) marks_.push_back(std::move(*mark));
}

void SinceLastBook::read(const Device& device, const std::vector<EventRecord>& records,
                         bool complete, std::optional<std::int64_t> events_before) {
    if (!active_) return;
    // One incomplete terminal holds back the marks of the whole merged file, since nothing sets
    // this true again.
    if (!complete) merged_whole_ = false;
    if (auto mark = mark_of(device, records, events_before)) pending_.push_back(std::move(*mark));
}

void SinceLastBook::merged_written() {
    if (!merged_whole_) return;
    for (ExportMark& mark : pending_) marks_.push_back(std::move(mark));
    // Emptied so that a second call does not add the moved-from marks again.
    pending_.clear();
}

}  // namespace marendo
