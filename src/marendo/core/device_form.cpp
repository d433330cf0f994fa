/*
 * Turns the fields of a terminal's edit form into a Device and back, keeps the list of terminals
 * consistent, and runs the connection test. Building a device trims and checks the fields and
 * yields either the device or a warning; a second form also refuses a name found among those
 * names_taken collects. Changes to the list work on positions, so the choice of which terminals to
 * read is carried over by index. The test turns its failures into text inside its result, and the
 * functions at the end word the outcome for the user. Nothing is remembered between calls.
 */
#include "marendo/core/device_form.hpp"

#include <climits>
#include <exception>
#include <utility>

#include "marendo/base/text.hpp"
#include "marendo/http/http_digest.hpp"

namespace marendo {

namespace {

// A key the terminal did not report gives an empty text, so its label is still shown with nothing
// after it.
std::string value_or_empty(const std::map<std::string, std::string>& info, const std::string& key) {
    const auto found = info.find(key);
    return found == info.end() ? std::string() : found->second;
}

}  // namespace

// The values are matched by position, so their order must follow the declaration of DeviceFields.
// `read` is not among them; edited_device brings it back after an edit.
DeviceFields DeviceFields::of(const Device& device) {
    return DeviceFields{device.name,
                        device.host,
                        std::to_string(device.port),
                        device.username,
                        device.password,
                        device.use_https,
                        device.enabled,
                        device.certificate_sha256,
                        device.certificate_key};
}

// Swaps just the two standard ports: " 80 " becomes "443" when HTTPS is switched on, and "443"
// becomes "80" when it is switched off. A port such as "8443" comes back exactly as typed, spaces
// included.
std::string port_for_https(std::string_view port_text, bool https) {
    const std::string_view trimmed = trim_white_space(port_text);
    // An empty field means 80 already.
    if (https && (trimmed == "80" || trimmed.empty())) return "443";
    if (!https && trimmed == "443") return "80";
    return std::string(port_text);
}

// `read` follows `enabled` when the edit changed that, and otherwise keeps its value from before.
// A terminal in use but left out of reading therefore stays left out after a mere change of name.
// The value `edited` came in with is overwritten either way.
Device edited_device(Device edited, const Device& before) {
    edited.read = edited.enabled != before.enabled ? edited.enabled : before.read;
    return edited;
}

// An empty field and a wrong one differ: blank means port 80, while no value means the text is not
// a number.
std::optional<std::int64_t> parse_port_text(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return 80;
    return parse_decimal_integer(trimmed);
}

// The host is checked before the port, so a form with both wrong warns about the host. A result
// holds a device with an empty warning, or a warning and no device.
DeviceBuild build_device(const DeviceFields& fields) {
    const std::string name(trim_white_space(fields.name));
    const std::string host(trim_white_space(fields.host));
    if (host.empty()) return {std::nullopt, std::string(WARN_HOST_REQUIRED)};
    const std::optional<std::int64_t> port = parse_port_text(fields.port);
    if (!port) return {std::nullopt, std::string(WARN_PORT_NOT_NUMBER)};
    Device device;
    // A blank name falls back to the host, so a built device has a name to be listed and compared
    // by.
    device.name = name.empty() ? host : name;
    device.host = host;
    device.port = *port;
    device.username = trim_white_space(fields.username);
    // Taken untrimmed, unlike the user name, because spaces may be part of a password.
    device.password = fields.password;
    device.use_https = fields.use_https;
    device.enabled = fields.enabled;
    device.certificate_sha256 = fields.certificate_sha256;
    device.certificate_key = fields.certificate_key;
    // A new terminal is read when it is in use.
    device.read = fields.enabled;
    return {std::move(device), {}};
}

// Compares without outer white space and without regard to the case of A to Z, so "Gate 1 " equals
// "gate 1". Other bytes, Thai letters among them, must match exactly. Folding does not change the
// length, which lets the size test settle most differences early.
bool same_device_name(std::string_view a, std::string_view b) {
    a = trim_white_space(a);
    b = trim_white_space(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string duplicate_name_warning(std::string_view name) {
    return "มีเครื่องชื่อ “" + std::string(trim_white_space(name)) +
           "” อยู่แล้ว กรุณาตั้งชื่ออื่น (ชื่อเครื่องใช้ตั้งชื่อไฟล์และแยกบรรทัดในบันทึกการทำงาน)";
}

DeviceBuild build_device(const DeviceFields& fields, const std::vector<std::string>& taken_names) {
    DeviceBuild built = build_device(fields);
    if (!built.device) return built;
    // The built name is compared, not the typed one, so a blank name that became the host can also
    // clash with a name in the list.
    for (const std::string& taken : taken_names)
        if (same_device_name(taken, built.device->name))
            return {std::nullopt, duplicate_name_warning(built.device->name)};
    return built;
}

std::vector<std::string> names_taken(const std::vector<Device>& devices,
                                     std::optional<std::size_t> editing) {
    // An index beyond the list is treated like no index: nothing is left out, as for a new
    // terminal.
    const Device* own = editing && *editing < devices.size() ? &devices[*editing] : nullptr;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Other entries that already share the edited terminal's name are left out too, so it can
        // be saved without being renamed. Editing the first of "A", "B", "a" gives just "B".
        if (own != nullptr && (i == *editing || same_device_name(devices[i].name, own->name)))
            continue;
        names.push_back(devices[i].name);
    }
    return names;
}

std::vector<bool> carried_choice(const std::vector<ListedDevice>& before,
                                 const DeviceOrigin& origin, const std::vector<Device>& after) {
    // `origin` tells, for each new position, which old position the terminal came from. With
    // origin {1, none}, the first terminal takes the choice of old entry 1 and the second counts
    // as new.
    std::vector<bool> chosen(after.size(), false);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::optional<std::size_t> from = i < origin.size() ? origin[i] : std::nullopt;
        // A new terminal, an old position out of range or a changed `enabled` makes the choice
        // follow `enabled`. In the remaining case the user's earlier choice stands.
        if (!from || *from >= before.size() || before[*from].enabled != after[i].enabled)
            chosen[i] = after[i].enabled;
        else
            chosen[i] = before[*from].chosen;
    }
    return chosen;
}

std::array<std::string, 5> device_row(const Device& device) {
    return {device.name, device.host, std::to_string(device.port), device.username,
            device.enabled ? "ใช่" : "ไม่"};
}

std::string device_list_text(const Device& device) {
    std::string text = device.name + "  —  " + device.host + ":" + std::to_string(device.port);
    if (!device.enabled) text += DISABLED_MARK;
    return text;
}

std::string delete_question(const Device& device) {
    return "ลบเครื่อง “" + device.name + "” (" + device.host + ") ใช่หรือไม่?";
}

// Returns true when the list has changed, so a move past either end and an offset of 0 give false.
// For index 2 of 5, offsets from -2 to 2 stay inside the list; -3 is refused before anything is
// added.
bool move_device(std::vector<Device>& devices, std::int64_t index, std::int64_t offset) {
    const auto size = static_cast<std::int64_t>(devices.size());
    if (index < 0 || index >= size) return false;
    // Compared before adding so that no offset can overflow.
    if (offset < -index || offset >= size - index) return false;
    const std::int64_t target = index + offset;
    if (target == index) return false;
    // The two entries trade places and those between stay put: moving index 0 by 2 in A, B, C
    // gives C, B, A.
    std::swap(devices[static_cast<std::size_t>(index)], devices[static_cast<std::size_t>(target)]);
    return true;
}

ConnectionCheck check_connection(const Device& device, std::int64_t timeout) {
    // The client takes an int, so a larger or smaller time-out is held at the nearest limit rather
    // than cut to an unrelated number.
    const int seconds = timeout > INT_MAX   ? INT_MAX
                        : timeout < INT_MIN ? INT_MIN
                                            : static_cast<int>(timeout);
    ConnectionCheck check;
    try {
        HikvisionClient client(device, seconds);
        check.info = client.device_info();
        // Reached only if device_info returned, so an exception skips it.
        check.ok = true;
    } catch (const HttpError& failure) {
        check.error = failure.what();
        const bool refused = failure.kind == FailureKind::certificate ||
                             failure.kind == FailureKind::certificate_changed;
        // A refused certificate is fetched over a separate connection so that the user can compare
        // its fingerprint. An exception thrown in this handler would not reach the handlers below,
        // hence the inner try; if the fetch fails, the refusal's own text remains.
        if (refused && device.use_https) {
            check.changed = failure.kind == FailureKind::certificate_changed;
            try {
                check.certificate = read_peer_certificate(device.base_url(), seconds);
            } catch (const std::exception&) {
                // The refusal says enough on its own.
            }
        }
    } catch (const std::exception& failure) {
        check.error = failure.what();
    } catch (...) {
        check.error = UNKNOWN_FAILURE;
    }
    return check;
}

std::string certificate_text(const ConnectionCheck& check) {
    // Without a fetched certificate there is nothing to compare, so the plain error is shown.
    if (!check.certificate) return check.error;
    const PeerCertificate& certificate = *check.certificate;
    std::string text =
        check.changed ? check.error : "ระบบไม่รู้จักผู้ออกใบรับรองของเครื่องนี้ (มักเป็นใบรับรองที่เครื่องสร้างเอง)";
    text += "\n\nลายนิ้วมือ SHA-256: " + certificate.fingerprint;
    // A certificate may have an empty subject; a dash then marks the gap.
    text += "\nออกให้: " + (certificate.subject.empty() ? std::string("-") : certificate.subject);
    text += "\nใช้ได้ตั้งแต่ " + certificate.not_before + " ถึง " + certificate.not_after + " (UTC)";
    text += "\n\nตรวจว่าลายนิ้วมือตรงกับที่หน้าตั้งค่าของเครื่องแสดง แล้วกด \"" + std::string(TRUST_CERTIFICATE) +
            "\" — จากนั้นจะเชื่อมต่อเฉพาะเมื่อเครื่องแสดงใบรับรองนี้เท่านั้น";
    return text;
}

std::string tab_test_success(const Device& device, const std::map<std::string, std::string>& info) {
    return "เชื่อมต่อ " + device.host + " สำเร็จ\n\nรุ่น: " + value_or_empty(info, "model") +
           "\nS/N: " + value_or_empty(info, "serial");
}

std::string tab_test_failure(const Device& device, std::string_view error) {
    return "เชื่อมต่อ " + device.host + " ไม่สำเร็จ\n\n" + std::string(error);
}

std::string dialog_test_success(const std::map<std::string, std::string>& info) {
    return "เชื่อมต่อสำเร็จ\n\nรุ่น: " + value_or_empty(info, "model") +
           "\nชื่อเครื่อง: " + value_or_empty(info, "name") +
           "\nS/N: " + value_or_empty(info, "serial") +
           "\nFirmware: " + value_or_empty(info, "firmware");
}

std::string dialog_test_failure(std::string_view error) {
    return "เชื่อมต่อไม่สำเร็จ\n\n" + std::string(error);
}

}  // namespace marendo
