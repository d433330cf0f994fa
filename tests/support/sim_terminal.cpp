/*
 * Starts a simulated terminal as a separate program and steers it over HTTP on the loopback
 * address. The constructor asks for port 0 and learns the real port from the program, through a
 * file under Wine and through its standard output elsewhere; it returns only once port_ is known,
 * or throws. From then on the other methods build their URLs from port_ and tls_ and go through
 * sim_request, which throws on any failure. The destructor stops the program, by its quit endpoint
 * under Wine and by signals elsewhere.
 */
#include "support/sim_terminal.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#ifdef _WIN32
#include <fstream>

#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace marendo::testing {

namespace {

constexpr int kStartTimeoutMs = 20000;

// curl takes a return value other than size * n as a write error and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One plain request to the simulator's own endpoints (not counted by it).
std::string sim_request(const std::string& url, bool post) {
    // The static makes the global initialisation run once, even when several threads send their
    // first request together.
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)curl_ready;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("SimTerminal: curl_easy_init failed");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The star bypasses any proxy named in the environment, which could not reach this machine's
    // loopback address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // Longer than the 20000 ms wait_for puts in its query, so curl does not give up before that
    // time is over.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Without an empty body set here, curl would read the POST data through its read callback,
        // by default from standard input.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle is released before either check below can throw; rc, status and body no longer
    // need it.
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        throw std::runtime_error("SimTerminal: " + url + ": " + curl_easy_strerror(rc));
    if (status != 200)
        throw std::runtime_error("SimTerminal: " + url + " answered " + std::to_string(status));
    return body;
}

}  // namespace

#ifdef _WIN32

// Under Wine the simulator stays a program of the build machine: Wine starts
// it as such, without a handle to wait on or pipes to its output. It reports
// its port in a file and is stopped through its quit endpoint.

namespace {

// The build machine's name of a Windows path, through Wine's own conversion.
std::string unix_path(const std::filesystem::path& path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    // Looked up at run time because only Wine's kernel32 exports this function; on Windows itself
    // the pointer is null and the next line throws.
    static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) throw std::runtime_error("SimTerminal: the simulated terminal needs Wine");
    char* name = convert(std::filesystem::absolute(path).wstring().c_str());
    if (!name) throw std::runtime_error("SimTerminal: no Unix name for " + path.string());
    std::string result(name);
    // Wine allocates the name on the process heap, so it is copied first and then freed there.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// "C:\x" and "C:/x" match; "--port" does not, nor does "C:", which is too short for text[2] to be
// read.
bool is_windows_path(const std::string& text) {
    return text.size() > 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
           (text[2] == '\\' || text[2] == '/');
}

// One argument of a Windows command line, quoted as the C runtime splits it.
std::wstring quoted(const std::string& text) {
    // The first call only measures, the second converts. Empty text measures 0 and ends up as a
    // pair of quotes, so it still counts as an argument.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return quoted_windows_argument(wide);
}

}  // namespace

std::wstring quoted_windows_argument(const std::wstring& text) {
    std::wstring out = L"\"";
    // Length of the current run of backslashes. They are special only before a quote: a\"b has a
    // run of 1, so two more are added and the result holds a\\\"b, which splits back into the
    // original.
    std::size_t backslashes = 0;
    for (const wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            if (c == L'"') out.append(backslashes + 1, L'\\');
            backslashes = 0;
        }
        out.push_back(c);
    }
    out.append(backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

SimTerminal::SimTerminal(std::vector<std::string> args) {
    tls_ = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
    port_dir_ = std::make_unique<TempDir>();
    const std::filesystem::path port_file = port_dir_->path() / "port";
    std::vector<std::string> argv_text{sim_executable().string(), "--port", "0", "--port-file",
                                       unix_path(port_file)};
    // Files handed to the simulator (events, certificates) by their Unix names.
    for (const auto& a : args) argv_text.push_back(is_windows_path(a) ? unix_path(a) : a);
    // CreateProcessW may write into its command line, so this has to be a modifiable string.
    std::wstring command;
    for (const auto& a : argv_text) command += (command.empty() ? L"" : L" ") + quoted(a);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        throw std::runtime_error("SimTerminal: cannot start " + argv_text[0]);
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(port_file);
        int port = 0;
        // A file that is missing or still empty fails the extraction, and the loop tries again
        // after 20 ms.
        if (in >> port && port > 0 && port <= 65535) {
            port_ = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string cmd;
    for (const auto& a : argv_text) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("SimTerminal: the simulator did not report its port (" + cmd + ")");
}

// The loop normally ends by exception: the first stats request that fails shows that the simulator
// is gone. Otherwise it gives up after 200 rounds, at least 5 seconds of sleeping. Catching the
// exception here also keeps it from leaving the destructor.
SimTerminal::~SimTerminal() {
    try {
        sim_request(base_url() + "/__sim/quit", true);
        // Gone once its port refuses connections.
        for (int i = 0; i < 200; ++i) {
            sim_request(base_url() + "/__sim/stats", false);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    } catch (const std::exception&) {
        // gone
    }
}

#else

namespace {

// SIGTERM, then a bounded wait; SIGKILL if it does not end.
void stop_process(int& pid) {
    // kill with 0 or -1 would signal a whole process group or every process it may reach. Setting
    // pid to -1 at the end makes a second call do nothing.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    wait_for_exit(pid, std::chrono::seconds(10));
    pid = -1;
}

}  // namespace

SimTerminal::SimTerminal(std::vector<std::string> args) {
    tls_ = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
    const std::string exe = sim_executable().string();
    std::vector<std::string> argv_text{exe, "--port", "0"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_text, which must not change before execv. The
    // array is built before the fork, so the child has nothing to allocate.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the pipe out of other programs this process starts. The child's dup2 copy on
    // standard output does not carry the flag, so the simulator can still write to it.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("SimTerminal: pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("SimTerminal: fork failed");
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(exe.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    ::close(out[1]);
    pid_ = pid;

    // the first line of its output is the port it listens on
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // Set on end of file or a read error. End of file can arrive because the parent has closed its
    // own copy of the write end.
    bool ended = false;
    while (line.find('\n') == std::string::npos && !ended) {
        // Worked out anew each round, so interrupted polls and partial lines do not extend the 20
        // seconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
        } else {
            line.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    try {
        const auto nl = line.find('\n');
        if (nl == std::string::npos) throw std::invalid_argument("no line");
        std::size_t used = 0;
        port_ = std::stoi(line.substr(0, nl), &used);
        // stoi stops at the first odd character: for "8080x" used is 4 but nl is 5, so the line is
        // refused. Its own exceptions, for empty or oversized numbers, land in the same handler.
        if (used != nl || port_ <= 0 || port_ > 65535) throw std::invalid_argument("not a port");
    } catch (const std::exception&) {
        std::string cmd;
        for (const auto& a : argv_text) cmd += (cmd.empty() ? "" : " ") + a;
        // A constructor that throws gets no destructor call, so the child has to be stopped and
        // reaped here.
        stop_process(pid_);
        throw std::runtime_error("SimTerminal: the simulator did not report its port (" + cmd +
                                 ")");
    }
}

SimTerminal::~SimTerminal() {
    stop_process(pid_);
}

#endif

std::string SimTerminal::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Json SimTerminal::stats() const {
    return Json::parse(sim_request(base_url() + "/__sim/stats", false));
}

int SimTerminal::exchanges() const {
    return stats().at("exchanges").get<int>();
}

// For "exchanges", 3 and at_least the query is counter=exchanges&at_least=3&timeout_ms=20000. The
// counter name goes in unescaped, so it must hold only characters a URL query allows. A false
// result comes from the answer's "reached"; a failed request throws instead.
bool SimTerminal::wait_for(const std::string& counter, long long bound, Bound kind) const {
    const std::string query = "/__sim/wait?counter=" + counter +
                              (kind == Bound::at_least ? "&at_least=" : "&at_most=") +
                              std::to_string(bound) + "&timeout_ms=20000";
    return Json::parse(sim_request(base_url() + query, false)).at("reached").get<bool>();
}

// Members not set here keep the defaults of Device.
Device sim_device(const SimTerminal& sim, const std::string& name, const std::string& password) {
    Device device;
    device.name = name;
    device.host = sim.host();
    device.port = sim.port();
    device.password = password;
    return device;
}

void SimTerminal::reset_stats() const {
    sim_request(base_url() + "/__sim/reset", true);
}

void SimTerminal::reload_events() const {
    sim_request(base_url() + "/__sim/reload", true);
}

void SimTerminal::set_clock_offset(long long seconds) const {
    sim_request(base_url() + "/__sim/clock?offset=" + std::to_string(seconds), true);
}

void SimTerminal::set_serial(const std::string& serial) const {
    // The serial travels as a query value: only the characters a serial
    // number holds need no escaping, so anything else is refused here.
    for (const char c : serial)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            throw std::invalid_argument("set_serial: letters, digits, '-', '_' and '.' only");
    sim_request(base_url() + "/__sim/serial?value=" + serial, true);
}

// Without a value for at, the parameter is left out altogether; with 1 and keep false the query
// ends in keep=0&at=1.
void SimTerminal::restart_counter(std::optional<long long> at, bool keep) const {
    std::string query = "/__sim/counter-restart?keep=" + std::string(keep ? "1" : "0");
    if (at) query += "&at=" + std::to_string(*at);
    sim_request(base_url() + query, true);
}

}  // namespace marendo::testing
