// The download page through its real widgets, against simulated terminals.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "gui/download_page.hpp"
#include "gui/format_page.hpp"
#include "gui/qt_text.hpp"
#include "gui/support/gui_fixture.hpp"
#include "gui/theme.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/layout.hpp"
#include "support/run_endings.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

using marendo::Device;
using marendo::Json;
using marendo::gui::App;
using marendo::gui::qstr;
using marendo::gui::utf8;
using marendo::gui::dialogs::Kind;
using marendo::testing::child;
using marendo::testing::GuiFixture;
using marendo::testing::SimTerminal;
namespace fs = std::filesystem;

namespace {

// Thai names take non-ASCII text through the list, the log, the boxes and the file names in one
// go.
const QString FRONT = QStringLiteral("ประตูหน้า");
const QString BACK = QStringLiteral("หลัง");

// One event in the form the simulated terminal reads from its events file. The serial is the
// number that the bookkeeping of the last export stores later on.
Json event_item(const std::string& employee, const std::string& time, int serial) {
    return Json{{"major", 5},
                {"minor", 75},
                {"time", time},
                {"employeeNoString", employee},
                {"name", ""},
                {"cardNo", ""},
                {"doorNo", 1},
                {"cardReaderNo", 1},
                {"currentVerifyMode", "face"},
                {"attendanceStatus", "checkIn"},
                {"serialNo", serial}};
}

// `count` events one minute apart from 07:00 on 5 August 2026 (terminal time).
Json events(const std::string& prefix, int count) {
    // Employee numbers count from 0 and serials from 1: events("F", 3) gives F0 at 07:00 with
    // serial 1 up to F2 at 07:02 with serial 3.
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
        char time[64];
        // The index is split into hours and minutes, so i = 75 gives 08:15. The hour stays below
        // 24 while i is below 1020, far more than the 40 events used at most here.
        std::snprintf(time, sizeof time, "2026-08-05T%02d:%02d:00+07:00", 7 + i / 60, i % 60);
        items.push_back(event_item(prefix + std::to_string(i), time, i + 1));
    }
    return items;
}

using marendo::testing::read_bytes;

// This and the following accessors look the widget up by its object name on every call, so
// renaming a widget in the page breaks the tests here.
QLineEdit* start_date(const App& app) {
    return child<QLineEdit>(app, "start_date");
}

QLineEdit* end_date(const App& app) {
    return child<QLineEdit>(app, "end_date");
}

QLineEdit* output_dir(const App& app) {
    return child<QLineEdit>(app, "output_dir");
}

QListWidget* device_list(const App& app) {
    return child<QListWidget>(app, "device_list");
}

QPushButton* button_run(const App& app) {
    return child<QPushButton>(app, "button_run");
}

QPushButton* button_stop(const App& app) {
    return child<QPushButton>(app, "button_stop");
}

QProgressBar* progress(const App& app) {
    return child<QProgressBar>(app, "progress");
}

QTextEdit* log_box(const App& app) {
    return child<QTextEdit>(app, "log_box");
}

// Hands `message` to the window as the worker would and lets the window take it.
void deliver(App& app, marendo::WorkerMessage message) {
    // Draining by hand makes the effect visible as soon as the call returns, with no turn of the
    // event loop in between.
    app.channel->messages.put(std::move(message));
    app._drain_messages();
}

// One log line as shown: its text and its colour (empty for the default).
struct ShownLine {
    QString text;
    // In the form QColor::name() gives, such as "#c0392b".
    QString color;
};

// Walks the document block by block, one block to a log line. The colour is read from the first
// fragment alone, which is enough because a line is coloured whole.
std::vector<ShownLine> log_lines(const App& app) {
    std::vector<ShownLine> lines;
    for (QTextBlock block = log_box(app)->document()->begin(); block.isValid();
         block = block.next()) {
        // An empty document still has one block, and an empty block has no fragment whose format
        // could be read.
        if (block.text().isEmpty()) continue;
        const QTextCharFormat format = block.begin().fragment().charFormat();
        // Asking for the property keeps a line with no colour of its own apart from one that was
        // set to black.
        lines.push_back({block.text(), format.hasProperty(QTextFormat::ForegroundBrush)
                                           ? format.foreground().color().name()
                                           : QString()});
    }
    return lines;
}

// The whole log with its stamps, for searching in and for printing when a check fails.
QString log_text(const App& app) {
    return log_box(app)->toPlainText();
}

// The log line without its "[HH:MM:SS] " stamp, after checking the stamp.
QString unstamped(const QString& line) {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    // A line without a stamp gets a marker in front, so the comparison that follows fails and
    // shows the line.
    if (!stamp.match(line).hasMatch()) return QStringLiteral("<no stamp> ") + line;
    // The stamp is 11 characters long: two brackets, eight for the time and one blank.
    return line.mid(11);
}

}  // namespace

// Ticks ("อ่าน") every row of the terminal list, or none: what is read.
// Quietly, as the settings would have them: a tick of the clerk's is saved.
void tick_all(App& app, bool read = true) {
    // Holds back the list's signals until the function returns, so no handler runs for the rows
    // changed here.
    const QSignalBlocker quiet(device_list(app));
    for (int row = 0; row < device_list(app)->count(); ++row)
        device_list(app)->item(row)->setCheckState(read ? Qt::Checked : Qt::Unchecked);
}

// Reads the check marks, not the selection: a highlighted row counts for nothing here.
int ticked(App& app) {
    int count = 0;
    for (int row = 0; row < device_list(app)->count(); ++row)
        count += device_list(app)->item(row)->checkState() == Qt::Checked ? 1 : 0;
    return count;
}

// The tests press the real buttons and let the run go on in its worker thread, so they turn the
// event loop until finished() holds. Settings are written before the window is made, because it
// takes them up at its start. The simulators are declared before the window as well, so they are
// destroyed after it.
class TestDownloadPage final : public QObject {
    Q_OBJECT

private:
    // A terminal for each simulator, shown in the selection list with every row
    // ticked, and the output folder typed in.
    void set_devices(App& app, const std::vector<Device>& devices, const fs::path& folder) {
        // Set in memory only; the settings file is first written when a run is accepted.
        app.config_data.devices = devices;
        app._refresh_devices();
        // If the refresh leaves another number of rows, the list is filled by hand with one row
        // for each device, in the same order.
        if (device_list(app)->count() != static_cast<int>(devices.size())) {
            device_list(app)->clear();
            for (const Device& device : devices) device_list(app)->addItem(qstr(device.name));
        }
        // Has to come after the list is filled, since rows added later would not be ticked.
        tick_all(app);
        output_dir(app)->clear();
        // Typed key by key, as a user would. The path goes through UTF-16, so its characters do
        // not depend on the system's narrow encoding.
        QTest::keyClicks(output_dir(app), QString::fromStdU16String(folder.u16string()));
        // The range of 4 to 6 August encloses the events of 5 August and appears in the file names
        // as _20260804_20260806. Its two ends are typed in different forms on purpose.
        type_dates(app, QStringLiteral("2026-08-04"), QStringLiteral("06/08/2026"));
    }

    // Each field is cleared first, because keyClicks adds to the text already there.
    static void type_dates(App& app, const QString& start, const QString& end) {
        start_date(app)->clear();
        QTest::keyClicks(start_date(app), start);
        end_date(app)->clear();
        QTest::keyClicks(end_date(app), end);
    }

    // The default password is the one sim_args gives the simulator. Passing another one makes the
    // login fail.
    static Device device_for(const SimTerminal& sim, const QString& name,
                             const std::string& password = "demo12345") {
        return marendo::testing::sim_device(sim, name.toStdString(), password);
    }

    // Writes the events to a file and returns the command line for a simulator that serves them.
    // Two simulators in one test need different file names, or the second would overwrite the
    // events of the first.
    static std::vector<std::string> sim_args(const GuiFixture& fx, const std::string& file,
                                             const Json& items,
                                             std::vector<std::string> more = {}) {
        const fs::path path = fx.program_dir() / file;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a simulator opens it.
        std::ofstream(path) << items.dump();
        std::vector<std::string> args{"--events-file", path.string(), "--password", "demo12345"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Both parts are needed: the worker must have ended, and the window must have dealt with the
    // end and enabled the button again. It also holds before a run, so it says something only
    // after a click that started one.
    static bool finished(const App& app) {
        return button_run(app)->isEnabled() && !app.run_alive();
    }

private Q_SLOTS:
    void the_tab_has_its_boxes_buttons_and_defaults();
    void quick_ranges_fill_both_dates();
    void dates_typed_in_three_forms_are_accepted();
    // Each slot ending in _data fills the table for the slot of the same name, which is then run
    // once for each row.
    void dates_typed_in_three_forms_are_accepted_data();
    void refused_inputs_warn_in_order();
    void refused_inputs_warn_in_order_data();
    void folder_buttons_go_through_the_desktop();
    void progress_and_status_messages();
    void a_whole_run_writes_the_files_and_saves_first();
    void a_wrong_password_gives_a_red_line_and_a_failure_count();
    void stop_during_the_second_of_three_terminals();
    void keys_start_a_run_and_esc_asks_before_stopping_it();
    void merged_mode_with_a_failed_terminal_warns_and_marks_the_file();
    void two_terminals_of_the_same_name_write_two_files();
    void an_unwritable_folder_is_refused_before_any_exchange();
    void fixed_width_cp874_keeps_columns_with_invisible_characters();
    void closing_during_a_run_ends_at_once_and_saves();
    void the_list_shows_five_rows_and_the_log_eight_lines();
    void the_log_gives_up_height_first();
    void the_window_is_measured_as_shown_and_fits_a_small_screen();
    void an_empty_terminal_list_points_to_the_terminals_tab();
    void the_idle_progress_bar_is_drawn_as_a_bar();
    void since_last_ignores_the_dates_and_moves_the_bookkeeping();
    void since_last_with_an_end_leaves_what_is_newer_for_the_next_run();
    void buddhist_years_are_converted_and_each_date_is_shown_in_words();
    void last_month_and_the_last_range_come_back_at_the_next_start();
    void failed_terminals_are_explained_and_retried_alone();
    void a_run_where_every_terminal_failed_is_not_called_finished();
    void run_endings_tell_the_truth();
    void run_endings_tell_the_truth_data();
    void a_merged_retry_writes_the_whole_file_again();
    void a_doubtful_date_code_is_asked_about_before_the_run();
    void the_date_row_and_the_retry_button_fit_small_screens();
    void the_date_row_and_the_retry_button_fit_small_screens_data();
};

void TestDownloadPage::the_tab_has_its_boxes_buttons_and_defaults() {
    GuiFixture fx;
    // The folder and the number of days are checked further down, which shows that the page takes
    // its first values from the settings.
    fx.write_config(Json{{"output_dir", "/tmp/marendo-out"}, {"last_days", 3}});
    auto app = fx.make_app();

    QStringList captions;
    // findChildren searches at every depth, so boxes nested in other widgets are found too.
    for (const QGroupBox* box : app->tab_main()->findChildren<QGroupBox*>())
        captions << box->title();
    // The third caption counts ticked rows against all rows. With no terminal set up it reads 0 of
    // 0.
    QCOMPARE(captions, (QStringList{QStringLiteral(" ช่วงเวลา "), QStringLiteral(" ที่เก็บไฟล์ "),
                                    QStringLiteral(" เลือกเครื่องที่ต้องการดึงข้อมูล (อ่าน 0 จาก 0 เครื่อง) "),
                                    QStringLiteral(" ผลการทำงาน ")}));
    QStringList buttons;
    for (const QPushButton* button : app->tab_main()->findChildren<QPushButton*>())
        buttons << button->text();
    // Hidden buttons are listed too, so the retry button appears here although it is not visible
    // yet.
    QCOMPARE(buttons,
             (QStringList{QStringLiteral("วันนี้"), QStringLiteral("เมื่อวาน"),
                          QStringLiteral("7 วันล่าสุด"), QStringLiteral("30 วันล่าสุด"),
                          QStringLiteral("เดือนนี้"), QStringLiteral("เดือนที่แล้ว"),
                          QStringLiteral("เลือกโฟลเดอร์"), QStringLiteral("เปิดโฟลเดอร์"),
                          QStringLiteral("เลือกทั้งหมด"), QStringLiteral("ยกเลิกการเลือก"),
                          QStringLiteral("ดึงข้อมูล และบันทึกไฟล์ (&R)"), QStringLiteral("หยุด (&S)"),
                          QStringLiteral("ลองใหม่เฉพาะเครื่องที่ล้มเหลว"), QStringLiteral("ประวัติ")}));
    // Retrying is offered only after a run with failures.
    QVERIFY(!child<QPushButton>(*app, "button_retry_failed")->isVisible());
    QVERIFY(marendo::gui::is_accent(button_run(*app)));
    QVERIFY(button_run(*app)->isEnabled());
    QVERIFY(!button_stop(*app)->isEnabled());
    QCOMPARE(progress(*app)->width(), 300);
    QCOMPARE(device_list(*app)->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(log_box(*app)->isReadOnly());
    QCOMPARE(log_box(*app)->lineWrapMode(), QTextEdit::WidgetWidth);
    QCOMPARE(output_dir(*app)->text(), QStringLiteral("/tmp/marendo-out"));

    // With last_days at 3, a window opened on 10 August 2026 shows 2026-08-07 as the start and
    // 2026-08-10 as the end.
    const marendo::DateTime today = marendo::now_local();
    QCOMPARE(start_date(*app)->text(), qstr(marendo::format_date(marendo::add_days(today, -3))));
    QCOMPARE(end_date(*app)->text(), qstr(marendo::format_date(today)));

    // The two list buttons.
    for (const char* name : {"A", "B", "C"}) device_list(*app)->addItem(QString::fromLatin1(name));
    // The three rows were added straight to the list with no terminals behind them, so this button
    // is seen to work on the rows alone.
    QTest::mouseClick(app->tab_main()->findChild<QPushButton*>(QStringLiteral("button_select_all")),
                      Qt::LeftButton);
    QCOMPARE(ticked(*app), 3);
    QTest::mouseClick(
        app->tab_main()->findChild<QPushButton*>(QStringLiteral("button_select_none")),
        Qt::LeftButton);
    QCOMPARE(ticked(*app), 0);

    // Tagged lines are coloured whole and stamped.
    deliver(*app, marendo::LogLine{"plain"});
    deliver(*app, marendo::LogLine{"bad", marendo::Tone::error});
    deliver(*app, marendo::LogLine{"good", marendo::Tone::ok});
    const auto lines = log_lines(*app);
    QCOMPARE(lines.size(), std::size_t{3});
    QCOMPARE(unstamped(lines[0].text), QStringLiteral("plain"));
    // Empty means that no colour was set, so the line follows the palette.
    QCOMPARE(lines[0].color, QString());
    QCOMPARE(unstamped(lines[1].text), QStringLiteral("bad"));
    QCOMPARE(lines[1].color, QStringLiteral("#c0392b"));
    QCOMPARE(unstamped(lines[2].text), QStringLiteral("good"));
    QCOMPARE(lines[2].color, QStringLiteral("#1e7e34"));
}

void TestDownloadPage::quick_ranges_fill_both_dates() {
    GuiFixture fx;
    auto app = fx.make_app();
    const marendo::DateTime today = marendo::now_local();
    // Days back for the start and for the end. Today counts as a day, so seven days reach 6 back
    // and thirty reach 29. The -1 asks for the month so far in place of a count.
    const struct {
        const char* button;
        int back, forward;
    } cases[] = {{"range_today", 0, 0},
                 {"range_yesterday", 1, 1},
                 {"range_7_days", 6, 0},
                 {"range_30_days", 29, 0},
                 {"range_this_month", -1, 0}};
    for (const auto& c : cases) {
        QTest::mouseClick(app->tab_main()->findChild<QPushButton*>(QString::fromLatin1(c.button)),
                          Qt::LeftButton);
        // The expected dates come from the same quick_range the core offers, so this tests which
        // numbers stand behind each button, not the date arithmetic.
        const auto [start, end] = marendo::quick_range(today, c.back, c.forward);
        QCOMPARE(start_date(*app)->text(), qstr(marendo::format_date(start)));
        QCOMPARE(end_date(*app)->text(), qstr(marendo::format_date(end)));
    }
    // Choosing a range only fills the fields; it must not start a run.
    QVERIFY(!app->run_alive());
}

void TestDownloadPage::dates_typed_in_three_forms_are_accepted_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("iso") << QStringLiteral("2026-08-05");
    QTest::newRow("slashes") << QStringLiteral("05/08/2026");
    QTest::newRow("dashes") << QStringLiteral("05-08-2026");
    // Blanks around a date, as left by pasting, must not make it invalid.
    QTest::newRow("blanks") << QStringLiteral("  2026-08-05  ");
}

void TestDownloadPage::dates_typed_in_three_forms_are_accepted() {
    QFETCH(QString, text);
    GuiFixture fx;
    auto app = fx.make_app();
    type_dates(*app, text, QStringLiteral("2026-08-05"));  // the same day both ends is fine
    // Nothing is ticked or set up here, so the click cannot start a run, whatever the form of the
    // date.
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    // The dates passed: the next check, the terminal selection, speaks (here
    // with no terminal at all, so it points to the terminals tab).
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    QCOMPARE(fx.dialogs().last()->text, qstr(marendo::WARN_NO_DEVICES_YET));
}

// One row for each reason to refuse a run. A message that ends in a colon and a blank is compared
// as a beginning, since the system's own reason follows it.
void TestDownloadPage::refused_inputs_warn_in_order_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("select");
    QTest::addColumn<QString>("folder");  // "<file>": a folder below a plain file
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    // Shared by the rows whose text is not in an accepted form. A day that does not exist gets a
    // message of its own.
    const QString date_warning =
        QStringLiteral("รูปแบบวันที่ไม่ถูกต้อง ใช้ ปปปป-ดด-วว เช่น 2569-08-05 หรือ 05/08/2569");
    const int warning = static_cast<int>(Kind::warning);
    const auto S = [](const char* text) { return QString::fromUtf8(text); };
    // Year first is accepted with dashes but not with slashes.
    QTest::newRow("slashes year first")
        << S("2026/08/05") << S("2026-08-05") << true << S("out") << warning << date_warning;
    // Here the end date is the faulty one, so both fields are seen to be checked.
    QTest::newRow("two-digit year")
        << S("2026-08-05") << S("26-08-05") << true << S("out") << warning << date_warning;
    // The form is right but the day does not exist. The message names it as day/month/year
    // although it was typed year first.
    QTest::newRow("30 February") << S("2026-02-30") << S("2026-03-01") << true << S("out")
                                 << warning << S("ไม่มีวันที่ 30/02/2026");
    QTest::newRow("31 November") << S("2026-11-01") << S("31/11/2026") << true << S("out")
                                 << warning << S("ไม่มีวันที่ 31/11/2026");
    // Everything is wrong in this row: no date, no tick, no folder. The date warning alone is
    // expected, which fixes the dates as the first check.
    QTest::newRow("empty") << S("") << S("2026-03-01") << false << S("") << warning << date_warning;
    // The two ends are typed in different forms, so they have to be compared as dates and not as
    // text.
    QTest::newRow("end before start") << S("2026-08-05") << S("04/08/2026") << true << S("out")
                                      << warning << QStringLiteral("วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น");
    QTest::newRow("nothing selected") << S("2026-08-05") << S("2026-08-05") << false << S("out")
                                      << warning << QStringLiteral("กรุณาเลือกเครื่องอย่างน้อย 1 เครื่อง");
    // Three blanks count as no folder at all.
    QTest::newRow("blank folder") << S("2026-08-05") << S("2026-08-05") << true << S("   ")
                                  << warning << QStringLiteral("กรุณาเลือกโฟลเดอร์ที่จะเก็บไฟล์");
    // The one row that expects an error box and not a warning, because here the system refuses and
    // not the page's own checks.
    QTest::newRow("folder not creatable")
        << S("2026-08-05") << S("2026-08-05") << true << S("<file>")
        << static_cast<int>(Kind::error) << QStringLiteral("สร้างโฟลเดอร์ไม่ได้: ");
}

void TestDownloadPage::refused_inputs_warn_in_order() {
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(bool, select);
    QFETCH(QString, folder);
    QFETCH(int, kind);
    QFETCH(QString, message);
    GuiFixture fx;
    auto app = fx.make_app();
    // A default Device is enough, since every row is refused before a terminal is contacted.
    app->config_data.devices = {Device{}};
    device_list(*app)->clear();
    device_list(*app)->addItem(QStringLiteral("one"));
    if (select) tick_all(*app);
    if (folder == QLatin1String("<file>")) {
        // An ordinary file named "plain" stands where a folder would be needed, so "plain/sub"
        // cannot be created on any system.
        std::ofstream(fx.program_dir() / "plain") << "x";
        folder = QString::fromStdString((fx.program_dir() / "plain" / "sub").string());
    } else if (folder == QLatin1String("out")) {
        folder = QString::fromStdString((fx.program_dir() / "out").string());
    }
    output_dir(*app)->setText(folder);
    // Set last, and for each row, so the dates the page filled in at its start play no part.
    type_dates(*app, start, end);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);

    // Exactly one box, even where several inputs are wrong: checking stops at the first refusal.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto shown = *fx.dialogs().last();
    QCOMPARE(static_cast<int>(shown.kind), kind);
    QCOMPARE(shown.title, QStringLiteral("Marendo"));
    // The box belongs to the main window, not to the page inside it.
    QCOMPARE(shown.parent_at_show, static_cast<QWidget*>(app.get()));
    // Requires more text than the fixed beginning, so a box that leaves out the reason fails.
    if (message.endsWith(QLatin1String(": "))) {
        QVERIFY2(shown.text.startsWith(message) && shown.text.size() > message.size(),
                 qPrintable(shown.text));
    } else {
        QCOMPARE(shown.text, message);
    }
    // Refused: nothing started, nothing saved.
    QVERIFY(!app->run_alive());
    QVERIFY(button_run(*app)->isEnabled());
    // An accepted run saves the settings before it starts, so a missing file shows that the
    // refusal came earlier.
    QVERIFY(!fx.config_exists());
}

void TestDownloadPage::folder_buttons_go_through_the_desktop() {
    GuiFixture fx;
    auto app = fx.make_app();
    auto* choose = app->tab_main()->findChild<QPushButton*>(QStringLiteral("button_choose_folder"));
    auto* open = app->tab_main()->findChild<QPushButton*>(QStringLiteral("button_open_folder"));

    const QString start = QString::fromStdString(fx.program_dir().string());
    output_dir(*app)->setText(start);
    // Has to be queued before the click, because a chooser that finds the queue empty counts as
    // cancelled.
    fx.dialogs().choose_next(start + QStringLiteral("/chosen"));
    QTest::mouseClick(choose, Qt::LeftButton);
    QCOMPARE(fx.dialogs().last()->kind, Kind::choose_folder);
    // The chooser opens in the folder that stands in the entry.
    QCOMPARE(fx.dialogs().last()->text, start);
    // The entry shows the system's own separators, which on Windows turns the slashes round.
    QCOMPARE(output_dir(*app)->text(), QDir::toNativeSeparators(start + QStringLiteral("/chosen")));

    fx.dialogs().choose_next(std::nullopt);  // cancelled: nothing changes
    QTest::mouseClick(choose, Qt::LeftButton);
    QCOMPARE(output_dir(*app)->text(), QDir::toNativeSeparators(start + QStringLiteral("/chosen")));

    output_dir(*app)->clear();  // an empty entry starts in the working folder
    // No folder is queued, so this chooser is cancelled. Only the folder it starts in matters
    // here.
    QTest::mouseClick(choose, Qt::LeftButton);
    QCOMPARE(fx.dialogs().last()->text, QDir::currentPath());

    // Opening creates the folder first, and does nothing for an empty entry.
    fx.dialogs().clear();
    QTest::mouseClick(open, Qt::LeftButton);
    QVERIFY(fx.dialogs().shown().empty());
    // Neither "a" nor "b" exists, so the button has to create the whole path.
    const fs::path nested = fx.program_dir() / "a" / "b";
    output_dir(*app)->setText(QString::fromStdString(nested.string()));
    QTest::mouseClick(open, Qt::LeftButton);
    QVERIFY(fs::is_directory(nested));
    // The records were cleared above and the click with an empty entry added none, so one record
    // means that only this click opened a folder.
    QCOMPARE(fx.dialogs().of_kind(Kind::open_folder).size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->text, QString::fromStdString(nested.string()));
}

void TestDownloadPage::progress_and_status_messages() {
    GuiFixture fx;
    auto app = fx.make_app();
    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));
    QVERIFY(status != nullptr);

    QVERIFY(!progress(*app)->isTextVisible());
    // 30 of 75 is 40%. The bar and the status line are expected to carry the same text.
    deliver(*app, marendo::ProgressInfo{30, 75});
    QCOMPARE(progress(*app)->maximum(), 75);
    QCOMPARE(progress(*app)->value(), 30);
    QVERIFY(progress(*app)->isTextVisible());
    QCOMPARE(progress(*app)->text(), QStringLiteral("30/75 รายการ (40%)"));
    QCOMPARE(status->text(), QStringLiteral("30/75 รายการ (40%)"));
    // More read than announced: the bar and the percentage stop at the full 75 and 100%, while the
    // text still tells the true 90.
    deliver(*app, marendo::ProgressInfo{90, 75});
    QCOMPARE(progress(*app)->value(), 75);
    QCOMPARE(progress(*app)->text(), QStringLiteral("90/75 รายการ (100%)"));
    deliver(*app, marendo::ProgressInfo{12, 0});  // no total: the bar stays
    QCOMPARE(progress(*app)->maximum(), 75);
    QCOMPARE(progress(*app)->value(), 75);
    QCOMPARE(progress(*app)->text(), QStringLiteral("90/75 รายการ (100%)"));
    // Without a total the status line gives only the number read so far.
    QCOMPARE(status->text(), QStringLiteral("อ่านแล้ว 12 รายการ"));
    // The text sent along goes in front of the counts in the status line but not into the bar.
    // 4,000 of 20,009 is 19.99%, shown as 19% because it is rounded down.
    deliver(*app, marendo::ProgressInfo{4000, 20009, "เสร็จแล้ว 1 · กำลังอ่าน 2 · รอ 0"});
    QCOMPARE(status->text(),
             QStringLiteral("เสร็จแล้ว 1 · กำลังอ่าน 2 · รอ 0 — 4,000/20,009 รายการ (19%)"));
    QCOMPARE(progress(*app)->text(), QStringLiteral("4,000/20,009 รายการ (19%)"));
    // A plain status message replaces the whole line, counts included.
    deliver(*app, marendo::StatusText{"(1/2) กำลังอ่าน x — y"});
    QCOMPARE(status->text(), QStringLiteral("(1/2) กำลังอ่าน x — y"));

    // A stopped run ends with its summary: what was written, what was not read.
    app->tab_main()->_stop_download();
    // Until the worker reports its end, the line says that stopping is under way.
    QCOMPARE(status->text(), QStringLiteral("กำลังหยุด…"));
    marendo::RunOutcome done;
    // The outcome is built by hand: the first terminal was read and points to file 0 in the list
    // of files, and the second is left in its default state, which must read as not read.
    done.stopped = true;
    done.terminals.resize(2);
    done.terminals[0].name = "ก";
    done.terminals[0].state = marendo::TerminalState::read;
    done.terminals[0].read = 3;
    done.terminals[0].file = 0;
    done.terminals[1].name = "ข";
    marendo::FileOutcome file;
    file.name = "a.txt";
    file.path = "/x/a.txt";
    file.counts = {3, 3, 0, 0};
    done.files = {file};
    deliver(*app, done);
    QCOMPARE(status->text(), QStringLiteral("หยุดการทำงานแล้ว — บันทึก 1 ไฟล์ (อ่าน 3 · เขียน 3 รายการ)"));
    // The bar returns to its idle look, empty and without text.
    QCOMPARE(progress(*app)->value(), 0);
    QVERIFY(!progress(*app)->isTextVisible());
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    QVERIFY(fx.dialogs().last()->text.contains(QStringLiteral("ข — ไม่ได้อ่าน (หยุดก่อน)")));
    // A terminal left out by a stop has not failed, so no retry is offered.
    QVERIFY(!child<QPushButton>(*app, "button_retry_failed")->isVisible());
    const auto lines = log_lines(*app);
    // The line about the stop comes last in the log, after the summary, and is red.
    QCOMPARE(unstamped(lines.back().text), QStringLiteral("ผู้ใช้สั่งหยุด"));
    QCOMPARE(lines.back().color, QStringLiteral("#c0392b"));
}

void TestDownloadPage::a_whole_run_writes_the_files_and_saves_first() {
    GuiFixture fx;
    // Three events here and one from the other terminal, which makes the totals of 4 expected
    // below.
    SimTerminal front(sim_args(fx, "front.json", events("F", 3)));
    SimTerminal back(sim_args(fx, "back.json", events("B", 1)));
    // One terminal after another: the log's lines in list order.
    fx.write_config(
        Json{{"parallel_terminals", 1}, {"format", {{"header", "# {device} {count}"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out" / "new";  // created by the run
    set_devices(*app, {device_for(front, FRONT), device_for(back, BACK)}, out);

    // The checks that follow read the buttons before the event loop turns again, so the click
    // itself must have switched them.
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    // The click returns at once; the run goes on behind the window.
    QVERIFY(!button_run(*app)->isEnabled());
    QVERIFY(button_stop(*app)->isEnabled());
    // Collected and saved before the run, with the typed folder.
    QVERIFY(fx.config_exists());
    // The folder was typed only in the window, so finding it in the file shows that the entry was
    // collected before saving.
    QCOMPARE(qstr(fx.read_config()["output_dir"].get<std::string>()),
             QString::fromStdU16String(out.u16string()));

    // Waiting this way keeps the event loop turning, which the window needs to take the worker's
    // messages. A plain sleep would never see the run end.
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));
    QCOMPARE(status->text(), QStringLiteral("เสร็จสิ้น — บันทึก 2 ไฟล์ (อ่าน 4 · เขียน 4 รายการ)"));
    QVERIFY(!button_stop(*app)->isEnabled());
    QCOMPARE(progress(*app)->value(), 0);

    // No file name pattern is set, so the default applies: the terminal's name, the first day and
    // the last day.
    const fs::path front_file =
        out / marendo::path_from_utf8(FRONT.toStdString() + "_20260804_20260806.txt");
    const fs::path back_file =
        out / marendo::path_from_utf8(BACK.toStdString() + "_20260804_20260806.txt");
    // Compared as whole bytes: the UTF-8 byte order mark, the header with the terminal's name and
    // its count, then one line for each event with tabs between the columns and CRLF at the end.
    QCOMPARE(qstr(read_bytes(front_file)),
             qstr("\xEF\xBB\xBF# " + FRONT.toStdString() + " 3\r\nF0\t05/08/2026 07:00:00\t" +
                  FRONT.toStdString() + "\r\nF1\t05/08/2026 07:01:00\t" + FRONT.toStdString() +
                  "\r\nF2\t05/08/2026 07:02:00\t" + FRONT.toStdString() + "\r\n"));
    QCOMPARE(qstr(read_bytes(back_file)),
             qstr("\xEF\xBB\xBF# " + BACK.toStdString() + " 1\r\nB0\t05/08/2026 07:00:00\t" +
                  BACK.toStdString() + "\r\n"));

    const auto lines = log_lines(*app);
    // Stamps differ from run to run, so they are checked and cut off before the texts are
    // compared.
    QStringList texts;
    for (const auto& line : lines) texts << unstamped(line.text);
    // The port is asked from the running simulator, because the log shows it and it is not fixed
    // here.
    const QString front_port = QString::number(front.port());
    const QString back_port = QString::number(back.port());
    // Three lines for each terminal, then the summary with one line for each and the closing line:
    // ten in all, in list order because one terminal is read at a time.
    QCOMPARE(texts,
             (QStringList{
                 QStringLiteral("เชื่อมต่อ %1 (127.0.0.1:%2) …").arg(FRONT, front_port),
                 QStringLiteral("  ได้ 3 รายการจาก %1").arg(FRONT),
                 QStringLiteral("  ✓ บันทึก %1_20260804_20260806.txt (เขียน 3 รายการ)").arg(FRONT),
                 QStringLiteral("เชื่อมต่อ %1 (127.0.0.1:%2) …").arg(BACK, back_port),
                 QStringLiteral("  ได้ 1 รายการจาก %1").arg(BACK),
                 QStringLiteral("  ✓ บันทึก %1_20260804_20260806.txt (เขียน 1 รายการ)").arg(BACK),
                 QStringLiteral("สรุปผลแต่ละเครื่อง:"),
                 QStringLiteral("  • %1: อ่าน 3 · เขียน 3 รายการ").arg(FRONT),
                 QStringLiteral("  • %1: อ่าน 1 · เขียน 1 รายการ").arg(BACK),
                 QStringLiteral("เสร็จสิ้น บันทึกทั้งหมด 2 ไฟล์"),
             }));
    // Index 2 is the first saved file and 9 the closing line, both green. The line about
    // connecting keeps the default colour.
    QCOMPARE(lines[2].color, QStringLiteral("#1e7e34"));
    QCOMPARE(lines[0].color, QString());
    QCOMPARE(lines[9].color, QStringLiteral("#1e7e34"));

    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
    // Counts and folder are added up over both terminals: 3 and 1 events make 4, in 2 files.
    QCOMPARE(fx.dialogs().last()->text,
             QStringLiteral("ดึงข้อมูลเสร็จสิ้น\nอ่าน 4 · เขียน 4 รายการ\nบันทึก 2 ไฟล์ไว้ที่\n") +
                 QString::fromStdU16String(out.u16string()));
}

void TestDownloadPage::a_wrong_password_gives_a_red_line_and_a_failure_count() {
    GuiFixture fx;
    SimTerminal front(sim_args(fx, "front.json", events("F", 2)));
    SimTerminal back(sim_args(fx, "back.json", events("B", 2)));
    fx.write_config(Json{{"parallel_terminals", 1}});  // the failure's line comes second
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    // Only the first terminal gets a wrong password. The second must still be read after the first
    // has failed.
    set_devices(*app, {device_for(front, FRONT, "wrong"), device_for(back, BACK)}, out);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);

    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));
    // The counts cover only what was read, the 2 events of the second terminal. The failure is
    // added behind them.
    QCOMPARE(
        status->text(),
        QStringLiteral("ดึงข้อมูลไม่ครบ — บันทึก 1 ไฟล์ (อ่าน 2 · เขียน 2 รายการ), อ่านไม่สำเร็จ 1 เครื่อง"));
    const auto lines = log_lines(*app);
    // Guards the access to lines[1] below, since a failing QVERIFY leaves the test here.
    QVERIFY(lines.size() >= 2);
    // Index 1, because the line about connecting comes first. The log gives the code 401 and what
    // to check; the box below gives only the short reason.
    QCOMPARE(
        unstamped(lines[1].text),
        QStringLiteral("  ✗ %1: Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้")
            .arg(FRONT));
    QCOMPARE(lines[1].color, QStringLiteral("#c0392b"));
    QVERIFY(
        fs::exists(out / marendo::path_from_utf8(BACK.toStdString() + "_20260804_20260806.txt")));
    // A terminal that could not be read gets no file, not even an empty one that might pass for a
    // day without events.
    QVERIFY(
        !fs::exists(out / marendo::path_from_utf8(FRONT.toStdString() + "_20260804_20260806.txt")));
    // The box says which terminal is missing, not that all went well.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    QCOMPARE(fx.dialogs().last()->text,
             QStringLiteral("ดึงข้อมูลไม่ครบ\n  • %1 — อ่านไม่สำเร็จ: Username หรือ Password "
                            "ไม่ถูกต้อง\nอ่าน 2 · เขียน 2 รายการ\nบันทึก 1 ไฟล์ไว้ที่\n%2")
                 .arg(FRONT, QString::fromStdU16String(out.u16string())));
}

void TestDownloadPage::merged_mode_with_a_failed_terminal_warns_and_marks_the_file() {
    GuiFixture fx;
    SimTerminal front(sim_args(fx, "front.json", events("F", 2)));
    SimTerminal back(sim_args(fx, "back.json", events("B", 2)));
    fx.write_config(
        Json{{"format", {{"merge_devices", true}, {"filename_template", "{device}.txt"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    // The failing terminal comes first in the list, so the merged file has to go on without it.
    set_devices(*app, {device_for(front, FRONT, "wrong"), device_for(back, BACK)}, out);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);

    // In merged mode {device} becomes AllDevices, and the mark for an incomplete file goes between
    // the name and the extension.
    QVERIFY(fs::exists(out / marendo::path_from_utf8("AllDevices (ไม่ครบ).txt")));
    // The clean name stays free, so that half the data cannot be taken for the whole.
    QVERIFY(!fs::exists(out / "AllDevices.txt"));
    const auto lines = log_lines(*app);
    // How many terminals are read at a time is not set here, so the file's line is searched for
    // and not taken by its index.
    const auto file_line = *std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return unstamped(line.text).startsWith(QStringLiteral("  ⚠ บันทึก"));
    });
    QCOMPARE(
        unstamped(file_line.text),
        QStringLiteral("  ⚠ บันทึก AllDevices (ไม่ครบ).txt (เขียน 2 รายการ) — ไม่ครบ: ไม่มีข้อมูลของ %1")
            .arg(FRONT));
    // Red although a file was written, because a terminal is missing from it.
    QCOMPARE(file_line.color, QStringLiteral("#c0392b"));
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    // Only the beginning is compared: the heading and the failed terminal. The counts and the
    // folder follow.
    QVERIFY(fx.dialogs().last()->text.startsWith(
        QStringLiteral("ดึงข้อมูลไม่ครบ\n  • %1 — อ่านไม่สำเร็จ: Username หรือ Password ไม่ถูกต้อง\n")
            .arg(FRONT)));
}

void TestDownloadPage::two_terminals_of_the_same_name_write_two_files() {
    GuiFixture fx;
    // Two events here and one from the other terminal, so the count in each log line tells which
    // file came from which.
    SimTerminal first(sim_args(fx, "a.json", events("A", 2)));
    SimTerminal second(sim_args(fx, "b.json", events("B", 1)));
    // One after another, so the second in the list is the one numbered.
    fx.write_config(
        Json{{"parallel_terminals", 1}, {"format", {{"filename_template", "{device}.txt"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    const QString name = QStringLiteral("เครื่องใหม่");
    set_devices(*app, {device_for(first, name), device_for(second, name)}, out);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);

    QStringList saved;
    // Picks the lines about saved files out of the log. The tick mark in the search leaves out
    // incomplete files.
    for (const auto& line : log_lines(*app))
        if (unstamped(line.text).startsWith(QStringLiteral("  ✓ บันทึก ")))
            saved << unstamped(line.text);
    // The second file gets a number before its extension; without it the second terminal would
    // overwrite the first.
    QCOMPARE(saved, (QStringList{QStringLiteral("  ✓ บันทึก %1.txt (เขียน 2 รายการ)").arg(name),
                                 QStringLiteral("  ✓ บันทึก %1 (2).txt (เขียน 1 รายการ)").arg(name)}));
    // A1 comes only from the first simulator and B0 only from the second. The tab after it makes
    // the search match a whole number and not the start of a longer one.
    QVERIFY(read_bytes(out / marendo::path_from_utf8(utf8(name) + ".txt")).find("A1\t") !=
            std::string::npos);
    QVERIFY(read_bytes(out / marendo::path_from_utf8(utf8(name) + " (2).txt")).find("B0\t") !=
            std::string::npos);
    QCOMPARE(fx.dialogs().last()->text,
             QStringLiteral("ดึงข้อมูลเสร็จสิ้น\nอ่าน 3 · เขียน 3 รายการ\nบันทึก 2 ไฟล์ไว้ที่\n") +
                 QString::fromStdU16String(out.u16string()));
}

void TestDownloadPage::an_unwritable_folder_is_refused_before_any_exchange() {
    GuiFixture fx;
    SimTerminal front(sim_args(fx, "front.json", events("F", 2)));
    auto app = fx.show_app();
    marendo::testing::TempDir dir;
    const fs::path out = marendo::testing::unwritable_folder(dir);
    set_devices(*app, {device_for(front, FRONT)}, out);

    // The events and the password are in order, so the folder is the one thing that can stop this
    // run.
    QTest::mouseClick(button_run(*app), Qt::LeftButton);

    // Read straight after the click: the folder is tried while the click is handled, not later in
    // the worker.
    QVERIFY(!app->run_alive());
    QVERIFY(button_run(*app)->isEnabled());
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    const QString start = QStringLiteral("เขียนไฟล์ลงโฟลเดอร์นี้ไม่ได้: %1\n")
                              .arg(QString::fromStdU16String(out.u16string()));
    // What follows the beginning is the system's reason, which differs between systems. The next
    // check only asks that there is one.
    QVERIFY2(fx.dialogs().last()->text.startsWith(start), qPrintable(fx.dialogs().last()->text));
    QVERIFY(fx.dialogs().last()->text.size() > start.size());
    // The simulator counts the exchanges it has had, so 0 shows that the terminal was not
    // contacted.
    QCOMPARE(front.exchanges(), 0);
}

void TestDownloadPage::fixed_width_cp874_keeps_columns_with_invisible_characters() {
    GuiFixture fx;
    // With an empty prefix the employee numbers are just 0, 1 and 2, set to the right in three
    // columns by {id:>3}.
    Json items = events("", 3);
    // A zero-width space inside the first name and a U+FEFF before the second. Neither can be seen
    // on screen, but each is a character of the text.
    items[0]["name"] = "สม\u200bชาย";
    items[1]["name"] = "\ufeffสมชาย";
    items[2]["name"] = "สมชาย";
    SimTerminal front(sim_args(fx, "front.json", items));
    fx.write_config(Json{{"format",
                          {{"line_template", "{name:<8}|{id:>3}|"},
                           {"encoding", "cp874"},
                           {"line_ending", "LF"},
                           {"filename_template", "{device}.txt"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(front, QStringLiteral("F"))}, out);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);

    // Code page 874 has no byte for either character, so each becomes a question mark and takes a
    // column. The first two names then have 6 characters and get 2 blanks, the third has 5 and
    // gets 3, and the bar stands in the ninth column each time.
    QCOMPARE(read_bytes(out / "F.txt"), std::string("\xCA\xC1?\xAA\xD2\xC2  |  0|\n"
                                                    "?\xCA\xC1\xAA\xD2\xC2  |  1|\n"
                                                    "\xCA\xC1\xAA\xD2\xC2   |  2|\n"));
}

void TestDownloadPage::stop_during_the_second_of_three_terminals() {
    GuiFixture fx;
    SimTerminal first(sim_args(fx, "a.json", events("A", 2)));
    // Twelve events in pages of 3 make four pages, each answer 150 ms late, which leaves time to
    // press Stop between the first page and the last.
    SimTerminal second(sim_args(fx, "b.json", events("B", 12), {"--fault", "delay-ms:150"}));
    SimTerminal third(sim_args(fx, "c.json", events("C", 2)));
    // One after another: the third is still waiting when Stop is pressed.
    fx.write_config(Json{{"page_size", 3},
                         {"parallel_terminals", 1},
                         {"format", {{"filename_template", "{device}.txt"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    fs::create_directories(out);
    // A complete file from an earlier run under the same name. An interrupted run must leave it as
    // it is.
    std::ofstream(out / "B.txt") << "yesterday's complete file";
    set_devices(*app, {device_for(first, "A"), device_for(second, "B"), device_for(third, "C")},
                out);

    // The user presses Stop once the second terminal's first page has shown.
    bool second_started = false;
    bool pressed = false;
    // The observer sees the messages as the window handles them, so Stop is pressed at a known
    // point of the run and not after a guessed delay.
    app->set_message_observer([&](const marendo::WorkerMessage& message) {
        const auto* status = std::get_if<marendo::StatusText>(&message);
        // The status that begins with "(2/3)" marks the second terminal. Progress seen before it
        // belongs to the first.
        if (status != nullptr && status->text.starts_with("(2/3)")) second_started = true;
        // Later progress messages must not press the button again, hence the flag.
        if (second_started && !pressed && std::holds_alternative<marendo::ProgressInfo>(message)) {
            pressed = true;
            QTest::mouseClick(button_stop(*app), Qt::LeftButton);
        }
    });
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);

    // Without this a run that ended before Stop was pressed could go unnoticed until the later
    // checks.
    QVERIFY(pressed);
    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));
    // Only the beginning is fixed, since the counts depend on how far the second terminal got.
    QVERIFY2(status->text().startsWith(QStringLiteral("หยุดการทำงานแล้ว — บันทึก ")),
             qPrintable(status->text()));
    const auto lines = log_lines(*app);
    QCOMPARE(unstamped(lines.back().text), QStringLiteral("ผู้ใช้สั่งหยุด"));
    QCOMPARE(lines.back().color, QStringLiteral("#c0392b"));
    // A stop ends with its summary: the third terminal was never read.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    QVERIFY2(fx.dialogs().last()->text.startsWith(QStringLiteral("หยุดการดึงข้อมูลแล้ว\n")),
             qPrintable(fx.dialogs().last()->text));
    // The first terminal was read to its end before the stop, so its file has the plain name.
    QVERIFY(fs::exists(out / "A.txt"));
    QCOMPARE(read_bytes(out / "B.txt"), std::string("yesterday's complete file"));
    QVERIFY(!fs::exists(out / "C.txt"));
    // The stop also keeps terminals still waiting from being contacted at all.
    QCOMPARE(third.exchanges(), 0);
    const std::string partial = read_bytes(out / marendo::path_from_utf8("B (ไม่ครบ).txt"));
    // The first event was read and the last of the twelve was not, so the file is truly a part,
    // kept under the marked name beside the old one.
    QVERIFY(partial.find("B0\t") != std::string::npos);
    QVERIFY(partial.find("B11\t") == std::string::npos);
    // The partial file's line is red and says why.
    const auto file_line = *std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return unstamped(line.text).startsWith(QStringLiteral("  ⚠ บันทึก"));
    });
    QVERIFY2(unstamped(file_line.text).startsWith(QStringLiteral("  ⚠ บันทึก B (ไม่ครบ).txt (")),
             qPrintable(file_line.text));
    // The count in the middle varies, so the line is checked from its beginning and from its end.
    QVERIFY(unstamped(file_line.text).endsWith(QStringLiteral(" รายการ) — ไม่ครบ: หยุดก่อนอ่านจบ")));
    QCOMPARE(file_line.color, QStringLiteral("#c0392b"));
}

// F5 starts a run from any page; Esc stops it only after a yes, and a hasty
// Enter on the question is a no.
void TestDownloadPage::keys_start_a_run_and_esc_asks_before_stopping_it() {
    GuiFixture fx;
    // Forty events in pages of 2 make 20 pages, and at 1.5 s an answer that is some 30 s, so the
    // run is still going at every key pressed below. The timeout of 10 stays well above the delay.
    SimTerminal slow(sim_args(fx, "slow.json", events("S", 40), {"--fault", "delay-ms:1500"}));
    fx.write_config(Json{{"page_size", 2}, {"timeout", 10}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(slow, QStringLiteral("S"))}, out);
    auto* notebook = child<QTabWidget>(*app, "notebook");
    // Starts on another page, so that F5 also has to bring the download page to the front.
    notebook->setCurrentWidget(app->tab_format());
    app->activateWindow();
    // Keyboard shortcuts work only in the active window, so the keys would be lost before this.
    QVERIFY(QTest::qWaitForWindowActive(app.get()));

    // Esc with no run asks nothing.
    QTest::keyClick(app.get(), Qt::Key_Escape);
    QVERIFY(fx.dialogs().shown().empty());

    QTest::keyClick(app.get(), Qt::Key_F5);
    // Checked without waiting: the key starts the run before it returns.
    QVERIFY(app->run_alive());
    QCOMPARE(notebook->currentWidget(), app->tab_main());

    // No: the run goes on.
    fx.dialogs().answer_next(false);
    QTest::keyClick(app.get(), Qt::Key_Escape);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::question);
    QCOMPARE(fx.dialogs().last()->text, QStringLiteral("ต้องการหยุดการดึงข้อมูลหรือไม่?"));
    // After a no the worker must not have been told anything, and the stop button stays usable.
    QVERIFY(!app->channel->stop_flag.is_set());
    QVERIFY(button_stop(*app)->isEnabled());
    // F5 again while a run goes on starts nothing and asks nothing.
    QTest::keyClick(app.get(), Qt::Key_F5);
    // Still the one box from the question above, so the second F5 added neither a warning nor a
    // question.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});

    // Yes: stopped, as the stop button stops.
    fx.dialogs().answer_next(true);
    QTest::keyClick(app.get(), Qt::Key_Escape);
    // The flag is set at once, but the worker ends only when it next looks at it, so the end
    // itself has to be waited for.
    QVERIFY(app->channel->stop_flag.is_set());
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    QCOMPARE(unstamped(log_lines(*app).back().text), QStringLiteral("ผู้ใช้สั่งหยุด"));

    // Ctrl+Enter starts the next run.
    QTest::keyClick(app.get(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(app->run_alive());
    // Called directly, which asks no question. The wait after it lets the worker finish before the
    // simulator goes away.
    app->tab_main()->_stop_download();
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
}

void TestDownloadPage::closing_during_a_run_ends_at_once_and_saves() {
    GuiFixture fx;
    // Every answer comes 3 s late, in time for the session's 10 s.
    SimTerminal slow(sim_args(fx, "slow.json", events("S", 40), {"--fault", "delay-ms:3000"}));
    fx.write_config(Json{{"page_size", 2}, {"timeout", 10}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(slow, QStringLiteral("S"))}, out);
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QVERIFY(app->run_alive());
    // Copies of the shared pointers, taken while the window exists, so the flag and the channel
    // can still be read after app.reset().
    const auto alive = app->worker_alive;
    const auto channel = app->channel;
    // Once the terminal has answered the first exchange (the login challenge),
    // the worker is past the stop test before its first page and waits 3 s for
    // the page itself: the window closes while the worker is surely inside that
    // request. A stop set earlier would end the run at its first stop test.
    QTRY_VERIFY_WITH_TIMEOUT(slow.exchanges() >= 1, 15000);
    // The log already names the terminal, which shows that the window has taken messages from the
    // running worker.
    QVERIFY(log_text(*app).contains(QStringLiteral("เชื่อมต่อ S")));

    // No: the window stays and the run goes on; nothing is written.
    fs::remove(fx.config_file());
    fx.dialogs().answer_next(false);
    // close() returns false when the window refuses to go.
    QVERIFY(!app->close());
    QCOMPARE(fx.dialogs().last()->kind, Kind::question);
    QCOMPARE(fx.dialogs().last()->text, QStringLiteral("กำลังดึงข้อมูลอยู่ ต้องการปิดโปรแกรมหรือไม่?"));
    QVERIFY(!channel->stop_flag.is_set());
    // The start of the run had written this file and it was removed above, so its absence shows
    // that a refused close saves nothing.
    QVERIFY(!fx.config_exists());
    QVERIFY(app->run_alive());

    // Yes: the stop flag is set, the settings are saved and the window closes
    // without waiting for the worker, which is still in a slow request.
    output_dir(*app)->setText(QStringLiteral("/tmp/typed-after-start"));
    fx.dialogs().answer_next(true);
    QVERIFY(app->close());
    QVERIFY(channel->stop_flag.is_set());
    QVERIFY(fx.config_exists());
    // The folder typed after the start is the one saved, so the settings are collected again at
    // closing and not kept from the start of the run.
    QCOMPARE(qstr(fx.read_config()["output_dir"].get<std::string>()),
             QStringLiteral("/tmp/typed-after-start"));
    // Still true right after the close, so closing did not wait for the worker.
    QVERIFY2(alive->load(), qPrintable(log_text(*app)));

    // The window goes while the worker still runs; what the worker holds
    // outlives it, and the worker ends on its own at the next stop test.
    app.reset();
    // The 20 s leave ample room for the late answer of 3 s before the worker sees the flag.
    QTRY_VERIFY_WITH_TIMEOUT(!alive->load(), 20000);
    bool done_last = false;
    // With the window gone nobody else takes messages, so the rest is still in the queue. The
    // variable is set anew for every message and in the end tells whether the last one was the
    // outcome.
    while (auto message = channel->messages.try_take())
        done_last = std::holds_alternative<marendo::RunOutcome>(*message);
    QVERIFY(done_last);
}

// The window opens at the natural height of its pages where the screen has
// room, so the list and the log stand at the sizes they ask for.
void TestDownloadPage::the_list_shows_five_rows_and_the_log_eight_lines() {
    GuiFixture fx;
    auto app = fx.show_app();
    // The test screen may be shorter than the window's natural height.
    app->resize(app->width(), app->sizeHint().height());
    // The window system may apply a new size later, so the height is waited for.
    QTRY_COMPARE(app->height(), app->sizeHint().height());
    QListWidget* list = device_list(*app);
    QTextEdit* log = log_box(*app);

    // A row is taken to be as high as a line of the list's font. With 20 px a row the viewport
    // must have from 100 to 119 px.
    const int row = QFontMetrics(list->font()).height();
    QVERIFY2(list->viewport()->height() >= 5 * row && list->viewport()->height() < 6 * row,
             qPrintable(QStringLiteral("list viewport %1 px, row %2 px")
                            .arg(list->viewport()->height())
                            .arg(row)));
    // Five rows leave nothing to scroll, so the bar's maximum is 0. The sixth raises it. Both are
    // waited for, since the layout catches up in the event loop.
    for (int i = 0; i < 5; ++i) list->addItem(QStringLiteral("ประตู %1").arg(i));
    QTRY_COMPARE(list->verticalScrollBar()->maximum(), 0);
    list->addItem(QStringLiteral("ประตู 6"));
    QTRY_VERIFY(list->verticalScrollBar()->maximum() > 0);

    // Log lines hold Thai, whose marks the fallback fonts draw taller than
    // Latin: eight such lines fit, a ninth scrolls.
    const QString line = QStringLiteral("[10:00:00] เชื่อมต่อ ประตูหน้า (10.0.0.1:80) ได้ 140 รายการ");
    // Eight copies of the line, joined by line breaks, must fit without scrolling.
    log->setPlainText(QStringList(8, line).join(QLatin1Char('\n')));
    QTRY_COMPARE(log->verticalScrollBar()->maximum(), 0);
    log->setPlainText(QStringList(9, line).join(QLatin1Char('\n')));
    QTRY_VERIFY(log->verticalScrollBar()->maximum() > 0);
}

void TestDownloadPage::the_log_gives_up_height_first() {
    GuiFixture fx;
    auto app = fx.show_app();
    // From the natural height, which the test screen may not have room for.
    app->setMinimumSize(0, 0);
    // Starting from the size hint keeps the sums below the same on every test screen.
    app->resize(app->width(), app->sizeHint().height());
    QTRY_COMPARE(app->height(), app->sizeHint().height());
    QListWidget* list = device_list(*app);
    QTextEdit* log = log_box(*app);
    auto* terminals = child<QGroupBox>(*app, "terminal_box");
    auto* log_group = child<QGroupBox>(*app, "log_group");
    // The minimum is lifted so the layout's own behaviour shows.
    app->setMinimumSize(0, 0);
    // The starting sizes are taken before the first resize, as every later expectation is reckoned
    // from them.
    const int width = app->width();
    const int start_height = app->height();
    const int list_start = list->height();
    const int log_start = log->height();
    // What each box has beyond its natural height, and can give up below it.
    const int list_extra = terminals->height() - terminals->sizeHint().height();
    // Any height beyond the size hints is subtracted later, so that the shrinking starts exactly
    // at the natural height.
    const int log_extra = log_group->height() - log_group->sizeHint().height();
    const int log_least = log_group->minimumSizeHint().height();
    const int list_slack = terminals->sizeHint().height() - terminals->minimumSizeHint().height();
    const int log_slack = log_group->sizeHint().height() - log_least;
    // The steps below rely on these: no box starts under its natural height, and each can give up
    // at least 20 px, more than the 15 taken from the list.
    QVERIFY2(list_extra >= 0 && log_extra >= 0 && list_slack >= 20 && log_slack >= 20,
             qPrintable(QStringLiteral("extra %1/%2, slack %3/%4")
                            .arg(list_extra)
                            .arg(log_extra)
                            .arg(list_slack)
                            .arg(log_slack)));

    // Below the natural height the log shrinks, down to its smallest...
    const int natural_height = start_height - list_extra - log_extra;
    app->resize(width, natural_height - log_slack);
    // The window lost exactly what the log can give, so the log stands at its minimum and the
    // terminal list is untouched.
    QTRY_COMPARE(log_group->height(), log_least);
    QCOMPARE(terminals->height(), terminals->sizeHint().height());
    // ...and only then the list, so the terminals stay in sight longest.
    app->resize(width, natural_height - log_slack - 15);
    // With the log at its minimum, the further 15 px can come only from the list.
    QTRY_COMPARE(terminals->height(), terminals->sizeHint().height() - 15);
    QCOMPARE(log_group->height(), log_least);

    // Extra height goes to both boxes, most of it to the log.
    app->resize(width, start_height + 200);
    // Of the 200 px added, the list gets at least 40 and the log at least 140. Together they take
    // all 200, so no other part of the page may grow.
    QTRY_VERIFY(list->height() >= list_start + 40);
    QVERIFY(log->height() >= log_start + 140);
    QCOMPARE(list->height() - list_start + log->height() - log_start, 200);
}

void TestDownloadPage::the_window_is_measured_as_shown_and_fits_a_small_screen() {
    GuiFixture fx;
    auto app = fx.show_app();
    // The minimum was taken during construction; once shown, with every widget
    // polished in its final font, the contents must need no more than that.
    const QSize least = app->minimumSizeHint();
    // The larger of a fixed floor and what the contents need: contents needing 480 px would still
    // give a minimum height of 520.
    QCOMPARE(app->minimumHeight(), std::max(520, least.height()));
    QCOMPARE(app->minimumWidth(), std::max(720, least.width()));

    // Whatever fonts stand in for Tahoma here, the window with a usual frame
    // fits a 1280 x 720 screen less a 40-pixel task bar.
    const auto frame = marendo::layout::USUAL_FRAME;
    QVERIFY2(app->minimumHeight() + frame.top + frame.bottom <= 720 - 40,
             qPrintable(QString::number(app->minimumHeight())));
    QVERIFY2(app->minimumWidth() + frame.left + frame.right <= 1280,
             qPrintable(QString::number(app->minimumWidth())));
}

void TestDownloadPage::an_empty_terminal_list_points_to_the_terminals_tab() {
    GuiFixture fx;
    auto app = fx.show_app();
    auto* hint = child<QLabel>(*app, "device_list_hint");
    // Waited for, since the hint appears only once the window is really shown.
    QTRY_VERIFY(hint->isVisible());
    QCOMPARE(hint->text(), QStringLiteral("ยังไม่มีเครื่องสแกน — เพิ่มเครื่องที่แท็บ \"เครื่องสแกน\""));
    // Inside the list, where the rows would be.
    QCOMPARE(hint->parentWidget(), device_list(*app)->viewport());

    // The run button says the same when pressed.
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    QCOMPARE(fx.dialogs().last()->text,
             QStringLiteral("ยังไม่มีเครื่องสแกน กรุณาเพิ่มเครื่องที่แท็บ \"เครื่องสแกน\" ก่อน"));

    // With a terminal the hint goes; with all of them deselected the usual
    // warning is back.
    Device device;
    // A name is all it needs, because the run is refused before the terminal is contacted.
    device.name = "ประตูหน้า";
    app->config_data.devices = {device};
    app->_refresh_devices();
    QTRY_VERIFY(!hint->isVisible());
    // Unticked by hand, so that the refusal is about the selection whatever the state of a new
    // row.
    tick_all(*app, false);
    fx.dialogs().clear();
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QCOMPARE(fx.dialogs().last()->text, QStringLiteral("กรุณาเลือกเครื่องอย่างน้อย 1 เครื่อง"));
    // Taking the terminal away again shows that the hint follows the list in both directions.
    app->config_data.devices.clear();
    app->_refresh_devices();
    QTRY_VERIFY(hint->isVisible());
}

void TestDownloadPage::the_idle_progress_bar_is_drawn_as_a_bar() {
    GuiFixture fx;
    auto app = fx.show_app();
    QProgressBar* bar = progress(*app);
    // No text may be drawn, or the pixel taken from the middle of the bar below could hit a
    // letter.
    QVERIFY(!bar->isTextVisible());
    // An empty entry is the window's base colour inside; the idle bar is not.
    const QImage bar_image = bar->grab().toImage();
    // Both widgets are painted into images, so the colours compared are those really drawn in the
    // current style.
    const QImage entry_image = output_dir(*app)->grab().toImage();
    const QColor inside_bar = bar_image.pixelColor(bar_image.width() / 2, bar_image.height() / 2);
    // Taken near the right edge at half height: inside the frame and away from text that starts at
    // the left.
    const QColor inside_entry =
        entry_image.pixelColor(entry_image.width() - 4, entry_image.height() / 2);
    // Makes sure that the pixel lies inside the entry, otherwise the comparison after it would
    // prove nothing.
    QCOMPARE(inside_entry, output_dir(*app)->palette().color(QPalette::Base));
    QVERIFY2(inside_bar != inside_entry, qPrintable(inside_bar.name()));
    // Not as tall as an entry either.
    QVERIFY(bar->height() < output_dir(*app)->height());

    // Filled, the bar shows its part in another colour.
    app->channel->messages.put(marendo::ProgressInfo{75, 75});
    app->_drain_messages();
    const QImage full = bar->grab().toImage();
    // Taken close to the left end, where the filling starts and the text in the middle does not
    // reach.
    QVERIFY(full.pixelColor(4, full.height() / 2) != inside_bar);
}

void TestDownloadPage::since_last_ignores_the_dates_and_moves_the_bookkeeping() {
    GuiFixture fx;
    // Two events an hour ago (terminal time in UTC), inside the default range
    // of a terminal never exported.
    Json items = Json::array();
    // Serials 41 and 42, one second apart. Starting far from 1 shows that the serial is stored and
    // not the number of events.
    for (int serial = 41; serial <= 42; ++serial) {
        const std::time_t moment = std::time(nullptr) - 3600 + serial;
        std::tm utc{};
#ifdef _WIN32
        // The Windows function takes the result first and the time second, the other way round
        // from gmtime_r.
        gmtime_s(&utc, &moment);
#else
        gmtime_r(&moment, &utc);
#endif
        char stamp[32];
        // The Z at the end marks the time as UTC, so the event lies an hour back whatever the zone
        // of this computer.
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        items.push_back(Json{{"major", 5},
                             {"minor", 75},
                             {"time", stamp},
                             {"employeeNoString", "N" + std::to_string(serial)},
                             {"serialNo", serial}});
    }
    SimTerminal front(sim_args(fx, "front.json", items));
    // Only the employee number on each line, which makes the file easy to compare as a whole
    // later.
    fx.write_config(Json{{"format", {{"line_template", "{id}"}, {"encoding", "utf-8"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(front, FRONT)}, out);

    auto* since_last = child<QCheckBox>(*app, "since_last");
    QCOMPARE(since_last->text(), QStringLiteral("เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด"));
    QVERIFY(!since_last->isChecked());
    QVERIFY(start_date(*app)->isEnabled());
    // Kept to check at the end that unticking brings back exactly this text.
    const QString typed = start_date(*app)->text();
    // On the box itself; the widget may be wider than its text.
    QTest::mouseClick(since_last, Qt::LeftButton, {}, QPoint(6, since_last->height() / 2));
    QVERIFY(since_last->isChecked());
    QVERIFY(!start_date(*app)->isEnabled());
    QVERIFY(end_date(*app)->isEnabled());                     // an end may still limit the run
    start_date(*app)->setText(QStringLiteral("not a date"));  // plays no part now

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
    const Json stored = fx.read_config()["devices"][0];
    // The highest serial exported is stored with the terminal and marks where the next run goes
    // on.
    QCOMPARE(stored.value("last_serial_no", 0), 42);
    QCOMPARE(qstr(stored.value("last_event_time", std::string())),
             qstr(items[1]["time"].get<std::string>()));
    // The copy in memory moves along with the file, so a second run in the same window starts from
    // the right place.
    QCOMPARE(app->config_data.devices[0].last_serial_no, std::int64_t{42});

    // While ticked, the dates show where the terminal is read from now: its
    // last exported event's day, up to today.
    QCOMPARE(start_date(*app)->text(), qstr(items[1]["time"].get<std::string>().substr(0, 10)));

    // Again: nothing new, so no file at all, no red line and no green tick,
    // and an information box that says from when.
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(out))
        contents.push_back(read_bytes(entry.path()));
    // Two runs but one file: the second run had nothing to write and left no empty file behind.
    QCOMPARE(contents.size(), std::size_t{1});
    // Both events stand in it once, so the second run did not add them again either.
    QCOMPARE(qstr(contents[0]), QStringLiteral("N41\r\nN42\r\n"));
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
    QVERIFY(fx.dialogs().last()->text.contains(QStringLiteral("ไม่มีรายการใหม่ตั้งแต่")));
    const QString log = child<QTextEdit>(*app, "log_box")->toPlainText();
    QVERIFY(log.contains(QStringLiteral("ไม่มีรายการใหม่ตั้งแต่")));
    // Neither a tick nor a cross: finding nothing new is not a saved file and not a failure.
    QVERIFY(!log.contains(QStringLiteral("✓")));
    QVERIFY(!log.contains(QStringLiteral("✗")));
    // A run without new events must not move the bookkeeping back or forward.
    QCOMPARE(fx.read_config()["devices"][0].value("last_serial_no", 0), 42);

    // Unticked, the dates typed before come back.
    QTest::mouseClick(since_last, Qt::LeftButton, {}, QPoint(6, since_last->height() / 2));
    // The text put in while the box was ticked is dropped; the date from before the tick returns.
    QCOMPARE(start_date(*app)->text(), typed);
}

// Ticked, the ranges are off but for the month before, which sets the end;
// a run up to a day already over takes what is new up to then, and the next
// run the rest.
void TestDownloadPage::since_last_with_an_end_leaves_what_is_newer_for_the_next_run() {
    GuiFixture fx;
    // Terminal time in UTC: one event four days ago, one an hour ago. Two
    // days ago on this computer's calendar lies between them in any zone.
    Json items = Json::array();
    // Pairs of serial and age in seconds: serial 1 is four days old, serial 2 one hour.
    for (const auto& [serial, ago] : {std::pair{1, 4 * 86400}, std::pair{2, 3600}}) {
        const std::time_t moment = std::time(nullptr) - ago;
        std::tm utc{};
#ifdef _WIN32
        gmtime_s(&utc, &moment);
#else
        gmtime_r(&moment, &utc);
#endif
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        items.push_back(event_item("N" + std::to_string(serial), stamp, serial));
    }
    SimTerminal front(sim_args(fx, "front.json", items));
    // This terminal has no export behind it, so its first run goes back by last_days. Ten days
    // take in the event that is four days old.
    fx.write_config(
        Json{{"last_days", 10}, {"format", {{"line_template", "{id}"}, {"encoding", "utf-8"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(front, FRONT)}, out);
    // Read before the box is ticked, as ticking replaces what the field shows.
    const QString typed_end = end_date(*app)->text();
    const marendo::DateTime today = marendo::now_local();
    const QString today_text = qstr(marendo::format_date(marendo::add_days(today, 0)));

    auto* since_last = child<QCheckBox>(*app, "since_last");
    since_last->setChecked(true);
    auto* caption = child<QLabel>(*app, "end_date_caption");
    QCOMPARE(caption->text(), QStringLiteral("ถึงวันที่"));
    QCOMPARE(end_date(*app)->text(), today_text);  // by default: up to now
    // These ranges set a start as well, which has no meaning while the terminal's last export
    // decides it.
    for (const char* name :
         {"range_today", "range_yesterday", "range_7_days", "range_30_days", "range_this_month"})
        QVERIFY2(!child<QPushButton>(*app, name)->isEnabled(), name);
    auto* last_month = child<QPushButton>(*app, "range_last_month");
    QVERIFY(last_month->isEnabled());
    // The month before: what is new up to its last day; where the run starts
    // stays the terminal's.
    const QString since_start = start_date(*app)->text();
    QTest::mouseClick(last_month, Qt::LeftButton);
    // Only the end moves to the last day of the month before. The next check makes sure that the
    // start did not follow.
    QCOMPARE(end_date(*app)->text(),
             qstr(marendo::format_date(marendo::last_month_range(today).second)));
    QCOMPARE(start_date(*app)->text(), since_start);

    // Up to two days ago: only the older event, and the bookkeeping at it.
    end_date(*app)->clear();
    QTest::keyClicks(end_date(*app), qstr(marendo::format_date(marendo::add_days(today, -2))));
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
    // The bookkeeping stops at the older event. Moving it on to 2 would make the next run skip an
    // event that was not exported.
    QCOMPARE(fx.read_config()["devices"][0].value("last_serial_no", 0), 1);
    // The end day counts as a whole, up to its last second.
    QVERIFY2(
        log_text(*app).contains(QStringLiteral(" ถึง %1 23:59:59")
                                    .arg(qstr(marendo::format_date(marendo::add_days(today, -2))))),
        qPrintable(log_text(*app)));
    // The end stays as typed after the run.
    QCOMPARE(end_date(*app)->text(), qstr(marendo::format_date(marendo::add_days(today, -2))));

    // Up to today: the rest.
    end_date(*app)->clear();
    QTest::keyClicks(end_date(*app), today_text);
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    // The second run goes on after serial 1 and picks up the event that was left.
    QCOMPARE(fx.read_config()["devices"][0].value("last_serial_no", 0), 2);
    QStringList lines;
    // Gathers the lines of all files. A directory is listed in no fixed order, so they are sorted
    // before the comparison.
    for (const auto& entry : fs::directory_iterator(out))
        lines << qstr(read_bytes(entry.path())).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    lines.sort();
    // Each event once over both runs: nothing lost at the border between them and nothing exported
    // twice.
    QCOMPARE(lines, (QStringList{QStringLiteral("N1"), QStringLiteral("N2")}));

    // Unticked, the ranges work again and the typed dates come back.
    since_last->setChecked(false);
    QCOMPARE(caption->text(), QStringLiteral("ถึง"));
    // The end typed while the box was ticked served only those runs; the earlier one comes back.
    QCOMPARE(end_date(*app)->text(), typed_end);
    QVERIFY(start_date(*app)->isEnabled());
    QVERIFY(child<QPushButton>(*app, "range_today")->isEnabled());
}

void TestDownloadPage::buddhist_years_are_converted_and_each_date_is_shown_in_words() {
    GuiFixture fx;
    auto app = fx.show_app();
    auto* start_words = child<QLabel>(*app, "start_date_words");
    auto* end_words = child<QLabel>(*app, "end_date_words");

    // The field needs the focus first, because the conversion checked below happens when it is
    // left.
    start_date(*app)->setFocus();
    // With everything selected the typed text replaces the old date, as it would for a user.
    start_date(*app)->selectAll();
    QTest::keyClicks(start_date(*app), QStringLiteral("01/11/2569"));
    // What will be searched, in words, before the field is left.
    QCOMPARE(start_words->text(), QStringLiteral("1 พฤศจิกายน 2569"));
    // Tab leaves the field and turns it into the Gregorian form: 2569 less 543 is 2026. The words
    // beside it stay in the Buddhist era.
    QTest::keyClick(start_date(*app), Qt::Key_Tab);
    QCOMPARE(start_date(*app)->text(), QStringLiteral("2026-11-01"));
    QCOMPARE(start_words->text(), QStringLiteral("1 พฤศจิกายน 2569"));

    end_date(*app)->setFocus();
    end_date(*app)->selectAll();
    QTest::keyClicks(end_date(*app), QStringLiteral("31/11/2569"));
    // November has 30 days. The message repeats the year as it was typed, 2569 here and 2026 in
    // the next try, so the user finds the text again.
    QCOMPARE(end_words->text(), QStringLiteral("ไม่มีวันที่ 31/11/2569"));
    end_date(*app)->selectAll();
    QTest::keyClicks(end_date(*app), QStringLiteral("31/11/2026"));
    QCOMPARE(end_words->text(), QStringLiteral("ไม่มีวันที่ 31/11/2026"));
    QTest::keyClick(end_date(*app), Qt::Key_Tab);
    QCOMPARE(end_date(*app)->text(), QStringLiteral("31/11/2026"));  // left for the user to mend
    end_date(*app)->selectAll();
    QTest::keyClicks(end_date(*app), QStringLiteral("2026/11/30"));
    // A wrong form gets a hint about the form and not about a missing day.
    QCOMPARE(end_words->text(), QStringLiteral("ใช้ ปปปป-ดด-วว"));

    // The run button names the day that does not exist.
    app->config_data.devices = {Device{}};
    // Terminal, tick and folder are made valid first, so the date is all that is left to refuse.
    app->_refresh_devices();
    tick_all(*app);
    output_dir(*app)->setText(QString::fromStdString((fx.program_dir() / "out").string()));
    end_date(*app)->selectAll();
    QTest::keyClicks(end_date(*app), QStringLiteral("31-11-2569"));
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    // Typed with dashes, named with slashes: the message has one form whatever the user typed.
    QCOMPARE(fx.dialogs().last()->text, QStringLiteral("ไม่มีวันที่ 31/11/2569"));
    QVERIFY(!app->run_alive());
}

void TestDownloadPage::last_month_and_the_last_range_come_back_at_the_next_start() {
    GuiFixture fx;
    SimTerminal front(sim_args(fx, "front.json", events("F", 3)));
    {
        // The window lives only in this block, so the one made after it must get its dates from
        // the settings file.
        auto app = fx.show_app();
        set_devices(*app, {device_for(front, FRONT)}, fx.program_dir() / "out");
        QTest::mouseClick(child<QPushButton>(*app, "range_last_month"), Qt::LeftButton);
        // The expected range is reckoned from today, so this part holds in any month.
        const auto [first, last] = marendo::last_month_range(marendo::now_local());
        QCOMPARE(start_date(*app)->text(), qstr(marendo::format_date(first)));
        QCOMPARE(end_date(*app)->text(), qstr(marendo::format_date(last)));
        // Checked apart from the page: last_month_range itself must begin on the first of a month.
        QCOMPARE(first.day, 1);
        QCOMPARE(marendo::add_days(last, 1).day, 1);  // the month's last day

        // Typed in the Buddhist era, kept converted.
        type_dates(*app, QStringLiteral("04/08/2569"), QStringLiteral("2569-08-06"));
        QTest::mouseClick(button_run(*app), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
        // Stored in the Gregorian form with the year first, whichever way it was typed, so that it
        // reads back without doubt.
        QCOMPARE(qstr(fx.read_config()["last_start"].get<std::string>()),
                 QStringLiteral("2026-08-04"));
        QCOMPARE(qstr(fx.read_config()["last_end"].get<std::string>()),
                 QStringLiteral("2026-08-06"));
        // The converted dates also make up the file name.
        QVERIFY(fs::exists(fx.program_dir() / "out" /
                           marendo::path_from_utf8(utf8(FRONT) + "_20260804_20260806.txt")));
    }
    // Made without being shown: the dates must be in place as soon as the window is built.
    auto again = fx.make_app();
    QCOMPARE(start_date(*again)->text(), QStringLiteral("2026-08-04"));
    QCOMPARE(end_date(*again)->text(), QStringLiteral("2026-08-06"));
    // The words are filled in at the start too, not only when someone types.
    QCOMPARE(child<QLabel>(*again, "start_date_words")->text(), QStringLiteral("4 สิงหาคม 2569"));
}

void TestDownloadPage::failed_terminals_are_explained_and_retried_alone() {
    GuiFixture fx;
    SimTerminal front(sim_args(fx, "front.json", events("F", 2)));
    SimTerminal back(sim_args(fx, "back.json", events("B", 1)));
    fx.write_config(Json{{"parallel_terminals", 1}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    // The first terminal fails and the second is read, so there is one to retry and one to leave
    // alone.
    set_devices(*app, {device_for(front, FRONT, "wrong"), device_for(back, BACK)}, out);
    auto* retry = child<QPushButton>(*app, "button_retry_failed");
    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    // The button appears once the run has ended with a failure, and can be pressed at once.
    QVERIFY(retry->isVisible());
    QVERIFY(retry->isEnabled());
    QVERIFY(fx.dialogs().last()->text.contains(
        QStringLiteral("  • %1 — อ่านไม่สำเร็จ: Username หรือ Password ไม่ถูกต้อง").arg(FRONT)));

    // The clerk puts the password right on the terminals tab, then retries:
    // only that terminal is read, over the same dates.
    app->config_data.devices[0].password = "demo12345";
    // Noted before the retry, so that any further contact with the second terminal would show.
    const int back_exchanges = back.exchanges();
    // Other dates are typed before the retry to show that they are not used: the file found below
    // still carries the range of the first run.
    type_dates(*app, QStringLiteral("2026-01-01"), QStringLiteral("2026-01-02"));
    QTest::mouseClick(retry, Qt::LeftButton);
    // Hidden as soon as the retry starts, so it cannot be pressed a second time.
    QVERIFY(!retry->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    QCOMPARE(back.exchanges(), back_exchanges);
    // Only the retried terminal is counted, its 2 events in one file, without the results of the
    // first run.
    QCOMPARE(status->text(), QStringLiteral("เสร็จสิ้น — บันทึก 1 ไฟล์ (อ่าน 2 · เขียน 2 รายการ)"));
    QVERIFY(fs::exists(out / marendo::path_from_utf8(utf8(FRONT) + "_20260804_20260806.txt")));
    // The retry succeeded, so there is nothing left to offer.
    QVERIFY(!retry->isVisible());
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
}

void TestDownloadPage::a_run_where_every_terminal_failed_is_not_called_finished() {
    GuiFixture fx;
    int closed_port = 0;
    {
        // Started only to learn a port. The simulator ends with this block, so nothing listens
        // there afterwards and a connection is refused.
        SimTerminal gone(sim_args(fx, "gone.json", events("G", 1)));
        closed_port = gone.port();
    }
    auto app = fx.show_app();
    Device nobody;
    nobody.name = "ประตูข้าง";
    nobody.host = "127.0.0.1";
    nobody.port = closed_port;
    // The dates and the folder are valid, so the run starts and the failure comes from the
    // connection.
    set_devices(*app, {nobody}, fx.program_dir() / "out");

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));
    // All terminals failed, here the only one, so the line must not claim an end with files, nor a
    // partly good run.
    QCOMPARE(status->text(), QStringLiteral("ดึงข้อมูลไม่สำเร็จ — อ่านไม่สำเร็จทั้ง 1 เครื่อง"));
    QVERIFY(!status->text().contains(QStringLiteral("เสร็จสิ้น")));
    // The red line says what to check, with the network library's own words last.
    bool explained = false;
    for (const auto& line : log_lines(*app)) {
        const QString text = unstamped(line.text);
        if (!text.startsWith(QStringLiteral("  ✗ ประตูข้าง: "))) continue;
        // Three things are asked of the line: it tells what to check, it closes with the library's
        // words in brackets, and it is red.
        explained = text.contains(QStringLiteral("ตรวจสอบ IP Address และ Port")) &&
                    text.endsWith(QLatin1Char(')')) && line.color == QStringLiteral("#c0392b");
    }
    QVERIFY2(explained, qPrintable(log_text(*app)));
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    // The box gives the reason in plain words: the terminal refused the connection.
    QVERIFY(fx.dialogs().last()->text.startsWith(
        QStringLiteral("ดึงข้อมูลไม่สำเร็จ\n  • ประตูข้าง — อ่านไม่สำเร็จ: เครื่องปฏิเสธการเชื่อมต่อ\n")));
    QVERIFY(child<QPushButton>(*app, "button_retry_failed")->isVisible());
}

void TestDownloadPage::the_date_row_and_the_retry_button_fit_small_screens_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("since_last");
    // These are the sizes of whole screens. The test itself takes off the task bar and the window
    // frame.
    QTest::newRow("1280x720") << QSize(1280, 720) << false;
    QTest::newRow("1366x768") << QSize(1366, 768) << false;
    // Ticked, the end date's caption is the longer "ถึงวันที่".
    QTest::newRow("1280x720 only new") << QSize(1280, 720) << true;
    QTest::newRow("1366x768 only new") << QSize(1366, 768) << true;
}

void TestDownloadPage::the_date_row_and_the_retry_button_fit_small_screens() {
    QFETCH(QSize, size);
    QFETCH(bool, since_last);
    GuiFixture fx;
    auto app = fx.show_app();
    const auto frame = marendo::layout::USUAL_FRAME;
    // Leaves the room a maximised window has: the screen less the usual frame and 40 px for the
    // task bar.
    app->resize(size.width() - frame.left - frame.right,
                size.height() - 40 - frame.top - frame.bottom);
    // Chosen for the long month names they give in words. The end lies before the start, which
    // does no harm because no run is started.
    type_dates(*app, QStringLiteral("30/11/2569"), QStringLiteral("2026-09-30"));
    child<QCheckBox>(*app, "since_last")->setChecked(since_last);
    QCOMPARE(child<QLabel>(*app, "end_date_caption")->text(),
             since_last ? QStringLiteral("ถึงวันที่") : QStringLiteral("ถึง"));
    auto* retry = child<QPushButton>(*app, "button_retry_failed");
    retry->setVisible(true);  // as after a run with failures
    QTRY_VERIFY(retry->isVisible());
    // Handles the pending layout events, so the positions read below are final.
    QCoreApplication::processEvents();

    // Every part of the date row, and the action row, whole inside the page.
    const QWidget* page = app->tab_main();
    const QRect inside = page->rect();
    for (const char* name :
         {"start_date", "start_date_words", "end_date_caption", "end_date", "end_date_words",
          "since_last", "button_run", "button_stop", "button_retry_failed", "progress"}) {
        const auto* widget = child<QWidget>(*app, name);
        // Brought into the page's coordinates, because positions within different parents cannot
        // be compared.
        const QRect shown(widget->mapTo(page, QPoint(0, 0)), widget->size());
        QVERIFY2(inside.contains(shown), name);
        // A widget can lie inside the page and still be squeezed; this catches that case.
        QVERIFY2(widget->width() >= widget->minimumSizeHint().width(), name);
    }
    // The date row's parts stand side by side, none over another.
    const char* const row[] = {"start_date", "start_date_words", "end_date_caption",
                               "end_date",   "end_date_words",   "since_last"};
    // Six parts give five neighbouring pairs. The right edge of each may touch the next one's left
    // edge but not pass it.
    for (std::size_t i = 0; i + 1 < std::size(row); ++i) {
        const auto* one = child<QWidget>(*app, row[i]);
        const auto* next = child<QWidget>(*app, row[i + 1]);
        QVERIFY2(
            one->mapTo(page, QPoint(one->width(), 0)).x() <= next->mapTo(page, QPoint(0, 0)).x(),
            row[i + 1]);
    }
    // The words fit their label, unclipped.
    for (const char* name : {"start_date_words", "end_date_words"}) {
        const auto* words = child<QLabel>(*app, name);
        // A label cuts off text that is too long without any sign, so the drawn width is measured
        // in the label's own font.
        QVERIFY2(words->fontMetrics().horizontalAdvance(words->text()) <= words->width(),
                 qPrintable(words->text()));
    }
    // Nothing in the action row overlaps.
    const QRect retry_rect(retry->mapTo(page, QPoint(0, 0)), retry->size());
    // The bar stands in the same row as the retry button, which takes up room only after a
    // failure.
    const QRect bar_rect(progress(*app)->mapTo(page, QPoint(0, 0)), progress(*app)->size());
    QVERIFY(!retry_rect.intersects(bar_rect));
}

void TestDownloadPage::run_endings_tell_the_truth_data() {
    // A row holds the place in the table and not the case itself, so the type needs no
    // registration. The test fetches the table again, so its order must be the same on each call.
    QTest::addColumn<int>("index");
    const auto cases = marendo::testing::run_endings();
    for (std::size_t i = 0; i < cases.size(); ++i)
        QTest::newRow(cases[i].what) << static_cast<int>(i);
}

// The box, its icon and lines, and the files, for each way a run can end;
// the exporter's test runs the same table for its exit status.
void TestDownloadPage::run_endings_tell_the_truth() {
    QFETCH(int, index);
    // Copied out, so the case does not depend on how long the returned table lives.
    const marendo::testing::EndingCase c =
        marendo::testing::run_endings()[static_cast<std::size_t>(index)];
    GuiFixture fx;
    // Held by pointer, so a running simulator stays where it is when the vector grows.
    std::vector<std::unique_ptr<SimTerminal>> sims;
    std::vector<Device> devices;
    for (std::size_t i = 0; i < c.terminals.size(); ++i) {
        const auto& terminal = c.terminals[i];
        // Each simulator gets its own file and its own prefix: terminal 0 serves E00 and E01,
        // terminal 1 serves E10 and E11.
        sims.push_back(std::make_unique<SimTerminal>(sim_args(fx, "t" + std::to_string(i) + ".json",
                                                              events("E" + std::to_string(i), 2),
                                                              terminal.sim_options)));
        devices.push_back(device_for(*sims.back(), qstr(terminal.name),
                                     terminal.wrong_password ? "wrong" : "demo12345"));
    }
    fx.write_config(Json{{"format", c.format}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    // Made before the run, as some cases need files or folders already lying there.
    fs::create_directories(out);
    for (const std::string& name : c.before) {
        // A name that ends in a slash stands for a folder, made without the slash. Any other name
        // becomes a file with some earlier content.
        if (name.ends_with('/'))
            fs::create_directories(out / marendo::path_from_utf8(name.substr(0, name.size() - 1)));
        else
            marendo::testing::write_bytes(out / marendo::path_from_utf8(name), "earlier\r\n");
    }
    set_devices(*app, devices, out);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    // A refused run must be turned down while the click is handled, and no simulator may have seen
    // an exchange.
    if (c.refused) {
        QVERIFY(!app->run_alive());
        for (const auto& sim : sims) QCOMPARE(sim->exchanges(), 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    }
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    // Each case ends in exactly one box, and its icon has to agree with how the run went.
    QCOMPARE(fx.dialogs().last()->kind, c.warning ? Kind::warning : Kind::information);
    const QString text = fx.dialogs().last()->text;
    // Each expected line must occur somewhere in the box; their order is not checked.
    for (const std::string& line : c.lines) QVERIFY2(text.contains(qstr(line)), qPrintable(text));

    QStringList files;
    // Folders are left out. Files that lay there before the run do count, so a case has to list
    // those that should remain.
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_regular_file()) files << qstr(marendo::path_to_utf8(entry.path().filename()));
    files.sort();
    QStringList expected;
    for (const std::string& name : c.files) expected << qstr(name);
    expected.sort();
    QCOMPARE(files, expected);
}

// A merged run with a terminal down writes "(ไม่ครบ)"; its retry reads every
// terminal again and only then gives the clean name, to the whole file.
void TestDownloadPage::a_merged_retry_writes_the_whole_file_again() {
    GuiFixture fx;
    // Two events here and three from the other terminal, the five that the whole file must hold.
    SimTerminal front(sim_args(fx, "front.json", events("F", 2)));
    SimTerminal back(sim_args(fx, "back.json", events("B", 3)));
    fx.write_config(
        Json{{"format", {{"merge_devices", true}, {"filename_template", "{device}.txt"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(front, FRONT, "wrong"), device_for(back, BACK)}, out);
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    auto* retry = child<QPushButton>(*app, "button_retry_failed");
    // The merged file was written without the first terminal, so the retry is offered here too.
    QVERIFY(retry->isVisible());
    QVERIFY(!fs::exists(out / "AllDevices.txt"));

    // The password put right, the retry reads both terminals.
    app->config_data.devices[0].password = "demo12345";
    // Noted so that a second reading of the terminal that had worked can be shown.
    const int back_before = back.exchanges();
    QTest::mouseClick(retry, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    // The terminal that had worked is read again, unlike in a retry with separate files. A merged
    // file made from the failed one alone would lack its events.
    QVERIFY(back.exchanges() > back_before);
    const std::string whole = read_bytes(out / "AllDevices.txt");
    // All five events in one file. The tab closes each number, so a longer one cannot match by
    // chance.
    for (const char* id : {"F0\t", "F1\t", "B0\t", "B1\t", "B2\t"})
        QVERIFY2(whole.find(id) != std::string::npos, id);
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
    QVERIFY(!retry->isVisible());
}

// A date pattern with the minute where the month was meant is asked about
// before any terminal is contacted; the run goes ahead only when the clerk
// says so.
void TestDownloadPage::a_doubtful_date_code_is_asked_about_before_the_run() {
    GuiFixture fx;
    SimTerminal front(sim_args(fx, "front.json", events("F", 2)));
    // %M is the minute. With events a minute apart such a pattern would write dates whose month
    // changes from line to line.
    fx.write_config(Json{{"format", {{"date_format", "%d/%M/%Y"}}}});
    auto app = fx.show_app();
    const fs::path out = fx.program_dir() / "out";
    set_devices(*app, {device_for(front, FRONT)}, out);

    QTest::mouseClick(button_run(*app), Qt::LeftButton);  // the default answer: No
    QVERIFY(!app->run_alive());
    // A no leaves the terminal untouched: the question comes before the first exchange.
    QCOMPARE(front.exchanges(), 0);
    QCOMPARE(fx.dialogs().last()->kind, Kind::question);
    // Only the beginning is compared: it names the code found, what it means and what was probably
    // meant.
    QVERIFY2(fx.dialogs().last()->text.startsWith(
                 QStringLiteral("รูปแบบวันที่มี %M (นาที) — หมายถึง %m (เดือน) หรือไม่?")),
             qPrintable(fx.dialogs().last()->text));

    // Queued before the click, as the question takes its answer while the click is handled.
    fx.dialogs().answer_next(true);
    QTest::mouseClick(button_run(*app), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*app), 30000);
    // After a yes the same settings are used as they are, and the run ends like any other.
    QVERIFY(front.exchanges() > 0);
    QCOMPARE(fx.dialogs().last()->kind, Kind::information);
}

// The class with Q_OBJECT stands in a .cpp file, so its moc output is included after it on the
// next line.
MARENDO_GUI_TEST_MAIN(TestDownloadPage)
#include "test_download_page.moc"
