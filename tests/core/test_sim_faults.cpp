// The simulated terminal's hostile answers, checked with the curl program: it
// must really send what later client tests rely on, and stay stoppable while
// it does.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pugixml.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "marendo/base/json.hpp"
#include "support/child_process.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

// POSIX leaves this declaration to the program. Both spawns below pass it on, so curl and the
// simulator run with the test's own environment.
extern char** environ;

namespace {

using marendo::Json;
using marendo::testing::SimTerminal;

// Doubles as "read to the end": no output can grow to this size, so read_until(kNoLimit) returns
// only when the pipe ends or a read fails.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The curl program in the background, its output (headers and body, -i) on a
// pipe that the test reads as far as it likes.
class CurlProcess final {
public:
    explicit CurlProcess(const std::vector<std::string>& args) {
        // -N: output as it comes, not when curl's buffer fills
        std::vector<std::string> all{"curl",      "-s", "-i",         "-N",
                                     "--noproxy", "*",  "--max-time", "60"};
        // The caller's arguments come after the defaults because curl lets the last use of an
        // option win: the drip case's "--max-time 3" replaces the 60 above.
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of `all`, so `all` must not change between here and
        // the spawn. The null at the end is how the child finds the end of its arguments.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // With O_CLOEXEC both ends vanish in the child at exec. The copy made by the dup2 action
        // below does not carry the flag, so curl keeps the pipe as its stdout and nothing more of
        // it.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The spawn functions return the error number instead of setting errno, so `rc` can be
        // checked later, once the actions and the write end have been released.
        const int rc = posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is closed by now. Were it still open, reads here would never see
        // the end of the output, even after curl had gone.
        fd_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot run curl (is the curl package installed?)");
        }
    }
    // A positive pid_ means a child not yet reaped. stop() may be called only then: kill() with -1
    // signals every process the user may signal, which is why wait() and stop() reset pid_ and
    // this checks it.
    ~CurlProcess() {
        if (pid_ > 0) stop();
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would own the same child and descriptor, and both would be ended and closed twice.
    CurlProcess(const CurlProcess&) = delete;
    CurlProcess& operator=(const CurlProcess&) = delete;

    // Reads until the output holds `total` bytes; false when it ends first.
    bool read_until(std::size_t total) {
        char buf[65536];
        // `total` counts from the start of the output, headers included, across all calls. One
        // read may bring more than was asked for, so output_ can end up longer than `total`.
        while (output_.size() < total) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // 0 is the end of the output and -1 a failed read; both count as the end.
            if (n <= 0) return false;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits for curl to end by itself; its exit status.
    int wait() {
        // The pipe has to be drained before waitpid: with nobody reading, curl would block on a
        // full pipe and never exit.
        read_until(kNoLimit);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A curl ended by a signal has no exit status and gives -1, which no real exit status can
        // equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends curl before its transfer does.
    void stop() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

struct Reply {
    int exit_code = -1;  // -1: still running when the test had read enough
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Splits off the first header block. Output that does not start with "HTTP/" or has no blank line
// goes whole into the body with status 0, so a status check fails and can show it. When curl
// prints several answers, the later ones stay in the body.
Reply parse_reply(const std::string& raw, int exit_code) {
    Reply r;
    r.exit_code = exit_code;
    const auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
        r.body = raw;
        return r;
    }
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at the 2 and stops at the space
    // after 200.
    r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    // Starts behind the status line. The last header's line end is `end` itself, so `at` then
    // becomes end + 2 and the loop stops; an answer without headers skips it the same way.
    for (std::size_t at = raw.find("\r\n") + 2; at < end;) {
        const auto eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values, which a plain char may hold, hence the cast
        // through unsigned char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that comes twice keeps its last value.
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// One curl request; with a `limit` only that many bytes of output are read
// and curl is ended (for bodies that never end).
Reply fetch(const std::vector<std::string>& args, std::size_t limit = kNoLimit) {
    CurlProcess curl(args);
    // Output that ends before the limit falls through to wait(), so the reply then carries curl's
    // real exit code rather than -1.
    if (limit != kNoLimit && curl.read_until(limit)) {
        curl.stop();
        return parse_reply(curl.output(), -1);
    }
    const int code = curl.wait();
    return parse_reply(curl.output(), code);
}

enum class Format { json, xml };

// JSON is asked for by the query alone; the same path without it is expected to answer in XML.
std::string search_url(const SimTerminal& sim, Format format) {
    return sim.base_url() + "/ISAPI/AccessControl/AcsEvent" +
           (format == Format::json ? "?format=json" : "");
}

// The condition of a search over 1 May 2024 (the simulator's generated day).
std::string condition(Format format, long long position) {
    // `position` counts from 0: page 50 of 30 events each starts at 49 * 30 = 1470. Both formats
    // ask for the same day and the same page size.
    if (format == Format::json)
        return Json{{"AcsEventCond",
                     {{"searchID", "9b2f3c1d-4e5a-4b6c-8d7e-0f1a2b3c4d5e"},
                      {"searchResultPosition", position},
                      {"maxResults", 30},
                      {"major", 5},
                      {"minor", 0},
                      {"startTime", "2024-05-01T00:00:00+07:00"},
                      {"endTime", "2024-05-01T23:59:59+07:00"}}}}
            .dump();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AcsEventCond version=\"2.0\" "
           "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><searchID>x1</searchID>"
           "<searchResultPosition>" +
           std::to_string(position) +
           "</searchResultPosition><maxResults>30</maxResults><major>5</major><minor>0</minor>"
           "<startTime>2024-05-01T00:00:00+07:00</startTime>"
           "<endTime>2024-05-01T23:59:59+07:00</endTime></AcsEventCond>";
}

// With 40 events and pages of 30, the search at position 0 gives a full page with more to come,
// and the one at 30 gives the last 10. Without authentication each search is a single exchange.
std::vector<std::string> day_of_events(const std::vector<std::string>& faults) {
    std::vector<std::string> args{"--auth",    "none", "--days",      "1",
                                  "--per-day", "40",   "--first-day", "2024-05-01"};
    for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
    return args;
}

// The run of `what` repeated from `at` on: how many times it comes in a row.
std::size_t run_length(const std::string& text, std::size_t at, const std::string& what) {
    // `at` must not lie past the end of the text and `what` must not be empty, or the loop would
    // not end. At the end of the text compare() sees an empty piece, which differs, and the count
    // stops.
    std::size_t n = 0;
    while (text.compare(at + n * what.size(), what.size(), what) == 0) ++n;
    return n;
}

// Serial numbers in document order, from JSON ("serialNo": n) or XML text.
std::vector<long long> serials(const std::string& body) {
    // A body is in one format, so only one of the two keys finds anything and document order
    // holds. The JSON key includes the space after the colon. A number cut off at the end of the
    // body comes out shortened, not skipped.
    std::vector<long long> out;
    for (const std::string key : {"\"serialNo\": ", "<serialNo>"})
        for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
            out.push_back(std::atoll(body.c_str() + at + key.size()));
    return out;
}

// No numbers, or just one, pass, so callers check the count separately. The ASSERT leaves this
// function only; the caller goes on.
void expect_consecutive(const std::vector<long long>& numbers) {
    for (std::size_t k = 1; k < numbers.size(); ++k)
        ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "at " << k;
}

// The node is a handle into `doc`, so the caller owns the document and must keep it alive while
// using the result. EXPECT is used because ASSERT cannot stand in a function that returns a value.
pugi::xml_node xml_root(pugi::xml_document& doc, const std::string& body) {
    const auto parsed = doc.load_buffer(body.data(), body.size());
    EXPECT_TRUE(parsed) << parsed.description();
    return doc.document_element();
}

// One row of the table below: how to start the simulator, what to ask, how much to read and what
// must hold. `check` is a plain function pointer, so the lambdas cannot capture anything.
struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    Format format;
    long long position;
    std::size_t limit;  // bytes read of a body that may never end
    std::vector<std::string> curl_options;
    void (*check)(const Reply&);
};

// Each case gets its own simulator with its faults switched on and sends it one search. The answer
// must be a 200 whatever the fault, and then goes to the case's own check.
TEST(SimHostileAnswers, EachFaultSendsWhatItSays) {
    const FaultCase cases[] = {
        {"deep JSON name",
         {"deep-nesting:name:10000"},
         Format::json,
         0,
         kNoLimit,
         {},
         [](const Reply& r) {
             // the answer stays small, the first item's name holds the arrays
             EXPECT_LT(r.body.size(), 64u * 1024);
             const std::string key = "\"name\": ";
             const auto at = r.body.find(key) + key.size();
             ASSERT_EQ(run_length(r.body, at, "["), 10000u);
             ASSERT_EQ(run_length(r.body, at + 10000, "]"), 10000u);
             // Cuts out the 10000 opening and 10000 closing brackets and puts one empty array in
             // their place, so the rest can be checked as ordinary JSON without parsing 10000
             // levels.
             const std::string rest = r.body.substr(0, at) + "[]" + r.body.substr(at + 20000);
             const Json items = Json::parse(rest)["AcsEvent"]["InfoList"];
             EXPECT_EQ(items[0]["name"], Json::array());
             for (std::size_t k = 1; k < items.size(); ++k)
                 EXPECT_FALSE(items[k].value("name", Json()).is_array()) << k;
         }},
        {"deep XML time",
         {"deep-nesting:time:10000"},
         Format::xml,
         0,
         kNoLimit,
         {},
         [](const Reply& r) {
             const auto at = r.body.find("<time>");
             ASSERT_EQ(run_length(r.body, at, "<time>"), 10001u);  // the member, then 10000
             ASSERT_EQ(run_length(r.body, at + 6 * 10001, "</time>"), 10001u);
             // "<time>" has 6 characters and "</time>" 7, so the closing tags start 6 * 10001 =
             // 60006 after `at`, and the nest is 13 * 10001 = 130013 characters long. One empty
             // element replaces it.
             const std::string rest =
                 r.body.substr(0, at) + "<time/>" + r.body.substr(at + 13 * 10001);
             pugi::xml_document doc;
             const auto infos = xml_root(doc, rest).child("InfoList").children("Info");
             // Must be an ASSERT: the next two lines dereference the first item and the one after
             // it.
             ASSERT_NE(infos.begin(), infos.end());
             EXPECT_STREQ(infos.begin()->child_value("time"), "");
             EXPECT_STRNE(std::next(infos.begin())->child_value("time"), "");
         }},
        {"oversize JSON",
         {"oversize-mb:1"},
         Format::json,
         0,
         kNoLimit,
         {},
         [](const Reply& r) {
             EXPECT_EQ(r.headers.at("content-length"), "1048576");
             ASSERT_EQ(r.body.size(), 1048576u);
             const Json block = Json::parse(r.body)["AcsEvent"];
             // The count still says 30 while the list holds over a thousand items, so a client
             // that trusts either one alone is put to the test.
             EXPECT_EQ(block["numOfMatches"], 30);
             EXPECT_GT(block["InfoList"].size(), 1000u);  // copies of the last item
             expect_consecutive(serials(r.body));
         }},
        {"oversize XML",
         {"oversize-mb:1", "xml-prefixed"},
         Format::xml,
         0,
         kNoLimit,
         {},
         [](const Reply& r) {
             EXPECT_EQ(r.headers.at("content-length"), "1048576");
             ASSERT_EQ(r.body.size(), 1048576u);
             pugi::xml_document doc;
             // pugixml does not resolve namespaces: the prefix is part of the element's name and
             // has to be spelled out.
             const auto list = xml_root(doc, r.body).child("isapi:InfoList");
             const auto infos = list.children("isapi:Info");
             EXPECT_GT(std::distance(infos.begin(), infos.end()), 1000);
         }},
        {"endless body",
         {"endless-body"},
         Format::json,
         0,
         4u << 20,
         {},
         [](const Reply& r) {
             EXPECT_EQ(r.exit_code, -1);  // still sending after 4 MiB
             // Chunked and without a length, the answer announces no end. curl removes the chunk
             // framing, so the body below is plain text.
             EXPECT_EQ(r.headers.at("transfer-encoding"), "chunked");
             EXPECT_EQ(r.headers.count("content-length"), 0u);
             // rfind from position 0 can match only at the start, so this is a "starts with" test.
             // The body is cut off somewhere, so it is searched as text and not parsed.
             EXPECT_EQ(r.body.rfind("{\n\t\"AcsEvent\": {", 0), 0u);
             auto numbers = serials(r.body);
             numbers.pop_back();  // the last may be cut mid-number
             EXPECT_GT(numbers.size(), 1000u);
             expect_consecutive(numbers);
         }},
        {"drip",
         {"drip-ms:200"},
         Format::json,
         0,
         kNoLimit,
         {"--max-time", "3"},
         [](const Reply& r) {
             // curl gives up after 3 s: a few bytes of a page of 30 have come
             EXPECT_EQ(r.exit_code, 28);
             // The announced length is that of the whole page, although only a few bytes arrive in
             // time.
             EXPECT_GT(std::atoi(r.headers.at("content-length").c_str()), 10000);
             EXPECT_GE(r.body.size(), 1u);
             // One byte every 200 ms makes 3000 / 200 = 15 in 3 seconds, plus one that may be sent
             // at once: at most 16.
             EXPECT_LE(r.body.size(), 3000u / 200 + 1);
             const std::string page_start = "{\n\t\"AcsEvent\": {\n\t\t\"searchID\": \"";
             // Compares only as many characters as have arrived. page_start has 32, more than the
             // 16 allowed above.
             EXPECT_EQ(page_start.compare(0, r.body.size(), r.body), 0) << r.body;
         }},
        {"lying total JSON",
         {"lie-total:4000000000000"},
         Format::json,
         0,
         kNoLimit,
         {},
         [](const Reply& r) {
             const Json block = Json::parse(r.body)["AcsEvent"];
             EXPECT_EQ(block["totalMatches"], 4000000000000LL);
             // Only the total is false. The page itself stays true: 30 of the 40 events, with more
             // to come.
             EXPECT_EQ(block["numOfMatches"], 30);
             EXPECT_EQ(block["responseStatusStrg"], "MORE");
         }},
        {"lying total XML",
         {"lie-total:-1"},
         Format::xml,
         30,
         kNoLimit,
         {},
         [](const Reply& r) {
             pugi::xml_document doc;
             const auto root = xml_root(doc, r.body);
             EXPECT_STREQ(root.child_value("totalMatches"), "-1");
             // Position 30 leaves the last 10 of 40 events, so the status is OK in spite of the
             // total of -1.
             EXPECT_STREQ(root.child_value("responseStatusStrg"), "OK");
         }},
        {"endless MORE, page 50",
         {"endless-more"},
         Format::json,
         49 * 30,
         kNoLimit,
         {},
         [](const Reply& r) {
             // far past the 40 real events, still a full page and more to come
             const Json block = Json::parse(r.body)["AcsEvent"];
             EXPECT_EQ(block["responseStatusStrg"], "MORE");
             // The page ends at 1470 + 30 = 1500, and the total has to lie beyond it for the
             // search to seem unfinished.
             EXPECT_GT(block["totalMatches"].get<long long>(), 50 * 30);
             ASSERT_EQ(block["InfoList"].size(), 30u);
             // The event at position p has serial number 1000 + p, here 2470. The XML case below
             // relies on the same rule: 700 gives 1700.
             EXPECT_EQ(block["InfoList"][0]["serialNo"], 1000 + 49 * 30);
             expect_consecutive(serials(r.body));
             for (const auto& item : block["InfoList"])
                 EXPECT_EQ(item["time"].get<std::string>().substr(0, 10), "2024-05-01");
         }},
        {"endless MORE XML",
         {"endless-more", "short-pages:7"},
         Format::xml,
         700,
         kNoLimit,
         {},
         [](const Reply& r) {
             pugi::xml_document doc;
             const auto root = xml_root(doc, r.body);
             EXPECT_STREQ(root.child_value("responseStatusStrg"), "MORE");
             const auto infos = root.child("InfoList").children("Info");
             // The page is shorter than the 30 asked for, so a client cannot work out the next
             // position from its own page size.
             EXPECT_EQ(std::distance(infos.begin(), infos.end()), 7);
             EXPECT_EQ(serials(r.body).front(), 1700);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimTerminal sim(day_of_events(c.faults));
        std::vector<std::string> args = c.curl_options;
        args.insert(args.end(),
                    {"--data-binary", condition(c.format, c.position), search_url(sim, c.format)});
        const Reply r = fetch(args, c.limit);
        // The first 300 characters show what came instead; for output that was not HTTP, the body
        // is curl's whole output. A failure here also skips the remaining cases.
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        c.check(r);
    }
}

// The fault names the second search. Each round of three searches must therefore end whole, cut,
// whole, which also shows that the cut happens once and not from then on.
TEST(SimHostileAnswers, CloseMidAnswerCutsOnlyTheChosenAuthenticatedSearch) {
    SimTerminal sim({"--days", "1", "--first-day", "2024-05-01", "--fault", "close-mid-answer:2"});
    auto search = [&sim] {
        // a new curl each time: a 401 and an authenticated answer, the 401 not counted
        return fetch({"--digest", "-u", "admin:demo12345", "--data-binary",
                      condition(Format::json, 0), search_url(sim, Format::json)})
            .exit_code;
    };
    // Asked first on purpose: were this request counted too, the first search below would be
    // number two and already be cut.
    EXPECT_EQ(
        fetch({"--digest", "-u", "admin:demo12345", sim.base_url() + "/ISAPI/System/deviceInfo"})
            .exit_code,
        0);
    // curl gives up on an answer cut short with exit 18
    EXPECT_EQ(search(), 0);
    EXPECT_EQ(search(), 18);
    EXPECT_EQ(search(), 0);
    sim.reset_stats();  // counting starts again
    EXPECT_EQ(search(), 0);
    EXPECT_EQ(search(), 18);
    EXPECT_EQ(search(), 0);
}

// Each TLS version gets a fresh simulator, so the counts start at zero. "Connection: close" forces
// a new connection for each URL; otherwise curl would reuse one and there would be a single
// handshake.
TEST(SimHostileAnswers, CountsFullAndResumedTlsHandshakes) {
    const auto dir = marendo::testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    const std::vector<std::string> versions[] = {{}, {"--tls-max", "1.2"}};
    for (const auto& version : versions) {
        SCOPED_TRACE(version.empty() ? "TLS 1.3" : "TLS 1.2");
        SimTerminal sim({"--auth", "none", "--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                         (dir / "key.pem").string()});
        const std::string url = sim.base_url() + "/ISAPI/System/deviceInfo";
        // one curl, three connections: the second and third resume the first's session
        std::vector<std::string> args{
            "--cacert", (dir / "cert.pem").string(), "-H", "Connection: close", url, url, url};
        args.insert(args.begin(), version.begin(), version.end());
        EXPECT_EQ(fetch(args).exit_code, 0);
        Json stats = sim.stats();
        EXPECT_EQ(stats["exchanges"], 3);
        // The inner parentheses keep the commas in the braces from being read as separate macro
        // arguments.
        EXPECT_EQ(stats["tls"], (Json{{"full", 1}, {"resumed", 2}}));

        // another curl knows no session: a full handshake
        args.resize(args.size() - 2);
        EXPECT_EQ(fetch(args).exit_code, 0);
        stats = sim.stats();
        EXPECT_EQ(stats["tls"], (Json{{"full", 2}, {"resumed", 2}}));
    }
}

// The simulator started here rather than by SimTerminal, whose stop cannot
// tell a clean exit from a forced one.
class OwnSim final {
public:
    explicit OwnSim(const std::vector<std::string>& args) {
        const std::string exe = marendo::testing::sim_executable().string();
        // Port 0 lets the system choose a free port. The simulator writes the chosen one as the
        // first line of its output, which is read back below.
        std::vector<std::string> all{exe, "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        // Reads one byte at a time up to the line end and waits at most 20 seconds for each, so a
        // silent simulator cannot hang the test. After a failed spawn nothing is read.
        while (rc == 0 && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        // atoi gives 0 for an empty or unreadable line, so a simulator that ended early or stayed
        // silent is caught by the check below.
        port_ = std::atoi(line.c_str());
        if (rc != 0 || port_ <= 0) throw std::runtime_error("the simulator did not start");
    }
    // Still has a child to end when a failed ASSERT left the test before terminate().
    ~OwnSim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OwnSim(const OwnSim&) = delete;
    OwnSim& operator=(const OwnSim&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // SIGTERM, then its exit status; nothing when it has not ended after a
    // while (ten seconds: the simulator's own stop takes at most one).
    std::optional<int> terminate() {
        ::kill(pid_, SIGTERM);
        const std::optional<int> code =
            marendo::testing::wait_for_exit(pid_, std::chrono::seconds(10));
        pid_ = -1;  // reaped either way
        return code;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The two faults put the simulator in different places when the signal comes: pausing between two
// bytes, or sending without end. The test stops reading before it signals, so the endless sender
// may also be blocked on a client that takes nothing more.
TEST(SimHostileAnswers, SigtermEndsTheSimulatorCleanlyWhileAnAnswerIsUnderWay) {
    const std::vector<std::string> faults[] = {{"drip-ms:1000"}, {"endless-body"}};
    for (const auto& f : faults) {
        SCOPED_TRACE(f[0]);
        OwnSim sim(day_of_events(f));
        CurlProcess curl({"--data-binary", condition(Format::json, 0),
                          sim.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json"});
        // the headers and the first byte of the body: the answer is under way
        ASSERT_TRUE(curl.read_until(curl.output().size() + 1));
        // Goes on, at least one byte per round, until the blank line is there and something
        // follows it. A size of exactly its position + 4 means headers only.
        while (curl.output().find("\r\n\r\n") == std::string::npos ||
               curl.output().size() == curl.output().find("\r\n\r\n") + 4)
            ASSERT_TRUE(curl.read_until(curl.output().size() + 1));
        // Has to come before curl.wait(), which would otherwise drain the answer until curl's own
        // time limit ended it.
        EXPECT_EQ(sim.terminate(), std::optional<int>(0));
        // the client sees the answer end unfinished
        EXPECT_NE(curl.wait(), 0);
    }
}

}  // namespace
