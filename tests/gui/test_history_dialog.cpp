// The history dialog of the download tab (run at 1280 x 720 and 1366 x 768):
// the past runs of the ledger beside the settings, one search that says to
// which file an employee's punches of a day went, and a missing or damaged
// ledger said in the dialog and left as it was.

#include <filesystem>
#include <memory>
#include <string>

#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTreeWidget>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/download_page.hpp"
#include "gui/history_dialog.hpp"
#include "gui/qt_text.hpp"
#include "gui/support/gui_fixture.hpp"
#include "marendo/base/files.hpp"
#include "support/sample_history.hpp"

using marendo::gui::App;
using marendo::gui::HistoryDialog;
using marendo::testing::child;
using marendo::testing::GuiFixture;
namespace fs = std::filesystem;

namespace {

// Drives the download tab's history dialog with mouse clicks and key presses on a running App and
// checks what its labels and two trees then show. A test builds a GuiFixture, puts a sample
// ledger, nothing or garbage at history.db in the program directory, and opens the dialog through
// open_history. Searches go in through type_search, and their outcome is read from the
// history_found label and the history_events tree. The ledger's bytes or its absence are compared
// around the dialog's use, because viewing must not write. The layout test needs a small screen
// and fails on a larger one.
QString texts_of(const QTreeWidgetItem* item) {
    QStringList texts;
    for (int column = 0; column < item->columnCount(); ++column) texts << item->text(column);
    return texts.join(QStringLiteral(" | "));
}

// The dialog the download tab's "ประวัติ" button opens.
HistoryDialog* open_history(const App& app) {
    // A null result stands for a failed check here: QVERIFY returns without a value, so it cannot
    // be used in a function that returns a pointer. Callers verify the pointer instead.
    QPushButton* button = child<QPushButton>(app, "button_history");
    if (button->text() != QStringLiteral("ประวัติ")) return nullptr;
    QTest::mouseClick(button, Qt::LeftButton);
    // The lookup runs after the click has returned, so the dialog must stay open without holding
    // the click in a loop of its own, and it must be a descendant of the App.
    auto* dialog = app.findChild<HistoryDialog*>(QStringLiteral("history_dialog"));
    if (dialog != nullptr && !QTest::qWaitForWindowExposed(dialog)) return nullptr;
    return dialog;
}

void type_search(HistoryDialog& dialog, const QString& employee, const QString& from,
                 const QString& to = {}) {
    for (const auto& [name, text] :
         {std::pair{"history_employee", employee}, std::pair{"history_from", from},
          std::pair{"history_to", to}}) {
        QLineEdit* field = child<QLineEdit>(dialog, name);
        // Clearing first keeps an earlier search out of this one: an empty argument types nothing
        // and leaves the field empty, which is how a search without a date or an end date is made.
        field->clear();
        QTest::keyClicks(field, text);
    }
    // Enter in a field searches, as the button does.
    QTest::keyClick(child<QLineEdit>(dialog, "history_employee"), Qt::Key_Return);
}

// The first cell whose text is wider than its column; empty when none is.
QString columns_fit(const QTreeWidget& view) {
    for (int row = 0; row < view.topLevelItemCount(); ++row)
        for (int column = 0; column < view.columnCount(); ++column) {
            const QString text = view.topLevelItem(row)->text(column);
            // Equality counts as too narrow, since a cell needs some room beside its text: a text
            // 120 pixels wide needs a section of at least 121.
            if (view.header()->sectionSize(column) <= view.fontMetrics().horizontalAdvance(text))
                return text;
        }
    return {};
}

// `widget` is wholly inside `dialog` and nothing hides any of it.
void expect_wholly_shown(const QWidget& dialog, const QWidget* widget) {
    const QRect in_dialog(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
    QVERIFY2(dialog.rect().contains(in_dialog), qPrintable(widget->objectName()));
    // A hidden widget has an empty visible region, so it fails here as well as one that is
    // clipped.
    QCOMPARE(widget->visibleRegion().boundingRect(), widget->rect());
}

}  // namespace

class TestHistoryDialog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_past_runs_come_latest_first_with_their_terminals_and_files();
    void one_search_says_to_which_file_a_days_punches_went();
    void a_missing_or_damaged_ledger_is_said_and_left_alone();
    void it_fits_the_screen_with_nothing_cut_off();

private:
    // An app over settings with the sample history beside them.
    std::unique_ptr<App> app_with_history(GuiFixture& fx, marendo::testing::SampleHistory* sample);
};

// The settings and the ledger are written before the app starts. The paths of the exported files
// come back through `sample`. Callers declare the app after the fixture, so it is destroyed before
// the directory it works in.
std::unique_ptr<App> TestHistoryDialog::app_with_history(GuiFixture& fx,
                                                         marendo::testing::SampleHistory* sample) {
    fx.write_config(std::string(R"({"devices": []})"));
    *sample = marendo::testing::write_sample_history(fx.program_dir() / "history.db",
                                                     fx.program_dir() / "Export");
    return fx.show_app();
}

void TestHistoryDialog::the_past_runs_come_latest_first_with_their_terminals_and_files() {
    GuiFixture fx;
    marendo::testing::SampleHistory sample;
    auto app = app_with_history(fx, &sample);
    const fs::path ledger = fx.program_dir() / "history.db";
    // Taken after the app has started and before the dialog opens, so a difference at the end can
    // only come from what happens with the dialog.
    const std::string before = marendo::testing::read_bytes(ledger);
    HistoryDialog* dialog = open_history(*app);
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("ประวัติ"));

    auto* runs = child<QTreeWidget>(*dialog, "history_runs");
    QCOMPARE(runs->topLevelItemCount(), 2);
    const QTreeWidgetItem* november = runs->topLevelItem(0);
    // Dates show the Buddhist year, 543 ahead: the run of 1 December 2026 reads 2569. One failed
    // terminal is enough to mark the whole run as failed.
    QCOMPARE(texts_of(november), QStringLiteral("1 ธันวาคม 2569 09:00 | 1 พฤศจิกายน 2569 ถึง "
                                                "30 พฤศจิกายน 2569 | ดึงข้อมูลไม่สำเร็จ"));
    QStringList lines;
    for (int i = 0; i < november->childCount(); ++i) lines << november->child(i)->text(0);
    // The order is part of the check: one line per terminal, then the indented error, then the
    // file with its record count.
    QCOMPARE(lines, (QStringList{QStringLiteral("ประตูหน้า: อ่าน 3 เขียน 3 รายการ"),
                                 QStringLiteral("ประตูหลัง: อ่าน 0 เขียน 0 รายการ (ล้มเหลว)"),
                                 QStringLiteral("    ✗ ประตูหลัง: เชื่อมต่อไม่ได้"),
                                 QStringLiteral("ไฟล์ ") + marendo::gui::path_qstr(sample.november) +
                                     QStringLiteral(" (3 รายการ)")}));
    QVERIFY(november->isExpanded());
    // Only the run that did not end whole is marked.
    QCOMPARE(november->foreground(2).color(), QColor(QStringLiteral("#c0392b")));
    const QTreeWidgetItem* nightly = runs->topLevelItem(1);
    QCOMPARE(texts_of(nightly), QStringLiteral("15 พฤศจิกายน 2569 02:00 | "
                                               "เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด | เสร็จสิ้น"));
    QVERIFY(nightly->foreground(2).color() != QColor(QStringLiteral("#c0392b")));
    QVERIFY(!child<QLabel>(*dialog, "history_notice")->isVisible());

    dialog->close();
    QCOMPARE(marendo::testing::read_bytes(ledger), before);
}

void TestHistoryDialog::one_search_says_to_which_file_a_days_punches_went() {
    GuiFixture fx;
    marendo::testing::SampleHistory sample;
    auto app = app_with_history(fx, &sample);
    HistoryDialog* dialog = open_history(*app);
    QVERIFY(dialog != nullptr);
    auto* events = child<QTreeWidget>(*dialog, "history_events");
    auto* found = child<QLabel>(*dialog, "history_found");

    type_search(*dialog, QStringLiteral("1001"), QStringLiteral("14/11/2569"));
    QCOMPARE(found->text(),
             QStringLiteral("รหัสพนักงาน 1001 วันที่ 14 พฤศจิกายน 2569: ส่งออกแล้ว 2 รายการ"));
    QVERIFY(found->isVisible());
    QCOMPARE(events->topLevelItemCount(), 2);
    // Rows follow the time of the punch, not of the run: the 08:01 punch went out with the
    // December run and still comes before the 17:30 one, exported on 15 November.
    QCOMPARE(texts_of(events->topLevelItem(0)),
             QStringLiteral("14 พฤศจิกายน 2569 08:01:22 | ประตูหน้า | สแกนใบหน้าผ่าน | "
                            "ประตูหน้า_20261101_20261130.txt | 1 ธันวาคม 2569 09:00"));
    // The cell has room for the file name only, so the full path is in the tooltip.
    QCOMPARE(events->topLevelItem(0)->toolTip(3), marendo::gui::path_qstr(sample.november));
    QCOMPARE(texts_of(events->topLevelItem(1)),
             QStringLiteral("14 พฤศจิกายน 2569 17:30:05 | ประตูหน้า | สแกนลายนิ้วมือผ่าน | "
                            "ประตูหน้า_20261115.txt | 15 พฤศจิกายน 2569 02:00"));
    // The whole row is readable without scrolling sideways, once laid out.
    QTRY_VERIFY2(columns_fit(*events).isEmpty(), qPrintable(columns_fit(*events)));
    QVERIFY(!events->horizontalScrollBar()->isVisible());

    struct Case {
        QString employee, from, to, says;
        int rows;
        bool red;
    };
    // The cases share one dialog, so the order matters: the expected 0 rows of the first and
    // fourth cases also show that the rows found before them were cleared. The third mixes a
    // day-first Buddhist date with an ISO one and finds the two punches of the 14th plus one of
    // the 13th. Finding nothing is a plain answer; a date that does not exist (November has 30
    // days) or a missing employee number is red.
    const Case cases[] = {
        {QStringLiteral("1003"),
         QStringLiteral("14/11/2569"),
         {},
         QStringLiteral("ไม่พบรายการของรหัสพนักงาน 1003 วันที่ 14 พฤศจิกายน 2569 ในประวัติการส่งออก"),
         0,
         false},
        {QStringLiteral("1002"),
         {},
         {},
         QStringLiteral("รหัสพนักงาน 1002: ส่งออกแล้ว 2 รายการ"),
         2,
         false},
        {QStringLiteral("1001"), QStringLiteral("13/11/2569"), QStringLiteral("2026-11-14"),
         QStringLiteral("รหัสพนักงาน 1001 ตั้งแต่ 13 พฤศจิกายน 2569 ถึง 14 พฤศจิกายน 2569: "
                        "ส่งออกแล้ว 3 รายการ"),
         3, false},
        {QStringLiteral("1001"),
         QStringLiteral("31/11/2569"),
         {},
         QStringLiteral("วันที่เริ่มต้น: ไม่มีวันที่ 31/11/2569"),
         0,
         true},
        {{}, QStringLiteral("14/11/2569"), {}, QStringLiteral("กรุณาใส่รหัสพนักงาน"), 0, true},
    };
    for (const Case& c : cases) {
        type_search(*dialog, c.employee, c.from, c.to);
        QCOMPARE(found->text(), c.says);
        QCOMPARE(events->topLevelItemCount(), c.rows);
        QCOMPARE(found->styleSheet().contains(QStringLiteral("#c0392b")), c.red);
    }
    // The button searches too.
    child<QLineEdit>(*dialog, "history_employee")->setText(QStringLiteral("1002"));
    // The last case left no rows and an empty end date, so the two rows below can only come from
    // the button.
    child<QLineEdit>(*dialog, "history_from")->setText(QStringLiteral("14/11/2569"));
    QTest::mouseClick(child<QPushButton>(*dialog, "history_search"), Qt::LeftButton);
    QCOMPARE(events->topLevelItemCount(), 2);
}

void TestHistoryDialog::a_missing_or_damaged_ledger_is_said_and_left_alone() {
    GuiFixture fx;
    fx.write_config(std::string(R"({"devices": []})"));
    auto app = fx.show_app();
    const fs::path ledger = fx.program_dir() / "history.db";

    HistoryDialog* dialog = open_history(*app);
    QVERIFY(dialog != nullptr);
    auto* notice = child<QLabel>(*dialog, "history_notice");
    QVERIFY(notice->isVisible());
    QVERIFY(notice->text().startsWith(QStringLiteral("ยังไม่มีประวัติการส่งออก")));
    // Having no ledger yet is a normal state, so the notice is not red, and opening the dialog
    // must not create the file.
    QVERIFY(!notice->styleSheet().contains(QStringLiteral("#c0392b")));
    QCOMPARE(child<QTreeWidget>(*dialog, "history_runs")->topLevelItemCount(), 0);
    QVERIFY(!fs::exists(ledger));
    dialog->close();
    // A closed dialog is deleted from the event loop. Without this wait the next open_history
    // could find the old dialog by its name.
    QTRY_VERIFY(app->findChild<HistoryDialog*>() == nullptr);

    const std::string garbage(4096, 'x');
    marendo::testing::write_bytes(ledger, garbage);
    dialog = open_history(*app);
    QVERIFY(dialog != nullptr);
    notice = child<QLabel>(*dialog, "history_notice");
    const QString says = QStringLiteral("อ่านไฟล์ประวัติการส่งออกไม่ได้: ") +
                         marendo::gui::path_qstr(ledger) + QStringLiteral(" — ไม่ใช่ไฟล์ฐานข้อมูล");
    QCOMPARE(notice->text(), says);
    QVERIFY(notice->styleSheet().contains(QStringLiteral("#c0392b")));
    type_search(*dialog, QStringLiteral("1001"), QStringLiteral("14/11/2569"));
    // A search on the damaged ledger gives the same message as the notice, not an answer that
    // nothing was found.
    QCOMPARE(child<QLabel>(*dialog, "history_found")->text(), says);
    QCOMPARE(marendo::testing::read_bytes(ledger), garbage);
    // The damaged file must not be set aside under a new name either.
    for (const auto& entry : fs::directory_iterator(fx.program_dir()))
        QVERIFY2(!entry.path().filename().string().starts_with("history.db.bad-"),
                 qPrintable(marendo::gui::path_qstr(entry.path())));
}

void TestHistoryDialog::it_fits_the_screen_with_nothing_cut_off() {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // On a larger screen the fit would prove nothing, so the test fails there.
    QVERIFY2(screen.width() <= 1366 && screen.height() <= 768, "run on a small screen");
    GuiFixture fx;
    marendo::testing::SampleHistory sample;
    auto app = app_with_history(fx, &sample);
    HistoryDialog* dialog = open_history(*app);
    QVERIFY(dialog != nullptr);
    type_search(*dialog, QStringLiteral("1001"), QStringLiteral("13/11/2569"),
                QStringLiteral("14/11/2569"));
    QVERIFY(screen.contains(dialog->frameGeometry()));
    for (const char* name :
         {"history_employee", "history_from", "history_to", "history_search", "history_found",
          "history_hint", "history_events", "history_runs", "history_close"}) {
        auto* widget = child<QWidget>(*dialog, name);
        expect_wholly_shown(*dialog, widget);
        QVERIFY2(widget->width() >= widget->minimumSizeHint().width(), name);
    }
    // This also reaches labels without an object name. Hidden ones are skipped, because
    // expect_wholly_shown would fail on them.
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (!label->isVisible()) continue;
        expect_wholly_shown(*dialog, label);
        if (label->wordWrap())
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(label->text()));
        else
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
    }
    // Both tables show rows, and every column of a found event can be read.
    auto* events = child<QTreeWidget>(*dialog, "history_events");
    QCOMPARE(events->topLevelItemCount(), 3);
    QTRY_VERIFY2(columns_fit(*events).isEmpty(), qPrintable(columns_fit(*events)));
    QVERIFY(!events->horizontalScrollBar()->isVisible());
    auto* runs = child<QTreeWidget>(*dialog, "history_runs");
    // Item rectangles are in viewport coordinates and bottom() is the last pixel row inside, so a
    // bottom below the viewport's height means the row is wholly in view.
    QVERIFY(runs->visualItemRect(runs->topLevelItem(0)).bottom() < runs->viewport()->height());
    QVERIFY(runs->visualItemRect(runs->topLevelItem(0)->child(0)).bottom() <
            runs->viewport()->height());
    const QString when = runs->topLevelItem(0)->text(0);
    QVERIFY2(runs->header()->sectionSize(0) >= runs->fontMetrics().horizontalAdvance(when),
             qPrintable(when));
}

MARENDO_GUI_TEST_MAIN(TestHistoryDialog)
#include "test_history_dialog.moc"
