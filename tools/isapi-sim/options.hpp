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
    int drip_ms = 0;  // 0: off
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
    GenerateOptions gen;
    bool first_day_set = false;
    std::string events_file;
    std::string model = "DS-K1T671MF";
    std::string name = "Access Controller";
    std::string serial;
    std::string firmware = "V3.2.30";
    Faults faults;
    std::string tls_cert;
    std::string tls_key;
    bool log = false;
};

// Exits with status 2 and a message on bad arguments.
Options parse_options(int argc, char** argv);

}  // namespace isapi_sim
