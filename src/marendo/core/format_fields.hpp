#pragma once

// The file-format editor's values without any window: what its fields show for
// a format, how the edited fields fold back into it, the choices of its
// drop-downs and the text of its preview.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/core/hikvision.hpp"
#include "marendo/text_output/date_pattern.hpp"
#include "marendo/text_output/format_help.hpp"
#include "marendo/text_output/formatter.hpp"

namespace marendo {

// The line endings the editor offers, in order.
inline constexpr std::array<std::string_view, 2> LINE_ENDINGS{"CRLF", "LF"};

// The encoding codes the editor offers: those of ENCODINGS, in order.
std::vector<std::string> encoding_codes();

// The editor's values as its widgets hold them. A drop-down may hold a stored
// value that is not among its choices; it is kept as it is.
struct FormatFields {
    std::string line_template;
    std::string date_format;
    std::string time_format;
    std::string datetime_format;
    std::string filename_template;
    std::string encoding;
    std::string line_ending;
    bool buddhist_year = false;
    bool merge_devices = false;
    bool skip_without_id = false;
    bool remove_duplicate = false;
    bool english_event_names = false;
    std::string header;  // the text of the header box
    std::string footer;  // the text of the footer box

    bool operator==(const FormatFields&) const = default;

    // The fields that show `settings`; header and footer are the texts that go
    // into their boxes.
    static FormatFields of(const FormatSettings& settings);

    // Writes every field into `settings`. Header and footer are the raw texts
    // of their boxes and become settings through text_from_box with the origin
    // of their box, so an untouched box gives its setting back byte for byte.
    void apply_to(FormatSettings& settings, const BoxOrigin& header_origin,
                  const BoxOrigin& footer_origin) const;
};

// The editor's fields that hold templates.
enum class TemplateField { line_template, header, footer, filename_template };

// A template field that cannot be rendered: which one, what is wrong and where
// (TemplateProblem), and the same as one line that also names the template
// ("รูปแบบบรรทัดไม่ถูกต้อง: ไม่รู้จักตัวแปร {emp_code}").
struct FieldProblem {
    TemplateField field = TemplateField::line_template;
    TemplateProblem problem;
    std::string text;
};

// Every template field of `settings` that would fail, checked against the
// values it is rendered with (the line against a record's fields, header,
// footer and file name against a file's), in the order of TemplateField. An
// empty header or footer is never a fault.
std::vector<FieldProblem> format_problems(const FormatSettings& settings,
                                          const EventNames& event_names,
                                          const RecordFormatter::Clock& clock = {});

// The preview of `settings`: the text of a file made from five sample records,
// or "!! " and the Thai message when a template can't be rendered (the
// message of format_problems where it finds the fault). `clock` is
// the preview's "now"; empty means the machine's clock.
std::string preview_text(const FormatSettings& settings, const EventNames& event_names,
                         const RecordFormatter::Clock& clock = {});
// The same with the cut values and overlong employee numbers marked; no marks
// on a fault's line.
MarkedText preview_marked_text(const FormatSettings& settings, const EventNames& event_names,
                               const RecordFormatter::Clock& clock = {});

// The doubtful codes of the date and the time pattern (pattern_doubts), the
// date's first: what the format tab flags and a run asks about before it
// writes a file. The date-and-time pattern may hold both kinds.
std::vector<PatternDoubt> format_doubts(const FormatSettings& settings);

// The preset the line template is, or nothing for a hand-made one.
std::optional<std::size_t> preset_of(std::string_view line_template);

}  // namespace marendo
