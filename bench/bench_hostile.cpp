// What a hostile terminal costs the client in memory: a search answered with
// a 1.5 GiB body (with its length announced) and one whose body never ends.
// Each is refused at the answer limit; the counter peak_rss_mb is the
// process's peak resident memory after the runs (the simulated terminal is a
// process of its own and not counted). Run one at a time to see each peak:
//   bench_hostile --benchmark_filter=Endless

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "marendo/core/hikvision.hpp"
#include "support/sim_terminal.hpp"
#include "support/zone_time.hpp"

namespace {

using marendo::DateTime;
using marendo::Device;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void search_against(benchmark::State& state, const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--first-day", "2024-05-01", "--days", "1", "--events", "72"};
    for (const auto& fault : faults) args.insert(args.end(), {"--fault", fault});
    const marendo::testing::SimTerminal sim(args);
    Device device;
    device.host = sim.host();
    device.port = sim.port();
    device.password = "demo12345";
    std::string message;
    for (auto _ : state) {
        marendo::HikvisionClient client(device);
        try {
            client.fetch_events(marendo::testing::at(2024, 4, 30),
                                marendo::testing::at(2024, 5, 2, 23, 59, 59));
        } catch (const marendo::HttpError& error) {
            message = error.what();
        }
    }
    if (message != "คำตอบจากอุปกรณ์ใหญ่เกิน 64 MB") state.SkipWithError("not refused at the limit");
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Oversize1536MiB(benchmark::State& state) {
    search_against(state, {"oversize-mb:1536"});
}
BENCHMARK(BM_Oversize1536MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Without an announced length the body is read up to the limit.
void BM_EndlessBody(benchmark::State& state) {
    search_against(state, {"endless-body"});
}
BENCHMARK(BM_EndlessBody)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
