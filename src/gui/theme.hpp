#pragma once

#include <string_view>

#include <QFont>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QProgressBar;
class QTreeView;
class QWidget;

// Fonts, colours and widget styles shared by every page of the window.
namespace marendo::gui {

// A font as the design names it. Where the family is missing, a sans face
// that holds Thai stands in for it; `mono` fonts draw Latin in a fixed-width
// face and Thai in a face whose marks sit on their letters.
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
// The ring around the control that has the keyboard focus.
inline constexpr const char* FOCUS_COLOR = "#1f6fd1";
inline constexpr int FOCUS_RING_WIDTH = 2;

inline constexpr int TABLE_ROW_HEIGHT = 24;

// The QFont for `font_spec`, with the family replaced by an installed one when the
// named family is missing. Needs a running QGuiApplication.
QFont qfont(const FontSpec& font_spec);

// The family actually used for `font_spec` (see qfont): the first of
// font_families.
QString font_family(const FontSpec& font_spec);

// Every family qfont gives `font_spec`, in the order they are tried for a
// character: for a mono font the fixed-width face, then the Thai face.
QStringList font_families(const FontSpec& font_spec);

// The height of `lines` lines in a text box of `font`, measured on lines that
// mix Latin with Thai marks above and below, so that a Thai fallback face
// taller than the box's own font is counted. `plain` for a QPlainTextEdit,
// whose lines stack without the rich-text box's spacing.
int text_lines_height(const QFont& font, int lines, bool plain = false);

// The run's progress bar: a tinted groove with a bar that fills it, so that it
// reads as a bar even when empty, and a centred count.
void apply_progress_style(QProgressBar* bar);

// The accent button style `Accent`: bold text; marks the button with the
// dynamic property "accent" = true.
void set_accent(QAbstractButton* button);
bool is_accent(const QAbstractButton* button);

// Table style: FONT, rows TABLE_ROW_HEIGHT pixels high, headings in FONT_BOLD.
void apply_table_style(QTreeView* view);

// From now on, whichever control has the keyboard focus, in any window of the
// application, is drawn with a ring of FOCUS_COLOR around it: text boxes and
// the log included, whose own frames show the focus faintly or not at all.
// Needs a running QApplication; calling it again does nothing.
void install_focus_ring();

// The control the focus ring now surrounds; null when none. A test seam.
QWidget* focus_ring_target();

// A label style sheet in the given colour.
QString color_style(const char* color);

}  // namespace marendo::gui
