// Simulated ISAPI access-control terminal for the tests and the demo.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <pugixml.hpp>
#include <signal.h>

#include "auth.hpp"
#include "events.hpp"
#include "options.hpp"
#include "raw_server.hpp"

namespace isapi_sim {

namespace {

const char* const kNamespace = "http://www.isapi.org/ver20/XMLSchema";

// Interruptible waits, so SIGTERM ends a server that is sleeping on a fault.
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
bool g_stopping = false;

void sleep_ms(int ms) {
    std::unique_lock lock(g_stop_mutex);
    g_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stopping; });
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
    explicit Sim(Options o) : opt_(std::move(o)), auth_(opt_.auth), store_(opt_.offset_min) {}

    void load_events() {
        if (!opt_.events_file.empty())
            store_.load(opt_.events_file);
        else
            store_.generate(opt_.gen);
    }

    void install(httplib::Server& svr) {
        svr.Get("/__sim/stats", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(stats().dump(), "application/json");
        });
        svr.Post("/__sim/reset", [this](const httplib::Request&, httplib::Response& res) {
            reset();
            res.set_content("{}", "application/json");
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
        j["requests"] = requests_;
        return j;
    }

    void reset() {
        std::lock_guard lock(stats_mutex_);
        requests_ = Json::array();
        json_pages_ = 0;
    }

    // One counted exchange of the raw (not-http) server.
    void record_raw(const std::string& method, const std::string& target, const std::string& auth) {
        Json rec;
        rec["method"] = method;
        rec["target"] = target;
        rec["authorization"] = auth;
        rec["status"] = 0;
        rec["note"] = "not-http";
        record(std::move(rec));
    }

private:
    void record(Json rec) {
        std::lock_guard lock(stats_mutex_);
        if (opt_.log) {
            std::cerr << "isapi-sim: #" << requests_.size() + 1 << " "
                      << rec["method"].get<std::string>() << " " << rec["target"].get<std::string>()
                      << " -> " << rec["status"].dump();
            if (rec.contains("note")) std::cerr << " " << rec["note"].get<std::string>();
            std::cerr << std::endl;
        }
        requests_.push_back(std::move(rec));
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        if (opt_.faults.delay_ms > 0) sleep_ms(opt_.faults.delay_ms);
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
        try {
            res.status = 200;
            serve(req, res, authorization, note);
        } catch (const std::exception& e) {
            res = httplib::Response();
            res.status = 500;
            res.set_content(error_xml(req.path, 5, "Device Error", "internalError"),
                            "application/xml; charset=\"UTF-8\"");
            note = std::string("internal: ") + e.what();
        }
        rec["status"] = res.status;
        if (!note.empty()) rec["note"] = note;
        if (opt_.faults.close_mid_answer && res.status != 401) {
            // headers promise the whole body, half of it comes, then the connection goes
            auto body = std::make_shared<std::string>(std::move(res.body));
            const std::string type = res.get_header_value("Content-Type");
            res.body.clear();
            res.set_content_provider(body->size(), type,
                                     [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(body->data(), body->size() / 2);
                                         return false;
                                     });
            rec["note"] = "close-mid-answer";
        }
        record(std::move(rec));
    }

    void serve(const httplib::Request& req, httplib::Response& res,
               const std::string& authorization, std::string& note) {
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
        if (req.path == "/ISAPI/AccessControl/AcsEvent") {
            if (req.method != "POST") return method_not_allowed(req, res);
            if (lower(req.get_param_value("format")) == "json")
                search_json(req, res, note);
            else
                search_xml(req, res, note);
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
        const auto h = std::hash<std::string>{}(opt_.serial);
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
        x.add(r, "serialNumber", opt_.serial);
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
            auto t = parse_time(start, opt_.offset_min);
            if (!t) throw BadRequest{"startTime is not a time: " + start};
            c.start = *t;
        }
        if (!end.empty()) {
            auto t = parse_time(end, opt_.offset_min);
            if (!t) throw BadRequest{"endTime is not a time: " + end};
            c.end = *t;
        }
    }

    Page run_search(const Condition& c) {
        long long limit = std::min<long long>(c.max_results, opt_.max_results);
        if (opt_.faults.short_pages > 0)
            limit = std::min<long long>(limit, opt_.faults.short_pages);
        return store_.search(c.start, c.end, c.major, c.minor, static_cast<std::size_t>(c.position),
                             static_cast<std::size_t>(limit));
    }

    // "OK", "MORE" or "NO MATCH", with the fault modes' variants.
    std::string status_text(const Page& page) const {
        const std::string more = opt_.faults.lower_more ? "more" : "MORE";
        if (page.total == 0) return "NO MATCH";
        if (page.events.empty()) return opt_.faults.more_empty ? more : "NO MATCH";
        if (page.more || opt_.faults.more_empty) return more;
        return "OK";
    }

    void search_json(const httplib::Request& req, httplib::Response& res, std::string& note) {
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
            const Page page = run_search(c);
            Json block;
            block["searchID"] = c.search_id;
            block["responseStatusStrg"] = status_text(page);
            block["numOfMatches"] = page.events.size();
            block["totalMatches"] = page.total;
            if (page.total > 0 && (!page.events.empty() || f.more_empty)) {
                Json list = Json::array();
                for (const Event* e : page.events) list.push_back(store_.item(*e));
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
        std::string text = answer.dump(1, '\t');
        int page_no;
        {
            std::lock_guard lock(stats_mutex_);
            page_no = ++json_pages_;
        }
        if (f.json_malformed.count(page_no)) {
            text.resize(text.size() * 3 / 5);  // cut short: no longer a JSON document
            note += " malformed";
        }
        res.set_content(text, "application/json; charset=\"UTF-8\"");
    }

    void search_xml(const httplib::Request& req, httplib::Response& res, std::string& note) {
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
        const Page page = run_search(c);
        XmlOut x("AcsEvent", f.xml_prefixed);
        auto r = x.root();
        const std::string status = status_text(page);
        x.add(r, "searchID", c.search_id);
        x.add(r, "responseStatusStrg", status);
        x.add(r, "numOfMatches", std::to_string(page.events.size()));
        x.add(r, "totalMatches", std::to_string(page.total));
        if (page.total > 0 && (!page.events.empty() || f.more_empty)) {
            auto list = x.add(r, "InfoList");
            list.append_attribute("size") = static_cast<unsigned long long>(page.events.size());
            std::size_t k = 0;
            for (const Event* e : page.events) {
                pugi::xml_node parent = list;
                if (f.xml_nested) {
                    // some firmware wraps items in groups of varying depth
                    for (std::size_t d = 0; d < k % 3; ++d)
                        parent = x.add(parent, d == 0 ? "InfoGroup" : "InfoBlock");
                }
                auto info = x.add(parent, "Info");
                const Json item = store_.item(*e);
                for (auto it = item.begin(); it != item.end(); ++it)
                    x.add_json(info, it.key(), it.value());
                ++k;
            }
        }
        note = status + " " + std::to_string(page.events.size()) + "/" + std::to_string(page.total);
        res.set_content(x.str(), "application/xml; charset=\"UTF-8\"");
    }

    Options opt_;
    Authenticator auth_;
    EventStore store_;
    std::mutex stats_mutex_;
    Json requests_ = Json::array();
    int json_pages_ = 0;
};

}  // namespace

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
            sim.record_raw(r.method, r.target, r.authorization);
            return {};
        });
        const int port = raw.bind("127.0.0.1", opt.port);
        if (port <= 0) {
            std::cerr << "isapi-sim: cannot listen on 127.0.0.1:" << opt.port << "\n";
            return 1;
        }
        std::cout << port << std::endl;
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
    } else {
        svr = std::make_unique<httplib::Server>();
    }
    svr->set_keep_alive_timeout(2);
    svr->set_payload_max_length(16 * 1024 * 1024);
    sim.install(*svr);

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
    std::cout << port << std::endl;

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
    });
    waiter.detach();
    svr->listen_after_bind();
    return 0;
}
