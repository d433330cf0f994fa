#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <QMainWindow>
#include <QPixmap>
#include <QRect>
#include <QString>

#include "gui/application.hpp"
#include "marendo/base/config.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/layout.hpp"
#include "marendo/text_output/formatter.hpp"

class QLabel;
class QTabWidget;
class QTimer;

namespace marendo::gui {

class DownloadPage;
class FormatPage;
class TerminalsPage;

// Where the window reads and writes its files. The defaults lie beside the
// executable; tests point them into a temporary folder.
struct AppPaths {
    std::filesystem::path config;
    std::filesystem::path event_names;
    std::filesystem::path assets;

    // config.json, event_names.json and assets/ beside the executable.
    static AppPaths beside_executable();
    // The same names inside `program_dir`.
    static AppPaths in_folder(const std::filesystem::path& program_dir);
};

// The main window: header, notebook and status bar around the three pages,
// DownloadPage, TerminalsPage and FormatPage, which it builds and wires. It
// owns the settings, the event names and what a run shares with its worker.
class App final : public QMainWindow {
    Q_OBJECT

public:
    explicit App(QWidget* parent = nullptr);
    explicit App(AppPaths paths, QWidget* parent = nullptr);
    ~App() override;

    // The settings, loaded at construction; changed only on the UI thread.
    AppConfig config_data;
    // The event-name table, loaded at construction and only read afterwards.
    EventNames event_names;
    // The worker's messages and the stop flag. Shared, so that a worker still
    // running after the window has gone keeps them.
    const std::shared_ptr<RunChannel> channel = std::make_shared<RunChannel>();
    // Set while a worker thread runs; the thread is detached, this flag is its
    // handle, cleared by the thread as it ends. One run at a time, so one flag
    // serves every run.
    const std::shared_ptr<std::atomic<bool>> worker_alive =
        std::make_shared<std::atomic<bool>>(false);

    const AppPaths& paths() const { return paths_; }
    // The status bar's text.
    const QString& status() const { return status_; }
    // The header's logo and the window icon's image; null when there is none.
    const QPixmap& logo_image() const { return logo_image_; }
    const QPixmap& icon_image() const { return icon_image_; }
    // A run's worker thread is alive.
    bool run_alive() const;

    // Copies the folder entry into the settings and writes them; false (after
    // an error box) when the file could not be written.
    bool _save_config();
    // True when the window may close. Asked by closeEvent.
    bool _on_close();
    // Sets the minimum size from what the contents need at their smallest and
    // opens the window at their natural size, fitted to the screen.
    void _apply_minimum_size();
    // Centres a window of `width` x `height` on its screen and fits its whole
    // frame into the screen's available area, never below the minimum size.
    void _center_window(int width, int height);
    // F5 and Ctrl+Enter: starts a run as the run button does, on the download page.
    void _start_from_keys();
    // Esc: during a run, asks whether to stop it and stops it on yes.
    void _stop_from_keys();
    // Hands every queued worker message to the download page, oldest first.
    void _drain_messages();

    // Called with every message the drain takes, before the download page
    // acts on it. A test seam, unset in the program.
    void set_message_observer(std::function<void(const WorkerMessage&)> observer) {
        message_observer_ = std::move(observer);
    }

    // ---- the pages ----
    DownloadPage* tab_main() const { return tab_main_; }
    TerminalsPage* tab_devices() const { return tab_devices_; }
    FormatPage* tab_format() const { return tab_format_; }

    // Shows config_data.devices on the terminals page and in the download
    // page's selection list, where exactly the enabled terminals end up selected.
    void _refresh_devices();
    // The same after a change of the list (where each terminal stood before):
    // the download page's choice follows its terminals.
    void _refresh_devices(const DeviceOrigin& origin);

    // Folds the format page's fields into config_data.format; the record as
    // loaded while there is no format page.
    FormatSettings& _collect_format();
    // Renders the format page's preview; nothing while there is no format page.
    void _refresh_preview();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Reads the settings and the event names. A settings file that cannot be
    // read is copied aside and the user told so, before the window shows,
    // and the window starts with the defaults.
    void load_files();
    void build_window();
    void _build_header();
    // Puts `page` into the notebook under `label`, named `name`.
    void add_page(QWidget* page, const char* name, const QString& label);
    void _build_main_tab();
    void _build_devices_tab();
    void _build_format_tab();
    void arm_drain();
    void build_shortcuts();
    void set_status(const QString& text);
    // The frame the window system draws around the window, or the usual one
    // while it is not known.
    layout::Margins frame_margins() const;
    // The screen area windows may take (the screen less its task bars).
    QRect available_area() const;

    AppPaths paths_;
    std::string event_names_problem_;
    QString status_;
    QPixmap logo_image_;
    QPixmap icon_image_;
    std::function<void(const WorkerMessage&)> message_observer_;
    QTabWidget* notebook_ = nullptr;
    QLabel* status_label_ = nullptr;
    DownloadPage* tab_main_ = nullptr;
    TerminalsPage* tab_devices_ = nullptr;
    FormatPage* tab_format_ = nullptr;
    QTimer* drain_timer_ = nullptr;
    bool fitted_to_frame_ = false;
};

// Constructs App and runs the event loop; returns the loop's exit code. Needs
// an Application. When a download worker is still running after the window has
// gone, the process ends here at once with that exit code.
int run();

}  // namespace marendo::gui
