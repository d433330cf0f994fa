/*
 * Starts the window program and turns an exception escaping gui::run into a startup failure report
 * and exit status 1.
 */
#include <exception>

#include "gui/app.hpp"

int main(int argc, char** argv) {
    marendo::gui::Application application(argc, argv);
    try {
        return marendo::gui::run();
    } catch (...) {
        marendo::gui::report_startup_failure(std::current_exception());
        return 1;
    }
}
