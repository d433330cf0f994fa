// marendo-export: the download run of the window, for Windows Task Scheduler
// or cron. Reads the arguments, wires the console and the stop signals, and
// leaves everything else to the core (run_export).

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "marendo/base/config.hpp"
#include "marendo/core/export_run.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h uses its types.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

// Printed in full to stdout for --help and to stderr after a refused argument, and handed to
// run_export, so a change to an option or an exit status has to be made here too.
constexpr const char* USAGE =
    "ดึงข้อมูลจากเครื่องสแกนโดยไม่ต้องเปิดหน้าต่างโปรแกรม (ใช้ไฟล์ตั้งค่าเดียวกับ Marendo)\n"
    "\n"
    "marendo-export [--from ปปปป-ดด-วว --to ปปปป-ดด-วว | --days N | --since-last [--to "
    "ปปปป-ดด-วว]]\n"
    "               [--terminal ชื่อเครื่อง]... [--output โฟลเดอร์] [--config ไฟล์] [--quiet]\n"
    "marendo-export --history [--employee รหัสพนักงาน] [--from ปปปป-ดด-วว --to ปปปป-ดด-วว]\n"
    "               [--config ไฟล์]\n"
    "\n"
    "  --from, --to     ช่วงวันที่ (ทั้งวัน ตั้งแต่ 00:00:00 ถึง 23:59:59)\n"
    "  --days N         N วันย้อนหลังจนถึงวันนี้\n"
    "  --since-last     เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุดของแต่ละเครื่อง\n"
    "                   (ไม่ระบุช่วง: ช่วงเริ่มต้นเหมือนหน้าต่างโปรแกรม คือ last_days วันย้อนหลังถึงวันนี้)\n"
    "                   กับ --to: เฉพาะรายการใหม่ที่ลงเวลาไม่เกินสิ้นวันนั้น ที่เหลือรอครั้งถัดไป\n"
    "  --terminal ชื่อ   เฉพาะเครื่องนี้ (ใส่ได้หลายครั้ง; ไม่ระบุ: ทุกเครื่องที่เปิดใช้งาน)\n"
    "  --output โฟลเดอร์  เก็บไฟล์ที่โฟลเดอร์นี้ เฉพาะครั้งนี้\n"
    "  --config ไฟล์     ใช้ไฟล์ตั้งค่าอื่น (และ event_names.json ในโฟลเดอร์เดียวกัน)\n"
    "  --quiet          แสดงเฉพาะข้อผิดพลาด\n"
    "  --history        แสดงประวัติการดึงข้อมูลที่ผ่านมา (ไม่ดึงข้อมูลใหม่ ไม่ติดต่อเครื่อง)\n"
    "                   กับ --from/--to: เฉพาะการดึงข้อมูลในวันเหล่านั้น\n"
    "  --employee รหัส   กับ --history: รายการของพนักงานคนนี้ และไฟล์ที่แต่ละรายการถูกส่งไป\n"
    "  --help           แสดงข้อความนี้\n"
    "\n"
    "สถานะเมื่อจบ: 0 สำเร็จทั้งหมด, 1 มีเครื่องหรือไฟล์ที่ล้มเหลว, 2 อาร์กิวเมนต์หรือไฟล์ตั้งค่าไม่ถูกต้อง,\n"
    "3 ถูกสั่งหยุด (Ctrl+C)\n";

// Set by the stop handlers below and handed to run_export; nothing here sets it back to false.
std::atomic<bool> interrupted{false};
// A signal handler may only touch atomics that are lock-free: one built on a lock could deadlock
// when the signal interrupts the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free);

#ifdef _WIN32
// Windows calls this on a thread of its own. Returning TRUE for Ctrl+C or Ctrl+Break keeps the
// default handler from ending the process, so the run can stop in its own time.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            interrupted.store(true);
            return TRUE;
        default:
            return FALSE;
    }
}

// The arguments as UTF-8, from the wide command line, so Thai terminal names
// and folders survive whatever the console's code page is.
std::vector<std::string> utf8_arguments() {
    std::vector<std::string> result;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return result;
    // Element 0 is the program's name.
    for (int i = 1; i < count; ++i) {
        // The first call only asks for the size, which includes the terminating zero: one Thai
        // letter gives 4, so the string is made 3 bytes long. A result of 0 means the conversion
        // failed and leaves the text empty.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
        // Size 1 is an empty argument with nothing to convert; it is still added below, so an
        // option given "" keeps its value.
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        result.push_back(std::move(text));
    }
    // The array and its strings are one block, freed by a single call once they have been copied.
    LocalFree(wide);
    return result;
}
#else
// Does nothing but the store, because very little else is allowed inside a signal handler.
void on_signal(int) {
    interrupted.store(true);
}
#endif

bool stdout_is_console() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

// Returns the exit status so that main can report and leave in one statement.
int refuse(const std::string& message) {
    std::cerr << message << "\n\n" << USAGE;
    return marendo::EXPORT_BAD_ARGUMENTS;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The messages are UTF-8; under another code page the console would garble the Thai text.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    std::vector<std::string> arguments = utf8_arguments();
    (void)argc;
    (void)argv;
#else
    // Skips the program's name; with argc 0 there is none, and the range is empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The empty braces leave sa_flags at 0. Without SA_RESTART, a blocking system call interrupted
    // by a signal can return early instead of being restarted.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif

    marendo::ExportOptions options;
    CLI::App app("marendo-export", "marendo-export");
    // Removes CLI11's built-in help, whose flag would clash with the one added below and which
    // reports itself by throwing a ParseError.
    app.set_help_flag();
    // Unknown arguments are collected in remaining() instead of throwing, so --help still works
    // beside them and they can be refused together.
    app.allow_extras();
    bool help = false;
    // The number of days is text as well, so CLI11 converts nothing and the value is passed on as
    // typed.
    std::string from, to, days, output, config;
    app.add_flag("-h,--help", help);
    auto* from_option = app.add_option("--from", from)->expected(1);
    auto* to_option = app.add_option("--to", to)->expected(1);
    auto* days_option = app.add_option("--days", days)->expected(1);
    app.add_flag("--since-last", options.since_last);
    // Each --terminal takes exactly one value, so it cannot swallow the words after it, and
    // TakeAll lets it be repeated: "--terminal A --terminal B" gives two names.
    app.add_option("--terminal", options.terminals)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* output_option = app.add_option("--output", output)->expected(1);
    auto* config_option = app.add_option("--config", config)->expected(1);
    app.add_flag("--quiet", options.quiet);
    app.add_flag("--history", options.history);
    std::string employee;
    auto* employee_option = app.add_option("--employee", employee)->expected(1);

    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return refuse(std::string("อาร์กิวเมนต์ไม่ถูกต้อง: ") + error.what());
    }
    if (help) {
        std::cout << USAGE;
        return marendo::EXPORT_OK;
    }
    if (!app.remaining().empty()) {
        std::string extras;
        for (const std::string& extra : app.remaining())
            extras += (extras.empty() ? "" : " ") + extra;
        return refuse("ไม่รู้จักอาร์กิวเมนต์: " + extras);
    }
    // Tests whether the option was given, not whether its text is empty: --from "" is passed on,
    // while an absent --from leaves the field at its default.
    if (from_option->count() > 0) options.from = from;
    if (to_option->count() > 0) options.to = to;
    if (days_option->count() > 0) options.days = days;
    if (output_option->count() > 0) options.output = output;
    if (config_option->count() > 0) options.config = config;
    if (employee_option->count() > 0) options.employee = employee;

    // The usage follows a refused argument only: after a failure of the run
    // (settings, disk, lock) it would only hide the message.
    marendo::ExportConsole console{std::cout, std::cerr, stdout_is_console(), USAGE};
    return marendo::run_export(options, marendo::config_path(), console, interrupted);
}
