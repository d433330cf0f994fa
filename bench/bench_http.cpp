// Authenticated requests against a simulated terminal on loopback: requests
// per second and the client's CPU time per exchange, next to bare libcurl
// doing the same exchanges (a fresh connection each, no reuse), so that the
// difference is what the session itself costs.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include "marendo/http/http_digest.hpp"
#include "support/sim_terminal.hpp"

namespace {

using namespace marendo;

const char* const DEVICE_INFO = "/ISAPI/System/deviceInfo";

// Process CPU time (all threads; the terminal is another process), in µs.
double cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

testing::SimTerminal& sim_with(const std::string& auth) {
    static std::unique_ptr<testing::SimTerminal> digest;
    static std::unique_ptr<testing::SimTerminal> open;
    auto& slot = auth == "none" ? open : digest;
    if (!slot)
        slot = std::make_unique<testing::SimTerminal>(std::vector<std::string>{"--auth", auth});
    return *slot;
}

void report(benchmark::State& state, double cpu_before, std::int64_t exchanges) {
    const double spent = cpu_us() - cpu_before;
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_exchange"] = spent / static_cast<double>(exchanges);
}

// Digest session: one challenge, then every request signed at once.
void BM_SessionDigestGet(benchmark::State& state) {
    auto& sim = sim_with("digest");
    const std::string url = sim.base_url() + DEVICE_INFO;
    DigestSession session("admin", "demo12345", 15);
    session.get(url);  // collects the challenge outside the timing
    const double before = cpu_us();
    for (auto _ : state) benchmark::DoNotOptimize(session.get(url));
    report(state, before, state.iterations());
}
BENCHMARK(BM_SessionDigestGet)->UseRealTime()->MinTime(2.0);

// The session against a terminal that asks for no credentials.
void BM_SessionOpenGet(benchmark::State& state) {
    auto& sim = sim_with("none");
    const std::string url = sim.base_url() + DEVICE_INFO;
    DigestSession session("admin", "demo12345", 15);
    const double before = cpu_us();
    for (auto _ : state) benchmark::DoNotOptimize(session.get(url));
    report(state, before, state.iterations());
}
BENCHMARK(BM_SessionOpenGet)->UseRealTime()->MinTime(2.0);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Bare libcurl: a fresh handle and connection per exchange, no authentication.
void BM_CurlBaselineGet(benchmark::State& state) {
    auto& sim = sim_with("none");
    const std::string url = sim.base_url() + DEVICE_INFO;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const double before = cpu_us();
    for (auto _ : state) {
        std::string body;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("libcurl failed");
        curl_easy_cleanup(curl);
        benchmark::DoNotOptimize(body);
    }
    report(state, before, state.iterations());
}
BENCHMARK(BM_CurlBaselineGet)->UseRealTime()->MinTime(2.0);

// The session's own work without the network.
void BM_DigestHeader(benchmark::State& state) {
    const Challenge challenge = _parse_challenge(
        R"h(Digest qop="auth", realm="IP Camera(C1234)", nonce="4e5468694e7a6b354e5463364d4449784d6a45325a6d59784d513d3d", stale="FALSE")h");
    std::int64_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(_digest_header(challenge, "admin", "demo12345", "POST",
                                                "/ISAPI/AccessControl/AcsEvent?format=json", "{}",
                                                ++count));
    }
}
BENCHMARK(BM_DigestHeader);

void BM_ParseChallenge(benchmark::State& state) {
    const std::string header =
        R"h(Digest qop="auth", realm="IP Camera(C1234)", nonce="4e5468694e7a6b354e5463364d4449784d6a45325a6d59784d513d3d", stale="FALSE", opaque="abc")h";
    for (auto _ : state) benchmark::DoNotOptimize(_parse_challenge(header));
}
BENCHMARK(BM_ParseChallenge);

}  // namespace

BENCHMARK_MAIN();
