/*
 * Fetches access events from a terminal over ISAPI and keeps JSON values in a compact byte form.
 * fetch_events walks one search page by page, asking in JSON and turning to XML if the first page
 * fails that way. CompactWriter and decode_compact are two halves of one format and must change
 * together; both use the process-wide KeyTable, so encoded name numbers hold for one run of the
 * program. CompactJson wraps that form and stores an empty object as no bytes. Time texts go
 * through parse_isapi_time, which tries an ISO reading first and a looser prefix reading after it.
 */
#include "marendo/hikvision.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <pugixml.hpp>

#include "marendo/isapi_pages.hpp"
#include "marendo/text.hpp"

namespace marendo {

namespace {

// ---------------------------------------------------------------------------
// Time parsing.

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Checks nothing itself: the caller must already know that both positions exist and hold digits.
int two_digits(std::string_view text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Serves for a time of day and also for a UTC offset, which parse_iso reads with the same grammar
// and limits.
struct Clock {
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// HH, HH:MM, HH:MM:SS, HHMM or HHMMSS, a fraction after the seconds. The whole
// text must be used.
std::optional<Clock> parse_clock(std::string_view text) {
    Clock clock;
    std::size_t at = 0;
    int parts[3] = {0, 0, 0};
    int count = 0;
    bool colons = false;
    while (count < 3) {
        if (text.size() - at < 2 || !digit(text[at]) || !digit(text[at + 1])) return std::nullopt;
        parts[count++] = two_digits(text, at);
        at += 2;
        if (at == text.size() || count == 3) break;
        // The character after the hour settles the style for the rest. "08:30:15" must go on with
        // colons, so "08:3015" is refused.
        if (count == 1) colons = text[at] == ':';
        if (colons) {
            if (text[at] != ':') return std::nullopt;
            ++at;
        } else if (!digit(text[at])) {
            // Without colons a non-digit ends the fields. The check below then accepts a fraction
            // only after three of them, so "083015.5" passes and "0830.5" does not.
            break;
        }
    }
    if (at < text.size()) {
        if (count != 3 || (text[at] != '.' && text[at] != ',')) return std::nullopt;
        ++at;
        if (at == text.size()) return std::nullopt;
        // Scales the fraction to microseconds: ".25" gives 25 after two digits, then four
        // multiplications by ten make 250000. Digits past the sixth must still be digits but are
        // dropped, so ".1234567" gives 123456.
        int micro = 0, used = 0;
        for (; at < text.size(); ++at) {
            if (!digit(text[at])) return std::nullopt;
            if (used < 6) {
                micro = micro * 10 + (text[at] - '0');
                ++used;
            }
        }
        while (used++ < 6) micro *= 10;
        clock.microsecond = micro;
    }
    clock.hour = parts[0];
    clock.minute = parts[1];
    clock.second = parts[2];
    // Hour 24 and second 60 are refused here, for offsets as well as for times.
    if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) return std::nullopt;
    return clock;
}

// A stray continuation byte or an invalid lead counts as one byte, so a caller that steps by this
// length always moves forward.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// ISO 8601 date, optionally one separator character, a time and an offset.
std::optional<DateTime> parse_iso(std::string_view text) {
    DateTime result;
    std::size_t at = 0;
    // The dash at index 4 tells "2024-05-01" from "20240501". A text such as "2024-5-1 8:05:09"
    // enters this branch, fails at index 7 and is left for parse_prefix.
    if (text.size() >= 10 && text[4] == '-') {
        if (text[7] != '-') return std::nullopt;
        for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
            if (!digit(text[i])) return std::nullopt;
        result.year = two_digits(text, 0) * 100 + two_digits(text, 2);
        result.month = two_digits(text, 5);
        result.day = two_digits(text, 8);
        at = 10;
    } else if (text.size() >= 8) {
        for (std::size_t i = 0; i < 8; ++i)
            if (!digit(text[i])) return std::nullopt;
        result.year = two_digits(text, 0) * 100 + two_digits(text, 2);
        result.month = two_digits(text, 4);
        result.day = two_digits(text, 6);
        at = 8;
    } else {
        return std::nullopt;
    }
    if (!is_valid_date(result.year, result.month, result.day)) return std::nullopt;
    if (at == text.size()) return result;  // a date alone: midnight

    at += utf8_length(static_cast<unsigned char>(text[at]));  // the separator, any one character
    // A truncated multi-byte separator can carry the position past the end, and substr would throw
    // there, so this test must come first.
    if (at >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(at);
    // With no sign the position is npos, and substr then takes the whole rest as the clock.
    const std::size_t sign = rest.find_first_of("+-");
    const auto clock = parse_clock(rest.substr(0, sign));
    if (!clock) return std::nullopt;
    result.hour = clock->hour;
    result.minute = clock->minute;
    result.second = clock->second;
    result.microsecond = clock->microsecond;
    if (sign != std::string_view::npos) {
        const auto offset = parse_clock(rest.substr(sign + 1));
        if (!offset) return std::nullopt;  // also catches a second sign
        const int seconds = offset->hour * 3600 + offset->minute * 60 + offset->second;
        // "+07:00" becomes 25200 and "-03:30" becomes -12600. Without a sign the field keeps the
        // default that DateTime gives it.
        result.utc_offset_seconds = rest[sign] == '-' ? -seconds : seconds;
    }
    return result;
}

// Year-month-day, "T" or a blank, hour:minute:second in the first 19
// characters; one or two digits for all but the year.
std::optional<DateTime> parse_prefix(std::string_view text) {
    // Counts characters, not bytes, and the last step may overshoot, hence the min below. Whatever
    // follows the 19th character is ignored, but the head itself must be used up: "2024-5-1
    // 8:05:09" passes, while the same text with "+07:00" behind it fails, because "+07" still
    // falls inside the head.
    std::size_t cut = 0;
    for (int characters = 0; characters < 19 && cut < text.size(); ++characters)
        cut += utf8_length(static_cast<unsigned char>(text[cut]));
    const std::string_view head = text.substr(0, std::min(cut, text.size()));
    std::size_t at = 0;
    // Takes as many digits as it can up to the maximum, which is four at most here, so the int
    // cannot overflow. After a failure the cursor stays where it stopped; that does no harm
    // because the whole parse is then given up.
    auto number = [&](std::size_t min_digits, std::size_t max_digits, int& out) {
        std::size_t n = 0;
        int value = 0;
        while (at < head.size() && n < max_digits && digit(head[at])) {
            value = value * 10 + (head[at++] - '0');
            ++n;
        }
        out = value;
        return n >= min_digits;
    };
    auto literal = [&](std::string_view options) {
        if (at < head.size() && options.find(head[at]) != std::string_view::npos) {
            ++at;
            return true;
        }
        return false;
    };
    DateTime result;
    // The order of the operands is the grammar: each call moves the shared cursor, and the first
    // failure stops the chain.
    if (!number(4, 4, result.year) || !literal("-") || !number(1, 2, result.month) ||
        !literal("-") || !number(1, 2, result.day) || !literal("T ") ||
        !number(1, 2, result.hour) || !literal(":") || !number(1, 2, result.minute) ||
        !literal(":") || !number(1, 2, result.second) || at != head.size())
        return std::nullopt;
    if (!is_valid_date(result.year, result.month, result.day) || result.hour > 23 ||
        result.minute > 59 || result.second > 59)
        return std::nullopt;
    return result;
}

// ---------------------------------------------------------------------------
// The member-name table of the compact JSON form. Names only ever join it, so
// a number once handed out stays valid for the life of the program.

constexpr std::size_t kMaxKeys = 4096;
// Names are never removed, so the two limits bound the table to 4096 names of 64 bytes, 256 KiB of
// name text. A name that does not fit is written out in full by CompactWriter::key.
constexpr std::size_t kMaxKeyLength = 64;

// The is_transparent member, together with std::equal_to<>, lets the maps be searched by
// string_view without making a std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// A name's number is its index in names_, and ids_ is the reverse lookup. Both grow together under
// the mutex; removing or reordering entries would change the meaning of bytes already encoded.
class KeyTable {
public:
    // Returns nothing for a new name when the table is full, or for a name that is too long. The
    // search comes before the capacity test, so names already known keep resolving in a full
    // table.
    std::optional<std::uint32_t> intern(std::string_view name) {
        if (name.size() > kMaxKeyLength) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (const auto found = ids_.find(name); found != ids_.end()) return found->second;
        if (names_.size() >= kMaxKeys) return std::nullopt;
        const auto id = static_cast<std::uint32_t>(names_.size());
        names_.emplace_back(name);
        ids_.emplace(names_.back(), id);
        return id;
    }
    // Takes 64 bits because the number comes straight from a varint: one that is too large is
    // refused here instead of being cut to a valid index. The name is copied while the lock is
    // held.
    std::optional<std::string> name(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (id >= names_.size()) return std::nullopt;
        return names_[id];
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
    std::deque<std::string> names_;
};

// The local static is built once on first use, even when several threads arrive together.
KeyTable& key_table() {
    static KeyTable table;
    return table;
}

// Per-thread memo of the shared table, so the page reader takes no lock for
// the names it has met before.
std::optional<std::uint32_t> key_id(std::string_view name) {
    // Private copies cannot go stale, because a number never changes once given. A refusal is not
    // remembered, so such a name asks the shared table, and takes its lock, each time.
    thread_local std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> known;
    if (const auto found = known.find(name); found != known.end()) return found->second;
    const auto id = key_table().intern(name);
    if (id && known.size() < kMaxKeys) known.emplace(std::string(name), *id);
    return id;
}

[[noreturn]] void broken_form() {
    throw std::logic_error("compact JSON form is damaged");
}

// Views the bytes without owning them, so they must outlive the reader. Each read checks what is
// left before it moves at_, which therefore never passes the end, and the subtractions below
// cannot wrap.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t byte() {
        if (at_ >= bytes_.size()) broken_form();
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    // Seven bits per byte, lowest group first, with the high bit set on all but the last: 0xAC
    // 0x02 is 44 + (2 << 7) = 300. A tenth byte that still announces another one is damage.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return value;
        }
        broken_form();
    }
    std::string text(std::uint64_t length) {
        // Compared in 64 bits before the cast and before the copy, so a false length costs no
        // memory.
        if (length > bytes_.size() - at_) broken_form();
        std::string out(bytes_.substr(at_, static_cast<std::size_t>(length)));
        at_ += static_cast<std::size_t>(length);
        return out;
    }
    double floating() {
        if (bytes_.size() - at_ < sizeof(double)) broken_form();
        double value;
        // Copied bytewise because the position need not be aligned for a double. The byte order is
        // the machine's own, matching CompactWriter::floating.
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The compact form.
//
// Value tags: 0x00 end of array, 0x01 null, 0x02 false, 0x03 true,
// 0x04 negative integer (varint of -1 - n), 0x05 unsigned (varint),
// 0x06 double (8 bytes), 0x07 string (varint length, bytes), 0x08 array,
// 0x09 object, 0x10-0x7F unsigned 0-111, 0x80-0xFF string of 0-127 bytes.
// In an object each member starts with a varint: 0 ends the object, 1 is a
// name written out (varint length, bytes), n >= 2 is name number n - 2.

namespace isapi {

// The five keys are present in each result; an element the answer lacks gives an empty string. XML
// that does not parse raises HttpError with the parser's reason and the offset, counted in the
// repaired text.
std::map<std::string, std::string> parse_device_info(std::string_view text) {
    std::string storage;
    const std::string_view answer = repair_utf8(text, storage);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(
        answer.data(), answer.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        throw HttpError("อ่านข้อมูลอุปกรณ์ไม่สำเร็จ: " + std::string(parsed.description()) + " (offset " +
                        std::to_string(parsed.offset) + ")");
    const pugi::xml_node root = document.document_element();
    return {
        {"name", _text(root, "deviceName")},          {"model", _text(root, "model")},
        {"serial", _text(root, "serialNumber")},      {"mac", _text(root, "macAddress")},
        {"firmware", _text(root, "firmwareVersion")},
    };
}

// The inverse of Reader::varint: 300 is written as 0xAC 0x02, and 0 as a single zero byte.
void CompactWriter::varint(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes_ += static_cast<char>(value);
}

// A non-negative value takes the unsigned tags, so it reads back as an unsigned number.
void CompactWriter::integer(std::int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
    bytes_ += static_cast<char>(0x04);
    // Adding one before negating keeps the smallest 64-bit value from overflowing. For -300 this
    // writes 299, which decode_compact turns back with -1 - 299.
    varint(static_cast<std::uint64_t>(-(value + 1)));
}

void CompactWriter::unsigned_integer(std::uint64_t value) {
    // Small values share a byte with their tag: 5 becomes 0x15 and 111 becomes 0x7F, while 112
    // needs 0x05 0x70. Moving this bound would run into the string tags from 0x80 up.
    if (value < 0x70) {
        bytes_ += static_cast<char>(0x10 + value);
        return;
    }
    bytes_ += static_cast<char>(0x05);
    varint(value);
}

void CompactWriter::floating(double value) {
    bytes_ += static_cast<char>(0x06);
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes_.append(raw, sizeof raw);
}

void CompactWriter::string(std::string_view value) {
    // The length is in bytes, not characters. "abc" starts with 0x83; a string of 128 bytes starts
    // with 0x07 0x80 0x01.
    if (value.size() < 0x80) {
        bytes_ += static_cast<char>(0x80 | value.size());
    } else {
        bytes_ += static_cast<char>(0x07);
        varint(value.size());
    }
    bytes_.append(value);
}

// Compares the nth name with the one last remembered at the nth place. Items that repeat the same
// members in the same order therefore cost a string comparison each instead of a hash lookup.
void CompactWriter::key(std::string_view name) {
    const std::size_t index = key_index_++;
    if (index < recent_.size() && recent_[index].first == name) {
        varint(std::uint64_t{recent_[index].second} + 2);
        return;
    }
    if (const auto id = key_id(name)) {
        // Bounds the memory held by recent_; names at later places go through key_id every time.
        if (index < 64) {
            if (index >= recent_.size()) recent_.resize(index + 1);
            recent_[index] = {std::string(name), *id};
        }
        varint(std::uint64_t{*id} + 2);
        return;
    }
    // For a name the table would not take: the bytes carry it themselves, so decoding needs no
    // number.
    varint(1);
    varint(name.size());
    bytes_.append(name);
}

void CompactWriter::value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            null_value();
            break;
        case Json::value_t::boolean:
            boolean(value.get<bool>());
            break;
        case Json::value_t::number_integer:
            integer(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            unsigned_integer(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            floating(value.get<double>());
            break;
        case Json::value_t::string:
            string(value.get_ref<const std::string&>());
            break;
        case Json::value_t::array:
            start_array();
            for (const auto& element : value) this->value(element);
            end();
            break;
        case Json::value_t::object:
            start_object();
            for (const auto& [name, member] : value.items()) {
                key(name);
                this->value(member);
            }
            end();
            break;
        // The format has no tag for these kinds, so they are stored as null and read back as null.
        case Json::value_t::binary:
        case Json::value_t::discarded:
            null_value();
            break;
    }
}

std::string CompactWriter::take() {
    std::string out(bytes_.data(), bytes_.size());  // exactly sized: records hold many of these
    clear();
    return out;
}

Json decode_compact(std::string_view bytes) {
    // Without recursion, so a deeply nested item cannot exhaust the stack.
    struct Open {
        // An open container and, for an object, the name of the member whose value is read next.
        // For an array the name stays empty and unused.
        Json value;
        std::string name;
    };
    std::vector<Open> open;
    Reader in(bytes);
    Json done;
    // Puts a finished value into the innermost open container; true when it
    // was the outermost value.
    auto attach = [&open, &done](Json value) {
        if (open.empty()) {
            done = std::move(value);
            return true;
        }
        // Assigning by name means that a repeated member replaces the earlier one.
        if (open.back().value.is_object())
            open.back().value[open.back().name] = std::move(value);
        else
            open.back().value.push_back(std::move(value));
        return false;
    };
    // The container must leave the stack before it is attached; otherwise it would be put into
    // itself instead of into its parent.
    auto close = [&open, &attach]() {
        Json finished = std::move(open.back().value);
        open.pop_back();
        return attach(std::move(finished));
    };
    // One round reads one value or one end mark. If "a" has number 0, {"a":5} is 09 02 15 00: 09
    // opens the object, 02 names the member, 15 gives 5, and 00 closes the object and ends the
    // loop.
    for (;;) {
        if (!open.empty() && open.back().value.is_object()) {
            // This varint is a member header, not a value tag, so zero here ends the object. The
            // 0x00 case below ends arrays.
            const std::uint64_t tag = in.varint();
            if (tag == 0) {
                if (close()) return done;
                continue;
            }
            if (tag == 1) {
                open.back().name = in.text(in.varint());
            } else {
                // Zero and one were handled above, so the subtraction cannot wrap.
                auto name = key_table().name(tag - 2);
                if (!name) broken_form();
                open.back().name = std::move(*name);
            }
        }
        const std::uint8_t tag = in.byte();
        Json value;
        switch (tag) {
            case 0x00:
                // An end of array is damage at the outermost level and also where an object's
                // member should have its value.
                if (open.empty() || !open.back().value.is_array()) broken_form();
                if (close()) return done;
                continue;
            case 0x01:
                // A default-constructed Json is already null.
                break;
            case 0x02:
                value = false;
                break;
            case 0x03:
                value = true;
                break;
            case 0x04:
                value = static_cast<std::int64_t>(-1 - static_cast<std::int64_t>(in.varint()));
                break;
            case 0x05:
                value = in.varint();
                break;
            case 0x06:
                value = in.floating();
                break;
            case 0x07:
                value = in.text(in.varint());
                break;
            case 0x08:
                // A container is attached when it closes, not when it opens, so the loop goes
                // straight on to its contents.
                open.push_back({Json::array(), {}});
                continue;
            case 0x09:
                open.push_back({Json::object(), {}});
                continue;
            default:
                if (tag >= 0x80)
                    value = in.text(tag & 0x7F);
                else if (tag >= 0x10)
                    value = static_cast<std::uint64_t>(tag - 0x10);
                else
                    broken_form();
        }
        if (attach(std::move(value))) return done;
    }
}

}  // namespace isapi

namespace {
// The form of an empty object: held as nothing at all.
constexpr std::string_view kEmptyObject("\x09\x00", 2);
}  // namespace

// The writer gives 09 00 for an empty object, and data_ is then left empty, so such a value needs
// no buffer of its own.
CompactJson::CompactJson(const Json& value) {
    isapi::CompactWriter writer;
    writer.value(value);
    if (writer.bytes() != kEmptyObject) data_ = writer.take();
}

// The bytes are not checked here; damage shows up as an exception from value(). They must come
// from a CompactWriter in this same process, because the name numbers belong to its KeyTable.
CompactJson CompactJson::from_encoded(std::string encoded) {
    CompactJson result;
    if (encoded != kEmptyObject) result.data_ = std::move(encoded);
    return result;
}

// Decodes afresh on each call, so keep the result when several members are needed. The empty case
// must be caught first, as the decoder throws when it finds no bytes.
Json CompactJson::value() const {
    if (data_.empty()) return Json::object();
    return isapi::decode_compact(data_);
}

std::string CompactJson::dump() const {
    return value().dump();
}

// ---------------------------------------------------------------------------

std::optional<DateTime> parse_isapi_time(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string_view trimmed = trim_white_space(text);
    std::string prepared;
    prepared.reserve(trimmed.size() + 8);
    for (const char c : trimmed) {
        // Rewriting Z as a numeric offset spares parse_iso a special case: "2024-05-01T08:00:00Z"
        // ends up with offset 0. One Z adds five bytes, which the reserve above covers.
        if (c == 'Z')
            prepared += "+00:00";
        else
            prepared += c;
    }
    // The ISO reading comes first because it keeps the fraction and the offset. The fallback drops
    // both, but it accepts one-digit fields and ignores a tail it cannot read.
    if (auto result = parse_iso(prepared)) return result;
    return parse_prefix(prepared);
}

// Looks at direct children and compares names without their namespace prefix, so "x:model" matches
// "model". The first match decides even if it is empty, and a missing element gives the same empty
// string.
std::string _text(const pugi::xml_node& node, std::string_view tag) {
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name(child.name());
        if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
        if (name != tag) continue;
        // The text before the first child element, CDATA included.
        std::string text;
        // CDATA sits in nodes of its own, so the pieces are joined before the ends are trimmed.
        for (const pugi::xml_node part : child.children()) {
            if (part.type() == pugi::node_element) break;
            if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
                text += part.value();
        }
        return std::string(trim_white_space(text));
    }
    return {};
}

// ---------------------------------------------------------------------------
// The client.

HikvisionClient::HikvisionClient(Device device_, int timeout)
    : device(std::move(device_)), session(device.username, device.password, timeout) {}

std::map<std::string, std::string> HikvisionClient::device_info() {
    return isapi::parse_device_info(session.get(device.base_url() + "/ISAPI/System/deviceInfo"));
}

// Both page requests build their body from this, so a switch to XML asks for the same search,
// position and range.
Json HikvisionClient::_condition(std::string_view search_id, std::int64_t position, int page_size,
                                 const DateTime& start, const DateTime& end) const {
    return isapi::search_condition(search_id, position, page_size, start, end);
}

EventPage HikvisionClient::_fetch_page_json(std::string_view search_id, std::int64_t position,
                                            int page_size, const DateTime& start,
                                            const DateTime& end) {
    const std::string body =
        isapi::json_search_body(_condition(search_id, position, page_size, start, end));
    const std::string answer =
        session.post_json(device.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json", body);
    return isapi::parse_json_page(answer, device);
}

EventPage HikvisionClient::_fetch_page_xml(std::string_view search_id, std::int64_t position,
                                           int page_size, const DateTime& start,
                                           const DateTime& end) {
    const std::string body =
        isapi::xml_search_body(_condition(search_id, position, page_size, start, end));
    const std::string answer =
        session.request("POST", device.base_url() + "/ISAPI/AccessControl/AcsEvent", body);
    return isapi::parse_xml_page(answer, device);
}

EventRecord HikvisionClient::_base_record() const {
    EventRecord record;
    record.device_name = device.name;
    record.device_host = device.host;
    return record;
}

EventRecord HikvisionClient::_record_from_json(const Json& item) const {
    return isapi::record_from_json(item, device);
}

EventRecord HikvisionClient::_record_from_xml(const pugi::xml_node& node) const {
    return isapi::record_from_xml(node, device);
}

// A max_records of zero or less means no limit, and either callback may be empty. A stop request
// is no error: it is tested before each request, and the records gathered so far are returned.
std::vector<EventRecord> HikvisionClient::fetch_events(
    const DateTime& start, const DateTime& end, int page_size, int max_records,
    const std::function<void(int done, int total)>& progress,
    const std::function<bool()>& should_stop) {
    // A range the machine cannot place fails here, before any request.
    isapi::condition_time(start);
    isapi::condition_time(end);

    // One id serves every page, including a first page repeated in XML, so that the requests
    // belong to one search.
    const std::string search_id = isapi::new_search_id();
    std::int64_t position = 0;
    bool xml = false;
    std::vector<EventRecord> records;
    for (;;) {
        if (should_stop && should_stop()) return records;
        EventPage page;
        if (!xml) {
            try {
                page = _fetch_page_json(search_id, position, page_size, start, end);
            } catch (const HttpError&) {
                // The fallback is open only while nothing has been received. Later failures go to
                // the caller, and the records collected so far are lost with them.
                if (position > 0) throw;
                xml = true;  // the same page again, in XML, for the rest of this search
                continue;
            } catch (const isapi::JsonSyntaxError&) {
                if (position > 0) throw;
                xml = true;
                continue;
            }
        } else {
            // There is no further form to try, so an exception from here reaches the caller.
            page = _fetch_page_xml(search_id, position, page_size, start, end);
        }

        const auto received = static_cast<std::int64_t>(page.records.size());
        if (records.empty() && page.total > received) {
            // One allocation for the whole search when the terminal says how
            // many there are (a terminal's log holds a few hundred thousand
            // events at most); the cap keeps a false total from costing memory.
            std::int64_t expected = std::min<std::int64_t>(page.total, 500000);
            // The extra page leaves room for the overshoot before the cut below: with a limit of
            // 100 and full pages of 30, 120 records arrive before 20 are dropped.
            if (max_records > 0)
                expected = std::min<std::int64_t>(expected, max_records + page_size);
            records.reserve(static_cast<std::size_t>(expected));
        }
        records.insert(records.end(), std::make_move_iterator(page.records.begin()),
                       std::make_move_iterator(page.records.end()));
        // Advances by what arrived, not by page_size, so a short page leaves no gap before the
        // next one.
        position += received;

        // Runs before the cut to max_records, so the count reported can exceed the limit, as 120
        // does in the example above.
        if (progress) {
            // The callback takes int while the counts have 64 bits; a value out of range is pinned
            // to the nearest limit instead of wrapping.
            const auto clamp = [](std::int64_t n) {
                return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                                 std::numeric_limits<int>::max()));
            };
            progress(clamp(static_cast<std::int64_t>(records.size())), clamp(page.total));
        }
        if (max_records > 0 && records.size() >= static_cast<std::size_t>(max_records)) {
            records.erase(records.begin() + max_records, records.end());
            return records;
        }
        // An empty page ends the search even if more is announced: the position would not move,
        // and the same request would repeat forever.
        if (!page.more || received == 0) return records;
    }
}

}  // namespace marendo
