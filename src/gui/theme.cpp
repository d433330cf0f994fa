#include "gui/theme.hpp"

#include <array>

#include <QAbstractButton>
#include <QFontDatabase>
#include <QHash>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeView>

namespace marendo::gui {

namespace {

// Installed faces that hold Thai, tried when Tahoma is missing.
constexpr std::array SANS_FALLBACKS{"Loma",  "Garuda", "Tlwg Typo",     "Noto Sans Thai", "Sarabun",
                                    "Waree", "Umpush", "Leelawadee UI", "DejaVu Sans"};
// Fixed-width faces tried when Consolas is missing; Tlwg Mono holds Thai too.
constexpr std::array MONO_FALLBACKS{"Tlwg Mono",       "Tlwg Typo",      "DejaVu Sans Mono",
                                    "Liberation Mono", "Noto Sans Mono", "Courier New"};

template <std::size_t N>
QString first_installed(const char* wanted, const std::array<const char*, N>& fallbacks,
                        QFontDatabase::SystemFont system_font) {
    const QStringList families = QFontDatabase::families();
    if (families.contains(QLatin1String(wanted), Qt::CaseInsensitive))
        return QString::fromLatin1(wanted);
    for (const char* family : fallbacks)
        if (families.contains(QLatin1String(family), Qt::CaseInsensitive))
            return QString::fromLatin1(family);
    return QFontDatabase::systemFont(system_font).family();
}

// Gives every row of a table the same fixed height.
class RowHeightDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(TABLE_ROW_HEIGHT);
        return size;
    }
};

}  // namespace

QString font_family(const FontSpec& font_spec) {
    // The installed fonts do not change while the program runs.
    static QHash<QString, QString> chosen;
    const QString key = QString::fromLatin1(font_spec.family) +
                        (font_spec.mono ? QStringLiteral("/mono") : QString());
    if (auto found = chosen.constFind(key); found != chosen.constEnd()) return *found;
    const QString family =
        font_spec.mono
            ? first_installed(font_spec.family, MONO_FALLBACKS, QFontDatabase::FixedFont)
            : first_installed(font_spec.family, SANS_FALLBACKS, QFontDatabase::GeneralFont);
    chosen.insert(key, family);
    return family;
}

QFont qfont(const FontSpec& font_spec) {
    QFont font(font_family(font_spec), font_spec.point_size);
    font.setBold(font_spec.bold);
    if (font_spec.mono) font.setStyleHint(QFont::Monospace);
    return font;
}

void set_accent(QAbstractButton* button) {
    button->setFont(qfont(FONT_BOLD));
    button->setProperty("accent", true);
}

bool is_accent(const QAbstractButton* button) {
    return button->property("accent").toBool();
}

void apply_table_style(QTreeView* view) {
    view->setFont(qfont(FONT));
    view->setUniformRowHeights(true);
    view->setItemDelegate(new RowHeightDelegate(view));
    view->header()->setFont(qfont(FONT_BOLD));
}

QString color_style(const char* color) {
    return QStringLiteral("color: %1;").arg(QLatin1String(color));
}

}  // namespace marendo::gui
