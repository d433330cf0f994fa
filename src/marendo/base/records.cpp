#include "marendo/base/records.hpp"

#include <string>
#include <utility>

#include "marendo/base/secret.hpp"
#include "marendo/base/settings_value.hpp"

namespace marendo {

const std::vector<std::pair<std::string, std::string>> DEFAULT_EVENT_NAMES = {
    {"5-1", "Legal Card Pass"},   {"5-38", "Fingerprint Match Pass"},
    {"5-75", "Face Verify Pass"}, {"5-76", "Face Verify Failed"},
    {"5-21", "Door Unlocked"},    {"5-22", "Door Locked"},
};

const std::vector<std::pair<std::string, std::string>> THAI_EVENT_NAMES = {
    {"5-1", "ทาบบัตรผ่าน"},       {"5-38", "สแกนลายนิ้วมือผ่าน"}, {"5-75", "สแกนใบหน้าผ่าน"},
    {"5-76", "สแกนใบหน้าไม่ผ่าน"}, {"5-21", "ประตูปลดล็อก"},     {"5-22", "ประตูล็อก"},
};

const std::vector<std::pair<std::string, std::string>> ATTENDANCE_LABELS = {
    {"checkIn", "IN"},       {"checkOut", "OUT"},     {"breakOut", "BREAK-OUT"},
    {"breakIn", "BREAK-IN"}, {"overtimeIn", "OT-IN"}, {"overtimeOut", "OT-OUT"},
    {"undefined", ""},
};

namespace {

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string Device::base_url() const {
    // The port is always written, also the scheme's usual one.
    return std::string(use_https ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

Json Device::to_dict() const {
    Json object = Json::object();
    object["name"] = name;
    object["host"] = host;
    object["port"] = port;
    object["username"] = username;
    object["password"] = obfuscate(password);
    object["use_https"] = use_https;
    // Only once trusted, so other settings keep their shape.
    if (!certificate_key.empty()) {
        object["certificate_sha256"] = certificate_sha256;
        object["certificate_key"] = certificate_key;
    }
    object["enabled"] = enabled;
    object["read"] = read;
    // Absent until a since-last run has exported something, so the settings
    // of everyone else keep their old shape.
    if (last_serial_no > 0) {
        object["last_serial_no"] = last_serial_no;
        object["last_event_time"] = last_event_time;
        if (events_before_last >= 0) object["events_before_last"] = events_before_last;
    }
    // Every member this record reads: one of them that is not written now
    // (bookkeeping cleared) is dropped rather than kept from the old object.
    return settings_value::merge_members(
        stored, std::move(object),
        {"name", "host", "port", "username", "password", "use_https", "certificate_sha256",
         "certificate_key", "enabled", "read", "last_serial_no", "last_event_time",
         "events_before_last"});
}

Device Device::from_dict(const Json& object) {
    if (!object.is_object()) settings_value::fail("device", "ออบเจกต์ JSON", object);
    Device device;
    // A missing name or host is empty here, not the new-device defaults.
    const Json* value = member(object, "name");
    device.name = value ? settings_value::read_text(*value, "name") : std::string();
    value = member(object, "host");
    device.host = value ? settings_value::read_text(*value, "host") : std::string();
    value = member(object, "port");
    device.port = value ? settings_value::read_whole_number(*value, "port") : 80;
    value = member(object, "username");
    device.username = value ? settings_value::read_text(*value, "username") : std::string("admin");
    value = member(object, "password");
    if (value && settings_value::truth_value(*value)) {
        if (!value->is_string()) settings_value::fail("password", "ข้อความ", *value);
        device.password = deobfuscate(value->get_ref<const std::string&>());
    } else {
        device.password.clear();
    }
    value = member(object, "use_https");
    device.use_https = value ? settings_value::truth_value(*value) : false;
    // A pin that is not text is refused, not dropped: dropping it would
    // quietly let the system's checks decide for a terminal the clerk pinned.
    // Only a key's hash: any other text would be taken as the name of a file.
    value = member(object, "certificate_key");
    if (value && !value->is_null()) {
        if (!value->is_string() || (!value->get_ref<const std::string&>().empty() &&
                                    !value->get_ref<const std::string&>().starts_with("sha256//")))
            settings_value::fail("certificate_key", "ข้อความ sha256//…", *value);
        device.certificate_key = value->get<std::string>();
        value = member(object, "certificate_sha256");
        if (value && !value->is_null()) {
            if (!value->is_string()) settings_value::fail("certificate_sha256", "ข้อความ", *value);
            device.certificate_sha256 = value->get<std::string>();
        }
    }
    value = member(object, "enabled");
    device.enabled = value ? settings_value::truth_value(*value) : true;
    // Stored before the tick existed: read when enabled, as the list chose then.
    value = member(object, "read");
    device.read = value ? settings_value::truth_value(*value) : device.enabled;
    // Bookkeeping that cannot be read counts as none: the next since-last run
    // then exports the default range again, which may repeat events but never
    // loses one, and the window still starts.
    value = member(object, "last_serial_no");
    if (value && value->is_number_integer() && value->get<std::int64_t>() > 0) {
        device.last_serial_no = value->get<std::int64_t>();
        value = member(object, "last_event_time");
        if (value && value->is_string()) device.last_event_time = value->get<std::string>();
        value = member(object, "events_before_last");
        if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
            device.events_before_last = value->get<std::int64_t>();
    }
    device.stored = object;
    return device;
}

Json FormatSettings::to_dict() const {
    Json object = Json::object();
    object["line_template"] = line_template;
    object["date_format"] = date_format;
    object["time_format"] = time_format;
    object["datetime_format"] = datetime_format;
    object["buddhist_year"] = buddhist_year;
    object["header"] = header;
    object["footer"] = footer;
    object["line_ending"] = line_ending;
    object["encoding"] = encoding;
    object["filename_template"] = filename_template;
    object["merge_devices"] = merge_devices;
    object["skip_without_id"] = skip_without_id;
    object["remove_duplicate"] = remove_duplicate;
    object["english_event_names"] = english_event_names;
    if (!custom_line_template.empty()) object["custom_line_template"] = custom_line_template;
    return object;
}

FormatSettings FormatSettings::from_dict(const Json& object) {
    if (!object.is_object()) settings_value::fail("format", "ออบเจกต์ JSON", object);
    FormatSettings settings;
    // What a format stored before these members existed did.
    settings.skip_without_id = false;
    settings.remove_duplicate = false;
    settings.english_event_names = true;
    // Present members are taken as stored (an empty text stays empty).
    const auto text = [&object](const char* key, std::string& field) {
        if (const Json* value = member(object, key)) field = settings_value::read_text(*value, key);
    };
    const auto flag = [&object](const char* key, bool& field) {
        if (const Json* value = member(object, key)) field = settings_value::truth_value(*value);
    };
    text("line_template", settings.line_template);
    text("date_format", settings.date_format);
    text("time_format", settings.time_format);
    text("datetime_format", settings.datetime_format);
    flag("buddhist_year", settings.buddhist_year);
    text("header", settings.header);
    text("footer", settings.footer);
    text("line_ending", settings.line_ending);
    text("encoding", settings.encoding);
    text("filename_template", settings.filename_template);
    flag("merge_devices", settings.merge_devices);
    flag("skip_without_id", settings.skip_without_id);
    flag("remove_duplicate", settings.remove_duplicate);
    flag("english_event_names", settings.english_event_names);
    text("custom_line_template", settings.custom_line_template);
    return settings;
}

}  // namespace marendo
