/*
 * Packs Json values into a byte string of tags and varints and rebuilds them from it.
 * CompactWriter appends the bytes, decode_compact takes them apart through the bounds-checked
 * Reader, and CompactJson holds them between the two. Member names go in as numbers from one
 * process-wide table with a per-thread memo in front. The numbers follow the order in which names
 * first arrived, so bytes that use them can be decoded only in the process that wrote them.
 */
#include "marendo/base/compact_json.hpp"

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "marendo/base/thread_cache.hpp"

namespace marendo {

namespace {

// The member-name table of the compact JSON form. Names only ever join it, so
// a number once handed out stays valid for the life of the program.

constexpr std::size_t kMaxKeys = 4096;
// In bytes. Together with kMaxKeys it caps the name text in the table at 4096 * 64 = 262144 bytes
// per copy, whatever names the input brings.
constexpr std::size_t kMaxKeyLength = 64;

// The transparent hash lets the maps be searched with a string_view, without building a
// std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

class KeyTable {
public:
    // Returns the number of `name`, giving it the next free one if it is new. Nothing for a name
    // that is too long, or for a new one once the table is full; names already in it are still
    // found then.
    std::optional<std::uint32_t> intern(std::string_view name) {
        if (name.size() > kMaxKeyLength) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (const auto found = ids_.find(name); found != ids_.end()) return found->second;
        if (names_.size() >= kMaxKeys) return std::nullopt;
        // The number is the position in names_, which is why name() can index with it and why
        // entries must not be removed or reordered.
        const auto id = static_cast<std::uint32_t>(names_.size());
        names_.emplace_back(name);
        ids_.emplace(names_.back(), id);
        return id;
    }
    // Returns a copy, made while the lock is held, so the caller shares nothing with the table.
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

KeyTable& key_table() {
    static KeyTable table;
    return table;
}

// Per-thread memo of the shared table, so the page reader takes no lock for
// the names it has met before.
std::optional<std::uint32_t> key_id(std::string_view name) {
    auto& known =
        thread_cache<std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>>();
    if (const auto found = known.find(name); found != known.end()) return found->second;
    // A refusal is not remembered: a name the table turned down is put to it again next time.
    const auto id = key_table().intern(name);
    if (id && known.size() < kMaxKeys) known.emplace(std::string(name), *id);
    return id;
}

[[noreturn]] void broken_form() {
    throw std::logic_error("compact JSON form is damaged");
}

// Walks once through the encoded bytes and throws std::logic_error rather than read past their
// end. It only views them, so they must outlive it; the strings it returns are copies.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t byte() {
        if (at_ >= bytes_.size()) broken_form();
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    // Low seven bits come first: 0xAC 0x02 is 0x2C + (2 << 7) = 300. Ten bytes cover 64 bits; if
    // the tenth still announces another, the form is broken.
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
        // Compared with what remains, since adding a huge damaged length to at_ could wrap round
        // and pass.
        if (length > bytes_.size() - at_) broken_form();
        std::string out(bytes_.substr(at_, static_cast<std::size_t>(length)));
        at_ += static_cast<std::size_t>(length);
        return out;
    }
    double floating() {
        if (bytes_.size() - at_ < sizeof(double)) broken_form();
        double value;
        // Copied as raw bytes in the machine's own order, matching CompactWriter::floating; memcpy
        // because the position need not be aligned.
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The form of an empty object: held as nothing at all.
constexpr std::string_view kEmptyObject("\x09\x00", 2);

}  // namespace

// The compact form.
//
// Value tags: 0x00 end of array, 0x01 null, 0x02 false, 0x03 true,
// 0x04 negative integer (varint of -1 - n), 0x05 unsigned (varint),
// 0x06 double (8 bytes), 0x07 string (varint length, bytes), 0x08 array,
// 0x09 object, 0x10-0x7F unsigned 0-111, 0x80-0xFF string of 0-127 bytes.
// In an object each member starts with a varint: 0 ends the object, 1 is a
// name written out (varint length, bytes), n >= 2 is name number n - 2.

void CompactWriter::varint(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes_ += static_cast<char>(value);
}

void CompactWriter::integer(std::int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
    bytes_ += static_cast<char>(0x04);
    // Adding 1 before negating keeps the smallest int64 from overflowing. -5 is stored as 4.
    varint(static_cast<std::uint64_t>(-(value + 1)));
}

// 111 fits in the single byte 0x7F; 112 takes two, 0x05 0x70. Non-negative signed integers come
// here too, so they are read back as unsigned.
void CompactWriter::unsigned_integer(std::uint64_t value) {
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
    // The length shares the tag byte up to 127 bytes (0xFF); 128 bytes start with 0x07 0x80 0x01.
    if (value.size() < 0x80) {
        bytes_ += static_cast<char>(0x80 | value.size());
    } else {
        bytes_ += static_cast<char>(0x07);
        varint(value.size());
    }
    bytes_.append(value);
}

void CompactWriter::key(std::string_view name) {
    // The slot for this position is tried first, so a name that comes again at the same place
    // costs one comparison instead of a hash lookup.
    const std::size_t index = key_index_++;
    if (index < recent_.size() && recent_[index].first == name) {
        varint(std::uint64_t{recent_[index].second} + 2);
        return;
    }
    if (const auto id = key_id(name)) {
        if (index < 64) {
            if (index >= recent_.size()) recent_.resize(index + 1);
            recent_[index] = {std::string(name), *id};
        }
        // Shifted by 2 because 0 and 1 have meanings of their own here: name number 0 is written
        // as 2.
        varint(std::uint64_t{*id} + 2);
        return;
    }
    // The name got no number, so its text goes into the bytes and decoding it needs no table.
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
            // The parameter hides the method of the same name, hence this->.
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
        // The form has no tag for these, so they are read back as null.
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

// Keeps the unfinished containers on a stack and returns as soon as the outermost value is
// complete; bytes after it are not read. With "a" as name number 0, {"a":5} is 09 02 15 00: open
// the object, take name 0, attach 0x15 - 0x10 = 5, close. Damaged or empty input throws
// std::logic_error.
Json decode_compact(std::string_view bytes) {
    // Without recursion, so a deeply nested item cannot exhaust the stack.
    struct Open {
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
        // In an object the value goes under the name read just before it; if a name comes twice,
        // the later value wins.
        if (open.back().value.is_object())
            open.back().value[open.back().name] = std::move(value);
        else
            open.back().value.push_back(std::move(value));
        return false;
    };
    auto close = [&open, &attach]() {
        // Moved out before the pop destroys its entry. attach then sees the parent, whose `name`
        // still holds the member this container belongs to.
        Json finished = std::move(open.back().value);
        open.pop_back();
        return attach(std::move(finished));
    };
    for (;;) {
        if (!open.empty() && open.back().value.is_object()) {
            // Inside an object a name or the end mark comes before each value, so this zero is
            // what closes objects.
            const std::uint64_t tag = in.varint();
            if (tag == 0) {
                if (close()) return done;
                continue;
            }
            if (tag == 1) {
                open.back().name = in.text(in.varint());
            } else {
                auto name = key_table().name(tag - 2);
                if (!name) broken_form();
                open.back().name = std::move(*name);
            }
        }
        const std::uint8_t tag = in.byte();
        Json value;
        switch (tag) {
            case 0x00:
                // As a value tag, zero closes arrays only; at the top level or after a member name
                // it means damage.
                if (open.empty() || !open.back().value.is_array()) broken_form();
                if (close()) return done;
                continue;
            case 0x01:
                break;
            case 0x02:
                value = false;
                break;
            case 0x03:
                value = true;
                break;
            case 0x04:
                // Undoes integer(): a stored 4 gives -1 - 4 = -5.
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
                // Not attached yet: a container joins its parent only when it is closed, complete
                // with its contents.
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

CompactJson::CompactJson(const Json& value) {
    CompactWriter writer;
    writer.value(value);
    // An empty object leaves data_ empty, which value() turns back into an object. Null is not
    // confused with it, as it takes one byte, 0x01.
    if (writer.bytes() != kEmptyObject) data_ = writer.take();
}

// The bytes are not checked here; damage shows as a std::logic_error when value() decodes them.
CompactJson CompactJson::from_encoded(std::string encoded) {
    CompactJson result;
    if (encoded != kEmptyObject) result.data_ = std::move(encoded);
    return result;
}

// Decodes anew on each call, as dump() does through it, so a caller that needs several members
// should keep the result.
Json CompactJson::value() const {
    if (data_.empty()) return Json::object();
    return decode_compact(data_);
}

std::string CompactJson::dump() const {
    return value().dump();
}

}  // namespace marendo
