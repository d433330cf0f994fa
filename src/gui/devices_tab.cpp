#include "gui/app.hpp"

namespace marendo::gui {

void App::_build_devices_tab() {}
std::optional<int> App::_selected_index() const { return std::nullopt; }
void App::_refresh_devices() {}
void App::_add_device() {}
void App::_edit_device() {}
void App::_delete_device() {}
void App::_move_device(int) {}
void App::_test_selected() {}

}  // namespace marendo::gui
