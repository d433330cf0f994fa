/*
 * Builds the page where the layout of the exported text file is edited, with a preview drawn from
 * sample data. The build fills the widgets from config_data.format and files the text, choice and
 * switch widgets in maps by field name; _collect_format reads them back under the same names, so
 * the two must agree. Preview and saving both go through _collect_format, so an edit reaches the
 * settings in memory with the next redraw, while here only _save_format asks for them to be
 * written out. preview_box doubles as the sign that the page is complete: as long as it is null,
 * collecting and refreshing change nothing.
 */
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QVBoxLayout>

#include "gui/app.hpp"
#include "gui/dialogs.hpp"
#include "gui/placeholder_window.hpp"
#include "gui/qt_text.hpp"
#include "gui/scrollable_frame.hpp"
#include "gui/theme.hpp"
#include "marendo/format_help.hpp"
#include "marendo/formatter.hpp"

namespace marendo::gui {

namespace {

// Marks the item of a drop-down that holds a stored value not among its choices.
constexpr int EXTRA_ROLE = Qt::UserRole + 1;

// Plain text is set explicitly because a QLabel otherwise guesses, and could take text with angle
// brackets for markup. Without a color the label keeps the style it inherits.
QLabel* plain_label(const QString& text, const char* color = nullptr) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (color != nullptr) label->setStyleSheet(color_style(color));
    return label;
}

QLineEdit* template_entry(const QString& name, const std::string& value) {
    auto* entry = new QLineEdit;
    entry->setObjectName(name);
    entry->setFont(qfont(FONT_MONO));
    // The default limit would cut a long stored template.
    entry->setMaxLength(std::numeric_limits<int>::max());
    entry->setText(qstr(value));
    // Setting the text leaves the cursor at its end, which would scroll a long template to its
    // tail; this shows its beginning.
    entry->setCursorPosition(0);
    return entry;
}

// A read-only drop-down of `choices` showing `value`. A value that is not a
// choice is shown as an extra last item, which goes once another is picked.
QComboBox* choice_box(const QString& name, const std::vector<std::string>& choices,
                      const std::string& value, int width_chars) {
    auto* box = new QComboBox;
    box->setObjectName(name);
    box->setEditable(false);
    box->setFont(qfont(FONT));
    box->setMinimumContentsLength(width_chars);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Stays -1 until a choice equals `value`, and still being -1 after the loop means that the
    // value is not a choice.
    int current = -1;
    for (const std::string& choice : choices) {
        // The count before the item is added is the index it is about to get: with {"CRLF", "LF"}
        // and the value "LF" the count is 1 on the second pass, so `current` becomes 1. The test
        // for a negative `current` keeps the first of two equal choices.
        if (choice == value && current < 0) current = box->count();
        box->addItem(qstr(choice));
    }
    if (current < 0) {
        current = box->count();
        box->addItem(qstr(value));
        // The mark tells the handler below that this item may be removed. A stored "CR" beside
        // {"CRLF", "LF"} would land here at index 2.
        box->setItemData(current, true, EXTRA_ROLE);
    }
    box->setCurrentIndex(current);
    // Removes the marked item as soon as another one is current. Being last, it goes without
    // shifting the index just picked, and afterwards the new last item has no mark, so later
    // changes do nothing here. The box is also the context object, so the connection ends with it.
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box](int index) {
        const int last = box->count() - 1;
        if (last >= 0 && index != last && box->itemData(last, EXTRA_ROLE).toBool())
            box->removeItem(last);
    });
    return box;
}

// A plain-text box `lines` lines high in the fixed-width font, without wrapping.
QPlainTextEdit* mono_box(const QString& name, int lines) {
    auto* box = new QPlainTextEdit;
    box->setObjectName(name);
    box->setFont(qfont(FONT_MONO));
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setTabChangesFocus(false);
    const QFontMetrics metrics(box->font());
    const int margin = 2 * static_cast<int>(box->document()->documentMargin());
    // The height is the text lines plus the frame and the document margin, each counted at top and
    // bottom. With a line spacing of 16, a frame of 1 and a margin of 4, two lines need 32 + 2 + 8
    // = 42 pixels.
    box->setFixedHeight(lines * metrics.lineSpacing() + 2 * box->frameWidth() + margin);
    return box;
}

QGroupBox* group(const QString& title, const QString& name) {
    auto* box = new QGroupBox(title);
    box->setObjectName(name);
    return box;
}

// Keeps the order of the table, which is thus also the order of the drop-down.
std::vector<std::string> codes_of(const HelpTable& table) {
    std::vector<std::string> codes;
    codes.reserve(table.size());
    for (const auto& entry : table) codes.push_back(entry.first);
    return codes;
}

// The raw text keeps characters that toPlainText would replace, such as no-break spaces. Its line
// breaks are paragraph separators (U+2029) and not "\n", so the result is not yet in the form in
// which the settings hold the text.
std::string raw_text(const QPlainTextEdit* box) {
    return utf8(box->document()->toRawText());
}

}  // namespace

// Lays out a scrolling body above a fixed button bar. The order matters near the end: signals are
// connected after the fields are filled, and preview_box is set after every widget that
// _collect_format reads exists. The preview itself is still empty when this returns.
void App::_build_format_tab() {
    // A reference to the live settings and not a copy: nothing may collect the fields back into
    // them while the widgets are still being filled.
    const FormatSettings& settings = config_data.format;

    auto* page = new QVBoxLayout(tab_format);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(8);

    format_scroller = new ScrollableFrame;
    format_scroller->setObjectName(QStringLiteral("format_scroller"));
    page->addWidget(format_scroller, 1);

    // The bottom bar stays in view whatever the page is scrolled to.
    auto* bar = new QHBoxLayout;
    bar->setSpacing(0);
    auto* button_refresh = new QPushButton(QStringLiteral("ดูตัวอย่างใหม่"));
    button_refresh->setObjectName(QStringLiteral("button_refresh_preview"));
    connect(button_refresh, &QPushButton::clicked, this, &App::_refresh_preview);
    auto* button_save = new QPushButton(QStringLiteral("บันทึกรูปแบบ"));
    button_save->setObjectName(QStringLiteral("button_save_format"));
    set_accent(button_save);
    connect(button_save, &QPushButton::clicked, this, &App::_save_format);
    auto* wheel_note = plain_label(QStringLiteral("เลื่อนล้อเมาส์เพื่อดูหัวข้ออื่น"), HINT_COLOR);
    wheel_note->setObjectName(QStringLiteral("wheel_note"));
    bar->addWidget(button_refresh);
    bar->addSpacing(8);
    bar->addWidget(button_save);
    bar->addStretch(1);
    bar->addWidget(wheel_note);
    page->addLayout(bar);

    // The numbered groups go into this inner widget and scroll with it, whereas the bar above
    // belongs to the page itself.
    QWidget* body = format_scroller->body();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // 1. Presets.
    auto* preset_row = new QHBoxLayout;
    preset_row->setSpacing(0);
    auto* preset_label = plain_label(QStringLiteral("รูปแบบสำเร็จรูป"));
    preset_label->setFont(qfont(FONT_BOLD));
    preset_box = new QComboBox;
    preset_box->setObjectName(QStringLiteral("preset_box"));
    preset_box->setEditable(false);
    preset_box->setFont(qfont(FONT));
    preset_box->setMinimumContentsLength(28);
    preset_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    for (const auto& [name, line] : PRESETS) preset_box->addItem(qstr(name));
    // Filling the box selects its first item, which would look as if that preset were in use.
    // Index -1 shows that none has been picked.
    preset_box->setCurrentIndex(-1);
    // `activated` comes only from the user's choice, and also when the same preset is picked
    // again, so a preset can be put back after the line was edited. The index is dropped because
    // _apply_preset reads it from the box.
    connect(preset_box, &QComboBox::activated, this, [this](int) { _apply_preset(); });
    auto* button_placeholders = new QPushButton(QStringLiteral("ดูรายการตัวแปรทั้งหมด"));
    button_placeholders->setObjectName(QStringLiteral("button_placeholders"));
    connect(button_placeholders, &QPushButton::clicked, this, &App::_show_placeholders);
    preset_row->addWidget(preset_label);
    preset_row->addSpacing(8);
    preset_row->addWidget(preset_box);
    preset_row->addSpacing(8);
    preset_row->addWidget(button_placeholders);
    preset_row->addStretch(1);
    column->addLayout(preset_row);

    // 2. The line template.
    auto* line_group = group(QStringLiteral(" รูปแบบแต่ละบรรทัด "), QStringLiteral("group_line"));
    auto* line_column = new QVBoxLayout(line_group);
    line_column->setContentsMargins(10, 10, 10, 10);
    line_column->setSpacing(6);
    format_text_vars[QStringLiteral("line_template")] =
        template_entry(QStringLiteral("line_template"), settings.line_template);
    line_column->addWidget(format_text_vars[QStringLiteral("line_template")]);
    auto* common = plain_label(QStringLiteral("ตัวแปรที่ใช้บ่อย: {id} {name} {date} {time} {datetime} "
                                              "{device} {card} {event} {status} {tab}"),
                               NOTE_COLOR);
    common->setObjectName(QStringLiteral("common_placeholders"));
    common->setWordWrap(true);
    line_column->addWidget(common);
    column->addWidget(line_group);

    // 3. Dates, times, file name, encoding and line ending.
    auto* pattern_group =
        group(QStringLiteral(" รูปแบบวันที่ / เวลา / ไฟล์ "), QStringLiteral("group_patterns"));
    auto* grid = new QGridLayout(pattern_group);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    // One text field of the grid. `field` serves both as the object name and as the key in
    // format_text_vars under which _collect_format looks it up; `value` points into the live
    // settings, which outlive this table.
    struct PatternRow {
        const char* field;
        QString label;
        const std::string* value;
        QString hint;
    };
    const std::vector<PatternRow> pattern_rows{
        {"date_format", QStringLiteral("รูปแบบวันที่ {date}"), &settings.date_format,
         QStringLiteral("%d/%m/%Y")},
        {"time_format", QStringLiteral("รูปแบบเวลา {time}"), &settings.time_format,
         QStringLiteral("%H:%M:%S")},
        {"datetime_format", QStringLiteral("รูปแบบวันเวลา {datetime}"), &settings.datetime_format,
         QStringLiteral("%Y-%m-%d %H:%M:%S")},
        {"filename_template", QStringLiteral("ชื่อไฟล์"), &settings.filename_template,
         QStringLiteral("{device}_{start}_{end}.txt")},
    };
    // The next free grid row, shared with choice_row below: the four patterns take rows 0 to 3,
    // the encoding row 4 and the line ending row 5.
    int row = 0;
    for (const PatternRow& pattern : pattern_rows) {
        const QString name = QString::fromLatin1(pattern.field);
        QLineEdit* entry = template_entry(name, *pattern.value);
        entry->setMinimumWidth(QFontMetrics(entry->font()).averageCharWidth() * 32);
        format_text_vars[name] = entry;
        grid->addWidget(plain_label(pattern.label), row, 0);
        grid->addWidget(entry, row, 1);
        grid->addWidget(plain_label(QStringLiteral("เช่น %1").arg(pattern.hint), HINT_COLOR), row,
                        2);
        ++row;
    }
    QComboBox* encoding =
        choice_box(QStringLiteral("encoding"), codes_of(ENCODINGS), settings.encoding, 30);
    format_choice_vars[QStringLiteral("encoding")] = encoding;
    // Starts empty; _update_encoding_hint fills it at the end of the build and again whenever the
    // encoding changes.
    encoding_hint = plain_label(QString(), HINT_COLOR);
    encoding_hint->setObjectName(QStringLiteral("encoding_hint"));
    // The choice lists keep their own width instead of filling the column.
    const auto choice_row = [&grid, &row](const QString& label, QComboBox* box, QLabel* hint) {
        grid->addWidget(plain_label(label), row, 0);
        grid->addWidget(box, row, 1, Qt::AlignLeft);
        grid->addWidget(hint, row, 2);
        ++row;
    };
    choice_row(QStringLiteral("รหัสภาษา (Encoding)"), encoding, encoding_hint);
    QComboBox* line_ending =
        choice_box(QStringLiteral("line_ending"), {"CRLF", "LF"}, settings.line_ending, 30);
    format_choice_vars[QStringLiteral("line_ending")] = line_ending;
    choice_row(QStringLiteral("จบบรรทัดด้วย"), line_ending,
               plain_label(QStringLiteral("CRLF = Windows, LF = Unix"), HINT_COLOR));
    column->addWidget(pattern_group);

    // 4. Options.
    auto* options = new QHBoxLayout;
    options->setSpacing(18);
    const std::vector<std::pair<const char*, QString>> switches{
        {"buddhist_year", QStringLiteral("ใช้ปี พ.ศ.")},
        {"merge_devices", QStringLiteral("รวมทุกเครื่องเป็นไฟล์เดียว")},
        {"skip_without_id", QStringLiteral("ข้ามรายการที่ไม่มีรหัสพนักงาน")},
        {"remove_duplicate", QStringLiteral("ตัดรายการซ้ำ")},
    };
    // Paired with `switches` by position, so a new switch needs an entry at the same place in both
    // lists, or it shows another setting's value. It also needs a line in _collect_format, or its
    // state is not read back.
    const std::vector<bool> switch_values{settings.buddhist_year, settings.merge_devices,
                                          settings.skip_without_id, settings.remove_duplicate};
    for (std::size_t i = 0; i < switches.size(); ++i) {
        auto* check = new QCheckBox(switches[i].second);
        check->setObjectName(QString::fromLatin1(switches[i].first));
        check->setChecked(switch_values[i]);
        // `clicked` comes after the box has changed its state, so the refresh already collects the
        // new value, and it is not sent when code sets the state.
        connect(check, &QCheckBox::clicked, this, &App::_refresh_preview);
        format_switch_vars[QString::fromLatin1(switches[i].first)] = check;
        options->addWidget(check);
    }
    options->addStretch(1);
    column->addLayout(options);

    // 5. Header and footer.
    auto* block_group =
        group(QStringLiteral(" หัวไฟล์ / ท้ายไฟล์ (เว้นว่างได้) "), QStringLiteral("group_blocks"));
    auto* blocks = new QGridLayout(block_group);
    blocks->setContentsMargins(8, 8, 8, 8);
    blocks->setHorizontalSpacing(8);
    blocks->setVerticalSpacing(4);
    blocks->setColumnStretch(1, 1);
    header_box = mono_box(QStringLiteral("header_box"), 2);
    header_box->setPlainText(qstr(settings.header));
    // Keeps the stored header next to what the box returns for it untouched; _collect_format hands
    // both to text_from_box with the current text. The pair has to be taken right after filling,
    // since a later reading could already hold an edit.
    header_origin = {settings.header, raw_text(header_box)};
    footer_box = mono_box(QStringLiteral("footer_box"), 2);
    footer_box->setPlainText(qstr(settings.footer));
    footer_origin = {settings.footer, raw_text(footer_box)};
    blocks->addWidget(plain_label(QStringLiteral("หัวไฟล์")), 0, 0, Qt::AlignLeft | Qt::AlignTop);
    blocks->addWidget(header_box, 0, 1);
    blocks->addWidget(plain_label(QStringLiteral("ท้ายไฟล์")), 1, 0, Qt::AlignLeft | Qt::AlignTop);
    blocks->addWidget(footer_box, 1, 1);
    column->addWidget(block_group);

    // 6. The preview.
    auto* preview_group =
        group(QStringLiteral(" ตัวอย่างไฟล์ (ข้อมูลสมมติ) "), QStringLiteral("group_preview"));
    auto* preview_column = new QVBoxLayout(preview_group);
    preview_column->setContentsMargins(6, 6, 6, 6);
    // Kept in a local until the end of the build, because setting the member is what switches
    // _collect_format and _refresh_preview on.
    QPlainTextEdit* preview = mono_box(QStringLiteral("preview_box"), 7);
    preview->setReadOnly(true);
    preview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    preview_column->addWidget(preview);
    column->addWidget(preview_group);
    column->addStretch(1);

    // Refreshes are wired only now, so that filling the fields draws nothing.
    for (const char* field : {"line_template", "date_format", "time_format", "datetime_format"}) {
        connect(format_text_vars[QString::fromLatin1(field)], &QLineEdit::textChanged, this,
                &App::_refresh_preview);
    }
    connect(encoding, &QComboBox::currentTextChanged, this, &App::_update_encoding_hint);

    // From here on _collect_format reads the widgets, so each name it looks up must be registered
    // by now.
    preview_box = preview;
    _update_encoding_hint();
    // Comes after the last group is added, so the whole page stands in the body when this runs.
    format_scroller->bind_wheel();
}

// Works from the shown text and not from an index, so a stored encoding outside the list is looked
// up too. The two checks let it be called before the label or the drop-down exists.
void App::_update_encoding_hint() {
    if (encoding_hint == nullptr) return;
    const auto found = format_choice_vars.find(QStringLiteral("encoding"));
    if (found == format_choice_vars.end()) return;
    // The namespace is spelled out because the label member of the same name hides the function.
    encoding_hint->setText(qstr(marendo::encoding_hint(utf8(found->second->currentText()))));
}

void App::_apply_preset() {
    if (preset_box == nullptr) return;
    const int index = preset_box->currentIndex();
    // The box was filled from PRESETS in order, so its index is also the index in the table. -1,
    // when none is picked, ends here.
    if (index < 0 || index >= static_cast<int>(PRESETS.size())) return;
    // A preset replaces the line template alone; date patterns, switches, header and footer stay
    // as they are.
    QLineEdit* line = format_text_vars.at(QStringLiteral("line_template"));
    {
        // One refresh below, not a second one from the text change.
        const QSignalBlocker quiet(line);
        line->setText(qstr(PRESETS[static_cast<std::size_t>(index)].second));
    }
    // Also carries the new template into the settings in memory, as the refresh collects the
    // fields first.
    _refresh_preview();
}

// Each click makes a new window, and show returns without waiting for it to be closed.
void App::_show_placeholders() {
    auto* window = new PlaceholderWindow(this);
    window->show();
    window->raise();
}

// Copies the widgets into config_data.format and returns that same object, so the caller holds the
// live settings. Before the page is complete the stored values are returned untouched. The lookups
// use at(), which throws for a name that the build did not register instead of adding a null
// widget to the map.
FormatSettings& App::_collect_format() {
    FormatSettings& format = config_data.format;
    if (preview_box == nullptr) return format;
    auto text = [this](const char* field) {
        return utf8(format_text_vars.at(QString::fromLatin1(field))->text());
    };
    auto choice = [this](const char* field) {
        return utf8(format_choice_vars.at(QString::fromLatin1(field))->currentText());
    };
    auto on = [this](const char* field) {
        return format_switch_vars.at(QString::fromLatin1(field))->isChecked();
    };
    format.line_template = text("line_template");
    format.date_format = text("date_format");
    format.time_format = text("time_format");
    format.datetime_format = text("datetime_format");
    format.filename_template = text("filename_template");
    format.encoding = choice("encoding");
    format.line_ending = choice("line_ending");
    format.buddhist_year = on("buddhist_year");
    format.merge_devices = on("merge_devices");
    format.skip_without_id = on("skip_without_id");
    format.remove_duplicate = on("remove_duplicate");
    // Passes the origin pair along with the box's text, because the raw text alone is not in the
    // stored form.
    format.header = text_from_box(raw_text(header_box), header_origin);
    format.footer = text_from_box(raw_text(footer_box), footer_origin);
    return format;
}

void App::_refresh_preview() {
    if (preview_box == nullptr) return;
    const FormatSettings& settings = _collect_format();
    QString text;
    // A template may be unfinished while it is being typed. Both building the formatter and
    // running it are inside the try, so a FormatError from either appears as text in the preview
    // instead of leaving the slot.
    try {
        const RecordFormatter formatter(settings, event_names, preview_clock);
        text = qstr(formatter.preview());
    } catch (const FormatError& failure) {
        text = QStringLiteral("!! ") + QString::fromUtf8(failure.what());
    }
    preview_box->setPlainText(text);
}

void App::_save_format() {
    _collect_format();
    // Collecting comes first, or the values from the last refresh would be saved. The preview is
    // redrawn whether or not saving worked, but the confirmation appears only on success.
    const bool saved = _save_config();
    _refresh_preview();
    if (saved) dialogs::information(this, QStringLiteral("บันทึกรูปแบบเรียบร้อย"), qstr(APP_NAME));
}

}  // namespace marendo::gui
