#include "marendo/http/http_transport.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "marendo/base/text.hpp"

namespace marendo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* USER_AGENT = "Marendo/1.0";
constexpr const char* MSG_NO_MEMORY = "หน่วยความจำไม่พอสำหรับคำตอบจากอุปกรณ์";
constexpr const char* MSG_STOPPED = "หยุดตามคำสั่งผู้ใช้";
constexpr std::size_t MAX_HEADER_BYTES = std::size_t{1} * 1024 * 1024;
constexpr std::size_t BODY_BLOCK_BYTES = std::size_t{1} * 1024 * 1024;
// How long a wait goes without asking whether the exchange should stop.
constexpr long STOP_CHECK_MS = 100;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void global_curl_init() {
    static const bool initialised = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
        return true;
    }();
    if (!initialised) throw connection_error("libcurl could not start");
}

// What the callbacks of one exchange share. The callbacks never throw
// through libcurl: they record why they stopped the transfer here, and the
// failure is raised once libcurl has returned.
struct Exchange {
    HttpResponse response;
    bool too_large = false;
    bool out_of_memory = false;
    std::size_t header_bytes = 0;
    std::vector<std::string> blocks;  // the body as it arrives
    std::size_t body_bytes = 0;
    Clock::time_point last_activity;
    bool connected = false;
    bool in_body = false;
    curl_off_t uploaded = 0;
    const std::function<bool()>* should_stop = nullptr;
    bool stopped = false;
    // Index of the header a continuation line extends; -1 when it was a
    // repeated name (whose value is dropped) or there is none.
    long last_header = -1;
};

void read_header_line(Exchange* ex, std::string_view line);

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    // Headers are held whole too; a real terminal sends a few hundred bytes.
    ex->header_bytes += total;
    if (ex->header_bytes > MAX_HEADER_BYTES) {
        ex->too_large = true;
        return 0;
    }
    try {
        read_header_line(ex, std::string_view(data, total));
    } catch (...) {  // std::bad_alloc: a short count makes libcurl stop
        ex->out_of_memory = true;
        return 0;
    }
    return total;
}

void read_header_line(Exchange* ex, std::string_view line) {
    ex->last_activity = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // Status line: an interim (1xx) answer's headers give way to the final one's.
        ex->response.headers.clear();
        ex->last_header = -1;
        ex->in_body = false;
        return;
    }
    if (line.empty() || ex->in_body) return;  // end of headers, or trailers
    auto& headers = ex->response.headers;
    if (line.front() == ' ' || line.front() == '\t') {
        if (ex->last_header >= 0) {
            auto& value = headers[static_cast<std::size_t>(ex->last_header)].second;
            const auto more = trim_white_space(line);
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value += more;
            }
        }
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        ex->last_header = -1;
        return;
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    const auto value = trim_white_space(line.substr(colon + 1));
    for (const auto& header : headers) {
        if (iequals(header.first, name)) {
            ex->last_header = -1;
            return;
        }
    }
    headers.emplace_back(std::string(name), std::string(value));
    ex->last_header = static_cast<long>(headers.size()) - 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->last_activity = Clock::now();
    ex->in_body = true;
    const std::size_t total = size * count;
    if (total > MAX_ANSWER_BYTES - ex->body_bytes) {
        ex->too_large = true;
        return 0;  // a short count makes libcurl stop with CURLE_WRITE_ERROR
    }
    try {
        // The body is gathered in blocks of fixed size rather than one string
        // grown by doubling, whose copies (and the allocator's keeping of the
        // freed ones) would cost about three times the answer at its peak.
        std::string_view rest(data, total);
        while (!rest.empty()) {
            if (ex->blocks.empty() || ex->blocks.back().size() >= BODY_BLOCK_BYTES) {
                ex->blocks.emplace_back();
                // The first block grows as needed: most answers are small.
                if (ex->blocks.size() > 1) ex->blocks.back().reserve(BODY_BLOCK_BYTES);
            }
            std::string& block = ex->blocks.back();
            const std::size_t take = std::min(rest.size(), BODY_BLOCK_BYTES - block.size());
            block.append(rest.substr(0, take));
            rest.remove_prefix(take);
        }
    } catch (...) {  // std::bad_alloc
        ex->out_of_memory = true;
        return 0;
    }
    ex->body_bytes += total;
    return total;
}

// The gathered blocks as one string, each block let go once copied.
std::string join_body(std::vector<std::string>& blocks, std::size_t size) {
    if (blocks.size() == 1) return std::move(blocks.front());
    std::string body;
    body.reserve(size);
    for (std::string& block : blocks) {
        body += block;
        std::string().swap(block);
    }
    return body;
}

int on_connected(void* user, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(user);
    ex->connected = true;
    ex->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Asks the stop test once; never throws through libcurl.
bool stop_asked(Exchange* ex) {
    if (ex->stopped) return true;
    if (!ex->should_stop || !*ex->should_stop) return false;
    try {
        ex->stopped = (*ex->should_stop)();
    } catch (...) {
        ex->stopped = true;
    }
    return ex->stopped;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ulnow != ex->uploaded) {
        ex->uploaded = ulnow;
        ex->last_activity = Clock::now();
    }
    // Non-zero aborts the transfer where it stands, data coming or not.
    return stop_asked(ex) ? 1 : 0;
}

std::string failure_reason(CURLcode code, const char* buffer) {
    std::string reason = curl_easy_strerror(code);
    std::string_view detail(buffer);
    while (!detail.empty() &&
           (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
        detail.remove_suffix(1);
    }
    if (detail.empty()) return reason;
    if (detail.find(reason) != std::string_view::npos) return std::string(detail);
    return reason + " (" + std::string(detail) + ")";
}

// The kinds of failure a user can do something about, each with its own
// advice; the rest keep the general one.
FailureKind failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return FailureKind::refused;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timed_out;
        case CURLE_COULDNT_RESOLVE_HOST:
            return FailureKind::name_not_found;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return FailureKind::tls;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return FailureKind::certificate;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return FailureKind::not_http;
        default:
            return FailureKind::other;
    }
}

[[noreturn]] void fail_connection(const std::string& reason, CURLcode code = CURLE_OK) {
    throw connection_error(reason, failure_kind(code));
}

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str()))
            list = grown;
        else
            throw connection_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

ConnectionError connection_error(std::string_view reason, FailureKind kind) {
    return ConnectionError(kind, explain_failure(kind, reason));
}

ExchangeStopped::ExchangeStopped() : HttpError(MSG_STOPPED) {}

HttpError answer_too_large_error() {
    return HttpError("คำตอบจากอุปกรณ์ใหญ่เกิน " + std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) +
                     " MB");
}

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (iequals(entry.first, name)) return &entry.second;
    }
    return nullptr;
}

namespace {

// Whether libcurl was built with a certificate bundle that exists on this
// machine. Where it also names a folder of certificates (Debian names both,
// holding the same certificates), the folder is left out: with a folder
// libcurl builds a new trust store for every connection, reading and parsing
// the whole bundle again, while from a bundle alone it builds the store once
// and keeps it in the multi handle.
bool default_bundle_present() {
#if !defined(_WIN32) && LIBCURL_VERSION_NUM >= 0x075400
    static const bool present = [] {
        EasyHandle probe;
        if (!probe.handle) return false;
        char* bundle = nullptr;
        if (curl_easy_getinfo(probe.handle, CURLINFO_CAINFO, &bundle) != CURLE_OK || !bundle ||
            !*bundle)
            return false;
        std::error_code error;
        return std::filesystem::is_regular_file(std::filesystem::path(bundle), error);
    }();
    return present;
#else
    return false;
#endif
}

}  // namespace

struct HttpTransport::Multi {
    CURLM* handle = nullptr;
    // TLS sessions of this transport's exchanges. One transport is used by
    // one thread at a time, so the share needs no lock functions.
    CURLSH* share = nullptr;
    bool bundle_only = false;
    Multi() {
        global_curl_init();
        bundle_only = default_bundle_present();
        handle = curl_multi_init();
        share = curl_share_init();
        if (!handle || !share ||
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            release();
            fail_connection(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        // One terminal, one connection kept between exchanges.
        curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, 1L);
    }
    ~Multi() { release(); }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

private:
    void release() {
        if (handle) curl_multi_cleanup(handle);
        if (share) curl_share_cleanup(share);
        handle = nullptr;
        share = nullptr;
    }
};

CurlTlsOptions curl_tls_options(const TlsSettings& tls) {
    CurlTlsOptions options;
    const bool pinned = !tls.pinned_key.empty();
    options.verify_peer = tls.verify_peer && !pinned ? 1L : 0L;
    options.verify_host = tls.verify_host && !pinned ? 2L : 0L;
#ifdef _WIN32
    // Schannel checks against the Windows certificate store (NATIVE_CA asks
    // the same of a libcurl built with another TLS library).
    options.ssl_options = CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT;
#endif
    return options;
}

HttpTransport::HttpTransport() : multi_(std::make_unique<Multi>()) {}

HttpTransport::~HttpTransport() = default;

HttpResponse HttpTransport::exchange(const HttpRequest& request, int timeout_seconds,
                                     const TlsSettings& tls, int whole_seconds) {
    CURLM* const multi = multi_->handle;

    // Everything libcurl points into is made before the handle and so
    // outlives it.
    Exchange ex;
    ex.should_stop = &request.should_stop;
    char error_buffer[CURL_ERROR_SIZE] = "";
    const std::string url_text(request.url);
    const std::string method_text(request.method);
    const std::string target(request.target);
    const std::string ca_file(tls.ca_file);
    const std::string pinned_key(tls.pinned_key);
    const std::string_view method = request.method;
    const std::string* const body = request.body;
    // At least a second; at most what a 32-bit long holds in milliseconds.
    const long timeout_ms = static_cast<long>(std::clamp(timeout_seconds, 1, 2'000'000)) * 1000L;
    const long whole_ms = whole_seconds > 0
                              ? static_cast<long>(std::min(whole_seconds, 2'000'000)) * 1000L
                              : std::clamp(4 * timeout_ms, 60'000L, 2'000'000'000L);

    HeaderList headers;
    // No "Expect: 100-continue" wait, no form content type from libcurl.
    headers.add("Expect:");
    headers.add(request.content_type.empty()
                    ? std::string("Content-Type:")
                    : "Content-Type: " + std::string(request.content_type));
    for (const std::string& line : request.headers) headers.add(line);

    EasyHandle easy;
    if (!easy.handle) fail_connection(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    CURL* curl = easy.handle;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
    curl_easy_setopt(curl, CURLOPT_SHARE, multi_->share);
    // An announced length over the limit ends the exchange before the body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    const CurlTlsOptions checks = curl_tls_options(tls);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, checks.verify_peer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, checks.verify_host);
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, checks.ssl_options);
    if (!pinned_key.empty()) curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pinned_key.c_str());
    if (!ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else if (multi_->bundle_only) {
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (method == "GET" && !body) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        fail_connection(curl_easy_strerror(CURLE_FAILED_INIT));

    // libcurl bounds connecting; once connected, every wait for data (or for
    // the peer to take request bytes) gets the whole time-out again.
    const auto idle_limit = std::chrono::milliseconds(timeout_ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(whole_ms);
    std::optional<std::string> failure;
    CURLcode failure_code = CURLE_OK;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (true) {
        if (stop_asked(&ex)) break;
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            failure = curl_multi_strerror(mc);
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        const auto now = Clock::now();
        if (now >= deadline) {
            failure_code = CURLE_OPERATION_TIMEDOUT;
            failure = failure_reason(CURLE_OPERATION_TIMEDOUT, "") +
                      " (the exchange took more than " + std::to_string(whole_ms / 1000) +
                      " seconds)";
            break;
        }
        long wait_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        wait_ms = std::min<long>(wait_ms, request.should_stop ? STOP_CHECK_MS : 1000L);
        if (ex.connected) {
            const auto idle = Clock::now() - ex.last_activity;
            if (idle >= idle_limit) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
                failure_code = CURLE_OPERATION_TIMEDOUT;
                failure = failure_reason(CURLE_OPERATION_TIMEDOUT, "") + " (no data for " +
                          std::to_string(waited) + " milliseconds)";
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - idle).count() +
                1;
            wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
        }
        const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        if (pc != CURLM_OK) {
            failure = curl_multi_strerror(pc);
            break;
        }
    }
    curl_multi_remove_handle(multi, curl);

    // A transfer left half way is not reused: libcurl closes its connection.
    if (ex.stopped) throw ExchangeStopped();
    if (ex.too_large || (finished && result == CURLE_FILESIZE_EXCEEDED))
        throw answer_too_large_error();
    if (ex.out_of_memory) throw HttpError(MSG_NO_MEMORY);
    if (failure) fail_connection(*failure, failure_code);
    if (!finished) fail_connection(failure_reason(CURLE_RECV_ERROR, error_buffer));
    if (result == CURLE_SSL_PINNEDPUBKEYNOTMATCH && !pinned_key.empty())
        throw ConnectionError(
            FailureKind::certificate_changed,
            certificate_changed_message(tls.peer_name.empty() ? "เครื่องนี้" : tls.peer_name,
                                        failure_reason(result, error_buffer)));
    if (result != CURLE_OK) fail_connection(failure_reason(result, error_buffer), result);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0)
        fail_connection(failure_reason(CURLE_WEIRD_SERVER_REPLY, error_buffer),
                        CURLE_WEIRD_SERVER_REPLY);
    ex.response.status = static_cast<int>(status);
    try {
        ex.response.body = join_body(ex.blocks, ex.body_bytes);
    } catch (const std::bad_alloc&) {
        throw HttpError(MSG_NO_MEMORY);
    }
    return std::move(ex.response);
}

}  // namespace marendo
