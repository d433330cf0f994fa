// Rendering one output line: the CSV preset line against a full record table.

#include <string>

#include <benchmark/benchmark.h>

#include "marendo/text_output/template.hpp"

namespace {

using marendo::CompiledTemplate;
using marendo::ValueTable;

constexpr const char* kCsvLine = R"({no},"{id}","{name}","{date}","{time}","{device}","{event}")";
constexpr const char* kSpecLine =
    "{no:05d}\t{id:<10}\t{name:^24}\t{datetime}\t{major:>3}-{minor:03d}\t{device:.8}";

// The 24 names of a record table, with values of a typical access-control event.
ValueTable record_table() {
    return ValueTable{
        {"no", std::int64_t{1234}},
        {"device", std::string("เครื่องประตูหน้า")},
        {"ip", std::string("192.168.1.64")},
        {"id", std::string("10025")},
        {"name", std::string("สมชาย ใจดี")},
        {"card", std::string("0000123450")},
        {"date", std::string("15/12/2567")},
        {"time", std::string("08:01:59")},
        {"datetime", std::string("2567-12-15 08:01:59")},
        {"year", std::int64_t{2567}},
        {"month", std::string("12")},
        {"day", std::string("15")},
        {"hour", std::string("08")},
        {"minute", std::string("01")},
        {"second", std::string("59")},
        {"door", std::string("1")},
        {"reader", std::string("1")},
        {"major", std::int64_t{5}},
        {"minor", std::int64_t{75}},
        {"event", std::string("ยืนยันตัวตนด้วยใบหน้าสำเร็จ")},
        {"verify", std::string("face")},
        {"status", std::string("เข้างาน")},
        {"tab", std::string("\t")},
        {"raw_time", std::string("2024-12-15T08:01:59+07:00")},
    };
}

// The formatter's way: the line template read once, rendered for every record.
void BM_CsvLine_Compiled(benchmark::State& state) {
    const ValueTable values = record_table();
    const CompiledTemplate line = CompiledTemplate::compile(kCsvLine);
    for (auto _ : state) {
        std::string out = line.render(values);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CsvLine_Compiled);

// Appending every line to one growing text, as a whole file is built.
void BM_CsvLine_CompiledRenderTo(benchmark::State& state) {
    const ValueTable values = record_table();
    const CompiledTemplate line = CompiledTemplate::compile(kCsvLine);
    std::string text;
    text.reserve(1 << 16);
    for (auto _ : state) {
        if (text.size() > (1 << 15)) text.clear();
        line.render_to(text, values);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_CsvLine_CompiledRenderTo);

// The stateless one-shot call, which reads the template every time.
void BM_CsvLine_RenderTemplate(benchmark::State& state) {
    const ValueTable values = record_table();
    for (auto _ : state) {
        std::string out = marendo::render_template(kCsvLine, values);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CsvLine_RenderTemplate);

// A line that uses widths, alignment and zero padding on every field.
void BM_SpecLine_Compiled(benchmark::State& state) {
    const ValueTable values = record_table();
    const CompiledTemplate line = CompiledTemplate::compile(kSpecLine);
    for (auto _ : state) {
        std::string out = line.render(values);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SpecLine_Compiled);

void BM_SpecLine_RenderTemplate(benchmark::State& state) {
    const ValueTable values = record_table();
    for (auto _ : state) {
        std::string out = marendo::render_template(kSpecLine, values);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SpecLine_RenderTemplate);

}  // namespace

BENCHMARK_MAIN();
