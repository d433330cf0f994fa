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

// Whether a JSON page's records keep a copy of their whole item in `extra`.
// No output reads it, and the copy is a good part of a record's size and of
// the work of reading a page, so a search leaves it out.
enum class ItemCopy : bool { drop, keep };

// One page of the JSON search. Throws JsonSyntaxError for text that does not
// parse, DataError for an answer of the wrong shape or nested deeper than
// MAX_JSON_DEPTH, HttpError (no status) for
// an error document the terminal sent instead of a result.
EventPage parse_json_page(std::string_view text, const Device& device,
                          ItemCopy copy = ItemCopy::drop);
// What a JSON page says of itself before its items: whether more pages
// follow (its status is "MORE") and how many items it holds (numOfMatches).
struct PageHead {
    bool more = false;
    std::int64_t count = 0;
};
// The head of a JSON page, read from the members that come before its first
// array or object (a terminal writes them ahead of InfoList): status and
// count, of the "AcsEvent" block or the top level, within the first 4 KB.
// Empty when either is not found there, or the text is not such a document.
// Reads only that far; the page is not checked, and the head is a
// terminal's word, not the page's records.
std::optional<PageHead> json_page_head(std::string_view text);

// One page of the XML search. HttpError for a document that does not parse or
// an error document, DataError for a value of the wrong shape.
EventPage parse_xml_page(std::string_view text, const Device& device);

// The mapping of one JSON event item, the same as a page applies to each
// item; the record keeps the item in `extra`.
EventRecord record_from_json(const Json& item, const Device& device);
// The mapping of one XML Info element.
EventRecord record_from_xml(const pugi::xml_node& node, const Device& device);

}  // namespace marendo::isapi
