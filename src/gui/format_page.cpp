#include "gui/format_page.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QSplitter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/dialogs.hpp"
#include "gui/placeholder_window.hpp"
#include "gui/qt_text.hpp"
#include "gui/scrollable_frame.hpp"
#include "gui/theme.hpp"
#include "marendo/base/config.hpp"
#include "marendo/base/text.hpp"

namespace marendo::gui {

namespace {

// Marks the item of a drop-down that holds a stored value not among its choices.
constexpr int EXTRA_ROLE = Qt::UserRole + 1;
// The date, time and file group's grid, and the gap between the options.
constexpr int GRID_MARGIN = 10;
constexpr int GRID_GAP = 8;
constexpr int OPTION_GAP = 18;

QLabel* plain_label(const QString& text, const char* color = nullptr) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (color != nullptr) label->setStyleSheet(color_style(color));
    return label;
}

QLineEdit* template_entry(const char* name, const std::string& value) {
    auto* entry = new QLineEdit;
    entry->setObjectName(QLatin1String(name));
    entry->setFont(qfont(FONT_MONO));
    // The default limit would cut a long stored template.
    entry->setMaxLength(std::numeric_limits<int>::max());
    entry->setText(qstr(value));
    entry->setCursorPosition(0);
    return entry;
}

// A read-only drop-down of `choices` showing `value`. A value that is not a
// choice is shown as an extra last item, which goes once another is picked.
QComboBox* choice_box(const char* name, const std::vector<std::string>& choices,
                      const std::string& value, int width_chars) {
    auto* box = new QComboBox;
    box->setObjectName(QLatin1String(name));
    box->setEditable(false);
    box->setFont(qfont(FONT));
    box->setMinimumContentsLength(width_chars);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    int current = -1;
    for (const std::string& choice : choices) {
        if (choice == value && current < 0) current = box->count();
        box->addItem(qstr(choice));
    }
    if (current < 0) {
        current = box->count();
        box->addItem(qstr(value));
        box->setItemData(current, true, EXTRA_ROLE);
    }
    box->setCurrentIndex(current);
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box](int index) {
        const int last = box->count() - 1;
        if (last >= 0 && index != last && box->itemData(last, EXTRA_ROLE).toBool())
            box->removeItem(last);
    });
    return box;
}

// A plain-text box `lines` lines high in the fixed-width font, without wrapping.
QPlainTextEdit* mono_box(const char* name, int lines) {
    auto* box = new QPlainTextEdit;
    box->setObjectName(QLatin1String(name));
    box->setFont(qfont(FONT_MONO));
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setTabChangesFocus(false);
    // Measured on Thai lines, which the fallback fonts draw taller than Latin.
    const int margin = 2 * static_cast<int>(std::ceil(box->document()->documentMargin()));
    box->setFixedHeight(text_lines_height(box->font(), lines, true) + 2 * box->frameWidth() +
                        margin);
    return box;
}

// The names the line group offers to click, the ones used most.
constexpr const char* COMMON_TOKENS[] = {"{id}",     "{name}", "{date}",  "{time}",   "{datetime}",
                                         "{device}", "{card}", "{event}", "{status}", "{tab}"};
// Lines of the preview where the page has room for them.
constexpr int PREVIEW_LINES = 7;
// A field whose template cannot be rendered: its background, and the faulty
// part inside a text box.
constexpr const char* PROBLEM_FIELD_COLOR = "#fdecea";
constexpr const char* PROBLEM_MARK_COLOR = "#f5b7b1";
// A value the preview shows cut to its precision.
constexpr const char* CUT_MARK_COLOR = "#fff3b0";

// The red line under a field that says what is wrong with it; hidden while
// nothing is.
QLabel* problem_label(const char* name) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(color_style(ERROR_COLOR));
    label->setVisible(false);
    return label;
}

void set_problem_marked(QWidget* field, bool marked) {
    if (field->property("problem").toBool() == marked) return;
    field->setProperty("problem", marked);
    QPalette colours = field->palette();
    colours.setColor(QPalette::Base, marked ? QColor(QLatin1String(PROBLEM_FIELD_COLOR))
                                            : QApplication::palette(field).color(QPalette::Base));
    field->setPalette(colours);
}

// The UTF-16 position in `text` of the character (code point) `index`.
int utf16_offset(const QString& text, std::int64_t index) {
    int offset = 0;
    for (std::int64_t n = 0; n < index && offset < text.size(); ++n)
        offset += text.at(offset).isHighSurrogate() && offset + 1 < text.size() ? 2 : 1;
    return offset;
}

// The height of a fixed-width box of `lines` lines.
int mono_height(const QPlainTextEdit* box, int lines) {
    const int margin = 2 * static_cast<int>(std::ceil(box->document()->documentMargin()));
    return text_lines_height(box->font(), lines, true) + 2 * box->frameWidth() + margin;
}

QGroupBox* group(const QString& title, const char* name) {
    auto* box = new QGroupBox(title);
    box->setObjectName(QLatin1String(name));
    return box;
}

std::string raw_text(const QPlainTextEdit* box) {
    return utf8(box->document()->toRawText());
}

}  // namespace

FormatPage::FormatPage(FormatSettings& format, const EventNames& event_names,
                       SaveSettings save_settings, QWidget* parent)
    : QWidget(parent),
      format_(format),
      event_names_(event_names),
      save_settings_(std::move(save_settings)) {
    build(FormatFields::of(format_));
}

void FormatPage::build(const FormatFields& shown) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(8);

    // The fields scroll above the preview; the clerk moves the line between
    // them. The preview stays in view whatever the fields are scrolled to.
    splitter_ = new QSplitter(Qt::Vertical);
    splitter_->setObjectName(QStringLiteral("format_splitter"));
    splitter_->setChildrenCollapsible(false);
    format_scroller_ = new ScrollableFrame;
    format_scroller_->setObjectName(QStringLiteral("format_scroller"));
    splitter_->addWidget(format_scroller_);
    page->addWidget(splitter_, 1);
    page->addLayout(build_bottom_bar());

    QWidget* body = format_scroller_->body();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addLayout(build_presets());
    column->addWidget(build_line_group(shown));
    column->addWidget(build_pattern_group(shown));
    build_switches(shown);
    column_ = column;
    options_index_ = column->count();
    column->addLayout(new QGridLayout);
    column->addWidget(build_block_group(shown));
    column->addStretch(1);
    splitter_->addWidget(build_preview_group());
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    splitter_->installEventFilter(this);
    wire_fields();

    arrange(false);
    body->installEventFilter(this);
    _update_encoding_hint();
    format_scroller_->bind_wheel();
}

// The bottom bar stays in view whatever the page is scrolled to.
QHBoxLayout* FormatPage::build_bottom_bar() {
    auto* bar = new QHBoxLayout;
    bar->setSpacing(0);
    auto* button_refresh = new QPushButton(QStringLiteral("ดูตัวอย่างใหม่ (&P)"));
    button_refresh->setObjectName(QStringLiteral("button_refresh_preview"));
    connect(button_refresh, &QPushButton::clicked, this, &FormatPage::_refresh_preview);
    auto* button_save = new QPushButton(QStringLiteral("บันทึกรูปแบบ (&S)"));
    button_save->setObjectName(QStringLiteral("button_save_format"));
    set_accent(button_save);
    connect(button_save, &QPushButton::clicked, this, &FormatPage::_save_format);
    auto* wheel_note = plain_label(QStringLiteral("เลื่อนล้อเมาส์เพื่อดูหัวข้ออื่น"), HINT_COLOR);
    wheel_note->setObjectName(QStringLiteral("wheel_note"));
    bar->addWidget(button_refresh);
    bar->addSpacing(8);
    bar->addWidget(button_save);
    bar->addStretch(1);
    bar->addWidget(wheel_note);
    return bar;
}

QHBoxLayout* FormatPage::build_presets() {
    auto* preset_row = new QHBoxLayout;
    preset_row->setSpacing(0);
    auto* preset_label = plain_label(QStringLiteral("รูปแบบสำเร็จรูป"));
    preset_label->setFont(qfont(FONT_BOLD));
    preset_box_ = new QComboBox;
    preset_box_->setObjectName(QStringLiteral("preset_box"));
    preset_box_->setEditable(false);
    preset_box_->setFont(qfont(FONT));
    preset_box_->setMinimumContentsLength(28);
    preset_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    for (const auto& [name, line] : PRESETS) preset_box_->addItem(qstr(name));
    // Shown while the line template is none of the presets.
    preset_box_->addItem(QStringLiteral("กำหนดเอง"));
    connect(preset_box_, &QComboBox::activated, this, [this](int) { _apply_preset(); });
    auto* button_placeholders = new QPushButton(QStringLiteral("ดูรายการตัวแปรทั้งหมด"));
    button_placeholders->setObjectName(QStringLiteral("button_placeholders"));
    connect(button_placeholders, &QPushButton::clicked, this, &FormatPage::_show_placeholders);
    preset_row->addWidget(preset_label);
    preset_row->addSpacing(8);
    preset_row->addWidget(preset_box_);
    preset_row->addSpacing(8);
    preset_row->addWidget(button_placeholders);
    preset_row->addStretch(1);
    return preset_row;
}

QGroupBox* FormatPage::build_line_group(const FormatFields& shown) {
    auto* line_group = group(QStringLiteral(" รูปแบบแต่ละบรรทัด "), "group_line");
    auto* line_column = new QVBoxLayout(line_group);
    line_column->setContentsMargins(10, 10, 10, 10);
    line_column->setSpacing(6);
    line_template_ = template_entry("line_template", shown.line_template);
    line_column->addWidget(line_template_);
    line_error_ = problem_label("line_template_error");
    line_column->addWidget(line_error_);
    // Each name is a link: a click puts it into the template at the cursor.
    QString common_text = QStringLiteral("ตัวแปรที่ใช้บ่อย:");
    for (const char* token : COMMON_TOKENS)
        common_text +=
            QStringLiteral(" <a href=\"%1\" style=\"color:%2; text-decoration:none\">%1</a>")
                .arg(QString::fromLatin1(token).toHtmlEscaped(), QLatin1String(FOCUS_COLOR));
    auto* common = new QLabel(common_text);
    common->setTextFormat(Qt::RichText);
    common->setStyleSheet(color_style(NOTE_COLOR));
    common->setObjectName(QStringLiteral("common_placeholders"));
    common->setToolTip(QStringLiteral("คลิกที่ตัวแปรเพื่อใส่ลงในรูปแบบบรรทัดตรงตำแหน่งเคอร์เซอร์"));
    common->setWordWrap(true);
    common->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(common, &QLabel::linkActivated, this,
            [this](const QString& token) { insert_token(line_template_, token); });
    line_column->addWidget(common);
    return line_group;
}

// Dates, times, file name, encoding and line ending. The grid is laid out by
// arrange(), which moves the hints below their fields where the page is too
// narrow for three columns.
QGroupBox* FormatPage::build_pattern_group(const FormatFields& shown) {
    pattern_group_ = group(QStringLiteral(" รูปแบบวันที่ / เวลา / ไฟล์ "), "group_patterns");
    struct PatternEntry {
        QLineEdit*& entry;
        const char* name;
        QString label;
        const std::string& value;
        QString hint;
    };
    const PatternEntry pattern_entries[] = {
        {date_format_, "date_format", QStringLiteral("รูปแบบวันที่ {date}"), shown.date_format,
         QStringLiteral("%d/%m/%Y")},
        {time_format_, "time_format", QStringLiteral("รูปแบบเวลา {time}"), shown.time_format,
         QStringLiteral("%H:%M:%S")},
        {datetime_format_, "datetime_format", QStringLiteral("รูปแบบวันเวลา {datetime}"),
         shown.datetime_format, QStringLiteral("%Y-%m-%d %H:%M:%S")},
        {filename_template_, "filename_template", QStringLiteral("ชื่อไฟล์"), shown.filename_template,
         QStringLiteral("{device}_{start}_{end}.txt")},
    };
    for (const PatternEntry& pattern : pattern_entries) {
        pattern.entry = template_entry(pattern.name, pattern.value);
        pattern.entry->setMinimumWidth(QFontMetrics(pattern.entry->font()).averageCharWidth() * 32);
        pattern_rows_.push_back(
            {plain_label(pattern.label), pattern.entry, true,
             plain_label(QStringLiteral("เช่น %1").arg(pattern.hint), HINT_COLOR)});
    }
    // The choice lists keep their own width instead of filling the column.
    encoding_ = choice_box("encoding", encoding_codes(), shown.encoding, 30);
    encoding_hint_ = plain_label(QString(), HINT_COLOR);
    encoding_hint_->setObjectName(QStringLiteral("encoding_hint"));
    pattern_rows_.push_back(
        {plain_label(QStringLiteral("การเข้ารหัสอักขระ")), encoding_, false, encoding_hint_});
    line_ending_ = choice_box("line_ending",
                              std::vector<std::string>(LINE_ENDINGS.begin(), LINE_ENDINGS.end()),
                              shown.line_ending, 30);
    pattern_rows_.push_back({plain_label(QStringLiteral("จบบรรทัดด้วย")), line_ending_, false,
                             plain_label(QStringLiteral("CRLF = Windows, LF = Unix"), HINT_COLOR)});
    filename_error_ = problem_label("filename_template_error");
    // A date pattern with a time code (or the reverse): a question, not a fault.
    pattern_doubt_ = problem_label("pattern_doubt");
    return pattern_group_;
}

// The options, laid out side by side or two by two by arrange().
void FormatPage::build_switches(const FormatFields& shown) {
    struct Switch {
        QCheckBox*& check;
        const char* name;
        QString label;
        bool value;
    };
    const Switch switches[] = {
        {buddhist_year_, "buddhist_year", QStringLiteral("ใช้ปี พ.ศ."), shown.buddhist_year},
        {merge_devices_, "merge_devices", QStringLiteral("รวมทุกเครื่องเป็นไฟล์เดียว"),
         shown.merge_devices},
        {skip_without_id_, "skip_without_id", QStringLiteral("ข้ามรายการที่ไม่มีรหัสพนักงาน"),
         shown.skip_without_id},
        {remove_duplicate_, "remove_duplicate", QStringLiteral("ตัดรายการซ้ำ"),
         shown.remove_duplicate},
        {english_event_names_, "english_event_names", QStringLiteral("ชื่อเหตุการณ์ภาษาอังกฤษ"),
         shown.english_event_names},
    };
    for (const Switch& option : switches) {
        option.check = new QCheckBox(option.label);
        option.check->setObjectName(QLatin1String(option.name));
        option.check->setChecked(option.value);
        connect(option.check, &QCheckBox::clicked, this, &FormatPage::_refresh_preview);
        switches_.push_back(option.check);
    }
}

QGroupBox* FormatPage::build_block_group(const FormatFields& shown) {
    auto* block_group = group(QStringLiteral(" หัวไฟล์ / ท้ายไฟล์ (เว้นว่างได้) "), "group_blocks");
    auto* blocks = new QGridLayout(block_group);
    blocks->setContentsMargins(8, 8, 8, 8);
    blocks->setHorizontalSpacing(8);
    blocks->setVerticalSpacing(4);
    blocks->setColumnStretch(1, 1);
    header_box_ = mono_box("header_box", 2);
    header_box_->setPlainText(qstr(shown.header));
    header_origin_ = {shown.header, raw_text(header_box_)};
    footer_box_ = mono_box("footer_box", 2);
    footer_box_->setPlainText(qstr(shown.footer));
    footer_origin_ = {shown.footer, raw_text(footer_box_)};
    blocks->addWidget(plain_label(QStringLiteral("หัวไฟล์")), 0, 0, Qt::AlignLeft | Qt::AlignTop);
    blocks->addWidget(header_box_, 0, 1);
    blocks->addWidget(plain_label(QStringLiteral("ท้ายไฟล์")), 1, 0, Qt::AlignLeft | Qt::AlignTop);
    blocks->addWidget(footer_box_, 1, 1);
    blocks_error_ = problem_label("blocks_error");
    blocks->addWidget(blocks_error_, 2, 1);
    for (QPlainTextEdit* box : {header_box_, footer_box_}) {
        // Tab goes on to the next field, as everywhere else; Ctrl+Tab types one.
        box->setTabChangesFocus(true);
        box->installEventFilter(this);
    }
    return block_group;
}

// The preview, below the splitter's handle.
QGroupBox* FormatPage::build_preview_group() {
    auto* preview_group = group(QStringLiteral(" ตัวอย่างไฟล์ (ข้อมูลสมมติ) "), "group_preview");
    auto* preview_column = new QVBoxLayout(preview_group);
    preview_column->setContentsMargins(6, 6, 6, 6);
    preview_box_ = mono_box("preview_box", PREVIEW_LINES);
    // The splitter sizes it: from a few lines up to whatever the clerk gives it.
    preview_box_->setMinimumHeight(0);
    preview_box_->setMaximumHeight(QWIDGETSIZE_MAX);
    preview_box_->setMinimumHeight(text_lines_height(preview_box_->font(), 2, true) +
                                   2 * preview_box_->frameWidth());
    preview_box_->setReadOnly(true);
    preview_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    preview_column->addWidget(preview_box_);
    // Says what the marks in the preview mean, while there are any.
    preview_note_ = plain_label(QString(), ERROR_COLOR);
    preview_note_->setObjectName(QStringLiteral("preview_note"));
    preview_note_->setWordWrap(true);
    preview_note_->setVisible(false);
    preview_column->addWidget(preview_note_);
    return preview_group;
}

void FormatPage::wire_fields() {
    // A click in the placeholder list goes into the template field used last.
    last_template_field_ = line_template_;
    for (QWidget* field : std::initializer_list<QWidget*>{line_template_, filename_template_,
                                                          header_box_, footer_box_})
        field->installEventFilter(this);

    // Refreshes are wired only now, so that filling the fields draws nothing.
    for (QLineEdit* entry : {line_template_, date_format_, time_format_, datetime_format_})
        connect(entry, &QLineEdit::textChanged, this, &FormatPage::_refresh_preview);
    connect(line_template_, &QLineEdit::textChanged, this, &FormatPage::show_preset_of_template);
    // The header and footer are part of the preview; the file name is not,
    // but shows its faults at once.
    connect(filename_template_, &QLineEdit::textChanged, this, &FormatPage::show_problems);
    connect(header_box_, &QPlainTextEdit::textChanged, this, &FormatPage::_refresh_preview);
    connect(footer_box_, &QPlainTextEdit::textChanged, this, &FormatPage::_refresh_preview);
    connect(encoding_, &QComboBox::currentTextChanged, this, &FormatPage::_update_encoding_hint);
    show_preset_of_template();
}

int FormatPage::wide_width() const {
    // What three columns need: the widest label, field and hint side by side
    // with the grid's gaps and margins and the group box's frame.
    int labels = 0;
    int fields = 0;
    int hints = 0;
    for (const PatternRow& row : pattern_rows_) {
        labels = std::max(labels, row.label->sizeHint().width());
        fields =
            std::max({fields, row.field->minimumWidth(), row.field->minimumSizeHint().width()});
        hints = std::max(hints, row.hint->sizeHint().width());
    }
    const QMargins frame = pattern_group_->contentsMargins();
    const int patterns =
        frame.left() + frame.right() + 2 * GRID_MARGIN + labels + fields + hints + 2 * GRID_GAP;
    // The options in one row.
    int options = OPTION_GAP * static_cast<int>(switches_.size() - 1);
    for (const QCheckBox* check : switches_) options += check->sizeHint().width();
    return std::max(patterns, options);
}

void FormatPage::arrange(bool compact) {
    if (arranged_ && compact == compact_) return;
    arranged_ = true;
    compact_ = compact;

    // A layout cannot move its items between cells, so each arrangement gets a
    // new one; the widgets stay where they belong.
    delete pattern_group_->layout();
    auto* grid = new QGridLayout(pattern_group_);
    grid->setContentsMargins(GRID_MARGIN, GRID_MARGIN, GRID_MARGIN, GRID_MARGIN);
    grid->setHorizontalSpacing(GRID_GAP);
    grid->setVerticalSpacing(compact ? 2 : 6);
    grid->setColumnStretch(1, 1);
    int line = 0;
    for (const PatternRow& row : pattern_rows_) {
        const Qt::Alignment field_alignment = row.fills ? Qt::Alignment() : Qt::AlignLeft;
        grid->addWidget(row.label, line, 0);
        grid->addWidget(row.field, line, 1, field_alignment);
        if (compact) {
            // The hint under its field, and a wider gap before the next row.
            grid->addWidget(row.hint, line + 1, 1);
            line += 2;
            if (&row != &pattern_rows_.back()) grid->addItem(new QSpacerItem(0, 6), line++, 0);
        } else {
            grid->addWidget(row.hint, line, 2);
            ++line;
        }
        if (row.field == time_format_) {
            // The doubts about both patterns, under the second of them.
            grid->addWidget(pattern_doubt_, line++, 1, 1, compact ? 1 : 2);
            if (compact) grid->addItem(new QSpacerItem(0, 6), line++, 0);
        }
        if (row.field == filename_template_) {
            // The file name's fault, right under it.
            grid->addWidget(filename_error_, line++, 1, 1, compact ? 1 : 2);
            if (compact) grid->addItem(new QSpacerItem(0, 6), line++, 0);
        }
    }

    QLayoutItem* old_options = column_->takeAt(options_index_);
    delete old_options;
    auto* options = new QGridLayout;
    options->setContentsMargins(0, 0, 0, 0);
    options->setHorizontalSpacing(OPTION_GAP);
    options->setVerticalSpacing(6);
    const int per_row = compact ? 2 : static_cast<int>(switches_.size());
    for (int i = 0; i < static_cast<int>(switches_.size()); ++i)
        options->addWidget(switches_[static_cast<std::size_t>(i)], i / per_row, i % per_row,
                           Qt::AlignLeft);
    options->setColumnStretch(per_row, 1);
    column_->insertLayout(options_index_, options);
}

bool FormatPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == format_scroller_->body())
        arrange(format_scroller_->body()->width() < wide_width());
    if (event->type() == QEvent::Resize && watched == splitter_ && !split_) {
        // The first time the page has a height: the preview gets its lines,
        // as long as the fields keep most of the page.
        split_ = true;
        const int height = splitter_->height() - splitter_->handleWidth();
        auto* preview_group = splitter_->widget(1);
        const int wanted = mono_height(preview_box_, PREVIEW_LINES) +
                           (preview_group->sizeHint().height() - preview_box_->sizeHint().height());
        const int preview =
            std::clamp(wanted, preview_group->minimumSizeHint().height(),
                       std::max(preview_group->minimumSizeHint().height(), height * 2 / 5));
        splitter_->setSizes({height - preview, preview});
    }
    if (event->type() == QEvent::FocusIn &&
        (watched == line_template_ || watched == filename_template_ || watched == header_box_ ||
         watched == footer_box_))
        last_template_field_ = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::KeyPress && (watched == header_box_ || watched == footer_box_)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
            static_cast<QPlainTextEdit*>(watched)->insertPlainText(QStringLiteral("\t"));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FormatPage::insert_token(QWidget* field, const QString& token) {
    if (field == nullptr) field = line_template_;
    if (auto* entry = qobject_cast<QLineEdit*>(field))
        entry->insert(token);
    else if (auto* box = qobject_cast<QPlainTextEdit*>(field))
        box->insertPlainText(token);
    field->window()->activateWindow();
    field->setFocus(Qt::OtherFocusReason);
}

void FormatPage::show_preset_of_template() {
    const std::optional<std::size_t> preset = preset_of(utf8(line_template_->text()));
    // "กำหนดเอง" follows the presets.
    preset_box_->setCurrentIndex(static_cast<int>(preset.value_or(PRESETS.size())));
}

void FormatPage::show_problems() {
    // On a copy: only a refresh folds the fields into the settings.
    FormatSettings shown = format_;
    fields().apply_to(shown, header_origin_, footer_origin_);
    const std::vector<FieldProblem> problems = format_problems(shown, event_names_, preview_clock_);
    const auto find = [&](TemplateField field) -> const FieldProblem* {
        for (const FieldProblem& problem : problems)
            if (problem.field == field) return &problem;
        return nullptr;
    };
    const auto mark = [](QWidget* field, QLabel* label, const FieldProblem* problem,
                         const QString& prefix) {
        set_problem_marked(field, problem != nullptr);
        field->setToolTip(problem ? qstr(problem->problem.message) : QString());
        if (label == nullptr) return;
        label->setVisible(problem != nullptr);
        label->setText(problem ? prefix + qstr(problem->problem.message) : QString());
    };
    mark(line_template_, line_error_, find(TemplateField::line_template), QString());
    mark(filename_template_, filename_error_, find(TemplateField::filename_template), QString());
    const FieldProblem* header = find(TemplateField::header);
    const FieldProblem* footer = find(TemplateField::footer);
    mark(header_box_, nullptr, header, QString());
    mark(footer_box_, nullptr, footer, QString());
    QStringList block_texts;
    if (header) block_texts << QStringLiteral("หัวไฟล์: ") + qstr(header->problem.message);
    if (footer) block_texts << QStringLiteral("ท้ายไฟล์: ") + qstr(footer->problem.message);
    blocks_error_->setText(block_texts.join(QLatin1Char('\n')));
    blocks_error_->setVisible(!block_texts.isEmpty());
    // In the boxes the faulty part itself is marked, the cursor left alone.
    for (auto [box, problem] : {std::pair{header_box_, header}, std::pair{footer_box_, footer}}) {
        QList<QTextEdit::ExtraSelection> marks;
        if (problem != nullptr) {
            QTextEdit::ExtraSelection part;
            part.cursor = QTextCursor(box->document());
            part.cursor.setPosition(
                utf16_offset(box->document()->toPlainText(), problem->problem.start));
            part.cursor.setPosition(
                utf16_offset(
                    box->document()->toPlainText(),
                    problem->problem.start + std::max<std::int64_t>(1, problem->problem.length)),
                QTextCursor::KeepAnchor);
            part.format.setBackground(QColor(QLatin1String(PROBLEM_MARK_COLOR)));
            marks << part;
        }
        box->setExtraSelections(marks);
    }
}

FormatFields FormatPage::fields() const {
    FormatFields typed;
    typed.line_template = utf8(line_template_->text());
    typed.date_format = utf8(date_format_->text());
    typed.time_format = utf8(time_format_->text());
    typed.datetime_format = utf8(datetime_format_->text());
    typed.filename_template = utf8(filename_template_->text());
    typed.encoding = utf8(encoding_->currentText());
    typed.line_ending = utf8(line_ending_->currentText());
    typed.buddhist_year = buddhist_year_->isChecked();
    typed.merge_devices = merge_devices_->isChecked();
    typed.skip_without_id = skip_without_id_->isChecked();
    typed.remove_duplicate = remove_duplicate_->isChecked();
    typed.english_event_names = english_event_names_->isChecked();
    typed.header = raw_text(header_box_);
    typed.footer = raw_text(footer_box_);
    return typed;
}

void FormatPage::_update_encoding_hint() {
    encoding_hint_->setText(qstr(encoding_hint(utf8(encoding_->currentText()))));
    // A longer description may no longer fit beside its field.
    if (arranged_) arrange(format_scroller_->body()->width() < wide_width());
}

void FormatPage::_apply_preset() {
    const int index = preset_box_->currentIndex();
    if (index < 0) return;
    const std::string current = utf8(line_template_->text());
    std::string wanted;
    if (index >= static_cast<int>(PRESETS.size())) {
        // "กำหนดเอง" brings back the clerk's own template, when one was kept.
        if (format_.custom_line_template.empty() || preset_of(current) == std::nullopt) {
            show_preset_of_template();
            return;
        }
        wanted = format_.custom_line_template;
    } else {
        const auto& [name, line] = PRESETS[static_cast<std::size_t>(index)];
        if (line == current) return;
        // A hand-made template is the clerk's work: asked before, and kept.
        if (!preset_of(current) && !trim_white_space(current).empty()) {
            const QString question = QStringLiteral(
                                         "แทนที่รูปแบบบรรทัดที่กำหนดเองด้วยรูปแบบ \"%1\" หรือไม่?\n\n"
                                         "รูปแบบเดิมจะถูกเก็บไว้ เลือก \"กำหนดเอง\" เพื่อนำกลับมาได้")
                                         .arg(qstr(name));
            if (!dialogs::ask_yes_no(window(), question)) {
                show_preset_of_template();
                return;
            }
            format_.custom_line_template = current;
        }
        wanted = line;
    }
    {
        // One refresh below, not a second one from the text change.
        const QSignalBlocker quiet(line_template_);
        line_template_->setText(qstr(wanted));
    }
    show_preset_of_template();
    _refresh_preview();
}

void FormatPage::_show_placeholders() {
    auto* list = new PlaceholderWindow(window());
    connect(list, &PlaceholderWindow::token_chosen, this,
            [this](const QString& token) { insert_token(last_template_field_, token); });
    list->show();
    list->raise();
}

FormatSettings& FormatPage::_collect_format() {
    fields().apply_to(format_, header_origin_, footer_origin_);
    return format_;
}

void FormatPage::_refresh_preview() {
    const MarkedText preview = preview_marked_text(_collect_format(), event_names_, preview_clock_);
    preview_box_->setPlainText(qstr(preview.text));
    // Marked where they stand: the box counts UTF-16 units, the text bytes,
    // and the box keeps a CR LF as one line break.
    const auto position = [&preview](std::size_t bytes) {
        const QString before =
            QString::fromUtf8(preview.text.data(), static_cast<qsizetype>(bytes));
        return static_cast<int>(before.size() - before.count(QStringLiteral("\r\n")));
    };
    QList<QTextEdit::ExtraSelection> marks;
    QStringList notes;
    for (const TextMark& mark : preview.marks) {
        QTextEdit::ExtraSelection part;
        part.cursor = QTextCursor(preview_box_->document());
        part.cursor.setPosition(position(mark.begin));
        part.cursor.setPosition(position(mark.end), QTextCursor::KeepAnchor);
        part.format.setBackground(
            QColor(QLatin1String(mark.id_too_long ? PROBLEM_MARK_COLOR : CUT_MARK_COLOR)));
        part.format.setToolTip(qstr(mark.note));
        marks << part;
        notes << qstr(mark.note);
    }
    preview_box_->setExtraSelections(marks);
    preview_note_->setText(notes.isEmpty() ? QString()
                                           : QStringLiteral("ค่าที่แถบสีไว้ในตัวอย่าง: ") +
                                                 notes.join(QStringLiteral("; ")));
    preview_note_->setVisible(!notes.isEmpty());
    show_pattern_doubts();
    show_problems();
}

void FormatPage::show_pattern_doubts() {
    FormatSettings shown = format_;
    fields().apply_to(shown, header_origin_, footer_origin_);
    const std::vector<PatternDoubt> doubts = format_doubts(shown);
    QStringList lines;
    for (const PatternDoubt& doubt : doubts) lines << qstr(doubt.message);
    const auto has = [&](const std::string& pattern, PatternKind kind) {
        return !pattern_doubts(pattern, kind).empty();
    };
    set_problem_marked(date_format_, has(shown.date_format, PatternKind::date));
    set_problem_marked(time_format_, has(shown.time_format, PatternKind::time));
    pattern_doubt_->setText(lines.join(QLatin1Char('\n')));
    pattern_doubt_->setVisible(!lines.isEmpty());
}

void FormatPage::_save_format() {
    _collect_format();
    const bool saved = save_settings_ && save_settings_();
    _refresh_preview();
    if (saved) dialogs::information(window(), QStringLiteral("บันทึกรูปแบบเรียบร้อย"), qstr(APP_NAME));
}

}  // namespace marendo::gui
