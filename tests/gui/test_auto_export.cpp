/*
 * Drives the automatic export part of the window from outside: a line on the download tab, its
 * tool buttons and the settings dialog. Before each test a fresh fixture, settings and a factory
 * for the system behind the feature are put in place, so the clock is fixed, the scheduler is a
 * fake in memory and a started exporter is only noted down. A test prepares the fake or writes a
 * result file, opens the window, then compares widget texts with the calls the fake kept. The
 * window goes first at the end, because it works on state the fixture and the fake hold.
 */
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QToolButton>
#include <QtTest>

#include "gui/auto_export_dialog.hpp"
#include "gui/auto_export_panel.hpp"
#include "gui/auto_export_system.hpp"
#include "gui/support/gui_fixture.hpp"
#include "marendo/core/last_run.hpp"
#include "marendo/core/run_outcome.hpp"
#include "marendo/core/schedule.hpp"

using marendo::testing::child;
using marendo::testing::GuiFixture;
namespace dialogs = marendo::gui::dialogs;
namespace fs = std::filesystem;

namespace {

using Arguments = std::vector<std::string>;

// Builds a local point in time field by field; without hour and minute it is midnight.
marendo::DateTime at(int year, int month, int day, int hour = 0, int minute = 0) {
    marendo::DateTime value;
    value.year = year;
    value.month = month;
    value.day = day;
    value.hour = hour;
    value.minute = minute;
    return value;
}

// The clock the window sees. Expected texts and ages count from here: a run at 02:00 the same day
// is six and a half hours old, one on 15 December more than three days.
const marendo::DateTime NOW = at(2026, 12, 18, 8, 30);
const char* const TASK = "Marendo export (somchai)";

// Task Scheduler as schtasks shows it: one task that /Create registers from
// its file, /Query reads back and /Delete removes; every call is kept.
class FakeSchtasks final : public marendo::CommandRunner {
public:
    // Answers by the verb in the second argument. The call is kept before anything is judged, so
    // refused and unknown commands can be checked too.
    marendo::CommandResult run(const Arguments& arguments) override {
        calls.push_back(arguments);
        if (arguments.size() < 4 || arguments[0] != "schtasks") return {false, -1, ""};
        const std::string& verb = arguments[1];
        if (verb == "/Create") {
            // A refusal returns before the file is read, so the definition stays as it was.
            if (refuse) return {true, 1, "ERROR: Access is denied.\r\n"};
            // The file must be read during the call: the dialog's test expects it to be gone once
            // saving is over. The text is kept as UTF-8, the form in which a query gives it back.
            const std::string bytes = marendo::testing::read_bytes(arguments[5]);
            // UTF-16LE after the byte-order mark.
            definition = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data() + 2),
                                            static_cast<qsizetype>((bytes.size() - 2) / 2))
                             .toStdString();
            return {true, 0, "SUCCESS"};
        }
        // With nothing registered, a query and a delete both end with exit code 1, which the
        // window has to read as a task that is off.
        if (definition.empty())
            return {true, 1, "ERROR: The system cannot find the file specified."};
        if (verb == "/Delete") {
            definition.clear();
            return {true, 0, "SUCCESS"};
        }
        // A query with /XML as its fifth argument gets the stored definition, others the table row
        // below. That row is fixed: it names 2:00:00 whatever time was registered, and its year
        // 2569 is 2026 + 543 of the Buddhist era.
        if (arguments.size() > 4 && arguments[4] == "/XML") return {true, 0, definition};
        return {true, 0,
                "\"PC01\",\"\\Marendo export (somchai)\",\"19/12/2569 "
                "2:00:00\",\"พร้อม\",\"x\",\"N/A\",\"1\"\r\n"};
    }
    std::vector<Arguments> calls;
    // Empty means that no task is registered; tests also set it directly to begin with a task that
    // is on.
    std::string definition;
    // Affects /Create alone; queries and deletes go on as before.
    bool refuse = false;
};

const marendo::AutoExportProgram PROGRAM{
    R"(C:\Users\somchai\AppData\Local\Programs\Marendo\marendo-export.exe)",
    R"(C:\Users\somchai\AppData\Local\Programs\Marendo)"};

// Makes the summary an export run leaves behind, by default one from 02:00 on the day of the fixed
// clock.
marendo::LastExport night(std::vector<marendo::LastExportTerminal> terminals, std::int64_t records,
                          int status, const marendo::DateTime& when = at(2026, 12, 18, 2, 0)) {
    marendo::LastExport summary;
    summary.when = when;
    summary.exit_status = status;
    summary.terminals = std::move(terminals);
    summary.records = records;
    summary.folder = "/office/Export";
    return summary;
}

}  // namespace

// Qt Test calls init() before and cleanup() after each of the test slots, so no registered task,
// result or window passes from one test to the next.
class TestAutoExport final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void last_night_shows_on_the_download_tab_when_the_window_opens();
    void line_follows_each_new_result_of_the_exporter();
    void red_when_the_task_is_on_and_no_run_came_for_two_days();
    void dialog_registers_the_enabled_terminals_at_the_chosen_time_and_removes_the_task();
    void a_refused_registration_is_told_and_changes_nothing();
    void run_again_starts_the_exporter_as_the_task_does();
    void without_a_scheduler_the_crontab_line_is_offered();
    void the_line_stands_on_the_log_title_line_and_a_long_one_is_cut();

private:
    // Members are destroyed in reverse order, so the window declared last would still go before
    // the fake and the fixture it uses.
    std::unique_ptr<GuiFixture> fx;
    std::shared_ptr<FakeSchtasks> schtasks;
    // Argument lists handed to the exporter; nothing is really started.
    std::vector<Arguments> started;
    // Read each time the factory runs, so a test must change it before it opens the window.
    bool with_scheduler = true;
    std::unique_ptr<marendo::gui::App> app;

    // Two terminals are enabled and one is not; the disabled one must stay out of the dialog's
    // list, the registered plan and the crontab line.
    void write_settings() {
        fx->write_config(
            marendo::Json{{"devices",
                           {{{"name", "สำนักงาน"}, {"host", "10.0.0.1"}, {"enabled", true}},
                            {{"name", "โรงงาน"}, {"host", "10.0.0.2"}, {"enabled", true}},
                            {{"name", "เก่า"}, {"host", "10.0.0.3"}, {"enabled", false}}}}});
    }
    // The path is derived from the settings file, so the tests write where the window looks.
    fs::path result_file() const { return marendo::last_export_path(fx->config_file()); }
    // Looks the panel up inside the window, so app must be set by show_app() first; the same holds
    // for line().
    marendo::gui::AutoExportPanel* panel() const {
        return child<marendo::gui::AutoExportPanel>(*app, "auto_export_panel");
    }
    QLabel* line() const { return child<QLabel>(*app, "last_export_line"); }
};

void TestAutoExport::init() {
    fx = std::make_unique<GuiFixture>();
    schtasks = std::make_shared<FakeSchtasks>();
    started.clear();
    with_scheduler = true;
    // The factory keeps this and reads the members when it is called, not here. Runner and
    // scheduler work on the same fake, so one list holds the calls of both.
    marendo::gui::set_auto_export_system([this] {
        marendo::gui::AutoExportSystem system;
        system.runner = schtasks;
        system.program = PROGRAM;
        if (with_scheduler) {
            system.scheduler = marendo::windows_task_scheduler(
                *schtasks, PROGRAM, R"(OFFICE\somchai)", fx->program_dir());
            system.scheduler_name = "Task Scheduler ของ Windows";
        }
        system.now = [] { return NOW; };
        system.start_export = [this](const Arguments& arguments) {
            started.push_back(arguments);
            return true;
        };
        return system;
    });
    write_settings();
}

void TestAutoExport::cleanup() {
    // The window goes while the fixture still exists, then the factory that captured this is
    // replaced, and the fixture goes last.
    app.reset();
    marendo::gui::set_auto_export_system({});
    fx.reset();
}

void TestAutoExport::last_night_shows_on_the_download_tab_when_the_window_opens() {
    // Written before the window opens, so the line must come from the file found at the start, not
    // from a later change.
    marendo::write_last_export(result_file(),
                               night({{"สำนักงาน", true, ""}, {"โรงงาน", false, "เชื่อมต่อไม่ได้"}}, 412,
                                     marendo::EXPORT_FAILED));
    app = fx->show_app();
    // The text may arrive after the window is shown, so it is polled; the alarm is read once the
    // text is right.
    QTRY_COMPARE(panel()->line_text(),
                 QStringLiteral("ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — ไม่สำเร็จ 1 เครื่อง: "
                                "โรงงาน (เชื่อมต่อไม่ได้) · สำเร็จ 1 เครื่อง, 412 รายการ"));
    QCOMPARE(line()->property("alarm").toBool(), true);
    auto* open = child<QToolButton>(*app, "last_export_open_folder");
    QVERIFY(open->isVisible());
    open->click();
    QCOMPARE(fx->dialogs().last()->kind, dialogs::Kind::open_folder);
    QCOMPARE(fx->dialogs().last()->text, QStringLiteral("/office/Export"));
    // No task is registered: the state was asked for, nothing was changed.
    for (const Arguments& call : schtasks->calls)
        QCOMPARE(QString::fromStdString(call[1]), QStringLiteral("/Query"));
}

void TestAutoExport::line_follows_each_new_result_of_the_exporter() {
    app = fx->show_app();
    QTRY_COMPARE(panel()->line_text(), QStringLiteral("ยังไม่ได้ตั้งเวลาดึงข้อมูลอัตโนมัติ"));
    QCOMPARE(line()->property("alarm").toBool(), false);
    // The exporter makes the logs folder and writes its result there.
    marendo::write_last_export(result_file(),
                               night({{"สำนักงาน", true, ""}, {"โรงงาน", true, ""}}, 412, 0));
    QTRY_COMPARE(panel()->line_text(),
                 QStringLiteral("ดึงอัตโนมัติครั้งล่าสุด 18 ธ.ค. 2569 02:00 — สำเร็จ 2 เครื่อง, 412 รายการ"));
    QCOMPARE(line()->property("alarm").toBool(), false);
    // Later than the fixed clock, yet shown as it stands. With no terminal successful, the part
    // that counts successes and records is left out.
    marendo::write_last_export(result_file(),
                               night({{"โรงงาน", false, "เชื่อมต่อไม่ได้"}}, 0, marendo::EXPORT_FAILED,
                                     at(2026, 12, 19, 2, 0)));
    QTRY_COMPARE(panel()->line_text(),
                 QStringLiteral(
                     "ดึงอัตโนมัติครั้งล่าสุด 19 ธ.ค. 2569 02:00 — ไม่สำเร็จ 1 เครื่อง: โรงงาน (เชื่อมต่อไม่ได้)"));
    QCOMPARE(line()->property("alarm").toBool(), true);
}

void TestAutoExport::red_when_the_task_is_on_and_no_run_came_for_two_days() {
    // The warning is about a task that is on, so one is registered before the window asks.
    schtasks->definition =
        marendo::task_scheduler_xml({2, 0, {"สำนักงาน"}}, PROGRAM, R"(OFFICE\somchai)",
                                    at(2026, 12, 10), at(2026, 12, 10, 9, 0));
    // This run ended well with status 0, so the alarm can only come from its age: 15 December
    // 02:00 to 18 December 08:30 is over two days.
    marendo::write_last_export(result_file(),
                               night({{"สำนักงาน", true, ""}}, 40, 0, at(2026, 12, 15, 2, 0)));
    app = fx->show_app();
    QTRY_COMPARE(panel()->line_text(),
                 QStringLiteral("ไม่มีการดึงอัตโนมัติมาเกิน 2 วัน — ครั้งล่าสุด 15 ธ.ค. 2569 02:00 — "
                                "ตรวจสอบว่าเปิดเครื่องและเข้าสู่ระบบไว้ในเวลานั้น"));
    QCOMPARE(line()->property("alarm").toBool(), true);
    QVERIFY(child<QToolButton>(*app, "last_export_run_again")->isVisible());
}

void TestAutoExport::
    dialog_registers_the_enabled_terminals_at_the_chosen_time_and_removes_the_task() {
    app = fx->show_app();
    // Lets the window ask the scheduler first, before the dialog is opened and the calls are
    // counted.
    QTRY_VERIFY(!schtasks->calls.empty());
    marendo::gui::AutoExportDialog* dialog = panel()->open_settings();
    auto* state = child<QLabel>(*dialog, "auto_export_state");
    QCOMPARE(state->text(), QStringLiteral("สถานะใน Task Scheduler ของ Windows: ปิดอยู่"));
    QCOMPARE(child<QLabel>(*dialog, "auto_export_terminals")->text(),
             QStringLiteral("เครื่องที่จะดึง: สำนักงาน, โรงงาน"));
    QCOMPARE(child<QTimeEdit>(*dialog, "auto_export_time")->time(), QTime(2, 0));

    child<QCheckBox>(*dialog, "auto_export_on")->setChecked(true);
    child<QTimeEdit>(*dialog, "auto_export_time")->setTime(QTime(3, 30));
    // Forget the earlier queries, so the first call kept is the one that saving makes.
    schtasks->calls.clear();
    child<QPushButton>(*dialog, "auto_export_save")->click();

    QVERIFY(!schtasks->calls.empty());
    // A copy, as the list is cleared further down. The size is checked before the sixth argument,
    // the path of the definition file, is used.
    const Arguments create = schtasks->calls.front();
    QCOMPARE(create.size(), std::size_t{7});
    QCOMPARE(create, marendo::schtasks_create(TASK, create[5]));
    QVERIFY(!fs::exists(create[5]));
    const auto registered = marendo::read_task_scheduler_xml(schtasks->definition);
    QVERIFY(registered.has_value());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(registered->plan, (marendo::AutoExportPlan{3, 30, {"สำนักงาน", "โรงงาน"}}));
    QCOMPARE(registered->exporter, PROGRAM.exporter);
    // The boundary takes the day of the fixed clock with the chosen time, even though 03:30 has
    // passed by 08:30.
    QVERIFY(schtasks->definition.find("<StartBoundary>2026-12-18T03:30:00</StartBoundary>") !=
            std::string::npos);
    // The next run is the text of the fake's fixed row, hence 2:00:00 and not the 03:30 just
    // saved.
    QCOMPARE(
        state->text(),
        QStringLiteral("สถานะใน Task Scheduler ของ Windows: เปิดอยู่ — ครั้งถัดไป 19/12/2569 2:00:00"));
    // The task is now on but no result file exists, so the line changes from not set up to no run
    // yet.
    QTRY_COMPARE(panel()->line_text(), QStringLiteral("ยังไม่มีการดึงอัตโนมัติ"));

    child<QCheckBox>(*dialog, "auto_export_on")->setChecked(false);
    schtasks->calls.clear();
    child<QPushButton>(*dialog, "auto_export_save")->click();
    // One other call comes before the delete when the task is switched off.
    QCOMPARE(schtasks->calls.at(1), marendo::schtasks_delete(TASK));
    QVERIFY(schtasks->definition.empty());
    QCOMPARE(state->text(), QStringLiteral("สถานะใน Task Scheduler ของ Windows: ปิดอยู่"));
    QVERIFY(fx->dialogs().of_kind(dialogs::Kind::error).empty());
}

void TestAutoExport::a_refused_registration_is_told_and_changes_nothing() {
    app = fx->show_app();
    marendo::gui::AutoExportDialog* dialog = panel()->open_settings();
    // Set after the dialog has read its state, so only the registration fails.
    schtasks->refuse = true;
    child<QCheckBox>(*dialog, "auto_export_on")->setChecked(true);
    child<QPushButton>(*dialog, "auto_export_save")->click();
    const auto errors = fx->dialogs().of_kind(dialogs::Kind::error);
    QCOMPARE(errors.size(), std::size_t{1});
    // The scheduler's own message is passed on without its closing line break.
    QCOMPARE(errors[0].text, QStringLiteral("ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ: ERROR: Access is denied."));
    // The fields show the system's state again: still off.
    QCOMPARE(child<QCheckBox>(*dialog, "auto_export_on")->isChecked(), false);
    QVERIFY(schtasks->definition.empty());
}

void TestAutoExport::run_again_starts_the_exporter_as_the_task_does() {
    schtasks->definition = marendo::task_scheduler_xml(
        {2, 0, {"โรงงาน"}}, PROGRAM, R"(OFFICE\somchai)", at(2026, 12, 10), at(2026, 12, 10));
    marendo::write_last_export(result_file(), night({{"โรงงาน", false, "เชื่อมต่อไม่ได้"}}, 0, 1));
    app = fx->show_app();
    auto* again = child<QToolButton>(*app, "last_export_run_again");
    QTRY_VERIFY(again->isVisible());
    again->click();
    QCOMPARE(started.size(), std::size_t{1});
    // Just the terminal of the registered task is named, though the settings enable two; the list
    // holds the arguments without the program's path.
    QCOMPARE(started[0], (Arguments{"--since-last", "--quiet", "--terminal", "โรงงาน"}));
}

void TestAutoExport::without_a_scheduler_the_crontab_line_is_offered() {
    // Must come before show_app(), or the factory would still hand out a scheduler.
    with_scheduler = false;
    app = fx->show_app();
    marendo::gui::AutoExportDialog* dialog = panel()->open_settings();
    QVERIFY(!child<QPushButton>(*dialog, "auto_export_save")->isEnabled());
    auto* crontab = child<QLineEdit>(*dialog, "auto_export_crontab");
    QVERIFY(crontab->isVisible());
    QCOMPARE(crontab->text().toStdString(),
             marendo::crontab_line({2, 0, {"สำนักงาน", "โรงงาน"}}, PROGRAM));
    // The offered line follows the time field at once, with nothing saved: 02:00 becomes 04:15.
    child<QTimeEdit>(*dialog, "auto_export_time")->setTime(QTime(4, 15));
    QCOMPARE(crontab->text().toStdString(),
             marendo::crontab_line({4, 15, {"สำนักงาน", "โรงงาน"}}, PROGRAM));
    QVERIFY(schtasks->calls.empty());
}

void TestAutoExport::the_line_stands_on_the_log_title_line_and_a_long_one_is_cut() {
    std::vector<marendo::LastExportTerminal> failed;
    // Twelve failures, each with its reason, make a text far too long for the room beside the
    // title.
    for (int i = 1; i <= 12; ++i)
        failed.push_back({"ประตูอาคาร " + std::to_string(i), false, "เครื่องไม่ตอบ (หมดเวลา)"});
    marendo::write_last_export(result_file(), night(failed, 0, marendo::EXPORT_FAILED));
    app = fx->show_app();
    QTRY_VERIFY(panel()->line_text().startsWith(QStringLiteral("ดึงอัตโนมัติครั้งล่าสุด")));
    auto* box = child<QWidget>(*app, "log_group");
    auto* log = child<QWidget>(*app, "log_box");
    // geometry() counts from the parent's corner, so this must hold before the panel's edges can
    // be compared with the width of the box.
    QCOMPARE(panel()->parentWidget(), box);
    // Above the log, right of the title, inside the box.
    QVERIFY(panel()->geometry().bottom() < log->geometry().top());
    QVERIFY(panel()->geometry().left() > 0);
    QVERIFY(panel()->geometry().right() < box->width());
    QVERIFY(panel()->isVisible());
    // Cut to its room, whole in the tool tip.
    QVERIFY(line()->text().endsWith(QChar(0x2026)));
    QCOMPARE(line()->toolTip(), panel()->line_text());
    // Measured in the label's own font, so the ellipsis itself must fit as well.
    QVERIFY(line()->fontMetrics().horizontalAdvance(line()->text()) <= line()->width());
}

// The class with Q_OBJECT is declared in this source file, so the moc output has to be included
// here as well.
MARENDO_GUI_TEST_MAIN(TestAutoExport)
#include "test_auto_export.moc"
