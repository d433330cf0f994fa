// The ISAPI event client: request bodies, the JSON and XML page readers, the
// compact item form, and whole searches against the simulated terminal.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "marendo/base/text.hpp"
#include "marendo/base/thread_stack.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/http/http_digest.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"
#include "support/tls_files.hpp"
#include "support/zone_time.hpp"

namespace marendo {
namespace {

using testing::at;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ZoneGuard;

// Tests the event client in layers. Request bodies and page readers are first checked on literal
// texts, with json_page comparing the reading that keeps item copies with the one that drops them.
// Whole searches then run a HikvisionClient against a SimTerminal started with the options from
// sim_args, where --fault picks the misbehaviour. Such a test checks the records, progress and
// retry notices it received, and also what the simulator logged, which search_requests, answered
// and positions turn into lists that can be compared. The searches build their own simulators, so
// the request counts of one do not leak into another.
Device test_device() {
    Device device;
    device.name = "ประตูหน้า";
    device.host = "10.0.0.5";
    return device;
}

// The outcome of reading a page: its records, or the failure's kind and text.
struct Reading {
    // Empty when the reading failed; failure is then set, and it stays empty when a page was read.
    // Tests look at page first before they use its records.
    std::optional<EventPage> page;
    std::string failure;
};

// The failure kind is put in front of the message so that two readings can be compared as plain
// text. JsonSyntaxError is caught ahead of DataError, because the first handler that matches wins
// and a syntax failure must keep its own tag even where it also counts as a DataError.
Reading read_json(const std::string& text, isapi::ItemCopy copy) {
    Reading reading;
    try {
        reading.page = isapi::parse_json_page(text, test_device(), copy);
    } catch (const isapi::JsonSyntaxError& error) {
        reading.failure = std::string("syntax: ") + error.what();
    } catch (const DataError& error) {
        reading.failure = std::string("data: ") + error.what();
    } catch (const HttpError& error) {
        reading.failure = std::string("http: ") + error.what();
    }
    return reading;
}

// Every page of these tests is read twice, with the items' copies and
// without: the two readings must fail alike or give the same records, the
// copies apart, and only the first carries them. The first is returned (or
// its failure thrown again).
EventPage json_page(const std::string& text) {
    const Reading dropped = read_json(text, isapi::ItemCopy::drop);
    const Reading kept = read_json(text, isapi::ItemCopy::keep);
    // Comparing the failures also catches the case where one reading succeeds and the other fails,
    // since a success leaves the text empty.
    EXPECT_EQ(dropped.failure, kept.failure) << text;
    if (dropped.page && kept.page) {
        EXPECT_EQ(dropped.page->total, kept.page->total) << text;
        EXPECT_EQ(dropped.page->more, kept.page->more) << text;
        EXPECT_EQ(dropped.page->records.size(), kept.page->records.size()) << text;
        for (std::size_t i = 0; i < dropped.page->records.size(); ++i) {
            // The size check above does not stop the test, so the loop must not index past a
            // shorter kept list.
            if (i >= kept.page->records.size()) break;
            // The copy in extra is the one allowed difference. It is cleared on a duplicate of the
            // record, and what is left must equal the dropped reading field for field.
            EventRecord without_copy = kept.page->records[i];
            without_copy.extra = CompactJson();
            EXPECT_TRUE(dropped.page->records[i] == without_copy) << text << " record " << i;
            EXPECT_TRUE(dropped.page->records[i].extra.empty()) << text;
        }
    }
    // Read once more so that a failure reaches the caller as the original exception; the readings
    // above kept just its text, and the tests tell failures apart by type.
    return isapi::parse_json_page(text, test_device(), isapi::ItemCopy::keep);
}
EventPage xml_page(const std::string& text) {
    return isapi::parse_xml_page(text, test_device());
}

// One JSON item with `member` set to the JSON text `value`, read as a page.
EventRecord json_item_with(const std::string& member, const std::string& value) {
    // The value goes in as raw JSON, so a string needs its own quotes: name with 42 gives {"name":
    // 42}, and name with "42" in quotes gives a text. Every other member is absent from the item.
    const EventPage page =
        json_page(R"({"AcsEvent": {"InfoList": [{")" + member + "\": " + value + "}]}}");
    // GoogleTest's ASSERT macros need a function that returns void, so a wrong record count is
    // thrown and fails the calling test that way.
    if (page.records.size() != 1) throw std::logic_error("expected one record");
    return page.records.front();
}

// ---------------------------------------------------------------------------
// Request bodies.

TEST(SearchBody, JsonLaidOutWithBlanksAfterSeparators) {
    // The condition writes its times with the offset of the local zone, so the zone is fixed for
    // the test; Bangkok gives the +07:00 expected below.
    ZoneGuard zone("Asia/Bangkok");
    const Json condition = isapi::search_condition("3f2b8c1e-0d4a-4e6b-9c7d-1a2b3c4d5e6f", 0, 30,
                                                   at(2024, 5, 1), at(2024, 5, 1, 23, 59, 59));
    EXPECT_EQ(
        isapi::json_search_body(condition),
        R"({"AcsEventCond": {"searchID": "3f2b8c1e-0d4a-4e6b-9c7d-1a2b3c4d5e6f", "searchResultPosition": 0, )"
        R"("maxResults": 30, "major": 5, "minor": 0, "startTime": "2024-05-01T00:00:00+07:00", )"
        R"("endTime": "2024-05-01T23:59:59+07:00"}})");
}

TEST(SearchBody, JsonEscapesEverythingOutsideAscii) {
    Json condition = Json::object();
    // The emoji is U+1F600, beyond 16 bits, so it needs a surrogate pair: 1F600 - 10000 = F600,
    // whose upper ten bits give d83d and lower ten de00. searchID stays ahead of maxResults, which
    // shows that members keep the order they were set in and are not sorted.
    condition["searchID"] = "ก\"\\😀";
    condition["maxResults"] = 7;
    EXPECT_EQ(isapi::json_search_body(condition),
              R"({"AcsEventCond": {"searchID": "\u0e01\"\\\ud83d\ude00", "maxResults": 7}})");
}

TEST(SearchBody, XmlOnOneLineWithDeclarationAndNamespace) {
    // An offset with a half hour shows that the minutes are written too: +05:30, not +05:00.
    ZoneGuard zone("Asia/Kolkata");
    const Json condition =
        isapi::search_condition("abc", 60, 20, at(2024, 5, 1), at(2024, 5, 2, 23, 59, 59));
    EXPECT_EQ(isapi::xml_search_body(condition),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<AcsEventCond version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">"
              "<searchID>abc</searchID><searchResultPosition>60</searchResultPosition>"
              "<maxResults>20</maxResults><major>5</major><minor>0</minor>"
              "<startTime>2024-05-01T00:00:00+05:30</startTime><endTime>2024-05-02T23:59:59+05:30</"
              "endTime>"
              "</AcsEventCond>");
}

TEST(SearchBody, SearchIdentifierIsAFreshVersion4Uuid) {
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID. The rest is any lower-case hex.
    const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string first = isapi::new_search_id();
    const std::string second = isapi::new_search_id();
    EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid4)) << second;
    EXPECT_NE(first, second);
}

// ---------------------------------------------------------------------------
// JSON pages.

TEST(JsonPage, MapsEveryFieldOfAnItem) {
    // The values are picked so that conversions show: an empty employeeNoString next to a numeric
    // employeeNo, a card number with leading zeros, a door number of 0, and members such as mask,
    // FaceRect and tags that no field checked below takes and that can be seen again in extra
    // alone.
    const std::string item =
        R"({"major": 5, "minor": 75, "time": "2024-05-01T08:15:30+07:00", "cardNo": "000123", )"
        R"("name": "สมชาย ใจดี", "cardReaderNo": 1, "doorNo": 0, "employeeNoString": "", "employeeNo": 1234, )"
        R"("serialNo": 991, "currentVerifyMode": "cardOrFace", "attendanceStatus": "checkIn", "mask": "no", )"
        R"("FaceRect": {"height": 0.5, "x": -1}, "tags": [true, null, "ข"]})";
    const EventPage page =
        json_page(R"({"AcsEvent": {"searchID": "s", "responseStatusStrg": "OK", )"
                  R"("numOfMatches": 1, "totalMatches": 1, "InfoList": [)" +
                  item + "]}}");
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.total, 1);
    EXPECT_FALSE(page.more);
    const EventRecord& r = page.records[0];
    EXPECT_EQ(r.device_name, "ประตูหน้า");
    EXPECT_EQ(r.device_host, "10.0.0.5");
    EXPECT_EQ(r.time_raw, "2024-05-01T08:15:30+07:00");
    ASSERT_TRUE(r.timestamp);
    // The hour stays as the terminal wrote it, 8 and not 1 in UTC, and the offset is kept beside
    // it as 25,200 seconds.
    EXPECT_EQ(r.timestamp->hour, 8);
    EXPECT_EQ(r.timestamp->utc_offset_seconds, 7 * 3600);
    // The empty employeeNoString gives way to employeeNo, whose number 1234 becomes text.
    EXPECT_EQ(r.employee_no, "1234");
    EXPECT_EQ(r.person_name, "สมชาย ใจดี");
    EXPECT_EQ(r.card_no, "123");
    // A numeric 0 reads as no door, while the reader number 1 becomes the text 1.
    EXPECT_EQ(r.door_no, "");
    EXPECT_EQ(r.reader_no, "1");
    EXPECT_EQ(r.major, 5);
    EXPECT_EQ(r.minor, 75);
    EXPECT_EQ(r.verify_mode, "cardOrFace");
    EXPECT_EQ(r.attendance, "checkIn");
    EXPECT_EQ(r.serial_no, "991");
    // The whole item, member order and all, comes back from extra.
    EXPECT_EQ(r.extra.value(), Json::parse(item));
    // Comparing the dumped text checks the order of the members as well as their values.
    EXPECT_EQ(r.extra.dump(), Json::parse(item).dump());
}

TEST(JsonPage, TextFormOfMemberValues) {
    // Values that count as nothing (null, false, zero, empty text, empty array, empty object)
    // become empty text. The quoted 0 is a text and stays. Arrays and objects that hold something
    // come out as JSON without blanks, and the largest unsigned 64-bit number keeps all its
    // digits.
    const std::pair<const char*, const char*> cases[] = {
        {"null", ""},
        {"false", ""},
        {"0", ""},
        {"0.0", ""},
        {"\"\"", ""},
        {"[]", ""},
        {"{}", ""},
        {"\"x y\"", "x y"},
        {"\"0\"", "0"},
        {"42", "42"},
        {"-7", "-7"},
        {"true", "true"},
        {"1.5", "1.5"},
        {"[1, \"a\"]", "[1,\"a\"]"},
        {"{\"a\": {\"b\": 1}}", "{\"a\":{\"b\":1}}"},
        {"18446744073709551615", "18446744073709551615"},
    };
    // A name and a door number go through the same conversion, so one table serves both.
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(json_item_with("name", value).person_name, expected) << value;
        EXPECT_EQ(json_item_with("doorNo", value).door_no, expected) << value;
    }
}

TEST(JsonPage, IntegerOfMemberValues) {
    // The empty kinds give 0 and true gives 1. Text may have blanks around it and a sign, and a
    // fraction is accepted when it is whole, as 5.0 is. The last entry is the largest signed
    // 64-bit value.
    const std::pair<const char*, std::int64_t> good[] = {
        {"null", 0},      {"false", 0},
        {"0", 0},         {"\"\"", 0},
        {"[]", 0},        {"{}", 0},
        {"5", 5},         {"-3", -3},
        {"\" 12 \"", 12}, {"\"+7\"", 7},
        {"\"-8\"", -8},   {"true", 1},
        {"5.0", 5},       {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& [value, expected] : good) {
        EXPECT_EQ(json_item_with("major", value).major, expected) << value;
        EXPECT_EQ(json_item_with("minor", value).minor, expected) << value;
    }
    // Text must be a whole number in full, so the quoted 1.5 and 12a are refused. 5.5 has a
    // fractional part, 9223372036854775808 is one past the signed 64-bit range, and 1e300 is far
    // outside it.
    const char* bad[] = {"\"abc\"", "\"1.5\"",    "\"12a\"", "\"1 2\"",
                         "[1]",     "{\"a\": 1}", "5.5",     "9223372036854775808",
                         "1e300"};
    for (const char* value : bad) {
        for (const char* member : {"major", "minor"}) {
            try {
                // A bad value must not pass for a syntax error: the JSON itself is well formed.
                // The message has to name the member, so that a reader of the log can tell which
                // one was wrong.
                json_item_with(member, value);
                ADD_FAILURE() << member << " " << value << " was read";
            } catch (const isapi::JsonSyntaxError&) {
                ADD_FAILURE() << member << " " << value << " taken for a syntax error";
            } catch (const DataError& error) {
                EXPECT_THAT(error.what(), HasSubstr(member)) << value;
            }
        }
    }
}

TEST(JsonPage, CardNumberEmployeeNumberAndDoor) {
    EXPECT_EQ(json_item_with("cardNo", "\"000123\"").card_no, "123");
    // Leading zeros are dropped only while a digit other than zero follows; a card number made of
    // zeros keeps them all, or nothing would be left.
    EXPECT_EQ(json_item_with("cardNo", "\"0000\"").card_no, "0000");
    EXPECT_EQ(json_item_with("cardNo", "\"0\"").card_no, "0");
    EXPECT_EQ(json_item_with("cardNo", "123").card_no, "123");
    // The bare number 0 is empty by the general rule for values, while the quoted 0 above is a
    // text and stays.
    EXPECT_EQ(json_item_with("cardNo", "0").card_no, "");
    EXPECT_EQ(json_item_with("doorNo", "0").door_no, "");
    EXPECT_EQ(json_item_with("doorNo", "\"0\"").door_no, "0");

    // Uses the form without the AcsEvent wrapper. at(0) throws when no record was read, so a lost
    // item fails the test instead of being read out of bounds.
    const auto employee = [](const std::string& members) {
        return json_page(R"({"InfoList": [{)" + members + "}]}").records.at(0).employee_no;
    };
    EXPECT_EQ(employee(R"("employeeNoString": "", "employeeNo": 1234)"), "1234");
    // employeeNoString wins when it holds something, and employeeNo is used when it is empty or
    // absent. Unlike a card number, an employee number keeps its leading zeros, as 0042 shows
    // below.
    EXPECT_EQ(employee(R"("employeeNoString": "E-7", "employeeNo": 1)"), "E-7");
    EXPECT_EQ(employee(R"("employeeNo": "0042")"), "0042");
    EXPECT_EQ(employee(R"("employeeNoString": null)"), "");
    EXPECT_EQ(employee(R"("employeenostring": "x")"), "");  // names are matched exactly
}

TEST(JsonPage, StatusTotalAndWrapper) {
    // The status is matched without regard to case, the total may be given as text, and an item
    // with no members still makes a record.
    EventPage page = json_page(
        R"({"AcsEvent": {"responseStatusStrg": "more", "totalMatches": "72", "InfoList": [{}]}})");
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.total, 72);
    EXPECT_EQ(page.records.size(), 1u);

    page = json_page(
        R"({"searchID": "x", "responseStatusStrg": "MORE", "totalMatches": 3, "InfoList": [{"name": "a"}, {"name": "b"}]})");
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.total, 3);
    ASSERT_EQ(page.records.size(), 2u);
    EXPECT_EQ(page.records[1].person_name, "b");

    // A page can announce more and yet bring no records; the reader reports both facts and leaves
    // it to the search to decide whether to go on.
    page = json_page(R"({"AcsEvent": {"responseStatusStrg": "MORE", "InfoList": []}})");
    EXPECT_TRUE(page.more);
    EXPECT_TRUE(page.records.empty());

    // The wrapper counts when present; members beside it are not read.
    page = json_page(
        R"({"InfoList": [1, 2], "totalMatches": "x", "AcsEvent": {"InfoList": [{"name": "in"}], "totalMatches": 1}})");
    // The InfoList and total beside the wrapper have shapes that would fail if they were read, so
    // a result here also proves that they were passed over.
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.records[0].person_name, "in");

    // A member given twice keeps its later value.
    page = json_page(
        R"({"AcsEvent": {"InfoList": [{"name": "old"}]}, "AcsEvent": {"InfoList": [{"name": "new", "name": "newer"}]}})");
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.records[0].person_name, "newer");
    EXPECT_EQ(page.records[0].extra.value(), Json::parse(R"({"name": "newer"})"));

    // A list that is null, false, an empty text or an empty object counts as an empty list. An
    // object or text that holds something is refused, as the test of wrong shapes shows.
    for (const char* empty_list : {"null", "[]", "{}", "\"\"", "false"}) {
        page = json_page(std::string(R"({"AcsEvent": {"totalMatches": 0, "InfoList": )") +
                         empty_list + "}}");
        EXPECT_TRUE(page.records.empty()) << empty_list;
        EXPECT_FALSE(page.more);
    }
    page = json_page(
        R"({"AcsEvent": {"searchID": "x", "responseStatusStrg": "NO MATCH", "numOfMatches": 0, "totalMatches": 0}})");
    EXPECT_TRUE(page.records.empty());
    EXPECT_EQ(page.total, 0);
}

TEST(JsonPage, WrongShapesAreDataFailures) {
    // These texts are all valid JSON, so the failure must come from the shape: a top level or
    // wrapper that is not an object, a list or item of the wrong kind, or a number that cannot be
    // read. One bad item fails the whole page, even after a good one.
    const char* cases[] = {
        "[]",
        "\"text\"",
        "42",
        R"({"AcsEvent": []})",
        R"({"AcsEvent": "x"})",
        R"({"AcsEvent": {"InfoList": {"a": 1}}})",
        R"({"AcsEvent": {"InfoList": "x"}})",
        R"({"AcsEvent": {"InfoList": [1]}})",
        R"({"AcsEvent": {"InfoList": [{"name": "a"}, []]}})",
        R"({"InfoList": [null]})",
        R"({"AcsEvent": {"totalMatches": "lots"}})",
        R"({"AcsEvent": {"totalMatches": [1]}})",
        R"({"AcsEvent": {"totalMatches": {"n": 1}}})",
        R"({"AcsEvent": {"InfoList": [{"major": "five"}]}})",
    };
    for (const char* text : cases) {
        // The handler for syntax errors stands first: were JsonSyntaxError also a DataError, the
        // second handler would take it and a wrong kind of failure would pass unseen until the
        // message check.
        try {
            json_page(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const isapi::JsonSyntaxError&) {
            ADD_FAILURE() << "syntax error for " << text;
        } catch (const DataError& error) {
            EXPECT_THAT(error.what(), StartsWith("ข้อมูล Event จากอุปกรณ์ผิดรูปแบบ: ")) << text;
        }
    }
}

TEST(JsonPage, SyntaxErrorsCarryTheParsersDescription) {
    // An empty answer, an XML answer, a text cut short and a second document after the first all
    // fail as syntax errors, with the parser's own words after the fixed start of the message.
    for (const char* text :
         {"", "<?xml version=\"1.0\"?><ResponseStatus/>", R"({"AcsEvent": {)", "{} {}"}) {
        try {
            json_page(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const isapi::JsonSyntaxError& error) {
            EXPECT_THAT(error.what(), StartsWith("อ่าน Event ไม่สำเร็จ (JSON): ")) << text;
            EXPECT_THAT(error.what(), HasSubstr("parse error")) << text;
        }
    }
}

// Where JSON's grammar is strict (numbers, escapes, surrogates, control
// characters, what may follow the document), the page reader refuses exactly
// what a strict JSON reader refuses, always as a syntax failure; what it
// accepts reads back as the same value.
TEST(JsonPage, AcceptsExactlyWhatJsonAllows) {
    const std::string values[] = {
        "0",
        "-0",
        "-0.0",
        "1.5e3",
        "1E-400",
        "1e400",
        "-1e400",
        "01",
        "-",
        "1.",
        ".5",
        "+1",
        "1e",
        "0x10",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "\"a\\u00e9b\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\\ud83dx\"",
        "\"\\ud83d\\u0041\"",
        "\"\\u12\"",
        "\"\\x41\"",
        "\"\\/\"",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"a\x7f\"",
        "\"a\x1f\"",
        "\"a\x19\"",
        "\"a\x1a\"",
        "\"a\x1e\"",
        "\"\\u001e\"",
        "\"0123456789abcdef0123456789abcdef\x1bxyz\"",
        "'a'",
        "\"unclosed",
        "[1,]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1: 2}",
        "[]",
        "{}",
    };
    for (const std::string& value : values) {
        const std::string text = R"({"InfoList": [{"name": )" + value + "}]}";
        SCOPED_TRACE(text);
        // Json::accept is the reference here. The table holds no expected results, so adding a
        // value needs nothing but the value, and the reader must agree with it in both directions.
        const bool allowed = Json::accept(text);
        const Reading reading = read_json(text, isapi::ItemCopy::keep);
        if (allowed) {
            // Stops this test when the page is missing, since the next lines read from it. The
            // allowed value is then compared with what Json::parse makes of the same text.
            ASSERT_TRUE(reading.page) << reading.failure;
            ASSERT_EQ(reading.page->records.size(), 1u);
            EXPECT_EQ(reading.page->records[0].extra.value(), Json::parse(text)["InfoList"][0]);
        } else {
            EXPECT_THAT(reading.failure,
                        StartsWith("syntax: อ่าน Event ไม่สำเร็จ (JSON): parse error"));
        }
    }
    // Around the document: blanks of every kind JSON knows, a byte-order
    // mark, anything after the document, a NUL byte (the end of the text
    // outside a string, an unclosed string inside one).
    const std::string documents[] = {
        " \t\r\n{}\n",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB\xBF",
        "\xEF\xBB{}",
        "{} x",
        "{}{}",
        "{}\v",
        "\f{}",
        "{}\x1c",
        std::string("{}\0 \x1c", 5),
        std::string("{}\0 x", 5),
        std::string("{\"a\": \"b\0c\"}", 13),
        std::string("\0{}", 3),
        "",
        " ",
    };
    for (const std::string& text : documents) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // The texts with a NUL byte were built with an explicit length, because a string made from
        // a plain literal would end at that byte. The whole text, NUL and what follows, therefore
        // reaches both the reader and Json::accept.
        const Reading reading = read_json(text, isapi::ItemCopy::keep);
        if (Json::accept(text))
            EXPECT_TRUE(reading.page) << reading.failure;
        else
            EXPECT_THAT(reading.failure,
                        StartsWith("syntax: อ่าน Event ไม่สำเร็จ (JSON): parse error"));
    }
}

// The raw control bytes a page must not hold are looked for many bytes at a
// time: one is found, at its own offset, wherever it falls against those
// blocks, and the bytes beside it in value (19, 20, 7F, and the high bytes of
// Thai letters, negative as signed bytes) are let through to the parser.
TEST(JsonPage, ControlBytesAreFoundWhereverTheyFall) {
    const std::string head = R"({"InfoList": [{"name": ")";
    // Moving the control byte through 40 offsets puts it at each position within a block of up to
    // 32 bytes, and across the border between blocks. The 37 letters after it keep it from being
    // found just because it lies near the end of the text.
    for (std::size_t before = 0; before < 40; ++before) {
        for (const char control : {'\x1A', '\x1C', '\x1F'}) {
            const std::string text =
                head + std::string(before, 'a') + control + std::string(37, 'b') + "\"}]}";
            SCOPED_TRACE(::testing::PrintToString(text));
            // The offset counts from 0. The head is 24 bytes long, so with 5 letters before it the
            // control byte is reported at byte 29.
            EXPECT_EQ(read_json(text, isapi::ItemCopy::drop).failure,
                      "syntax: อ่าน Event ไม่สำเร็จ (JSON): parse error at byte " +
                          std::to_string(head.size() + before) +
                          ": a control character outside an escape");
        }
        const std::string thai = "\xE0\xB8\x9A\xE0\xB8\xBF";  // bytes 9A and BF among them
        // The byte 9A has the same low seven bits as the control byte 1A, so a scan that ignored
        // the high bit would refuse this name. The blank and 7F lie just outside the refused range
        // as well, and the text must come back unchanged.
        const std::string text =
            head + std::string(before, 'a') + thai + "\x7F " + std::string(37, 'b') + "\"}]}";
        SCOPED_TRACE(::testing::PrintToString(text));
        const Reading reading = read_json(text, isapi::ItemCopy::drop);
        ASSERT_TRUE(reading.page) << reading.failure;
        EXPECT_EQ(reading.page->records.at(0).person_name,
                  std::string(before, 'a') + thai + "\x7F " + std::string(37, 'b'));
    }
}

TEST(JsonPage, ErrorDocumentIsAFailureNotAnEmptyPage) {
    // The message takes statusString, then subStatusCode in parentheses when there is one, and
    // falls back on the bare code when there is no text, as in statusCode 3. The code may be a
    // number or a text, and the document may sit inside the AcsEvent wrapper.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"requestURL": "/ISAPI/AccessControl/AcsEvent?format=json", "statusCode": 4, )"
         R"("statusString": "Invalid Operation", "subStatusCode": "notSupport", "errorCode": 1073741825})",
         "อุปกรณ์ปฏิเสธคำขอค้นหา Event: Invalid Operation (notSupport)"},
        {R"({"statusCode": "6", "statusString": "Invalid Content"})",
         "อุปกรณ์ปฏิเสธคำขอค้นหา Event: Invalid Content"},
        {R"({"AcsEvent": {"statusCode": 3}})", "อุปกรณ์ปฏิเสธคำขอค้นหา Event: statusCode 3"},
    };
    for (const auto& [text, message] : cases) {
        try {
            json_page(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const HttpError& error) {
            EXPECT_EQ(std::string(error.what()), message);
            // The refusal was read from the document and not from the HTTP layer, so the failure
            // carries no status and no body.
            EXPECT_FALSE(error.status);
            EXPECT_TRUE(error.body.empty());
        }
    }
    // Status 1 is success; and a real answer with a status code is read as usual.
    EXPECT_TRUE(json_page(R"({"statusCode": 1, "statusString": "OK"})").records.empty());
    // A list of items or a responseStatusStrg marks the document as a search answer, and a
    // statusCode of 4 next to it then does not turn it into a refusal.
    EXPECT_EQ(
        json_page(R"({"AcsEvent": {"statusCode": 4, "InfoList": [{"name": "a"}]}})").records.size(),
        1u);
    EXPECT_TRUE(json_page(R"({"AcsEvent": {"statusCode": 4, "responseStatusStrg": "NO MATCH"}})")
                    .records.empty());
}

TEST(JsonPage, UndecodableBytesBecomeReplacementCharacters) {
    // The literal is split because a hex escape takes in every hex digit that follows: FF and the
    // letter B would run together. FF becomes one replacement character. E0 needs a second byte
    // from A0 to BF, so 80 does not continue it and both bytes are replaced, one character each.
    const EventPage page = json_page(
        "{\"InfoList\": [{\"name\": \"A\xFF"
        "B\xE0\x80"
        "C\"}]}");
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(page.records[0].person_name,
              "A\xEF\xBF\xBD"
              "B\xEF\xBF\xBD\xEF\xBF\xBD"
              "C");
    EXPECT_EQ(repair_utf8("ok ก"), "ok ก");
    // A lead byte with nothing after it gives a single replacement character.
    EXPECT_EQ(repair_utf8("\xC3"), "\xEF\xBF\xBD");
}

TEST(JsonPage, RecordFromOneItem) {
    const Json item = Json::parse(R"({"cardNo": "007", "doorNo": 2, "major": "5"})");
    // A single parsed item goes through the same conversions as an item on a page: zeros dropped
    // from the card number, the door number turned into text and a quoted 5 read as a number. The
    // item's copy is kept here without being asked for.
    const EventRecord r = isapi::record_from_json(item, test_device());
    EXPECT_EQ(r.card_no, "7");
    EXPECT_EQ(r.door_no, "2");
    EXPECT_EQ(r.major, 5);
    EXPECT_EQ(r.extra.value(), item);
}

// ---------------------------------------------------------------------------
// XML pages.

const char* const kXmlPage = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<AcsEvent version="2.0" xmlns="http://www.isapi.org/ver20/XMLSchema">
  <searchID>x</searchID>
  <responseStatusStrg>more</responseStatusStrg>
  <numOfMatches>2</numOfMatches>
  <totalMatches>72</totalMatches>
  <InfoList size="2">
    <Info>
      <major>5</major><minor>75</minor>
      <time>2024-05-01T08:15:30+07:00</time>
      <cardNo>000123</cardNo><name> สมหญิง รักไทย </name>
      <cardReaderNo>0</cardReaderNo><doorNo>0</doorNo>
      <employeeNoString></employeeNoString><employeeNo>1234</employeeNo>
      <serialNo>77</serialNo><currentVerifyMode>face</currentVerifyMode>
      <attendanceStatus>checkOut</attendanceStatus>
    </Info>
    <Info><major>-5</major><minor>+21</minor><employeeNoString>E9</employeeNoString></Info>
  </InfoList>
</AcsEvent>)";

// The XML reading keeps what the JSON reading drops: the card number stays 000123, and a door or
// reader number of 0 stays 0. The employee number follows the same order in both, so the empty
// employeeNoString gives way to employeeNo.
TEST(XmlPage, MapsFieldsAndKeepsCardZerosAndDoorZero) {
    const EventPage page = xml_page(kXmlPage);
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.total, 72);
    ASSERT_EQ(page.records.size(), 2u);
    const EventRecord& r = page.records[0];
    EXPECT_EQ(r.device_name, "ประตูหน้า");
    EXPECT_EQ(r.time_raw, "2024-05-01T08:15:30+07:00");
    ASSERT_TRUE(r.timestamp);
    EXPECT_EQ(r.timestamp->minute, 15);
    EXPECT_EQ(r.card_no, "000123");
    EXPECT_EQ(r.person_name, "สมหญิง รักไทย");  // declared encoding ignored, text trimmed
    EXPECT_EQ(r.door_no, "0");
    EXPECT_EQ(r.reader_no, "0");
    EXPECT_EQ(r.employee_no, "1234");
    EXPECT_EQ(r.serial_no, "77");
    EXPECT_EQ(r.major, 5);
    EXPECT_EQ(r.minor, 75);
    EXPECT_EQ(r.verify_mode, "face");
    EXPECT_EQ(r.attendance, "checkOut");
    // The copy in extra belongs to the JSON form, so a record read from XML has none.
    EXPECT_TRUE(r.extra.empty());
    // The second Info has few elements. Signs are accepted in front of the numbers, and a missing
    // time leaves the raw text empty and the timestamp unset.
    EXPECT_EQ(page.records[1].major, -5);
    EXPECT_EQ(page.records[1].minor, 21);
    EXPECT_EQ(page.records[1].employee_no, "E9");
    EXPECT_EQ(page.records[1].time_raw, "");
    EXPECT_FALSE(page.records[1].timestamp);
}

TEST(XmlPage, NamespacesAndDepthDoNotMatter) {
    // The elements carry two different prefixes, and one Info sits inside a Group. Both are found,
    // since elements are matched by the part of the name after the colon and at any depth.
    const EventPage prefixed = xml_page(
        R"(<isapi:AcsEvent xmlns:isapi="http://www.isapi.org/ver20/XMLSchema">)"
        R"(<isapi:responseStatusStrg>MORE</isapi:responseStatusStrg><isapi:totalMatches>5</isapi:totalMatches>)"
        R"(<isapi:InfoList><isapi:Info><isapi:name>a</isapi:name></isapi:Info>)"
        R"(<isapi:Group><other:Info xmlns:other="urn:x"><other:name>b</other:name></other:Info></isapi:Group>)"
        R"(</isapi:InfoList></isapi:AcsEvent>)");
    EXPECT_TRUE(prefixed.more);
    EXPECT_EQ(prefixed.total, 5);
    ASSERT_EQ(prefixed.records.size(), 2u);
    EXPECT_EQ(prefixed.records[0].person_name, "a");
    EXPECT_EQ(prefixed.records[1].person_name, "b");

    // Every Info in document order, the root and nested ones included.
    const EventPage nested = xml_page(
        "<Info><name>root</name><InfoList><Info><name>1</name><Info><name>1.1</name></Info></Info>"
        "<G><H><Info><name>2</name></Info></H></G></InfoList><Info><name>3</name></Info></Info>");
    std::vector<std::string> names;
    // The names tell where the element stood. An Info inside another gives a record of its own,
    // and the outer record keeps its own name, so 1 and 1.1 both appear, in that order.
    for (const auto& record : nested.records) names.push_back(record.person_name);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "1", "1.1", "2", "3"}));
    EXPECT_FALSE(nested.more);
    EXPECT_EQ(nested.total, 0);
}

TEST(XmlPage, Failures) {
    // Text that is not well-formed XML fails as an HttpError, unlike broken JSON, which has its
    // own JsonSyntaxError. An empty answer and a JSON document fall under this too.
    for (const char* text :
         {"", "not xml", "<AcsEvent><InfoList></AcsEvent>", "{\"AcsEvent\": {}}"}) {
        try {
            xml_page(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const HttpError& error) {
            EXPECT_THAT(error.what(), StartsWith("อ่าน Event ไม่สำเร็จ (XML): ")) << text;
            // Something must follow the fixed start of the message, or the reason would be lost.
            EXPECT_GT(std::string(error.what()).size(),
                      std::string("อ่าน Event ไม่สำเร็จ (XML): ").size());
            EXPECT_FALSE(error.status);
            EXPECT_TRUE(error.body.empty());
        }
    }
    // These pages are well-formed XML with a number that cannot be read, and that is a DataError.
    // The rule is stricter than for JSON: 1.0 is refused here, while a JSON number such as 5.0 is
    // taken as 5.
    for (const char* text :
         {"<AcsEvent><totalMatches>many</totalMatches></AcsEvent>",
          "<AcsEvent><InfoList><Info><major>5a</major></Info></InfoList></AcsEvent>",
          "<AcsEvent><InfoList><Info><minor>1.0</minor></Info></InfoList></AcsEvent>"}) {
        try {
            xml_page(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const HttpError&) {
            ADD_FAILURE() << "HTTP failure for " << text;
        } catch (const DataError& error) {
            EXPECT_THAT(error.what(), HasSubstr("ไม่ใช่จำนวนเต็ม")) << text;
        }
    }
    // A ResponseStatus document gives the same message as its JSON counterpart, so a refusal reads
    // alike whichever format the search was using.
    try {
        xml_page(
            R"(<?xml version="1.0" encoding="UTF-8"?><ResponseStatus version="2.0" )"
            R"(xmlns="http://www.isapi.org/ver20/XMLSchema"><requestURL>/ISAPI/AccessControl/AcsEvent</requestURL>)"
            R"(<statusCode>4</statusCode><statusString>Invalid Operation</statusString>)"
            R"(<subStatusCode>notSupport</subStatusCode></ResponseStatus>)");
        ADD_FAILURE() << "error document read as a page";
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "อุปกรณ์ปฏิเสธคำขอค้นหา Event: Invalid Operation (notSupport)");
        EXPECT_FALSE(error.status);
    }
    // Status 1 is success and gives a page without records. The next check has status 4 beside a
    // responseStatusStrg, which again marks a real answer and not a refusal.
    EXPECT_TRUE(
        xml_page("<ResponseStatus><statusCode>1</statusCode></ResponseStatus>").records.empty());
    EXPECT_TRUE(xml_page("<AcsEvent><responseStatusStrg>NO "
                         "MATCH</responseStatusStrg><statusCode>4</statusCode></AcsEvent>")
                    .records.empty());
}

TEST(XmlText, NamespaceBlindFirstChildTextBeforeFirstElement) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(
        R"(<root xmlns:p="urn:x" xmlns="urn:d"><p:name>  สมชาย <b>x</b> tail</p:name><name>second</name>)"
        R"(<Name>case</Name><empty/><cdata><![CDATA[ 12 ]]></cdata><mixed>a<!-- note -->b<i/>c</mixed>)"
        R"(<deep><name>inner</name></deep></root>)"));
    const pugi::xml_node root = document.document_element();
    // The prefixed name is found first although a plain one follows. Its text ends at the first
    // child element, so the b element and the tail are left out, and the blanks around it are
    // trimmed.
    EXPECT_EQ(_text(root, "name"), "สมชาย");
    EXPECT_EQ(_text(root, "Name"), "case");
    EXPECT_EQ(_text(root, "empty"), "");
    EXPECT_EQ(_text(root, "missing"), "");
    EXPECT_EQ(_text(root, "cdata"), "12");
    // A comment does not end the text but an element does: a and b are joined across the comment,
    // and c after the i element is not read.
    EXPECT_EQ(_text(root, "mixed"), "ab");
    // The first thing inside deep is an element, so there is no text before it, and the text of
    // the inner name is not taken for its own.
    EXPECT_EQ(_text(root, "deep"), "");
    EXPECT_EQ(_text(root, "b"), "");  // direct children only
}

TEST(DeviceInfo, ReadsTheIdentityDocument) {
    const auto info = isapi::parse_device_info(
        R"(<?xml version="1.0" encoding="UTF-8"?><DeviceInfo version="2.0" xmlns="http://www.isapi.org/ver20/XMLSchema">)"
        R"(<deviceName>ประตู 1</deviceName><deviceID>1</deviceID><model>DS-K1T671M</model>)"
        R"(<serialNumber>DS-K1T0001</serialNumber><firmwareVersion>V3.2.30</firmwareVersion></DeviceInfo>)");
    // The five keys are there whatever the document holds: no MAC address was given, so mac is
    // empty text and not a missing key. Elements without a key, such as deviceID, are left out.
    EXPECT_EQ(info, (std::map<std::string, std::string>{{"name", "ประตู 1"},
                                                        {"model", "DS-K1T671M"},
                                                        {"serial", "DS-K1T0001"},
                                                        {"mac", ""},
                                                        {"firmware", "V3.2.30"}}));
    for (const char* text : {"", "<DeviceInfo>"}) {
        try {
            isapi::parse_device_info(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const HttpError& error) {
            // Not XML where a terminal answers with XML: not a terminal.
            EXPECT_EQ(error.kind, FailureKind::not_isapi);
            EXPECT_THAT(error.what(), StartsWith(explain_failure(FailureKind::not_isapi, "") +
                                                 " (อ่านข้อมูลอุปกรณ์ไม่สำเร็จ: "));
            EXPECT_FALSE(error.status);
        }
    }
}

// ---------------------------------------------------------------------------
// The compact item form as the page reader writes it.

TEST(JsonPage, NestingDeeperThanTheLimitIsADataFailure) {
    // The top level, InfoList and the item take three levels; a member's value
    // of k nested arrays reaches 3 + k.
    const std::size_t at_limit = isapi::MAX_JSON_DEPTH - 3;
    // Builds an item whose member holds the given number of arrays, one inside the other: depth 2
    // gives [[]]. serialNo stands ahead of it, so the test can see that the rest of the item was
    // read.
    const auto item_with = [](const std::string& member, std::size_t depth) {
        std::string value(depth, '[');
        value.append(depth, ']');
        return R"({"serialNo": 7, ")" + member + "\": " + value + "}";
    };
    const auto page_with = [](const std::string& item) {
        return R"({"InfoList": [)" + item + "]}";
    };
    // The member major is missing from this list, because an array that holds something is no
    // integer and would fail at any depth. The member unread is in it because depth also counts in
    // members that no field takes.
    for (const std::string member : {"name", "time", "cardNo", "unread"}) {
        SCOPED_TRACE(member);
        // At the limit the item is read and kept whole.
        const std::string item = item_with(member, at_limit);
        const EventPage page = json_page(page_with(item));
        ASSERT_EQ(page.records.size(), 1u);
        EXPECT_EQ(page.records[0].serial_no, "7");
        EXPECT_EQ(page.records[0].extra.value(), Json::parse(item));
    }
    for (const std::string member : {"name", "time", "cardNo", "major", "unread"}) {
        SCOPED_TRACE(member);
        // The limit is 256 levels, so the first depth tried is 254, one level too many. The two
        // large depths would be the first to exhaust the stack of a reader that calls itself once
        // per level.
        for (const std::size_t depth : {at_limit + 1, std::size_t{10000}, std::size_t{1000000}}) {
            try {
                json_page(page_with(item_with(member, depth)));
                ADD_FAILURE() << "read at depth " << depth;
            } catch (const isapi::JsonSyntaxError&) {
                ADD_FAILURE() << "a syntax error";
            } catch (const DataError& error) {
                EXPECT_STREQ(error.what(), "ข้อมูล Event จากอุปกรณ์ผิดรูปแบบ: ค่าซ้อนกันลึกเกิน 256 ชั้น");
            }
        }
    }
    // A single item handed over as a value is checked the same way.
    Json deep = Json::array();
    // Moving the value into the new array spares a copy of the whole nest in each of the 5,000
    // rounds.
    for (std::size_t i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
    EXPECT_THROW(isapi::record_from_json(Json{{"name", std::move(deep)}}, test_device()),
                 DataError);
}

TEST(CompactJson, SmallerThanTheItemText) {
    const std::string item =
        R"({"major":5,"minor":75,"time":"2024-05-01T08:15:30+07:00","name":"สมชาย ใจดี","cardReaderNo":1,)"
        R"("doorNo":1,"employeeNoString":"100001","type":0,"serialNo":1234,"userType":"normal",)"
        R"("currentVerifyMode":"cardOrFaceOrFp","attendanceStatus":"checkIn","statusValue":0,"mask":"no"})";
    const EventPage page = json_page(R"({"InfoList": [)" + item + "]}");
    ASSERT_EQ(page.records.size(), 1u);
    // Whole numbers keep the comparison exact: the stored form must take less than 70% of the
    // bytes of the item's text. The line after it makes sure that nothing was lost to get there.
    EXPECT_LT(page.records[0].extra.stored_size() * 10, item.size() * 7);
    EXPECT_EQ(page.records[0].extra.dump(), Json::parse(item).dump());
}

// ---------------------------------------------------------------------------
// Whole searches against the simulated terminal.

const DateTime kStart = at(2024, 4, 30);
// With kStart this covers 30 April to 2 May, a day on either side of the 1 May on which sim_args
// places the events, so the local zone of the machine cannot push an event out of the search.
const DateTime kEnd = at(2024, 5, 2, 23, 59, 59);

// With 72 events a search in pages of 30 ends on a short page: 30, 30 and 12. The extra options go
// after the standard ones.
std::vector<std::string> sim_args(std::vector<std::string> extra, int events = 72) {
    std::vector<std::string> args = {"--first-day", "2024-05-01", "--days",
                                     "1",           "--events",   std::to_string(events)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

using testing::sim_device;

struct SearchRequest {
    std::string target;
    // The HTTP status the simulator answered with; answered uses it to leave the 401 challenges
    // out.
    int status;
    std::string search_id;
    // Stays -1 when an XML body could not be parsed, so such a request stands out from one for
    // position 0.
    std::int64_t position;
    std::int64_t max_results;
    std::string body;
};

// The search requests the terminal saw, with their conditions.
std::vector<SearchRequest> search_requests(const testing::SimTerminal& sim) {
    std::vector<SearchRequest> out;
    const Json stats = sim.stats();
    for (const Json& request : stats.at("requests")) {
        const std::string target = request.at("target").get<std::string>();
        // rfind from position 0 is a test for the start of the text. It lets both forms of the
        // target through, with and without format=json, and skips requests for anything else.
        if (target.rfind("/ISAPI/AccessControl/AcsEvent", 0) != 0) continue;
        SearchRequest r{target, request.at("status").get<int>(), "", -1,
                        -1,     request.value("body", "")};
        // The target says which format the body has. A JSON body must hold the whole condition,
        // since at throws on a missing member, while an XML body that does not parse leaves the
        // defaults in place.
        if (target.find("format=json") != std::string::npos) {
            const Json condition = Json::parse(r.body).at("AcsEventCond");
            r.search_id = condition.at("searchID").get<std::string>();
            r.position = condition.at("searchResultPosition").get<std::int64_t>();
            r.max_results = condition.at("maxResults").get<std::int64_t>();
        } else {
            pugi::xml_document document;
            if (document.load_string(r.body.c_str())) {
                const pugi::xml_node root = document.document_element();
                r.search_id = _text(root, "searchID");
                r.position = std::stoll(_text(root, "searchResultPosition"));
                r.max_results = std::stoll(_text(root, "maxResults"));
            }
        }
        out.push_back(r);
    }
    return out;
}

// Authenticated search requests that the terminal answered (the first 401 aside).
std::vector<SearchRequest> answered(const std::vector<SearchRequest>& requests) {
    std::vector<SearchRequest> out;
    // The terminal logs the challenge as a request with the same position as its repeat. Left in,
    // it would make the first position appear twice.
    for (const auto& r : requests)
        if (r.status != 401) out.push_back(r);
    return out;
}

std::vector<std::int64_t> positions(const std::vector<SearchRequest>& requests) {
    std::vector<std::int64_t> out;
    for (const auto& r : requests) out.push_back(r.position);
    return out;
}

using Progress = std::vector<std::pair<int, int>>;

TEST(FetchEvents, PagesOf30And30And12) {
    testing::SimTerminal sim(sim_args({}));
    HikvisionClient client(sim_device(sim));
    Progress progress;
    // The fourth argument caps the number of records, and 0 means no cap. Progress gets the
    // running count and the total the terminal claims, once per page.
    const auto records = client.fetch_events(
        kStart, kEnd, 30, 0, [&](int done, int total) { progress.emplace_back(done, total); });
    EXPECT_EQ(records.size(), 72u);
    EXPECT_EQ(progress, (Progress{{30, 72}, {60, 72}, {72, 72}}));
    const auto requests = search_requests(sim);
    const auto pages = answered(requests);
    EXPECT_EQ(positions(pages), (std::vector<std::int64_t>{0, 30, 60}));
    // This loop goes over the unfiltered list, so the request that met the challenge must have
    // carried the same complete body and search identifier as the pages that followed.
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/ISAPI/AccessControl/AcsEvent?format=json");
        EXPECT_EQ(r.search_id, requests.front().search_id);
        EXPECT_EQ(r.max_results, 30);
        EXPECT_TRUE(std::regex_match(
            r.body,
            std::regex(
                R"(\{"AcsEventCond": \{"searchID": "[0-9a-f-]{36}", )"
                R"("searchResultPosition": \d+, "maxResults": 30, )"
                R"("major": 5, "minor": 0, "startTime": "2024-04-30T00:00:00[+-]\d\d:\d\d", )"
                R"("endTime": "2024-05-02T23:59:59[+-]\d\d:\d\d"\}\})")))
            << r.body;
    }
    EXPECT_EQ(sim.exchanges(), 4);  // three pages and one challenge

    // Records come in the terminal's order and carry its fields.
    for (std::size_t i = 1; i < records.size(); ++i) {
        ASSERT_TRUE(records[i].timestamp && records[i - 1].timestamp);
        // The raw times share one layout and one offset, so comparing them as text compares them
        // in time. Equal times are allowed.
        EXPECT_LE(records[i - 1].time_raw, records[i].time_raw);
    }
    for (const auto& r : records) {
        EXPECT_EQ(r.device_name, "ทดสอบ");
        EXPECT_EQ(r.device_host, "127.0.0.1");
        EXPECT_EQ(r.major, MAJOR_ACCESS_CONTROL);
        // Nothing reads the item's copy: a search does not keep it.
        EXPECT_TRUE(r.extra.empty());
    }

    // A second search makes a new identifier.
    sim.reset_stats();
    client.fetch_events(kStart, kEnd, 30);
    const auto again = search_requests(sim);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again.front().search_id, requests.front().search_id);
}

TEST(FetchEvents, ShortPagesAdvanceByTheRecordsReceived) {
    // The terminal sends 20 records where 30 were asked for. The next position must go up by the
    // 20 received; going up by 30 would skip records 20 to 29 and end with fewer than 72.
    testing::SimTerminal sim(sim_args({"--fault", "short-pages:20"}));
    HikvisionClient client(sim_device(sim));
    Progress progress;
    const auto records = client.fetch_events(
        kStart, kEnd, 30, 0, [&](int done, int total) { progress.emplace_back(done, total); });
    EXPECT_EQ(records.size(), 72u);
    EXPECT_EQ(positions(answered(search_requests(sim))),
              (std::vector<std::int64_t>{0, 20, 40, 60}));
    EXPECT_EQ(progress, (Progress{{20, 72}, {40, 72}, {60, 72}, {72, 72}}));
    // No record twice, none missing.
    std::set<std::string> serials;
    // A set drops duplicates, so 72 different serial numbers among 72 records rule out a repeat as
    // well as a gap.
    for (const auto& r : records) serials.insert(r.serial_no);
    EXPECT_EQ(serials.size(), 72u);
}

TEST(FetchEvents, LowerCaseMoreContinuesAndEmptyMoreEnds) {
    {
        testing::SimTerminal sim(sim_args({"--fault", "lower-more"}));
        HikvisionClient client(sim_device(sim));
        EXPECT_EQ(client.fetch_events(kStart, kEnd).size(), 72u);
        EXPECT_EQ(answered(search_requests(sim)).size(), 3u);
    }
    {
        // With 60 events the second page is full and still says more, so a third is asked for at
        // position 60. It comes back empty, and that ends the search even though it also announces
        // more.
        testing::SimTerminal sim(sim_args({"--fault", "more-empty"}, 60));
        HikvisionClient client(sim_device(sim));
        Progress progress;
        const auto records = client.fetch_events(
            kStart, kEnd, 30, 0, [&](int done, int total) { progress.emplace_back(done, total); });
        EXPECT_EQ(records.size(), 60u);
        EXPECT_EQ(positions(answered(search_requests(sim))),
                  (std::vector<std::int64_t>{0, 30, 60}));
        EXPECT_EQ(progress.back(), (std::pair<int, int>{60, 60}));
    }
}

TEST(FetchEvents, MaxRecordsCapsTheResult) {
    testing::SimTerminal sim(sim_args({}));
    HikvisionClient client(sim_device(sim));
    Progress progress;
    // The cap of 50 falls inside the second page. That page is read whole, so progress reports 60,
    // and the list is cut to 50 afterwards. The third page is not asked for.
    const auto records = client.fetch_events(
        kStart, kEnd, 30, 50, [&](int done, int total) { progress.emplace_back(done, total); });
    ASSERT_EQ(records.size(), 50u);
    EXPECT_EQ(progress, (Progress{{30, 72}, {60, 72}}));
    EXPECT_EQ(answered(search_requests(sim)).size(), 2u);

    // The first 50 of the full list.
    const auto all = client.fetch_events(kStart, kEnd);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].serial_no, all[i].serial_no);
}

TEST(FetchEvents, StopTestBeforeEveryPage) {
    testing::SimTerminal sim(sim_args({}));
    HikvisionClient client(sim_device(sim));
    bool progressed = false;
    // The stop test runs ahead of the first page as well, so a search stopped from the start sends
    // nothing, not even the request that would fetch the login challenge.
    const auto none = client.fetch_events(
        kStart, kEnd, 30, 0, [&](int, int) { progressed = true; }, [] { return true; });
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(progressed);
    EXPECT_EQ(sim.exchanges(), 0);

    // Stopped once the first page is in: no second page is asked for.
    bool stop = false;
    const auto some = client.fetch_events(
        kStart, kEnd, 30, 0, [&](int, int) { stop = true; }, [&] { return stop; });
    EXPECT_EQ(some.size(), 30u);
    EXPECT_EQ(answered(search_requests(sim)).size(), 1u);
}

TEST(FetchEvents, ImpossibleRangeFailsBeforeAnyRequest) {
    testing::SimTerminal sim(sim_args({}));
    HikvisionClient client(sim_device(sim));
    // 30 February and month 13 are refused as data failures, one as the start and one as the end
    // of the range, before a connection is opened.
    EXPECT_THROW(client.fetch_events(at(2024, 2, 30), kEnd), DataError);
    EXPECT_THROW(client.fetch_events(kStart, at(2024, 13, 1)), DataError);
    EXPECT_EQ(sim.exchanges(), 0);
}

// The first JSON page fails: the XML search runs from position 0 with the same
// search identifier and the records come from XML.
TEST(FetchEvents, XmlFallbackAtTheFirstPage) {
    // Three ways for the JSON form to fail: an HTTP status, an answer that is not JSON and a JSON
    // error document. Each must lead to the same XML search.
    for (const char* fault : {"json-404", "json-not-json", "json-error-doc"}) {
        SCOPED_TRACE(fault);
        testing::SimTerminal sim(sim_args({"--fault", fault}));
        HikvisionClient client(sim_device(sim));
        Progress progress;
        const auto records = client.fetch_events(
            kStart, kEnd, 30, 0, [&](int done, int total) { progress.emplace_back(done, total); });
        EXPECT_EQ(records.size(), 72u);
        EXPECT_EQ(progress, (Progress{{30, 72}, {60, 72}, {72, 72}}));
        const auto requests = answered(search_requests(sim));
        // One failed JSON request and three XML pages. The loops below rely on this count, so the
        // test stops here if it is wrong.
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[0].target, "/ISAPI/AccessControl/AcsEvent?format=json");
        EXPECT_EQ(requests[0].position, 0);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].target, "/ISAPI/AccessControl/AcsEvent");
            EXPECT_EQ(requests[i].search_id, requests[0].search_id);
            EXPECT_THAT(requests[i].body,
                        StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><AcsEventCond "));
        }
        EXPECT_EQ(positions(requests), (std::vector<std::int64_t>{0, 0, 30, 60}));
        for (const auto& r : records) EXPECT_TRUE(r.extra.empty());
        EXPECT_EQ(sim.exchanges(), 5);  // challenge, failed JSON page, three XML pages
    }
}

TEST(FetchEvents, BothErrorDocumentsFailTheSearch) {
    // JSON is refused first and the search turns to XML, which is refused as well. No third form
    // is left to try, so the refusal reaches the caller as an HttpError without a status.
    testing::SimTerminal sim(sim_args({"--fault", "json-error-doc", "--fault", "xml-error-doc"}));
    HikvisionClient client(sim_device(sim));
    try {
        client.fetch_events(kStart, kEnd);
        ADD_FAILURE() << "the search succeeded";
    } catch (const HttpError& error) {
        EXPECT_THAT(error.what(), StartsWith("อุปกรณ์ปฏิเสธคำขอค้นหา Event: "));
        EXPECT_FALSE(error.status);
    }
}

TEST(FetchEvents, JsonFailureAfterTheFirstPageEndsTheSearch) {
    // The second page is broken. Turning to XML is limited to the first page, because after it
    // records have already been gathered from the JSON search; the failure ends the search
    // instead.
    testing::SimTerminal sim(sim_args({"--fault", "json-malformed:2"}));
    HikvisionClient client(sim_device(sim));
    Progress progress;
    try {
        client.fetch_events(kStart, kEnd, 30, 0,
                            [&](int done, int total) { progress.emplace_back(done, total); });
        ADD_FAILURE() << "the search succeeded";
    } catch (const HttpError&) {
        ADD_FAILURE() << "a syntax error on page 2 is a data failure";
    } catch (const DataError& error) {
        EXPECT_THAT(error.what(), StartsWith("อ่าน Event ไม่สำเร็จ (JSON): "));
    }
    // The broken page is not reported, so progress stops at the 30 records of the first.
    EXPECT_EQ(progress, (Progress{{30, 72}}));
    for (const auto& r : search_requests(sim))
        EXPECT_EQ(r.target, "/ISAPI/AccessControl/AcsEvent?format=json");
    // The bad page's head announced more, so the page after it may already
    // have been asked for (and answered) while it was read; never more.
    const std::size_t pages = answered(search_requests(sim)).size();
    EXPECT_GE(pages, 2u);
    EXPECT_LE(pages, 3u);
}

TEST(FetchEvents, JsonAnswerWithoutWrapper) {
    // Without the wrapper the members sit at the top level, and paging must still find the status
    // and the total there: 72 records in three pages.
    testing::SimTerminal sim(sim_args({"--fault", "no-wrapper"}));
    HikvisionClient client(sim_device(sim));
    const auto records = client.fetch_events(kStart, kEnd);
    EXPECT_EQ(records.size(), 72u);
    EXPECT_EQ(answered(search_requests(sim)).size(), 3u);
}

// The same events read through XML, with and without namespace prefixes and
// with Info elements at several depths, agree with the JSON reading.
TEST(FetchEvents, XmlReadingsAgreeWithJson) {
    // The lambda is called on the spot, so this simulator is gone before the XML ones start, and
    // the records outlive it.
    const auto json_records = [] {
        testing::SimTerminal sim(sim_args({}));
        return HikvisionClient(sim_device(sim)).fetch_events(kStart, kEnd);
    }();
    ASSERT_EQ(json_records.size(), 72u);
    for (const char* layout : {"", "xml-prefixed", "xml-nested"}) {
        SCOPED_TRACE(layout);
        std::vector<std::string> args = {"--fault", "json-404"};
        // An empty layout stands for plain XML and adds no second fault. The 404 on JSON is in
        // each run, since that is what sends the search to XML.
        if (*layout) args.insert(args.end(), {"--fault", layout});
        testing::SimTerminal sim(sim_args(args));
        const auto xml_records = HikvisionClient(sim_device(sim)).fetch_events(kStart, kEnd);
        ASSERT_EQ(xml_records.size(), json_records.size());
        for (std::size_t i = 0; i < xml_records.size(); ++i) {
            const EventRecord& x = xml_records[i];
            const EventRecord& j = json_records[i];
            EXPECT_EQ(x.serial_no, j.serial_no);
            EXPECT_EQ(x.time_raw, j.time_raw);
            EXPECT_EQ(x.timestamp, j.timestamp);
            EXPECT_EQ(x.employee_no, j.employee_no);
            EXPECT_EQ(x.person_name, j.person_name);
            EXPECT_EQ(x.major, j.major);
            EXPECT_EQ(x.minor, j.minor);
            EXPECT_EQ(x.verify_mode, j.verify_mode);
            EXPECT_EQ(x.attendance, j.attendance);
            // JSON drops the card number's leading zeros and reads 0 as empty; XML keeps both.
            if (!x.card_no.empty()) {
                // Strips the leading zeros as the JSON reading does. It needs a card number with
                // some other digit in it: for one made of zeros nothing would be found, and substr
                // would throw.
                EXPECT_EQ(x.card_no.substr(x.card_no.find_first_not_of('0')), j.card_no);
            } else {
                EXPECT_EQ(j.card_no, "");
            }
            // XML keeps a reader number of 0 and JSON reads it as empty, so 0 is mapped to empty
            // before the two are compared.
            EXPECT_EQ(x.reader_no == "0" ? "" : x.reader_no, j.reader_no);
        }
    }
}

TEST(FetchEvents, WrongPasswordCostsFourExchanges) {
    testing::SimTerminal sim(sim_args({}));
    HikvisionClient client(sim_device(sim, "ทดสอบ", "wrong"));
    try {
        client.fetch_events(kStart, kEnd);
        ADD_FAILURE() << "the search succeeded";
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้");
        EXPECT_EQ(error.status, 401);
    }
    // The JSON form costs two exchanges, the challenge and the refused login, and so does the XML
    // form that follows. The count is pinned so that a wrong password does not lead to further
    // login attempts on the terminal.
    EXPECT_EQ(sim.exchanges(), 4);
    const auto requests = search_requests(sim);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/ISAPI/AccessControl/AcsEvent?format=json");
    EXPECT_EQ(requests[1].target, "/ISAPI/AccessControl/AcsEvent?format=json");
    EXPECT_EQ(requests[2].target, "/ISAPI/AccessControl/AcsEvent");
    EXPECT_EQ(requests[3].target, "/ISAPI/AccessControl/AcsEvent");
}

// ---------------------------------------------------------------------------
// Broken and hostile terminals.

using namespace std::chrono_literals;

// What a search ended with: empty when it returned records.
struct Outcome {
    // Text of the failure; empty means that the search returned.
    std::string message;
    // Tells a DataError from an HttpError, which the message alone would not show.
    bool data_failure = false;
    std::size_t records = 0;
};

// One search run on a thread with the 1 MB stack a std::thread gets on
// Windows: whatever the terminal sends, the search fails with a message and
// the process lives on.
Outcome search_on_small_stack(HikvisionClient& client) {
    Outcome outcome;
    // The failures are caught inside the callable and turned into an Outcome, so nothing is thrown
    // out of the thread's own code. Other exception types are not handled here, as no test expects
    // them.
    run_on_thread(
        [&] {
            try {
                outcome.records = client.fetch_events(kStart, kEnd).size();
            } catch (const HttpError& error) {
                outcome.message = error.what();
            } catch (const DataError& error) {
                outcome.message = error.what();
                outcome.data_failure = true;
            }
        },
        std::size_t{1024} * 1024);
    return outcome;
}

TEST(HostileTerminal, EveryFaultFailsThePageWithAMessage) {
    const std::string too_deep = "ข้อมูล Event จากอุปกรณ์ผิดรูปแบบ: ค่าซ้อนกันลึกเกิน 256 ชั้น";
    const std::string too_large = "คำตอบจากอุปกรณ์ใหญ่เกิน 64 MB";
    struct Case {
        // One terminal can have several faults at once; each becomes a --fault option of its own.
        std::vector<std::string> faults;
        std::string message;  // the whole message, or its start when `prefix`
        bool data_failure;
        bool prefix = false;
    };
    // The nesting cases are data failures, since the answer arrived and its content was wrong;
    // size and time are failures of the exchange. 300 levels lie a little above the limit of 256,
    // and 65 MB just above that of 64, so both limits are tried from close by as well as from far
    // off.
    const std::vector<Case> cases = {
        {{"deep-nesting:name:10000"}, too_deep, true},
        {{"deep-nesting:time:10000"}, too_deep, true},
        {{"deep-nesting:cardNo:1000000"}, too_deep, true},
        {{"deep-nesting:major:10000"}, too_deep, true},
        {{"deep-nesting:serialNo:300"}, too_deep, true},
        {{"oversize-mb:1536"}, too_large, false},
        {{"oversize-mb:65", "short-pages:1"}, too_large, false},
        {{"endless-body"}, too_large, false},
        {{"drip-ms:200"},
         explain_failure(FailureKind::timed_out, "") + " (Timeout was reached",
         false,
         true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const auto& fault : c.faults) {
            args.insert(args.end(), {"--fault", fault});
            shown += fault + " ";
        }
        SCOPED_TRACE(shown);
        testing::SimTerminal sim(sim_args(args));
        HikvisionClient client(sim_device(sim), 2);
        // A terminal that drips keeps the connection busy without finishing its answer. A deadline
        // of 3 seconds on the whole exchange keeps that case short.
        client.session.exchange_deadline = 3;
        // Short waits between repeats, so that a case which does repeat costs about 20 ms in
        // waits.
        client.retry_delays = {10ms, 10ms};
        const Outcome outcome = search_on_small_stack(client);
        // The network library adds details of its own to a time-out, so just the start of that
        // message can be fixed. The others are compared whole.
        if (c.prefix)
            EXPECT_THAT(outcome.message, StartsWith(c.message));
        else
            EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.data_failure, c.data_failure);
        // The simulator itself is still there to answer.
        EXPECT_GE(sim.exchanges(), 1);
    }
}

// A terminal that never stops saying "MORE" is read page by page, holding a
// page at a time, for as long as the clerk lets it: no count of records ends
// the search, Stop does.
TEST(HostileTerminal, AnEndlessSearchGoesOnUntilStopped) {
    testing::SimTerminal sim(sim_args({"--fault", "endless-more"}));
    HikvisionClient client(sim_device(sim), 2);
    std::size_t received = 0, pages = 0;
    const std::size_t enough = 3000;
    std::string failure;
    run_on_thread(
        [&] {
            try {
                client.fetch_events_paged(
                    kStart, kEnd, 30,
                    [&](std::vector<EventRecord>&& page) {
                        // The page is counted and then dropped. Stop looks at this count, so the
                        // search is ended by what it has handed over: 3,000 records, which is at
                        // least 100 pages of 30.
                        received += page.size();
                        ++pages;
                    },
                    {}, [&] { return received >= enough; });
            } catch (const std::exception& error) {
                failure = error.what();
            }
        },
        std::size_t{1024} * 1024);
    EXPECT_EQ(failure, "");
    EXPECT_GE(received, enough);
    EXPECT_LT(received, enough + 30 * 3);  // ended by Stop within a page or two
    EXPECT_GE(pages, enough / 30);
}

// Each failure a user can act on is named, says what to check, and keeps the
// network library's words at the end for a technician.
TEST(FailureKinds, EachNetworkFailureSaysWhatToCheck) {
    const auto dir = testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    const std::vector<std::string> tls = {"--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                                          (dir / "key.pem").string()};
    int closed_port = 0;
    {
        // This simulator exists to obtain a port number. It is gone at the end of the block, so
        // later connections to the port find nobody listening.
        testing::SimTerminal gone(sim_args({}));
        closed_port = gone.port();
    }
    struct Case {
        const char* what;
        std::vector<std::string> args;  // empty: no terminal at all
        bool https;
        std::string password;
        FailureKind kind;
        bool library_words;  // the network library's text in parentheses
    };
    // The kinds come from different layers: connecting, waiting, TLS, the HTTP answer, the login
    // and the address of the service. For the login the advice stands alone, while the others add
    // the library's words in parentheses.
    const std::vector<Case> cases = {
        {"nothing listens", {}, false, "demo12345", FailureKind::refused, true},
        {"no answer in time", sim_args({"--fault", "delay-ms:3000"}), false, "demo12345",
         FailureKind::timed_out, true},
        {"HTTPS to an HTTP port", sim_args({}), true, "demo12345", FailureKind::tls, true},
        {"certificate not trusted", sim_args(tls), true, "demo12345", FailureKind::certificate,
         true},
        {"not HTTP", sim_args({"--fault", "not-http"}), false, "demo12345", FailureKind::not_http,
         true},
        {"wrong password", sim_args({}), false, "wrong", FailureKind::login, false},
        {"not a terminal", sim_args({"--fault", "status:404"}), false, "demo12345",
         FailureKind::not_isapi, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An optional, so that the case with no terminal starts none, while in the other cases the
        // simulator lives until the end of this round.
        std::optional<testing::SimTerminal> sim;
        Device device;
        device.host = "127.0.0.1";
        device.port = closed_port;
        if (!c.args.empty()) {
            sim.emplace(c.args);
            device = sim_device(*sim, "ทดสอบ", c.password);
        }
        // Set after sim_device, because that call replaces the whole device and would undo the
        // setting.
        device.use_https = c.https;
        // A limit of one second is well below the three seconds by which the delayed terminal
        // holds its answer back.
        HikvisionClient client(device, 1);
        // Both ways into the client are tried, asking for the device's identity and searching, so
        // that the user gets the same advice from either.
        for (const bool search : {false, true}) {
            try {
                if (search)
                    client.fetch_events(kStart, kEnd);
                else
                    client.device_info();
                ADD_FAILURE() << "no failure";
            } catch (const HttpError& error) {
                const std::string text = error.what();
                EXPECT_EQ(error.kind, c.kind) << text;
                // With an empty detail text explain_failure gives the bare advice, which is what
                // the longer messages must begin with.
                const std::string advice = explain_failure(c.kind, "");
                EXPECT_THAT(text, StartsWith(advice)) << text;
                EXPECT_THAT(advice, HasSubstr("ตรวจสอบ"));
                if (c.library_words) {
                    EXPECT_THAT(text, StartsWith(advice + " ("));
                    EXPECT_EQ(text.back(), ')');
                } else {
                    EXPECT_EQ(text, advice);
                }
                EXPECT_FALSE(short_reason(c.kind).empty());
                // A kind without its own short text would share that of FailureKind::other, and
                // the user could not tell the two apart.
                EXPECT_NE(short_reason(c.kind), short_reason(FailureKind::other));
            }
        }
    }
}

TEST(HostileTerminal, DeepXmlIsReadWithoutRecursion) {
    // The 404 on JSON makes the search use XML, where names nested 200,000 deep are sent. JSON has
    // a depth limit and refuses such values, but the XML reading has to cope with them, on a stack
    // of 1 MB, and still give all 72 records.
    testing::SimTerminal sim(
        sim_args({"--fault", "json-404", "--fault", "deep-nesting:name:200000"}));
    HikvisionClient client(sim_device(sim));
    const Outcome outcome = search_on_small_stack(client);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.records, 72u);
}

TEST(HostileTerminal, FalseTotalReservesNoMoreThanWasSent) {
    // The first total is close to the largest signed 64-bit number, the second is a size that
    // could be reserved, and the third is negative. None may change which records are read, so the
    // total cannot be what ends the search or sizes the list unchecked.
    for (const char* total : {"9000000000000000000", "500000", "-5"}) {
        SCOPED_TRACE(total);
        testing::SimTerminal sim(sim_args({"--fault", std::string("lie-total:") + total}));
        HikvisionClient client(sim_device(sim));
        const auto records = client.fetch_events(kStart, kEnd);
        EXPECT_EQ(records.size(), 72u);
        // The list keeps the room it was given: a small multiple of the first
        // page, not the 500,000 records the terminal claimed.
        EXPECT_LE(records.capacity(), 64u * 30u);
    }
}

// All serial numbers of a clean search, in order.
std::vector<std::string> serials_of(const std::vector<EventRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.serial_no);
    return out;
}

TEST(HostileTerminal, ConnectionLostMidSearchRepeatsThatPage) {
    // A run without faults gives the expected serial numbers, so the comparison below does not
    // depend on how the simulator numbers its events.
    const auto reference = [] {
        testing::SimTerminal sim(sim_args({}, 200));
        HikvisionClient client(sim_device(sim));
        return serials_of(client.fetch_events(kStart, kEnd));
    }();
    ASSERT_EQ(reference.size(), 200u);

    // The third page's answer is cut in the middle, once.
    testing::SimTerminal sim(sim_args({"--fault", "close-mid-answer:3"}, 200));
    HikvisionClient client(sim_device(sim));
    client.retry_delays = {40ms, 120ms};
    std::vector<RetryNotice> notices;
    const auto records = client.fetch_events(kStart, kEnd, 30, 0, {}, {},
                                             [&](const RetryNotice& n) { notices.push_back(n); });
    // Every record once, none twice, in the terminal's order.
    EXPECT_EQ(serials_of(records), reference);
    EXPECT_EQ(std::set<std::string>(reference.begin(), reference.end()).size(), 200u);
    ASSERT_EQ(notices.size(), 1u);
    // The first notice carries attempt 1 and the first entry of retry_delays, 40 ms. The second
    // entry is not used, because the repeat succeeds.
    EXPECT_EQ(notices[0].attempt, 1);
    EXPECT_EQ(notices[0].delay, 40ms);
    EXPECT_THAT(notices[0].error, StartsWith("เชื่อมต่อไม่ได้ — "));
    const auto requests = answered(search_requests(sim));
    // 200 events make seven pages, 0 to 180 in steps of 30, and the repeat asks for 60 a second
    // time. That gives eight requests, all with the first search identifier, so the terminal sees
    // one search.
    EXPECT_EQ(positions(requests), (std::vector<std::int64_t>{0, 30, 60, 60, 90, 120, 150, 180}));
    for (const auto& r : requests) {
        EXPECT_EQ(r.search_id, requests[0].search_id);
        EXPECT_EQ(r.target, "/ISAPI/AccessControl/AcsEvent?format=json");
    }
}

TEST(HostileTerminal, RepeatsEndAfterTwoOrOnStop) {
    {
        // The second page fails three times: two repeats, then the failure.
        testing::SimTerminal sim(sim_args({"--fault", "close-mid-answer:2", "--fault",
                                           "close-mid-answer:3", "--fault", "close-mid-answer:4"}));
        HikvisionClient client(sim_device(sim));
        // The number of waits sets the number of repeats: two entries allow two. Repeats count as
        // answers for the simulator, so faults 2, 3 and 4 all strike the page at position 30.
        client.retry_delays = {10ms, 30ms};
        std::vector<int> attempts;
        try {
            client.fetch_events(kStart, kEnd, 30, 0, {}, {},
                                [&](const RetryNotice& n) { attempts.push_back(n.attempt); });
            ADD_FAILURE() << "the search succeeded";
        } catch (const ConnectionError& error) {
            EXPECT_THAT(error.what(), StartsWith("เชื่อมต่อไม่ได้ — "));
        }
        EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
        EXPECT_EQ(positions(answered(search_requests(sim))),
                  (std::vector<std::int64_t>{0, 30, 30, 30}));
    }
    {
        // A stop during the wait ends it at once with what was gathered.
        testing::SimTerminal sim(sim_args({"--fault", "close-mid-answer:2"}));
        HikvisionClient client(sim_device(sim));
        // The wait is far longer than the test allows. The notice comes ahead of the wait and sets
        // stop there, so finishing within 5 seconds shows that the wait itself listens to Stop.
        client.retry_delays = {30s};
        bool stop = false;
        const auto started = std::chrono::steady_clock::now();
        const auto records = client.fetch_events(
            kStart, kEnd, 30, 0, {}, [&] { return stop; },
            [&](const RetryNotice&) { stop = true; });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The first page is kept, and a stop is not a failure: the search returns its 30 records
        // and throws nothing.
        EXPECT_EQ(records.size(), 30u);
    }
    {
        // The first page is not repeated: there is nothing to keep.
        testing::SimTerminal sim(sim_args({"--fault", "close-mid-answer:1"}));
        HikvisionClient client(sim_device(sim));
        int notices = 0;
        // The failure goes straight to the caller as a ConnectionError and no notice is given. Nor
        // is XML expected to help when the connection itself broke.
        EXPECT_THROW(client.fetch_events(kStart, kEnd, 30, 0, {}, {},
                                         [&](const RetryNotice&) { ++notices; }),
                     ConnectionError);
        EXPECT_EQ(notices, 0);
    }
}

TEST(HostileTerminal, SilentTerminalCostsOneTimeOutAndNoXmlAttempt) {
    testing::SimTerminal sim(sim_args({"--fault", "delay-ms:1500"}));
    // The client waits 1 second and the terminal takes 1.5, so the first request times out. A
    // second attempt, as a repeat or through XML, would bring the time to 2 seconds or more, which
    // the upper limit of 1.9 rules out.
    HikvisionClient client(sim_device(sim), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.fetch_events(kStart, kEnd), ConnectionError);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 1900ms);
    // The terminal counts the request once it has answered it, after the
    // client has given up; the search has returned, so nothing can follow.
    ASSERT_TRUE(sim.wait_until_settled());
    EXPECT_EQ(sim.exchanges(), 1);
    for (const auto& r : search_requests(sim))
        EXPECT_EQ(r.target, "/ISAPI/AccessControl/AcsEvent?format=json");
}

// A search over HTTPS with the certificate checked: on a terminal that keeps
// the connection, one connection and one full handshake for the whole search;
// on one that closes after every answer, the same records, each new
// connection resuming the first one's TLS session. Either way the trusted
// certificates are read from their file once.
TEST(HostileTerminal, HttpsSearchOneConnectionOrResumedSessions) {
    const auto dir = testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    struct Case {
        std::vector<std::string> options;
        // Expected TCP connections, full TLS handshakes and resumed ones. When the terminal closes
        // after each answer, its 13 exchanges need 13 connections: one full handshake and 12
        // resumed.
        int connections, full, resumed;
    };
    const Case cases[] = {
        {{}, 1, 1, 0},
        {{"--close-every-answer"}, 13, 1, 12},
    };
    // Serial number, time and employee of every record, in order.
    std::vector<std::vector<std::string>> found;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? std::string("kept") : c.options[0]);
        std::vector<std::string> args{"--tls-cert", (dir / "cert.pem").string(),
                                      "--tls-key",  (dir / "key.pem").string(),
                                      "--fault",    "short-pages:6"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        testing::SimTerminal sim(sim_args(args));
        Device device = sim_device(sim);
        device.use_https = true;
        // Counts how often the certificate file is opened. It is created after the simulator,
        // which is given the same file, and before the client, so that the client's reading falls
        // inside the count.
        testing::OpenCounter opens(dir / "cert.pem");
        ASSERT_TRUE(opens.watching());
        {
            HikvisionClient client(device);
            // The simulator's own certificate serves as the trusted one, so the check of the
            // certificate stays on and still succeeds.
            client.session._ssl_context.ca_file = (dir / "cert.pem").string();
            found.emplace_back();
            for (const auto& record : client.fetch_events(kStart, kEnd))
                found.back().push_back(record.serial_no + " " + record.time_raw + " " +
                                       record.employee_no);
        }
        EXPECT_EQ(found.back().size(), 72u);
        const Json stats = sim.stats();
        // Pages of 6 make 72 / 6 = 12 pages, enough for a difference between kept and resumed
        // connections to show.
        EXPECT_EQ(stats.at("exchanges"), 13);  // the challenge and 12 pages
        EXPECT_EQ(stats.at("connections"), c.connections);
        EXPECT_EQ(stats.at("tls").at("full"), c.full);
        EXPECT_EQ(stats.at("tls").at("resumed"), c.resumed);
        EXPECT_EQ(opens.take(), 1);
    }
    ASSERT_EQ(found.size(), 2u);
    // Closing after each answer may cost connections but must not change a record or the order.
    EXPECT_EQ(found[0], found[1]);
}

// ---------------------------------------------------------------------------
// Searches handed over page by page, the next page asked for while one is read.

TEST(JsonPage, HeadSaysStatusAndCountAheadOfTheItems) {
    // The head has to be complete before the items begin, as its use is to ask for the next page
    // while this one is still being read. A status or count that comes later, is missing or has
    // the wrong kind gives no head, and so does a negative count.
    const std::pair<std::string, std::optional<isapi::PageHead>> cases[] = {
        {R"({"AcsEvent": {"searchID": "x", "responseStatusStrg": "MORE", "numOfMatches": 30, )"
         R"("totalMatches": 72, "InfoList": [{"name": "a"}]}})",
         isapi::PageHead{true, 30}},
        {R"({"responseStatusStrg": "more", "numOfMatches": 2, "InfoList": [{}, {}]})",
         isapi::PageHead{true, 2}},
        {R"({"AcsEvent": {"responseStatusStrg": "OK", "numOfMatches": 12, "InfoList": []}})",
         isapi::PageHead{false, 12}},
        // Not known before the items: no head.
        {R"({"AcsEvent": {"InfoList": [{}], "responseStatusStrg": "MORE", "numOfMatches": 1}})",
         std::nullopt},
        {R"({"AcsEvent": {"responseStatusStrg": "MORE", "InfoList": [{}]}})", std::nullopt},
        {R"({"AcsEvent": {"numOfMatches": 30, "InfoList": [{}]}})", std::nullopt},
        {R"({"AcsEvent": {"responseStatusStrg": "MORE", "numOfMatches": "30"}})", std::nullopt},
        {R"({"AcsEvent": {"responseStatusStrg": "MORE", "numOfMatches": -1}})", std::nullopt},
        {R"({"AcsEvent": {"responseStatusStrg": 5, "numOfMatches": 3}})", std::nullopt},
        {"<ResponseStatus/>", std::nullopt},
        {"[1, 2]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, head] : cases) {
        SCOPED_TRACE(text);
        const auto found = isapi::json_page_head(text);
        // Stops when one side has a head and the other has not. After that, a case without a head
        // has nothing more to compare.
        ASSERT_EQ(found.has_value(), head.has_value());
        if (!head) continue;
        EXPECT_EQ(found->more, head->more);
        EXPECT_EQ(found->count, head->count);
    }
    // Only the head is read: a page broken after it still has one.
    EXPECT_TRUE(isapi::json_page_head(
        R"({"responseStatusStrg": "MORE", "numOfMatches": 1, "InfoList": [{)"));
}

// Whatever the terminal's paging, pages come in its order, one call each,
// with progress after each, and every page is asked for once at the position
// the records before it give: asking ahead costs no exchange.
TEST(PagedSearch, HandsOverEveryPageOnceInOrder) {
    struct Case {
        // The two lists are the expected page sizes and the positions of the answered requests.
        // The XML case has one position more than it has pages, because the failed JSON request at
        // 0 comes first, and an empty last page counts as a page.
        const char* name;
        std::vector<std::string> args;
        std::vector<std::size_t> pages;
        std::vector<std::int64_t> positions;
    };
    const Case cases[] = {
        {"pages of 30", {}, {30, 30, 12}, {0, 30, 60}},
        {"short pages", {"--fault", "short-pages:20"}, {20, 20, 20, 12}, {0, 20, 40, 60}},
        {"lower-case more", {"--fault", "lower-more"}, {30, 30, 12}, {0, 30, 60}},
        {"more, then an empty page", {"--fault", "more-empty"}, {30, 30, 12, 0}, {0, 30, 60, 72}},
        {"no wrapper", {"--fault", "no-wrapper"}, {30, 30, 12}, {0, 30, 60}},
        {"a fresh nonce every two requests", {"--nonce-uses", "2"}, {30, 30, 12}, {0, 30, 60}},
        {"a connection per answer", {"--close-every-answer"}, {30, 30, 12}, {0, 30, 60}},
        {"XML", {"--fault", "json-404"}, {30, 30, 12}, {0, 0, 30, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::SimTerminal sim(sim_args(c.args));
        HikvisionClient client(sim_device(sim));
        std::vector<std::size_t> pages;
        std::vector<std::string> serials;
        Progress progress;
        // The records are given to the callback as an rvalue, and the test copies out just what it
        // compares later. The sizes and serial numbers gathered here show the order in which the
        // pages were handed over.
        client.fetch_events_paged(
            kStart, kEnd, 30,
            [&](std::vector<EventRecord>&& records) {
                pages.push_back(records.size());
                for (const auto& r : records) {
                    serials.push_back(r.serial_no);
                    EXPECT_TRUE(r.extra.empty());
                    EXPECT_EQ(r.device_name, "ทดสอบ");
                }
            },
            [&](int done, int total) { progress.emplace_back(done, total); });
        EXPECT_EQ(pages, c.pages);
        // Progress comes once for each page handed over, the empty one included, and gives the
        // running sum: 20, 40, 60 and 72 for the short pages.
        ASSERT_EQ(progress.size(), pages.size());
        std::size_t done = 0;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            done += pages[i];
            EXPECT_EQ(progress[i].first, static_cast<int>(done));
        }
        // The terminal's events, each once, in its order (serial numbers rise).
        ASSERT_EQ(serials.size(), 72u);
        for (std::size_t i = 1; i < serials.size(); ++i)
            EXPECT_LT(std::stoll(serials[i - 1]), std::stoll(serials[i]));
        EXPECT_EQ(positions(answered(search_requests(sim))), c.positions);
    }
}

// A terminal whose page holds more items than its count says: the page asked
// for ahead (at the count's position) is dropped, and the search goes on
// from the position its records give.
TEST(PagedSearch, PageAskedForAheadIsDroppedWhenThePageSaysOtherwise) {
    // Each answer is padded to 1 MiB with copies of its last item, while
    // numOfMatches still counts the page as first made.
    testing::SimTerminal sim(sim_args({"--fault", "oversize-mb:1"}));
    HikvisionClient client(sim_device(sim));
    std::vector<std::size_t> pages;
    client.fetch_events_paged(kStart, kEnd, 30, [&](std::vector<EventRecord>&& records) {
        pages.push_back(records.size());
    });
    ASSERT_GE(pages.size(), 1u);
    const auto first = static_cast<std::int64_t>(pages[0]);
    // More records than the 72 real events show that the padding took effect. It also keeps this
    // position apart from 30, the one at which a page may have been asked for ahead.
    ASSERT_GT(first, 72);
    std::vector<std::int64_t> asked = positions(answered(search_requests(sim)));
    // The page asked for ahead may or may not have reached the terminal
    // before it was dropped; it is the one at the count's position.
    std::erase(asked, 30);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], 0);
    // The second request that counts is at the number of records received, not at the count in the
    // head, so what the page held wins over what it claimed.
    EXPECT_EQ(asked[1], first);
}

// Stop reaches the page asked for ahead: a terminal slow to answer it does
// not hold the search, and the pages handed over stay handed over. The stop
// comes either before the search waits for that page (the test before every
// page) or while it waits (its answer has not come).
TEST(PagedSearch, StopEndsThePageOnItsWayWithinASecond) {
    for (const int answers_before_stop : {0, 1}) {
        SCOPED_TRACE(answers_before_stop);
        // The first answer comes after 0.6 s, the next ones drip for ever.
        testing::SimTerminal sim(sim_args(
            {"--fault", "delay-ms:600", "--fault", "drip-ms:200", "--fault", "drip-from:2"}));
        HikvisionClient client(sim_device(sim));
        std::size_t handed = 0;
        int asked_after = 0;
        std::optional<std::chrono::steady_clock::time_point> stopped_at;
        // Returns false until a page has been handed over, and asked_after counts from then on.
        // With 0 the first test after the page stops the search. With 1 that test still lets it go
        // on, and the stop is seen while it waits for the next page.
        const auto should_stop = [&] {
            if (handed == 0 || asked_after++ < answers_before_stop) return false;
            // Taken at the first true answer and then kept, so the limit of one second is measured
            // from the stop and leaves out the 0.6 seconds the first page took.
            if (!stopped_at) stopped_at = std::chrono::steady_clock::now();
            return true;
        };
        client.fetch_events_paged(
            kStart, kEnd, 30, [&](std::vector<EventRecord>&& records) { handed += records.size(); },
            {}, should_stop);
        ASSERT_TRUE(stopped_at);
        EXPECT_LT(std::chrono::steady_clock::now() - *stopped_at, 1s);
        EXPECT_EQ(handed, 30u);
    }
}

// A failure while a page is handed over ends the search; the page asked for
// ahead is abandoned, and the client can search again.
TEST(PagedSearch, FailureOfTheReceiverEndsTheSearch) {
    // The delay of 300 ms leaves the page asked for ahead still on its way when the receiver
    // throws.
    testing::SimTerminal sim(sim_args({"--fault", "delay-ms:300"}));
    HikvisionClient client(sim_device(sim));
    int calls = 0;
    EXPECT_THROW(client.fetch_events_paged(kStart, kEnd, 30,
                                           [&](std::vector<EventRecord>&&) {
                                               ++calls;
                                               throw std::runtime_error("disk full");
                                           }),
                 std::runtime_error);
    // One call means that no further page was handed over after the failure. The full search that
    // follows uses the same client, so nothing left from the abandoned page may get into it.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(client.fetch_events(kStart, kEnd, 30).size(), 72u);
}

TEST(DeviceInfo, FromTheSimulatedTerminal) {
    testing::SimTerminal sim({"--model", "DS-TEST", "--name", "ประตูหลัง", "--serial", "SN123"});
    HikvisionClient client(sim_device(sim));
    const auto info = client.device_info();
    EXPECT_EQ(info.at("name"), "ประตูหลัง");
    EXPECT_EQ(info.at("model"), "DS-TEST");
    EXPECT_EQ(info.at("serial"), "SN123");
    // The five keys of parse_device_info, present even where the terminal gives no value.
    EXPECT_EQ(info.size(), 5u);
    // One exchange brings the login challenge and the second the document.
    EXPECT_EQ(sim.exchanges(), 2);
}

}  // namespace
}  // namespace marendo
