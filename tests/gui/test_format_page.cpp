// The file-format page through its real widgets: filling, refreshing edits,
// presets, collecting, saving, the wheel over its scrolling body and the
// placeholder list.

#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QWheelEvent>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/dialogs.hpp"
#include "gui/format_page.hpp"
#include "gui/placeholder_window.hpp"
#include "gui/scrollable_frame.hpp"
#include "gui/support/gui_fixture.hpp"
#include "gui/theme.hpp"
#include "marendo/text_output/format_help.hpp"
#include "marendo/text_output/formatter.hpp"

using marendo::DateTime;
using marendo::FormatSettings;
using marendo::Json;
using marendo::RecordFormatter;
using marendo::gui::App;
using marendo::gui::PlaceholderWindow;
using marendo::gui::ScrollableFrame;
using marendo::gui::dialogs::Kind;
using marendo::testing::child;
using marendo::testing::GuiFixture;

namespace {

// The preview's "today": 1 May 2024.
DateTime fixed_now() {
    // A constant moment keeps previews drawn at different points of a run comparable as text. The
    // same function goes to the page's preview clock and to the formatter in expected_preview, so
    // both sides of a comparison see one time.
    DateTime moment;
    moment.year = 2024;
    moment.month = 5;
    moment.day = 1;
    moment.hour = 9;
    moment.minute = 30;
    moment.second = 45;
    return moment;
}

// The preview as the box shows it: the box keeps its own line breaks.
QString expected_preview(const FormatSettings& settings) {
    // Runs the real formatter with the clock the page was given. A match shows that the page draws
    // what its settings yield, not that the formatter is right, which is why several tests also
    // check literal sample text.
    const RecordFormatter formatter(settings, {}, fixed_now);
    QString text = QString::fromStdString(formatter.preview());
    // With CRLF line endings the formatter writes "\r\n", while QPlainTextEdit::toPlainText joins
    // its blocks with "\n". Without this step a CRLF preview would differ at each line end
    // although the two texts are the same.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// This and the helpers below look the widget up by its object name on each call, so a widget
// renamed on the page has to be renamed here as well.
QPlainTextEdit* preview_box(const App& app) {
    return child<QPlainTextEdit>(app, "preview_box");
}
QPlainTextEdit* header_box(const App& app) {
    return child<QPlainTextEdit>(app, "header_box");
}
QPlainTextEdit* footer_box(const App& app) {
    return child<QPlainTextEdit>(app, "footer_box");
}
QComboBox* preset_box(const App& app) {
    return child<QComboBox>(app, "preset_box");
}
QLabel* encoding_hint(const App& app) {
    return child<QLabel>(app, "encoding_hint");
}
ScrollableFrame* format_scroller(const App& app) {
    return child<ScrollableFrame>(app, "format_scroller");
}

// The window shown on the format tab, its preview drawn on the fixed clock.
std::unique_ptr<App> format_app(GuiFixture& fx) {
    // The order counts: the clock is set before the redraw that has to use it, and the tab is made
    // current because a widget on a hidden page reports isVisible() as false whatever its own
    // state. Callers declare the fixture before the returned window, so the window is destroyed
    // first.
    auto app = fx.show_app();
    app->tab_format()->set_preview_clock(fixed_now);
    child<QTabWidget>(*app, "notebook")->setCurrentWidget(app->tab_format());
    // Redraws explicitly, so the starting preview comes from the fixed clock whether or not
    // setting a clock or changing the tab redraws by itself.
    app->_refresh_preview();
    return app;
}

// Types as a user would, one press and release per character, so handlers that react to single
// keystrokes run for each intermediate text. end(false) drops any selection while moving the
// cursor; otherwise the first key could replace the text instead of adding to it.
void type_at_end(QLineEdit* entry, const QString& text) {
    entry->setFocus();
    entry->end(false);
    QTest::keyClicks(entry, text);
}

// Sends one wheel event to the middle of the target. Qt counts 120 as one notch, and a negative
// delta_y scrolls down. The vertical delta comes first here although QPoint takes x first.
// sendEvent delivers before it returns, so callers can check scroll bars on the next line.
void wheel(QWidget* target, int delta_y, int delta_x = 0) {
    const QPointF inside(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(inside, target->mapToGlobal(inside), QPoint(), QPoint(delta_x, delta_y),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

}  // namespace

// Each slot builds its own GuiFixture and window, so no widget state passes from one test to the
// next and a slot can be run alone. QtTest finds the private slots through the meta-object, which
// is why they need no registration beyond this declaration.
class TestFormatPage final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tab_is_filled_from_the_settings();
    void unknown_placeholder_shows_error_until_removed();
    void faulty_header_shows_its_error();
    void date_pattern_keystrokes_refresh();
    // A slot whose name ends in _data is not a test. QtTest calls it first to build the table,
    // then runs the slot of the same name without the suffix once per row.
    void switches_refresh_and_collect_data();
    void switches_refresh_and_collect();
    void edits_that_do_not_refresh_data();
    void edits_that_do_not_refresh();
    void header_typing_waits_for_a_refreshing_edit();
    void preset_replaces_template_and_name_stays_after_hand_edit();
    void header_final_line_break_is_kept();
    void untouched_header_keeps_its_bytes();
    void collect_folds_every_field();
    void unknown_stored_choices_are_shown_and_kept();
    void save_writes_settings_and_confirms();
    void failed_save_shows_only_the_error_box();
    void wheel_over_drop_down_scrolls_page_not_value();
    void wheel_over_text_box_scrolls_the_box();
    void wheel_moves_nothing_when_all_is_visible();
    void scroller_asks_little_and_body_fills_width();
    void placeholder_window_lists_tokens_without_blocking();
    void a_fault_marks_its_field_and_says_what_and_where();
    void header_and_file_name_faults_show_as_they_are_typed();
    void a_slipped_date_code_is_flagged();
    void the_preview_marks_what_a_file_would_carry_cut();
    void a_click_on_a_placeholder_inserts_it_at_the_cursor();
    void tab_leaves_the_header_and_ctrl_tab_types_one();
};

// Checks the way from the stored settings to the widgets. It starts from the default dictionary
// and overrides six keys, so what is not named, such as merge_devices and the footer, has to show
// its default.
void TestFormatPage::tab_is_filled_from_the_settings() {
    GuiFixture fx;
    Json format = FormatSettings{}.to_dict();
    format["line_template"] = "{no};{id}";
    format["date_format"] = "%Y%m%d";
    format["encoding"] = "cp874";
    format["line_ending"] = "LF";
    format["buddhist_year"] = true;
    format["header"] = "H1\nH2";
    // Written before format_app builds the window, so the stored values are there when the page is
    // filled.
    fx.write_config(Json{{"format", format}});
    auto app = format_app(fx);

    QCOMPARE(child<QLineEdit>(*app, "line_template")->text(), QStringLiteral("{no};{id}"));
    QCOMPARE(child<QLineEdit>(*app, "date_format")->text(), QStringLiteral("%Y%m%d"));
    QCOMPARE(child<QComboBox>(*app, "encoding")->currentText(), QStringLiteral("cp874"));
    QCOMPARE(encoding_hint(*app)->text(),
             QStringLiteral("TIS-620 / Windows-874 — โปรแกรมเงินเดือนรุ่นเก่า"));
    QCOMPARE(child<QComboBox>(*app, "line_ending")->currentText(), QStringLiteral("LF"));
    QVERIFY(child<QCheckBox>(*app, "buddhist_year")->isChecked());
    QVERIFY(!child<QCheckBox>(*app, "merge_devices")->isChecked());
    QCOMPARE(header_box(*app)->toPlainText(), QStringLiteral("H1\nH2"));
    QCOMPARE(footer_box(*app)->toPlainText(), QString());

    // Presets listed in order, then "กำหนดเอง", which names a template of
    // one's own like this one; fixed drop-downs can't be typed into.
    const int presets = static_cast<int>(marendo::PRESETS.size());
    // The extra entry comes after the presets, so its index equals PRESETS.size(). The preset test
    // relies on the same position when it picks that entry from the list.
    QCOMPARE(preset_box(*app)->count(), presets + 1);
    for (int i = 0; i < presets; ++i)
        QCOMPARE(preset_box(*app)->itemText(i), QString::fromStdString(marendo::PRESETS[i].first));
    QCOMPARE(preset_box(*app)->itemText(presets), QStringLiteral("กำหนดเอง"));
    QCOMPARE(preset_box(*app)->currentIndex(), presets);
    QVERIFY(!preset_box(*app)->isEditable());
    QVERIFY(!child<QComboBox>(*app, "encoding")->isEditable());
    QCOMPARE(child<QComboBox>(*app, "line_ending")->count(), 2);
    QVERIFY(preview_box(*app)->isReadOnly());

    // The preview drawn from those settings, Buddhist year and header included.
    QCOMPARE(preview_box(*app)->toPlainText(), expected_preview(app->config_data.format));
    // Literal text as a check that does not depend on expected_preview. Two header lines come
    // first, then the template "{no};{id}" turns the first sample record into number 1 and id
    // 1001.
    QVERIFY2(preview_box(*app)->toPlainText().startsWith(QStringLiteral("H1\nH2\n1;1001\n")),
             qPrintable(preview_box(*app)->toPlainText()));
}

// An invalid template replaces the whole preview with a one-line message, and removing the invalid
// part must restore the earlier text exactly. That text is kept in normal before anything is
// typed.
void TestFormatPage::unknown_placeholder_shows_error_until_removed() {
    GuiFixture fx;
    auto app = format_app(fx);
    const QString normal = preview_box(*app)->toPlainText();
    QCOMPARE(normal, expected_preview(FormatSettings{}));

    auto* line = child<QLineEdit>(*app, "line_template");
    type_at_end(line, QStringLiteral("{nope}"));
    const QString broken = preview_box(*app)->toPlainText();
    QVERIFY2(broken.startsWith(QStringLiteral("!! รูปแบบบรรทัดไม่ถูกต้อง: ")), qPrintable(broken));
    QVERIFY2(broken.contains(QStringLiteral("ไม่รู้จักตัวแปร {nope}")), qPrintable(broken));
    QVERIFY(!broken.contains(QLatin1Char('\n')));
    // The settings record takes the template as typed even though it cannot be rendered.
    // Collecting does not wait for the text to become valid.
    QCOMPARE(app->config_data.format.line_template,
             std::string("{id}{tab}{date} {time}{tab}{device}{nope}"));

    // Each keystroke refreshes: still broken while a brace is left, whole again at the last one.
    for (int i = 0; i < 5; ++i) {
        // "{nope}" has six characters. Five backspaces pass through "{nope", "{nop", "{no", "{n"
        // and "{", each still an unclosed field. The sixth, after the loop, removes the brace
        // itself and leaves the default template.
        QTest::keyClick(line, Qt::Key_Backspace);
        QVERIFY2(preview_box(*app)->toPlainText().startsWith(QStringLiteral("!! ")),
                 qPrintable(preview_box(*app)->toPlainText()));
    }
    QTest::keyClick(line, Qt::Key_Backspace);
    QCOMPARE(preview_box(*app)->toPlainText(), normal);
}

// The header has its own set of placeholders: {tab} is part of the default line template, yet here
// it is reported as unknown. The message also names the header and footer rather than the line, so
// the two sources of error can be told apart.
void TestFormatPage::faulty_header_shows_its_error() {
    GuiFixture fx;
    auto app = format_app(fx);
    header_box(*app)->setFocus();
    QTest::keyClicks(header_box(*app), QStringLiteral("{tab}"));
    QTest::mouseClick(child<QPushButton>(*app, "button_refresh_preview"), Qt::LeftButton);
    QCOMPARE(preview_box(*app)->toPlainText(),
             QStringLiteral("!! รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ไม่รู้จักตัวแปร {tab}"));
}

void TestFormatPage::date_pattern_keystrokes_refresh() {
    GuiFixture fx;
    auto app = format_app(fx);
    for (const char* field : {"date_format", "time_format", "datetime_format"}) {
        auto* entry = child<QLineEdit>(*app, field);
        // "#" stands in no date code here, so it passes through to the output unchanged and marks
        // where the pattern was used. Comparing inside the loop shows that each of the three
        // fields redraws by itself, not just the last one.
        type_at_end(entry, QStringLiteral("#"));
        QCOMPARE(preview_box(*app)->toPlainText(), expected_preview(app->config_data.format));
    }
    const FormatSettings& format = app->config_data.format;
    QCOMPARE(format.date_format, std::string("%d/%m/%Y#"));
    QCOMPARE(format.time_format, std::string("%H:%M:%S#"));
    // The default line template has no {datetime}, so this pattern's mark cannot appear in the
    // preview. The settings record is the place where it can be seen.
    QCOMPARE(format.datetime_format, std::string("%Y-%m-%d %H:%M:%S#"));
    // The default line shows date and time: their marks reached the preview.
    QVERIFY2(preview_box(*app)->toPlainText().contains(QStringLiteral("18/05/2024# 07:48:15#")),
             qPrintable(preview_box(*app)->toPlainText()));
}

// Each row's name serves twice in the test: as the object name of the check box and as the key in
// the settings dictionary. A switch added here needs both to be spelled alike.
void TestFormatPage::switches_refresh_and_collect_data() {
    QTest::addColumn<QString>("name");
    for (const char* name :
         {"buddhist_year", "merge_devices", "skip_without_id", "remove_duplicate",
          "english_event_names"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestFormatPage::switches_refresh_and_collect() {
    QFETCH(QString, name);
    GuiFixture fx;
    auto app = format_app(fx);
    // Typed but not yet refreshed: the click must fold it in along with the switch.
    header_box(*app)->setFocus();
    QTest::keyClicks(header_box(*app), QStringLiteral("{count}"));
    auto* check = app->findChild<QCheckBox*>(name);
    QVERIFY(check != nullptr);
    // New settings skip lines without an id and drop duplicates: those start ticked.
    const bool was = check->isChecked();
    QCOMPARE(was, name == QStringLiteral("skip_without_id") ||
                      name == QStringLiteral("remove_duplicate"));
    // A real mouse click takes the same path as a user's, toggling the box and setting off the
    // collecting and redrawing that the next checks look at. The state before the click is read
    // first because it differs between switches.
    QTest::mouseClick(check, Qt::LeftButton);
    QCOMPARE(check->isChecked(), !was);
    const Json saved = app->config_data.format.to_dict();
    QCOMPARE(saved.at(name.toStdString()).get<bool>(), !was);
    QCOMPARE(app->config_data.format.header, std::string("{count}"));
    QCOMPARE(preview_box(*app)->toPlainText(), expected_preview(app->config_data.format));
    // The header "{count}" comes out as 5 for each of the switches, so flipping one must not
    // change the number of sample records counted.
    QVERIFY(preview_box(*app)->toPlainText().startsWith(QStringLiteral("5\n")));
    // The Buddhist year is the common year plus 543: the sample date in 2024 shows as 2567, with
    // day and month unchanged.
    if (name == QStringLiteral("buddhist_year"))
        QVERIFY(preview_box(*app)->toPlainText().contains(QStringLiteral("18/05/2567")));
    if (name == QStringLiteral("english_event_names"))
        QCOMPARE(app->config_data.format.english_event_names, true);
}

// The row's value picks the branch in the test below, while the row's name is just a label in the
// test output.
void TestFormatPage::edits_that_do_not_refresh_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("file name") << QStringLiteral("filename");
    QTest::newRow("encoding") << QStringLiteral("encoding");
    QTest::newRow("line ending") << QStringLiteral("line_ending");
}

void TestFormatPage::edits_that_do_not_refresh() {
    QFETCH(QString, what);
    GuiFixture fx;
    auto app = format_app(fx);
    // A copy, not a reference: the page writes to the same record, and a reference would end up
    // compared with itself.
    const FormatSettings before = app->config_data.format;
    const QString preview = preview_box(*app)->toPlainText();
    auto* encoding = child<QComboBox>(*app, "encoding");
    if (what == QStringLiteral("filename")) {
        type_at_end(child<QLineEdit>(*app, "filename_template"), QStringLiteral("x"));
    } else if (what == QStringLiteral("encoding")) {
        encoding->setFocus();
        // Down on a closed drop-down moves to the next entry, here from "utf-8-sig" to "utf-8".
        // The focus comes first because keys are meant for the focused widget.
        QTest::keyClick(encoding, Qt::Key_Down);
        QCOMPARE(encoding->currentText(), QStringLiteral("utf-8"));
        // Only the hint follows.
        QCOMPARE(encoding_hint(*app)->text(), QStringLiteral("UTF-8 (ไม่มี BOM)"));
    } else if (what == QStringLiteral("line_ending")) {
        auto* ending = child<QComboBox>(*app, "line_ending");
        ending->setFocus();
        QTest::keyClick(ending, Qt::Key_Down);
        QCOMPARE(ending->currentText(), QStringLiteral("LF"));
    }
    // Nothing collected, nothing redrawn.
    // Compared as text: QCOMPARE's printing of a Json on failure trips over
    // Windows' incomplete MSG type in Qt's headers.
    QCOMPARE(QString::fromStdString(app->config_data.format.to_dict().dump()),
             QString::fromStdString(before.to_dict().dump()));
    QCOMPARE(preview_box(*app)->toPlainText(), preview);

    // The edits above stayed in their widgets. The refresh button collects the whole page, so the
    // record must differ now; this also proves that the edit took place, without which the earlier
    // equality would mean nothing.
    QTest::mouseClick(child<QPushButton>(*app, "button_refresh_preview"), Qt::LeftButton);
    QVERIFY(app->config_data.format.to_dict() != before.to_dict());
}

// The header and footer are part of the file: the preview shows them as typed.
void TestFormatPage::header_typing_waits_for_a_refreshing_edit() {
    GuiFixture fx;
    auto app = format_app(fx);
    header_box(*app)->setFocus();
    QTest::keyClicks(header_box(*app), QStringLiteral("HEAD {count}"));
    // {count} gives the 5 sample records, and the header stands on a line of its own before the
    // first record, id 1001 and a tab. No button is pressed: the typing alone brought this about.
    QVERIFY2(preview_box(*app)->toPlainText().startsWith(QStringLiteral("HEAD 5\n1001\t")),
             qPrintable(preview_box(*app)->toPlainText()));
    QCOMPARE(app->config_data.format.header, std::string("HEAD {count}"));
    footer_box(*app)->setFocus();
    QTest::keyClicks(footer_box(*app), QStringLiteral("END"));
    QVERIFY(preview_box(*app)->toPlainText().endsWith(QStringLiteral("\nEND\n")));
    QCOMPARE(preview_box(*app)->toPlainText(), expected_preview(app->config_data.format));
}

// Follows one line template through the states the preset box can be in: a preset, the clerk's own
// text, a refused change, an accepted change, a move between presets and the return to the own
// text. Each part starts from the state the one before it left, so the steps cannot be reordered.
void TestFormatPage::preset_replaces_template_and_name_stays_after_hand_edit() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto* line = child<QLineEdit>(*app, "line_template");
    // The default template is the first preset's, and the box says so.
    QCOMPARE(preset_box(*app)->currentIndex(), 0);
    preset_box(*app)->setFocus();
    // Two steps down reach the third preset.
    QTest::keyClick(preset_box(*app), Qt::Key_Down);
    // The box starts at index 0, so the first key reaches index 1 and the second index 2, the CSV
    // preset. Both moves leave a preset's template, which is replaced without a question.
    QTest::keyClick(preset_box(*app), Qt::Key_Down);
    const QString csv_name = QStringLiteral("CSV เต็มรูปแบบ");
    QCOMPARE(preset_box(*app)->currentText(), csv_name);
    QCOMPARE(
        line->text(),
        QStringLiteral("{no},\"{id}\",\"{name}\",\"{date}\",\"{time}\",\"{device}\",\"{event}\""));
    QVERIFY2(preview_box(*app)->toPlainText().startsWith(
                 QStringLiteral("1,\"1001\",\"สมชาย ใจดี\",\"18/05/2024\",\"07:48:15\",\"เครื่องประตูหน้า\","
                                "\"สแกนใบหน้าผ่าน\"\n")),
             qPrintable(preview_box(*app)->toPlainText()));
    QCOMPARE(app->config_data.format.line_template, line->text().toStdString());

    // A hand edit makes the template the clerk's own, and still refreshes.
    type_at_end(line, QStringLiteral(",{status}"));
    // The box follows the text: once the template no longer matches the chosen preset, the entry
    // for one's own template is selected. The typed text stays as it is, with the preset's columns
    // still in front of it.
    QCOMPARE(preset_box(*app)->currentText(), QStringLiteral("กำหนดเอง"));
    QVERIFY(preview_box(*app)->toPlainText().startsWith(QStringLiteral("1,\"1001\"")));
    QVERIFY(preview_box(*app)->toPlainText().contains(QStringLiteral("\"สแกนใบหน้าผ่าน\",IN\n")));
    const QString own = line->text();

    // A preset over the clerk's own template asks first; No keeps it.
    QComboBox* presets = preset_box(*app);
    const auto choose = [&](int index) {
        // Picks an entry through the open list, as a user does, rather than by setting the box's
        // index from code. The popup may need a few turns of the event loop to appear and to
        // close, so both waits poll instead of checking once.
        presets->showPopup();
        QTRY_VERIFY(presets->view()->isVisible());
        presets->view()->setCurrentIndex(presets->model()->index(index, 0));
        QTest::keyClick(presets->view(), Qt::Key_Return);
        QTRY_VERIFY(!presets->view()->isVisible());
    };
    // The answer is queued before the choice is made, because the question comes up while the
    // choice is being handled and the test has no chance to answer it then.
    fx.dialogs().answer_next(false);
    choose(2);
    // One box in total. It shows that this choice asked its question and also that the two steps
    // by keyboard above asked none.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::question);
    QVERIFY2(fx.dialogs().last()->text.contains(csv_name), qPrintable(fx.dialogs().last()->text));
    QCOMPARE(line->text(), own);
    QCOMPARE(presets->currentText(), QStringLiteral("กำหนดเอง"));

    // Yes: the preset's whole template, the clerk's own kept in the settings.
    fx.dialogs().answer_next(true);
    choose(2);
    QCOMPARE(presets->currentText(), csv_name);
    QCOMPARE(line->text(), QString::fromStdString(marendo::PRESETS[2].second));
    QCOMPARE(preview_box(*app)->toPlainText(), expected_preview(app->config_data.format));
    // The replaced text moves to custom_line_template, apart from line_template, which now holds
    // the preset. This second field is what makes the return to the own template possible further
    // down.
    QCOMPARE(QString::fromStdString(app->config_data.format.custom_line_template), own);
    // From one preset to another nothing is asked.
    choose(3);
    // Still two boxes, one from the refused and one from the accepted choice. The template being
    // replaced here is a preset's, and the clerk's own is already kept, so nothing could be lost.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{2});

    // "กำหนดเอง" brings it back, and a save keeps it for the next start.
    choose(static_cast<int>(marendo::PRESETS.size()));
    QCOMPARE(line->text(), own);
    QCOMPARE(presets->currentText(), QStringLiteral("กำหนดเอง"));
    QCOMPARE(app->config_data.format.line_template, own.toStdString());
    QTest::mouseClick(child<QPushButton>(*app, "button_save_format"), Qt::LeftButton);
    // Reads the file back through AppConfig::load instead of looking at the window's record, so
    // the value has to survive both writing and loading.
    QCOMPARE(QString::fromStdString(
                 marendo::AppConfig::load(fx.config_file()).format.custom_line_template),
             own);
}

// Trailing line breaks are content here: one Return after "ABC" must give "ABC\n", and two after
// "X" must give "X\n\n". Trimming anywhere between the box, the record and the file would show up
// in this test.
void TestFormatPage::header_final_line_break_is_kept() {
    GuiFixture fx;
    auto app = format_app(fx);
    header_box(*app)->setFocus();
    QTest::keyClicks(header_box(*app), QStringLiteral("ABC"));
    QTest::keyClick(header_box(*app), Qt::Key_Return);
    footer_box(*app)->setFocus();
    QTest::keyClicks(footer_box(*app), QStringLiteral("X"));
    QTest::keyClick(footer_box(*app), Qt::Key_Return);
    QTest::keyClick(footer_box(*app), Qt::Key_Return);
    FormatSettings& format = app->_collect_format();
    // Compares addresses, not contents: _collect_format returns a reference to the window's own
    // record, so a caller that changes the result changes the live settings.
    QCOMPARE(&format, &app->config_data.format);
    QCOMPARE(format.header, std::string("ABC\n"));
    QCOMPARE(format.footer, std::string("X\n\n"));

    // And so it is written.
    QTest::mouseClick(child<QPushButton>(*app, "button_save_format"), Qt::LeftButton);
    const Json saved = fx.read_config();
    QCOMPARE(saved.at("format").at("header").get<std::string>(), std::string("ABC\n"));
    QCOMPARE(saved.at("format").at("footer").get<std::string>(), std::string("X\n\n"));
    // The header's empty last piece is a line of its own in the file.
    QVERIFY(preview_box(*app)->toPlainText().startsWith(QStringLiteral("ABC\n\n1001\t")));
}

// A text box cannot give back the bytes it was filled with: it turns "\r\n" and "\r" into its own
// line breaks, and toPlainText returns a no-break space as a plain one. A header or footer that
// nobody edited must therefore be taken from the stored string and not from the box.
void TestFormatPage::untouched_header_keeps_its_bytes() {
    GuiFixture fx;
    Json format = FormatSettings{}.to_dict();
    format["header"] = "A\r\nB\rC\u00a0D";
    format["footer"] = "F\r\n";
    fx.write_config(Json{{"format", format}});
    auto app = format_app(fx);
    // Collecting with no edit made is the case at stake: opening the page and saving must leave
    // the stored text unchanged byte for byte.
    app->_collect_format();
    QCOMPARE(app->config_data.format.header, std::string("A\r\nB\rC\u00a0D"));
    QCOMPARE(app->config_data.format.footer, std::string("F\r\n"));

    // Edited, the box's own line breaks count; the no-break space stays.
    header_box(*app)->setFocus();
    // Setting the focus does not move the cursor to the end, so without this line the "E" would
    // land in front of the "A".
    header_box(*app)->moveCursor(QTextCursor::End);
    QTest::keyClicks(header_box(*app), QStringLiteral("E"));
    app->_collect_format();
    QCOMPARE(app->config_data.format.header, std::string("A\nB\nC\u00a0DE"));
    // Header and footer are judged separately. The edit turned the header's breaks into "\n",
    // while the footer, still untouched, keeps its "\r\n".
    QCOMPARE(app->config_data.format.footer, std::string("F\r\n"));
}

// Changes widgets of each kind on the page and compares the whole record at once, so a field that
// is collected into the wrong place is caught as well as one that is left out.
void TestFormatPage::collect_folds_every_field() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto set_text = [&](const char* field, const QString& text) {
        auto* entry = child<QLineEdit>(*app, field);
        // With everything selected, the first key replaces the old text and the rest is added to
        // it. The field passes through each partial text on the way, many of them not yet valid
        // templates.
        entry->selectAll();
        entry->setFocus();
        QTest::keyClicks(entry, text);
    };
    set_text("line_template", QStringLiteral("{id}|{datetime}"));
    set_text("date_format", QStringLiteral("%Y"));
    set_text("time_format", QStringLiteral("%H"));
    set_text("datetime_format", QStringLiteral("%d.%m"));
    set_text("filename_template", QStringLiteral("out_{start}.csv"));
    // These positions stand for "cp1252" and "LF" in the expected record below. A change in the
    // order of either list has to be followed here.
    child<QComboBox>(*app, "encoding")->setCurrentIndex(3);
    child<QComboBox>(*app, "line_ending")->setCurrentIndex(1);
    for (const char* name : {"merge_devices", "remove_duplicate"})
        child<QCheckBox>(*app, name)->setChecked(true);
    // Set as a whole because QTest::keyClicks handles ASCII and this text is Thai.
    header_box(*app)->setPlainText(QStringLiteral("หัว {device}"));
    footer_box(*app)->setPlainText(QStringLiteral("ท้าย {count}"));

    // Begins with the defaults and changes just what the test entered, so settings it did not
    // touch must come out of the collecting with their default values.
    FormatSettings expected;
    expected.line_template = "{id}|{datetime}";
    expected.date_format = "%Y";
    expected.time_format = "%H";
    expected.datetime_format = "%d.%m";
    expected.filename_template = "out_{start}.csv";
    expected.encoding = "cp1252";
    expected.line_ending = "LF";
    expected.merge_devices = true;
    expected.remove_duplicate = true;
    expected.header = "หัว {device}";
    expected.footer = "ท้าย {count}";
    // The explicit collect is needed because edits to the file name, encoding and line ending do
    // not reach the record by themselves.
    QCOMPARE(QString::fromStdString(app->_collect_format().to_dict().dump()),
             QString::fromStdString(expected.to_dict().dump()));
}

// A stored value missing from a list is shown as it stands and survives collecting. Were the box
// to fall back to its first entry, opening the page and saving would silently change the output
// files.
void TestFormatPage::unknown_stored_choices_are_shown_and_kept() {
    GuiFixture fx;
    Json format = FormatSettings{}.to_dict();
    format["encoding"] = "latin-9";
    // The comparison with the known choices is exact: lower-case "crlf" is not the listed "CRLF"
    // and is kept in the spelling found.
    format["line_ending"] = "crlf";
    fx.write_config(Json{{"format", format}});
    auto app = format_app(fx);
    auto* encoding = child<QComboBox>(*app, "encoding");
    auto* ending = child<QComboBox>(*app, "line_ending");
    QCOMPARE(encoding->currentText(), QStringLiteral("latin-9"));
    QCOMPARE(encoding_hint(*app)->text(), QString());
    QCOMPARE(ending->currentText(), QStringLiteral("crlf"));

    app->_collect_format();
    QCOMPARE(app->config_data.format.encoding, std::string("latin-9"));
    QCOMPARE(app->config_data.format.line_ending, std::string("crlf"));

    // Picking a real choice drops the stored value from the list.
    encoding->setFocus();
    // Home selects the first entry, "utf-8-sig". Afterwards the list is as long as ENCODINGS
    // again, so the stored value was an extra entry that exists just as long as it is selected.
    QTest::keyClick(encoding, Qt::Key_Home);
    QCOMPARE(encoding->currentText(), QStringLiteral("utf-8-sig"));
    QCOMPARE(encoding->count(), static_cast<int>(marendo::ENCODINGS.size()));
    QCOMPARE(encoding_hint(*app)->text(),
             QStringLiteral("UTF-8 (มี BOM) — เปิดใน Excel ภาษาไทยไม่เพี้ยน"));
    app->_collect_format();
    QCOMPARE(app->config_data.format.encoding, std::string("utf-8-sig"));
    // The two boxes are independent: choosing a listed encoding does not disturb the unlisted line
    // ending.
    QCOMPARE(app->config_data.format.line_ending, std::string("crlf"));
}

// The file name does not refresh or collect while it is typed, so its arrival in the file proves
// that saving collects the page first.
void TestFormatPage::save_writes_settings_and_confirms() {
    GuiFixture fx;
    auto app = format_app(fx);
    type_at_end(child<QLineEdit>(*app, "filename_template"), QStringLiteral(".bak"));
    QTest::mouseClick(child<QPushButton>(*app, "button_save_format"), Qt::LeftButton);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::information);
    QCOMPARE(box.title, QStringLiteral("Marendo"));
    QCOMPARE(box.text, QStringLiteral("บันทึกรูปแบบเรียบร้อย"));
    // The box belongs to the main window, which places it over that window and ties its modality
    // to it.
    QCOMPARE(box.parent_at_show, static_cast<QWidget*>(app.get()));
    QCOMPARE(fx.read_config().at("format").at("filename_template").get<std::string>(),
             std::string("{device}_{start}_{end}.txt.bak"));
    QVERIFY(marendo::gui::is_accent(child<QPushButton>(*app, "button_save_format")));
}

void TestFormatPage::failed_save_shows_only_the_error_box() {
    GuiFixture fx;
    // The settings folder is a regular file, so nothing can be written below it.
    App app(fx.unwritable_config_paths());
    app.tab_format()->set_preview_clock(fixed_now);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));

    auto* line = app.findChild<QLineEdit*>(QStringLiteral("line_template"));
    type_at_end(line, QStringLiteral("{card}"));
    QTest::mouseClick(app.findChild<QPushButton*>(QStringLiteral("button_save_format")),
                      Qt::LeftButton);
    // Exactly one box, so the confirmation must not follow the error. A failed write also must not
    // throw away the clerk's edit, which the checks below look for in the field, the record and
    // the preview.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::error);
    QVERIFY2(box.text.startsWith(QStringLiteral("บันทึกไฟล์ตั้งค่าไม่สำเร็จ: ")), qPrintable(box.text));
    // The edit stays in the editor and in the record.
    QCOMPARE(line->text(), QStringLiteral("{id}{tab}{date} {time}{tab}{device}{card}"));
    QCOMPARE(app.config_data.format.line_template,
             std::string("{id}{tab}{date} {time}{tab}{device}{card}"));
    // {card} was typed right behind {device}, so the card number 0000123450 follows the device
    // name with nothing between them.
    QVERIFY(preview_box(app)->toPlainText().startsWith(
        QStringLiteral("1001\t18/05/2024 07:48:15\tเครื่องประตูหน้า0000123450\n")));
    fx.dialogs().clear();
    app.close();
}

// Qt's drop-downs normally change their value when the wheel turns over them, so scrolling past
// one could alter a setting unnoticed. Here the event has to move the page instead. The bar's
// value is followed through the whole test: step, 2, 1, 0, 0 and then 3 steps.
void TestFormatPage::wheel_over_drop_down_scrolls_page_not_value() {
    GuiFixture fx;
    auto app = format_app(fx);
    // Small enough that the page does not fit and has something to scroll. The layout may settle
    // some event-loop turns later, hence the polling wait for a range above zero.
    app->resize(760, 540);
    ScrollableFrame* scroller = format_scroller(*app);
    QScrollBar* bar = scroller->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), 0);
    // One step is a tenth of the visible height in whole pixels: a viewport 305 high gives 30. The
    // check below rules out zero, with which all the position checks would pass without any
    // movement.
    const int step = scroller->viewport()->height() / 10;
    QVERIFY(step > 0);

    auto* encoding = child<QComboBox>(*app, "encoding");
    auto* ending = child<QComboBox>(*app, "line_ending");
    wheel(encoding, -120);
    QCOMPARE(bar->value(), step);
    QCOMPARE(encoding->currentText(), QStringLiteral("utf-8-sig"));
    // The size of the delta does not matter: one step per event.
    wheel(ending, -360);
    QCOMPARE(bar->value(), 2 * step);
    QCOMPARE(ending->currentText(), QStringLiteral("CRLF"));
    // 15 is an eighth of a notch, as fine-grained devices send it, and still moves a full step.
    // Its sign alone decides the direction.
    wheel(encoding, 15);
    QCOMPARE(bar->value(), step);
    wheel(preset_box(*app), 120);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(preset_box(*app)->currentIndex(), 0);
    // Already at the top: the bar stays at 0, and the event that could not scroll must not fall
    // through to the drop-down and change its value.
    wheel(encoding, 120);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(encoding->currentText(), QStringLiteral("utf-8-sig"));
    // Labels, check boxes and entries scroll the page too.
    wheel(encoding_hint(*app), -120);
    wheel(child<QCheckBox>(*app, "buddhist_year"), -120);
    wheel(child<QLineEdit>(*app, "date_format"), -120);
    QCOMPARE(bar->value(), 3 * step);
    QVERIFY(!child<QCheckBox>(*app, "buddhist_year")->isChecked());
    // No vertical turn, no move, and still no change of value.
    wheel(encoding, 0, -120);
    wheel(encoding, 0, 0);
    QCOMPARE(bar->value(), 3 * step);
    QCOMPARE(encoding->currentText(), QStringLiteral("utf-8-sig"));
}

// The counterpart of the drop-down test: a box with text of its own to scroll takes the wheel, and
// the page behind it must stay still.
void TestFormatPage::wheel_over_text_box_scrolls_the_box() {
    GuiFixture fx;
    Json format = FormatSettings{}.to_dict();
    // Nine lines are more than the header box shows at once, and they lengthen the preview too, so
    // both boxes have a scroll range. The checks on maximum() confirm this before any wheel event
    // is sent.
    format["header"] = "1\n2\n3\n4\n5\n6\n7\n8\n9";
    fx.write_config(Json{{"format", format}});
    auto app = format_app(fx);
    app->resize(760, 540);
    QScrollBar* page = format_scroller(*app)->verticalScrollBar();
    QTRY_VERIFY(page->maximum() > 0);
    QScrollBar* own = preview_box(*app)->verticalScrollBar();
    QVERIFY(own->maximum() > 0);
    QCOMPARE(own->value(), 0);
    // Sent to the viewport, the child that receives wheel events in a Qt scroll area, and not to
    // the box around it.
    wheel(preview_box(*app)->viewport(), -120);
    QVERIFY(own->value() > 0);
    QCOMPARE(page->value(), 0);

    QScrollBar* header_bar = header_box(*app)->verticalScrollBar();
    QVERIFY(header_bar->maximum() > 0);
    wheel(header_box(*app)->viewport(), -120);
    QVERIFY(header_bar->value() > 0);
    QCOMPARE(page->value(), 0);
}

void TestFormatPage::wheel_moves_nothing_when_all_is_visible() {
    GuiFixture fx;
    auto app = format_app(fx);
    app->resize(1000, 1400);
    QScrollBar* bar = format_scroller(*app)->verticalScrollBar();
    QWidget* body = format_scroller(*app)->body();
    // Waits until the viewport is at least as high as the body needs. Before the layout has caught
    // up with the resize the bar may still have a range, and the check for zero would fail for no
    // good reason.
    QTRY_VERIFY(format_scroller(*app)->viewport()->height() >= body->minimumSizeHint().height());
    QCOMPARE(bar->maximum(), 0);
    auto* encoding = child<QComboBox>(*app, "encoding");
    for (int delta : {-120, 120, -120}) {
        wheel(encoding, delta);
        // The event also goes to the body itself, so the result does not hinge on the drop-down's
        // handling. Both directions are tried, since a body pushed past either end would show in
        // its y position.
        wheel(body, delta);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(body->y(), 0);
        QCOMPARE(encoding->currentText(), QStringLiteral("utf-8-sig"));
    }
}

// The window's size depends on what its parts ask for. The scroller therefore asks for a fixed
// small size whatever its body needs, and the body follows the viewport's width because there is
// no horizontal bar to reach anything beyond it.
void TestFormatPage::scroller_asks_little_and_body_fills_width() {
    GuiFixture fx;
    auto app = format_app(fx);
    ScrollableFrame* scroller = format_scroller(*app);
    QCOMPARE(scroller->sizeHint(), QSize(400, 180));
    QCOMPARE(scroller->minimumSizeHint(), QSize(400, 180));
    QCOMPARE(scroller->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Wider first, then narrower again: a body that grows with the window but does not shrink back
    // would pass the second width and fail the third.
    for (int width : {760, 1100, 900}) {
        app->resize(width, 600);
        QTRY_COMPARE(scroller->body()->width(), scroller->viewport()->width());
        QCOMPARE(scroller->body()->x(), 0);
    }
    // The long page asks for no more than the frame, the preview under it,
    // the bottom bar and the margins; the preview for a few lines.
    auto* save = child<QPushButton>(*app, "button_save_format");
    auto* splitter = child<QSplitter>(*app, "format_splitter");
    const int preview = child<QGroupBox>(*app, "group_preview")->sizeHint().height();
    QVERIFY2(preview <= 16 * QFontMetrics(preview_box(*app)->font()).lineSpacing(),
             qPrintable(QString::number(preview)));
    // Adds up the heights stacked on the tab. With a handle of 5, a preview of 200 and a button of
    // 25 pixels, the limit would be 180 + 5 + 200 + 8 + 25 + 24 = 442. Measuring the widgets keeps
    // the limit right across fonts and styles.
    const int room = ScrollableFrame::REQUESTED_SIZE.height() + splitter->handleWidth() + preview +
                     8 + save->sizeHint().height() + 2 * 12;
    QVERIFY2(app->tab_format()->sizeHint().height() <= room,
             qPrintable(QString::number(app->tab_format()->sizeHint().height())));
    QVERIFY(app->tab_format()->minimumSizeHint().height() <= room);
    // Makes the limits above mean something: the body by itself wants more than the room allowed,
    // so a scroller that passed its body's height on would break them.
    QVERIFY(scroller->body()->sizeHint().height() > room);
}

void TestFormatPage::placeholder_window_lists_tokens_without_blocking() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto* open = child<QPushButton>(*app, "button_placeholders");
    QTest::mouseClick(open, Qt::LeftButton);
    // The second click reaches the button because the first window does not block, and it opens
    // another window instead of raising the first. That is why the test counts two here and one
    // after closing.
    QTest::mouseClick(open, Qt::LeftButton);
    QList<PlaceholderWindow*> windows = app->findChildren<PlaceholderWindow*>();
    QCOMPARE(windows.size(), 2);
    PlaceholderWindow* window = windows.front();
    QTRY_VERIFY(window->isVisible());
    QVERIFY(!window->isModal());
    QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget*>(nullptr));
    // As a child of the main window, a list left open is destroyed together with it.
    QCOMPARE(window->parentWidget(), static_cast<QWidget*>(app.get()));
    QCOMPARE(window->windowTitle(), QStringLiteral("ตัวแปรที่ใช้ได้"));
    QVERIFY(window->text_box()->isReadOnly());
    QCOMPARE(window->text_box()->toPlainText(),
             QString::fromStdString(marendo::placeholder_help_text()));

    // Heads in bold, rows not.
    const std::vector<marendo::HelpLine> lines = marendo::placeholder_help_lines();
    // Help lines and text blocks run in step, blank lines included, so the block moves on once per
    // line whether or not its format was checked.
    QTextBlock block = window->text_box()->document()->firstBlock();
    for (const marendo::HelpLine& line : lines) {
        QVERIFY(block.isValid());
        QCOMPARE(block.text(), QString::fromStdString(line.text));
        if (!line.text.empty()) {
            QTextCursor inside(block);
            // A cursor's charFormat describes the character before it. At the start of a block
            // that is not the block's own text, so the cursor steps over the first character. An
            // empty line has none, hence the condition around this.
            inside.movePosition(QTextCursor::NextCharacter);
            QCOMPARE(inside.charFormat().font().bold(), line.head);
        }
        block = block.next();
    }

    // The main window still takes input while the list is open.
    type_at_end(child<QLineEdit>(*app, "line_template"), QStringLiteral("x"));
    QCOMPARE(app->config_data.format.line_template.back(), 'x');

    // QPointer becomes null when the window is destroyed, which shows that closing deletes it and
    // does not just hide it. The deletion can come after the click returns, so the check polls;
    // the plain pointer must not be used from then on.
    QPointer<PlaceholderWindow> closing = window;
    QTest::mouseClick(window->close_button(), Qt::LeftButton);
    QTRY_VERIFY(closing.isNull());
    QCOMPARE(app->findChildren<PlaceholderWindow*>().size(), 1);
    QVERIFY(fx.dialogs().shown().empty());
}

// Follows one field from clean to marked and back. The mark consists of a label with the message,
// a property on the field, another base colour and a tool tip.
void TestFormatPage::a_fault_marks_its_field_and_says_what_and_where() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto* line = child<QLineEdit>(*app, "line_template");
    auto* error = child<QLabel>(*app, "line_template_error");
    QVERIFY(!error->isVisible());
    QVERIFY(!line->property("problem").toBool());
    // Read before the first error, as the colour that mending has to bring back. Comparing with it
    // avoids tying the test to a certain theme colour.
    const QColor normal = line->palette().color(QPalette::Base);

    type_at_end(line, QStringLiteral("{emp_code}"));
    QVERIFY(error->isVisible());
    QCOMPARE(error->text(), QStringLiteral("ไม่รู้จักตัวแปร {emp_code}"));
    QVERIFY(line->property("problem").toBool());
    QVERIFY(line->palette().color(QPalette::Base) != normal);
    QCOMPARE(line->toolTip(), error->text());
    QCOMPARE(preview_box(*app)->toPlainText(),
             QStringLiteral("!! รูปแบบบรรทัดไม่ถูกต้อง: ไม่รู้จักตัวแปร {emp_code}"));

    // A brace left open quotes the field it opens: no counting for the clerk.
    line->selectAll();
    QTest::keyClick(line, Qt::Key_Delete);
    // Inserted in one go because key clicks cannot type the Thai word. It leaves "{id" open at the
    // end, so a single closing brace is enough to mend the template below.
    line->insert(QStringLiteral("รหัส {id"));
    QCOMPARE(error->text(), QStringLiteral("ตัวแปร “{id” ไม่มี } ปิด"));

    // Mended: the mark and the message go, the preview comes back.
    QTest::keyClicks(line, QStringLiteral("}"));
    QVERIFY(!error->isVisible());
    QVERIFY(!line->property("problem").toBool());
    QCOMPARE(line->palette().color(QPalette::Base), normal);
    QVERIFY(preview_box(*app)->toPlainText().startsWith(QStringLiteral("รหัส 1001\n")));

    // The page speaks of "ตัวแปร", never of "ช่องแทนค่า".
    for (const QLabel* label : app->tab_format()->findChildren<QLabel*>())
        QVERIFY2(!label->text().contains(QStringLiteral("ช่องแทนค่า")), qPrintable(label->text()));
    // Keeps the loop above honest: with no labels found it would pass without having checked
    // anything.
    QVERIFY(!app->tab_format()->findChildren<QLabel*>().isEmpty());
}

// Covers the templates outside the line field: header and footer share one error label, while the
// file name has its own. The header and footer errors also take over the preview.
void TestFormatPage::header_and_file_name_faults_show_as_they_are_typed() {
    GuiFixture fx;
    auto app = format_app(fx);
    const QString preview = preview_box(*app)->toPlainText();
    auto* blocks_error = child<QLabel>(*app, "blocks_error");
    header_box(*app)->setFocus();
    QTest::keyClicks(header_box(*app), QStringLiteral("HEAD {tab}"));
    // Marked at once, and the preview says the header cannot be made.
    QVERIFY(blocks_error->isVisible());
    QCOMPARE(blocks_error->text(), QStringLiteral("หัวไฟล์: ไม่รู้จักตัวแปร {tab}"));
    QVERIFY2(preview_box(*app)->toPlainText().startsWith(QStringLiteral("!! รูปแบบหัว/ท้ายไฟล์")),
             qPrintable(preview_box(*app)->toPlainText()));
    QVERIFY(preview_box(*app)->toPlainText() != preview);
    // The faulty part itself is marked in the box, the cursor left where it was.
    const QList<QTextEdit::ExtraSelection> marks = header_box(*app)->extraSelections();
    // The mark is an extra selection, which the box paints without touching its text or its
    // cursor, so typing can go on undisturbed.
    QCOMPARE(marks.size(), 1);
    QCOMPARE(marks.front().cursor.selectedText(), QStringLiteral("{tab}"));
    // "HEAD {tab}" has ten characters, four letters, a blank and five for the placeholder, so the
    // cursor is still right behind the last one typed.
    QCOMPARE(header_box(*app)->textCursor().position(), 10);
    QVERIFY(!header_box(*app)->textCursor().hasSelection());
    footer_box(*app)->setFocus();
    QTest::keyClicks(footer_box(*app), QStringLiteral("{count"));
    // The shared label gives one line per block, each led by the block's name, with the header
    // before the footer. The second error does not replace the first.
    QCOMPARE(blocks_error->text(), QStringLiteral("หัวไฟล์: ไม่รู้จักตัวแปร {tab}\n"
                                                  "ท้ายไฟล์: ตัวแปร “{count” ไม่มี } ปิด"));

    auto* file_name = child<QLineEdit>(*app, "filename_template");
    auto* file_error = child<QLabel>(*app, "filename_template_error");
    QVERIFY(!file_error->isVisible());
    // {date} is valid in a line template but unknown to file names. Its six characters are taken
    // off again by six backspaces below, after which the message has to go.
    type_at_end(file_name, QStringLiteral("{date}"));
    QVERIFY(file_error->isVisible());
    QCOMPARE(file_error->text(), QStringLiteral("ไม่รู้จักตัวแปร {date}"));
    QVERIFY(file_name->property("problem").toBool());
    for (int i = 0; i < 6; ++i) QTest::keyClick(file_name, Qt::Key_Backspace);
    QVERIFY(!file_error->isVisible());
}

// A click on a placeholder, in the list window or among the common ones,
// puts it where the cursor stands in the template field used last.
void TestFormatPage::a_click_on_a_placeholder_inserts_it_at_the_cursor() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto* line = child<QLineEdit>(*app, "line_template");
    line->setFocus();
    line->setCursorPosition(4);  // after "{id}"
    QTest::mouseClick(child<QPushButton>(*app, "button_placeholders"), Qt::LeftButton);
    auto* list = app->findChildren<PlaceholderWindow*>().front();
    // The clicks below are aimed by position, so the list has to be on screen and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(list));
    QTextEdit* text = list->text_box();
    const auto click_token = [&](const QString& token) {
        const QTextCursor found = text->document()->find(token);
        QVERIFY2(!found.isNull(), qPrintable(token));
        QTextCursor middle = found;
        // One position past the start puts the cursor between the brace and the first letter, so
        // the click lands inside the token and not on its edge, where it might count for the
        // neighbouring text.
        middle.setPosition(found.selectionStart() + 1);
        text->setTextCursor(middle);
        text->ensureCursorVisible();
        // cursorRect uses the viewport's coordinates, which is why the click goes to the viewport.
        // It is read after the scrolling, since scrolling moves the token.
        const QPoint at = text->cursorRect(middle).center();
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, at);
    };
    click_token(QStringLiteral("{card}"));
    QCOMPARE(line->text(), QStringLiteral("{id}{card}{tab}{date} {time}{tab}{device}"));
    // The insertion began at position 4, and "{card}" is six characters long: the cursor ends at
    // 10, behind the new text, so a second click would add to it in order.
    QCOMPARE(line->cursorPosition(), 10);
    QCOMPARE(app->config_data.format.line_template, line->text().toStdString());
    // No separator was inserted, so the id 1001 and the card number 0000123450 run together up to
    // the tab.
    QVERIFY(preview_box(*app)->toPlainText().startsWith(QStringLiteral("10010000123450\t")));

    // In the header box, whose turn it is once the clerk has been in it.
    app->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(app.get()));
    QTest::mouseClick(header_box(*app)->viewport(), Qt::LeftButton);
    header_box(*app)->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(header_box(*app)));
    // Key clicks know ASCII only; Thai goes in as a paste would.
    header_box(*app)->insertPlainText(QStringLiteral("รวม "));
    // The same list window, still open, now fills another field: the target is looked up at the
    // time of the click and is not fixed when the list opens.
    click_token(QStringLiteral("{count}"));
    QCOMPARE(header_box(*app)->toPlainText(), QStringLiteral("รวม {count}"));
    list->close();

    // The common placeholders under the line template are links too.
    auto* common = child<QLabel>(*app, "common_placeholders");
    QVERIFY(common->text().contains(QStringLiteral("href=\"{status}\"")));
    line->setFocus();
    line->setCursorPosition(0);
    // Emits the link signal directly, because the label offers no position of a link to aim a
    // mouse click at. The check on the href above shows that the link really carries this token.
    Q_EMIT common->linkActivated(QStringLiteral("{status}"));
    QVERIFY(line->text().startsWith(QStringLiteral("{status}{id}")));
}

// Tab has to move on from a text box, or the keyboard could not get past it, yet a tab character
// must still be possible in a header. Plain Tab therefore changes the focus and Ctrl+Tab inserts.
void TestFormatPage::tab_leaves_the_header_and_ctrl_tab_types_one() {
    GuiFixture fx;
    auto app = format_app(fx);
    header_box(*app)->setFocus();
    QTest::keyClicks(header_box(*app), QStringLiteral("A"));
    QTest::keyClick(header_box(*app), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(footer_box(*app)));
    QCOMPARE(header_box(*app)->toPlainText(), QStringLiteral("A"));
    // Qt reports Shift+Tab as the key Backtab with the Shift modifier, so both are given.
    QTest::keyClick(footer_box(*app), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(header_box(*app)));

    // Ctrl+Tab types one, should a payroll program want it; the page stays.
    header_box(*app)->moveCursor(QTextCursor::End);
    QTest::keyClick(header_box(*app), Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(header_box(*app)->toPlainText(), QStringLiteral("A\t"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(header_box(*app)));
    // QTabWidget uses Ctrl+Tab to switch pages. The box has to take the key before the notebook
    // does, so the current page is checked besides the text.
    QCOMPARE(child<QTabWidget>(*app, "notebook")->currentWidget(), app->tab_format());
}

// "%M" (the minute) typed for "%m" (the month): flagged under the patterns,
// and the preview's sample day and minutes show a date that cannot be.
void TestFormatPage::a_slipped_date_code_is_flagged() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto* doubt = child<QLabel>(*app, "pattern_doubt");
    auto* date = child<QLineEdit>(*app, "date_format");
    QVERIFY(!doubt->isVisible());
    date->selectAll();
    // The sample time is 07:48:15, so a minute code in the month's place prints 48: the result
    // "18/48/2024" below is impossible as a date and easy to notice. The pattern is still valid,
    // so the preview is drawn and not replaced by an error.
    QTest::keyClicks(date, QStringLiteral("%d/%M/%Y"));
    QVERIFY(doubt->isVisible());
    QCOMPARE(doubt->text(), QStringLiteral("รูปแบบวันที่มี %M (นาที) — หมายถึง %m (เดือน) หรือไม่?"));
    QVERIFY(date->property("problem").toBool());
    QVERIFY2(preview_box(*app)->toPlainText().startsWith(QStringLiteral("1001\t18/48/2024 ")),
             qPrintable(preview_box(*app)->toPlainText()));
    auto* time = child<QLineEdit>(*app, "time_format");
    time->selectAll();
    // The opposite slip, a month code within the time. Both messages then stand in the one label,
    // date first, and mending one pattern alone would leave the other line in place.
    QTest::keyClicks(time, QStringLiteral("%H:%m"));
    QCOMPARE(doubt->text(), QStringLiteral("รูปแบบวันที่มี %M (นาที) — หมายถึง %m (เดือน) หรือไม่?\n"
                                           "รูปแบบเวลามี %m (เดือน) — หมายถึง %M (นาที) หรือไม่?"));
    // Mended: the flag goes.
    date->selectAll();
    QTest::keyClicks(date, QStringLiteral("%d/%m/%Y"));
    time->selectAll();
    QTest::keyClicks(time, QStringLiteral("%H:%M"));
    QVERIFY(!doubt->isVisible());
    QVERIFY(!date->property("problem").toBool());
}

// The fixed-width preset never cuts an id: the sample longer than its column
// is written whole and marked; a name cut to its width is marked and named.
void TestFormatPage::the_preview_marks_what_a_file_would_carry_cut() {
    GuiFixture fx;
    auto app = format_app(fx);
    auto* note = child<QLabel>(*app, "preview_note");
    QVERIFY(!note->isVisible());
    QVERIFY(preview_box(*app)->extraSelections().isEmpty());
    auto* line = child<QLineEdit>(*app, "line_template");
    line->selectAll();
    // "<13" pads the id on the right to at least 13 characters and cuts nothing. "<12.12" pads the
    // name to 12 and also cuts it there. One template thus shows both cases: a value too long for
    // its column and a value shortened to fit.
    QTest::keyClicks(line, QStringLiteral("{id:<13}{name:<12.12}"));
    const QList<QTextEdit::ExtraSelection> marks = preview_box(*app)->extraSelections();
    QStringList marked;
    for (const QTextEdit::ExtraSelection& mark : marks) marked << mark.cursor.selectedText();
    // The marks run from top to bottom and from left to right. Both names are cut to 12
    // characters, counting Thai vowel and tone signs as characters of their own. The id is marked
    // although it is complete, because its 15 characters exceed the 13 of its column.
    QCOMPARE(marked, (QStringList{QStringLiteral("วิภาวดี รัตน"), QStringLiteral("EMP-2026-000123"),
                                  QStringLiteral("ประยุทธ มั่น")}));
    QVERIFY(note->isVisible());
    QVERIFY2(note->text().contains(QStringLiteral("รหัสพนักงาน \"EMP-2026-000123\" ยาวเกินช่อง 13")),
             qPrintable(note->text()));
    // The id runs two characters past its column and leaves no padding, so the name follows
    // directly and the rest of this line is shifted by two.
    QVERIFY(preview_box(*app)->toPlainText().contains(QStringLiteral("EMP-2026-000123ประยุทธ มั่น")));
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included below, after the class definition it refers to.
MARENDO_GUI_TEST_MAIN(TestFormatPage)
#include "test_format_page.moc"
