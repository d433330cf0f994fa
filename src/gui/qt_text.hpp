#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <QString>

// The window's one crossing between the core's text (UTF-8 in std::string, and
// std::filesystem paths) and Qt's strings.
namespace marendo::gui {

// UTF-8 text as a QString.
QString qstr(std::string_view utf8);

// A QString as UTF-8 text.
std::string utf8(const QString& text);

// A path as a QString, the same on every platform (no local code page).
QString path_qstr(const std::filesystem::path& path);

}  // namespace marendo::gui
