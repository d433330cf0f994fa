// build_text over a million records, with the CSV preset and with the default
// line template. Counters: records per second, the text's size, and the peak
// heap the call adds on top of the records (every allocation is counted).

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {
// Plain integers, updated without a lock, so the figures hold only while one thread allocates.
// Their constant initialisation comes before any dynamic initialiser that might already call
// operator new.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

// A request for 0 bytes becomes 1, since malloc(0) may return null while operator new must return
// a valid pointer or throw.
void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) {
        throw std::bad_alloc();
    }
    // Counts the block's usable size rather than the size asked for, because the same figure can
    // be read again when the block is freed; the additions and subtractions then cancel out.
    live_bytes += malloc_usable_size(p);
    peak_bytes = std::max(peak_bytes, live_bytes);
    return p;
}

void counted_free(void* p) noexcept {
    if (p) {
        // The size has to be read before the block is released.
        live_bytes -= malloc_usable_size(p);
        std::free(p);
    }
}
}  // namespace

// Replacing the global operators counts what the standard containers and strings allocate through
// them. Direct malloc calls and over-aligned allocations go past the counters.
void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
// The compiler may pick the sized forms, so they must be replaced too. The size passed in is
// ignored, as it can be smaller than the usable size that was counted.
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

#include "marendo/core/format_fields.hpp"
#include "marendo/text_output/formatter.hpp"

namespace {

using namespace marendo;

constexpr std::size_t RECORDS = 1'000'000;

// Pads to two digits, 7 to "07" and 42 to "42"; only values from 0 to 99 give digits.
std::string two(int v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// A day of terminal events: 300 people, times rising through the day with the
// terminal's +07:00 offset, a few records without a time, mostly face passes.
double records_heap_bytes = 0.0;

// Built once, on the first call, and then shared by the benchmarks, so callers fetch it before
// their timed loop.
const std::vector<EventRecord>& records() {
    static const std::vector<EventRecord> all = [] {
        const std::size_t before = live_bytes;
        std::vector<EventRecord> out;
        // One block of the final size, so no spare capacity from growing is counted in
        // records_heap_bytes.
        out.reserve(RECORDS);
        for (std::size_t i = 0; i < RECORDS; ++i) {
            EventRecord r;
            r.device_name = "เครื่องประตูหน้า";
            r.device_host = "192.168.1.64";
            // One event per second: i = 90061 leaves 3661 seconds, which is 01:01:01 on day 2. A
            // million records reach day 12, and the modulo 28 keeps the day valid in May for
            // larger counts.
            const int seconds = static_cast<int>(i % 86400);
            DateTime t;
            t.year = 2024;
            t.month = 5;
            t.day = 1 + static_cast<int>(i / 86400) % 28;
            t.hour = seconds / 3600;
            t.minute = seconds / 60 % 60;
            t.second = seconds % 60;
            t.utc_offset_seconds = 7 * 3600;
            // Indexes 4999, 9999 and so on get no timestamp, 200 records in all, though their
            // time_raw is still filled.
            if (i % 5000 != 4999) {
                r.timestamp = t;
            }
            r.time_raw = "2024-05-" + two(t.day) + "T" + two(t.hour) + ":" + two(t.minute) + ":" +
                         two(t.second) + "+07:00";
            // Number and name both follow i % 300, so a person keeps the same pair: 1001 goes with
            // 1, and 1300 with 300.
            r.employee_no = std::to_string(1001 + i % 300);
            r.person_name = "พนักงาน " + std::to_string(1 + i % 300);
            r.card_no = "000012345" + std::to_string(i % 10);
            r.door_no = "1";
            r.reader_no = "1";
            r.major = 5;
            r.minor = i % 20 == 0 ? 1 : 75;
            r.verify_mode = "face";
            r.attendance = i % 2 == 0 ? "checkIn" : "checkOut";
            r.serial_no = std::to_string(i + 1);
            out.push_back(std::move(r));
        }
        // Taken while the vector is still alive, so it covers the block of records and the strings
        // they own on the heap.
        records_heap_bytes = static_cast<double>(live_bytes - before);
        return out;
    }();
    return all;
}

// The file-level values named by the header template in run; the count is an integer and the
// others are text.
ValueTable context() {
    return ValueTable{{"device", std::string("เครื่องประตูหน้า")},
                      {"ip", std::string("192.168.1.64")},
                      {"start", std::string("20240501")},
                      {"end", std::string("20240528")},
                      {"count", static_cast<std::int64_t>(RECORDS)},
                      {"now", std::string("2024-05-29 08:00:00")}};
}

void run(benchmark::State& state, const std::string& line_template) {
    // Fetched before the loop, so building the million records is neither timed nor counted as
    // added memory.
    const auto& input = records();
    FormatSettings settings;
    settings.line_template = line_template;
    settings.header = "{device} {ip} {start}-{end} {count}";
    const RecordFormatter formatter(settings);
    const ValueTable file_context = context();

    std::size_t bytes = 0;
    double peak_added = 0.0;
    for (auto _ : state) {
        const std::size_t before = live_bytes;
        // Pulls the peak back to the current level, otherwise an earlier and higher one would hide
        // this call's. With 400 MB live and a peak of 520 MB, the call added 120 MB.
        peak_bytes = live_bytes;
        std::string text = formatter.build_text(input, file_context);
        peak_added = std::max(peak_added, static_cast<double>(peak_bytes - before));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_added_MB"] = peak_added / 1e6;
    state.counters["records_MB"] = records_heap_bytes / 1e6;
}

void BM_BuildTextCsvPreset(benchmark::State& state) {
    run(state, "{no},\"{id}\",\"{name}\",\"{date}\",\"{time}\",\"{device}\",\"{event}\"");
}

void BM_BuildTextDefaultTemplate(benchmark::State& state) {
    run(state, FormatSettings().line_template);
}

// The file's bytes from the CSV text of the million records (Thai names and
// device name, so cp874 converts most of it).
void BM_EncodeText(benchmark::State& state, const char* encoding) {
    // Shared by both encodings and built by whichever runs first, outside the timed loop.
    static const std::string text = [] {
        FormatSettings settings;
        settings.line_template =
            "{no},\"{id}\",\"{name}\",\"{date}\",\"{time}\",\"{device}\",\"{event}\"";
        return RecordFormatter(settings).build_text(records(), context());
    }();
    std::size_t bytes = 0;
    double peak_added = 0.0;
    for (auto _ : state) {
        const std::size_t before = live_bytes;
        peak_bytes = live_bytes;
        const std::string encoded = encode_text(text, encoding);
        peak_added = std::max(peak_added, static_cast<double>(peak_bytes - before));
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    // Throughput is measured on the UTF-8 input, the same for both encodings, so their rates
    // compare directly although the output sizes differ.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_added_MB"] = peak_added / 1e6;
}

// The live preview, redrawn at every keystroke, of the widest template the
// language accepts: fields as wide as allowed, each rendering at its 1 MB cap.
void BM_PreviewWidestTemplate(benchmark::State& state) {
    FormatSettings settings;
    std::string widest;
    // Ten fields of 100,000 make 1,000,000 characters; the header and footer below get nine each,
    // 900,000.
    for (int i = 0; i < 10; ++i) widest += "{id:100000}";
    settings.line_template = widest;
    std::string wide_block;  // the header's and footer's values are the file's, not a record's
    for (int i = 0; i < 9; ++i) wide_block += "{device:100000}";
    settings.header = wide_block;
    settings.footer = wide_block;
    const EventNames names;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = marendo::preview_text(settings, names);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["preview_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(BM_PreviewWidestTemplate)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, utf8_sig, "utf-8-sig")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, cp874, "cp874")->Unit(benchmark::kMillisecond);
// One pass over a million records is slow, so a longer minimum time lets more iterations into the
// average.
BENCHMARK(BM_BuildTextCsvPreset)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BuildTextDefaultTemplate)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
