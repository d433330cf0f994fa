// Several terminals read at once: the wall time of a run against the slowest
// terminal read alone, the memory of a merged run of eight terminals, and the
// TLS handshakes of a long HTTPS search.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "marendo/core/download.hpp"
#include "marendo/core/hikvision.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace marendo;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

using testing::sim_device;

RunInputs run_over(std::vector<Device> devices, const std::filesystem::path& folder, int parallel,
                   bool merge) {
    const DateTime today = now_local();
    RunInputs inputs;
    inputs.devices = std::move(devices);
    inputs.start_at = add_days(today, -30);
    inputs.end_at = add_days(today, 1);
    inputs.end_at.hour = 23;
    inputs.end_at.minute = 59;
    inputs.end_at.second = 59;
    inputs.folder = folder;
    inputs.format.merge_devices = merge;
    inputs.parallel_terminals = parallel;
    inputs.event_names = std::make_shared<const EventNames>();
    return inputs;
}

// One run on this thread; the seconds it took, or a negative number when a
// terminal failed or no file was written.
double timed_run(RunInputs inputs) {
    auto channel = std::make_shared<RunChannel>();
    const auto started = Clock::now();
    DownloadRun run(std::move(inputs), channel);
    run.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    RunOutcome done;
    while (auto message = channel->messages.try_take())
        if (auto* outcome = std::get_if<RunOutcome>(&*message)) done = std::move(*outcome);
    if (done.terminals_failed() != 0 || done.files_written() == 0) return -1;
    return seconds;
}

// Four terminals of 3,000 events, 100 pages each, every answer 100 ms late:
// arg 0 is parallel_terminals for the run of all four. The counters say how
// long the slowest took alone and the run's wall time as a multiple of it.
void BM_FourSlowTerminals(benchmark::State& state) {
    const int parallel = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<testing::SimTerminal>> sims;
    std::vector<Device> devices;
    for (int i = 0; i < 4; ++i) {
        sims.push_back(std::make_unique<testing::SimTerminal>(std::vector<std::string>{
            "--events", "3000", "--seed", std::to_string(i + 1), "--fault", "delay-ms:100"}));
        devices.push_back(sim_device(*sims.back(), "Door " + std::to_string(i + 1)));
    }
    testing::TempDir out;

    double slowest_alone = 0;
    for (const Device& device : devices) {
        const double alone = timed_run(run_over({device}, out.path(), 1, false));
        if (alone < 0) {
            state.SkipWithError("a terminal could not be read alone");
            return;
        }
        slowest_alone = std::max(slowest_alone, alone);
    }
    double run_seconds = 0;
    for (auto _ : state) {
        run_seconds = timed_run(run_over(devices, out.path(), parallel, false));
        if (run_seconds < 0) {
            state.SkipWithError("the run of all four failed");
            return;
        }
    }
    int exchanges = 0;
    for (const auto& sim : sims) exchanges += sim->exchanges();
    state.counters["slowest_alone_s"] = slowest_alone;
    state.counters["run_s"] = run_seconds;
    state.counters["run_over_slowest"] = run_seconds / slowest_alone;
    state.counters["exchanges"] = exchanges;
}
BENCHMARK(BM_FourSlowTerminals)
    ->ArgName("parallel")
    ->Arg(4)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Eight terminals of 25,000 events into one merged file, arg 1 at a time:
// the process's peak memory per event held for the file. The peak is the
// process's own, so run one case per process (--benchmark_filter).
void BM_EightTerminalsMerged(benchmark::State& state) {
    const int per_terminal = static_cast<int>(state.range(0));
    const int parallel = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<testing::SimTerminal>> sims;
    std::vector<Device> devices;
    for (int i = 0; i < 8; ++i) {
        sims.push_back(std::make_unique<testing::SimTerminal>(std::vector<std::string>{
            "--events", std::to_string(per_terminal), "--seed", std::to_string(i + 1)}));
        devices.push_back(sim_device(*sims.back(), "Door " + std::to_string(i + 1)));
    }
    testing::TempDir out;
    const double rss_before = peak_rss_mib();
    for (auto _ : state) {
        if (timed_run(run_over(devices, out.path(), parallel, true)) < 0) {
            state.SkipWithError("the merged file was not written");
            return;
        }
    }
    const double events = 8.0 * per_terminal;
    const double peak = peak_rss_mib();
    state.counters["events"] = events;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["peak_KiB_per_event"] = peak * 1024.0 / events;
}
BENCHMARK(BM_EightTerminalsMerged)
    ->ArgNames({"events", "parallel"})
    ->Args({25000, 4})
    ->Args({25000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One search of 100 pages over HTTPS: full TLS handshakes and resumed ones.
void BM_HttpsSearch100Pages(benchmark::State& state) {
    const auto certs = testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    testing::SimTerminal sim({"--events", "3000", "--tls-cert", (certs / "cert.pem").string(),
                              "--tls-key", (certs / "key.pem").string()});
    Device device = sim_device(sim, "Door");
    device.use_https = true;
    const DateTime today = now_local();
    DateTime end = add_days(today, 1);
    end.hour = 23;
    std::size_t records = 0;
    for (auto _ : state) {
        sim.reset_stats();
        HikvisionClient client(device);
        client.session._ssl_context.verify_peer = false;  // the test certificate is self-signed
        client.session._ssl_context.verify_host = false;
        records = client.fetch_events(add_days(today, -30), end, 30).size();
    }
    const Json stats = sim.stats();
    state.counters["records"] = static_cast<double>(records);
    state.counters["exchanges"] = stats.at("exchanges").get<double>();
    state.counters["tls_full"] = stats.at("tls").at("full").get<double>();
    state.counters["tls_resumed"] = stats.at("tls").at("resumed").get<double>();
    if (stats.at("tls").at("full") != 1) state.SkipWithError("more than one full handshake");
}
BENCHMARK(BM_HttpsSearch100Pages)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
