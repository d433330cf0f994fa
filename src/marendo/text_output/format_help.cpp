/*
 * Builds the help texts of the file-format page from the formatter's tables and turns the raw text
 * of a header or footer box back into a setting. placeholder_help_lines gathers titles, notes and
 * rows laid out by help_row; placeholder_help_text joins the same lines into one string. The box
 * conversion is separate from that and keeps no state between calls.
 */
#include "marendo/text_output/format_help.hpp"

#include "marendo/text_output/formatter.hpp"

namespace marendo {

namespace {

// Characters, not bytes: Thai letters take three bytes each in UTF-8.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the byte that starts a character
    // counts.
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

void add_rows(std::vector<HelpLine>& lines, const HelpTable& table) {
    for (const auto& [token, description] : table)
        lines.push_back({help_row(token, description), false});
}

}  // namespace

std::string help_row(std::string_view token, std::string_view description) {
    std::string row = "  ";
    row += token;
    const std::size_t width = code_points(token);
    // The test guards the unsigned subtraction against wrapping. "{no}" has 4 characters and gets
    // 22 blanks; a token of 26 or more gets none.
    if (width < HELP_TOKEN_COLUMN) row.append(HELP_TOKEN_COLUMN - width, ' ');
    row += description;
    return row;
}

std::vector<HelpLine> placeholder_help_lines() {
    std::vector<HelpLine> lines;
    lines.push_back({"ใช้ในรูปแบบแต่ละบรรทัด", true});
    add_rows(lines, PLACEHOLDER_HELP);
    lines.push_back({"", true});
    lines.push_back({"ใช้ในหัวไฟล์ / ท้ายไฟล์ / ชื่อไฟล์", true});
    add_rows(lines, HEADER_HELP);
    lines.push_back({"", false});
    lines.push_back(
        {"กำหนดความกว้างได้ เช่น {id:<10} ชิดซ้ายเติมช่องว่างให้ครบ 10 ตัวอักษร "
         "(ค่าที่ยาวกว่าไม่ถูกตัด), {no:05d} เลขลำดับ 5 หลัก",
         false});
    // Without the cut a long value pushes every later column along, which
    // breaks a file read by position.
    lines.push_back(
        {"{name:<20.20} เติมให้ครบ 20 ตัวอักษรและตัดส่วนที่เกิน — ใช้กับไฟล์ความกว้างคงที่ "
         "ทุกคอลัมน์จึงอยู่ตำแหน่งเดิมทุกบรรทัด",
         false});
    std::string codes = "รูปแบบวันที่ใช้รหัสของ ";
    codes += DATE_CODES_NAME;
    codes += ": %d=วัน %m=เดือน %Y=ปี 4 หลัก %H=ชั่วโมง %M=นาที %S=วินาที";
    lines.push_back({std::move(codes), false});
    return lines;
}

std::string placeholder_help_text() {
    std::string text;
    for (const HelpLine& line : placeholder_help_lines()) {
        text += line.text;
        text += '\n';
    }
    return text;
}

std::string encoding_hint(std::string_view code) {
    // The comparison is exact: letter case and "_" count here.
    for (const auto& [known, description] : ENCODINGS)
        if (known == code) return description;
    return {};
}

std::string text_from_box(std::string_view raw) {
    // U+2029 PARAGRAPH SEPARATOR and U+2028 LINE SEPARATOR in UTF-8.
    static constexpr std::string_view PARAGRAPH = "\xE2\x80\xA9";
    static constexpr std::string_view LINE = "\xE2\x80\xA8";
    std::string text;
    text.reserve(raw.size());
    // The step is three bytes or one, so the loop head has no increment. E2 only starts a
    // character in UTF-8, so no match begins inside another one.
    for (std::size_t i = 0; i < raw.size();) {
        const std::string_view rest = raw.substr(i);
        if (rest.starts_with(PARAGRAPH) || rest.starts_with(LINE)) {
            text += '\n';
            // Both separators are three bytes long, so one size serves either.
            i += PARAGRAPH.size();
        } else {
            text += raw[i];
            ++i;
        }
    }
    return text;
}

std::string text_from_box(std::string_view raw, const BoxOrigin& origin) {
    if (raw == origin.shown) return origin.setting;
    return text_from_box(raw);
}

}  // namespace marendo
