#pragma once

// Shared fixture of the window tests.
//
//   #include "gui/support/gui_fixture.hpp"
//   GuiFixture fx;                       // temp program folder + scripted boxes
//   fx.write_config(std::string(R"({"devices": []})"));
//   auto app = fx.make_app();            // App reading/writing inside fx.program_dir()
//   fx.dialogs().answer_next(true);      // the next yes/no question gets Yes
//   app->close();
//   QCOMPARE(fx.dialogs().last()->text, ...);
//
// App reads config.json, event_names.json and assets/ from the AppPaths given to
// its constructor; make_app() passes AppPaths::in_folder(program_dir()). The
// settings' default output folder still comes from the core (Export beside the
// test executable): write "output_dir" into the config, or type into the
// "output_dir" entry, before a test writes output files.
//
// While the fixture lives, every message box, question, folder chooser and
// "open folder" goes to dialogs() instead of the screen; unanswered questions get
// No, an unscripted folder chooser is cancelled.
//
// Use MARENDO_GUI_TEST_MAIN(TestClass) instead of QTEST_MAIN so the tests run
// under the program's own Application (failures escaping an event handler are
// written to standard error rather than ending the test).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/dialogs.hpp"
#include "marendo/base/json.hpp"
#include "support/test_paths.hpp"

namespace marendo::testing {

class GuiFixture final {
public:
    GuiFixture();
    GuiFixture(const GuiFixture&) = delete;
    GuiFixture& operator=(const GuiFixture&) = delete;

    const std::filesystem::path& program_dir() const { return dir_.path(); }
    gui::AppPaths paths() const { return gui::AppPaths::in_folder(program_dir()); }
    std::filesystem::path config_file() const { return paths().config; }
    std::filesystem::path assets_dir() const { return paths().assets; }
    // paths() with the settings file below a regular file ("blocked"), so
    // every attempt to save the settings fails.
    gui::AppPaths unwritable_config_paths() const;

    // config.json: written as given (text) or dumped with two-blank indentation.
    void write_config(const std::string& text) const;
    void write_config(const Json& settings) const;
    bool config_exists() const;
    std::string read_config_text() const;
    // The parsed config.json; fails the test (throws) when it is not JSON.
    Json read_config() const;

    void write_event_names(const Json& names) const;

    // A PNG of the given size in assets/ (a gradient so subsampling shows).
    void write_logo(const std::string& name, int width, int height) const;
    // The project's own assets/ folder copied into the program folder.
    void copy_project_assets() const;

    // A new main window on this program folder (constructed, not shown).
    std::unique_ptr<gui::App> make_app() const;
    // The same, shown and exposed.
    std::unique_ptr<gui::App> show_app() const;

    gui::dialogs::Script& dialogs() { return script_; }

private:
    TempDir dir_;
    gui::dialogs::Script script_;
};

// Runs `action` on the next application-modal window (QDialog::exec and the
// like) once it is showing; call it before the code that opens the window. Gives
// up silently after `timeout_ms`, so a window that never opens leaves the test
// to fail on its own checks rather than hang. Returns the watcher, which goes
// once it has acted or given up; deleting it stops the watch at once.
QPointer<QTimer> on_next_modal(std::function<void(QWidget*)> action, int timeout_ms = 5000);

// The widget (or other object) of type T named `name` below `root`. A test
// cannot go on without it, so a missing one ends the test program with a
// message naming it.
template <class T>
T* child(const QObject& root, const char* name) {
    T* found = root.findChild<T*>(QLatin1String(name));
    if (found == nullptr)
        qFatal("no %s named %s below %s", T::staticMetaObject.className(), name,
               qPrintable(root.objectName()));
    return found;
}

// The image of a logo file as the fixture writes it: pixel (x, y) has red = x % 256,
// green = y % 256, blue 200, opaque.
QImage gradient_image(int width, int height);

}  // namespace marendo::testing

#define MARENDO_GUI_TEST_MAIN(TestObject)                  \
    int main(int argc, char** argv) {                      \
        marendo::gui::Application application(argc, argv); \
        application.setAttribute(Qt::AA_Use96Dpi, true);   \
        TestObject test_object;                            \
        return QTest::qExec(&test_object, argc, argv);     \
    }
