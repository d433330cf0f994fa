// The simulated terminal, checked with clients we did not write (the curl
// program) and by its raw HTTP answers.
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "marendo/base/json.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

// Runs the system curl program as a child process against simulated terminals and checks the HTTP
// answers, the search pages and the simulator's own counters. A test starts a SimTerminal with
// command-line style options, builds curl arguments around its base URL, and reads exit code,
// status and body from the Answer that curl() returns. The search tests go through Search, which
// builds a condition, posts it and unwraps the JSON block. Tests that count exchanges or
// connections depend on how many requests curl makes: a digest login takes two, a terminal with
// authentication off takes one.
extern char** environ;

namespace {

using marendo::Json;
using marendo::testing::SimTerminal;

// The exit code tells how curl itself fared, the status what the server said. A refused login is
// exit 0 with status 401, since curl is not told to fail on HTTP errors.
struct Answer {
    // Stays -1 when curl was not run or did not exit by itself.
    int exit_code = -1;
    int status = 0;  // HTTP status of the last answer, from curl's -w
    // Everything curl wrote before the last status line. With -i or -D - that includes the
    // response headers, and with several URLs the earlier answers too.
    std::string body;
};

// Runs the system curl program; the status comes from its last output line.
Answer curl(std::vector<std::string> args) {
    // The proxy is switched off so that proxy settings in the environment cannot divert the
    // requests, and the time limit ends a hanging one. The newline before the status separates it
    // from a body that has no line end.
    std::vector<std::string> all{"curl",       "-s", "--noproxy", "*",
                                 "--max-time", "30", "-w",        "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must not change or go away until the child
    // has been started.
    for (auto& a : all) argv.push_back(a.data());
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the write end of the pipe, and the read end, which
    // only the parent uses, is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks curl up in PATH and hands it this process's environment. Failure comes back as the
    // return value, not through errno.
    const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    // The parent's copy of the write end is closed next. While it stayed open, the read loop below
    // would not see the end of the output even after curl had exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Answer a;
    if (rc != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot run curl (is the curl package installed?)";
        return a;
    }
    // The output is read to its end before waiting for the child. The other way round, an answer
    // larger than the pipe's buffer would block curl in its write while this process waited for it
    // to exit.
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is given as -1.
    a.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Splits at the last newline, the one -w wrote, so newlines inside the body stay in it:
    // "a\nb\n200" gives body "a\nb" and status 200. When no HTTP answer came, curl writes 000,
    // which reads as status 0.
    const auto nl = text.rfind('\n');
    if (nl != std::string::npos) {
        a.status = std::atoi(text.c_str() + nl + 1);
        a.body = text.substr(0, nl);
    }
    return a;
}

// Returns only the login options. The caller appends the URL and any data, and passes a password
// only to have the login refused.
std::vector<std::string> digest(const std::string& password = "demo12345") {
    return {"--digest", "-u", "admin:" + password};
}

TEST(SimCurl, DigestRightPasswordReadsDeviceInfoWrongOneIsRefused) {
    SimTerminal sim({"--model", "DS-K1T341AMF", "--name", "ประตูหน้า"});
    auto args = digest();
    args.push_back(sim.base_url() + "/ISAPI/System/deviceInfo");
    const Answer ok = curl(args);
    ASSERT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ok.body.c_str())) << ok.body;
    const auto root = doc.document_element();
    EXPECT_STREQ(root.name(), "DeviceInfo");
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.isapi.org/ver20/XMLSchema");
    EXPECT_STREQ(root.child_value("model"), "DS-K1T341AMF");
    EXPECT_STREQ(root.child_value("deviceName"), "ประตูหน้า");
    EXPECT_STREQ(root.child_value("deviceType"), "ACS");

    // The same password without its last character.
    args = digest("demo1234");
    args.push_back(sim.base_url() + "/ISAPI/System/deviceInfo");
    const Answer refused = curl(args);
    EXPECT_EQ(refused.status, 401);

    // curl asks without credentials first, then answers the challenge: 2 + 2
    const Json stats = sim.stats();
    // The counts cover both curl runs, in the order the requests arrived: 401 and 200 for the
    // right password, then 401 and 401 for the wrong one.
    ASSERT_EQ(stats["exchanges"], 4);
    std::vector<int> statuses;
    for (const auto& r : stats["requests"]) statuses.push_back(r["status"].get<int>());
    EXPECT_EQ(statuses, (std::vector<int>{401, 200, 401, 401}));
    // A request without an Authorization header is recorded with an empty string.
    EXPECT_EQ(stats["requests"][0]["authorization"], "");
}

// The Authorization value a request carried, from the simulator's own record.
std::string authorization_of(const SimTerminal& sim, std::size_t index) {
    // The index counts from 0 in order of arrival, so after one digest login 0 is the bare request
    // and 1 the one with credentials.
    return sim.stats()["requests"].at(index)["authorization"].get<std::string>();
}

// Logs in once with curl, takes the header that was accepted from the simulator's record, and
// sends it again word for word.
TEST(SimCurl, SpentOrReplayedNonceIsRefusedWithFreshChallenge) {
    struct Case {
        std::vector<std::string> args;
        const char* stale;  // expected in the new challenge
    };
    // With one use per nonce the first login spends it, so the second try is answered as stale,
    // which tells a client to retry with the new nonce. With the default the nonce is still good,
    // but its count 00000001 has been seen, so the refusal is not marked stale.
    const Case cases[] = {
        {{"--nonce-uses", "1"}, "stale=TRUE"},  // right answer, spent nonce
        {{}, "stale=FALSE"},                    // same nonce count twice: a replay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stale);
        SimTerminal sim(c.args);
        const std::string url = sim.base_url() + "/ISAPI/System/deviceInfo";
        auto args = digest();
        args.push_back(url);
        ASSERT_EQ(curl(args).status, 200);
        const std::string used = authorization_of(sim, 1);
        // Makes sure the recorded header is the first use of its nonce, so that sending it again
        // repeats a count already seen.
        ASSERT_NE(used.find("nc=00000001"), std::string::npos) << used;

        // Without --digest curl sends the header as given and does not answer the new challenge
        // itself. The -i option puts the response headers into the body, where the challenge is
        // looked for.
        const Answer again = curl({"-i", "-H", "Authorization: " + used, url});
        EXPECT_EQ(again.status, 401);
        EXPECT_NE(again.body.find("WWW-Authenticate: Digest"), std::string::npos) << again.body;
        EXPECT_NE(again.body.find(c.stale), std::string::npos) << again.body;
    }
}

// Event search through curl, without authentication to keep the exchanges plain.
struct Search {
    // Held by reference, so the terminal has to outlive the Search.
    const SimTerminal& sim;
    // The position is the zero-based index of the first record wanted: with 40 matches, position
    // 30 asks for the last ten. A minor of 0 does not filter.
    Json condition(long long position, long long max, const std::string& start,
                   const std::string& end, int minor = 0) const {
        return Json{{"AcsEventCond",
                     {{"searchID", "3f1c2a4e-6b7d-4e8f-9a0b-1c2d3e4f5a6b"},
                      {"searchResultPosition", position},
                      {"maxResults", max},
                      {"major", 5},
                      {"minor", minor},
                      {"startTime", start},
                      {"endTime", end}}}};
    }
    // Gives the answer as it came, whatever its status or body, for tests of faulty answers. With
    // --data-binary curl makes a POST and sends the text unchanged.
    Answer raw_json(const Json& cond) const {
        return curl({"--data-binary", cond.dump(),
                     sim.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json"});
    }
    // The AcsEvent block of a JSON answer (with or without the wrapper).
    Json json(const Json& cond) const {
        // A wrong status is recorded as a failure but the function goes on, since the ASSERT
        // macros cannot be used where a value is returned. Text that is no JSON makes parse throw.
        const Answer a = raw_json(cond);
        EXPECT_EQ(a.status, 200) << a.body;
        const Json doc = Json::parse(a.body);
        return doc.contains("AcsEvent") ? doc["AcsEvent"] : doc;
    }
};

// The same condition in XML, the times written at other offsets.
std::string xml_condition(int position) {
    // The start, 17:00 UTC on 30 April, is 00:00 on 1 May at +07:00. The range is therefore the
    // same as kWeekStart to kWeekEnd, and both kinds of search can be compared.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AcsEventCond version=\"2.0\" "
           "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><searchID>x1</searchID>"
           "<searchResultPosition>" +
           std::to_string(position) +
           "</searchResultPosition><maxResults>30</maxResults>"
           "<major>5</major><minor>0</minor><startTime>2024-04-30T17:00:00Z</startTime>"
           "<endTime>2024-05-07T23:59:59+07:00</endTime></AcsEventCond>";
}

// The week holds all days the tests generate, which begin on 1 May and number three at most.
const char* const kWeekStart = "2024-05-01T00:00:00+07:00";
const char* const kWeekEnd = "2024-05-07T23:59:59+07:00";

// 100 events in pages of 30 come as 30, 30, 30 and 10, so three pages say MORE and the last says
// OK.
TEST(SimSearch, PagesCoverTheRangeOnceInOrder) {
    SimTerminal sim(
        {"--auth", "none", "--events", "100", "--days", "1", "--first-day", "2024-05-01"});
    const Search search{sim};
    std::vector<std::string> statuses;
    std::vector<long long> serials;
    std::string last_time;
    for (long long position = 0;;) {
        const Json block = search.json(search.condition(position, 30, kWeekStart, kWeekEnd));
        statuses.push_back(block["responseStatusStrg"]);
        EXPECT_EQ(block["totalMatches"], 100);
        EXPECT_EQ(block["numOfMatches"], block["InfoList"].size());
        for (const auto& item : block["InfoList"]) {
            serials.push_back(item["serialNo"].get<long long>());
            const std::string time = item["time"];
            EXPECT_EQ(time.substr(0, 10), "2024-05-01");
            // The first 19 characters are date and time, the rest is the offset.
            EXPECT_EQ(time.substr(19), "+07:00");
            EXPECT_LE(last_time, time);  // same offset: text order is time order
            last_time = time;
        }
        // Moves on by the records received, not by the 30 asked for, so a shorter page would leave
        // no gap.
        position += static_cast<long long>(block["InfoList"].size());
        if (block["responseStatusStrg"] != "MORE") break;
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"MORE", "MORE", "MORE", "OK"}));
    ASSERT_EQ(serials.size(), 100u);
    // Each serial number is one above the one before, which rules out gaps and repeats, also where
    // two pages meet.
    for (std::size_t k = 1; k < serials.size(); ++k) EXPECT_EQ(serials[k], serials[k - 1] + 1);
    // One exchange for each page, as no challenge comes first.
    EXPECT_EQ(sim.exchanges(), 4);
}

TEST(SimSearch, TimeRangeHonoursUtcOffsets) {
    SimTerminal sim(
        {"--auth", "none", "--days", "3", "--per-day", "40", "--first-day", "2024-05-01"});
    const Search search{sim};
    // 2 May at the terminal's +07:00, written at three different offsets
    const std::pair<std::string, std::string> ranges[] = {
        {"2024-05-02T00:00:00+07:00", "2024-05-02T23:59:59+07:00"},
        {"2024-05-01T17:00:00+00:00", "2024-05-02T16:59:59Z"},
        {"2024-05-01T12:00:00-05:00", "2024-05-02T11:59:59-05:00"},
    };
    for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(start);
        // The page holds at most 30 records, while totalMatches counts all 40 of that day.
        const Json block = search.json(search.condition(0, 30, start, end));
        EXPECT_EQ(block["totalMatches"], 40);
        // The times come back at the terminal's own offset, whichever the search used, so the date
        // can be compared as text.
        for (const auto& item : block["InfoList"])
            EXPECT_EQ(item["time"].get<std::string>().substr(0, 10), "2024-05-02");
    }
    EXPECT_EQ(search.json(search.condition(0, 30, kWeekStart, kWeekEnd))["totalMatches"], 120);
}

TEST(SimSearch, CapMinorFilterAndNoMatch) {
    SimTerminal sim({"--auth", "none", "--days", "2", "--per-day", "60", "--first-day",
                     "2024-05-01", "--max-results", "50"});
    const Search search{sim};
    // The page size is the smaller of what the client asks and the terminal's limit: 100 is cut to
    // 50, 20 stays 20. With 120 events neither is limited by the data.
    EXPECT_EQ(search.json(search.condition(0, 100, kWeekStart, kWeekEnd))["numOfMatches"], 50);
    EXPECT_EQ(search.json(search.condition(0, 20, kWeekStart, kWeekEnd))["numOfMatches"], 20);

    const Json faces = search.json(search.condition(0, 50, kWeekStart, kWeekEnd, 75));
    // More than none and fewer than all 120 shows that the filter picks out a part and that
    // totalMatches is counted after it.
    EXPECT_GT(faces["totalMatches"].get<int>(), 0);
    EXPECT_LT(faces["totalMatches"].get<int>(), 120);
    for (const auto& item : faces["InfoList"]) EXPECT_EQ(item["minor"], 75);

    const Json none = search.json(
        search.condition(0, 30, "2024-06-01T00:00:00+07:00", "2024-06-01T23:59:59+07:00"));
    EXPECT_EQ(none["responseStatusStrg"], "NO MATCH");
    EXPECT_EQ(none["totalMatches"], 0);
    // Without a match the list is left out altogether, not sent empty, so a reader has to check
    // that it is there.
    EXPECT_FALSE(none.contains("InfoList"));
}

TEST(SimSearch, XmlSearchAnswersTheSamePage) {
    SimTerminal sim(
        {"--auth", "none", "--days", "1", "--per-day", "40", "--first-day", "2024-05-01"});
    const Search search{sim};
    // Position 30 of 40 events leaves ten, so the page compared is a short last one.
    const Json block = search.json(search.condition(30, 30, kWeekStart, kWeekEnd));

    const Answer a = curl(
        {"--data-binary", xml_condition(30), sim.base_url() + "/ISAPI/AccessControl/AcsEvent"});
    ASSERT_EQ(a.status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(a.body.c_str())) << a.body;
    const auto root = doc.document_element();
    EXPECT_STREQ(root.name(), "AcsEvent");
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.isapi.org/ver20/XMLSchema");
    EXPECT_STREQ(root.child_value("responseStatusStrg"), "OK");
    EXPECT_STREQ(root.child_value("totalMatches"), "40");
    std::vector<std::string> from_xml, from_json;
    for (auto info : root.child("InfoList").children("Info"))
        from_xml.push_back(info.child_value("serialNo"));
    // XML holds the serial numbers as text, so the JSON numbers are turned into text before
    // comparing.
    for (const auto& item : block["InfoList"])
        from_json.push_back(std::to_string(item["serialNo"].get<long long>()));
    EXPECT_EQ(from_xml.size(), 10u);
    EXPECT_EQ(from_xml, from_json);
}

TEST(SimSearch, EventsFileItemsAreServedUnchangedInTimeOrder) {
    const marendo::testing::TempDir dir;
    // The items are out of time order and uneven on purpose of the comparison below: an empty
    // employeeNoString beside a numeric employeeNo, door 0, and two items without a serialNo.
    // Equality with the whole item shows that nothing is added, dropped or converted.
    const Json items = Json::parse(R"([
        {"major": 5, "minor": 75, "time": "2024-05-01T08:00:00+07:00", "employeeNoString": "", "employeeNo": 1234,
         "cardNo": "000123", "doorNo": 0, "name": "สมชาย ใจดี"},
        {"major": 5, "minor": 1, "time": "2024-05-01T09:00:00+09:00", "cardNo": "0000", "serialNo": 7},
        {"major": 5, "minor": 21, "time": "2024-05-02T09:00:00+07:00"}
    ])");
    const auto file = dir.path() / "events.json";
    {
        // The inner block closes the stream, so the file is complete before the simulator is
        // started on it.
        std::ofstream out(file);
        out << items.dump();
    }
    SimTerminal sim({"--auth", "none", "--events-file", file.string()});
    const Search search{sim};
    const Json block =
        search.json(search.condition(0, 30, kWeekStart, "2024-05-01T23:59:59+07:00"));
    // The third item is on 2 May, after the end of the range.
    EXPECT_EQ(block["totalMatches"], 2);
    ASSERT_EQ(block["InfoList"].size(), 2u);
    EXPECT_EQ(block["InfoList"][0], items[1]);  // 09:00 at +09:00 is 07:00 at +07:00
    EXPECT_EQ(block["InfoList"][1], items[0]);

    // The temporary stream is closed at the end of this statement, before the file is read. Its
    // time is not in the form the other items use, and starting the terminal fails.
    std::ofstream(dir.path() / "bad.json") << R"([{"major": 5, "time": "01/05/2024 08:00"}])";
    EXPECT_THROW(SimTerminal({"--events-file", (dir.path() / "bad.json").string()}),
                 std::runtime_error);
}

// What the ledger's tests make a terminal do while it runs: another unit
// answering at its address, and an event counter that starts again.
TEST(SimUnit, SerialNumberAndEventCounterChangeWhileItRuns) {
    SimTerminal sim({"--auth", "none", "--serial", "UNIT-A", "--days", "2", "--per-day", "10",
                     "--first-day", "2024-05-01"});
    // Asks the terminal anew at each call, so a change made while it runs shows in the next
    // answer.
    auto serial = [&] {
        const Answer a = curl({sim.base_url() + "/ISAPI/System/deviceInfo"});
        pugi::xml_document doc;
        doc.load_string(a.body.c_str());
        return std::string(doc.document_element().child_value("serialNumber"));
    };
    EXPECT_EQ(serial(), "UNIT-A");
    sim.set_serial("UNIT-B");
    EXPECT_EQ(serial(), "UNIT-B");

    // Two simulators given no serial number are two units, as on a site.
    SimTerminal one({"--auth", "none"}), two({"--auth", "none"});
    auto serial_of = [&](const SimTerminal& which) {
        const Answer a = curl({which.base_url() + "/ISAPI/System/deviceInfo"});
        pugi::xml_document doc;
        doc.load_string(a.body.c_str());
        return std::string(doc.document_element().child_value("serialNumber"));
    };
    EXPECT_FALSE(serial_of(one).empty());
    EXPECT_NE(serial_of(one), serial_of(two));

    const Search search{sim};
    // Fetches one page of up to 30 records, enough for the 20 events of two days with ten each.
    auto numbers = [&] {
        std::vector<long long> found;
        const Json block = search.json(search.condition(0, 30, kWeekStart, kWeekEnd));
        for (const auto& item : block["InfoList"])
            found.push_back(item["serialNo"].get<long long>());
        return found;
    };
    ASSERT_EQ(numbers().size(), 20u);
    const long long first = numbers().front();
    // 2 May 00:00 at +07:00: the second day's events come after the restart.
    const long long second_day = 1714582800;
    // With true the events from before the restart are kept: the first day holds its ten old
    // numbers and the second day counts from 1 again.
    sim.restart_counter(second_day, true);
    std::vector<long long> kept = numbers();
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front(), first);
    EXPECT_EQ(std::vector<long long>(kept.begin() + 10, kept.end()),
              (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Cleared: only what came after the restart is held; a reload keeps it so.
    sim.restart_counter(second_day, false);
    EXPECT_EQ(numbers(), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    sim.reload_events();
    EXPECT_EQ(numbers(), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(SimFaults, SearchAnswersOfTheFaultModes) {
    struct Case {
        std::vector<std::string> faults;
        long long position;
        const char* status;  // responseStatusStrg, "" when absent
        int records;
        // Whether the fields sit inside an AcsEvent object or at the top of the document.
        bool wrapped;
    };
    // Each terminal holds 40 events and is asked for 30. Position 30 would properly give ten
    // records and OK; more-empty says MORE there and again at 40, where nothing is left. With
    // short-pages:7 the page has 7 records, and lower-more changes only the case of the status
    // word.
    const Case cases[] = {
        {{"short-pages:7"}, 0, "MORE", 7, true}, {{"lower-more"}, 0, "more", 30, true},
        {{"more-empty"}, 30, "MORE", 10, true},  {{"more-empty"}, 40, "MORE", 0, true},
        {{"no-wrapper"}, 30, "OK", 10, false},   {{"json-error-doc"}, 0, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults[0] + " at " + std::to_string(c.position));
        std::vector<std::string> args{"--auth",    "none", "--days",      "1",
                                      "--per-day", "40",   "--first-day", "2024-05-01"};
        for (const auto& f : c.faults) args.insert(args.end(), {"--fault", f});
        SimTerminal sim(args);
        const Search search{sim};
        const Answer a = search.raw_json(search.condition(c.position, 30, kWeekStart, kWeekEnd));
        // These faults leave the HTTP status at 200, so a client can notice them only in the body.
        ASSERT_EQ(a.status, 200);
        const Json doc = Json::parse(a.body);
        EXPECT_EQ(doc.contains("AcsEvent"), c.wrapped);
        const Json block = doc.contains("AcsEvent") ? doc["AcsEvent"] : doc;
        // A missing status reads as an empty string, which is what the error document's row
        // expects.
        EXPECT_EQ(block.value("responseStatusStrg", ""), c.status);
        // A missing list counts as no records, the same as an empty one.
        EXPECT_EQ(block.contains("InfoList") ? block["InfoList"].size() : 0u,
                  static_cast<std::size_t>(c.records));
        if (c.faults[0] == "json-error-doc") {
            EXPECT_EQ(block["statusCode"], 4);
            EXPECT_EQ(block["subStatusCode"], "notSupport");
        }
    }
}

TEST(SimFaults, BrokenAnswersAndRefusals) {
    {
        // The number picks the search answer to spoil: the first still parses, the second does
        // not.
        SimTerminal sim({"--auth", "none", "--fault", "json-malformed:2", "--days", "1",
                         "--first-day", "2024-05-01"});
        const Search search{sim};
        EXPECT_NO_THROW(search.json(search.condition(0, 30, kWeekStart, kWeekEnd)));
        // Uses raw_json because json would throw on this body.
        const Answer second = search.raw_json(search.condition(30, 30, kWeekStart, kWeekEnd));
        EXPECT_EQ(second.status, 200);
        // With false as third argument parse returns a discarded value instead of throwing.
        EXPECT_TRUE(Json::parse(second.body, nullptr, false).is_discarded()) << second.body;
    }
    {
        // Authentication stays on here, so the requests are put together by hand with the digest
        // options, which Search does not send.
        SimTerminal sim({"--fault", "json-404", "--days", "1", "--first-day", "2024-05-01"});
        const Search search{sim};
        auto args = digest();
        args.insert(args.end(),
                    {"--data-binary", search.condition(0, 30, kWeekStart, kWeekEnd).dump(),
                     sim.base_url() + "/ISAPI/AccessControl/AcsEvent?format=json"});
        EXPECT_EQ(curl(args).status, 404);
        auto xml = digest();  // the XML search still works
        xml.insert(xml.end(), {"--data-binary", xml_condition(0),
                               sim.base_url() + "/ISAPI/AccessControl/AcsEvent"});
        EXPECT_EQ(curl(xml).status, 200);
    }
    for (const char* code : {"403", "500"}) {
        SimTerminal sim({"--fault", std::string("status:") + code});
        auto args = digest();
        args.push_back(sim.base_url() + "/ISAPI/System/deviceInfo");
        EXPECT_EQ(curl(args).status, std::atoi(code));
    }
    {
        // curl gives up on an answer cut short (exit 18) and on one that is no HTTP
        SimTerminal cut({"--auth", "none", "--fault", "close-mid-answer"});
        EXPECT_EQ(curl({cut.base_url() + "/ISAPI/System/deviceInfo"}).exit_code, 18);
        SimTerminal junk({"--fault", "not-http"});
        EXPECT_NE(curl({junk.base_url() + "/ISAPI/System/deviceInfo"}).exit_code, 0);
        // The exchange is counted although its answer was not HTTP, and curl did not ask again.
        EXPECT_EQ(junk.exchanges(), 1);
    }
}

TEST(SimTls, ServesHttpsWithTheGivenCertificate) {
    const auto dir = marendo::testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    SimTerminal sim(
        {"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
    EXPECT_EQ(sim.base_url().rfind("https://", 0), 0u);
    auto args = digest();
    // The certificate is named as the trusted one, so curl still verifies the server instead of
    // skipping the check.
    args.insert(args.end(), {"--cacert", (dir / "cert.pem").string(),
                             sim.base_url() + "/ISAPI/System/deviceInfo"});
    const Answer a = curl(args);
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.status, 200);
    // The challenge and the request that answers it.
    EXPECT_EQ(sim.exchanges(), 2);
}

// One curl asking six times on one connection if it may: the simulator keeps
// it as long as the client wants, or closes after every answer or after N,
// saying so in the answer that ends it.
TEST(SimConnections, KeptAsLongAsTheClientWantsOrClosedAsAsked) {
    struct Case {
        std::vector<std::string> options;
        int connections;
        int closing_answers;
    };
    // Six requests with a close after 3 split into 3 and 3, and both connections end with a
    // closing answer. After 4 they split into 4 and 2: the second connection does not reach its
    // limit, so only one answer says close.
    const Case cases[] = {
        {{}, 1, 0},
        {{"--close-every-answer"}, 6, 6},
        {{"--close-after", "3"}, 2, 2},
        {{"--close-after", "4"}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? std::string("default") : c.options[0]);
        std::vector<std::string> options{"--auth", "none"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        SimTerminal sim(options);
        // Writes the response headers to standard output, so the Connection lines of all six
        // answers end up in the body and can be counted.
        std::vector<std::string> args{"-D", "-"};
        // All six URLs go to a single curl run, because separate runs could not share a
        // connection.
        for (int i = 0; i < 6; ++i) args.push_back(sim.base_url() + "/ISAPI/System/deviceInfo");
        const Answer a = curl(args);
        EXPECT_EQ(a.exit_code, 0);
        EXPECT_EQ(a.status, 200);
        int closing = 0;
        for (auto at = a.body.find("Connection: close"); at != std::string::npos;
             at = a.body.find("Connection: close", at + 1))
            ++closing;
        EXPECT_EQ(closing, c.closing_answers);
        const Json stats = sim.stats();
        // Closing changes the number of connections, not the number of exchanges.
        EXPECT_EQ(stats.at("exchanges"), 6);
        EXPECT_EQ(stats.at("connections"), c.connections);
    }
}

}  // namespace
