#pragma once

// A terminal's own certificate, which no authority the system knows has
// signed: read from the handshake without trusting it, so the clerk can see
// what it is and trust it once, and what a connection then pins.

#include <optional>
#include <string>
#include <string_view>

namespace marendo {

struct PeerCertificate {
    // SHA-256 of the whole certificate, upper-case hexadecimal pairs joined by
    // ":" — the form a terminal's settings page and browsers show.
    std::string fingerprint;
    // "sha256//" and the base64 of the SHA-256 of its public key (the
    // SubjectPublicKeyInfo), as libcurl pins a key (TlsSettings::pinned_key).
    std::string key_pin;
    // Its subject as "CN=…, O=…" (the common attributes; others left out).
    std::string subject;
    // Valid from and until, "YYYY-MM-DD HH:MM:SS" in UTC.
    std::string not_before, not_after;
};

// The certificate in DER (X.509). Nothing when it is not one, or when the
// system offers no SHA-256.
std::optional<PeerCertificate> certificate_from_der(std::string_view der);

// The first certificate of a PEM text ("-----BEGIN CERTIFICATE-----" …).
std::optional<PeerCertificate> certificate_from_pem(std::string_view pem);

// The certificate the HTTPS server at `url` shows, read from a handshake that
// checks nothing and sends nothing else; `timeout_seconds` bounds it.
// ConnectionError when no TLS connection can be made; HttpError when the
// certificate cannot be read.
PeerCertificate read_peer_certificate(std::string_view url, int timeout_seconds);

}  // namespace marendo
