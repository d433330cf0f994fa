#include "gui/app.hpp"

namespace marendo::gui {

void App::_build_main_tab() {}
void App::_set_range(int, int) {}
void App::_choose_folder() {}
void App::_open_folder() {}
void App::_log(const QString&, const QString&) {}
void App::_start_download() {}
void App::_stop_download() {}
void App::_handle_message(const WorkerMessage&) {}
void App::_on_finished(const std::vector<std::filesystem::path>&, int) {}
void App::_set_status(const QString&) {}

}  // namespace marendo::gui
