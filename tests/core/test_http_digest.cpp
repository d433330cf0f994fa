/*
 * Checks how a session logs in to a terminal over HTTP, from parsing a challenge to whole
 * exchanges on a kept connection. The first tests call the parser and the header builder directly
 * and often read a built header back through that same parser. The later ones drive a
 * DigestSession against a SimTerminal and then examine the requests the terminal recorded, so what
 * was sent is judged at the receiving end. A session carries its challenge, nonce count and
 * connection from one call to the next, so the order of requests within a test decides the
 * expected numbers.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "marendo/base/base64.hpp"
#include "marendo/http/http_digest.hpp"
#include "marendo/http/http_transport.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"
#include "support/tls_files.hpp"

namespace marendo {
namespace {

// Fixes the client nonce for the test's life.
class FixedCnonce {
public:
    // The lambda keeps its own copy of the value, so the caller's string may go. Hold the object
    // in a named local: a temporary would drop the fixed nonce again at the end of its statement.
    explicit FixedCnonce(std::string value) {
        set_cnonce_source_for_testing([value] { return value; });
    }
    // An empty function takes the fixed source away again. RandomClientNonceIsFreshEveryTime
    // relies on this, as it can run in the same process after a test that fixed the value.
    ~FixedCnonce() { set_cnonce_source_for_testing({}); }
};

// An Authorization value has the same form as a challenge, a scheme followed by name=value pairs,
// so the challenge parser reads both. The marker keeps a missing parameter apart from one that is
// present but empty. A request sent without the header also gives the marker, since parsing an
// empty text yields no parameters.
std::string param_of(const std::string& header, const std::string& name) {
    const Challenge parsed = _parse_challenge(header);
    const auto found = parsed.params.find(name);
    return found == parsed.params.end() ? std::string("<absent>") : found->second;
}

// The header tests build their expected responses with _md5 itself, so it is first pinned here to
// fixed digests. Were it wrong, those tests could agree with a wrong header.
TEST(Md5, KnownDigests) {
    EXPECT_EQ(_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(_md5("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(_md5("สวัสดี"), "93e2ea9d56d97ea1ef50beb5c0939014");
}

// Certificate checks are on unless a terminal's settings turn them off, on
// every platform. Wine accepts certificates that Windows refuses, so the
// Windows build shows here what it asks of Schannel rather than a refusal:
// both checks, the Windows certificate store, revocation checked.
TEST(CertificateChecks, AreOnByDefaultAndOffOnlyWhenAsked) {
    const CurlTlsOptions on = curl_tls_options(TlsSettings{});
    EXPECT_EQ(on.verify_peer, 1L);
    // libcurl takes 2, not 1, as the value that compares the certificate's name with the host,
    // while the peer check is a plain 0 or 1.
    EXPECT_EQ(on.verify_host, 2L);
    // These two bits are tested one by one because the full value differs by platform; the exact
    // values follow in the conditional part.
    EXPECT_EQ(on.ssl_options & CURLSSLOPT_NO_REVOKE, 0L);
    EXPECT_EQ(on.ssl_options & CURLSSLOPT_ALLOW_BEAST, 0L);
    TlsSettings unchecked;
    unchecked.verify_peer = false;
    unchecked.verify_host = false;
    const CurlTlsOptions off = curl_tls_options(unchecked);
    EXPECT_EQ(off.verify_peer, 0L);
    EXPECT_EQ(off.verify_host, 0L);
#ifdef _WIN32
    EXPECT_EQ(on.ssl_options, CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT);
    // The TLS of this libcurl is Windows' own.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    // libcurl leaves this pointer null when it was built without TLS, and making a std::string
    // from null is undefined, so the test has to end here in that case.
    ASSERT_NE(curl->ssl_version, nullptr);
    EXPECT_NE(std::string(curl->ssl_version).find("Schannel"), std::string::npos)
        << curl->ssl_version;
#else
    EXPECT_EQ(on.ssl_options, 0L);
#endif
}

// The comma inside the quotes must not split the qop value in two, and a value without quotes is
// taken as it stands. The scheme is lower-cased, but a value keeps its case, as FALSE shows.
TEST(ParseChallenge, ExampleWithCommaInsideQuotes) {
    const Challenge c =
        _parse_challenge(R"(Digest qop="auth,auth-int", realm="door", nonce=abc, stale=FALSE)");
    EXPECT_EQ(c.scheme, "digest");
    const std::map<std::string, std::string> expected{
        {"qop", "auth,auth-int"}, {"realm", "door"}, {"nonce", "abc"}, {"stale", "FALSE"}};
    EXPECT_EQ(c.params, expected);
}

// The header is folded over several lines: the line breaks and blanks between parameters and the
// blanks at the end belong to no value. The escape \x20 is a plain space and ends there because
// the r after it is not a hexadecimal digit.
TEST(ParseChallenge, Rfc2617Header) {
    const Challenge c = _parse_challenge(
        "Digest\x20realm=\"testrealm@host.com\",\r\n qop=\"auth,auth-int\",\r\n"
        " nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",\r\n"
        " opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"  ");
    EXPECT_EQ(c.scheme, "digest");
    EXPECT_EQ(c.params.at("realm"), "testrealm@host.com");
    EXPECT_EQ(c.params.at("qop"), "auth,auth-int");
    EXPECT_EQ(c.params.at("nonce"), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(c.params.at("opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
    // Four and no more: the comma within qop has not produced a stray fifth entry.
    EXPECT_EQ(c.params.size(), 4u);
}

// The scheme and the parameter names are expected in lower case, the values exactly as they were
// written.
struct ParseCase {
    const char* header;
    const char* scheme;
    std::map<std::string, std::string> params;
};

TEST(ParseChallenge, Table) {
    // Names that differ in case are one name and the last value wins, so REALM="a" followed by
    // Realm="b" gives realm b. A bare value ends at a blank or comma, so "b=2 extra" gives 2. A
    // quoted value ends at the next quote, and what follows up to the next parameter is dropped.
    // The hyphen is not a word character, which is why x-realm is read as realm.
    const std::vector<ParseCase> cases = {
        {"Basic", "basic", {}},
        {"  BASIC realm=\"Door, main\"  ", "basic", {{"realm", "Door, main"}}},
        // Only a blank separates the scheme; a tab leaves it all scheme.
        {"Digest\trealm=x", "digest\trealm=x", {}},
        {"Digest REALM=\"a\", Realm=\"b\"", "digest", {{"realm", "b"}}},
        {"Digest realm = \"spaced\" , nonce =  n1",
         "digest",
         {{"realm", "spaced"}, {"nonce", "n1"}}},
        {"Digest realm=\"\", nonce=\"x\"", "digest", {{"realm", ""}, {"nonce", "x"}}},
        // A quote without a partner starts a bare value that keeps it.
        {"Digest nonce=\"abc, realm=r", "digest", {{"nonce", "\"abc"}, {"realm", "r"}}},
        // A backslash escapes nothing.
        {R"(Digest realm="a\", nonce="b")", "digest", {{"realm", "a\\"}, {"nonce", "b"}}},
        // Stray words, commas and a name with no value are skipped.
        {"Digest junk, , realm=r, lonely, a=, b=2 extra", "digest", {{"realm", "r"}, {"b", "2"}}},
        {"Digest opaque=\"with \"\"quotes\", nonce=n",
         "digest",
         {{"opaque", "with "}, {"nonce", "n"}}},
        {"Digest my_param2=v", "digest", {{"my_param2", "v"}}},
        // A name is the whole run of word characters: letters and digits of any
        // script (Thai vowel marks are not letters), and the underscore.
        {"Digest x-realm=r, กขค=ค่า, ชื่อ=y", "digest", {{"realm", "r"}, {"กขค", "ค่า"}, {"อ", "y"}}},
        {"Digest realm=\"ประตู\"", "digest", {{"realm", "ประตู"}}},
        {"", "", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.header);
        const Challenge c = _parse_challenge(tc.header);
        EXPECT_EQ(c.scheme, tc.scheme);
        EXPECT_EQ(c.params, tc.params);
    }
}

// Holds the same parameters as the folded header above, here on one line, for the response
// calculation that follows.
Challenge rfc_challenge() {
    return _parse_challenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// With this client nonce and count 1 the response must equal the RFC's example value. Comparing
// the whole text also pins the order and the quoting: qop, nc and algorithm are bare, the other
// parameters are quoted. The challenge offers two qop options and auth is taken; it names no
// algorithm, yet algorithm=MD5 is written.
TEST(DigestHeader, Rfc2617Example) {
    FixedCnonce fixed("0a4f113b");
    const std::string value = _digest_header(rfc_challenge(), "Mufasa", "Circle Of Life", "GET",
                                             "/dir/index.html", "", 1);
    EXPECT_EQ(value,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// Nonce, count and credentials stay the same over the 20 headers, so the client nonce is the one
// input that can change. Sixteen hexadecimal digits are 64 bits, so a repeat among 20 random
// values has a chance of about 1 in 10^17 and a failure means that the source is not random.
TEST(DigestHeader, RandomClientNonceIsFreshEveryTime) {
    const Challenge c = _parse_challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    std::set<std::string> seen;
    const std::regex hex16("[0-9a-f]{16}");
    for (int i = 0; i < 20; ++i) {
        const std::string cnonce =
            param_of(_digest_header(c, "u", "p", "GET", "/", "", 1), "cnonce");
        EXPECT_TRUE(std::regex_match(cnonce, hex16)) << cnonce;
        seen.insert(cnonce);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// One challenge with what the header must answer to it. The expected response is not stored but
// computed in the loop from these fields.
struct DigestCase {
    const char* name;
    const char* challenge;
    const char* expected_qop;        // "" = no qop, nc or cnonce
    const char* expected_algorithm;  // "<absent>" = no algorithm parameter
    bool session_key;                // MD5-sess
};

TEST(DigestHeader, QopAlgorithmAndResponse) {
    // The auth option is chosen wherever it stands in the list and with blanks around it; auth-int
    // is used when it is offered alone. A list of nothing but commas and blanks counts as no qop,
    // while an unknown option still leads to auth. An absent algorithm is written as MD5, an empty
    // one is left out, and a given name comes back in upper case.
    const std::vector<DigestCase> cases = {
        {"auth, no algorithm", R"(Digest realm="r", nonce="n1", qop="auth")", "auth", "MD5", false},
        {"auth-int only", R"(Digest realm="r", nonce="n1", qop="auth-int")", "auth-int", "MD5",
         false},
        {"both offered", R"(Digest realm="r", nonce="n1", qop=" auth-int , auth ")", "auth", "MD5",
         false},
        {"unknown option only", R"(Digest realm="r", nonce="n1", qop="token")", "auth", "MD5",
         false},
        {"empty pieces", R"(Digest realm="r", nonce="n1", qop=", ,")", "", "MD5", false},
        {"no qop", R"(Digest realm="r", nonce="n1")", "", "MD5", false},
        {"empty algorithm", R"(Digest realm="r", nonce="n1", qop=auth, algorithm="")", "auth",
         "<absent>", false},
        {"lower-case md5", R"(Digest realm="r", nonce="n1", qop=auth, algorithm=md5)", "auth",
         "MD5", false},
        {"SHA-256 echoed, MD5 used", R"(Digest realm="r", nonce="n1", qop=auth, algorithm=SHA-256)",
         "auth", "SHA-256", false},
        {"MD5-sess", R"(Digest realm="r", nonce="n1", qop=auth, algorithm=MD5-sess)", "auth",
         "MD5-SESS", true},
        {"MD5-sess without qop", R"(Digest realm="r", nonce="n1", algorithm=MD5-sess)", "",
         "MD5-SESS", true},
    };
    FixedCnonce fixed("00112233445566ff");
    const std::string body = "<xml>body</xml>";
    const std::string uri = "/ISAPI/AccessControl/AcsEvent?format=json";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The count 26 tells hexadecimal from decimal: nc must read 0000001a, not 00000026. The
        // password holds a colon, which does no harm because it goes into a hash and is never
        // split again.
        const std::string value =
            _digest_header(_parse_challenge(tc.challenge), "admin", "pa:ss", "POST", uri, body, 26);
        const std::string qop = tc.expected_qop;
        EXPECT_EQ(param_of(value, "qop"), qop.empty() ? "<absent>" : qop);
        EXPECT_EQ(param_of(value, "nc"), qop.empty() ? "<absent>" : "0000001a");
        EXPECT_EQ(param_of(value, "cnonce"), qop.empty() ? "<absent>" : "00112233445566ff");
        EXPECT_EQ(param_of(value, "algorithm"), tc.expected_algorithm);
        EXPECT_EQ(param_of(value, "uri"), uri);
        EXPECT_EQ(param_of(value, "opaque"), "<absent>");

        std::string ha1 = _md5("admin:r:pa:ss");
        // MD5-sess hashes the first digest once more with the server's and the client's nonce.
        // Without a qop the header carries no client nonce, so nothing stands after the last
        // colon: the text is ha1 followed by ":n1:".
        if (tc.session_key) ha1 = _md5(ha1 + ":n1:" + (qop.empty() ? "" : "00112233445566ff"));
        // With auth-int the digest of the body joins the method and the URI, so a changed body
        // changes the response; with auth or no qop the body has no part in it.
        const std::string ha2 =
            qop == "auth-int" ? _md5("POST:" + uri + ":" + _md5(body)) : _md5("POST:" + uri);
        // Without a qop the older, shorter form applies, the nonce alone between the two digests.
        // Otherwise the count, the client nonce and the qop are hashed in too and must be the same
        // text as in the header.
        const std::string expected =
            qop.empty() ? _md5(ha1 + ":n1:" + ha2)
                        : _md5(ha1 + ":n1:0000001a:00112233445566ff:" + qop + ":" + ha2);
        EXPECT_EQ(param_of(value, "response"), expected);
    }
}

TEST(DigestHeader, ParameterOrderAndEmptyValues) {
    FixedCnonce fixed("abcdefabcdefabcd");
    // No realm at all still writes realm=""; an empty opaque is left out.
    const std::string value = _digest_header(
        _parse_challenge(R"(Digest nonce=n, opaque="", qop=auth)"), "u", "p", "GET", "/", "", 1);
    // The response is the one part left open, since its value is checked elsewhere. The rest must
    // match character for character, which fixes the order, the quoting and the single blank after
    // each comma.
    const std::regex shape(
        R"re(Digest username="u", realm="", nonce="n", uri="/", qop=auth, nc=00000001, cnonce="abcdefabcdefabcd", response="[0-9a-f]{32}", algorithm=MD5)re");
    EXPECT_TRUE(std::regex_match(value, shape)) << value;

    // Without a qop both nc and cnonce go as well. The algorithm follows the response directly and
    // a non-empty opaque comes last.
    const std::string no_qop = _digest_header(
        _parse_challenge(R"(Digest realm="r", nonce="n", opaque="op", algorithm=MD5)"), "u", "p",
        "GET", "/x", "", 1);
    const std::regex no_qop_shape(
        R"re(Digest username="u", realm="r", nonce="n", uri="/x", response="[0-9a-f]{32}", algorithm=MD5, opaque="op")re");
    EXPECT_TRUE(std::regex_match(no_qop, no_qop_shape)) << no_qop;
}

TEST(DigestHeader, AuthIntWithoutBodyHashesNoBytes) {
    FixedCnonce fixed("0000000000000001");
    const std::string value =
        _digest_header(_parse_challenge(R"(Digest realm="r", nonce="n", qop="auth-int")"), "u", "p",
                       "GET", "/ISAPI/System/deviceInfo", "", 1);
    // The body's place is taken by the MD5 of zero bytes, the first digest in KnownDigests. The
    // hash is not left out, as the terminal computes the same text on its side.
    const std::string ha2 = _md5("GET:/ISAPI/System/deviceInfo:d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(param_of(value, "response"),
              _md5(_md5("u:r:p") + ":n:00000001:0000000000000001:auth-int:" + ha2));
}

TEST(Credentials, RefusedOnlyWhereTheyWouldReachAHeader) {
    // The Digest user name is written into a quoted header field; the password
    // is only hashed (Digest) or Base64-encoded (Basic), and a Basic user
    // name is encoded too, where only a colon would move the boundary.
    const Challenge digest = _parse_challenge(R"(Digest realm="r", nonce="n", qop=auth)");
    struct Case {
        // Passwords are std::string and not character pointers because one row holds a zero byte,
        // which would end a C string early.
        std::string user, pass;
        const char* digest_refusal;  // nullptr: accepted
        const char* basic_refusal;
    };
    const char* control = "Username มีอักขระควบคุม (เช่น การขึ้นบรรทัดใหม่) จึงส่งให้อุปกรณ์ไม่ได้";
    const char* colon = "Username มีเครื่องหมาย : จึงเข้าสู่ระบบแบบ Basic ไม่ได้";
    // The check must look at characters, not bytes. U+0085 is the byte pair C2 85 and is refused,
    // while Thai text passes although its encoding has bytes in the same range: the first letter
    // of the Thai user name is E0 B8 9C. In the first row Basic reports the colon and not the line
    // break, since the encoding hides the line break but a colon would shift where the name ends.
    const std::vector<Case> cases = {
        {"admin\r\nX-Injected: 1", "p", control, colon},
        {"ad\tmin", "p", control, nullptr},
        {"admin\x7f", "p", control, nullptr},
        {"admin\xc2\x85", "p", control, nullptr},  // U+0085 NEL
        {"admin", "pass\tword", nullptr, nullptr},
        {"admin", "pass\r\nword", nullptr, nullptr},
        {"admin", std::string("p\0w", 3), nullptr, nullptr},
        {"admin", "p\xc2\x85", nullptr, nullptr},
        {"ad:min", "p", nullptr, colon},
        {"admin", "p:w", nullptr, nullptr},
        {"ผู้ดูแล", "รหัส ผ่าน", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.pass);
        DigestSession session(c.user, c.pass);
        if (c.basic_refusal) {
            try {
                session._basic_header();
                // Reached when nothing was thrown; without it a credential accepted by mistake
                // would pass in silence.
                ADD_FAILURE() << "Basic accepted";
            } catch (const HttpError& error) {
                EXPECT_EQ(std::string(error.what()), c.basic_refusal);
            }
        } else {
            EXPECT_EQ(session._basic_header(), "Basic " + base64_encode(c.user + ":" + c.pass));
        }
        // Setting the challenge by hand lets _auth_header sign at once, with no terminal to ask.
        session._challenge = digest;
        // Starting at 4 makes both outcomes visible: a signed header moves the count to 5, a
        // refused one must leave it at 4.
        session._nonce_count = 4;
        if (c.digest_refusal) {
            EXPECT_THROW(_digest_header(digest, c.user, c.pass, "GET", "/", "", 1), HttpError);
            try {
                session._auth_header("GET", "http://127.0.0.1/", "");
                ADD_FAILURE() << "Digest accepted";
            } catch (const HttpError& error) {
                EXPECT_FALSE(error.status.has_value());
                EXPECT_TRUE(error.body.empty());
                EXPECT_EQ(std::string(error.what()), c.digest_refusal);
            }
            EXPECT_EQ(session._nonce_count, 4);  // a refused credential leaves the count alone
        } else {
            const auto value = session._auth_header("GET", "http://127.0.0.1/", "");
            // Fatal because value is dereferenced in the next lines.
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(param_of(*value, "username"), c.user);
            EXPECT_EQ(value->find_first_of("\r\n"), std::string::npos);
            EXPECT_EQ(session._nonce_count, 5);
        }
    }
}

TEST(Session, BasicValue) {
    EXPECT_EQ(DigestSession("Aladdin", "open sesame")._basic_header(),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // An empty password still leaves the colon, so two bytes are encoded. The Thai name below goes
    // in as UTF-8: six characters of three bytes and ":x" make 20 bytes, which end in a single
    // padding sign.
    EXPECT_EQ(DigestSession("a", "")._basic_header(), "Basic YTo=");
    EXPECT_EQ(DigestSession("ab", "c")._basic_header(), "Basic YWI6Yw==");
    EXPECT_EQ(DigestSession("ผู้ใช้", "x")._basic_header(), "Basic 4Lic4Li54LmJ4LmD4LiK4LmJOng=");
}

// Goes through the three states of one session: no challenge stored, a Basic one and a Digest one.
// The count belongs to Digest, so the first two leave it at 0.
TEST(Session, AuthorizationFollowsStoredChallenge) {
    FixedCnonce fixed("1111222233334444");
    DigestSession session("admin", "secret", 5);
    // With no challenge stored there is nothing to answer, and the session learns the scheme by
    // sending its first request without credentials.
    EXPECT_EQ(session._auth_header("GET", "http://10.0.0.5/ISAPI/System/deviceInfo", ""),
              std::nullopt);
    EXPECT_EQ(session._nonce_count, 0);

    session._challenge = _parse_challenge("Basic realm=\"x\"");
    EXPECT_EQ(session._auth_header("GET", "http://10.0.0.5/", ""), "Basic YWRtaW46c2VjcmV0");
    EXPECT_EQ(session._nonce_count, 0);

    session._challenge = _parse_challenge(R"(Digest realm="r", nonce="n", qop="auth")");
    struct UriCase {
        const char* url;
        const char* uri;
    };
    // The signed URI is the path with its query and nothing else. User, host and port are dropped,
    // and so is a fragment, even one that contains a question mark. An empty path becomes "/", so
    // "?a=b" is signed as "/?a=b", and a question mark with nothing after it disappears. Dot
    // segments stay as written.
    const std::vector<UriCase> uris = {
        {"http://10.0.0.5:8080", "/"},
        {"https://10.0.0.5/ISAPI/AccessControl/AcsEvent?format=json",
         "/ISAPI/AccessControl/AcsEvent?format=json"},
        {"http://10.0.0.5/path?#fragment", "/path"},
        {"http://10.0.0.5/path#frag?not-query", "/path"},
        {"http://10.0.0.5?a=b", "/?a=b"},
        {"http://user@10.0.0.5:80/a/../b?x=1&y=2#z", "/a/../b?x=1&y=2"},
    };
    // Starts at 0 because the unsigned and the Basic call above must not have used up a number.
    std::int64_t count = 0;
    for (const auto& tc : uris) {
        SCOPED_TRACE(tc.url);
        const auto value = session._auth_header("POST", tc.url, "{}");
        ASSERT_TRUE(value.has_value());
        ++count;
        EXPECT_EQ(session._nonce_count, count);
        // Eight hexadecimal digits and the closing zero.
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08llx", static_cast<unsigned long long>(count));
        EXPECT_EQ(param_of(*value, "nc"), nc);
        EXPECT_EQ(param_of(*value, "uri"), tc.uri);
        // The fixed client nonce makes this comparison possible: with a random one, two headers
        // built from the same input would differ.
        EXPECT_EQ(*value, _digest_header(*session._challenge, "admin", "secret", "POST", tc.uri,
                                         "{}", count));
    }
}

// Servers may write header names in any case, so the lookup ignores it. It still compares the full
// name: "Authenticate" does not find www-authenticate, and a name that is not there gives a null
// pointer.
TEST(Session, HeaderLookupIgnoresLetterCase) {
    HttpResponse response;
    response.headers = {{"Content-Type", "text/xml"}, {"www-authenticate", "Digest realm=\"a\""}};
    for (const char* name : {"WWW-Authenticate", "www-authenticate", "Www-authenticate"}) {
        const std::string* value = response.header(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_EQ(*value, "Digest realm=\"a\"");
    }
    EXPECT_EQ(response.header("Authenticate"), nullptr);
}

TEST(Session, BodyTextReplacesUndecodableBytes) {
    // Bytes that begin a valid sequence but break off become one replacement together, so E0 B8
    // gives one. Bytes that cannot begin one are replaced singly: ED A0 80 gives three, and F4 90
    // 80 80, which lies beyond U+10FFFF, gives four. The literal before the letter b is split
    // because b would otherwise be read as another digit of the hexadecimal escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<ok>ไทย</ok>", "<ok>ไทย</ok>"},
        {"\xff", "\uFFFD"},
        {"a\xe0\xb8"
         "b",
         "a\uFFFDb"},                            // a cut-off sequence is one replacement
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
        {"\xf0\x9f\x98", "\uFFFD"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},  // over-long form
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_body(bytes), text) << bytes;
}

TEST(Session, ErrorCarriesStatusAndBody) {
    const HttpError plain("ข้อความ");
    EXPECT_STREQ(plain.what(), "ข้อความ");
    EXPECT_FALSE(plain.status.has_value());
    EXPECT_TRUE(plain.body.empty());
    const HttpError full("x", 500, "oops");
    // Comparing the optional with a number covers its presence too, as an empty optional equals no
    // number.
    EXPECT_EQ(full.status, 500);
    EXPECT_EQ(full.body, "oops");
}

// --- against the simulated terminal ---------------------------------------------

using testing::SimTerminal;

const std::string DEVICE_INFO = "/ISAPI/System/deviceInfo";
// The query belongs to the signed URI, so this path also tests that the header and the request
// line agree on it.
const std::string SEARCH_JSON = "/ISAPI/AccessControl/AcsEvent?format=json";
// The adjacent literals join into one JSON text. RequestHeadersAndSignedQuery expects the terminal
// to receive exactly these bytes.
const std::string SEARCH_CONDITION =
    R"({"AcsEventCond":{"searchID":"t-1","searchResultPosition":0,"maxResults":5,"major":5,"minor":0,)"
    R"("startTime":"2026-01-01T00:00:00+07:00","endTime":"2026-01-01T23:59:59+07:00"}})";

// Returns a copy, since a reference into the object that stats() hands over could outlive it. The
// copy is a snapshot: requests sent later do not appear in it.
Json requests_of(const SimTerminal& sim) {
    return sim.stats().at("requests");
}

// Gives an empty text for a request that came without credentials, which the tests use to
// recognise the unsigned first try.
std::string auth_of(const Json& request) {
    return request.at("authorization").get<std::string>();
}

// The failure a call raised; a test fails when there is none.
template <class Call>
HttpError failure_of(Call&& call) {
    try {
        call();
    } catch (const HttpError& error) {
        // The copy is a plain HttpError whatever type was thrown, so callers tell failures apart
        // by kind, status and body.
        return error;
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, and the fatal macros
    // cannot be used in a function that returns a value. The empty error lets the caller go on to
    // its own checks.
    ADD_FAILURE() << "no HttpError";
    return HttpError("");
}

// A failure of the connection: Thai advice, then the network library's own
// words in parentheses at the end, and no answer.
bool is_connection_failure(const HttpError& error) {
    // Builds the advice again from the error's own kind, so it holds for any kind of failure. The
    // blank and the two parentheses take three characters; a length greater than the advice plus
    // three therefore means that some text stands between them.
    const std::string text = error.what();
    const std::string advice = explain_failure(error.kind, "");
    return text.rfind(advice + " (", 0) == 0 && text.back() == ')' &&
           text.size() > advice.size() + 3 && !error.status.has_value() && error.body.empty();
}

TEST(SessionAgainstTerminal, OpenTerminalIsNeverSentCredentials) {
    SimTerminal sim({"--auth", "none"});
    DigestSession session("admin", "demo12345", 5);
    const std::string answer = session.get(sim.base_url() + DEVICE_INFO);
    EXPECT_NE(answer.find("DeviceInfo"), std::string::npos);
    session.get(sim.base_url() + DEVICE_INFO);
    const Json requests = requests_of(sim);
    // Two calls, two requests: an open terminal sends no challenge, so no request is repeated and
    // the session has nothing to store.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(auth_of(request), "");
    EXPECT_FALSE(session._challenge.has_value());
}

TEST(SessionAgainstTerminal, NonceCountRunsOverOneChallenge) {
    SimTerminal sim;
    DigestSession session("admin", "demo12345", 5);
    const int n = 4;
    for (int i = 0; i < n; ++i)
        EXPECT_NE(session.get(sim.base_url() + DEVICE_INFO).find("DeviceInfo"), std::string::npos);

    const Json requests = requests_of(sim);
    // Four calls make five requests, because the first call is sent twice: unsigned with the
    // answer 401, then signed. The later calls reuse the stored challenge and are signed at the
    // first try. The check is fatal since the list is indexed below.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(auth_of(requests[0]), "");
    EXPECT_EQ(requests[0].at("status"), 401);
    std::set<std::string> cnonces;
    for (int i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        const std::string auth = auth_of(requests[i]);
        EXPECT_EQ(requests[i].at("status"), 200);
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", i);
        // The count goes up by one for each request signed with the same nonce, and a repeated
        // number could be taken for a replay.
        EXPECT_EQ(param_of(auth, "nc"), nc);
        EXPECT_EQ(param_of(auth, "uri"), DEVICE_INFO);
        EXPECT_EQ(param_of(auth, "algorithm"), "MD5");
        cnonces.insert(param_of(auth, "cnonce"));
    }
    // The client nonce is made anew for every request, even though the server's nonce stays the
    // same.
    EXPECT_EQ(cnonces.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(session._nonce_count, n);
    EXPECT_EQ(sim.stats().at("connections"), 1);  // the challenge and every count on one
}

TEST(SessionAgainstTerminal, RequestHeadersAndSignedQuery) {
    SimTerminal sim;
    DigestSession session("admin", "demo12345", 5);
    // Fetches the challenge first, so that both posts below go out signed at the first try.
    session.get(sim.base_url() + DEVICE_INFO);
    const std::string answer = session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION);
    EXPECT_NE(answer.find("AcsEvent"), std::string::npos);
    // A body over libcurl's 1 KiB threshold for "Expect: 100-continue", and
    // XML that still goes out as application/json.
    const std::string xml =
        "<?xml version=\"1.0\"?><AcsEventCond>" + std::string(2000, ' ') + "</AcsEventCond>";
    // The terminal may reject XML on this path. The outcome does not matter as long as it is not a
    // 401, because the request is recorded for the checks below.
    try {
        session.post_json(sim.base_url() + "/ISAPI/AccessControl/AcsEvent", xml);
    } catch (const HttpError& error) {
        EXPECT_NE(error.status, 401);  // an answer to the content is fine here
    }

    const Json requests = requests_of(sim);
    // The unsigned and the signed GET, then the two posts at index 2 and 3.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        const Json& headers = request.at("headers");
        // The empty default turns a missing header into a failed comparison; at() would throw
        // instead.
        EXPECT_EQ(headers.value("User-Agent", ""), "Marendo/1.0");
        // libcurl adds this header to larger bodies by itself and then waits for the server's
        // go-ahead, so the session has to suppress it.
        EXPECT_FALSE(headers.contains("Expect"));
        if (request.at("method") == "GET") {
            EXPECT_FALSE(headers.contains("Content-Type"));
        } else {
            EXPECT_EQ(headers.value("Content-Type", ""), "application/json");
            EXPECT_EQ(headers.value("Content-Length", ""),
                      std::to_string(request.at("body").get<std::string>().size()));
        }
    }
    EXPECT_EQ(requests[2].at("target"), SEARCH_JSON);
    EXPECT_EQ(param_of(auth_of(requests[2]), "uri"), SEARCH_JSON);
    EXPECT_EQ(requests[2].at("body"), SEARCH_CONDITION);
    EXPECT_EQ(requests[3].at("body"), xml);
    EXPECT_NE(requests[3].at("status"), 401);
}

// The terminal checks the response against the URI in the header, so the signed text and the
// request line must be the same after any change made to the URL.
TEST(SessionAgainstTerminal, SignedUriIsTheRequestTarget) {
    SimTerminal sim;
    DigestSession session("admin", "demo12345", 5);
    session.get(sim.base_url() + DEVICE_INFO);
    struct TargetCase {
        std::string suffix;
        std::string target;
    };
    // libcurl shortens dot segments in a path by default, so the row with /../ fails if the header
    // keeps the path as written while the request line does not.
    const std::vector<TargetCase> cases = {
        {DEVICE_INFO + "?", DEVICE_INFO},
        {DEVICE_INFO + "#part", DEVICE_INFO},
        {DEVICE_INFO + "?a=1&b=2#x", DEVICE_INFO + "?a=1&b=2"},
        {"/ISAPI/../ISAPI/System/deviceInfo", "/ISAPI/../ISAPI/System/deviceInfo"},
        {"", "/"},
    };
    // Clears the two requests that fetched the challenge, so that requests[i] below belongs to
    // cases[i].
    sim.reset_stats();
    for (const auto& tc : cases) {
        try {
            session.get(sim.base_url() + tc.suffix);
        } catch (const HttpError& error) {
            // A 401 would mean that the signature did not fit the request line, which is the fault
            // looked for here.
            EXPECT_NE(error.status, 401) << tc.suffix;  // 404 for an unknown path is fine
        }
    }
    const Json requests = requests_of(sim);
    ASSERT_EQ(requests.size(), cases.size());  // signed at once, never re-challenged
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].suffix);
        EXPECT_EQ(requests[i].at("target"), cases[i].target);
        EXPECT_EQ(param_of(auth_of(requests[i]), "uri"), cases[i].target);
        EXPECT_NE(requests[i].at("status"), 401);
    }
}

TEST(SessionAgainstTerminal, ChallengeVariantsAuthenticate) {
    // The terminal's options with the parameters that the session must send back for them.
    // Authentication by the terminal itself is the real proof; the parameters show which variant
    // was used.
    struct Variant {
        std::vector<std::string> args;
        const char* qop;        // "<absent>" when none
        const char* algorithm;  // "<absent>" when none
        const char* opaque;
    };
    const std::vector<Variant> variants = {
        {{"--qop", "auth-int"}, "auth-int", "MD5", "<absent>"},
        {{"--qop", "auth,auth-int"}, "auth", "MD5", "<absent>"},
        {{"--qop", "none"}, "<absent>", "MD5", "<absent>"},
        {{"--algorithm", "MD5-sess"}, "auth", "MD5-SESS", "<absent>"},
        {{"--algorithm", "omit"}, "auth", "MD5", "<absent>"},
        {{"--opaque", "5ccc069c403ebaf9f0171e9517f40e41"},
         "auth",
         "MD5",
         "5ccc069c403ebaf9f0171e9517f40e41"},
    };
    for (const auto& variant : variants) {
        std::string name;
        for (const auto& arg : variant.args) name += arg + " ";
        SCOPED_TRACE(name);
        SimTerminal sim(variant.args);
        DigestSession session("admin", "demo12345", 5);
        // POSTs with a body so that auth-int has something to hash.
        EXPECT_NO_THROW(session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION));
        // The second post shows that the variant also works from the stored challenge: three
        // requests for two posts, of which the first alone is a 401.
        EXPECT_NO_THROW(session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION));
        const Json requests = requests_of(sim);
        ASSERT_EQ(requests.size(), 3u);
        for (int i = 1; i < 3; ++i) {
            EXPECT_EQ(requests[i].at("status"), 200);
            const std::string auth = auth_of(requests[i]);
            EXPECT_EQ(param_of(auth, "qop"), variant.qop);
            EXPECT_EQ(param_of(auth, "algorithm"), variant.algorithm);
            EXPECT_EQ(param_of(auth, "opaque"), variant.opaque);
        }
        EXPECT_EQ(sim.stats().at("connections"), 1);
    }
}

TEST(SessionAgainstTerminal, StaleNonceIsChallengedOnce) {
    // A nonce is good for two signed requests. The third call signs with count 3, gets a 401 with
    // a new nonce and is repeated with count 1. This makes five requests for three calls, and the
    // caller notices nothing.
    SimTerminal sim({"--nonce-uses", "2"});
    DigestSession session("admin", "demo12345", 5);
    for (int i = 0; i < 3; ++i) session.get(sim.base_url() + DEVICE_INFO);

    const Json requests = requests_of(sim);
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<int> statuses = {401, 200, 200, 401, 200};
    const std::vector<std::string> counts = {"<absent>", "00000001", "00000002", "00000003",
                                             "00000001"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].at("status"), statuses[i]);
        EXPECT_EQ(param_of(auth_of(requests[i]), "nc"), i == 0 ? "<absent>" : counts[i]);
    }
    // The count belongs to a nonce, so it restarts at 1 because the nonce is a new one; restarting
    // with the old nonce would repeat a number.
    EXPECT_NE(param_of(auth_of(requests[4]), "nonce"), param_of(auth_of(requests[3]), "nonce"));
    EXPECT_EQ(session._nonce_count, 1);
    EXPECT_EQ(sim.stats().at("connections"), 1);  // the stale answer did not end it
}

TEST(SessionAgainstTerminal, BasicChallengeSendsBasicAtOnce) {
    SimTerminal sim({"--auth", "basic"});
    DigestSession session("admin", "demo12345", 5);
    for (int i = 0; i < 3; ++i) session.get(sim.base_url() + DEVICE_INFO);
    const Json requests = requests_of(sim);
    // One unsigned try and three signed requests. Once the Basic challenge is stored, later calls
    // send the credentials without waiting for another 401.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(auth_of(requests[0]), "");
    for (int i = 1; i < 4; ++i) {
        // The encoded form of admin:demo12345. It is the same in all three requests because Basic
        // has neither a nonce nor a count.
        EXPECT_EQ(auth_of(requests[i]), "Basic YWRtaW46ZGVtbzEyMzQ1");
        EXPECT_EQ(requests[i].at("status"), 200);
    }
    EXPECT_EQ(session._nonce_count, 0);
}

TEST(SessionAgainstTerminal, FirstOfTwoChallengesIsUsed) {
    SimTerminal sim({"--fault", "two-challenges"});
    DigestSession session("admin", "demo12345", 5);
    session.get(sim.base_url() + DEVICE_INFO);
    const Json requests = requests_of(sim);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(auth_of(requests[1]).rfind("Digest ", 0), 0u) << auth_of(requests[1]);
    EXPECT_EQ(session._challenge->scheme, "digest");

    // One exchange on its own: the repeated name keeps its first value, in
    // the letter case the terminal wrote.
    const HttpResponse answer =
        session._send("GET", sim.base_url() + DEVICE_INFO, std::nullopt, std::nullopt);
    EXPECT_EQ(answer.status, 401);
    int challenges = 0;
    for (const auto& [name, value] : answer.headers) {
        if (name == "WWW-Authenticate") {
            ++challenges;
            EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
        }
        // The lookup ignores case but the stored list does not change it, so a name in lower case
        // here would mean that it had been rewritten.
        EXPECT_NE(name, "www-authenticate");
    }
    EXPECT_EQ(challenges, 1);
    ASSERT_NE(answer.header("content-type"), nullptr);
    EXPECT_NE(answer.body.find("Unauthorized"), std::string::npos);
}

TEST(SessionAgainstTerminal, WrongPasswordFailsAfterTwoExchanges) {
    SimTerminal sim;
    DigestSession session("admin", "wrong", 5);
    const HttpError error = failure_of([&] { session.get(sim.base_url() + DEVICE_INFO); });
    EXPECT_STREQ(error.what(), "Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้");
    EXPECT_EQ(error.status, 401);
    EXPECT_NE(error.body.find("Unauthorized"), std::string::npos);
    // The unsigned try and one signed one. A second 401 ends the call, since repeating the same
    // password cannot help and could go on without end.
    EXPECT_EQ(sim.exchanges(), 2);
}

TEST(SessionAgainstTerminal, MissingChallengeFailsAtOnce) {
    SimTerminal sim({"--fault", "401-no-challenge"});
    DigestSession session("admin", "demo12345", 5);
    const HttpError error = failure_of([&] { session.get(sim.base_url() + DEVICE_INFO); });
    EXPECT_STREQ(error.what(), "อุปกรณ์ปฏิเสธการเข้าสู่ระบบ (401) แต่ไม่ส่ง WWW-Authenticate");
    EXPECT_EQ(error.status, 401);
    EXPECT_EQ(error.body, "");
    // Without a challenge the scheme is unknown, so there is no signed attempt and the credentials
    // stay unsent.
    EXPECT_EQ(sim.exchanges(), 1);
    EXPECT_FALSE(session._challenge.has_value());
}

// The fault takes effect after the login: two requests are recorded, the usual 401 and then the
// signed one with the status under test.
TEST(SessionAgainstTerminal, StatusAnswers) {
    struct StatusCase {
        const char* fault;
        const char* message;  // empty: success
        const char* body_part;
    };
    const std::vector<StatusCase> cases = {
        {"status:403", "บัญชีนี้ไม่มีสิทธิ์เรียก ISAPI (403) — ตรวจสอบสิทธิ์ของบัญชีผู้ใช้ในเครื่อง", "lowPrivilege"},
        {"status:500", "อุปกรณ์ตอบกลับ HTTP 500", "deviceError"},
        // Every path asked for is one a terminal has: a 404 is something else.
        {"status:404",
         "อุปกรณ์ที่ตอบไม่ใช่เครื่องสแกนที่รองรับ ISAPI — ตรวจสอบ IP Address และ Port ว่าเป็นของเครื่องสแกน "
         "ไม่ใช่อุปกรณ์อื่น (HTTP 404)",
         "ResponseStatus"},
        {"status:302", "", "ResponseStatus"},
        {"status:304", "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.fault);
        SimTerminal sim({"--fault", tc.fault});
        DigestSession session("admin", "demo12345", 5);
        // "status:" has seven characters, so "status:403" leaves "403".
        const std::string status = std::string(tc.fault).substr(7);
        if (std::string(tc.message).empty()) {
            // Success with the answer's own body; the redirection is not followed.
            std::string answer;
            EXPECT_NO_THROW(answer = session.get(sim.base_url() + DEVICE_INFO));
            EXPECT_NE(answer.find(tc.body_part), std::string::npos);
        } else {
            const HttpError error = failure_of([&] { session.get(sim.base_url() + DEVICE_INFO); });
            EXPECT_STREQ(error.what(), tc.message);
            EXPECT_EQ(error.status, std::stoi(status));
            // The error keeps the terminal's own answer next to the message for the user, so the
            // details are not lost.
            EXPECT_NE(error.body.find(tc.body_part), std::string::npos) << error.body;
        }
        const Json requests = requests_of(sim);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].at("status"), std::stoi(status));
        EXPECT_EQ(requests[1].at("target"), DEVICE_INFO);
    }
}

TEST(SessionAgainstTerminal, BrokenAnswersAreConnectionFailures) {
    // An answer that stops before its end and one that is not HTTP at all must look the same to
    // the caller: advice and detail, but no status and no body, even if part of an answer had
    // arrived.
    for (const char* fault : {"close-mid-answer", "not-http"}) {
        SCOPED_TRACE(fault);
        SimTerminal sim({"--fault", fault});
        DigestSession session("admin", "demo12345", 5);
        const HttpError error = failure_of([&] { session.get(sim.base_url() + DEVICE_INFO); });
        EXPECT_TRUE(is_connection_failure(error)) << error.what();
    }
    {
        // The challenge and count survive a failed exchange; the next request
        // goes on from them without a new 401.
        SimTerminal sim({"--fault", "close-mid-answer"});
        DigestSession session("admin", "demo12345", 5);
        EXPECT_THROW(session.get(sim.base_url() + DEVICE_INFO), HttpError);
        ASSERT_TRUE(session._challenge.has_value());
        // The count moves when a header is signed, not when an answer arrives. The terminal may
        // have seen number 1 although its answer was lost, so the next request has to use 2.
        EXPECT_EQ(session._nonce_count, 1);
        EXPECT_THROW(session.get(sim.base_url() + DEVICE_INFO), HttpError);
        const Json requests = requests_of(sim);
        ASSERT_EQ(requests.size(), 3u);
        // The terminal notes the status it answered with, so this request counts as 200 on its
        // side although the client saw a broken answer.
        EXPECT_EQ(requests[2].at("status"), 200);
        EXPECT_EQ(param_of(auth_of(requests[2]), "nc"), "00000002");
    }
}

TEST(SessionAgainstTerminal, CredentialWithLineBreakIsNeverSent) {
    SimTerminal sim;
    DigestSession session("admin\r\nX-Injected: yes", "demo12345", 5);
    const HttpError error = failure_of([&] { session.get(sim.base_url() + DEVICE_INFO); });
    // No status, although a 401 had come before: the refusal arises while the session builds the
    // header for the second try, which is never sent.
    EXPECT_FALSE(error.status.has_value());
    EXPECT_NE(std::string(error.what()).find("Username มีอักขระควบคุม"), std::string::npos);
    const Json requests = requests_of(sim);
    ASSERT_EQ(requests.size(), 1u);  // the unauthenticated first try only
    EXPECT_EQ(auth_of(requests[0]), "");
    EXPECT_FALSE(requests[0].at("headers").contains("X-Injected"));
}

TEST(SessionAgainstTerminal, SessionsOnSeveralThreads) {
    SimTerminal sim;
    std::vector<std::thread> workers;
    std::atomic<int> successes{0};
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            // Each thread has a session of its own, while the terminal is shared.
            DigestSession session("admin", "demo12345", 10);
            for (int i = 0; i < 3; ++i) {
                try {
                    if (session.get(sim.base_url() + DEVICE_INFO).find("DeviceInfo") !=
                        std::string::npos)
                        ++successes;
                } catch (const HttpError&) {}
            }
        });
    }
    // Join before reading the totals: the threads use sim and successes by reference.
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(successes.load(), 9);
    // Three sessions with three calls each, plus the unsigned first try of each session: 3 * (3 +
    // 1) = 12.
    EXPECT_EQ(sim.exchanges(), 12);  // one 401 per session
}

TEST(SessionAgainstTerminal, TimeOutBoundsEachWaitNotTheRequest) {
    {
        SimTerminal sim({"--fault", "delay-ms:3000"});
        DigestSession session("admin", "demo12345", 1);
        const auto start = std::chrono::steady_clock::now();
        const HttpError error = failure_of([&] { session.get(sim.base_url() + DEVICE_INFO); });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(is_connection_failure(error)) << error.what();
        // The lower limit leaves some slack for the timer around 1 s. The upper one lies below the
        // 3 s delay, which proves that the call gave up and did not wait for the answer.
        EXPECT_GE(seconds, 0.9);
        EXPECT_LT(seconds, 2.5);
    }
    {
        // Two exchanges of 0.6 s each pass a 1 s time-out.
        SimTerminal sim({"--fault", "delay-ms:600"});
        DigestSession session("admin", "demo12345", 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(session.get(sim.base_url() + DEVICE_INFO));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Together the two waits exceed the time-out of 1 s and the call still succeeds, so the
        // limit starts afresh for each exchange.
        EXPECT_GE(seconds, 1.2);
        EXPECT_EQ(sim.exchanges(), 2);
    }
}

TEST(SessionAgainstTerminal, WholeExchangeHasADeadline) {
    // One byte of the search answer every 300 ms never lets a 1 s wait run
    // out; the deadline of the whole exchange ends it. (Its default is four times the time-out,
    // at least 60 s; the test sets 2 s.)
    SimTerminal sim({"--fault", "drip-ms:300"});
    DigestSession session("admin", "demo12345", 1);
    session.exchange_deadline = 2;
    const auto start = std::chrono::steady_clock::now();
    const HttpError error =
        failure_of([&] { session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION); });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(is_connection_failure(error)) << error.what();
    EXPECT_NE(std::string(error.what()).find("Timeout"), std::string::npos) << error.what();
    // Nearly two seconds at least: had the 1 s wait ended the call, it would have returned sooner.
    // The upper limit allows for a slow machine.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 4.5);
}

TEST(SessionAgainstTerminal, AnswerSizeIsBounded) {
    {
        // Under the limit, a body of several blocks arrives whole and in order.
        SimTerminal sim({"--fault", "oversize-mb:3"});
        DigestSession session("admin", "demo12345", 5);
        const std::string answer =
            session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION);
        // The exact size shows that no block was lost or doubled, and the parse below that the
        // text is still well formed.
        EXPECT_EQ(answer.size(), std::size_t{3} * 1024 * 1024);
        EXPECT_TRUE(Json::accept(answer));
    }
    for (const char* fault : {"oversize-mb:65", "endless-body"}) {
        // Over it, with the length announced or not: a failure of the answer,
        // not of the connection (nothing is asked again).
        SCOPED_TRACE(fault);
        SimTerminal sim({"--fault", fault});
        DigestSession session("admin", "demo12345", 5);
        try {
            session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION);
            ADD_FAILURE() << "read whole";
        } catch (const ConnectionError& error) {
            ADD_FAILURE() << error.what();
        } catch (const HttpError& error) {
            // The limit is 64 MB, so 65 is the next whole number above it. The endless body shows
            // that bytes are counted as they arrive and not just read from the announced length.
            EXPECT_STREQ(error.what(), "คำตอบจากอุปกรณ์ใหญ่เกิน 64 MB");
            EXPECT_FALSE(error.status.has_value());
        }
    }
}

TEST(SessionAgainstTerminal, PasswordWithControlCharactersLogsIn) {
    // Allowed in a password because Digest hashes it and Basic encodes it, so the raw characters
    // never stand in a header. The escape \x01 ends before the w, which is not a hexadecimal
    // digit.
    const std::string password = "pa\tss\x01word";
    for (const char* scheme : {"digest", "basic"}) {
        SCOPED_TRACE(scheme);
        SimTerminal sim({"--auth", scheme, "--password", password});
        DigestSession session("admin", password, 5);
        EXPECT_NE(session.get(sim.base_url() + DEVICE_INFO).find("DeviceInfo"), std::string::npos);
    }
}

TEST(SessionAgainstTerminal, RefusedAndUnresolvable) {
    // A port that had a terminal a moment ago and has no listener now.
    const int port = [] {
        const SimTerminal gone;
        return gone.port();
    }();

    DigestSession session("admin", "demo12345", 2);
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + std::to_string(port) + DEVICE_INFO,
        "http://marendo-terminal.invalid:80" + DEVICE_INFO,  // reserved name: never resolves
        "http://bad host:80" + DEVICE_INFO,                  // the client refuses the URL
    };
    // Each says what to check: the address and port, the name, or in general.
    const FailureKind kinds[] = {FailureKind::refused, FailureKind::name_not_found,
                                 FailureKind::other};
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        const HttpError error = failure_of([&] { session.get(urls[i]); });
        EXPECT_TRUE(is_connection_failure(error)) << error.what();
        EXPECT_EQ(error.kind, kinds[i]) << error.what();
    }
    // None of the three attempts reached a terminal, so there was no challenge to store.
    EXPECT_FALSE(session._challenge.has_value());
}

TEST(SessionAgainstTerminal, HttpsChecksTheCertificateOnlyWhenAsked) {
    testing::TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    SimTerminal sim({"--tls-cert", cert.string(), "--tls-key", key.string()});
    ASSERT_EQ(sim.base_url().rfind("https://", 0), 0u);

    DigestSession checked("admin", "demo12345", 5, true);
    const HttpError error = failure_of([&] { checked.get(sim.base_url() + DEVICE_INFO); });
    EXPECT_TRUE(is_connection_failure(error)) << error.what();
    // The handshake fails before any HTTP is sent, so not even the unsigned request reaches the
    // terminal.
    EXPECT_EQ(sim.exchanges(), 0);

    // The same terminal and certificate with the checks turned off: now the usual two exchanges
    // take place.
    DigestSession unchecked("admin", "demo12345", 5, false);
    EXPECT_NE(unchecked.get(sim.base_url() + DEVICE_INFO).find("DeviceInfo"), std::string::npos);
    EXPECT_EQ(sim.exchanges(), 2);
}

// One connection for all of a session's requests while the terminal keeps it;
// a terminal that closes after every answer or after some gets a new one each
// time, and the Digest counts run on regardless.
TEST(SessionConnection, KeptWhileTheTerminalKeepsItOpenedAgainWhenClosed) {
    struct Case {
        std::vector<std::string> options;
        int connections;  // for a challenge and five signed requests
    };
    // Five posts and the challenge make six exchanges. Closing after each gives six connections;
    // closing after four gives one connection with four exchanges and a second with the other two.
    const Case cases[] = {
        {{}, 1},
        {{"--close-every-answer"}, 6},
        {{"--close-after", "4"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? std::string("kept") : c.options[0]);
        SimTerminal sim(c.options);
        DigestSession session("admin", "demo12345", 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(
                session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION).find("AcsEvent"),
                std::string::npos);
        const Json stats = sim.stats();
        EXPECT_EQ(stats.at("exchanges"), 6);  // nothing asked twice
        EXPECT_EQ(stats.at("connections"), c.connections);
        const Json& requests = stats.at("requests");
        // The numbers run from 1 to 5 in all three cases, so a new connection neither restarts the
        // count nor asks for a new challenge.
        for (int i = 1; i <= 5; ++i) {
            char nc[9];
            std::snprintf(nc, sizeof nc, "%08x", i);
            EXPECT_EQ(param_of(auth_of(requests[i]), "nc"), nc);
            EXPECT_EQ(requests[i].at("status"), 200);
        }
    }
}

TEST(SessionConnection, AConnectionTheTerminalClosedWhileIdleIsOpenedAgain) {
    SimTerminal sim({"--idle-close", "1"});
    DigestSession session("admin", "demo12345", 5);
    session.get(sim.base_url() + DEVICE_INFO);
    // Without this wait the second call could still find the connection open, and the test would
    // pass without having tried a closed one.
    ASSERT_TRUE(sim.wait_for("closed", 1));  // the terminal closed the idle connection
    EXPECT_NE(session.get(sim.base_url() + DEVICE_INFO).find("DeviceInfo"), std::string::npos);
    const Json stats = sim.stats();
    // The call on the closed connection was recorded once: opening a new one leads neither to a
    // second request nor to a new challenge.
    EXPECT_EQ(stats.at("exchanges"), 3);  // the challenge, then one request each
    EXPECT_EQ(stats.at("connections"), 2);
}

// Stop reaches an exchange whose answer is still coming: it is abandoned at
// once rather than read to its end (here minutes away), and the session
// works again afterwards on a new connection.
TEST(SessionConnection, StopAbandonsTheExchangeInProgress) {
    SimTerminal sim({"--fault", "drip-ms:200"});
    DigestSession session("admin", "demo12345", 5);
    // Takes two exchanges, the challenge and the signed request, so the search below is the third.
    // The stop signal waits for exactly that number.
    session.get(sim.base_url() + DEVICE_INFO);
    std::atomic<bool> stop{false};
    session.should_stop = [&stop] { return stop.load(); };
    // Stopped once the terminal has counted the search and is dripping its answer.
    std::thread stopper([&stop, &sim] {
        sim.wait_for("exchanges", 3);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // Not the fatal form: leaving the test here would destroy a thread that has not been joined,
    // and that ends the process.
    EXPECT_THROW(session.post_json(sim.base_url() + SEARCH_JSON, SEARCH_CONDITION),
                 ExchangeStopped);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopper.join();
    EXPECT_LT(seconds, 3.0);  // the answer would take minutes at a byte every 200 ms

    // Not stopped any more: the next request gets its answer.
    stop = false;
    EXPECT_NE(session.get(sim.base_url() + DEVICE_INFO).find("DeviceInfo"), std::string::npos);
    // The abandoned connection still has the rest of the old answer coming, so it cannot carry
    // another request and a second one is opened.
    EXPECT_EQ(sim.stats().at("connections"), 2);
}

// With a trust store kept for every connection of a session, each new
// connection is still checked: a certificate the store trusts is taken, one
// it does not trust and one for another host are refused, whichever came
// first; and the bundle is read once for all of them.
TEST(SessionConnection, HttpsChecksEveryConnectionAndReadsTheBundleOnce) {
    testing::TempDir dir;
    // The bundle below will hold the first two. That leaves one fault to each refusal: elsewhere
    // is trusted but has the wrong name, and stranger has the right name but is not trusted.
    const auto door = testing::make_certificate(dir.path(), "door", "IP:127.0.0.1");
    const auto elsewhere =
        testing::make_certificate(dir.path(), "elsewhere", "DNS:elsewhere.example");
    const auto stranger = testing::make_certificate(dir.path(), "stranger", "IP:127.0.0.1");
    // The bundle trusts the first two only.
    const auto bundle = dir.path() / "bundle.pem";
    {
        // The inner block closes the stream, so the bundle is fully written before a session reads
        // it. PEM certificates can simply be put one after the other.
        std::ofstream out(bundle, std::ios::binary);
        for (const auto& file : {door.cert, elsewhere.cert}) out << std::ifstream(file).rdbuf();
    }
    auto tls_sim = [](const testing::TestCertificate& certificate,
                      std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--tls-cert", certificate.cert.string(), "--tls-key",
                                      certificate.key.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Closing after every answer forces a new handshake for each request, so the certificate is
    // checked again each time instead of once.
    SimTerminal trusted(tls_sim(door, {"--close-every-answer"}));
    SimTerminal wrong_host(tls_sim(elsewhere));
    SimTerminal untrusted(tls_sim(stranger));
    // Starts counting after the bundle was written, so that writing it is not included.
    testing::OpenCounter opens(bundle);
    ASSERT_TRUE(opens.watching());

    DigestSession session("admin", "demo12345", 5, true);
    // Set before the first request, as the bundle is then read once and kept for the connections
    // that follow.
    session._ssl_context.ca_file = bundle.string();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(session.get(trusted.base_url() + DEVICE_INFO).find("DeviceInfo"),
                  std::string::npos);
    EXPECT_EQ(trusted.stats().at("connections"), 4);  // the challenge and three answers
    for (const SimTerminal* refusing : {&wrong_host, &untrusted}) {
        SCOPED_TRACE(refusing == &wrong_host ? "another host's certificate" : "untrusted");
        const HttpError error =
            failure_of([&] { session.get(refusing->base_url() + DEVICE_INFO); });
        EXPECT_TRUE(is_connection_failure(error)) << error.what();
        // The session already holds a challenge and would sign its first request to this terminal,
        // so the refusal has to come before any request is sent.
        EXPECT_EQ(refusing->exchanges(), 0);
    }
    // The refusals must leave the kept trust store usable: the trusted terminal is still accepted
    // afterwards.
    EXPECT_NE(session.get(trusted.base_url() + DEVICE_INFO).find("DeviceInfo"), std::string::npos);
    // One reading served the connections to all three terminals, the refused ones included.
    EXPECT_EQ(opens.take(), 1);

    // The refusal of the other host is the name alone: without the host
    // check the same certificate is taken, and without the chain check the
    // stranger's.
    DigestSession no_host_check("admin", "demo12345", 5, true);
    no_host_check._ssl_context.ca_file = bundle.string();
    // Turns off the name check alone; the certificate must still lead back to the bundle.
    no_host_check._ssl_context.verify_host = false;
    EXPECT_NE(no_host_check.get(wrong_host.base_url() + DEVICE_INFO).find("DeviceInfo"),
              std::string::npos);
    DigestSession no_checks("admin", "demo12345", 5, false);
    EXPECT_NE(no_checks.get(untrusted.base_url() + DEVICE_INFO).find("DeviceInfo"),
              std::string::npos);
}

}  // namespace
}  // namespace marendo
