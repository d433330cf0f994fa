#pragma once

// What the terminal editor shows and checks, without any window: the texts of
// the table rows and of the download selection list, the record built from the
// editor's fields, and the connection test with the texts of its boxes.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/core/hikvision.hpp"
#include "marendo/http/peer_certificate.hpp"

namespace marendo {

inline constexpr std::string_view WARN_HOST_REQUIRED = "กรุณากรอก IP Address";
inline constexpr std::string_view WARN_PORT_NOT_NUMBER = "Port ต้องเป็นตัวเลข";
inline constexpr std::string_view DISABLED_MARK = "  (ปิดใช้งาน)";
// Where the download tab's terminal list stands empty, and what its run
// button says then: terminals are added on the "เครื่องสแกน" tab.
inline constexpr std::string_view NO_DEVICES_HINT = "ยังไม่มีเครื่องสแกน — เพิ่มเครื่องที่แท็บ \"เครื่องสแกน\"";
inline constexpr std::string_view WARN_NO_DEVICES_YET =
    "ยังไม่มีเครื่องสแกน กรุณาเพิ่มเครื่องที่แท็บ \"เครื่องสแกน\" ก่อน";
// The text of a failure that carries no message of its own.
inline constexpr std::string_view UNKNOWN_FAILURE = "เกิดข้อผิดพลาดที่ไม่ทราบสาเหตุ";
// Time-out of the connection test inside the editor, whatever the settings say.
inline constexpr int DIALOG_TEST_TIMEOUT = 10;

// The seven values as the editor holds them while the user types.
struct DeviceFields {
    std::string name;
    std::string host;
    std::string port;  // text while editing
    std::string username;
    std::string password;
    bool use_https = false;
    bool enabled = true;
    // The certificate trusted for the terminal, kept through the edit (set
    // by "เชื่อถือใบรับรองของเครื่องนี้"); see Device.
    std::string certificate_sha256{};
    std::string certificate_key{};

    // The values of `device`, its port in decimal.
    static DeviceFields of(const Device& device);
};

// Either a record or the warning that refused the fields.
struct DeviceBuild {
    std::optional<Device> device;
    std::string warning;  // empty when `device` is set
};

// The port field: trimmed, empty means 80, otherwise a decimal whole number
// with an optional sign and no range check. Nothing for any other text,
// including a number too large to hold.
std::optional<std::int64_t> parse_port_text(std::string_view text);

// Checks the fields and builds the record: host first, then port. The name
// falls back to the host, the user name is trimmed, the password kept as typed.
DeviceBuild build_device(const DeviceFields& fields);

// The same, and then refuses a name that one of `taken_names` (the other
// terminals' names) already has: names make the file names and tell the log's
// lines apart. Names are compared without surrounding blanks and, as Windows
// compares file names, regardless of the case of Latin letters.
DeviceBuild build_device(const DeviceFields& fields, const std::vector<std::string>& taken_names);

// The port field after "ใช้ HTTPS" was ticked (`https`) or unticked: the
// usual port of one scheme becomes the other's, 80 ↔ 443; any other port is
// the clerk's own and stays.
std::string port_for_https(std::string_view port_text, bool https);

// An edited terminal as it is kept: its "อ่าน" tick stays, unless the edit
// switched the terminal on or off, which ticks it exactly when it is now on.
Device edited_device(Device edited, const Device& before);

// "มีเครื่องชื่อ “{name}” อยู่แล้ว ..." : the warning for a name already taken.
std::string duplicate_name_warning(std::string_view name);

// True when two terminal names would clash (see build_device).
bool same_device_name(std::string_view a, std::string_view b);

// The names a terminal being edited (`editing`, nothing for a new one) must not
// take: the other terminals' names. A name the edited terminal shares already
// (a settings file may hold such) is left out, so it can still be edited
// without being renamed.
std::vector<std::string> names_taken(const std::vector<Device>& devices,
                                     std::optional<std::size_t> editing);

// For each terminal after a change of the list, where it stood before; nothing
// for a new one.
using DeviceOrigin = std::vector<std::optional<std::size_t>>;

// A row of the download tab's terminal list before the list changed.
struct ListedDevice {
    bool enabled = true;
    bool chosen = false;
};

// Which terminals the download tab chooses after the list changed, so that the
// clerk's choice survives adds, edits, moves and deletes. origin[i] is where
// the terminal now at position i stood before, nothing for a new one. A new
// terminal is chosen when it is enabled; any other keeps its choice, unless an
// edit switched it on or off, which chooses it exactly when it is now enabled.
std::vector<bool> carried_choice(const std::vector<ListedDevice>& before,
                                 const DeviceOrigin& origin, const std::vector<Device>& after);

// The five cells of a table row: name, host, port, user name, "ใช่"/"ไม่".
std::array<std::string, 5> device_row(const Device& device);

// A row of the download selection list: "{name}  —  {host}:{port}{mark}".
std::string device_list_text(const Device& device);

// "ลบเครื่อง “{name}” ({host}) ใช่หรือไม่?"
std::string delete_question(const Device& device);

// Swaps the terminal at `index` with the one `offset` places away. False, and
// nothing changed, when `index` or the target lies outside the list.
bool move_device(std::vector<Device>& devices, std::int64_t index, std::int64_t offset);

// The outcome of asking a terminal for its identity.
struct ConnectionCheck {
    bool ok = false;
    std::map<std::string, std::string> info;  // name, model, serial, mac, firmware
    std::string error;                        // the failure's text when not ok
    // Over HTTPS, a certificate the system does not trust, or not the one
    // trusted for the terminal (`changed`): what it is, for the clerk to
    // trust it once.
    std::optional<PeerCertificate> certificate{};
    bool changed = false;
};

// Asks the terminal for its device information with `timeout` seconds per
// request. Never throws: a failure comes back as its text (for HttpError its
// Thai message). A certificate refused comes back with what it is.
ConnectionCheck check_connection(const Device& device, std::int64_t timeout);

// The button that trusts a refused certificate, and the editor's words about
// it: why it was refused (the check's error), then its fingerprint, subject
// and validity, and what to compare before trusting it.
inline constexpr std::string_view TRUST_CERTIFICATE = "เชื่อถือใบรับรองของเครื่องนี้";
std::string certificate_text(const ConnectionCheck& check);

// The boxes of the test from the terminals tab.
std::string tab_test_success(const Device& device, const std::map<std::string, std::string>& info);
std::string tab_test_failure(const Device& device, std::string_view error);

// The boxes of the test inside the editor.
std::string dialog_test_success(const std::map<std::string, std::string>& info);
std::string dialog_test_failure(std::string_view error);

}  // namespace marendo
