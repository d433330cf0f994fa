/*
 * Keeps a time-ordered list of access events, made from a seed or loaded from JSON, and answers
 * paged searches over it. Times are held as UTC seconds and turned to or from local text through
 * Zone. Generating, loading and restarting the counter each rebuild the events, a parallel list of
 * their times and the cached filter indexes, which must stay in step because the indexes hold
 * positions in the event list. Those three take no lock and a page holds pointers into the list,
 * so run them only when no search is active and no page is in use. A page's events become JSON
 * through item().
 */
#include "events.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace isapi_sim {

namespace {

// Generated people combine these two lists by index, so adding or removing a name changes the
// people that a given seed produces.
const char* const kFirstNames[] = {
    "สมชาย",  "สมหญิง",  "วิชัย",    "สุดารัตน์", "ประเสริฐ", "กาญจนา", "อนุชา",     "พรทิพย์",
    "ธนากร",  "วันเพ็ญ",  "ณัฐพล",   "จิราพร",  "สุรศักดิ์",   "นภัสสร",  "เกียรติศักดิ์", "ปิยะนุช",
    "ชัยวัฒน์",  "รัตนา",   "พิชิต",    "อรุณี",    "ศุภชัย",    "มาลัย",   "ธีรวัฒน์",    "สุภาพร",
    "อภิชาติ",  "ศิริพร",   "กิตติพงษ์", "ดวงใจ",  "ปรีชา",    "เพ็ญศรี",  "วรวุฒิ",     "ลำดวน",
    "จักรพันธ์", "ทิพวรรณ", "บุญมี",    "อัญชลี",   "ไพโรจน์",  "ขวัญใจ",  "สมศักดิ์",    "นงลักษณ์",
};
const char* const kLastNames[] = {
    "ใจดี",     "รักไทย",  "ศรีสุข",   "แก้วมณี",  "ทองคำ",   "บุญเรือง", "สุขสวัสดิ์",    "วงศ์ใหญ่",
    "พึ่งบุญ",    "มีสุข",    "เจริญผล", "ศรีวงศ์",  "นาคสวัสดิ์", "แสงทอง", "กิจเจริญ",    "อินทร์แก้ว",
    "ปัญญาดี",   "ชัยมงคล", "สายทอง", "พรหมมา", "จันทร์เพ็ญ", "ทองดี",   "บุญประเสริฐ", "สมบูรณ์",
    "เพชรรัตน์", "วัฒนากุล", "ศักดิ์สิทธิ์", "รุ่งเรือง", "มั่นคง",    "ธนสาร",
};

// attendanceStatus values, index 0 = not sent
const char* const kAttendance[] = {"",        "checkIn",    "checkOut",   "breakOut",
                                   "breakIn", "overtimeIn", "overtimeOut"};

// One part of the day in which people pass the door. attendance is an index into kAttendance, and
// both ends of the window can be drawn.
struct Slot {
    int attendance;
    int from_s, to_s;  // window in seconds after local midnight
    // Share relative to the sum of all weights, which generate() adds up itself, so the rows
    // needn't sum to 100.
    int weight;
};
const Slot kSlots[] = {
    {1, 7 * 3600, 9 * 3600, 34},
    {3, 11 * 3600 + 45 * 60, 12 * 3600 + 30 * 60, 14},
    {4, 12 * 3600 + 40 * 60, 13 * 3600 + 20 * 60, 14},
    {2, 16 * 3600 + 30 * 60, 18 * 3600 + 30 * 60, 30},
    {5, 18 * 3600 + 30 * 60, 19 * 3600, 4},
    {6, 20 * 3600, 22 * 3600, 4},
};

// Rounds towards minus infinity where C++ division rounds towards zero. One second before 1970 is
// -1, and -1 / 86400 must give day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Turns days since 1970-01-01 into a date, the inverse of days_from_civil. Years are counted from
// 1 March, so the leap day comes last, in eras of 400 years or 146097 days. Day 0 becomes 719468,
// which is era 4 and day 135080 of it, then year 369 and day 306, giving 1970-01-01.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    y = static_cast<int>(yy + (m <= 2));
}

// On failure out is left as it was, so callers must test the result before using it. The length
// check comes first and keeps the scan inside the string.
bool digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    const char* const first = s.data() + pos;
    // Exactly n digits: from_chars alone would also take a sign or stop early.
    if (!std::all_of(first, first + n, [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::from_chars(first, first + n, out);
    return true;
}

// Accepts numbers and numeric text. A missing, null or unreadable value gives 0, which can't be
// told from a real 0; fractions are cut off.
int json_int(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_number()) return static_cast<int>(it->get<double>());
    if (it->is_string()) {
        try {
            return std::stoi(it->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

// Days since 1970-01-01 for a date, negative before it. The month formula counts from March: for
// 1970-01-01 the year becomes 1969, the day of that year 306, and the result 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Minutes east of UTC from "Z", "+07", "+0700" or "+07:00". "+07:00" gives 420 and "-0330" gives
// -210. Text after the minutes makes it fail, so nothing trailing is silently ignored.
std::optional<int> parse_offset(const std::string& t) {
    if (t == "Z" || t == "z") return 0;
    if (t.empty() || (t[0] != '+' && t[0] != '-')) return std::nullopt;
    int hh = 0, mm = 0;
    if (!digits(t, 1, 2, hh)) return std::nullopt;
    std::size_t p = 3;
    if (p < t.size() && t[p] == ':') ++p;
    if (p < t.size()) {
        if (!digits(t, p, 2, mm) || p + 2 != t.size()) return std::nullopt;
    }
    if (hh > 23 || mm > 59) return std::nullopt;
    const int total = hh * 60 + mm;
    return t[0] == '-' ? -total : total;
}

// With a posix rule the offset depends on the moment, because of summer time. localtime_r reads
// the process's time zone and not the posix text, so the two must agree.
int Zone::offset_min_at(std::int64_t utc) const {
    if (posix.empty()) return fixed_min;
    const auto moment = static_cast<std::time_t>(utc);
    std::tm local{};
    localtime_r(&moment, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

std::int64_t Zone::to_utc(std::int64_t local_seconds) const {
    if (posix.empty()) return local_seconds - static_cast<std::int64_t>(fixed_min) * 60;
    // Rounding down keeps secs within 0 to 86399 for moments before 1970 too.
    const std::int64_t days = floor_div(local_seconds, 86400);
    const std::int64_t secs = local_seconds - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::tm wall{};
    wall.tm_year = y - 1900;
    wall.tm_mon = static_cast<int>(m) - 1;
    wall.tm_mday = static_cast<int>(d);
    wall.tm_hour = static_cast<int>(secs / 3600);
    wall.tm_min = static_cast<int>(secs / 60 % 60);
    wall.tm_sec = static_cast<int>(secs % 60);
    // -1 lets mktime work out whether summer time applies on that date; 0 would shift summer times
    // by the difference.
    wall.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&wall));
}

std::string Zone::tz_text() const {
    if (!posix.empty()) return posix;
    // POSIX counts west of UTC as positive.
    const int west = -fixed_min;
    const int magnitude = west < 0 ? -west : west;
    char buf[32];
    std::snprintf(buf, sizeof buf, "CST%s%d:%02d:00", west < 0 ? "-" : "+", magnitude / 60,
                  magnitude % 60);
    return buf;
}

// Reads "2024-05-01T08:00:00", with a space allowed for the T, an optional fraction and an
// optional offset. Gives UTC seconds, or nothing when any part doesn't fit.
std::optional<std::int64_t> parse_time(const std::string& raw, const Zone& zone) {
    std::string t = raw;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
    int y, mo, d, h, mi, s;
    // The length test stands before the first separator is read, so the fixed positions up to 18
    // exist.
    if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) ||
        t[7] != '-' || !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != ' ') ||
        !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' ||
        !digits(t, 17, 2, s))
        return std::nullopt;
    // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t p = 19;
    if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
        ++p;
        // Fraction digits are checked but dropped, as events are kept in whole seconds.
        const std::size_t start = p;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
        if (p == start) return std::nullopt;
    }
    const std::int64_t local =
        days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
        mi * 60 + s;
    if (p >= t.size()) return zone.to_utc(local);
    // An offset in the text wins over the zone: 08:00:00+07:00 is 01:00:00 UTC whatever the zone
    // is.
    auto off = parse_offset(t.substr(p));
    if (!off) return std::nullopt;
    return local - static_cast<std::int64_t>(*off) * 60;
}

std::string format_time(std::int64_t utc, const Zone& zone, bool with_offset) {
    const int offset_min = zone.offset_min_at(utc);
    const std::int64_t local = utc + static_cast<std::int64_t>(offset_min) * 60;
    const std::int64_t days = floor_div(local, 86400);
    const std::int64_t secs = local - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    const int off = offset_min < 0 ? -offset_min : offset_min;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", y, m, d,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60), offset_min < 0 ? '-' : '+', off / 60, off % 60);
    // Date and time take 19 characters with a four-digit year, so ending the text there removes
    // just the offset.
    if (!with_offset) buf[19] = '\0';
    return buf;
}

void EventStore::generate(const GenerateOptions& o) {
    basic_items_ = o.basic_items;
    // The engine's sequence is fixed by the standard, but the distributions are left to the
    // library, so a seed repeats its data only with the same standard library. Each draw moves the
    // sequence on, so adding, removing or reordering one changes everything generated after it.
    std::mt19937_64 rng(o.seed);
    auto uniform = [&rng](int lo, int hi) {  // inclusive
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };

    people_.clear();
    const int nfirst = static_cast<int>(std::size(kFirstNames));
    const int nlast = static_cast<int>(std::size(kLastNames));
    const int first_shift = uniform(0, nfirst - 1);
    const int last_shift = uniform(0, nlast - 1);
    const int employee_base = 100001 + uniform(0, 40) * 10;
    for (int i = 0; i < o.people; ++i) {
        Person p;
        // Stepping by 7 through 30 last names visits all of them before repeating, as 7 and 30
        // share no factor. First names repeat after 40 people, and from there the number added
        // below keeps full names distinct.
        p.name = std::string(kFirstNames[(i + first_shift) % nfirst]) + " " +
                 kLastNames[(i * 7 + last_shift) % nlast];
        if (i >= nfirst) p.name += " " + std::to_string(i / nfirst + 1);
        p.employee_no = std::to_string(employee_base + i);
        if (uniform(0, 9) < 8) {  // most staff carry a card; numbers keep their zeros
            char card[16];
            std::snprintf(card, sizeof card, "%010d", uniform(100000, 99999999));
            p.card_no = card;
        }
        people_.push_back(std::move(p));
    }

    int slot_total = 0;
    for (const auto& s : kSlots) slot_total += s.weight;

    events_.clear();
    const int days = std::max(1, o.days);
    if (o.total >= 0) events_.reserve(static_cast<std::size_t>(o.total));
    for (int day = 0; day < days; ++day) {
        long long count = o.per_day;
        // Spreads a fixed total evenly and gives the remainder to the first days: 10 events over 3
        // days become 4, 3 and 3. A negative total means per_day applies.
        if (o.total >= 0) count = o.total / days + (day < o.total % days ? 1 : 0);
        // Worked out for each day rather than by adding 86400, so a change to or from summer time
        // keeps later midnights right.
        const std::int64_t midnight_utc = zone_.to_utc((o.first_day + day) * 86400);
        long long made = 0;
        while (made < count) {
            Event e;
            // About 8 in 100 rounds make a door pair, and only while two places are left, so the
            // lock event isn't cut off. With nobody on the list door events are all there is, and
            // an odd count then ends on an unlock.
            if (people_.empty() || (count - made >= 2 && uniform(0, 99) < 8)) {
                // door held open by the exit button: unlocked, then locked again
                const int t = uniform(6 * 3600, 21 * 3600);
                e.utc = midnight_utc + t;
                e.minor = 21;
                e.reader = 0;
                events_.push_back(e);
                ++made;
                if (made < count) {
                    e.utc += uniform(4, 30);
                    e.minor = 22;
                    events_.push_back(e);
                    ++made;
                }
                continue;
            }
            // Weighted choice: a pick of 40 is past the first weight of 34, leaving 6, which is
            // below 14 and selects the second row.
            int pick = uniform(0, slot_total - 1);
            const Slot* slot = &kSlots[0];
            for (const auto& s : kSlots) {
                if (pick < s.weight) {
                    slot = &s;
                    break;
                }
                pick -= s.weight;
            }
            e.person = uniform(0, static_cast<int>(people_.size()) - 1);
            e.utc = midnight_utc + uniform(slot->from_s, slot->to_s);
            e.attendance = slot->attendance;
            const int how = uniform(0, 99);
            // Rolls 0 to 14 are card, 15 to 44 fingerprint and the rest face. Someone without a
            // card who rolls under 15 falls through to fingerprint.
            if (how < 15 && !people_[static_cast<std::size_t>(e.person)].card_no.empty())
                e.minor = 1;  // card
            else if (how < 45)
                e.minor = 38;  // fingerprint
            else
                e.minor = 75;  // face
            events_.push_back(e);
            ++made;
        }
    }
    // The searches need time order. Stable sorting keeps events of the same second in the order
    // they were made, so the serials below repeat from run to run.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.utc < b.utc; });
    while (!events_.empty() && events_.back().utc > o.not_after) events_.pop_back();
    // Numbered after sorting and after the cut at not_after, so serials rise with time and have no
    // gaps. Seed 40007 starts at 1007.
    std::uint32_t serial = 1000 + static_cast<std::uint32_t>(o.seed % 40000);
    times_.clear();
    times_.reserve(events_.size());
    for (auto& e : events_) {
        e.serial = serial++;
        times_.push_back(e.utc);
    }
    indexes_.clear();
}

// Accepts a bare array, an object with InfoList, or one with InfoList inside AcsEvent. Throws
// runtime_error for a wrong shape or an unreadable time, and the parser's own exception for bad
// JSON.
void EventStore::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    Json doc = Json::parse(ss.str());  // throws with the parser's reason
    // Points into doc rather than copying the list, so doc must outlive the loop below.
    const Json* list = &doc;
    if (doc.is_object()) {
        const Json& block = doc.contains("AcsEvent") ? doc["AcsEvent"] : doc;
        if (!block.is_object() || !block.contains("InfoList"))
            throw std::runtime_error("expected an array of items or AcsEvent.InfoList");
        list = &block["InfoList"];
    }
    if (!list->is_array()) throw std::runtime_error("InfoList is not an array");
    loaded_.clear();
    events_.clear();
    people_.clear();
    for (const auto& item : *list) {
        if (!item.is_object()) throw std::runtime_error("an item is not an object");
        auto it = item.find("time");
        if (it == item.end() || !it->is_string())
            throw std::runtime_error("an item has no \"time\" text");
        auto utc = parse_time(it->get<std::string>(), zone_);
        if (!utc) throw std::runtime_error("unreadable time: " + it->get<std::string>());
        Event e;
        e.utc = *utc;
        e.major = json_int(item, "major");
        e.minor = json_int(item, "minor");
        e.serial = static_cast<std::uint32_t>(json_int(item, "serialNo"));
        // The position in loaded_, which is never sorted, so the link to the original item
        // survives the sorting of events_.
        e.loaded = static_cast<int>(loaded_.size());
        loaded_.push_back(item);
        events_.push_back(e);
    }
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.utc < b.utc; });
    times_.clear();
    for (const auto& e : events_) times_.push_back(e.utc);
    indexes_.clear();
}

// Acts as if the device's serial counter began again after the moment at. With events at 10, 20
// and 30 and at = 20, the one at 30 gets serial 1; the first two keep their old serials, or go
// when keep is false.
void EventStore::restart_counter(std::int64_t at, bool keep) {
    std::vector<Event> held;
    held.reserve(events_.size());
    std::uint32_t next = 1;
    for (Event e : events_) {
        if (e.utc <= at) {
            if (keep) held.push_back(e);
            continue;
        }
        e.serial = next++;
        // item() returns a loaded event's JSON as it stands, so the new serial must be written
        // there too.
        if (e.loaded >= 0) loaded_[static_cast<std::size_t>(e.loaded)]["serialNo"] = e.serial;
        held.push_back(e);
    }
    events_ = std::move(held);
    times_.clear();
    for (const auto& e : events_) times_.push_back(e.utc);
    indexes_.clear();
}

// Positions of the events matching a filter, where 0 matches any value, built once per pair of
// codes. The reference stays usable after the lock is released because a map doesn't move its
// entries when others are added; clearing indexes_ ends it.
const std::vector<std::uint32_t>& EventStore::index_for(int major, int minor) {
    std::lock_guard lock(index_mutex_);
    auto key = std::make_pair(major, minor);
    auto it = indexes_.find(key);
    if (it != indexes_.end()) return it->second;
    std::vector<std::uint32_t> idx;
    for (std::uint32_t i = 0; i < events_.size(); ++i) {
        const Event& e = events_[i];
        if ((major == 0 || e.major == major) && (minor == 0 || e.minor == minor)) idx.push_back(i);
    }
    return indexes_.emplace(key, std::move(idx)).first->second;
}

// Both start and end are included. The index lists positions in rising order, so the times behind
// it never fall and two binary searches find the range.
Page EventStore::search(std::int64_t start, std::int64_t end, int major, int minor,
                        std::size_t position, std::size_t limit) {
    Page page;
    if (end < start) return page;
    const auto& idx = index_for(major, minor);
    auto lo = std::lower_bound(idx.begin(), idx.end(), start,
                               [this](std::uint32_t i, std::int64_t t) { return times_[i] < t; });
    auto hi = std::upper_bound(lo, idx.end(), end,
                               [this](std::int64_t t, std::uint32_t i) { return t < times_[i]; });
    page.total = static_cast<std::size_t>(hi - lo);
    // A position past the end still reports the total, with no events and more left false.
    if (position >= page.total) return page;
    // With 25 matches, position 20 and limit 10, n is 5 and more is false.
    const std::size_t n = std::min(limit, page.total - position);
    for (std::size_t k = 0; k < n; ++k) page.events.push_back(&events_[lo[position + k]]);
    page.more = position + n < page.total;
    return page;
}

// Makes an event from k and the people alone and doesn't store it, so the same k gives the same
// event until the people change.
Event EventStore::synthetic(std::uint64_t k, std::int64_t utc) const {
    Event e;
    e.utc = utc;
    e.serial = static_cast<std::uint32_t>(1000 + k);
    if (people_.empty()) {
        e.minor = k % 2 == 0 ? 21 : 22;
        e.reader = 0;
        return e;
    }
    e.person = static_cast<int>(k % people_.size());
    // Leaves out index 0 of kAttendance: k = 7 gives 7 % 6 + 1 = 2, a check-out.
    e.attendance = static_cast<int>(k % (std::size(kAttendance) - 1)) + 1;
    const bool card = !people_[static_cast<std::size_t>(e.person)].card_no.empty();
    // Cycles through face, fingerprint and card, with fingerprint taking the card's turn for
    // people who have none.
    e.minor = k % 3 == 0 ? 75 : (k % 3 == 1 || !card ? 38 : 1);
    return e;
}

std::optional<std::int64_t> EventStore::first_time() const {
    if (times_.empty()) return std::nullopt;
    return times_.front();
}

// Loaded events come back as they were read, untouched by the offset and basic-item settings.
// Generated ones are built field by field, and the door branch must return before people_ is
// indexed with a negative number.
Json EventStore::item(const Event& e) const {
    if (e.loaded >= 0) return loaded_[static_cast<std::size_t>(e.loaded)];
    Json j;
    j["major"] = e.major;
    j["minor"] = e.minor;
    j["time"] = format_time(e.utc, zone_, with_offsets_);
    if (e.person < 0) {
        // door events carry no person
        j["doorNo"] = e.door;
        j["type"] = 0;
        j["serialNo"] = e.serial;
        j["currentVerifyMode"] = "invalid";
        j["mask"] = "unknown";
        return j;
    }
    const Person& p = people_[static_cast<std::size_t>(e.person)];
    if (e.minor == 1) {
        j["cardNo"] = p.card_no;
        j["cardType"] = 1;
    }
    j["name"] = p.name;
    j["cardReaderNo"] = e.reader;
    j["doorNo"] = e.door;
    j["employeeNoString"] = p.employee_no;
    j["type"] = 0;
    j["serialNo"] = e.serial;
    j["userType"] = "normal";
    j["currentVerifyMode"] = "cardOrFaceOrFp";
    if (!basic_items_) {
        if (e.attendance > 0) j["attendanceStatus"] = kAttendance[e.attendance];
        j["statusValue"] = 0;
        if (e.minor == 75) {
            char url[160];
            std::string t = format_time(e.utc, zone_);
            // Cuts the pieces out of the local time text by position: 5 is the month, 8 the day,
            // 11 the hour, 14 the minute and 17 the second. For 2024-05-01T08:09:10 and serial
            // 1007 the path ends in 202405_00/01_080910_1007_0.jpeg.
            std::snprintf(
                url, sizeof url,
                "http://192.168.1.64/LOCALS/pic/acsLinkCap/%.4s%.2s_00/%.2s_%.2s%.2s%.2s_%u_0.jpeg",
                t.c_str(), t.c_str() + 5, t.c_str() + 8, t.c_str() + 11, t.c_str() + 14,
                t.c_str() + 17, e.serial);
            j["pictureURL"] = url;
        }
        j["mask"] = "no";
    }
    return j;
}

}  // namespace isapi_sim
