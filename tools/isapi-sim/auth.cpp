/*
 * Plays the server side of HTTP Basic and Digest authentication, with OpenSSL doing the hashing,
 * decoding and random nonces. A challenge records a new nonce in a shared table; the client's next
 * Authorization header is split by scheme, and a digest answer is parsed and compared with a
 * response computed from the configured user and password. A digest answer can only succeed with a
 * nonce that was issued here and is still remembered. The nonce table and its order list are
 * touched only under the mutex, while the configuration is read without it.
 */
#include "auth.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace isapi_sim {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool iequals(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

// Writes two hex digits per byte, so 16 bytes give a 32-character nonce that needs no escaping
// inside a quoted parameter.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    RAND_bytes(buf.data(), static_cast<int>(buf.size()));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Authorization parameters: name=value or name="value", separated by commas.
std::map<std::string, std::string> parse_params(const std::string& s) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
        const std::size_t name_start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ',' && s[i] != ' ') ++i;
        std::string name = lower(s.substr(name_start, i - name_start));
        while (i < s.size() && s[i] == ' ') ++i;
        // A word without "=" is dropped up to the next comma, so the parameters after it are still
        // read.
        if (i >= s.size() || s[i] != '=') {
            while (i < s.size() && s[i] != ',') ++i;
            continue;
        }
        ++i;
        while (i < s.size() && s[i] == ' ') ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // A backslash makes the next character literal, so a quote written as \" stays in
                // the value instead of ending it.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
            // Steps over the closing quote; a value whose quote never closes simply runs to the
            // end of the text.
            if (i < s.size()) ++i;
        } else {
            while (i < s.size() && s[i] != ',' && s[i] != ' ') value += s[i++];
        }
        // A repeated name keeps its last value. Names are in lower case by now, so look them up
        // that way.
        if (!name.empty()) out[name] = value;
    }
    return out;
}

}  // namespace

// The hex must be lower case, because the digest formula hashes this text again and "A" and "a"
// would give different results.
std::string md5_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        out += hex[digest[k] >> 4];
        out += hex[digest[k] & 15];
    }
    return out;
}

// Whitespace is removed before the length check. Empty text, a length that is no multiple of four
// and undecodable characters all give an empty string, so a caller can't tell them apart.
std::string base64_decode(const std::string& text) {
    std::string t;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) t += c;
    if (t.empty() || t.size() % 4 != 0) return {};
    std::string out(t.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(t.data()),
                                  static_cast<int>(t.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts padding as zero bytes. "YQ==" decodes to 3 bytes, and the two "="
    // signs take off two of them, leaving "a".
    if (t.size() >= 1 && t[t.size() - 1] == '=') out.pop_back();
    if (t.size() >= 2 && t[t.size() - 2] == '=') out.pop_back();
    return out;
}

std::vector<std::string> Authenticator::challenges(bool stale) {
    std::vector<std::string> out;
    const bool digest = config_.mode == "digest";
    if (digest || config_.two_challenges) {
        const std::string nonce = random_hex(16);
        {
            std::lock_guard lock(mutex_);
            nonces_[nonce] = NonceState{std::chrono::steady_clock::now(), 0, {}, {}};
            nonce_order_.push_back(nonce);
            // The map is sorted by nonce text, so the separate list is what knows the age. The
            // 4097th nonce drops the oldest 1024 from both and leaves 3073; a client still using a
            // dropped one gets "unknown nonce", not a stale verdict.
            if (nonce_order_.size() > 4096) {  // forget the oldest ones
                for (std::size_t k = 0; k < 1024; ++k) nonces_.erase(nonce_order_[k]);
                nonce_order_.erase(nonce_order_.begin(), nonce_order_.begin() + 1024);
            }
        }
        std::string v = "Digest ";
        if (!config_.qop.empty()) {
            std::string q;
            for (const auto& o : config_.qop) q += (q.empty() ? "" : ",") + o;
            v += "qop=\"" + q + "\", ";
        }
        v += "realm=\"" + config_.realm + "\", nonce=\"" + nonce + "\"";
        if (!config_.algorithm.empty()) v += ", algorithm=" + config_.algorithm;
        if (!config_.opaque.empty()) v += ", opaque=\"" + config_.opaque + "\"";
        v += stale ? ", stale=TRUE" : ", stale=FALSE";
        out.push_back(v);
    }
    if (config_.mode == "basic" || config_.two_challenges)
        out.push_back("Basic realm=\"" + config_.realm + "\"");
    return out;
}

Authenticator::Verdict Authenticator::check(const std::string& method, const std::string& target,
                                            const std::string& body,
                                            const std::string& authorization) {
    if (config_.mode == "none") return {true, false, ""};
    if (authorization.empty()) return {false, false, "no credentials"};
    // With no space the whole header is taken as the scheme and the rest is empty.
    const auto sp = authorization.find(' ');
    const std::string scheme = lower(authorization.substr(0, sp));
    const std::string rest = sp == std::string::npos ? "" : authorization.substr(sp + 1);
    if (scheme == "basic") {
        if (config_.mode != "basic" && !config_.two_challenges)
            return {false, false, "basic not accepted"};
        // Comparing the whole "user:password" text avoids splitting it, so a colon in the password
        // does no harm. Failed decoding gives an empty string, which can't match because the
        // expected text has at least the colon.
        if (base64_decode(rest) == config_.user + ":" + config_.password) return {true, false, ""};
        return {false, false, "wrong basic credentials"};
    }
    if (scheme == "digest") {
        if (config_.mode != "digest" && !config_.two_challenges)
            return {false, false, "digest not accepted"};
        return check_digest(method, target, body, rest);
    }
    return {false, false, "unknown scheme " + scheme};
}

// Compares the plain parameters first, then the response, and only then the nonce's age, use count
// and replay. That order lets a stale verdict mean that the password was right, and a wrong
// response changes nothing in the nonce's state.
Authenticator::Verdict Authenticator::check_digest(const std::string& method,
                                                   const std::string& target,
                                                   const std::string& body,
                                                   const std::string& text) {
    auto p = parse_params(text);
    // A missing parameter reads as empty, the same as one sent with an empty value.
    auto get = [&p](const char* k) {
        auto it = p.find(k);
        return it == p.end() ? std::string() : it->second;
    };
    const std::string username = get("username"), realm = get("realm"), nonce = get("nonce"),
                      uri = get("uri"), response = get("response"), qop = get("qop"),
                      nc = get("nc"), cnonce = get("cnonce"), algorithm = get("algorithm"),
                      opaque = get("opaque");
    if (username != config_.user) return {false, false, "unknown user"};
    if (realm != config_.realm) return {false, false, "wrong realm"};
    if (uri != target) return {false, false, "uri does not match the request"};
    if (config_.opaque != opaque) return {false, false, "opaque not returned"};
    if (!algorithm.empty()) {
        // A client may leave the algorithm out, or name MD5 when the challenge announced none.
        const std::string announced = config_.algorithm.empty() ? "MD5" : config_.algorithm;
        if (!iequals(algorithm, announced)) return {false, false, "algorithm mismatch"};
    }
    if (config_.qop.empty()) {
        if (!qop.empty()) return {false, false, "qop was not offered"};
    } else {
        // Only the client's qop is lowered, so the configured values must be in lower case to
        // match.
        if (std::find(config_.qop.begin(), config_.qop.end(), lower(qop)) == config_.qop.end())
            return {false, false, "qop missing or not offered"};
        if (nc.size() != 8 || cnonce.empty()) return {false, false, "nc or cnonce missing"};
    }
    unsigned long count = 0;
    if (!qop.empty()) {
        try {
            std::size_t used = 0;
            count = std::stoul(nc, &used, 16);
            // stoul stops at the first character that isn't hex: "0000001g" uses 7 of 8 characters
            // and is refused.
            if (used != nc.size()) return {false, false, "bad nc"};
        } catch (...) {
            return {false, false, "bad nc"};
        }
    }

    // Held until the return, because state points into the map and a challenge made by another
    // thread could erase that entry.
    std::unique_lock lock(mutex_);
    auto it = nonces_.find(nonce);
    if (it == nonces_.end()) return {false, false, "unknown nonce"};
    NonceState& state = it->second;

    const std::string ha1_plain =
        md5_hex(config_.user + ":" + config_.realm + ":" + config_.password);
    // auth-int also covers the body, so a changed body changes the expected response.
    const std::string ha2 = lower(qop) == "auth-int"
                                ? md5_hex(method + ":" + uri + ":" + md5_hex(body))
                                : md5_hex(method + ":" + uri);
    // Uses nc, cnonce and qop exactly as sent, since the client hashed those same characters.
    auto expected = [&](const std::string& ha1) {
        if (qop.empty()) return md5_hex(ha1 + ":" + nonce + ":" + ha2);
        return md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    };
    bool match = false;
    if (iequals(config_.algorithm, "MD5-sess")) {
        // the session key may be built from this request's cnonce or from the first one
        std::vector<std::string> candidates{cnonce};
        if (!state.first_cnonce.empty() && state.first_cnonce != cnonce)
            candidates.push_back(state.first_cnonce);
        for (const auto& c : candidates)
            if (iequals(expected(md5_hex(ha1_plain + ":" + nonce + ":" + c)), response))
                match = true;
    } else {
        match = iequals(expected(ha1_plain), response);
    }
    if (!match) return {false, false, "wrong response (password?)"};

    const auto age = std::chrono::steady_clock::now() - state.issued;
    // Uses are counted after success: with nonce_uses at 1 the first request sees 0 and passes,
    // and the second sees 1 and is stale.
    if ((config_.nonce_uses > 0 && state.uses >= config_.nonce_uses) ||
        (config_.nonce_seconds > 0 && age > std::chrono::seconds(config_.nonce_seconds)))
        return {false, true, "stale nonce"};
    if (!qop.empty()) {
        // A set rather than a highest value, so counts may arrive out of order but each only once
        // per nonce.
        if (!state.counts.insert(count).second) return {false, false, "nonce count replayed"};
        if (state.first_cnonce.empty()) state.first_cnonce = cnonce;
    }
    ++state.uses;
    return {true, false, ""};
}

}  // namespace isapi_sim
