#include "marendo/text_output/encoding.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "marendo/base/text.hpp"

namespace marendo {

namespace {

enum class Target { Utf8Bom, Utf8, Cp874, Cp1252, Ascii };

// Codes are matched the way users tend to type them in the settings file:
// letter case, "_" and "-" do not count ("UTF_8", "CP874" are fine).
std::string normalised(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (char c : code) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '_') {
            c = '-';
        }
        out.push_back(c);
    }
    return out;
}

bool find_target(std::string_view code, Target& target) {
    const std::string key = normalised(code);
    if (key == "utf-8-sig") {
        target = Target::Utf8Bom;
    } else if (key == "utf-8") {
        target = Target::Utf8;
    } else if (key == "cp874") {
        target = Target::Cp874;
    } else if (key == "cp1252") {
        target = Target::Cp1252;
    } else if (key == "ascii") {
        target = Target::Ascii;
    } else {
        return false;
    }
    return true;
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Code points the ICU tables carry for round trips although the code pages
// leave them undefined (C1 controls, and for 874 the private-use block that
// stands for its unassigned bytes). Written as such, they make unreadable files.
bool undefined_in_code_page(UChar32 c) {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF);
}

// One "?" for every code point the code page cannot hold. ICU's own
// substitution writes nothing for "default-ignorable" characters (zero-width
// space, joiners, word joiner, BOM, variation selectors, tags), which would
// shorten a fixed-width line by one byte for each and shift every later column.
void substitute_every_character(const void* /*context*/, UConverterFromUnicodeArgs* args,
                                const UChar* /*code_units*/, int32_t /*length*/,
                                UChar32 /*code_point*/, UConverterCallbackReason reason,
                                UErrorCode* error) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    *error = U_ZERO_ERROR;
    ucnv_cbFromUWriteBytes(args, "?", 1, 0, error);
}

std::string encode_single_byte(std::string_view text, const char* icu_name, std::string_view code) {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(icu_name, &error));
    if (U_FAILURE(error) || !converter) {
        throw EncodingError("ไม่สามารถเปิดตัวแปลงรหัสอักขระ " + std::string(code) + " ได้");
    }
    ucnv_setFallback(converter.get(), false);
    ucnv_setSubstChars(converter.get(), "?", 1, &error);
    ucnv_setFromUCallBack(converter.get(), substitute_every_character, nullptr, nullptr, nullptr,
                          &error);
    if (U_FAILURE(error)) {
        throw EncodingError("ไม่สามารถเปิดตัวแปลงรหัสอักขระ " + std::string(code) + " ได้");
    }

    // One byte per code point: the lead bytes of well-formed UTF-8 give the
    // size; ill-formed input may need a little more, which the loop grows into.
    std::size_t code_points = 0;
    for (const char byte : text) {
        code_points += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
    }
    std::string out;
    out.resize(code_points);
    std::size_t written = 0;

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::array<UChar, 4096> chunk{};
    std::int64_t i = 0;
    while (i < length) {
        std::int32_t used = 0;
        while (i < length && used + 2 <= static_cast<std::int32_t>(chunk.size())) {
            UChar32 c = 0;
            U8_NEXT(bytes, i, length, c);
            if (c < 0) {
                c = 0xFFFD;  // ill-formed input: one "?" below
            } else if (undefined_in_code_page(c)) {
                c = '?';
            }
            U16_APPEND_UNSAFE(chunk.data(), used, c);
        }
        const UChar* source = chunk.data();
        const UChar* const source_limit = chunk.data() + used;
        while (true) {
            char* target = out.data() + written;
            error = U_ZERO_ERROR;
            ucnv_fromUnicode(converter.get(), &target, out.data() + out.size(), &source,
                             source_limit, nullptr, i >= length, &error);
            written = static_cast<std::size_t>(target - out.data());
            if (error == U_BUFFER_OVERFLOW_ERROR) {
                out.resize(out.size() + std::max<std::size_t>(4096, out.size() / 8));
                continue;
            }
            if (U_FAILURE(error)) {
                throw EncodingError("แปลงรหัสอักขระเป็น " + std::string(code) + " ไม่สำเร็จ");
            }
            break;
        }
    }
    out.resize(written);
    return out;
}

}  // namespace

std::string encode_text(std::string_view text, std::string_view encoding) {
    Target target{};
    if (!find_target(encoding, target)) {
        throw EncodingError("ไม่รู้จักการเข้ารหัสอักขระ \"" + std::string(encoding) + "\"");
    }
    switch (target) {
        case Target::Utf8Bom: {
            std::string out;
            out.reserve(text.size() + 3);
            out.append("\xEF\xBB\xBF");
            // Ill-formed bytes (never produced by the program itself) become U+FFFD
            // so the file is always valid UTF-8.
            append_repaired_utf8(out, text);
            return out;
        }
        case Target::Utf8: {
            std::string out;
            out.reserve(text.size());
            append_repaired_utf8(out, text);
            return out;
        }
        case Target::Cp874:
            return encode_single_byte(text, "windows-874", encoding);
        case Target::Cp1252:
            return encode_single_byte(text, "windows-1252", encoding);
        case Target::Ascii:
            return encode_single_byte(text, "US-ASCII", encoding);
    }
    return {};
}

}  // namespace marendo
