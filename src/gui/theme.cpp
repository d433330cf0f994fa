#include "gui/theme.hpp"

#include <array>
#include <cmath>

#include <QAbstractButton>
#include <QFontDatabase>
#include <QHash>
#include <QHeaderView>
#include <QPlainTextDocumentLayout>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextDocument>
#include <QTreeView>

namespace marendo::gui {

namespace {

// Installed faces that hold Thai and set its marks on their letters, tried
// when Tahoma is missing: Windows' own, then those of Linux desktops.
constexpr std::array SANS_FALLBACKS{
    "Leelawadee UI", "Leelawadee", "Noto Sans Thai UI", "Noto Sans Thai", "Loma", "Garuda",
    "Umpush",        "Waree",      "Sarabun",           "DejaVu Sans"};
// Fixed-width faces for Latin, tried when Consolas is missing. None holds
// Thai: the fixed-width Thai faces that exist give each mark a cell of its
// own, so a mark lands beside its letter instead of on it.
constexpr std::array MONO_FALLBACKS{"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono",
                                    "Cascadia Mono", "Courier New"};
// The face that draws Thai in a fixed-width font: Tahoma where it is (the
// rest of the window uses it), else a face of even width whose marks are
// placed on their letters, else a proportional one.
constexpr std::array MONO_THAI{"Tahoma",         "Tlwg Typo", "Leelawadee UI",
                               "Noto Sans Thai", "Loma",      "Garuda"};
// Measures lines of text boxes: Latin with descenders, Thai with marks above
// and below.
constexpr const char* LINE_SAMPLE = "Ag ก้ำปู๋ ฎฐ ตุ๊กตา";

template <std::size_t N>
QString first_installed(const QStringList& families, const std::array<const char*, N>& wanted) {
    for (const char* family : wanted)
        if (families.contains(QLatin1String(family), Qt::CaseInsensitive))
            return QString::fromLatin1(family);
    return {};
}

QStringList choose_families(const FontSpec& font_spec) {
    const QStringList installed = QFontDatabase::families();
    const auto named = [&](const char* family) {
        return installed.contains(QLatin1String(family), Qt::CaseInsensitive)
                   ? QString::fromLatin1(family)
                   : QString();
    };
    if (!font_spec.mono) {
        QString family = named(font_spec.family);
        if (family.isEmpty()) family = first_installed(installed, SANS_FALLBACKS);
        if (family.isEmpty())
            family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        return {family};
    }
    QString latin = named(font_spec.family);
    if (latin.isEmpty()) latin = first_installed(installed, MONO_FALLBACKS);
    if (latin.isEmpty()) latin = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    QStringList families{latin};
    const QString thai = first_installed(installed, MONO_THAI);
    if (!thai.isEmpty()) families << thai;
    return families;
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

QStringList font_families(const FontSpec& font_spec) {
    // The installed fonts do not change while the program runs.
    static QHash<QString, QStringList> chosen;
    const QString key = QString::fromLatin1(font_spec.family) +
                        (font_spec.mono ? QStringLiteral("/mono") : QString());
    if (auto found = chosen.constFind(key); found != chosen.constEnd()) return *found;
    const QStringList families = choose_families(font_spec);
    chosen.insert(key, families);
    return families;
}

QString font_family(const FontSpec& font_spec) {
    return font_families(font_spec).front();
}

QFont qfont(const FontSpec& font_spec) {
    QFont font(font_family(font_spec), font_spec.point_size);
    // The list, not only the first family: Thai then comes from the face
    // chosen for it rather than from whatever the system would pick.
    font.setFamilies(font_families(font_spec));
    font.setBold(font_spec.bold);
    if (font_spec.mono) font.setStyleHint(QFont::Monospace);
    return font;
}

int text_lines_height(const QFont& font, int lines, bool plain) {
    QTextDocument probe;
    if (plain) probe.setDocumentLayout(new QPlainTextDocumentLayout(&probe));
    probe.setDefaultFont(font);
    probe.setDocumentMargin(0);
    QStringList text;
    for (int line = 0; line < lines; ++line) text << QString::fromUtf8(LINE_SAMPLE);
    probe.setPlainText(text.join(QLatin1Char('\n')));
    if (!plain) return static_cast<int>(std::ceil(probe.documentLayout()->documentSize().height()));
    // The plain layout counts its size in lines; the blocks have the pixels.
    qreal height = 0;
    for (QTextBlock block = probe.begin(); block.isValid(); block = block.next())
        height += probe.documentLayout()->blockBoundingRect(block).height();
    return static_cast<int>(std::ceil(height));
}

void apply_progress_style(QProgressBar* bar) {
    bar->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #8a9bb0; border-radius: 3px; background: #dde4ec;"
        " text-align: center; color: #1f2d3d; min-height: 18px; max-height: 18px; }"
        "QProgressBar::chunk { background: #8cbde8; border-radius: 2px; }"));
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
