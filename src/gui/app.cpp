#include "gui/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/branding.hpp"
#include "gui/dialogs.hpp"
#include "gui/download_page.hpp"
#include "gui/format_page.hpp"
#include "gui/qt_text.hpp"
#include "gui/terminals_page.hpp"
#include "gui/theme.hpp"
#include "marendo/base/config.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/connection_check.hpp"
#include "marendo/core/layout.hpp"
#include "marendo/core/settings_lock.hpp"
#include "marendo/core/since_last.hpp"

namespace marendo::gui {

namespace {

constexpr int DRAIN_INTERVAL_MS = 120;

// Runs one construction step; a failure leaves it wrapped in a StartupError
// that says which step it was.
template <class Step>
void startup_step(const QString& where, Step&& step) {
    try {
        step();
    } catch (...) {
        std::throw_with_nested(StartupError(utf8(where)));
    }
}

QWidget* padded(QWidget* inner, int left, int top, int right, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return box;
}

}  // namespace

AppPaths AppPaths::beside_executable() {
    return AppPaths{config_path(), event_names_path(), branding::asset_dir()};
}

AppPaths AppPaths::in_folder(const std::filesystem::path& program_dir) {
    return AppPaths{program_dir / "config.json", program_dir / "event_names.json",
                    program_dir / "assets"};
}

App::App(QWidget* parent) : App(AppPaths::beside_executable(), parent) {}

App::App(AppPaths paths, QWidget* parent) : QMainWindow(parent), paths_(std::move(paths)) {
    setWindowTitle(QStringLiteral("%1  v%2").arg(qstr(APP_NAME), qstr(APP_VERSION)));
    resize(layout::DEFAULT_WINDOW.width, layout::DEFAULT_WINDOW.height);

    startup_step(QStringLiteral("อ่านไฟล์ตั้งค่า %1").arg(path_qstr(paths_.config)),
                 [&] { load_files(); });

    channel->stop_flag.clear();
    status_ = QStringLiteral("พร้อมใช้งาน");

    startup_step(QStringLiteral("สร้างหน้าต่างหลัก"), [&] {
        QApplication::setFont(qfont(FONT));
        // This window existed before the new application font, which reaches it
        // only through the event loop; the pages built next inherit its font
        // and must be measured in the new one.
        setFont(QApplication::font());
        if (auto logo = branding::apply_window_icon(this, paths_.assets)) icon_image_ = *logo;
        build_window();
    });
    startup_step(QStringLiteral("สร้างหน้า ดึงข้อมูล"), [&] { _build_main_tab(); });
    startup_step(QStringLiteral("สร้างหน้า เครื่องสแกน"), [&] { _build_devices_tab(); });
    startup_step(QStringLiteral("สร้างหน้า รูปแบบไฟล์"), [&] { _build_format_tab(); });
    startup_step(QStringLiteral("แสดงรายการเครื่อง"), [&] { _refresh_devices(); });
    startup_step(QStringLiteral("แสดงตัวอย่างไฟล์"), [&] { _refresh_preview(); });
    startup_step(QStringLiteral("กำหนดขนาดหน้าต่าง"), [&] { _apply_minimum_size(); });

    build_shortcuts();
    install_focus_ring();

    drain_timer_ = new QTimer(this);
    drain_timer_->setObjectName(QStringLiteral("drain_timer"));
    drain_timer_->setSingleShot(true);
    drain_timer_->setInterval(DRAIN_INTERVAL_MS);
    connect(drain_timer_, &QTimer::timeout, this, &App::_drain_messages);
    arm_drain();
}

void App::load_files() {
    try {
        config_data = AppConfig::load(paths_.config);
    } catch (const SettingsFileError& damaged) {
        // Said before anything replaces the file, with where its copy is.
        QString text = qstr(damaged.what());
        try {
            if (const auto copy = keep_damaged_settings(paths_.config)) {
                text += QStringLiteral("\n\nเก็บสำเนาของไฟล์เดิมไว้ที่ %1").arg(path_qstr(*copy));
                config_data = AppConfig::defaults();
                config_data.told_damage = file_stamp(paths_.config);
            } else {
                config_data = AppConfig::defaults();
            }
            text += QStringLiteral(
                "\n\nโปรแกรมจะเริ่มด้วยค่าเริ่มต้น (ยังไม่มีเครื่องสแกน) "
                "และบันทึกไฟล์ตั้งค่าใหม่แทนไฟล์เดิม");
        } catch (const std::exception& failure) {
            // Without a copy the file is not replaced: every save fails with
            // a box until the user moves it away.
            config_data = AppConfig::defaults();
            text += QStringLiteral("\n\n%1\nไฟล์เดิมจะไม่ถูกเขียนทับ โปรแกรมจะเริ่มด้วยค่าเริ่มต้น")
                        .arg(qstr(describe_file_failure("เก็บสำเนาของไฟล์เดิมไม่ได้", failure)));
        }
        dialogs::warning(nullptr, text, qstr(APP_NAME));
    }
    EventNamesFile names = read_event_names(paths_.event_names);
    event_names = std::move(names.names);
    event_names_problem_ = std::move(names.problem);
}

App::~App() {
    // The pages refer to the settings and the event names: they go while
    // those are still there.
    delete takeCentralWidget();
}

void App::build_window() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setCentralWidget(central);

    _build_header();

    notebook_ = new QTabWidget;
    notebook_->setObjectName(QStringLiteral("notebook"));
    column->addWidget(padded(notebook_, 10, 6, 10, 4), 1);

    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(8, 3, 8, 3);
    status_label_ = new QLabel(status_);
    status_label_->setObjectName(QStringLiteral("status_label"));
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bar_row->addWidget(status_label_, 1);
    auto* bar_company = new QLabel(QString::fromUtf8(branding::COMPANY_TH));
    bar_company->setObjectName(QStringLiteral("status_company_label"));
    bar_company->setFont(qfont(FONT_SMALL));
    bar_company->setStyleSheet(color_style(branding::WATERMARK_COLOR));
    bar_row->addWidget(bar_company, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(bar);
}

void App::add_page(QWidget* page, const char* name, const QString& label) {
    page->setObjectName(QLatin1String(name));
    page->setContentsMargins(12, 12, 12, 12);
    // The first page added is the one shown at start.
    notebook_->addTab(page, label);
}

void App::_build_main_tab() {
    tab_main_ = new DownloadPage(config_data, event_names, channel, worker_alive);
    tab_main_->set_settings_path(paths_.config);
    if (!event_names_problem_.empty()) {
        tab_main_->set_event_names_problem(event_names_problem_);
        // Said at once, too, before the first run.
        channel->messages.put(LogLine{"⚠ " + event_names_problem_, Tone::error});
    }
    connect(tab_main_, &DownloadPage::status_changed, this, &App::set_status);
    connect(tab_main_, &DownloadPage::range_used, this,
            [this](const QString& start, const QString& end) {
                config_data.last_start = utf8(start);
                config_data.last_end = utf8(end);
            });
    connect(tab_main_, &DownloadPage::run_starting, this, [this] {
        _collect_format();
        _save_config();
    });
    connect(tab_main_, &DownloadPage::marks_reached, this,
            [this](const std::vector<ExportMark>& marks) {
                if (apply_marks(config_data.devices, marks) > 0) _save_config();
            });
    connect(tab_main_, &DownloadPage::read_changed, this, [this](const std::vector<bool>& read) {
        for (std::size_t i = 0; i < read.size() && i < config_data.devices.size(); ++i)
            config_data.devices[i].read = read[i];
        _save_config();
    });
    add_page(tab_main_, "tab_main", QStringLiteral("  ดึงข้อมูล (&1)  "));
}

void App::set_status(const QString& text) {
    status_ = text;
    if (status_label_ != nullptr) status_label_->setText(text);
}

void App::_build_devices_tab() {
    tab_devices_ = new TerminalsPage(config_data);
    // Every change of the list is saved at once and shown again everywhere.
    connect(tab_devices_, &TerminalsPage::devices_changed, this,
            [this](const DeviceOrigin& origin) {
                _save_config();
                _refresh_devices(origin);
            });
    // No run starts while a connection test runs.
    connect(tab_devices_, &TerminalsPage::testing_changed, this, [this](bool testing) {
        if (tab_main_ != nullptr) tab_main_->set_run_blocked(testing);
    });
    add_page(tab_devices_, "tab_devices", QStringLiteral("  เครื่องสแกน (&2)  "));
}

void App::_refresh_devices() {
    if (tab_devices_ != nullptr) tab_devices_->show_devices();
    if (tab_main_ != nullptr) tab_main_->show_devices();
}

void App::_refresh_devices(const DeviceOrigin& origin) {
    if (tab_devices_ != nullptr) tab_devices_->show_devices();
    if (tab_main_ != nullptr) tab_main_->show_devices(origin);
}

void App::_build_format_tab() {
    tab_format_ =
        new FormatPage(config_data.format, event_names, [this] { return _save_config(); });
    add_page(tab_format_, "tab_format", QStringLiteral("  รูปแบบไฟล์ (&3)  "));
}

FormatSettings& App::_collect_format() {
    if (tab_format_ == nullptr) return config_data.format;
    return tab_format_->_collect_format();
}

void App::_refresh_preview() {
    if (tab_format_ != nullptr) tab_format_->_refresh_preview();
}

void App::_build_header() {
    auto* column = qobject_cast<QVBoxLayout*>(centralWidget()->layout());

    auto* band = new QWidget;
    band->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(12, 10, 12, 0);
    row->setSpacing(0);

    if (auto logo = branding::load_logo(52, paths_.assets)) {
        logo_image_ = *logo;
        auto* logo_label = new QLabel;
        logo_label->setObjectName(QStringLiteral("logo_label"));
        logo_label->setPixmap(logo_image_);
        row->addWidget(logo_label, 0, Qt::AlignVCenter);
        row->addSpacing(12);
    }

    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    auto* title = new QLabel(qstr(APP_NAME));
    title->setObjectName(QStringLiteral("title_label"));
    title->setFont(qfont(FONT_TITLE));
    title->setStyleSheet(color_style(branding::BRAND_COLOR));
    auto* company = new QLabel(QString::fromUtf8(branding::COMPANY_TH));
    company->setObjectName(QStringLiteral("company_label"));
    company->setFont(qfont(FONT_SMALL));
    company->setStyleSheet(color_style(branding::WATERMARK_COLOR));
    titles->addWidget(title, 0, Qt::AlignLeft);
    titles->addWidget(company, 0, Qt::AlignLeft);
    row->addLayout(titles);
    row->addStretch(1);

    auto* version = new QLabel(QStringLiteral("เวอร์ชัน %1").arg(qstr(APP_VERSION)));
    version->setObjectName(QStringLiteral("version_label"));
    version->setFont(qfont(FONT_SMALL));
    version->setStyleSheet(color_style(branding::WATERMARK_COLOR));
    row->addWidget(version, 0, Qt::AlignRight | Qt::AlignBottom);
    column->addWidget(band);

    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("header_separator"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(padded(line, 12, 8, 12, 0));
}

layout::Margins App::frame_margins() const {
    // Known once the window system has framed the window; until then the
    // frame of the desktops the program is made for.
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    if (!isVisible() || frame == inner) return layout::USUAL_FRAME;
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

QRect App::available_area() const {
    QScreen* screen_now = screen();
    if (screen_now == nullptr) screen_now = QGuiApplication::primaryScreen();
    return screen_now != nullptr ? screen_now->availableGeometry() : QRect();
}

void App::_apply_minimum_size() {
    // Children added after the window was first polished are polished only when
    // shown; polish them now, as that can change their size (a group box makes
    // room for its caption then).
    ensurePolished();
    for (QWidget* child : findChildren<QWidget*>()) child->ensurePolished();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* own = layout()) own->activate();
    // The minimum is what the contents need with the lists and the log at
    // their smallest; the natural size is what the window opens at where the
    // screen has room.
    const QSize natural = sizeHint();
    const QSize smallest = minimumSizeHint();
    const QRect area = available_area();
    layout::Size room{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    if (area.isValid())
        room =
            layout::room_inside({area.x(), area.y(), area.width(), area.height()}, frame_margins());
    const layout::Size minimum = layout::minimum_size({smallest.width(), smallest.height()}, room);
    setMinimumSize(minimum.width, minimum.height);
    const layout::Size opening = layout::opening_size(
        {std::max(natural.width(), minimum.width), std::max(natural.height(), minimum.height)});
    _center_window(opening.width, opening.height);
}

void App::_center_window(int width, int height) {
    QScreen* screen_now = screen();
    if (screen_now == nullptr) screen_now = QGuiApplication::primaryScreen();
    if (screen_now == nullptr) {
        resize(width, height);
        return;
    }
    const QRect whole = screen_now->geometry();
    const QRect area = screen_now->availableGeometry();
    const layout::Rect placed =
        layout::place_window({width, height}, {minimumWidth(), minimumHeight()},
                             {whole.x(), whole.y(), whole.width(), whole.height()},
                             {area.x(), area.y(), area.width(), area.height()}, frame_margins());
    resize(placed.width, placed.height);
    // The corner of the frame, as the window system places windows.
    move(placed.x, placed.y);
}

void App::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (fitted_to_frame_) return;
    fitted_to_frame_ = true;
    // The real frame is known only now; a window placed with the usual frame
    // in mind may stick out of the screen where the frame is larger.
    QTimer::singleShot(0, this, [this] {
        const QRect area = available_area();
        if (area.isValid() && !area.contains(frameGeometry())) _center_window(width(), height());
    });
}

// ---- keys ----

void App::build_shortcuts() {
    // F5 and Ctrl+Enter start a run from anywhere in the window; Esc asks
    // to stop one. Each works like the button, so a refused start warns the
    // same way and a disabled button ignores the key.
    const QKeySequence starts[] = {QKeySequence(Qt::Key_F5),
                                   QKeySequence(Qt::CTRL | Qt::Key_Return),
                                   QKeySequence(Qt::CTRL | Qt::Key_Enter)};
    for (const QKeySequence& keys : starts) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, &App::_start_from_keys);
    }
    auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(stop, &QShortcut::activated, this, &App::_stop_from_keys);
}

void App::_start_from_keys() {
    if (tab_main_ == nullptr) return;
    auto* run = tab_main_->findChild<QPushButton*>(QStringLiteral("button_run"));
    if (run == nullptr || !run->isEnabled()) return;
    // The run's log and progress are on the download page.
    notebook_->setCurrentWidget(tab_main_);
    run->click();
}

void App::_stop_from_keys() {
    if (tab_main_ == nullptr || !run_alive()) return;
    auto* stop = tab_main_->findChild<QPushButton*>(QStringLiteral("button_stop"));
    if (stop == nullptr || !stop->isEnabled()) return;
    // Esc is pressed by mistake too easily to end a long run unasked.
    if (!dialogs::ask_yes_no(this, QStringLiteral("ต้องการหยุดการดึงข้อมูลหรือไม่?"), qstr(APP_NAME)))
        return;
    if (stop->isEnabled()) stop->click();
}

// ---- message pump ----

void App::arm_drain() {
    if (drain_timer_ != nullptr) drain_timer_->start();
}

void App::_drain_messages() {
    // Re-armed however the drain ends, so one failing message cannot stop the pump.
    struct Rearm {
        App* app;
        ~Rearm() { app->arm_drain(); }
    } rearm{this};
    while (std::optional<WorkerMessage> message = channel->messages.try_take()) {
        if (message_observer_) message_observer_(*message);
        if (tab_main_ != nullptr) tab_main_->handle_message(*message);
    }
}

bool App::run_alive() const {
    return worker_alive->load();
}

// ---- settings and closing ----

bool App::_save_config() {
    // The folder entry's text exactly as typed, blanks included.
    if (tab_main_ != nullptr) config_data.output_dir = utf8(tab_main_->output_dir_text());
    try {
        // Under the lock the export program takes too; bookkeeping it moved
        // meanwhile is kept.
        if (const auto copy = save_settings(config_data, paths_.config))
            dialogs::warning(this,
                             QStringLiteral("ไฟล์ตั้งค่า %1 ถูกแก้ไขจนอ่านไม่ได้ระหว่างที่โปรแกรมเปิดอยู่\n"
                                            "เก็บสำเนาของไฟล์นั้นไว้ที่ %2 แล้วบันทึกค่าปัจจุบันแทน")
                                 .arg(path_qstr(paths_.config), path_qstr(*copy)),
                             qstr(APP_NAME));
        return true;
    } catch (const SettingsLockError& failure) {
        dialogs::error(this, QStringLiteral("บันทึกไฟล์ตั้งค่าไม่สำเร็จ: %1").arg(qstr(failure.what())),
                       qstr(APP_NAME));
        return false;
    } catch (const std::system_error& failure) {
        dialogs::error(this, qstr(describe_file_failure("บันทึกไฟล์ตั้งค่าไม่สำเร็จ", failure)),
                       qstr(APP_NAME));
        return false;
    }
}

bool App::_on_close() {
    if (run_alive()) {
        if (!dialogs::ask_yes_no(this, QStringLiteral("กำลังดึงข้อมูลอยู่ ต้องการปิดโปรแกรมหรือไม่?"),
                                 qstr(APP_NAME)))
            return false;
        channel->stop_flag.set();
    }
    _collect_format();
    _save_config();
    return true;
}

void App::closeEvent(QCloseEvent* event) {
    if (_on_close()) {
        if (drain_timer_ != nullptr) drain_timer_->stop();
        event->accept();
    } else {
        event->ignore();
    }
}

// ---- entry ----

int run() {
    std::shared_ptr<std::atomic<bool>> worker;
    int code = 0;
    {
        App window;
        window.show();
        code = QApplication::exec();
        worker = window.worker_alive;
    }
    if ((worker && worker->load()) || running_connection_checks() > 0) {
        // A download or a connection test is still running: end now rather
        // than tear down libraries under it. The settings were saved by the
        // close.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace marendo::gui
