// Terminal answers are outside input: the JSON and XML page readers and the
// event-time parser must never crash, hang or run away with memory on them.
// The first byte picks the reader; the rest is the answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "marendo/base/records.hpp"
#include "marendo/base/text.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_time(const std::optional<marendo::DateTime>& t) {
    if (!t) return;
    check(marendo::is_valid_date(t->year, t->month, t->day));
    check(t->hour >= 0 && t->hour < 24 && t->minute >= 0 && t->minute < 60 && t->second >= 0 &&
          t->second < 60);
    check(t->microsecond >= 0 && t->microsecond < 1000000);
    if (t->utc_offset_seconds)
        check(*t->utc_offset_seconds > -86400 && *t->utc_offset_seconds < 86400);
}

void check_page(const marendo::EventPage& page) {
    for (const auto& record : page.records) {
        check_time(record.timestamp);
        if (record.timestamp) check(!record.time_raw.empty());
        // The compact form must read back, and stay the same through a second
        // round (a member named twice in the answer is held twice, read once).
        if (!record.extra.empty()) {
            const marendo::Json item = record.extra.value();
            const marendo::CompactJson again(item);
            check(again.value() == item);
            check(marendo::CompactJson(again.value()) == again);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    marendo::Device device;
    try {
        switch (data[0] % 3) {
            case 0: {
                // The page reader refuses as a syntax error exactly what a
                // strict JSON reader refuses (a page nested too deep or of
                // the wrong shape fails otherwise, whatever follows).
                const bool valid = marendo::Json::accept(marendo::repair_utf8(text));
                try {
                    check_page(marendo::isapi::parse_json_page(text, device,
                                                               marendo::isapi::ItemCopy::keep));
                } catch (const marendo::isapi::JsonSyntaxError&) {
                    check(!valid);
                    break;
                } catch (const marendo::HttpError&) {
                    check(valid);
                    throw;
                }
                check(valid);
                break;
            }
            case 1:
                check_page(marendo::isapi::parse_xml_page(text, device));
                break;
            default:
                check_time(marendo::parse_isapi_time(text));
                break;
        }
    } catch (const marendo::DataError&) {
    } catch (const marendo::HttpError&) {}
    return 0;
}
