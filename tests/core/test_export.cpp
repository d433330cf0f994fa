// The marendo-export program as cron or Task Scheduler runs it: a process
// with arguments, against simulated terminals, judged by its exit status,
// the files it writes, the settings it leaves and its log file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "marendo/base/config.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/export_run.hpp"
#include "marendo/core/run_plan.hpp"
#include "marendo/core/settings_lock.hpp"
#include "support/child_process.hpp"
#include "support/run_endings.hpp"
#include "support/sample_history.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::SimTerminal;
using testing::TempDir;

// The simulated terminals are started with this password through sim_args. The log test searches
// the log and the settings file for this exact text, so it has to stay distinctive enough not to
// turn up there by chance.
const char* const PASSWORD = "demo12345";
// Thai names on purpose: they come back in the output file names, such as FRONT +
// "_20260804_20260806.txt", in --terminal and in the printed lines, so arguments, paths and
// console text all have to carry UTF-8 through a real process.
const char* const FRONT = "ประตูหน้า";
const char* const BACK = "ประตูหลัง";

// What a finished child left behind. The status is its exit code, or a negative value of
// wait_status: -2 when it did not end in time, and on Windows -1 when it could not be started or
// its code could not be read.
struct Outcome {
    int status = -1;
    std::string out, err;
};

#ifdef _WIN32

// The program beside the tests' own: app\marendo-export.exe in the build folder.
fs::path export_program() {
    // The buffer is cut to the length the call returns, so no trailing null characters get into
    // the path; a failing call returns 0 and leaves an empty path.
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    // The first parent_path drops the test program's file name, the second the folder it lies in:
    // build\tests\x.exe leads to build\app\marendo-export.exe.
    return fs::path(self).parent_path().parent_path() / "app" / "marendo-export.exe";
}

// A null handle means the program could not be started. Otherwise the handle belongs to whoever
// holds the Child until wait_status closes it.
struct Child {
    HANDLE process = nullptr;
};

// A file the child writes its stream to.
HANDLE inheritable_file(const fs::path& path) {
    // The TRUE makes the handle inheritable. Without it the child would not receive the handle,
    // even though CreateProcessW is told to pass handles on.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties a file left from an earlier run, and the sharing flags let the test
    // open the file while the child still writes to it.
    return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Returns as soon as the program is started. The caller must hand the result to wait_status once,
// which waits for the end and closes the process handle; the output files are complete only after
// that.
Child spawn_export(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    const fs::path program = export_program();
    // The command line begins with the program itself, because the child takes the first word as
    // its argv[0] and its real arguments from the second on.
    std::wstring command = testing::quoted_windows_argument(program.wstring());
    // Going through path_from_utf8 turns the UTF-8 arguments into wide text, so Thai terminal
    // names do not pass through the system's code page. Each one is quoted by itself, so blanks,
    // as in --output " ", stay inside one argument.
    for (const std::string& arg : args)
        command += L" " + testing::quoted_windows_argument(path_from_utf8(arg).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The three handles set below count only with this flag; without it the child would get
    // default streams and both files would stay empty.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable_file(out);
    startup.hStdError = inheritable_file(err);
    PROCESS_INFORMATION info{};
    Child child;
    // CreateProcessW may write into the command line it is given, which is why it gets the
    // string's own buffer through data(). The TRUE passes the inheritable stream handles to the
    // child.
    if (CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &startup, &info)) {
        // Only the process is waited for, so the handle of its main thread is given up at once.
        CloseHandle(info.hThread);
        child.process = info.hProcess;
    }
    // The child has its own copies of these handles. The parent's are closed whether or not the
    // start succeeded, so they neither leak nor keep the files open after the child ends.
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    return child;
}

// Takes over the handle in the Child and closes it on each path where there is one, so the same
// Child must not be waited for twice.
int wait_status(Child child) {
    if (!child.process) return -1;
    // A program that has not ended after two minutes hangs: -2.
    DWORD code = 0;
    const DWORD waited = WaitForSingleObject(child.process, 120'000);
    // The 255 is not reported to the test: a timeout returns -2 further down. Ending the program
    // here keeps it from holding files in the temporary folder after the test has failed.
    if (waited == WAIT_TIMEOUT) TerminateProcess(child.process, 255);
    // The exit code is asked for only after the process has really ended; asked earlier, Windows
    // would answer with the code for "still active" as if it were a result.
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(child.process, &code);
    CloseHandle(child.process);
    if (waited == WAIT_TIMEOUT) return -2;
    return ended ? static_cast<int>(code) : -1;
}

#else

using Child = pid_t;

// The program's path comes from the build as MARENDO_EXPORT_PATH. The pid returned has to be given
// to wait_status, both for the exit status and so that the ended child does not stay behind as a
// zombie.
Child spawn_export(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    return testing::spawn_program(MARENDO_EXPORT_PATH, args, out, err);
}

// A program that has not ended after two minutes hangs: killed, -2.
int wait_status(pid_t pid) {
    // An empty result stands for a program still running after the two minutes; it becomes -2, the
    // same value the Windows branch returns.
    return testing::wait_for_exit(pid, std::chrono::minutes(2)).value_or(-2);
}

#endif

// What the program printed, with Windows' line ends (its console streams are
// in text mode there) read as the plain line ends the tests spell.
std::string console_text(std::string text) {
#ifdef _WIN32
    std::string plain;
    plain.reserve(text.size());
    // A '\r' is dropped only directly before a '\n': "a\r\nb" becomes "a\nb", while a lone '\r',
    // also as the last character, stays. The length check comes before text[i + 1] is looked at.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
    return plain;
#else
    return text;
#endif
}

// One complete run, from start to end. Both streams go to files and not to pipes, so a program
// that prints a lot cannot block on a full pipe while the test waits for it to end. The files live
// in a folder of their own, apart from the one under test, so they do not disturb checks on what
// the exporter created.
Outcome run_command(const std::vector<std::string>& args) {
    TempDir streams;
    const fs::path out = streams.path() / "out.txt", err = streams.path() / "err.txt";
    Outcome outcome;
    // The wait must come before the reads below: until the program has ended, its output may be
    // only partly written.
    outcome.status = wait_status(spawn_export(args, out, err));
    outcome.out = console_text(testing::read_bytes(out));
    outcome.err = console_text(testing::read_bytes(err));
    return outcome;
}

// One record as the terminal reports it. Major 5 and minor 75 make the "5-75" that the
// event_names.json files in these tests use as key; the time carries its own offset, "+07:00" or
// "Z". Number and time are independent here, which lets tests build events whose numbers do not
// follow their times.
Json event_item(const std::string& employee, const std::string& time, int serial) {
    return Json{{"major", 5},
                {"minor", 75},
                {"time", time},
                {"employeeNoString", employee},
                {"name", ""},
                {"cardNo", ""},
                {"doorNo", 1},
                {"cardReaderNo", 1},
                {"currentVerifyMode", "face"},
                {"serialNo", serial}};
}

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// file is complete when the caller goes on. A simulator already running needs reload_events()
// before it serves the new content.
void write_events(const fs::path& path, const Json& items) {
    std::ofstream(path) << items.dump();
}

// The extra options follow the fixed ones: sim_args(p, {"--fault", "json-not-json"}) gives
// "--events-file", p, "--password", "demo12345", "--fault", "json-not-json".
std::vector<std::string> sim_args(const fs::path& events, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--events-file", events.string(), "--password", PASSWORD};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Settings in `dir` for these terminals, writing to dir/out.
fs::path write_settings(const TempDir& dir, std::vector<Device> devices,
                        FormatSettings format = {}) {
    AppConfig config;
    config.devices = std::move(devices);
    config.format = std::move(format);
    // The folder is only named here, not created. Several tests rely on that: if "out" does not
    // exist afterwards, the exporter got no further than its checks.
    config.output_dir = path_to_utf8(dir.path() / "out");
    config.timeout = 10;
    // The place matters as well as the content: the log folder, history.db and event_names.json
    // are all looked for beside this file, in the same temporary folder.
    const fs::path path = dir.path() / "config.json";
    config.save(path);
    return path;
}

// File names with their bytes, so comparing two results compares names and contents in one step. A
// folder that does not exist gives an empty map, and "no folder" and "no files" both count as 0.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[path_to_utf8(entry.path().filename())] = testing::read_bytes(entry.path());
    return files;
}

// Three events of two employees, all on 5 August 2026 in the terminal's own time, so a range of
// that single day holds them all.
Json front_events() {
    return Json::array({event_item("1001", "2026-08-05T08:00:00+07:00", 1),
                        event_item("1002", "2026-08-05T08:05:30+07:00", 2),
                        event_item("1001", "2026-08-05T17:01:02+07:00", 3)});
}

// The same settings and range are exported twice, once by the program as a process and once in
// this process through plan_run and DownloadRun, each into its own folder. The two folders must
// then match byte for byte. The header with {count} and the cp874 encoding make the comparison
// cover more than the plain lines.
TEST(ExportCommand, WritesTheBytesTheWindowWritesAndAStampedLogWithoutPasswords) {
    TempDir dir;
    write_events(dir.path() / "front.json", front_events());
    write_events(dir.path() / "back.json",
                 Json::array({event_item("2001", "2026-08-05T09:10:11+07:00", 7)}));
    SimTerminal front(sim_args(dir.path() / "front.json"));
    SimTerminal back(sim_args(dir.path() / "back.json"));
    FormatSettings format;
    format.header = "# {device} {ip} {count}";
    format.encoding = "cp874";
    const fs::path config = write_settings(
        dir, {testing::sim_device(front, FRONT), testing::sim_device(back, BACK)}, format);
    // The exporter finds this file by its place beside the settings, while the run in this process
    // loads it by path. Both have to use it, or the event names in the two outputs could differ.
    std::ofstream(dir.path() / "event_names.json") << R"({"5-75": "สแกนใบหน้าผ่าน"})";

    const Outcome outcome =
        run_command({"--from", "2026-08-04", "--to", "2026-08-06", "--config", config.string()});
    EXPECT_EQ(outcome.status, EXPORT_OK) << outcome.err;

    // The window: the same settings, the same range through its own planner.
    const AppConfig settings = AppConfig::load(config);
    // {0, 1} picks both terminals by their position in the settings. The output goes to "window",
    // so it cannot overwrite or hide what the exporter wrote to "out".
    const RunCheck check =
        plan_run({"2026-08-04", "2026-08-06", {0, 1}, path_to_utf8(dir.path() / "window")},
                 settings.devices);
    ASSERT_TRUE(check.plan.has_value());
    fs::create_directories(check.plan->folder);
    auto channel = std::make_shared<RunChannel>();
    DownloadRun(run_inputs(*check.plan, settings,
                           std::make_shared<const EventNames>(
                               load_event_names(dir.path() / "event_names.json"))),
                channel)
        .run();

    const auto exported = folder_files(dir.path() / "out");
    // Without this count two empty folders would pass the comparison below.
    EXPECT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported, folder_files(dir.path() / "window"));

    // Log: every line stamped, the run's lines there, no password anywhere.
    const std::time_t now = std::time(nullptr);
    // The log's name carries the local year and month, as in marendo-export-2026-08.log, so the
    // test has to work it out in local time too.
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char name[64];
    std::strftime(name, sizeof name, "marendo-export-%Y-%m.log", &local);
    const std::string log = testing::read_bytes(dir.path() / "logs" / name);
    ASSERT_FALSE(log.empty());
    std::istringstream lines(log);
    // Date, time, two spaces, then at least one character: "2026-08-05 08:00:00  x" matches, and a
    // stamp with nothing after it does not.
    const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  .+)");
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_NE(log.find(std::string("✓ บันทึก ") + FRONT + "_20260804_20260806.txt"),
              std::string::npos);
    EXPECT_NE(log.find("จบการทำงาน สถานะ 0"), std::string::npos);
    // The password is known to be in use, since the run succeeded with it, yet neither the log
    // nor, by the next check, the settings file may show it as plain text.
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
    EXPECT_EQ(testing::read_bytes(config).find(PASSWORD), std::string::npos);

    // A second run appends to the same month's file.
    EXPECT_EQ(run_command({"--days", "1", "--config", config.string(), "--quiet"}).status,
              EXPORT_OK);
    EXPECT_GT(testing::read_bytes(dir.path() / "logs" / name).size(), log.size());
}

// The end of a run, after the files are written, is part of the run: the
// program once crashed or hung there on Windows while its worker threads were
// still on their way out. Run after run, JSON and XML-only terminals, one and
// several read at once: status 0 every time, and an end (a run that hangs
// fails here after two minutes instead of holding the tests).
TEST(ExportCommand, EndsWithStatusZeroRunAfterRun) {
    TempDir dir;
    write_events(dir.path() / "front.json", front_events());
    SimTerminal json(sim_args(dir.path() / "front.json"));
    // Serves the same events as the other simulator, so both terminals are expected to end with a
    // file although they are read in different ways.
    SimTerminal xml(sim_args(dir.path() / "front.json", {"--fault", "json-not-json"}));
    for (const int parallel : {1, 4}) {
        AppConfig config;
        config.devices = {testing::sim_device(json, FRONT), testing::sim_device(xml, BACK)};
        config.output_dir = path_to_utf8(dir.path() / "out");
        config.timeout = 10;
        config.parallel_terminals = parallel;
        const fs::path path = dir.path() / "config.json";
        config.save(path);
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(std::to_string(parallel) + " at once, run " + std::to_string(round));
            // The output of the round before is removed, so the two files counted below must come
            // from this round.
            fs::remove_all(dir.path() / "out");
            const Outcome outcome = run_command({"--from", "2026-08-05", "--to", "2026-08-05",
                                                 "--config", path.string(), "--quiet"});
            EXPECT_EQ(outcome.status, EXPORT_OK) << outcome.err;
            EXPECT_EQ(folder_files(dir.path() / "out").size(), 2u);
        }
    }
}

// Both rows point at the same simulator and differ only in name and password, so the failure of
// the first can come only from its login. It must neither stop the second nor leave a file of its
// own.
TEST(ExportCommand, AFailedTerminalGivesStatusOneAndTheOthersAreStillWritten) {
    TempDir dir;
    write_events(dir.path() / "front.json", front_events());
    SimTerminal front(sim_args(dir.path() / "front.json"));
    const fs::path config = write_settings(
        dir, {testing::sim_device(front, FRONT, "wrong"), testing::sim_device(front, BACK)});
    const Outcome outcome = run_command(
        {"--from", "2026-08-05", "--to", "2026-08-05", "--config", config.string(), "--quiet"});
    EXPECT_EQ(outcome.status, EXPORT_FAILED);
    EXPECT_NE(outcome.err.find(std::string("✗ ") + FRONT), std::string::npos);
    EXPECT_EQ(outcome.out, "");  // quiet: failures only, and those on standard error
    const auto files = folder_files(dir.path() / "out");
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count(std::string(BACK) + "_20260805_20260805.txt"));
}

// No --config is passed, so the help has to work without settings.
TEST(ExportCommand, HelpPrintsTheThaiUsageWithStatusZero) {
    const Outcome outcome = run_command({"--help"});
    EXPECT_EQ(outcome.status, EXPORT_OK);
    EXPECT_NE(outcome.out.find("--since-last"), std::string::npos);
    EXPECT_NE(outcome.out.find("เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด"), std::string::npos);
}

// Two tables. The first pairs bad arguments with settings that can be read, so the refusal must
// come from the arguments; the second pairs unusable settings with no other argument. The check
// after both tables shows that none of the rows created the output folder.
TEST(ExportCommand, BadArgumentsAndSettingsAreRefusedWithStatusTwoNamingTheFault) {
    TempDir dir;
    Device device;
    device.name = FRONT;
    device.host = "127.0.0.1";
    device.port = 9;  // never contacted: every row is refused before a run
    const std::string config = write_settings(dir, {device}).string();
    const fs::path broken = dir.path() / "broken" / "config.json";
    fs::create_directories(broken.parent_path());
    std::ofstream(broken) << R"({"devices": [{"host": "h", "port": null}]})";
    const fs::path empty = dir.path() / "empty" / "config.json";
    fs::create_directories(empty.parent_path());
    std::ofstream(empty) << R"({"devices": []})";

    // The text is searched for within the error output, not compared with all of it: for
    // {"--days", "x"} it is enough that --days "x" appears somewhere.
    struct Row {
        std::vector<std::string> args;
        std::string names;  // what the message must name
    };
    const Row rows[] = {
        {{"--bogus"}, "--bogus"},
        {{"extra-word"}, "extra-word"},
        {{"--days"}, "--days"},
        {{"--days", "x"}, "--days \"x\""},
        {{"--days", "-1"}, "--days"},
        {{"--from", "2026-08-05"}, "--from ต้องใช้คู่กับ --to"},
        {{"--to", "2026-08-05"}, "--to ต้องใช้คู่กับ --from"},
        {{"--from", "2026-02-30", "--to", "2026-03-01"},
         "--from \"2026-02-30\": ไม่มีวันที่ 30/02/2026"},
        {{"--from", "2026-08-01", "--to", "1/9/26"}, "--to \"1/9/26\": รูปแบบวันที่ไม่ถูกต้อง"},
        {{"--from", "2026-08-06", "--to", "2026-08-05"}, "วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น"},
        {{"--days", "2", "--since-last"}, "--since-last"},
        {{"--from", "2026-08-05", "--to", "2026-08-05", "--days", "1"}, "--days"},
        {{"--since-last", "--from", "2026-08-01", "--to", "2026-08-05"}, "--since-last"},
        {{"--since-last", "--to", "1/9/26"}, "--to \"1/9/26\": รูปแบบวันที่ไม่ถูกต้อง"},
        {{"--since-last", "--to", "2026-02-30"}, "--to \"2026-02-30\": ไม่มีวันที่ 30/02/2026"},
        {{"--terminal", "ไม่มีเครื่องนี้"}, "--terminal \"ไม่มีเครื่องนี้\""},
        {{"--output", " "}, "--output"},
        {{"--from", "2026-08-05", "--from", "2026-08-06", "--to", "2026-08-06"}, "--from"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        // The settings come last, so in the row with a bare --days the next word is "--config".
        // The program must still name --days as the fault, and not take that word quietly as its
        // value.
        args.insert(args.end(), {"--config", config});
        SCOPED_TRACE(args.front());
        const Outcome outcome = run_command(args);
        EXPECT_EQ(outcome.status, EXPORT_BAD_ARGUMENTS);
        EXPECT_NE(outcome.err.find(row.names), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("marendo-export [--from"), std::string::npos);  // the usage
    }
    // These rows have no terminal to reach and no range: a missing file, a port that is null, and
    // an empty list of terminals.
    struct SettingsRow {
        std::string config, names;
    };
    const SettingsRow settings_rows[] = {
        {(dir.path() / "nowhere.json").string(), "--config"},
        {broken.string(), "อ่านไฟล์ตั้งค่าไม่ได้"},
        {empty.string(), "ไม่มีเครื่องที่เปิดใช้งาน"},
    };
    for (const SettingsRow& row : settings_rows) {
        SCOPED_TRACE(row.config);
        const Outcome outcome = run_command({"--config", row.config});
        EXPECT_EQ(outcome.status, EXPORT_BAD_ARGUMENTS);
        EXPECT_NE(outcome.err.find(row.names), std::string::npos) << outcome.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

#ifndef _WIN32
// (On Windows the stop comes from Ctrl+C on the program's console, which a
// test cannot send to a child without a console of its own.)
TEST(ExportCommand, SigtermStopsTheRunLikeTheStopButtonWithStatusThree) {
    TempDir dir;
    // 30 days of 200 events are 6000 events, and with the delayed answers the read lasts long
    // enough for the signal to arrive in the middle of it.
    SimTerminal slow({"--days", "30", "--per-day", "200", "--fault", "delay-ms:100"});
    const fs::path config = write_settings(dir, {testing::sim_device(slow, FRONT)});
    // Started without run_command, which would return only after the end; the test needs the pid
    // while the program is still reading.
    const pid_t pid = spawn_export({"--days", "30", "--config", config.string()},
                                   dir.path() / "out.txt", dir.path() / "err.txt");
    // Stop once the terminal is being read.
    ASSERT_TRUE(slow.wait_for("exchanges", 3));
    // Sent only after the third exchange, when the program is certainly at work. A signal during
    // start-up could meet the system's default action, which ends the process without an exit
    // status of its own.
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), EXPORT_STOPPED);
    EXPECT_NE(testing::read_bytes(dir.path() / "err.txt").find("ผู้ใช้สั่งหยุด"), std::string::npos);
    EXPECT_LT(slow.exchanges(), 100);  // it did not read on to the end
}
#endif

// This process holds the settings lock for the whole life of the exporter, so the exporter can
// only wait and give up. It must then have changed nothing: the same settings bytes, no output
// folder and no request to the terminal.
TEST(ExportCommand, WaitsForTheWindowsSaveThenGivesUpWithStatusTwo) {
    TempDir dir;
    write_events(dir.path() / "front.json", front_events());
    SimTerminal front(sim_args(dir.path() / "front.json"));
    const fs::path config = write_settings(dir, {testing::sim_device(front, FRONT)});
    const std::string before = testing::read_bytes(config);
    Outcome outcome;
    {
        const SettingsLock window_saving(config);
        // A --since-last run is used because it writes its position back to the settings and so
        // needs the lock; a plain range does not, as the test with a folder in the lock's place
        // shows.
        outcome = run_command({"--since-last", "--config", config.string()});
    }
    EXPECT_EQ(outcome.status, EXPORT_BAD_ARGUMENTS);
    EXPECT_NE(outcome.err.find("ไฟล์ตั้งค่ากำลังถูกใช้งานโดยโปรแกรมอื่น"), std::string::npos);
    EXPECT_EQ(testing::read_bytes(config), before);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_EQ(front.exchanges(), 0);
}

// ---------------------------------------------------------------- since last

// A terminal time `seconds` from the real now, in UTC ("Z").
std::string terminal_time(std::int64_t seconds) {
    // Negative seconds lie in the past: terminal_time(-60) is a minute ago. Writing UTC with a "Z"
    // keeps the result independent of the time zone of the computer the tests run on.
    const std::time_t moment = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &moment);
#else
    gmtime_r(&moment, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The lines of all files together, with repeats kept. An event exported twice counts twice here,
// where a plain set would hide it.
std::multiset<std::string> exported_lines(const fs::path& folder) {
    std::multiset<std::string> lines;
    for (const auto& [name, text] : folder_files(folder)) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    return lines;
}

// Three runs, with new events added between them, must together export events 1 to 14 once each.
// The difficult cases are events that share a second with the last one already exported, pages of
// two results, and a terminal clock that differs from the computer's.
TEST(ExportCommand, SuccessiveSinceLastRunsExportEveryEventExactlyOnce) {
    // The terminal's clock runs with the computer's, 15 minutes ahead or
    // 15 minutes behind it.
    for (const int skew : {0, 15 * 60, -15 * 60}) {
        SCOPED_TRACE("skew " + std::to_string(skew));
        TempDir dir;
        const fs::path events = dir.path() / "events.json";
        Json items = Json::array();
        // Adds an event and returns its time text, so that a later event can be given the very
        // same second. The age is counted on the terminal's clock: with skew 900, an event of 1200
        // seconds ago is stamped 300 seconds before the computer's now, and with skew -900, 2100
        // seconds before it.
        auto add = [&](int serial, std::int64_t seconds_ago, const std::string& stamp = "") {
            items.push_back(event_item("E" + std::to_string(serial),
                                       stamp.empty() ? terminal_time(skew - seconds_ago) : stamp,
                                       serial));
            return items.back()["time"].get<std::string>();
        };
        // Events 1 to 5 lie 179 to 175 minutes back, one minute apart, in the order of their
        // numbers.
        for (int serial = 1; serial <= 5; ++serial) add(serial, 3 * 3600 - serial * 60);
        const std::string shared = add(6, 20 * 60);
        add(7, 0, shared);  // the last of run 1 shares its second with 6
        write_events(events, items);
        // With at most two results to an answer, the seven events of the first run need at least
        // four answers, so events of one second can fall on different pages.
        SimTerminal terminal(sim_args(events, {"--max-results", "2"}));
        FormatSettings format;
        // Each line is then just the event's "E" number. The encoding without a byte-order mark
        // and the LF ending matter too: a mark or a '\r' would become part of a line and break the
        // comparison.
        format.line_template = "{id}";
        format.encoding = "utf-8";
        format.line_ending = "LF";
        const fs::path config = write_settings(dir, {testing::sim_device(terminal, FRONT)}, format);
        const std::vector<std::string> run{"--since-last", "--config", config.string(), "--quiet"};

        ASSERT_EQ(run_command(run).status, EXPORT_OK);
        // Events 6 and 7 have the same time; the position kept is that of the higher number.
        EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, 7);

        // New events: one more in the very second of the last exported one,
        // and some stamped up to the terminal's now.
        add(8, 0, shared);
        // Events 9 to 11 are 51, 50 and 49 seconds old on the terminal's clock, so their times
        // rise with their numbers.
        for (int serial = 9; serial <= 11; ++serial) add(serial, 60 - serial);
        write_events(events, items);
        // The simulator keeps serving the events it read before until it is told to read the file
        // again.
        terminal.reload_events();
        ASSERT_EQ(run_command(run).status, EXPORT_OK);

        // The time of event 11, the last one the second run exported. Events 12 and 13 arrive in
        // that same second, so a rule of "later than the last time" alone would lose them.
        const std::string last = items.back()["time"].get<std::string>();
        add(12, 0, last);
        add(13, 0, last);
        add(14, 0);
        write_events(events, items);
        terminal.reload_events();
        ASSERT_EQ(run_command(run).status, EXPORT_OK);

        std::multiset<std::string> expected;
        for (int serial = 1; serial <= 14; ++serial) expected.insert("E" + std::to_string(serial));
        // Equality of multisets fails both for a missing event and for one written twice.
        EXPECT_EQ(exported_lines(dir.path() / "out"), expected);
        EXPECT_EQ(folder_files(dir.path() / "out").size(), 3u);  // none replaced
        EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, 14);

        // An export of an arbitrary range never moves the bookkeeping.
        Device moved = AppConfig::load(config).devices[0];
        // This run comes last because it writes the same events to the same folder again, which
        // would upset the counts above.
        ASSERT_EQ(run_command({"--days", "3", "--config", config.string(), "--quiet"}).status,
                  EXPORT_OK);
        EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, moved.last_serial_no);
    }
}

// The first run ends at a chosen day and must leave later events for the next one. Event E4 is the
// trap: its number comes after E3 but its time before, so neither number nor time alone decides
// what is still new.
TEST(ExportCommand, SinceLastWithAnEndTakesWhatIsNewUpToThatDayAndTheRestNextTime) {
    TempDir dir;
    const fs::path events = dir.path() / "events.json";
    // Whole days of the terminal's (+07:00), well before today wherever the
    // computer stands.
    const auto day = [](int days_ago, const std::string& clock) {
        // Seven hours are added before the UTC conversion, so gmtime yields the wall clock of
        // +07:00: 20:00 UTC becomes 03:00 of the next day there.
        const std::time_t moment = std::time(nullptr) + 7 * 3600 - days_ago * 86400;
        std::tm wall{};
#ifdef _WIN32
        gmtime_s(&wall, &moment);
#else
        gmtime_r(&moment, &wall);
#endif
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &wall);
        // An empty clock gives the bare date, the form --to takes; otherwise the result is a full
        // event time with its offset.
        return std::string(text) + (clock.empty() ? "" : "T" + clock + "+07:00");
    };
    // E2 and E3 are one second apart on either side of midnight, so an end that is off by a second
    // in either direction changes the result.
    Json items = Json::array(
        {event_item("E1", day(5, "10:00:00"), 1), event_item("E2", day(4, "23:59:59"), 2),
         event_item("E3", day(3, "00:00:00"), 3),
         // The clock set back a while: numbered after E3.
         event_item("E4", day(4, "12:00:00"), 4), event_item("E5", day(2, "09:00:00"), 5)});
    write_events(events, items);
    SimTerminal terminal(sim_args(events, {"--max-results", "2"}));
    FormatSettings format;
    format.line_template = "{id}";
    format.encoding = "utf-8";
    format.line_ending = "LF";
    const fs::path config = write_settings(dir, {testing::sim_device(terminal, FRONT)}, format);
    AppConfig settings = AppConfig::load(config);
    settings.last_days = 10;  // a terminal never exported: from ten days back
    settings.save(config);

    const Outcome ended =
        run_command({"--since-last", "--to", day(4, ""), "--config", config.string()});
    ASSERT_EQ(ended.status, EXPORT_OK) << ended.out << ended.err;
    // Whatever is stamped up to the end and not in the ledger: E4 too,
    // though numbered after E3.
    EXPECT_EQ(exported_lines(dir.path() / "out"), (std::multiset<std::string>{"E1", "E2", "E4"}));
    // The position is 2 and not 4: of the three exported events E2, at 23:59:59, is the latest by
    // time, while E4 was stamped at noon of the same day.
    EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, 2);
    EXPECT_NE(ended.out.find(" ถึง " + day(4, "") + " 23:59:59"), std::string::npos) << ended.out;

    ASSERT_EQ(run_command({"--since-last", "--config", config.string(), "--quiet"}).status,
              EXPORT_OK);
    // The second run adds E3, although a later number, 4, has already been exported, and E5. It
    // does not repeat E4, although its number lies beyond the position of 2 that was kept.
    EXPECT_EQ(exported_lines(dir.path() / "out"),
              (std::multiset<std::string>{"E1", "E2", "E3", "E4", "E5"}));
    EXPECT_EQ(AppConfig::load(config).devices[0].last_serial_no, 5);  // the newest by time
}

TEST(ExportCommand, AFailedTerminalKeepsItsBookkeepingWhileTheOtherMovesOn) {
    TempDir dir;
    const fs::path events = dir.path() / "events.json";
    Json items = Json::array();
    for (int serial = 1; serial <= 4; ++serial)
        items.push_back(
            event_item("E" + std::to_string(serial), terminal_time(-3600 + serial * 60), serial));
    write_events(events, items);
    SimTerminal terminal(sim_args(events));
    // A second simulator with the same events, so the two terminals differ only in the password
    // sent to them.
    SimTerminal refusing(sim_args(events));
    Device good = testing::sim_device(terminal, FRONT);
    Device bad = testing::sim_device(refusing, BACK, "wrong");
    // Both start as if events 1 and 2 had been exported. The number and the time must describe the
    // same event, so the time below is taken from items[1], whose number is 2.
    good.last_serial_no = bad.last_serial_no = 2;
    good.last_event_time = bad.last_event_time = items[1]["time"].get<std::string>();
    const fs::path config = write_settings(dir, {good, bad});

    EXPECT_EQ(run_command({"--since-last", "--config", config.string(), "--quiet"}).status,
              EXPORT_FAILED);
    const AppConfig after = AppConfig::load(config);
    // The good terminal moves on to its newest event, 4, while the failed one keeps both its
    // number and its time, so its next run starts from the same place.
    EXPECT_EQ(after.devices[0].last_serial_no, 4);
    EXPECT_EQ(after.devices[1].last_serial_no, 2);
    EXPECT_EQ(after.devices[1].last_event_time, items[1]["time"].get<std::string>());
    EXPECT_EQ(after.devices[1].password, "wrong");  // the rest of the settings as they were
}

#ifndef _WIN32
// ---------------------------------------------------------------- settings files

std::string month_log(const fs::path& folder) {
    // The folder passed in is the one the settings lie in; the log is in "logs" below it, under
    // the local year and month.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "marendo-export-%Y-%m.log", &local);
    return testing::read_bytes(folder / "logs" / name);
}

// Each kind of unreadable settings has its own folder, so its log can be looked at separately. The
// message must begin with the settings' path, give the reason and stay on one line.
TEST(ExportCommand, SettingsThatCannotBeReadEndWithStatusTwoAndTheirReasonAlone) {
    TempDir dir;
    const fs::path cut = dir.path() / "cut" / "config.json";
    fs::create_directories(cut.parent_path());
    // The text ends inside a string, as when a save was interrupted, and is not merely JSON with a
    // wrong value.
    std::ofstream(cut) << R"({"devices": [{"name": "ประตู)";
    const fs::path folder = dir.path() / "folder" / "config.json";
    fs::create_directories(folder);
    const fs::path pipe = dir.path() / "pipe" / "config.json";
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        fs::path config;
        const char* reason;
    } rows[] = {
        {cut, "ไฟล์อาจถูกตัดขาด"},
        {folder, "เป็นโฟลเดอร์ ไม่ใช่ไฟล์"},
        {pipe, "ไม่ใช่ไฟล์ธรรมดา"},  // refused at once: a read would wait for ever
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config.string());
        const Outcome outcome = run_command({"--days", "1", "--config", row.config.string()});
        EXPECT_EQ(outcome.status, EXPORT_BAD_ARGUMENTS);
        const std::string start = "อ่านไฟล์ตั้งค่าไม่ได้: " + row.config.string() + " — ";
        // rfind with position 0 can match only at the very beginning, so this checks that nothing
        // is printed before the message.
        EXPECT_EQ(outcome.err.rfind(start, 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(row.reason), std::string::npos) << outcome.err;
        // That line alone: no usage after it.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        // The reason must reach the log as well, beside the settings that could not be read, since
        // an unattended run has nobody watching its error output.
        EXPECT_NE(month_log(row.config.parent_path()).find(row.reason), std::string::npos);
    }
}

TEST(ExportCommand, ABomAndMembersOfOtherProgramsAreKeptThroughASinceLastRun) {
    TempDir dir;
    write_events(dir.path() / "front.json",
                 Json::array({event_item("1001", terminal_time(-60), 3)}));
    SimTerminal front(sim_args(dir.path() / "front.json"));
    const fs::path config = write_settings(dir, {testing::sim_device(front, FRONT)});
    Json settings = Json::parse(testing::read_bytes(config));
    Json with_notes = Json::object();
    // Copying member by member puts "note" directly after "app". Set on the finished object it
    // would come last, and the later check that it kept its place would mean little.
    for (auto& [key, value] : settings.items()) {
        with_notes[key] = value;
        if (key == "app") with_notes["note"] = "แก้โดยฝ่ายบุคคล";
    }
    with_notes["devices"][0]["location"] = "ชั้น 2";
    // Notepad's way of saving: a byte-order mark first.
    std::ofstream(config, std::ios::binary | std::ios::trunc)
        << "\xEF\xBB\xBF" << with_notes.dump(2);

    // A --since-last run is needed here because it rewrites the settings; the number 3 checked at
    // the end proves that the rewrite took place.
    const Outcome outcome = run_command({"--since-last", "--config", config.string()});
    EXPECT_EQ(outcome.status, EXPORT_OK) << outcome.err;
    const Json after = Json::parse(testing::read_bytes(config));
    std::vector<std::string> keys;
    for (const auto& item : after.items()) keys.push_back(item.key());
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[1], "note");
    EXPECT_EQ(after["note"], "แก้โดยฝ่ายบุคคล");
    EXPECT_EQ(after["devices"][0]["location"], "ชั้น 2");
    EXPECT_EQ(after["devices"][0]["last_serial_no"], 3);
}

TEST(ExportCommand, ABrokenEventNamesFileIsSaidInRedAndTheRunGoesOnWithDefaultNames) {
    TempDir dir;
    write_events(dir.path() / "front.json", front_events());
    SimTerminal front(sim_args(dir.path() / "front.json"));
    FormatSettings format;
    format.line_template = "{id} {event}";
    const fs::path config = write_settings(dir, {testing::sim_device(front, FRONT)}, format);
    const fs::path names = dir.path() / "event_names.json";
    // The comma before the closing brace makes this invalid JSON, although the name in front of it
    // could be read.
    std::ofstream(names) << R"({"5-75": "ชื่อของเรา",})";

    const Outcome outcome =
        run_command({"--from", "2026-08-05", "--to", "2026-08-05", "--config", config.string()});
    EXPECT_EQ(outcome.status, EXPORT_OK) << outcome.err;
    EXPECT_NE(outcome.err.find("อ่านไฟล์ชื่อเหตุการณ์ไม่ได้: " + names.string() + " — "), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("บรรทัด 1"), std::string::npos) << outcome.err;
    const auto files = folder_files(dir.path() / "out");
    ASSERT_EQ(files.size(), 1u);
    // The file is refused as a whole: not even the name before the faulty comma may appear in the
    // output, whose template shows {event} for this reason.
    EXPECT_EQ(files.begin()->second.find("ชื่อของเรา"), std::string::npos);
    EXPECT_NE(month_log(dir.path()).find("อ่านไฟล์ชื่อเหตุการณ์ไม่ได้"), std::string::npos);
}

TEST(ExportCommand, APlainExportNeedsNothingWritableBesideTheSettingsButItsLog) {
    TempDir dir;
    write_events(dir.path() / "front.json", front_events());
    SimTerminal front(sim_args(dir.path() / "front.json"));
    const fs::path config = write_settings(dir, {testing::sim_device(front, FRONT)});
    // Folders where the lock file and the log folder would go: neither can be
    // made, as in a folder the user may only read.
    fs::create_directory(settings_lock_path(config));
    // An ordinary file called "logs" keeps a folder of that name from being created.
    std::ofstream(dir.path() / "logs") << "not a folder";

    const Outcome outcome =
        run_command({"--from", "2026-08-05", "--to", "2026-08-05", "--config", config.string()});
    EXPECT_EQ(outcome.status, EXPORT_OK) << outcome.err;
    EXPECT_EQ(folder_files(dir.path() / "out").size(), 1u);
    // A log that cannot be written is reported on standard error, but the status stays EXPORT_OK
    // because the export itself succeeded.
    EXPECT_NE(outcome.err.find("เขียนไฟล์บันทึกไม่ได้: " + (dir.path() / "logs").string()),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("marendo-export [--from"), std::string::npos);
}

TEST(ExportCommand, AnOutputThatIsAFileIsNamedWithThePath) {
    TempDir dir;
    // A terminal with default values is enough, since the run must fail at the output folder.
    // --terminal selects it by that same default name, and --output takes the place of the folder
    // in the settings.
    const fs::path config = write_settings(dir, {Device{}});
    const fs::path file = dir.path() / "report.txt";
    std::ofstream(file) << "x";
    const Outcome outcome = run_command({"--days", "1", "--output", file.string(), "--config",
                                         config.string(), "--terminal", Device{}.name});
    // The arguments are well formed, so this counts as a failed run and not as bad arguments, and
    // the usage is not printed either.
    EXPECT_EQ(outcome.status, EXPORT_FAILED);
    EXPECT_NE(outcome.err.find("สร้างโฟลเดอร์ไม่ได้: " + file.string() + " (มีไฟล์ชื่อนี้อยู่แล้ว ไม่ใช่โฟลเดอร์)"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("marendo-export [--from"), std::string::npos);
}

// The exporter with the size of any file it writes limited, as a full disk
// does; its status.
int run_on_full_disk(const fs::path& config, const fs::path& out, const fs::path& err) {
    // Only the child, where fork returns 0, gets the limit and the redirected streams; the test
    // process goes straight on to wait for it.
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit limit {};
        // 32 * 1024 allows 32768 bytes for a single file. The limit stays in force across execv,
        // and so does the ignored signal below, so both apply to the exporter itself.
        limit.rlim_cur = limit.rlim_max = 32 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the program
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The streams are put in place before execv because the new program inherits the open
        // descriptors 1 and 2.
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        const std::string config_text = config.string();
        char* argv[] = {const_cast<char*>(MARENDO_EXPORT_PATH), const_cast<char*>("--since-last"),
                        const_cast<char*>("--config"), const_cast<char*>(config_text.c_str()),
                        nullptr};
        execv(MARENDO_EXPORT_PATH, argv);
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process, which would otherwise print its
        // output twice.
        _exit(127);
    }
    return wait_status(pid);
}

// Three stages: a full disk before a ledger exists, a full disk with the ledger in place, and a
// disk with room again. The events 1001 and 1002 must end up in the output without being doubled
// by the failures between.
TEST(ExportCommand, AFullDiskAtTheBookkeepingIsAThaiLineWithThePathAndNothingIsDoubled) {
    TempDir dir;
    const fs::path events = dir.path() / "front.json";
    Json items = Json::array({event_item("1001", terminal_time(-120), 3)});
    write_events(events, items);
    SimTerminal front(sim_args(events));
    const fs::path config = write_settings(dir, {testing::sim_device(front, FRONT)});
    // A settings file larger than the file-size limit below: its rewrite
    // fails part-way as on a full disk; the output file and the log are small.
    Json settings = Json::parse(testing::read_bytes(config));
    // 65536 characters, twice what the limit allows for one file, so rewriting the settings is
    // sure to fail.
    settings["note"] = std::string(64 * 1024, 'n');
    std::ofstream(config, std::ios::binary | std::ios::trunc) << settings.dump(2);
    const std::string before = testing::read_bytes(config);
    const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";

    // No ledger can be started on the full disk: nothing is read, and the
    // line names the ledger's path.
    EXPECT_EQ(run_on_full_disk(config, out, err), EXPORT_BAD_ARGUMENTS);
    std::string errors = testing::read_bytes(err);
    EXPECT_NE(errors.find("ใช้ไฟล์ประวัติการส่งออกไม่ได้: " + (dir.path() / "history.db").string()),
              std::string::npos)
        << errors;
    EXPECT_EQ(folder_files(dir.path() / "out").size(), 0u);

    // With the ledger in place the disk fills up: the new file is not
    // written without its record, and the bookkeeping (the ledger's backup)
    // cannot be written either; both lines name their path and reason.
    ASSERT_EQ(run_command({"--since-last", "--config", config.string()}).status, EXPORT_OK);
    // Puts the settings back as they were before the successful run, with no position kept. Only
    // the ledger still knows that 1001 was exported, so a repeat would show in the final check.
    std::ofstream(config, std::ios::binary | std::ios::trunc) << before;
    items.push_back(event_item("1002", terminal_time(-60), 4));
    write_events(events, items);
    front.reload_events();
    const int status = run_on_full_disk(config, out, err);
    errors = testing::read_bytes(err);
    EXPECT_EQ(status, EXPORT_FAILED) << errors;
    EXPECT_NE(errors.find("บันทึกไฟล์ไม่สำเร็จ: ใช้ไฟล์ประวัติการส่งออกไม่ได้: " +
                          (dir.path() / "history.db").string() + " — อ่านหรือเขียนดิสก์ไม่สำเร็จ"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("บันทึกตำแหน่งล่าสุดในไฟล์ตั้งค่าไม่สำเร็จ: " + dir.path().string()),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("config.json (ไฟล์ใหญ่เกินไป)"), std::string::npos) << errors;
    // That is how the standard library's own English message begins; it must not reach the user in
    // place of the Thai line.
    EXPECT_EQ(errors.find("filesystem error"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("marendo-export [--from"), std::string::npos) << errors;
    // The failed rewrite must leave the previous settings whole, not a file cut off at the limit.
    EXPECT_EQ(testing::read_bytes(config), before);
    EXPECT_EQ(folder_files(dir.path() / "out").size(), 1u);

    // The disk has room again: the event comes, once.
    const Outcome next = run_command({"--since-last", "--config", config.string()});
    EXPECT_EQ(next.status, EXPORT_OK) << next.err;
    std::string all;
    for (const auto& [name, text] : folder_files(dir.path() / "out")) all += text;
    // First and last place being the same means that the text occurs once. They are also equal
    // when it does not occur at all, which is why 1002 is looked for separately below.
    for (const char* employee : {"1001", "1002"})
        EXPECT_EQ(all.find(employee), all.rfind(employee)) << all;
    EXPECT_NE(all.find("1002"), std::string::npos) << all;
}

// No simulator is started: the terminal cannot be reached, and the failure should bring a text of
// several lines into the log. Each of those lines needs its own stamp, not only the first.
TEST(ExportCommand, EveryLineOfTheLogIsDatedAlsoForTextsOfSeveralLines) {
    TempDir dir;
    Device unreachable;
    unreachable.name = FRONT;
    unreachable.host = "127.0.0.1";
    unreachable.port = 9;
    const fs::path config = write_settings(dir, {unreachable});
    const Outcome outcome = run_command({"--days", "1", "--config", config.string()});
    EXPECT_EQ(outcome.status, EXPORT_FAILED);
    const std::string log = month_log(dir.path());
    ASSERT_FALSE(log.empty());
    // Unlike the pattern in the first test, this one ends in ".*", so a stamped line with no text
    // is accepted too.
    const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  .*)");
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    // Makes sure the loop had several lines to judge; with hardly any it would prove nothing.
    EXPECT_GT(count, 3);
}
#endif  // !_WIN32

// The window's table of run endings, through the exporter: its exit status and
// its last lines say the same as the window's box.
TEST(ExportProgram, RunEndingsGiveTheWindowsVerdictAndStatus) {
    // Each case gets a fresh folder and its own simulators, so files and logs of one ending cannot
    // affect the next.
    for (const testing::EndingCase& c : testing::run_endings()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The simulators are held until the end of the case, since the exporter contacts them
        // during the run and their exchanges are counted after it.
        std::vector<std::unique_ptr<SimTerminal>> sims;
        std::vector<Device> devices;
        for (std::size_t i = 0; i < c.terminals.size(); ++i) {
            const testing::EndingTerminal& terminal = c.terminals[i];
            const fs::path events = dir.path() / ("t" + std::to_string(i) + ".json");
            write_events(
                events,
                Json::array(
                    {event_item("E" + std::to_string(i) + "0", "2026-08-05T07:00:00+07:00", 1),
                     event_item("E" + std::to_string(i) + "1", "2026-08-05T07:01:00+07:00", 2)}));
            sims.push_back(std::make_unique<SimTerminal>(sim_args(events, terminal.sim_options)));
            devices.push_back(testing::sim_device(*sims.back(), terminal.name,
                                                  terminal.wrong_password ? "wrong" : PASSWORD));
        }
        const fs::path config = write_settings(dir, devices, FormatSettings::from_dict(c.format));
        const fs::path out = dir.path() / "out";
        fs::create_directories(out);
        // What lies in the output folder beforehand: a name ending in '/' becomes a folder, any
        // other a file with the text "earlier". That sets up endings in which a name is already
        // taken.
        for (const std::string& name : c.before) {
            if (name.ends_with('/'))
                fs::create_directories(out / path_from_utf8(name.substr(0, name.size() - 1)));
            else
                testing::write_bytes(out / path_from_utf8(name), "earlier\r\n");
        }

        const Outcome outcome = run_command(
            {"--from", "2026-08-04", "--to", "2026-08-06", "--config", config.string()});
        EXPECT_EQ(outcome.status, c.exit_status) << outcome.out << outcome.err;
        const std::string said = outcome.out + outcome.err;
        // What the window's warning box lists, the exporter prints; a whole
        // run's information box has no counterpart beyond the last line.
        const std::vector<std::string> listed = c.warning ? c.lines : std::vector<std::string>{};
        for (const std::string& line : listed)
            EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
        // A refused run must not have contacted a single terminal, and the word for "finished" may
        // not appear in any form.
        if (c.refused) {
            for (const auto& sim : sims) EXPECT_EQ(sim->exchanges(), 0);
            EXPECT_EQ(said.find("เสร็จสิ้น"), std::string::npos) << said;
        }
        // Nothing short of whole is called finished on the last line.
        if (c.exit_status != EXPORT_OK) {
            // The dash belongs to the search: it is the wording of a run without reservations. The
            // form for a run with warnings has other words between and is not matched.
            EXPECT_EQ(said.find("เสร็จสิ้น —"), std::string::npos) << said;
        }
        std::vector<std::string> files;
        // Folders are left out, since c.files names files only. Both lists are sorted because the
        // order in which a directory is listed is not fixed.
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.is_regular_file()) files.push_back(path_to_utf8(entry.path().filename()));
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = c.files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
    }
}

// Unattended, nobody can confirm a doubtful date code: the run goes on and
// says it in red and in its last lines, as a warning.
TEST(ExportProgram, ADoubtfulDateCodeIsAWarningNobodyHasToAnswer) {
    TempDir dir;
    const fs::path events = dir.path() / "front.json";
    write_events(events, front_events());
    SimTerminal front(sim_args(events));
    FormatSettings format;
    // "%M" stands for minutes, so a date such as 05/08/2026 would show a minute where the month
    // belongs. It is a valid code, hence a warning and not an error.
    format.date_format = "%d/%M/%Y";
    const fs::path config = write_settings(dir, {testing::sim_device(front, FRONT)}, format);
    const Outcome outcome =
        run_command({"--from", "2026-08-04", "--to", "2026-08-06", "--config", config.string()});
    EXPECT_EQ(outcome.status, EXPORT_OK) << outcome.err;
    EXPECT_NE(outcome.err.find("รูปแบบวันที่มี %M (นาที) — หมายถึง %m (เดือน) หรือไม่?"), std::string::npos)
        << outcome.err;
    // The warning itself goes to standard error, while the closing line on standard output says
    // that the run finished with warnings; the status stays EXPORT_OK.
    EXPECT_NE(outcome.out.find("เสร็จสิ้น มีคำเตือน — "), std::string::npos) << outcome.out;
}

// Works on a prepared ledger with two runs, one of 15 November and one of 1 December 2026 (2569 in
// the Buddhist calendar, 543 years ahead). The bytes taken before the first command are compared
// at the end, so a mere query may not change the ledger.
TEST(ExportHistory, PrintsPastRunsAndAnEmployeesFilesWithoutRunningOrTouchingAnything) {
    TempDir dir;
    Device device;
    device.name = FRONT;
    device.host = "127.0.0.1";
    device.port = 9;  // never contacted
    const std::string config = write_settings(dir, {device}).string();
    const fs::path ledger = dir.path() / "history.db";
    const testing::SampleHistory sample =
        testing::write_sample_history(ledger, dir.path() / "files");
    const std::string ledger_bytes = testing::read_bytes(ledger);

    const Outcome runs = run_command({"--history", "--config", config});
    EXPECT_EQ(runs.status, EXPORT_OK) << runs.err;
    EXPECT_EQ(runs.err, "");
    const std::string november =
        "1 ธันวาคม 2569 09:00  1 พฤศจิกายน 2569 ถึง 30 พฤศจิกายน 2569  — ดึงข้อมูลไม่สำเร็จ\n"
        "  ประตูหน้า: อ่าน 3 เขียน 3 รายการ\n"
        "  ประตูหลัง: อ่าน 0 เขียน 0 รายการ (ล้มเหลว)\n"
        "      ✗ ประตูหลัง: เชื่อมต่อไม่ได้\n"
        "  ไฟล์ " +
        path_to_utf8(sample.november) + " (3 รายการ)\n";
    const std::string nightly =
        "15 พฤศจิกายน 2569 02:00  เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด  — เสร็จสิ้น\n"
        "  ประตูหน้า: อ่าน 2 เขียน 2 รายการ\n"
        "  ไฟล์ " +
        path_to_utf8(sample.nightly) + " (2 รายการ)\n";
    // The newest run comes first, with one empty line between the two.
    EXPECT_EQ(runs.out, november + "\n" + nightly);

    // Runs of chosen days; the dates in the forms the exporter takes.
    const Outcome chosen = run_command(
        {"--history", "--from", "15/11/2569", "--to", "2026-11-30", "--config", config});
    EXPECT_EQ(chosen.status, EXPORT_OK);
    // Without --employee the dates select runs by the day they took place: the one of 15 November
    // is inside the range. The one of 1 December is not, although the events it covers are from
    // November.
    EXPECT_EQ(chosen.out, nightly);

    // "Was my 14 November punch sent?" in one command.
    const Outcome punch = run_command({"--history", "--employee", "1001", "--from", "2026-11-14",
                                       "--to", "2026-11-14", "--config", config});
    EXPECT_EQ(punch.status, EXPORT_OK) << punch.err;
    // With --employee the dates select the day of the events instead: both punches are from 14
    // November, although they were exported on 1 December and 15 November. Each line names the
    // file that holds the punch.
    EXPECT_EQ(punch.out,
              "รหัสพนักงาน 1001 วันที่ 14 พฤศจิกายน 2569: ส่งออกแล้ว 2 รายการ\n"
              "  14 พฤศจิกายน 2569 08:01:22  ประตูหน้า  สแกนใบหน้าผ่าน  → " +
                  path_to_utf8(sample.november) +
                  "  (ดึงเมื่อ 1 ธันวาคม 2569 09:00)\n"
                  "  14 พฤศจิกายน 2569 17:30:05  ประตูหน้า  สแกนลายนิ้วมือผ่าน  → " +
                  path_to_utf8(sample.nightly) + "  (ดึงเมื่อ 15 พฤศจิกายน 2569 02:00)\n");
    const Outcome absent = run_command({"--history", "--employee", "1003", "--config", config});
    EXPECT_EQ(absent.status, EXPORT_OK);
    // Finding nothing is an answer and not a failure, so the status is EXPORT_OK and the line goes
    // to standard output.
    EXPECT_EQ(absent.out, "ไม่พบรายการของรหัสพนักงาน 1003 ในประวัติการส่งออก\n");

    // Nothing beside the settings was made or changed: no output folder, no log.
    EXPECT_EQ(testing::read_bytes(ledger), ledger_bytes);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}

TEST(ExportHistory, NoLedgerADamagedOneAndBadArgumentsEachSayWhatAndWhere) {
    TempDir dir;
    const std::string config = write_settings(dir, {}).string();
    const fs::path ledger = dir.path() / "history.db";

    const Outcome none = run_command({"--history", "--config", config});
    EXPECT_EQ(none.status, EXPORT_OK);
    EXPECT_EQ(none.out,
              "ยังไม่มีประวัติการส่งออก — ไฟล์ " + path_to_utf8(ledger) + " จะเริ่มบันทึกเมื่อดึงข้อมูลครั้งแรก\n");
    // Asking for the history must not create the ledger it did not find.
    EXPECT_FALSE(fs::exists(ledger));

    // 4096 bytes that are no database. Both kinds of query must refuse the file and leave it
    // exactly as it is, so that whatever it holds can still be examined.
    const std::string garbage(4096, 'x');
    testing::write_bytes(ledger, garbage);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--history", "--config", config},
          std::vector<std::string>{"--history", "--employee", "1001", "--config", config}}) {
        SCOPED_TRACE(args[1]);
        const Outcome damaged = run_command(args);
        EXPECT_EQ(damaged.status, EXPORT_FAILED);
        EXPECT_EQ(damaged.out, "");
        EXPECT_EQ(damaged.err,
                  "อ่านไฟล์ประวัติการส่งออกไม่ได้: " + path_to_utf8(ledger) + " — ไม่ใช่ไฟล์ฐานข้อมูล\n");
        EXPECT_EQ(testing::read_bytes(ledger), garbage);
    }

    // The expected text is searched for in the error output. As in the table of bad arguments
    // above, --config is added at the end of each row, so a bare --employee is followed by another
    // option and not by a value.
    struct Row {
        std::vector<std::string> args;
        std::string says;
    };
    const Row rows[] = {
        {{"--history", "--since-last"}, "--history ใช้ร่วมกับ --since-last ไม่ได้"},
        {{"--history", "--days", "3"}, "--history ใช้ร่วมกับ --days ไม่ได้"},
        {{"--history", "--terminal", FRONT}, "--history ใช้ร่วมกับ --terminal ไม่ได้"},
        {{"--history", "--output", "x"}, "--history ใช้ร่วมกับ --output ไม่ได้"},
        {{"--employee", "1001"}, "--employee ใช้ได้กับ --history เท่านั้น"},
        {{"--employee", "1001", "--since-last"}, "--employee ใช้ได้กับ --history เท่านั้น"},
        {{"--history", "--employee", " "}, "--employee: กรุณาระบุรหัสพนักงาน"},
        {{"--history", "--employee"}, "--employee"},
        {{"--history", "--from", "2026-11-14"}, "--from ต้องใช้คู่กับ --to"},
        {{"--history", "--to", "2026-11-14"}, "--to ต้องใช้คู่กับ --from"},
        {{"--history", "--from", "2026-02-30", "--to", "2026-03-01"},
         "--from \"2026-02-30\": ไม่มีวันที่ 30/02/2026"},
        {{"--history", "--from", "2026-11-01", "--to", "1/9/26"},
         "--to \"1/9/26\": รูปแบบวันที่ไม่ถูกต้อง"},
        {{"--history", "--from", "2026-11-15", "--to", "2026-11-14"}, "วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--config", config});
        SCOPED_TRACE(row.says);
        const Outcome outcome = run_command(args);
        EXPECT_EQ(outcome.status, EXPORT_BAD_ARGUMENTS);
        EXPECT_NE(outcome.err.find(row.says), std::string::npos) << outcome.err;
        // The usage for --history is expected even where --history was not given, as in the rows
        // with --employee alone.
        EXPECT_NE(outcome.err.find("marendo-export --history"), std::string::npos);  // the usage
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace marendo
