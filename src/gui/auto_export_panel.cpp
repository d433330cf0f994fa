#include "gui/auto_export_panel.hpp"

#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "gui/auto_export_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"

namespace marendo::gui {

AutoExportPanel::AutoExportPanel(const AppConfig& config,
                                 std::function<std::filesystem::path()> settings_path,
                                 QWidget* parent)
    : QWidget(parent),
      config_(config),
      settings_path_(std::move(settings_path)),
      system_(make_auto_export_system()) {
    setObjectName(QStringLiteral("auto_export_panel"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    line_ = new QLabel;
    line_->setObjectName(QStringLiteral("last_export_line"));
    line_->setTextFormat(Qt::PlainText);
    line_->setFont(qfont(FONT));
    // A long line of failed terminals must not widen the window: it is cut
    // at the edge and read whole in its tool tip.
    line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    open_folder_ = new QPushButton(QStringLiteral("เปิดโฟลเดอร์ไฟล์"));
    open_folder_->setObjectName(QStringLiteral("last_export_open_folder"));
    run_again_ = new QPushButton(QStringLiteral("ดึงอีกครั้งตอนนี้"));
    run_again_->setObjectName(QStringLiteral("last_export_run_again"));
    settings_ = new QPushButton(QStringLiteral("ตั้งเวลาดึงอัตโนมัติ…"));
    settings_->setObjectName(QStringLiteral("auto_export_button"));
    row->addWidget(line_, 1);
    row->addWidget(open_folder_);
    row->addWidget(run_again_);
    row->addWidget(settings_);
    connect(open_folder_, &QPushButton::clicked, this, &AutoExportPanel::open_result_folder);
    connect(run_again_, &QPushButton::clicked, this, &AutoExportPanel::run_again);
    connect(settings_, &QPushButton::clicked, this, [this] { open_settings(); });
    open_folder_->setVisible(false);
    run_again_->setVisible(false);

    watcher_ = new QFileSystemWatcher(this);
    // The exporter replaces the file (a new file under the old name), so the
    // folders are watched, not the file.
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        watch();
        read_result();
    });
    // Once the window has set the settings file.
    QTimer::singleShot(0, this, [this] {
        watch();
        refresh();
    });
}

std::filesystem::path AutoExportPanel::result_file() const {
    const std::filesystem::path settings = settings_path_ ? settings_path_() : config_path();
    return last_export_path(settings.empty() ? config_path() : settings);
}

void AutoExportPanel::watch() {
    const std::filesystem::path logs = result_file().parent_path();
    QStringList folders{path_qstr(logs.parent_path())};
    if (std::filesystem::is_directory(logs)) folders << path_qstr(logs);
    for (const QString& folder : folders)
        if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
}

std::vector<std::string> AutoExportPanel::chosen_terminals() const {
    std::vector<std::string> names;
    for (const Device& device : config_.devices)
        if (device.enabled) names.push_back(device.name);
    return names;
}

void AutoExportPanel::refresh() {
    if (system_.scheduler) state_ = system_.scheduler->state();
    read_result();
}

void AutoExportPanel::read_result() {
    const std::optional<LastExport> read = read_last_export(result_file());
    last_ = read;
    const LastExportLine line = last_export_line(
        last_, state_.on, state_.task ? state_.task->registered : std::nullopt, system_.now());
    QString text = qstr(line.text);
    if (text.isEmpty()) text = QStringLiteral("ยังไม่ได้ตั้งเวลาดึงข้อมูลอัตโนมัติ");
    line_->setText(text);
    line_->setToolTip(text);
    line_->setStyleSheet(color_style(line.alarm        ? ERROR_COLOR
                                     : line.text.empty() ? HINT_COLOR
                                                         : OK_COLOR));
    line_->setProperty("alarm", line.alarm);
    open_folder_->setVisible(last_.has_value() && !last_->folder.empty());
    run_again_->setVisible(last_.has_value() || state_.on);
}

void AutoExportPanel::open_result_folder() {
    if (!last_ || last_->folder.empty()) return;
    const QString folder = qstr(last_->folder);
    if (!dialogs::open_folder(folder))
        dialogs::error(this, QStringLiteral("เปิดโฟลเดอร์ไม่ได้: %1").arg(folder));
}

void AutoExportPanel::run_again() {
    const std::vector<std::string> terminals =
        state_.task ? state_.task->plan.terminals : chosen_terminals();
    const std::vector<std::string> arguments = auto_export_arguments({2, 0, terminals});
    if (!system_.start_export || !system_.start_export(arguments)) {
        dialogs::error(this, QStringLiteral("เริ่มโปรแกรมดึงข้อมูลไม่ได้: %1")
                                 .arg(qstr(system_.program.exporter)));
        return;
    }
    line_->setText(QStringLiteral("กำลังดึงข้อมูลเหมือนการดึงอัตโนมัติ — ผลจะแสดงที่บรรทัดนี้เมื่อเสร็จ"));
    line_->setStyleSheet(color_style(HINT_COLOR));
    line_->setProperty("alarm", false);
}

AutoExportDialog* AutoExportPanel::open_settings() {
    auto* dialog = new AutoExportDialog(system_, chosen_terminals(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &AutoExportDialog::saved, this, &AutoExportPanel::refresh);
    dialog->show();
    return dialog;
}

}  // namespace marendo::gui
