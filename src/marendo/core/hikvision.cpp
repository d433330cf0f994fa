#include "marendo/core/hikvision.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "marendo/isapi/isapi_pages.hpp"
#include "marendo/http/system_crypto.hpp"

namespace marendo {

HikvisionClient::HikvisionClient(Device device_, int timeout)
    : device(std::move(device_)), session(device.username, device.password, timeout) {}

std::map<std::string, std::string> HikvisionClient::device_info() {
    return isapi::parse_device_info(session.get(device.base_url() + "/ISAPI/System/deviceInfo"));
}

TerminalClock terminal_clock(const isapi::DeviceTime& answer) {
    TerminalClock clock;
    clock.zone = ZoneRules::from_posix(answer.time_zone);
    if (answer.local_time && answer.local_time->utc_offset_seconds) {
        const int shown = *answer.local_time->utc_offset_seconds;
        const std::int64_t moment = epoch_at_offset(*answer.local_time, shown);
        if (!clock.zone || clock.zone->offset_at(moment) != shown)
            clock.zone = ZoneRules::fixed(shown);
        clock.now_utc = moment;
    } else if (answer.local_time && clock.zone) {
        clock.now_utc = zone_epoch(*answer.local_time, &*clock.zone);
    }
    return clock;
}

TerminalClock HikvisionClient::device_time() {
    return terminal_clock(
        isapi::parse_device_time(session.get(device.base_url() + "/ISAPI/System/time")));
}

Json HikvisionClient::_condition(std::string_view search_id, std::int64_t position, int page_size,
                                 const DateTime& start, const DateTime& end) const {
    return isapi::search_condition(search_id, position, page_size, start, end);
}

EventPage HikvisionClient::_fetch_page_json(std::string_view search_id, std::int64_t position,
                                            int page_size, const DateTime& start,
                                            const DateTime& end) {
    const std::string body =
        isapi::json_search_body(_condition(search_id, position, page_size, start, end));
    const std::string answer =
        session.post_json(device.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json", body);
    return isapi::parse_json_page(answer, device);
}

EventPage HikvisionClient::_fetch_page_xml(std::string_view search_id, std::int64_t position,
                                           int page_size, const DateTime& start,
                                           const DateTime& end) {
    const std::string body =
        isapi::xml_search_body(_condition(search_id, position, page_size, start, end));
    const std::string answer =
        session.request("POST", device.base_url() + "/ISAPI/AccessControl/AcsEvent", body);
    return isapi::parse_xml_page(answer, device);
}

EventRecord HikvisionClient::_base_record() const {
    EventRecord record;
    record.device_name = device.name;
    record.device_host = device.host;
    return record;
}

EventRecord HikvisionClient::_record_from_json(const Json& item) const {
    return isapi::record_from_json(item, device);
}

EventRecord HikvisionClient::_record_from_xml(const pugi::xml_node& node) const {
    return isapi::record_from_xml(node, device);
}

namespace {

// Waits `delay`, looking at the stop test every little while so a stopped
// run does not sit out the wait. True when the wait ended by a stop.
bool wait_unless_stopped(std::chrono::milliseconds delay,
                         const std::function<bool()>& should_stop) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + delay;
    for (;;) {
        if (should_stop && should_stop()) return true;
        const auto now = Clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

std::string records_limit_message(std::int64_t limit) {
    return "อุปกรณ์ส่ง Event เกิน " + std::to_string(limit) +
           " รายการในการค้นหาครั้งเดียว จึงหยุดอ่าน (ข้อมูลจากอุปกรณ์ผิดปกติ)";
}

}  // namespace

std::vector<EventRecord> HikvisionClient::fetch_events(
    const DateTime& start, const DateTime& end, int page_size, int max_records,
    const std::function<void(int done, int total)>& progress,
    const std::function<bool()>& should_stop,
    const std::function<void(const RetryNotice&)>& on_retry) {
    // A range the machine cannot place fails here, before any request.
    isapi::condition_time(start);
    isapi::condition_time(end);

    // Stop also reaches the exchange in progress, which is abandoned at once
    // rather than waited for; the session forgets the test when the search
    // ends, however it ends.
    struct StopScope {
        DigestSession& session;
        std::function<bool()> saved;
        ~StopScope() { session.should_stop = std::move(saved); }
    } stop_scope{session, std::exchange(session.should_stop, should_stop)};

    const std::string search_id = isapi::new_search_id();
    std::int64_t position = 0;
    bool xml = false;
    std::size_t retries = 0;  // repeats of the current page so far
    std::vector<EventRecord> records;
    for (;;) {
        if (should_stop && should_stop()) return records;
        EventPage page;
        try {
            if (!xml) {
                try {
                    page = _fetch_page_json(search_id, position, page_size, start, end);
                } catch (const ExchangeStopped&) {
                    throw;
                } catch (const ConnectionError&) {
                    // No answer at all: asking in XML would only wait for the
                    // same silent address again.
                    throw;
                } catch (const HttpError&) {
                    if (position > 0) throw;
                    xml = true;  // the same page again, in XML, for the rest of this search
                    continue;
                } catch (const isapi::JsonSyntaxError&) {
                    if (position > 0) throw;
                    xml = true;
                    continue;
                }
            } else {
                try {
                    page = _fetch_page_xml(search_id, position, page_size, start, end);
                } catch (const isapi::XmlSyntaxError& error) {
                    // The first page was neither JSON nor XML: whatever answers
                    // at this address is not a terminal's event search.
                    if (position > 0) throw;
                    throw HttpError(FailureKind::not_isapi,
                                    explain_failure(FailureKind::not_isapi, error.what()));
                }
            }
        } catch (const ExchangeStopped&) {
            return records;
        } catch (const ConnectionError& error) {
            // A reset or a time-out in the middle of a long search should not
            // throw away the pages already read: the same page, same search
            // identifier, is asked for again after a pause. The first page
            // has nothing to lose, and an unreachable terminal then costs a
            // single time-out.
            if (position == 0 || retries >= retry_delays.size()) throw;
            const auto delay = retry_delays[retries++];
            if (on_retry)
                on_retry(RetryNotice{static_cast<int>(retries), delay, error.what(), error.kind});
            if (wait_unless_stopped(delay, should_stop)) return records;
            continue;
        }
        retries = 0;

        const auto received = static_cast<std::int64_t>(page.records.size());
        if (records.empty() && page.total > received) {
            // Room for the search at once when the terminal says how many
            // there are, but never more than a small multiple of what it has
            // actually sent: a false total must not cost memory.
            std::int64_t expected = std::min<std::int64_t>(page.total, 64 * received);
            expected = std::min<std::int64_t>(expected, max_search_records);
            if (max_records > 0)
                expected = std::min<std::int64_t>(expected, max_records + page_size);
            records.reserve(static_cast<std::size_t>(expected));
        }
        if (static_cast<std::int64_t>(records.size()) + received > max_search_records)
            throw DataError(records_limit_message(max_search_records));
        records.insert(records.end(), std::make_move_iterator(page.records.begin()),
                       std::make_move_iterator(page.records.end()));
        position += received;

        if (progress) {
            const auto clamp = [](std::int64_t n) {
                return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                                 std::numeric_limits<int>::max()));
            };
            progress(clamp(static_cast<std::int64_t>(records.size())), clamp(page.total));
        }
        if (max_records > 0 && records.size() >= static_cast<std::size_t>(max_records)) {
            records.erase(records.begin() + max_records, records.end());
            return records;
        }
        if (!page.more || received == 0) return records;
    }
}

namespace isapi {

std::string new_search_id() {
    std::array<unsigned char, 16> bytes{};
    if (!random_bytes(bytes.data(), bytes.size()))
        throw DataError("สร้างรหัสการค้นหา (searchID) ไม่ได้: ตัวสุ่มของระบบไม่ทำงาน");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += kHex[bytes[i] >> 4];
        id += kHex[bytes[i] & 0x0F];
    }
    return id;
}

}  // namespace isapi

}  // namespace marendo
