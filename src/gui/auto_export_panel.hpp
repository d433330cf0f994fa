#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "gui/auto_export_system.hpp"
#include "marendo/base/config.hpp"
#include "marendo/core/last_run.hpp"

class QFileSystemWatcher;
class QLabel;
class QToolButton;

namespace marendo::gui {

class AutoExportDialog;

// On the download tab, on the title line of the run log's box: how the last
// unattended export went (red when
// it failed, or when the nightly task is on and none came for two days), with
// buttons to open its folder, to run the same again now and to set the
// nightly export up. The line is read when the window opens and again
// whenever the exporter rewrites its result file.
class AutoExportPanel final : public QWidget {
    Q_OBJECT

public:
    // `settings_path` gives the settings file whose logs folder holds the
    // result, asked for when the panel reads it (the window sets it after
    // building the page). `parent` is the box on whose title line it stands.
    AutoExportPanel(const AppConfig& config, std::function<std::filesystem::path()> settings_path,
                    QWidget* parent = nullptr);

    // Reads the task's state and the result file again, and shows the line.
    void refresh();
    // The terminals the nightly export reads: the window's choice.
    std::vector<std::string> chosen_terminals() const;
    // Opens the settings dialog (window-modal; a child of this panel).
    AutoExportDialog* open_settings();
    // The whole line, before it is cut to the room there is.
    QString line_text() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::filesystem::path result_file() const;
    // Reads the result file and shows the line, without asking the scheduler.
    void read_result();
    void watch();
    void open_result_folder();
    void run_again();
    void set_line(const QString& text);
    void show_elided();
    // Over the title line of the box.
    void place();

    const AppConfig& config_;
    std::function<std::filesystem::path()> settings_path_;
    AutoExportSystem system_;
    AutoExportState state_;
    std::optional<LastExport> last_;
    QString line_text_;
    QFileSystemWatcher* watcher_ = nullptr;
    QLabel* line_ = nullptr;
    QToolButton* open_folder_ = nullptr;
    QToolButton* run_again_ = nullptr;
    QToolButton* settings_ = nullptr;
};

}  // namespace marendo::gui
