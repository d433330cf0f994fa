/*
 * Carries output settings into a flat set of editable fields and back again, and turns a settings
 * object into sample text. The copy out is plain, while the copy back passes header and footer
 * through text_from_box together with the origins the caller supplies. The sample text comes from
 * the formatter's own preview.
 */
#include "marendo/format_fields.hpp"

namespace marendo {

std::vector<std::string> encoding_codes() {
    std::vector<std::string> codes;
    codes.reserve(ENCODINGS.size());
    for (const auto& entry : ENCODINGS) codes.push_back(entry.first);
    return codes;
}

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
    fields.header = settings.header;
    fields.footer = settings.footer;
    return fields;
}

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
    // Header and footer are the two values that do not go back unchanged. Each is paired with its
    // own origin, so exchanging the two origins would convert each text against the other's.
    settings.header = text_from_box(header, header_origin);
    settings.footer = text_from_box(footer, footer_origin);
}

// A rejected template comes back as text beginning with "!! " rather than as an exception.
// FormatError alone is turned into text here; another kind of exception still reaches the caller.
std::string preview_text(const FormatSettings& settings, const EventNames& event_names,
                         const RecordFormatter::Clock& clock) {
    try {
        return RecordFormatter(settings, event_names, clock).preview();
    } catch (const FormatError& failure) {
        return std::string("!! ") + failure.what();
    }
}

}  // namespace marendo
