#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "marendo/base/json.hpp"
#include "marendo/base/records.hpp"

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
    // Waits in the simulator, on its counters, until `counter` is at least
    // (at_least) or at most (at_most) `bound`: "exchanges" (answered),
    // "started" (begun), "in_progress" (begun, not yet answered), "closed"
    // (counted connections the simulator has closed). Whether it got there
    // within 20 seconds.
    enum class Bound { at_least, at_most };
    bool wait_for(const std::string& counter, long long bound, Bound kind = Bound::at_least) const;
    // Until every request begun has been answered.
    bool wait_until_settled() const { return wait_for("in_progress", 0, Bound::at_most); }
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

// The terminal a test reads from `sim`, with the simulator's own account.
Device sim_device(const SimTerminal& sim, const std::string& name = "ทดสอบ",
                  const std::string& password = "demo12345");

}  // namespace marendo::testing
