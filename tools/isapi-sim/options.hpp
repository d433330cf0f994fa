#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth.hpp"
#include "events.hpp"

namespace isapi_sim {

struct Faults {
    bool json_error_doc = false;
    bool xml_error_doc = false;
    bool json_404 = false;
    bool json_not_json = false;
    std::set<int> json_malformed;  // 1-based JSON pages that answer broken JSON
    bool xml_prefixed = false;
    bool xml_nested = false;
    int short_pages = 0;  // 0: off
    bool lower_more = false;
    bool more_empty = false;
    bool no_wrapper = false;
    int delay_ms = 0;
    bool close_mid_answer = false;
    std::set<int> close_mid_search;  // 1-based authenticated search answers cut short
    int status = 0;                  // 0: off
    bool no_challenge = false;
    bool not_http = false;
    // Hostile search answers.
    std::string deep_member;  // this member of the first item holds nested arrays
    int deep_depth = 0;       // 0: off
    int oversize_mb = 0;      // 0: off
    bool endless_body = false;
    std::optional<long long> lie_total;
    bool endless_more = false;
    int drip_ms = 0;    // 0: off
    int drip_from = 1;  // the first authenticated search answer that drips
};

struct Options {
    int port = 0;
    // Also written to this file once listening (for callers that cannot read
    // the output, such as a Windows test under Wine).
    std::string port_file;
    AuthConfig auth;
    bool realm_set = false;
    int max_results = 30;
    int offset_min = 7 * 60;
    std::string time_zone;        // POSIX TZ rules of the terminal; empty: offset_min
    long long clock_offset = 0;   // the terminal's clock minus the real one, seconds
    bool no_offsets = false;      // times written without their UTC offset
    bool no_system_time = false;  // GET /ISAPI/System/time is not supported
    GenerateOptions gen;
    bool first_day_set = false;
    std::string events_file;
    std::string model = "DS-K1T671MF";
    std::string name = "Access Controller";
    std::string serial;
    bool serial_given = false;  // --serial: otherwise each listening port is a unit of its own
    std::string firmware = "V3.2.30";
    Faults faults;
    std::string tls_cert;
    std::string tls_key;
    // Kept connections: answers on one connection before the simulator
    // closes it (0: as many as the client sends), and the seconds it waits
    // for a next request before it closes an idle one.
    int close_after = 0;
    int idle_close_s = 60;
    bool log = false;
};

// Exits with status 2 and a message on bad arguments.
Options parse_options(int argc, char** argv);

}  // namespace isapi_sim
