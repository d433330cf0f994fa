#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "marendo/config.hpp"
#include "marendo/settings_lock.hpp"
#include "marendo/since_last.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

EventRecord record(const std::string& serial, const std::string& time = "") {
    EventRecord result;
    result.serial_no = serial;
    result.time_raw = time;
    return result;
}

Device terminal(const std::string& host, std::int64_t port, std::int64_t serial = 0,
                const std::string& time = "") {
    Device device;
    device.host = host;
    device.port = port;
    device.last_serial_no = serial;
    device.last_event_time = time;
    return device;
}

DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    DateTime value;
    value.year = year;
    value.month = month;
    value.day = day;
    value.hour = hour;
    value.minute = minute;
    value.second = second;
    return value;
}

TEST(SerialNumber, ReadsDecimalNumbersAboveZeroOnly) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1", 1},
        {"0042", 42},
        {"987654321", 987654321},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-3", std::nullopt},
        {"12a", std::nullopt},
        {" 7", std::nullopt},
        {"1234567890123456789", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(serial_number(text), expected);
    }
}

TEST(DropExported, KeepsOnlyHigherNumbersAndUnreadableOnesNumerically) {
    // "9" < "10" as numbers though not as text.
    std::vector<EventRecord> records{record("8"), record("9"), record("10"),
                                     record(""),  record("x"), record("11")};
    const auto kept = drop_exported(records, 9);
    std::vector<std::string> serials;
    for (const auto& r : kept) serials.push_back(r.serial_no);
    EXPECT_EQ(serials, (std::vector<std::string>{"10", "", "x", "11"}));
    EXPECT_EQ(drop_exported(records, 0).size(), records.size());
}

TEST(MarkOf, TakesTheHighestNumberedRecordWhateverItsPlace) {
    const Device device = terminal("10.0.0.5", 8080);
    const auto mark = mark_of(device, {record("12", "t12"), record("100", "t100"),
                                       record("99", "t99"), record("abc", "tabc")});
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->host, "10.0.0.5");
    EXPECT_EQ(mark->port, 8080);
    EXPECT_EQ(mark->serial_no, 100);
    EXPECT_EQ(mark->event_time, "t100");
    EXPECT_FALSE(mark_of(device, {}).has_value());
    EXPECT_FALSE(mark_of(device, {record(""), record("0")}).has_value());
}

TEST(ApplyMarks, MovesOnlyForwardAndOnlyTheTerminalAtThatAddress) {
    std::vector<Device> devices{terminal("10.0.0.5", 80, 50, "old"),
                                terminal("10.0.0.5", 81, 7, "b"), terminal("10.0.0.6", 80)};
    const int moved = apply_marks(devices, {{"10.0.0.5", 80, 60, "new"},
                                            {"10.0.0.5", 81, 6, "older"},
                                            {"10.0.0.9", 80, 999, "elsewhere"}});
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(devices[0].last_serial_no, 60);
    EXPECT_EQ(devices[0].last_event_time, "new");
    EXPECT_EQ(devices[1].last_serial_no, 7);  // never back
    EXPECT_EQ(devices[1].last_event_time, "b");
    EXPECT_EQ(devices[2].last_serial_no, 0);
}

TEST(SinceLastWindow, ANeverExportedTerminalGetsTheDefaultRange) {
    const TerminalWindow window = since_last_window(terminal("h", 80), at(2026, 3, 1, 10, 30), 2);
    EXPECT_EQ(window.start_at, at(2026, 2, 27));
    EXPECT_EQ(window.end_at, at(2026, 3, 1, 23, 59, 59));
    EXPECT_EQ(window.after_serial, 0);
}

TEST(SinceLastWindow, StartsTheMarginBeforeTheLastEventAndEndsTheMarginAfterNow) {
    // The last event's time is read at its own offset and placed in this
    // machine's zone; the offset of now is this machine's too.
    const std::string last = "2026-03-01T08:00:00+00:00";
    const TerminalWindow window =
        since_last_window(terminal("h", 80, 41, last), at(2026, 3, 1, 10, 30), 1);
    EXPECT_EQ(window.after_serial, 41);
    auto seconds = [](const DateTime& local) {
        const int offset = local_utc_offset(local).value_or(0);
        return days_from_civil(local.year, local.month, local.day) * 86400 + local.hour * 3600 +
               local.minute * 60 + local.second - offset;
    };
    const std::int64_t last_utc = days_from_civil(2026, 3, 1) * 86400 + 8 * 3600;
    EXPECT_EQ(last_utc - seconds(window.start_at), SINCE_LAST_MARGIN_SECONDS);
    EXPECT_EQ(seconds(window.end_at) - seconds(at(2026, 3, 1, 10, 30)), SINCE_LAST_MARGIN_SECONDS);
    EXPECT_GE(SINCE_LAST_MARGIN_SECONDS, 15 * 60);
}

TEST(SinceLastBook, AnOrdinaryRunGathersNoMarks) {
    SinceLastBook book({});
    const Device device = terminal("h", 80);
    book.written(device, {record("5")});
    book.read(device, {record("6")}, true);
    book.merged_written();
    EXPECT_TRUE(book.take_marks().empty());
    EXPECT_EQ(book.window(0, at(2026, 1, 1), at(2026, 1, 2)).start_at, at(2026, 1, 1));
}

TEST(SinceLastBook, MergedMarksCountOnlyWhenEveryTerminalWasReadWhole) {
    const std::vector<TerminalWindow> windows(2);
    const Device a = terminal("a", 80), b = terminal("b", 80);
    struct Case {
        const char* what;
        bool b_complete, b_failed, written;
        std::size_t marks;
    };
    const Case cases[] = {
        {"both whole, file written", true, false, true, 2},
        {"file not written", true, false, false, 0},
        {"b cut short by Stop", false, false, true, 0},
        {"b failed", true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinceLastBook book(windows);
        book.read(a, {record("3")}, true);
        if (c.b_failed)
            book.failed();
        else
            book.read(b, {record("4")}, c.b_complete);
        if (c.written) book.merged_written();
        EXPECT_EQ(book.take_marks().size(), c.marks);
    }
}

// ---------------------------------------------------------------- settings

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SinceLastSettings, AnOlderFileLoadsUnchangedAndSavesWithoutTheNewMembers) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    std::ofstream(path) << R"({"devices": [{"name": "ประตู", "host": "10.0.0.5", "port": 80}]})";
    AppConfig config = AppConfig::load(path);
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].last_serial_no, 0);
    EXPECT_EQ(config.devices[0].last_event_time, "");
    config.save(path);
    EXPECT_EQ(read_text(path).find("last_serial_no"), std::string::npos);
    EXPECT_EQ(read_text(path).find("last_event_time"), std::string::npos);
}

TEST(SinceLastSettings, BookkeepingRoundTripsAndUnreadableValuesCountAsNone) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    struct Case {
        const char* members;
        std::int64_t serial;
        const char* time;
    };
    const Case cases[] = {
        {R"("last_serial_no": 1261, "last_event_time": "2026-08-05T08:00:00+07:00")", 1261,
         "2026-08-05T08:00:00+07:00"},
        {R"("last_serial_no": "12", "last_event_time": "x")", 0, ""},
        {R"("last_serial_no": -4)", 0, ""},
        {R"("last_serial_no": null, "last_event_time": 5)", 0, ""},
        {R"("last_serial_no": 9, "last_event_time": 5)", 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        std::ofstream(path) << R"({"devices": [{"host": "h", )" << c.members << "}]}";
        const AppConfig config = AppConfig::load(path);
        ASSERT_EQ(config.devices.size(), 1u);
        EXPECT_EQ(config.devices[0].last_serial_no, c.serial);
        EXPECT_EQ(config.devices[0].last_event_time, c.time);
        config.save(path);
        const AppConfig again = AppConfig::load(path);
        EXPECT_EQ(again.devices[0].last_serial_no, c.serial);
        EXPECT_EQ(again.devices[0].last_event_time, c.time);
    }
}

TEST(SettingsLock, ASaveWaitsForTheHolderAndGivesUpAfterTheWait) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    AppConfig config;
    config.devices.push_back(terminal("h", 80));
    save_settings(config, path);
    const std::string before = read_text(path);
    config.page_size = 99;

    std::atomic<bool> finished{false};
    std::thread saver;
    {
        const SettingsLock held(path);
        // Another holder: a save refuses after its wait, and the file stays.
        try {
            AppConfig copy = config;
            save_settings(copy, path, std::chrono::milliseconds(200));
            ADD_FAILURE() << "the save did not wait for the lock";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("ไฟล์ตั้งค่ากำลังถูกใช้งาน"), std::string::npos);
        }
        EXPECT_EQ(read_text(path), before);

        // A save that may wait long enough goes through once the holder lets go.
        saver = std::thread([&] {
            AppConfig copy = config;
            save_settings(copy, path, std::chrono::seconds(30));
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(finished.load());
        EXPECT_EQ(read_text(path), before);
    }
    saver.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(AppConfig::load(path).page_size, 99);
}

TEST(SettingsLock, ASaveKeepsBookkeepingThatAnotherProgramMovedFurther) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    AppConfig window;
    window.devices = {terminal("10.0.0.5", 80, 10, "t10"), terminal("10.0.0.6", 80, 30, "t30")};
    window.save(path);

    // The export moves the first terminal to 25 meanwhile.
    AppConfig exported = AppConfig::load(path);
    apply_marks(exported.devices, {{"10.0.0.5", 80, 25, "t25"}});
    exported.save(path);

    // The window, which still believes 10, renames the terminal and saves.
    window.devices[0].name = "ประตูใหม่";
    save_settings(window, path);
    const AppConfig stored = AppConfig::load(path);
    EXPECT_EQ(stored.devices[0].name, "ประตูใหม่");
    EXPECT_EQ(stored.devices[0].last_serial_no, 25);
    EXPECT_EQ(stored.devices[0].last_event_time, "t25");
    EXPECT_EQ(stored.devices[1].last_serial_no, 30);
    EXPECT_EQ(window.devices[0].last_serial_no, 25);  // the window knows it now
}

}  // namespace
}  // namespace marendo
