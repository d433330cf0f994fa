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

#include "marendo/base/http_error.hpp"
#include "marendo/http/http_transport.hpp"

namespace marendo {

// A parsed WWW-Authenticate value: the scheme in lower case and the
// parameters by lower-case name.
struct Challenge {
    std::string scheme;
    std::map<std::string, std::string> params;
    bool operator==(const Challenge&) const = default;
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

    // One HTTP exchange on the session's connection; throws HttpError only
    // when the connection fails or the answer is not HTTP, ExchangeStopped
    // when `should_stop` said so.
    HttpResponse _send(std::string_view method, std::string_view url,
                       const std::optional<std::string>& body,
                       const std::optional<std::string>& auth);
    std::optional<std::string> _auth_header(std::string_view method, std::string_view url,
                                            std::string_view body);
    std::string _basic_header() const;

    std::string username;
    std::string password;
    int timeout = 15;
    // Seconds one exchange may take as a whole; 0: four times the time-out,
    // at least 60 seconds.
    int exchange_deadline = 0;
    std::optional<Challenge> _challenge;
    std::int64_t _nonce_count = 0;
    TlsSettings _ssl_context;
    // Asked as every exchange waits; true abandons it (ExchangeStopped).
    std::function<bool()> should_stop;

private:
    // Made at the first exchange and kept for the session's life, with its
    // connection; not shared by copies.
    std::unique_ptr<HttpTransport> transport_;
};

std::string _md5(std::string_view text);
Challenge _parse_challenge(std::string_view header);
std::string _digest_header(const Challenge& challenge, std::string_view username,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view body, std::int64_t nonce_count);

// An answer's body as text: UTF-8, each undecodable sequence one U+FFFD.
std::string decode_body(std::string_view bytes);

// Test seam: while set, `source` supplies every client nonce instead of the
// secure random generator. An empty function restores the generator.
void set_cnonce_source_for_testing(std::function<std::string()> source);

}  // namespace marendo
