// The download tab's terminal list on the small screens of office PCs (run
// at 1280 x 720 and 1366 x 768): a tick per terminal says what a run reads,
// the count stays in view, and the choice outlives a restart.

#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/download_page.hpp"
#include "gui/support/gui_fixture.hpp"
#include "marendo/base/config.hpp"

using marendo::gui::App;
using marendo::testing::child;
using marendo::testing::GuiFixture;

namespace {

// Four terminals as a settings file from before the ticks holds them: the
// canteen's switched off.
void write_four_terminals(const GuiFixture& fx) {
    marendo::Json devices = marendo::Json::array();
    const char* names[] = {"ประตูหน้า", "โรงอาหาร", "ประตูหลัง", "ลานจอดรถ"};
    for (int i = 0; i < 4; ++i) {
        devices.push_back(marendo::Json{{"name", names[i]},
                                        {"host", "10.0.0." + std::to_string(i + 1)},
                                        {"port", 80},
                                        {"enabled", i != 1}});
    }
    fx.write_config(marendo::Json{{"devices", devices}});
}

QListWidget* device_list(const App& app) {
    return child<QListWidget>(app, "device_list");
}

QString caption(const App& app) {
    return child<QGroupBox>(app, "terminal_box")->title();
}

QList<int> ticked_rows(const App& app) {
    QList<int> rows;
    for (int row = 0; row < device_list(app)->count(); ++row)
        if (device_list(app)->item(row)->checkState() == Qt::Checked) rows << row;
    return rows;
}

// The part of `widget` inside the window.
bool wholly_in_window(const App& app, const QWidget* widget) {
    return widget->isVisible() &&
           app.rect().contains(QRect(widget->mapTo(&app, QPoint(0, 0)), widget->size()));
}

}  // namespace

class TestTerminalList final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_list_says_what_will_be_read();
    void a_click_only_highlights_and_the_tick_is_kept();
};

void TestTerminalList::the_list_says_what_will_be_read() {
    GuiFixture fx;
    write_four_terminals(fx);
    auto app = fx.show_app();
    QListWidget* list = device_list(*app);
    QTRY_VERIFY(list->isVisible());
    // A file from before the ticks reads what it read then: the enabled ones.
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2, 3}));
    QVERIFY2(caption(*app).contains(QStringLiteral("อ่าน 3 จาก 4 เครื่อง")), qPrintable(caption(*app)));
    for (int row = 0; row < list->count(); ++row)
        QVERIFY(list->item(row)->flags() & Qt::ItemIsUserCheckable);
    // The switched-off terminal is greyed, as it always was.
    QVERIFY(list->item(1)->foreground().color() != list->item(0)->foreground().color());

    // Every terminal in view, or the list scrolls to it with the count in view.
    const QGroupBox* box = child<QGroupBox>(*app, "terminal_box");
    QVERIFY(wholly_in_window(*app, box));
    QVERIFY(wholly_in_window(*app, list));
    for (int row = 0; row < list->count(); ++row) {
        list->scrollToItem(list->item(row));
        QVERIFY2(list->viewport()->rect().contains(list->visualItemRect(list->item(row))),
                 qPrintable(QString::number(row)));
    }
}

void TestTerminalList::a_click_only_highlights_and_the_tick_is_kept() {
    GuiFixture fx;
    write_four_terminals(fx);
    {
        auto app = fx.show_app();
        QListWidget* list = device_list(*app);
        QTRY_VERIFY(list->isVisible());
        // Looking at a terminal changes nothing about the run.
        list->scrollToItem(list->item(2));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(2)).center());
        QCOMPARE(list->currentRow(), 2);
        QCOMPARE(ticked_rows(*app), (QList<int>{0, 2, 3}));

        // The space bar ticks and unticks, as a click on the box does.
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(ticked_rows(*app), (QList<int>{0, 3}));
        QVERIFY2(caption(*app).contains(QStringLiteral("อ่าน 2 จาก 4 เครื่อง")), qPrintable(caption(*app)));
        // Kept in the settings at once.
        const marendo::AppConfig saved = marendo::AppConfig::load(fx.config_file());
        QCOMPARE(saved.devices[2].read, false);
        QCOMPARE(saved.devices[0].read, true);
    }
    // After a restart the same terminals are ticked.
    auto app = fx.show_app();
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 3}));
    QVERIFY(caption(*app).contains(QStringLiteral("อ่าน 2 จาก 4 เครื่อง")));
    // "เลือกทั้งหมด" ticks every terminal, the switched-off one too.
    QTest::mouseClick(child<QPushButton>(*app, "button_select_all"), Qt::LeftButton);
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 1, 2, 3}));
    QVERIFY(caption(*app).contains(QStringLiteral("อ่าน 4 จาก 4 เครื่อง")));
    QTest::mouseClick(child<QPushButton>(*app, "button_select_none"), Qt::LeftButton);
    QVERIFY(ticked_rows(*app).isEmpty());
    QCOMPARE(marendo::AppConfig::load(fx.config_file()).devices[3].read, false);
}

MARENDO_GUI_TEST_MAIN(TestTerminalList)
#include "test_terminal_list.moc"
