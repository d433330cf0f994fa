#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include "marendo/base/config.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/run_plan.hpp"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace marendo::gui {

class ColumnLayout;

// The download page: period, output folder and terminals, the run button and
// the run's progress and log.
//
// It reads the settings it is given and starts runs on the channel and worker
// flag it shares with the window; the window hands it every message the
// worker sends (handle_message) and shows the status texts it reports.
class DownloadPage final : public QWidget {
    Q_OBJECT

public:
    DownloadPage(const AppConfig& config, const EventNames& event_names,
                 std::shared_ptr<RunChannel> channel,
                 std::shared_ptr<std::atomic<bool>> worker_alive, QWidget* parent = nullptr);

    // Fills both dates with a quick range (days counted back from today; -1
    // for the current month, -2 for the whole month before it). While "only
    // new" is ticked only the month before sets anything: the end, so the run
    // takes what is new up to its last day.
    void _set_range(int days_back, int days_forward);
    // Lets the user pick the output folder.
    void _choose_folder();
    // Creates the output folder and shows it in the file manager.
    void _open_folder();
    // Appends one stamped line to the run log; tag "error" or "ok" colours it.
    void _log(const QString& message, const QString& tag = {});
    // Checks the fields and starts a run; a refused start warns and changes nothing.
    void _start_download();
    // Asks the run to stop.
    void _stop_download();
    // Reads again, over the same range and with the same format, only the
    // terminals the last run could not read (every terminal of a merged run).
    void _retry_failed();

    // Acts on one worker message; a kind it does not know is dropped.
    void handle_message(const WorkerMessage& message);
    // Fills the selection list from the settings' terminals, row i for
    // terminal i, and selects exactly the enabled ones.
    void show_devices();
    // The same after a change of the list: `origin` says where each terminal
    // stood before, and the clerk's choice follows the terminals (a new one is
    // chosen when enabled).
    void show_devices(const DeviceOrigin& origin);
    // The folder entry's text as typed, blanks included.
    QString output_dir_text() const;
    // A run's worker thread is alive.
    bool run_alive() const;
    // While blocked (a connection test runs), the run button is disabled and
    // starts nothing.
    void set_run_blocked(bool blocked);
    // The settings file whose bookkeeping since-last runs read and move on.
    void set_settings_path(std::filesystem::path path) { settings_path_ = std::move(path); }
    // Why event_names.json could not be used; each run says it in red.
    void set_event_names_problem(std::string problem) { event_names_problem_ = std::move(problem); }

Q_SIGNALS:
    void status_changed(const QString& text);
    // A run passed its checks and its folder exists: the window folds the
    // format editor into the settings and saves them, before the run copies them.
    void run_starting();
    // A since-last run wrote these terminals' files whole: the window moves
    // their bookkeeping in the settings and saves them.
    void marks_reached(const std::vector<marendo::ExportMark>& marks);
    // A run over a range of dates starts: the window keeps them ("YYYY-MM-DD")
    // in the settings for the next start.
    void range_used(const QString& start, const QString& end);
    // The clerk ticked or unticked "อ่าน": one value per row, in list order.
    // The window keeps them in the settings.
    void read_changed(const std::vector<bool>& read);

private:
    // The page's parts, top to bottom.
    void build_period(ColumnLayout& body);
    void build_folder(ColumnLayout& body);
    void build_terminals(ColumnLayout& body);
    void build_actions(ColumnLayout& body);
    void build_log(ColumnLayout& body);
    // The range of the last run, or the default days.
    void show_opening_range();
    // The folder entry's text without surrounding white space.
    QString folder_text() const;
    // "{done}/{total} รายการ ({percent}%)" on the progress bar while a run
    // reads; nothing idle.
    void show_progress_text(int done, int total);
    void clear_progress_text();
    // While "only new" is ticked, the start shows where the selected
    // terminals will be read from (the earliest of them); the end stays the
    // clerk's ("ถึงวันที่", today when ticked).
    void show_since_last_dates();
    // Ticking or unticking "only new": which fields and range buttons work.
    void show_since_last_choice(bool checked);
    // Fills the selection list, row i chosen when chosen[i]; disabled
    // terminals greyed.
    void fill_devices(const std::vector<bool>& chosen);
    // The ticks of the list, row by row, and the ticked rows.
    std::vector<bool> read_choice() const;
    std::vector<std::int64_t> read_rows() const;
    void set_all_read(bool read);
    // "อ่าน 3 จาก 4 เครื่อง" in the box's caption.
    void show_read_count();
    // The Thai words of the date typed in `entry`, or what is wrong with it.
    void show_date_words(const QLineEdit* entry, QLabel* words);
    // A Buddhist-era year typed in `entry` is shown converted.
    void convert_typed_year(QLineEdit* entry);
    // Starts the worker on `inputs`, writing to `folder` as the user gave it.
    void begin_run(RunInputs inputs, const QString& folder);
    void show_line(const LogLine& line);
    void show_progress(const ProgressInfo& info);
    // Ends a run on this side: buttons, status, summary lines and the
    // finishing box, all from the run's outcome.
    void finish(const RunOutcome& outcome);

    const AppConfig& config_;
    const EventNames& event_names_;
    std::string event_names_problem_;
    std::shared_ptr<RunChannel> channel_;
    std::shared_ptr<std::atomic<bool>> worker_alive_;
    // The folder of the current or last run, for the finishing box.
    QString run_folder_;
    bool run_blocked_ = false;
    std::filesystem::path settings_path_;
    // The dates as typed, given back when "only new" is unticked.
    QString typed_start_, typed_end_;
    // What the last run was started with, for a retry of its failed terminals.
    std::optional<RunInputs> last_run_;
    std::vector<std::size_t> retry_rows_;  // positions in last_run_'s terminals
    QElapsedTimer run_clock_;
    ProgressEstimate estimate_;

    QLineEdit* start_date_ = nullptr;
    QLineEdit* end_date_ = nullptr;
    QLabel* start_words_ = nullptr;
    QLabel* end_words_ = nullptr;
    QLabel* end_caption_ = nullptr;
    QCheckBox* since_last_ = nullptr;
    std::vector<QPushButton*> range_buttons_;
    QPushButton* last_month_ = nullptr;
    QLineEdit* output_dir_ = nullptr;
    QListWidget* device_list_ = nullptr;
    QGroupBox* terminal_box_ = nullptr;
    // While the list is filled, its ticks are not the clerk's.
    bool filling_devices_ = false;
    QPushButton* button_run_ = nullptr;
    QPushButton* button_stop_ = nullptr;
    QPushButton* button_retry_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QTextEdit* log_box_ = nullptr;
};

}  // namespace marendo::gui
