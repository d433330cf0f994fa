#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marendo {

class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& message, std::optional<int> status = {}, std::string body = {});
    std::optional<int> status;
    std::string body;
};

class DigestSession {
public:
    DigestSession(std::string username, std::string password, int timeout = 15, bool verify_ssl = true);
    std::string request(std::string_view method, std::string_view url,
                        const std::optional<std::string>& body = std::nullopt);
    std::string get(std::string_view url);
    std::string post_json(std::string_view url, std::string_view payload);
};

}  // namespace marendo
