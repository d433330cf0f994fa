/*
 * Checks the daily automatic export as it is registered with the Windows Task Scheduler, with
 * systemd user timers and in a crontab line. Pure functions come first: a plan becomes arguments,
 * XML or unit files, and in many tests is read back and compared. The scheduler objects are then
 * driven through turn_on, state and turn_off, with a RecordingRunner in place of the system, so no
 * schtasks or systemctl process starts. A test sets the runner's answers before the call they are
 * meant for, and clears the recorded calls between steps.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "marendo/core/schedule.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using Arguments = std::vector<std::string>;

DateTime at(int year, int month, int day, int hour = 0, int minute = 0) {
    DateTime value;
    value.year = year;
    value.month = month;
    value.day = day;
    value.hour = hour;
    value.minute = minute;
    return value;
}

// The blank in both paths is there on purpose: a path written without care for quoting would fall
// apart into two arguments.
const AutoExportProgram OFFICE_PC{
    R"(C:\Users\Somchai Jaidee\AppData\Local\Programs\Marendo\marendo-export.exe)",
    R"(C:\Users\Somchai Jaidee\AppData\Local\Programs\Marendo)"};

// Answers for the system and keeps every argument vector it was given; a
// hook sees the moment of the call (the task file exists only then).
class RecordingRunner final : public CommandRunner {
public:
    // The call is recorded before the hook runs and before an answer is looked up, so a hook
    // already finds it in calls.
    CommandResult run(const Arguments& arguments) override {
        calls.push_back(arguments);
        if (on_call) on_call(arguments);
        // An answer applies when its vector is the beginning of the call: {"schtasks", "/Query"}
        // answers both kinds of query. The first match wins, so a longer prefix has to stand
        // before a shorter one. The length is compared first because std::equal would otherwise
        // read past the end of a shorter call.
        for (const auto& [prefix, result] : answers) {
            if (arguments.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), arguments.begin()))
                return result;
        }
        // Without a matching answer the command started, ended with 0 and printed nothing, so
        // tests only need to list the answers that matter.
        return {true, 0, ""};
    }
    // Grows over the whole test until it is cleared.
    std::vector<Arguments> calls;
    std::vector<std::pair<Arguments, CommandResult>> answers;
    std::function<void(const Arguments&)> on_call;
};

TEST(TimeOfDay, ReadsHoursAndMinutesOfOneDayOnly) {
    // The form is strict: two digits, a colon, two digits. "2:00" is refused although its meaning
    // is clear, and 24:00 does not count as midnight.
    const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
        {"02:00", std::pair(2, 0)}, {"00:00", std::pair(0, 0)}, {"23:59", std::pair(23, 59)},
        {"24:00", std::nullopt},    {"12:60", std::nullopt},    {"2:00", std::nullopt},
        {"02.00", std::nullopt},    {"", std::nullopt},         {"-1:00", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_time_of_day(text), expected) << text;
    EXPECT_EQ(format_time_of_day(2, 5), "02:05");
}

TEST(ExporterArguments, SinceLastQuietAndOneTerminalOptionPerChosenTerminal) {
    // The plan's fields are hour, minute and terminals. An empty list adds no --terminal option.
    EXPECT_EQ(auto_export_arguments({2, 0, {}}), (Arguments{"--since-last", "--quiet"}));
    // A name with a blank stays one element here; quoting is left to the step that builds a
    // command line.
    EXPECT_EQ(
        auto_export_arguments({2, 0, {"โรงงาน", "ประตู หน้า"}}),
        (Arguments{"--since-last", "--quiet", "--terminal", "โรงงาน", "--terminal", "ประตู หน้า"}));
}

// Microsoft's own examples of how a command line is split into arguments.
TEST(WindowsCommandLine, SplitsAsTheCRuntimeDocumentationShows) {
    // Backslashes count only in front of a quote: each pair gives one backslash, and an odd one
    // left over makes the quote literal. Three and a quote give one backslash and a literal quote;
    // four and a quote give two backslashes, and the quote opens a quoted part. A doubled quote
    // inside quotes gives one quote and the quoted part goes on.
    const std::pair<const char*, Arguments> cases[] = {
        {R"("a b c" d e)", {"a b c", "d", "e"}},
        {R"("ab\"c" "\\" d)", {R"(ab"c)", R"(\)", "d"}},
        {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},
        {"  --quiet\t--since-last  ", {"--quiet", "--since-last"}},
        {R"("")", {""}},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(windows_split_arguments(line), expected) << line;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndReadsBackUnchanged) {
    // Quotes are added for a blank, a tab, a quote or an empty argument. A backslash at the end of
    // a quoted argument is doubled, or it would escape the closing quote. Two backslashes before a
    // quote become five: 2 x 2 for themselves and one for the quote.
    const std::pair<const char*, const char*> cases[] = {
        {"--quiet", "--quiet"},
        {"โรงงาน", "โรงงาน"},
        {"ประตู หน้า", R"("ประตู หน้า")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\My Dir\)", R"("C:\My Dir\\")"},
        {R"(C:\Marendo\a b)", R"("C:\Marendo\a b")"},
        {R"(back\\"slash)", R"("back\\\\\"slash")"},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& [argument, quoted] : cases) {
        EXPECT_EQ(windows_quote_argument(argument), quoted) << argument;
        EXPECT_EQ(windows_split_arguments(windows_quote_argument(argument)), Arguments{argument})
            << argument;
    }
    // Joins the hard cases in one line. The empty name must survive as "", or the option before it
    // would take the next word as its value.
    const Arguments all = auto_export_arguments({2, 0, {R"(A "B" \ C\)", "", "โรงงาน"}});
    EXPECT_EQ(windows_split_arguments(windows_command_line(all)), all);
}

TEST(TaskDefinition, RunsTheExporterDailyOnlyWhileTheUserIsLoggedOnAndCatchesUpMissedStarts) {
    // The second name needs two layers of protection: quoting for the command line, then escaping
    // of &, < and > for the XML around it.
    const AutoExportPlan plan{2, 30, {"โรงงาน", R"(ประตู "หน้า" & <หลัง>)"}};
    const std::string xml = task_scheduler_xml(plan, OFFICE_PC, R"(OFFICE\somchai)",
                                               at(2026, 12, 18, 9, 41), at(2026, 12, 18, 9, 41));
    // Read with an XML parser, so the checks depend on the content and not on line breaks or
    // indentation.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(xml.c_str())) << xml;
    const pugi::xml_node task = document.child("Task");
    EXPECT_STREQ(task.attribute("xmlns").value(),
                 "http://schemas.microsoft.com/windows/2004/02/mit/task");
    EXPECT_STREQ(task.attribute("version").value(), "1.2");

    const pugi::xml_node trigger = task.child("Triggers").child("CalendarTrigger");
    // The day comes from the moment passed in and the time from the plan, even though 02:30 has
    // already gone by at 09:41.
    EXPECT_STREQ(trigger.child_value("StartBoundary"), "2026-12-18T02:30:00");
    EXPECT_STREQ(trigger.child("ScheduleByDay").child_value("DaysInterval"), "1");
    EXPECT_EQ(std::distance(task.child("Triggers").begin(), task.child("Triggers").end()), 1);

    const pugi::xml_node principal = task.child("Principals").child("Principal");
    EXPECT_STREQ(principal.child_value("UserId"), R"(OFFICE\somchai)");
    // InteractiveToken runs the task in the user's own session, so it needs no stored password and
    // does not run while the user is logged off. LeastPrivilege keeps it from being elevated.
    EXPECT_STREQ(principal.child_value("LogonType"), "InteractiveToken");
    EXPECT_STREQ(principal.child_value("RunLevel"), "LeastPrivilege");
    // The actions name the principal by its id; if the two differed, the action would not be tied
    // to this account.
    EXPECT_STREQ(task.child("Actions").attribute("Context").value(),
                 principal.attribute("id").value());

    const pugi::xml_node settings = task.child("Settings");
    // Makes up for a start missed while the computer was off. IgnoreNew keeps a second export from
    // starting beside one still running, and the battery setting is written out because Windows
    // takes true when it is absent.
    EXPECT_STREQ(settings.child_value("StartWhenAvailable"), "true");
    EXPECT_STREQ(settings.child_value("MultipleInstancesPolicy"), "IgnoreNew");
    EXPECT_STREQ(settings.child_value("DisallowStartIfOnBatteries"), "false");

    const pugi::xml_node exec = task.child("Actions").child("Exec");
    // Split before comparing, so the path may stand with or without quotes as long as it is one
    // argument.
    EXPECT_EQ(windows_split_arguments(exec.child_value("Command")), Arguments{OFFICE_PC.exporter});
    EXPECT_EQ(windows_split_arguments(exec.child_value("Arguments")),
              (Arguments{"--since-last", "--quiet", "--terminal", "โรงงาน", "--terminal",
                         R"(ประตู "หน้า" & <หลัง>)"}));
    EXPECT_STREQ(exec.child_value("WorkingDirectory"), OFFICE_PC.folder.c_str());

    const std::optional<RegisteredTask> read = read_task_scheduler_xml(xml);
    ASSERT_TRUE(read);
    // Hour, minute and both terminal names come back, so the XML alone is enough to show the user
    // what is registered.
    EXPECT_EQ(read->plan, plan);
    EXPECT_EQ(read->exporter, OFFICE_PC.exporter);
    EXPECT_EQ(read->registered, at(2026, 12, 18, 9, 41));
}

TEST(TaskDefinition, ReadsBackOnlyATaskThatRunsASinceLastExport) {
    EXPECT_FALSE(read_task_scheduler_xml(""));
    EXPECT_FALSE(read_task_scheduler_xml("<Task><Actions/></Task>"));
    std::string other = task_scheduler_xml({}, OFFICE_PC, "u", at(2026, 1, 1), at(2026, 1, 1));
    // Skips the 11 characters of the <Arguments> tag and replaces the 12 of --since-last, so the
    // task differs from a valid one in that option alone.
    other.replace(other.find("<Arguments>--since-last") + 11, 12, "--days 3");
    EXPECT_FALSE(read_task_scheduler_xml(other));
}

TEST(TaskDefinition, GoesToSchtasksAsUtf16WithByteOrderMark) {
    // The length is passed because the text contains a zero byte. The literal is split after \xFE
    // because A is a hex digit and would otherwise become part of the escape.
    EXPECT_EQ(utf16le_with_bom("A"), std::string("\xFF\xFE"
                                                 "A\0",
                                                 4));
    EXPECT_EQ(utf16le_with_bom("ก"), std::string("\xFF\xFE\x01\x0E", 4));
    // A character beyond U+FFFF needs a surrogate pair. U+1F600 less 0x10000 is 0xF600, which
    // gives D83D and DE00, stored low byte first.
    EXPECT_EQ(utf16le_with_bom("\xF0\x9F\x98\x80"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
}

TEST(Schtasks, ArgumentVectorsAsWindowsDocumentsThem) {
    EXPECT_EQ(scheduled_task_name("somchai"), "Marendo export (somchai)");
    const std::string task = "Marendo export (somchai)";
    // /F replaces a task of the same name without asking; on delete it likewise skips the
    // confirmation, which nobody would be there to answer.
    EXPECT_EQ(schtasks_create(task, R"(C:\Temp\t.xml)"),
              (Arguments{"schtasks", "/Create", "/TN", task, "/XML", R"(C:\Temp\t.xml)", "/F"}));
    EXPECT_EQ(schtasks_delete(task), (Arguments{"schtasks", "/Delete", "/TN", task, "/F"}));
    EXPECT_EQ(schtasks_query_xml(task), (Arguments{"schtasks", "/Query", "/TN", task, "/XML"}));
    // /V adds the last run and its result to the row, and /NH leaves out the heading, whose words
    // depend on the language of Windows.
    EXPECT_EQ(schtasks_query_state(task),
              (Arguments{"schtasks", "/Query", "/TN", task, "/FO", "CSV", "/NH", "/V"}));
}

TEST(Schtasks, StateIsReadByColumnWhateverThePcsLanguage) {
    // The values are the 3rd, 4th, 6th and 7th columns: next run, status, last run and last
    // result. They are kept as text, so 2569 is not converted. The first row begins with an empty
    // line and the second ends after the 7th column; both must be readable.
    const std::pair<std::string, SchtasksState> cases[] = {
        {"\r\n\"PC01\",\"\\Marendo export (somchai)\",\"12/19/2026 2:00:00 AM\",\"Ready\","
         "\"Interactive only\",\"12/18/2026 2:00:01 AM\",\"0\",\"PC01\\somchai\","
         "\"\"\"C:\\Marendo\\marendo-export.exe\"\" --since-last\"\r\n",
         {"12/19/2026 2:00:00 AM", "Ready", "12/18/2026 2:00:01 AM", "0"}},
        {"\"PC01\",\"\\Marendo export (somchai)\",\"19/12/2569 2:00:00\",\"พร้อม\","
         "\"แบบโต้ตอบเท่านั้น\",\"N/A\",\"267011\"\n",
         {"19/12/2569 2:00:00", "พร้อม", "N/A", "267011"}},
    };
    for (const auto& [output, expected] : cases) {
        const auto read = read_schtasks_csv(output);
        ASSERT_TRUE(read) << output;
        EXPECT_EQ(read->next_run, expected.next_run);
        EXPECT_EQ(read->status, expected.status);
        EXPECT_EQ(read->last_run, expected.last_run);
        EXPECT_EQ(read->last_result, expected.last_result);
    }
    // Output that is no row of the table gives no result, rather than a state with empty fields.
    EXPECT_FALSE(read_schtasks_csv("ERROR: The system cannot find the file specified.\r\n"));
}

class WindowsTasks : public ::testing::Test {
protected:
    // The order of these members matters: they are initialized from top to bottom, and the
    // scheduler is built from the folder and the runner above it.
    TempDir scratch;
    RecordingRunner runner;
    std::unique_ptr<AutoExportScheduler> scheduler =
        windows_task_scheduler(runner, OFFICE_PC, R"(OFFICE\somchai)", scratch.path());
    // The account is given as OFFICE\somchai, but the task name carries only the part after the
    // backslash.
    const std::string task = "Marendo export (somchai)";
};

TEST_F(WindowsTasks, TurningOnHandsSchtasksTheDefinitionInAFileThatIsGoneAfterwards) {
    std::string file_bytes;
    std::string file_path;
    // The definition can only be looked at during the call. In the create command, element 5 is
    // the path after /XML; the size is checked first because other calls may be shorter.
    runner.on_call = [&](const Arguments& arguments) {
        if (arguments.size() > 5 && arguments[1] == "/Create") {
            file_path = arguments[5];
            file_bytes = read_bytes(arguments[5]);
        }
    };
    const AutoExportPlan plan{2, 0, {"โรงงาน"}};
    scheduler->turn_on(plan, at(2026, 12, 18, 10, 15));
    ASSERT_EQ(runner.calls.size(), 1u);
    // The path comes from the recorded call itself, so this checks the rest of the vector around
    // it.
    EXPECT_EQ(runner.calls[0], schtasks_create(task, file_path));
    // turn_on is given one moment, and it serves both as the first day and as the time of
    // registration.
    EXPECT_EQ(file_bytes, utf16le_with_bom(task_scheduler_xml(plan, OFFICE_PC, R"(OFFICE\somchai)",
                                                              at(2026, 12, 18, 10, 15),
                                                              at(2026, 12, 18, 10, 15))));
    EXPECT_FALSE(fs::exists(file_path));
}

TEST_F(WindowsTasks, RefusalsAreToldInThaiWithTheSystemsWords) {
    // The explanation depends on what is known: the command's own words without the line end, that
    // it could not be started at all, or, when it printed nothing, its exit code.
    const std::pair<CommandResult, std::string> cases[] = {
        {{true, 1, "ERROR: Access is denied.\r\n"},
         "ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ: ERROR: Access is denied."},
        {{false, -1, ""}, "ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ: เรียกใช้ schtasks ไม่ได้"},
        {{true, 5, ""}, "ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ: schtasks จบด้วยรหัส 5"},
    };
    for (const auto& [answer, message] : cases) {
        runner.answers = {{{"schtasks", "/Create"}, answer}};
        try {
            scheduler->turn_on({}, at(2026, 12, 18));
            // Reached only if turn_on did not throw. It records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "no failure for " << message;
        } catch (const AutoExportError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST_F(WindowsTasks, StateIsTheRegisteredDefinitionAndWindowsNextRunTime) {
    // A query that ran but failed is taken to mean that there is no task: off, without a problem,
    // and no second query for the next run time.
    runner.answers = {{{"schtasks", "/Query", "/TN", task, "/XML"}, {true, 1, "ERROR: not found"}}};
    AutoExportState state = scheduler->state();
    EXPECT_FALSE(state.on);
    EXPECT_TRUE(state.problem.empty());
    EXPECT_EQ(runner.calls, (std::vector<Arguments>{schtasks_query_xml(task)}));

    const AutoExportPlan plan{3, 15, {"โรงงาน"}};
    runner.calls.clear();
    // Both queries begin with the same four words, so the prefixes have to reach as far as /XML
    // and /FO to get different answers.
    runner.answers = {
        {{"schtasks", "/Query", "/TN", task, "/XML"},
         {true, 0, task_scheduler_xml(plan, OFFICE_PC, "u", at(2026, 12, 1), at(2026, 12, 1))}},
        {{"schtasks", "/Query", "/TN", task, "/FO"},
         {true, 0,
          "\"PC01\",\"\\" + task + "\",\"19/12/2569 3:15:00\",\"พร้อม\",\"x\",\"N/A\",\"1\"\r\n"}}};
    state = scheduler->state();
    EXPECT_TRUE(state.on);
    ASSERT_TRUE(state.task);
    EXPECT_EQ(state.task->plan, plan);
    EXPECT_EQ(state.task->exporter, OFFICE_PC.exporter);
    // The time is passed on as Windows wrote it, in the PC's own format and calendar.
    EXPECT_EQ(state.next_run, "19/12/2569 3:15:00");

    // A query that succeeds without showing any task (Wine's schtasks).
    runner.answers = {{{"schtasks", "/Query"}, {true, 0, ""}}};
    EXPECT_FALSE(scheduler->state().on);

    // The one-word prefix answers every schtasks call. Unlike a failed query, a command that
    // cannot be started is told as a problem, since nothing is known about the task then.
    runner.answers = {{{"schtasks"}, {false, -1, ""}}};
    state = scheduler->state();
    EXPECT_FALSE(state.on);
    EXPECT_EQ(state.problem, "เรียกใช้ schtasks ไม่ได้");
}

TEST_F(WindowsTasks, TurningOffDeletesOnlyATaskThatIsThere) {
    // With no task to be found, turning off is done after the query: no delete is sent, and
    // nothing is thrown.
    runner.answers = {{{"schtasks", "/Query"}, {true, 1, "ERROR"}}};
    scheduler->turn_off();
    EXPECT_EQ(runner.calls, (std::vector<Arguments>{schtasks_query_xml(task)}));

    runner.calls.clear();
    runner.answers = {
        {{"schtasks", "/Query"},
         {true, 0, task_scheduler_xml({}, OFFICE_PC, "u", at(2026, 1, 1), at(2026, 1, 1))}},
        {{"schtasks", "/Delete"}, {true, 1, "ERROR: Access is denied."}}};
    // A task that exists but cannot be deleted must not pass for turned off, so the refusal is
    // thrown.
    EXPECT_THROW(scheduler->turn_off(), AutoExportError);
    EXPECT_EQ(runner.calls,
              (std::vector<Arguments>{schtasks_query_xml(task), schtasks_delete(task)}));
}

// The percent sign and the blank are both special in unit files: % starts a specifier there, and a
// blank separates arguments.
const AutoExportProgram LINUX_PC{"/home/somchai/Marendo 2%/marendo-export",
                                 "/home/somchai/Marendo 2%"};

TEST(SystemdTimer, UnitsRunTheExporterDailyAndCatchUpAfterTheComputerWasOff) {
    const AutoExportPlan plan{2, 5, {"โรงงาน", R"(a "b" $HOME\x)"}};
    // Each character is protected for systemd: % becomes %%, $ becomes $$, and quotes and
    // backslashes get a backslash. The arguments of ExecStart are quoted one by one, while
    // WorkingDirectory holds a single path and stays unquoted.
    EXPECT_EQ(systemd_service_unit(plan, LINUX_PC),
              "[Unit]\n"
              "Description=Marendo: ดึงข้อมูลอัตโนมัติ\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "WorkingDirectory=/home/somchai/Marendo 2%%\n"
              "ExecStart=\"/home/somchai/Marendo 2%%/marendo-export\" \"--since-last\" \"--quiet\" "
              "\"--terminal\" \"โรงงาน\" \"--terminal\" \"a \\\"b\\\" $$HOME\\\\x\"\n");
    const std::string timer = systemd_timer_unit(plan, at(2026, 12, 18, 10, 0));
    EXPECT_NE(timer.find("\nOnCalendar=*-*-* 02:05:00\n"), std::string::npos) << timer;
    // Persistent makes systemd start a run it missed while the computer was off, the counterpart
    // of StartWhenAvailable in the Windows task.
    EXPECT_NE(timer.find("\nPersistent=true\n"), std::string::npos) << timer;
    EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos) << timer;

    // Both units are needed: the service holds the exporter and the terminals, while the time of
    // day and the moment of registration are handed only to the timer.
    const auto read = read_systemd_units(systemd_service_unit(plan, LINUX_PC), timer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->plan, plan);
    EXPECT_EQ(read->exporter, LINUX_PC.exporter);
    EXPECT_EQ(read->registered, at(2026, 12, 18, 10, 0));
}

TEST(SystemdTimer, UnitFolderFollowsXdgConfigHomeWhenItIsAnAbsolutePath) {
    EXPECT_EQ(systemd_user_unit_dir("/home/a", ""), fs::path("/home/a/.config/systemd/user"));
    EXPECT_EQ(systemd_user_unit_dir("/home/a", "/etc/x"), fs::path("/etc/x/systemd/user"));
    // A relative value is ignored in favour of the folder under the home directory, as the XDG
    // rules ask.
    EXPECT_EQ(systemd_user_unit_dir("/home/a", "relative"),
              fs::path("/home/a/.config/systemd/user"));
}

TEST(SystemdTimer, SchedulerWritesTheUnitsEnablesTheTimerAndRemovesThemAgain) {
    TempDir units;
    RecordingRunner runner;
    // The folder lies two levels below the temporary one, so turning on has to make it before the
    // units can be written.
    auto scheduler = systemd_timer_scheduler(runner, LINUX_PC, units.path() / "systemd" / "user");
    const AutoExportPlan plan{2, 0, {"โรงงาน"}};
    scheduler->turn_on(plan, at(2026, 12, 18, 10, 0));
    const fs::path dir = units.path() / "systemd" / "user";
    EXPECT_EQ(read_bytes(dir / "marendo-export.service"), systemd_service_unit(plan, LINUX_PC));
    EXPECT_EQ(read_bytes(dir / "marendo-export.timer"),
              systemd_timer_unit(plan, at(2026, 12, 18, 10, 0)));
    // The reload comes first, so that systemd knows the new timer when it is asked to enable it.
    EXPECT_EQ(runner.calls,
              (std::vector<Arguments>{systemctl_daemon_reload(), systemctl_enable_timer()}));
    EXPECT_EQ(systemctl_enable_timer(),
              (Arguments{"systemctl", "--user", "enable", "--now", "marendo-export.timer"}));

    runner.calls.clear();
    // The answer holds just two properties and no plan, so the plan checked below has to come from
    // the unit files on disk.
    runner.answers = {
        {systemctl_show_timer(),
         {true, 0, "UnitFileState=enabled\nNextElapseUSecRealtime=Sat 2026-12-19 02:00:00 +07\n"}}};
    const AutoExportState state = scheduler->state();
    EXPECT_TRUE(state.on);
    EXPECT_EQ(state.next_run, "Sat 2026-12-19 02:00:00 +07");
    ASSERT_TRUE(state.task);
    EXPECT_EQ(state.task->plan, plan);

    runner.calls.clear();
    scheduler->turn_off();
    // The timer is disabled while systemd still knows it, and the reload comes last.
    EXPECT_EQ(runner.calls,
              (std::vector<Arguments>{systemctl_disable_timer(), systemctl_daemon_reload()}));
    EXPECT_FALSE(fs::exists(dir / "marendo-export.timer"));
    EXPECT_FALSE(fs::exists(dir / "marendo-export.service"));

    // An empty UnitFileState is how a timer that does not exist looks, although the command itself
    // succeeds, so the exit code alone does not decide.
    runner.answers = {
        {systemctl_show_timer(), {true, 0, "UnitFileState=\nNextElapseUSecRealtime=\n"}}};
    EXPECT_FALSE(scheduler->state().on);
    // When systemctl itself fails, its own words become the problem shown.
    runner.answers = {{systemctl_show_timer(), {true, 1, "Failed to connect to bus"}}};
    EXPECT_EQ(scheduler->state().problem, "Failed to connect to bus");
}

TEST(Crontab, LineQuotesEveryArgumentForTheShellCronStarts) {
    const AutoExportProgram program{"/opt/it's 100%/marendo-export", "/opt/it's 100%"};
    // Cron wants the minute first, hence 5 2 for 02:05. A single quote in the path closes the
    // quoted part, adds an escaped quote and opens it again. The percent sign gets a backslash
    // because cron would turn a bare one into a line break. The && keeps the exporter from
    // starting when the folder cannot be entered.
    EXPECT_EQ(crontab_line({2, 5, {"โรงงาน"}}, program),
              R"(5 2 * * * cd '/opt/it'\''s 100\%' && '/opt/it'\''s 100\%/marendo-export' )"
              R"('--since-last' '--quiet' '--terminal' 'โรงงาน')");
}

}  // namespace
}  // namespace marendo
