#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace isapi_sim {

using Json = nlohmann::ordered_json;

// Seconds since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, unsigned m, unsigned d);

// The terminal's zone: a fixed offset, or (with --time-zone) the POSIX TZ
// rules this process's C library was given, summer time included.
struct Zone {
    int fixed_min = 7 * 60;
    std::string posix;  // empty: the fixed offset
    int offset_min_at(std::int64_t utc) const;
    // The moment of a wall-clock time given as seconds since 1970 read as if
    // UTC; in a repeated or skipped hour whatever the C library picks, as a
    // terminal would.
    std::int64_t to_utc(std::int64_t local_seconds) const;
    // The zone as the terminal shows it in System/time ("CST-7:00:00").
    std::string tz_text() const;
};

// "YYYY-MM-DDTHH:MM:SS" with optional fraction and optional Z / +HH:MM /
// +HHMM / +HH. Without an offset the time is read in `zone`.
// Gives the UTC seconds, or nothing when the text is not such a time.
std::optional<std::int64_t> parse_time(const std::string& text, const Zone& zone);

// Writes UTC seconds as the zone's wall time, "+07:00" style, or without
// the offset.
std::string format_time(std::int64_t utc, const Zone& zone, bool with_offset = true);

// "+07:00", "-03:30", "Z"; nothing when the text is no offset.
std::optional<int> parse_offset(const std::string& text);

struct Person {
    std::string name;
    std::string employee_no;
    std::string card_no;  // empty: no card
};

struct Event {
    std::int64_t utc = 0;
    int major = 5;
    int minor = 0;
    int person = -1;  // index into people; -1 for door events
    int door = 1;
    int reader = 1;
    int attendance = 0;  // index into kAttendance; 0 = none
    std::uint32_t serial = 0;
    int loaded = -1;  // index into the loaded items, -1 when generated
};

struct GenerateOptions {
    std::uint64_t seed = 1;
    int people = 40;
    int days = 7;
    std::int64_t first_day = 0;  // days since epoch, terminal local date
    int per_day = 40;
    long long total = -1;                // exact number of events when >= 0
    bool basic_items = false;            // no attendanceStatus / pictureURL
    std::int64_t not_after = INT64_MAX;  // events later than this (UTC) are dropped
};

struct Page {
    std::vector<const Event*> events;
    std::size_t total = 0;
    bool more = false;
};

class EventStore {
public:
    EventStore(Zone zone, bool with_offsets)
        : zone_(std::move(zone)), with_offsets_(with_offsets) {}

    void generate(const GenerateOptions& options);
    // Array of items, or an object holding AcsEvent.InfoList. Throws on bad input.
    void load(const std::string& path);

    // Events with utc in [start, end] (inclusive), major/minor 0 = any,
    // from `position` on, at most `limit` of them.
    Page search(std::int64_t start, std::int64_t end, int major, int minor, std::size_t position,
                std::size_t limit);

    // The terminal's event counter starts again after the moment `at`: the
    // events held up to then are cleared (unless `keep`), and those stamped
    // after it are numbered from 1 in time order.
    void restart_counter(std::int64_t at, bool keep);

    Json item(const Event& e) const;
    // Event number `k` of an endless made-up series at time `utc`: passes of
    // the generated people in turn (door events when there are none), serial
    // numbers rising with `k`.
    Event synthetic(std::uint64_t k, std::int64_t utc) const;
    std::size_t size() const { return events_.size(); }
    // The earliest event's time, when there is one.
    std::optional<std::int64_t> first_time() const;
    const Zone& zone() const { return zone_; }

private:
    const std::vector<std::uint32_t>& index_for(int major, int minor);

    Zone zone_;
    bool with_offsets_ = true;
    bool basic_items_ = false;
    std::vector<Person> people_;
    std::vector<Event> events_;        // sorted by utc, then serial
    std::vector<std::int64_t> times_;  // utc of events_, for binary search
    std::vector<Json> loaded_;
    std::mutex index_mutex_;
    std::map<std::pair<int, int>, std::vector<std::uint32_t>> indexes_;
};

}  // namespace isapi_sim
