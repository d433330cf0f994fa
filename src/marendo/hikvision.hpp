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
#include "marendo/json.hpp"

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
// times the size of its text.
class CompactJson {
public:
    CompactJson() = default;
    explicit CompactJson(const Json& value);
    bool empty() const { return text_.empty(); }
    // The item as a JSON value; an empty object when nothing is held.
    Json value() const;
    const std::string& text() const { return text_; }
    bool operator==(const CompactJson&) const = default;

private:
    std::string text_;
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

class HikvisionClient {
public:
    explicit HikvisionClient(Device device, int timeout = 15);
    std::map<std::string, std::string> device_info();   // keys name, model, serial, mac, firmware
    std::vector<EventRecord> fetch_events(const DateTime& start, const DateTime& end,
                                          int page_size = 30, int max_records = 0,
                                          const std::function<void(int done, int total)>& progress = {},
                                          const std::function<bool()>& should_stop = {});
};

}  // namespace marendo
