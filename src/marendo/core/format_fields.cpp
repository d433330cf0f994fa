/*
 * Copies the output format settings into a FormatFields and back, and tries the templates out on
 * sample values so that a faulty one yields a message instead of output. format_problems builds a
 * made-up record and a made-up set of file values, then tests the templates against them.
 * preview_text renders first and turns to format_problems only when that throws FormatError;
 * preview_marked_text falls back on preview_text in the same way. Nothing is kept between calls:
 * what they work on comes from the settings, event names and clock passed in.
 */
#include "marendo/core/format_fields.hpp"

#include <array>
#include <utility>

#include "marendo/base/datetime.hpp"
#include "marendo/base/text.hpp"

namespace marendo {

// Keeps the order of ENCODINGS, so a position in the result is also the position of that entry in
// the table.
std::vector<std::string> encoding_codes() {
    std::vector<std::string> codes;
    codes.reserve(ENCODINGS.size());
    for (const auto& entry : ENCODINGS) codes.push_back(entry.first);
    return codes;
}

// Header and footer are taken over unchanged here; only the way back, in apply_to, converts them.
FormatFields FormatFields::of(const FormatSettings& settings) {
    FormatFields fields;
    fields.line_template = settings.line_template;
    fields.date_format = settings.date_format;
    fields.time_format = settings.time_format;
    fields.datetime_format = settings.datetime_format;
    fields.filename_template = settings.filename_template;
    fields.encoding = settings.encoding;
    fields.line_ending = settings.line_ending;
    fields.buddhist_year = settings.buddhist_year;
    fields.merge_devices = settings.merge_devices;
    fields.skip_without_id = settings.skip_without_id;
    fields.remove_duplicate = settings.remove_duplicate;
    fields.english_event_names = settings.english_event_names;
    fields.header = settings.header;
    fields.footer = settings.footer;
    return fields;
}

// Writes into the caller's settings in place, so a member not assigned here keeps the value it
// had. A field added to FormatFields has to be copied both here and in of(), or an edit to it is
// lost.
void FormatFields::apply_to(FormatSettings& settings, const BoxOrigin& header_origin,
                            const BoxOrigin& footer_origin) const {
    settings.line_template = line_template;
    settings.date_format = date_format;
    settings.time_format = time_format;
    settings.datetime_format = datetime_format;
    settings.filename_template = filename_template;
    settings.encoding = encoding;
    settings.line_ending = line_ending;
    settings.buddhist_year = buddhist_year;
    settings.merge_devices = merge_devices;
    settings.skip_without_id = skip_without_id;
    settings.remove_duplicate = remove_duplicate;
    settings.english_event_names = english_event_names;
    // Header and footer go through text_from_box, each with its own origin; swapping the two
    // origins would convert each text by the other's.
    settings.header = text_from_box(header, header_origin);
    settings.footer = text_from_box(footer, footer_origin);
}

namespace {

// A record like the preview's: every field the line template may name holds a
// value of the type it always has.
EventRecord sample_record(const DateTime& today) {
    // g++ 12 at -O3 takes the short literals assigned below for copies that
    // overlap themselves (a false -Wrestrict from inside std::string::assign).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    EventRecord record;
    record.device_name = "เครื่องประตูหน้า";
    record.device_host = "192.168.1.64";
    // The date follows the caller's day but the time is fixed: for 15 March 2026 the timestamp is
    // 2026-03-15 08:01:12, while time_raw below keeps its own constant date.
    DateTime moment;
    moment.year = today.year;
    moment.month = today.month;
    moment.day = today.day;
    moment.hour = 8;
    moment.minute = 1;
    moment.second = 12;
    record.timestamp = moment;
    record.time_raw = "2000-01-01T08:01:12";
    record.employee_no = "1001";
    record.person_name = "พนักงาน 1";
    record.card_no = "0000123450";
    record.door_no = "1";
    record.reader_no = "1";
    record.major = 5;
    record.minor = 75;
    record.verify_mode = "face";
    record.attendance = "checkIn";
    return record;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
}

// The values a file's header, footer and name are rendered with.
ValueTable file_values() {
    ValueTable context;
    context.emplace("device", std::string("เครื่องประตูหน้า"));
    context.emplace("ip", std::string("192.168.1.64"));
    context.emplace("start", std::string("20260101"));
    context.emplace("end", std::string("20260101"));
    // Stored as a 64-bit integer, unlike the strings around it, so templates are tested against a
    // number here.
    context.emplace("count", std::int64_t{5});
    context.emplace("now", std::string("2026-01-01 08:00:00"));
    return context;
}

// How the formatter names each template in its failures.
std::string_view template_name(TemplateField field) {
    switch (field) {
        case TemplateField::line_template:
            return "รูปแบบบรรทัดไม่ถูกต้อง: ";
        case TemplateField::header:
        case TemplateField::footer:
            return "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ";
        case TemplateField::filename_template:
            return "รูปแบบชื่อไฟล์ไม่ถูกต้อง: ";
    }
    // Reached only for a value outside the four enumerators; the message then gets no prefix.
    return {};
}

}  // namespace

// Reports at most one problem for each template, in the order of the table below, and an empty
// list when none is found.
std::vector<FieldProblem> format_problems(const FormatSettings& settings,
                                          const EventNames& event_names,
                                          const RecordFormatter::Clock& clock) {
    const RecordFormatter formatter(settings, event_names, clock);
    // An empty clock falls back to local time; calling it unchecked would throw
    // std::bad_function_call.
    const DateTime today = clock ? clock() : now_local();
    const ValueTable line_values = formatter.fields(sample_record(today), 1);
    const ValueTable file = file_values();
    // Holds pointers to the caller's strings, not copies; settings outlives the loop, so they stay
    // valid.
    const std::array<std::pair<TemplateField, const std::string*>, 4> templates{{
        {TemplateField::line_template, &settings.line_template},
        {TemplateField::header, &settings.header},
        {TemplateField::footer, &settings.footer},
        {TemplateField::filename_template, &settings.filename_template},
    }};
    std::vector<FieldProblem> problems;
    for (const auto& [field, text] : templates) {
        const bool block = field == TemplateField::header || field == TemplateField::footer;
        // A header or footer of blanks alone is left out of the file unrendered.
        if (block && trim_white_space(*text).empty()) continue;
        // The line template is tested against one record's values, the other three against the
        // file's, so a name known only to one table is not found in the other.
        const ValueTable& values = field == TemplateField::line_template ? line_values : file;
        if (std::optional<TemplateProblem> problem = find_template_problem(*text, values)) {
            // Built before the problem is moved into the list on the next line, because the move
            // may leave its message empty.
            std::string line = std::string(template_name(field)) + problem->message;
            problems.push_back({field, std::move(*problem), std::move(line)});
        }
    }
    return problems;
}

std::string preview_text(const FormatSettings& settings, const EventNames& event_names,
                         const RecordFormatter::Clock& clock) {
    // The formatter is built inside the try as well, so a FormatError from its constructor is
    // handled like one from rendering.
    try {
        return RecordFormatter(settings, event_names, clock).preview();
    } catch (const FormatError& failure) {
        // The file name plays no part in the preview.
        for (const FieldProblem& problem : format_problems(settings, event_names, clock))
            if (problem.field != TemplateField::filename_template) return "!! " + problem.text;
        // Reached when the check finds nothing wrong outside the file name; the exception's own
        // text is shown instead.
        return std::string("!! ") + failure.what();
    }
}

MarkedText preview_marked_text(const FormatSettings& settings, const EventNames& event_names,
                               const RecordFormatter::Clock& clock) {
    try {
        return RecordFormatter(settings, event_names, clock).preview_marked();
    } catch (const FormatError&) {
        // preview_text renders again to get the failure's wording, and the list of marks stays
        // empty.
        return {preview_text(settings, event_names, clock), {}};
    }
}

// Doubts about the date pattern come first, then those about the time pattern; datetime_format is
// not examined.
std::vector<PatternDoubt> format_doubts(const FormatSettings& settings) {
    std::vector<PatternDoubt> doubts = pattern_doubts(settings.date_format, PatternKind::date);
    for (PatternDoubt& doubt : pattern_doubts(settings.time_format, PatternKind::time))
        doubts.push_back(std::move(doubt));
    return doubts;
}

// Needs an exact match of the whole text, so one extra space gives nullopt; if two presets had the
// same text, the lower index would win.
std::optional<std::size_t> preset_of(std::string_view line_template) {
    for (std::size_t i = 0; i < PRESETS.size(); ++i)
        if (PRESETS[i].second == line_template) return i;
    return std::nullopt;
}

}  // namespace marendo
