/*
 * Turns the command line into one filled Options value, or ends the process. CLI11 only splits the
 * arguments into texts and flags; parse_options then takes the options in a fixed order, whatever
 * order they were typed in, checks numbers with to_int and writes them over the defaults. Faults
 * go one by one through add_fault into the Faults part. check_and_complete runs last, because the
 * realm, serial number and first day it derives depend on values set before. Refusals go through
 * fail, which does not return, so the code after a check can rely on the value.
 */
#include "options.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace isapi_sim {

namespace {

// Printed on stdout for --help and on stderr after a refusal. The options are registered without
// help texts of their own, so a new option has to be described here by hand.
const char* const kUsage = R"(usage: isapi-sim [options]
Simulated ISAPI access-control terminal on 127.0.0.1 (see README.md).
  --port N                 0 = any free port; the port is printed as the first line
  --port-file FILE         the port is also written to FILE once listening
  --user NAME --password PASS   account (admin / demo12345)
  --auth digest|basic|none
  --qop auth|auth-int|auth,auth-int|none
  --algorithm TEXT         announced algorithm (MD5; MD5-sess; omit)
  --opaque TEXT  --realm TEXT
  --nonce-uses N  --nonce-seconds S
  --max-results N          cap on maxResults (30)
  --seed N --people N --days N --first-day YYYY-MM-DD --per-day N --events N
  --events-file FILE       items as the terminal sends them (JSON array)
  --utc-offset +HH:MM      the terminal's own offset (+07:00)
  --time-zone POSIX-TZ     the terminal's zone with summer time (CET-1CEST,M3.5.0,M10.5.0/3)
  --clock-offset SECONDS   the terminal's clock ahead (or behind, negative) of the real one
  --no-offsets             event times and the clock written without their UTC offset
  --no-system-time         GET /ISAPI/System/time answers 404, like older firmware
  --basic-items            items without attendanceStatus and pictureURL
  --model TEXT --name TEXT --serial TEXT --firmware TEXT
  --fault KIND             repeatable, see README.md; among them close-mid-answer[:K],
                           deep-nesting:MEMBER:DEPTH, oversize-mb:N, endless-body,
                           lie-total:N, endless-more, drip-ms:N, drip-from:K
  --tls-cert FILE --tls-key FILE
  --close-after N          close a connection after its N-th answer (0: never, the default)
  --close-every-answer     the same as --close-after 1: "Connection: close" on every answer
  --idle-close S           close a kept connection idle for S seconds (60)
  --log                    one line per exchange on stderr
)";

// Deep enough to break a recursive reader, small enough to build in memory.
constexpr long long kMaxDeepNesting = 1000000;

// The noreturn mark is what lets to_int end without a return value after its call here.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "isapi-sim: " << message << "\n" << kUsage;
    std::exit(2);
}

// The bounds are inclusive. An empty text or one too large for long long makes stoll throw, and
// the empty catch leads it to the same refusal as a value out of range.
long long to_int(const std::string& opt, const std::string& v, long long lo, long long hi) {
    try {
        std::size_t used = 0;
        const long long n = std::stoll(v, &used, 10);
        // stoll stops at the first character that is no digit, so "12x" gives 12 with used at 2 of
        // 3 characters; comparing the lengths refuses it.
        if (used == v.size() && n >= lo && n <= hi) return n;
    } catch (...) {}
    fail(opt + ": expected a whole number from " + std::to_string(lo) + " to " +
         std::to_string(hi) + ", got '" + v + "'");
}

// Splits KIND or KIND:VALUE at the first colon: "short-pages:5" gives the name "short-pages" and
// the argument "5". Called once per --fault, so json-malformed and close-mid-answer:K collect
// their numbers in sets, while a repeated single value such as delay-ms keeps the last one.
// close-mid-answer has two forms, and the one without a colon is tested first.
void add_fault(Faults& f, const std::string& kind) {
    const auto colon = kind.find(':');
    const std::string name = kind.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : kind.substr(colon + 1);
    // An empty argument covers both "delay-ms" and "delay-ms:". The result is cast to int, so the
    // upper bound passed in must fit an int.
    auto need_arg = [&](long long lo, long long hi) {
        if (arg.empty()) fail("--fault " + name + " needs a value (" + name + ":N)");
        return static_cast<int>(to_int("--fault " + name, arg, lo, hi));
    };
    // Tests the colon and not the argument, so "json-404:" with nothing behind it is refused too.
    auto no_arg = [&] {
        if (colon != std::string::npos) fail("--fault " + name + " takes no value");
    };
    if (name == "json-error-doc")
        no_arg(), f.json_error_doc = true;
    else if (name == "xml-error-doc")
        no_arg(), f.xml_error_doc = true;
    else if (name == "json-404")
        no_arg(), f.json_404 = true;
    else if (name == "json-not-json")
        no_arg(), f.json_not_json = true;
    else if (name == "json-malformed")
        f.json_malformed.insert(need_arg(1, 1000000000));
    else if (name == "xml-prefixed")
        no_arg(), f.xml_prefixed = true;
    else if (name == "xml-nested")
        no_arg(), f.xml_nested = true;
    else if (name == "short-pages")
        f.short_pages = need_arg(1, 1000000);
    else if (name == "lower-more")
        no_arg(), f.lower_more = true;
    else if (name == "more-empty")
        no_arg(), f.more_empty = true;
    else if (name == "no-wrapper")
        no_arg(), f.no_wrapper = true;
    else if (name == "delay-ms")
        f.delay_ms = need_arg(0, 3600000);
    else if (name == "close-mid-answer" && colon == std::string::npos)
        f.close_mid_answer = true;
    else if (name == "close-mid-answer")
        f.close_mid_search.insert(need_arg(1, 1000000000));
    else if (name == "status")
        f.status = need_arg(100, 599);
    else if (name == "401-no-challenge")
        no_arg(), f.no_challenge = true;
    else if (name == "two-challenges")
        no_arg();  // handled by the caller
    else if (name == "not-http")
        no_arg(), f.not_http = true;
    else if (name == "deep-nesting") {
        // deep-nesting:MEMBER:DEPTH; the member name itself may hold no colon
        const auto last = arg.rfind(':');
        // The argument "name:10000" has its last colon at 4, giving the member "name" and the
        // depth 10000. Position 0 would mean an empty member name, and no colon at all a missing
        // depth.
        if (last == std::string::npos || last == 0)
            fail("--fault deep-nesting needs a member and a depth (deep-nesting:name:10000)");
        f.deep_member = arg.substr(0, last);
        f.deep_depth = static_cast<int>(
            to_int("--fault deep-nesting", arg.substr(last + 1), 1, kMaxDeepNesting));
    } else if (name == "oversize-mb")
        f.oversize_mb = need_arg(1, 1 << 20);
    else if (name == "endless-body")
        no_arg(), f.endless_body = true;
    else if (name == "lie-total") {
        // Does not use need_arg, whose result is an int: this total may take the whole long long
        // range, negative values included.
        if (arg.empty()) fail("--fault lie-total needs a value (lie-total:N)");
        f.lie_total = to_int("--fault lie-total", arg, std::numeric_limits<long long>::min(),
                             std::numeric_limits<long long>::max());
    } else if (name == "endless-more")
        no_arg(), f.endless_more = true;
    else if (name == "drip-ms")
        f.drip_ms = need_arg(1, 3600000);
    else if (name == "drip-from")
        f.drip_from = need_arg(1, std::numeric_limits<int>::max());
    else
        fail("unknown fault '" + kind + "'");
}

// Refuses options that go against each other and fills in what follows from
// the others: the realm, the serial number and the first day of the events.
void check_and_complete(Options& o) {
    // True when just one of the two is empty; both given or both left out passes.
    if (o.tls_cert.empty() != o.tls_key.empty()) fail("--tls-cert and --tls-key go together");
    if (o.faults.endless_body && o.faults.oversize_mb > 0)
        fail("--fault endless-body and --fault oversize-mb exclude each other");
    // Looks at realm_set and not at the text, so an empty --realm is kept. The model is final by
    // now, so a --model given also names the realm.
    if (!o.realm_set) o.auth.realm = o.model;
    if (o.serial.empty()) {
        char buf[64];
        // The remainder keeps the number within the eight digits of the format: seed 20000 gives
        // 158380000, cut to 58380000. The same model and seed therefore give the same serial
        // number on each run. The fixed parts and digits take 24 characters, which leaves 39 for
        // the model in the buffer.
        std::snprintf(buf, sizeof buf, "%s20230609V0302%08lluENG", o.model.c_str(),
                      static_cast<unsigned long long>(o.gen.seed * 7919 % 100000000));
        o.serial = buf;
    }
    if (!o.first_day_set) {
        // a week ending today, the terminal's today
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        long long offset_seconds = o.offset_min * 60LL;
        // localtime_r works with the TZ that parse_options has put into the environment, so that
        // step must come first. tm_gmtoff is in seconds east of UTC and includes summer time if it
        // applies at this moment.
        if (!o.time_zone.empty()) {
            const auto moment = static_cast<std::time_t>(now);
            std::tm local{};
            localtime_r(&moment, &local);
            offset_seconds = local.tm_gmtoff;
        }
        // Days since 1970-01-01 by the terminal's calendar. At 18:00 UTC with +07:00, 64800 +
        // 25200 = 90000 seconds is past 86400, so it is already the next day there.
        const long long today = (now + offset_seconds) / 86400;
        // Both ends count: with 7 days and today as day 19844 the first day is 19838. --events
        // accepts 0 and up, so a negative total below means that it was not given.
        o.gen.first_day = today - (o.gen.days - 1);
        // a terminal has seen nothing of the rest of today yet
        if (o.gen.total < 0) o.gen.not_after = now;
    }
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    // Held as long long, the type of to_int's bounds; it caps the values that are cast to int
    // afterwards.
    const long long kMaxInt = std::numeric_limits<int>::max();

    // CLI11 reads the command line; the values are checked here, as before,
    // so every refusal says what was expected and ends with status 2.
    CLI::App app("isapi-sim");
    // Removes CLI11's built-in help flag. Otherwise the -h,--help added below would clash with it.
    app.set_help_flag();
    // An option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool help = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--log", o.log);
    bool close_every_answer = false;
    app.add_flag("--close-every-answer", close_every_answer);
    app.add_flag("--basic-items", o.gen.basic_items);
    app.add_flag("--no-offsets", o.no_offsets);
    app.add_flag("--no-system-time", o.no_system_time);
    // Options that take one text. A name asked for through given() must be in this list, as
    // CLI11's count throws for an option that was never added.
    const char* const value_options[] = {
        "--port",          "--port-file",    "--user",      "--password",    "--auth",
        "--qop",           "--algorithm",    "--opaque",    "--realm",       "--nonce-uses",
        "--nonce-seconds", "--max-results",  "--seed",      "--people",      "--days",
        "--per-day",       "--events",       "--first-day", "--events-file", "--utc-offset",
        "--time-zone",     "--clock-offset", "--model",     "--name",        "--serial",
        "--firmware",      "--tls-cert",     "--tls-key",   "--close-after", "--idle-close"};
    // CLI11 keeps a reference to each text until parse fills it. Map entries stay where they are
    // as others are added, which a growing vector would not promise.
    std::map<std::string, std::string> values;
    for (const char* name : value_options)
        app.add_option(name, values[name])->expected(1)->allow_extra_args(false);
    std::vector<std::string> faults;
    // A vector option would otherwise go on taking the texts after it; here each --fault takes
    // exactly one. TakeAll replaces the TakeLast default, so repeated faults all arrive, in the
    // order typed.
    app.add_option("--fault", faults)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Unknown options and missing values end up here, with CLI11's message in front of the
        // usage text.
        fail(error.what());
    }
    // Comes before the value checks, so --help beside a bad port number still prints the usage and
    // exits with 0.
    if (help) {
        std::cout << kUsage;
        std::exit(0);
    }
    // Set before --close-after is read below, so with both given --close-after wins, in whichever
    // order they were typed.
    if (close_every_answer) o.close_after = 1;
    // Null means not given, which leaves the default in place; a pointer to an empty text means
    // the option was given with an empty value.
    auto given = [&](const char* name) -> const std::string* {
        return app.count(name) > 0 ? &values[name] : nullptr;
    };

    if (const auto* v = given("--port")) o.port = static_cast<int>(to_int("--port", *v, 0, 65535));
    if (const auto* v = given("--port-file")) o.port_file = *v;
    if (const auto* v = given("--user")) o.auth.user = *v;
    if (const auto* v = given("--password")) o.auth.password = *v;
    if (const auto* v = given("--auth")) {
        if (*v != "digest" && *v != "basic" && *v != "none") fail("--auth: digest, basic or none");
        o.auth.mode = *v;
    }
    if (const auto* v = given("--qop")) {
        // Drops the default list, so "none" leaves it empty. Otherwise the list keeps the order in
        // which the two names were typed.
        o.auth.qop.clear();
        if (*v == "auth" || *v == "auth-int")
            o.auth.qop = {*v};
        else if (*v == "auth,auth-int")
            o.auth.qop = {"auth", "auth-int"};
        else if (*v == "auth-int,auth")
            o.auth.qop = {"auth-int", "auth"};
        else if (*v != "none")
            fail("--qop: auth, auth-int, auth,auth-int or none");
    }
    if (const auto* v = given("--algorithm")) o.auth.algorithm = *v == "omit" ? "" : *v;
    if (const auto* v = given("--opaque")) o.auth.opaque = *v;
    if (const auto* v = given("--realm")) o.auth.realm = *v, o.realm_set = true;
    if (const auto* v = given("--nonce-uses"))
        o.auth.nonce_uses = static_cast<int>(to_int("--nonce-uses", *v, 0, kMaxInt));
    if (const auto* v = given("--nonce-seconds"))
        o.auth.nonce_seconds = static_cast<int>(to_int("--nonce-seconds", *v, 0, kMaxInt));
    if (const auto* v = given("--max-results"))
        o.max_results = static_cast<int>(to_int("--max-results", *v, 1, 1000000));
    if (const auto* v = given("--seed"))
        o.gen.seed = static_cast<std::uint64_t>(
            to_int("--seed", *v, 0, std::numeric_limits<long long>::max()));
    if (const auto* v = given("--people"))
        o.gen.people = static_cast<int>(to_int("--people", *v, 0, 100000));
    // At least 1, so the derived first day is never later than today.
    if (const auto* v = given("--days"))
        o.gen.days = static_cast<int>(to_int("--days", *v, 1, 36600));
    if (const auto* v = given("--per-day"))
        o.gen.per_day = static_cast<int>(to_int("--per-day", *v, 0, 10000000));
    if (const auto* v = given("--events")) o.gen.total = to_int("--events", *v, 0, 100000000);
    if (const auto* v = given("--first-day")) {
        int y = 0;
        unsigned m = 0, d = 0;
        char tail = 0;
        // The extra %c catches trailing text: "2024-05-01x" converts four items and is refused, as
        // is "2024-05" with two. Exactly three means the date ended where it should.
        if (std::sscanf(v->c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3 || m < 1 || m > 12 ||
            d < 1 || d > 31)
            fail("--first-day: expected YYYY-MM-DD, got '" + *v + "'");
        o.gen.first_day = days_from_civil(y, m, d);
        o.first_day_set = true;
    }
    if (const auto* v = given("--events-file")) o.events_file = *v;
    if (const auto* v = given("--utc-offset")) {
        auto off = parse_offset(*v);
        if (!off) fail("--utc-offset: expected +HH:MM, got '" + *v + "'");
        o.offset_min = *off;
    }
    if (const auto* v = given("--time-zone")) {
        // An empty zone text stands for "use offset_min" in Options, so it cannot be accepted as a
        // zone.
        if (v->empty()) fail("--time-zone: expected a POSIX TZ text");
        o.time_zone = *v;
        // The process keeps the terminal's zone: its C library then applies
        // the rules, summer time included.
        ::setenv("TZ", v->c_str(), 1);
        ::tzset();
    }
    if (const auto* v = given("--clock-offset"))
        o.clock_offset = to_int("--clock-offset", *v, -100LL * 366 * 86400, 100LL * 366 * 86400);
    if (const auto* v = given("--model")) o.model = *v;
    if (const auto* v = given("--name")) o.name = *v;
    if (const auto* v = given("--serial")) {
        o.serial = *v;
        o.serial_given = true;
    }
    if (const auto* v = given("--firmware")) o.firmware = *v;
    for (const std::string& kind : faults) {
        // Stored in the auth settings, which add_fault cannot reach. add_fault still gets the
        // kind, so that it is known there and "two-challenges:1" is refused.
        if (kind == "two-challenges") o.auth.two_challenges = true;
        add_fault(o.faults, kind);
    }
    if (const auto* v = given("--tls-cert")) o.tls_cert = *v;
    if (const auto* v = given("--tls-key")) o.tls_key = *v;
    if (const auto* v = given("--close-after"))
        o.close_after = static_cast<int>(to_int("--close-after", *v, 0, kMaxInt));
    if (const auto* v = given("--idle-close"))
        o.idle_close_s = static_cast<int>(to_int("--idle-close", *v, 1, 86400));
    // Must stay behind the last option: it reads the final TLS paths, faults, model, seed, day
    // count and zone.
    check_and_complete(o);
    return o;
}

}  // namespace isapi_sim
