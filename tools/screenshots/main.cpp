// Renders each page of the main window, the terminal dialog and the
// placeholder list to PNG files, on sample settings in a temporary folder,
// and the download page as a first start shows it, without terminals.
//
//   marendo-screenshots OUTPUT_DIR
//
// Meant for the offscreen platform (QT_QPA_PLATFORM=offscreen); the window
// opens at the size it takes on the screen the platform gives, and the
// images have the screen's pixels (QT_SCALE_FACTOR=1.5 for 150 %).

#include <cstdio>
#include <filesystem>
#include <vector>

#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "gui/app.hpp"
#include "gui/auto_export_dialog.hpp"
#include "gui/auto_export_panel.hpp"
#include "gui/auto_export_system.hpp"
#include "gui/device_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/download_page.hpp"
#include "gui/format_page.hpp"
#include "gui/placeholder_window.hpp"
#include "gui/scrollable_frame.hpp"
#include "marendo/base/config.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/last_run.hpp"
#include "marendo/core/schedule.hpp"

namespace {

using marendo::Device;

Device sample_device(const char* name, const char* host, int port, bool https, bool enabled) {
    Device device;
    device.name = name;
    device.host = host;
    device.port = port;
    device.username = "admin";
    device.password = "sample-password";
    device.use_https = https;
    device.enabled = enabled;
    return device;
}

// A fixed "today" so the preview reads the same on every run.
marendo::DateTime sample_now() {
    marendo::DateTime moment;
    moment.year = 2024;
    moment.month = 5;
    moment.day = 1;
    moment.hour = 9;
    return moment;
}

// Lets layouts and pending paints finish.
void settle() {
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
}

void set_text(QWidget& window, const char* entry, const QString& text) {
    if (auto* found = window.findChild<QLineEdit*>(QString::fromLatin1(entry)))
        found->setText(text);
}

// The download page in the middle of a run, as the worker reports it: the
// first terminal read and written, the second one being read. The log shows
// Thai in the fixed-width font and the progress bar its figure.
void show_a_run(marendo::gui::App& app) {
    using marendo::LogLine;
    using marendo::ProgressInfo;
    using marendo::WorkerMessage;
    set_text(app, "start_date", QStringLiteral("2024-05-01"));
    set_text(app, "end_date", QStringLiteral("2024-05-01"));
    using marendo::StatusText;
    using marendo::Tone;
    const std::vector<WorkerMessage> messages{
        StatusText{"(1/2) กำลังอ่าน ประตูหน้า — 192.168.1.64"},
        LogLine{"เชื่อมต่อ ประตูหน้า (192.168.1.64:80) …"},
        ProgressInfo{140, 140},
        LogLine{"  ได้ 140 รายการจาก ประตูหน้า"},
        LogLine{"  ✓ บันทึก ประตูหน้า_20240501_20240501.txt (เขียน 140 รายการ)", Tone::ok},
        StatusText{"(2/2) กำลังอ่าน ประตูโรงงาน — 192.168.1.65"},
        LogLine{"เชื่อมต่อ ประตูโรงงาน (192.168.1.65:443) …"},
        ProgressInfo{60, 212},
    };
    for (const WorkerMessage& message : messages) app.tab_main()->handle_message(message);
    // As while a run goes: only Stop can be pressed.
    if (auto* run = app.findChild<QPushButton*>(QStringLiteral("button_run")))
        run->setEnabled(false);
    if (auto* stop = app.findChild<QPushButton*>(QStringLiteral("button_stop")))
        stop->setEnabled(true);
}

// Task Scheduler as schtasks shows it on an office PC, with the nightly
// export registered at 02:00: the definition read back, the next run time in
// the PC's own words.
class SampleSchtasks final : public marendo::CommandRunner {
public:
    marendo::CommandResult run(const std::vector<std::string>& arguments) override {
        const marendo::AutoExportPlan plan{2, 0, {"ประตูหน้า", "ประตูโรงงาน"}};
        if (arguments.size() > 4 && arguments[4] == "/XML")
            return {true, 0,
                    marendo::task_scheduler_xml(plan, PROGRAM, "OFFICE\\somchai", sample_now(),
                                                sample_now())};
        return {
            true, 0,
            "\"PC01\",\"\\Marendo export (somchai)\",\"2/5/2567 2:00:00\",\"พร้อม\",\"\",\"1/5/2567 "
            "2:00:03\",\"0\"\r\n"};
    }
    static inline const marendo::AutoExportProgram PROGRAM{
        "C:\\Users\\somchai\\AppData\\Local\\Programs\\Marendo\\marendo-export.exe",
        "C:\\Users\\somchai\\AppData\\Local\\Programs\\Marendo"};
};

bool save(QWidget* widget, const QDir& folder, const QString& name) {
    settle();
    const QString path = folder.filePath(name);
    if (!widget->grab().save(path, "PNG")) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    marendo::gui::Application application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.absolutePath())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }

    QTemporaryDir program_dir;
    if (!program_dir.isValid()) return 1;
    const std::filesystem::path folder = program_dir.path().toStdString();

    marendo::AppConfig settings;
    settings.devices = {
        sample_device("ประตูหน้า", "192.168.1.64", 80, false, true),
        sample_device("ประตูโรงงาน", "192.168.1.65", 443, true, true),
        sample_device("ห้องเก็บของ", "192.168.1.70", 80, false, false),
        sample_device("โรงอาหาร", "192.168.1.71", 80, false, true),
    };
    // Ticked "อ่าน" unless switched off, and the canteen left out this month.
    settings.devices[2].read = false;
    settings.devices[3].read = false;
    // Shown only; nothing is written there.
    settings.output_dir = "D:/Attendance/Export";
    settings.format.header = "รายงานการเข้างาน {device} {start}-{end}";
    settings.save(folder / "config.json");

    // Boxes are recorded instead of shown.
    marendo::gui::dialogs::Script quiet;

    // Last night's export, one terminal of which could not be reached, and
    // the nightly task as Windows would report it.
    marendo::LastExport night;
    night.when = sample_now();
    night.when.hour = 2;
    night.when.minute = 0;
    night.exit_status = 1;
    night.terminals = {{"ประตูหน้า", true, ""}, {"ประตูโรงงาน", false, "เครื่องไม่ตอบ (หมดเวลา)"}};
    night.records = 412;
    night.folder = "D:/Attendance/Export";
    marendo::write_last_export(marendo::last_export_path(folder / "config.json"), night);
    auto schtasks = std::make_shared<SampleSchtasks>();
    marendo::gui::set_auto_export_system([schtasks] {
        marendo::gui::AutoExportSystem system;
        system.runner = schtasks;
        system.program = SampleSchtasks::PROGRAM;
        system.scheduler = marendo::windows_task_scheduler(*schtasks, SampleSchtasks::PROGRAM,
                                                           "OFFICE\\somchai", ".");
        system.scheduler_name = "Task Scheduler ของ Windows";
        system.now = sample_now;
        return system;
    });

    marendo::gui::AppPaths paths = marendo::gui::AppPaths::in_folder(folder);
    paths.assets = std::filesystem::path(MARENDO_SOURCE_DIR) / "assets";
    marendo::gui::App app(paths);
    app.tab_format()->set_preview_clock(sample_now);
    app.show();
    app._refresh_preview();

    bool ok = true;
    const std::vector<QString> names{QStringLiteral("tab-download.png"),
                                     QStringLiteral("tab-terminals.png"),
                                     QStringLiteral("tab-format.png")};
    auto* notebook = app.findChild<QTabWidget*>(QStringLiteral("notebook"));
    if (notebook == nullptr) return 1;
    show_a_run(app);
    for (int i = 0; i < notebook->count() && i < static_cast<int>(names.size()); ++i) {
        notebook->setCurrentIndex(i);
        ok = save(&app, out, names[static_cast<std::size_t>(i)]) && ok;
    }
    // The lower half of the format page, with the preview.
    auto* scroller =
        app.findChild<marendo::gui::ScrollableFrame*>(QStringLiteral("format_scroller"));
    if (scroller == nullptr) return 1;
    QScrollBar* page = scroller->verticalScrollBar();
    page->setValue(page->maximum());
    ok = save(&app, out, QStringLiteral("tab-format-preview.png")) && ok;
    // A template with a fault: the field marked, the message under it.
    page->setValue(0);
    if (auto* line = app.findChild<QLineEdit*>(QStringLiteral("line_template"))) {
        const QString kept = line->text();
        line->setText(QStringLiteral("{id}{tab}{emp_code}{tab}{date} {time}"));
        ok = save(&app, out, QStringLiteral("tab-format-error.png")) && ok;
        // The guard rails: a date code slipped to the minute, a name cut to
        // its column and an id longer than its column, marked in the preview.
        auto* date = app.findChild<QLineEdit*>(QStringLiteral("date_format"));
        if (date != nullptr) {
            const QString kept_date = date->text();
            date->setText(QStringLiteral("%d/%M/%Y"));
            line->setText(QStringLiteral("{id:<13}{name:<12.12}{date} {time}"));
            ok = save(&app, out, QStringLiteral("tab-format-guard.png")) && ok;
            date->setText(kept_date);
        } else {
            ok = false;
        }
        line->setText(kept);
    }

    notebook->setCurrentIndex(0);
    if (auto* panel = app.findChild<marendo::gui::AutoExportPanel*>()) {
        QWidget* dialog = panel->open_settings();
        ok = save(dialog, out, QStringLiteral("auto-export.png")) && ok;
        dialog->close();
    } else {
        ok = false;
    }

    {
        marendo::gui::DeviceDialog dialog(&app, settings.devices.front());
        dialog.show();
        ok = save(&dialog, out, QStringLiteral("terminal-dialog.png")) && ok;
        dialog.reject();
    }
    {
        // A terminal's own certificate, as the test shows it before it is
        // trusted (the simulated terminal's test certificate).
        marendo::gui::DeviceDialog dialog(&app, settings.devices[1]);
        marendo::ConnectionCheck check;
        check.error = "ใบรับรอง HTTPS ของเครื่องไม่ผ่านการตรวจสอบ";
        marendo::PeerCertificate certificate;
        certificate.fingerprint =
            "76:D6:F9:12:E0:82:0E:84:81:ED:C1:04:0B:E4:11:D9:E8:9B:BF:4E:D1:E2:0E:67:55:F0:28:0F:"
            "FB:"
            "62:42:54";
        certificate.key_pin = "sha256//Y/OSgAiujJEOnRYO4dc+aD6olulLHIcoUvAMamyyoMg=";
        certificate.subject = "CN=192.168.1.65, O=Door Terminal";
        certificate.not_before = "2026-01-15 03:40:52";
        certificate.not_after = "2036-01-13 03:40:52";
        check.certificate = certificate;
        dialog.show_certificate(check);
        dialog.show();
        ok = save(&dialog, out, QStringLiteral("terminal-certificate.png")) && ok;
        dialog.reject();
    }
    // Only what is new, up to the end of last month.
    if (auto* since = app.findChild<QCheckBox*>(QStringLiteral("since_last"))) {
        notebook->setCurrentIndex(0);
        since->setChecked(true);
        if (auto* last_month = app.findChild<QPushButton*>(QStringLiteral("range_last_month")))
            last_month->click();
        ok = save(&app, out, QStringLiteral("tab-download-since-last.png")) && ok;
        since->setChecked(false);
    } else {
        ok = false;
    }

    if (auto* open = app.findChild<QPushButton*>(QStringLiteral("button_placeholders")))
        open->click();
    if (auto* list = app.findChild<marendo::gui::PlaceholderWindow*>()) {
        ok = save(list, out, QStringLiteral("placeholders.png")) && ok;
        list->close();
    } else {
        ok = false;
    }

    app.hide();

    // A first start: no settings file yet, so no terminal.
    QTemporaryDir empty_dir;
    if (!empty_dir.isValid()) return 1;
    marendo::gui::AppPaths first_paths =
        marendo::gui::AppPaths::in_folder(empty_dir.path().toStdString());
    first_paths.assets = paths.assets;
    {
        marendo::gui::App first(first_paths);
        // Fixed texts where the program would show today and its own folder,
        // as a first start in C:\Marendo reads.
        set_text(first, "start_date", QStringLiteral("2024-04-30"));
        set_text(first, "end_date", QStringLiteral("2024-05-01"));
        set_text(first, "output_dir", QStringLiteral("C:\\Marendo\\Export"));
        first.show();
        ok = save(&first, out, QStringLiteral("first-start.png")) && ok;
        first.hide();
    }
    return ok ? 0 : 1;
}
