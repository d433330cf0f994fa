// The placeholder template language: render_template and CompiledTemplate.

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/text_output/date_pattern.hpp"
#include "marendo/text_output/template.hpp"

namespace marendo {
namespace {

// Widths, precisions and indexes count code points, not bytes or visible glyphs, so the combining
// marks take a place of their own: "{device:<20}" adds four spaces to these 16, and "{device[3]}"
// is a lone vowel mark.
const std::string kDevice = "เครื่องประตูหน้า";  // 16 code points, 4 of them combining marks

// A record-like table; `no` varies per case.
ValueTable table(std::int64_t no = 1) {
    // The C++ type of an entry decides which specifications it accepts: "no" and "year" are whole
    // numbers and take d or x, while "id", "card" and "month" hold digits as text and refuse them.
    // The literal of "broken" is split because a hex escape swallows the hex digits after it, so
    // "\xffab" in one piece would read as a single oversized escape.
    return ValueTable{
        {"id", std::string("1001")},
        {"no", no},
        {"year", std::int64_t{2567}},
        {"card", std::string("0000123450")},
        {"device", kDevice},
        {"month", std::string("05")},
        {"tab", std::string("\t")},
        {"both", std::string("it's \"x\"")},
        {"single", std::string("it's")},
        {"odd", std::string("a\x01\x7f\u00a0\u200b\U0001F600b\\")},
        {"thai", std::string("เคร")},
        {"broken", std::string("\xff"
                               "ab")},
        {"empty", std::string()},
    };
}

// What a case expects: the rendered text, or a failure (with its detail when it matters).
struct Expect {
    // When this is true, check() does not look at the text and expects a FormatError from both
    // forms.
    bool fails = false;
    std::string text;                   // the result, when it does not fail
    // Left empty, a FormatError with whatever message satisfies the case.
    std::optional<std::string> detail;  // the exact detail, when checked
};
Expect gives(std::string text) {
    return {false, std::move(text), std::nullopt};
}
Expect fails() {
    return {true, {}, std::nullopt};
}
// The detail is compared with the whole of e.what(). For an unknown name that is the name alone in
// quotes, so {xyz} expects 'xyz' with the quotes included.
Expect fails_with(std::string detail) {
    return {true, {}, std::move(detail)};
}

struct Case {
    std::string tmpl;
    // Becomes the "no" entry of the table. Cases that don't use {no} still give a value, by habit
    // 1.
    std::int64_t no;
    Expect expect;
};

std::string describe(const Case& c) {
    return "template [" + c.tmpl + "] no=" + std::to_string(c.no);
}

// Builds the table for the case, renders the template through both entry points and compares each
// result with the expectation. Only FormatError is caught here; an exception of another type
// leaves the function and GoogleTest reports it as a failure of the running test.
void check(const Case& c) {
    const ValueTable values = table(c.no);
    // The one-shot and the compiled form must agree on every case.
    for (int compiled = 0; compiled < 2; ++compiled) {
        // The expectations below sit on the same few lines for each case, so this trace is what
        // tells a reader which template, value and form went wrong.
        SCOPED_TRACE(describe(c) + (compiled ? " (compiled)" : " (render_template)"));
        try {
            const std::string out = compiled ? CompiledTemplate::compile(c.tmpl).render(values)
                                             : render_template(c.tmpl, values);
            // A non-fatal expectation: after a mismatch the loop still goes on to the other form,
            // and check_all to the remaining cases.
            EXPECT_FALSE(c.expect.fails) << "rendered [" << out << "] instead of failing";
            if (!c.expect.fails) {
                EXPECT_EQ(out, c.expect.text);
            }
        } catch (const FormatError& e) {
            EXPECT_TRUE(c.expect.fails) << "failed: " << e.what();
            // Reached also when the failure was unexpected. Cases built by gives() and fails()
            // carry no detail, so the comparison is skipped for them.
            if (c.expect.detail) {
                EXPECT_EQ(std::string(e.what()), *c.expect.detail);
            }
        }
    }
}

void check_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) check(c);
}

TEST(Template, EdgeCasesOfTheLanguage) {
    // Centring puts an odd leftover on the right: "{id:*^11}" has 7 places to fill around 1001 and
    // gives 3 before and 4 after. A 0 before the width pads numbers after their sign, so -5 in
    // "{no:05d}" is -0005, but text keeps its left alignment and gets the zeros behind it:
    // "{id:05}" is 10010, and so is the pattern for "{no!s:05}", because the conversion has turned
    // the number into text.
    check_all({
        {"{id:<10}", 1, gives("1001      ")},
        {"{id:>10}", 1, gives("      1001")},
        {"{id:^10}", 1, gives("   1001   ")},
        {"{id:*^11}", 1, gives("***1001****")},
        {"{no:05d}", 1, gives("00001")},
        {"{no:05}", 1, gives("00001")},
        {"{no:05d}", -5, gives("-0005")},
        {"{no:<5}", 1, gives("1    ")},
        {"{no!s:05}", 1, gives("10000")},
        {"{id:05}", 1, gives("10010")},
        {"{id:0>5}", 1, gives("01001")},
        {"{id:05d}", 1, fails()},
        {"{card:0>12}", 1, gives("000000123450")},
        {"{year:04d}", 1, gives("2567")},
        {"{year}", 1, gives("2567")},
        {"{month:d}", 1, fails()},
        {"{id:.2}", 1, gives("10")},
        {"{id:.0}", 1, gives("")},
        {"{device:<20}", 1, gives(kDevice + "    ")},
        {"{id[0]}", 1, gives("1")},
        {"{id[4]}", 1, fails()},
        {"{no[0]}", 1, fails()},
        {"{id.x}", 1, fails()},
        {"{xyz}", 1, fails_with("'xyz'")},
        {"{ID}", 1, fails_with("'ID'")},
        {"{ id}", 1, fails_with("' id'")},
        {"{{id}}", 1, gives("{id}")},
        {"{{{id}}}", 1, gives("{1001}")},
        {"}}", 1, gives("}")},
        {"{id:{no}}", 7, gives("1001   ")},
        {"{id!r}", 1, gives("'1001'")},
        {"{id!r:>8}", 1, gives("  '1001'")},
        {"{no:,}", 1234567, gives("1,234,567")},
        {"{no:_}", 1234567, gives("1_234_567")},
        {"{no:#x}", 255, gives("0xff")},
        {"{no:x}", 255, gives("ff")},
        {"{tab}", 1, gives("\t")},
        {"", 1, gives("")},
        {"literal only, line\nand tab\t", 1, gives("literal only, line\nand tab\t")},
    });
}

TEST(Template, FailureTable) {
    // Most rows check only that rendering is refused, not the wording. In "{id:<<<5}" the first
    // "<" is the fill and the second the alignment, which leaves the third without a meaning.
    // "{no:c}" fails for the value rather than the syntax, as -5 is not a code point.
    check_all({
        {"{xyz}", 1, fails_with("'xyz'")},
        {"{}", 1, fails()},
        {"{0}", 1, fails()},
        {"a}", 1, fails()},
        {"a{", 1, fails()},
        {"{id", 1, fails()},
        {"{id:<5", 1, fails()},
        {"{ {", 1, fails()},
        {"{id!x}", 1, fails()},
        {"{id!rr}", 1, fails()},
        {"{id[9]}", 1, fails()},
        {"{id[-1]}", 1, fails()},
        {"{id.x}", 1, fails()},
        {"{no[0]}", 1, fails()},
        {"{id:{no:{no}}}", 1, fails()},
        {"{id:05d}", 1, fails()},
        {"{id:+}", 1, fails()},
        {"{no:.2}", 1, fails()},
        {"{no:s}", 1, fails()},
        {"{id:<<<5}", 1, fails()},
        {"{id:,_}", 1, fails()},
        {"{no:c}", -5, fails()},
    });
}

// The first failure in reading order is the one reported; within a field the extent comes
// first, then the name, the conversion, the nested fields and the specification.
TEST(Template, FirstFailureInReadingOrder) {
    // The complete message for type d on a text value. Since details are compared exactly, a
    // change of this wording in the library has to be repeated here.
    const std::string spec_d = "รูปแบบ \"d\" ใช้ชนิด \"d\" กับค่าข้อความไม่ได้";
    // Each template holds a later fault or a competing one, so the message shows which was found
    // first. In "{id:{no}}{xyz}" with no = 3 the first field is sound, with width 3, and the
    // failure comes from the second field.
    check_all({
        {"{xyz}{", 1, fails_with("'xyz'")},
        {"{xyz}}", 1, fails_with("'xyz'")},
        {"{id:d}{xyz}", 1, fails_with(spec_d)},
        {"{xyz!x}", 1, fails_with("'xyz'")},     // name before conversion
        {"{xyz:<<<5}", 1, fails_with("'xyz'")},  // name before specification
        {"{xyz.}", 1, fails_with("'xyz'")},      // base name before its parts
        {"{xyz[0]}", 1, fails_with("'xyz'")},
        {"{xyz:{no:{no}}}", 1, fails_with("'xyz'")},  // name before nesting depth
        {"{id:{xyz}}", 1, fails_with("'xyz'")},       // nested field's name
        {"{id!x:{xyz}}", 1, fails_with("รหัสแปลง \"!x\" ไม่รู้จัก (ใช้ได้ !s !r !a)")},
        {"{id:{no}d}", 1, fails()},
        {"{id:{no:{xyz}}}", 1, fails_with("ตัวแปรซ้อนในรูปแบบได้เพียงชั้นเดียว")},
        {"{id:{no}}{xyz}", 3, fails_with("'xyz'")},
    });
    // Failures of the extent come before the name.
    for (const char* tmpl : {"{xyz!rr}", "{xyz[}", "{xyz", "{xyz!", "{xyz!r", "{x{yz}"}) {
        // The exact message is left open here; what matters is that it is not the one for the
        // unknown name. In "{xyz!rr}" the conversion is not followed by ":" or "}", so the field
        // has no valid extent and its name is not looked up.
        try {
            render_template(tmpl, table());
            ADD_FAILURE() << tmpl << " rendered";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()), "'xyz'") << tmpl;
        }
    }
}

TEST(Template, FieldNamesAndIndexes) {
    // An index into text yields text, so indexes can be chained: "{id[0][0]}" takes "1" from
    // "1001" and then "1" from that, while "{id[1][1]}" takes "0" and then finds no second
    // character. Unknown names are reported in the same quoted form that !r produces: double
    // quotes if the name contains only a single quote, otherwise single quotes with escapes.
    check_all({
        {"{id[0][0]}", 1, gives("1")},
        {"{id[3]}", 1, gives("1")},
        {"{id[1][1]}", 1, fails()},
        {"{id[]}", 1, fails()},
        {"{id[ 1]}", 1, fails()},
        {"{id[0]x}", 1, fails()},
        {"{id[0}", 1, fails()},
        {"{id[:]}", 1, fails()},  // ":" inside brackets does not end the name
        {"{id.}", 1, fails()},
        {"{[0]}", 1, fails()},
        {"{device[3]}", 1, gives("ื")},  // a combining mark is a character of its own
        {"{device[15]}", 1, gives("า")},
        {"{device[16]}", 1, fails()},
        {"{empty[0]}", 1, fails()},
        {"{id[0]:>3}", 1, gives("  1")},
        {"{it's}", 1, fails_with("\"it's\"")},
        {"{a\tb}", 1, fails_with("'a\\tb'")},
        {"{a'\"b}", 1, fails_with("'a\\'\"b'")},
        {"{ก\u200b}", 1, fails_with("'ก\\u200b'")},
        {"{id }", 1, fails_with("'id '")},
    });
}

TEST(Template, Conversions) {
    check_all({
        {"{id!s}", 1, gives("1001")},
        {"{no!s}", 42, gives("42")},
        {"{no!r}", -3, gives("-3")},
        {"{no!a:>3}", 1, gives("  1")},
        {"{no!r:05}", 1, gives("10000")},
        {"{no!s:d}", 1, fails()},  // text after a conversion
        {"{both!r}", 1, gives("'it\\'s \"x\"'")},
        {"{single!r}", 1, gives("\"it's\"")},
        {"{odd!r}", 1, gives("'a\\x01\\x7f\\xa0\\u200b\U0001F600b\\\\'")},
        {"{odd!a}", 1, gives("'a\\x01\\x7f\\xa0\\u200b\\U0001f600b\\\\'")},
        {"{thai!r}", 1, gives("'เคร'")},
        {"{thai!a}", 1, gives("'\\u0e40\\u0e04\\u0e23'")},
        {"{tab!r}", 1, gives("'\\t'")},
        {"{id!r:.3}", 1, gives("'10")},
        {"{id!}}", 1, fails()},
        {"{id!r", 1, fails()},
        {"{id!", 1, fails()},
        {"{id!ก}", 1, fails()},
        {"{id!S}", 1, fails()},
    });
}

TEST(Template, TextSpecifications) {
    // Precision cuts the text first and the width then pads what is left: "{device:*>18.3}" keeps
    // 3 characters and puts 15 stars before them. A character counts as the fill only if an
    // alignment sign follows it, so in "{id:<<6}" the first "<" fills and the second aligns. The
    // "=" alignment, signs, "#" and grouping are refused for text.
    check_all({
        {"{id:ก^8}", 1, gives("กก1001กก")},  // multi-byte fill
        {"{id:ก<6}", 1, gives("1001กก")},
        {"{device:.3}", 1, gives("เคร")},
        {"{device:*>18.3}", 1, gives(std::string(15, '*') + "เคร")},
        {"{device:^18}", 1, gives(" " + kDevice + " ")},
        {"{id:<<6}", 1, gives("1001<<")},  // fill "<", align "<"
        {"{id:^^7}", 1, gives("^1001^^")},
        {"{id:3}", 1, gives("1001")},  // a longer value is not cut
        {"{id:0<6}", 1, gives("100100")},
        {"{id:*<05}", 1, gives("1001*")},  // a given fill wins over the 0
        {"{id:s}", 1, gives("1001")},
        {"{id:}", 1, gives("1001")},
        {"{id:.10}", 1, gives("1001")},
        {"{id:=5}", 1, fails()},
        {"{id: }", 1, fails()},
        {"{id:-}", 1, fails()},
        {"{id:z}", 1, fails()},
        {"{id:#}", 1, fails()},
        {"{id:,}", 1, fails()},
        {"{id:_}", 1, fails()},
        {"{id:.2_}", 1, fails()},
        {"{id:d}", 1, fails()},
        {"{id:x}", 1, fails()},
        {"{id:5s5}", 1, fails()},
        {"{id:.}", 1, fails()},
        {"{id:.s}", 1, fails()},
    });
}

TEST(Template, WholeNumberSpecifications) {
    // With "=" the padding goes between the sign and prefix and the digits: 255 in "{no:=+#10x}"
    // has the five characters +0xff, so five spaces follow "+0x". Zero padding is grouped along
    // with the digits, and the result may exceed the width: 1234 in "{no:08,}" would need a
    // leading comma to be exactly 8 long, so it becomes 0,001,234 with 9. INT64_MIN is included
    // because its magnitude does not fit in a signed 64-bit integer. Commas group by three decimal
    // digits; "_" groups hex and binary digits by four.
    check_all({
        {"{no:=+#10x}", 255, gives("+0x     ff")},  // = with a sign and a prefix
        {"{no:*=#10b}", 5, gives("0b*****101")},
        {"{no:0=+#10x}", 255, gives("+0x00000ff")},
        {"{no:+#010x}", -255, gives("-0x00000ff")},
        {"{no:=5}", -5, gives("-   5")},
        {"{no:ก=+6}", 1, gives("+กกกก1")},
        {"{no:^6}", 1, gives("  1   ")},
        {"{no:+}", 1, gives("+1")},
        {"{no: }", 1, gives(" 1")},
        {"{no:-}", 1, gives("1")},
        {"{no: }", -5, gives("-5")},
        {"{no:}", -5, gives("-5")},
        {"{no:010,}", 1234, gives("00,001,234")},  // zeros grouped too
        {"{no:09,}", 1234, gives("0,001,234")},
        {"{no:08,}", 1234, gives("0,001,234")},  // a separator never leads
        {"{no:-08,d}", -1234, gives("-001,234")},
        {"{no:011_x}", 0xABCDEF, gives("0_00ab_cdef")},
        {"{no:0=10,}", 1234, gives("00,001,234")},
        {"{no:*=10,}", 1234, gives("*****1,234")},  // only zeros take separators
        {"{no:0<10,}", 1234, gives("1,23400000")},
        {"{no:#_X}", 0xABCDEF, gives("0XAB_CDEF")},
        {"{no:_b}", 255, gives("1111_1111")},
        {"{no:#o}", 8, gives("0o10")},
        {"{no:#b}", 0, gives("0b0")},
        {"{no:X}", 255, gives("FF")},
        {"{no:#d}", 5, gives("5")},
        {"{no:x}", INT64_MIN, gives("-8000000000000000")},
        {"{no:,}", INT64_MIN, gives("-9,223,372,036,854,775,808")},
        {"{no:d}", INT64_MAX, gives("9223372036854775807")},
        {"{no:n}", 1234567, gives("1234567")},  // the C locale groups nothing
        {"{no:08n}", -12, gives("-0000012")},
        {"{no:,x}", 255, fails()},
        {"{no:,b}", 255, fails()},
        {"{no:,n}", 1, fails()},
        {"{no:_n}", 1, fails()},
        {"{no:_c}", 65, fails()},
        {"{no:,c}", 65, fails()},
        {"{no:zd}", 1, fails()},
        {"{no:z}", 1, fails()},
        {"{no:.2d}", 1, fails()},
        {"{no:._d}", 1, fails()},
        {"{no:.,}", 1, fails()},
        {"{no:s}", 1, fails()},
        {"{no:r}", 1, fails()},
        {"{no:,_}", 1, fails()},
        {"{no:_,}", 1, fails()},
        {"{no:5d5}", 1, fails()},
    });
}

TEST(Template, CharacterType) {
    // The character is aligned as a number, to the right by default, so "{no:05c}" gives 0000A.
    // The range ends at 0x10FFFF, the last Unicode code point; one more is refused. The expected
    // text for 0 is built with a count because a "\0" literal would convert to an empty
    // std::string.
    check_all({
        {"{no:c}", 65, gives("A")},
        {"{no:c}", 0x0E01, gives("ก")},
        {"{no:c}", 0, gives(std::string(1, '\0'))},
        {"{no:c}", 0x10FFFF, gives("\U0010FFFF")},
        {"{no:c}", 0x110000, fails()},
        {"{no:c}", -1, fails()},
        {"{no:>3c}", 65, gives("  A")},
        {"{no:05c}", 65, gives("0000A")},
        {"{no:+c}", 65, fails()},
        {"{no: c}", 65, fails()},
        {"{no:#c}", 65, fails()},
        {"{no:.1c}", 65, fails()},
        {"{no:c}", 0xD800, gives("\uFFFD")},  // a lone surrogate cannot be written in UTF-8
    });
}

// Shared by FloatingTypesOnWholeNumbers and the process locale test, which runs the same
// expectations under other locales. The values are whole numbers formatted as floating ones; "%"
// multiplies by 100, so -5 gives -500.000000%. Zero padding covers the integer part and counts the
// rest: 1234 in "{no:0=12,.1f}" is filled to 00,001,234.0, exactly 12 characters. Digits after the
// point are grouped from the point outwards, so seven of them read 000_000_0.
std::vector<Case> floating_cases() {
    return {
        {"{no:e}", 1, gives("1.000000e+00")},
        {"{no:E}", 1234567, gives("1.234567E+06")},
        {"{no:+.3e}", -1234567, gives("-1.235e+06")},
        {"{no:f}", 3, gives("3.000000")},
        {"{no:F}", 3, gives("3.000000")},
        {"{no:g}", 1234567, gives("1.23457e+06")},
        {"{no:G}", 123456789012, gives("1.23457E+11")},
        {"{no:g}", 100, gives("100")},
        {"{no:#g}", 1, gives("1.00000")},
        {"{no:#.0f}", 1, gives("1.")},
        {"{no:#.0e}", 1, gives("1.e+00")},
        {"{no:.0f}", 1, gives("1")},
        {"{no:%}", -5, gives("-500.000000%")},
        {"{no:.2%}", 1, gives("100.00%")},
        {"{no:,.2f}", 1234567, gives("1,234,567.00")},
        {"{no:_.1f}", 1234567, gives("1_234_567.0")},
        {"{no:0=12,.1f}", 1234, gives("00,001,234.0")},
        {"{no:zf}", 1, gives("1.000000")},
        {"{no:z.1f}", -1, gives("-1.0")},
        {"{no:>12.2e}", 5, gives("    5.00e+00")},
        {"{no:*^12.1%}", 1, gives("***100.0%***")},
        {"{no:+012.1f}", -5, gives("-000000005.0")},
        // A grouping character after the precision groups the digits after the point.
        {"{no:.6_f}", 1, gives("1.000_000")},
        {"{no:,.4,f}", 1234567, gives("1,234,567.000,0")},
        {"{no:._f}", 1, gives("1.000_000")},
        {"{no:.7_e}", 1, gives("1.000_000_0e+00")},
        {"{no:012.5_f}", 1, gives("00001.000_00")},
        {"{no:.3_%}", 1, gives("100.000%")},
        {"{no:.4_%}", 1, gives("100.000_0%")},
        {"{no:.2_,f}", 1, fails()},
        {"{no:.2,_f}", 1, fails()},
    };
}

TEST(Template, FloatingTypesOnWholeNumbers) {
    check_all(floating_cases());
}

TEST(Template, NestedSpecifications) {
    // Nested fields are rendered first and their text is joined into the specification, which is
    // then read as if written there. With no = 2, "{id:{no}.{no}}" becomes "2.2" and gives "10";
    // with no = 1, "{id:{no}{no}}" becomes "11", one width and not two, so seven spaces follow
    // 1001. The last case builds a width beyond the limit that SizeLimits checks.
    check_all({
        {"{id:*>{no}}", 7, gives("***1001")},
        {"{card:.{no}}", 4, gives("0000")},
        {"{id:{no}.{no}}", 2, gives("10")},
        {"{id:{no!r}}", 7, gives("1001   ")},
        {"{id:{no:d}}", 6, gives("1001  ")},
        {"{no:{month}}", 1, gives("00001")},  // month "05" becomes the specification
        {"{id:{empty}}", 1, gives("1001")},   // an empty result is an empty specification
        {"{id:{{}}", 1, fails()},
        {"{id:{no}{no}}", 1, gives("1001       ")},  // width "11"
        {"{id:{tab}<6}", 1, gives("1001\t\t")},
        {"{id:{no:{no}}}", 1, fails()},
        {"{id:>{no}}", 100000001, fails()},
    });
}

TEST(Template, ThaiDigits) {
    // Digits of other scripts count in widths, precisions and indexes, but the zero flag is tied
    // to ASCII. In "{no:๐๕}" the Thai zero is part of the width 5 and the padding is spaces,
    // whereas "{no:0๕}" has the flag followed by the width. Names made of digits fail like {0}
    // does.
    check_all({
        {"{id:>๑๐}", 1, gives("      1001")},
        {"{id:*<๖}", 1, gives("1001**")},
        {"{id[๓]}", 1, gives("1")},
        {"{id[๔]}", 1, fails()},
        {"{id:.๒}", 1, gives("10")},
        {"{no:๐๕}", 1, gives("    1")},  // only the ASCII 0 sets the fill
        {"{no:0๕}", 1, gives("00001")},
        {"{๑}", 1, fails()},
        {"{๑๒}", 1, fails()},
        {"{id:١٠}", 1, gives("1001      ")},  // Arabic-Indic digits count as well
        {"{no:.๒f}", 3, gives("3.00")},
    });
}

TEST(Template, InvalidUtf8NeverBreaksRendering) {
    // A byte that is not valid UTF-8 passes through unchanged and counts as one character:
    // "{broken:5}" sees three characters and adds two spaces. The bytes f4 90 80 80 would encode
    // 0x110000, beyond the last code point, so they are four characters and cannot serve as one
    // fill. Split literals keep hex escapes from running into the digits after them.
    check_all({
        {"\xff{id}\xfe", 1,
         gives("\xff"
               "1001\xfe")},
        {"{id:\xff>6}", 1,
         gives("\xff\xff"
               "1001")},
        {"{broken:5}", 1,
         gives("\xff"
               "ab  ")},
        {"{broken:.1}", 1, gives("\xff")},
        {"{broken[1]}", 1, gives("a")},
        {"{broken!r}", 1, gives("'\\xffab'")},
        {"{broken!a}", 1, gives("'\\xffab'")},
        {"{\xff}", 1, fails_with("'\\xff'")},
        {"{id!\xff}", 1, fails()},
        {"{id:\xe0\x80}", 1, fails()},
        {"{\xe0\xa4", 1, fails()},
        {"{id:\xf4\x90\x80\x80>6}", 1, fails()},  // not one character: a malformed spec
    });
}

// Widths and precisions too large to build are refused rather than filling memory.
TEST(Template, SizeLimits) {
    const ValueTable values = table();
    EXPECT_EQ(render_template("{id:100000}", values).size(), 100'000u);
    // The value 1 gives "1." and then 100,000 zeros, hence the two extra bytes. The limit applies
    // to the precision asked for, not to the length that results.
    EXPECT_EQ(render_template("{no:.100000f}", values).size(), 100'002u);
    const std::string too_large = "กำหนดความกว้างหรือความละเอียดเกิน 100000";
    // The two very long numbers don't fit in 64 bits, so reading them must end in a refusal and
    // not in a wrapped, small width.
    check_all({
        {"{id:100001}", 1, fails_with("รูปแบบ \"100001\" " + too_large)},
        {"{id:.100001}", 1, fails_with("รูปแบบ \".100001\" " + too_large)},
        {"{id:{no}}", 100001, fails()},
        {"{no:.99999999999999999999999f}", 1, fails()},
        {"{no:99999999999999999999999}", 1, fails()},
    });
    // Ten fields at the widest make one line of a megabyte, which is as far as
    // one rendering goes.
    std::string many;
    // Ten times 100,000 characters reaches the limit exactly. The "{id:1}" added below is not cut
    // to its width and brings four more, which is enough to be refused.
    for (int i = 0; i < 10; ++i) many += "{id:100000}";
    EXPECT_EQ(render_template(many, values).size(), 1'000'000u);
    EXPECT_THROW(render_template(many + "{id:1}", values), FormatError);
}

// The one-shot form keeps compiled templates per thread: many templates in
// turn, some longer than it keeps, always render as their own text says.
TEST(Template, RenderTemplateReusesCompiledTemplatesFaithfully) {
    const ValueTable values = table(7);
    std::vector<std::thread> threads;
    // One counter per thread. Each thread writes only its own element, so no lock is needed, and
    // the counters are read after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running; the rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // 7 and 13 share no factor, so 13 rounds in a row visit each n from 0 to 12 once,
                // in the order 0, 7, 1, 8 and so on for t = 0. The other threads start at a
                // different point, so they ask for different templates in the same round.
                const int n = (round * 7 + t) % 13;  // more templates than are kept
                const std::string padding = n == 12 ? std::string(5000, 'x') : "";
                // The width is n + 1 and the value is 7, which leaves n zeros before it: n = 2
                // makes "{no:03d}" and expects 007. For n = 12 the 5000 leading characters make
                // the template a long one.
                const std::string tmpl = padding + "{no:0" + std::to_string(n + 1) + "d}";
                const std::string expected =
                    padding + std::string(static_cast<std::size_t>(n), '0') + "7";
                if (render_template(tmpl, values) != expected) ++wrong[t];
            }
        });
    }
    // The joins must come before the vector goes out of scope, since destroying a std::thread that
    // is still joinable ends the program. They also make the counters safe to read here.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Template, ValuesAreInsertedAsTheyAre) {
    // The value itself looks like a template, with a field, doubled braces and control characters.
    // It must come out unchanged, so inserted text is not scanned again; "{v:.4}" merely cuts its
    // first four characters, which happen to spell {id}.
    const ValueTable values{{"v", std::string("{id}, \"q\"\t{{x}}\n")}, {"id", std::string("1")}};
    EXPECT_EQ(render_template("<{v}>", values), "<{id}, \"q\"\t{{x}}\n>");
    EXPECT_EQ(render_template("{v:.4}", values), "{id}");
}

TEST(Template, TypeNFollowsTheProcessLocale) {
    // Called with a null name, setlocale only reports the current setting. The result is copied
    // into a string because a later setlocale call may overwrite the buffer it points to.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    // The spelling of the encoding differs between systems, so both are tried. A failed setlocale
    // leaves the locale as it was, so the skip below has nothing to restore.
    if (std::setlocale(LC_NUMERIC, "en_US.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "en_US.utf8") == nullptr) {
        GTEST_SKIP() << "no en_US locale on this machine";
    }
    // In "{no:015n}" the zeros take the locale's separator as well and fill exactly 15 characters.
    // In "{no:_<12n}" the "_" is followed by an alignment sign, so it is the fill and not a
    // grouping option, which type n would refuse.
    check_all({
        {"{no:n}", 1234567, gives("1,234,567")},
        {"{no:015n}", 1234567, gives("000,001,234,567")},
        {"{no:n}", -5, gives("-5")},
        {"{no:_<12n}", 1234567, gives("1,234,567___")},
    });
    // WholeNumberSpecifications expects "{no:n}" to group nothing, so a locale left behind here
    // would break it if it ran later in the same process.
    std::setlocale(LC_NUMERIC, old.c_str());
}

// The toolkit sets the process's locale from the environment; numbers and
// date codes must not follow it, except type n.
class ProcessLocale final {
public:
    // Keeps a copy of the name, not the pointer, because use() calls setlocale again and may
    // overwrite what the pointer refers to.
    ProcessLocale() : old_(std::setlocale(LC_ALL, nullptr)) {}
    ~ProcessLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    // Returns false if the system lacks the locale; the current one then stays in force.
    bool use(const char* name) { return std::setlocale(LC_ALL, name) != nullptr; }

private:
    std::string old_;
};

TEST(Template, NumbersAndDateCodesIgnoreTheProcessLocaleButTypeN) {
    DateTime moment;
    moment.year = 2026;
    moment.month = 8;
    moment.day = 5;
    moment.hour = 8;
    // Taken before the loop changes the locale, as the baseline that the same patterns must match
    // under each locale.
    const std::string layouts = DatePattern::compile("%x|%X|%c|%r", false).format(moment);

    struct Locale {
        const char* name;
        std::string grouped;  // {no:n} of 1234567 there
    };
    const Locale locales[] = {{"de_DE.UTF-8", "1.234.567"}, {"th_TH.UTF-8", "1,234,567"}};
    std::string missing;
    for (const Locale& locale : locales) {
        // Built inside the loop so that its destructor puts the old locale back at the end of each
        // round, including the one left by continue.
        ProcessLocale process;
        if (!process.use(locale.name)) {
            missing += std::string(" ") + locale.name;
            continue;
        }
        SCOPED_TRACE(locale.name);
        check_all(floating_cases());
        check_all({
            {"{no:,}", 1234567, gives("1,234,567")},
            {"{no:_d}", 1234567, gives("1_234_567")},
            {"{no:n}", 1234567, gives(locale.grouped)},
        });
        EXPECT_EQ(DatePattern::compile("%a %A %b %B %p", false).format(moment),
                  "Wed Wednesday Aug August AM");
        EXPECT_EQ(DatePattern::compile("%x|%X|%c|%r", false).format(moment), layouts);
        // With true as the second argument the year is counted in the Buddhist era, 543 ahead:
        // 2026 becomes 2569.
        EXPECT_EQ(DatePattern::compile("%d/%m/%Y", true).format(moment), "05/08/2569");
    }
    // The skip waits until after the loop, so a missing locale does not keep the installed one
    // from being checked.
    if (!missing.empty()) GTEST_SKIP() << "locale not installed:" << missing;
}

TEST(CompiledTemplate, RendersOneParseAgainstManyTables) {
    // The template is parsed once and the table is handed over at render time, so the two renders
    // below differ only in {no}.
    const auto line = CompiledTemplate::compile("{no:03d};{id:>6};{device:.3}");
    EXPECT_EQ(line.source(), "{no:03d};{id:>6};{device:.3}");
    EXPECT_EQ(line.render(table(1)), "001;  1001;เคร");
    EXPECT_EQ(line.render(table(42)), "042;  1001;เคร");
    const CompiledTemplate copy = line;
    EXPECT_EQ(copy.render(table(7)), "007;  1001;เคร");
    EXPECT_EQ(CompiledTemplate().render(table()), "");
}

TEST(CompiledTemplate, FaultsAreRaisedAtRenderInReadingOrder) {
    // Compiling never fails; rendering reports the first failure in reading order.
    const auto bad = CompiledTemplate::compile("{xyz}{");
    try {
        bad.render(table());
        ADD_FAILURE() << "rendered";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "'xyz'");
    }
    // With xyz defined the first field succeeds, and the same compiled object now fails at the
    // brace after it. The fault found depends on the table as well as on the template.
    ValueTable with_xyz = table();
    with_xyz.emplace("xyz", std::string("v"));
    EXPECT_THROW(bad.render(with_xyz), FormatError);  // now the lone brace
}

TEST(CompiledTemplate, RenderToAppendsOrLeavesTheTextAlone) {
    std::string out = "head|";
    CompiledTemplate::compile("{id}|").render_to(out, table());
    EXPECT_EQ(out, "head|1001|");
    // The first field could be rendered before the second fails, since "{no:s}" is refused for a
    // number. The check below shows that those eight characters do not stay in the caller's
    // string.
    EXPECT_THROW(CompiledTemplate::compile("{id:>8}{no:s}").render_to(out, table()), FormatError);
    EXPECT_EQ(out, "head|1001|");
}

TEST(CompiledTemplate, RendersOnSeveralThreadsAtOnce) {
    // A single compiled object is rendered by four threads without a lock, so render() must not
    // change shared state in it.
    const auto line = CompiledTemplate::compile("{no:05d},\"{id}\",{device:^20},{no:,.2f}");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Gives each thread its own range, such as 30000 to 31999 for the last, so a
                // result leaking from one thread to another would differ from the expected text.
                const std::int64_t no = t * 10000 + i;
                const std::string want =
                    render_template("{no:05d},\"{id}\",{device:^20},{no:,.2f}", table(no));
                if (line.render(table(no)) != want) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The editor marks the faulty part of a template: what is wrong, and where in
// characters (Thai text before the fault counts one per code point).
TEST(TemplateProblem, NamesTheFirstFaultAndWhereItIs) {
    struct ProblemCase {
        const char* tmpl;
        // Empty means that no fault is to be found, and the loop then also requires rendering to
        // succeed.
        std::optional<TemplateProblem> want;
    };
    // The two numbers are the start and the length of the marked part. In "{id}{emp_code:<10}" the
    // mark starts after four characters and covers the whole field of 14, though the message names
    // the variable alone. "รหัส {id" starts at 5 because the Thai word has four code points, one
    // of them a combining mark, and a space follows.
    const std::vector<ProblemCase> cases = {
        {"{id}\t{device:<20}", std::nullopt},
        {"{{literal}} {id}", std::nullopt},
        {"{id}{emp_code}", TemplateProblem{"ไม่รู้จักตัวแปร {emp_code}", 4, 10}},
        {"{id}{emp_code:<10}", TemplateProblem{"ไม่รู้จักตัวแปร {emp_code}", 4, 14}},
        {"รหัส {id", TemplateProblem{"ตัวแปร “{id” ไม่มี } ปิด", 5, 3}},
        {"เวลา {id:<{no}", TemplateProblem{"ตัวแปร “{id:<{no}” ไม่มี } ปิด", 5, 9}},
        // A long part is shortened: the clerk sees where, not a count.
        {"{id:<10}{date:>{no}{time}{device}",
         TemplateProblem{"ตัวแปร “{date:>{no}{time}{de…” ไม่มี } ปิด", 8, 25}},
        {"{id} }", TemplateProblem{"พบ } เดี่ยวต่อจาก “{id} ” (ถ้าต้องการตัว } ให้เขียน }})", 5, 1}},
        {"}{id}", TemplateProblem{"พบ } เดี่ยวที่ต้นแม่แบบ (ถ้าต้องการตัว } ให้เขียน }})", 0, 1}},
        {"รหัสพนักงาน {id} วันที่ }",
         TemplateProblem{"พบ } เดี่ยวต่อจาก “…{id} วันที่ ” (ถ้าต้องการตัว } ให้เขียน }})", 24, 1}},
        {"{id} {", TemplateProblem{"พบ { เดี่ยวที่ท้ายแม่แบบ (ถ้าต้องการตัว { ให้เขียน {{)", 5, 1}},
        // Reading order: the unknown name comes before the brace left open.
        {"{nope} {id", TemplateProblem{"ไม่รู้จักตัวแปร {nope}", 0, 6}},
        {"{id:d}", TemplateProblem{"ตัวแปร {id:d}: รูปแบบ \"d\" ใช้ชนิด \"d\" กับค่าข้อความไม่ได้", 0, 6}},
        {"{}", TemplateProblem{"ตัวแปร {}: ตัวแปรต้องมีชื่อ เช่น {id}", 0, 2}},
    };
    for (const ProblemCase& c : cases) {
        SCOPED_TRACE(c.tmpl);
        const std::optional<TemplateProblem> got = find_template_problem(c.tmpl, table());
        // Fatal, unlike the expectations elsewhere in the loop, because the lines below read both
        // optionals once one of them is known to hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->message : "");
        if (!got) {
            EXPECT_NO_THROW(render_template(c.tmpl, table()));
            continue;
        }
        EXPECT_EQ(got->message, c.want->message);
        EXPECT_EQ(got->start, c.want->start);
        EXPECT_EQ(got->length, c.want->length);
        // Wherever the editor finds a fault, rendering fails too.
        EXPECT_THROW(render_template(c.tmpl, table()), FormatError);
    }
}

}  // namespace
}  // namespace marendo
