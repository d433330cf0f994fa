/*
 * Exercises loading and saving of the settings, and reading of the event name table, against real
 * files in temporary folders. Most tests put chosen bytes in place with write_file, call
 * AppConfig::load, and check either the fields or the text of the exception; the save tests read
 * the written bytes back and often load them again. Protected passwords can differ at each call,
 * so texts that hold them pass through unprotected on both sides before they are compared. Failure
 * tests also check that the earlier file kept its bytes. The working folder and the file-size
 * limit belong to the whole process, so the tests that change them put them back.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marendo/base/config.hpp"
#include "marendo/base/files.hpp"
#include "marendo/base/secret.hpp"
#include "support/test_paths.hpp"

#ifndef _WIN32
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace marendo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// Binary mode keeps the bytes exactly as given; text mode on Windows would turn each line feed
// into two bytes and upset the byte comparisons. A failed ASSERT_TRUE returns from this helper
// only, so the calling test carries on.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

using testing::read_bytes;

// Gives expected text the line ends of the platform: on Windows "{\n" becomes "{\r\n", elsewhere
// it stays as it is. Expected text passed through here must therefore hold plain line feeds only.
std::string native_lines(std::string text) {
#ifdef _WIN32
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

// The text with each "dpapi:" password replaced by the password it holds:
// Windows data protection gives other bytes at every call. Elsewhere the text
// is unchanged.
std::string unprotected(std::string text) {
    // The search includes the opening quote, so it finds values that begin with the prefix, not
    // text that has it further in. The replacement begins with "clear:", so a value already
    // handled is not found again when the search resumes one character on.
    for (auto at = text.find("\"dpapi:"); at != std::string::npos;
         at = text.find("\"dpapi:", at + 1)) {
        // The next quote is taken as the end of the value, which relies on the protected form
        // holding no quote itself.
        const auto end = text.find('"', at + 1);
        // Both quotes stay in place and only what stands between them is replaced: a protected
        // "pw" ends up as "clear:pw" inside its quotes.
        text.replace(at + 1, end - at - 1,
                     "clear:" + deobfuscate(text.substr(at + 1, end - at - 1)));
    }
    return text;
}

// In C++20 u8string() returns a string of char8_t, which does not convert to std::string, so the
// UTF-8 bytes are copied one by one.
std::string default_output_text() {
    const auto text = default_output_dir().u8string();
    return std::string(text.begin(), text.end());
}

// The order in which a folder is listed is unspecified, so the names are sorted to make
// comparisons with a fixed list repeatable. Tests use this to see that no temporary or copied file
// was left behind.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef __linux__
TEST(ConfigPaths, ProgramFolderIsTheExecutablesFolderFixedOnce) {
    // On Linux this link points to the running program; resolving it gives the expected folder
    // without using the functions under test.
    const fs::path executable = fs::canonical("/proc/self/exe");
    EXPECT_EQ(app_dir(), executable.parent_path());
    EXPECT_EQ(config_path(), app_dir() / "config.json");
    EXPECT_EQ(event_names_path(), app_dir() / "event_names.json");
    EXPECT_EQ(default_output_dir(), app_dir() / "Export");
    // A later change of the working folder does not move them.
    const fs::path before = fs::current_path();
    TempDir elsewhere;
    fs::current_path(elsewhere.path());
    EXPECT_EQ(app_dir(), executable.parent_path());
    EXPECT_EQ(config_path(), executable.parent_path() / "config.json");
    // The checks above are EXPECTs, which go on after a failure, so this line is still reached and
    // later tests start from the earlier working folder.
    fs::current_path(before);
}
#endif

TEST(ConfigLoad, WithoutAFileEverythingIsDefault) {
    TempDir dir;
    const AppConfig config = AppConfig::load(dir.path() / "config.json");
    EXPECT_TRUE(config.devices.empty());
    EXPECT_EQ(config.format.to_dict(), FormatSettings{}.to_dict());
    // Loading fills in the default folder, whereas an AppConfig built directly keeps output_dir
    // empty, as the bare save in WritesTheExactText shows.
    EXPECT_EQ(config.output_dir, default_output_text());
    EXPECT_EQ(config.page_size, 30);
    EXPECT_EQ(config.timeout, 15);
    EXPECT_EQ(config.last_days, 1);
    EXPECT_TRUE(files_in(dir.path()).empty()) << "load must not write";
}

// New settings are made for payroll; a file written before keeps doing what
// it did: its terminals all read, its format keeping every line, in English.
TEST(ConfigLoad, SettingsFromBeforeThePayrollDefaultsKeepTheirBehaviour) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // No file exists yet at this point, so this shows the defaults for new settings, which the
    // loop below contrasts with those for an existing file.
    const AppConfig fresh = AppConfig::load(path);
    EXPECT_TRUE(fresh.format.skip_without_id);
    EXPECT_TRUE(fresh.format.remove_duplicate);
    EXPECT_FALSE(fresh.format.english_event_names);

    // One text has a format object without the newer members, the other has no format at all. Both
    // must be taken as older settings, and a terminal without a "read" member must count as read.
    for (const char* text :
         {R"({"devices": [{"name": "A", "host": "h"}], "format": {"header": "x"}})",
          R"({"devices": [{"name": "A", "host": "h"}]})"}) {
        SCOPED_TRACE(text);
        write_file(path, text);
        const AppConfig old = AppConfig::load(path);
        EXPECT_FALSE(old.format.skip_without_id);
        EXPECT_FALSE(old.format.remove_duplicate);
        EXPECT_TRUE(old.format.english_event_names);
        ASSERT_EQ(old.devices.size(), 1u);
        EXPECT_TRUE(old.devices[0].read);
        // Saved and read again: still the same behaviour.
        old.save(path);
        // The first load had to infer the older behaviour from missing members. The save writes
        // them out, so this second load checks that the stated values mean the same as the
        // inferred ones.
        const AppConfig again = AppConfig::load(path);
        EXPECT_EQ(again.format.to_dict(), old.format.to_dict());
        EXPECT_TRUE(again.devices[0].read);
    }
}

TEST(ConfigLoad, AFileThatCannotBeReadOrParsedIsRefusedWithItsReasonAndLeftAlone) {
    const struct {
        std::string bytes;
        const char* reason;  // what the message says, in Thai
    } cases[] = {
        {"{\"page_size\": 50, \"output_dir\": \"a\xff\"}", "UTF-8"},
        {"{\"page_size\": 50}\xC0", "UTF-8"},
        {"{\"page_size\": 50,}", "ไม่ใช่ JSON ที่ถูกต้อง ที่บรรทัด 1 ตัวอักษรที่ 18"},
        {"{\n  \"ชื่อ\": 1\n  \"page_size\": 50\n}", "ที่บรรทัด 3 ตัวอักษรที่ 13"},
        {"{\"page_size\": 50", "ไฟล์อาจถูกตัดขาด"},
        {"{\"devices\": [{\"name\": \"ประตู", "ไฟล์อาจถูกตัดขาด"},
        {"", "ไฟล์ว่างเปล่า"},
        {"\xEF\xBB\xBF  \r\n", "ไฟล์ว่างเปล่า"},
        {"page_size=50", "ไม่ใช่ JSON ที่ถูกต้อง"},
        {"{\"page_size\": NaN}", "ไม่ใช่ JSON ที่ถูกต้อง"},
        {"{\"a\": \"\\ud800\"}", "ไม่ใช่ JSON ที่ถูกต้อง"},  // lone surrogate escape
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        TempDir dir;
        const fs::path path = dir.path() / "config.json";
        write_file(path, c.bytes);
        try {
            AppConfig::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const SettingsFileError& error) {
            // The message is this fixed start, with the path in UTF-8, followed by the reason.
            // Calling rfind with position 0 can match only at the very beginning, so a result of 0
            // means that the message starts with it.
            const std::string start = "อ่านไฟล์ตั้งค่าไม่ได้: " + path_to_utf8(path) + " — ";
            EXPECT_EQ(std::string(error.what()).rfind(start, 0), 0u) << error.what();
            EXPECT_THAT(error.reason(), HasSubstr(c.reason));
            EXPECT_EQ(error.path(), path);
        }
        EXPECT_EQ(read_bytes(path), c.bytes);
        // A refused load must not set a copy aside either; in these tests a copy appears only when
        // a save replaces a damaged file.
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"config.json"});
    }
}

TEST(ConfigLoad, AFolderOrAPipeInPlaceOfTheFileIsRefusedAtOnce) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    fs::create_directory(path);
    try {
        AppConfig::load(path);
        ADD_FAILURE() << "loaded";
    } catch (const SettingsFileError& error) {
        EXPECT_EQ(error.reason(), "เป็นโฟลเดอร์ ไม่ใช่ไฟล์");
    }
#ifndef _WIN32
    // A pipe nobody writes to: reading it would wait for ever.
    TempDir other;
    // Opening a pipe for reading normally blocks until some writer opens it. If the check of the
    // file's kind were lost, this test would hang instead of failing an assertion.
    const fs::path pipe = other.path() / "config.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    try {
        AppConfig::load(pipe);
        ADD_FAILURE() << "loaded";
    } catch (const SettingsFileError& error) {
        EXPECT_THAT(error.reason(), HasSubstr("ไม่ใช่ไฟล์ธรรมดา"));
    }
    // The event name reader must refuse the pipe too, but it reports through the problem text
    // where AppConfig::load throws.
    EXPECT_FALSE(read_event_names(pipe).problem.empty());
#endif
}

TEST(ConfigLoad, AByteOrderMarkAsNotepadWritesItIsSkipped) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // The first three bytes are the UTF-8 byte order mark, which is not part of the JSON text. The
    // Thai name shows that the rest is still read as UTF-8.
    write_file(path, "\xEF\xBB\xBF{\"page_size\": 50, \"devices\": [{\"name\": \"ประตู\"}]}");
    const AppConfig config = AppConfig::load(path);
    EXPECT_EQ(config.page_size, 50);
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].name, "ประตู");
}

// One row: the JSON text of a member's value and what it reads as (nullopt:
// the load fails naming the member).
struct NumberCase {
    const char* json;
    std::optional<std::int64_t> value;  // nullopt with use_default false: ConfigError
    // When set, the value counts as not given: the test expects the member's own fallback and does
    // not look at the value field.
    bool use_default = false;
};

TEST(ConfigLoad, TuningNumbersFollowTheConversionTable) {
    // Empty-like JSON values (0, null, false, empty text, empty array or object) give the default.
    // Other numbers lose their fraction towards zero, so 12.7 reads as 12 and -12.7 as -12. Text
    // must be a whole number with an optional sign and blanks around it: " +7 " reads as 7, but
    // "1.5" fails although the bare number 1.5 would be cut. Values beyond the signed 64-bit range
    // fail in either form.
    const NumberCase cases[] = {
        {"0", {}, true},
        {"null", {}, true},
        {"false", {}, true},
        {"\"\"", {}, true},
        {"[]", {}, true},
        {"{}", {}, true},
        {"0.0", {}, true},
        {"\"50\"", 50},
        {"50", 50},
        {"12.7", 12},
        {"-12.7", -12},
        {"-5", -5},
        {"\" +7 \"", 7},
        {"\"\\t-8\\n\"", -8},
        {"\"0\"", 0},
        {"\"007\"", 7},
        {"true", 1},
        {"1e2", 100},
        {"9223372036854775807", 9223372036854775807},
        {"\"-9223372036854775808\"", INT64_MIN},
        {"\"abc\"", {}},
        {"\"1.5\"", {}},
        {"\"12abc\"", {}},
        {"\"+\"", {}},
        {"\" \"", {}},
        {"\"1 2\"", {}},
        {"\"1_000\"", {}},
        {"[1]", {}},
        {"{\"a\": 1}", {}},
        {"9223372036854775808", {}},
        {"1e300", {}},
        {"\"9223372036854775808\"", {}},
    };
    // The hand-edited numbers have ranges; a value outside is refused like
    // one that cannot be converted.
    const struct {
        const char* member;
        std::int64_t fallback;
        // A pointer to member lets a single loop read four different fields;
        // load(path).*member.field picks the one that belongs to the row.
        std::int64_t AppConfig::*field;
        // Both bounds are inclusive. The full 64-bit range for parallel_terminals means that no
        // converted number is refused there, so even -5 loads.
        std::int64_t low, high;
    } members[] = {{"page_size", 30, &AppConfig::page_size, 1, MAX_PAGE_SIZE},
                   {"timeout", 15, &AppConfig::timeout, 1, MAX_TIMEOUT},
                   {"last_days", 1, &AppConfig::last_days, 0, MAX_LAST_DAYS},
                   {"parallel_terminals", ALL_TERMINALS, &AppConfig::parallel_terminals, INT64_MIN,
                    INT64_MAX}};
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    for (const auto& member : members) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(member.member) + ": " + c.json);
            write_file(path, std::string("{\"") + member.member + "\": " + c.json + "}");
            if (c.use_default) {
                // For last_days the bare number 0 gives the fallback 1, while the text "0" is not
                // empty and goes to the next branch, which expects 0.
                EXPECT_EQ(AppConfig::load(path).*member.field, member.fallback);
            } else if (c.value && *c.value >= member.low && *c.value <= member.high) {
                // The same converted value can load for one member and fail for another: the text
                // "0" is within last_days, which starts at 0, but below page_size and timeout,
                // which start at 1.
                EXPECT_EQ(AppConfig::load(path).*member.field, *c.value);
            } else {
                // Reached both by values that cannot be converted and by converted ones outside
                // the range. Either way the message must name the member and the file, so that
                // someone editing by hand can find the place.
                try {
                    AppConfig::load(path);
                    ADD_FAILURE() << "loaded without a failure";
                } catch (const ConfigError& error) {
                    EXPECT_THAT(error.what(), HasSubstr(std::string("\"") + member.member + "\""));
                    EXPECT_THAT(error.what(), HasSubstr(path.filename().string()));
                    // Only a value that was converted but lies outside the range must state the
                    // upper bound: -5 for last_days has to mention 3650. For text such as "abc" no
                    // range is required in the message.
                    if (c.value) {
                        EXPECT_THAT(error.what(), HasSubstr(" ถึง " + std::to_string(member.high)));
                    }
                }
            }
        }
    }
}

TEST(ConfigLoad, TuningNumbersAtTheEdgesOfTheirRanges) {
    // Upper limits are tested on both sides: 3650 and 3651, 1000 and 1001, 3600 and 3601. The
    // value 2147483648 is one more than a signed 32-bit integer holds, so a narrowing conversion
    // before the range check would show up here.
    const struct {
        const char* json;
        bool loads;
    } cases[] = {
        {R"({"last_days": 3650})", true},        {R"({"last_days": 3651})", false},
        {R"({"last_days": 2147483648})", false}, {R"({"last_days": 9223372036854775807})", false},
        {R"({"last_days": -1})", false},         {R"({"page_size": 1000})", true},
        {R"({"page_size": 1001})", false},       {R"({"page_size": -5})", false},
        {R"({"timeout": 3600})", true},          {R"({"timeout": 3601})", false},
        {R"({"timeout": -1})", false},
    };
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_file(path, c.json);
        if (c.loads) {
            EXPECT_NO_THROW(AppConfig::load(path));
        } else {
            try {
                AppConfig::load(path);
                ADD_FAILURE() << "loaded";
            } catch (const ConfigError& error) {
                EXPECT_THAT(error.what(), HasSubstr("ต้องเป็นจำนวนเต็ม"));
            }
        }
    }
}

// Every terminal at once is "all"; a number, as every file written before
// holds, still bounds the run, and "all" in another letter case is the same.
TEST(ConfigLoad, ParallelTerminalsIsAllOrABound) {
    const struct {
        const char* json;  // the member's value; null: no member
        std::int64_t read;
        // The JSON text expected after saving, which can differ from what was read: the text "16"
        // is written back as the number 16, and " ALL " as "all".
        const char* saved;
    } cases[] = {
        {nullptr, ALL_TERMINALS, "\"all\""},
        {"\"all\"", ALL_TERMINALS, "\"all\""},
        {"\" ALL \"", ALL_TERMINALS, "\"all\""},
        {"4", 4, "4"},
        {"\"16\"", 16, "16"},
        {"300", 300, "300"},
    };
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(none)");
        write_file(path, c.json ? std::string("{\"parallel_terminals\": ") + c.json + "}" : "{}");
        AppConfig config = AppConfig::load(path);
        EXPECT_EQ(config.parallel_terminals, c.read);
        config.save(path);
        // The comma in the expected text closes the value, so 4 cannot match the start of 40. It
        // is there because last_start and last_end are written after this member.
        EXPECT_THAT(read_bytes(path),
                    HasSubstr(std::string("\"parallel_terminals\": ") + c.saved + ","));
    }
    // Text that is neither "all" nor a number is refused, not taken as no bound.
    write_file(path, "{\"parallel_terminals\": \"most\"}");
    try {
        AppConfig::load(path);
        ADD_FAILURE() << "loaded without a failure";
    } catch (const ConfigError& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"parallel_terminals\""));
    }
}

TEST(ConfigLoad, MembersReadByTheirRules) {
    // Each row brings its own check, because the rows look at different fields. An ASSERT inside
    // such a check leaves only that function, and the loop goes on with the next row.
    struct Case {
        const char* json;
        std::function<void(const AppConfig&)> check;
    };
    // For output_dir, null and empty text mean the default folder, while other text is kept
    // exactly, including its trailing blank. An empty text, object or array for devices gives no
    // terminals; null is not accepted there, as the test of refused values shows.
    const Case cases[] = {
        {R"({"output_dir": ""})",
         [](const AppConfig& c) { EXPECT_EQ(c.output_dir, default_output_text()); }},
        {R"({"output_dir": null})",
         [](const AppConfig& c) { EXPECT_EQ(c.output_dir, default_output_text()); }},
        {R"({"output_dir": "D:\\ออก "})",
         [](const AppConfig& c) { EXPECT_EQ(c.output_dir, "D:\\ออก "); }},
        {R"({"devices": ""})", [](const AppConfig& c) { EXPECT_TRUE(c.devices.empty()); }},
        {R"({"devices": {}})", [](const AppConfig& c) { EXPECT_TRUE(c.devices.empty()); }},
        {R"({"devices": []})", [](const AppConfig& c) { EXPECT_TRUE(c.devices.empty()); }},
        {R"({"devices": [{"name": "A"}, {"host": "h", "port": "8080"}]})",
         [](const AppConfig& c) {
             ASSERT_EQ(c.devices.size(), 2u);
             EXPECT_EQ(c.devices[0].name, "A");
             // A terminal in the file without a host reads as having none. It does not get the
             // host that a new Device starts with, which the exact-text test shows for Gate.
             EXPECT_EQ(c.devices[0].host, "");
             EXPECT_EQ(c.devices[1].name, "");
             // The port is given as text here and converted like the tuning numbers.
             EXPECT_EQ(c.devices[1].port, 8080);
         }},
        {R"({"format": {"line_template": "", "encoding": "cp874"}})",
         [](const AppConfig& c) {
             // An empty line template that is present in the file is a choice and stays empty;
             // only a missing member, such as date_format below, takes its default.
             EXPECT_EQ(c.format.line_template, "");
             EXPECT_EQ(c.format.encoding, "cp874");
             EXPECT_EQ(c.format.footer, "");
             EXPECT_EQ(c.format.date_format, "%d/%m/%Y");
         }},
        {R"({"app": "Other", "version": "9", "unknown": [1, 2], "page_size": 10})",
         [](const AppConfig& c) { EXPECT_EQ(c.page_size, 10); }},
        // The last of repeated members counts.
        {R"({"page_size": 10, "page_size": 20})",
         [](const AppConfig& c) { EXPECT_EQ(c.page_size, 20); }},
    };
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_file(path, c.json);
        c.check(AppConfig::load(path));
    }
}

TEST(ConfigLoad, ValuesThatCannotBeReadStopTheLoadAndLeaveTheFile) {
    // These members are stricter than the tuning numbers: null for devices, format or a port stops
    // the load, whereas null for page_size gives the default. A top-level value that is valid JSON
    // but not an object is refused as well.
    const struct {
        const char* json;
        // Text the message must contain. For a list element that is not an object this is its
        // position counted from 1, so the 5 in [{}, 5] is reported as 2.
        const char* named;
    } cases[] = {
        {R"([])", "JSON"},
        {R"("config")", "JSON"},
        {R"(null)", "JSON"},
        {R"({"devices": null})", "\"devices\""},
        {R"({"devices": 0})", "\"devices\""},
        {R"({"devices": "x"})", "\"devices\""},
        {R"({"devices": {"a": {}}})", "\"devices\""},
        {R"({"devices": [{}, 5]})", "2"},
        {R"({"devices": [{"port": null}]})", "\"port\""},
        {R"({"devices": [{}, {"port": ""}]})", "\"port\""},
        {R"({"devices": [{"password": 12}]})", "\"password\""},
        {R"({"format": null})", "\"format\""},
        {R"({"format": 5})", "\"format\""},
        {R"({"format": true})", "\"format\""},
        {R"({"format": false})", "\"format\""},
        {R"({"format": "text"})", "\"format\""},
        {R"({"format": []})", "\"format\""},
        {R"({"format": {"header": null}})", "\"header\""},
        {R"({"output_dir": ["a"]})", "\"output_dir\""},
    };
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_file(path, c.json);
        try {
            AppConfig::load(path);
            ADD_FAILURE() << "loaded without a failure";
        } catch (const ConfigError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.named));
            EXPECT_THAT(error.what(), HasSubstr("ไฟล์ตั้งค่า"));
        }
        // A failed load must not repair or rewrite the file: the user may still want to correct it
        // by hand.
        EXPECT_EQ(read_bytes(path), c.json);
    }
}

// Pins the whole file: member order, two-blank indentation, escapes, and the defaults of fields
// left unset. A new settings member or a changed default needs a change in the expected text here.
TEST(ConfigSave, WritesTheExactText) {
    AppConfig config;
    Device door;
    door.name = "ประตู \"หน้า\"";
    door.host = "10.0.0.2";
    door.port = 8000;
    // Host, port and user name are left unset for this terminal, so its part of the expected text
    // shows the defaults of Device.
    Device gate;
    gate.name = "Gate";
    gate.password = "pw";
    gate.use_https = true;
    gate.enabled = false;
    config.devices = {door, gate};
    config.format.header = "a\tb\\c\x01/\n";
    config.format.merge_devices = true;
    config.output_dir = "C:\\Export\\ไทย";
    config.page_size = 50;
    config.timeout = 20;
    // Saving does not check ranges: -7 is written as it stands, although loading refuses a
    // negative last_days.
    config.last_days = -7;
    config.parallel_terminals = 2;
    config.last_start = "2026-11-01";
    // The bookkeeping members last_serial_no and last_event_time are absent because they are
    // unset, and there is no line end after the final brace.
    const std::string expected = native_lines(
        "{\n"
        "  \"app\": \"Marendo\",\n"
        "  \"version\": \"1.0.0\",\n"
        "  \"devices\": [\n"
        "    {\n"
        "      \"name\": \"ประตู \\\"หน้า\\\"\",\n"
        "      \"host\": \"10.0.0.2\",\n"
        "      \"port\": 8000,\n"
        "      \"username\": \"admin\",\n"
        "      \"password\": \"\",\n"
        "      \"use_https\": false,\n"
        "      \"enabled\": true,\n"
        "      \"read\": true\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"Gate\",\n"
        "      \"host\": \"192.168.1.64\",\n"
        "      \"port\": 80,\n"
        "      \"username\": \"admin\",\n"
        "      \"password\": \"" +
        obfuscate("pw") +
        "\",\n"
        "      \"use_https\": true,\n"
        "      \"enabled\": false,\n"
        "      \"read\": true\n"
        "    }\n"
        "  ],\n"
        "  \"format\": {\n"
        "    \"line_template\": \"{id}{tab}{date} {time}{tab}{device}\",\n"
        "    \"date_format\": \"%d/%m/%Y\",\n"
        "    \"time_format\": \"%H:%M:%S\",\n"
        "    \"datetime_format\": \"%Y-%m-%d %H:%M:%S\",\n"
        "    \"buddhist_year\": false,\n"
        "    \"header\": \"a\\tb\\\\c\\u0001/\\n\",\n"
        "    \"footer\": \"\",\n"
        "    \"line_ending\": \"CRLF\",\n"
        "    \"encoding\": \"utf-8-sig\",\n"
        "    \"filename_template\": \"{device}_{start}_{end}.txt\",\n"
        "    \"merge_devices\": true,\n"
        "    \"skip_without_id\": true,\n"
        "    \"remove_duplicate\": true,\n"
        "    \"english_event_names\": false\n"
        "  },\n"
        "  \"output_dir\": \"C:\\\\Export\\\\ไทย\",\n"
        "  \"page_size\": 50,\n"
        "  \"timeout\": 20,\n"
        "  \"last_days\": -7,\n"
        "  \"parallel_terminals\": 2,\n"
        "  \"last_start\": \"2026-11-01\",\n"
        "  \"last_end\": \"\"\n"
        "}");
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    config.save(path);
    EXPECT_EQ(unprotected(read_bytes(path)), unprotected(expected));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"config.json"});

    // No devices: an empty array on one line.
    AppConfig bare;
    bare.save(path);
    const std::string text = read_bytes(path);
    EXPECT_THAT(text, HasSubstr(native_lines("  \"devices\": [],\n  \"format\": {\n")));
    // The empty folder is written as it is; the default is filled in when the file is loaded.
    EXPECT_THAT(text, HasSubstr(native_lines("  \"output_dir\": \"\",\n")));
    EXPECT_NE(text.back(), '\n');
}

TEST(ConfigSave, RoundTripsEveryField) {
    AppConfig config;
    // The three terminals spread the unusual values: number 0 has port 0, number 1 has no user
    // name, uses HTTPS and is disabled, and number 2 has no password. The other passwords contain
    // Thai letters and a quote, so they pass through both protection and JSON escaping.
    for (int i = 0; i < 3; ++i) {
        Device device;
        device.name = "เครื่อง " + std::to_string(i);
        device.host = "10.0.0." + std::to_string(i);
        device.port = i == 0 ? 0 : 8000 + i;
        device.username = i == 1 ? "" : "user" + std::to_string(i);
        device.password = i == 2 ? "" : "รหัส\"" + std::to_string(i);
        device.use_https = i % 2 == 1;
        device.enabled = i != 1;
        config.devices.push_back(device);
    }
    // Empty text has to survive the round trip and must not come back as the default template.
    config.format.line_template = "";
    config.format.header = "หัว\r\n{count}";
    config.format.buddhist_year = true;
    config.format.skip_without_id = true;
    config.format.remove_duplicate = true;
    config.format.line_ending = "LF";
    config.output_dir = "/srv/ออก";
    config.page_size = 100;
    config.timeout = 3;
    config.last_days = 31;
    config.parallel_terminals = 1;
    config.last_start = "2026-11-01";
    config.last_end = "2026-11-30";

    TempDir dir;
    const fs::path path = dir.path() / "sub" / "deeper" / "config.json";  // folders created
    config.save(path);
    const AppConfig back = AppConfig::load(path);
    ASSERT_EQ(back.devices.size(), config.devices.size());
    for (std::size_t i = 0; i < back.devices.size(); ++i) {
        // to_dict gives the password in its stored form, which may differ between two calls, so
        // the dumps are compared after unprotected. The next check compares the plain password
        // itself.
        EXPECT_EQ(unprotected(back.devices[i].to_dict().dump()),
                  unprotected(config.devices[i].to_dict().dump()));
        EXPECT_EQ(back.devices[i].password, config.devices[i].password);
    }
    EXPECT_EQ(back.format.to_dict(), config.format.to_dict());
    EXPECT_EQ(back.output_dir, config.output_dir);
    EXPECT_EQ(back.page_size, 100);
    EXPECT_EQ(back.timeout, 3);
    EXPECT_EQ(back.parallel_terminals, 1);
    EXPECT_EQ(back.last_days, 31);
    EXPECT_EQ(back.last_start, "2026-11-01");
    EXPECT_EQ(back.last_end, "2026-11-30");
    // Saving what was loaded gives the same text again.
    const std::string first = read_bytes(path);
    back.save(path);
    // A second save over an existing file must not reorder or add members, which matters because
    // saving builds on what the file already holds.
    EXPECT_EQ(unprotected(read_bytes(path)), unprotected(first));
}

TEST(ConfigLoad, LastRangeIsOptionalAndNeverRefusesTheFile) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    struct Case {
        const char* text;
        const char* start;
        const char* end;
    };
    // Unlike the other members, a last range of the wrong type is dropped: the number 20261101 and
    // null both read as empty text and the load still succeeds.
    const Case cases[] = {
        {R"({"last_days": 3})", "", ""},
        {R"({"last_start": "2026-11-01", "last_end": "2026-11-30"})", "2026-11-01", "2026-11-30"},
        {R"({"last_start": 20261101, "last_end": null})", "", ""},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        const AppConfig config = AppConfig::load(path);
        EXPECT_EQ(config.last_start, c.start) << c.text;
        EXPECT_EQ(config.last_end, c.end) << c.text;
    }
}

TEST(ConfigSave, UnknownMembersAreKeptInTheirPlaceAndPlainPasswordsProtected) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // The known members stand in an unusual order with unknown ones between them, at the top
    // level, in the terminal and in the format, to show that saving works into the existing
    // object.
    write_file(path, R"({"app": "X", "note": "ตั้งค่าโดยฝ่ายบุคคล", "version": "0.1", "extra": {"a": 1},
        "devices": [{"name": "A", "colour": "red", "password": "plain-old", "last_serial_no": 5,
                     "last_event_time": "t"}],
        "page_size": 12,
        "format": {"header": "h", "unknown": true}})");
    AppConfig config = AppConfig::load(path);
    ASSERT_EQ(config.devices.size(), 1u);
    // A stored password without a known prefix is taken as plain text, so a hand-written file
    // works; the next save protects it.
    EXPECT_EQ(config.devices[0].password, "plain-old");
    config.page_size = 20;
    config.save(path);
    const Json saved = Json::parse(read_bytes(path));
    // Members already in the file keep their places, and known ones it lacked follow at the end.
    // Here page_size stays before format, and output_dir to last_end are appended after it.
    std::vector<std::string> top;
    for (const auto& item : saved.items()) top.push_back(item.key());
    EXPECT_THAT(top,
                ::testing::ElementsAre("app", "note", "version", "extra", "devices", "page_size",
                                       "format", "output_dir", "timeout", "last_days",
                                       "parallel_terminals", "last_start", "last_end"));
    // app and version are overwritten with the program's own values, although the file held
    // others; only members unknown to the program keep what they had.
    EXPECT_EQ(saved["app"], "Marendo");
    EXPECT_EQ(saved["version"], "1.0.0");
    EXPECT_EQ(saved["note"], "ตั้งค่าโดยฝ่ายบุคคล");
    EXPECT_EQ(saved["extra"], Json::parse(R"({"a": 1})"));
    EXPECT_EQ(saved["page_size"], 20);
    std::vector<std::string> device_members;
    for (const auto& item : saved["devices"][0].items()) device_members.push_back(item.key());
    EXPECT_THAT(
        device_members,
        ::testing::ElementsAre("name", "colour", "password", "last_serial_no", "last_event_time",
                               "host", "port", "username", "use_https", "enabled", "read"));
    EXPECT_EQ(saved["devices"][0]["colour"], "red");
    // The 14 known format members and the one unknown member make 15.
    EXPECT_EQ(saved["format"].size(), 15u);
    EXPECT_EQ(saved["format"]["unknown"], true);
    const std::string stored = saved["devices"][0]["password"];
    EXPECT_NE(stored, "plain-old");
    // Which prefix appears depends on how the platform protects passwords, so either is accepted;
    // what counts is that the plain text is gone.
    EXPECT_TRUE(stored.rfind("b64:", 0) == 0 || stored.rfind("dpapi:", 0) == 0) << stored;
    EXPECT_EQ(AppConfig::load(path).devices[0].password, "plain-old");

    // Bookkeeping cleared is dropped, not kept from the old object; a new
    // terminal has only the known members.
    config = AppConfig::load(path);
    // Zero and empty text stand for no bookkeeping. Both members were in the file, so a merge that
    // only added or replaced members would leave the old values there.
    config.devices[0].last_serial_no = 0;
    config.devices[0].last_event_time.clear();
    config.devices.push_back(Device{});
    config.save(path);
    const Json again = Json::parse(read_bytes(path));
    EXPECT_FALSE(again["devices"][0].contains("last_serial_no"));
    EXPECT_FALSE(again["devices"][0].contains("last_event_time"));
    EXPECT_EQ(again["devices"][0]["colour"], "red");
    // The eight are name, host, port, username, password, use_https, enabled and read; unset
    // bookkeeping is left out, and nothing unknown comes over from the other terminal.
    EXPECT_EQ(again["devices"][1].size(), 8u);
    EXPECT_EQ(again["note"], "ตั้งค่าโดยฝ่ายบุคคล");
}

TEST(ConfigSave, ProtectedPasswordsOfAnotherUserAreKeptUntilReplaced) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // Both terminals carry the same stored password, one that cannot be opened here. One is then
    // left alone and the other given a new password, so the two outcomes can be compared within a
    // single save.
    write_file(path, R"({"devices": [
        {"name": "A", "host": "10.0.0.1", "password": "dpapi:AQAAANCMnd8BFdERjHoAwE"},
        {"name": "B", "host": "10.0.0.2", "password": "dpapi:AQAAANCMnd8BFdERjHoAwE"}]})");
    AppConfig config = AppConfig::load(path);
    ASSERT_EQ(config.devices.size(), 2u);
    EXPECT_EQ(config.devices[0].password, "");  // cannot be unprotected here
    config.devices[0].name = "A renamed";       // same account: still kept
    config.devices[1].password = "new";         // entered again: written anew
    config.save(path);
    const Json saved = Json::parse(read_bytes(path));
    // The loaded password is empty, so writing that field plainly would lose the stored one. The
    // stored text must come back unchanged, so that the user who can open it still has it.
    EXPECT_EQ(saved["devices"][0]["password"], "dpapi:AQAAANCMnd8BFdERjHoAwE");
    EXPECT_EQ(deobfuscate(saved["devices"][1]["password"].get<std::string>()), "new");
}

#ifndef _WIN32
TEST(ConfigSave, AFullDiskDuringTheWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    const std::string old = R"({"page_size": 12})";
    write_file(path, old);
    AppConfig config;
    // Makes the settings text larger than the 1024-byte limit set below, so the write must fail
    // before it is complete.
    config.format.header = std::string(4096, 'h');
    // A file-size limit makes write() fail part-way, as a full disk would.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going past the limit raises this signal, whose default action ends the process. With it
    // ignored, write() returns an error that save can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays where it was, so the process may raise
    // the soft one again without special rights.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is noted here and checked after the limit is restored, since the limit holds for
    // each file the process writes, a redirected test log included.
    bool threw = false;
    try {
        config.save(path);
    } catch (const fs::filesystem_error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_TRUE(threw);
    // The old text is intact because the new one goes to config.json.tmp first and takes the
    // settings name only once it is complete.
    EXPECT_EQ(read_bytes(path), old);
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
    config.save(path);  // with room again it works
    EXPECT_EQ(AppConfig::load(path).format.header, config.format.header);
}

TEST(ConfigSave, FilesAreForTheOwnerOnlyAndAnOldTemporaryIsReplaced) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    const fs::path tmp = dir.path() / "config.json.tmp";
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    write_file(elsewhere, "keep me");
    // Opening this name for writing would follow the link and overwrite elsewhere.txt, so save has
    // to replace the name itself.
    fs::create_symlink(elsewhere, tmp);  // a left-over name must not be written through
    write_file(path, "{}");
    ::chmod(path.c_str(), 0644);
    AppConfig config;
    config.page_size = 77;
    config.save(path);
    EXPECT_EQ(read_bytes(elsewhere), "keep me");
    // symlink_status looks at the name without following it; plain exists() would also report
    // false for a link whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type. The old file had 0644, so 0600
    // shows that the mode does not carry over from the file being replaced.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(AppConfig::load(path).page_size, 77);

    // This time the left-over is an ordinary file that everyone may write. Neither its content nor
    // its 0666 mode may reach the new settings file.
    write_file(tmp, "junk from a broken save");
    ::chmod(tmp.c_str(), 0666);
    config.page_size = 78;
    config.save(path);
    EXPECT_FALSE(fs::exists(tmp));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(AppConfig::load(path).page_size, 78);
}
#endif

// Three places where a save can fail: making the folder, making the temporary file, and the final
// rename. Each must throw and leave what was there before.
TEST(ConfigSave, FailuresThrowAndLeaveTheOldFileWhole) {
    AppConfig config;
    config.page_size = 99;
    {
        // The folder cannot be made: its parent is a file.
        TempDir dir;
        write_file(dir.path() / "plain", "x");
        EXPECT_THROW(config.save(dir.path() / "plain" / "config.json"), fs::filesystem_error);
        EXPECT_EQ(read_bytes(dir.path() / "plain"), "x");
    }
    {
        // The temporary name is taken by a folder that cannot be replaced.
        TempDir dir;
        const fs::path path = dir.path() / "config.json";
        const std::string old = R"({"page_size": 12})";
        write_file(path, old);
        fs::create_directory(dir.path() / "config.json.tmp");
        // A folder with something in it cannot be removed by a plain delete, so the temporary name
        // stays blocked and the file inside must survive.
        write_file(dir.path() / "config.json.tmp" / "inside", "y");
        EXPECT_THROW(config.save(path), fs::filesystem_error);
        EXPECT_EQ(read_bytes(path), old);
        EXPECT_EQ(AppConfig::load(path).page_size, 12);
        EXPECT_EQ(read_bytes(dir.path() / "config.json.tmp" / "inside"), "y");
    }
    {
        // The settings name is a folder: the final rename fails.
        TempDir dir;
        const fs::path path = dir.path() / "config.json";
        fs::create_directory(path);
        write_file(path / "inside", "z");
        EXPECT_THROW(config.save(path), fs::filesystem_error);
        EXPECT_EQ(read_bytes(path / "inside"), "z");
        // By the time the rename fails the temporary file has been written, so save must remove it
        // before passing the failure on.
        EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
    }
}

TEST(ConfigSave, ADamagedSettingsFileIsCopiedAsideBeforeItIsReplaced) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // Text cut off in the middle of a name, as an interrupted write could leave it. It may still
    // hold terminals worth recovering, hence the copy.
    const std::string broken = "{\"devices\": [ {\"name\": \"half";
    write_file(path, broken);
    const AppConfig config = AppConfig::defaults();
    config.save(path);
    EXPECT_EQ(AppConfig::load(path).page_size, 30);
    std::vector<std::string> kept;
    // Only the fixed start of the copy's name is matched, and the rest is left open. Exactly one
    // copy is expected, holding the broken bytes unchanged.
    for (const auto& name : files_in(dir.path()))
        if (name.rfind("config.json.bad-", 0) == 0) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_bytes(dir.path() / kept[0]), broken);
    // A valid file is simply replaced.
    config.save(path);
    // Two files: the settings and the single copy made before.
    EXPECT_EQ(files_in(dir.path()).size(), 2u);

    // The file the user was told about (its copy kept then) is replaced
    // without another copy; a file damaged after that is copied again.
    write_file(path, broken);
    AppConfig told = AppConfig::defaults();
    // The stamp is taken after the broken text is written, so it identifies exactly this file.
    // When save finds the same stamp it makes no further copy, and the count stays at two.
    told.told_damage = file_stamp(path);
    told.save(path);
    EXPECT_EQ(files_in(dir.path()).size(), 2u);
    // The file no longer matches the stamp kept in told, so its damage is new and it is copied:
    // settings and two copies make three. Valid JSON with a value that cannot be read counts as
    // damaged as well.
    write_file(path, "{\"page_size\": \"abc\"}");  // parses, but a value cannot be read
    told.save(path);
    EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

TEST(ConfigSave, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    AppConfig config;
    Device device;
    // The literal is split because a hex escape takes in every hex digit that follows; without the
    // break, the letter b would become part of the escape.
    device.name =
        "a\xff"
        "b";
    config.devices.push_back(device);
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    config.save(path);
    // The lone byte 0xFF has become U+FFFD, which is EF BF BD in UTF-8, while the letters around
    // it are kept. Without the replacement the file would not load again, since invalid UTF-8 is
    // refused.
    EXPECT_EQ(AppConfig::load(path).devices.at(0).name,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(ConfigLoad, AbsurdNestingIsUnreadableButModerateNestingReads) {
    // A depth of 2 gives [[]], which is valid JSON at any depth, so depth alone decides whether
    // the text is refused.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    const fs::path names = dir.path() / "event_names.json";
    // The deep value sits in a member the program does not know, yet the whole file is refused. A
    // reader that calls itself once per level could run out of stack on such text.
    write_file(path, "{\"extra\": " + nested(100000) + ", \"timeout\": 9}");
    try {
        AppConfig::load(path);
        ADD_FAILURE() << "loaded";
    } catch (const SettingsFileError& error) {
        EXPECT_THAT(error.reason(), HasSubstr("ซ้อนกันลึกเกิน"));
    }
    write_file(names, "{\"5-1\": " + nested(100000) + ", \"5-2\": \"x\"}");
    // The whole table is dropped, including the ordinary entry after the deep one, and nothing is
    // thrown.
    EXPECT_TRUE(load_event_names(names).empty());
    // Brackets inside strings do not count.
    write_file(path, "{\"extra\": [\"" + std::string(5000, '[') + "\\\"\"], \"timeout\": 8}");
    EXPECT_EQ(AppConfig::load(path).timeout, 8);

    write_file(path, "{\"extra\": " + nested(400) + ", \"timeout\": 9}");
    EXPECT_EQ(AppConfig::load(path).timeout, 9);
    // Reading 400 levels succeeds, but a non-empty array is not a number, so the failure now comes
    // from the conversion and not from the depth.
    write_file(path, "{\"page_size\": " + nested(400) + "}");
    EXPECT_THROW(AppConfig::load(path), ConfigError);
    write_file(names, "{\"5-1\": " + nested(400) + ", \"5-2\": [[1]]}");
    const EventNames table = load_event_names(names);
    // A name that is not a string is kept as its JSON text, here 400 opening and 400 closing
    // brackets.
    EXPECT_EQ(table.at("5-1"), nested(400));
    EXPECT_EQ(table.at("5-2"), "[[1]]");
}

TEST(EventNames, ReadOnlyFromAnObjectOfNames) {
    // In an object, string values are taken as they are and others as their JSON text, so 7
    // becomes "7" and null becomes "null". Any other top-level value, a trailing comma, invalid
    // UTF-8 or an empty file gives an empty table.
    const struct {
        std::string bytes;
        EventNames names;
    } cases[] = {
        {R"({"5-75": "สแกนหน้า", "5-1": 7, "1-2": true, "3-4": 7.5, "6-6": null, "9-9": [1]})",
         {{"5-75", "สแกนหน้า"},
          {"5-1", "7"},
          {"1-2", "true"},
          {"3-4", "7.5"},
          {"6-6", "null"},
          {"9-9", "[1]"}}},
        {R"({})", {}},
        {R"(["5-75", "x"])", {}},
        {R"("text")", {}},
        {R"({"5-75": "x",})", {}},
        {"\xEF\xBB\xBF{\"5-75\": \"x\"}", {{"5-75", "x"}}},
        {"{\"5-75\": \"\xff\"}", {}},
        {"", {}},
    };
    TempDir dir;
    const fs::path path = dir.path() / "event_names.json";
    // A missing file is an ordinary case and gives an empty table.
    EXPECT_TRUE(load_event_names(path).empty());  // no file
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        write_file(path, c.bytes);
        EXPECT_EQ(load_event_names(path), c.names);
        // An unusable file is said, naming the file and why; a usable one not.
        const EventNamesFile read = read_event_names(path);
        EXPECT_EQ(read.names, c.names);
        // An empty table alone does not mean a fault: {} is a usable file that names nothing, so
        // it must give no problem text. Other rows without names are unusable files.
        if (c.names.empty() && c.bytes != "{}") {
            EXPECT_EQ(read.problem.rfind("อ่านไฟล์ชื่อเหตุการณ์ไม่ได้: " + path_to_utf8(path) + " — ", 0),
                      0u)
                << read.problem;
            EXPECT_THAT(read.problem, HasSubstr("ใช้ชื่อเหตุการณ์เริ่มต้นแทน"));
        } else {
            EXPECT_EQ(read.problem, "");
        }
    }
    // The last row left the file empty, so this reads that same file once more and checks the
    // reason given for it.
    EXPECT_THAT(read_event_names(path).problem, HasSubstr("ไฟล์ว่างเปล่า"));
}

}  // namespace
}  // namespace marendo
