#include "marendo/isapi/isapi_pages.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <pugixml.hpp>

// RapidJSON's SAX reader reads the event pages: a page is read once, as it
// streams by, and its lexer does a fraction of the work of nlohmann's, which
// was most of the cost of a search. Its vector paths need only SSE2, which
// every x86-64 processor has.
#if defined(__x86_64__) || defined(_M_X64)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "marendo/base/http_error.hpp"
#include "marendo/base/text.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace marendo::isapi {

namespace {

// ---------------------------------------------------------------------------
// Small text helpers.

constexpr std::string_view kXmlNamespace = "http://www.isapi.org/ver20/XMLSchema";
constexpr std::size_t kShownValueBytes = 80;

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A value quoted in a failure message, cut at a character boundary so a long
// or hostile value cannot flood the message.
std::string shown(std::string_view value) {
    if (value.size() <= kShownValueBytes) return std::string(value);
    std::size_t cut = kShownValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return std::string(value.substr(0, cut)) + "…";
}

std::string shape_error(std::string_view what) {
    return "ข้อมูล Event จากอุปกรณ์ผิดรูปแบบ: " + std::string(what);
}

std::string too_deep_message() {
    return shape_error("ค่าซ้อนกันลึกเกิน " + std::to_string(MAX_JSON_DEPTH) + " ชั้น");
}

std::string not_integer(std::string_view member, std::string_view value) {
    return shape_error("ค่า " + std::string(member) + " ไม่ใช่จำนวนเต็ม (" + shown(value) + ")");
}

// A decimal integer with an optional sign; `blanks` allows ASCII blanks around it.
std::optional<std::int64_t> decimal_integer(std::string_view text, bool blanks) {
    return parse_decimal_integer(blanks ? trim_ascii_blanks(text) : text);
}

std::string strip_card_zeros(std::string text) {
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return text;  // nothing would remain: keep it as sent
    text.erase(0, first);
    return text;
}

std::string_view local_name(const char* name) {
    std::string_view tag(name);
    const std::size_t colon = tag.rfind(':');
    return colon == std::string_view::npos ? tag : tag.substr(colon + 1);
}

// ---------------------------------------------------------------------------
// JSON values as the record mapping reads them.

struct Scalar {
    enum Kind { Null, Bool, Negative, Unsigned, Float, String } kind = Null;
    bool boolean = false;
    std::int64_t negative = 0;
    std::uint64_t unsigned_value = 0;
    double floating = 0;
    std::string_view text;

    bool falsy() const {
        switch (kind) {
            case Null:
                return true;
            case Bool:
                return !boolean;
            case Negative:
                return false;
            case Unsigned:
                return unsigned_value == 0;
            case Float:
                return floating == 0;
            case String:
                return text.empty();
        }
        return true;
    }
};

// Empty for the "false" values, a string unchanged, numbers in decimal.
std::string text_form(const Scalar& value) {
    if (value.falsy()) return {};
    switch (value.kind) {
        case Scalar::Bool:
            return "true";
        case Scalar::Negative:
            return std::to_string(value.negative);
        case Scalar::Unsigned:
            return std::to_string(value.unsigned_value);
        case Scalar::Float:
            return Json(value.floating).dump();
        case Scalar::String:
            return std::string(value.text);
        default:
            return {};
    }
}

// The integer of a scalar, or empty when it is not one.
std::optional<std::int64_t> integer_of(const Scalar& value) {
    if (value.falsy()) return 0;
    switch (value.kind) {
        case Scalar::Bool:
            return 1;
        case Scalar::Negative:
            return value.negative;
        case Scalar::Unsigned:
            if (value.unsigned_value >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(value.unsigned_value);
        case Scalar::Float:
            // A whole number sent with a fraction part (5.0) is still that number.
            if (std::isfinite(value.floating) && std::trunc(value.floating) == value.floating &&
                std::fabs(value.floating) < 9.2e18)
                return static_cast<std::int64_t>(value.floating);
            return std::nullopt;
        case Scalar::String:
            return decimal_integer(value.text, true);
        default:
            return std::nullopt;
    }
}

std::string scalar_shown(const Scalar& value) {
    if (value.kind == Scalar::String) return "\"" + std::string(value.text) + "\"";
    if (value.kind == Scalar::Float) return Json(value.floating).dump();
    return text_form(value);
}

// ---------------------------------------------------------------------------
// The JSON page reader: one pass of a SAX parser that maps the items to
// records (and, when asked, encodes each item compactly) as it goes, without
// a tree.

enum class Field : std::uint8_t {
    None,
    Time,
    EmployeeNoString,
    EmployeeNo,
    Name,
    CardNo,
    DoorNo,
    ReaderNo,
    Major,
    Minor,
    VerifyMode,
    Attendance,
    SerialNo,
};
constexpr std::size_t kFieldCount = 13;

Field field_of(std::string_view key) {
    // Ordered by how often terminals send them; names are matched exactly.
    switch (key.size()) {
        case 4:
            if (key == "time") return Field::Time;
            if (key == "name") return Field::Name;
            break;
        case 5:
            if (key == "major") return Field::Major;
            if (key == "minor") return Field::Minor;
            break;
        case 6:
            if (key == "cardNo") return Field::CardNo;
            if (key == "doorNo") return Field::DoorNo;
            break;
        case 8:
            if (key == "serialNo") return Field::SerialNo;
            break;
        case 10:
            if (key == "employeeNo") return Field::EmployeeNo;
            break;
        case 12:
            if (key == "cardReaderNo") return Field::ReaderNo;
            break;
        case 16:
            if (key == "employeeNoString") return Field::EmployeeNoString;
            if (key == "attendanceStatus") return Field::Attendance;
            break;
        case 17:
            if (key == "currentVerifyMode") return Field::VerifyMode;
            break;
        default:
            break;
    }
    return Field::None;
}

// Members of a result block that the search reads or that only a real search
// answer carries.
enum class BlockMember : std::uint8_t {
    Other,
    Status,
    Total,
    InfoList,
    SearchId,
    NumOfMatches,
    StatusCode,
    StatusString,
    SubStatusCode,
};

BlockMember block_member_of(std::string_view key) {
    if (key == "responseStatusStrg") return BlockMember::Status;
    if (key == "totalMatches") return BlockMember::Total;
    if (key == "InfoList") return BlockMember::InfoList;
    if (key == "searchID") return BlockMember::SearchId;
    if (key == "numOfMatches") return BlockMember::NumOfMatches;
    if (key == "statusCode") return BlockMember::StatusCode;
    if (key == "statusString") return BlockMember::StatusString;
    if (key == "subStatusCode") return BlockMember::SubStatusCode;
    return BlockMember::Other;
}

// What is read from one candidate result block. The top level and its
// "AcsEvent" member are both read as they stream by; which one counts is known
// only at the end. A member seen twice keeps its later value.
struct Block {
    std::string status;
    std::int64_t total = 0;
    std::vector<EventRecord> records;
    std::optional<std::string> total_error, list_error;
    bool event_member = false;
    bool has_status_code = false;
    std::string status_code, status_string, sub_status_code;
};

enum class Role : std::uint8_t {
    Root,         // the top-level object
    BlockObject,  // the "AcsEvent" object
    InfoList,     // an InfoList array
    Item,         // one event item
    Encode,       // a value nested in an item
    Member,       // a compound value of a block member that is read only for emptiness
    Ignore,       // anything else
};

struct Frame {
    Role role;
    bool is_object;
    int block;  // 0: the top level, 1: "AcsEvent"
    std::size_t children = 0;
    BlockMember member = BlockMember::Other;  // Member frames: whose value this is
    Field field = Field::None;                // Encode frames directly under an item
    std::size_t start = 0;                    // Encode frames: where the value's bytes begin
    // Item and Encode frames: whether their contents are written to the
    // compact form (always when the item is kept; otherwise only inside a
    // compound value of a field the record reads, which is shown from it).
    bool write = false;
};

struct ItemFields {
    std::array<std::string, kFieldCount> text;
    std::int64_t major = 0, minor = 0;
    std::optional<std::string> error;
    // Ready for the next item, without building a fresh set of strings.
    void clear() {
        for (std::string& field : text) field.clear();
        major = minor = 0;
        error.reset();
    }
};

// A text that holds a UTF-16 surrogate written as UTF-8 (ED A0..BF xx): what
// RapidJSON makes of a lone low surrogate escape ("\udc00"), which JSON does
// not allow and every other reader of the program refuses.
bool holds_surrogate(std::string_view text) {
    for (std::size_t at = text.find('\xED'); at != std::string_view::npos;
         at = text.find('\xED', at + 1)) {
        if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
    }
    return false;
}

bool is_refused_control(char byte) {
    return static_cast<unsigned char>(static_cast<unsigned char>(byte) - 0x1A) < 6;
}

// Where `text` holds one of the bytes 1A to 1F; npos when it holds none.
// Every byte of every page passes here and a page holds them almost never,
// so the bytes are tested sixteen at a time where the processor can (SSE2,
// which every x86-64 processor has); a block with a hit is read byte by byte.
std::size_t raw_control_at(std::string_view text) {
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i above = _mm_set1_epi8(0x19);
    const __m128i below = _mm_set1_epi8(0x20);
    for (; text.size() - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        // Signed comparisons: bytes from 80 up are negative and never match.
        const __m128i hit =
            _mm_and_si128(_mm_cmpgt_epi8(block, above), _mm_cmplt_epi8(block, below));
        if (_mm_movemask_epi8(hit) != 0) break;
    }
#endif
    for (; at < text.size(); ++at)
        if (is_refused_control(text[at])) return at;
    return std::string_view::npos;
}

class PageReader {
public:
    // `escapes`: whether the page holds any "\u" escape, without which no
    // string can hold a surrogate.
    PageReader(const Device& device, ItemCopy copy, bool escapes)
        : device_(device), keep_items_(copy == ItemCopy::keep), escapes_(escapes) {}

    EventPage finish() {
        if (root_error_) throw DataError(shape_error(*root_error_));
        Block* chosen = &blocks_[0];
        if (has_wrapper_) {
            if (wrapper_error_) throw DataError(shape_error(*wrapper_error_));
            chosen = &blocks_[1];
        }
        Block& block = *chosen;
        if (block.total_error) throw DataError(*block.total_error);
        if (block.list_error) throw DataError(*block.list_error);
        // An error document sent with status 200 instead of a result: a failure
        // of the page, never an empty result.
        if (!block.event_member && block.has_status_code && block.status_code != "1")
            throw HttpError(
                refusal_message(block.status_code, block.status_string, block.sub_status_code));
        EventPage page;
        page.records = std::move(block.records);
        page.total = block.total;
        page.more = ascii_upper(block.status) == "MORE";
        return page;
    }

    // -- RapidJSON's SAX handler ---------------------------------------------

    bool Null() { return scalar(Scalar{}); }
    bool Bool(bool value) {
        Scalar s;
        s.kind = Scalar::Bool;
        s.boolean = value;
        return scalar(s);
    }
    bool Int(int value) { return Int64(value); }
    bool Uint(unsigned value) { return Uint64(value); }
    bool Int64(std::int64_t value) {
        Scalar s;
        if (value >= 0) {
            s.kind = Scalar::Unsigned;
            s.unsigned_value = static_cast<std::uint64_t>(value);
        } else {
            s.kind = Scalar::Negative;
            s.negative = value;
        }
        return scalar(s);
    }
    bool Uint64(std::uint64_t value) {
        Scalar s;
        s.kind = Scalar::Unsigned;
        s.unsigned_value = value;
        return scalar(s);
    }
    bool Double(double value) {
        Scalar s;
        s.kind = Scalar::Float;
        s.floating = value;
        return scalar(s);
    }
    // Numbers come as values, never as text (no kParseNumbersAsStringsFlag).
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        Scalar s;
        s.kind = Scalar::String;
        s.text = std::string_view(text, length);
        if (escapes_ && holds_surrogate(s.text)) return lone_surrogate();
        return scalar(s);
    }
    bool StartObject() { return start(true); }
    bool StartArray() { return start(false); }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool EndArray(rapidjson::SizeType) { return end(); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view name(text, length);
        if (escapes_ && holds_surrogate(name)) return lone_surrogate();
        return key(name);
    }

    bool too_deep() const { return too_deep_; }
    bool lone_surrogate_seen() const { return lone_surrogate_; }

private:
    bool lone_surrogate() {
        lone_surrogate_ = true;
        return false;  // stops the parser
    }

    bool key(std::string_view name) {
        Frame& top = frames_.back();
        ++top.children;
        switch (top.role) {
            case Role::Root:
                key_ = name;
                if (name == "AcsEvent") {
                    // A later "AcsEvent" replaces an earlier one.
                    has_wrapper_ = true;
                    blocks_[1] = Block{};
                    wrapper_error_.reset();
                }
                break;
            case Role::BlockObject:
                key_ = name;
                break;
            case Role::Item:
                field_ = field_of(name);
                if (top.write) writer_.key(name);
                break;
            case Role::Encode:
                if (top.write) writer_.key(name);
                break;
            default:
                break;
        }
        return true;
    }

    static std::string refusal_message(const std::string& code, const std::string& text,
                                       const std::string& sub) {
        std::string message = "อุปกรณ์ปฏิเสธคำขอค้นหา Event: ";
        message += text.empty() ? "statusCode " + shown(code) : shown(text);
        if (!sub.empty()) message += " (" + shown(sub) + ")";
        return message;
    }

    // A value (scalar or the start of a compound) arriving where the top frame says.
    // Returns the role a compound value takes; scalars are handled here.
    Role place_value(const Scalar* scalar_value, bool is_object) {
        if (frames_.empty()) {
            if (!is_object || scalar_value) root_error_ = "ข้อมูลระดับบนสุดไม่ใช่ object";
            return scalar_value || !is_object ? Role::Ignore : Role::Root;
        }
        Frame& top = frames_.back();
        if (top.role != Role::Root && top.role != Role::BlockObject && top.role != Role::Item)
            ++top.children;
        switch (top.role) {
            case Role::Root:
                if (key_ == "AcsEvent") {
                    if (scalar_value || !is_object) {
                        wrapper_error_ = "AcsEvent ไม่ใช่ object";
                        return Role::Ignore;
                    }
                    return Role::BlockObject;
                }
                return block_value(0, scalar_value);
            case Role::BlockObject:
                return block_value(1, scalar_value);
            case Role::InfoList:
                if (scalar_value || !is_object) {
                    if (!blocks_[top.block].list_error)
                        blocks_[top.block].list_error =
                            shape_error("InfoList ไม่ใช่รายการของ object");
                    return Role::Ignore;
                }
                return Role::Item;
            case Role::Item:
                if (scalar_value) item_scalar(field_, *scalar_value);
                return Role::Encode;
            case Role::Encode:
                return Role::Encode;
            default:
                return Role::Ignore;
        }
    }

    Role block_value(int index, const Scalar* value) {
        Block& block = blocks_[index];
        member_ = block_member_of(key_);
        switch (member_) {
            case BlockMember::Status:
                block.event_member = true;
                block.status = value && value->kind == Scalar::String ? std::string(value->text)
                                                                      : std::string();
                return Role::Member;
            case BlockMember::Total:
                block.event_member = true;
                block.total = 0;
                block.total_error.reset();
                if (value) {
                    if (const auto number = integer_of(*value))
                        block.total = *number;
                    else
                        block.total_error = not_integer("totalMatches", scalar_shown(*value));
                }
                return Role::Member;
            case BlockMember::InfoList:
                block.event_member = true;
                block.records.clear();
                block.list_error.reset();
                if (value) {
                    if (!value->falsy())
                        block.list_error = shape_error("InfoList ไม่ใช่รายการของ object");
                    return Role::Ignore;
                }
                return Role::Member;  // start() turns an array into an InfoList frame
            case BlockMember::SearchId:
            case BlockMember::NumOfMatches:
                block.event_member = true;
                return Role::Ignore;
            case BlockMember::StatusCode:
                block.has_status_code = value && value->kind != Scalar::Null;
                block.status_code = value
                                        ? (value->kind == Scalar::String ? std::string(value->text)
                                                                         : scalar_shown(*value))
                                        : std::string("?");
                if (!value) block.has_status_code = true;
                return Role::Ignore;
            case BlockMember::StatusString:
                block.status_string = value ? text_form(*value) : std::string();
                return Role::Ignore;
            case BlockMember::SubStatusCode:
                block.sub_status_code = value ? text_form(*value) : std::string();
                return Role::Ignore;
            default:
                return Role::Ignore;
        }
    }

    void item_scalar(Field field, const Scalar& value) {
        switch (field) {
            case Field::None:
                return;
            case Field::Major:
            case Field::Minor: {
                const auto number = integer_of(value);
                const bool major = field == Field::Major;
                if (!number) {
                    if (!item_.error)
                        item_.error = not_integer(major ? "major" : "minor", scalar_shown(value));
                    return;
                }
                (major ? item_.major : item_.minor) = *number;
                return;
            }
            default:
                // A string, the usual value, goes straight into the field.
                if (value.kind == Scalar::String)
                    item_.text[static_cast<std::size_t>(field)].assign(value.text);
                else
                    item_.text[static_cast<std::size_t>(field)] = text_form(value);
        }
    }

    // A compound value directly under an item, now complete.
    void item_compound(Field field, std::size_t start, bool empty) {
        if (field == Field::None) return;
        if (field == Field::Major || field == Field::Minor) {
            const bool major = field == Field::Major;
            if (empty) {
                (major ? item_.major : item_.minor) = 0;
            } else if (!item_.error) {
                item_.error = not_integer(major ? "major" : "minor",
                                          decode_compact(writer_.bytes().substr(start)).dump());
            }
            return;
        }
        item_.text[static_cast<std::size_t>(field)] =
            empty ? std::string() : decode_compact(writer_.bytes().substr(start)).dump();
    }

    bool scalar(const Scalar& value) {
        const bool in_item = !frames_.empty() && frames_.back().write;
        place_value(&value, false);
        if (in_item) {
            switch (value.kind) {
                case Scalar::Null:
                    writer_.null_value();
                    break;
                case Scalar::Bool:
                    writer_.boolean(value.boolean);
                    break;
                case Scalar::Negative:
                    writer_.integer(value.negative);
                    break;
                case Scalar::Unsigned:
                    writer_.unsigned_integer(value.unsigned_value);
                    break;
                case Scalar::Float:
                    writer_.floating(value.floating);
                    break;
                case Scalar::String:
                    writer_.string(value.text);
                    break;
            }
        }
        return true;
    }

    bool start(bool is_object) {
        if (frames_.size() >= MAX_JSON_DEPTH) {
            too_deep_ = true;
            return false;  // stops the parser
        }
        const bool parent_item = !frames_.empty() && frames_.back().role == Role::Item;
        const Field field = parent_item ? field_ : Field::None;
        const int parent_block = frames_.empty() ? 0 : frames_.back().block;
        Role role = place_value(nullptr, is_object);
        Frame frame{role, is_object, parent_block};
        if (role == Role::BlockObject) frame.block = 1;
        if (role == Role::Member) {
            frame.member = member_;
            frame.block = frames_.back().role == Role::BlockObject ? 1 : 0;
            if (member_ == BlockMember::InfoList && !is_object) frame.role = Role::InfoList;
        }
        if (role == Role::Item) {
            item_.clear();
            writer_.clear();
            frame.write = keep_items_;
            if (frame.write) writer_.start_object();
        } else if (role == Role::Encode) {
            frame.field = field;
            frame.start = writer_.size();
            frame.write = frames_.back().write || (parent_item && field != Field::None);
            if (frame.write) {
                if (is_object)
                    writer_.start_object();
                else
                    writer_.start_array();
            }
        }
        frames_.push_back(frame);
        return true;
    }

    bool end() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        switch (frame.role) {
            case Role::Item: {
                if (frame.write) writer_.end();
                Block& block = blocks_[frame.block];
                if (item_.error) {
                    if (!block.list_error) block.list_error = std::move(item_.error);
                } else if (!block.list_error) {
                    fill_record(block.records.emplace_back());
                }
                break;
            }
            case Role::Encode:
                if (frame.write) writer_.end();
                if (!frames_.empty() && frames_.back().role == Role::Item)
                    item_compound(frame.field, frame.start, frame.children == 0);
                break;
            case Role::Member: {
                Block& block = blocks_[frame.block];
                if (frame.member == BlockMember::Total && frame.children != 0)
                    block.total_error =
                        not_integer("totalMatches", frame.is_object ? "{…}" : "[…]");
                if (frame.member == BlockMember::InfoList && frame.children != 0)
                    block.list_error = shape_error("InfoList ไม่ใช่รายการของ object");
                break;
            }
            default:
                break;
        }
        return true;
    }

    // Filled where it is kept, so that a record is not moved once made.
    void fill_record(EventRecord& record) {
        record.device_name = device_.name;
        record.device_host = device_.host;
        auto& text = item_.text;
        auto take = [&text](Field field) -> std::string {
            return std::move(text[static_cast<std::size_t>(field)]);
        };
        record.time_raw = take(Field::Time);
        record.timestamp = parse_isapi_time(record.time_raw);
        std::string by_string = take(Field::EmployeeNoString);
        record.employee_no = by_string.empty() ? take(Field::EmployeeNo) : std::move(by_string);
        record.person_name = take(Field::Name);
        record.card_no = strip_card_zeros(take(Field::CardNo));
        record.door_no = take(Field::DoorNo);
        record.reader_no = take(Field::ReaderNo);
        record.major = item_.major;
        record.minor = item_.minor;
        record.verify_mode = take(Field::VerifyMode);
        record.attendance = take(Field::Attendance);
        record.serial_no = take(Field::SerialNo);
        if (keep_items_) record.extra = CompactJson::from_encoded(writer_.take());
    }

    const Device& device_;
    const bool keep_items_;
    const bool escapes_;
    std::vector<Frame> frames_;
    std::array<Block, 2> blocks_;
    bool has_wrapper_ = false;
    std::optional<std::string> root_error_, wrapper_error_;
    std::string key_;
    BlockMember member_ = BlockMember::Other;
    Field field_ = Field::None;
    ItemFields item_;
    CompactWriter writer_;
    bool too_deep_ = false;
    bool lone_surrogate_ = false;
};

// Reads the scalar members at the head of a page and stops at the first
// array or object other than the "AcsEvent" wrapper.
class HeadReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, HeadReader> {
public:
    bool Default() { return take(nullptr, std::nullopt); }
    bool Int(int value) { return take(nullptr, value); }
    bool Uint(unsigned value) { return take(nullptr, value); }
    bool Int64(std::int64_t value) { return take(nullptr, value); }
    bool Uint64(std::uint64_t value) {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return take(nullptr, std::nullopt);
        return take(nullptr, static_cast<std::int64_t>(value));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view value(text, length);
        return take(&value, std::nullopt);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        key_.assign(text, length);
        return true;
    }
    bool StartObject() {
        if (depth_ == 0 || (depth_ == 1 && key_ == "AcsEvent")) {
            ++depth_;
            return true;
        }
        return false;  // the items, or whatever else: the head ends here
    }
    bool StartArray() { return false; }
    bool EndObject(rapidjson::SizeType) { return false; }

    std::optional<PageHead> head() const {
        if (!status_ || !count_ || *count_ < 0) return std::nullopt;
        return PageHead{ascii_upper(*status_) == "MORE", *count_};
    }

private:
    bool take(const std::string_view* text, std::optional<std::int64_t> number) {
        if (depth_ == 0) return false;  // not an object
        if (key_ == "responseStatusStrg")
            status_ = text ? std::optional<std::string>(*text) : std::nullopt;
        else if (key_ == "numOfMatches")
            count_ = number;
        return true;
    }

    int depth_ = 0;
    std::string key_;
    std::optional<std::string> status_;
    std::optional<std::int64_t> count_;
};

// Whether `value` nests deeper than `limit`, found without recursion.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return true;
        for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

// ---------------------------------------------------------------------------
// XML.

std::string xml_location(const pugi::xml_parse_result& result) {
    return std::string(result.description()) + " (offset " + std::to_string(result.offset) + ")";
}

std::int64_t xml_integer(const std::string& text, std::string_view member) {
    if (text.empty()) return 0;
    const auto number = decimal_integer(text, false);
    if (!number) throw DataError(not_integer(member, text));
    return *number;
}

bool is_element(const pugi::xml_node& node) {
    return node.type() == pugi::node_element;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string condition_time(const DateTime& local) {
    std::optional<int> offset = local.utc_offset_seconds;
    if (!offset) offset = local_utc_offset(local);
    if (!offset || !is_valid_date(local.year, local.month, local.day) || local.hour < 0 ||
        local.hour > 23 || local.minute < 0 || local.minute > 59 || local.second < 0 ||
        local.second > 59) {
        throw DataError("แปลงเวลา " + timestamp_text(local) + " เป็นเวลาท้องถิ่นพร้อม UTC offset ไม่ได้");
    }
    return timestamp_text(local, StampStyle::iso) + format_utc_offset(*offset);
}

Json search_condition(std::string_view search_id, std::int64_t position, std::int64_t page_size,
                      const DateTime& start, const DateTime& end) {
    Json condition = Json::object();
    condition["searchID"] = std::string(search_id);
    condition["searchResultPosition"] = position;
    condition["maxResults"] = page_size;
    condition["major"] = MAJOR_ACCESS_CONTROL;
    condition["minor"] = 0;
    condition["startTime"] = condition_time(start);
    condition["endTime"] = condition_time(end);
    return condition;
}

std::string json_search_body(const Json& condition) {
    // dump() joins members with bare "," and ":"; the terminal is sent the
    // spaced layout, so the object is laid out here and only the values are
    // dumped (strings escaped, everything outside ASCII as \uXXXX).
    std::string body = "{\"AcsEventCond\": {";
    bool first = true;
    for (const auto& [name, value] : condition.items()) {
        if (!first) body += ", ";
        first = false;
        body += Json(name).dump(-1, ' ', true);
        body += ": ";
        body += value.dump(-1, ' ', true);
    }
    body += "}}";
    return body;
}

std::string xml_search_body(const Json& condition) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AcsEventCond version=\"2.0\" xmlns=\"";
    body += kXmlNamespace;
    body += "\">";
    for (const auto& [name, value] : condition.items()) {
        body += '<' + name + '>';
        body += value.is_string() ? value.get<std::string>() : value.dump();
        body += "</" + name + '>';
    }
    body += "</AcsEventCond>";
    return body;
}

std::map<std::string, std::string> parse_device_info(std::string_view text) {
    std::string storage;
    const std::string_view answer = repair_utf8(text, storage);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(
        answer.data(), answer.size(), pugi::parse_default, pugi::encoding_utf8);
    // The device information is the first thing asked of a terminal: what
    // answers it with something other than XML is no terminal.
    if (!parsed)
        throw HttpError(
            FailureKind::not_isapi,
            explain_failure(FailureKind::not_isapi,
                            "อ่านข้อมูลอุปกรณ์ไม่สำเร็จ: " + std::string(parsed.description()) +
                                " (offset " + std::to_string(parsed.offset) + ")"));
    const pugi::xml_node root = document.document_element();
    return {
        {"name", _text(root, "deviceName")},          {"model", _text(root, "model")},
        {"serial", _text(root, "serialNumber")},      {"mac", _text(root, "macAddress")},
        {"firmware", _text(root, "firmwareVersion")},
    };
}

DeviceTime parse_device_time(std::string_view text) {
    std::string storage;
    const std::string_view answer = repair_utf8(text, storage);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(
        answer.data(), answer.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        throw HttpError("อ่านเวลาของอุปกรณ์ไม่สำเร็จ: " + std::string(parsed.description()) +
                        " (offset " + std::to_string(parsed.offset) + ")");
    const pugi::xml_node root = document.document_element();
    DeviceTime result;
    result.local_time = parse_isapi_time(_text(root, "localTime"));
    result.time_zone = _text(root, "timeZone");
    return result;
}

EventPage parse_json_page(std::string_view text, const Device& device, ItemCopy copy) {
    std::string storage;
    const std::string_view decoded = repair_utf8(text, storage);
    const auto syntax_error = [](std::size_t offset, std::string_view what) {
        return JsonSyntaxError("อ่าน Event ไม่สำเร็จ (JSON): parse error at byte " +
                               std::to_string(offset) + ": " + std::string(what));
    };
    // JSON allows no control character unescaped, but the vector scan of
    // strings in RapidJSON 1.1.0 lets 1A to 1F through (it tests for
    // "at most 19"); they are refused here, up to a NUL, which ends the text.
    if (const std::size_t at = raw_control_at(decoded.substr(0, decoded.find('\0')));
        at != std::string_view::npos)
        throw syntax_error(at, "a control character outside an escape");
    // The reader decodes strings in place, in a copy that ends in NULs: its
    // vector loads read whole aligned blocks of 16 bytes, which must stay
    // inside the buffer and be defined. A NUL byte ends the text for it as
    // for a strict JSON reader (inside a string it is an unclosed string).
    std::string buffer;
    buffer.reserve(decoded.size() + 16);
    buffer.append(decoded).append(16, '\0');
    // A byte-order mark before the document is allowed, as elsewhere.
    const std::size_t skip = decoded.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    PageReader reader(device, copy, decoded.find("\\u") != std::string_view::npos);
    rapidjson::InsituStringStream stream(buffer.data() + skip);
    rapidjson::Reader parser;
    const rapidjson::ParseResult result =
        parser.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseFullPrecisionFlag>(stream,
                                                                                       reader);
    if (!result) {
        if (reader.too_deep()) throw DataError(too_deep_message());
        if (reader.lone_surrogate_seen())
            throw syntax_error(skip + result.Offset(), "a lone UTF-16 surrogate escape");
        throw syntax_error(skip + result.Offset(), rapidjson::GetParseError_En(result.Code()));
    }
    return reader.finish();
}

std::optional<PageHead> json_page_head(std::string_view text) {
    // The head is in the first few hundred bytes; a copy of the start, padded
    // with NULs for the reader's vector loads, is all that is read.
    constexpr std::size_t kHeadBytes = 4096;
    std::string buffer;
    buffer.reserve(kHeadBytes + 16);
    buffer.append(text.substr(0, kHeadBytes)).append(16, '\0');
    HeadReader reader;
    rapidjson::InsituStringStream stream(buffer.data());
    rapidjson::Reader parser;
    // Stops early by design: the head is what was read by then.
    parser.Parse<rapidjson::kParseInsituFlag>(stream, reader);
    return reader.head();
}

EventRecord record_from_json(const Json& item, const Device& device) {
    // The item is written out and read back as a page two levels deeper;
    // dump() recurses, so the depth is checked first, without recursion.
    if (nested_deeper_than(item, MAX_JSON_DEPTH - 2)) throw DataError(too_deep_message());
    const Json page = Json{{"InfoList", Json::array({item})}};
    EventPage result = parse_json_page(page.dump(-1, ' ', false, Json::error_handler_t::replace),
                                       device, ItemCopy::keep);
    if (result.records.size() != 1) throw DataError(shape_error("รายการ Event ไม่ใช่ object"));
    return std::move(result.records.front());
}

EventRecord record_from_xml(const pugi::xml_node& node, const Device& device) {
    EventRecord record;
    record.device_name = device.name;
    record.device_host = device.host;
    // One pass over the children; the first child of each name counts, as in _text.
    std::array<std::optional<std::string>, kFieldCount> found;
    for (const pugi::xml_node child : node.children()) {
        if (!is_element(child)) continue;
        const Field field = field_of(local_name(child.name()));
        if (field == Field::None) continue;
        auto& slot = found[static_cast<std::size_t>(field)];
        if (!slot) slot = xml_element_text(child);
    }
    auto get = [&found](Field field) -> std::string {
        auto& slot = found[static_cast<std::size_t>(field)];
        return slot ? std::move(*slot) : std::string();
    };
    record.time_raw = get(Field::Time);
    record.timestamp = parse_isapi_time(record.time_raw);
    std::string by_string = get(Field::EmployeeNoString);
    record.employee_no = by_string.empty() ? get(Field::EmployeeNo) : std::move(by_string);
    record.person_name = get(Field::Name);
    record.card_no = get(Field::CardNo);  // kept as sent, zeros included
    record.door_no = get(Field::DoorNo);
    record.reader_no = get(Field::ReaderNo);
    record.major = xml_integer(get(Field::Major), "major");
    record.minor = xml_integer(get(Field::Minor), "minor");
    record.verify_mode = get(Field::VerifyMode);
    record.attendance = get(Field::Attendance);
    record.serial_no = get(Field::SerialNo);
    return record;
}

EventPage parse_xml_page(std::string_view text, const Device& device) {
    std::string storage;
    const std::string_view decoded = repair_utf8(text, storage);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(
        decoded.data(), decoded.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw XmlSyntaxError("อ่าน Event ไม่สำเร็จ (XML): " + xml_location(parsed));
    const pugi::xml_node root = document.document_element();

    EventPage page;
    page.more = ascii_upper(_text(root, "responseStatusStrg")) == "MORE";
    page.total = xml_integer(_text(root, "totalMatches"), "totalMatches");

    // Every Info element of the tree, the root included, in document order;
    // walked without recursion so a deep document cannot exhaust the stack.
    pugi::xml_node node = root;
    while (node) {
        if (is_element(node) && local_name(node.name()) == "Info")
            page.records.push_back(record_from_xml(node, device));
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }

    if (page.records.empty()) {
        bool event_member = false;
        for (const pugi::xml_node child : root.children()) {
            if (!is_element(child)) continue;
            const std::string_view name = local_name(child.name());
            if (name == "responseStatusStrg" || name == "totalMatches" || name == "InfoList" ||
                name == "searchID" || name == "numOfMatches") {
                event_member = true;
                break;
            }
        }
        const std::string code = _text(root, "statusCode");
        if (!event_member && !code.empty() && code != "1") {
            const std::string status = _text(root, "statusString");
            const std::string sub = _text(root, "subStatusCode");
            std::string message = "อุปกรณ์ปฏิเสธคำขอค้นหา Event: ";
            message += status.empty() ? "statusCode " + shown(code) : shown(status);
            if (!sub.empty()) message += " (" + shown(sub) + ")";
            throw HttpError(message);
        }
    }
    return page;
}

}  // namespace marendo::isapi
