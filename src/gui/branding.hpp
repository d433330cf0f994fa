#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include <QPixmap>

class QWidget;

namespace marendo::gui::branding {

inline constexpr const char* COMPANY_TH = "บริษัท Oltrana จำกัด";
inline constexpr const char* BRAND_COLOR = "#1a4f8a";
inline constexpr const char* WATERMARK_COLOR = "#8fa6bd";
inline constexpr std::array<const char*, 2> LOGO_CANDIDATES{"logo_48.png", "logo.png"};
inline constexpr const char* ICON_FILE = "logo.ico";
inline constexpr const char* APP_USER_MODEL_ID = "Oltrana.Marendo.1";

// The "assets" folder beside the executable.
std::filesystem::path asset_dir();
// The file inside `dir` when it exists, else nothing.
std::optional<std::filesystem::path> asset_path(const std::filesystem::path& filename,
                                                const std::filesystem::path& dir = asset_dir());
std::optional<std::filesystem::path> icon_path(const std::filesystem::path& dir = asset_dir());

// The first readable logo of LOGO_CANDIDATES, subsampled by a whole factor when
// it is much higher than `target_height`; nothing when there is none.
std::optional<QPixmap> load_logo(int target_height = 48,
                                 const std::filesystem::path& dir = asset_dir());

// Sets the window and taskbar icons; returns the logo image now used as the
// icon (to be held by the window), or nothing. Missing files are passed over.
std::optional<QPixmap> apply_window_icon(QWidget* window,
                                         const std::filesystem::path& dir = asset_dir());

}  // namespace marendo::gui::branding
