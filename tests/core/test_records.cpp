/*
 * Checks the defaults of devices, event records and format settings, and how the first and last of
 * these turn into JSON and back. Two kinds of default are kept apart: those of a freshly made
 * record and those from_dict gives to a member that is missing, which differ in places. Tables of
 * small JSON texts go through from_dict, some compared with the values they must give and others
 * expected to raise a ConfigError naming the member. The tests share no state and can run in any
 * order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marendo/base/config.hpp"
#include "marendo/base/secret.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/text_output/formatter.hpp"

namespace marendo {
namespace {

// Gives the names in the order the object holds them. The tests compare them with ElementsAre,
// which minds the order, so Json has to keep members as they were inserted and not sort them.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

// These are the values of a device made in code. One read from an empty object has an empty name
// and host instead, as the table for from_dict shows.
TEST(Records, DefaultDeviceAndItsBaseUrl) {
    const Device device;
    EXPECT_EQ(device.name, "เครื่องใหม่");
    EXPECT_EQ(device.host, "192.168.1.64");
    EXPECT_EQ(device.port, 80);
    EXPECT_EQ(device.username, "admin");
    EXPECT_EQ(device.password, "");
    EXPECT_FALSE(device.use_https);
    EXPECT_TRUE(device.enabled);
    EXPECT_EQ(device.base_url(), "http://192.168.1.64:80");
}

TEST(Records, BaseUrlAlwaysWritesThePortAndKeepsTheHost) {
    // 443 under https and 80 under http are the schemes' own ports and could be left out of a URL,
    // but are still written. Port 0 is passed on as it is, without a check.
    const struct {
        std::string host;
        std::int64_t port;
        bool https;
        std::string url;
    } cases[] = {
        {"10.0.0.5", 443, true, "https://10.0.0.5:443"},
        {"door.example.test", 8443, true, "https://door.example.test:8443"},
        {"door.example.test", 80, false, "http://door.example.test:80"},
        {"10.0.0.5", 0, false, "http://10.0.0.5:0"},
    };
    for (const auto& c : cases) {
        Device device;
        device.host = c.host;
        device.port = c.port;
        device.use_https = c.https;
        EXPECT_EQ(device.base_url(), c.url);
    }
    // Computed on each use.
    Device device;
    device.use_https = true;
    device.port = 443;
    EXPECT_EQ(device.base_url(), "https://192.168.1.64:443");
    // Changing the host after a first call shows that no earlier URL is kept.
    device.host = "a";
    EXPECT_EQ(device.base_url(), "https://a:443");
}

TEST(Records, DefaultEventRecordAndFormatSettings) {
    const EventRecord record;
    // No time at all is told apart from any real one by the empty optional.
    EXPECT_FALSE(record.timestamp.has_value());
    EXPECT_EQ(record.major, 0);
    EXPECT_EQ(record.minor, 0);
    // Pointers let one loop check all the text members; a new one has to be added to this list to
    // be covered.
    for (const std::string* text :
         {&record.device_name, &record.device_host, &record.time_raw, &record.employee_no,
          &record.person_name, &record.card_no, &record.door_no, &record.reader_no,
          &record.verify_mode, &record.attendance, &record.serial_no})
        EXPECT_EQ(*text, "");
    EXPECT_TRUE(record.extra.empty());

    const FormatSettings format;
    // The tab-separated line that is written when nothing else is chosen: number, date and time,
    // device.
    EXPECT_EQ(format.line_template, "{id}{tab}{date} {time}{tab}{device}");
    EXPECT_EQ(format.date_format, "%d/%m/%Y");
    EXPECT_EQ(format.time_format, "%H:%M:%S");
    EXPECT_EQ(format.datetime_format, "%Y-%m-%d %H:%M:%S");
    EXPECT_FALSE(format.buddhist_year);
    EXPECT_EQ(format.header, "");
    EXPECT_EQ(format.footer, "");
    EXPECT_EQ(format.line_ending, "CRLF");
    // UTF-8 with a byte order mark at the start, as opposed to plain "utf-8".
    EXPECT_EQ(format.encoding, "utf-8-sig");
    EXPECT_EQ(format.filename_template, "{device}_{start}_{end}.txt");
    EXPECT_FALSE(format.merge_devices);
    // Made for payroll: no lines without an employee number, no duplicates,
    // the event names in Thai.
    EXPECT_TRUE(format.skip_without_id);
    // from_dict gives the opposite of these three switches when they are missing from a stored
    // object, so changing a default here does not change stored formats.
    EXPECT_TRUE(format.remove_duplicate);
    EXPECT_FALSE(format.english_event_names);
    // Empty means there is no hand-made template, and to_dict then leaves the member out.
    EXPECT_EQ(format.custom_line_template, "");
}

TEST(Records, DeviceToDictWritesEveryFieldInOrderWithTheProtectedPassword) {
    Device device;
    device.name = "ประตูหน้า";
    device.host = "10.1.2.3";
    device.port = 8080;
    device.username = "operator";
    device.password = "s3cret";
    device.use_https = true;
    device.enabled = false;
    const Json object = device.to_dict();
    // The order is part of the stored form. "read" comes last, and the two certificate members are
    // absent because this device has none.
    EXPECT_THAT(keys(object), ::testing::ElementsAre("name", "host", "port", "username", "password",
                                                     "use_https", "enabled", "read"));
    EXPECT_EQ(object["name"], "ประตูหน้า");
    EXPECT_EQ(object["host"], "10.1.2.3");
    EXPECT_EQ(object["port"], 8080);
    EXPECT_EQ(object["username"], "operator");
    EXPECT_EQ(object["use_https"], true);
    EXPECT_EQ(object["enabled"], false);
    // The stored text must differ from the password and still turn back into it.
    const std::string stored = object["password"].get<std::string>();
    EXPECT_NE(stored, "s3cret");
    EXPECT_EQ(deobfuscate(stored), "s3cret");

    const Device back = Device::from_dict(object);
    EXPECT_EQ(back.name, device.name);
    EXPECT_EQ(back.host, device.host);
    EXPECT_EQ(back.port, device.port);
    EXPECT_EQ(back.username, device.username);
    EXPECT_EQ(back.password, device.password);
    EXPECT_EQ(back.use_https, device.use_https);
    EXPECT_EQ(back.enabled, device.enabled);
    // True although the device is disabled: a stored "read" decides by itself, and "enabled" only
    // stands in where it is missing.
    EXPECT_TRUE(back.read);

    // An empty password stays an empty text, with nothing wrapped around it.
    device.password.clear();
    EXPECT_EQ(device.to_dict()["password"], "");

    // Left out of the run: kept.
    device.read = false;
    EXPECT_FALSE(Device::from_dict(device.to_dict()).read);

    // A trusted certificate is written after "use_https", and only once
    // there is one; it comes back whole.
    device.certificate_sha256 = "76:D6:F9";
    device.certificate_key = "sha256//Y/OSgAiujJEO=";
    const Json pinned = device.to_dict();
    // The pair goes between "use_https" and "enabled"; the other members keep their places.
    EXPECT_THAT(keys(pinned),
                ::testing::ElementsAre("name", "host", "port", "username", "password", "use_https",
                                       "certificate_sha256", "certificate_key", "enabled", "read"));
    const Device pinned_back = Device::from_dict(pinned);
    EXPECT_EQ(pinned_back.certificate_sha256, device.certificate_sha256);
    EXPECT_EQ(pinned_back.certificate_key, device.certificate_key);
    // Trust taken back: the members go.
    device.certificate_sha256.clear();
    device.certificate_key.clear();
    // The object that still has both members is put back as the stored one, so to_dict must leave
    // the cleared pair out and not carry it over from there.
    device.stored = pinned;
    EXPECT_FALSE(device.to_dict().contains("certificate_key"));
    EXPECT_FALSE(device.to_dict().contains("certificate_sha256"));
}

// Terminals stored before "read" existed are read when enabled, as the list
// chose them then.
TEST(Records, DeviceWithoutReadMemberIsReadWhenEnabled) {
    // Without either member the terminal is read, because a missing "enabled" counts as true.
    EXPECT_TRUE(Device::from_dict(Json::parse(R"({"name":"A","host":"h"})")).read);
    EXPECT_FALSE(Device::from_dict(Json::parse(R"({"name":"A","enabled":false})")).read);
    EXPECT_FALSE(Device::from_dict(Json::parse(R"({"read":false})")).read);
    // "read" wins over "enabled" in both directions, as this line and the one before it show.
    EXPECT_TRUE(Device::from_dict(Json::parse(R"({"enabled":false,"read":true})")).read);
}

// What Device::from_dict makes of one device object; nullopt in `error` means it reads.
struct DeviceCase {
    // Also used as the trace text, so a failing row shows its own input.
    const char* json;
    // The rows below fill the members by position, so their order here must match the table.
    std::string name, host;
    std::int64_t port;
    std::string username, password;
    bool use_https, enabled;
};

// Switches go by whether the value is empty or zero, not by what a text says: "false" and "0" are
// non-empty texts and give true, as do [0] and 0.5, while null, 0, "" and {} give false.
TEST(Records, DeviceFromDictReadsEachMemberByItsRule) {
    // A port may be a text with blanks around it, a fraction is cut off (443.9 gives 443) and true
    // gives 1; 0 and -81 pass, so the range is not checked here. A password of false, null, 0 or
    // [] is empty, a plain text is taken as it stands, and a "b64:" text that cannot be decoded
    // gives an empty password instead of a failure. Unknown members are passed over.
    const DeviceCase cases[] = {
        // Missing name and host are empty, not the record's defaults.
        {R"({})", "", "", 80, "admin", "", false, true},
        {R"({"name":"A","host":"h","port":"8080"})", "A", "h", 8080, "admin", "", false, true},
        {R"({"port":0})", "", "", 0, "admin", "", false, true},
        {R"({"port":" -81 "})", "", "", -81, "admin", "", false, true},
        {R"({"port":443.9})", "", "", 443, "admin", "", false, true},
        {R"({"port":true})", "", "", 1, "admin", "", false, true},
        {R"({"use_https":"false","enabled":0})", "", "", 80, "admin", "", true, false},
        {R"({"use_https":[0],"enabled":{}})", "", "", 80, "admin", "", true, false},
        {R"({"use_https":null,"enabled":""})", "", "", 80, "admin", "", false, false},
        {R"({"use_https":0.5,"enabled":"0"})", "", "", 80, "admin", "", true, true},
        {R"({"username":""})", "", "", 80, "", "", false, true},
        {R"({"password":"old plain"})", "", "", 80, "admin", "old plain", false, true},
        {R"({"password":false})", "", "", 80, "admin", "", false, true},
        {R"({"password":null})", "", "", 80, "admin", "", false, true},
        {R"({"password":0})", "", "", 80, "admin", "", false, true},
        {R"({"password":[]})", "", "", 80, "admin", "", false, true},
        {R"({"password":"b64:%%"})", "", "", 80, "admin", "", false, true},
        // A number where a text belongs reads as its text.
        {R"({"name":2024,"host":17})", "2024", "17", 80, "admin", "", false, true},
        {R"({"name":"x","other":1,"app":"y"})", "x", "", 80, "admin", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Device device = Device::from_dict(Json::parse(c.json));
        EXPECT_EQ(device.name, c.name);
        EXPECT_EQ(device.host, c.host);
        EXPECT_EQ(device.port, c.port);
        EXPECT_EQ(device.username, c.username);
        EXPECT_EQ(device.password, c.password);
        EXPECT_EQ(device.use_https, c.use_https);
        EXPECT_EQ(device.enabled, c.enabled);
    }
}

TEST(Records, DeviceValuesThatCannotBeReadNameTheMember) {
    // Here a member is present but unusable, which is not the same as missing: "name" may be left
    // out but not be null. 1e30 is a number, yet far beyond what 64 bits hold. A password of 5
    // fails where 0 is read as empty.
    const struct {
        const char* json;
        const char* member;
    } cases[] = {
        {R"({"port":null})", "\"port\""},
        {R"({"port":""})", "\"port\""},
        {R"({"port":"80a"})", "\"port\""},
        {R"({"port":[80]})", "\"port\""},
        {R"({"port":1e30})", "\"port\""},
        {R"({"password":5})", "\"password\""},
        {R"({"password":{"a":1}})", "\"password\""},
        {R"({"name":null})", "\"name\""},
        {R"({"host":["a"]})", "\"host\""},
        {R"({"username":true})", "\"username\""},
        // A pin that cannot be read must not leave the terminal to the
        // system's checks unnoticed.
        {R"({"certificate_key":5})", "\"certificate_key\""},
        {R"({"certificate_key":"/etc/ssl/key.pem"})", "\"certificate_key\""},
        {R"({"certificate_key":"sha256//x","certificate_sha256":[1]})", "\"certificate_sha256\""},
    };
    // Only ConfigError is caught, so another kind of exception fails the test. The member is
    // looked for with its quotes, which keeps the word from matching by chance in the rest of the
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            Device::from_dict(Json::parse(c.json));
            ADD_FAILURE() << "read without a failure";
        } catch (const ConfigError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.member));
        }
    }
    // A list has no members to name, so only the kind of failure is checked.
    EXPECT_THROW(Device::from_dict(Json::array()), ConfigError);
}

TEST(Records, FormatSettingsToDictAndBack) {
    FormatSettings format;
    format.line_template = "{id},{date}";
    // Thai text, a line break, quotes and a backslash must all come back unchanged.
    format.header = "ชื่อ\r\nบรรทัดสอง \"q\" \\";
    format.buddhist_year = true;
    format.remove_duplicate = true;
    format.encoding = "cp874";
    const Json object = format.to_dict();
    // "custom_line_template" is missing from this list because it is empty here.
    EXPECT_THAT(keys(object), ::testing::ElementsAre(
                                  "line_template", "date_format", "time_format", "datetime_format",
                                  "buddhist_year", "header", "footer", "line_ending", "encoding",
                                  "filename_template", "merge_devices", "skip_without_id",
                                  "remove_duplicate", "english_event_names"));
    EXPECT_EQ(object["buddhist_year"], true);
    EXPECT_EQ(object["merge_devices"], false);
    const FormatSettings back = FormatSettings::from_dict(object);
    // Comparing the written objects covers each stored member at once, including any added to
    // to_dict later.
    EXPECT_EQ(back.to_dict(), object);
}

TEST(Records, FormatSettingsFromDictTakesPresentMembersAsStored) {
    // An empty text that is present stays empty; only a missing member falls back to a default.
    const FormatSettings empty_template =
        FormatSettings::from_dict(Json::parse(R"({"line_template":"","date_format":"%Y"})"));
    EXPECT_EQ(empty_template.line_template, "");
    EXPECT_EQ(empty_template.date_format, "%Y");
    EXPECT_EQ(empty_template.footer, "");  // missing: its default
    EXPECT_EQ(empty_template.line_ending, "CRLF");
    // A format stored before the payroll defaults keeps what it did.
    const FormatSettings stored = FormatSettings::from_dict(Json::object());
    EXPECT_FALSE(stored.skip_without_id);
    EXPECT_FALSE(stored.remove_duplicate);
    EXPECT_TRUE(stored.english_event_names);
    // Fresh settings with just the three switches turned round must equal what an empty object
    // gives, which shows that the other written members fall back to the ordinary defaults.
    FormatSettings old_defaults;
    old_defaults.skip_without_id = false;
    old_defaults.remove_duplicate = false;
    old_defaults.english_event_names = true;
    EXPECT_EQ(stored.to_dict(), old_defaults.to_dict());
    // The hand-made template kept for "กำหนดเอง" is written once there is one.
    old_defaults.custom_line_template = "{id};{date}";
    EXPECT_EQ(FormatSettings::from_dict(old_defaults.to_dict()).custom_line_template,
              "{id};{date}");

    // The same rule as for a device's switches: "no" is true because it is not empty, while null
    // and [] are false.
    const FormatSettings switches = FormatSettings::from_dict(Json::parse(
        R"({"merge_devices":"no","skip_without_id":1,"remove_duplicate":null,"buddhist_year":[]})"));
    EXPECT_TRUE(switches.merge_devices);  // any non-empty text is true
    EXPECT_TRUE(switches.skip_without_id);
    EXPECT_FALSE(switches.remove_duplicate);
    EXPECT_FALSE(switches.buddhist_year);

    // A number is taken as its text, as for a device's name.
    EXPECT_EQ(FormatSettings::from_dict(Json::parse(R"({"header":12})")).header, "12");
    // Null, a switch or a list cannot stand for a text, even though null and [] are accepted for
    // the switches above.
    for (const char* json : {R"({"footer":null})", R"({"encoding":false})", R"({"header":[]})"}) {
        try {
            FormatSettings::from_dict(Json::parse(json));
            ADD_FAILURE() << json;
        } catch (const ConfigError& error) {
            // Each text holds a single member, so the first key is the one the message must name.
            // The parsed object lasts until the end of this statement, by which time the key has
            // been copied.
            const std::string member = "\"" + Json::parse(json).begin().key() + "\"";
            EXPECT_THAT(error.what(), ::testing::HasSubstr(member));
        }
    }
}

}  // namespace
}  // namespace marendo
