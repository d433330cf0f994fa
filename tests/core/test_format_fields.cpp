// The file-format editor's values without a window: fields from settings and
// back, the drop-down choices and the preview text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/core/format_fields.hpp"

namespace marendo {
namespace {

// Paragraph separator, as a text box shows a line break.
const std::string PARA = "\xE2\x80\xA9";

// What a box filled with `setting` shows: each line break (CR LF, CR or LF)
// becomes a paragraph separator.
BoxOrigin shown_as_typed(const std::string& setting) {
    std::string shown;
    for (std::size_t i = 0; i < setting.size(); ++i) {
        if (setting.compare(i, 2, "\r\n") == 0) {
            shown += PARA;
            ++i;
        } else if (setting[i] == '\n' || setting[i] == '\r') {
            shown += PARA;
        } else {
            shown += setting[i];
        }
    }
    return {setting, shown};
}

FormatSettings unusual_settings() {
    FormatSettings settings;
    settings.line_template = "{no};{id}";
    settings.date_format = "%Y%m%d";
    settings.time_format = "%H%M";
    settings.datetime_format = "%d.%m %H";
    settings.filename_template = "out_{start}.csv";
    settings.encoding = "latin-9";  // not among the choices: kept
    settings.line_ending = "crlf";  // likewise
    settings.buddhist_year = true;
    settings.merge_devices = true;
    settings.skip_without_id = true;
    settings.remove_duplicate = true;
    settings.header =
        "A\r\nB\rC\xC2\xA0"
        "D";
    settings.footer = "F\r\n";
    return settings;
}

TEST(FormatFields, UntouchedFieldsGiveTheSettingsBackUnchanged) {
    for (const FormatSettings& settings : {FormatSettings{}, unusual_settings()}) {
        SCOPED_TRACE(settings.to_dict().dump());
        const FormatFields shown = FormatFields::of(settings);
        const BoxOrigin header = shown_as_typed(shown.header);
        const BoxOrigin footer = shown_as_typed(shown.footer);
        // The widgets hand back what they were filled with, the boxes their own breaks.
        FormatFields read = shown;
        read.header = header.shown;
        read.footer = footer.shown;
        FormatSettings collected;
        collected.line_template = "something else";
        read.apply_to(collected, header, footer);
        EXPECT_EQ(collected.to_dict(), settings.to_dict());
    }
}

TEST(FormatFields, EveryEditedFieldReachesItsSetting) {
    FormatFields edited = FormatFields::of(FormatSettings{});
    edited.line_template = "{id}|{datetime}";
    edited.date_format = "%Y";
    edited.time_format = "%H";
    edited.datetime_format = "%d.%m";
    edited.filename_template = "out_{start}.csv";
    edited.encoding = "cp1252";
    edited.line_ending = "LF";
    edited.merge_devices = true;
    edited.remove_duplicate = true;
    edited.header = "หัว {device}" + PARA;  // a final break typed by the user stays
    edited.footer = "ท้าย" + PARA + PARA + "{count}";

    FormatSettings expected;
    expected.line_template = "{id}|{datetime}";
    expected.date_format = "%Y";
    expected.time_format = "%H";
    expected.datetime_format = "%d.%m";
    expected.filename_template = "out_{start}.csv";
    expected.encoding = "cp1252";
    expected.line_ending = "LF";
    expected.merge_devices = true;
    expected.remove_duplicate = true;
    expected.header = "หัว {device}\n";
    expected.footer = "ท้าย\n\n{count}";

    FormatSettings collected;
    edited.apply_to(collected, BoxOrigin{}, BoxOrigin{});
    EXPECT_EQ(collected.to_dict(), expected.to_dict());

    // An edited box no longer gives back the stored bytes: its own breaks count.
    const BoxOrigin origin = shown_as_typed("A\r\nB");
    FormatFields typed = FormatFields::of(FormatSettings{});
    typed.header = "A" + PARA + "BC";
    typed.footer = origin.shown;
    typed.apply_to(collected, origin, origin);
    EXPECT_EQ(collected.header, "A\nBC");
    EXPECT_EQ(collected.footer, "A\r\nB");
}

TEST(FormatFields, ChoicesOfTheDropDowns) {
    std::vector<std::string> codes;
    for (const auto& [code, description] : ENCODINGS) codes.push_back(code);
    EXPECT_EQ(encoding_codes(), codes);
    EXPECT_EQ(encoding_codes().front(), "utf-8-sig");
    EXPECT_EQ(LINE_ENDINGS[0], "CRLF");
    EXPECT_EQ(LINE_ENDINGS[1], "LF");
}

DateTime fixed_now() {
    DateTime moment;
    moment.year = 2024;
    moment.month = 5;
    moment.day = 1;
    moment.hour = 9;
    moment.minute = 30;
    return moment;
}

TEST(PreviewText, RendersTheSampleOrNamesTheFaultyTemplate) {
    struct Case {
        const char* what;
        FormatSettings settings;
        std::string starts_with;
        bool one_line;
    };
    FormatSettings unknown_field;
    unknown_field.line_template += "{nope}";
    FormatSettings faulty_header;
    faulty_header.header = "{tab}";
    FormatSettings with_header;
    with_header.header = "HEAD {count}";
    with_header.buddhist_year = true;
    const std::vector<Case> cases = {
        {"default", FormatSettings{}, "1001\t18/05/2024 07:48:15\tเครื่องประตูหน้า\r\n", false},
        {"header and Buddhist year", with_header, "HEAD 5\r\n1001\t18/05/2567 ", false},
        {"unknown placeholder", unknown_field, "!! รูปแบบบรรทัดไม่ถูกต้อง: ", true},
        {"faulty header", faulty_header, "!! รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = preview_text(c.settings, {}, fixed_now);
        EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
        EXPECT_EQ(text.find('\n') == std::string::npos, c.one_line) << text;
        if (!c.one_line) {
            EXPECT_EQ(text, RecordFormatter(c.settings, {}, fixed_now).preview());
        }
    }
    EXPECT_EQ(preview_text(unknown_field, {}, fixed_now),
              "!! รูปแบบบรรทัดไม่ถูกต้อง: ไม่รู้จักตัวแปร {nope}");
    EXPECT_EQ(preview_text(faulty_header, {}, fixed_now),
              "!! รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ไม่รู้จักตัวแปร {tab}");
}

TEST(PreviewText, UsesTheEventNames) {
    FormatSettings settings;
    settings.line_template = "{event}";
    const std::string plain = preview_text(settings, {}, fixed_now);
    const std::string named = preview_text(settings, {{"5-75", "ผ่านด้วยใบหน้า"}}, fixed_now);
    EXPECT_NE(plain, named);
    EXPECT_NE(named.find("ผ่านด้วยใบหน้า"), std::string::npos) << named;
}

// Each template is checked against the values it is rendered with: the line
// against a record's, header, footer and file name against a file's.
TEST(FormatProblems, MarkEachFaultyTemplateWithItsOwnValues) {
    FormatSettings settings;
    EXPECT_TRUE(format_problems(settings, {}, fixed_now).empty());

    settings.line_template = "{id}{tab}{emp_code}";
    settings.header = "{device} {id";
    settings.footer = "   ";                             // blanks alone are left out, never a fault
    settings.filename_template = "{device}_{date}.txt";  // no record's date in a file name
    const std::vector<FieldProblem> problems = format_problems(settings, {}, fixed_now);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].field, TemplateField::line_template);
    EXPECT_EQ(problems[0].problem, (TemplateProblem{"ไม่รู้จักตัวแปร {emp_code}", 9, 10}));
    EXPECT_EQ(problems[0].text, "รูปแบบบรรทัดไม่ถูกต้อง: ไม่รู้จักตัวแปร {emp_code}");
    EXPECT_EQ(problems[1].field, TemplateField::header);
    EXPECT_EQ(problems[1].text, "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ตัวแปร “{id” ไม่มี } ปิด");
    EXPECT_EQ(problems[2].field, TemplateField::filename_template);
    EXPECT_EQ(problems[2].text, "รูปแบบชื่อไฟล์ไม่ถูกต้อง: ไม่รู้จักตัวแปร {date}");

    // What the record fields offer is found as the formatter finds it.
    settings = FormatSettings{};
    settings.line_template = "{no:05d} {name:<20.20} {event} {status} {year}";
    settings.header = "{count} {now} {ip} {start} {end}";
    EXPECT_TRUE(format_problems(settings, {}, fixed_now).empty());
    EXPECT_EQ(preview_text(settings, {}, fixed_now).rfind("!! ", 0), std::string::npos);
}

// What a run asks about before it writes: the date pattern's doubts first,
// then the time pattern's; the date-and-time pattern may hold both kinds.
TEST(FormatDoubts, DatePatternFirstThenTimePattern) {
    FormatSettings settings;
    EXPECT_TRUE(format_doubts(settings).empty());
    settings.date_format = "%d/%M/%Y";
    settings.time_format = "%H.%m";
    settings.datetime_format = "%d/%m/%Y %H:%M";
    std::vector<std::string> codes;
    for (const PatternDoubt& doubt : format_doubts(settings)) codes.push_back(doubt.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"%M", "%m"}));
}

TEST(PresetOf, NamesThePresetOrNothingForAHandMadeTemplate) {
    for (std::size_t i = 0; i < PRESETS.size(); ++i) EXPECT_EQ(preset_of(PRESETS[i].second), i);
    EXPECT_EQ(preset_of(PRESETS[0].second + " "), std::nullopt);
    EXPECT_EQ(preset_of(""), std::nullopt);
}

}  // namespace
}  // namespace marendo
