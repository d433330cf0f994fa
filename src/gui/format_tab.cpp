#include "gui/app.hpp"

namespace marendo::gui {

void App::_build_format_tab() {}
void App::_update_encoding_hint() {}
void App::_apply_preset() {}
void App::_show_placeholders() {}
FormatSettings& App::_collect_format() { return config_data.format; }
void App::_refresh_preview() {}
void App::_save_format() {}

}  // namespace marendo::gui
