/*
 * Finds the logo and icon files and applies them to a window, the application and the taskbar.
 * Each lookup yields nothing for a missing file instead of failing, so the program runs with
 * whichever images are present. apply_window_icon drives the rest: it collects the sizes of the
 * icon file, adds the logo as one more pixmap, and hands the logo back to its caller.
 */
#include "gui/branding.hpp"

#include <algorithm>
#include <system_error>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QWidget>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "gui/qt_text.hpp"
#include "marendo/base/config.hpp"
#include "marendo/core/layout.hpp"

namespace marendo::gui::branding {

namespace {

// Keeps every factor-th pixel across and down, starting with the first.
QImage subsample(const QImage& image, int factor) {
    if (factor <= 1) return image;
    // Rounds up so that a partial last step still gives a pixel: width 50 with factor 3 gives 17
    // columns, read from 0, 3, up to 48, which stays inside the source.
    const int width = (image.width() + factor - 1) / factor;
    const int height = (image.height() + factor - 1) / factor;
    // The conversion makes every pixel one 32-bit QRgb, which the casts of the scan lines below
    // depend on.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    QImage reduced(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y * factor));
        auto* to = reinterpret_cast<QRgb*>(reduced.scanLine(y));
        for (int x = 0; x < width; ++x) to[x] = from[x * factor];
    }
    return reduced;
}

// Lets the taskbar group the windows under the program's own icon.
void set_app_user_model_id() {
#ifdef _WIN32
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (shell32 == nullptr) return;
    using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
    // The function is looked up at run time, so a system that lacks it skips this step instead of
    // failing to load the program.
    auto set_id = reinterpret_cast<SetIdFn>(reinterpret_cast<void*>(
        GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
    if (set_id != nullptr) set_id(QString::fromLatin1(APP_USER_MODEL_ID).toStdWString().c_str());
#endif
}

}  // namespace

std::filesystem::path asset_dir() {
    return app_dir() / "assets";
}

std::optional<std::filesystem::path> asset_path(const std::filesystem::path& filename,
                                                const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::path path = dir / filename;
    // The error_code overload does not throw on a file system error; an unreadable path counts as
    // missing.
    if (std::filesystem::is_regular_file(path, error)) return path;
    return std::nullopt;
}

std::optional<std::filesystem::path> icon_path(const std::filesystem::path& dir) {
    return asset_path(ICON_FILE, dir);
}

std::optional<QPixmap> load_logo(int target_height, const std::filesystem::path& dir) {
    // Candidates are tried in order, and a file that exists but cannot be decoded gives way to the
    // next one.
    for (const char* name : LOGO_CANDIDATES) {
        const auto path = asset_path(name, dir);
        if (!path) continue;
        QImageReader reader(path_qstr(*path), "png");
        QImage image = reader.read();
        if (image.isNull()) continue;
        const int factor = layout::logo_subsample_factor(image.height(), target_height);
        return QPixmap::fromImage(subsample(image, factor));
    }
    return std::nullopt;
}

std::optional<QPixmap> apply_window_icon(QWidget* window, const std::filesystem::path& dir) {
    QIcon icon;
    if (const auto ico = icon_path(dir)) {
        // Every size the icon file holds, so small and large icons both stay sharp.
        QImageReader reader(path_qstr(*ico), "ico");
        // imageCount may return 0 when the count is unknown, so at least one read is tried. The
        // loop below stops at 64 images whatever the file claims.
        const int count = std::max(reader.imageCount(), 1);
        for (int index = 0; index < count && index < 64; ++index) {
            // The reader already stands at the first image, so only later ones need a jump.
            if (index > 0 && !reader.jumpToImage(index)) break;
            const QImage image = reader.read();
            if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
        }
        // Set before the logo is looked for, so a missing logo still leaves the window with the
        // file's icon.
        if (!icon.isNull()) window->setWindowIcon(icon);
    }

    std::optional<QPixmap> logo = load_logo(64, dir);
    if (logo && !logo->isNull()) {
        icon.addPixmap(*logo);
        window->setWindowIcon(icon);
        // Dialogs opened later get the same icon.
        QApplication::setWindowIcon(icon);
    } else {
        // A null pixmap becomes an empty optional, so callers need to test only the optional.
        logo.reset();
    }

    set_app_user_model_id();
    return logo;
}

}  // namespace marendo::gui::branding
