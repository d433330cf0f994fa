#pragma once

#include <exception>
#include <stdexcept>

#include <QApplication>
#include <QString>

// The program's application object and how it reports failures: those that
// stop the start, and those that escape an event handler later.
namespace marendo::gui {

// A failure during the window's construction, naming the step it arose in. The
// original failure is nested inside (std::nested_exception).
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure as the user reads it (Thai, no names from the program's code),
// followed by the steps it arose in, one a line.
QString describe_failure(std::exception_ptr failure);

// Shows a failure that stopped the start in an error box titled "Marendo", or
// writes it to standard error where no box can be shown.
void report_startup_failure(std::exception_ptr failure);

// The application object of the program: a failure that escapes an event
// handler or a timer callback is written to standard error and the event loop
// goes on.
class Application final : public QApplication {
    Q_OBJECT

public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace marendo::gui
