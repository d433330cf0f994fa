// The export ledger's costs: recording 100,000 events (one file, and a
// night's file of 2,000 at a time), asking which of 100,000 are already
// exported, the counts a search for missing events asks for, and the size
// and opening time of a ledger after a year at 2,000 events a day.
// Counters: events per second and the database's bytes on disk.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/ledger.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using marendo::FileId;
using marendo::Ledger;
using marendo::LedgerEvent;
using marendo::RunId;
using marendo::RunKind;
using marendo::UnitId;

constexpr std::int64_t kStart = 1735664400;  // 2025-01-01 00:00 at +07:00

// A day's events of one unit as a terminal numbers and stamps them.
std::vector<LedgerEvent> events_of(UnitId unit, std::int64_t first_serial, std::int64_t first_time,
                                   int count, int step) {
    std::vector<LedgerEvent> events;
    events.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        LedgerEvent e;
        e.unit = unit;
        e.serial_no = first_serial + i;
        e.time_key = first_time + static_cast<std::int64_t>(i) * step;
        // As a terminal at +07:00 writes it.
        const marendo::DateTime wall = marendo::wall_at_offset(e.time_key, 7 * 3600);
        char text[40];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+07:00", wall.year,
                      wall.month, wall.day, wall.hour, wall.minute, wall.second);
        e.time_raw = text;
        e.employee_no = std::to_string(1000 + e.serial_no % 400);
        e.major = 5;
        e.minor = e.serial_no % 3 == 0 ? 75 : 38;
        e.digest = static_cast<std::uint64_t>(e.serial_no) * 0x9e3779b97f4a7c15ULL;
        events.push_back(std::move(e));
    }
    return events;
}

// Stages, writes and commits one file.
void deliver(Ledger& ledger, RunId run, const fs::path& file,
             const std::vector<LedgerEvent>& events) {
    const std::string bytes = "file of " + std::to_string(events.size());
    const FileId id = ledger.stage_file(run, file, bytes, events);
    marendo::write_file_atomic(file, bytes);
    ledger.commit_file(id);
}

std::int64_t size_on_disk(const fs::path& db) {
    std::int64_t total = 0;
    for (const char* side : {"", "-wal"}) {
        std::error_code error;
        const auto size = fs::file_size(fs::path(db.string() + side), error);
        if (!error) total += static_cast<std::int64_t>(size);
    }
    return total;
}

void BM_Record100000InOneFile(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        marendo::testing::TempDir dir;
        const fs::path path = dir.path() / "history.db";
        auto ledger = Ledger::open(path);
        const UnitId unit = ledger->unit("BENCH", kStart).id;
        const auto events = events_of(unit, 1, kStart, 100000, 3);
        state.ResumeTiming();
        const RunId run = ledger->begin_run({RunKind::since_last, kStart, "", "", {"Gate"}});
        deliver(*ledger, run, dir.path() / "a.txt", events);
        ledger->finish_run(run, "ok", kStart);
        state.PauseTiming();
        ledger.reset();
        bytes = size_on_disk(path);
        state.ResumeTiming();
    }
    state.counters["events/s"] = benchmark::Counter(
        100000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["db_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Record100000InOneFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Exported100000(benchmark::State& state) {
    marendo::testing::TempDir dir;
    auto ledger = Ledger::open(dir.path() / "history.db");
    const UnitId unit = ledger->unit("BENCH", kStart).id;
    const auto events = events_of(unit, 1, kStart, 100000, 3);
    const RunId run = ledger->begin_run({RunKind::since_last, kStart, "", "", {"Gate"}});
    deliver(*ledger, run, dir.path() / "a.txt", events);
    // Half of the batch asked about is exported, half is new.
    auto asked = events_of(unit, 50001, kStart + 150000, 100000, 3);
    std::size_t found = 0;
    for (auto _ : state) {
        const std::vector<bool> exported = ledger->exported(asked);
        found = static_cast<std::size_t>(std::count(exported.begin(), exported.end(), true));
        benchmark::DoNotOptimize(found);
    }
    state.counters["exported"] = static_cast<double>(found);
    state.counters["events/s"] = benchmark::Counter(
        100000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Exported100000)->Unit(benchmark::kMillisecond);

// A year of nights, 2,000 events each, one file a night: the size the
// ledger reaches, then what a run pays on it.
struct Year {
    marendo::testing::TempDir dir;
    fs::path path = dir.path() / "history.db";
    UnitId unit = 0;
    double build_seconds = 0;
    Year() {
        const auto started = std::chrono::steady_clock::now();
        auto ledger = Ledger::open(path);
        unit = ledger->unit("BENCH", kStart).id;
        for (int day = 0; day < 365; ++day) {
            const std::int64_t morning = kStart + day * 86400LL + 7 * 3600;
            const RunId run = ledger->begin_run({RunKind::since_last, morning, "", "", {"Gate"}});
            deliver(*ledger, run, dir.path() / ("night-" + std::to_string(day) + ".txt"),
                    events_of(unit, 1 + day * 2000LL, morning, 2000, 20));
            ledger->finish_run(run, "ok", morning);
        }
        build_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
};
Year& year() {
    static Year built;
    return built;
}

void BM_YearAt2000ADay(benchmark::State& state) {
    Year& y = year();
    for (auto _ : state) {
        auto ledger = Ledger::open(y.path);  // the checks a run's start makes
        benchmark::DoNotOptimize(ledger.get());
    }
    state.counters["db_bytes"] = static_cast<double>(size_on_disk(y.path));
    state.counters["build_s"] = y.build_seconds;
    state.SetLabel("one iteration: opening the ledger (with its page check)");
}
BENCHMARK(BM_YearAt2000ADay)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_YearCountsOfASearch(benchmark::State& state) {
    Year& y = year();
    auto ledger = Ledger::open(y.path);
    std::int64_t total = 0;
    for (auto _ : state) {
        // What a search for missing events asks of the ledger: counts over
        // the whole year, halves, and a day.
        total = ledger->count_exported(y.unit, 0, kStart + 400 * 86400LL);
        total += ledger->count_exported(y.unit, kStart, kStart + 180 * 86400LL);
        total += ledger->count_exported(y.unit, kStart + 200 * 86400LL, kStart + 201 * 86400LL);
        benchmark::DoNotOptimize(total);
    }
    state.SetLabel("three counts");
}
BENCHMARK(BM_YearCountsOfASearch)->Unit(benchmark::kMillisecond);

void BM_YearNightlyCheck(benchmark::State& state) {
    Year& y = year();
    auto ledger = Ledger::open(y.path);
    const auto tonight =
        events_of(y.unit, 1 + 364 * 2000LL, kStart + 364 * 86400LL + 7 * 3600, 2000, 20);
    for (auto _ : state) {
        const auto exported = ledger->exported(tonight);
        benchmark::DoNotOptimize(exported.size());
    }
    state.SetLabel("2,000 events asked of a year's ledger");
}
BENCHMARK(BM_YearNightlyCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
