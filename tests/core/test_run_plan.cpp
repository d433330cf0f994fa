// The checks and the preparation behind the run button: typed dates, selected
// terminals and folder become a plan, or the first warning in order.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/core/run_plan.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

Device terminal(std::string name, bool enabled = true) {
    Device device;
    device.name = std::move(name);
    // Measures device.name, because the parameter has already been moved from.
    device.host = "10.0.0." + std::to_string(device.name.size());
    device.enabled = enabled;
    return device;
}

// Rows in a request are positions in this list: 0 is A, 1 is the disabled BB and 2 is CCC.
// Changing the order breaks the expected selections below.
const std::vector<Device> THREE = {terminal("A"), terminal("BB", false), terminal("CCC")};

// Takes the dates as typed, unparsed. The since-last switch keeps its default, and the test that
// needs it sets it afterwards.
RunRequest request(std::string start, std::string end, std::vector<int> rows,
                   std::string folder = "/tmp/out") {
    return RunRequest{std::move(start), std::move(end), std::move(rows), std::move(folder)};
}

// Without a time this is midnight, the moment a plan's first day begins; an end day is written out
// as 23, 59, 59.
DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    DateTime moment;
    moment.year = year;
    moment.month = month;
    moment.day = day;
    moment.hour = hour;
    moment.minute = minute;
    moment.second = second;
    return moment;
}

// Keeps the order, so one comparison checks both which terminals were chosen and how they are
// sorted.
std::vector<std::string> names(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const Device& device : devices) out.push_back(device.name);
    return out;
}

TEST(PlanRun, RefusesWithTheFirstFailingCheckInOrder) {
    struct Case {
        const char* what;
        RunRequest in;
        std::string_view warning;
    };
    // Rows with several faults fix the order of the checks: date format, then date order, then
    // terminals, then folder. "end before start" also lacks terminals and a folder, yet only the
    // date order is reported. A well-formed date that does not exist gets its own text, written
    // day first: 2026-02-30 is told as 30/02/2026.
    const std::vector<Case> cases = {
        {"year first with slashes", request("2026/08/05", "2026-08-05", {0}), WARN_DATE_FORMAT},
        {"two-digit year", request("2026-08-05", "26-08-05", {0}), WARN_DATE_FORMAT},
        {"30 February", request("2026-02-30", "2026-03-01", {0}), "ไม่มีวันที่ 30/02/2026"},
        {"31 November in the end date", request("2026-11-01", "31/11/2026", {0}),
         "ไม่มีวันที่ 31/11/2026"},
        // Every field wrong: the dates speak first.
        {"empty start, nothing else", request("", "2026-03-01", {}, ""), WARN_DATE_FORMAT},
        {"end before start", request("2026-08-05", "04/08/2026", {}, ""), WARN_DATE_ORDER},
        {"nothing selected", request("2026-08-05", "2026-08-05", {}, ""), WARN_NO_DEVICE},
        {"only rows outside the list", request("2026-08-05", "2026-08-05", {3, -1}),
         WARN_NO_DEVICE},
        {"no folder", request("2026-08-05", "2026-08-05", {1}, ""), WARN_NO_FOLDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunCheck check = plan_run(c.in, THREE);
        // A refusal never comes with a plan, so a caller can go by the plan alone.
        EXPECT_FALSE(check.plan.has_value());
        EXPECT_EQ(check.warning, c.warning);
    }
}

TEST(PlanRun, DatesInThreeFormsWithBlanksSpanWholeDays) {
    struct Case {
        std::string start, end;
        DateTime start_at, end_at;
    };
    // Year first takes hyphens; day first takes slashes or hyphens. So 5/9/2026 is 5 September,
    // not 9 May. Blanks and tabs around a date are dropped, and one-digit days and months are
    // accepted.
    const std::vector<Case> cases = {
        {"2026-08-05", "2026-08-05", at(2026, 8, 5), at(2026, 8, 5, 23, 59, 59)},
        {"05/08/2026", "06-08-2026", at(2026, 8, 5), at(2026, 8, 6, 23, 59, 59)},
        {"  2026-8-5 ", "\t5/9/2026", at(2026, 8, 5), at(2026, 9, 5, 23, 59, 59)},
        {"31-12-2025", "2026-01-01", at(2025, 12, 31), at(2026, 1, 1, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + " .. " + c.end);
        const RunCheck check = plan_run(request(c.start, c.end, {0}), THREE);
        // Stops the test here, since the lines below read through the optional, which must not be
        // empty.
        ASSERT_TRUE(check.plan.has_value()) << check.warning;
        EXPECT_TRUE(check.warning.empty());
        EXPECT_EQ(check.plan->start_at, c.start_at);
        EXPECT_EQ(check.plan->end_at, c.end_at);
        // Wall-clock times without an offset.
        EXPECT_FALSE(check.plan->start_at.utc_offset_seconds.has_value());
        EXPECT_FALSE(check.plan->end_at.utc_offset_seconds.has_value());
    }
}

TEST(PlanRun, SelectedTerminalsInListOrderDisabledOnesIncluded) {
    struct Case {
        std::vector<int> rows;
        std::vector<std::string> chosen;
    };
    // The order in which rows were selected does not count: {2, 0} comes back as A, CCC.
    const std::vector<Case> cases = {
        {{2, 0}, {"A", "CCC"}},
        {{1}, {"BB"}},  // marked disabled, still read
        {{2, 1, 0}, {"A", "BB", "CCC"}},
        {{0, 7, 2}, {"A", "CCC"}},  // a row the list no longer has is passed over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.rows));
        const RunCheck check = plan_run(request("2026-08-05", "2026-08-06", c.rows), THREE);
        ASSERT_TRUE(check.plan.has_value()) << check.warning;
        EXPECT_EQ(names(check.plan->devices), c.chosen);
    }
    // Copies: the plan keeps every value of the record.
    const RunCheck check = plan_run(request("2026-08-05", "2026-08-06", {1}), THREE);
    ASSERT_TRUE(check.plan.has_value());
    // Comparing the dictionaries covers the host and the enabled flag too, not just the name. Row
    // 1 is the disabled terminal, which must stay marked as such in the plan.
    EXPECT_EQ(check.plan->devices.front().to_dict(), THREE[1].to_dict());
}

TEST(PlanRun, FolderAsGivenAndAsPath) {
    // Thai letters and a blank show whether the text survives the way into a path and back without
    // being changed.
    const std::string folder = "/tmp/ผลลัพธ์ ไฟล์/ส่งออก";
    const RunCheck check = plan_run(request("2026-08-05", "2026-08-05", {0}, folder), THREE);
    ASSERT_TRUE(check.plan.has_value()) << check.warning;
    EXPECT_EQ(check.plan->folder_text, folder);
    EXPECT_EQ(check.plan->folder, path_from_utf8(folder));
    EXPECT_EQ(path_to_utf8(check.plan->folder / "a.txt"), folder + "/a.txt");
}

// An empty result means the folder is ready; otherwise the problem carries a message and tells
// whether the folder itself could be made.
TEST(PrepareFolder, MakesTheFolderAndRefusesOneThatTakesNoFiles) {
    testing::TempDir dir;
    RunPlan plan;
    // Two levels below the temporary folder, so the missing parent has to be made as well.
    plan.folder = dir.path() / "a" / "b";
    plan.folder_text = plan.folder.string();
    EXPECT_FALSE(prepare_folder(plan).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(plan.folder));
    EXPECT_TRUE(std::filesystem::is_empty(plan.folder));  // the trial file is gone

    // Here the folder exists but takes no files, so it is the trial write that fails and created
    // is true. The blocked case below fails a step earlier.
    plan.folder = testing::unwritable_folder(dir);
    plan.folder_text = plan.folder.string();
    const auto problem = prepare_folder(plan);
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->created);
    const std::string start = "เขียนไฟล์ลงโฟลเดอร์นี้ไม่ได้: " + plan.folder_text + "\n";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // "begins with" test.
    EXPECT_EQ(problem->message.rfind(start, 0), 0u) << problem->message;
    EXPECT_GT(problem->message.size(), start.size());  // the system's reason follows

    // A regular file stands where a parent folder is needed, so the folder cannot be made. The
    // unnamed stream closes at the end of this statement, before the check runs.
    std::ofstream(dir.path() / "file") << "x";
    plan.folder = dir.path() / "file" / "sub";
    const auto blocked = prepare_folder(plan);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_FALSE(blocked->created);
    EXPECT_EQ(blocked->message.rfind("สร้างโฟลเดอร์ไม่ได้: ", 0), 0u) << blocked->message;
}

TEST(PlanRun, SinceLastEndsAtADayAlreadyOverOrElseAtNow) {
    // A fixed moment is handed in wherever "now" matters, so the result does not depend on the day
    // the test runs.
    const DateTime today = at(2027, 1, 5, 14, 30);
    struct Case {
        const char* end_date;
        std::optional<DateTime> end;
        std::string warning;
    };
    // An end is kept only when that day is over: 4 January is before today and ends at 23:59:59,
    // while today, a later day or an empty field leaves the end open. The Buddhist year 2569 is
    // 2569 - 543 = 2026.
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"  ", std::nullopt, ""},
        {"2027-01-05", std::nullopt, ""},  // today: up to now
        {"2027-01-09", std::nullopt, ""},
        {"2027-01-04", at(2027, 1, 4, 23, 59, 59), ""},
        {"31/12/2026", at(2026, 12, 31, 23, 59, 59), ""},
        {"31/12/2569", at(2026, 12, 31, 23, 59, 59), ""},  // Buddhist era
        {"2026-12-32", std::nullopt, "ไม่มีวันที่ 32/12/2026"},
        {"Dec 31", std::nullopt, std::string(WARN_DATE_FORMAT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end_date);
        // The start text is no date at all, yet no warning is expected for it: a since-last run
        // does not look at the typed start.
        RunRequest since = request("ignored", c.end_date, {0});
        since.since_last = true;
        const RunCheck check = plan_run(since, THREE, today);
        EXPECT_EQ(check.warning, c.warning);
        // Rows that expect a warning end here, before the plan is read.
        if (!c.warning.empty()) continue;
        ASSERT_TRUE(check.plan.has_value());
        EXPECT_TRUE(check.plan->since_last);
        EXPECT_EQ(check.plan->since_last_end, c.end);

        // The worker's inputs end there too: the search and the merged
        // file's name.
        AppConfig config;
        config.devices = THREE;
        const RunInputs inputs = run_inputs(*check.plan, config, nullptr, today);
        EXPECT_EQ(inputs.since_last_end, c.end);
        // An open end is closed with the moment passed in, so the search stops at today's 14:30
        // while since_last_end itself stays empty.
        EXPECT_EQ(inputs.end_at, c.end.value_or(today));
        // A retry of it keeps its end.
        EXPECT_EQ(retry_inputs(inputs, {0}, config, today).since_last_end, c.end);
    }
}

// The rows are given as {2, 0} and come out in list order, as the plan already sorted them.
TEST(RunInputs, CopiesThePlanAndTheSettingsAsTheyStandNow) {
    const RunCheck check = plan_run(request("2026-08-04", "06/08/2026", {2, 0}), THREE);
    ASSERT_TRUE(check.plan.has_value());
    AppConfig config;
    config.devices = THREE;
    config.format.line_template = "{id}";
    config.format.merge_devices = true;
    config.timeout = 3;
    config.page_size = 7;
    // The names are held through a shared pointer, and the check below compares pointers: the
    // inputs must share this very table, not a copy of it.
    const auto event_names = std::make_shared<const EventNames>(EventNames{{"5-75", "หน้า"}});

    // No moment is passed, because this plan has both of its dates fixed.
    const RunInputs inputs = run_inputs(*check.plan, config, event_names);
    EXPECT_EQ(names(inputs.devices), (std::vector<std::string>{"A", "CCC"}));
    EXPECT_EQ(inputs.start_at, at(2026, 8, 4));
    EXPECT_EQ(inputs.end_at, at(2026, 8, 6, 23, 59, 59));
    EXPECT_EQ(inputs.folder, check.plan->folder);
    EXPECT_EQ(inputs.format.to_dict(), config.format.to_dict());
    EXPECT_EQ(inputs.timeout, 3);
    EXPECT_EQ(inputs.page_size, 7);
    EXPECT_EQ(inputs.parallel_terminals, 2);  // the default all: both terminals
    EXPECT_EQ(inputs.event_names, event_names);

    // Later edits to the settings do not reach inputs already taken.
    config.format.line_template = "{name}";
    EXPECT_EQ(inputs.format.line_template, "{id}");
}

}  // namespace
}  // namespace marendo
