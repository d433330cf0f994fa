/*
 * Turns event records into the text of an output file and its file name, as the templates and
 * options of FormatSettings ask. build_text filters and sorts record indices, renders header and
 * footer, then fills one reused RecordTable for each remaining record and renders the compiled
 * line template straight into the output. LineRenderer does that line step for one record at a
 * time and leaves filtering, order and numbering to its caller. The previews run made-up records
 * through build_text itself. Rendering errors leave as FormatError with a Thai prefix that tells
 * which template failed.
 */
#include "marendo/text_output/formatter.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "marendo/text_output/date_pattern.hpp"
#include "marendo/text_output/template.hpp"
#include "marendo/base/text.hpp"

namespace marendo {

// The names here must be keys that RecordTable creates, and text names must also be known to
// fields_read_by. A row may list several tokens in its first part.
const HelpTable PLACEHOLDER_HELP = {
    {"{no}", "ลำดับที่ (ใส่ความกว้างได้ เช่น {no:05d} → 00001)"},
    {"{device}", "ชื่อเครื่องที่ตั้งไว้"},
    {"{ip}", "IP ของเครื่อง"},
    {"{id}", "รหัสพนักงาน (Employee No.)"},
    {"{name}", "ชื่อพนักงานในเครื่อง"},
    {"{card}", "หมายเลขบัตร"},
    {"{date}", "วันที่ ตามรูปแบบวันที่ที่ตั้งไว้"},
    {"{time}", "เวลา ตามรูปแบบเวลาที่ตั้งไว้"},
    {"{datetime}", "วันที่+เวลา ตามรูปแบบที่ตั้งไว้"},
    {"{year} {month} {day}", "ปี / เดือน / วัน (2 หรือ 4 หลัก)"},
    {"{hour} {minute} {second}", "ชั่วโมง / นาที / วินาที"},
    {"{door}", "หมายเลขประตู"},
    {"{reader}", "หมายเลขหัวอ่าน"},
    {"{major} {minor}", "รหัส Event หลัก / ย่อย"},
    {"{event}", "ชื่อ Event"},
    {"{verify}", "วิธียืนยันตัวตน (card / face / fp)"},
    {"{status}", "สถานะเข้า-ออก (IN / OUT) ถ้าเครื่องรองรับ"},
    {"{tab}", "อักขระ Tab"},
};

// build_text sets {count} and {now} itself; the other names must come from the caller's context.
const HelpTable HEADER_HELP = {
    {"{device}", "ชื่อเครื่อง"}, {"{ip}", "IP ของเครื่อง"},    {"{start}", "วันที่เริ่มดึง"},
    {"{end}", "วันที่สิ้นสุด"},    {"{count}", "จำนวนรายการ"}, {"{now}", "วันเวลาที่สร้างไฟล์"},
};

// Each entry is a label and its line template. In the fixed-width one "<13" only pads, while
// "<20.20" pads and cuts.
const HelpTable PRESETS = {
    {"มาตรฐาน (คั่นด้วย Tab)", "{id}{tab}{date} {time}{tab}{device}"},
    {"รหัส + วันเวลา", "{id},{date} {time}"},
    {"CSV เต็มรูปแบบ", "{no},\"{id}\",\"{name}\",\"{date}\",\"{time}\",\"{device}\",\"{event}\""},
    // The employee number's column holds a 13-digit citizen id, common as an
    // employee number; it is never cut.
    {"ความกว้างคงที่", "{id:<13}{date} {time}  {device:<20.20}"},
    {"เฉพาะรหัสและเวลา", "{id} {datetime}"},
};

// The codes are the spellings encode_text looks for after folding case and "_"; encoding_hint
// shows the descriptions.
const HelpTable ENCODINGS = {
    {"utf-8-sig", "UTF-8 (มี BOM) — เปิดใน Excel ภาษาไทยไม่เพี้ยน"},
    {"utf-8", "UTF-8 (ไม่มี BOM)"},
    {"cp874", "TIS-620 / Windows-874 — โปรแกรมเงินเดือนรุ่นเก่า"},
    {"cp1252", "Windows-1252 (ภาษาอังกฤษ)"},
    {"ascii", "ASCII"},
};

namespace {

// Put before the renderer's own message, so the user sees which of the templates is wrong.
const char* const LINE_MESSAGE = "รูปแบบบรรทัดไม่ถูกต้อง: ";
const char* const BLOCK_MESSAGE = "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ";
const char* const FILENAME_MESSAGE = "รูปแบบชื่อไฟล์ไม่ถูกต้อง: ";

// Whether `text` is empty or white space only.
bool all_space(std::string_view text) {
    return trim_white_space(text).empty();
}

// ---------------------------------------------------------------------------
// The record table, kept between records so its nodes and texts are reused.

// The names a line template may read. A name is read only where "{" is
// directly followed by it (nested fields included), so a scan for that finds
// every name in use, and perhaps a few more, which costs nothing but time.
enum Field : std::uint32_t {
    F_DEVICE = 1u << 0,
    F_IP = 1u << 1,
    F_ID = 1u << 2,
    F_NAME = 1u << 3,
    F_CARD = 1u << 4,
    F_DATE = 1u << 5,
    F_TIME = 1u << 6,
    F_DATETIME = 1u << 7,
    // One bit stands for month, day, hour, minute and second, because fill_table writes the five
    // together.
    F_TWO_DIGIT = 1u << 8,
    F_DOOR = 1u << 9,
    F_READER = 1u << 10,
    F_EVENT = 1u << 11,
    F_VERIFY = 1u << 12,
    F_STATUS = 1u << 13,
    F_RAW_TIME = 1u << 14,
    // For callers that hand out the whole table, as fields() does, and so need every slot filled.
    F_ALL = 0xFFFFFFFFu,
};

// Returns the bits of the slots a template needs, so that fill_table can leave out the rest.
// "{id}{date} {time}" gives 4 + 32 + 64 = 100. The names no, year, major and minor have no bit
// because fill_table writes them for every record, and tab has none because it is constant. A new
// text slot needs an entry here, or its value would stay empty in rendered lines.
std::uint32_t fields_read_by(std::string_view tmpl) {
    static const std::pair<std::string_view, std::uint32_t> names[] = {
        {"device", F_DEVICE},
        {"ip", F_IP},
        {"id", F_ID},
        {"name", F_NAME},
        {"card", F_CARD},
        {"date", F_DATE},
        {"time", F_TIME},
        {"datetime", F_DATETIME},
        {"month", F_TWO_DIGIT},
        {"day", F_TWO_DIGIT},
        {"hour", F_TWO_DIGIT},
        {"minute", F_TWO_DIGIT},
        {"second", F_TWO_DIGIT},
        {"door", F_DOOR},
        {"reader", F_READER},
        {"event", F_EVENT},
        {"verify", F_VERIFY},
        {"status", F_STATUS},
        {"raw_time", F_RAW_TIME},
    };
    std::uint32_t used = 0;
    // The search goes on one character after the brace, not after the name, so the inner field of
    // "{name:<{id}}" is found too. In "{{id}}" the first brace yields an empty name and the second
    // yields id, one of the harmless extra finds.
    for (std::size_t open = tmpl.find('{'); open != std::string_view::npos;
         open = tmpl.find('{', open + 1)) {
        const std::size_t begin = open + 1;
        // These characters can end a name. Without one of them find_first_of gives npos, which the
        // minimum turns into the end of the template.
        const std::size_t end = std::min(tmpl.find_first_of(":!}.[{", begin), tmpl.size());
        const std::string_view name = tmpl.substr(begin, end - begin);
        for (const auto& [known, bit] : names) {
            if (name == known) {
                used |= bit;
            }
        }
    }
    return used;
}

// A value table together with direct pointers to its values, so that filling a record needs no
// lookup by name. The pointers hold only while the entries stay in the table and keep their type;
// erasing an entry or assigning a number to a text entry would leave a pointer to a dead value.
struct RecordTable {
    ValueTable table;
    std::int64_t *no, *year, *major, *minor;
    std::string *device, *ip, *id, *name, *card, *date, *time, *datetime, *month, *day, *hour,
        *minute, *second, *door, *reader, *event, *verify, *status, *tab, *raw_time;

    RecordTable() {
        // The explicit int64 type picks the variant's alternative; std::get would throw if the
        // entry held another one.
        const auto number = [this](const char* key) {
            return &std::get<std::int64_t>(table.emplace(key, std::int64_t{0}).first->second);
        };
        const auto text = [this](const char* key) {
            return &std::get<std::string>(table.emplace(key, std::string()).first->second);
        };
        no = number("no");
        device = text("device");
        ip = text("ip");
        id = text("id");
        name = text("name");
        card = text("card");
        date = text("date");
        time = text("time");
        datetime = text("datetime");
        year = number("year");
        month = text("month");
        day = text("day");
        hour = text("hour");
        minute = text("minute");
        second = text("second");
        door = text("door");
        reader = text("reader");
        major = number("major");
        minor = number("minor");
        event = text("event");
        verify = text("verify");
        status = text("status");
        tab = text("tab");
        raw_time = text("raw_time");
        *tab = "\t";
    }
    // A copy would have its own table but pointers into the source's table.
    RecordTable(const RecordTable&) = delete;
    RecordTable& operator=(const RecordTable&) = delete;
};

// clear() empties the slot for append_zero_padded, which adds to what is there. 7 gives "07"; the
// width is a minimum, so 123 would stay "123".
void set_two(std::string& slot, int value) {
    slot.clear();
    append_zero_padded(slot, value, 2);
}

// A value without a label is shown as it came. The result may be the argument itself, so it must
// not be used after the argument is gone.
const std::string& attendance_label(const std::string& attendance) {
    for (const auto& [key, label] : ATTENDANCE_LABELS) {
        if (key == attendance) {
            return label;
        }
    }
    return attendance;
}

// Everything a run of records needs from the settings, read once per call.
struct Patterns {
    DatePattern date, time, datetime;
    bool buddhist = false;
};

// Compiling happens once for a run of records, which leaves only append_to for each line. A
// rejected pattern does not throw here, since DatePattern keeps it and writes its fallback.
Patterns read_patterns(const FormatSettings& settings) {
    Patterns p;
    p.buddhist = settings.buddhist_year;
    p.date = DatePattern::compile(settings.date_format, p.buddhist);
    p.time = DatePattern::compile(settings.time_format, p.buddhist);
    p.datetime = DatePattern::compile(settings.datetime_format, p.buddhist);
    return p;
}

// Remembers the last event name looked up: consecutive records mostly share one.
class EventNameCache {
public:
    EventNameCache(const RecordFormatter::EventNameMap& names, bool english)
        : names_(names), unknown_(english ? "Event " : "เหตุการณ์ ") {}

    // The result may refer to fallback_, which the next unknown event overwrites, so callers copy
    // it at once. The map must stay unchanged while the cache lives, because current_ may point
    // into it.
    const std::string& lookup(std::int64_t major, std::int64_t minor) {
        if (valid_ && major == major_ && minor == minor_) {
            return *current_;
        }
        // The key is "major-minor", for example "5-75". An int64 takes at most 20 characters with
        // its sign, so 20 + 1 + 20 = 41 fit in 48 and to_chars has no failure to check.
        char key[48];
        auto r = std::to_chars(key, key + 20, major);
        *r.ptr++ = '-';
        r = std::to_chars(r.ptr, key + sizeof key, minor);
        const std::string_view view(key, static_cast<std::size_t>(r.ptr - key));
        // The search takes a view, so a lookup builds no string.
        const auto found = names_.find(view);
        if (found != names_.end()) {
            current_ = &found->second;
        } else {
            // An event without a name still shows its codes, for example "Event 5-75" with English
            // names.
            fallback_.assign(unknown_).append(view);
            current_ = &fallback_;
        }
        major_ = major;
        minor_ = minor;
        valid_ = true;
        return *current_;
    }

private:
    const RecordFormatter::EventNameMap& names_;
    const char* unknown_;
    std::string fallback_;
    // Points into names_ or at fallback_; read only once valid_ is set.
    const std::string* current_ = nullptr;
    std::int64_t major_ = 0, minor_ = 0;
    bool valid_ = false;
};

// Writes one record into the slots of `t`. A slot whose bit is missing from `used` keeps the value
// of an earlier record, so `used` must come from the very template rendered next. The caller
// passes `moment` because it decides what stands in for a missing timestamp.
void fill_table(RecordTable& t, const EventRecord& record, std::int64_t index,
                const DateTime& moment, const Patterns& patterns, EventNameCache& names,
                std::uint32_t used = F_ALL) {
    *t.no = index;
    if (used & F_DEVICE) {
        t.device->assign(record.device_name);
    }
    if (used & F_IP) {
        t.ip->assign(record.device_host);
    }
    if (used & F_ID) {
        t.id->assign(record.employee_no);
    }
    if (used & F_NAME) {
        t.name->assign(record.person_name);
    }
    if (used & F_CARD) {
        t.card->assign(record.card_no);
    }
    if (used & F_DATE) {
        // append_to adds to the slot, so the previous record's date must go first; clear() keeps
        // the memory for reuse.
        t.date->clear();
        patterns.date.append_to(*t.date, moment);
    }
    if (used & F_TIME) {
        t.time->clear();
        patterns.time.append_to(*t.time, moment);
    }
    if (used & F_DATETIME) {
        t.datetime->clear();
        patterns.datetime.append_to(*t.datetime, moment);
    }
    *t.year = static_cast<std::int64_t>(moment.year) + (patterns.buddhist ? 543 : 0);
    // These slots are text so that a plain {month} gives "07"; the year is a number and is written
    // without padding.
    if (used & F_TWO_DIGIT) {
        set_two(*t.month, moment.month);
        set_two(*t.day, moment.day);
        set_two(*t.hour, moment.hour);
        set_two(*t.minute, moment.minute);
        set_two(*t.second, moment.second);
    }
    if (used & F_DOOR) {
        t.door->assign(record.door_no);
    }
    if (used & F_READER) {
        t.reader->assign(record.reader_no);
    }
    *t.major = record.major;
    *t.minor = record.minor;
    if (used & F_EVENT) {
        // Copied at once, since the reference from lookup may change at the next call.
        t.event->assign(names.lookup(record.major, record.minor));
    }
    if (used & F_VERIFY) {
        t.verify->assign(record.verify_mode);
    }
    if (used & F_STATUS) {
        t.status->assign(attendance_label(record.attendance));
    }
    if (used & F_RAW_TIME) {
        t.raw_time->assign(record.time_raw);
    }
}

// ---------------------------------------------------------------------------
// Sorting and filtering.

// The wall-clock reading as one number; the offset is disregarded.
std::uint64_t wall_clock_key(const DateTime& m) {
    // Clamps a value to its bit field, so that one out of range cannot spill into its neighbour:
    // six bits hold 0 to 63, and a negative value becomes 0.
    const auto field = [](int value, int bits) {
        return static_cast<std::uint64_t>(std::clamp(value, 0, (1 << bits) - 1));
    };
    // The fields go from most to least significant, so comparing two keys compares the two times.
    // The widths add up to 14 + 4 + 5 + 5 + 6 + 6 + 20 = 60 bits, which fit in 64, and 20 bits
    // hold up to 1,048,575, enough for 999,999 microseconds.
    std::uint64_t key = field(m.year, 14);
    key = (key << 4) | field(m.month, 4);
    key = (key << 5) | field(m.day, 5);
    key = (key << 5) | field(m.hour, 5);
    key = (key << 6) | field(m.minute, 6);
    key = (key << 6) | field(m.second, 6);
    key = (key << 20) | field(m.microsecond, 20);
    return key;
}

// Stable order on the wall-clock key. `order` holds rising record indices and
// `keys` their keys, position by position. Terminals send their events in time
// order, so the usual input is sorted already apart from records without a
// time, which all go first; only other input pays for a full sort.
void sort_wall_clock(std::vector<std::uint32_t>& order, std::vector<std::uint64_t>& keys) {
    if (std::is_sorted(keys.begin(), keys.end())) {
        return;  // rising indices and rising keys: already the stable order
    }
    // The key of a default DateTime marks a record without a time. build_text stores the same
    // value for such records, so the two must be derived alike.
    const std::uint64_t earliest = wall_clock_key(DateTime{});
    std::vector<std::uint32_t> first;
    std::vector<std::uint64_t> first_keys;
    std::size_t kept = 0;
    // Splits the two arrays in step. `kept` does not exceed `i`, so writing in place overwrites no
    // entry still to be read. With untimed records at 1 and 3 of five, `first` becomes 1, 3 and
    // the front of `order` becomes 0, 2, 4.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (keys[i] <= earliest) {
            first.push_back(order[i]);
            first_keys.push_back(keys[i]);
        } else {
            order[kept] = order[i];
            keys[kept] = keys[i];
            ++kept;
        }
    }
    const auto shift = static_cast<std::ptrdiff_t>(kept);
    // Source and destination overlap when the kept entries move to the end, so they must be moved
    // from the back. The gap left in front is exactly first.size() long; the example becomes 1, 3,
    // 0, 2, 4.
    std::move_backward(order.begin(), order.begin() + shift, order.end());
    std::move_backward(keys.begin(), keys.begin() + shift, keys.end());
    std::copy(first.begin(), first.end(), order.begin());
    std::copy(first_keys.begin(), first_keys.end(), keys.begin());

    // Sorts one stretch by key. Equal keys are ordered by record index, which makes the result
    // stable although std::sort is not.
    const auto full_sort = [&order, &keys](std::size_t begin, std::size_t end) {
        if (std::is_sorted(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                           keys.begin() + static_cast<std::ptrdiff_t>(end))) {
            return;
        }
        struct Entry {
            std::uint64_t key;
            std::uint32_t index;
        };
        std::vector<Entry> entries;
        entries.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            entries.push_back({keys[i], order[i]});
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.key < b.key || (a.key == b.key && a.index < b.index);
        });
        // Only `order` is written back. After a real sort `keys` no longer matches it position by
        // position, so a caller must not use the keys any more.
        for (std::size_t i = begin; i < end; ++i) {
            order[i] = entries[i - begin].index;
        }
    };
    // The stretches can be sorted apart because keys in the first are at most `earliest` and those
    // in the second are greater. The first is usually all equal keys and returns at the sortedness
    // check.
    full_sort(0, first.size());
    full_sort(first.size(), order.size());
}

}  // namespace

// The records of one or more lists read as one list, in order: a merged file
// is made from the terminals' lists as they are, without a copy of them all.
class RecordFormatter::RecordSpan {
public:
    // Keeps pointers to the lists, which must outlive the span and not change. Null and empty
    // lists are dropped, so the starts rise strictly and each belongs to a list with records.
    explicit RecordSpan(const std::vector<const std::vector<EventRecord>*>& parts) {
        std::size_t total = 0;
        for (const auto* part : parts) {
            if (part == nullptr || part->empty()) continue;
            parts_.push_back(part);
            starts_.push_back(total);
            total += part->size();
        }
        size_ = total;
    }
    std::size_t size() const { return size_; }
    const EventRecord& operator[](std::size_t index) const {
        // A single list needs no search.
        if (parts_.size() == 1) return (*parts_.front())[index];
        // upper_bound finds the first list that starts after `index`, so the one before it holds
        // the record. With lists of 3 and 4 records the starts are 0 and 3, and index 3 is entry 0
        // of the second list. `index` must be below size(); nothing checks it here.
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), index);
        const auto part = static_cast<std::size_t>(after - starts_.begin()) - 1;
        return (*parts_[part])[index - starts_[part]];
    }

private:
    std::vector<const std::vector<EventRecord>*> parts_;
    std::vector<std::size_t> starts_;
    std::size_t size_ = 0;
};

namespace {

// Keeps the first of records with equal (address, employee number, raw time).
class DuplicateFilter {
public:
    DuplicateFilter(const RecordFormatter::RecordSpan& records, std::size_t expected)
        : records_(records) {
        // The size is a power of two, so that a mask can replace the remainder, and at least twice
        // `expected`: 100 records get 256 slots. The probe in insert ends only at an empty slot or
        // an equal record, so no more than `expected` records may be inserted.
        std::size_t size = 16;
        while (size < expected * 2) {
            size *= 2;
        }
        slots_.assign(size, EMPTY);
        hashes_.assign(size, 0);
    }

    // True when the record is the first of its kind.
    bool insert(std::uint32_t index) {
        const EventRecord& record = records_[index];
        // The low bits of the hash choose the slot and the high 32 bits are kept beside it, which
        // spares most string comparisons between different records.
        const std::uint64_t hash = hash_of(record);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == EMPTY) {
                slots_[slot] = index;
                hashes_[slot] = static_cast<std::uint32_t>(hash >> 32);
                return true;
            }
            // Equal hash bits are only a hint; the three texts decide. The record already stored
            // stays, so the first in input order wins, whatever its timestamp.
            if (hashes_[slot] == static_cast<std::uint32_t>(hash >> 32)) {
                const EventRecord& other = records_[slots_[slot]];
                if (other.device_host == record.device_host &&
                    other.employee_no == record.employee_no && other.time_raw == record.time_raw) {
                    return false;
                }
            }
        }
    }

private:
    // Marks a free slot. It cannot be a record's index, because build_text refuses lists that
    // long.
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;

    static std::uint64_t hash_of(const EventRecord& r) {
        const std::hash<std::string_view> h;
        std::uint64_t value = h(r.device_host);
        // Multiplying before each XOR makes the order of the texts count, so swapped values do not
        // simply cancel out. The closing shifts and multiplication spread the bits, as insert uses
        // both the low and the high part.
        value = value * 0x9E3779B97F4A7C15ull ^ h(r.employee_no);
        value = value * 0x9E3779B97F4A7C15ull ^ h(r.time_raw);
        value ^= value >> 29;
        value *= 0xBF58476D1CE4E5B9ull;
        value ^= value >> 32;
        return value;
    }

    const RecordFormatter::RecordSpan& records_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> hashes_;
};

// Appends a rendered header or footer as lines, each followed by the line ending.
void append_block_lines(std::string& out, std::string_view block, std::string_view eol) {
    // An empty block writes nothing, not even a blank line. Otherwise "a\nb" becomes two lines,
    // and "a\n" becomes "a" and an empty line, because the text after the last line feed is a line
    // of its own.
    if (block.empty()) {
        return;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = block.find('\n', start);
        out.append(block.substr(
            start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        out.append(eol);
        if (feed == std::string_view::npos) {
            break;
        }
        start = feed + 1;
    }
}

// Only "crlf", in any letter case, selects CR LF; everything else, an empty setting included,
// gives a line feed. The views refer to literals and do not depend on the settings.
std::string_view line_ending_of(const FormatSettings& settings) {
    const std::string& e = settings.line_ending;
    const bool crlf = e.size() == 4 && (e[0] == 'c' || e[0] == 'C') &&
                      (e[1] == 'r' || e[1] == 'R') && (e[2] == 'l' || e[2] == 'L') &&
                      (e[3] == 'f' || e[3] == 'F');
    return crlf ? std::string_view("\r\n") : std::string_view("\n");
}

}  // namespace

// ---------------------------------------------------------------------------

RecordFormatter::RecordFormatter(const FormatSettings& settings, const EventNames& event_names,
                                 Clock clock)
    : settings_(&settings), clock_(std::move(clock)) {
    // The built-in names go in first so that the caller's names, added last, replace them in both
    // languages. The settings are kept by address here, so they must outlive a formatter made this
    // way.
    for (const auto& [key, name] : THAI_EVENT_NAMES) {
        thai_names_.insert_or_assign(key, name);
    }
    for (const auto& [key, name] : DEFAULT_EVENT_NAMES) {
        english_names_.insert_or_assign(key, name);
    }
    for (const auto& [key, name] : event_names) {
        thai_names_.insert_or_assign(key, name);
        english_names_.insert_or_assign(key, name);
    }
}

// Looked up at each call, so both maps are filled whatever the language.
const RecordFormatter::EventNameMap& RecordFormatter::event_names() const {
    return settings_->english_event_names ? english_names_ : thai_names_;
}

RecordFormatter::RecordFormatter(FormatSettings&& settings, const EventNames& event_names,
                                 Clock clock)
    : RecordFormatter(static_cast<const FormatSettings&>(settings), event_names, std::move(clock)) {
    // The delegated constructor left settings_ pointing at the argument, which may be a temporary.
    // The settings are moved to the heap and the pointer is set again; the address then stays the
    // same when the shared pointer is copied or moved.
    owned_settings_ = std::make_shared<const FormatSettings>(std::move(settings));
    settings_ = owned_settings_.get();
}

// An empty clock_ means the system's local time. Dropping the offset keeps it out of the written
// text.
DateTime RecordFormatter::now() const {
    DateTime moment = clock_ ? clock_() : now_local();
    moment.utc_offset_seconds.reset();  // local wall-clock time
    return moment;
}

std::string RecordFormatter::_strftime(const DateTime& moment, std::string_view pattern) const {
    return DatePattern::compile(pattern, settings_->buddhist_year).format(moment);
}

std::int64_t RecordFormatter::_year_value(const DateTime& moment) const {
    return static_cast<std::int64_t>(moment.year) + (settings_->buddhist_year ? 543 : 0);
}

// Compiles the patterns and builds a table for this one record, with all slots filled. That suits
// single lines; build_text and LineRenderer do this work once for many.
ValueTable RecordFormatter::fields(const EventRecord& record, std::int64_t index) const {
    const Patterns patterns = read_patterns(*settings_);
    EventNameCache names(event_names(), settings_->english_event_names);
    RecordTable table;
    const DateTime moment = record.timestamp ? *record.timestamp : now();
    fill_table(table, record, index, moment, patterns, names);
    // The member is moved out explicitly, as a return of a member would copy it. The slot pointers
    // of `table` are not used after this.
    return std::move(table.table);
}

// Reads the template anew at each call, inside the try, so a template that cannot be read gets the
// line prefix as well as one that fails on a value.
std::string RecordFormatter::render_line(const EventRecord& record, std::int64_t index) const {
    const ValueTable values = fields(record, index);
    try {
        return render_template(settings_->line_template, values);
    } catch (const FormatError& error) {
        throw FormatError(LINE_MESSAGE + std::string(error.what()));
    }
}

// A template of white space alone counts as no block, so it leaves no blank lines in the file.
std::string RecordFormatter::render_block(std::string_view tmpl, const ValueTable& context) const {
    if (all_space(tmpl)) {
        return {};
    }
    try {
        return render_template(tmpl, context);
    } catch (const FormatError& error) {
        throw FormatError(BLOCK_MESSAGE + std::string(error.what()));
    }
}

TextCounts& TextCounts::operator+=(const TextCounts& other) {
    read += other.read;
    written += other.written;
    skipped += other.skipped;
    duplicates += other.duplicates;
    cut += other.cut;
    id_too_long += other.id_too_long;
    // Runs over the two example lists, pairing this object's with the other's. The totals add up
    // in full, but examples are taken only up to MAX_EXAMPLES, so the earliest ones stay.
    for (auto [mine, theirs] : {std::pair{&cut_examples, &other.cut_examples},
                                std::pair{&id_examples, &other.id_examples}})
        for (const std::string& example : *theirs)
            if (mine->size() < MAX_EXAMPLES) mine->push_back(example);
    return *this;
}

namespace {

// The Thai line that names one cut value or overlong employee number.
std::string describe_note(const RenderNote& note, std::int64_t number) {
    // `number` is the position given to the line, the same value {no} shows, and not the record's
    // place in the input.
    std::string text = "รายการที่ " + std::to_string(number) + " ";
    if (note.kept_whole)
        return text + "รหัสพนักงาน \"" + note.value + "\" ยาวเกินช่อง " +
               std::to_string(note.room) + " ตัวอักษร (เขียนเต็ม ไม่ตัด)";
    return text + "{" + note.name + "} \"" + note.value + "\" ถูกตัดเหลือ \"" + note.written +
           "\" (" + std::to_string(note.room) + " ตัวอักษร)";
}

}  // namespace

// The key build_text sorts by, so lines ordered by it outside this class follow the same order. A
// record without a timestamp gets the key of DateTime{}.
std::uint64_t line_order_key(const EventRecord& record) {
    return wall_clock_key(record.timestamp ? *record.timestamp : DateTime{});
}

// Must stay the same test as the filter in build_text, so that both leave out the same records.
bool skipped_without_id(const FormatSettings& settings, const EventRecord& record) {
    return settings.skip_without_id && all_space(record.employee_no);
}

// Uses the context as given: unlike build_text it adds no {count} or {now}, so the caller must
// supply those the template reads.
std::string RecordFormatter::block_lines(std::string_view tmpl, const ValueTable& context) const {
    std::string out;
    append_block_lines(out, render_block(tmpl, context), line_ending_of(*settings_));
    return out;
}

// What LineRenderer keeps between lines: the compiled patterns and template, the set of needed
// slots and the reused table. `names` refers to a map inside the formatter, so the formatter must
// outlive the renderer.
struct RecordFormatter::LineRenderer::State {
    State(const RecordFormatter& formatter, const FormatSettings& settings)
        : patterns(read_patterns(settings)),
          line(CompiledTemplate::compile(settings.line_template)),
          used(fields_read_by(settings.line_template)),
          names(formatter.event_names(), settings.english_event_names),
          eol(line_ending_of(settings)) {
        // A too long employee number is written whole and noted with kept_whole, because a cut one
        // could name another person.
        notes.keep_whole = "id";
    }
    Patterns patterns;
    CompiledTemplate line;
    std::uint32_t used;
    EventNameCache names;
    std::string_view eol;
    RecordTable table;
    RenderNotes notes;
};

RecordFormatter::LineRenderer::LineRenderer(const RecordFormatter& formatter)
    : formatter_(formatter) {
    // Assigned rather than initialised: g++ 12 fails on the initialiser.
    written_ = formatter.now();
}

// Defined here, where State is a complete type, as deleting it through the unique_ptr requires.
RecordFormatter::LineRenderer::~LineRenderer() = default;

// Adds one line to `out` and its cut values to `tally`. The read, written, skipped and duplicate
// counts are left to the caller, as are filtering and the choice of `number`.
void RecordFormatter::LineRenderer::append(std::string& out, const EventRecord& record,
                                           std::int64_t number, TextCounts& tally) {
    // Compiled at the first line: a file without lines never reads the
    // line template, as build_text does not (nor does it name the line in a
    // failure to compile it).
    if (!state_) state_ = std::make_unique<State>(formatter_, *formatter_.settings_);
    State& s = *state_;
    const DateTime moment = record.timestamp ? *record.timestamp : formatter_.now();
    fill_table(s.table, record, number, moment, s.patterns, s.names, s.used);
    try {
        s.line.render_to(out, s.table.table, s.notes);
    } catch (const FormatError& error) {
        // The state outlives the failure, so notes left here would be counted for the next line.
        s.notes.notes.clear();
        throw FormatError(LINE_MESSAGE + std::string(error.what()));
    }
    out.append(s.eol);
    if (s.notes.notes.empty()) return;
    bool id_too_long = false;
    // `cut` counts cut values, `id_too_long` counts lines. A line with two cut names and the
    // overlong number written twice adds 2 to the first and 1 to the second.
    for (const RenderNote& note : s.notes.notes) {
        id_too_long = id_too_long || note.kept_whole;
        if (!note.kept_whole) ++tally.cut;
        auto& examples = note.kept_whole ? tally.id_examples : tally.cut_examples;
        if (examples.size() < TextCounts::MAX_EXAMPLES)
            examples.push_back(describe_note(note, number));
    }
    if (id_too_long) ++tally.id_too_long;
    s.notes.notes.clear();
}

std::string RecordFormatter::build_text(const std::vector<EventRecord>& records,
                                        const ValueTable& context, TextCounts* counts) const {
    // The span only points at `records`, which is enough because it ends with this call.
    return build_text(RecordSpan({&records}), context, counts);
}

std::string RecordFormatter::build_text(const std::vector<const std::vector<EventRecord>*>& parts,
                                        const ValueTable& context, TextCounts* counts) const {
    return build_text(RecordSpan(parts), context, counts);
}

// The other overloads end here. `counts` is set only on success, whereas `marks` grows while lines
// are rendered and may hold entries after a failure. When several templates fail, the header's
// error comes first, then the line's, then the footer's.
std::string RecordFormatter::build_text(const RecordSpan& records, const ValueTable& context,
                                        TextCounts* counts, std::vector<TextMark>* marks) const {
    const FormatSettings& settings = *settings_;
    // Indices are 32 bits wide and the highest value is the duplicate filter's mark for a free
    // slot.
    if (records.size() >= 0xFFFFFFFFu) {
        throw std::length_error("too many records for one file");
    }

    // Filters and the wall-clock order, on indices: the records are never copied.
    std::vector<std::uint32_t> order;
    order.reserve(records.size());
    std::vector<std::uint64_t> keys;  // freed before the text is made
    keys.reserve(records.size());
    TextCounts tally;
    tally.read = static_cast<std::int64_t>(records.size());
    {
        // The filter lives in its own block so that its tables are freed before sorting and
        // rendering.
        std::optional<DuplicateFilter> duplicates;
        if (settings.remove_duplicate) {
            duplicates.emplace(records, records.size());
        }
        const std::uint64_t no_time = wall_clock_key(DateTime{});
        for (std::size_t i = 0; i < records.size(); ++i) {
            const EventRecord& record = records[i];
            // This test comes before the duplicate test, so a skipped record never enters the
            // filter. Each record is counted once: `read` is the sum of skipped, duplicates and
            // written.
            if (settings.skip_without_id && all_space(record.employee_no)) {
                ++tally.skipped;
                continue;
            }
            const auto index = static_cast<std::uint32_t>(i);
            if (duplicates && !duplicates->insert(index)) {
                ++tally.duplicates;
                continue;
            }
            // Both lists grow together, and the indices rise, as sort_wall_clock requires.
            order.push_back(index);
            keys.push_back(record.timestamp ? wall_clock_key(*record.timestamp) : no_time);
        }
    }
    sort_wall_clock(order, keys);
    // Assigning a new vector gives the memory back; clear() would keep it.
    keys = std::vector<std::uint64_t>();
    tally.written = static_cast<std::int64_t>(order.size());
    // Told only once the text is whole: a failed text wrote nothing.
    const auto report = [counts, &tally] {
        if (counts) *counts = tally;
    };

    ValueTable file_context = context;
    const DateTime written = now();
    // Replaces any values the caller supplied in this copy of the context, so {count} is the
    // number of lines really written after filtering.
    file_context.insert_or_assign("count", static_cast<std::int64_t>(order.size()));
    file_context.insert_or_assign("now", plain_datetime(written));

    const std::string_view eol = line_ending_of(settings);
    const std::string header = render_block(settings.header, file_context);
    // The footer does not depend on the lines, so it is rendered now to size the
    // text; its failure still counts only after every line has rendered.
    std::string footer;
    std::exception_ptr footer_error;
    try {
        footer = render_block(settings.footer, file_context);
    } catch (const FormatError&) {
        footer_error = std::current_exception();
    }

    std::string out;
    // Without lines the line template is not read, so a faulty one does not stop a file of header
    // and footer.
    if (order.empty()) {
        if (footer_error) {
            std::rethrow_exception(footer_error);
        }
        append_block_lines(out, header, eol);
        append_block_lines(out, footer, eol);
        report();
        return out;
    }

    const Patterns patterns = read_patterns(settings);
    const CompiledTemplate line = CompiledTemplate::compile(settings.line_template);
    const std::uint32_t used = fields_read_by(settings.line_template);
    EventNameCache names(event_names(), settings_->english_event_names);
    RecordTable table;

    // Render a spread of lines to estimate the text's size, so it is allocated once.
    {
        constexpr std::size_t samples_wanted = 256;
        // Takes every line of a short file and a spread of a long one: 1000 lines give a step of 3
        // and 334 samples.
        const std::size_t step = std::max<std::size_t>(1, order.size() / samples_wanted);
        std::string scratch;
        std::size_t sampled = 0, sampled_bytes = 0;
        for (std::size_t k = 0; k < order.size(); k += step) {
            const EventRecord& record = records[order[k]];
            // No clock reading here: a record without time gets the file's time.
            const DateTime& moment = record.timestamp ? *record.timestamp : written;
            fill_table(table, record, static_cast<std::int64_t>(k) + 1, moment, patterns, names,
                       used);
            scratch.clear();
            // Rendered without notes, so samples add nothing to the tally. A failing sample is
            // passed over because the real pass below meets the same line and reports it.
            try {
                line.render_to(scratch, table.table);
            } catch (const FormatError&) {
                continue;
            }
            ++sampled;
            sampled_bytes += scratch.size() + eol.size();
        }
        std::size_t estimate = 0;
        if (sampled > 0) {
            const double average =
                static_cast<double>(sampled_bytes) / static_cast<double>(sampled);
            // Adds 2 percent and 64 bytes of room: 1000 lines of 50 bytes reserve about 51,064.
            estimate =
                static_cast<std::size_t>(average * static_cast<double>(order.size()) * 1.02) + 64;
        }
        try {
            // Counts one line ending for each line feed and one for the last line. The line feeds
            // themselves are counted too, so the result is slightly high: "a\nb" with CR LF gives
            // 7 for 6 bytes.
            const auto block_size = [eol](const std::string& block) {
                return block.size() +
                       static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n') + 1) *
                           eol.size();
            };
            out.reserve(block_size(header) + block_size(footer) + estimate);
        } catch (const std::exception&) {
            // Only an estimate: the text may still fit while it grows.
        }
    }

    append_block_lines(out, header, eol);
    RenderNotes notes;
    notes.keep_whole = "id";
    try {
        std::int64_t number = 0;
        for (const std::uint32_t index : order) {
            const EventRecord& record = records[index];
            const DateTime moment = record.timestamp ? *record.timestamp : now();
            // Numbers follow the sorted output from 1, so {no} has no gaps where records were left
            // out.
            fill_table(table, record, ++number, moment, patterns, names, used);
            line.render_to(out, table.table, notes);
            out.append(eol);
            if (notes.notes.empty()) continue;
            bool id_too_long = false;
            for (const RenderNote& note : notes.notes) {
                id_too_long = id_too_long || note.kept_whole;
                if (!note.kept_whole) ++tally.cut;
                auto& examples = note.kept_whole ? tally.id_examples : tally.cut_examples;
                // Once the examples are full, the text is worth building only if marks are wanted,
                // since each mark carries its own.
                if (examples.size() >= TextCounts::MAX_EXAMPLES && !marks) continue;
                std::string named = describe_note(note, number);
                // Copied here because the mark below takes the string by move.
                if (examples.size() < TextCounts::MAX_EXAMPLES) examples.push_back(named);
                if (marks)
                    marks->push_back({note.begin, note.end, note.kept_whole, std::move(named)});
            }
            if (id_too_long) ++tally.id_too_long;
            // The notes object is reused, so a note left in it would be counted again for the next
            // line.
            notes.notes.clear();
        }
    } catch (const FormatError& error) {
        throw FormatError(LINE_MESSAGE + std::string(error.what()));
    }
    // Held back until now so that a faulty line is reported before a faulty footer.
    if (footer_error) {
        std::rethrow_exception(footer_error);
    }
    append_block_lines(out, footer, eol);
    report();
    return out;
}

// Uses the context as it is, so {count} and {now} must be in it if the template names them.
std::string RecordFormatter::build_filename(const ValueTable& context) const {
    std::string name;
    try {
        name = render_template(settings_->filename_template, context);
    } catch (const FormatError& error) {
        throw FormatError(FILENAME_MESSAGE + std::string(error.what()));
    }
    // Replaces the characters Windows forbids in file names, after rendering, so those that come
    // from values are caught too: "a/b:c" becomes "a_b_c". Going by bytes leaves Thai text whole,
    // because UTF-8 uses no ASCII bytes inside longer characters.
    for (char& c : name) {
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '/':
            case '\\':
            case '|':
            case '?':
            case '*':
                c = '_';
                break;
            default:
                break;
        }
    }
    // Trimming comes last, and a name with nothing left gets a fixed one so that the result is not
    // empty.
    const std::string_view stripped = trim_white_space(name);
    if (stripped.empty()) {
        return "events.txt";
    }
    return std::string(stripped);
}

namespace {

// The sample records are the slips a clerk makes visible: the day (18) is no
// month and above 12, the minutes are above 12 and the hours go past noon, so
// a date pattern that mixes up its codes shows a date that cannot be; one
// employee number is a 13-digit citizen id and one is longer than any
// column; one Thai name is longer than a 20-character column.
struct SampleTime {
    int hour, minute, second;
};
// The three sample tables are read side by side with the length of this one, so they must keep the
// same number of entries.
constexpr SampleTime SAMPLE_TIMES[] = {{7, 48, 15}, {7, 55, 32}, {8, 13, 47}, {12, 31, 9},
                                       {17, 36, 24}};
constexpr const char* SAMPLE_IDS[] = {"1001", "1002", "3101701234567", "EMP-2026-000123", "1005"};
constexpr const char* SAMPLE_NAMES[] = {"สมชาย ใจดี", "วิภาวดี รัตนประเสริฐกุลวงศ์", "นภา ศรีสุข",
                                        "ประยุทธ มั่นคง", "อรุณี แสงทอง"};
// Exists in each month, so the current month gives a valid date.
constexpr int SAMPLE_DAY = 18;

}  // namespace

std::vector<EventRecord> RecordFormatter::preview_samples(int count, ValueTable& context) const {
    // The later samples' minutes run on from the last table entry and must
    // stay below 60.
    if (count < 0 || count > 20) {
        throw std::invalid_argument("preview: count must be between 0 and 20");
    }
    // Only year and month follow the clock; day and times are fixed.
    const DateTime today = now();
    DateTime base;
    base.year = today.year;
    base.month = today.month;
    base.day = SAMPLE_DAY;

    std::vector<EventRecord> samples;
    samples.reserve(static_cast<std::size_t>(count));
    // g++ 12 at -O3 takes the short literals assigned to the record's strings
    // below for copies that overlap themselves (a false -Wrestrict from inside
    // std::string::assign, a known fault of that compiler); nothing here
    // copies a string onto itself.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    constexpr int tabled = static_cast<int>(std::size(SAMPLE_TIMES));
    for (int i = 0; i < count; ++i) {
        EventRecord r;
        r.device_name = "เครื่องประตูหน้า";
        r.device_host = "192.168.1.64";
        DateTime moment = base;
        const SampleTime& time = SAMPLE_TIMES[std::min(i, tabled - 1)];
        moment.hour = time.hour;
        // Up to the fifth sample the table's minute stands; each later one adds a minute, so the
        // sixth is at 17:37:24. With 20 samples the last reaches 36 + 15 = 51.
        moment.minute = time.minute + std::max(0, i - (tabled - 1));
        moment.second = time.second;
        r.timestamp = moment;
        r.time_raw = plain_datetime(moment);
        // Position 10 follows the ten characters of the date; the "T" there gives the ISO 8601
        // form of a raw time.
        r.time_raw[10] = 'T';
        // Samples past the table carry on the numbering: i = 5 gives "1006".
        r.employee_no = i < tabled ? SAMPLE_IDS[i] : std::to_string(1001 + i);
        r.person_name = i < tabled ? SAMPLE_NAMES[i] : "พนักงาน " + std::to_string(i + 1);
        r.card_no = "000012345" + std::to_string(i);
        r.door_no = "1";
        r.reader_no = "1";
        r.major = 5;
        r.minor = 75;
        r.verify_mode = "face";
        // Alternates the two directions, so {status} shows both as soon as there are two samples.
        r.attendance = i % 2 == 0 ? "checkIn" : "checkOut";
        samples.push_back(std::move(r));
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

    // emplace leaves values already in the context alone. build_text sets "count" and "now" again
    // in its own copy.
    context.emplace("device", std::string("เครื่องประตูหน้า"));
    context.emplace("ip", std::string("192.168.1.64"));
    context.emplace("start", plain_date_compact(base));
    context.emplace("end", plain_date_compact(base));
    context.emplace("count", static_cast<std::int64_t>(count));
    context.emplace("now", plain_datetime(today));
    return samples;
}

// Goes through build_text with the real settings, so the preview shows the same filtering, order,
// cuts and errors as a file.
std::string RecordFormatter::preview(int count) const {
    ValueTable context;
    const std::vector<EventRecord> samples = preview_samples(count, context);
    return build_text(samples, context);
}

MarkedText RecordFormatter::preview_marked(int count) const {
    ValueTable context;
    const std::vector<EventRecord> samples = preview_samples(count, context);
    MarkedText marked;
    // Text and marks come from the same run, so the marks belong to exactly this text.
    marked.text = build_text(RecordSpan({&samples}), context, nullptr, &marked.marks);
    return marked;
}

}  // namespace marendo
