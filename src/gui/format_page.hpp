#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QWidget>

#include "marendo/core/format_fields.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/text_output/format_help.hpp"
#include "marendo/text_output/formatter.hpp"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSplitter;
class QVBoxLayout;

namespace marendo::gui {

class ScrollableFrame;

// The file-format page: every format setting, presets, the placeholder list
// and a live preview, in a scrolling body above a bar that stays in view.
//
// The page is filled once from the format record it is given and from then on
// is the source of the format: each collect writes its fields back into that
// same record, and every refresh of the preview collects first.
class FormatPage final : public QWidget {
    Q_OBJECT

public:
    // Writes the settings file; true when it was written. The page's save
    // button needs the answer to decide whether to confirm.
    using SaveSettings = std::function<bool()>;

    FormatPage(FormatSettings& format, const EventNames& event_names, SaveSettings save_settings,
               QWidget* parent = nullptr);

    // Shows the description of the chosen encoding.
    void _update_encoding_hint();
    // Puts the chosen preset's template into the line template and refreshes.
    void _apply_preset();
    // Opens a new placeholder list beside the window, without blocking it.
    void _show_placeholders();
    // Folds the fields into the format record and returns that record.
    FormatSettings& _collect_format();
    // Collects and renders the preview.
    void _refresh_preview();
    // Collects, saves the settings, refreshes, and confirms a save that worked.
    void _save_format();

    // The preview's "now"; empty means the machine's clock. A test seam.
    void set_preview_clock(RecordFormatter::Clock clock) { preview_clock_ = std::move(clock); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One row of the date, time and file group.
    struct PatternRow {
        QLabel* label;
        QWidget* field;
        bool fills;  // an entry fills its column; a drop-down keeps its width
        QLabel* hint;
    };

    void build(const FormatFields& shown);
    QHBoxLayout* build_bottom_bar();
    QHBoxLayout* build_presets();
    QGroupBox* build_line_group(const FormatFields& shown);
    QGroupBox* build_pattern_group(const FormatFields& shown);
    void build_switches(const FormatFields& shown);
    QGroupBox* build_block_group(const FormatFields& shown);
    QGroupBox* build_preview_group();
    // Wired once every field is filled, so that filling them draws nothing.
    void wire_fields();
    // Marks the template fields that cannot be rendered and says why under them.
    void show_problems();
    // Flags a date pattern with a time code, or a time pattern with a date code.
    void show_pattern_doubts();
    // Shows in the preset box the preset whose template the line template is,
    // or "กำหนดเอง".
    void show_preset_of_template();
    // Puts `token` into `field` (a template entry or box) at its cursor.
    void insert_token(QWidget* field, const QString& token);
    FormatFields fields() const;
    // The body width below which the hints go under their fields and the
    // options two to a row, so that nothing overlaps on a narrow window.
    int wide_width() const;
    void arrange(bool compact);

    FormatSettings& format_;
    const EventNames& event_names_;
    SaveSettings save_settings_;
    RecordFormatter::Clock preview_clock_;

    QSplitter* splitter_ = nullptr;
    bool split_ = false;
    ScrollableFrame* format_scroller_ = nullptr;
    QLabel* line_error_ = nullptr;
    QLabel* filename_error_ = nullptr;
    QLabel* blocks_error_ = nullptr;
    // The template field the clerk was in last: where a clicked placeholder goes.
    QWidget* last_template_field_ = nullptr;
    QComboBox* preset_box_ = nullptr;
    QLineEdit* line_template_ = nullptr;
    QLineEdit* date_format_ = nullptr;
    QLineEdit* time_format_ = nullptr;
    QLineEdit* datetime_format_ = nullptr;
    QLineEdit* filename_template_ = nullptr;
    QComboBox* encoding_ = nullptr;
    QLabel* encoding_hint_ = nullptr;
    QComboBox* line_ending_ = nullptr;
    QCheckBox* buddhist_year_ = nullptr;
    QCheckBox* merge_devices_ = nullptr;
    QCheckBox* skip_without_id_ = nullptr;
    QCheckBox* remove_duplicate_ = nullptr;
    QCheckBox* english_event_names_ = nullptr;
    QLabel* pattern_doubt_ = nullptr;
    QLabel* preview_note_ = nullptr;
    QPlainTextEdit* header_box_ = nullptr;
    QPlainTextEdit* footer_box_ = nullptr;
    QPlainTextEdit* preview_box_ = nullptr;
    QGroupBox* pattern_group_ = nullptr;
    std::vector<PatternRow> pattern_rows_;
    std::vector<QCheckBox*> switches_;
    QVBoxLayout* column_ = nullptr;
    int options_index_ = 0;
    bool arranged_ = false;
    bool compact_ = false;
    // What the header and footer boxes were filled with: a box still showing
    // that gives its setting back byte for byte.
    BoxOrigin header_origin_;
    BoxOrigin footer_origin_;
};

}  // namespace marendo::gui
