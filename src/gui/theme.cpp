#include "gui/theme.hpp"

#include <array>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QFocusFrame>
#include <QFontDatabase>
#include <QHash>
#include <QHeaderView>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPointer>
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

// The ring itself: a frame that follows its control (QFocusFrame keeps it
// just outside the control's edges, above its siblings) and draws a solid line.
class FocusRing final : public QFocusFrame {
public:
    explicit FocusRing(QWidget* parent) : QFocusFrame(parent) {
        setObjectName(QStringLiteral("focus_ring"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen{QColor(QLatin1String(FOCUS_COLOR))};
        pen.setWidth(FOCUS_RING_WIDTH);
        painter.setPen(pen);
        const qreal inset = FOCUS_RING_WIDTH / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 3, 3);
    }
};

// Moves the ring to the control that gets the focus. The ring lives inside
// the control's window and goes with it; a new one is made where needed.
class FocusRingKeeper final : public QObject {
public:
    explicit FocusRingKeeper(QObject* parent) : QObject(parent) {
        connect(qApp, &QApplication::focusChanged, this,
                [this](QWidget*, QWidget* now) { follow(now); });
        follow(QApplication::focusWidget());
    }

    QWidget* target() const { return ring_ ? ring_->widget() : nullptr; }

private:
    void follow(QWidget* now) {
        if (now == nullptr || now->isWindow() || now->parentWidget() == nullptr) {
            if (ring_) ring_->setWidget(nullptr);
            return;
        }
        if (!ring_ || ring_->window() != now->window()) {
            delete ring_.data();
            ring_ = new FocusRing(now->window());
        }
        ring_->setWidget(now);
    }

    QPointer<FocusRing> ring_;
};

// One per application; it goes with the application object.
QPointer<FocusRingKeeper>& focus_ring_keeper() {
    static QPointer<FocusRingKeeper> keeper;
    return keeper;
}

}  // namespace

void install_focus_ring() {
    if (qApp == nullptr || focus_ring_keeper()) return;
    focus_ring_keeper() = new FocusRingKeeper(qApp);
}

QWidget* focus_ring_target() {
    const FocusRingKeeper* keeper = focus_ring_keeper();
    return keeper != nullptr ? keeper->target() : nullptr;
}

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
