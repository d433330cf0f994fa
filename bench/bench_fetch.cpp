// Reading event pages and whole searches: parse cost per page of 30, a
// search of 100,000 events from the simulated terminal on loopback with its
// exchanges, the client's CPU time per event and the memory each held record
// costs, and a search over a slow network against the larger of its two
// parts, the exchanges alone and the reading of the answers alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include "marendo/core/hikvision.hpp"
#include "marendo/http/http_digest.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "support/sim_terminal.hpp"
#include "support/zone_time.hpp"

namespace {

using marendo::DateTime;
using marendo::Device;

const DateTime kStart = marendo::testing::at(2024, 4, 30);
const DateTime kEnd = marendo::testing::at(2024, 5, 9, 23, 59, 59);

// A terminal with a long Thai name, as in an office.
Device front_door(const marendo::testing::SimTerminal& sim) {
    return marendo::testing::sim_device(sim, "ประตูหน้า สำนักงานใหญ่");
}

// One real page of each kind, fetched once from the simulated terminal.
struct Pages {
    std::string json, xml;
};

const Pages& pages() {
    static const Pages result = [] {
        marendo::testing::SimTerminal sim(
            {"--first-day", "2024-05-01", "--days", "7", "--events", "1000"});
        const Device device = front_door(sim);
        marendo::DigestSession session(device.username, device.password);
        const marendo::Json condition =
            marendo::isapi::search_condition(marendo::isapi::new_search_id(), 0, 30, kStart, kEnd);
        Pages p;
        p.json = session.post_json(device.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json",
                                   marendo::isapi::json_search_body(condition));
        p.xml = session.request("POST", device.base_url() + "/ISAPI/AccessControl/AcsEvent",
                                marendo::isapi::xml_search_body(condition));
        return p;
    }();
    return result;
}

void BM_ParseJsonPage(benchmark::State& state) {
    const Pages& p = pages();
    Device device;
    device.name = "ประตูหน้า สำนักงานใหญ่";
    std::size_t records = 0;
    for (auto _ : state) {
        auto page = marendo::isapi::parse_json_page(p.json, device);
        records += page.records.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["records_per_page"] =
        static_cast<double>(records) / static_cast<double>(state.iterations());
    state.counters["page_bytes"] = static_cast<double>(p.json.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.json.size()));
}
BENCHMARK(BM_ParseJsonPage)->Unit(benchmark::kMicrosecond);

// The floor under BM_ParseJsonPage: nlohmann's own reading of the same page
// with a handler that does nothing.
struct NoOpSax {
    using J = marendo::Json;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(J::number_integer_t) { return true; }
    bool number_unsigned(J::number_unsigned_t) { return true; }
    bool number_float(J::number_float_t, const J::string_t&) { return true; }
    bool string(J::string_t&) { return true; }
    bool binary(J::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(J::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

void BM_JsonLexerFloor(benchmark::State& state) {
    const Pages& p = pages();
    for (auto _ : state) {
        NoOpSax sax;
        benchmark::DoNotOptimize(marendo::Json::sax_parse(p.json, &sax));
    }
}
BENCHMARK(BM_JsonLexerFloor)->Unit(benchmark::kMicrosecond);

void BM_ParseXmlPage(benchmark::State& state) {
    const Pages& p = pages();
    Device device;
    std::size_t records = 0;
    for (auto _ : state) {
        auto page = marendo::isapi::parse_xml_page(p.xml, device);
        records += page.records.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["records_per_page"] =
        static_cast<double>(records) / static_cast<double>(state.iterations());
    state.counters["page_bytes"] = static_cast<double>(p.xml.size());
}
BENCHMARK(BM_ParseXmlPage)->Unit(benchmark::kMicrosecond);

void BM_ParseIsapiTime(benchmark::State& state) {
    const char* texts[] = {"2024-05-01T08:15:30+07:00", "2024-05-01 08:15:30",
                           "2024-05-01T08:15:30 +07:00"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(marendo::parse_isapi_time(texts[i++ % 3]));
}
BENCHMARK(BM_ParseIsapiTime);

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// This process's CPU time, every thread of it, in seconds (the simulated
// terminal is another process and is not counted).
double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The same, the time spent in the kernel on the process's behalf only.
double process_sys_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_Fetch100k(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    marendo::testing::SimTerminal sim(
        {"--first-day", "2024-05-01", "--days", "7", "--events", std::to_string(events)});
    std::size_t received = 0, held_bytes = 0;
    long peak_kib = 0;
    int exchanges = 0;
    double cpu_s = 0, sys_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim.reset_stats();
        malloc_trim(0);
        const std::size_t heap_before = heap_in_use();
        const long peak_before = peak_rss_kib();
        const double cpu_before = process_cpu_s();
        const double sys_before = process_sys_s();
        state.ResumeTiming();

        auto records = std::make_unique<std::vector<marendo::EventRecord>>(
            marendo::HikvisionClient(front_door(sim)).fetch_events(kStart, kEnd, 30));

        state.PauseTiming();
        cpu_s = process_cpu_s() - cpu_before;
        sys_s = process_sys_s() - sys_before;
        received = records->size();
        held_bytes = heap_in_use() - heap_before;
        peak_kib = peak_rss_kib() - peak_before;
        exchanges = sim.exchanges();
        records.reset();
        state.ResumeTiming();
    }
    const double pages = static_cast<double>((received + 29) / 30);
    state.counters["records"] = static_cast<double>(received);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(received) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["exchanges"] = exchanges;
    state.counters["pages_plus_1"] = pages + 1;
    state.counters["held_B_per_record"] =
        received ? static_cast<double>(held_bytes) / static_cast<double>(received) : 0;
    state.counters["peak_rss_B_per_record"] =
        received ? static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(received) : 0;
    state.counters["sizeof_EventRecord"] = sizeof(marendo::EventRecord);
    state.counters["cpu_us_per_event"] = received ? cpu_s * 1e6 / static_cast<double>(received) : 0;
    state.counters["sys_us_per_event"] = received ? sys_s * 1e6 / static_cast<double>(received) : 0;
}
BENCHMARK(BM_Fetch100k)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same search handed over page by page and kept nowhere: the client's
// CPU time per event, and the memory it takes at its peak (a page at a time,
// whatever the length of the search).
void BM_FetchPaged100k(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    marendo::testing::SimTerminal sim(
        {"--first-day", "2024-05-01", "--days", "7", "--events", std::to_string(events)});
    std::size_t received = 0;
    long peak_kib = 0;
    double cpu_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const long peak_before = peak_rss_kib();
        const double cpu_before = process_cpu_s();
        received = 0;
        state.ResumeTiming();

        marendo::HikvisionClient(front_door(sim))
            .fetch_events_paged(
                kStart, kEnd, 30,
                [&received](std::vector<marendo::EventRecord>&& page) { received += page.size(); });

        state.PauseTiming();
        cpu_s = process_cpu_s() - cpu_before;
        peak_kib = peak_rss_kib() - peak_before;
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(received);
    state.counters["cpu_us_per_event"] = received ? cpu_s * 1e6 / static_cast<double>(received) : 0;
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_kib);
}
BENCHMARK(BM_FetchPaged100k)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// A search of `events` (arg 0) in pages of arg 1 with every answer arg 2 ms
// late. Its two parts are measured apart first: the network (the same
// requests, one after another, their answers kept but not read) and the
// reading (every one of those answers parsed, one after another). A search
// that asks for the next page while it reads this one takes about the larger
// of the two; `over_limit` is its wall time over that larger part.
void BM_FetchOverLatency(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const int page_size = static_cast<int>(state.range(1));
    const int delay_ms = static_cast<int>(state.range(2));
    marendo::testing::SimTerminal sim({"--first-day", "2024-05-01", "--days", "7", "--events",
                                       std::to_string(events), "--max-results",
                                       std::to_string(page_size), "--fault",
                                       "delay-ms:" + std::to_string(delay_ms)});
    const Device device = front_door(sim);
    double network_s = 0, parse_s = 0, search_s = 0, search_cpu_s = 0;
    std::size_t received = 0;
    int exchanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The network alone.
        std::vector<std::string> answers;
        {
            marendo::DigestSession session(device.username, device.password);
            const std::string search_id = marendo::isapi::new_search_id();
            const auto started = std::chrono::steady_clock::now();
            for (std::int64_t position = 0; position < events; position += page_size)
                answers.push_back(session.post_json(
                    device.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json",
                    marendo::isapi::json_search_body(marendo::isapi::search_condition(
                        search_id, position, page_size, kStart, kEnd))));
            network_s = seconds_since(started);
        }
        // The reading alone.
        {
            const auto started = std::chrono::steady_clock::now();
            for (const std::string& answer : answers)
                benchmark::DoNotOptimize(marendo::isapi::parse_json_page(answer, device));
            parse_s = seconds_since(started);
        }
        answers.clear();
        sim.reset_stats();
        const double cpu_before = process_cpu_s();
        const auto started = std::chrono::steady_clock::now();
        state.ResumeTiming();

        const auto records = marendo::HikvisionClient(device).fetch_events(kStart, kEnd, page_size);

        state.PauseTiming();
        search_s = seconds_since(started);
        search_cpu_s = process_cpu_s() - cpu_before;
        received = records.size();
        exchanges = sim.exchanges();
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(received);
    state.counters["exchanges"] = exchanges;
    state.counters["network_s"] = network_s;
    state.counters["parse_s"] = parse_s;
    state.counters["search_s"] = search_s;
    state.counters["search_cpu_s"] = search_cpu_s;
    state.counters["over_limit"] = search_s / std::max(network_s, parse_s);
}
BENCHMARK(BM_FetchOverLatency)
    ->Args({100000, 1000, 20})
    ->Args({100000, 30, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
