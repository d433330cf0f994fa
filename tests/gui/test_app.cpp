/*
 * Drives the real main window with Qt Test: its appearance, its start with missing or damaged
 * files, saving and closing, the message pump, keys and focus. Apart from the test that starts the
 * built executable, the tests prepare a GuiFixture folder first, then construct the window and
 * compare widgets, files and recorded dialogs with what is expected. Worker messages are put
 * straight into the window's channel, and a run is feigned through worker_alive, so no terminal is
 * needed. Queued messages and timers move only while an event loop runs, which is why some checks
 * call the drain directly and others wait with QTRY macros.
 */
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/branding.hpp"
#include "gui/dialogs.hpp"
#include "gui/download_page.hpp"
#include "gui/format_page.hpp"
#include "gui/support/gui_fixture.hpp"
#include "gui/terminals_page.hpp"
#include "gui/theme.hpp"
#include "marendo/base/config.hpp"
#include "marendo/core/layout.hpp"
#include "support/test_paths.hpp"

using marendo::Json;
using marendo::WorkerMessage;
using marendo::gui::App;
using marendo::gui::dialogs::Kind;
using marendo::testing::child;
using marendo::testing::GuiFixture;
using marendo::testing::on_next_modal;
using marendo::testing::TempDir;

namespace {

// The number makes each message recognisable, so the tests can check order as well as count: 7
// gives "message 7".
WorkerMessage status_message(int number) {
    return marendo::StatusText{std::string("message ") + std::to_string(number)};
}

// A message of another kind gives an empty string, so it still takes a place in a test's list and
// upsets the expected count or order instead of going unnoticed.
std::string payload_text(const WorkerMessage& message) {
    const auto* status = std::get_if<marendo::StatusText>(&message);
    const std::string* text = status != nullptr ? &status->text : nullptr;
    return text ? *text : std::string();
}

// Sends std::cerr into a string for the life of the object.
class CaptureStderr final {
public:
    // rdbuf() with an argument installs the new buffer and returns the old one, so this one step
    // both diverts the stream and remembers where to put it back. Only this process's std::cerr is
    // caught, not the output of a started program.
    CaptureStderr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    // The destructor's body runs before the members are destroyed, so std::cerr never points at a
    // dead buffer.
    ~CaptureStderr() { std::cerr.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    // Has to stay declared before previous_: members are initialised in this order, and the
    // initialiser of previous_ already uses this stream's buffer.
    std::ostringstream buffer_;
    // Borrowed from std::cerr, not owned.
    std::streambuf* previous_;
};

using marendo::testing::read_bytes;

}  // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot ending in _data is not a test of its own: it fills the table of rows for the slot of the
// same name without the ending, which then runs once for each row.
class TestApp final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void window_shows_title_header_tabs_and_status();
    void starts_without_assets_silently();
    void broken_assets_are_passed_over();
    void header_and_icon_use_subsampled_logo_data();
    void header_and_icon_use_subsampled_logo();
    void project_assets_give_logo_and_icon();
    void minimum_size_and_position_follow_the_arithmetic();

    void damaged_settings_are_said_and_copied_before_the_window_data();
    void damaged_settings_are_said_and_copied_before_the_window();
    void settings_with_a_byte_order_mark_are_read();
    void broken_event_names_are_said_in_red();
    void unreadable_value_stops_construction_and_keeps_file();
    void executable_with_bad_settings_exits_with_status_1();

    void close_without_run_saves_and_closes();
    void close_during_run_answered_no_changes_nothing();
    void close_during_run_answered_yes_stops_saves_and_closes();
    void failed_save_shows_error_and_close_goes_on();
    void save_takes_folder_field_text_unchanged();

    void drain_handles_every_queued_message_in_order();
    void drain_handles_messages_put_while_it_runs();
    void pump_runs_by_itself_and_rearms();
    void failing_message_does_not_stop_the_pump();
    void failure_in_event_handler_goes_to_stderr_and_loop_goes_on();
    void fixture_drives_a_modal_window();

    void keys_reach_pages_and_buttons();
    void the_focus_ring_follows_the_focus_everywhere();
};

// The window is shown, not just made, because the positions and heights compared here are settled
// by a layout that has run.
void TestApp::window_shows_title_header_tabs_and_status() {
    GuiFixture fx;
    auto app = fx.show_app();

    QCOMPARE(app->windowTitle(), QStringLiteral("Marendo  v1.0.0"));

    auto* title = app->findChild<QLabel*>("title_label");
    auto* company = app->findChild<QLabel*>("company_label");
    auto* version = app->findChild<QLabel*>("version_label");
    QVERIFY(title && company && version);
    QCOMPARE(title->text(), QStringLiteral("Marendo"));
    QVERIFY(title->font().bold());
    QCOMPARE(title->font().pointSize(), 13);
    QVERIFY(title->styleSheet().contains("#1a4f8a"));
    QCOMPARE(company->text(), QStringLiteral("บริษัท Oltrana จำกัด"));
    QCOMPARE(company->font().pointSize(), 9);
    QVERIFY(company->styleSheet().contains("#8fa6bd"));
    QCOMPARE(version->text(), QStringLiteral("เวอร์ชัน 1.0.0"));

    // Header band above the separator above the notebook above the status bar.
    auto* separator = app->findChild<QFrame*>("header_separator");
    QVERIFY(separator);
    QCOMPARE(separator->frameShape(), QFrame::HLine);
    auto* notebook = child<QTabWidget>(*app, "notebook");
    auto* bar = app->findChild<QFrame*>("status_bar");
    QVERIFY(bar);
    // Widgets with different parents have y() values that cannot be compared, so each top edge is
    // mapped into the window's coordinates first.
    const auto top_of = [&](QWidget* widget) { return widget->mapTo(app.get(), QPoint(0, 0)).y(); };
    QVERIFY(top_of(version) < top_of(separator));
    QVERIFY(top_of(separator) < top_of(notebook));
    QVERIFY(top_of(notebook) < top_of(bar));
    QCOMPARE(bar->frameShadow(), QFrame::Sunken);
    QCOMPARE(bar->width(), app->centralWidget()->width());
    // The notebook takes what the window gains; header and status bar keep their height.
    const int notebook_height = notebook->height();
    const int bar_height = bar->height();
    app->resize(app->width() + 50, app->height() + 100);
    // The layout follows the resize through events, so the height is waited for. All 100 added
    // pixels must go to the notebook; once they have, the status bar can be compared directly.
    QTRY_COMPARE(notebook->height(), notebook_height + 100);
    QCOMPARE(bar->height(), bar_height);
    QCOMPARE(bar->width(), app->centralWidget()->width());

    QCOMPARE(notebook->count(), 3);
    // Alt and the page's number opens it.
    QCOMPARE(notebook->tabText(0), QStringLiteral("  ดึงข้อมูล (&1)  "));
    QCOMPARE(notebook->tabText(1), QStringLiteral("  เครื่องสแกน (&2)  "));
    QCOMPARE(notebook->tabText(2), QStringLiteral("  รูปแบบไฟล์ (&3)  "));
    QCOMPARE(notebook->widget(0), app->tab_main());
    QCOMPARE(notebook->widget(1), app->tab_devices());
    QCOMPARE(notebook->widget(2), app->tab_format());
    QCOMPARE(notebook->currentIndex(), 0);
    QCOMPARE(app->tab_main()->contentsMargins(), QMargins(12, 12, 12, 12));

    QCOMPARE(app->status(), QStringLiteral("พร้อมใช้งาน"));
    QVERIFY(child<QLabel>(*app, "status_label"));
    QCOMPARE(child<QLabel>(*app, "status_label")->text(), QStringLiteral("พร้อมใช้งาน"));
    QVERIFY(!app->run_alive());
    QVERIFY(!app->channel->stop_flag.is_set());
    QVERIFY(fx.dialogs().shown().empty());
}

void TestApp::starts_without_assets_silently() {
    // An icon set by an earlier window of this process would be inherited.
    QApplication::setWindowIcon(QIcon());
    GuiFixture fx;
    // Makes sure the case tested is a missing folder, not an empty one.
    QVERIFY(!std::filesystem::exists(fx.assets_dir()));
    auto app = fx.make_app();
    QVERIFY(app->logo_image().isNull());
    QVERIFY(app->icon_image().isNull());
    // Without a picture no label is created at all, rather than an empty one that would take room
    // in the header.
    QVERIFY(app->findChild<QLabel*>("logo_label") == nullptr);
    QVERIFY(app->windowIcon().availableSizes().isEmpty());
    QVERIFY(fx.dialogs().shown().empty());
    QCOMPARE(app->findChild<QLabel*>("title_label")->text(), QStringLiteral("Marendo"));
}

void TestApp::broken_assets_are_passed_over() {
    // Clears the application's icon, which a window without one of its own reports through
    // windowIcon(); one left by an earlier test would spoil the size checks.
    QApplication::setWindowIcon(QIcon());
    GuiFixture fx;
    std::filesystem::create_directories(fx.assets_dir());
    for (const char* name : {"logo_48.png", "logo.png", "logo.ico"})
        std::ofstream(fx.assets_dir() / name, std::ios::binary) << "damaged " << name;
    {
        // The block ends this window before a second one is built on the same folder with a
        // readable logo.png.
        auto app = fx.make_app();
        QVERIFY(app->logo_image().isNull());
        QVERIFY(app->icon_image().isNull());
        QVERIFY(app->windowIcon().availableSizes().isEmpty());
        QVERIFY(fx.dialogs().shown().empty());
    }
    // A refused icon file still leaves the logo as the window icon.
    fx.write_logo("logo.png", 64, 64);
    auto app = fx.make_app();
    QCOMPARE(app->icon_image().height(), 64);
    // logo_48.png and logo.ico are still damaged here, so the single 64 by 64 size can only come
    // from logo.png.
    QCOMPARE(app->windowIcon().availableSizes(), QList<QSize>{QSize(64, 64)});
    QVERIFY(fx.dialogs().shown().empty());
}

// A factor n means that every n-th pixel is kept. The header factors agree with a height of 52 and
// a ratio rounded to the nearest whole number, halves to the even one: 130 / 52 = 2.5 gives 2 and
// 182 / 52 = 3.5 gives 4. Up to 1.5 times the height nothing is reduced, so 78 stays at 1 while
// 79, at about 1.52, gets 2.
void TestApp::header_and_icon_use_subsampled_logo_data() {
    QTest::addColumn<int>("logo48_height");  // 0: no logo_48.png, -1: an unreadable one
    QTest::addColumn<int>("logo_height");
    QTest::addColumn<int>("header_factor");
    QTest::addColumn<int>("icon_factor");
    QTest::addColumn<bool>("from_logo48");

    QTest::newRow("logo.png 256 high") << 0 << 256 << 5 << 4 << false;
    QTest::newRow("unreadable logo_48.png, logo.png 256") << -1 << 256 << 5 << 4 << false;
    QTest::newRow("logo_48.png first") << 48 << 256 << 1 << 1 << true;
    QTest::newRow("78 high: exactly 1.5 times") << 0 << 78 << 1 << 1 << false;
    QTest::newRow("79 high") << 0 << 79 << 2 << 1 << false;
    QTest::newRow("130 high: ratio 2.5") << 0 << 130 << 2 << 2 << false;
    QTest::newRow("182 high: ratio 3.5") << 0 << 182 << 4 << 3 << false;
}

// Writes the logo files of the row, then compares the window's two pictures pixel by pixel with
// the source picture the row says was used.
void TestApp::header_and_icon_use_subsampled_logo() {
    QFETCH(int, logo48_height);
    QFETCH(int, logo_height);
    QFETCH(int, header_factor);
    QFETCH(int, icon_factor);
    QFETCH(bool, from_logo48);

    GuiFixture fx;
    const int width = logo_height + 3;  // not square, not a multiple of the factors
    fx.write_logo("logo.png", width, logo_height);
    if (logo48_height > 0) fx.write_logo("logo_48.png", logo48_height, logo48_height);
    if (logo48_height < 0) {
        std::ofstream(fx.assets_dir() / "logo_48.png", std::ios::binary) << "not a png";
    }
    const int source_width = from_logo48 ? logo48_height : width;
    const int source_height = from_logo48 ? logo48_height : logo_height;
    // The same function draws the picture in write_logo(), and PNG loses nothing, so the pixels
    // can be compared for equality.
    const QImage source = marendo::testing::gradient_image(source_width, source_height);

    auto app = fx.make_app();
    // A failed check in here returns from the lambda only. The test is marked as failed all the
    // same, but goes on with the line after the call.
    const auto check = [&](const QPixmap& pixmap, int factor) {
        QVERIFY(!pixmap.isNull());
        // Division rounded up, since the first pixel always counts: 256 rows with factor 5 give
        // (256 + 4) / 5 = 52, the rows 0, 5 and so on to 255.
        QCOMPARE(pixmap.height(), (source_height + factor - 1) / factor);
        QCOMPARE(pixmap.width(), (source_width + factor - 1) / factor);
        const QImage image = pixmap.toImage();
        // Every factor-th pixel of the source, starting with the first.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 5)
                QCOMPARE(image.pixel(x, y), source.pixel(x * factor, y * factor));
        // The steps of 7 and 5 can miss the last row and column, where a wrong rounding would show
        // first.
        QCOMPARE(image.pixel(image.width() - 1, image.height() - 1),
                 source.pixel((image.width() - 1) * factor, (image.height() - 1) * factor));
    };
    check(app->logo_image(), header_factor);
    check(app->icon_image(), icon_factor);
    auto* label = app->findChild<QLabel*>("logo_label");
    QVERIFY(label);
    QCOMPARE(label->pixmap().size(), app->logo_image().size());
    QVERIFY(!app->windowIcon().isNull());
    QVERIFY(fx.dialogs().shown().empty());
}

void TestApp::project_assets_give_logo_and_icon() {
    GuiFixture fx;
    fx.copy_project_assets();
    for (const char* name : {"logo_48.png", "logo.png", "logo.ico"})
        QVERIFY2(std::filesystem::exists(fx.assets_dir() / name), name);
    // Needed for the next check to mean something: a logo.png of 256 would give a header picture
    // 52 high, as in the table above, so a height of 48 shows that logo_48.png was preferred.
    QCOMPARE(QImage(QString::fromStdString((fx.assets_dir() / "logo.png").string())).height(), 256);

    auto app = fx.make_app();
    QCOMPARE(app->logo_image().height(), 48);
    QVERIFY(!app->icon_image().isNull());
    // The icon file's own sizes are there beside the logo.
    const QList<QSize> sizes = app->windowIcon().availableSizes();
    QVERIFY2(sizes.contains(QSize(16, 16)), "16 px icon from logo.ico");
    QVERIFY2(sizes.contains(QSize(256, 256)), "256 px icon from logo.ico");
    // The icon is set for the whole application too, which is why tests expecting no icon clear it
    // first.
    QVERIFY(!QApplication::windowIcon().isNull());
}

// Works out the expected size and position with the layout functions from the same inputs the
// window has, its size hints and the screen, so the test holds on any screen with room for the
// widths tried below.
void TestApp::minimum_size_and_position_follow_the_arithmetic() {
    namespace layout = marendo::layout;
    GuiFixture fx;
    auto app = fx.make_app();
    // Not shown yet: the window is placed with the usual frame in mind.
    const QRect area = app->screen()->availableGeometry();
    const QRect screen = app->screen()->geometry();
    const layout::Rect desk_area{area.x(), area.y(), area.width(), area.height()};
    const layout::Rect whole{screen.x(), screen.y(), screen.width(), screen.height()};
    const QSize smallest = app->minimumSizeHint();
    // The room passed in is what the usual frame leaves of the desktop's free area, so the minimum
    // is worked out for a window together with its frame.
    const auto minimum = layout::minimum_size({smallest.width(), smallest.height()},
                                              layout::room_inside(desk_area, layout::USUAL_FRAME));
    QCOMPARE(app->minimumSize(), QSize(minimum.width, minimum.height));
    QVERIFY(app->minimumWidth() >= 720 && app->minimumHeight() >= 520);

    const QSize natural = app->sizeHint();
    // The natural size is raised to the minimum in each direction on its own: a hint that is wide
    // enough but too low keeps its width and gains only height.
    const auto opening = layout::opening_size(
        {std::max(natural.width(), minimum.width), std::max(natural.height(), minimum.height)});
    const auto placed =
        layout::place_window(opening, minimum, whole, desk_area, layout::USUAL_FRAME);
    QCOMPARE(app->size(), QSize(placed.width, placed.height));
    QCOMPARE(app->pos(), QPoint(placed.x, placed.y));

    // Centring on its own: a size that fits is kept and centred, lifted by 20.
    // Between the minimum and the most a centred window may take.
    const int room =
        std::min(layout::room_inside(desk_area, layout::USUAL_FRAME).width, screen.width() - 40);
    // Without this the midpoint below would not lie strictly between the two bounds. With a
    // minimum of 720 and room for 1240, for instance, the width asked for is 980.
    QVERIFY(room > minimum.width);
    const int fitting_width = (minimum.width + room) / 2;
    app->_center_window(fitting_width, 530);
    const auto again =
        layout::place_window({fitting_width, 530}, minimum, whole, desk_area, layout::USUAL_FRAME);
    // Checks the expectation itself: the width came back unchanged, so the case tried really is
    // one that fits.
    QCOMPARE(again.width, fitting_width);
    QCOMPARE(app->size(), QSize(again.width, again.height));
    QCOMPARE(app->pos(), QPoint(again.x, again.y));
}

// Three kinds of damage, each with a piece of text the warning must contain: bytes that are not
// UTF-8, a file of no bytes, and JSON that ends inside a string. The content is a QByteArray
// because a QString could not carry the invalid bytes unchanged.
void TestApp::damaged_settings_are_said_and_copied_before_the_window_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not UTF-8") << QByteArray("{\"output_dir\": \"\xFF\xFE\"}")
                               << QStringLiteral("UTF-8");
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("ไฟล์ว่างเปล่า");
    QTest::newRow("cut short") << QByteArray("{\"devices\": [{\"name\": \"ประตู")
                               << QStringLiteral("ไฟล์อาจถูกตัดขาด");
}

// Follows a damaged file through a whole session: one warning, one exact copy, default settings in
// the window, and a readable file after closing.
void TestApp::damaged_settings_are_said_and_copied_before_the_window() {
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    GuiFixture fx;
    fx.write_config(content.toStdString());
    {
        auto app = fx.make_app();
        QVERIFY(!app->isVisible());
        // The box came during the construction, before any window showed.
        const auto boxes = fx.dialogs().of_kind(Kind::warning);
        QCOMPARE(boxes.size(), std::size_t(1));
        const QString text = boxes.front().text;
        // No main window is available as a parent yet, so the box has to stand alone.
        QVERIFY(boxes.front().parent_at_show == nullptr);
        const QString start = QStringLiteral("อ่านไฟล์ตั้งค่าไม่ได้: %1 — ")
                                  .arg(QString::fromStdString(fx.config_file().string()));
        QVERIFY2(text.startsWith(start), qPrintable(text));
        QVERIFY2(text.contains(reason), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("marendo::")), qPrintable(text));
        // The copy it names holds the damaged bytes; the file is still there.
        const QString marker = QStringLiteral("เก็บสำเนาของไฟล์เดิมไว้ที่ ");
        const int at = text.indexOf(marker);
        QVERIFY2(at >= 0, qPrintable(text));
        // The copy's path runs from the marker to the end of its line; whatever the message says
        // on further lines is cut off.
        const QString copy = text.mid(at + marker.size()).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(copy.contains(QStringLiteral("config.json.bad-")), qPrintable(copy));
        const std::string copied = read_bytes(copy.toStdString());
        QCOMPARE(QByteArray::fromStdString(copied), content);
        // Construction leaves the damaged file as it was. Only the save on closing, at the end of
        // this block, replaces it.
        QCOMPARE(QByteArray::fromStdString(fx.read_config_text()), content);
        // The defaults are in use: 30 for the page size and no terminals.
        QCOMPARE(app->config_data.page_size, 30);
        QVERIFY(app->config_data.devices.empty());
        app->close();  // saves: the file the user was told about is replaced
    }
    QVERIFY(std::filesystem::exists(fx.config_file()));
    // Loading would not succeed on the damaged bytes, so this shows that closing wrote a proper
    // file in their place.
    QCOMPARE(marendo::AppConfig::load(fx.config_file()).page_size, 30);
    int copies = 0;
    // rfind() with position 0 matches only at the start of the name, and the comparison adds 1 or
    // 0 to the count.
    for (const auto& entry : std::filesystem::directory_iterator(fx.program_dir()))
        copies += entry.path().filename().string().rfind("config.json.bad-", 0) == 0;
    QCOMPARE(copies, 1);  // no second copy at the save
    QCOMPARE(fx.dialogs().of_kind(Kind::warning).size(), std::size_t(1));
}

void TestApp::settings_with_a_byte_order_mark_are_read() {
    GuiFixture fx;
    // The first three bytes are the UTF-8 byte order mark. 50 differs from the default of 30, so
    // the check below can tell a file that was read from one that was passed over.
    fx.write_config(std::string("\xEF\xBB\xBF{\"page_size\": 50}"));
    auto app = fx.make_app();
    QCOMPARE(app->config_data.page_size, 50);
    QVERIFY(fx.dialogs().shown().empty());
}

void TestApp::broken_event_names_are_said_in_red() {
    GuiFixture fx;
    fx.write_config(std::string(R"({"devices": []})"));
    const std::filesystem::path names = fx.program_dir() / "event_names.json";
    // The comma before the closing brace makes this invalid JSON.
    std::ofstream(names, std::ios::binary) << R"({"5-75": "x",})";
    auto app = fx.make_app();
    // Nothing is kept of a file that cannot be parsed, not even the entry before the mistake.
    QVERIFY(app->event_names.empty());
    std::vector<marendo::WorkerMessage> seen;
    // Setting the observer after the construction is early enough: the line waits in the queue
    // until the pump runs, and no event loop runs before QTRY_VERIFY.
    app->set_message_observer(
        [&](const marendo::WorkerMessage& message) { seen.push_back(message); });
    QTRY_VERIFY(!seen.empty());
    const auto* line = std::get_if<marendo::LogLine>(&seen.front());
    QVERIFY(line != nullptr);
    QVERIFY(line->tone == marendo::Tone::error);
    QVERIFY2(line->text.find("อ่านไฟล์ชื่อเหตุการณ์ไม่ได้: " + names.string()) != std::string::npos,
             line->text.c_str());
}

// Unlike the damaged files above, this one is valid JSON with a value of the wrong type. No
// defaults are put in its place: the constructor throws, and the file stays as the user wrote it.
void TestApp::unreadable_value_stops_construction_and_keeps_file() {
    GuiFixture fx;
    const std::string text = "{\"page_size\": \"abc\", \"devices\": []}";
    fx.write_config(text);
    // Keeps the exception alive beyond the handler, so that it can be checked and described after
    // the try block.
    std::exception_ptr failure;
    try {
        auto app = fx.make_app();
    } catch (...) {
        failure = std::current_exception();
    }
    QVERIFY(failure != nullptr);
    const QString description = marendo::gui::describe_failure(failure);
    // Thai, naming the file and the member, and nothing of the program's code.
    QVERIFY2(description.startsWith(QStringLiteral("อ่านไฟล์ตั้งค่าไม่ได้: ")), qPrintable(description));
    QVERIFY2(description.contains("page_size"), qPrintable(description));
    QVERIFY2(description.contains(QStringLiteral("เกิดขึ้นขณะ: อ่านไฟล์ตั้งค่า")), qPrintable(description));
    QVERIFY2(!description.contains(QStringLiteral("::")), qPrintable(description));
    QCOMPARE(fx.read_config_text(), text);
    QVERIFY(!std::filesystem::exists(fx.config_file().string() + ".tmp"));
}

// Starts the built program as its own process, because the exit status and the error text of a
// failed start can be seen only from outside.
void TestApp::executable_with_bad_settings_exits_with_status_1() {
    TempDir folder;
    const std::filesystem::path exe =
        folder.path() / std::filesystem::path(MARENDO_EXE_PATH).filename();
    QVERIFY2(std::filesystem::exists(MARENDO_EXE_PATH), MARENDO_EXE_PATH);
    // The program looks for config.json beside its own executable, so the executable is copied
    // into a folder where the test can put a bad one.
    std::filesystem::copy_file(MARENDO_EXE_PATH, exe);
    const std::string text = "{\n  \"page_size\": \"abc\"\n}";
    std::ofstream(folder.path() / "config.json", std::ios::binary) << text;

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform needs no display, so the program can start on a machine without one.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(
        QDir::tempPath());  // the program folder is the executable's, not this
    process.start(QString::fromStdString(exe.string()), {});
    QVERIFY(process.waitForStarted(30000));
    // A program stuck in a modal box would never end by itself. If the time runs out the test
    // returns here, and the QProcess destructor kills the program.
    QVERIFY2(process.waitForFinished(60000),
             "the program waited for someone to close its error box");
    // Checked first because the exit code means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // Said in Thai with the file and the member, without C++ names.
    QVERIFY2(errors.contains("Marendo") && errors.contains("อ่านไฟล์ตั้งค่าไม่ได้") &&
                 errors.contains("page_size") && !errors.contains("marendo::"),
             qPrintable(errors));
    QCOMPARE(read_bytes(folder.path() / "config.json"), text);
    QVERIFY(!std::filesystem::exists(folder.path() / "config.json.tmp"));
}

void TestApp::close_without_run_saves_and_closes() {
    GuiFixture fx;
    auto app = fx.show_app();
    // With no file beforehand, the one read below must have been written by the close.
    QVERIFY(!fx.config_exists());
    QVERIFY(app->close());
    QVERIFY(!app->isVisible());
    QVERIFY(fx.dialogs().shown().empty());
    const Json saved = fx.read_config();
    std::vector<std::string> keys;
    for (const auto& item : saved.items()) keys.push_back(item.key());
    // The order counts as well as the names, so a member added, dropped or moved in the settings
    // file needs a change here.
    const std::vector<std::string> expected{"app",        "version",    "devices",
                                            "format",     "output_dir", "page_size",
                                            "timeout",    "last_days",  "parallel_terminals",
                                            "last_start", "last_end"};
    QVERIFY(keys == expected);
    QCOMPARE(saved["app"].get<std::string>(), std::string("Marendo"));
}

void TestApp::close_during_run_answered_no_changes_nothing() {
    GuiFixture fx;
    auto app = fx.show_app();
    // No worker exists; the flag alone makes the window take a run to be going on, and so ask
    // before it closes.
    app->worker_alive->store(true);
    fx.dialogs().answer_next(false);
    // close() returns false when the window refuses the close event.
    QVERIFY(!app->close());
    QVERIFY(app->isVisible());
    QVERIFY(!app->channel->stop_flag.is_set());
    QVERIFY(!fx.config_exists());
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto& question = fx.dialogs().shown().front();
    QCOMPARE(question.kind, Kind::question);
    QCOMPARE(question.title, QStringLiteral("Marendo"));
    QCOMPARE(question.text, QStringLiteral("กำลังดึงข้อมูลอยู่ ต้องการปิดโปรแกรมหรือไม่?"));
    QCOMPARE(question.parent_at_show, static_cast<QWidget*>(app.get()));
    // The pump keeps going while the window stays.
    app->channel->messages.put(status_message(1));
    std::vector<std::string> seen;
    app->set_message_observer(
        [&](const WorkerMessage& message) { seen.push_back(payload_text(message)); });
    QTRY_COMPARE(seen.size(), std::size_t{1});
}

void TestApp::close_during_run_answered_yes_stops_saves_and_closes() {
    GuiFixture fx;
    auto app = fx.show_app();
    app->worker_alive->store(true);
    fx.dialogs().answer_next(true);
    QVERIFY(app->close());
    QVERIFY(!app->isVisible());
    // Answering yes asks the run to stop through the flag it shares with the window.
    QVERIFY(app->channel->stop_flag.is_set());
    QVERIFY(fx.config_exists());
    QCOMPARE(fx.dialogs().of_kind(Kind::question).size(), std::size_t{1});
    // One box in all: the question, and no error from the save.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});

    // A worker that has ended by itself asks nothing.
    fx.dialogs().clear();
    auto other = fx.show_app();
    other->worker_alive->store(false);
    QVERIFY(other->close());
    QVERIFY(!other->isVisible());
    QVERIFY(fx.dialogs().shown().empty());
}

// Calls the save once directly and once through close(), and expects an error box each time. A
// failed save must neither lose the settings in memory nor keep the window open.
void TestApp::failed_save_shows_error_and_close_goes_on() {
    GuiFixture fx;
    // The settings folder is a regular file, so nothing can be written below it.
    App app(fx.unwritable_config_paths());
    app.show();

    app.config_data.page_size = 77;
    QVERIFY(!app._save_config());
    QCOMPARE(app.config_data.page_size, 77);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto error = fx.dialogs().shown().front();
    QCOMPARE(error.kind, Kind::error);
    QCOMPARE(error.title, QStringLiteral("Marendo"));
    QVERIFY2(error.text.startsWith(QStringLiteral("บันทึกไฟล์ตั้งค่าไม่สำเร็จ: ")), qPrintable(error.text));
    // The text has to be longer than its fixed beginning, so that some reason follows it.
    QVERIFY2(error.text.size() > QStringLiteral("บันทึกไฟล์ตั้งค่าไม่สำเร็จ: ").size(),
             qPrintable(error.text));
    QCOMPARE(error.parent_at_show, static_cast<QWidget*>(&app));

    QVERIFY(app.close());
    QVERIFY(!app.isVisible());
    // One box from the direct save above and one from the save on closing.
    QCOMPARE(fx.dialogs().of_kind(Kind::error).size(), std::size_t{2});
}

void TestApp::save_takes_folder_field_text_unchanged() {
    GuiFixture fx;
    // The folder need not exist: saving the settings only carries its name along.
    fx.write_config(Json{{"output_dir", "/somewhere/else"}});
    auto app = fx.make_app();
    QVERIFY(app->_save_config());
    // The folder entry shows the stored folder, which a save keeps.
    QCOMPARE(fx.read_config()["output_dir"].get<std::string>(), std::string("/somewhere/else"));
    auto* folder = marendo::testing::child<QLineEdit>(*app, "output_dir");
    // insert() replaces the selection, so without this the new text would be added to the stored
    // folder instead of taking its place.
    folder->selectAll();
    // Key clicks know ASCII only; Thai text goes in as a paste would.
    folder->insert(QStringLiteral("  /tmp/ผลลัพธ์ ไฟล์  "));
    QVERIFY(app->_save_config());
    // The blanks at both ends stay, in memory and in the file; the field is neither trimmed nor
    // normalised.
    QCOMPARE(app->config_data.output_dir, std::string("  /tmp/ผลลัพธ์ ไฟล์  "));
    QCOMPARE(fx.read_config()["output_dir"].get<std::string>(), std::string("  /tmp/ผลลัพธ์ ไฟล์  "));
    QVERIFY(fx.dialogs().shown().empty());
}

void TestApp::drain_handles_every_queued_message_in_order() {
    GuiFixture fx;
    auto app = fx.make_app();
    std::vector<std::string> seen;
    app->set_message_observer(
        [&](const WorkerMessage& message) { seen.push_back(payload_text(message)); });
    for (int number = 0; number < 50; ++number) app->channel->messages.put(status_message(number));

    // Called directly, with no event loop running, so the 50 messages are handled by this one call
    // and not spread over several ticks of the timer.
    app->_drain_messages();
    QCOMPARE(seen.size(), std::size_t{50});
    for (int number = 0; number < 50; ++number)
        QCOMPARE(seen[number], payload_text(status_message(number)));
    QVERIFY(!app->channel->messages.try_take().has_value());

    auto* timer = app->findChild<QTimer*>("drain_timer");
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    // Single-shot, so a drain that takes long is not followed at once by ticks that piled up; the
    // next wait begins when the timer is started again.
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 120);
}

void TestApp::drain_handles_messages_put_while_it_runs() {
    GuiFixture fx;
    auto app = fx.make_app();
    std::vector<std::string> seen;
    // The drain goes on until the queue is empty, so the limit of three is what lets it end.
    // Message 0 makes the list 1 long and puts 101, message 1 puts 102, and 101 puts 103; the last
    // two put nothing. New messages join at the back, which gives the order expected below.
    app->set_message_observer([&](const WorkerMessage& message) {
        seen.push_back(payload_text(message));
        // A worker putting more while the drain runs.
        if (seen.size() <= 3)
            app->channel->messages.put(status_message(100 + static_cast<int>(seen.size())));
    });
    app->channel->messages.put(status_message(0));
    app->channel->messages.put(status_message(1));
    app->_drain_messages();
    const std::vector<std::string> expected{"message 0", "message 1", "message 101", "message 102",
                                            "message 103"};
    QVERIFY(seen == expected);
}

void TestApp::pump_runs_by_itself_and_rearms() {
    GuiFixture fx;
    auto app = fx.make_app();
    std::vector<std::string> seen;
    app->set_message_observer(
        [&](const WorkerMessage& message) { seen.push_back(payload_text(message)); });
    auto* timer = app->findChild<QTimer*>("drain_timer");
    QVERIFY(timer && timer->isActive());
    // Connected before any event loop has run, so the first tick is counted too.
    QSignalSpy ticks(timer, &QTimer::timeout);

    app->channel->messages.put(status_message(1));
    QTRY_COMPARE(seen.size(), std::size_t{1});
    // The timer is single-shot: the drain itself armed it again.
    QVERIFY(timer->isActive());
    app->channel->messages.put(status_message(2));
    app->channel->messages.put(status_message(3));
    QTRY_COMPARE(seen.size(), std::size_t{3});
    // One tick brought message 1, and at least one more was needed for 2 and 3, which were put
    // only after the first had been handled.
    QVERIFY(ticks.count() >= 2);
    QCOMPARE(seen.back(), std::string("message 3"));
}

void TestApp::failing_message_does_not_stop_the_pump() {
    GuiFixture fx;
    auto app = fx.make_app();
    std::vector<std::string> seen;
    app->set_message_observer([&](const WorkerMessage& message) {
        seen.push_back(payload_text(message));
        // Thrown after the message is recorded, so the failing one counts among those seen.
        if (payload_text(message) == "message 1") throw std::runtime_error("handler failed");
    });
    for (int number = 0; number < 4; ++number) app->channel->messages.put(status_message(number));
    // The failure is passed on to the caller instead of being swallowed. Messages 0 and 1 have
    // left the queue by then, while 2 and 3 are still in it; the failed one is not tried again.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, app->_drain_messages());
    QCOMPARE(seen.size(), std::size_t{2});
    QVERIFY(app->findChild<QTimer*>("drain_timer")->isActive());
    // The rest is handled by the next drain, in order.
    QTRY_COMPARE(seen.size(), std::size_t{4});
    QCOMPARE(seen[2], std::string("message 2"));
    QCOMPARE(seen[3], std::string("message 3"));
}

void TestApp::failure_in_event_handler_goes_to_stderr_and_loop_goes_on() {
    GuiFixture fx;
    auto app = fx.make_app();
    // Declared after the window and so destroyed before it, which gives std::cerr its own buffer
    // back first.
    CaptureStderr capture;
    bool later_ran = false;
    // An exception leaving a handler would normally end a Qt program. Here the Application made by
    // MARENDO_GUI_TEST_MAIN catches it and writes it out.
    QTimer::singleShot(0, app.get(), [] { throw std::logic_error("event handler failed"); });
    // Due after the throwing one, so it runs only if the event loop has survived.
    QTimer::singleShot(20, app.get(), [&] { later_ran = true; });
    QTRY_VERIFY(later_ran);
    const std::string errors = capture.text();
    QVERIFY2(errors.find("ข้อผิดพลาดภายในโปรแกรม: event handler failed") != std::string::npos,
             errors.c_str());
    QVERIFY(fx.dialogs().shown().empty());
}

void TestApp::fixture_drives_a_modal_window() {
    GuiFixture fx;
    auto app = fx.show_app();
    QDialog dialog(app.get());
    dialog.setObjectName("probe_dialog");
    QString seen;
    // Has to be set up before exec(), which does not return until the dialog is closed. The
    // watcher finds the dialog from inside that call, and accept() ends it.
    marendo::testing::on_next_modal([&](QWidget* modal) {
        seen = modal->objectName();
        qobject_cast<QDialog*>(modal)->accept();
    });
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(seen, QStringLiteral("probe_dialog"));
}

// The pages open with Alt and their number, the main buttons with Alt and
// their letter; F5 starts a run from any page.
void TestApp::keys_reach_pages_and_buttons() {
    GuiFixture fx;
    auto app = fx.show_app();
    app->activateWindow();
    // Shortcuts reach only the active window, so key clicks sent earlier could be lost.
    QVERIFY(QTest::qWaitForWindowActive(app.get()));
    auto* notebook = child<QTabWidget>(*app, "notebook");
    QTest::keyClick(app.get(), Qt::Key_3, Qt::AltModifier);
    QCOMPARE(notebook->currentWidget(), app->tab_format());
    QTest::keyClick(app.get(), Qt::Key_2, Qt::AltModifier);
    QCOMPARE(notebook->currentWidget(), app->tab_devices());

    // Alt+A on the terminals page opens the editor for a new terminal.
    bool opened = false;
    // The name is read before close(), which also ends the dialog's event loop; left open, the
    // editor would hold up the test.
    on_next_modal([&](QWidget* modal) {
        opened = modal->objectName() == QStringLiteral("device_dialog");
        modal->close();
    });
    // The letter belongs to a button on the terminals page, so this relies on Alt+2 having opened
    // that page above.
    QTest::keyClick(app.get(), Qt::Key_A, Qt::AltModifier);
    // A button's key clicks it as a mouse would, after a short flash.
    QTRY_VERIFY(opened);

    // F5 with no terminal: the download page comes up and says why nothing runs.
    app->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(app.get()));
    // Pressed while the terminals page is still in front, so the next check shows that the key
    // itself changed the page.
    QTest::keyClick(app.get(), Qt::Key_F5);
    QCOMPARE(notebook->currentWidget(), app->tab_main());
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().last()->kind, Kind::warning);
    QVERIFY(!app->run_alive());
}

void TestApp::the_focus_ring_follows_the_focus_everywhere() {
    GuiFixture fx;
    auto app = fx.show_app();
    app->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(app.get()));
    auto* log = child<QWidget>(*app, "log_box");
    auto* folder = child<QWidget>(*app, "output_dir");
    // The order matters: the log box comes last and keeps the focus, which is where the Tab key
    // below starts from.
    for (QWidget* target : {folder, log}) {
        target->setFocus(Qt::TabFocusReason);
        // The ring moves in answer to the focus change, so its target is waited for rather than
        // read at once.
        QTRY_COMPARE(marendo::gui::focus_ring_target(), target);
        // The ring stands around the control, above it, and is seen.
        auto* ring = app->findChild<QWidget*>(QStringLiteral("focus_ring"));
        QVERIFY(ring != nullptr);
        QTRY_VERIFY(ring->isVisible());
        // The ring and the control may have different parents, so both rectangles are brought into
        // the window's coordinates before they are compared.
        const QRect around(ring->mapTo(app.get(), QPoint(0, 0)), ring->size());
        const QRect inside(target->mapTo(app.get(), QPoint(0, 0)), target->size());
        QVERIFY(around.contains(inside));
        // Together with the check before it, this means the ring reaches beyond the control on at
        // least one side.
        QVERIFY(around != inside);
        const QImage drawn = ring->grab().toImage();
        // Samples the middle of the top edge, one pixel down, where the ring's line must show in
        // the focus colour.
        QCOMPARE(drawn.pixelColor(drawn.width() / 2, 1),
                 QColor(QLatin1String(marendo::gui::FOCUS_COLOR)));
    }
    // Tab moves it on.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_VERIFY(marendo::gui::focus_ring_target() != log);
    // The ring must be on whichever control really has the focus, so the test does not depend on
    // the tab order.
    QCOMPARE(marendo::gui::focus_ring_target(), QApplication::focusWidget());
}

// Expands to main(). The Application is created before the test object, as widgets need one, and
// the command line goes on to Qt Test, so a single test can be run by giving its name.
MARENDO_GUI_TEST_MAIN(TestApp)
#include "test_app.moc"
