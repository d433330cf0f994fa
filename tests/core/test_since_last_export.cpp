// "Only what is new since last time" as sites run it: marendo-export started
// again and again (or twice at once) against simulated terminals whose
// clocks are corrected, whose times carry no offset, whose zone has summer
// time, on a computer in another zone. Every event must come out exactly
// once, or the run must say loudly that some are missing.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "marendo/base/config.hpp"
#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/export_run.hpp"
#include "marendo/core/run_plan.hpp"
#include "marendo/core/settings_lock.hpp"
#include "support/child_process.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::SimTerminal;
using testing::TempDir;

const char* const PASSWORD = "demo12345";
const char* const FRONT = "ประตูหน้า";
constexpr int HOUR = 3600;
constexpr int BANGKOK = 7 * HOUR;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The exporter as cron starts it; `zone`, when given, is the computer's zone
// (a TZ value) for that run only.
pid_t spawn_export(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                   const std::string& zone = {}) {
    return testing::spawn_program(MARENDO_EXPORT_PATH, args, out, err, zone);
}

// A program that has not ended after two minutes hangs: killed, -2.
int wait_status(pid_t pid) {
    return testing::wait_for_exit(pid, std::chrono::minutes(2)).value_or(-2);
}

Outcome run_command(const std::vector<std::string>& args, const std::string& zone = {}) {
    TempDir streams;
    const fs::path out = streams.path() / "out.txt", err = streams.path() / "err.txt";
    Outcome outcome;
    outcome.status = wait_status(spawn_export(args, out, err, zone));
    outcome.out = testing::read_bytes(out);
    outcome.err = testing::read_bytes(err);
    return outcome;
}

std::int64_t real_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// A terminal's time text for the moment `utc` on its wall clock at
// `offset`, with that offset or without any.
std::string stamp(std::int64_t utc, int offset, bool with_offset = true) {
    const DateTime wall = wall_at_offset(utc, offset);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", wall.year, wall.month,
                  wall.day, wall.hour, wall.minute, wall.second);
    return text + (with_offset ? format_utc_offset(offset) : std::string());
}

Json event_item(int serial, const std::string& time) {
    return Json{{"major", 5},        {"minor", 75},
                {"time", time},      {"employeeNoString", "E" + std::to_string(serial)},
                {"name", ""},        {"doorNo", 1},
                {"cardReaderNo", 1}, {"currentVerifyMode", "face"},
                {"serialNo", serial}};
}

// A terminal whose events the test writes, one item at a time.
struct Terminal {
    explicit Terminal(const TempDir& dir, std::vector<std::string> more = {},
                      const std::string& name = "events.json")
        : file(dir.path() / name) {
        std::ofstream(file) << "[]";
        std::vector<std::string> args{"--events-file", file.string(),   "--password",
                                      PASSWORD,        "--max-results", "7"};
        args.insert(args.end(), more.begin(), more.end());
        sim = std::make_unique<SimTerminal>(args);
    }
    void add(int serial, const std::string& time) {
        items.push_back(event_item(serial, time));
        std::ofstream(file) << items.dump();
        sim->reload_events();
    }
    Device device(const std::string& name = FRONT) const {
        Device device;
        device.name = name;
        device.host = sim->host();
        device.port = sim->port();
        device.password = PASSWORD;
        return device;
    }

    fs::path file;
    Json items = Json::array();
    std::unique_ptr<SimTerminal> sim;
};

// Settings in `dir`: one line per event, its employee number.
fs::path write_settings(const TempDir& dir, std::vector<Device> devices, bool merged = false) {
    AppConfig config;
    config.devices = std::move(devices);
    config.format.line_template = "{id}";
    config.format.encoding = "utf-8";
    config.format.line_ending = "LF";
    config.format.merge_devices = merged;
    config.output_dir = path_to_utf8(dir.path() / "out");
    config.timeout = 10;
    const fs::path path = dir.path() / "config.json";
    config.save(path);
    return path;
}

std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[path_to_utf8(entry.path().filename())] = testing::read_bytes(entry.path());
    return files;
}

std::multiset<std::string> exported_lines(const fs::path& folder) {
    std::multiset<std::string> lines;
    for (const auto& [name, text] : folder_files(folder)) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    return lines;
}

std::multiset<std::string> serials(int from, int to) {
    std::multiset<std::string> lines;
    for (int serial = from; serial <= to; ++serial) lines.insert("E" + std::to_string(serial));
    return lines;
}

std::string month_log(const fs::path& config) {
    std::string all;
    const fs::path logs = config.parent_path() / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& entry : fs::directory_iterator(logs)) all += testing::read_bytes(entry.path());
    return all;
}

std::vector<std::string> since_last(const fs::path& config) {
    return {"--since-last", "--config", config.string()};
}

// ---------------------------------------------------------------- clocks

TEST(SinceLastExport, AClockCorrectedBackwardsByUpToADayLosesNothing) {
    // The terminal's clock ran `ahead` and was then put right; hourly runs
    // before and after. The smallest case of all: the last export stamped
    // 10:00, then one stamped 09:30 and one 10:30.
    for (const int ahead : {HOUR, 3 * HOUR, 23 * HOUR}) {
        SCOPED_TRACE("clock ahead by " + std::to_string(ahead / 60) + " minutes");
        TempDir dir;
        Terminal terminal(dir, {"--clock-offset", std::to_string(ahead)});
        const std::int64_t start = real_now() - 5 * HOUR;
        for (int serial = 1; serial <= 10; ++serial)
            terminal.add(serial, stamp(start + serial * 60 + ahead, BANGKOK));
        const fs::path config = write_settings(dir, {terminal.device()});
        Outcome run = run_command(since_last(config));
        ASSERT_EQ(run.status, EXPORT_OK) << run.err;
        EXPECT_NE(month_log(config).find("ต่างจากคอมพิวเตอร์ เร็วกว่า"), std::string::npos);

        // Put right: what comes next is stamped up to `ahead` earlier than
        // the last event exported, and some later again.
        terminal.sim->set_clock_offset(0);
        terminal.add(11, stamp(start + 10 * 60 + ahead - HOUR / 2, BANGKOK));
        for (int serial = 12; serial <= 16; ++serial)
            terminal.add(serial, stamp(start + serial * 60, BANGKOK));
        terminal.add(17, stamp(start + 10 * 60 + ahead + HOUR / 2, BANGKOK));
        run = run_command(since_last(config));
        ASSERT_EQ(run.status, EXPORT_OK) << run.err;

        for (int serial = 18; serial <= 20; ++serial)
            terminal.add(serial, stamp(start + serial * 60 + HOUR, BANGKOK));
        run = run_command(since_last(config));
        ASSERT_EQ(run.status, EXPORT_OK) << run.err;

        EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 20));
        // The bookkeeping backs the ledger up with the newest point by time.
        const Device stored = AppConfig::load(config).devices[0];
        EXPECT_EQ(stored.last_serial_no, 17);
        EXPECT_EQ(stored.last_event_time, terminal.items[16]["time"].get<std::string>());
    }
}

TEST(SinceLastExport, EventsStampedFarBackAreFoundExportedOnceAndNamedInAWarning) {
    struct Case {
        const char* what;
        std::int64_t back;       // how far the new events are stamped before the last one
        long long clock_offset;  // the terminal's clock at the second run
    };
    const Case cases[] = {
        {"stamped 30 hours back, clock right again", 30 * HOUR, 0},
        {"clock forty days back", 40 * 24 * HOUR, -40LL * 24 * HOUR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Terminal terminal(dir);
        const std::int64_t start = real_now() - 3 * HOUR;
        for (int serial = 1; serial <= 5; ++serial)
            terminal.add(serial, stamp(start + serial * 60, BANGKOK));
        const fs::path config = write_settings(dir, {terminal.device()});
        ASSERT_EQ(run_command(since_last(config)).status, EXPORT_OK);

        terminal.sim->set_clock_offset(c.clock_offset);
        const std::string far_back = stamp(start + 5 * 60 - c.back, BANGKOK);
        terminal.add(6, far_back);
        terminal.add(7, stamp(start + 6 * 60, BANGKOK));
        const Outcome run = run_command(since_last(config));
        EXPECT_EQ(run.status, EXPORT_OK) << run.err;
        // Named with its count and its time as the terminal wrote it.
        const std::string shown = far_back.substr(0, 10) + " " + far_back.substr(11, 8);
        EXPECT_NE(run.err.find(std::string("⚠ ") + FRONT +
                               ": พบรายการที่ยังไม่เคยส่งออก 1 รายการ ลงเวลา " + shown + " ถึง " + shown),
                  std::string::npos)
            << run.err;
        for (const auto& [name, text] : folder_files(dir.path() / "out"))
            EXPECT_EQ(name.find("(ไม่ครบ)"), std::string::npos) << name;
        EXPECT_EQ(run_command(since_last(config)).status, EXPORT_OK);
        EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 7));
    }
}

TEST(SinceLastExport, EveryRunComparesTheTerminalsClockWithTheComputers) {
    struct Case {
        std::vector<std::string> sim;
        std::string line;  // empty: no warning
    };
    const std::string head = std::string("  ⚠ นาฬิกาของ ") + FRONT + " ต่างจากคอมพิวเตอร์ ";
    const Case cases[] = {
        {{"--clock-offset", "3720"}, head + "เร็วกว่า 1 ชั่วโมง 2 นาที"},
        {{"--clock-offset", "-300"}, head + "ช้ากว่า 5 นาที"},
        {{"--clock-offset", "7200", "--no-offsets"}, head + "เร็วกว่า 2 ชั่วโมง"},
        {{"--clock-offset", "60"}, ""},
        // A terminal that does not answer the request is read as before.
        {{"--clock-offset", "3720", "--no-system-time"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim[1] + (c.sim.size() > 2 ? " " + c.sim[2] : ""));
        TempDir dir;
        Terminal terminal(dir, c.sim);
        // Noon of the computer's today on the terminal's clock: inside the
        // last day whatever the hour.
        DateTime noon = local_wall_time(real_now());
        noon.hour = 12;
        noon.minute = noon.second = 0;
        terminal.add(1, stamp(epoch_at_offset(noon, BANGKOK), BANGKOK));
        const fs::path config = write_settings(dir, {terminal.device()});
        const Outcome run = run_command({"--days", "1", "--config", config.string()});
        EXPECT_EQ(run.status, EXPORT_OK) << run.err;  // a warning, not a failure
        const std::string log = month_log(config);
        if (c.line.empty()) {
            EXPECT_EQ(log.find("นาฬิกาของ"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
            EXPECT_NE(run.err.find(c.line), std::string::npos);
        }
        EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 1));
    }
}

// ---------------------------------------------------------------- zones

TEST(SinceLastExport, TimesWithoutOffsetAreTheTerminalsWhateverTheComputersZone) {
    // The terminal at +07:00 writes no offsets; the computer is in UTC, then
    // in Bangkok, then in New York with its summer time, between runs.
    TempDir dir;
    Terminal terminal(dir, {"--no-offsets"});
    const std::int64_t start = real_now() - 20 * HOUR;
    for (int serial = 1; serial <= 4; ++serial)
        terminal.add(serial, stamp(start + serial * 60, BANGKOK, false));
    const fs::path config = write_settings(dir, {terminal.device()});
    ASSERT_EQ(run_command(since_last(config), "UTC0").status, EXPORT_OK);
    EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 4));

    // The next events, one to six hours after the last one: read in the
    // computer's zone its time would have moved the search seven hours on.
    for (int serial = 5; serial <= 10; ++serial)
        terminal.add(serial, stamp(start + 4 * 60 + (serial - 4) * HOUR, BANGKOK, false));
    ASSERT_EQ(run_command(since_last(config), "UTC0").status, EXPORT_OK);
    EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 10));

    terminal.add(11, stamp(start + 7 * HOUR, BANGKOK, false));
    ASSERT_EQ(run_command(since_last(config), "ICT-7").status, EXPORT_OK);
    terminal.add(12, stamp(start + 7 * HOUR + 60, BANGKOK, false));
    ASSERT_EQ(run_command(since_last(config), "EST5EDT,M3.2.0,M11.1.0").status, EXPORT_OK);
    EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 12));
}

TEST(SinceLastExport, ADateRangeMeansTheTerminalsDays) {
    // "1 to 30 November" on a computer in UTC means the terminal's days at
    // +07:00, whose midnight is 17:00 UTC the day before.
    for (const bool offsets : {true, false}) {
        SCOPED_TRACE(offsets ? "times with offset" : "times without offset");
        TempDir dir;
        Terminal terminal(
            dir, offsets ? std::vector<std::string>{} : std::vector<std::string>{"--no-offsets"});
        const std::int64_t november = days_from_civil(2026, 11, 1) * 86400 - BANGKOK;
        const std::int64_t december = days_from_civil(2026, 12, 1) * 86400 - BANGKOK;
        terminal.add(1, stamp(november - 60, BANGKOK, offsets));    // 31 October 23:59
        terminal.add(2, stamp(november + 1800, BANGKOK, offsets));  // 1 November 00:30
        terminal.add(3, stamp(december - 1800, BANGKOK, offsets));  // 30 November 23:30
        terminal.add(4, stamp(december + 1800, BANGKOK, offsets));  // 1 December 00:30
        const fs::path config = write_settings(dir, {terminal.device()});
        const Outcome run = run_command(
            {"--from", "2026-11-01", "--to", "2026-11-30", "--config", config.string()}, "UTC0");
        ASSERT_EQ(run.status, EXPORT_OK) << run.err;
        EXPECT_EQ(exported_lines(dir.path() / "out"), serials(2, 3));
    }
}

TEST(SinceLastExport, NoHourIsLostOrRepeatedAcrossAClockChange) {
    // Terminal and computer in Berlin; an event every ten minutes through the
    // night of a change, and a run after each. The autumn night repeats
    // 02:00-03:00, the spring night skips it.
    const char* const berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    struct Night {
        const char* what;
        std::int64_t first_utc;  // 01:00 local
        bool offsets;
    };
    const Night nights[] = {
        {"autumn, with offsets", days_from_civil(2026, 10, 25) * 86400 - HOUR, true},
        {"autumn, without offsets", days_from_civil(2026, 10, 25) * 86400 - HOUR, false},
        {"spring, with offsets", days_from_civil(2026, 3, 29) * 86400, true},
    };
    for (const Night& night : nights) {
        SCOPED_TRACE(night.what);
        TempDir dir;
        std::vector<std::string> more{"--time-zone", berlin};
        if (!night.offsets) more.push_back("--no-offsets");
        Terminal terminal(dir, more);
        const ZoneRules zone = *ZoneRules::from_posix(berlin);
        const auto at = [&](int step) {
            const std::int64_t utc = night.first_utc + step * 600;
            return stamp(utc, zone.offset_at(utc), night.offsets);
        };
        terminal.add(1, at(0));
        // Exported before, by a version that kept no count.
        Device device = terminal.device();
        device.last_serial_no = 1;
        device.last_event_time = at(0);
        const fs::path config = write_settings(dir, {device});
        const int steps = 18;  // to 04:00
        for (int step = 1; step <= steps; ++step) {
            terminal.add(step + 1, at(step));
            const Outcome run = run_command(since_last(config), berlin);
            ASSERT_EQ(run.status, EXPORT_OK) << "step " << step << ": " << run.err;
        }
        EXPECT_EQ(exported_lines(dir.path() / "out"), serials(2, steps + 1));
    }
}

// ---------------------------------------------------------------- runs at once

TEST(SinceLastExport, TwoRunsStartedAtTheSameMomentExportEachEventOnce) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        TempDir dir;
        // Slow pages, so the two runs would overlap.
        Terminal terminal(dir, {"--fault", "delay-ms:20"});
        const std::int64_t start = real_now() - 10 * HOUR;
        for (int serial = 1; serial <= 60; ++serial)
            terminal.add(serial, stamp(start + serial * 60, BANGKOK));
        const fs::path config = write_settings(dir, {terminal.device()});
        const pid_t first = spawn_export(since_last(config), dir.path() / "o1", dir.path() / "e1");
        const pid_t second = spawn_export(since_last(config), dir.path() / "o2", dir.path() / "e2");
        EXPECT_EQ(wait_status(first), EXPORT_OK) << testing::read_bytes(dir.path() / "e1");
        EXPECT_EQ(wait_status(second), EXPORT_OK) << testing::read_bytes(dir.path() / "e2");
        EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 60));
        EXPECT_EQ(folder_files(dir.path() / "out").size(), 1u);  // the other had nothing new
        EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, 60);
    }
}

TEST(SinceLastExport, TheWindowsRunAndTheExportersWaitForEachOther) {
    TempDir dir;
    Terminal terminal(dir, {"--fault", "delay-ms:20"});
    const std::int64_t start = real_now() - 10 * HOUR;
    for (int serial = 1; serial <= 40; ++serial)
        terminal.add(serial, stamp(start + serial * 60, BANGKOK));
    const fs::path config = write_settings(dir, {terminal.device()});

    // The window's run: its worker over the same settings, in this process.
    const AppConfig settings = AppConfig::load(config);
    RunPlan plan;
    plan.devices = settings.devices;
    plan.folder = dir.path() / "out";
    plan.folder_text = path_to_utf8(plan.folder);
    fs::create_directories(plan.folder);
    RunInputs inputs = run_inputs(plan, settings, std::make_shared<const EventNames>());
    since_last_inputs(inputs, settings.last_days, now_local());
    inputs.settings_path = config;
    auto channel = std::make_shared<RunChannel>();
    std::thread window([&] { DownloadRun(inputs, channel).run(); });
    const Outcome exporter = run_command(since_last(config));
    window.join();

    EXPECT_EQ(exporter.status, EXPORT_OK) << exporter.err;
    EXPECT_EQ(exported_lines(dir.path() / "out"), serials(1, 40));
    EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, 40);
}

TEST(SinceLastExport, ARunThatWaitsTooLongEndsWithStatusTwoAndContactsNoTerminal) {
    TempDir dir;
    Terminal terminal(dir);
    terminal.add(1, stamp(real_now() - HOUR, BANGKOK));
    const fs::path config = write_settings(dir, {terminal.device()});
    const std::string before = testing::read_bytes(config);
    const SinceLastRunLock other(config, std::chrono::milliseconds(0));

    ExportOptions options;
    options.since_last = true;
    options.config = config.string();
    options.since_last_wait = std::chrono::milliseconds(300);
    std::ostringstream out, err;
    ExportConsole console{out, err, false};
    const std::atomic<bool> interrupted{false};
    EXPECT_EQ(run_export(options, config, console, interrupted), EXPORT_BAD_ARGUMENTS);
    EXPECT_NE(err.str().find("มีการดึงเฉพาะรายการใหม่อีกงานหนึ่งกำลังใช้ไฟล์ตั้งค่านี้อยู่"), std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find("busy"), std::string::npos);  // no English from the system
    EXPECT_EQ(testing::read_bytes(config), before);
    EXPECT_EQ(terminal.sim->stats()["requests"].size(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "out") && !folder_files(dir.path() / "out").empty());
}

// ---------------------------------------------------------------- bookkeeping

TEST(SinceLastExport, NothingNewWritesNoFileAndSaysFromWhen) {
    for (const bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged" : "a file per terminal");
        TempDir dir;
        Terminal terminal(dir);
        const std::string last = stamp(real_now() - HOUR, BANGKOK);
        terminal.add(1, last);
        const fs::path config = write_settings(dir, {terminal.device()}, merged);
        ASSERT_EQ(run_command(since_last(config)).status, EXPORT_OK);
        const std::size_t log_before = month_log(config).size();

        const Outcome run = run_command(since_last(config));
        EXPECT_EQ(run.status, EXPORT_OK) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(folder_files(dir.path() / "out").size(), 1u);
        const std::string log = month_log(config).substr(log_before);
        const std::string since = last.substr(0, 10) + " " + last.substr(11, 8);
        EXPECT_NE(log.find("  ตั้งแต่ " + since + " (" + FRONT + ")"), std::string::npos) << log;
        EXPECT_NE(log.find("ไม่มีรายการใหม่ตั้งแต่ " + since), std::string::npos) << log;
        EXPECT_EQ(log.find("✓"), std::string::npos) << log;
        EXPECT_EQ(log.find("✗"), std::string::npos) << log;
    }
}

TEST(SinceLastExport, ASettingsFileFromBeforeGivesTheSameNextRun) {
    // Bookkeeping as an earlier version wrote it: serial and time, no count.
    TempDir dir;
    Terminal terminal(dir);
    const std::int64_t start = real_now() - 6 * HOUR;
    for (int serial = 1; serial <= 8; ++serial)
        terminal.add(serial, stamp(start + serial * 600, BANGKOK));
    const fs::path config = dir.path() / "config.json";
    Json device = Json::object();
    device["name"] = FRONT;
    device["host"] = "127.0.0.1";
    device["port"] = terminal.sim->port();
    device["password"] = PASSWORD;
    device["last_serial_no"] = 5;
    device["last_event_time"] = terminal.items[4]["time"];
    Json settings = Json::object();
    settings["devices"] = Json::array({device});
    settings["format"] = Json::object();
    settings["format"]["line_template"] = "{id}";
    settings["format"]["encoding"] = "utf-8";
    settings["format"]["line_ending"] = "LF";
    settings["output_dir"] = path_to_utf8(dir.path() / "out");
    std::ofstream(config) << settings.dump();
    ASSERT_EQ(run_command(since_last(config)).status, EXPORT_OK);
    EXPECT_EQ(exported_lines(dir.path() / "out"), serials(6, 8));
    const Device stored = AppConfig::load(config).devices[0];
    EXPECT_EQ(stored.last_serial_no, 8);
    EXPECT_EQ(stored.last_event_time, terminal.items[7]["time"].get<std::string>());
    // The ledger goes on from there: nothing comes twice.
    const Outcome again = run_command(since_last(config));
    EXPECT_EQ(again.status, EXPORT_OK) << again.err;
    EXPECT_NE(again.out.find("ไม่มีรายการใหม่"), std::string::npos) << again.out;
    EXPECT_EQ(exported_lines(dir.path() / "out"), serials(6, 8));
}

}  // namespace
}  // namespace marendo
