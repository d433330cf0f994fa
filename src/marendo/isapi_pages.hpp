#pragma once

// The pieces of the AcsEvent search that need no network: the request bodies
// and the readers of one answer page. HikvisionClient uses them; tests, the
// benchmark and the fuzzer call them directly.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/datetime.hpp"
#include "marendo/hikvision.hpp"
#include "marendo/json.hpp"

namespace pugi {
class xml_node;
}

namespace marendo::isapi {

// A JSON answer that does not parse. At the first page the search retries in
// XML; later it is a data failure like the others.
class JsonSyntaxError : public DataError {
public:
    using DataError::DataError;
};

// A fresh version-4 UUID, lower-case hexadecimal, 36 characters.
std::string new_search_id();

// `local` (a wall-clock time of the machine) as YYYY-MM-DDTHH:MM:SS+HH:MM with
// the machine's offset in force at that moment. A time that already carries
// an offset keeps it. DataError when the machine cannot place the time.
std::string condition_time(const DateTime& local);

// The search condition, members in the order the terminal expects.
Json search_condition(std::string_view search_id, std::int64_t position, std::int64_t page_size,
                      const DateTime& start, const DateTime& end);

// {"AcsEventCond": {...}} on one line, ", " between members, ": " after names,
// everything outside ASCII escaped.
std::string json_search_body(const Json& condition);
// The same condition as an ISAPI 2.0 XML document on one line.
std::string xml_search_body(const Json& condition);

// The deviceInfo answer read into name, model, serial, mac and firmware.
// HttpError (no status) for a document that does not parse.
std::map<std::string, std::string> parse_device_info(std::string_view text);

// One page of the JSON search. Throws JsonSyntaxError for text that does not
// parse, DataError for an answer of the wrong shape, HttpError (no status) for
// an error document the terminal sent instead of a result.
EventPage parse_json_page(std::string_view text, const Device& device);
// One page of the XML search. HttpError for a document that does not parse or
// an error document, DataError for a value of the wrong shape.
EventPage parse_xml_page(std::string_view text, const Device& device);

// The mapping of one JSON event item, the same as a page applies to each item.
EventRecord record_from_json(const Json& item, const Device& device);
// The mapping of one XML Info element.
EventRecord record_from_xml(const pugi::xml_node& node, const Device& device);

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

}  // namespace marendo::isapi
