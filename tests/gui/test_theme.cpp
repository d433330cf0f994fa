/*
 * Exercises the theme's font roles, accent button and table styling against the fonts and widgets
 * of the machine it runs on. Qt Test calls each private slot as a separate test, and the slots
 * share no state, so they can run alone or in any order. Font roles become real fonts through
 * qfont, and the checks then look at what was requested, what was matched and how the glyphs are
 * laid out. The mark check goes deepest: a helper lays out one Thai line and returns a description
 * of the first problem, or an empty string.
 */
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QHeaderView>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QTreeWidget>
#include <QtTest>

#include "gui/support/gui_fixture.hpp"
#include "gui/theme.hpp"

using namespace marendo::gui;

class TestTheme final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fonts_have_their_sizes_and_weights();
    void fonts_are_installed_and_fit_thai_and_fixed_width();
    void accent_style_is_bold_and_marked();
    void table_rows_are_24_pixels_with_bold_headings();
    void thai_marks_sit_on_their_letters();
    void text_boxes_are_measured_on_thai_lines();
};

namespace {

// A Thai line with marks above and below its letters, from the log and the
// preview; no SARA AM, which some faces draw as two glyphs.
const QString THAI_LINE = QStringLiteral("เครื่องประตูหน้าได้ที่นี่ปู่ย่าตุ๊กตาก๋วยเตี๋ยวศึกษาฎีกา");

// Where the first mark stands beside its letter instead of on it: laid out in
// `font`, the ink of every non-spacing mark must centre within the ink of the
// letter before it. Empty when every mark is in place.
QString misplaced_mark(const QFont& font, const QString& line) {
    // No line width is set, so the text cannot wrap and all glyph positions share one baseline.
    QTextLayout layout(line, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // A run holds glyphs of a single face. If the font lacks some characters and Qt falls back to
    // another face, the line splits into several runs, and ink could no longer be measured with
    // one raw font.
    if (runs.size() != 1) return QStringLiteral("%1 runs of glyphs").arg(runs.size());
    const QGlyphRun& run = runs.front();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    // The loop below uses one index for both character and glyph, so a ligature or a split
    // character that changes the count must stop here.
    if (glyphs.size() != line.size())
        return QStringLiteral("%1 glyphs for %2 characters").arg(glyphs.size()).arg(line.size());
    const QRawFont face = run.rawFont();
    // A glyph's bounding rectangle is relative to its own origin; adding its position puts letter
    // and mark in the same coordinates.
    const auto ink = [&](int i) { return face.boundingRect(glyphs[i]).translated(positions[i]); };
    int letter = -1;
    for (int i = 0; i < line.size(); ++i) {
        // Stacked marks keep the same letter: in "ที่" the letter is index 0, and the marks at 1
        // and 2 are both measured against it.
        if (line[i].category() != QChar::Mark_NonSpacing) {
            letter = i;
            continue;
        }
        if (letter < 0) return QStringLiteral("a mark without a letter");
        const QRectF base = ink(letter);
        const qreal centre = ink(i).center().x();
        // One pixel of slack on either side: for a letter spanning 10 to 18, a centre from 9 to 19
        // passes. Only horizontal placement is compared.
        if (centre < base.left() - 1 || centre > base.right() + 1)
            return QStringLiteral("%1: mark %2 of \"%3\" centred at %4, its letter spans %5..%6")
                .arg(face.familyName())
                .arg(i)
                .arg(line.mid(letter, i - letter + 1))
                .arg(centre)
                .arg(base.left())
                .arg(base.right());
    }
    return {};
}

}  // namespace

void TestTheme::fonts_have_their_sizes_and_weights() {
    struct Case {
        const FontSpec* spec;
        int points;
        bool bold;
    };
    const Case cases[] = {{&FONT, 10, false},
                          {&FONT_BOLD, 10, true},
                          {&FONT_MONO, 10, false},
                          {&FONT_TITLE, 13, true},
                          {&FONT_SMALL, 9, false}};
    for (const Case& c : cases) {
        const QFont font = qfont(*c.spec);
        QCOMPARE(font.pointSize(), c.points);
        QCOMPARE(font.bold(), c.bold);
        // QFont returns the family that was asked for, not the one matched, so this holds even
        // where the face is absent. Installation is tested separately.
        QCOMPARE(font.family(), font_family(*c.spec));
    }
    QCOMPARE(std::string(DATE_FORMAT), std::string("%Y-%m-%d"));
}

void TestTheme::fonts_are_installed_and_fit_thai_and_fixed_width() {
    const QStringList families = QFontDatabase::families();
    const QString sans = font_family(FONT);
    const QString mono = font_family(FONT_MONO);
    QVERIFY2(families.contains(sans, Qt::CaseInsensitive), qPrintable(sans));
    QVERIFY2(families.contains(mono, Qt::CaseInsensitive), qPrintable(mono));
    if (sans != QLatin1String("Tahoma"))
        QVERIFY2(QFontDatabase::writingSystems(sans).contains(QFontDatabase::Thai),
                 qPrintable(sans));
    // QFontInfo describes the font actually matched, so a proportional substitute fails here.
    QVERIFY2(QFontInfo(qfont(FONT_MONO)).fixedPitch(), qPrintable(mono));
}

void TestTheme::accent_style_is_bold_and_marked() {
    QPushButton plain(QStringLiteral("x"));
    QPushButton accent(QStringLiteral("บันทึกรูปแบบ"));
    set_accent(&accent);
    QVERIFY(is_accent(&accent));
    QVERIFY(!is_accent(&plain));
    QVERIFY(accent.font().bold());
    QCOMPARE(accent.font().family(), font_family(FONT_BOLD));
}

void TestTheme::table_rows_are_24_pixels_with_bold_headings() {
    QTreeWidget tree;
    tree.setHeaderLabels({QStringLiteral("ชื่อเครื่อง"), QStringLiteral("IP Address")});
    apply_table_style(&tree);
    for (int row = 0; row < 3; ++row)
        new QTreeWidgetItem(
            &tree, {QStringLiteral("เครื่อง %1").arg(row), QStringLiteral("10.0.0.%1").arg(row)});
    // Row rectangles come from the view's layout, so the tree is shown and exposed before they are
    // measured.
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    for (int row = 0; row < 3; ++row)
        QCOMPARE(tree.visualItemRect(tree.topLevelItem(row)).height(), 24);
    QVERIFY(tree.header()->font().bold());
    QCOMPARE(tree.font().family(), font_family(FONT));
}

void TestTheme::thai_marks_sit_on_their_letters() {
    for (const FontSpec* spec : {&FONT, &FONT_BOLD, &FONT_MONO, &FONT_TITLE, &FONT_SMALL}) {
        const QString where = misplaced_mark(qfont(*spec), THAI_LINE);
        QVERIFY2(where.isEmpty(),
                 qPrintable(font_families(*spec).join(u',') + QStringLiteral(": ") + where));
    }
    // The fixed-width role still draws Latin in a fixed-width face.
    QVERIFY(QFontInfo(qfont(FONT_MONO)).fixedPitch());
    // The check tells: a fixed-width Thai face that gives each mark a cell of
    // its own puts the marks beside their letters.
    if (QFontDatabase::families().contains(QStringLiteral("Tlwg Mono")))
        QVERIFY(!misplaced_mark(QFont(QStringLiteral("Tlwg Mono"), 10), THAI_LINE).isEmpty());
}

void TestTheme::text_boxes_are_measured_on_thai_lines() {
    const QFont mono = qfont(FONT_MONO);
    for (const bool plain : {false, true}) {
        const int five = text_lines_height(mono, 5, plain);
        // Guards against a height that ignores the line count.
        QVERIFY(five > text_lines_height(mono, 4, plain));
        // At least five lines of the tallest face in the font's list.
        int tallest = 0;
        for (const QString& family : font_families(FONT_MONO)) {
            QFont face(family, FONT_MONO.point_size);
            tallest = std::max(tallest, QFontMetrics(face).height());
        }
        // The allowance is one pixel per line: with a tallest face of 17, five lines must measure
        // at least 80.
        QVERIFY2(five >= 5 * tallest - 5,
                 qPrintable(QStringLiteral("%1 < 5 x %2").arg(five).arg(tallest)));
    }
}

MARENDO_GUI_TEST_MAIN(TestTheme)
#include "test_theme.moc"
