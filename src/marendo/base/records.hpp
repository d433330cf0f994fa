#pragma once

// The records several parts share: a terminal's connection settings, one
// event read from a terminal, one page of a search, the output format, and
// the failure raised for a terminal answer of the wrong shape.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "marendo/base/compact_json.hpp"
#include "marendo/base/datetime.hpp"
#include "marendo/base/json.hpp"

namespace marendo {

struct Device {
    std::string name = "เครื่องใหม่";
    std::string host = "192.168.1.64";
    std::int64_t port = 80;
    std::string username = "admin";
    std::string password;
    bool use_https = false;
    // A certificate the clerk trusted for this terminal though the system
    // does not ("เชื่อถือใบรับรองของเครื่องนี้"): its SHA-256 fingerprint, as
    // shown then, and the pin of its public key ("sha256//" and the base64
    // of the key's SHA-256), which every HTTPS connection must then match
    // instead of the system's checks. Both empty: the system's checks.
    std::string certificate_sha256;
    std::string certificate_key;
    bool enabled = true;
    // Ticked "อ่าน" in the download tab's list: read by a run in the window
    // and by the exporter when no terminal is named. Kept apart from
    // `enabled`, which takes a terminal out of use altogether.
    bool read = true;
    // What "since last time" runs have exported from this terminal: the
    // serialNo of the last event written (0 = nothing yet) and that event's
    // time as the terminal sent it. Written to the settings only once set.
    std::int64_t last_serial_no = 0;
    std::string last_event_time;
    // How many events the terminal held stamped in the counted days before
    // that time (see since_last.hpp), counted when it was set; -1 unknown.
    std::int64_t events_before_last = -1;
    // The object this terminal was read from: members Marendo does not know
    // are written back from it, in their place. Empty for a new terminal.
    Json stored{};

    std::string base_url() const;
    Json to_dict() const;
    static Device from_dict(const Json& object);
};

struct EventRecord {
    std::string device_name, device_host, time_raw;
    std::optional<DateTime> timestamp;
    std::string employee_no, person_name, card_no, door_no, reader_no;
    std::int64_t major = 0, minor = 0;
    std::string verify_mode, attendance, serial_no;
    // The whole JSON item, kept only when the reader is asked to
    // (isapi::ItemCopy::keep); a search leaves it empty.
    CompactJson extra;
    bool operator==(const EventRecord&) const = default;
};

using EventNames = std::map<std::string, std::string>;
extern const std::vector<std::pair<std::string, std::string>> DEFAULT_EVENT_NAMES;
// The same events named in Thai: the built-in names unless the format asks
// for the English ones.
extern const std::vector<std::pair<std::string, std::string>> THAI_EVENT_NAMES;
extern const std::vector<std::pair<std::string, std::string>> ATTENDANCE_LABELS;
inline constexpr std::int64_t MAJOR_ACCESS_CONTROL = 5;

// A terminal answer of the wrong shape.
class DataError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One page of the AcsEvent search.
struct EventPage {
    std::vector<EventRecord> records;  // in the answer's order
    std::int64_t total = 0;            // the answer's totalMatches, 0 when missing
    bool more = false;                 // the answer's status is "MORE" in any letter case
};

struct FormatSettings {
    std::string line_template = "{id}{tab}{date} {time}{tab}{device}";
    std::string date_format = "%d/%m/%Y";
    std::string time_format = "%H:%M:%S";
    std::string datetime_format = "%Y-%m-%d %H:%M:%S";
    bool buddhist_year = false;
    std::string header, footer;
    std::string line_ending = "CRLF";
    std::string encoding = "utf-8-sig";
    std::string filename_template = "{device}_{start}_{end}.txt";
    // New settings are made for payroll: lines without an employee number
    // and exact duplicates stay out of the file. Settings stored before these
    // defaults read as they were written (from_dict).
    bool merge_devices = false, skip_without_id = true, remove_duplicate = true;
    // The built-in event names in English rather than Thai.
    bool english_event_names = false;
    // The clerk's own line template, kept when a preset replaced it so that
    // "กำหนดเอง" brings it back; empty until then.
    std::string custom_line_template;
    Json to_dict() const;
    // Members missing from `object` take the values settings had before they
    // existed, so a stored format keeps its behaviour.
    static FormatSettings from_dict(const Json& object);
};

}  // namespace marendo
