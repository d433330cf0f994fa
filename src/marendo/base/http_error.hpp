#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marendo {

// What kind of failure ended an exchange with a terminal, so that the user is
// told what to check rather than only what the network library said.
enum class FailureKind {
    other,
    refused,              // nothing listens at that address and port
    timed_out,            // no answer within the time-out
    name_not_found,       // the host name does not resolve
    tls,                  // the HTTPS handshake failed (often HTTPS against an HTTP port)
    certificate,          // the terminal's certificate did not pass the checks
    certificate_changed,  // not the certificate the clerk trusted for this terminal
    not_http,             // something answered, but not in HTTP
    login,                // user name or password refused
    forbidden,            // the account may not use the interface
    not_isapi,            // an HTTP server, but not a terminal's ISAPI
};

// The failure of device access: a finished Thai message, the HTTP status when
// the terminal answered, and the answer's body.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& message, std::optional<int> status = {},
                       std::string body = {});
    HttpError(FailureKind kind, const std::string& message, std::optional<int> status = {},
              std::string body = {});
    std::optional<int> status;
    std::string body;
    FailureKind kind = FailureKind::other;
};

// A failure of the connection itself (refused, reset, closed early, timed
// out, not HTTP): no answer came back, so asking again may succeed.
class ConnectionError : public HttpError {
public:
    using HttpError::HttpError;
};

// The Thai message for a failure of `kind`: what went wrong and what to
// check, with `detail` (the network library's own words, for a technician)
// in parentheses at the end when there is any.
std::string explain_failure(FailureKind kind, std::string_view detail);

// A few words naming the failure, for lists of failed terminals.
std::string short_reason(FailureKind kind);

// The message when terminal `name` no longer shows the certificate the clerk
// trusted for it: "ใบรับรองของ {name} เปลี่ยนไป …" and what to check, with
// `detail` in parentheses at the end when there is any. Like a changed host
// key, it may be a renewed certificate or a device answering in its place.
std::string certificate_changed_message(std::string_view name, std::string_view detail);

}  // namespace marendo
