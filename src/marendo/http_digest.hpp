#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/http_error.hpp"

namespace marendo {

// A parsed WWW-Authenticate value: the scheme in lower case and the
// parameters by lower-case name.
struct Challenge {
    std::string scheme;
    std::map<std::string, std::string> params;
    bool operator==(const Challenge&) const = default;
};

// One answer of one exchange. Headers keep the order and letter case the
// peer used; a name seen twice keeps its first value only.
struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // First header whose name matches without regard to letter case.
    const std::string* header(std::string_view name) const;
};

// How HTTPS connections are checked; fixed when the session is made.
struct TlsSettings {
    bool verify_peer = true;  // certificate chain against the machine's trust store
    bool verify_host = true;  // certificate must name the URL's host
    long min_version = 0;     // libcurl CURL_SSLVERSION_* value (TLS 1.2 or newer)
};

class DigestSession {
public:
    DigestSession(std::string username, std::string password, int timeout = 15,
                  bool verify_ssl = true);
    ~DigestSession();
    DigestSession(const DigestSession& other);
    DigestSession& operator=(const DigestSession& other);
    DigestSession(DigestSession&&) noexcept;
    DigestSession& operator=(DigestSession&&) noexcept;

    std::string request(std::string_view method, std::string_view url,
                        const std::optional<std::string>& body = std::nullopt);
    std::string get(std::string_view url);
    std::string post_json(std::string_view url, std::string_view payload);

    // One HTTP exchange on a new connection; throws HttpError only when the
    // connection fails or the answer is not HTTP.
    HttpResponse _send(std::string_view method, std::string_view url,
                       const std::optional<std::string>& body,
                       const std::optional<std::string>& auth);
    std::optional<std::string> _auth_header(std::string_view method, std::string_view url,
                                            std::string_view body);
    std::string _basic_header() const;

    std::string username;
    std::string password;
    int timeout = 15;
    std::optional<Challenge> _challenge;
    std::int64_t _nonce_count = 0;
    TlsSettings _ssl_context;

private:
    // libcurl multi handle kept for the session's life: it caches the parsed
    // trust store and DNS answers, never connections. Not shared by copies.
    struct CurlMulti;
    std::unique_ptr<CurlMulti> _multi;
};

std::string _md5(std::string_view text);
Challenge _parse_challenge(std::string_view header);
std::string _digest_header(const Challenge& challenge, std::string_view username,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view body, std::int64_t nonce_count);

// An answer's body as text: UTF-8, each undecodable sequence one U+FFFD.
std::string _decode_body(std::string_view bytes);

// Test seam: while set, `source` supplies every client nonce instead of the
// secure random generator. An empty function restores the generator.
void _set_cnonce_source(std::function<std::string()> source);

}  // namespace marendo
