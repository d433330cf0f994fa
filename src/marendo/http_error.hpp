#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace marendo {

// The failure of device access: a finished Thai message, the HTTP status when
// the terminal answered, and the answer's body.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& message, std::optional<int> status = {},
                       std::string body = {});
    std::optional<int> status;
    std::string body;
};

// A failure of the connection itself (refused, reset, closed early, timed
// out, not HTTP): no answer came back, so asking again may succeed.
class ConnectionError : public HttpError {
public:
    using HttpError::HttpError;
};

}  // namespace marendo
