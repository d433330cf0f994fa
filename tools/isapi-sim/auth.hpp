#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace isapi_sim {

struct AuthConfig {
    std::string mode = "digest";  // digest, basic, none
    std::string user = "admin";
    std::string password = "demo12345";
    std::string realm;
    std::vector<std::string> qop{"auth"};  // empty: challenge without qop
    std::string algorithm = "MD5";         // empty: no algorithm parameter
    std::string opaque;
    int nonce_uses = 0;           // 0: unlimited
    int nonce_seconds = 0;        // 0: unlimited
    bool two_challenges = false;  // Digest, then Basic; both accepted
};

std::string md5_hex(const std::string& data);
std::string base64_decode(const std::string& text);

// Checks Authorization headers and makes challenges; thread-safe.
class Authenticator {
public:
    explicit Authenticator(AuthConfig config) : config_(std::move(config)) {}

    struct Verdict {
        bool ok = false;
        bool stale = false;  // right credentials, but the nonce is spent
        std::string reason;  // for the log
    };
    Verdict check(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& authorization);

    // WWW-Authenticate values for a 401; each call issues a fresh nonce.
    std::vector<std::string> challenges(bool stale);

    const AuthConfig& config() const { return config_; }

private:
    struct NonceState {
        std::chrono::steady_clock::time_point issued;
        int uses = 0;
        std::set<unsigned long> counts;
        std::string first_cnonce;
    };

    Verdict check_digest(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& params);

    AuthConfig config_;
    std::mutex mutex_;
    std::map<std::string, NonceState> nonces_;
    std::vector<std::string> nonce_order_;
};

}  // namespace isapi_sim
