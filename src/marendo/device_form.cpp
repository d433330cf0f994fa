/*
 * Converts a device record to editable form text and back, and words the Thai texts for lists,
 * deletion and connection tests. DeviceFields::of fills the form; build_device goes the other way,
 * trimming and checking the text, and returns either a Device or a warning. check_connection asks
 * the terminal for its details and turns an exception into error text, which the tab and dialog
 * functions can put into a message. Only move_device changes its argument, the caller's list.
 */
#include "marendo/device_form.hpp"

#include <charconv>
#include <climits>
#include <exception>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "marendo/http_digest.hpp"

namespace marendo {

namespace {

// ICU's White_Space plus the four information separators that Python-style
// stripping also drops.
bool is_blank(UChar32 c) {
    return (c >= 0x1C && c <= 0x1F) || u_isUWhiteSpace(c);
}

std::string value_or_empty(const std::map<std::string, std::string>& info, const std::string& key) {
    const auto found = info.find(key);
    return found == info.end() ? std::string() : found->second;
}

}  // namespace

DeviceFields DeviceFields::of(const Device& device) {
    return DeviceFields{device.name,     device.host,     std::to_string(device.port),
                        device.username, device.password, device.use_https,
                        device.enabled};
}

// Works inward from both ends one code point at a time, so a multi-byte blank such as U+3000 goes
// as a whole and blanks inside the text stay. Text made of blanks alone gives an empty string.
std::string trim_blanks(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // ICU yields a negative code point for malformed UTF-8; trimming stops there and the bad
        // bytes are kept.
        if (c < 0 || !is_blank(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !is_blank(c)) break;
        end = previous;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// Blank text means port 80. Otherwise one optional sign and ASCII digits are accepted: " +8080 "
// gives 8080, while "+", "80a" and "8 0" give nothing. Only the 64-bit range is checked here, so
// 70000 and -5 come back as numbers.
std::optional<std::int64_t> parse_port_text(std::string_view text) {
    const std::string trimmed = trim_blanks(text);
    if (trimmed.empty()) return 80;
    std::string_view digits = trimmed;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Read the magnitude unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    const auto [end, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto max_positive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > max_positive + 1) return std::nullopt;
        // The magnitude 9223372036854775808 does not fit a positive int64, so it cannot be cast
        // and then negated like the others.
        if (magnitude == max_positive + 1) return INT64_MIN;
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_positive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// The host is checked before the port, so when both are wrong the host warning is the one
// returned. A blank name falls back to the host.
DeviceBuild build_device(const DeviceFields& fields) {
    const std::string name = trim_blanks(fields.name);
    const std::string host = trim_blanks(fields.host);
    if (host.empty()) return {std::nullopt, std::string(WARN_HOST_REQUIRED)};
    const std::optional<std::int64_t> port = parse_port_text(fields.port);
    if (!port) return {std::nullopt, std::string(WARN_PORT_NOT_NUMBER)};
    Device device;
    device.name = name.empty() ? host : name;
    device.host = host;
    device.port = *port;
    device.username = trim_blanks(fields.username);
    // Kept exactly as typed, unlike the other texts, since blanks can be part of a password.
    device.password = fields.password;
    device.use_https = fields.use_https;
    device.enabled = fields.enabled;
    return {std::move(device), {}};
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

// Exchanges two entries and leaves those between in place: index 0 with offset 2 turns A B C into
// C B A. An index or target outside the list, or offset 0, returns false and changes nothing.
bool move_device(std::vector<Device>& devices, std::int64_t index, std::int64_t offset) {
    const auto size = static_cast<std::int64_t>(devices.size());
    if (index < 0 || index >= size) return false;
    // Compared before adding so that no offset can overflow.
    if (offset < -index || offset >= size - index) return false;
    const std::int64_t target = index + offset;
    if (target == index) return false;
    std::swap(devices[static_cast<std::size_t>(index)], devices[static_cast<std::size_t>(target)]);
    return true;
}

ConnectionCheck check_connection(const Device& device, std::int64_t timeout) {
    // Clamped, because a plain cast of a value beyond int would yield a different timeout.
    const int seconds = timeout > INT_MAX   ? INT_MAX
                        : timeout < INT_MIN ? INT_MIN
                                            : static_cast<int>(timeout);
    ConnectionCheck check;
    // The client is built inside the try as well, so a failure in its constructor also becomes
    // error text. The result is marked ok only after device_info has returned.
    try {
        HikvisionClient client(device, seconds);
        check.info = client.device_info();
        check.ok = true;
    } catch (const HttpError& failure) {
        check.error = failure.what();
    } catch (const std::exception& failure) {
        check.error = failure.what();
    } catch (...) {
        check.error = UNKNOWN_FAILURE;
    }
    return check;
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
