// A terminal's own certificate, trusted once: read from the handshake, shown,
// pinned, and refused by name when the terminal later shows another.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/base64.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/core/download.hpp"
#include "marendo/http/peer_certificate.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;

const fs::path& testdata() {
    static const fs::path dir = testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    return dir;
}

// The two pairs of the simulated terminal, as `openssl x509 -fingerprint
// -sha256` and the SHA-256 of `openssl pkey -pubin -outform der` give them.
struct Known {
    const char* cert;
    const char* key;
    const char* fingerprint;
    const char* pin;
    const char* subject;
    const char* not_before;
    const char* not_after;
};
const Known FIRST{"cert.pem",
                  "key.pem",
                  "76:D6:F9:12:E0:82:0E:84:81:ED:C1:04:0B:E4:11:D9:E8:9B:BF:4E:D1:E2:0E:67:55:F0:"
                  "28:0F:FB:62:42:54",
                  "sha256//Y/OSgAiujJEOnRYO4dc+aD6olulLHIcoUvAMamyyoMg=",
                  "CN=127.0.0.1",
                  "2026-12-15 03:40:52",
                  "2126-11-21 03:40:52"};
const Known OTHER{"other-cert.pem",
                  "other-key.pem",
                  "89:A2:7F:A7:FE:16:02:53:0C:E3:A3:24:99:9B:C8:58:20:2F:A6:C4:A2:2D:B1:E0:61:D5:"
                  "6C:39:8E:F7:50:45",
                  "sha256//8z4wQF3DpfJAkeY+Qc/6XRz5xEvPyLIn0a8tHsYQONI=",
                  "CN=127.0.0.1, O=Marendo test terminal",
                  "2026-12-18 07:27:23",
                  "2126-11-24 07:27:23"};

std::vector<std::string> https_args(const Known& pair) {
    return {"--first-day", "2024-05-01",
            "--days",      "1",
            "--events",    "3",
            "--tls-cert",  path_to_utf8(testdata() / pair.cert),
            "--tls-key",   path_to_utf8(testdata() / pair.key)};
}

Device https_device(const testing::SimTerminal& sim, const std::string& pin = "") {
    Device device;
    device.name = "ประตูหน้า";
    device.host = sim.host();
    device.port = sim.port();
    device.password = "demo12345";
    device.use_https = true;
    device.certificate_key = pin;
    return device;
}

void expect_known(const PeerCertificate& got, const Known& known) {
    EXPECT_EQ(got.fingerprint, known.fingerprint);
    EXPECT_EQ(got.key_pin, known.pin);
    EXPECT_EQ(got.subject, known.subject);
    EXPECT_EQ(got.not_before, known.not_before);
    EXPECT_EQ(got.not_after, known.not_after);
}

TEST(PeerCertificate, FingerprintKeyPinSubjectAndBothFormsOfTimeFromPem) {
    for (const Known& known : {FIRST, OTHER}) {
        SCOPED_TRACE(known.cert);
        const std::optional<PeerCertificate> read =
            certificate_from_pem(testing::read_bytes(testdata() / known.cert));
        ASSERT_TRUE(read.has_value());
        expect_known(*read, known);
    }
}

TEST(PeerCertificate, BytesThatAreNoCertificateGiveNothing) {
    const std::string pem = testing::read_bytes(testdata() / "cert.pem");
    const std::size_t body = pem.find('\n') + 1;
    const std::optional<std::string> whole =
        base64_decode(pem.substr(body, pem.find("-----END") - body));
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(certificate_from_der(*whole).has_value());
    const std::string& der = *whole;
    const std::string cases[] = {
        "",
        "\x30",
        "\x30\x84\xff\xff\xff\xff",  // a length far past the end
        "\x02\x01\x05",              // an integer, not a certificate
        der.substr(0, der.size() / 2),
    };
    for (const std::string& bytes : cases) EXPECT_FALSE(certificate_from_der(bytes).has_value());
    EXPECT_FALSE(certificate_from_pem("no certificate here").has_value());
}

// What the handshake shows is read whatever the TLS library (OpenSSL here,
// Schannel on Windows), and the pinned key alone decides: the trusted one is
// accepted, another refused before anything is sent.
TEST(TerminalCertificate, TheKeyPinDecidesWithEveryTlsLibrary) {
    testing::SimTerminal first(https_args(FIRST));
    testing::SimTerminal other(https_args(OTHER));
    expect_known(read_peer_certificate("https://127.0.0.1:" + std::to_string(first.port()), 5),
                 FIRST);
    expect_known(read_peer_certificate("https://127.0.0.1:" + std::to_string(other.port()), 5),
                 OTHER);
    EXPECT_TRUE(check_connection(https_device(first, FIRST.pin), 5).ok);
    const int asked = first.exchanges();
    EXPECT_GT(asked, 0);
    const ConnectionCheck changed = check_connection(https_device(first, OTHER.pin), 5);
    EXPECT_FALSE(changed.ok);
    EXPECT_TRUE(changed.changed);
    EXPECT_EQ(changed.error.rfind("ใบรับรองของ ประตูหน้า เปลี่ยนไป", 0), 0u) << changed.error;
    EXPECT_EQ(first.exchanges(), asked);  // refused before any request
    // Plain HTTP has no certificate to look at.
    testing::SimTerminal plain({"--first-day", "2024-05-01", "--days", "1", "--events", "3"});
    EXPECT_THROW(read_peer_certificate("https://127.0.0.1:" + std::to_string(plain.port()), 5),
                 HttpError);
}

// As the clerk goes: the test refuses the terminal's own certificate and
// shows it; trusted, the terminal is read; when it shows another certificate
// it is refused by name, in the test and in a run.
TEST(TerminalCertificate, RefusedBeforeTrustAcceptedAfterRefusedWhenItChanges) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel accepts certificates Windows refuses, and the Windows checks "
                    "trust this one as a site's administrator would";
#endif
    testing::SimTerminal first(https_args(FIRST));
    const ConnectionCheck before = check_connection(https_device(first), 5);
    EXPECT_FALSE(before.ok);
    EXPECT_FALSE(before.changed);
    ASSERT_TRUE(before.certificate.has_value()) << before.error;
    expect_known(*before.certificate, FIRST);
    const std::string shown = certificate_text(before);
    EXPECT_NE(shown.find(std::string("ลายนิ้วมือ SHA-256: ") + FIRST.fingerprint), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("ใช้ได้ตั้งแต่ 2026-12-15 03:40:52 ถึง 2126-11-21 03:40:52"), std::string::npos);
    EXPECT_NE(shown.find("\"เชื่อถือใบรับรองของเครื่องนี้\""), std::string::npos);

    // Trusted: the pin alone decides, host name and issuer unchecked.
    const ConnectionCheck after =
        check_connection(https_device(first, before.certificate->key_pin), 5);
    EXPECT_TRUE(after.ok) << after.error;
    EXPECT_FALSE(after.certificate.has_value());

    // Another certificate where the trusted terminal was.
    testing::SimTerminal other(https_args(OTHER));
    const Device pinned = https_device(other, FIRST.pin);
    const ConnectionCheck changed = check_connection(pinned, 5);
    EXPECT_FALSE(changed.ok);
    EXPECT_TRUE(changed.changed);
    EXPECT_EQ(changed.error.rfind("ใบรับรองของ ประตูหน้า เปลี่ยนไป", 0), 0u) << changed.error;
    ASSERT_TRUE(changed.certificate.has_value());
    expect_known(*changed.certificate, OTHER);
    EXPECT_EQ(certificate_text(changed).rfind(changed.error, 0), 0u);
    const int before_run = other.exchanges();

    // A run refuses it before any request reaches the terminal.
    testing::TempDir dir;
    RunInputs inputs;
    inputs.devices = {pinned};
    inputs.start_at.year = inputs.end_at.year = 2024;
    inputs.start_at.month = inputs.end_at.month = 5;
    inputs.end_at.day = 2;
    inputs.folder = dir.path();
    inputs.timeout = 5;
    inputs.event_names = std::make_shared<const EventNames>();
    auto channel = std::make_shared<RunChannel>();
    DownloadRun(inputs, channel).run();
    bool named = false;
    std::optional<RunOutcome> outcome;
    while (auto message = channel->messages.try_take()) {
        if (const auto* line = std::get_if<LogLine>(&*message))
            named = named || line->text.find("ใบรับรองของ ประตูหน้า เปลี่ยนไป") != std::string::npos;
        if (auto* done = std::get_if<RunOutcome>(&*message)) outcome = std::move(*done);
    }
    EXPECT_TRUE(named);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->terminals_failed(), 1u);
    EXPECT_EQ(other.exchanges(), before_run);
}

// Trusting a terminal's certificate leaves other terminals to the system's
// checks: without a pin the same certificate is still refused.
TEST(TerminalCertificate, OnlyThePinnedTerminalSkipsTheSystemsChecks) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel accepts certificates Windows refuses";
#endif
    testing::SimTerminal first(https_args(FIRST));
    EXPECT_TRUE(check_connection(https_device(first, FIRST.pin), 5).ok);
    const ConnectionCheck unpinned = check_connection(https_device(first), 5);
    EXPECT_FALSE(unpinned.ok);
    EXPECT_TRUE(unpinned.certificate.has_value());
    // Over plain HTTP nothing is pinned or read.
    testing::SimTerminal plain({"--first-day", "2024-05-01", "--days", "1", "--events", "3"});
    Device device = https_device(plain, FIRST.pin);
    device.use_https = false;
    EXPECT_TRUE(check_connection(device, 5).ok);
}

}  // namespace
}  // namespace marendo
