/*
 * Logs in to a terminal over HTTP with Basic or Digest authentication and turns error statuses
 * into exceptions. A request goes out without credentials until a 401 brings a challenge; the
 * challenge is parsed into the session, the request is signed and sent once more, and later
 * requests are signed at once from the stored challenge. The session's challenge and nonce count
 * belong together: a new challenge sets the count back to zero, and each Digest header raises it
 * before signing. The path that is hashed and the path on the request line both come from the same
 * URL splitter, because the terminal recomputes the hash from what it receives. The free functions
 * keep no state, apart from the replaceable client nonce source, which is shared by the whole
 * process.
 */
#include "marendo/http/http_digest.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "marendo/base/base64.hpp"
#include "marendo/http/http_transport.hpp"
#include "marendo/http/system_crypto.hpp"
#include "marendo/base/text.hpp"

namespace marendo {

namespace {

constexpr const char* MSG_NO_CHALLENGE = "อุปกรณ์ปฏิเสธการเข้าสู่ระบบ (401) แต่ไม่ส่ง WWW-Authenticate";
constexpr const char* MSG_HTTP_STATUS = "อุปกรณ์ตอบกลับ HTTP ";
// The Digest user name is written as it is into a quoted header field, where
// a control character would break the header. The password is only hashed
// (Digest) or Base64-encoded (Basic) and never reaches a header.
constexpr const char* MSG_CONTROL_CHAR = "Username มีอักขระควบคุม (เช่น การขึ้นบรรทัดใหม่) จึงส่งให้อุปกรณ์ไม่ได้";
// Basic joins name and password with a colon; a colon in the name would move
// the boundary the terminal reads.
constexpr const char* MSG_BASIC_COLON = "Username มีเครื่องหมาย : จึงเข้าสู่ระบบแบบ Basic ไม่ได้";

// Lower case matters: the hex text of one hash is fed into the next, so upper-case digits would
// give a different response.
const char HEX_DIGITS[] = "0123456789abcdef";

// Writes two digits per byte, high half first, so the byte 0x3f becomes "3f" and 16 bytes of MD5
// become 32 characters.
std::string to_hex(const unsigned char* data, std::size_t size) {
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = HEX_DIGITS[data[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[data[i] & 0x0f];
    }
    return out;
}

// The cast is needed because plain char may be signed, and bytes from 0x80 up would then be
// negative and pass the comparison.
bool ascii_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Unicode case mapping as the peer's text would get it; bytes that are not
// UTF-8 keep their value and only ASCII letters change.
std::string change_case(std::string_view text, bool upper) {
    // ICU takes the length as an int32_t, so longer text also goes the bytewise way. For pure
    // ASCII the loop gives the full answer without building a Unicode string.
    if (text.size() > INT32_MAX || ascii_only(text) || !is_valid_utf8(text)) {
        std::string out(text);
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the machine's language; under Turkish rules
    // "I" would not become "i" and parameter names would no longer match.
    if (upper)
        unicode.toUpper(icu::Locale::getRoot());
    else
        unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

std::string decode_body(std::string_view bytes) {
    return repair_utf8(bytes);
}

namespace {

bool is_space(UChar32 c) {
    return c >= 0 && is_white_space(static_cast<char32_t>(c));
}

// Letters and numbers of any script count, as does the underscore; a negative code point never
// does. The ASCII branch answers the common case without a Unicode property lookup.
bool is_word(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80)
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The result may equal text.size(), so callers test the bound before reading a character there.
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (const std::size_t length = white_space_length(text, pos)) pos += length;
    return pos;
}

// Tests decoded characters, not bytes, so the two-byte controls U+0080 to U+009F are found as well
// as line breaks and DEL. A negative code point is stepped over.
bool has_control_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const UChar32 c = next_code_point(text, pos, length);
        if (c >= 0 && u_charType(c) == U_CONTROL_CHAR) return true;
        pos += length;
    }
    return false;
}

void check_digest_username(std::string_view text) {
    if (has_control_char(text)) throw HttpError(MSG_CONTROL_CHAR);
}

// A failed hash throws, so the zero-initialised digest can never be signed with as if it were a
// result.
std::string md5_hex(std::string_view data) {
    Md5Digest digest{};
    if (!md5(data, digest)) throw connection_error("MD5 unavailable");
    return to_hex(digest.data(), digest.size());
}

// --- client nonce -----------------------------------------------------------

std::mutex g_cnonce_mutex;
std::function<std::string()> g_cnonce_source;
std::atomic<bool> g_cnonce_overridden{false};

// The atomic flag spares normal requests the mutex. The source is tested again under the lock
// because it may have been cleared since the flag was read. It runs with the lock held, so it must
// not call set_cnonce_source_for_testing itself.
std::string new_cnonce() {
    if (g_cnonce_overridden.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_cnonce_mutex);
        if (g_cnonce_source) return g_cnonce_source();
    }
    // Eight random bytes give a client nonce of 16 hex digits.
    unsigned char bytes[8];
    if (!random_bytes(bytes, sizeof bytes)) throw connection_error("random source unavailable");
    return to_hex(bytes, sizeof bytes);
}

// --- URL --------------------------------------------------------------------

// Path and query of an absolute URL, split the way the request line carries
// them: "/" for an empty path, "?query" only when the query is not empty.
std::string digest_uri(std::string_view url) {
    std::string_view rest = url;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const auto scheme = rest.substr(0, colon);
        // A colon alone does not prove a scheme: in "/a:b" the part before it starts with a slash,
        // so nothing is removed. The casts are needed because the cctype functions are undefined
        // for negative values.
        const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                      c == '-' || c == '.';
                           });
        if (valid) rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // The fragment goes before the query is looked for, so a "?" inside a fragment is not taken
    // for the start of a query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    std::string_view path = rest;
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        path = rest.substr(0, mark);
        query = rest.substr(mark + 1);
    }
    std::string uri = path.empty() ? std::string("/") : std::string(path);
    if (!query.empty()) {
        uri += '?';
        uri += query;
    }
    return uri;
}

}  // namespace

// --- public types -------------------------------------------------------------

void set_cnonce_source_for_testing(std::function<std::string()> source) {
    std::lock_guard lock(g_cnonce_mutex);
    g_cnonce_source = std::move(source);
    // Stored after the source, with release order to pair with the acquire load in new_cnonce. An
    // empty function converts to false and switches back to the random generator.
    g_cnonce_overridden.store(static_cast<bool>(g_cnonce_source), std::memory_order_release);
}

// --- module functions ---------------------------------------------------------

std::string _md5(std::string_view text) {
    return md5_hex(text);
}

// Scans for name, "=", value and steps over whatever lies between. For `Digest realm="a",
// qop="auth,auth-int", algorithm=MD5` the scheme is "digest" and the parameters are realm, qop and
// algorithm. When a name occurs twice the later value replaces the earlier one. A header with no
// blank yields a scheme and no parameters.
Challenge _parse_challenge(std::string_view header) {
    Challenge challenge;
    const std::string_view value = trim_white_space(header);
    const auto blank = value.find(' ');
    challenge.scheme = change_case(value.substr(0, blank), false);
    if (blank == std::string_view::npos) return challenge;
    const std::string_view text = value.substr(blank + 1);

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        if (!is_word(next_code_point(text, pos, length))) {
            pos += length;
            continue;
        }
        // The whole run of word characters is the candidate name.
        const std::size_t name_begin = pos;
        while (pos < text.size() && is_word(next_code_point(text, pos, length))) pos += length;
        const std::size_t name_end = pos;
        std::size_t at = skip_spaces(text, name_end);
        // The position already stands behind the name, so these early continues still move forward
        // and the loop ends.
        if (at >= text.size() || text[at] != '=') continue;
        at = skip_spaces(text, at + 1);
        if (at >= text.size()) continue;
        std::string_view parsed;
        std::size_t after = at;
        // A quoted value runs to the next quote, so commas and blanks inside it are kept; a qop
        // list such as "auth,auth-int" therefore stays one value and is split later in
        // _digest_header.
        if (text[at] == '"') {
            const auto close = text.find('"', at + 1);
            if (close != std::string_view::npos) {
                parsed = text.substr(at + 1, close - at - 1);
                after = close + 1;
            }
        }
        // The end still equals the start only if no closed quoted value was read. An empty quoted
        // value moves the end past both quotes, so it is stored as an empty string and does not
        // land here.
        if (after == at) {
            // Bare value (also an opening quote that has no partner).
            std::size_t end = at;
            while (end < text.size()) {
                const UChar32 c = next_code_point(text, end, length);
                if (c == ',' || is_space(c)) break;
                end += length;
            }
            if (end == at) continue;  // a comma right after "="
            parsed = text.substr(at, end - at);
            after = end;
        }
        // The name is lowered because _digest_header looks parameters up by lower-case name; the
        // value keeps its case, since realm and nonce are hashed exactly as received.
        challenge.params[change_case(text.substr(name_begin, name_end - name_begin), false)] =
            std::string(parsed);
        pos = after;
    }
    return challenge;
}

// Builds the header value in three hashes: HA1 from the credentials, HA2 from the request, and the
// response from both plus the nonce. The caller passes a nonce_count already raised for this
// request, so the first use of a nonce has 1. Apart from drawing a client nonce it depends only on
// its arguments.
std::string _digest_header(const Challenge& challenge, std::string_view username,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view body, std::int64_t nonce_count) {
    check_digest_username(username);
    // Returns a pointer into the challenge, or null when the parameter is missing, which keeps
    // "missing" apart from "present but empty".
    const auto param = [&](const char* name) -> const std::string* {
        const auto found = challenge.params.find(name);
        return found == challenge.params.end() ? nullptr : &found->second;
    };
    const std::string realm = param("realm") ? *param("realm") : std::string();
    const std::string nonce = param("nonce") ? *param("nonce") : std::string();

    bool offers_auth = false;
    bool offers_auth_int = false;
    bool offers_any = false;
    // Pieces are compared whole after trimming, so "auth-int" is not mistaken for "auth". "auth,
    // auth-int" sets both flags and selects plain "auth" below; "auth-int" on its own selects
    // "auth-int"; no qop, or only blank pieces, leaves qop empty.
    if (const std::string* qop_value = param("qop")) {
        std::string_view options = *qop_value;
        while (true) {
            const auto comma = options.find(',');
            const auto piece = trim_white_space(options.substr(0, comma));
            if (!piece.empty()) {
                offers_any = true;
                offers_auth = offers_auth || piece == "auth";
                offers_auth_int = offers_auth_int || piece == "auth-int";
            }
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
    }
    // Upper case makes the MD5-SESS comparison below independent of how the terminal spells it,
    // and this form is also what the header sends back.
    const std::string algorithm =
        param("algorithm") ? change_case(*param("algorithm"), true) : std::string("MD5");
    const std::string* opaque = param("opaque");

    std::string qop;
    if (offers_auth_int && !offers_auth)
        qop = "auth-int";
    else if (offers_any)
        qop = "auth";

    // One buffer serves all the joins. It is cleared at each call, so a part must never be a view
    // into it; the callers pass separate strings, and the temporary body hash lives until its full
    // expression ends.
    std::string joined;
    joined.reserve(256);
    const auto md5_of = [&](std::initializer_list<std::string_view> parts) {
        joined.clear();
        bool first = true;
        for (const auto part : parts) {
            if (!first) joined += ':';
            joined += part;
            first = false;
        }
        return md5_hex(joined);
    };

    const std::string cnonce = qop.empty() ? std::string() : new_cnonce();
    std::string ha1 = md5_of({username, realm, password});
    if (algorithm == "MD5-SESS") {
        // Session key from this header's own client nonce, which the header
        // carries, so the terminal can check every request on its own.
        ha1 = md5_of({ha1, nonce, cnonce});
    }
    // With auth-int the body's hash is part of HA2, so the body passed in must be the very bytes
    // that are sent.
    const std::string ha2 =
        qop == "auth-int" ? md5_of({method, uri, md5_hex(body)}) : md5_of({method, uri});

    // Eight hex digits and the terminator fill the array. A count of 1 becomes "00000001"; the
    // mask keeps the low 32 bits, so a larger count cannot need a ninth digit. The same text goes
    // into the hash and the nc field, which must agree.
    char nc[9] = "";
    std::string response;
    // Without qop the older, shorter formula applies, and the count and client nonce appear
    // neither in the hash nor in the header.
    if (qop.empty()) {
        response = md5_of({ha1, nonce, ha2});
    } else {
        std::snprintf(nc, sizeof nc, "%08llx",
                      static_cast<unsigned long long>(nonce_count) & 0xffffffffULL);
        response = md5_of({ha1, nonce, nc, cnonce, qop, ha2});
    }

    std::string out = "Digest ";
    out.reserve(256 + username.size() + realm.size() + nonce.size() + uri.size());
    bool first_field = true;
    // One `name=value` field; qop, nc and algorithm are tokens, the rest quoted.
    const auto field = [&](std::string_view name, std::string_view value, bool quoted) {
        if (!first_field) out += ", ";
        first_field = false;
        out += name;
        out += '=';
        if (quoted) out += '"';
        out += value;
        if (quoted) out += '"';
    };
    field("username", username, true);
    field("realm", realm, true);
    field("nonce", nonce, true);
    field("uri", uri, true);
    if (!qop.empty()) {
        field("qop", qop, false);
        field("nc", nc, false);
        field("cnonce", cnonce, true);
    }
    field("response", response, true);
    // A challenge that names no algorithm still gets "MD5" here; the field is left out only when
    // the challenge gave an empty value.
    if (!algorithm.empty()) field("algorithm", algorithm, false);
    // Handed back unchanged and not part of any hash.
    if (opaque && !opaque->empty()) field("opaque", *opaque, true);
    return out;
}

// --- DigestSession --------------------------------------------------------------

DigestSession::DigestSession(std::string username_, std::string password_, int timeout_,
                             bool verify_ssl)
    : username(std::move(username_)), password(std::move(password_)), timeout(timeout_) {
    _ssl_context.verify_peer = verify_ssl;
    _ssl_context.verify_host = verify_ssl;
}

DigestSession::~DigestSession() = default;
DigestSession::DigestSession(DigestSession&&) noexcept = default;
DigestSession& DigestSession::operator=(DigestSession&&) noexcept = default;

// The transport is deliberately not in the list: a copy starts with none and opens its own at its
// first exchange. The challenge and count do come along, so the copy can sign its first request.
DigestSession::DigestSession(const DigestSession& other)
    : username(other.username),
      password(other.password),
      timeout(other.timeout),
      exchange_deadline(other.exchange_deadline),
      _challenge(other._challenge),
      _nonce_count(other._nonce_count),
      _ssl_context(other._ssl_context),
      should_stop(other.should_stop) {}

// Copying first means that an exception while copying leaves this session unchanged. The move then
// replaces the old transport with the copy's empty one, so the previous connection is dropped; the
// self-assignment test prevents that loss.
DigestSession& DigestSession::operator=(const DigestSession& other) {
    if (this != &other) {
        DigestSession copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::string DigestSession::_basic_header() const {
    if (username.find(':') != std::string::npos) throw HttpError(MSG_BASIC_COLON);
    return "Basic " + base64_encode(username + ":" + password);
}

// Returns nothing until a challenge is known, which is why a fresh session's first request is
// unsigned. Any scheme other than "basic" is answered as Digest. Each Digest call uses up one
// count, so call it once per request sent.
std::optional<std::string> DigestSession::_auth_header(std::string_view method,
                                                       std::string_view url,
                                                       std::string_view body) {
    if (!_challenge) return std::nullopt;
    if (_challenge->scheme == "basic") return _basic_header();
    // Checked before the count moves so a refused credential leaves it alone.
    check_digest_username(username);
    // Raised before use: after request() resets it to 0, the first header carries 1, as Digest
    // counting requires.
    ++_nonce_count;
    return _digest_header(*_challenge, username, password, method, digest_uri(url), body,
                          _nonce_count);
}

HttpResponse DigestSession::_send(std::string_view method, std::string_view url,
                                  const std::optional<std::string>& body,
                                  const std::optional<std::string>& auth) {
    if (!transport_) transport_ = std::make_unique<HttpTransport>();
    // The request line carries exactly the digest-uri that was signed.
    const std::string target = digest_uri(url);
    HttpRequest exchange;
    exchange.method = method;
    exchange.url = url;
    exchange.target = target;
    if (body) {
        // Only a pointer is handed over; the string belongs to the caller of _send and outlives
        // the exchange. A request without a body gets no content type.
        exchange.body = &*body;
        exchange.content_type = "application/json";
    }
    if (auth) exchange.headers.push_back("Authorization: " + *auth);
    exchange.should_stop = should_stop;
    return transport_->exchange(exchange, timeout, _ssl_context, exchange_deadline);
}

// Sends at most twice. The second attempt covers both the first login and a stored nonce the
// terminal no longer accepts, since either shows up as a 401 with a new challenge. The body must
// therefore stay available for a resend.
std::string DigestSession::request(std::string_view method, std::string_view url,
                                   const std::optional<std::string>& body) {
    const std::string_view digest_body = body ? std::string_view(*body) : std::string_view();
    std::optional<std::string> auth = _auth_header(method, url, digest_body);
    HttpResponse response = _send(method, url, body, auth);

    if (response.status == 401) {
        const std::string* challenge = response.header("WWW-Authenticate");
        if (!challenge || challenge->empty()) throw HttpError(MSG_NO_CHALLENGE, 401);
        _challenge = _parse_challenge(*challenge);
        // The count belongs to one nonce, so it restarts with the new challenge and the retry goes
        // out as number 1.
        _nonce_count = 0;
        auth = _auth_header(method, url, digest_body);
        response = _send(method, url, body, auth);
        // This answer was given to freshly signed credentials, so another try would only repeat
        // the refusal; it is reported as a failed login.
        if (response.status == 401)
            throw HttpError(FailureKind::login, explain_failure(FailureKind::login, {}), 401,
                            decode_body(response.body));
    }
    if (response.status == 403)
        throw HttpError(FailureKind::forbidden, explain_failure(FailureKind::forbidden, {}), 403,
                        decode_body(response.body));
    if (response.status == 404) {
        // Every path asked for is one an ISAPI terminal has.
        throw HttpError(FailureKind::not_isapi, explain_failure(FailureKind::not_isapi, "HTTP 404"),
                        404, decode_body(response.body));
    }
    // Must follow the 403 and 404 tests, which would otherwise lose their specific failure kinds.
    // Statuses below 400 fall through and return the body.
    if (response.status >= 400) {
        throw HttpError(MSG_HTTP_STATUS + std::to_string(response.status), response.status,
                        decode_body(response.body));
    }
    // The body is a member of a local, which a plain return would copy; the move avoids that for
    // large answers. The bytes are returned undecoded, unlike the bodies attached to errors.
    return std::move(response.body);
}

std::string DigestSession::get(std::string_view url) {
    return request("GET", url);
}

// The payload is copied into a string owned by this call, which keeps it alive for both the
// signature and a possible resend.
std::string DigestSession::post_json(std::string_view url, std::string_view payload) {
    return request("POST", url, std::string(payload));
}

}  // namespace marendo
