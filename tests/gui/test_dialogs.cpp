/*
 * Drives the program's message boxes, questions and folder choosers from code, so that no test
 * waits for a user. Most tests put a dialogs::Script on the stack, queue answers in it, call the
 * free functions of dialogs and then read back what the script recorded. One test leaves the
 * script out and reads what goes to std::cerr instead, and the last two build real Qt widgets to
 * check their Thai labels. A script is current from its construction to its destruction and a
 * second one throws, so a test has to let its own go before another is made.
 */
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <QtTest>

#include "gui/dialogs.hpp"
#include "gui/support/gui_fixture.hpp"

namespace dialogs = marendo::gui::dialogs;
using dialogs::Kind;

// Qt Test runs the private slots one by one, so nothing may carry over from one to the next.
class TestDialogs final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void boxes_are_recorded_with_kind_title_text_and_parent();
    void questions_take_queued_answers_then_the_default();
    void folder_chooser_takes_queued_folders_then_cancels();
    void open_folder_is_recorded_not_opened();
    void only_one_script_at_a_time();
    void record_outlives_its_parent();
    void without_script_headless_boxes_never_wait();
    // Qt Test calls this slot first and then runs boxes_have_thai_buttons once for each row it
    // adds.
    void boxes_have_thai_buttons_data();
    void boxes_have_thai_buttons();
    void qt_own_boxes_and_folder_chooser_speak_thai();
};

namespace {

// Sorted, because a button box orders its buttons by the platform's habit. What is compared with
// the result has to be sorted too.
QStringList button_texts(const QList<QAbstractButton*>& buttons) {
    QStringList texts;
    for (const QAbstractButton* button : buttons) texts << button->text();
    texts.sort();
    return texts;
}

}  // namespace

void TestDialogs::boxes_are_recorded_with_kind_title_text_and_parent() {
    dialogs::Script script;
    QWidget window;
    // No title is passed here, so the record must show the default one, "Marendo".
    dialogs::information(&window, QStringLiteral("กรุณาเลือกเครื่องก่อน"));
    dialogs::warning(nullptr, QStringLiteral("warning text"), QStringLiteral("Other"));
    dialogs::error(&window, QStringLiteral("line 1\nline 2"));

    QCOMPARE(script.shown().size(), std::size_t{3});
    const auto& first = script.shown()[0];
    QCOMPARE(first.kind, Kind::information);
    QCOMPARE(first.title, QStringLiteral("Marendo"));
    QCOMPARE(first.text, QStringLiteral("กรุณาเลือกเครื่องก่อน"));
    QCOMPARE(first.parent.data(), &window);
    QCOMPARE(script.shown()[1].kind, Kind::warning);
    QCOMPARE(script.shown()[1].title, QStringLiteral("Other"));
    QVERIFY(script.shown()[1].parent.isNull());
    QCOMPARE(script.last()->kind, Kind::error);
    QCOMPARE(script.last()->text, QStringLiteral("line 1\nline 2"));
    QCOMPARE(script.of_kind(Kind::error).size(), std::size_t{1});
    QCOMPARE(script.of_kind(Kind::question).size(), std::size_t{0});

    // After clearing, last() is an empty optional, so it must be tested before it is dereferenced.
    script.clear();
    QVERIFY(script.shown().empty());
    QVERIFY(!script.last().has_value());
}

void TestDialogs::questions_take_queued_answers_then_the_default() {
    dialogs::Script script;
    // Answers leave in the order they were queued: yes for q1, no for q2, yes for q3.
    script.answer_next(true);
    script.answer_next(false);
    script.answer_next(true);
    QCOMPARE(script.answers_left(), std::size_t{3});
    QCOMPARE(dialogs::ask_yes_no(nullptr, QStringLiteral("q1")), true);
    QCOMPARE(dialogs::ask_yes_no(nullptr, QStringLiteral("q2")), false);
    QCOMPARE(dialogs::ask_yes_no(nullptr, QStringLiteral("q3")), true);
    QCOMPARE(script.answers_left(), std::size_t{0});
    // Nothing queued: No, unless the default says otherwise.
    QCOMPARE(dialogs::ask_yes_no(nullptr, QStringLiteral("q4")), false);
    // The default speaks only once the queue is empty, as it is here after q4.
    script.set_default_answer(true);
    QCOMPARE(dialogs::ask_yes_no(nullptr, QStringLiteral("q5")), true);

    const auto questions = script.of_kind(Kind::question);
    QCOMPARE(questions.size(), std::size_t{5});
    for (std::size_t i = 0; i < questions.size(); ++i)
        QCOMPARE(questions[i].text, QStringLiteral("q%1").arg(i + 1));
}

void TestDialogs::folder_chooser_takes_queued_folders_then_cancels() {
    dialogs::Script script;
    QWidget window;
    script.choose_next(QStringLiteral("/data/export"));
    // A queued nullopt is a cancelled chooser. The second call uses it up, and the third finds the
    // queue empty and is cancelled as well.
    script.choose_next(std::nullopt);
    QCOMPARE(dialogs::choose_folder(&window, QStringLiteral("/start")),
             std::optional<QString>("/data/export"));
    QCOMPARE(dialogs::choose_folder(&window, QStringLiteral("/start2")), std::optional<QString>());
    QCOMPARE(dialogs::choose_folder(&window, QStringLiteral("/start3")), std::optional<QString>());
    QCOMPARE(script.folders_left(), std::size_t{0});
    const auto choosers = script.of_kind(Kind::choose_folder);
    QCOMPARE(choosers.size(), std::size_t{3});
    // For a chooser the recorded text is the folder it starts in, not the folder chosen.
    QCOMPARE(choosers[0].text, QStringLiteral("/start"));
    QCOMPARE(choosers[2].text, QStringLiteral("/start3"));
    QCOMPARE(choosers[0].parent_at_show, &window);
}

void TestDialogs::open_folder_is_recorded_not_opened() {
    dialogs::Script script;
    QVERIFY(dialogs::open_folder(QStringLiteral("/tmp/ผลลัพธ์")));
    // This sets what open_folder returns. The call is recorded either way, so two records are
    // expected below.
    script.set_open_folder_result(false);
    QVERIFY(!dialogs::open_folder(QStringLiteral("/tmp/other")));
    const auto opened = script.of_kind(Kind::open_folder);
    QCOMPARE(opened.size(), std::size_t{2});
    QCOMPARE(opened[0].text, QStringLiteral("/tmp/ผลลัพธ์"));
}

void TestDialogs::only_one_script_at_a_time() {
    QVERIFY(dialogs::Script::current() == nullptr);
    {
        // The inner block ends the script's life before the final check that no script is current.
        dialogs::Script script;
        QCOMPARE(dialogs::Script::current(), &script);
        // An object whose constructor throws gets no destructor call, so the failed second script
        // must not have replaced the first as the current one.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, dialogs::Script second);
        QCOMPARE(dialogs::Script::current(), &script);
    }
    QVERIFY(dialogs::Script::current() == nullptr);
}

void TestDialogs::record_outlives_its_parent() {
    dialogs::Script script;
    // Held by pointer so that the window can be destroyed while the script still lives.
    auto window = std::make_unique<QWidget>();
    // Kept for its address alone. After the reset below it is compared but not dereferenced.
    QWidget* raw = window.get();
    dialogs::warning(raw, QStringLiteral("w"));
    window.reset();
    // The tracked parent turns null with the widget, while parent_at_show keeps the old address
    // and can still tell which window it was.
    QVERIFY(script.last()->parent.isNull());
    QCOMPARE(script.last()->parent_at_show, raw);
}

void TestDialogs::without_script_headless_boxes_never_wait() {
    // QVERIFY returns from the test on failure, so on a platform with a screen no box is opened
    // that would wait for a click.
    QVERIFY(dialogs::headless());  // the tests run on the offscreen platform
    std::ostringstream captured;
    std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
    const bool answer = dialogs::ask_yes_no(nullptr, QStringLiteral("ต้องการปิดโปรแกรมหรือไม่?"));
    dialogs::error(nullptr, QStringLiteral("error text"));
    const auto folder = dialogs::choose_folder(nullptr, QStringLiteral("/start"));
    const bool opened = dialogs::open_folder(QStringLiteral("/tmp"));
    // Put back before the first check: a failing check returns at once and would leave std::cerr
    // writing to a buffer that is gone.
    std::cerr.rdbuf(previous);

    QVERIFY(!answer);
    QVERIFY(!folder.has_value());
    QVERIFY(!opened);
    const std::string text = captured.str();
    // Each line has the form "[kind] title: text". Searching for it lets other output stand beside
    // it.
    QVERIFY2(text.find("[question] Marendo: ต้องการปิดโปรแกรมหรือไม่?") != std::string::npos,
             text.c_str());
    QVERIFY2(text.find("[error] Marendo: error text") != std::string::npos, text.c_str());
}

void TestDialogs::boxes_have_thai_buttons_data() {
    // Kind and icon travel as int, which Qt Test can store without the enums being registered as
    // meta types.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QStringList>("buttons");
    const QStringList ok{QStringLiteral("ตกลง")};
    QTest::newRow("information") << int(Kind::information) << int(QMessageBox::Information) << ok;
    QTest::newRow("warning") << int(Kind::warning) << int(QMessageBox::Warning) << ok;
    QTest::newRow("error") << int(Kind::error) << int(QMessageBox::Critical) << ok;
    QTest::newRow("question") << int(Kind::question) << int(QMessageBox::Question)
                              << QStringList{QStringLiteral("ใช่"), QStringLiteral("ไม่ใช่")};
}

// The boxes the program shows, read as the user would see them.
void TestDialogs::boxes_have_thai_buttons() {
    QFETCH(int, kind);
    QFETCH(int, icon);
    QFETCH(QStringList, buttons);
    QWidget window;
    const auto box =
        dialogs::message_box(static_cast<Kind>(kind), &window, QStringLiteral("Marendo"),
                             QStringLiteral("เชื่อมต่อ 10.0.0.1 ไม่สำเร็จ\n\n<หมดเวลา>"));
    // Shown with show() and not exec(), which would hold the test in the box's own event loop.
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    QCOMPARE(box->windowTitle(), QStringLiteral("Marendo"));
    QCOMPARE(box->text(), QStringLiteral("เชื่อมต่อ 10.0.0.1 ไม่สำเร็จ\n\n<หมดเวลา>"));
    // Plain text keeps the angle brackets in the message visible. As rich text they could be taken
    // for a tag and vanish.
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(int(box->icon()), icon);
    buttons.sort();
    QCOMPARE(button_texts(box->buttons()), buttons);
    // What is on screen: the push buttons inside the box.
    QList<QAbstractButton*> shown;
    // findChildren also returns hidden buttons, so each is tested for being visible.
    for (QPushButton* button : box->findChildren<QPushButton*>())
        if (button->isVisible()) shown << button;
    QCOMPARE(button_texts(shown), buttons);
    if (static_cast<Kind>(kind) == Kind::question) {
        // Every question would delete or break off something: Enter is No.
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("ไม่ใช่"));
        QCOMPARE(box->escapeButton()->text(), QStringLiteral("ไม่ใช่"));
        // Escape answers No.
        QTest::keyClick(box.get(), Qt::Key_Escape);
        QCOMPARE(box->clickedButton()->text(), QStringLiteral("ไม่ใช่"));
    }
}

// Boxes and choosers that Qt builds itself take their texts from the
// application's Thai texts.
void TestDialogs::qt_own_boxes_and_folder_chooser_speak_thai() {
    // translate() asks the installed translators and falls back to the source text, which is why
    // "Reset" comes back unchanged below.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("ตกลง"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("ยกเลิก"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("ใช่"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&No"), QStringLiteral("ไม่ใช่"));
    // Texts it has nothing for stay Qt's own.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Reset"), QStringLiteral("Reset"));

    QMessageBox plain(QMessageBox::Question, QStringLiteral("Marendo"), QStringLiteral("?"),
                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
    QStringList expected{QStringLiteral("ตกลง"), QStringLiteral("ยกเลิก"), QStringLiteral("ใช่"),
                         QStringLiteral("ไม่ใช่")};
    expected.sort();
    QCOMPARE(button_texts(plain.buttons()), expected);

    // Qt's own folder chooser, as on a desktop that offers none of its own.
    QFileDialog chooser(nullptr, QString(), QDir::tempPath());
    // A native chooser has no Qt widgets to search, so the child lookups below depend on this
    // option.
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly);
    chooser.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chooser));
    auto* buttons = chooser.findChild<QDialogButtonBox*>();
    QVERIFY(buttons != nullptr);
    // A missing Open button becomes an empty string, so the comparison fails with a message and
    // the test does not crash.
    QCOMPARE(buttons->button(QDialogButtonBox::Open) != nullptr
                 ? buttons->button(QDialogButtonBox::Open)->text()
                 : QString(),
             QStringLiteral("เลือก"));
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("ยกเลิก"));
    QStringList labels;
    // Only visible labels count. The joined list is printed when an expected one is missing.
    for (const QLabel* label : chooser.findChildren<QLabel*>())
        if (label->isVisible()) labels << label->text();
    QVERIFY2(labels.contains(QStringLiteral("ค้นหาใน:")), qPrintable(labels.join(u'|')));
    QVERIFY2(labels.contains(QStringLiteral("โฟลเดอร์:")), qPrintable(labels.join(u'|')));
    chooser.reject();
}

MARENDO_GUI_TEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
