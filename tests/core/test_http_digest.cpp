#include "marendo/http_digest.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace marendo {
namespace {

// Fixes the client nonce for the test's life.
class FixedCnonce {
public:
    explicit FixedCnonce(std::string value) {
        _set_cnonce_source([value] { return value; });
    }
    ~FixedCnonce() { _set_cnonce_source({}); }
};

std::string param_of(const std::string& header, const std::string& name) {
    const Challenge parsed = _parse_challenge(header);
    const auto found = parsed.params.find(name);
    return found == parsed.params.end() ? std::string("<absent>") : found->second;
}

TEST(Md5, KnownDigests) {
    EXPECT_EQ(_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(_md5("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(_md5("สวัสดี"), "93e2ea9d56d97ea1ef50beb5c0939014");
}

TEST(ParseChallenge, ExampleWithCommaInsideQuotes) {
    const Challenge c = _parse_challenge(R"(Digest qop="auth,auth-int", realm="door", nonce=abc, stale=FALSE)");
    EXPECT_EQ(c.scheme, "digest");
    const std::map<std::string, std::string> expected{
        {"qop", "auth,auth-int"}, {"realm", "door"}, {"nonce", "abc"}, {"stale", "FALSE"}};
    EXPECT_EQ(c.params, expected);
}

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
    EXPECT_EQ(c.params.size(), 4u);
}

struct ParseCase {
    const char* header;
    const char* scheme;
    std::map<std::string, std::string> params;
};

TEST(ParseChallenge, Table) {
    const std::vector<ParseCase> cases = {
        {"Basic", "basic", {}},
        {"  BASIC realm=\"Door, main\"  ", "basic", {{"realm", "Door, main"}}},
        // Only a blank separates the scheme; a tab leaves it all scheme.
        {"Digest\trealm=x", "digest\trealm=x", {}},
        {"Digest REALM=\"a\", Realm=\"b\"", "digest", {{"realm", "b"}}},
        {"Digest realm = \"spaced\" , nonce =  n1", "digest", {{"realm", "spaced"}, {"nonce", "n1"}}},
        {"Digest realm=\"\", nonce=\"x\"", "digest", {{"realm", ""}, {"nonce", "x"}}},
        // A quote without a partner starts a bare value that keeps it.
        {"Digest nonce=\"abc, realm=r", "digest", {{"nonce", "\"abc"}, {"realm", "r"}}},
        // A backslash escapes nothing.
        {R"(Digest realm="a\", nonce="b")", "digest", {{"realm", "a\\"}, {"nonce", "b"}}},
        // Stray words, commas and a name with no value are skipped.
        {"Digest junk, , realm=r, lonely, a=, b=2 extra", "digest", {{"realm", "r"}, {"b", "2"}}},
        {"Digest opaque=\"with \"\"quotes\", nonce=n", "digest", {{"opaque", "with "}, {"nonce", "n"}}},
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

Challenge rfc_challenge() {
    return _parse_challenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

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

TEST(DigestHeader, RandomClientNonceIsFreshEveryTime) {
    const Challenge c = _parse_challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    std::set<std::string> seen;
    const std::regex hex16("[0-9a-f]{16}");
    for (int i = 0; i < 20; ++i) {
        const std::string cnonce = param_of(_digest_header(c, "u", "p", "GET", "/", "", 1), "cnonce");
        EXPECT_TRUE(std::regex_match(cnonce, hex16)) << cnonce;
        seen.insert(cnonce);
    }
    EXPECT_EQ(seen.size(), 20u);
}

struct DigestCase {
    const char* name;
    const char* challenge;
    const char* expected_qop;        // "" = no qop, nc or cnonce
    const char* expected_algorithm;  // "<absent>" = no algorithm parameter
    bool session_key;                // MD5-sess
};

TEST(DigestHeader, QopAlgorithmAndResponse) {
    const std::vector<DigestCase> cases = {
        {"auth, no algorithm", R"(Digest realm="r", nonce="n1", qop="auth")", "auth", "MD5", false},
        {"auth-int only", R"(Digest realm="r", nonce="n1", qop="auth-int")", "auth-int", "MD5", false},
        {"both offered", R"(Digest realm="r", nonce="n1", qop=" auth-int , auth ")", "auth", "MD5", false},
        {"unknown option only", R"(Digest realm="r", nonce="n1", qop="token")", "auth", "MD5", false},
        {"empty pieces", R"(Digest realm="r", nonce="n1", qop=", ,")", "", "MD5", false},
        {"no qop", R"(Digest realm="r", nonce="n1")", "", "MD5", false},
        {"empty algorithm", R"(Digest realm="r", nonce="n1", qop=auth, algorithm="")", "auth", "<absent>", false},
        {"lower-case md5", R"(Digest realm="r", nonce="n1", qop=auth, algorithm=md5)", "auth", "MD5", false},
        {"SHA-256 echoed, MD5 used", R"(Digest realm="r", nonce="n1", qop=auth, algorithm=SHA-256)", "auth",
         "SHA-256", false},
        {"MD5-sess", R"(Digest realm="r", nonce="n1", qop=auth, algorithm=MD5-sess)", "auth", "MD5-SESS", true},
        {"MD5-sess without qop", R"(Digest realm="r", nonce="n1", algorithm=MD5-sess)", "", "MD5-SESS", true},
    };
    FixedCnonce fixed("00112233445566ff");
    const std::string body = "<xml>body</xml>";
    const std::string uri = "/ISAPI/AccessControl/AcsEvent?format=json";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string value = _digest_header(_parse_challenge(tc.challenge), "admin", "pa:ss", "POST", uri,
                                                 body, 26);
        const std::string qop = tc.expected_qop;
        EXPECT_EQ(param_of(value, "qop"), qop.empty() ? "<absent>" : qop);
        EXPECT_EQ(param_of(value, "nc"), qop.empty() ? "<absent>" : "0000001a");
        EXPECT_EQ(param_of(value, "cnonce"), qop.empty() ? "<absent>" : "00112233445566ff");
        EXPECT_EQ(param_of(value, "algorithm"), tc.expected_algorithm);
        EXPECT_EQ(param_of(value, "uri"), uri);
        EXPECT_EQ(param_of(value, "opaque"), "<absent>");

        std::string ha1 = _md5("admin:r:pa:ss");
        if (tc.session_key) ha1 = _md5(ha1 + ":n1:" + (qop.empty() ? "" : "00112233445566ff"));
        const std::string ha2 =
            qop == "auth-int" ? _md5("POST:" + uri + ":" + _md5(body)) : _md5("POST:" + uri);
        const std::string expected = qop.empty()
                                         ? _md5(ha1 + ":n1:" + ha2)
                                         : _md5(ha1 + ":n1:0000001a:00112233445566ff:" + qop + ":" + ha2);
        EXPECT_EQ(param_of(value, "response"), expected);
    }
}

TEST(DigestHeader, ParameterOrderAndEmptyValues) {
    FixedCnonce fixed("abcdefabcdefabcd");
    // No realm at all still writes realm=""; an empty opaque is left out.
    const std::string value = _digest_header(_parse_challenge(R"(Digest nonce=n, opaque="", qop=auth)"), "u",
                                             "p", "GET", "/", "", 1);
    const std::regex shape(
        R"re(Digest username="u", realm="", nonce="n", uri="/", qop=auth, nc=00000001, cnonce="abcdefabcdefabcd", response="[0-9a-f]{32}", algorithm=MD5)re");
    EXPECT_TRUE(std::regex_match(value, shape)) << value;

    const std::string no_qop = _digest_header(
        _parse_challenge(R"(Digest realm="r", nonce="n", opaque="op", algorithm=MD5)"), "u", "p", "GET", "/x", "",
        1);
    const std::regex no_qop_shape(
        R"re(Digest username="u", realm="r", nonce="n", uri="/x", response="[0-9a-f]{32}", algorithm=MD5, opaque="op")re");
    EXPECT_TRUE(std::regex_match(no_qop, no_qop_shape)) << no_qop;
}

TEST(DigestHeader, AuthIntWithoutBodyHashesNoBytes) {
    FixedCnonce fixed("0000000000000001");
    const std::string value =
        _digest_header(_parse_challenge(R"(Digest realm="r", nonce="n", qop="auth-int")"), "u", "p", "GET",
                       "/ISAPI/System/deviceInfo", "", 1);
    const std::string ha2 = _md5("GET:/ISAPI/System/deviceInfo:d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(param_of(value, "response"),
              _md5(_md5("u:r:p") + ":n:00000001:0000000000000001:auth-int:" + ha2));
}

TEST(Credentials, ControlCharactersNeverReachAHeader) {
    const Challenge digest = _parse_challenge(R"(Digest realm="r", nonce="n", qop=auth)");
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"admin\r\nX-Injected: 1", "p"}, {"admin", "pass\nword"}, {"ad\tmin", "p"},
        {"admin", std::string("p\0w", 3)}, {"admin\x7f", "p"}, {"admin", "p\xc2\x85"},  // U+0085 NEL
    };
    for (const auto& [user, pass] : bad) {
        SCOPED_TRACE(user + "/" + pass);
        EXPECT_THROW(_digest_header(digest, user, pass, "GET", "/", "", 1), HttpError);

        DigestSession session(user, pass);
        EXPECT_THROW(session._basic_header(), HttpError);
        session._challenge = digest;
        session._nonce_count = 4;
        try {
            session._auth_header("GET", "http://127.0.0.1/", "");
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& error) {
            EXPECT_FALSE(error.status.has_value());
            EXPECT_TRUE(error.body.empty());
            EXPECT_NE(std::string(error.what()).find("Username หรือ Password"), std::string::npos);
        }
        EXPECT_EQ(session._nonce_count, 4);
    }
    // Thai text and other printable characters pass unchanged.
    EXPECT_NO_THROW(_digest_header(digest, "ผู้ดูแล", "รหัส ผ่าน", "GET", "/", "", 1));
}

TEST(Session, BasicValue) {
    EXPECT_EQ(DigestSession("Aladdin", "open sesame")._basic_header(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(DigestSession("a", "")._basic_header(), "Basic YTo=");
    EXPECT_EQ(DigestSession("ab", "c")._basic_header(), "Basic YWI6Yw==");
    EXPECT_EQ(DigestSession("ผู้ใช้", "x")._basic_header(), "Basic 4Lic4Li54LmJ4LmD4LiK4LmJOng=");
}

TEST(Session, AuthorizationFollowsStoredChallenge) {
    FixedCnonce fixed("1111222233334444");
    DigestSession session("admin", "secret", 5);
    EXPECT_EQ(session._auth_header("GET", "http://10.0.0.5/ISAPI/System/deviceInfo", ""), std::nullopt);
    EXPECT_EQ(session._nonce_count, 0);

    session._challenge = _parse_challenge("Basic realm=\"x\"");
    EXPECT_EQ(session._auth_header("GET", "http://10.0.0.5/", ""), "Basic YWRtaW46c2VjcmV0");
    EXPECT_EQ(session._nonce_count, 0);

    session._challenge = _parse_challenge(R"(Digest realm="r", nonce="n", qop="auth")");
    struct UriCase {
        const char* url;
        const char* uri;
    };
    const std::vector<UriCase> uris = {
        {"http://10.0.0.5:8080", "/"},
        {"https://10.0.0.5/ISAPI/AccessControl/AcsEvent?format=json", "/ISAPI/AccessControl/AcsEvent?format=json"},
        {"http://10.0.0.5/path?#fragment", "/path"},
        {"http://10.0.0.5/path#frag?not-query", "/path"},
        {"http://10.0.0.5?a=b", "/?a=b"},
        {"http://user@10.0.0.5:80/a/../b?x=1&y=2#z", "/a/../b?x=1&y=2"},
    };
    std::int64_t count = 0;
    for (const auto& tc : uris) {
        SCOPED_TRACE(tc.url);
        const auto value = session._auth_header("POST", tc.url, "{}");
        ASSERT_TRUE(value.has_value());
        ++count;
        EXPECT_EQ(session._nonce_count, count);
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08llx", static_cast<unsigned long long>(count));
        EXPECT_EQ(param_of(*value, "nc"), nc);
        EXPECT_EQ(param_of(*value, "uri"), tc.uri);
        EXPECT_EQ(*value, _digest_header(*session._challenge, "admin", "secret", "POST", tc.uri, "{}", count));
    }
}

TEST(Session, ErrorCarriesStatusAndBody) {
    const HttpError plain("ข้อความ");
    EXPECT_STREQ(plain.what(), "ข้อความ");
    EXPECT_FALSE(plain.status.has_value());
    EXPECT_TRUE(plain.body.empty());
    const HttpError full("x", 500, "oops");
    EXPECT_EQ(full.status, 500);
    EXPECT_EQ(full.body, "oops");
}

}  // namespace
}  // namespace marendo
