// Renders each page of the main window, the terminal dialog and the
// placeholder list to PNG files, on sample settings in a temporary folder.
//
//   marendo-screenshots OUTPUT_DIR
//
// Meant for the offscreen platform (QT_QPA_PLATFORM=offscreen).

#include <cstdio>
#include <filesystem>
#include <vector>

#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "gui/app.hpp"
#include "gui/device_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/format_page.hpp"
#include "gui/placeholder_window.hpp"
#include "gui/scrollable_frame.hpp"
#include "marendo/config.hpp"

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
    };
    // Shown only; nothing is written there.
    settings.output_dir = "D:/Attendance/Export";
    settings.format.header = "รายงานการเข้างาน {device} {start}-{end}";
    settings.save(folder / "config.json");

    // Boxes are recorded instead of shown.
    marendo::gui::dialogs::Script quiet;

    marendo::gui::AppPaths paths = marendo::gui::AppPaths::in_folder(folder);
    paths.assets = std::filesystem::path(MARENDO_SOURCE_DIR) / "assets";
    marendo::gui::App app(paths);
    app.tab_format()->set_preview_clock(sample_now);
    app.resize(900, 700);
    app.show();
    app._refresh_preview();

    bool ok = true;
    const std::vector<QString> names{QStringLiteral("tab-download.png"),
                                     QStringLiteral("tab-terminals.png"),
                                     QStringLiteral("tab-format.png")};
    auto* notebook = app.findChild<QTabWidget*>(QStringLiteral("notebook"));
    if (notebook == nullptr) return 1;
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

    {
        marendo::gui::DeviceDialog dialog(&app, settings.devices.front());
        dialog.show();
        ok = save(&dialog, out, QStringLiteral("terminal-dialog.png")) && ok;
        dialog.reject();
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
    return ok ? 0 : 1;
}
