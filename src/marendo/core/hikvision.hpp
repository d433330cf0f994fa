#pragma once

// The ISAPI client: device information and the paged AcsEvent search of one
// terminal over one authenticating session. The records it fills, the time
// parser and the XML text reader are re-exported here for its users.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/json.hpp"
#include "marendo/base/records.hpp"
#include "marendo/http/http_digest.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace marendo {

// A page that failed on the connection and is about to be asked for again.
struct RetryNotice {
    int attempt = 0;                  // 1 for the first repeat, 2 for the second
    std::chrono::milliseconds delay;  // the wait before it
    std::string error;                // the failure's message
    FailureKind kind = FailureKind::other;
};

// A terminal's clock and zone, as far as GET /ISAPI/System/time tells them.
struct TerminalClock {
    std::optional<std::int64_t> now_utc;  // its clock when it answered, as a moment
    std::optional<ZoneRules> zone;        // the zone its wall-clock times are in
};

// The clock and zone of a System/time answer: the zone from its timeZone
// text, else the offset of its localTime; the moment from localTime read in
// that zone. Where the two disagree the offset it shows wins, as that is what
// it writes into its own times.
TerminalClock terminal_clock(const isapi::DeviceTime& answer);

class HikvisionClient {
public:
    explicit HikvisionClient(Device device, int timeout = 15);
    std::map<std::string, std::string> device_info();  // keys name, model, serial, mac, firmware
    // GET /ISAPI/System/time. Raises HttpError.
    TerminalClock device_time();
    // `on_retry` hears every repeat of a page after a connection failure.
    // Every record of the search at once: fetch_events_paged's pages
    // gathered. For searches known to be short (a count, what is new since
    // the last export); a search of any length goes page by page.
    std::vector<EventRecord> fetch_events(
        const DateTime& start, const DateTime& end, int page_size = 30, int max_records = 0,
        const std::function<void(int done, int total)>& progress = {},
        const std::function<bool()>& should_stop = {},
        const std::function<void(const RetryNotice&)>& on_retry = {});

    // The same search, its records handed to `on_page` page by page in the
    // terminal's order and kept nowhere, so a search of any length holds one
    // page at a time. `progress(done, total)` follows each `on_page` with the
    // records read so far and the total the page announced. Both, with
    // `should_stop` and `on_retry`, are called on the calling thread only.
    // While a JSON page is read (and handed over), the next one is already
    // being asked for on a thread of the client's own, over the same
    // connection; stop ends that exchange too. A failure, one thrown by
    // `on_page` included, ends the search; the pages handed over before it
    // stay handed over.
    void fetch_events_paged(const DateTime& start, const DateTime& end, int page_size,
                            const std::function<void(std::vector<EventRecord>&&)>& on_page,
                            const std::function<void(int done, int total)>& progress = {},
                            const std::function<bool()>& should_stop = {},
                            const std::function<void(const RetryNotice&)>& on_retry = {});

    Device device;
    DigestSession session;
    // The waits before the repeats of a page whose connection failed (one
    // repeat per entry); a failure after the last one fails the search.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1),
                                                        std::chrono::seconds(3)};

private:
    Json _condition(std::string_view search_id, std::int64_t position, int page_size,
                    const DateTime& start, const DateTime& end) const;
    EventPage _fetch_page_json(std::string_view search_id, std::int64_t position, int page_size,
                               const DateTime& start, const DateTime& end);
    // The JSON page's answer, not yet read.
    std::string _post_page_json(std::string_view search_id, std::int64_t position, int page_size,
                                const DateTime& start, const DateTime& end);
    // The search behind both forms; `max_records` above 0 ends it once that
    // many records are handed over (the last page whole).
    void _search(const DateTime& start, const DateTime& end, int page_size, int max_records,
                 const std::function<void(EventPage&&)>& on_page,
                 const std::function<void(int done, int total)>& progress,
                 const std::function<bool()>& should_stop,
                 const std::function<void(const RetryNotice&)>& on_retry);
    EventPage _fetch_page_xml(std::string_view search_id, std::int64_t position, int page_size,
                              const DateTime& start, const DateTime& end);
    EventRecord _base_record() const;
    EventRecord _record_from_json(const Json& item) const;
    EventRecord _record_from_xml(const pugi::xml_node& node) const;
};

namespace isapi {

// A fresh version-4 UUID, lower-case hexadecimal, 36 characters: the searchID
// of one search. From the system's secure random source.
std::string new_search_id();

}  // namespace isapi

}  // namespace marendo
