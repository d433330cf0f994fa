// The nightly task through the system's own schtasks.exe: registered from the
// definition file the core writes, read back where the system shows it, and
// removed. Wine's Task Scheduler keeps part of a definition and answers no
// query, so under Wine that part is read from where Wine stores it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/core/schedule.hpp"
#include "windows_support.hpp"

namespace marendo::windows_checks {

namespace {

// Starts the program with the core's own quoting of the argument vector, as
// QProcess does for the window, and collects what it prints. The output goes
// to a file rather than a pipe: a service the program starts on demand may
// inherit the pipe and keep it open long after the program has ended.
class CreateProcessRunner final : public CommandRunner {
public:
    explicit CreateProcessRunner(std::wstring output) : output_(std::move(output)) {}

    CommandResult run(const std::vector<std::string>& arguments) override {
        CommandResult result;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // A file of its own for each call, shared: a service started on
        // demand may hold the last one still.
        const std::wstring file = output_ + std::to_wstring(++calls_) + L".txt";
        const HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return result;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = out;
        std::wstring line = widen(windows_command_line(arguments));
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
        CloseHandle(out);
        if (!started) return result;
        result.started = true;
        if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            result.exit_code = static_cast<int>(code);
        } else {
            TerminateProcess(process.hProcess, 99);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        result.output = read_file(file).value_or("");
        return result;
    }

private:
    std::wstring output_;
    int calls_ = 0;
};

std::string environment(const wchar_t* name) {
    std::wstring value(32767, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return narrow(value);
}

}  // namespace

TEST(NightlyTask, SchtasksRegistersTheDefinitionAndRemovesIt) {
    TempFolder scratch(L"งานกลางคืน");
    const AutoExportProgram program{R"(C:\Marendo ทดสอบ\marendo-export.exe)",
                                    R"(C:\Marendo ทดสอบ)"};
    const std::string user = environment(L"USERNAME");
    const std::string domain = environment(L"USERDOMAIN");
    ASSERT_FALSE(user.empty());
    TempFolder outputs(L"output");
    CreateProcessRunner runner(outputs / L"schtasks-");
    auto scheduler =
        windows_task_scheduler(runner, program, domain.empty() ? user : domain + "\\" + user,
                               std::filesystem::path(scratch.path()));
    const AutoExportPlan plan{2, 30, {"โรงงาน", "ประตู หน้า"}};
    DateTime now;
    now.year = 2026;
    now.month = 12;
    now.day = 18;
    now.hour = 10;
    ASSERT_NO_THROW(scheduler->turn_on(plan, now));
    EXPECT_TRUE(names_in(scratch.path()).empty()) << "the definition file is left behind";

    const std::string task = scheduled_task_name(user);
    const AutoExportState state = scheduler->state();
    if (state.task) {
        // Windows shows the definition it keeps.
        EXPECT_TRUE(state.on);
        EXPECT_EQ(state.task->plan, plan);
        EXPECT_EQ(state.task->exporter, program.exporter);
        EXPECT_FALSE(state.next_run.empty());
    } else {
        // Wine answers no query, and keeps only the part of a definition it
        // understands (its registration date and settings, not yet its
        // calendar trigger or its program): that part shows it read ours.
        const std::optional<std::string> kept =
            read_file(system_folder() + L"\\Tasks\\" + widen(task));
        ASSERT_TRUE(kept.has_value()) << "no task " << task;
        EXPECT_NE(kept->find("<Date>2026-12-18T10:00:00</Date>"), std::string::npos) << *kept;
        EXPECT_NE(kept->find("<StartWhenAvailable>true</StartWhenAvailable>"), std::string::npos)
            << *kept;
    }

    // Removing: through the scheduler where the system shows the task, with
    // schtasks' own vector otherwise.
    if (state.task) {
        ASSERT_NO_THROW(scheduler->turn_off());
    } else {
        const CommandResult removed = runner.run(schtasks_delete(task));
        EXPECT_EQ(removed.exit_code, 0) << removed.output;
        EXPECT_FALSE(read_file(system_folder() + L"\\Tasks\\" + widen(task)).has_value());
    }
    EXPECT_FALSE(scheduler->state().on);
}

}  // namespace marendo::windows_checks
