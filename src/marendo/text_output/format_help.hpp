#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the file-format page shows, kept apart from the widgets so it can be
// checked without a window.
namespace marendo {

// Tokens of the placeholder list stand in a field this many characters wide.
inline constexpr std::size_t HELP_TOKEN_COLUMN = 26;

// The conversion codes the date patterns use, as named in the placeholder list.
inline constexpr std::string_view DATE_CODES_NAME = "strftime";

// One line of the placeholder window; `head` lines are shown in bold.
struct HelpLine {
    std::string text;
    bool head = false;
    bool operator==(const HelpLine&) const = default;
};

// One row of a help table: two blanks, the token filled with blanks to
// HELP_TOKEN_COLUMN characters (a longer token is kept whole), the description.
std::string help_row(std::string_view token, std::string_view description);

// The placeholder window's text, line by line, without line breaks.
std::vector<HelpLine> placeholder_help_lines();

// The same as one text: every line followed by a line feed.
std::string placeholder_help_text();

// The description of an encoding code from ENCODINGS; empty for a code the
// table does not hold.
std::string encoding_hint(std::string_view code);

// A header or footer as the settings keep it, from the raw text of its box:
// paragraph and line separators become line feeds; everything else, a final
// line break typed by the user included, stays as it is. Nothing is added.
std::string text_from_box(std::string_view raw);

// What a text box was filled with: the setting, and the raw text the box made
// of it (a box turns CR LF and a lone CR into line breaks of its own).
struct BoxOrigin {
    std::string setting;
    std::string shown;
};

// The same, except that a box still showing exactly what it was filled with
// gives back the setting unchanged, so an untouched header keeps its bytes.
std::string text_from_box(std::string_view raw, const BoxOrigin& origin);

}  // namespace marendo
