// A search of 100 pages over HTTP and over HTTPS against the simulated
// terminal, each with a new client as a run makes it: the client's CPU per
// page, the wall time of the search, the connections the terminal saw, its
// full and resumed TLS handshakes, and how often the certificate bundle was
// opened. Once against a terminal that keeps its connections open and once
// against one that closes after every answer. The HTTPS client trusts a copy
// of the machine's bundle with the test certificate added, so that it reads
// and checks a bundle of the usual size.
//
// After the benchmarks, one line compares HTTPS with HTTP from the same run.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "marendo/base/datetime.hpp"
#include "marendo/core/hikvision.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"
#include "support/tls_files.hpp"

namespace {

using namespace marendo;

constexpr int kPages = 100;
constexpr int kPageSize = 30;

double cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::filesystem::path certs_dir() {
    return testing::source_dir() / "tools" / "isapi-sim" / "testdata";
}

// The machine's bundle with the test certificate added, in a folder of its own.
const std::filesystem::path& bundle() {
    static const testing::TempDir dir;
    static const std::filesystem::path path = [] {
        const auto out = dir.path() / "bundle.pem";
        std::ofstream file(out, std::ios::binary);
        for (const auto& from : {std::filesystem::path("/etc/ssl/certs/ca-certificates.crt"),
                                 certs_dir() / "cert.pem"}) {
            std::ifstream in(from, std::ios::binary);
            file << in.rdbuf() << '\n';
        }
        return out;
    }();
    return path;
}

// CPU per page by case, for the comparison at the end.
std::map<std::string, double>& results() {
    static std::map<std::string, double> all;
    return all;
}

// state.range(0): 1 for HTTPS; state.range(1): 1 for a terminal that closes
// the connection after every answer.
void BM_Search100Pages(benchmark::State& state) {
    const bool https = state.range(0) != 0;
    const bool close_every = state.range(1) != 0;
    std::vector<std::string> args{"--events", std::to_string(kPages * kPageSize)};
    if (https) {
        args.insert(args.end(), {"--tls-cert", (certs_dir() / "cert.pem").string(), "--tls-key",
                                 (certs_dir() / "key.pem").string()});
    }
    if (close_every) args.emplace_back("--close-every-answer");
    testing::SimTerminal sim(args);
    Device device;
    device.name = "Door";
    device.host = sim.host();
    device.port = sim.port();
    device.password = "demo12345";
    device.use_https = https;
    const DateTime today = now_local();
    DateTime end = add_days(today, 1);
    end.hour = 23;
    testing::OpenCounter opens(bundle());

    double cpu = 0, connections = 0, full = 0, resumed = 0, reads = 0, pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim.reset_stats();
        opens.take();
        state.ResumeTiming();
        const double before = cpu_us();
        {
            HikvisionClient client(device);
            client.session._ssl_context.ca_file = bundle().string();
            const auto records = client.fetch_events(add_days(today, -30), end, kPageSize);
            if (records.size() != static_cast<std::size_t>(kPages * kPageSize))
                state.SkipWithError("the search did not read every event");
        }
        cpu += cpu_us() - before;
        state.PauseTiming();
        const Json stats = sim.stats();
        pages += stats.at("exchanges").get<double>() - 1;  // less the challenge
        connections += stats.at("connections").get<double>();
        full += stats.at("tls").at("full").get<double>();
        resumed += stats.at("tls").at("resumed").get<double>();
        reads += opens.take();
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["pages"] = pages / runs;
    state.counters["cpu_us_per_page"] = cpu / pages;
    state.counters["connections"] = connections / runs;
    state.counters["tls_full"] = full / runs;
    state.counters["tls_resumed"] = resumed / runs;
    state.counters["bundle_reads"] = reads / runs;
    results()[std::string(https ? "https" : "http") + (close_every ? " close" : " keep")] =
        cpu / pages;
}
BENCHMARK(BM_Search100Pages)
    ->ArgNames({"https", "close_every_answer"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* mode : {" keep", " close"}) {
        const auto http = results().find(std::string("http") + mode);
        const auto https = results().find(std::string("https") + mode);
        if (http == results().end() || https == results().end()) continue;
        std::printf("CPU per page, HTTPS / HTTP (%s): %.0f us / %.0f us = %.2fx\n", mode + 1,
                    https->second, http->second, https->second / http->second);
    }
    return 0;
}
