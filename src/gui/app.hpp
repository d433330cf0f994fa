#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "marendo/config.hpp"
#include "marendo/download.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTimer;
class QTreeWidget;

namespace marendo::gui {

class ScrollableFrame;

// The main window. Its operations are spread over one source file per tab:
// app.cpp (window, header, pump, save, close), main_tab.cpp (download),
// devices_tab.cpp (terminals) and format_tab.cpp (file format).
class App final : public QMainWindow {
    Q_OBJECT

public:
    explicit App(QWidget* parent = nullptr);
    ~App() override;

    // ---- window (app.cpp) ----
    bool _save_config();
    // True when the window may close. Asked by closeEvent.
    bool _on_close();
    void _build_header();
    void _apply_minimum_size();
    void _center_window(int width, int height);
    void _drain_messages();
    // A run's worker thread is alive.
    bool run_alive() const;

    AppConfig config_data;
    EventNames event_names;
    std::shared_ptr<RunChannel> channel = std::make_shared<RunChannel>();
    // Set while a worker thread runs; the thread is detached, this flag is its
    // handle. Shared so the worker can clear it after the window is gone.
    std::shared_ptr<std::atomic<bool>> worker_alive;
    QString status;
    QLabel* status_label = nullptr;
    QTabWidget* notebook = nullptr;
    QWidget* tab_main = nullptr;
    QWidget* tab_devices = nullptr;
    QWidget* tab_format = nullptr;
    QPixmap logo_image;

    // ---- download tab (main_tab.cpp) ----
    void _build_main_tab();
    void _set_range(int days_back, int days_forward);
    void _choose_folder();
    void _open_folder();
    void _log(const QString& message, const QString& tag = {});
    void _start_download();
    void _stop_download();
    void _handle_message(const WorkerMessage& message);
    void _on_finished(const std::vector<std::filesystem::path>& saved_files, int failed);
    void _set_status(const QString& text);

    QLineEdit* start_date = nullptr;
    QLineEdit* end_date = nullptr;
    QLineEdit* output_dir = nullptr;
    QListWidget* device_list = nullptr;
    QPushButton* button_run = nullptr;
    QPushButton* button_stop = nullptr;
    QProgressBar* progress = nullptr;
    QTextEdit* log_box = nullptr;
    QString run_folder;

    // ---- terminals tab (devices_tab.cpp) ----
    void _build_devices_tab();
    std::optional<int> _selected_index() const;
    void _refresh_devices();
    void _add_device();
    void _edit_device();
    void _delete_device();
    void _move_device(int offset);
    void _test_selected();

    QTreeWidget* device_tree = nullptr;

    // ---- file format tab (format_tab.cpp) ----
    void _build_format_tab();
    void _update_encoding_hint();
    void _apply_preset();
    void _show_placeholders();
    FormatSettings& _collect_format();
    void _refresh_preview();
    void _save_format();

    std::map<QString, QLineEdit*> format_text_vars;   // line_template, date_format, ...
    std::map<QString, QComboBox*> format_choice_vars; // encoding, line_ending
    std::map<QString, QCheckBox*> format_switch_vars; // buddhist_year, merge_devices, ...
    QPlainTextEdit* header_box = nullptr;
    QPlainTextEdit* footer_box = nullptr;
    QComboBox* preset_box = nullptr;
    QLabel* encoding_hint = nullptr;
    QPlainTextEdit* preview_box = nullptr;
    ScrollableFrame* format_scroller = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QTimer* drain_timer_ = nullptr;
};

// Constructs App and runs the event loop; returns the loop's exit code.
int run();

}  // namespace marendo::gui
