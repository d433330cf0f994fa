/*
 * Puts settings, event names and pictures into the fixture's program folder and opens main windows
 * on it. The window reads these files while it is constructed, so a test writes them before
 * make_app() or show_app(). on_next_modal() needs no fixture: it watches for a modal window from a
 * timer.
 */
#include "gui/support/gui_fixture.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace marendo::testing {

namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a failed state, so this one check reports it too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

GuiFixture::GuiFixture() = default;

void GuiFixture::write_config(const std::string& text) const {
    write_file(config_file(), text);
}

void GuiFixture::write_config(const Json& settings) const {
    write_file(config_file(), settings.dump(2));
}

bool GuiFixture::config_exists() const {
    return std::filesystem::exists(config_file());
}

std::string GuiFixture::read_config_text() const {
    std::ifstream in(config_file(), std::ios::binary);
    if (!in) throw std::runtime_error("no settings file at " + config_file().string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json GuiFixture::read_config() const {
    return Json::parse(read_config_text());
}

gui::AppPaths GuiFixture::unwritable_config_paths() const {
    // A path below a regular file cannot be created even by root, whom folder permissions would
    // not stop.
    const std::filesystem::path blocker = program_dir() / "blocked";
    write_file(blocker, "file");
    gui::AppPaths blocked = paths();
    blocked.config = blocker / "config.json";
    return blocked;
}

void GuiFixture::write_event_names(const Json& names) const {
    write_file(paths().event_names, names.dump(2));
}

QImage gradient_image(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    // Colours repeat every 256 pixels: pixel (3, 260) has red 3 and green 4.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgba(x % 256, y % 256, 200, 255));
    return image;
}

void GuiFixture::write_logo(const std::string& name, int width, int height) const {
    std::filesystem::create_directories(assets_dir());
    const auto path = assets_dir() / name;
    if (!gradient_image(width, height).save(QString::fromStdString(path.string()), "PNG"))
        throw std::runtime_error("cannot write " + path.string());
}

void GuiFixture::copy_project_assets() const {
    // Without overwrite_existing the copy throws when write_logo() has already put a file of that
    // name there.
    std::filesystem::copy(source_dir() / "assets", assets_dir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

std::unique_ptr<gui::App> GuiFixture::make_app() const {
    return std::make_unique<gui::App>(paths());
}

std::unique_ptr<gui::App> GuiFixture::show_app() const {
    auto app = make_app();
    app->show();
    if (!QTest::qWaitForWindowExposed(app.get()))
        throw std::runtime_error("the main window was never exposed");
    return app;
}

// Polling works while the caller is blocked in QDialog::exec, because the dialog's own event loop
// still delivers timeouts.
QPointer<QTimer> on_next_modal(std::function<void(QWidget*)> action, int timeout_ms) {
    auto* poll = new QTimer;
    QElapsedTimer clock;
    clock.start();
    poll->setInterval(10);
    // With the timer as context object, deleting it also drops the connection.
    QObject::connect(poll, &QTimer::timeout, poll,
                     [poll, clock, timeout_ms, action = std::move(action)] {
                         QWidget* modal = QApplication::activeModalWidget();
                         if (modal == nullptr && clock.elapsed() < timeout_ms) return;
                         // Stopped before the action, which may run an event loop of its own.
                         // deleteLater() keeps the timer, and so this running lambda and its
                         // captures, alive until the action returns.
                         poll->stop();
                         poll->deleteLater();
                         if (modal != nullptr) action(modal);
                     });
    poll->start();
    return poll;
}

}  // namespace marendo::testing
