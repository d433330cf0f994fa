/*
 * Pins down the help text and the text-box conversion of a format editor by exact strings. Rows
 * from help_row are the unit: placeholder_help_lines sets them between bold heads, and
 * placeholder_help_text joins those same lines, so a change in padding shows in several tests at
 * once. The encoding hints and text_from_box stand apart from this. Expected texts are UTF-8,
 * where bytes and characters differ in number, so chars does the counting where Thai text is
 * measured.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/text_output/format_help.hpp"
#include "marendo/text_output/formatter.hpp"

namespace marendo {
namespace {

// Characters of a UTF-8 text (Thai letters are three bytes each).
std::size_t chars(const std::string& text) {
    std::size_t count = 0;
    // A continuation byte has 10 as its top two bits, so it gives 0x80 after the mask; leaving
    // those out counts one for each code point. Thai marks set above or below a letter count as
    // well.
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

TEST(HelpRow, PadsTheTokenToTwentySixCharacters) {
    EXPECT_EQ(help_row("{id}", "รหัสพนักงาน (Employee No.)"),
              "  {id}                      รหัสพนักงาน (Employee No.)");
    // The three names and two spaces make 24 characters, so two spaces follow. Cutting by bytes
    // works here because the row is ASCII up to that point.
    const std::string row = help_row("{hour} {minute} {second}", "ชั่วโมง / นาที / วินาที");
    EXPECT_EQ(row.substr(0, 2 + 26), "  {hour} {minute} {second}  ");
}

TEST(HelpRow, KeepsALongerTokenWhole) {
    const std::string token(30, 'x');
    EXPECT_EQ(help_row(token, "d"), "  " + token + "d");
    const std::string exact(26, 'y');
    EXPECT_EQ(help_row(exact, "d"), "  " + exact + "d");
}

TEST(HelpRow, CountsCharactersNotBytes) {
    // A Thai token is padded by characters, so its description starts at the same column.
    const std::string row = help_row("{ชื่อ}", "x");
    // The token has six code points in 14 bytes, so 20 spaces follow; padding by bytes would add
    // 12 and the row would come out short.
    EXPECT_EQ(chars(row), 2u + 26u + 1u);
    EXPECT_EQ(row.back(), 'x');
}

TEST(PlaceholderHelp, LinesInOrderWithBoldHeads) {
    const std::vector<HelpLine> lines = placeholder_help_lines();
    // Stops the test on a wrong count, since the lines below are read by index without a bounds
    // check. The sum is the first head, its rows, a blank line and the second head, its rows, then
    // a blank line and three notes.
    ASSERT_EQ(lines.size(), 1 + PLACEHOLDER_HELP.size() + 2 + HEADER_HELP.size() + 4);

    std::size_t at = 0;
    EXPECT_EQ(lines[at], (HelpLine{"ใช้ในรูปแบบแต่ละบรรทัด", true}));
    ++at;
    for (const auto& [token, description] : PLACEHOLDER_HELP) {
        EXPECT_EQ(lines[at], (HelpLine{help_row(token, description), false})) << token;
        ++at;
    }
    // This blank line is marked bold and the one before the notes is not; the comparison covers
    // the flag as well as the text.
    EXPECT_EQ(lines[at++], (HelpLine{"", true}));
    EXPECT_EQ(lines[at++], (HelpLine{"ใช้ในหัวไฟล์ / ท้ายไฟล์ / ชื่อไฟล์", true}));
    for (const auto& [token, description] : HEADER_HELP) {
        EXPECT_EQ(lines[at], (HelpLine{help_row(token, description), false})) << token;
        ++at;
    }
    EXPECT_EQ(lines[at++], (HelpLine{"", false}));
    EXPECT_EQ(lines[at++], (HelpLine{"กำหนดความกว้างได้ เช่น {id:<10} ชิดซ้ายเติมช่องว่างให้ครบ 10 ตัวอักษร "
                                     "(ค่าที่ยาวกว่าไม่ถูกตัด), {no:05d} เลขลำดับ 5 หลัก",
                                     false}));
    EXPECT_EQ(lines[at++],
              (HelpLine{"{name:<20.20} เติมให้ครบ 20 ตัวอักษรและตัดส่วนที่เกิน — ใช้กับไฟล์ความกว้างคงที่ "
                        "ทุกคอลัมน์จึงอยู่ตำแหน่งเดิมทุกบรรทัด",
                        false}));
    EXPECT_EQ(
        lines[at++],
        (HelpLine{"รูปแบบวันที่ใช้รหัสของ strftime: %d=วัน %m=เดือน %Y=ปี 4 หลัก %H=ชั่วโมง %M=นาที %S=วินาที",
                  false}));
}

TEST(PlaceholderHelp, FirstRowsReadAsListed) {
    const std::vector<HelpLine> lines = placeholder_help_lines();
    // With 18 rows in the first part, they stand at 1 to 18, the blank line and second head at 19
    // and 20, and the six file rows at 21 to 26. A row added to either table moves these numbers.
    EXPECT_EQ(lines[1].text,
              "  {no}                      ลำดับที่ (ใส่ความกว้างได้ เช่น {no:05d} → 00001)");
    EXPECT_EQ(lines[10].text, "  {year} {month} {day}      ปี / เดือน / วัน (2 หรือ 4 หลัก)");
    EXPECT_EQ(lines[21].text, "  {device}                  ชื่อเครื่อง");
    EXPECT_EQ(lines[26].text, "  {now}                     วันเวลาที่สร้างไฟล์");
}

TEST(PlaceholderHelp, TextEndsEveryLineWithALineBreak) {
    const std::string text = placeholder_help_text();
    std::string expected;
    for (const HelpLine& line : placeholder_help_lines()) expected += line.text + "\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\n\nใช้ในหัวไฟล์"), std::string::npos);
}

TEST(EncodingHint, DescribesKnownCodesOnly) {
    struct Case {
        const char* code;
        const char* hint;
    };
    const std::vector<Case> cases{
        {"utf-8-sig", "UTF-8 (มี BOM) — เปิดใน Excel ภาษาไทยไม่เพี้ยน"},
        {"utf-8", "UTF-8 (ไม่มี BOM)"},
        {"cp874", "TIS-620 / Windows-874 — โปรแกรมเงินเดือนรุ่นเก่า"},
        {"cp1252", "Windows-1252 (ภาษาอังกฤษ)"},
        {"ascii", "ASCII"},
        {"UTF-8", ""},  // codes are compared exactly
        {"latin-1", ""},
        {"", ""},
        {"utf-8 ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(encoding_hint(c.code), c.hint) << "'" << c.code << "'";
}

TEST(TextFromBox, KeepsTypedBreaksAndAddsNothing) {
    struct Case {
        std::string raw;
        std::string setting;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"ABC", "ABC"},
        {"ABC\n", "ABC\n"},      // a final break typed by the user stays
        {"ABC\n\n", "ABC\n\n"},  // only what was typed, no break dropped
        {"A\xE2\x80\xA9"
         "B\xE2\x80\xA9",
         "A\nB\n"},  // paragraph separators of the box
        {"A\xE2\x80\xA8"
         "B",
         "A\nB"},                            // a soft line break
        {"X\xC2\xA0Y\tZ", "X\xC2\xA0Y\tZ"},  // no-break space and tab kept
        {"หัว {device}", "หัว {device}"},
        {"\xE2\x80", "\xE2\x80"},  // a cut sequence is passed through
    };
    for (const Case& c : cases) EXPECT_EQ(text_from_box(c.raw), c.setting) << c.raw;
}

TEST(TextFromBox, UntouchedBoxGivesBackTheStoredBytes) {
    // A box filled with "A\r\nB" shows two paragraphs; as long as it shows
    // exactly that, the stored CR LF survives a collect.
    const BoxOrigin origin{"A\r\nB",
                           "A\xE2\x80\xA9"
                           "B"};
    EXPECT_EQ(text_from_box("A\xE2\x80\xA9"
                            "B",
                            origin),
              "A\r\nB");
    // Once edited, the box's own text counts.
    EXPECT_EQ(text_from_box("A\xE2\x80\xA9"
                            "BC",
                            origin),
              "A\nBC");
    // An emptied box differs from what was shown, so it gives an empty setting and the stored text
    // does not come back.
    EXPECT_EQ(text_from_box("", origin), "");
}

}  // namespace
}  // namespace marendo
