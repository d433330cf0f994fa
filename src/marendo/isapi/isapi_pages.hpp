#pragma once

// The pieces of the AcsEvent search that need no network: the request bodies
// and the readers of one answer page. HikvisionClient uses them; tests, the
// benchmark and the fuzzer call them directly.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/http_error.hpp"
#include "marendo/base/json.hpp"
#include "marendo/base/records.hpp"

namespace pugi {
class xml_node;
}

namespace marendo::isapi {

// A JSON answer that does not parse. At the first page the search retries in
// XML; later it is a data failure like the others.
class JsonSyntaxError : public DataError {
public:
    using DataError::DataError;
};

// An answer that is not XML where XML was asked for.
class XmlSyntaxError : public HttpError {
public:
    using HttpError::HttpError;
};

// The deepest nesting of arrays and objects a JSON answer may have (the top
// level is 1). A real page is four deep and an item's values rarely more;
// deeper answers are refused as a data failure of the page, so nothing that
// later walks a value (the compact form, dump()) can recurse without bound.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// `local` (a wall-clock time of the machine) as YYYY-MM-DDTHH:MM:SS+HH:MM with
// the machine's offset in force at that moment. A time that already carries
// an offset keeps it. DataError when the machine cannot place the time.
std::string condition_time(const DateTime& local);

// The search condition, members in the order the terminal expects.
Json search_condition(std::string_view search_id, std::int64_t position, std::int64_t page_size,
                      const DateTime& start, const DateTime& end);

// {"AcsEventCond": {...}} on one line, ", " between members, ": " after names,
// everything outside ASCII escaped.
std::string json_search_body(const Json& condition);
// The same condition as an ISAPI 2.0 XML document on one line.
std::string xml_search_body(const Json& condition);

// The deviceInfo answer read into name, model, serial, mac and firmware.
// HttpError (no status) for a document that does not parse.
std::map<std::string, std::string> parse_device_info(std::string_view text);

// The terminal's clock as GET /ISAPI/System/time gives it: its localTime
// (with an offset or without one) and its timeZone text (POSIX TZ, as the
// terminals write it), each empty when left out.
struct DeviceTime {
    std::optional<DateTime> local_time;
    std::string time_zone;
};
// HttpError (no status) for a document that does not parse.
DeviceTime parse_device_time(std::string_view text);

// One page of the JSON search. Throws JsonSyntaxError for text that does not
// parse, DataError for an answer of the wrong shape or nested deeper than
// MAX_JSON_DEPTH, HttpError (no status) for
// an error document the terminal sent instead of a result.
EventPage parse_json_page(std::string_view text, const Device& device);
// One page of the XML search. HttpError for a document that does not parse or
// an error document, DataError for a value of the wrong shape.
EventPage parse_xml_page(std::string_view text, const Device& device);

// The mapping of one JSON event item, the same as a page applies to each item.
EventRecord record_from_json(const Json& item, const Device& device);
// The mapping of one XML Info element.
EventRecord record_from_xml(const pugi::xml_node& node, const Device& device);

}  // namespace marendo::isapi
