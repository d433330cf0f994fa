// A merged download of 200,000 events from two simulated terminals
// (100,000 each): wall time, HTTP exchanges and the process's peak memory.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "marendo/core/download.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace marendo;

// This is the process's high-water mark, which never falls when memory is released.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

void BM_MergedDownload200k(benchmark::State& state) {
    const int per_terminal = static_cast<int>(state.range(0));
    testing::SimTerminal first({"--events", std::to_string(per_terminal), "--seed", "1"});
    testing::SimTerminal second({"--events", std::to_string(per_terminal), "--seed", "2"});
    testing::TempDir out;

    const DateTime today = now_local();
    RunInputs inputs;
    for (const auto* sim : {&first, &second}) {
        Device device;
        // The port tells the two terminals apart by name.
        device.name = "Sim " + std::to_string(sim->port());
        device.host = sim->host();
        device.port = sim->port();
        device.password = "demo12345";
        inputs.devices.push_back(device);
    }
    // The range runs from 30 days back to the last second of tomorrow: on 10 May it starts on 10
    // April and ends on 11 May at 23:59:59.
    inputs.start_at = add_days(today, -30);
    inputs.end_at = add_days(today, 1);
    inputs.end_at.hour = 23;
    inputs.end_at.minute = 59;
    inputs.end_at.second = 59;
    inputs.folder = out.path();
    // Both terminals go into one file, which the check on the outcome below relies on.
    inputs.format.merge_devices = true;
    inputs.event_names = std::make_shared<const EventNames>();

    // Read before the first download, so the difference from the final peak shows what the
    // downloads added.
    const double rss_before = peak_rss_mib();
    std::size_t messages = 0;
    std::uintmax_t file_bytes = 0;
    for (auto _ : state) {
        first.reset_stats();
        second.reset_stats();
        // A fresh channel for each iteration keeps messages of an earlier run out of this one's
        // outcome.
        auto channel = std::make_shared<RunChannel>();
        DownloadRun run(inputs, channel);
        run.run();

        state.PauseTiming();
        RunOutcome done;
        // Emptied after the run with the timer paused, so handling the messages does not count
        // towards the wall time.
        while (auto message = channel->messages.try_take()) {
            ++messages;
            if (auto* outcome = std::get_if<RunOutcome>(&*message)) done = std::move(*outcome);
        }
        if (done.files.size() != 1 || !done.complete()) {
            state.SkipWithError("the merged file was not written");
            break;
        }
        file_bytes = std::filesystem::file_size(done.files.front().path);
        state.ResumeTiming();
    }
    state.counters["events"] = 2.0 * per_terminal;
    // The terminals' counts are reset in every iteration while messages adds up across them; the
    // two describe the same run because only one iteration is registered.
    state.counters["exchanges"] = first.exchanges() + second.exchanges();
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["file_MiB"] = static_cast<double>(file_bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["rss_before_MiB"] = rss_before;
}

// Real time is reported because waiting for the terminals' answers uses hardly any CPU time here.
BENCHMARK(BM_MergedDownload200k)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
