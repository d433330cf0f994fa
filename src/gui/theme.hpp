#pragma once

#include <string_view>

#include <QFont>
#include <QString>

class QAbstractButton;
class QTreeView;

// Fonts, colours and widget styles shared by every page of the window.
namespace marendo::gui {

// A font as the design names it. `mono` picks a fixed-width fallback when the
// family is missing, otherwise a sans face that holds Thai.
struct FontSpec {
    const char* family;
    int point_size;
    bool bold;
    bool mono;
};

inline constexpr FontSpec FONT{"Tahoma", 10, false, false};
inline constexpr FontSpec FONT_BOLD{"Tahoma", 10, true, false};
inline constexpr FontSpec FONT_MONO{"Consolas", 10, false, true};
inline constexpr FontSpec FONT_TITLE{"Tahoma", 13, true, false};
inline constexpr FontSpec FONT_SMALL{"Tahoma", 9, false, false};

// strftime form of the download page's date fields.
inline constexpr std::string_view DATE_FORMAT = "%Y-%m-%d";

// Colours of tagged log lines and of hint labels.
inline constexpr const char* ERROR_COLOR = "#c0392b";
inline constexpr const char* OK_COLOR = "#1e7e34";
inline constexpr const char* HINT_COLOR = "#666666";
inline constexpr const char* NOTE_COLOR = "#555555";

inline constexpr int TABLE_ROW_HEIGHT = 24;

// The QFont for `font_spec`, with the family replaced by an installed one when the
// named family is missing. Needs a running QGuiApplication.
QFont qfont(const FontSpec& font_spec);

// The family actually used for `font_spec` (see qfont).
QString font_family(const FontSpec& font_spec);

// The accent button style `Accent`: bold text; marks the button with the
// dynamic property "accent" = true.
void set_accent(QAbstractButton* button);
bool is_accent(const QAbstractButton* button);

// Table style: FONT, rows TABLE_ROW_HEIGHT pixels high, headings in FONT_BOLD.
void apply_table_style(QTreeView* view);

// A label style sheet in the given colour.
QString color_style(const char* color);

}  // namespace marendo::gui
