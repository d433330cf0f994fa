#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/datetime.hpp"
#include "marendo/http_digest.hpp"
#include "marendo/json.hpp"

namespace pugi {
class xml_node;
}

namespace marendo {

struct Device {
    std::string name = "เครื่องใหม่";
    std::string host = "192.168.1.64";
    std::int64_t port = 80;
    std::string username = "admin";
    std::string password;
    bool use_https = false;
    bool enabled = true;

    std::string base_url() const;
    Json to_dict() const;
    static Device from_dict(const Json& object);
};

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

struct EventRecord {
    std::string device_name, device_host, time_raw;
    std::optional<DateTime> timestamp;
    std::string employee_no, person_name, card_no, door_no, reader_no;
    std::int64_t major = 0, minor = 0;
    std::string verify_mode, attendance, serial_no;
    CompactJson extra;
};

using EventNames = std::map<std::string, std::string>;
extern const std::vector<std::pair<std::string, std::string>> DEFAULT_EVENT_NAMES;
extern const std::vector<std::pair<std::string, std::string>> ATTENDANCE_LABELS;
inline constexpr std::int64_t MAJOR_ACCESS_CONTROL = 5;

std::optional<DateTime> parse_isapi_time(std::string_view text);

class DataError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One page of the AcsEvent search.
struct EventPage {
    std::vector<EventRecord> records;  // in the answer's order
    std::int64_t total = 0;            // the answer's totalMatches, 0 when missing
    bool more = false;                 // the answer's status is "MORE" in any letter case
};

// The text of the first direct child of `node` whose local name (the tag
// without any namespace prefix) is `tag`: its text before its first child
// element, trimmed. Empty when there is no such child.
std::string _text(const pugi::xml_node& node, std::string_view tag);

class HikvisionClient {
public:
    explicit HikvisionClient(Device device, int timeout = 15);
    std::map<std::string, std::string> device_info();  // keys name, model, serial, mac, firmware
    std::vector<EventRecord> fetch_events(
        const DateTime& start, const DateTime& end, int page_size = 30, int max_records = 0,
        const std::function<void(int done, int total)>& progress = {},
        const std::function<bool()>& should_stop = {});

    Device device;
    DigestSession session;

private:
    Json _condition(std::string_view search_id, std::int64_t position, int page_size,
                    const DateTime& start, const DateTime& end) const;
    EventPage _fetch_page_json(std::string_view search_id, std::int64_t position, int page_size,
                               const DateTime& start, const DateTime& end);
    EventPage _fetch_page_xml(std::string_view search_id, std::int64_t position, int page_size,
                              const DateTime& start, const DateTime& end);
    EventRecord _base_record() const;
    EventRecord _record_from_json(const Json& item) const;
    EventRecord _record_from_xml(const pugi::xml_node& node) const;
};

}  // namespace marendo
