// Starts a window program, waits for its main window, lets the caller look at
// the screen, then closes the window as a user would and checks that the
// program ends cleanly. Used by scripts/test-windows-gui.sh under Wine on an X
// display.
//
//   window_check PROGRAM STATE_FOLDER
//
// Once the program's main window has been showing for a moment, its title and
// frame are written to STATE_FOLDER\shown; the window is closed (WM_CLOSE, as
// by its close button) when STATE_FOLDER\close appears. Exit status 0 when the
// window showed and the program then ended by itself with status 0 in time.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

void say(const std::string& line) {
    const std::string text = "window_check: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

struct Search {
    DWORD process_id = 0;
    HWND found = nullptr;
};

// The program's own visible top-level window with a title: its main window,
// not Qt's hidden helper windows.
BOOL CALLBACK visit(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    DWORD owner_process = 0;
    GetWindowThreadProcessId(window, &owner_process);
    if (owner_process != search->process_id || !IsWindowVisible(window) ||
        GetWindow(window, GW_OWNER) != nullptr || GetWindowTextLengthW(window) == 0)
        return TRUE;
    search->found = window;
    return FALSE;
}

std::wstring title_of(HWND window) {
    std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    title.resize(static_cast<std::size_t>(
        GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
    return title;
}

bool exited(HANDLE process, DWORD wait_ms, DWORD& status) {
    if (WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) return false;
    GetExitCodeProcess(process, &status);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: window_check PROGRAM STATE_FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path program = argv[1];
    const std::filesystem::path state = argv[2];

    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        program.parent_path().c_str(), &startup, &started)) {
        say("cannot start " + utf8(program.wstring()) + " (error " +
            std::to_string(GetLastError()) + ")");
        return 1;
    }
    CloseHandle(started.hThread);
    const HANDLE process = started.hProcess;
    DWORD status = 0;

    // Wine starts a program slowly the first time in a fresh prefix.
    Search search{started.dwProcessId, nullptr};
    const auto show_deadline = Clock::now() + std::chrono::seconds(90);
    while (search.found == nullptr) {
        if (exited(process, 200, status)) {
            say("the program ended with status " + std::to_string(status) +
                " before showing a window");
            return 1;
        }
        if (Clock::now() > show_deadline) {
            say("no window within 90 s");
            TerminateProcess(process, 99);
            return 1;
        }
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    }
    // Time to lay out and paint; the window must still be there after it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!IsWindow(search.found) || !IsWindowVisible(search.found)) {
        say("the window went away");
        TerminateProcess(process, 99);
        return 1;
    }
    RECT frame{};
    GetWindowRect(search.found, &frame);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const std::string shown =
        "title \"" + utf8(title_of(search.found)) + "\" frame " + std::to_string(frame.left) + "," +
        std::to_string(frame.top) + " " + std::to_string(frame.right - frame.left) + "x" +
        std::to_string(frame.bottom - frame.top) + " work area " +
        std::to_string(work.right - work.left) + "x" + std::to_string(work.bottom - work.top);
    say(shown);
    std::ofstream(state / "shown") << shown << "\n";

    const auto look_deadline = Clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(state / "close")) {
        if (exited(process, 100, status)) {
            say("the program ended by itself with status " + std::to_string(status));
            return 1;
        }
        if (Clock::now() > look_deadline) {
            say("nobody asked to close the window within 120 s");
            TerminateProcess(process, 99);
            return 1;
        }
    }

    // As the close button does.
    PostMessageW(search.found, WM_CLOSE, 0, 0);
    if (!exited(process, 30000, status)) {
        say("the program did not end within 30 s of its window being closed");
        TerminateProcess(process, 99);
        return 1;
    }
    say("closed; the program ended with status " + std::to_string(status));
    CloseHandle(process);
    return status == 0 ? 0 : 1;
}
