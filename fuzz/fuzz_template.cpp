// libFuzzer target: any bytes as a template, rendered against a fixed record table.
// Rendering must either give text or raise FormatError, and the one-shot and compiled
// forms must agree. Run with: fuzz/run.sh fuzz_template SECONDS

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "marendo/text_output/template.hpp"

namespace {

// Each input goes through outcome() twice, once per rendering path, and the entry point compares
// the two result strings. Both paths read one constant table, built on first use and kept between
// inputs.
const marendo::ValueTable& values() {
    // Some values sit at edges: the smallest 64-bit integer, the highest Unicode code point, an
    // empty string, and text ending in bytes that are not valid UTF-8.
    static const marendo::ValueTable table{
        {"no", std::int64_t{7}},
        {"year", std::int64_t{2567}},
        {"major", std::int64_t{5}},
        {"minor", std::int64_t{-75}},
        {"big", std::int64_t{INT64_MIN}},
        {"code", std::int64_t{0x10FFFF}},
        {"device", std::string("เครื่องประตูหน้า")},
        {"ip", std::string("192.168.1.64")},
        {"id", std::string("1001")},
        {"name", std::string("it's \"x\"")},
        {"card", std::string("0000123450")},
        {"date", std::string("15/12/2567")},
        {"time", std::string("08:01:59")},
        {"month", std::string("05")},
        {"tab", std::string("\t")},
        {"spec", std::string(">{no}")},
        {"odd", std::string("a\x01\x7f\u00a0\u200b\U0001F600\\\xff\xe0")},
        {"empty", std::string()},
    };
    return table;
}

// The prefix keeps the two endings apart: rendered text "fail:x" becomes "ok:fail:x", never equal
// to an error. Failures must match in message too.
std::string outcome(std::string_view tmpl, bool compiled) {
    try {
        // Compiling stays inside the try, so a FormatError from either compile or render counts as
        // an outcome; other exceptions escape and end the run.
        return "ok:" + (compiled ? marendo::CompiledTemplate::compile(tmpl).render(values())
                                 : marendo::render_template(tmpl, values()));
    } catch (const marendo::FormatError& e) {
        return std::string("fail:") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tmpl(reinterpret_cast<const char*>(data), size);
    const std::string once = outcome(tmpl, false);
    const std::string compiled = outcome(tmpl, true);
    if (once != compiled) {
        std::fprintf(stderr, "render_template and CompiledTemplate disagree\n");
        // Aborting makes libFuzzer report the input as a crash.
        std::abort();
    }
    return 0;
}
