#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QPushButton>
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
};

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
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    for (int row = 0; row < 3; ++row)
        QCOMPARE(tree.visualItemRect(tree.topLevelItem(row)).height(), 24);
    QVERIFY(tree.header()->font().bold());
    QCOMPARE(tree.font().family(), font_family(FONT));
}

MARENDO_GUI_TEST_MAIN(TestTheme)
#include "test_theme.moc"
