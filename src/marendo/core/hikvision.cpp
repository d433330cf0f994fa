#include "marendo/core/hikvision.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "marendo/base/thread_stack.hpp"
#include "marendo/http/system_crypto.hpp"
#include "marendo/isapi/isapi_pages.hpp"

namespace marendo {

HikvisionClient::HikvisionClient(Device device_, int timeout)
    : device(std::move(device_)), session(device.username, device.password, timeout) {
    // A certificate the clerk trusted for this terminal: its key, not the
    // system's checks.
    session._ssl_context.pinned_key = device.certificate_key;
    session._ssl_context.peer_name = device.name;
}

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

std::string HikvisionClient::_post_page_json(std::string_view search_id, std::int64_t position,
                                             int page_size, const DateTime& start,
                                             const DateTime& end) {
    const std::string body =
        isapi::json_search_body(_condition(search_id, position, page_size, start, end));
    return session.post_json(device.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json", body);
}

EventPage HikvisionClient::_fetch_page_json(std::string_view search_id, std::int64_t position,
                                            int page_size, const DateTime& start,
                                            const DateTime& end) {
    return isapi::parse_json_page(_post_page_json(search_id, position, page_size, start, end),
                                  device);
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

}  // namespace

namespace {

// The answer of the next page, asked for on a thread of its own while the
// search reads the page before it. The session is used by that thread alone
// while a page is on its way and by the search's thread otherwise: the
// search hands it over in start() and has it back when take() or discard()
// return. The thread is made at the first page asked for early and serves
// the whole search.
class PagePrefetch {
public:
    explicit PagePrefetch(DigestSession& session) : session_(session) {}
    ~PagePrefetch() {
        discard();
        if (thread_) {
            {
                std::lock_guard lock(mutex_);
                quit_ = true;
            }
            wake_.notify_all();
            thread_->join();
        }
    }
    PagePrefetch(const PagePrefetch&) = delete;
    PagePrefetch& operator=(const PagePrefetch&) = delete;

    // Sends `fetch` on its way for the page at `position`. The session's stop
    // test meanwhile is the prefetch's own; the search's comes back with the
    // answer.
    void start(std::int64_t position, std::function<std::string()> fetch) {
        if (!thread_)
            thread_ = std::make_unique<StackThread>([this] { serve(); }, WORKER_STACK_BYTES);
        saved_stop_ = std::exchange(session_.should_stop, [this] { return abandon_.load(); });
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(fetch);
            done_ = false;
            answer_.clear();
            failure_ = nullptr;
        }
        position_ = position;
        wake_.notify_all();
    }

    // Whether the page at `position` is on its way (or has arrived).
    bool holds(std::int64_t position) const { return position_ == position; }

    // The answer, once it has come; the exchange's failure thrown again.
    // `should_stop` is asked every little while as it waits, and a stop
    // abandons the exchange (ExchangeStopped).
    std::string take(const std::function<bool()>& should_stop) {
        wait(should_stop);
        position_.reset();
        session_.should_stop = std::move(saved_stop_);
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return std::move(answer_);
    }

    // Abandons the page on its way, if any, and waits until the session is
    // free again.
    void discard() {
        if (!position_) return;
        abandon_ = true;
        wait({});
        abandon_ = false;
        position_.reset();
        session_.should_stop = std::move(saved_stop_);
        failure_ = nullptr;
        answer_.clear();
    }

private:
    void wait(const std::function<bool()>& should_stop) {
        std::unique_lock lock(mutex_);
        while (!done_) {
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            if (!done_ && should_stop && !abandon_) {
                lock.unlock();
                if (should_stop()) abandon_ = true;
                lock.lock();
            }
        }
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || job_; });
            if (quit_) return;
            auto job = std::exchange(job_, nullptr);
            lock.unlock();
            std::string answer;
            std::exception_ptr failure;
            try {
                answer = job();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            answer_ = std::move(answer);
            failure_ = failure;
            done_ = true;
            wake_.notify_all();
        }
    }

    DigestSession& session_;
    std::function<bool()> saved_stop_;
    std::optional<std::int64_t> position_;  // of the page on its way; search's thread only
    std::atomic<bool> abandon_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<std::string()> job_;
    bool done_ = false;
    bool quit_ = false;
    std::string answer_;
    std::exception_ptr failure_;
    std::unique_ptr<StackThread> thread_;
};

int clamp_int(std::int64_t n) {
    return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace

std::vector<EventRecord> HikvisionClient::fetch_events(
    const DateTime& start, const DateTime& end, int page_size, int max_records,
    const std::function<void(int done, int total)>& progress,
    const std::function<bool()>& should_stop,
    const std::function<void(const RetryNotice&)>& on_retry) {
    std::vector<EventRecord> records;
    const auto gather = [&](EventPage&& page) {
        const auto received = static_cast<std::int64_t>(page.records.size());
        if (records.empty() && page.total > received) {
            // Room for the search at once when the terminal says how many
            // there are, but never more than a small multiple of what it has
            // actually sent: a false total must not cost memory.
            std::int64_t expected = std::min<std::int64_t>(page.total, 64 * received);
            if (max_records > 0)
                expected = std::min<std::int64_t>(expected, max_records + page_size);
            records.reserve(static_cast<std::size_t>(expected));
        }
        records.insert(records.end(), std::make_move_iterator(page.records.begin()),
                       std::make_move_iterator(page.records.end()));
    };
    _search(start, end, page_size, max_records, gather, progress, should_stop, on_retry);
    if (max_records > 0 && records.size() > static_cast<std::size_t>(max_records))
        records.erase(records.begin() + max_records, records.end());
    return records;
}

void HikvisionClient::fetch_events_paged(
    const DateTime& start, const DateTime& end, int page_size,
    const std::function<void(std::vector<EventRecord>&&)>& on_page,
    const std::function<void(int done, int total)>& progress,
    const std::function<bool()>& should_stop,
    const std::function<void(const RetryNotice&)>& on_retry) {
    _search(
        start, end, page_size, 0,
        [&on_page](EventPage&& page) {
            if (on_page) on_page(std::move(page.records));
        },
        progress, should_stop, on_retry);
}

void HikvisionClient::_search(const DateTime& start, const DateTime& end, int page_size,
                              int max_records, const std::function<void(EventPage&&)>& on_page,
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
    // Declared after the stop scope: a page still on its way is abandoned
    // and its thread ended before the session's stop test is put back.
    PagePrefetch prefetch(session);
    for (;;) {
        if (should_stop && should_stop()) return;
        EventPage page;
        std::optional<isapi::PageHead> asked_ahead;  // the head the next page was asked for by
        try {
            if (!xml) {
                try {
                    std::string answer;
                    if (prefetch.holds(position)) {
                        answer = prefetch.take(should_stop);
                    } else {
                        prefetch.discard();
                        answer = _post_page_json(search_id, position, page_size, start, end);
                    }
                    // The next page is asked for now, while this one is read:
                    // the search's position after this page is known from the
                    // count the page gives ahead of its items. That count is
                    // the terminal's word; the page's own records decide below
                    // whether the answer on its way is the one the search needs.
                    const std::optional<isapi::PageHead> head = isapi::json_page_head(answer);
                    if (head && head->more && head->count > 0 &&
                        !(max_records > 0 && position + head->count >= max_records)) {
                        const std::int64_t next = position + head->count;
                        prefetch.start(next, [this, &search_id, next, page_size, &start, &end] {
                            return _post_page_json(search_id, next, page_size, start, end);
                        });
                        asked_ahead = head;
                    }
                    page = isapi::parse_json_page(answer, device);
                } catch (const ExchangeStopped&) {
                    throw;
                } catch (const ConnectionError&) {
                    // No answer at all: asking in XML would only wait for the
                    // same silent address again.
                    throw;
                } catch (const HttpError&) {
                    if (position > 0) throw;
                    // The same page again, in XML, for the rest of this search.
                    prefetch.discard();
                    xml = true;
                    continue;
                } catch (const isapi::JsonSyntaxError&) {
                    if (position > 0) throw;
                    prefetch.discard();
                    xml = true;
                    continue;
                }
            } else {
                // No page is asked for ahead in XML: its Info elements count
                // wherever they are in the tree, so the position after a page
                // is known only once the whole page has been read. The XML
                // search is the older terminals' fallback.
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
            return;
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
            if (wait_unless_stopped(delay, should_stop)) return;
            continue;
        }
        retries = 0;

        const auto received = static_cast<std::int64_t>(page.records.size());
        const bool goes_on = page.more && received > 0;
        // The page asked for ahead is the next one only if this page holds
        // as many records as it said; otherwise it is dropped unread.
        if (asked_ahead && (!goes_on || received != asked_ahead->count)) prefetch.discard();
        position += received;
        const std::int64_t total = page.total;
        on_page(std::move(page));
        if (progress) progress(clamp_int(position), clamp_int(total));
        if (max_records > 0 && position >= max_records) return;
        if (!goes_on) return;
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
