/*
 * Turns exceptions into text the user can read and picks where that text goes. describe_failure
 * builds it from a chain of nested exceptions. report_startup_failure shows it in an error box or
 * on standard error, and Application::notify writes it to standard error for whatever escapes an
 * event handler.
 */
#include "gui/application.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/qt_thai.hpp"
#include "marendo/base/config.hpp"
#include "marendo/base/files.hpp"

namespace marendo::gui {

// Walks the chain from the outermost exception inwards by rethrowing each one. A StartupError adds
// only its step, the other known types set the message, so the innermost recognised failure is the
// one named. A null pointer skips the loop and gives the unknown-error text.
QString describe_failure(std::exception_ptr failure) {
    QStringList where;
    QString message = QStringLiteral("ข้อผิดพลาดภายในโปรแกรมที่ไม่รู้จัก");
    std::exception_ptr current = std::move(failure);
    while (current) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const StartupError& step) {
            where << qstr(step.what());
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&step))
                next = nested->nested_ptr();
        } catch (const ConfigError& error) {
            // Already a Thai sentence naming the file and the member.
            message = qstr(error.what());
        } catch (const std::filesystem::filesystem_error& error) {
            message = qstr(describe_file_failure("ใช้ไฟล์ไม่ได้", error));
        } catch (const std::exception& error) {
            message = QStringLiteral("ข้อผิดพลาดภายในโปรแกรม: %1").arg(qstr(error.what()));
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error))
                next = nested->nested_ptr();
        } catch (...) {}
        current = next;
    }
    QString text = message;
    // Steps follow the message in the order they were met, outermost first.
    for (const QString& step : where) text += QStringLiteral("\nเกิดขึ้นขณะ: ") + step;
    return text;
}

void report_startup_failure(std::exception_ptr failure) {
    const QString description = describe_failure(std::move(failure));
    try {
        if (QCoreApplication::instance() != nullptr &&
            qobject_cast<QApplication*>(QCoreApplication::instance())) {
            dialogs::error(nullptr, description, qstr(APP_NAME));
            return;
        }
    } catch (...) {}
    // Reached without a QApplication, since a plain QCoreApplication cannot show widgets, and also
    // when showing the box throws.
    std::cerr << APP_NAME << ": " << utf8(description) << std::endl;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(qstr(APP_NAME));
    setApplicationVersion(qstr(APP_VERSION));
    // The application is the translator's parent and deletes it.
    installTranslator(new QtThaiTexts(this));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    // Exceptions must not pass through Qt's event loop, so they end here and the event counts as
    // not handled.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // The window stays usable; the failure is only reported.
        std::cerr << APP_NAME << ": " << utf8(describe_failure(std::current_exception()))
                  << std::endl;
        return false;
    }
}

}  // namespace marendo::gui
