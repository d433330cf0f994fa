// What a site meets night after night, run as the site runs it (the
// exporter started again and again, killed, edited around) against simulated
// terminals: units replaced, counters started again, addresses changed,
// clocks wrong for a while. Every case ends with every event in exactly one
// of the files written, and says in a warning what it had to find.

#include <chrono>
#include <csignal>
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
#include "marendo/core/ledger.hpp"
#include "marendo/core/run_ledger.hpp"
#include "support/child_process.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::SimTerminal;
using testing::TempDir;

// The simulator is started with this password and `device` writes the same one into the settings,
// so the two sides agree.
const char* const PASSWORD = "demo12345";
constexpr std::int64_t HOUR = 3600, DAY = 86400;
// Seconds east of UTC. `stamp` prints its "+07:00" as fixed text, so changing this offset alone
// would make the stamps name a different moment.
constexpr int BANGKOK = 7 * 3600;

std::int64_t real_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Shifts the moment to Bangkok wall time and prints it with its offset: 0 becomes
// "1970-01-01T07:00:00+07:00". The zero padding keeps each part at a fixed position, which `shown`
// and the tests that cut out the date rely on.
std::string stamp(std::int64_t utc) {
    const DateTime wall = wall_at_offset(utc, BANGKOK);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+07:00", wall.year, wall.month,
                  wall.day, wall.hour, wall.minute, wall.second);
    return text;
}

// The same moment as the run's lines show it: "YYYY-MM-DD HH:MM:SS".
std::string shown(std::int64_t utc) {
    const std::string text = stamp(utc);
    // Characters 0 to 9 are the date and 11 to 18 the time; the "T" between them and the offset
    // after them are dropped.
    return text.substr(0, 10) + " " + text.substr(11, 8);
}

// Returns while the program is still running, so that a test can kill it halfway. The caller has
// to pass the pid to `wait_status` before it counts on the output being complete.
pid_t spawn_export(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    return testing::spawn_program(MARENDO_EXPORT_PATH, args, out, err);
}

// A program that has not ended after two minutes hangs: killed, -2.
int wait_status(pid_t pid) {
    return testing::wait_for_exit(pid, std::chrono::minutes(2)).value_or(-2);
}

// What one run of the exporter left behind. The status is -1 until a run has been waited for, and
// -2 if the program hung.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the exporter to its end and reads back both streams. They go to a temporary folder of their
// own, which keeps them out of the folder the test inspects, and they are read before `streams`
// goes out of scope.
Outcome run_command(const std::vector<std::string>& args) {
    TempDir streams;
    const fs::path out = streams.path() / "out.txt", err = streams.path() / "err.txt";
    Outcome outcome;
    // The wait comes before the two reads below; read earlier, the files could still be half
    // written.
    outcome.status = wait_status(spawn_export(args, out, err));
    outcome.out = testing::read_bytes(out);
    outcome.err = testing::read_bytes(err);
    return outcome;
}

// A terminal whose log the test writes: each event's line in the files is
// its `id`, unique over the whole test.
struct Terminal {
    Terminal(const TempDir& dir, const std::string& name, std::vector<std::string> more = {})
        : file(dir.path() / (name + ".json")) {
        // The stream is a temporary, closed at the end of this statement, so the simulator finds a
        // complete, empty log when it starts.
        std::ofstream(file) << "[]";
        std::vector<std::string> args{"--events-file", file.string(),   "--password",
                                      PASSWORD,        "--max-results", "10"};
        // The options of a single test go last, after the ones shared by all terminals here.
        args.insert(args.end(), more.begin(), more.end());
        sim = std::make_unique<SimTerminal>(args);
    }
    // Changes the list in memory alone; the simulator serves the event after `publish`. All events
    // have the same kind, door and verify mode, so the id, the number and the time are what tell
    // them apart.
    void add(const std::string& id, int serial, std::int64_t utc) {
        items.push_back(Json{{"major", 5},
                             {"minor", 75},
                             {"time", stamp(utc)},
                             {"employeeNoString", id},
                             {"doorNo", 1},
                             {"currentVerifyMode", "face"},
                             {"serialNo", serial}});
    }
    // `count` events named `prefix`1…, numbered from `first_serial`, one a
    // minute from `from`.
    void add_series(const std::string& prefix, int count, int first_serial, std::int64_t from,
                    std::int64_t step = 60) {
        // Names count from 1 while times start at `from` itself: the last of 40 events a minute
        // apart is stamped 39 minutes after the first.
        for (int i = 0; i < count; ++i)
            add(prefix + std::to_string(i + 1), first_serial + i, from + i * step);
    }
    // The log as it is now reaches the simulator.
    void publish() {
        // Writes the whole list, not just what was added, and closes the file before the simulator
        // is told to read it again.
        std::ofstream(file) << items.dump();
        sim->reload_events();
    }
    // A settings entry for the simulator's present address. The bookkeeping members keep their
    // defaults, as for a terminal that has not been exported yet; tests that need a past set them
    // afterwards.
    Device device(const std::string& name) const {
        Device device;
        device.name = name;
        device.host = sim->host();
        device.port = sim->port();
        device.password = PASSWORD;
        return device;
    }

    fs::path file;
    // The complete log the terminal holds. Emptying it stands for a cleared log, and copying or
    // swapping it moves a log to another address.
    Json items = Json::array();
    std::unique_ptr<SimTerminal> sim;
};

// Writes config.json into `dir` with the output folder "out" beside it. The "{id}" template makes
// each exported line a bare event id, which is what `exported` and `ids` compare.
fs::path write_settings(const TempDir& dir, const std::vector<Device>& devices,
                        bool merged = false) {
    AppConfig config;
    config.devices = devices;
    config.format.line_template = "{id}";
    config.format.encoding = "utf-8";
    config.format.line_ending = "LF";
    config.format.merge_devices = merged;
    config.output_dir = path_to_utf8(dir.path() / "out");
    config.timeout = 10;
    // One terminal at a time, in the order of the list. The kill test needs this: the first
    // terminal's file has to be in place while the second is still being read.
    config.parallel_terminals = 1;
    const fs::path path = dir.path() / "config.json";
    config.save(path);
    return path;
}

// The nightly command. It names no terminal and no date, so what gets exported follows from the
// settings and from what earlier runs recorded.
std::vector<std::string> since_last(const fs::path& config) {
    return {"--since-last", "--config", config.string()};
}

std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Before the first delivery the folder may not exist, and iterating over it would throw. The
    // kill test polls in exactly that state.
    if (!fs::exists(folder)) return files;
    // A temporary file a killed run left ("." first) is no delivery.
    for (const auto& entry : fs::directory_iterator(folder))
        if (const std::string name = path_to_utf8(entry.path().filename()); name[0] != '.')
            files[name] = testing::read_bytes(entry.path());
    return files;
}

// Every line of every file, as often as it is written.
std::multiset<std::string> exported(const fs::path& folder) {
    // A multiset, so an event written twice counts twice and the comparison with the expected ids
    // fails. A plain set would hide the double.
    std::multiset<std::string> lines;
    for (const auto& [name, text] : folder_files(folder)) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    return lines;
}

// The expected counterpart of `add_series`: the same prefix and the same numbering from 1, each id
// once.
std::multiset<std::string> ids(const std::string& prefix, int count) {
    std::multiset<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.insert(prefix + std::to_string(i));
    return lines;
}

// Adds up how often each line occurs. A set passed twice is expected twice, which the
// damaged-ledger test uses for events that come again.
std::multiset<std::string> joined(std::initializer_list<std::multiset<std::string>> parts) {
    std::multiset<std::string> all;
    for (const auto& part : parts) all.insert(part.begin(), part.end());
    return all;
}

// Runs the nightly export and expects success. It uses EXPECT because gtest's ASSERT macros need a
// function returning void; after a failure the test goes on, with both streams in the message.
Outcome run_ok(const fs::path& config) {
    const Outcome run = run_command(since_last(config));
    EXPECT_EQ(run.status, EXPORT_OK) << run.err << run.out;
    return run;
}

// ---------------------------------------------------------------- units

TEST(LedgerRuns, ACounterThatStartsAgainLosesNothing) {
    struct Case {
        const char* what;
        const char* serial_after;  // the unit that answers afterwards; empty: the same
        bool keep_log;             // the old events stay in the log
    };
    // The cases differ in what survives the restart of the counter: neither the log nor a new
    // serial to go by, the old log beside the new events, or an empty log under another serial.
    const Case cases[] = {
        {"the log cleared or a firmware update", "", false},
        {"a factory reset that kept the log", "", true},
        {"the unit replaced at the same address", "UNIT-NEW", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Terminal terminal(dir, "front", {"--serial", "UNIT-OLD"});
        const std::int64_t start = real_now() - 10 * HOUR;
        // Numbers 1001 to 1040, well above the 1 to 40 that follow. An export that asked for
        // numbers above the last one seen would miss all of "B".
        terminal.add_series("A", 40, 1001, start);
        terminal.publish();
        const fs::path config = write_settings(dir, {terminal.device("หน้า")});
        run_ok(config);

        // Numbered from 1 again, stamped after the last export.
        if (!c.keep_log) terminal.items = Json::array();
        // The last "A" is 39 minutes after `start` and the first "B" 120 minutes after it, so the
        // times stay in order although the numbers fall back.
        terminal.add_series("B", 40, 1, start + 2 * HOUR);
        terminal.publish();
        // An empty string has the terminator as its first character, so the test is false and the
        // unit keeps its serial.
        if (*c.serial_after) terminal.sim->set_serial(c.serial_after);
        const Outcome run = run_ok(config);
        if (*c.serial_after) {
            // The serial now answering comes first, the one known from before second. The line has
            // to appear on the error stream.
            EXPECT_NE(run.err.find(replacement_line("หน้า", "127.0.0.1", terminal.sim->port(),
                                                    "UNIT-NEW", "UNIT-OLD")),
                      std::string::npos)
                << run.err;
        }
        EXPECT_EQ(exported(dir.path() / "out"), joined({ids("A", 40), ids("B", 40)}));
    }
}

TEST(LedgerRuns, NumbersNoLongerDecideWhatIsNew) {
    // A stray serialNo at the top of the range, then ordinary ones; and a
    // bookkeeping number typed far too high before the first run.
    TempDir dir;
    Terminal terminal(dir, "front");
    const std::int64_t start = real_now() - 10 * HOUR;
    terminal.add_series("A", 5, 100, start);
    // The largest number an `int` can hold. "B" later gets 106 to 115, far below it, so the
    // highest number seen says nothing about what is new.
    terminal.add("STRAY", static_cast<int>(2147483647), start + 10 * 60);
    terminal.publish();
    Device device = terminal.device("หน้า");
    // Higher than each number in the log, the stray included, while the time set below lies an
    // hour before the first event. Selecting by number would export nothing at all; selecting by
    // time exports everything.
    device.last_serial_no = 4294967295LL;
    device.last_event_time = stamp(start - HOUR);
    const fs::path config = write_settings(dir, {device});
    run_ok(config);
    terminal.add_series("B", 10, 106, start + HOUR);
    terminal.publish();
    run_ok(config);
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("A", 5), ids("B", 10), {"STRAY"}}));
}

TEST(LedgerRuns, AnAddressEditedKeepsTheUnitsHistory) {
    // DHCP moved the terminal; the clerk types the new address. The same
    // unit answers there with its whole log.
    TempDir dir;
    const std::int64_t start = real_now() - 10 * HOUR;
    // Both simulators in this test report UNIT-1 but listen on different ports, which stands in
    // for one unit that has moved.
    Terminal before(dir, "before", {"--serial", "UNIT-1"});
    before.add_series("A", 33, 1, start);
    before.publish();
    const fs::path config = write_settings(dir, {before.device("หน้า")});
    run_ok(config);

    Terminal after(dir, "after", {"--serial", "UNIT-1"});
    // The new address serves the same 33 events with the same numbers and times. Only the 39 added
    // after them, numbered 34 to 72, may come out of the second run.
    after.items = before.items;
    after.add_series("B", 39, 34, start + 2 * HOUR);
    after.publish();
    // Loaded and saved back instead of written afresh, so what the first run left in the settings
    // stays and just the port changes.
    AppConfig settings = AppConfig::load(config);
    settings.devices[0].port = after.sim->port();
    settings.save(config);
    const Outcome run = run_ok(config);
    // The serial is the same at the new port, so the run must not announce a different unit.
    EXPECT_EQ(run.err.find("เปลี่ยนเป็นหมายเลขเครื่อง"), std::string::npos) << run.err;
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("A", 33), ids("B", 39)}));
}

TEST(LedgerRuns, TwoUnitsThatSwapAddressesAreEachReadAsTheUnitTheyAre) {
    TempDir dir;
    const std::int64_t start = real_now() - 10 * HOUR;
    Terminal x(dir, "x", {"--serial", "UNIT-X"});
    Terminal y(dir, "y", {"--serial", "UNIT-Y"});
    x.add_series("X", 20, 1, start);
    // Half a minute off from "X", so the two logs share no time. Their numbers are the same 1 to
    // 20, which leaves the unit's serial to tell the histories apart.
    y.add_series("Y", 20, 1, start + 30);
    x.publish();
    y.publish();
    const fs::path config = write_settings(dir, {x.device("หน้า"), y.device("หลัง")});
    run_ok(config);

    // Each unit keeps its log and takes ten more; they answer at each
    // other's address now.
    x.add_series("XN", 10, 21, start + 2 * HOUR);
    y.add_series("YN", 10, 21, start + 2 * HOUR + 30);
    // The simulators keep their ports, so an exchange of addresses is made by exchanging the logs
    // here and the serials below. Both have to move together: a log under the wrong serial would
    // be another situation.
    std::swap(x.items, y.items);
    x.publish();
    y.publish();
    x.sim->set_serial("UNIT-Y");
    y.sim->set_serial("UNIT-X");
    const Outcome run = run_ok(config);
    // Each address gets its own warning with the serials the opposite way round: หน้า now finds
    // UNIT-Y where UNIT-X was.
    EXPECT_NE(run.err.find(replacement_line("หน้า", "127.0.0.1", x.sim->port(), "UNIT-Y", "UNIT-X")),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(replacement_line("หลัง", "127.0.0.1", y.sim->port(), "UNIT-X", "UNIT-Y")),
              std::string::npos)
        << run.err;
    // Twenty old and ten new events from each unit, each once. A history kept by address would
    // take the other unit's old events for new ones.
    EXPECT_EQ(exported(dir.path() / "out"),
              joined({ids("X", 20), ids("Y", 20), ids("XN", 10), ids("YN", 10)}));
}

TEST(LedgerRuns, ATerminalListedTwiceIsReadOnce) {
    // The second spelling makes the two host texts differ, so comparing addresses as written would
    // not reveal the double entry.
    for (const char* second_host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(second_host);
        TempDir dir;
        Terminal terminal(dir, "front");
        terminal.add_series("A", 12, 1, real_now() - 5 * HOUR);
        terminal.publish();
        Device again = terminal.device("หน้าซ้ำ");
        again.host = second_host;
        const fs::path config = write_settings(dir, {terminal.device("หน้า"), again});
        const Outcome run = run_ok(config);
        // This notice is looked for on the standard output, not among the warnings on the error
        // stream.
        EXPECT_NE(run.out.find("หน้าซ้ำ: เป็นเครื่องเดียวกับ หน้า (หมายเลขเครื่อง "), std::string::npos)
            << run.out;
        EXPECT_EQ(folder_files(dir.path() / "out").size(), 1u);
        EXPECT_EQ(exported(dir.path() / "out"), ids("A", 12));
    }
}

// ---------------------------------------------------------------- costs

// The requests of the last run, by kind: the event search's pages, the
// one-record counts, and everything else.
struct Requests {
    int pages = 0, counts = 0, other = 0;
};
// Sorts the requests the simulator has recorded since its last reset. Callers reset it first if
// they want the cost of a single run.
Requests requests_of(const SimTerminal& sim) {
    Requests seen;
    const Json stats = sim.stats();
    for (const Json& request : stats["requests"]) {
        if (request.value("status", 0) == 401) continue;  // the digest's challenge
        const std::string target = request.value("target", "");
        if (target.find("/ISAPI/AccessControl/AcsEvent") == std::string::npos) {
            ++seen.other;
            continue;
        }
        // Parsing without exceptions: a body that is not JSON gives a value that is no object, and
        // the request is then counted as a page.
        const Json body = Json::parse(request.value("body", ""), nullptr, false);
        // A search for a single record is taken as a count. A missing maxResults reads as 0 and
        // makes the request a page.
        const bool one = body.is_object() && body.contains("AcsEventCond") &&
                         body["AcsEventCond"].value("maxResults", 0) == 1;
        ++(one ? seen.counts : seen.pages);
    }
    return seen;
}

TEST(LedgerRuns, ANightCostsAtMostFourRequestsBeyondItsPagesAndAFaultAFewDozen) {
    struct Case {
        const char* what;
        bool battery_day;  // a day stamped 2000-01-01 besides the night's events
        int most_beyond_pages;
    };
    const Case cases[] = {
        {"a normal night", false, 4},
        {"a night after a dead clock battery", true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Terminal terminal(dir, "front");
        const std::int64_t now = real_now();
        // Two hundred events five minutes apart, the last about three and a half hours old. Being
        // well before the new ones, they should add little to the pages read later.
        terminal.add_series("A", 200, 1, now - 20 * HOUR, 300);
        terminal.publish();
        const fs::path config = write_settings(dir, {terminal.device("หน้า")});
        run_ok(config);
        run_ok(config);  // the nights after the first go the same way

        terminal.add_series("N", 40, 201, now - 10 * 60, 10);
        if (c.battery_day)
            terminal.add_series("W", 16, 241, days_from_civil(2000, 1, 1) * DAY, 600);
        terminal.publish();
        // Clears the requests of the two earlier runs, so the limits below apply to the third run
        // alone.
        terminal.sim->reset_stats();
        run_ok(config);
        const Requests seen = requests_of(*terminal.sim);
        EXPECT_LE(seen.counts + seen.other, c.most_beyond_pages)
            << seen.counts << " counts, " << seen.other << " others, " << seen.pages << " pages";
        // Pages: the 40 new ones (10 a page) and what shares the margin.
        EXPECT_GE(seen.pages, 4);
        // Forty new events at 10 a page make 4 pages, and 2 more are allowed for the overlap. The
        // battery day's 16 events add another 2.
        EXPECT_LE(seen.pages, 6 + (c.battery_day ? 2 : 0)) << seen.pages;
        EXPECT_GE(seen.other, 2);  // the unit's serial number and its clock
    }
}

// ---------------------------------------------------------------- clocks

TEST(LedgerRuns, EventsAClockStampedWronglyAreFoundOnceAndNamed) {
    struct Case {
        const char* what;
        std::vector<std::string> sim;  // the terminal's own options
        std::int64_t wrong_from;       // where the wrong clock stamped them
        int count;
        bool found_later;  // read in the night after, by the counts
    };
    const std::int64_t now = real_now();
    // Midnight UTC less seven hours is midnight in Bangkok, plus eight: the events begin at
    // 2000-01-01 08:00:00 local time.
    const std::int64_t battery_day = days_from_civil(2000, 1, 1) * DAY - BANGKOK + 8 * HOUR;
    const Case cases[] = {
        {"a clock a year ahead for one night", {}, now + 366 * DAY, 10, false},
        {"a dead battery: a day stamped 2000-01-01", {}, battery_day, 16, true},
        {"the same on a terminal without System/time", {"--no-system-time"}, battery_day, 16, true},
        {"a clock typed two years ahead and set right before the run",
         {},
         now + 731 * DAY,
         12,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Terminal terminal(dir, "front", c.sim);
        terminal.add_series("A", 20, 1, now - 20 * HOUR);
        terminal.publish();
        const fs::path config = write_settings(dir, {terminal.device("หน้า")});
        run_ok(config);

        // The numbers go on from 21 although the times jump, so the clock is the one thing wrong
        // with these events.
        terminal.add_series("W", c.count, 21, c.wrong_from, 600);
        terminal.publish();
        Outcome run = run_ok(config);
        // Right again: the nights after go on as before.
        terminal.add_series("B", 5, 21 + c.count, now - HOUR);
        terminal.publish();
        const Outcome next = run_ok(config);
        // Where this is false the warning is not checked either way; that the events come out
        // exactly once is still checked at the end.
        if (c.found_later) {
            // The span has to be named as the events are stamped. For the battery day that is 16
            // events from 2000-01-01 08:00:00 to 10:30:00, since 15 steps of 600 seconds are two
            // and a half hours.
            const std::string line = "⚠ หน้า: พบรายการที่ยังไม่เคยส่งออก " + std::to_string(c.count) +
                                     " รายการ ลงเวลา " + shown(c.wrong_from) + " ถึง " +
                                     shown(c.wrong_from + (c.count - 1) * 600);
            EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
        }
        EXPECT_EQ(next.err.find("✗"), std::string::npos) << next.err;
        // A further run with nothing added has to report nothing new; otherwise the wrongly
        // stamped events would be found again night after night.
        const Outcome last = run_ok(config);
        EXPECT_NE(last.out.find("ไม่มีรายการใหม่"), std::string::npos) << last.out << last.err;
        EXPECT_EQ(exported(dir.path() / "out"),
                  joined({ids("A", 20), ids("W", c.count), ids("B", 5)}));
    }
}

// ---------------------------------------------------------------- crashes

TEST(LedgerRuns, AKillAfterOneTerminalsFileNeitherLosesNorDoubles) {
    TempDir dir;
    const std::int64_t start = real_now() - 10 * HOUR;
    Terminal quick(dir, "quick");
    // The delay holds the second terminal's reading open long enough for the kill to land between
    // the two files.
    Terminal slow(dir, "slow", {"--fault", "delay-ms:400"});
    quick.add_series("Q", 40, 1, start);
    slow.add_series("S", 40, 1, start);
    quick.publish();
    slow.publish();
    const fs::path config = write_settings(dir, {quick.device("หน้า"), slow.device("หลัง")});
    // Started without waiting, unlike `run_command`, because the pid is needed while the program
    // runs.
    const pid_t run = spawn_export(since_last(config), dir.path() / "o", dir.path() / "e");
    // The first file in place; the second terminal is still being read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (folder_files(dir.path() / "out").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ::kill(run, SIGKILL);
    // The status does not matter after a kill, but the wait does: the process must be gone before
    // the next run opens the same files.
    wait_status(run);
    // Exactly one file proves that the kill came at the intended moment. With none or two, the
    // rest of the test would show nothing, so it stops here.
    ASSERT_EQ(folder_files(dir.path() / "out").size(), 1u);

    run_ok(config);
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("Q", 40), ids("S", 40)}));
}

// ---------------------------------------------------------------- bookkeeping

TEST(LedgerRuns, BookkeepingEditedByHandLeavesTheLedgerToDecide) {
    // Raw JSON texts, put in as they are: a number given as a string with an impossible date, a
    // negative number with a word, and 2^64 - 1, too large for a signed 64-bit integer, with an
    // empty time.
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"\"1010\"", "\"2025-13-45T99:00:00\""},
        {"-5", "\"yesterday\""},
        {"18446744073709551615", "\"\""},
    };
    for (const auto& [serial, time] : edits) {
        SCOPED_TRACE(serial + " " + time);
        TempDir dir;
        Terminal terminal(dir, "front");
        const std::int64_t start = real_now() - 20 * HOUR;
        terminal.add_series("A", 10, 1, start);
        terminal.publish();
        const fs::path config = write_settings(dir, {terminal.device("หน้า")});
        // This first run records "A" in the ledger before the settings are spoiled, so there is a
        // history to decide by.
        run_ok(config);
        // More events later, the members written by hand.
        terminal.add_series("B", 62, 11, start + HOUR, 900);
        terminal.publish();
        std::string text = testing::read_bytes(config);
        Json settings = Json::parse(text);
        // Parsing the text keeps its JSON type, so "1010" in quotes arrives as a string and -5 as
        // a number.
        settings["devices"][0]["last_serial_no"] = Json::parse(serial);
        settings["devices"][0]["last_event_time"] = Json::parse(time);
        std::ofstream(config, std::ios::trunc) << settings.dump(2);
        run_ok(config);
        EXPECT_EQ(exported(dir.path() / "out"), joined({ids("A", 10), ids("B", 62)}));
    }
}

TEST(LedgerRuns, SettingsFromBeforeTheLedgerExportNothingTwice) {
    TempDir dir;
    Terminal terminal(dir, "front");
    const std::int64_t start = real_now() - 6 * HOUR;
    terminal.add_series("A", 8, 1, start, 600);
    terminal.publish();
    Device device = terminal.device("หน้า");
    // Number and time both point at the fifth event, stamped four steps of 600 seconds after the
    // first. With no ledger yet they are all the run has to go by, so A6 to A8 are left.
    device.last_serial_no = 5;
    device.last_event_time = stamp(start + 4 * 600);
    const fs::path config = write_settings(dir, {device});
    run_ok(config);
    EXPECT_EQ(exported(dir.path() / "out"), (std::multiset<std::string>{"A6", "A7", "A8"}));
}

TEST(LedgerRuns, BookkeepingFromBeforeTheLedgerHoldsAfterAnExportByDate) {
    // Settings from before the ledger, exported up to a few hours ago; the
    // first run after the update exports an earlier day by date, then the
    // nightly since-last run comes.
    TempDir dir;
    Terminal terminal(dir, "front");
    const std::int64_t now = real_now();
    terminal.add_series("OLD", 5, 1, now - 2 * DAY, 600);
    terminal.add_series("A", 5, 6, now - 4 * HOUR, 600);
    terminal.publish();
    Device device = terminal.device("หน้า");
    device.last_serial_no = 10;
    // The time of the last "A" event, number 10. The settings thus say that everything up to there
    // has been delivered, although no ledger exists yet.
    device.last_event_time = stamp(now - 4 * HOUR + 4 * 600);
    const fs::path config = write_settings(dir, {device});
    // The Bangkok date of the old events, used as both ends of the range so that the first run
    // exports that day alone.
    const std::string day = stamp(now - 2 * DAY).substr(0, 10);
    const Outcome range = run_command({"--from", day, "--to", day, "--config", config.string()});
    ASSERT_EQ(range.status, EXPORT_OK) << range.err;
    terminal.add_series("B", 5, 11, now - HOUR, 600);
    terminal.publish();
    // The ledger now exists but was begun by the export of the old day. Starting right after that
    // day would bring "A" again, so the older bookkeeping still has to count.
    run_ok(config);
    // "A" went out before the update: only the new ones come.
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("OLD", 5), ids("B", 5)}));
}

TEST(LedgerRuns, AMergedFileNeverRepeatsAHealthyTerminalsEvents) {
    TempDir dir;
    Terminal healthy(dir, "healthy");
    Device down;
    down.name = "หลัง";
    down.host = "127.0.0.1";
    // No simulator is started for this entry, so one of the two terminals fails in each run.
    down.port = 9;
    const fs::path config = write_settings(dir, {healthy.device("หน้า"), down}, true);
    const std::int64_t start = real_now() - 20 * HOUR;
    for (int night = 0; night < 4; ++night) {
        // Fifteen events a night with numbers and times that go on: the last night has numbers 46
        // to 60, stamped from twelve hours after `start`.
        healthy.add_series("N" + std::to_string(night) + "-", 15, 1 + night * 15,
                           start + night * 4 * HOUR);
        healthy.publish();
        const Outcome run = run_command(since_last(config));
        // `run_ok` cannot be used here: the unreachable terminal makes each run report failure,
        // even though the healthy one's events are delivered.
        EXPECT_EQ(run.status, EXPORT_FAILED) << run.err;
        for (const auto& [name, text] : folder_files(dir.path() / "out"))
            EXPECT_EQ(name.find("(ไม่ครบ)"), std::string::npos) << name;
    }
    // Each night's events once. Had the failure kept the healthy terminal's progress from being
    // recorded, earlier nights would show up again.
    std::multiset<std::string> all;
    for (int night = 0; night < 4; ++night)
        all = joined({all, ids("N" + std::to_string(night) + "-", 15)});
    EXPECT_EQ(exported(dir.path() / "out"), all);
}

TEST(LedgerRuns, TheFirstSinceLastRunAfterAnExportByDateStartsAfterIt) {
    TempDir dir;
    Terminal terminal(dir, "front");
    const std::int64_t now = real_now();
    // "November" is 50 to 36 days back; "December" after it.
    const std::int64_t november = now - 50 * DAY;
    // One event a day, numbers 1 to 15; "DEC" goes on with 16 to 45 and ends six days back.
    terminal.add_series("NOV", 15, 1, november, DAY);
    terminal.add_series("DEC", 30, 16, november + 15 * DAY, DAY);
    terminal.publish();
    const fs::path config = write_settings(dir, {terminal.device("หน้า")});
    const std::string from = stamp(november).substr(0, 10);
    const std::string to = stamp(november + 14 * DAY).substr(0, 10);
    const Outcome range = run_command({"--from", from, "--to", to, "--config", config.string()});
    ASSERT_EQ(range.status, EXPORT_OK) << range.err;
    // Stops the test if the range took in too much or too little, since the next run is judged by
    // where this one ended.
    ASSERT_EQ(exported(dir.path() / "out"), ids("NOV", 15));
    // The settings were written without bookkeeping, so the export by date is all that can tell
    // this run where to begin.
    run_ok(config);
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("NOV", 15), ids("DEC", 30)}));
}

TEST(LedgerRuns, ARunThatReachesItsCapWritesWhatItReadAndTheNextGoesOn) {
    TempDir dir;
    Terminal terminal(dir, "front");
    terminal.add_series("A", 10, 1, real_now() - 20 * HOUR);
    terminal.publish();
    const fs::path config = write_settings(dir, {terminal.device("หน้า")});
    run_ok(config);
    terminal.add_series("G", 125, 11, real_now() - 19 * HOUR, 300);
    terminal.publish();

    const AppConfig settings = AppConfig::load(config);
    // Runs the download inside the test process, where the cap can be set to 50 events, and
    // returns the log lines. The devices are the same copy for each call, so progress is not
    // carried by these inputs.
    auto run = [&] {
        RunInputs inputs;
        inputs.devices = settings.devices;
        inputs.folder = dir.path() / "out";
        inputs.format = settings.format;
        inputs.timeout = 10;
        inputs.page_size = 10;
        inputs.since_last = true;
        inputs.settings_path = config;
        inputs.max_run_events = 50;
        auto channel = std::make_shared<RunChannel>();
        // `run` is called directly on this thread, so the channel is emptied after the download
        // has returned.
        DownloadRun(inputs, channel).run();
        std::string lines;
        for (auto message = channel->messages.try_take(); message;
             message = channel->messages.try_take())
            if (const auto* line = std::get_if<LogLine>(&*message)) lines += line->text + "\n";
        return lines;
    };
    // Each run reads up to the cap, writes and records it and says that
    // more remains; the next goes on from there, until all is out.
    int runs = 0;
    bool more = true;
    std::size_t before = exported(dir.path() / "out").size();
    // Ten rounds at most, so a run that keeps announcing more without getting anywhere fails the
    // test instead of looping for ever.
    for (; more && runs < 10; ++runs) {
        const std::string lines = run();
        more = lines.find("ยังมีรายการใหม่เหลืออยู่ — จะดึงต่อในครั้งถัดไป") != std::string::npos;
        const std::size_t now = exported(dir.path() / "out").size();
        // A run that says more remains has to have written something itself, or the next would
        // start from the same place.
        EXPECT_GT(now, before) << lines;
        before = now;
    }
    EXPECT_FALSE(more);
    EXPECT_GE(runs, 3);  // 125 new events, at most 50 read a run
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("A", 10), ids("G", 125)}));
}

// ---------------------------------------------------------------- damage

TEST(LedgerRuns, ADamagedLedgerIsKeptAsideAndANewOneStartsFromTheBackup) {
    TempDir dir;
    Terminal terminal(dir, "front");
    const std::int64_t start = real_now() - 10 * HOUR;
    terminal.add_series("A", 10, 1, start);
    terminal.publish();
    const fs::path config = write_settings(dir, {terminal.device("หน้า")});
    run_ok(config);
    // The ledger lies beside config.json. The first run has created it, and the next line replaces
    // its whole content.
    const fs::path ledger = dir.path() / "history.db";
    std::ofstream(ledger, std::ios::trunc | std::ios::binary) << "not a database at all";
    terminal.add_series("B", 5, 11, start + HOUR);
    terminal.publish();
    // The exit status is left unchecked for this run; the warnings and the files written are what
    // count.
    const Outcome run = run_command(since_last(config));
    EXPECT_NE(run.err.find("อ่านไฟล์ประวัติการส่งออกไม่ได้: " + ledger.string()), std::string::npos)
        << run.err;
    bool kept = false;
    // `rfind` with position 0 matches at the start of the name alone, so this looks for a file
    // with that prefix, whatever follows it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        kept = kept || path_to_utf8(entry.path().filename()).rfind("history.db.bad-", 0) == 0;
    EXPECT_TRUE(kept);
    // What is stamped before the damaged file was last written may have
    // been exported: the five new ones here, as far as the run can know.
    EXPECT_NE(run.err.find("ประวัติการส่งออกเริ่มใหม่: 5 รายการ"), std::string::npos) << run.err;
    // "A" does not come again although the ledger is lost: the settings still hold how far the
    // first run got.
    EXPECT_EQ(exported(dir.path() / "out"), joined({ids("A", 10), ids("B", 5)}));

    // Members older than the ledger (a backup that could not be written):
    // the events after them come again, and the run says how many.
    AppConfig settings = AppConfig::load(config);
    settings.devices[0].last_serial_no = 8;
    // Seven minutes after `start` is the stamp of A8, matching the number set above. What follows
    // is A9, A10 and the five "B" events, the 7 that the warning has to give.
    settings.devices[0].last_event_time = stamp(start + 7 * 60);
    settings.save(config);
    std::ofstream(ledger, std::ios::trunc | std::ios::binary) << "damaged again";
    const Outcome again = run_command(since_last(config));
    EXPECT_EQ(again.status, EXPORT_OK) << again.err;
    EXPECT_NE(again.err.find("ประวัติการส่งออกเริ่มใหม่: 7 รายการ"), std::string::npos) << again.err;
    // The seven events are expected a second time: with the ledger gone and the settings behind,
    // the run repeats them rather than risk losing them.
    EXPECT_EQ(exported(dir.path() / "out"),
              joined({ids("A", 10), ids("B", 5), {"A9", "A10"}, ids("B", 5)}));
}

}  // namespace
}  // namespace marendo
