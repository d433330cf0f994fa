/*
 * Reads the certificate an HTTPS peer presents and reduces it to what a person can compare or the
 * transport can pin: a fingerprint, a key pin, the subject and the validity dates. A libcurl
 * handshake yields the certificate as PEM text, which is decoded to DER and then walked element by
 * element. Each parsing step consumes bytes from the front of a view, so the order of the calls is
 * the order of the fields. Parsing failures travel up as empty optionals, and only the function
 * that connects turns them into exceptions.
 */
#include "marendo/http/peer_certificate.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <curl/curl.h>

#include "marendo/base/base64.hpp"
#include "marendo/base/http_error.hpp"
#include "marendo/base/text.hpp"
#include "marendo/http/http_transport.hpp"
#include "marendo/http/system_crypto.hpp"

namespace marendo {

namespace {

// One DER element: its tag, its content, and the whole of it with its header.
struct Element {
    unsigned char tag = 0;
    // Both views point into the buffer that was parsed, so an Element must not outlive it.
    std::string_view content;
    std::string_view whole;
};

// The element at the start of `in`, taken off it; nothing for bytes that are
// not DER (a length past the end, an indefinite or absurd length).
std::optional<Element> take(std::string_view& in) {
    // Each refusal comes before the prefix is removed, so a failed call leaves `in` as it was.
    if (in.size() < 2) return std::nullopt;
    const auto first = static_cast<unsigned char>(in[1]);
    std::size_t length = first;
    std::size_t header = 2;
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length
    // bytes that follow. For 30 82 01 0A, count is 2, length becomes 0x010A = 266 and header 4.
    if (first >= 0x80) {
        const std::size_t count = first & 0x7fu;
        // The limit of four bytes keeps the length within 32 bits, so the shifts below cannot
        // overflow, and the size check keeps the loop's reads inside `in`.
        if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
        header += count;
    }
    // The header is known to fit by now, so the subtraction cannot wrap, whereas header + length
    // could where std::size_t has 32 bits.
    if (in.size() - header < length) return std::nullopt;
    Element element{static_cast<unsigned char>(in[0]), in.substr(header, length),
                    in.substr(0, header + length)};
    in.remove_prefix(header + length);
    return element;
}

// SEQUENCE and SET carry the constructed bit 0x20 on top of their numbers 0x10 and 0x11; the other
// tags here are primitive.
constexpr unsigned char SEQUENCE = 0x30;
constexpr unsigned char SET = 0x31;
constexpr unsigned char OID = 0x06;
constexpr unsigned char UTC_TIME = 0x17;
constexpr unsigned char GENERALIZED_TIME = 0x18;

// "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ" as "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> time_text(const Element& time) {
    std::string_view digits = time.content;
    std::string year;
    // Twelve characters are two for the year and ten for month to second, which keeps every substr
    // below in range.
    if (time.tag == UTC_TIME && digits.size() >= 12) {
        // Two-digit years: 50 and above are the 1900s (RFC 5280).
        year = (digits.substr(0, 2) >= "50" ? "19" : "20") + std::string(digits.substr(0, 2));
        digits.remove_prefix(2);
    } else if (time.tag == GENERALIZED_TIME && digits.size() >= 14) {
        year = std::string(digits.substr(0, 4));
        digits.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    for (const char c : digits.substr(0, 10))
        if (c < '0' || c > '9') return std::nullopt;
    // "250131235959Z" has given the year 2025 and left "0131235959Z", so the result is "2025-01-31
    // 23:59:59".
    return year + "-" + std::string(digits.substr(0, 2)) + "-" + std::string(digits.substr(2, 2)) +
           " " + std::string(digits.substr(4, 2)) + ":" + std::string(digits.substr(6, 2)) + ":" +
           std::string(digits.substr(8, 2));
}

// The attributes a clerk may recognise, by the last byte of their OID
// 2.5.4.x, in the order they are written.
const char* attribute_name(std::string_view oid) {
    if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) return nullptr;
    switch (oid[2]) {
        case 3:
            return "CN";
        case 6:
            return "C";
        case 7:
            return "L";
        case 8:
            return "ST";
        case 10:
            return "O";
        case 11:
            return "OU";
        default:
            return nullptr;
    }
}

// A Name as "CN=…, O=…"; values are the peer's bytes, made valid UTF-8.
std::string name_text(std::string_view name) {
    std::string text;
    // `name` is a copy of the caller's view, so consuming it here changes nothing outside. The
    // loop ends at the end of the bytes or at the first malformed element, keeping the text
    // gathered so far.
    while (const std::optional<Element> set = take(name)) {
        if (set->tag != SET) break;
        std::string_view pairs = set->content;
        while (const std::optional<Element> pair = take(pairs)) {
            std::string_view parts = pair->content;
            const std::optional<Element> oid = take(parts);
            const std::optional<Element> value = take(parts);
            if (!oid || oid->tag != OID || !value) continue;
            const char* attribute = attribute_name(oid->content);
            if (attribute == nullptr) continue;
            // Testing the text rather than a position means skipped attributes leave no stray
            // separator.
            if (!text.empty()) text += ", ";
            text += std::string(attribute) + "=" + repair_utf8(value->content);
        }
    }
    return text;
}

std::string hex_pairs(const Sha256Digest& digest) {
    std::string text;
    for (const unsigned char byte : digest) {
        // Two hex digits and the terminating null need three bytes. Digest bytes 0A FF come out as
        // "0A:FF".
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        if (!text.empty()) text += ':';
        text += pair;
    }
    return text;
}

}  // namespace

std::optional<PeerCertificate> certificate_from_der(std::string_view der) {
    std::string_view rest = der;
    const std::optional<Element> certificate = take(rest);
    if (!certificate || certificate->tag != SEQUENCE) return std::nullopt;
    std::string_view parts = certificate->content;
    const std::optional<Element> tbs = take(parts);
    if (!tbs || tbs->tag != SEQUENCE) return std::nullopt;
    std::string_view fields = tbs->content;
    // [0] version, when present; then serial number, signature algorithm,
    // issuer, validity, subject, public key.
    std::optional<Element> field = take(fields);
    // The version is left out of a version 1 certificate, and then the first element is already
    // the serial number. Without this test every later field would be read one place off.
    if (field && field->tag == 0xA0) field = take(fields);
    const std::optional<Element> algorithm = take(fields);
    const std::optional<Element> issuer = take(fields);
    const std::optional<Element> validity = take(fields);
    const std::optional<Element> subject = take(fields);
    const std::optional<Element> key = take(fields);
    // One check after the last call is enough: a failed take does not advance `fields`, so all the
    // calls after it fail too.
    if (!field || !algorithm || !issuer || !validity || !subject || !key ||
        validity->tag != SEQUENCE || subject->tag != SEQUENCE || key->tag != SEQUENCE)
        return std::nullopt;
    std::string_view times = validity->content;
    const std::optional<Element> from = take(times);
    const std::optional<Element> until = take(times);
    const std::optional<std::string> from_text = from ? time_text(*from) : std::nullopt;
    const std::optional<std::string> until_text = until ? time_text(*until) : std::nullopt;
    if (!from_text || !until_text) return std::nullopt;

    Sha256Digest whole{}, key_digest{};
    // The fingerprint covers the entire certificate, while the pin covers only the public key
    // element with its DER header, the same bytes libcurl hashes for CURLOPT_PINNEDPUBLICKEY.
    // Hashing `content` instead would give a pin that never matches.
    if (!sha256(certificate->whole, whole) || !sha256(key->whole, key_digest)) return std::nullopt;
    PeerCertificate result;
    result.fingerprint = hex_pairs(whole);
    result.key_pin =
        "sha256//" + base64_encode(std::string_view(
                         reinterpret_cast<const char*>(key_digest.data()), key_digest.size()));
    result.subject = name_text(subject->content);
    result.not_before = *from_text;
    result.not_after = *until_text;
    return result;
}

std::optional<PeerCertificate> certificate_from_pem(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    const std::size_t from = pem.find(begin);
    if (from == std::string_view::npos) return std::nullopt;
    // Searching from the BEGIN marker skips an END marker that stands before it. Only the first
    // certificate in the text is read.
    const std::size_t to = pem.find(end, from);
    if (to == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> der =
        base64_decode(pem.substr(from + begin.size(), to - from - begin.size()));
    if (!der) return std::nullopt;
    // `der` owns the bytes that the parser's views point into, and it lives until this call has
    // returned.
    return certificate_from_der(*der);
}

PeerCertificate read_peer_certificate(std::string_view url, int timeout_seconds) {
    // Made before the handle, so they outlive it: closing the connection the
    // handle keeps (CONNECT_ONLY) may still write to the error buffer.
    char error_buffer[CURL_ERROR_SIZE] = "";
    // A string_view need not end in a null, which libcurl expects of the URL.
    const std::string url_text(url);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw connection_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // Frees the handle on every way out, the exceptions below included.
    struct Cleanup {
        CURL* handle;
        ~Cleanup() { curl_easy_cleanup(handle); }
    } cleanup{curl};
    // Anything below one second is raised to one, so 0 gives 1000 ms; libcurl takes a
    // CURLOPT_TIMEOUT_MS of 0 as no limit at all.
    const long timeout_ms = static_cast<long>(timeout_seconds < 1 ? 1 : timeout_seconds) * 1000L;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Only to look at it: nothing but the handshake is sent, and nothing of
    // this connection is used for the terminal's data.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    // Has to be set before the transfer, since libcurl gathers the certificate details during the
    // handshake.
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        // The buffer, when libcurl has filled it, describes this very failure; the generic text
        // for the code is the fallback.
        const std::string detail =
            error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
        throw connection_error(detail, result == CURLE_OPERATION_TIMEDOUT ? FailureKind::timed_out
                                       : result == CURLE_COULDNT_CONNECT  ? FailureKind::refused
                                                                          : FailureKind::tls);
    }
    // The list belongs to the handle and goes with it, so it is read before `cleanup` runs.
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain != nullptr &&
        chain->num_of_certs > 0) {
        // The server's own certificate comes first; its "Cert:" entry is PEM.
        for (curl_slist* entry = chain->certinfo[0]; entry != nullptr; entry = entry->next) {
            const std::string_view line(entry->data);
            if (line.substr(0, 5) != "Cert:") continue;
            // An entry that does not parse is passed over, and the loop goes on to the next one.
            if (std::optional<PeerCertificate> certificate = certificate_from_pem(line.substr(5)))
                return *certificate;
        }
    }
    // Reached when the handshake succeeded but no certificate was listed or none could be parsed.
    throw HttpError(FailureKind::certificate,
                    "อ่านใบรับรอง HTTPS ของเครื่องไม่ได้ — ตรวจสอบว่าเครื่องเปิด HTTPS ไว้");
}

}  // namespace marendo
