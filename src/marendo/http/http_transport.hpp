#pragma once

// HTTP/1.1 exchanges with one terminal over one kept connection: each request
// sent and its whole answer read, the connection opened again whenever the
// terminal has closed it. Over libcurl, which does no authentication here;
// the session above signs its requests itself.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/http_error.hpp"

namespace marendo {

// One answer of one exchange. Headers keep the order and letter case the
// peer used; a name seen twice keeps its first value only.
struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // First header whose name matches without regard to letter case.
    const std::string* header(std::string_view name) const;
};

// How HTTPS connections are checked. TLS 1.2 or newer is always required.
struct TlsSettings {
    bool verify_peer = true;  // certificate chain against the machine's trust store
    bool verify_host = true;  // certificate must name the URL's host
    // A PEM file of the certificates to trust instead of the machine's trust
    // store; empty: the machine's.
    std::string ca_file;
    // The public key the clerk trusted for this terminal ("sha256//" and the
    // base64 of its SHA-256, as CURLOPT_PINNEDPUBLICKEY takes it). Set, it
    // replaces both checks above: the terminal's own certificate names no
    // authority and often no address, the key alone says it is the one
    // trusted. A different key is refused before anything is sent, as
    // FailureKind::certificate_changed naming `peer_name`.
    std::string pinned_key;
    std::string peer_name;
};

// What every HTTPS exchange asks of libcurl's certificate checks for `tls`:
// the values of CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST and
// CURLOPT_SSL_OPTIONS. On Windows the checks are Schannel's, against the
// Windows certificate store; there a revocation list that cannot be reached
// or that a terminal's issuer does not publish is not a refusal, a revoked
// certificate still is.
struct CurlTlsOptions {
    long verify_peer = 0;
    long verify_host = 0;
    long ssl_options = 0;
};
CurlTlsOptions curl_tls_options(const TlsSettings& tls);

// One request as it goes on the wire.
struct HttpRequest {
    std::string_view method;  // "GET", "POST", ...
    std::string_view url;     // absolute, http or https
    // The request line's path and query, sent exactly as given.
    std::string_view target;
    const std::string* body = nullptr;  // none: a request without a body
    std::string_view content_type;      // of the body; empty: no Content-Type
    std::vector<std::string> headers;   // further "Name: value" lines
    // Asked every little while as the exchange waits and as data comes;
    // true abandons the exchange at once (ExchangeStopped). Empty: never.
    std::function<bool()> should_stop;
};

// An exchange abandoned because its `should_stop` said so: the user stopped
// the run. Not a failure of the terminal.
class ExchangeStopped final : public HttpError {
public:
    ExchangeStopped();
};

// The largest answer body read. A terminal's page of events is a few tens of
// kilobytes; anything near this is broken or hostile, and reading it whole
// would let the peer decide how much memory the program takes.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} * 1024 * 1024;

// Sends one terminal's requests. Keeps a libcurl multi handle for its life,
// and in it one connection, reused by every request while the terminal keeps
// it open and opened again when the terminal has closed it (after each
// answer, after some requests, or when idle). The handle also keeps the
// trust store, parsed once from the certificate bundle, the DNS answers and
// the TLS session, so that a connection opened again resumes the session
// instead of a full handshake. Certificate and host checks are made on every
// connection exactly as without these caches. A transport is not shared
// between threads: each terminal of a run has its own, and so its own
// connection.
class HttpTransport final {
public:
    // HttpError when libcurl cannot start.
    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // One exchange. `timeout_seconds` (at least 1) bounds connecting and each
    // wait for data; `whole_seconds` bounds the exchange as a whole, so a peer
    // that sends a byte now and then cannot hold it open for ever (0: four
    // times the time-out, at least 60 seconds). Every answer comes back, 4xx
    // and 5xx included. ConnectionError when the connection fails, times out
    // or the answer is not HTTP; HttpError (no status) for a body over
    // MAX_ANSWER_BYTES.
    HttpResponse exchange(const HttpRequest& request, int timeout_seconds, const TlsSettings& tls,
                          int whole_seconds = 0);

private:
    struct Multi;
    std::unique_ptr<Multi> multi_;
};

// The failure of a connection: what to check for its kind, and the reason
// in parentheses.
ConnectionError connection_error(std::string_view reason, FailureKind kind = FailureKind::other);

// The failure of an answer over MAX_ANSWER_BYTES.
HttpError answer_too_large_error();

}  // namespace marendo
