// Runs as they grow: N terminals read at once against the slowest read alone,
// pages of 30 and 1,000 behind a slow network against the time the network
// alone takes, and a run's peak resident memory as its events grow. Each
// counter "..._ratio" is the measure over its limit (1.0 meets it).
//
// The peak is the process's own: run one memory case per process, e.g.
//   bench_scale --benchmark_filter='BM_PeakMemory/events:1000000$'
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "marendo/base/config.hpp"
#include "marendo/core/download.hpp"
#include "marendo/http/http_digest.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace marendo;
using Clock = std::chrono::steady_clock;

const DateTime RUN_START{2026, 8, 1, 0, 0, 0, 0, std::nullopt};
const DateTime RUN_END{2026, 8, 7, 23, 59, 59, 0, std::nullopt};

// Peak and current resident memory of this process, in MiB (Linux).
double status_mib(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string(key).size())) / 1024.0;
    return 0;
}

Device sim_device(const testing::SimTerminal& sim, const std::string& name) {
    Device device;
    device.name = name;
    device.host = sim.host();
    device.port = sim.port();
    device.password = "demo12345";
    return device;
}

RunInputs run_over(std::vector<Device> devices, const std::filesystem::path& folder,
                   int page_size) {
    RunInputs inputs;
    inputs.start_at = RUN_START;
    inputs.end_at = RUN_END;
    inputs.folder = folder;
    inputs.page_size = page_size;
    inputs.timeout = 120;
    inputs.parallel_terminals = static_cast<int>(parallel_lanes(ALL_TERMINALS, devices.size()));
    inputs.devices = std::move(devices);
    inputs.event_names = std::make_shared<const EventNames>();
    return inputs;
}

std::vector<std::string> sim_args(int events, int delay_ms, int max_results = 30) {
    std::vector<std::string> args{
        "--events",      std::to_string(events),     "--first-day", "2026-08-01", "--days", "7",
        "--max-results", std::to_string(max_results)};
    if (delay_ms > 0) args.insert(args.end(), {"--fault", "delay-ms:" + std::to_string(delay_ms)});
    return args;
}

// The two halves of reading a search when nothing overlaps them: every page
// asked for and received one after another with nothing read, then every
// answer parsed with no network. A run that overlaps them at best takes the
// longer of the two.
struct Halves {
    double exchanges_s = 0;
    double parse_s = 0;
};

Halves halves_alone(const Device& device, int page) {
    DigestSession session(device.username, device.password, 120);
    const std::string url = device.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json";
    const std::string search_id = isapi::new_search_id();
    std::vector<std::string> answers;
    Halves halves;
    auto started = Clock::now();
    session.get(device.base_url() + "/ISAPI/System/time");
    for (std::int64_t position = 0;;) {
        answers.push_back(session.post_json(
            url, isapi::json_search_body(
                     isapi::search_condition(search_id, position, page, RUN_START, RUN_END))));
        const auto head = isapi::json_page_head(answers.back());
        if (!head || !head->more || head->count <= 0) break;
        position += head->count;
    }
    halves.exchanges_s = std::chrono::duration<double>(Clock::now() - started).count();
    started = Clock::now();
    for (const std::string& answer : answers) {
        EventPage parsed = isapi::parse_json_page(answer, device);
        benchmark::DoNotOptimize(parsed.records.data());
    }
    halves.parse_s = std::chrono::duration<double>(Clock::now() - started).count();
    return halves;
}

// One run on this thread: its seconds, or a negative number when a terminal
// failed or a file was not written whole.
double timed_run(RunInputs inputs) {
    auto channel = std::make_shared<RunChannel>();
    const auto started = Clock::now();
    DownloadRun(std::move(inputs), channel).run();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::optional<RunOutcome> done;
    while (auto message = channel->messages.try_take())
        if (auto* outcome = std::get_if<RunOutcome>(&*message)) done = std::move(*outcome);
    if (!done || done->terminals_failed() != 0 || done->files_written() == 0) return -1;
    for (const FileOutcome& file : done->files)
        if (file.state != FileState::whole) return -1;
    return seconds;
}

// N terminals of 3,000 events, pages of 30, every answer 100 ms late, read
// with the default setting (all at once), against one of them read alone.
// A simulated terminal serves up to 50 of the run's entries, each over a
// connection of its own.
void BM_TerminalsAtOnce(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr int PER_SIM = 50;
    std::vector<std::unique_ptr<testing::SimTerminal>> sims;
    for (int i = 0; i < (count + PER_SIM - 1) / PER_SIM; ++i)
        sims.push_back(std::make_unique<testing::SimTerminal>(sim_args(3000, 100)));
    std::vector<Device> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(sim_device(*sims[static_cast<std::size_t>(i / PER_SIM)],
                                     "Door " + std::to_string(i + 1)));
    testing::TempDir out;
    const double alone = timed_run(run_over({devices.front()}, out.path(), 30));
    double seconds = 0;
    for (auto _ : state) seconds = timed_run(run_over(devices, out.path(), 30));
    if (alone < 0 || seconds < 0) {
        state.SkipWithError("a terminal was not read whole");
        return;
    }
    state.counters["alone_s"] = alone;
    state.counters["run_s"] = seconds;
    state.counters["run_over_alone_ratio"] = seconds / alone;
}
BENCHMARK(BM_TerminalsAtOnce)
    ->ArgName("terminals")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One terminal of 20,000 events, every answer 20 ms late, pages of arg 0:
// the run's wall time against the network's alone (the run's exchanges ×
// 20 ms), and against the longer of its two halves measured alone (the same
// exchanges with nothing read; the same pages parsed with no network), the
// most overlapping them can win.
void BM_PagesBehindLatency(benchmark::State& state) {
    const int page = static_cast<int>(state.range(0));
    constexpr int EVENTS = 20000;
    constexpr double DELAY_S = 0.020;
    testing::SimTerminal sim(sim_args(EVENTS, 20, page));
    testing::TempDir out;
    const Device device = sim_device(sim, "Door");
    double seconds = 0;
    for (auto _ : state) seconds = timed_run(run_over({device}, out.path(), page));
    if (seconds < 0) {
        state.SkipWithError("the terminal was not read whole");
        return;
    }
    const int exchanges = sim.exchanges();
    const Halves halves = halves_alone(device, page);
    const double network = exchanges * DELAY_S;
    const double bound = std::max(halves.exchanges_s, halves.parse_s);
    state.counters["run_s"] = seconds;
    state.counters["exchanges"] = exchanges;
    state.counters["network_s"] = network;
    state.counters["run_over_network_ratio"] = seconds / network;
    state.counters["exchanges_alone_s"] = halves.exchanges_s;
    state.counters["parse_alone_s"] = halves.parse_s;
    state.counters["run_over_halves_ratio"] = seconds / bound;
}
BENCHMARK(BM_PagesBehindLatency)
    ->ArgName("page")
    ->Arg(30)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One terminal of arg 0 events, pages of 1,000, duplicates looked for: the
// process's peak resident memory against 64 MiB.
void BM_PeakMemory(benchmark::State& state) {
    const auto events = static_cast<int>(state.range(0));
    testing::SimTerminal sim(sim_args(events, 0, 1000));
    testing::TempDir out;
    const double before = status_mib("VmHWM:");
    double seconds = 0;
    for (auto _ : state) {
        RunInputs inputs = run_over({sim_device(sim, "Door")}, out.path(), 1000);
        inputs.format.remove_duplicate = true;
        seconds = timed_run(std::move(inputs));
    }
    if (seconds < 0) {
        state.SkipWithError("the terminal was not read whole");
        return;
    }
    const double peak = status_mib("VmHWM:");
    state.counters["events"] = events;
    state.counters["run_s"] = seconds;
    state.counters["peak_before_MiB"] = before;
    state.counters["peak_MiB"] = peak;
    state.counters["peak_over_64MiB_ratio"] = peak / 64.0;
}
BENCHMARK(BM_PeakMemory)
    ->ArgName("events")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(5000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
