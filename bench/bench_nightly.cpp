// A normal night's since-last run against the simulated terminal: a week of
// 2,000 events a day exported already, 2,000 new ones. With the export
// ledger (the settings file beside it) and by the bookkeeping alone, as runs
// went before the ledger. Counters: the requests beyond the search's pages
// (device information, clock, counts) and the pages themselves.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "marendo/base/config.hpp"
#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/download.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using marendo::Json;
using marendo::testing::SimTerminal;
using marendo::testing::TempDir;

constexpr int kPerDay = 2000;
constexpr int kDays = 7;
const char* const kPassword = "demo12345";

// The offset passed to wall_at_offset and the literal "+07:00" in the format must agree, or the
// text would name a different instant than `utc`.
std::string stamp(std::int64_t utc) {
    const marendo::DateTime wall = marendo::wall_at_offset(utc, 7 * 3600);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+07:00", wall.year, wall.month,
                  wall.day, wall.hour, wall.minute, wall.second);
    return text;
}

// One simulated terminal with its folder, settings and event list, kept across nights. Member
// order matters: the paths are built from `dir`, and `sim` is destroyed before the folder that
// holds its events file.
struct Site {
    TempDir dir;
    fs::path events = dir.path() / "events.json";
    Json items = Json::array();
    std::unique_ptr<SimTerminal> sim;
    marendo::AppConfig config;
    fs::path settings = dir.path() / "config.json";
    int serial = 0;
    std::int64_t next_time = 0;

    Site() {
        // The temporary stream closes at the end of this statement, so a valid empty list is on
        // disk before the terminal is started with that path.
        std::ofstream(events) << "[]";
        sim = std::make_unique<SimTerminal>(std::vector<std::string>{
            "--events-file", events.string(), "--password", kPassword, "--max-results", "30"});
        marendo::Device device;
        device.name = "หน้า";
        device.host = sim->host();
        device.port = sim->port();
        device.password = kPassword;
        config.devices = {device};
        config.format.line_template = "{id}";
        config.format.encoding = "utf-8";
        config.output_dir = marendo::path_to_utf8(dir.path() / "out");
        config.save(settings);
        // 13 days back: arrivals then move forward from here, and five nights after the first week
        // still end before now.
        next_time = static_cast<std::int64_t>(std::time(nullptr)) - (kDays + 6) * 86400;
    }
    // `count` events, evenly over the time up to `until`.
    void arrive(int count, std::int64_t until) {
        // `count` must not be zero. The first call spreads 14,000 events over 604,800 s, so the
        // step is 43 s and next_time stops 2,800 s short of `until`; the floor of 1 keeps times
        // rising when the span is too short.
        const std::int64_t step = std::max<std::int64_t>(1, (until - next_time) / count);
        for (int i = 0; i < count; ++i) {
            ++serial;
            items.push_back(Json{{"major", 5},
                                 {"minor", 75},
                                 {"time", stamp(next_time)},
                                 {"employeeNoString", "E" + std::to_string(serial)},
                                 {"serialNo", serial}});
            next_time += step;
        }
        // The file is rewritten with every event so far, not just the new ones, and is closed
        // before the terminal is told to reload it.
        std::ofstream(events) << items.dump();
        sim->reload_events();
    }
    // Both modes take the devices from `config`. Without the ledger, the marks in the run's
    // outcome are put back into config.devices, which is how the next night knows where to go on.
    void run(bool ledger) {
        marendo::RunInputs inputs;
        inputs.devices = config.devices;
        inputs.folder = dir.path() / "out";
        inputs.format = config.format;
        inputs.since_last = true;
        // 15 days, which reaches past the oldest event, 13 days back.
        inputs.last_days = kDays + 8;
        if (ledger) inputs.settings_path = settings;
        auto channel = std::make_shared<marendo::RunChannel>();
        marendo::DownloadRun(inputs, channel).run();
        for (auto message = channel->messages.try_take(); message;
             message = channel->messages.try_take())
            if (const auto* outcome = std::get_if<marendo::RunOutcome>(&*message))
                if (!ledger) marendo::apply_marks(config.devices, outcome->marks);
    }
};

void BM_NormalNight(benchmark::State& state) {
    const bool ledger = state.range(0) != 0;
    Site site;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The first week is delivered and exported before the loop, so each timed run finds only one
    // new day.
    site.arrive(kDays * kPerDay, now - 6 * 86400);
    site.run(ledger);
    double pages = 0, beyond = 0;
    int nights = 0;
    for (auto _ : state) {
        state.PauseTiming();
        site.arrive(kPerDay, site.next_time + 86400);  // a day's events
        // Cleared after the arrivals, so the statistics read below cover this night's run alone.
        site.sim->reset_stats();
        state.ResumeTiming();
        site.run(ledger);
        state.PauseTiming();
        const Json stats = site.sim->stats();
        for (const Json& request : stats["requests"]) {
            // Refused requests, such as a digest challenge, count neither as pages nor as beyond.
            if (request.value("status", 0) == 401) continue;
            const std::string target = request.value("target", "");
            // With exceptions off, an empty or non-JSON body gives a discarded value, which
            // is_object() below rejects.
            const Json body = Json::parse(request.value("body", ""), nullptr, false);
            const bool search = target.find("AcsEvent") != std::string::npos;
            // Counts and pages go to the same target, so the body tells them apart: a search with
            // maxResults 1 is tallied as beyond.
            const bool count = search && body.is_object() && body.contains("AcsEventCond") &&
                               body["AcsEventCond"].value("maxResults", 0) == 1;
            (search && !count ? pages : beyond) += 1;
        }
        ++nights;
        state.ResumeTiming();
    }
    state.counters["pages"] = pages / nights;
    state.counters["beyond_pages"] = beyond / nights;
    state.SetLabel(ledger ? "ledger" : "bookkeeping alone");
}
// Arg 1 runs with the ledger, arg 0 without; each case builds its own Site and so starts from an
// empty folder.
BENCHMARK(BM_NormalNight)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
