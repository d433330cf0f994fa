/*
 * Shows the outcome of the last unattended export in one line laid over the title of its parent
 * box. Two sources feed the line: the scheduler's state, asked for only in refresh, and the result
 * file, read again by read_result whenever a watched folder changes. The text goes through
 * set_line, which keeps it whole, while show_elided cuts it to the current width. Position and
 * size come from place, driven by an event filter on the parent, because no layout manages the
 * panel. A click can open the result folder, start an export or open the settings dialog.
 */
#include "gui/auto_export_panel.hpp"

#include <algorithm>

#include <QEvent>
#include <QFileSystemWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "gui/auto_export_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"

namespace marendo::gui {

// The settings are held by reference, so the panel sees later changes to the terminals, and they
// must outlive it.
AutoExportPanel::AutoExportPanel(const AppConfig& config,
                                 std::function<std::filesystem::path()> settings_path,
                                 QWidget* parent)
    : QWidget(parent),
      config_(config),
      settings_path_(std::move(settings_path)),
      system_(make_auto_export_system()) {
    setObjectName(QStringLiteral("auto_export_panel"));
    // It stands on the title line of the box it is given (the run log's),
    // right of the title, so the tab keeps its height on a 720-line screen;
    // its background hides the box's frame line behind it, as the title's
    // does.
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 0, 2, 0);
    row->setSpacing(2);
    line_ = new QLabel;
    line_->setObjectName(QStringLiteral("last_export_line"));
    line_->setTextFormat(Qt::PlainText);
    line_->setFont(qfont(FONT));
    // A long line of failed terminals is cut at the edge with "…" and read
    // whole in its tool tip.
    line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const auto small_button = [this](const QString& tip, const char* name,
                                     QStyle::StandardPixmap icon) {
        auto* result = new QToolButton;
        result->setObjectName(QLatin1String(name));
        result->setIcon(style()->standardIcon(icon));
        result->setToolTip(tip);
        // These buttons show only an icon, so a screen reader needs the tip as their name.
        result->setAccessibleName(tip);
        result->setAutoRaise(true);
        result->setIconSize(QSize(14, 14));
        return result;
    };
    open_folder_ = small_button(QStringLiteral("เปิดโฟลเดอร์ไฟล์"), "last_export_open_folder",
                                QStyle::SP_DirOpenIcon);
    run_again_ = small_button(QStringLiteral("ดึงอีกครั้งตอนนี้"), "last_export_run_again",
                              QStyle::SP_BrowserReload);
    settings_ = new QToolButton;
    settings_->setObjectName(QStringLiteral("auto_export_button"));
    settings_->setText(QStringLiteral("ตั้งเวลา…"));
    settings_->setToolTip(QStringLiteral("ตั้งเวลาดึงข้อมูลอัตโนมัติ"));
    settings_->setAutoRaise(true);
    row->addWidget(line_, 1);
    row->addSpacing(4);
    row->addWidget(open_folder_);
    row->addWidget(run_again_);
    row->addSpacing(4);
    row->addWidget(settings_);
    connect(open_folder_, &QToolButton::clicked, this, &AutoExportPanel::open_result_folder);
    connect(run_again_, &QToolButton::clicked, this, &AutoExportPanel::run_again);
    connect(settings_, &QToolButton::clicked, this, [this] { open_settings(); });
    // Both stay hidden until read_result finds something for them to act on.
    open_folder_->setVisible(false);
    run_again_->setVisible(false);

    // The filter calls place whenever the box is resized, shown or laid out again.
    if (parent != nullptr) parent->installEventFilter(this);

    watcher_ = new QFileSystemWatcher(this);
    // The exporter replaces the file (a new file under the old name), so the
    // folders are watched, not the file.
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        // Watching is renewed first, because the change may be the logs folder itself appearing.
        watch();
        read_result();
    });
    // Once the window has set the settings file.
    QTimer::singleShot(0, this, [this] {
        watch();
        refresh();
    });
}

// Falls back to the default settings path both when no callback was given and when the callback
// returns an empty path.
std::filesystem::path AutoExportPanel::result_file() const {
    const std::filesystem::path settings = settings_path_ ? settings_path_() : config_path();
    return last_export_path(settings.empty() ? config_path() : settings);
}

// Also watches the folder above the logs folder, so that the creation of a missing logs folder is
// noticed and it can be added then. Folders already watched are skipped, which makes repeated
// calls harmless.
void AutoExportPanel::watch() {
    const std::filesystem::path logs = result_file().parent_path();
    QStringList folders{path_qstr(logs.parent_path())};
    if (std::filesystem::is_directory(logs)) folders << path_qstr(logs);
    for (const QString& folder : folders)
        if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
}

// Keeps the order of the settings, which matters because the dialog compares this list with the
// registered one in order.
std::vector<std::string> AutoExportPanel::chosen_terminals() const {
    std::vector<std::string> names;
    for (const Device& device : config_.devices)
        // The terminals the window's run reads: enabled and ticked "อ่าน".
        if (device.enabled && device.read) names.push_back(device.name);
    return names;
}

// The state has to be read first, since read_result uses it to word the line. Without a scheduler,
// state_ keeps its default value.
void AutoExportPanel::refresh() {
    if (system_.scheduler) state_ = system_.scheduler->state();
    read_result();
}

// Works with the scheduler state from the last refresh. A result that cannot be obtained clears
// last_, which also hides the folder button.
void AutoExportPanel::read_result() {
    const std::optional<LastExport> read = read_last_export(result_file());
    last_ = read;
    const LastExportLine line = last_export_line(
        last_, state_.on, state_.task ? state_.task->registered : std::nullopt, system_.now());
    QString text = qstr(line.text);
    if (text.isEmpty()) text = QStringLiteral("ยังไม่ได้ตั้งเวลาดึงข้อมูลอัตโนมัติ");
    set_line(text);
    // The colour follows line.text, not the text shown: an alarm is red, the placeholder for an
    // empty line has the hint colour, and the rest has the OK colour.
    line_->setStyleSheet(color_style(line.alarm          ? ERROR_COLOR
                                     : line.text.empty() ? HINT_COLOR
                                                         : OK_COLOR));
    line_->setProperty("alarm", line.alarm);
    open_folder_->setVisible(last_.has_value() && !last_->folder.empty());
    // Offered after any earlier result, and also when the task is on but has not produced one yet.
    run_again_->setVisible(last_.has_value() || state_.on);
}

void AutoExportPanel::open_result_folder() {
    if (!last_ || last_->folder.empty()) return;
    const QString folder = qstr(last_->folder);
    if (!dialogs::open_folder(folder))
        dialogs::error(this, QStringLiteral("เปิดโฟลเดอร์ไม่ได้: %1").arg(folder));
}

void AutoExportPanel::run_again() {
    // The registered task's terminals take precedence over the window's choice, so the run repeats
    // what the nightly export does, even if the ticks have changed since.
    const std::vector<std::string> terminals =
        state_.task ? state_.task->plan.terminals : chosen_terminals();
    const std::vector<std::string> arguments = auto_export_arguments({2, 0, terminals});
    // A missing start function is treated like a failed start.
    if (!system_.start_export || !system_.start_export(arguments)) {
        dialogs::error(
            this, QStringLiteral("เริ่มโปรแกรมดึงข้อมูลไม่ได้: %1").arg(qstr(system_.program.exporter)));
        return;
    }
    // This call only starts the export. The text stays until a change in a watched folder makes
    // read_result replace it.
    set_line(QStringLiteral("กำลังดึงข้อมูลเหมือนการดึงอัตโนมัติ — ผลจะแสดงที่บรรทัดนี้เมื่อเสร็จ"));
    line_->setStyleSheet(color_style(HINT_COLOR));
    line_->setProperty("alarm", false);
}

QString AutoExportPanel::line_text() const {
    return line_text_;
}

void AutoExportPanel::set_line(const QString& text) {
    line_text_ = text;
    line_->setToolTip(text);
    show_elided();
}

// Cuts from the stored text, not from the label, so that the full line comes back when the panel
// grows.
void AutoExportPanel::show_elided() {
    line_->setText(line_->fontMetrics().elidedText(line_text_, Qt::ElideRight, line_->width()));
}

void AutoExportPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    show_elided();
}

bool AutoExportPanel::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: the base class result is returned, so the box still handles it
    // as usual.
    if (watched == parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
         event->type() == QEvent::LayoutRequest))
        place();
    return QWidget::eventFilter(watched, event);
}

void AutoExportPanel::place() {
    QWidget* box = parentWidget();
    if (box == nullptr) return;
    // From just right of the box's title to its right edge, no lower than
    // where the box's contents begin.
    int title = 0;
    // A parent that is not a group box has no title to clear, so the panel then starts at its left
    // edge.
    if (const auto* group = qobject_cast<const QGroupBox*>(box))
        title = group->fontMetrics().horizontalAdvance(group->title()) + 16;
    const int least = box->fontMetrics().height();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. With a font height of 16 and contents starting at 20, the range is 16 to 24; with
    // contents starting at 6, it is 16 to 16.
    const int height =
        std::clamp(sizeHint().height(), least, std::max(least, box->contentsRect().top() + 4));
    const int right = box->width() - 8;
    // A box narrower than its title gives width 0, not a negative one: width 100 and title 120
    // give 92 - 120, raised to 0.
    setGeometry(title, 0, std::max(0, right - title), height);
    // Keeps the panel above the box's other children, which could otherwise cover it.
    raise();
    show_elided();
}

// Returns at once, with the dialog open. The dialog deletes itself on closing, so the returned
// pointer must not be used after that. A successful save triggers refresh, which asks the
// scheduler again.
AutoExportDialog* AutoExportPanel::open_settings() {
    auto* dialog = new AutoExportDialog(system_, chosen_terminals(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &AutoExportDialog::saved, this, &AutoExportPanel::refresh);
    dialog->show();
    return dialog;
}

}  // namespace marendo::gui
