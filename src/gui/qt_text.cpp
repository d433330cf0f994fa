/*
 * Decodes UTF-8 by explicit length, so a view needs no terminating null, and carries paths over as
 * UTF-16.
 */
#include "gui/qt_text.hpp"

namespace marendo::gui {

QString qstr(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

QString path_qstr(const std::filesystem::path& path) {
    return QString::fromStdU16String(path.u16string());
}

}  // namespace marendo::gui
