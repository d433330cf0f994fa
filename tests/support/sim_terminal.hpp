#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "marendo/base/json.hpp"

namespace marendo::testing {

class TempDir;

#ifdef _WIN32
// One argument of a Windows command line, quoted as the C runtime splits it.
std::wstring quoted_windows_argument(const std::wstring& text);
#endif

// Starts the simulated terminal (tools/isapi-sim) on 127.0.0.1 with a free
// port (it is started with "--port 0" plus `args` and prints the port as its
// first line) and stops it with SIGTERM when the object goes. Under Wine it
// reports its port in a file and is stopped through its quit endpoint.
class SimTerminal final {
public:
    explicit SimTerminal(std::vector<std::string> args = {});
    ~SimTerminal();
    SimTerminal(const SimTerminal&) = delete;
    SimTerminal& operator=(const SimTerminal&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    std::string base_url() const;  // "http://127.0.0.1:<port>" (https with --tls-cert)

    // The simulator's counters, from its stats endpoint (GET /__sim/stats, not
    // itself counted): {"exchanges": n, "requests": [{"method", "target",
    // "authorization", "status"}, ...]} since the start or the last reset.
    Json stats() const;
    int exchanges() const;
    void reset_stats() const;
    // New events arrive: the simulator reads its events file again (POST
    // /__sim/reload); the port and the account stay.
    void reload_events() const;
    // The terminal's clock is set `seconds` ahead of the real one (behind
    // when negative): a correction, as GET /ISAPI/System/time shows it.
    void set_clock_offset(long long seconds) const;
    // Another unit answers from now on: deviceInfo gives `serial` (POST
    // /__sim/serial).
    void set_serial(const std::string& serial) const;
    // The terminal's event counter starts again after `at` (seconds since
    // 1970; the real now when not given): the events held until then are
    // cleared unless `keep`, those after it are numbered from 1.
    void restart_counter(std::optional<long long> at = std::nullopt, bool keep = false) const;

private:
    int pid_ = -1;
    std::unique_ptr<TempDir> port_dir_;  // Windows: where the port is reported
    int port_ = 0;
    bool tls_ = false;
};

}  // namespace marendo::testing
