// Simulated ISAPI access-control terminal for the tests and the demo.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>
#include <pugixml.hpp>
#include <signal.h>
#include <unistd.h>

#include "auth.hpp"
#include "events.hpp"
#include "hostile_body.hpp"
#include "options.hpp"
#include "raw_server.hpp"

namespace isapi_sim {

namespace {

const char* const kNamespace = "http://www.isapi.org/ver20/XMLSchema";

// Interruptible waits, so SIGTERM ends a server that is sleeping on a fault.
// Never destroyed: handler threads may still be waiting on them while the
// program exits, and a condition variable destroyed under a waiter is
// undefined behaviour.
std::mutex& g_stop_mutex = *new std::mutex;
std::condition_variable& g_stop_cv = *new std::condition_variable;
bool g_stopping = false;

void sleep_ms(int ms) {
    std::unique_lock lock(g_stop_mutex);
    g_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stopping; });
}

void sleep_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(g_stop_mutex);
    g_stop_cv.wait_until(lock, until, [] { return g_stopping; });
}

bool stopping() {
    std::lock_guard lock(g_stop_mutex);
    return g_stopping;
}

// The connection the current thread is serving: the server serves each
// accepted connection, all its requests, on one thread of its pool.
std::atomic<std::uint64_t> g_accepted{0};
thread_local std::uint64_t t_connection = 0;
// Told the number of a connection the server has closed. Set before the
// server starts and not changed after.
std::function<void(std::uint64_t)> g_connection_closed;

// The server's threads, one per connection being served, numbering the
// connections they are handed. A thread is started only when none is free
// (up to `max_threads`; beyond that a connection waits for one), so a
// simulator starts at once and several kept connections do not hold up a
// new one.
class NumberingPool final : public httplib::TaskQueue {
public:
    explicit NumberingPool(std::size_t max_threads) : max_threads_(max_threads) {}
    ~NumberingPool() override { shutdown(); }

    void enqueue(std::function<void()> serve) override {
        const std::uint64_t number = ++g_accepted;
        std::lock_guard lock(mutex_);
        jobs_.push_back([serve = std::move(serve), number] {
            t_connection = number;
            serve();
            if (g_connection_closed) g_connection_closed(number);
        });
        // A thread counted idle may already have been woken for an earlier
        // connection and not yet taken it: a connection waiting beyond the
        // idle threads gets a thread of its own, or it could wait behind a
        // kept connection for as long as that lasts.
        if (jobs_.size() > idle_ && threads_.size() < max_threads_)
            threads_.emplace_back([this] { work(); });
        else
            ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, nothing left
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Stand-ins written into an answer and replaced in its text: a serial number
// for the items that grow a body, a member that nests deep.
const char* const kSerialMarker = "@@isapi-sim:serial@@";
const char* const kDeepMarker = "@@isapi-sim:deep@@";

// Passes the next piece of `source` to the client: one byte after `drip_ms`
// when dripping, else up to `max` bytes. False ends the answer (and with it
// the connection).
bool pass_on(BodySource& source, httplib::DataSink& sink, std::uint64_t max, int drip_ms,
             std::uint64_t& sent) {
    if (drip_ms > 0) sleep_ms(drip_ms);
    if (stopping()) return false;
    char buf[65536];
    const std::size_t want =
        drip_ms > 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(max, sizeof buf));
    const std::size_t n = source.read(buf, want);
    if (n == 0) return false;
    sent += n;
    return sink.write(buf, n);
}

// Sends `source` in place of the answer's body, with the answer's content
// type: a known length goes out with Content-Length, an endless body chunked.
// `cut` stops after half the promised length and drops the connection.
void deliver(httplib::Response& res, std::shared_ptr<BodySource> source, int drip_ms, bool cut) {
    const std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.headers.erase("Content-Type");  // the provider sets it again
    auto sent = std::make_shared<std::uint64_t>(0);
    const auto size = source->size();
    if (!size) {
        res.set_chunked_content_provider(
            type, [source, drip_ms, sent](std::size_t, httplib::DataSink& sink) {
                return pass_on(*source, sink, std::numeric_limits<std::uint64_t>::max(), drip_ms,
                               *sent);
            });
        return;
    }
    const std::uint64_t stop_at = cut ? *size / 2 : *size;
    res.set_content_provider(
        static_cast<std::size_t>(*size), type,
        [source, drip_ms, sent, stop_at](std::size_t, std::size_t, httplib::DataSink& sink) {
            if (*sent >= stop_at) return false;
            return pass_on(*source, sink, stop_at - *sent, drip_ms, *sent);
        });
}

// The serial number after the item's, for the items that grow a body.
std::uint64_t next_serial(const Json& item) {
    auto it = item.find("serialNo");
    if (it != item.end() && it->is_number_unsigned()) return it->get<std::uint64_t>() + 1;
    return 1;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An XML answer in the ISAPI namespace, optionally written with a prefix.
class XmlOut {
public:
    XmlOut(const std::string& root, bool prefixed) : prefix_(prefixed ? "isapi:" : "") {
        auto decl = doc_.append_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "UTF-8";
        root_ = doc_.append_child(q(root).c_str());
        root_.append_attribute("version") = "2.0";
        root_.append_attribute(prefixed ? "xmlns:isapi" : "xmlns") = kNamespace;
    }
    pugi::xml_node root() { return root_; }
    pugi::xml_node add(pugi::xml_node parent, const std::string& name, const std::string& text) {
        auto n = parent.append_child(q(name).c_str());
        n.text().set(text.c_str());
        return n;
    }
    pugi::xml_node add(pugi::xml_node parent, const std::string& name) {
        return parent.append_child(q(name).c_str());
    }
    void add_json(pugi::xml_node parent, const std::string& name, const Json& v) {
        if (v.is_object()) {
            auto n = add(parent, name);
            for (auto it = v.begin(); it != v.end(); ++it) add_json(n, it.key(), it.value());
        } else if (v.is_array()) {
            for (const auto& e : v) add_json(parent, name, e);
        } else if (v.is_string()) {
            add(parent, name, v.get<std::string>());
        } else if (v.is_null()) {
            add(parent, name);
        } else {
            add(parent, name, v.dump());
        }
    }
    std::string str() const {
        std::ostringstream out;
        doc_.save(out, "", pugi::format_indent, pugi::encoding_utf8);
        return out.str();
    }

private:
    std::string q(const std::string& name) const { return prefix_ + name; }
    std::string prefix_;
    pugi::xml_document doc_;
    pugi::xml_node root_;
};

// Namespace-blind child text of an XML element.
std::string child_text(const pugi::xml_node& node, const char* name) {
    for (auto c : node.children()) {
        std::string n = c.name();
        const auto colon = n.find(':');
        if (colon != std::string::npos) n = n.substr(colon + 1);
        if (n == name) return c.text().get();
    }
    return {};
}

struct Condition {
    std::string search_id;
    long long position = 0;
    long long max_results = 0;
    int major = 0;
    int minor = 0;
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
};

struct BadRequest {
    std::string what;
};

class Sim {
public:
    explicit Sim(Options o)
        : opt_(std::move(o)),
          auth_(opt_.auth),
          store_(Zone{opt_.offset_min, opt_.time_zone}, !opt_.no_offsets),
          clock_offset_(opt_.clock_offset) {}

    void load_events() {
        if (!opt_.events_file.empty())
            store_.load(opt_.events_file);
        else
            store_.generate(opt_.gen);
        // Events that arrive later are numbered as the restarted counters say.
        for (const auto& [at, keep] : restarts_) store_.restart_counter(at, keep);
    }

    std::string serial() const {
        std::lock_guard lock(serial_mutex_);
        return opt_.serial;
    }
    void set_serial(std::string serial) {
        std::lock_guard lock(serial_mutex_);
        opt_.serial = std::move(serial);
    }

    void reload() {
        std::unique_lock lock(store_mutex_);
        if (opt_.events_file.empty() &&
            opt_.gen.not_after != std::numeric_limits<std::int64_t>::max())
            opt_.gen.not_after = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        load_events();
    }

    void install(httplib::Server& svr) {
        svr.Get("/__sim/stats", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(stats().dump(), "application/json");
        });
        // A test waits here for a counter instead of sleeping:
        // ?counter=exchanges|started|in_progress|closed with &at_least=N or
        // &at_most=N, for at most &timeout_ms (20 s). The stats come back
        // with "reached" telling whether the counter got there.
        svr.Get("/__sim/wait", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string counter = req.get_param_value("counter");
            const bool at_most = req.has_param("at_most");
            long long bound = 0, timeout_ms = 20000;
            try {
                bound = std::stoll(req.get_param_value(at_most ? "at_most" : "at_least"));
                if (req.has_param("timeout_ms"))
                    timeout_ms = std::stoll(req.get_param_value("timeout_ms"));
            } catch (const std::exception&) {
                res.status = 400;
                return;
            }
            if (counter != "exchanges" && counter != "started" && counter != "in_progress" &&
                counter != "closed") {
                res.status = 400;
                return;
            }
            const bool reached = wait_for(counter, bound, at_most, timeout_ms);
            Json j = stats();
            j["reached"] = reached;
            res.set_content(j.dump(), "application/json");
        });
        svr.Post("/__sim/reset", [this](const httplib::Request&, httplib::Response& res) {
            reset();
            res.set_content("{}", "application/json");
        });
        // The stop of a caller that cannot signal the process (a Windows test
        // under Wine): the same clean end as SIGTERM, after this answer.
        svr.Post("/__sim/quit", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
            ::kill(::getpid(), SIGTERM);
        });
        // New events "arrive": the events file is read again (or the events
        // generated again up to now), keeping the port and the account.
        svr.Post("/__sim/reload", [this](const httplib::Request&, httplib::Response& res) {
            try {
                reload();
                res.set_content("{}", "application/json");
            } catch (const std::exception& e) {
                res.status = 500;
                res.set_content(e.what(), "text/plain");
            }
        });
        // The terminal's clock is set: ?offset=SECONDS from the real time
        // (a correction, forwards or backwards).
        svr.Post("/__sim/clock", [this](const httplib::Request& req, httplib::Response& res) {
            try {
                std::size_t used = 0;
                const std::string text = req.get_param_value("offset");
                const long long offset = std::stoll(text, &used);
                if (used != text.size()) throw std::invalid_argument(text);
                clock_offset_.store(offset);
                res.set_content("{}", "application/json");
            } catch (const std::exception&) {
                res.status = 400;
                res.set_content("offset: expected whole seconds", "text/plain");
            }
        });
        // Another unit answers from now on: ?value=SERIAL (a replacement, or
        // units that swapped addresses).
        svr.Post("/__sim/serial", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string value = req.get_param_value("value");
            if (value.empty()) {
                res.status = 400;
                res.set_content("value: expected the new serial number", "text/plain");
                return;
            }
            {
                std::lock_guard lock(serial_mutex_);
                opt_.serial = value;
            }
            res.set_content("{}", "application/json");
        });
        // The event counter starts again (a factory reset, a cleared log, a
        // firmware update): ?at=SECONDS since 1970 (default: now), &keep=1 to
        // keep the events held until then.
        svr.Post("/__sim/counter-restart",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     try {
                         std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
                         if (req.has_param("at")) {
                             std::size_t used = 0;
                             const std::string text = req.get_param_value("at");
                             at = std::stoll(text, &used);
                             if (used != text.size()) throw std::invalid_argument(text);
                         }
                         const bool keep = req.get_param_value("keep") == "1";
                         std::unique_lock lock(store_mutex_);
                         restarts_.emplace_back(at, keep);
                         store_.restart_counter(at, keep);
                         res.set_content("{}", "application/json");
                     } catch (const std::exception&) {
                         res.status = 400;
                         res.set_content("at: expected whole seconds since 1970", "text/plain");
                     }
                 });
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        svr.Get(".*", handler);
        svr.Post(".*", handler);
        svr.Put(".*", handler);
        svr.Delete(".*", handler);
    }

    Json stats() {
        std::lock_guard lock(stats_mutex_);
        Json j;
        j["exchanges"] = requests_.size();
        j["started"] = started_;
        j["in_progress"] = in_progress();
        j["connections"] = connections_.size();
        j["closed"] = closed_;
        j["tls"] = {{"full", tls_full_}, {"resumed", tls_resumed_}};
        j["requests"] = requests_;
        return j;
    }

    void reset() {
        std::lock_guard lock(stats_mutex_);
        requests_ = Json::array();
        json_pages_ = 0;
        search_answers_ = 0;
        tls_full_ = 0;
        tls_resumed_ = 0;
        connections_.clear();
        started_ = 0;
        closed_ = 0;
    }

    // A counted connection has been closed.
    void connection_closed(std::uint64_t number) {
        {
            std::lock_guard lock(stats_mutex_);
            if (connections_.count(number) == 0) return;
            ++closed_;
        }
        stats_changed_.notify_all();
    }

    // One counted exchange of the raw (not-http) server.
    void record_raw(const std::string& method, const std::string& target, const std::string& auth) {
        Json rec;
        rec["method"] = method;
        rec["target"] = target;
        rec["authorization"] = auth;
        rec["status"] = 0;
        rec["note"] = "not-http";
        count_start();
        record(std::move(rec));
    }

private:
    void record(Json rec) {
        {
            std::lock_guard lock(stats_mutex_);
            log_and_keep(std::move(rec));
        }
        stats_changed_.notify_all();
    }

    void count_start() {
        {
            std::lock_guard lock(stats_mutex_);
            ++started_;
        }
        stats_changed_.notify_all();
    }

    // Requests begun and not yet counted as exchanges (under stats_mutex_).
    long long in_progress() const {
        return std::max(0LL, started_ - static_cast<long long>(requests_.size()));
    }

    long long counter_value(const std::string& counter) const {
        if (counter == "exchanges") return static_cast<long long>(requests_.size());
        if (counter == "started") return started_;
        if (counter == "in_progress") return in_progress();
        return closed_;
    }

    // Waits until the counter is at least (at most) `bound`, in slices so
    // that a stop is not held up; whether it got there.
    bool wait_for(const std::string& counter, long long bound, bool at_most, long long timeout_ms) {
        const auto there = [&] {
            const long long value = counter_value(counter);
            return at_most ? value <= bound : value >= bound;
        };
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock lock(stats_mutex_);
        while (!there()) {
            if (stopping() || std::chrono::steady_clock::now() >= deadline) return false;
            stats_changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }

    void log_and_keep(Json rec) {
        if (opt_.log) {
            std::cerr << "isapi-sim: #" << requests_.size() + 1 << " "
                      << rec["method"].get<std::string>() << " " << rec["target"].get<std::string>()
                      << " -> " << rec["status"].dump();
            if (rec.contains("note")) std::cerr << " " << rec["note"].get<std::string>();
            std::cerr << std::endl;
        }
        requests_.push_back(std::move(rec));
    }

    // Counts the handshake of a TLS connection at its first counted exchange,
    // so the connections of the stats endpoint stay out of the count.
    void count_tls(const httplib::Request& req) {
        if (req.ssl == nullptr) return;
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        static char counted = 0;
        SSL* ssl = const_cast<SSL*>(req.ssl);  // the connection's own, only this thread uses it
        if (SSL_get_ex_data(ssl, index) != nullptr) return;
        SSL_set_ex_data(ssl, index, &counted);
        std::lock_guard lock(stats_mutex_);
        ++(SSL_session_reused(ssl) ? tls_resumed_ : tls_full_);
    }

    // Counts the connection a counted exchange came on.
    void count_connection() {
        std::lock_guard lock(stats_mutex_);
        connections_.insert(t_connection);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::shared_lock store_lock(store_mutex_);
        count_connection();
        count_start();
        count_tls(req);
        // The delay is the time from the request to its answer, as a network
        // that far away would make it: the answer is made meanwhile, so a big
        // page costs the delay and not the delay plus the making.
        const auto answer_due =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.faults.delay_ms);
        const std::string authorization = req.get_header_value("Authorization");
        Json rec;
        rec["method"] = req.method;
        rec["target"] = req.target;
        rec["authorization"] = authorization;
        rec["status"] = 0;
        Json headers = Json::object();
        for (const auto& [k, v] : req.headers) {
            // the server library adds the socket addresses as pseudo headers
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
                continue;
            if (!headers.contains(k)) headers[k] = v;
        }
        rec["headers"] = headers;
        rec["body"] = req.body;
        std::string note;
        std::shared_ptr<BodySource> stream;  // a body too big to hold, made while it is sent
        int search_no = 0;                   // the how-manieth authenticated search, 0: none
        try {
            res.status = 200;
            serve(req, res, authorization, note, stream, search_no);
        } catch (const std::exception& e) {
            stream.reset();
            res = httplib::Response();
            res.status = 500;
            res.set_content(error_xml(req.path, 5, "Device Error", "internalError"),
                            "application/xml; charset=\"UTF-8\"");
            note = std::string("internal: ") + e.what();
        }
        if (opt_.faults.delay_ms > 0) sleep_until(answer_due);
        rec["status"] = res.status;
        if (!note.empty()) rec["note"] = note;
        const auto& f = opt_.faults;
        // headers promise the whole body, half of it comes, then the connection goes
        const bool cut =
            res.status != 401 && (f.close_mid_answer || f.close_mid_search.count(search_no) > 0);
        const int drip_ms = search_no >= f.drip_from ? f.drip_ms : 0;
        if (cut || drip_ms > 0 || stream) {
            if (!stream) stream = text_body(std::move(res.body));
            deliver(res, std::move(stream), drip_ms, cut);
        }
        if (f.close_mid_answer && cut)
            rec["note"] = "close-mid-answer";
        else if (cut)
            rec["note"] = note + " close-mid-answer";
        record(std::move(rec));
    }

    void serve(const httplib::Request& req, httplib::Response& res,
               const std::string& authorization, std::string& note,
               std::shared_ptr<BodySource>& stream, int& search_no) {
        const auto verdict = auth_.check(req.method, req.target, req.body, authorization);
        if (!verdict.ok) {
            res.status = 401;
            if (!opt_.faults.no_challenge)
                for (const auto& c : auth_.challenges(verdict.stale))
                    res.headers.emplace("WWW-Authenticate", c);
            res.set_content(
                "<?xml version=\"1.0\" "
                "encoding=\"UTF-8\"?>\n<userCheck>\n<statusValue>401</statusValue>\n"
                "<statusString>Unauthorized</statusString>\n</userCheck>\n",
                "application/xml; charset=\"UTF-8\"");
            note = verdict.reason;
            return;
        }
        const bool redirecting = opt_.faults.status >= 300 && opt_.faults.status < 400;
        if (redirecting && req.path == "/doc/page/login.asp") {
            // where the redirect leads: the web login page, no ISAPI document
            res.set_content(
                "<!DOCTYPE html>\n<html><head><title>Login</title></head><body></body></html>\n",
                "text/html");
            return;
        }
        if (opt_.faults.status > 0) {
            res.status = opt_.faults.status;
            if (res.status >= 300 && res.status < 400)
                res.set_header("Location", "/doc/page/login.asp");
            const bool forbidden = res.status == 403;
            res.set_content(error_xml(req.path, forbidden ? 4 : 5,
                                      forbidden ? "Invalid Operation" : "Device Error",
                                      forbidden ? "lowPrivilege" : "deviceError"),
                            "application/xml; charset=\"UTF-8\"");
            return;
        }
        if (req.path == "/ISAPI/System/deviceInfo") {
            if (req.method != "GET") return method_not_allowed(req, res);
            res.set_content(device_info(), "application/xml; charset=\"UTF-8\"");
            return;
        }
        if (req.path == "/ISAPI/System/time" && !opt_.no_system_time) {
            if (req.method != "GET") return method_not_allowed(req, res);
            res.set_content(system_time(), "application/xml; charset=\"UTF-8\"");
            return;
        }
        if (req.path == "/ISAPI/AccessControl/AcsEvent") {
            if (req.method != "POST") return method_not_allowed(req, res);
            {
                std::lock_guard lock(stats_mutex_);
                search_no = ++search_answers_;
            }
            if (lower(req.get_param_value("format")) == "json")
                search_json(req, res, note, stream);
            else
                search_xml(req, res, note, stream);
            return;
        }
        res.status = 404;
        res.set_content(error_xml(req.path, 4, "Invalid Operation", "notSupport"),
                        "application/xml; charset=\"UTF-8\"");
    }

    void method_not_allowed(const httplib::Request& req, httplib::Response& res) {
        res.status = 405;
        res.set_content(error_xml(req.path, 4, "Invalid Operation", "methodNotAllowed"),
                        "application/xml; charset=\"UTF-8\"");
    }

    std::string error_xml(const std::string& url, int code, const std::string& text,
                          const std::string& sub) {
        XmlOut x("ResponseStatus", opt_.faults.xml_prefixed);
        x.add(x.root(), "requestURL", url);
        x.add(x.root(), "statusCode", std::to_string(code));
        x.add(x.root(), "statusString", text);
        x.add(x.root(), "subStatusCode", sub);
        return x.str();
    }

    static Json error_json(const std::string& url, int code, const std::string& text,
                           const std::string& sub, long long error_code,
                           const std::string& message) {
        Json j;
        j["requestURL"] = url;
        j["statusCode"] = code;
        j["statusString"] = text;
        j["subStatusCode"] = sub;
        j["errorCode"] = error_code;
        j["errorMsg"] = message;
        return j;
    }

    std::string device_info() {
        XmlOut x("DeviceInfo", opt_.faults.xml_prefixed);
        auto r = x.root();
        const std::string serial_number = serial();
        const auto h = std::hash<std::string>{}(serial_number);
        char mac[32], id[48];
        std::snprintf(mac, sizeof mac, "bc:ad:28:%02x:%02x:%02x", static_cast<unsigned>(h & 255),
                      static_cast<unsigned>((h >> 8) & 255),
                      static_cast<unsigned>((h >> 16) & 255));
        std::snprintf(id, sizeof id, "%08x-%04x-11b2-8015-%012llx", static_cast<unsigned>(h >> 32),
                      static_cast<unsigned>(h & 0xffff),
                      static_cast<unsigned long long>(h & 0xffffffffffffULL));
        x.add(r, "deviceName", opt_.name);
        x.add(r, "deviceID", id);
        x.add(r, "model", opt_.model);
        x.add(r, "serialNumber", serial_number);
        x.add(r, "macAddress", mac);
        x.add(r, "firmwareVersion", opt_.firmware);
        x.add(r, "firmwareReleasedDate", "build 230609");
        x.add(r, "encoderVersion", "V2.6.0");
        x.add(r, "encoderReleasedDate", "build 230302");
        x.add(r, "deviceType", "ACS");
        x.add(r, "subDeviceType", "attendanceCheck");
        x.add(r, "telecontrolID", "1");
        x.add(r, "supportBeep", "true");
        x.add(r, "localZoneNum", "2");
        x.add(r, "alarmOutNum", "1");
        x.add(r, "electroLockNum", "1");
        x.add(r, "RS485Num", "1");
        x.add(r, "manufacturer", "hikvision");
        x.add(r, "OEMCode", "1");
        x.add(r, "marketType", "1");
        return x.str();
    }

    // The terminal's clock, as firmware shows it: its wall time (with the
    // offset unless --no-offsets) and its zone as a POSIX TZ text.
    std::string system_time() {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 clock_offset_.load();
        XmlOut x("Time", opt_.faults.xml_prefixed);
        auto r = x.root();
        x.add(r, "timeMode", "manual");
        x.add(r, "localTime", format_time(now, store_.zone(), !opt_.no_offsets));
        x.add(r, "timeZone", store_.zone().tz_text());
        return x.str();
    }

    // Reads an integer member of the JSON condition (numbers, or text holding one).
    static long long cond_int(const Json& c, const char* key, bool required, long long fallback) {
        auto it = c.find(key);
        if (it == c.end() || it->is_null()) {
            if (required) throw BadRequest{std::string(key) + " is missing"};
            return fallback;
        }
        if (it->is_number_integer()) return it->get<long long>();
        if (it->is_string()) {
            try {
                std::size_t used = 0;
                const std::string s = it->get<std::string>();
                const long long v = std::stoll(s, &used);
                if (used == s.size()) return v;
            } catch (...) {}
        }
        throw BadRequest{std::string(key) + " is not an integer"};
    }

    static long long text_int(const std::string& text, const char* key, bool required,
                              long long fallback) {
        if (text.empty()) {
            if (required) throw BadRequest{std::string(key) + " is missing"};
            return fallback;
        }
        try {
            std::size_t used = 0;
            const long long v = std::stoll(text, &used);
            if (used == text.size()) return v;
        } catch (...) {}
        throw BadRequest{std::string(key) + " is not an integer"};
    }

    void finish_condition(Condition& c, const std::string& start, const std::string& end) {
        if (c.position < 0) throw BadRequest{"searchResultPosition is negative"};
        if (c.max_results <= 0) throw BadRequest{"maxResults must be above 0"};
        if (!start.empty()) {
            auto t = parse_time(start, store_.zone());
            if (!t) throw BadRequest{"startTime is not a time: " + start};
            c.start = *t;
        }
        if (!end.empty()) {
            auto t = parse_time(end, store_.zone());
            if (!t) throw BadRequest{"endTime is not a time: " + end};
            c.end = *t;
        }
    }

    // The page the condition asks for; with endless-more its events are made
    // up into `fresh`.
    Page run_search(const Condition& c, std::vector<Event>& fresh) {
        long long limit = std::min<long long>(c.max_results, opt_.max_results);
        if (opt_.faults.short_pages > 0)
            limit = std::min<long long>(limit, opt_.faults.short_pages);
        if (opt_.faults.endless_more)
            return endless_page(c, static_cast<std::size_t>(limit), fresh);
        return store_.search(c.start, c.end, c.major, c.minor, static_cast<std::size_t>(c.position),
                             static_cast<std::size_t>(limit));
    }

    // A search that never runs dry: every page full of events never seen
    // before, one second apart inside the range, and more always to come.
    Page endless_page(const Condition& c, std::size_t limit, std::vector<Event>& fresh) {
        const bool bounded_start = c.start != std::numeric_limits<std::int64_t>::min();
        const std::int64_t base = bounded_start
                                      ? c.start
                                      : store_.first_time().value_or(
                                            std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
        std::uint64_t span = std::numeric_limits<std::uint64_t>::max();
        if (c.end < base)
            span = 1;
        else if (c.end != std::numeric_limits<std::int64_t>::max())
            span = static_cast<std::uint64_t>(c.end) - static_cast<std::uint64_t>(base) + 1;
        const auto first = static_cast<std::uint64_t>(c.position);
        fresh.clear();
        fresh.reserve(limit);
        for (std::uint64_t k = first; k < first + limit; ++k)
            fresh.push_back(store_.synthetic(k, base + static_cast<std::int64_t>(k % span)));
        Page page;
        for (const Event& e : fresh) page.events.push_back(&e);
        page.total = first + 2 * limit;
        page.more = true;
        return page;
    }

    // What the answer says of the total: the truth unless told to lie.
    long long reported_total(const Page& page) const {
        return opt_.faults.lie_total.value_or(static_cast<long long>(page.total));
    }

    // The items of a page as the terminal sends them; with deep-nesting the
    // first one's member holds the marker that becomes nested arrays or
    // elements. `pattern` gets a plain copy of the last item, to grow a body.
    std::vector<Json> page_items(const Page& page, Json& pattern) {
        std::vector<Json> items;
        items.reserve(page.events.size());
        for (const Event* e : page.events) items.push_back(store_.item(*e));
        if (!items.empty()) pattern = items.back();
        if (opt_.faults.deep_depth > 0 && !items.empty())
            items.front()[opt_.faults.deep_member] = kDeepMarker;
        return items;
    }

    // The body of an oversize or endless answer: `plain` grown by copies of
    // the item that `grown` has in addition (none when empty), else by blanks.
    std::shared_ptr<BodySource> grown_body(const std::string& plain, const std::string& grown,
                                           std::uint64_t first_serial) const {
        std::optional<FillPattern> pattern;
        if (!grown.empty()) pattern = fill_pattern(plain, grown, kSerialMarker, first_serial);
        if (!pattern) {
            pattern.emplace();
            pattern->head = plain;  // blanks after the document keep it valid
        }
        if (opt_.faults.endless_body) return endless_body(std::move(*pattern));
        return padded_body(std::move(*pattern), static_cast<std::uint64_t>(opt_.faults.oversize_mb)
                                                    << 20);
    }

    bool growing() const { return opt_.faults.oversize_mb > 0 || opt_.faults.endless_body; }

    // "OK", "MORE" or "NO MATCH", with the fault modes' variants.
    std::string status_text(const Page& page) const {
        const std::string more = opt_.faults.lower_more ? "more" : "MORE";
        if (page.total == 0) return "NO MATCH";
        if (page.events.empty()) return opt_.faults.more_empty ? more : "NO MATCH";
        if (page.more || opt_.faults.more_empty) return more;
        return "OK";
    }

    void search_json(const httplib::Request& req, httplib::Response& res, std::string& note,
                     std::shared_ptr<BodySource>& stream) {
        const auto& f = opt_.faults;
        if (f.json_404) {
            res.status = 404;
            res.set_content(error_xml(req.path, 4, "Invalid Operation", "notSupport"),
                            "application/xml; charset=\"UTF-8\"");
            return;
        }
        if (f.json_not_json) {
            // this firmware only reads XML: the JSON condition is no XML to it
            res.set_content(error_xml(req.path, 6, "Invalid XML Content", "badXmlContent"),
                            "application/xml; charset=\"UTF-8\"");
            return;
        }
        Json answer;
        Json pattern;  // the item that grows an oversize or endless body
        if (f.json_error_doc) {
            answer = error_json(req.target, 4, "Invalid Operation", "notSupport", 1073741825,
                                "notSupport");
        } else {
            const Json body = Json::parse(req.body, nullptr, false);
            Condition c;
            try {
                if (body.is_discarded()) {
                    res.status = 400;
                    res.set_content(error_json(req.target, 6, "Invalid Content", "badJsonContent",
                                               1610612737, "badJsonContent")
                                        .dump(1, '\t'),
                                    "application/json; charset=\"UTF-8\"");
                    note = "bad JSON condition";
                    return;
                }
                if (!body.is_object() || !body.contains("AcsEventCond") ||
                    !body["AcsEventCond"].is_object())
                    throw BadRequest{"AcsEventCond is missing"};
                const Json& cj = body["AcsEventCond"];
                auto sid = cj.find("searchID");
                if (sid == cj.end() || !sid->is_string() || sid->get<std::string>().empty())
                    throw BadRequest{"searchID is missing"};
                c.search_id = sid->get<std::string>();
                c.position = cond_int(cj, "searchResultPosition", true, 0);
                c.max_results = cond_int(cj, "maxResults", true, 0);
                c.major = static_cast<int>(cond_int(cj, "major", false, 0));
                c.minor = static_cast<int>(cond_int(cj, "minor", false, 0));
                auto text = [&cj](const char* k) {
                    auto it = cj.find(k);
                    return it != cj.end() && it->is_string() ? it->get<std::string>()
                                                             : std::string();
                };
                finish_condition(c, text("startTime"), text("endTime"));
            } catch (const BadRequest& bad) {
                res.status = 400;
                res.set_content(error_json(req.target, 6, "Invalid Content", "badParameters",
                                           1610612740, bad.what)
                                    .dump(1, '\t'),
                                "application/json; charset=\"UTF-8\"");
                note = bad.what;
                return;
            }
            std::vector<Event> fresh;
            const Page page = run_search(c, fresh);
            Json block;
            block["searchID"] = c.search_id;
            block["responseStatusStrg"] = status_text(page);
            block["numOfMatches"] = page.events.size();
            block["totalMatches"] = reported_total(page);
            if (page.total > 0 && (!page.events.empty() || f.more_empty)) {
                Json list = Json::array();
                for (auto& item : page_items(page, pattern)) list.push_back(std::move(item));
                block["InfoList"] = std::move(list);
            }
            note = block["responseStatusStrg"].get<std::string>() + " " +
                   std::to_string(page.events.size()) + "/" + std::to_string(page.total);
            if (f.no_wrapper) {
                answer = std::move(block);
            } else {
                answer["AcsEvent"] = std::move(block);
            }
        }
        auto render = [&] {
            return nest_json_arrays(answer.dump(1, '\t'), kDeepMarker, f.deep_depth);
        };
        std::string text = render();
        int page_no;
        {
            std::lock_guard lock(stats_mutex_);
            page_no = ++json_pages_;
        }
        if (f.json_malformed.count(page_no)) {
            text.resize(text.size() * 3 / 5);  // cut short: no longer a JSON document
            note += " malformed";
        } else if (growing()) {
            std::string grown;
            std::uint64_t first_serial = 0;
            Json& block = answer.contains("AcsEvent") ? answer["AcsEvent"] : answer;
            auto list = block.find("InfoList");
            if (!pattern.is_null() && list != block.end() && list->is_array()) {
                first_serial = next_serial(pattern);
                pattern["serialNo"] = kSerialMarker;
                list->push_back(std::move(pattern));
                grown = render();
            }
            stream = grown_body(text, grown, first_serial);
            note +=
                std::string(note.empty() ? "" : " ") + (f.endless_body ? "endless" : "oversize");
        }
        res.set_content(text, "application/json; charset=\"UTF-8\"");
    }

    void search_xml(const httplib::Request& req, httplib::Response& res, std::string& note,
                    std::shared_ptr<BodySource>& stream) {
        const auto& f = opt_.faults;
        if (f.xml_error_doc) {
            res.set_content(error_xml(req.path, 4, "Invalid Operation", "notSupport"),
                            "application/xml; charset=\"UTF-8\"");
            return;
        }
        Condition c;
        try {
            pugi::xml_document doc;
            if (!doc.load_buffer(req.body.data(), req.body.size())) {
                res.status = 400;
                res.set_content(error_xml(req.path, 5, "Invalid XML Format", "badXmlFormat"),
                                "application/xml; charset=\"UTF-8\"");
                note = "bad XML condition";
                return;
            }
            pugi::xml_node root = doc.document_element();
            std::string root_name = root.name();
            if (root_name.find(':') != std::string::npos)
                root_name = root_name.substr(root_name.find(':') + 1);
            if (root_name != "AcsEventCond") throw BadRequest{"AcsEventCond is missing"};
            c.search_id = child_text(root, "searchID");
            if (c.search_id.empty()) throw BadRequest{"searchID is missing"};
            c.position =
                text_int(child_text(root, "searchResultPosition"), "searchResultPosition", true, 0);
            c.max_results = text_int(child_text(root, "maxResults"), "maxResults", true, 0);
            c.major = static_cast<int>(text_int(child_text(root, "major"), "major", false, 0));
            c.minor = static_cast<int>(text_int(child_text(root, "minor"), "minor", false, 0));
            finish_condition(c, child_text(root, "startTime"), child_text(root, "endTime"));
        } catch (const BadRequest& bad) {
            res.status = 400;
            res.set_content(error_xml(req.path, 6, "Invalid XML Content", "badParameters"),
                            "application/xml; charset=\"UTF-8\"");
            note = bad.what;
            return;
        }
        std::vector<Event> fresh;
        const Page page = run_search(c, fresh);
        const std::string status = status_text(page);
        const bool listed = page.total > 0 && (!page.events.empty() || f.more_empty);
        Json pattern;  // the item that grows an oversize or endless body
        const std::vector<Json> items = page_items(page, pattern);
        // The answer, with `extra` as one more Info at the end of the list.
        auto render = [&](const Json* extra) {
            XmlOut x("AcsEvent", f.xml_prefixed);
            auto r = x.root();
            x.add(r, "searchID", c.search_id);
            x.add(r, "responseStatusStrg", status);
            x.add(r, "numOfMatches", std::to_string(page.events.size()));
            x.add(r, "totalMatches", std::to_string(reported_total(page)));
            if (listed) {
                auto list = x.add(r, "InfoList");
                list.append_attribute("size") = static_cast<unsigned long long>(items.size());
                std::size_t k = 0;
                for (const Json& item : items) {
                    pugi::xml_node parent = list;
                    if (f.xml_nested) {
                        // some firmware wraps items in groups of varying depth
                        for (std::size_t d = 0; d < k % 3; ++d)
                            parent = x.add(parent, d == 0 ? "InfoGroup" : "InfoBlock");
                    }
                    auto info = x.add(parent, "Info");
                    for (auto it = item.begin(); it != item.end(); ++it)
                        x.add_json(info, it.key(), it.value());
                    ++k;
                }
                if (extra) {
                    auto info = x.add(list, "Info");
                    for (auto it = extra->begin(); it != extra->end(); ++it)
                        x.add_json(info, it.key(), it.value());
                }
            }
            const std::string member = (f.xml_prefixed ? "isapi:" : "") + f.deep_member;
            return nest_xml_elements(x.str(), kDeepMarker, member, f.deep_depth);
        };
        const std::string text = render(nullptr);
        note = status + " " + std::to_string(page.events.size()) + "/" + std::to_string(page.total);
        if (growing()) {
            std::string grown;
            std::uint64_t first_serial = 0;
            if (listed && !pattern.is_null()) {
                first_serial = next_serial(pattern);
                pattern["serialNo"] = kSerialMarker;
                grown = render(&pattern);
            }
            stream = grown_body(text, grown, first_serial);
            note +=
                std::string(note.empty() ? "" : " ") + (f.endless_body ? "endless" : "oversize");
        }
        res.set_content(text, "application/xml; charset=\"UTF-8\"");
    }

    Options opt_;
    Authenticator auth_;
    EventStore store_;
    std::atomic<long long> clock_offset_{0};
    mutable std::mutex serial_mutex_;  // the serial number set at run time against deviceInfo
    std::vector<std::pair<std::int64_t, bool>> restarts_;  // counter restarts: moment, events kept
    std::shared_mutex store_mutex_;  // reload against the requests that read the store
    std::mutex stats_mutex_;
    Json requests_ = Json::array();
    int json_pages_ = 0;
    int search_answers_ = 0;
    long long tls_full_ = 0;
    long long tls_resumed_ = 0;
    std::set<std::uint64_t> connections_;
    long long started_ = 0;  // counted requests begun, answered or not
    long long closed_ = 0;   // counted connections the server has closed
    std::condition_variable stats_changed_;
};

}  // namespace

// The port in `path` (nothing to do without one), whole or not at all: written
// beside it and renamed into place, so a reader never sees half a number.
bool write_port_file(const std::string& path, int port) {
    if (path.empty()) return true;
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) {
            std::cerr << "isapi-sim: cannot write " << temporary << "\n";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "isapi-sim: cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace isapi_sim

int main(int argc, char** argv) {
    using namespace isapi_sim;
    Options opt = parse_options(argc, argv);

    // SIGTERM/SIGINT are taken by one thread; every other thread blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Sim sim(opt);
    try {
        sim.load_events();
    } catch (const std::exception& e) {
        std::cerr << "isapi-sim: cannot read the events: " << e.what() << "\n";
        return 1;
    }

    if (opt.faults.not_http) {
        RawServer raw([&sim](const RawRequest& r) -> std::string {
            if (r.target == "/__sim/stats") return sim.stats().dump();
            if (r.target == "/__sim/reset") {
                sim.reset();
                return "{}";
            }
            if (r.target == "/__sim/quit") {
                ::kill(::getpid(), SIGTERM);
                return "{}";
            }
            sim.record_raw(r.method, r.target, r.authorization);
            return {};
        });
        const int port = raw.bind("127.0.0.1", opt.port);
        if (port <= 0) {
            std::cerr << "isapi-sim: cannot listen on 127.0.0.1:" << opt.port << "\n";
            return 1;
        }
        std::cout << port << std::endl;
        if (!write_port_file(opt.port_file, port)) return 1;
        std::thread waiter([&raw, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            raw.stop();
        });
        waiter.detach();
        raw.run();
        return 0;
    }

    std::unique_ptr<httplib::Server> svr;
    if (!opt.tls_cert.empty()) {
        svr = std::make_unique<httplib::SSLServer>(opt.tls_cert.c_str(), opt.tls_key.c_str());
        if (!svr->is_valid()) {
            std::cerr << "isapi-sim: cannot use the certificate " << opt.tls_cert
                      << " with the key " << opt.tls_key << "\n";
            return 1;
        }
        // Resumption, so clients that keep their TLS session can be seen
        // doing it: a session cache (TLS 1.2 ids) besides the TLS 1.3 tickets
        // OpenSSL issues anyway, bounded like everything else here.
        SSL_CTX* ctx = static_cast<httplib::SSLServer&>(*svr).ssl_context();
        static const unsigned char kSessionContext[] = "isapi-sim";
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_sess_set_cache_size(ctx, 1024);
    } else {
        svr = std::make_unique<httplib::Server>();
    }
    // Answers go out at once (no Nagle delay behind the client's delayed
    // acknowledgement); a kept connection stays as long as the client
    // wants unless the options say otherwise, with a thread per connection
    // so that several kept ones do not hold up a new one.
    svr->set_tcp_nodelay(true);
    svr->set_keep_alive_max_count(opt.close_after > 0 ? static_cast<std::size_t>(opt.close_after)
                                                      : std::numeric_limits<std::size_t>::max());
    svr->set_keep_alive_timeout(opt.idle_close_s);
    svr->new_task_queue = [] { return new NumberingPool(64); };
    svr->set_payload_max_length(16 * 1024 * 1024);
    sim.install(*svr);
    g_connection_closed = [&sim](std::uint64_t number) { sim.connection_closed(number); };

    int port = opt.port;
    if (port == 0) {
        port = svr->bind_to_any_port("127.0.0.1");
    } else if (!svr->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "isapi-sim: cannot listen on 127.0.0.1:" << opt.port << "\n";
        return 1;
    }
    // Two simulators are two units, as two terminals on a site are: the
    // derived serial number carries the port unless one was given.
    if (!opt.serial_given) sim.set_serial(opt.serial + "-" + std::to_string(port));
    std::cout << port << std::endl;
    if (!write_port_file(opt.port_file, port)) return 1;

    httplib::Server* server = svr.get();
    std::thread waiter([server, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        {
            std::lock_guard lock(g_stop_mutex);
            g_stopping = true;
        }
        g_stop_cv.notify_all();
        server->stop();
        // An answer stuck writing to a client that reads nothing would hold
        // the exit for the server's write time-out; do not wait that long.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::_Exit(0);
    });
    waiter.detach();
    svr->listen_after_bind();
    return 0;
}
