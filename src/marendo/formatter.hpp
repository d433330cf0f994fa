/*
 * Declares how event records become text: a ValueTable pairs names with strings or 64-bit
 * integers, and templates hold those names in braces. FormatSettings carries the templates and
 * switches and goes to and from Json; a RecordFormatter is built on it and returns lines, blocks,
 * whole texts and file names as strings. Encoding is a separate step, so text stays independent of
 * the target encoding until encode_text turns it into bytes.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "marendo/datetime.hpp"
#include "marendo/hikvision.hpp"
#include "marendo/json.hpp"

namespace marendo {

using TemplateValue = std::variant<std::string, std::int64_t>;
using ValueTable = std::map<std::string, TemplateValue, std::less<>>;

class FormatError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ValueTable orders its names with std::less<>, so a name cut out of the template as a string_view
// can be looked up without building a std::string.
std::string render_template(std::string_view tmpl, const ValueTable& values);

struct FormatSettings {
    std::string line_template = "{id}{tab}{date} {time}{tab}{device}";
    std::string date_format = "%d/%m/%Y";
    std::string time_format = "%H:%M:%S";
    std::string datetime_format = "%Y-%m-%d %H:%M:%S";
    bool buddhist_year = false;
    std::string header, footer;
    // Holds a name for the line ending, not the characters themselves.
    std::string line_ending = "CRLF";
    std::string encoding = "utf-8-sig";
    std::string filename_template = "{device}_{start}_{end}.txt";
    bool merge_devices = false, skip_without_id = false, remove_duplicate = false;
    Json to_dict() const;
    static FormatSettings from_dict(const Json& object);
};

using HelpTable = std::vector<std::pair<std::string, std::string>>;
// These tables are vectors of pairs, not maps, so entries keep the order in which they are
// written.
extern const HelpTable PLACEHOLDER_HELP;
extern const HelpTable HEADER_HELP;
extern const HelpTable PRESETS;
extern const HelpTable ENCODINGS;

class RecordFormatter {
public:
    RecordFormatter(const FormatSettings& settings, const EventNames& event_names = {});
    ValueTable fields(const EventRecord& record, std::int64_t index) const;
    std::string render_line(const EventRecord& record, std::int64_t index) const;
    std::string render_block(std::string_view tmpl, const ValueTable& context) const;
    std::string build_text(const std::vector<EventRecord>& records, const ValueTable& context) const;
    std::string build_filename(const ValueTable& context) const;
    std::string preview(int count = 5) const;
};

class EncodingError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes of `text` in the encoding named by one of the codes of ENCODINGS; one "?" for each
// character the encoding cannot hold; line endings untouched. Unknown code: EncodingError.
std::string encode_text(std::string_view text, std::string_view encoding);

}  // namespace marendo
