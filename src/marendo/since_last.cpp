/*
 * Works out what a since-last run must search and how far it got. since_last_window makes a window
 * from a terminal's bookkeeping, SinceLastBook hands it out and filters the records read, and
 * mark_of reduces records to the highest serial number. Marks reach marks_ directly through
 * written, or wait in pending_ until merged_written. apply_marks then moves the devices forward.
 */
#include "marendo/since_last.hpp"

#include <utility>

#include "marendo/isapi_text.hpp"

namespace marendo {

namespace {

// Seconds since 1970 UTC of a time with an offset; a time without one is the
// machine's local wall-clock time.
std::int64_t epoch_seconds(const DateTime& moment) {
    // The moment's own offset wins, then the machine's, then 0. Subtracting it gives UTC: 07:00 at
    // +07:00 becomes 00:00.
    const int offset = moment.utc_offset_seconds.value_or(local_utc_offset(moment).value_or(0));
    return days_from_civil(moment.year, moment.month, moment.day) * 86400 + moment.hour * 3600 +
           moment.minute * 60 + moment.second - offset;
}

// Dropping the offset makes epoch_seconds read the fields as local wall-clock time.
DateTime whole_seconds(DateTime moment) {
    moment.microsecond = 0;
    moment.utc_offset_seconds.reset();
    return moment;
}

}  // namespace

std::optional<std::int64_t> serial_number(std::string_view text) {
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop below cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0) return std::nullopt;
    return value;
}

TerminalWindow since_last_window(const Device& device, const DateTime& now,
                                 std::int64_t last_days) {
    TerminalWindow window;
    const std::optional<DateTime> last = parse_isapi_time(device.last_event_time);
    // Both the serial number and a readable time are needed. Without either, after_serial stays 0
    // and drop_exported passes everything through.
    if (device.last_serial_no <= 0 || !last) {
        window.start_at = add_days(now, -static_cast<int>(last_days));
        window.end_at = add_days(now, 0);
        window.end_at.hour = 23;
        window.end_at.minute = 59;
        window.end_at.second = 59;
        return window;
    }
    // With a last event at 10:00:00 and now at 12:00:00, the search runs from 09:40:00 to
    // 12:20:00. Events met again in the overlap are removed by after_serial, not by time.
    window.start_at = local_wall_time(epoch_seconds(*last) - SINCE_LAST_MARGIN_SECONDS);
    window.end_at = local_wall_time(epoch_seconds(whole_seconds(now)) + SINCE_LAST_MARGIN_SECONDS);
    window.after_serial = device.last_serial_no;
    return window;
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

std::optional<ExportMark> mark_of(const Device& device, const std::vector<EventRecord>& records) {
    std::optional<ExportMark> mark;
    for (const EventRecord& record : records) {
        const std::optional<std::int64_t> serial = serial_number(record.serial_no);
        // Compares numbers rather than relying on record order; of equal serial numbers the first
        // record supplies the time.
        if (!serial || (mark && *serial <= mark->serial_no)) continue;
        mark = ExportMark{device.host, device.port, *serial, record.time_raw};
    }
    return mark;
}

int apply_marks(std::vector<Device>& devices, const std::vector<ExportMark>& marks) {
    int moved = 0;
    for (Device& device : devices) {
        for (const ExportMark& mark : marks) {
            if (device.host != mark.host || device.port != mark.port) continue;
            // Checked against the current value, so the order of marks does not matter: from 5,
            // marks 20 and 10 end at 20. Serial number and time move together, since the next
            // window uses both.
            if (mark.serial_no <= device.last_serial_no) continue;
            device.last_serial_no = mark.serial_no;
            device.last_event_time = mark.event_time;
            ++moved;
        }
    }
    return moved;
}

// Turns the stored devices into marks so that apply_marks enforces the forward-only rule here too.
void keep_furthest_marks(std::vector<Device>& devices, const std::vector<Device>& stored) {
    std::vector<ExportMark> marks;
    for (const Device& device : stored)
        if (device.last_serial_no > 0)
            marks.push_back(
                {device.host, device.port, device.last_serial_no, device.last_event_time});
    apply_marks(devices, marks);
}

TerminalWindow SinceLastBook::window(std::size_t index, const DateTime& start_at,
                                     const DateTime& end_at) const {
    if (index < windows_.size()) return windows_[index];
    return TerminalWindow{start_at, end_at, 0};
}

std::vector<EventRecord> SinceLastBook::new_records(std::size_t index,
                                                    std::vector<EventRecord> records) const {
    if (index >= windows_.size()) return records;
    return drop_exported(std::move(records), windows_[index].after_serial);
}

void SinceLastBook::written(const Device& device, const std::vector<EventRecord>& records) {
    if (windows_.empty()) return;
    if (auto mark = mark_of(device, records)) marks_.push_back(std::move(*mark));
}

void SinceLastBook::read(const Device& device, const std::vector<EventRecord>& records,
                         bool complete) {
    if (windows_.empty()) return;
    // The mark is still queued below, but the cleared flag keeps merged_written from releasing
    // any. Nothing sets the flag back, so a book serves one run.
    if (!complete) merged_whole_ = false;
    if (auto mark = mark_of(device, records)) pending_.push_back(std::move(*mark));
}

void SinceLastBook::merged_written() {
    if (!merged_whole_) return;
    for (ExportMark& mark : pending_) marks_.push_back(std::move(mark));
    pending_.clear();
}

}  // namespace marendo
