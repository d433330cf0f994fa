#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/json.hpp"

namespace marendo {

// The whole JSON item of an event, kept losslessly but compactly: a merged run
// may hold hundreds of thousands of records, and a parsed tree costs several
// times the size of its text. The item is held as a small binary form whose
// member names point into a table shared by all items (terminals repeat the
// same twenty-odd names in every item).
class CompactJson {
public:
    CompactJson() = default;
    explicit CompactJson(const Json& value);
    bool empty() const { return data_.empty(); }
    // The item as a JSON value; an empty object when nothing is held.
    Json value() const;
    // The item as compact JSON text ("{}" when nothing is held).
    std::string dump() const;
    // Bytes held for the item, not counting this object itself.
    std::size_t stored_size() const { return data_.size(); }
    bool operator==(const CompactJson&) const = default;

    // The binary form, made by the page reader without building a tree.
    static CompactJson from_encoded(std::string encoded);
    const std::string& encoded() const { return data_; }

private:
    std::string data_;
};

// The binary form behind CompactJson. Values are written in document order;
// member names are numbers into a table shared by the whole program (names
// that are very long, or that come after the table is full, are written out).
class CompactWriter {
public:
    void clear() {
        bytes_.clear();
        key_index_ = 0;
    }
    void null_value() { bytes_ += static_cast<char>(0x01); }
    void boolean(bool value) { bytes_ += static_cast<char>(value ? 0x03 : 0x02); }
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void string(std::string_view value);
    void start_object() { bytes_ += static_cast<char>(0x09); }
    void start_array() { bytes_ += static_cast<char>(0x08); }
    void key(std::string_view name);
    void end() { bytes_ += static_cast<char>(0x00); }  // of the innermost object or array
    void value(const Json& value);                     // a whole tree

    std::size_t size() const { return bytes_.size(); }
    std::string_view bytes() const { return bytes_; }
    // The bytes written, in a string of exactly their size; the writer is emptied.
    std::string take();

private:
    void varint(std::uint64_t value);
    std::string bytes_;
    // Items of one answer name their members in the same order: the names of
    // the last item, by position, spare most table look-ups.
    std::vector<std::pair<std::string, std::uint32_t>> recent_;
    std::size_t key_index_ = 0;
};

// The value whose binary form begins `bytes` (later bytes are ignored).
Json decode_compact(std::string_view bytes);

}  // namespace marendo
