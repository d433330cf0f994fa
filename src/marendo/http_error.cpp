/*
 * Passes the message to std::runtime_error for what() and stores status and body.
 */
#include "marendo/http_error.hpp"

#include <utility>

namespace marendo {

HttpError::HttpError(const std::string& message, std::optional<int> status_, std::string body_)
    : std::runtime_error(message), status(status_), body(std::move(body_)) {}

}  // namespace marendo
