// The download tab: period, folder, terminals, the run and its log.
#include <algorithm>
#include <cmath>
#include <system_error>
#include <tuple>

#include <QAbstractItemView>
#include <QColor>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSizePolicy>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <QVBoxLayout>

#include "gui/app.hpp"
#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"

namespace marendo::gui {

namespace {

// Width of `chars` average characters of the widget's font, as entries and
// buttons are sized in characters.
int char_width(const QWidget* widget, int chars) {
    // Uses the widget's present font, so the font has to be set before this is called.
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars;
}

// The box keeps the contents margins the style gives it for its caption, so a
// layout margin set on it is measured from below the caption.
QGroupBox* group_box(const QString& caption) {
    return new QGroupBox(QStringLiteral(" %1 ").arg(caption));
}

// A list that asks for a set number of rows rather than the scroll area's
// generous default, and may shrink to fewer when the window is small.
class RowsList final : public QListWidget {
public:
    RowsList(int rows, int fewest_rows) : rows_(rows), fewest_rows_(fewest_rows) {}

    // A text row is as high as the font; a real row, when there is one, is the
    // better measure.
    int row_height() const {
        return std::max(count() > 0 ? sizeHintForRow(0) : 0, fontMetrics().height());
    }

    // With rows 20 pixels high and a frame of 1, RowsList(4, 2) asks for 4 * 20 + 2 = 82 pixels
    // and can be squeezed to 2 * 20 + 2 = 42. Only the height is replaced; the width stays the
    // base class's.
    QSize sizeHint() const override {
        return {QListWidget::sizeHint().width(), rows_ * row_height() + 2 * frameWidth()};
    }
    QSize minimumSizeHint() const override {
        return {QListWidget::minimumSizeHint().width(),
                fewest_rows_ * row_height() + 2 * frameWidth()};
    }

private:
    int rows_;
    int fewest_rows_;
};

// A text box that asks for exactly a number of lines of its font.
class LinesTextEdit final : public QTextEdit {
public:
    explicit LinesTextEdit(int lines) : lines_(lines) {}

    QSize sizeHint() const override {
        // Measured on a document laid out as this one is, so that the lines
        // fit without scrolling whatever the font's leading.
        QTextDocument probe;
        probe.setDefaultFont(font());
        probe.setDocumentMargin(document()->documentMargin());
        // One line break fewer than lines, since the text after the last break is a line too: 5
        // lines need 4 breaks.
        probe.setPlainText(QString(lines_ - 1, QLatin1Char('\n')));
        // Rounded up, because losing a fraction of a pixel would be enough to make the box scroll.
        const int text = static_cast<int>(std::ceil(probe.size().height()));
        return {QTextEdit::sizeHint().width(), text + 2 * frameWidth()};
    }
    // As high as the preferred size, so a tight layout cannot take lines away; the box may still
    // grow.
    QSize minimumSizeHint() const override {
        return {QTextEdit::minimumSizeHint().width(), sizeHint().height()};
    }

private:
    int lines_;
};

// A width of 0 keeps the button's natural size. Otherwise the larger of the two widths counts, so
// a long caption is not cut.
QPushButton* button(const QString& text, const QString& name, int width_chars = 0) {
    auto* result = new QPushButton(text);
    result->setObjectName(name);
    if (width_chars > 0)
        result->setMinimumWidth(
            std::max(result->sizeHint().width(), char_width(result, width_chars)));
    return result;
}

// A button that sets both dates. The two numbers are not interpreted here: _set_range passes them
// on to quick_range as they are, so a new row needs a pair which that function understands.
struct QuickRange {
    const char* label;
    const char* name;
    int days_back;
    int days_forward;
};

constexpr QuickRange QUICK_RANGES[] = {
    {"วันนี้", "range_today", 0, 0},         {"เมื่อวาน", "range_yesterday", 1, 1},
    {"7 วันล่าสุด", "range_7_days", 6, 0},   {"30 วันล่าสุด", "range_30_days", 29, 0},
    {"เดือนนี้", "range_this_month", -1, 0},
};

const QString DATE_WARNING = QStringLiteral("รูปแบบวันที่ไม่ถูกต้อง ใช้ ปปปป-ดด-วว เช่น 2026-08-05");

}  // namespace

// Creates the widgets and connects them, but leaves the terminal list empty. _start_download uses
// a row's number as an index into config_data.devices, so whatever fills the list must keep the
// order of that vector.
void App::_build_main_tab() {
    tab_main_ = new QWidget;
    add_page(tab_main_, "tab_main", QStringLiteral("  ดึงข้อมูล  "));
    auto* body = new QVBoxLayout(tab_main_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);

    // Period.
    auto* period = group_box(QStringLiteral("ช่วงเวลา"));
    period->setObjectName(QStringLiteral("period_box"));
    auto* period_rows = new QVBoxLayout(period);
    period_rows->setContentsMargins(10, 10, 10, 10);
    period_rows->setSpacing(8);
    auto* dates = new QHBoxLayout;
    dates->setSpacing(0);
    start_date = new QLineEdit;
    end_date = new QLineEdit;
    start_date->setObjectName(QStringLiteral("start_date"));
    end_date->setObjectName(QStringLiteral("end_date"));
    dates->addWidget(new QLabel(QStringLiteral("ตั้งแต่วันที่")));
    for (QLineEdit* entry : {start_date, end_date}) {
        entry->setFont(qfont(FONT));
        // Room for 14 digits, while a date such as 2026-08-05 has ten characters.
        entry->setFixedWidth(char_width(entry, 14));
    }
    dates->addSpacing(6);
    dates->addWidget(start_date);
    dates->addSpacing(16);
    dates->addWidget(new QLabel(QStringLiteral("ถึงวันที่")));
    dates->addSpacing(6);
    dates->addWidget(end_date);
    dates->addSpacing(16);
    auto* hint = new QLabel(QStringLiteral("(ปปปป-ดด-วว)"));
    hint->setObjectName(QStringLiteral("date_hint"));
    hint->setStyleSheet(color_style(HINT_COLOR));
    dates->addWidget(hint);
    dates->addStretch(1);
    period_rows->addLayout(dates);
    auto* quick = new QHBoxLayout;
    quick->setSpacing(6);
    for (const QuickRange& range : QUICK_RANGES) {
        auto* quick_button =
            button(QString::fromUtf8(range.label), QString::fromLatin1(range.name), 12);
        // Copied into plain numbers that the lambda captures by value, as it runs long after this
        // loop has ended.
        const int back = range.days_back;
        const int forward = range.days_forward;
        connect(quick_button, &QPushButton::clicked, this,
                [this, back, forward] { _set_range(back, forward); });
        quick->addWidget(quick_button);
    }
    quick->addStretch(1);
    period_rows->addLayout(quick);
    body->addWidget(period);

    // Output folder.
    auto* folder_box = group_box(QStringLiteral("ที่เก็บไฟล์"));
    folder_box->setObjectName(QStringLiteral("folder_box"));
    auto* folder_row = new QHBoxLayout(folder_box);
    folder_row->setContentsMargins(10, 10, 10, 10);
    folder_row->setSpacing(0);
    output_dir = new QLineEdit(qstr(config_data.output_dir));
    output_dir->setObjectName(QStringLiteral("output_dir"));
    output_dir->setFont(qfont(FONT));
    auto* choose = button(QStringLiteral("เลือกโฟลเดอร์"), QStringLiteral("button_choose_folder"));
    auto* open = button(QStringLiteral("เปิดโฟลเดอร์"), QStringLiteral("button_open_folder"));
    connect(choose, &QPushButton::clicked, this, &App::_choose_folder);
    connect(open, &QPushButton::clicked, this, &App::_open_folder);
    folder_row->addWidget(output_dir, 1);
    folder_row->addSpacing(8);
    folder_row->addWidget(choose);
    folder_row->addSpacing(6);
    folder_row->addWidget(open);
    body->addWidget(folder_box);

    // Terminals.
    auto* terminals = group_box(QStringLiteral("เลือกเครื่องที่ต้องการดึงข้อมูล"));
    terminals->setObjectName(QStringLiteral("terminal_box"));
    auto* terminal_row = new QHBoxLayout(terminals);
    terminal_row->setContentsMargins(10, 10, 10, 10);
    terminal_row->setSpacing(10);
    device_list = new RowsList(4, 2);
    device_list->setObjectName(QStringLiteral("device_list"));
    device_list->setFont(qfont(FONT));
    device_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    device_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    device_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    terminal_row->addWidget(device_list, 1);
    auto* list_buttons = new QVBoxLayout;
    list_buttons->setSpacing(2);
    auto* select_all = button(QStringLiteral("เลือกทั้งหมด"), QStringLiteral("button_select_all"), 14);
    auto* select_none =
        button(QStringLiteral("ไม่เลือกเลย"), QStringLiteral("button_select_none"), 14);
    connect(select_all, &QPushButton::clicked, device_list, &QListWidget::selectAll);
    connect(select_none, &QPushButton::clicked, device_list, &QListWidget::clearSelection);
    list_buttons->addWidget(select_all);
    list_buttons->addWidget(select_none);
    list_buttons->addStretch(1);
    terminal_row->addLayout(list_buttons);
    body->addWidget(terminals);

    // Action row.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(0);
    button_run = button(QStringLiteral("ดึงข้อมูล และบันทึกไฟล์"), QStringLiteral("button_run"));
    set_accent(button_run);
    button_stop = button(QStringLiteral("หยุด"), QStringLiteral("button_stop"));
    // The run and stop buttons are switched in opposite directions: _start_download turns this one
    // on, and _on_finished or a failed start turns it off again.
    button_stop->setEnabled(false);
    connect(button_run, &QPushButton::clicked, this, &App::_start_download);
    connect(button_stop, &QPushButton::clicked, this, &App::_stop_download);
    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("progress"));
    progress->setFixedWidth(260);
    // A provisional range; a progress message with a known total replaces the maximum.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    actions->addWidget(button_run);
    actions->addSpacing(8);
    actions->addWidget(button_stop);
    actions->addStretch(1);
    actions->addWidget(progress);
    body->addLayout(actions);

    // Run log.
    auto* log_group = group_box(QStringLiteral("ผลการทำงาน"));
    log_group->setObjectName(QStringLiteral("log_group"));
    auto* log_layout = new QVBoxLayout(log_group);
    log_layout->setContentsMargins(6, 6, 6, 6);
    log_box = new LinesTextEdit(5);
    log_box->setObjectName(QStringLiteral("log_box"));
    log_box->setReadOnly(true);
    log_box->setAcceptRichText(false);
    log_box->setFont(qfont(FONT_MONO));
    log_box->setLineWrapMode(QTextEdit::NoWrap);
    log_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    log_layout->addWidget(log_box);
    body->addWidget(log_group);

    // Read once, so that both dates come from the same moment even around midnight. With last_days
    // at 7 on 5 August, the fields run from 29 July to 5 August.
    const DateTime today = now_local();
    start_date->setText(
        qstr(format_date(add_days(today, -static_cast<int>(config_data.last_days)))));
    end_date->setText(qstr(format_date(add_days(today, 0))));
}

// Only fills the two fields; the dates are read from them again when a run starts, so they can
// still be edited.
void App::_set_range(int days_back, int days_forward) {
    const auto [start, end] = quick_range(now_local(), days_back, days_forward);
    start_date->setText(qstr(format_date(start)));
    end_date->setText(qstr(format_date(end)));
}

void App::_choose_folder() {
    QString start = output_dir->text().trimmed();
    // An empty field opens the chooser in the current directory. If the user cancels, no path
    // comes back and the field keeps its text.
    if (start.isEmpty()) start = QDir::currentPath();
    if (auto chosen = dialogs::choose_folder(this, start))
        output_dir->setText(QDir::toNativeSeparators(*chosen));
}

void App::_open_folder() {
    const QString folder = output_dir->text().trimmed();
    if (folder.isEmpty()) return;
    std::error_code error;
    // Makes the folder if it is missing, so it can be opened before a first run has created it.
    // One that already exists is no error, and the error_code form reports failure without
    // throwing.
    std::filesystem::create_directories(path_from_utf8(utf8(folder)), error);
    if (error) return;
    dialogs::open_folder(folder);
}

// Adds a line with the time in front. The tags "error" and "ok" choose a color; any other tag
// leaves the default.
void App::_log(const QString& message, const QString& tag) {
    QTextCharFormat format;
    if (tag == QLatin1String("error"))
        format.setForeground(QColor(QString::fromLatin1(ERROR_COLOR)));
    else if (tag == QLatin1String("ok"))
        format.setForeground(QColor(QString::fromLatin1(OK_COLOR)));
    // A cursor of its own writes at the end of the document, so text the user has selected or a
    // place clicked in the box does not decide where the line goes.
    QTextCursor cursor(log_box->document());
    cursor.movePosition(QTextCursor::End);
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    // The two-argument form fills both places in one pass, so a "%1" inside the message stays as
    // it is. Two chained calls would replace it as well.
    cursor.insertText(QStringLiteral("[%1] %2\n").arg(stamp, message), format);
    // Done after the insertion, when the maximum already includes the new line; the view jumps to
    // the end even if the user had scrolled up.
    log_box->verticalScrollBar()->setValue(log_box->verticalScrollBar()->maximum());
}

// Checks the input, saves the settings, takes a snapshot of everything the run needs and starts
// the thread. The checks come before the log is cleared and the buttons change, so a refused start
// leaves the last run's log on screen.
void App::_start_download() {
    if (run_alive()) return;

    const auto start = parse_date(utf8(start_date->text()));
    const auto end = parse_date(utf8(end_date->text()));
    if (!start || !end) {
        dialogs::warning(this, DATE_WARNING);
        return;
    }
    // Compares year, then month, then day, and leaves the time out. From 2026-07-31 to 2026-08-05
    // the years are equal and 7 < 8 decides; two equal dates pass and give a run of one day.
    if (std::tie(end->year, end->month, end->day) <
        std::tie(start->year, start->month, start->day)) {
        dialogs::warning(this, QStringLiteral("วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น"));
        return;
    }

    std::vector<int> rows;
    for (const QListWidgetItem* item : device_list->selectedItems())
        rows.push_back(device_list->row(item));
    // The selection is not guaranteed to come in list order; sorting makes the terminals run in
    // the order shown.
    std::sort(rows.begin(), rows.end());
    std::vector<Device> devices;
    for (int row : rows)
        if (row >= 0 && static_cast<std::size_t>(row) < config_data.devices.size())
            devices.push_back(config_data.devices[static_cast<std::size_t>(row)]);
    if (devices.empty()) {
        dialogs::warning(this, QStringLiteral("กรุณาเลือกเครื่องอย่างน้อย 1 เครื่อง"));
        return;
    }

    const QString folder = output_dir->text().trimmed();
    if (folder.isEmpty()) {
        dialogs::warning(this, QStringLiteral("กรุณาเลือกโฟลเดอร์ที่จะเก็บไฟล์"));
        return;
    }
    const std::filesystem::path folder_path = path_from_utf8(utf8(folder));
    std::error_code created;
    // Created before the thread starts, so a bad path is reported in a dialog while nothing is
    // running yet.
    std::filesystem::create_directories(folder_path, created);
    if (created) {
        dialogs::error(this, QStringLiteral("สร้างโฟลเดอร์ไม่ได้: %1")
                                 .arg(QString::fromLocal8Bit(created.message().c_str())));
        return;
    }

    // Brings edits on the format page that were not saved yet into config_data, so it must come
    // before both the saving and the copy of the format below.
    _collect_format();
    _save_config();

    // Holds copies, so later changes in the window do not reach a run in progress.
    RunInputs inputs;
    inputs.devices = std::move(devices);
    inputs.start_at = *start;
    inputs.end_at = *end;
    // Moves the end to the last second of its day; otherwise the time parsed with the date would
    // decide how much of the final day is included.
    inputs.end_at.hour = 23;
    inputs.end_at.minute = 59;
    inputs.end_at.second = 59;
    inputs.folder = folder_path;
    inputs.format = config_data.format;
    inputs.timeout = static_cast<int>(config_data.timeout);
    inputs.page_size = static_cast<int>(config_data.page_size);
    // A shared, constant copy of the names: the window may change its own map while the thread
    // still reads this one.
    inputs.event_names = std::make_shared<const EventNames>(event_names);

    log_box->clear();
    // Has to happen before the thread starts, or a stop requested in the previous run would still
    // be in force and _on_finished would report this run as stopped.
    channel->stop_flag.clear();
    button_run->setEnabled(false);
    button_stop->setEnabled(true);
    progress->setRange(0, 100);
    progress->setValue(0);
    // Remembered for the closing message, since the field may be edited while the run goes on.
    run_folder = folder;

    // The thread holds its own references to the channel and to this flag, so
    // neither goes away under it when the window closes first.
    worker_alive = std::make_shared<std::atomic<bool>>(false);
    try {
        start_download_thread(std::move(inputs), channel, worker_alive);
    } catch (const std::system_error& failure) {
        _log(QString::fromLocal8Bit(failure.what()), QStringLiteral("error"));
        button_run->setEnabled(true);
        button_stop->setEnabled(false);
    }
}

// Only asks for the stop. The buttons change back when the "done" message arrives and _on_finished
// finds the flag set.
void App::_stop_download() {
    channel->stop_flag.set();
    set_status(QStringLiteral("กำลังหยุด…"));
}

// Applies a worker's message to the widgets, so it has to run on the GUI thread. The kind picks
// the branch and get_if checks the payload: an unknown kind, or one with another payload type, is
// ignored and does not throw.
void App::handle_message(const WorkerMessage& message) {
    if (message.kind == "log") {
        if (const auto* line = std::get_if<LogLine>(&message.payload))
            _log(qstr(line->text), qstr(line->tag));
    } else if (message.kind == "status") {
        if (const auto* text = std::get_if<std::string>(&message.payload)) set_status(qstr(*text));
    } else if (message.kind == "progress") {
        if (const auto* info = std::get_if<ProgressInfo>(&message.payload)) {
            QString text = QStringLiteral("อ่านแล้ว %1 รายการ").arg(info->done);
            // A total of 0 leaves the bar alone and shows only the count.
            if (info->total != 0) {
                // The maximum goes first because a progress bar ignores values outside its range:
                // with the initial maximum of 100, a value of 250 out of 500 would be lost.
                progress->setMaximum(info->total);
                // Limited to the total, as more records than announced would put the value out of
                // range. The text still shows the real count.
                progress->setValue(std::min(info->done, info->total));
                text += QStringLiteral(" จาก %1").arg(info->total);
            }
            set_status(text);
        }
    } else if (message.kind == "done") {
        if (const auto* done = std::get_if<DoneInfo>(&message.payload))
            _on_finished(done->saved_files, done->failed);
    }
}

void App::_on_finished(const std::vector<std::filesystem::path>& saved_files, int failed) {
    button_run->setEnabled(true);
    button_stop->setEnabled(false);
    progress->setValue(0);

    // A stop takes precedence over the counts: files saved before it are not mentioned, and no
    // dialog opens.
    if (channel->stop_flag.is_set()) {
        set_status(QStringLiteral("หยุดการทำงานแล้ว"));
        _log(QStringLiteral("ผู้ใช้สั่งหยุด"), QStringLiteral("error"));
        return;
    }
    const auto files = static_cast<qsizetype>(saved_files.size());
    QString text = QStringLiteral("เสร็จสิ้น — บันทึก %1 ไฟล์").arg(files);
    if (failed > 0) text += QStringLiteral(", ล้มเหลว %1 เครื่อง").arg(failed);
    set_status(text);
    if (files > 0) {
        _log(QStringLiteral("เสร็จสิ้น บันทึกทั้งหมด %1 ไฟล์").arg(files), QStringLiteral("ok"));
        // The count is turned into a string so that both places can be filled in one pass, which
        // leaves a "%1" in the folder name alone.
        dialogs::information(this, QStringLiteral("ดึงข้อมูลเสร็จสิ้น\nบันทึก %1 ไฟล์ไว้ที่\n%2")
                                       .arg(QString::number(files), run_folder));
    } else {
        // No saved file counts as an error in the log even when no terminal failed.
        _log(QStringLiteral("ไม่มีไฟล์ถูกบันทึก"), QStringLiteral("error"));
        dialogs::warning(this, QStringLiteral("ไม่มีข้อมูลถูกบันทึก กรุณาตรวจสอบผลการทำงาน"));
    }
}

// The text is kept in `status` as well, so it is not lost while there is no label yet.
void App::set_status(const QString& text) {
    status = text;
    if (status_label != nullptr) status_label->setText(text);
}

}  // namespace marendo::gui
