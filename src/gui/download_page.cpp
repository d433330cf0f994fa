#include "gui/download_page.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <QAbstractItemView>
#include <QCheckBox>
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
#include <QResizeEvent>
#include <QScrollBar>
#include <QSizePolicy>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <QVBoxLayout>

#include "gui/auto_export_panel.hpp"
#include "gui/column_layout.hpp"
#include "gui/dialogs.hpp"
#include "gui/history_dialog.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/core/history_report.hpp"
#include "marendo/core/run_plan.hpp"

namespace marendo::gui {

namespace {

// The list rows remember whether their terminal was enabled, so a later change
// can tell an edit that switched it on or off.
constexpr int ENABLED_ROLE = Qt::UserRole + 1;

// Width of `chars` average characters of the widget's font, as entries and
// buttons are sized in characters.
int char_width(const QWidget* widget, int chars) {
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * chars;
}

// The box keeps the contents margins the style gives it for its caption, so a
// layout margin set on it is measured from below the caption.
QGroupBox* group_box(const QString& caption) {
    return new QGroupBox(QStringLiteral(" %1 ").arg(caption));
}

// A list that asks for a set number of rows rather than the scroll area's
// generous default, and may shrink to fewer when the window is small. While
// it is empty it shows a hint in its place.
class RowsList final : public QListWidget {
public:
    RowsList(int rows, int fewest_rows, const QString& empty_hint)
        : rows_(rows), fewest_rows_(fewest_rows) {
        hint_ = new QLabel(empty_hint, viewport());
        hint_->setObjectName(QStringLiteral("device_list_hint"));
        hint_->setTextFormat(Qt::PlainText);
        hint_->setWordWrap(true);
        hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        hint_->setStyleSheet(color_style(HINT_COLOR));
        hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
        hint_->setContentsMargins(4, 2, 4, 2);
        // However rows come and go, the hint follows.
        QAbstractItemModel* shown_rows = model();
        connect(shown_rows, &QAbstractItemModel::rowsInserted, this, &RowsList::update_hint);
        connect(shown_rows, &QAbstractItemModel::rowsRemoved, this, &RowsList::update_hint);
        connect(shown_rows, &QAbstractItemModel::modelReset, this, &RowsList::update_hint);
        update_hint();
    }

    // The model empties itself while the list is torn down, after this part
    // of it has gone.
    ~RowsList() override { disconnect(model(), nullptr, this, nullptr); }
    RowsList(const RowsList&) = delete;
    RowsList& operator=(const RowsList&) = delete;

    // Shows the hint exactly while the list has no rows.
    void update_hint() { hint_->setVisible(count() == 0); }

    // A text row is as high as the font; a real row, when there is one, is the
    // better measure.
    int row_height() const {
        return std::max(count() > 0 ? sizeHintForRow(0) : 0, fontMetrics().height());
    }

    QSize sizeHint() const override {
        return {QListWidget::sizeHint().width(), rows_ * row_height() + 2 * frameWidth()};
    }
    QSize minimumSizeHint() const override {
        return {QListWidget::minimumSizeHint().width(),
                fewest_rows_ * row_height() + 2 * frameWidth()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QListWidget::resizeEvent(event);
        hint_->setGeometry(viewport()->rect());
    }

private:
    int rows_;
    int fewest_rows_;
    QLabel* hint_ = nullptr;
};

// A text box that asks for a number of lines of its font, and may shrink to
// fewer when the window is small.
class LinesTextEdit final : public QTextEdit {
public:
    LinesTextEdit(int lines, int fewest_lines) : lines_(lines), fewest_lines_(fewest_lines) {}

    QSize sizeHint() const override { return {QTextEdit::sizeHint().width(), height_for(lines_)}; }
    QSize minimumSizeHint() const override {
        return {QTextEdit::minimumSizeHint().width(), height_for(fewest_lines_)};
    }

private:
    // Lines of Thai with their marks, which the fallback fonts draw taller
    // than Latin, fit without scrolling.
    int height_for(int lines) const {
        const int margin = static_cast<int>(std::ceil(document()->documentMargin()));
        return text_lines_height(font(), lines) + 2 * margin + 2 * frameWidth();
    }

    int lines_;
    int fewest_lines_;
};

QPushButton* button(const QString& text, const QString& name, int width_chars = 0) {
    auto* result = new QPushButton(text);
    result->setObjectName(name);
    if (width_chars > 0)
        result->setMinimumWidth(
            std::max(result->sizeHint().width(), char_width(result, width_chars)));
    return result;
}

struct QuickRange {
    const char* label;
    const char* name;
    int days_back;
    int days_forward;
};

constexpr QuickRange QUICK_RANGES[] = {
    {"วันนี้", "range_today", 0, 0},         {"เมื่อวาน", "range_yesterday", 1, 1},
    {"7 วันล่าสุด", "range_7_days", 6, 0},   {"30 วันล่าสุด", "range_30_days", 29, 0},
    {"เดือนนี้", "range_this_month", -1, 0}, {"เดือนที่แล้ว", "range_last_month", -2, 0},
};

// The date words beside an entry: room for the longest, so the row does not
// move as the user types.
constexpr const char* LONGEST_DATE_WORDS = "30 พฤศจิกายน 2569";

}  // namespace

DownloadPage::DownloadPage(const AppConfig& config, const EventNames& event_names,
                           std::shared_ptr<RunChannel> channel,
                           std::shared_ptr<std::atomic<bool>> worker_alive, QWidget* parent)
    : QWidget(parent),
      config_(config),
      event_names_(event_names),
      channel_(std::move(channel)),
      worker_alive_(std::move(worker_alive)) {
    // When the window is made smaller, the terminal list gives up height
    // first, then the log; both take what the window gains.
    auto* body = new ColumnLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);

    build_period(*body);
    build_folder(*body);
    build_terminals(*body);
    build_actions(*body);
    build_log(*body);
    show_opening_range();
}

void DownloadPage::build_period(ColumnLayout& body) {
    // Period.
    auto* period = group_box(QStringLiteral("ช่วงเวลา"));
    period->setObjectName(QStringLiteral("period_box"));
    auto* period_rows = new QVBoxLayout(period);
    period_rows->setContentsMargins(10, 10, 10, 10);
    period_rows->setSpacing(8);
    auto* dates = new QHBoxLayout;
    dates->setSpacing(0);
    start_date_ = new QLineEdit;
    end_date_ = new QLineEdit;
    start_date_->setObjectName(QStringLiteral("start_date"));
    end_date_->setObjectName(QStringLiteral("end_date"));
    start_words_ = new QLabel;
    end_words_ = new QLabel;
    start_words_->setObjectName(QStringLiteral("start_date_words"));
    end_words_->setObjectName(QStringLiteral("end_date_words"));
    for (QLineEdit* entry : {start_date_, end_date_}) {
        entry->setFont(qfont(FONT));
        // Room for "2026-11-30" and the cursor; the row also carries the
        // dates in words and must fit an 800-pixel-wide window.
        entry->setFixedWidth(char_width(entry, 11));
        // The form asked for, while the entry is empty.
        entry->setPlaceholderText(QStringLiteral("ปปปป-ดด-วว"));
    }
    for (QLabel* words : {start_words_, end_words_}) {
        // Measured in the font it is drawn in, not the one it would inherit
        // once placed.
        words->setFont(qfont(FONT_SMALL));
        words->setTextFormat(Qt::PlainText);
        words->setMinimumWidth(
            QFontMetrics(words->font()).horizontalAdvance(QString::fromUtf8(LONGEST_DATE_WORDS)) +
            4);
    }
    const auto date_column = [&](const QString& caption, QLineEdit* entry, QLabel* words) {
        auto* caption_label = new QLabel(caption);
        if (entry == end_date_) {
            end_caption_ = caption_label;
            end_caption_->setObjectName(QStringLiteral("end_date_caption"));
        }
        dates->addWidget(caption_label);
        dates->addSpacing(4);
        dates->addWidget(entry);
        dates->addSpacing(6);
        dates->addWidget(words);
        dates->addSpacing(10);
        connect(entry, &QLineEdit::textChanged, this,
                [this, entry, words] { show_date_words(entry, words); });
        connect(entry, &QLineEdit::editingFinished, this,
                [this, entry] { convert_typed_year(entry); });
    };
    // Short captions: the words beside each entry say the whole date.
    date_column(QStringLiteral("ตั้งแต่"), start_date_, start_words_);
    date_column(QStringLiteral("ถึง"), end_date_, end_words_);
    dates->addStretch(1);
    // Each terminal from just after what the last such run exported; the
    // start date then plays no part, the end may still limit the run. It
    // stands on the row of the dates it changes, not on a row of its own, so
    // the page keeps its height on a 720-line screen.
    since_last_ = new QCheckBox(QStringLiteral("เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด"));
    since_last_->setObjectName(QStringLiteral("since_last"));
    connect(since_last_, &QCheckBox::toggled, this, &DownloadPage::show_since_last_choice);
    dates->addWidget(since_last_);
    period_rows->addLayout(dates);
    auto* quick = new QHBoxLayout;
    quick->setSpacing(6);
    for (const QuickRange& range : QUICK_RANGES) {
        auto* quick_button =
            button(QString::fromUtf8(range.label), QString::fromLatin1(range.name), 12);
        const int back = range.days_back;
        const int forward = range.days_forward;
        connect(quick_button, &QPushButton::clicked, this,
                [this, back, forward] { _set_range(back, forward); });
        quick->addWidget(quick_button);
        range_buttons_.push_back(quick_button);
        if (back == -2) last_month_ = quick_button;
    }
    quick->addStretch(1);
    period_rows->addLayout(quick);
    body.add_widget(period);
}

void DownloadPage::build_folder(ColumnLayout& body) {
    // Output folder.
    auto* folder_box = group_box(QStringLiteral("ที่เก็บไฟล์"));
    folder_box->setObjectName(QStringLiteral("folder_box"));
    auto* folder_row = new QHBoxLayout(folder_box);
    folder_row->setContentsMargins(10, 10, 10, 10);
    folder_row->setSpacing(0);
    output_dir_ = new QLineEdit(qstr(config_.output_dir));
    output_dir_->setObjectName(QStringLiteral("output_dir"));
    output_dir_->setFont(qfont(FONT));
    auto* choose = button(QStringLiteral("เลือกโฟลเดอร์"), QStringLiteral("button_choose_folder"));
    auto* open = button(QStringLiteral("เปิดโฟลเดอร์"), QStringLiteral("button_open_folder"));
    connect(choose, &QPushButton::clicked, this, &DownloadPage::_choose_folder);
    connect(open, &QPushButton::clicked, this, &DownloadPage::_open_folder);
    folder_row->addWidget(output_dir_, 1);
    folder_row->addSpacing(8);
    folder_row->addWidget(choose);
    folder_row->addSpacing(6);
    folder_row->addWidget(open);
    body.add_widget(folder_box);
}

void DownloadPage::build_terminals(ColumnLayout& body) {
    // Terminals.
    auto* terminals = group_box(QStringLiteral("เลือกเครื่องที่ต้องการดึงข้อมูล"));
    terminals->setObjectName(QStringLiteral("terminal_box"));
    auto* terminal_row = new QHBoxLayout(terminals);
    terminal_row->setContentsMargins(10, 10, 10, 10);
    terminal_row->setSpacing(10);
    // Five terminals in view where the screen has room (a 1366 x 768 office
    // screen), so that a chosen one is rarely out of sight.
    // What is read is the tick of each row ("อ่าน"), kept with the terminal;
    // a click on a row only highlights it, so looking at a terminal never
    // changes the run.
    device_list_ = new RowsList(5, 2, qstr(NO_DEVICES_HINT));
    device_list_->setObjectName(QStringLiteral("device_list"));
    device_list_->setFont(qfont(FONT));
    device_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    device_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    device_list_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(device_list_, &QListWidget::itemChanged, this, [this](QListWidgetItem*) {
        if (filling_devices_) return;
        show_read_count();
        show_since_last_dates();
        Q_EMIT read_changed(read_choice());
    });
    terminal_row->addWidget(device_list_, 1);
    auto* list_buttons = new QVBoxLayout;
    list_buttons->setSpacing(2);
    auto* select_all = button(QStringLiteral("เลือกทั้งหมด"), QStringLiteral("button_select_all"), 14);
    auto* select_none =
        button(QStringLiteral("ยกเลิกการเลือก"), QStringLiteral("button_select_none"), 14);
    connect(select_all, &QPushButton::clicked, this, [this] { set_all_read(true); });
    connect(select_none, &QPushButton::clicked, this, [this] { set_all_read(false); });
    // The count stands in the box's caption, in view however few rows the
    // list shows on a small screen, at no cost in height.
    terminal_box_ = terminals;
    list_buttons->addWidget(select_all);
    list_buttons->addWidget(select_none);
    list_buttons->addStretch(1);
    terminal_row->addLayout(list_buttons);
    // On a short screen the log gives up height before the list: a terminal
    // chosen out of sight is worse than a log that scrolls.
    body.add_widget(terminals, 2, 1);
}

void DownloadPage::build_actions(ColumnLayout& body) {
    // Action row.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(0);
    button_run_ = button(QStringLiteral("ดึงข้อมูล และบันทึกไฟล์ (&R)"), QStringLiteral("button_run"));
    set_accent(button_run_);
    button_stop_ = button(QStringLiteral("หยุด (&S)"), QStringLiteral("button_stop"));
    button_stop_->setEnabled(false);
    button_retry_ =
        button(QStringLiteral("ลองใหม่เฉพาะเครื่องที่ล้มเหลว"), QStringLiteral("button_retry_failed"));
    button_retry_->setVisible(false);
    connect(button_run_, &QPushButton::clicked, this, &DownloadPage::_start_download);
    connect(button_stop_, &QPushButton::clicked, this, &DownloadPage::_stop_download);
    connect(button_retry_, &QPushButton::clicked, this, &DownloadPage::_retry_failed);
    // The ledger's history, beside the run: "was this punch sent?".
    auto* history = button(QStringLiteral("ประวัติ"), QStringLiteral("button_history"));
    connect(history, &QPushButton::clicked, this, [this] {
        auto* dialog = new HistoryDialog(history_file_for(settings_path_), this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->show();
    });
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("progress"));
    // Room for "20,009/20,009 รายการ (100%)".
    progress_->setFixedWidth(300);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    apply_progress_style(progress_);
    clear_progress_text();
    actions->addWidget(button_run_);
    actions->addSpacing(8);
    actions->addWidget(button_stop_);
    actions->addSpacing(8);
    actions->addWidget(button_retry_);
    actions->addSpacing(8);
    actions->addWidget(history);
    actions->addStretch(1);
    actions->addWidget(progress_);
    body.add_layout(actions);
}

void DownloadPage::build_log(ColumnLayout& body) {
    // Run log.
    auto* log_group = group_box(QStringLiteral("ผลการทำงาน"));
    log_group->setObjectName(QStringLiteral("log_group"));
    new AutoExportPanel(
        config_, [this] { return settings_path_; }, log_group);
    auto* log_layout = new QVBoxLayout(log_group);
    log_layout->setContentsMargins(6, 6, 6, 6);
    // Eight lines where the screen has room (a 1366 x 768 office screen),
    // and whatever height the window gains beyond that.
    log_box_ = new LinesTextEdit(8, 2);
    log_box_->setObjectName(QStringLiteral("log_box"));
    log_box_->setReadOnly(true);
    log_box_->setAcceptRichText(false);
    log_box_->setFont(qfont(FONT_MONO));
    // Long lines (a file's path, a reason) wrap rather than hide past the edge.
    log_box_->setLineWrapMode(QTextEdit::WidgetWidth);
    log_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    log_layout->addWidget(log_box_);
    body.add_widget(log_group, 1, 3);
}

void DownloadPage::show_opening_range() {
    // The range of the last run comes back; without one, the default days.
    const std::optional<DateTime> last_start = parse_date(config_.last_start);
    const std::optional<DateTime> last_end = parse_date(config_.last_end);
    if (last_start && last_end) {
        start_date_->setText(qstr(format_date(*last_start)));
        end_date_->setText(qstr(format_date(*last_end)));
    } else {
        const DateTime today = now_local();
        start_date_->setText(
            qstr(format_date(add_days(today, -static_cast<int>(config_.last_days)))));
        end_date_->setText(qstr(format_date(add_days(today, 0))));
    }
}

void DownloadPage::show_since_last_choice(bool checked) {
    // The ranges would be ignored; only the month before still means
    // something: what is new up to its end.
    start_date_->setEnabled(!checked);
    for (QPushButton* range : range_buttons_) range->setEnabled(!checked || range == last_month_);
    end_caption_->setText(checked ? QStringLiteral("ถึงวันที่") : QStringLiteral("ถึง"));
    if (checked) {
        typed_start_ = start_date_->text();
        typed_end_ = end_date_->text();
        end_date_->setText(qstr(format_date(add_days(now_local(), 0))));
        show_since_last_dates();
    } else {
        start_date_->setText(typed_start_);
        end_date_->setText(typed_end_);
    }
}

void DownloadPage::show_since_last_dates() {
    if (!since_last_->isChecked()) return;
    std::vector<Device> chosen;
    for (const std::int64_t row : read_rows())
        if (static_cast<std::size_t>(row) < config_.devices.size())
            chosen.push_back(config_.devices[static_cast<std::size_t>(row)]);
    if (chosen.empty()) chosen = config_.devices;
    RunInputs window;
    window.devices = chosen;
    const DateTime now = now_local();
    since_last_inputs(window, config_.last_days, now);
    start_date_->setText(qstr(format_date(chosen.empty() ? add_days(now, 0) : window.start_at)));
}

void DownloadPage::_set_range(int days_back, int days_forward) {
    const DateTime today = now_local();
    const auto [start, end] =
        days_back == -2 ? last_month_range(today) : quick_range(today, days_back, days_forward);
    if (since_last_->isChecked()) {
        if (days_back == -2) end_date_->setText(qstr(format_date(end)));
        return;
    }
    start_date_->setText(qstr(format_date(start)));
    end_date_->setText(qstr(format_date(end)));
}

void DownloadPage::show_date_words(const QLineEdit* entry, QLabel* words) {
    const QString typed = entry->text().trimmed();
    if (typed.isEmpty()) {
        words->clear();
        return;
    }
    const DateReading reading = read_typed_date(utf8(typed));
    if (reading.date) {
        words->setText(qstr(thai_date_words(*reading.date)));
        words->setStyleSheet(QString());
    } else {
        // The whole warning waits for the run button; here only what to fix.
        const bool no_such_day = reading.problem != WARN_DATE_FORMAT;
        words->setText(no_such_day ? qstr(reading.problem) : QStringLiteral("ใช้ ปปปป-ดด-วว"));
        words->setStyleSheet(color_style(ERROR_COLOR));
    }
}

void DownloadPage::convert_typed_year(QLineEdit* entry) {
    const DateReading reading = read_typed_date(utf8(entry->text()));
    if (reading.date && reading.buddhist) entry->setText(qstr(format_date(*reading.date)));
}

QString DownloadPage::folder_text() const {
    return output_dir_->text().trimmed();
}

QString DownloadPage::output_dir_text() const {
    return output_dir_->text();
}

bool DownloadPage::run_alive() const {
    return worker_alive_->load();
}

void DownloadPage::show_devices() {
    std::vector<bool> chosen;
    for (const Device& device : config_.devices) chosen.push_back(device.read);
    fill_devices(chosen);
}

void DownloadPage::show_devices(const DeviceOrigin& origin) {
    // The ticks are the settings' own: they follow the terminals wherever an
    // edit moved them. The row the clerk was looking at stays highlighted.
    const int current = device_list_->currentRow();
    std::optional<std::size_t> looked_at;
    for (std::size_t i = 0; i < origin.size(); ++i)
        if (current >= 0 && origin[i] == static_cast<std::size_t>(current)) looked_at = i;
    show_devices();
    if (looked_at) device_list_->setCurrentRow(static_cast<int>(*looked_at));
}

void DownloadPage::fill_devices(const std::vector<bool>& chosen) {
    filling_devices_ = true;
    device_list_->clear();
    const QColor greyed = palette().color(QPalette::Disabled, QPalette::Text);
    for (std::size_t row = 0; row < config_.devices.size(); ++row) {
        const Device& device = config_.devices[row];
        auto* item = new QListWidgetItem(qstr(device_list_text(device)), device_list_);
        item->setData(ENABLED_ROLE, device.enabled);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setToolTip(QStringLiteral("ติ๊ก \"อ่าน\" เพื่อดึงข้อมูลจากเครื่องนี้"));
        if (!device.enabled) item->setForeground(greyed);
        item->setCheckState(row < chosen.size() && chosen[row] ? Qt::Checked : Qt::Unchecked);
    }
    filling_devices_ = false;
    // A row with its tick box may be taller than a line of text: the list
    // asks for its rows again.
    device_list_->updateGeometry();
    show_read_count();
}

std::vector<bool> DownloadPage::read_choice() const {
    std::vector<bool> read;
    for (int row = 0; row < device_list_->count(); ++row)
        read.push_back(device_list_->item(row)->checkState() == Qt::Checked);
    return read;
}

std::vector<std::int64_t> DownloadPage::read_rows() const {
    std::vector<std::int64_t> rows;
    for (int row = 0; row < device_list_->count(); ++row)
        if (device_list_->item(row)->checkState() == Qt::Checked) rows.push_back(row);
    return rows;
}

void DownloadPage::set_all_read(bool read) {
    filling_devices_ = true;
    for (int row = 0; row < device_list_->count(); ++row)
        device_list_->item(row)->setCheckState(read ? Qt::Checked : Qt::Unchecked);
    filling_devices_ = false;
    show_read_count();
    show_since_last_dates();
    Q_EMIT read_changed(read_choice());
}

void DownloadPage::show_read_count() {
    const std::vector<std::int64_t> rows = read_rows();
    // No dash: a character from another font would make the caption taller.
    terminal_box_->setTitle(QStringLiteral(" เลือกเครื่องที่ต้องการดึงข้อมูล (อ่าน %1 จาก %2 เครื่อง) ")
                                .arg(rows.size())
                                .arg(device_list_->count()));
}

void DownloadPage::set_run_blocked(bool blocked) {
    run_blocked_ = blocked;
    button_run_->setEnabled(!blocked && !run_alive());
    button_retry_->setEnabled(!blocked && !run_alive() && !retry_rows_.empty());
}

void DownloadPage::show_progress_text(int done, int total) {
    // "%)" is none of the bar's own codes (%p, %v, %m), so the text shows as is.
    progress_->setFormat(qstr(progress_text(done, total)));
    progress_->setTextVisible(true);
}

void DownloadPage::clear_progress_text() {
    progress_->setFormat(QString());
    progress_->setTextVisible(false);
}

void DownloadPage::_choose_folder() {
    QString start = folder_text();
    if (start.isEmpty()) start = QDir::currentPath();
    if (auto chosen = dialogs::choose_folder(window(), start))
        output_dir_->setText(QDir::toNativeSeparators(*chosen));
}

void DownloadPage::_open_folder() {
    const QString folder = folder_text();
    if (folder.isEmpty()) return;
    std::error_code error;
    std::filesystem::create_directories(path_from_utf8(utf8(folder)), error);
    if (error) return;
    dialogs::open_folder(folder);
}

void DownloadPage::_log(const QString& message, const QString& tag) {
    QTextCharFormat format;
    if (tag == QLatin1String("error"))
        format.setForeground(QColor(QString::fromLatin1(ERROR_COLOR)));
    else if (tag == QLatin1String("ok"))
        format.setForeground(QColor(QString::fromLatin1(OK_COLOR)));
    QTextCursor cursor(log_box_->document());
    cursor.movePosition(QTextCursor::End);
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    cursor.insertText(QStringLiteral("[%1] %2\n").arg(stamp, message), format);
    log_box_->verticalScrollBar()->setValue(log_box_->verticalScrollBar()->maximum());
}

void DownloadPage::_start_download() {
    if (run_alive() || run_blocked_) return;

    const bool since_last = since_last_->isChecked();
    RunRequest request;
    request.start_date = utf8(start_date_->text());
    request.end_date = utf8(end_date_->text());
    request.since_last = since_last;
    for (const std::int64_t row : read_rows())
        request.selected_rows.push_back(static_cast<int>(row));
    request.folder = utf8(folder_text());
    // The format editor is folded in and the settings saved once the checks
    // that need neither have passed, so the run copies what the user sees; a
    // run over dates leaves them for next time.
    RunStart start = start_run(request, config_, std::make_shared<const EventNames>(event_names_),
                               now_local(), [this, since_last](const RunPlan& plan) {
                                   if (!since_last)
                                       Q_EMIT range_used(qstr(format_date(plan.start_at)),
                                                         qstr(format_date(plan.end_at)));
                                   Q_EMIT run_starting();
                               });
    if (!start.inputs && !start.doubts.empty() &&
        dialogs::ask_yes_no(window(), qstr(start.refusal + "\n\nดึงข้อมูลด้วยรูปแบบนี้ต่อหรือไม่?"))) {
        request.doubts_confirmed = true;
        start = start_run(request, config_, std::make_shared<const EventNames>(event_names_),
                          now_local());
    }
    if (!start.inputs && !start.doubts.empty()) return;  // the clerk goes to mend the pattern
    if (!start.inputs) {
        // With no terminal at all, "choose one" would send the user looking
        // in an empty list.
        const bool none_yet = start.refusal == WARN_NO_DEVICE && config_.devices.empty();
        if (start.error)
            dialogs::error(window(), qstr(start.refusal));
        else
            dialogs::warning(window(), qstr(none_yet ? WARN_NO_DEVICES_YET : start.refusal));
        return;
    }
    RunInputs inputs = std::move(*start.inputs);
    inputs.event_names_problem = event_names_problem_;
    // The ledger beside the settings records every run; a since-last run
    // reads it under the run lock, so the export program and this window
    // never export the same event twice.
    inputs.settings_path = settings_path_;
    begin_run(std::move(inputs), qstr(request.folder));
}

void DownloadPage::begin_run(RunInputs inputs, const QString& folder) {
    log_box_->clear();
    channel_->stop_flag.clear();
    button_run_->setEnabled(false);
    button_stop_->setEnabled(true);
    button_retry_->setVisible(false);
    retry_rows_.clear();
    progress_->setRange(0, 100);
    progress_->setValue(0);
    clear_progress_text();
    run_folder_ = folder;
    last_run_ = inputs;
    run_clock_.start();
    estimate_.start(0.0);

    // The thread holds its own references to the channel and to the flag, so
    // neither goes away under it when the window closes first.
    try {
        start_download_thread(std::move(inputs), channel_, worker_alive_);
    } catch (const std::system_error& failure) {
        _log(QStringLiteral("เริ่มการดึงข้อมูลไม่ได้ (%1)").arg(qstr(system_reason(failure.code()))),
             QStringLiteral("error"));
        button_run_->setEnabled(true);
        button_stop_->setEnabled(false);
    }
}

void DownloadPage::_retry_failed() {
    if (run_alive() || run_blocked_ || !last_run_ || retry_rows_.empty()) return;
    // A merged run's retry reads every terminal again: its one file must hold
    // them all, and a clean name is only ever given to a whole file.
    RunInputs inputs = retry_inputs(*last_run_, retry_rows_, config_, now_local());
    if (inputs.devices.empty()) return;
    RunPlan plan;
    plan.folder_text = utf8(run_folder_);
    plan.folder = inputs.folder;
    if (const auto problem = prepare_folder(plan)) {
        if (problem->created)
            dialogs::warning(window(), qstr(problem->message));
        else
            dialogs::error(window(), qstr(problem->message));
        return;
    }
    begin_run(std::move(inputs), run_folder_);
}

void DownloadPage::_stop_download() {
    channel_->stop_flag.set();
    Q_EMIT status_changed(QStringLiteral("กำลังหยุด…"));
}

void DownloadPage::show_progress(const ProgressInfo& info) {
    QString text = QStringLiteral("อ่านแล้ว %1 รายการ").arg(qstr(grouped_number(info.done)));
    if (info.total != 0) {
        progress_->setMaximum(info.total);
        progress_->setValue(std::min(info.done, info.total));
        show_progress_text(info.done, info.total);
        const double seconds = static_cast<double>(run_clock_.elapsed()) / 1000.0;
        text = qstr(progress_text(info.done, info.total,
                                  estimate_.seconds_left(info.done, info.total, seconds)));
    }
    // With several terminals at once, the figures do not hide how many of
    // them are done, being read and waiting.
    if (!info.terminals.empty()) text = qstr(info.terminals) + QStringLiteral(" — ") + text;
    Q_EMIT status_changed(text);
}

void DownloadPage::handle_message(const WorkerMessage& message) {
    if (const auto* line = std::get_if<LogLine>(&message)) {
        show_line(*line);
    } else if (const auto* status = std::get_if<StatusText>(&message)) {
        Q_EMIT status_changed(qstr(status->text));
    } else if (const auto* info = std::get_if<ProgressInfo>(&message)) {
        show_progress(*info);
    } else if (const auto* outcome = std::get_if<RunOutcome>(&message)) {
        clear_progress_text();
        if (!outcome->marks.empty()) Q_EMIT marks_reached(outcome->marks);
        finish(*outcome);
    }
}

void DownloadPage::show_line(const LogLine& line) {
    switch (line.tone) {
        case Tone::error:
            _log(qstr(line.text), QStringLiteral("error"));
            break;
        case Tone::ok:
            _log(qstr(line.text), QStringLiteral("ok"));
            break;
        case Tone::plain:
            _log(qstr(line.text));
            break;
    }
}

void DownloadPage::finish(const RunOutcome& outcome) {
    button_run_->setEnabled(!run_blocked_);
    button_stop_->setEnabled(false);
    progress_->setValue(0);

    // The bookkeeping may have moved on.
    show_since_last_dates();
    const FinishTexts texts = finish_texts(outcome, utf8(run_folder_));
    // After failures the same run can be asked again for just those terminals.
    retry_rows_ = texts.retry ? outcome.retry_terminals() : std::vector<std::size_t>{};
    button_retry_->setVisible(!retry_rows_.empty());
    button_retry_->setEnabled(!retry_rows_.empty() && !run_blocked_);
    Q_EMIT status_changed(qstr(texts.status));
    if (!texts.summary.empty()) _log(QStringLiteral("สรุปผลแต่ละเครื่อง:"));
    for (const LogLine& line : texts.summary) show_line(line);
    show_line(texts.log);
    if (texts.box == FinishTexts::Box::information)
        dialogs::information(window(), qstr(texts.message));
    else if (texts.box == FinishTexts::Box::warning)
        dialogs::warning(window(), qstr(texts.message));
}

}  // namespace marendo::gui
